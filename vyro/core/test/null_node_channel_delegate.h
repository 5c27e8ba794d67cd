// A NodeChannelDelegate that ignores every call: the base of test peers that
// care about a few of them, and of channels used only to write messages.
#ifndef VYRO_CORE_TEST_NULL_NODE_CHANNEL_DELEGATE_H_
#define VYRO_CORE_TEST_NULL_NODE_CHANNEL_DELEGATE_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/process/process.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/ports/name.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core::test {

// Gives each handler an empty body, so a derived test peer overrides just the calls it checks and
// the rest have no effect. Arguments passed by value, such as messages, processes and platform
// handles, belong to the handler and are destroyed when the call ends, so a peer that needs one
// later must move it out in its override. A raw HANDLE has no such owner, and the empty bodies
// leave it as it is. No handler replies or records anything, so a test that waits for a reaction
// needs its own override. Every method is marked override, so a changed signature in the base
// class breaks the build here instead of silently leaving a handler unconnected.
class NullNodeChannelDelegate : public NodeChannelDelegate {
 public:
  void HandleAcceptInvitee(const ports::NodeName&, const ports::NodeName&,
                           const ports::NodeName&) override {}
  void HandleAcceptInvitation(const ports::NodeName&, const ports::NodeName&,
                              const ports::NodeName&) override {}
  void HandleAddBrokerClient(const ports::NodeName&, const ports::NodeName&,
                             base::Process) override {}
  void HandleBrokerClientAdded(const ports::NodeName&, const ports::NodeName&,
                               PlatformHandle) override {}
  void HandleAcceptBrokerClient(const ports::NodeName&, const ports::NodeName&, PlatformHandle,
                                uint64_t) override {}
  void HandleEventMessage(const ports::NodeName&, std::unique_ptr<ChannelMessage>) override {}
  void HandleRequestPortMerge(const ports::NodeName&, const ports::PortName&,
                              const std::string&) override {}
  void HandleRequestIntroduction(const ports::NodeName&, const ports::NodeName&) override {}
  void HandleIntroduce(const ports::NodeName&, const ports::NodeName&, PlatformHandle,
                       uint64_t) override {}
  void HandleBroadcast(const ports::NodeName&, std::unique_ptr<ChannelMessage>) override {}
  void HandleRelayEventMessage(const ports::NodeName&, HANDLE, const ports::NodeName&,
                               std::unique_ptr<ChannelMessage>) override {}
  void HandleEventMessageFromRelay(const ports::NodeName&, const ports::NodeName&,
                                   std::unique_ptr<ChannelMessage>) override {}
  void HandleAcceptPeer(const ports::NodeName&, const ports::NodeName&, const ports::NodeName&,
                        const ports::PortName&) override {}
  void OnChannelError(const ports::NodeName&, NodeChannel*) override {}
};

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_NULL_NODE_CHANNEL_DELEGATE_H_
