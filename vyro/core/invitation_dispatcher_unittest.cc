// The invitation dispatcher's map of named ends.
#include "vyro/core/invitation_dispatcher.h"

#include <string>

#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/test/core_test_util.h"

namespace vyro::core {
namespace {

// Supplies port pairs from the node of the test's core: one end goes into the invitation, and the
// end kept by the test shows whether the other was closed.
class InvitationDispatcherTest : public test::CoreTest {
 protected:
  // A new port whose peer `*peer` stays with the test.
  ports::PortRef NewPort(ports::PortRef* peer) {
    ports::PortRef port;
    core()->GetNodeController()->node()->CreatePortPair(&port, peer);
    return port;
  }
  bool PeerClosed(const ports::PortRef& port) {
    ports::PortStatus status;
    // A status that cannot be read gives false, the same as a peer still open.
    return core()->GetNodeController()->node()->GetPortStatus(port, &status) == ports::kPortsOk &&
           status.peer_closed;
  }
};

// One end per name, names as bytes; extraction takes the end out once;
// what is taken for sending comes sorted by name and leaves nothing behind.
TEST_F(InvitationDispatcherTest, NamesAreBytesAndEachHoldsOneEnd) {
  auto invitation = base::MakeRefCounted<InvitationDispatcher>(core()->GetNodeController());
  ports::PortRef peers[5];
  // Out of order on purpose, with names that are prefixes of others and one with a zero byte
  // inside. That name needs its length of 3, as a C string would end after the "a" and collide
  // with the last name.
  const std::string names[] = {"abc", "ab", std::string("a\0b", 3), "b", "a"};
  for (int i = 0; i < 5; ++i) {
    ports::PortRef port = NewPort(&peers[i]);
    EXPECT_EQ(invitation->AttachMessagePipe(names[i].data(), names[i].size(), std::move(port)),
              kVyroResultOk);
  }
  ports::PortRef duplicate_peer;
  EXPECT_EQ(invitation->AttachMessagePipe("a", 1, NewPort(&duplicate_peer)),
            kVyroResultAlreadyExists);
  EXPECT_TRUE(PeerClosed(duplicate_peer)) << "the second end of a name is closed";
  // Index 4 is the first "a".
  EXPECT_FALSE(PeerClosed(peers[4])) << "the first stays";

  VyroHandle handle = 0;
  EXPECT_EQ(invitation->ExtractMessagePipe("b", 1, &handle), kVyroResultOk);
  EXPECT_NE(handle, 0u);
  // Extraction erased the name, so a second try finds nothing.
  EXPECT_EQ(invitation->ExtractMessagePipe("b", 1, &handle), kVyroResultNotFound);
  EXPECT_EQ(core()->Close(handle), kVyroResultOk);

  InvitationDispatcher::AttachedPorts taken = invitation->TakeAttachedPorts();
  // Five names less the extracted "b". The order is bytewise: "a" precedes its extension "a\0b",
  // which precedes "ab" because 0 is less than 'b'.
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0].first, "a");
  EXPECT_EQ(taken[1].first, std::string("a\0b", 3));
  EXPECT_EQ(taken[2].first, "ab");
  EXPECT_EQ(taken[3].first, "abc");
  EXPECT_TRUE(invitation->TakeAttachedPorts().empty());
  // Taken ends no longer belong to the invitation, so its Close would not reach them and the test
  // closes them itself.
  for (auto& [name, port] : taken) core()->GetNodeController()->ClosePort(port);
  EXPECT_EQ(invitation->Close(), kVyroResultOk);
  EXPECT_EQ(invitation->Close(), kVyroResultInvalidArgument);
  for (const ports::PortRef& peer : peers) core()->GetNodeController()->ClosePort(peer);
  core()->GetNodeController()->ClosePort(duplicate_peer);
}

}  // namespace
}  // namespace vyro::core
