#include "vyro/core/invitation_dispatcher.h"

#include <algorithm>

#include "vyro/core/core.h"
#include "vyro/core/node_controller.h"

namespace vyro::core {
namespace {

// std::string compares bytewise (as unsigned char) with a prefix first.
bool NameLess(const std::pair<std::string, ports::PortRef>& entry, const std::string& name) {
  return entry.first < name;
}

}  // namespace

InvitationDispatcher::InvitationDispatcher(NodeController* node_controller)
    : node_controller_(node_controller) {}

// The remaining references go without closing their ports: every path that
// ends an invitation closes it or takes its ends first.
InvitationDispatcher::~InvitationDispatcher() = default;

DispatcherType InvitationDispatcher::GetType() const { return DispatcherType::kInvitation; }

VyroResult InvitationDispatcher::Close() {
  AttachedPorts ports;
  {
    base::AutoLock hold(lock_);
    if (closed_) return kVyroResultInvalidArgument;
    closed_ = true;
    ports = std::move(attached_ports_);
    attached_ports_.clear();
  }
  // Outside the lock: the ports node's locks are never taken under it.
  for (auto& [name, port] : ports) node_controller_->ClosePort(port);
  return kVyroResultOk;
}

VyroResult InvitationDispatcher::AttachMessagePipe(const void* name, uint32_t name_num_bytes,
                                                   ports::PortRef&& port) {
  std::string key(static_cast<const char*>(name), name_num_bytes);
  ports::PortRef taken = std::move(port);
  {
    base::AutoLock hold(lock_);
    auto it = std::lower_bound(attached_ports_.begin(), attached_ports_.end(), key, NameLess);
    if (it == attached_ports_.end() || it->first != key) {
      attached_ports_.emplace(it, std::move(key), std::move(taken));
      return kVyroResultOk;
    }
  }
  // The first end of a name stays; the second is closed, after the lock.
  node_controller_->ClosePort(taken);
  return kVyroResultAlreadyExists;
}

VyroResult InvitationDispatcher::ExtractMessagePipe(const void* name, uint32_t name_num_bytes,
                                                    VyroHandle* message_pipe_handle) {
  const std::string key(static_cast<const char*>(name), name_num_bytes);
  ports::PortRef port;
  {
    base::AutoLock hold(lock_);
    auto it = std::lower_bound(attached_ports_.begin(), attached_ports_.end(), key, NameLess);
    if (it == attached_ports_.end() || it->first != key) return kVyroResultNotFound;
    port = std::move(it->second);
    attached_ports_.erase(it);
  }
  const VyroHandle handle = GetCore()->CreatePartialMessagePipeFromPort(port);
  if (handle == 0) return kVyroResultResourceExhausted;
  *message_pipe_handle = handle;
  return kVyroResultOk;
}

void InvitationDispatcher::CompleteTransitAndClose() { Close(); }

InvitationDispatcher::AttachedPorts InvitationDispatcher::TakeAttachedPorts() {
  base::AutoLock hold(lock_);
  AttachedPorts ports = std::move(attached_ports_);
  attached_ports_.clear();
  return ports;
}

}  // namespace vyro::core
