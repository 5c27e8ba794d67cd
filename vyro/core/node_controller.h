// NodeController: the process's member of the network of nodes. It owns the
// process's ports node under a random name, is the node's delegate (events
// to other nodes, broadcasts, port status changes), and gives the
// dispatchers their port operations. Core makes it on first use and keeps
// it for the life of the process.
//
// Locking: every field group has its own Lock, none re-entrant, and none is
// held while the ports node is called or an event is sent, except that
// `inviter_merges_lock_` is held while the inviter is looked up.
#ifndef VYRO_CORE_NODE_CONTROLLER_H_
#define VYRO_CORE_NODE_CONTROLLER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/thread_annotations.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/name.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/ports/port.h"

namespace vyro::core {

class ChannelMessage;
class PortStatusListener;

class NodeController : public ports::NodeDelegate {
 public:
  // Made by Core on first use and never destroyed.
  NodeController();
  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;
  ~NodeController() override;

  const ports::NodeName& name() const { return name_; }
  ports::Node* node() { return node_.get(); }

  // Once, after the IO thread has started.
  void AttachIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
      LOCKS_EXCLUDED(io_task_runner_lock_);
  // The IO thread's runner; null before AttachIOTaskRunner.
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner() const
      LOCKS_EXCLUDED(io_task_runner_lock_);

  // The port operations of the dispatchers. SetPortStatusListener keeps
  // `listener` (none clears it) with the port: -12 for a closed port, else
  // 0. ClosePort drops the listener first. SendUserMessage takes `message`
  // whatever it answers.
  int SetPortStatusListener(const ports::PortRef& port, base::RefPtr<PortStatusListener> listener);
  void ClosePort(const ports::PortRef& port);
  int SendUserMessage(const ports::PortRef& port,
                      std::unique_ptr<ports::UserMessageEvent> message);
  int MergeLocalPorts(const ports::PortRef& port0, const ports::PortRef& port1);

  // Joins `port` to the inviter's port of `name` once the inviter is known;
  // closes it when merges with the inviter are refused.
  void MergePortWithInviter(const std::string& name, const ports::PortRef& port)
      LOCKS_EXCLUDED(inviter_merges_lock_);

  // Runs `callback` once shut-down is possible: every port of the node is
  // local or receiving. Any thread.
  void RequestShutdown(base::OnceClosure callback);

  // The event of an arriving event message, its user message adopted and
  // marked as coming from `from_node`; none when it does not deserialize.
  std::unique_ptr<ports::PortsEvent> EventFromChannelMessage(
      const ports::NodeName& from_node, std::unique_ptr<ChannelMessage> message);

  // Whether `node` is a peer whose channel reports to a process-error
  // handler, and the report of a bad user message to it.
  bool PeerHasBadMessageHandler(const ports::NodeName& node);
  void ReportBadMessageToPeer(const ports::NodeName& node, const std::string& error);

  // ports::NodeDelegate:
  void ForwardEvent(const ports::NodeName& node, ports::ScopedEvent event) override;
  void BroadcastEvent(ports::ScopedEvent event) override;
  void PortStatusChanged(const ports::PortRef& port) override;

 private:
  // Sends `event` towards `node`, which is not this one.
  void SendEventToPeer(const ports::NodeName& node, ports::ScopedEvent event);

  const ports::NodeName name_;
  const std::unique_ptr<ports::Node> node_;

  mutable base::Lock io_task_runner_lock_;
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_ GUARDED_BY(io_task_runner_lock_);

  base::Lock inviter_merges_lock_;
  std::vector<std::pair<std::string, ports::PortRef>> inviter_merges_
      GUARDED_BY(inviter_merges_lock_);
  bool inviter_merges_refused_ GUARDED_BY(inviter_merges_lock_) = false;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_NODE_CONTROLLER_H_
