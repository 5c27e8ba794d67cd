// The node controller's shared memory, merges with the inviter and
// shut-down.
#include <utility>
#include <vector>

#include "vyro/core/broker_client.h"
#include "vyro/core/configuration.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/port_locker.h"

namespace vyro::core {

base::WritableSharedRegion NodeController::CreateSharedMemoryRegion(uint64_t size) {
  // A broker client asks its broker, unless told to make memory itself; the
  // broker has no client and always makes it here.
  if (!GetConfiguration().force_direct_shared_memory && broker_) {
    return broker_->RequestBuffer(size);
  }
  return base::WritableSharedRegion::Create(size);
}

void NodeController::MergePortWithInviter(const std::string& name, const ports::PortRef& port) {
  base::RefPtr<NodeChannel> inviter;
  {
    // Held across the look-up of the inviter's channel: accepting the
    // broker client registers the inviter before it takes the queued merges
    // under this lock, so a merge is either queued before that and sent
    // then, or finds the channel here.
    base::AutoLock hold(inviter_merges_lock_);
    ports::NodeName inviter_name;
    {
      base::AutoLock hold_inviter(inviter_lock_);
      inviter_name = inviter_name_;
    }
    inviter = FindPeerChannel(inviter_name);
    if (inviter_merges_refused_) {
      base::AutoUnlock unhold(inviter_merges_lock_);
      node_->ClosePort(port);
      return;
    }
    if (!inviter) {
      inviter_merges_.emplace_back(name, port);
      return;
    }
  }
  SendMergeRequest(inviter.get(), name, port);
}

void NodeController::SendMergeRequest(NodeChannel* inviter, const std::string& name,
                                      const ports::PortRef& port) {
  {
    // The ports node refuses a merge of a port that does not expect one.
    ports::SinglePortLocker locker(&port);
    locker.port()->merge_pending = true;
  }
  {
    base::AutoLock hold(inviter_merges_lock_);
    // Answered merges need no closing later: only those still waiting are
    // kept, so the list does not grow with every merge a long-lived host
    // asks for. Port locks come after this lock in the lock order.
    std::erase_if(inviter_merges_sent_, [](const ports::PortRef& sent) {
      ports::SinglePortLocker locker(&sent);
      return !locker.port()->merge_pending;
    });
    inviter_merges_sent_.push_back(port);
  }
  inviter->SendRequestPortMerge(port.name(), name);
}

void NodeController::RefuseInviterMerges() {
  std::vector<std::pair<std::string, ports::PortRef>> merges;
  std::vector<ports::PortRef> sent;
  {
    base::AutoLock hold(inviter_merges_lock_);
    inviter_merges_refused_ = true;
    merges = std::move(inviter_merges_);
    inviter_merges_.clear();
    sent = std::move(inviter_merges_sent_);
    inviter_merges_sent_.clear();
  }
  for (auto& [name, port] : merges) node_->ClosePort(port);
  // A merge the inviter never answered can no longer happen: its port is
  // closed, so the host's end sees its peer gone instead of waiting for good.
  for (const ports::PortRef& port : sent) {
    bool pending = false;
    {
      ports::SinglePortLocker locker(&port);
      pending = locker.port()->merge_pending;
    }
    if (pending) node_->ClosePort(port);
  }
}

void NodeController::RequestShutdown(base::OnceClosure callback) {
  {
    base::AutoLock hold(shutdown_lock_);
    // A callback stored before is dropped unrun.
    shutdown_callback_ = std::move(callback);
    shutdown_requested_.store(true, std::memory_order_release);
  }
  RunShutdownCallbackIfIdle();
}

void NodeController::RunShutdownCallbackIfIdle() {
  if (!shutdown_requested_.load(std::memory_order_acquire)) return;
  base::OnceClosure callback;
  {
    base::AutoLock hold(shutdown_lock_);
    if (shutdown_callback_.is_null() || !node_->CanShutDownCleanly()) return;
    callback = std::move(shutdown_callback_);
    shutdown_requested_.store(false, std::memory_order_release);
  }
  std::move(callback).Run();
}

}  // namespace vyro::core
