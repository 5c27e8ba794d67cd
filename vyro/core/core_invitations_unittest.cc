// Processes joined by invitation, as hosts see them: each case runs the
// invitation host, which loads the built vyro_core.dll, drives it through
// its table and starts the processes it invites (itself again, in their
// roles). The host waits for each of them within a time limit and kills
// any that overruns; the runner's own time limit bounds the host.
#include <initializer_list>
#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace vyro::core {
namespace {

void RunCases(std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* name : names) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const base::test::ChildResult child =
        base::test::RunFixture(L"vyro_invitation_host_fixture", name);
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_EQ(child.exit_code, 0u) << child.output;
    EXPECT_EQ(child.output.find("FAILED"), std::string::npos) << child.output;
  }
}

TEST(CoreInvitationsTest, ProcessesJoinAndExchangeMessagesAndHandles) {
  RunCases({L"attach-and-close", L"with-process", L"direct", L"by-name",
            L"direct-without-process", L"direct-memory", L"three-processes", L"two-clients",
            L"isolated"});
}

// A host's or a peer's mistake never stops this process, and a wait that
// lasts until a peer speaks ends once that peer's process is ended: a
// process handle without the right to duplicate handles, an inviter or a
// broker that joins and then says nothing, shut-down with a pipe end in
// transit to a silent peer, a message no broker can relay to a client's
// isolated peer.
TEST(CoreInvitationsTest, FaultsOfPeersAndHostsNeitherStopNorHangTheProcess) {
  RunCases({L"process-without-duplication", L"silent-peers-of-client",
            L"shutdown-with-silent-peer", L"isolated-peer-of-a-client"});
}

}  // namespace
}  // namespace vyro::core
