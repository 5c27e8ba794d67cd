#include "vyro/core/node_controller.h"

#include <utility>

#include "base/check.h"
#include "base/rand_util.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/port_status_listener.h"
#include "vyro/core/user_message_impl.h"

namespace vyro::core {
namespace {

ports::NodeName RandomNodeName() {
  ports::NodeName name;
  base::FillRandomBytes(&name, sizeof(name));
  return name;
}

}  // namespace

NodeController::NodeController()
    : name_(RandomNodeName()), node_(std::make_unique<ports::Node>(name_, this)) {}

NodeController::~NodeController() = default;

void NodeController::AttachIOTaskRunner(
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  base::AutoLock hold(io_task_runner_lock_);
  CHECK(!io_task_runner_);
  io_task_runner_ = std::move(io_task_runner);
}

base::RefPtr<base::SingleThreadTaskRunner> NodeController::io_task_runner() const {
  base::AutoLock hold(io_task_runner_lock_);
  return io_task_runner_;
}

int NodeController::SetPortStatusListener(const ports::PortRef& port,
                                          base::RefPtr<PortStatusListener> listener) {
  return node_->SetUserData(port, std::move(listener));
}

void NodeController::ClosePort(const ports::PortRef& port) {
  SetPortStatusListener(port, nullptr);
  node_->ClosePort(port);
}

int NodeController::SendUserMessage(const ports::PortRef& port,
                                    std::unique_ptr<ports::UserMessageEvent> message) {
  return node_->SendUserMessage(port, std::move(message));
}

int NodeController::MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1) {
  return node_->MergeLocalPorts(port0, port1);
}

void NodeController::MergePortWithInviter(const std::string& name, const ports::PortRef& port) {
  base::AutoLock hold(inviter_merges_lock_);
  if (inviter_merges_refused_) {
    base::AutoUnlock unhold(inviter_merges_lock_);
    node_->ClosePort(port);
    return;
  }
  // No inviter is known yet: the merge waits for it.
  inviter_merges_.emplace_back(name, port);
}

void NodeController::RequestShutdown(base::OnceClosure callback) {
  std::move(callback).Run();
}

std::unique_ptr<ports::PortsEvent> NodeController::EventFromChannelMessage(
    const ports::NodeName& from_node, std::unique_ptr<ChannelMessage> message) {
  void* data = nullptr;
  uint64_t size = 0;
  if (!EventDataOf(message.get(), &data, &size)) return nullptr;
  std::unique_ptr<ports::PortsEvent> event = ports::PortsEvent::Deserialize(data, size);
  if (!event) return nullptr;
  if (event->type() != ports::PortsEvent::Type::kUserMessage) return event;
  auto* user_event = static_cast<ports::UserMessageEvent*>(event.get());
  const uint64_t event_size = event->GetSerializedSize();
  void* header = static_cast<char*>(data) + event_size;
  std::unique_ptr<UserMessageImpl> body = UserMessageImpl::AdoptChannelMessage(
      user_event, std::move(message), header, size - event_size);
  if (!body) return nullptr;
  body->set_source_node(from_node);
  user_event->AttachMessage(std::move(body));
  return event;
}

bool NodeController::PeerHasBadMessageHandler(const ports::NodeName&) { return false; }

void NodeController::ReportBadMessageToPeer(const ports::NodeName&, const std::string&) {}

void NodeController::ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) {
  if (node == name_) {
    node_->AcceptEvent(name_, std::move(event));
  } else {
    SendEventToPeer(node, std::move(event));
  }
}

void NodeController::SendEventToPeer(const ports::NodeName&, ports::ScopedEvent) {
  // No other node is reachable: the event is destroyed.
}

void NodeController::BroadcastEvent(ports::ScopedEvent) {
  // No peer to tell: the node has already applied the event itself.
}

void NodeController::PortStatusChanged(const ports::PortRef& port) {
  base::RefPtr<ports::UserData> user_data;
  node_->GetUserData(port, &user_data);
  if (user_data) static_cast<PortStatusListener*>(user_data.get())->OnPortStatusChanged();
}

}  // namespace vyro::core
