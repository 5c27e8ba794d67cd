// InvitationDispatcher: the handle behind an invitation. On the inviting
// side it holds the named ends of the pipes attached to it until the
// invitation is sent (the node controller then reserves them for the
// invitee) or closed (they are closed, so the host's ends see their peers
// closed). On the accepting side it holds nothing, and extracting a name
// makes a pipe that the inviter's end of that name joins.
//
// Names are byte strings of any content, ordered bytewise with a prefix
// first; the ends are kept in that order. An invitation cannot travel in a
// message.
#ifndef VYRO_CORE_INVITATION_DISPATCHER_H_
#define VYRO_CORE_INVITATION_DISPATCHER_H_

#include <string>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/ports/port.h"

namespace vyro::core {

class NodeController;

class InvitationDispatcher : public Dispatcher {
 public:
  using AttachedPorts = std::vector<std::pair<std::string, ports::PortRef>>;

  explicit InvitationDispatcher(NodeController* node_controller);

  // Dispatcher:
  DispatcherType GetType() const override;
  // Closes every attached end, in name order: 0, or 3 when already closed.
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  // 0; 6 for a name already attached, and then `port` is closed.
  VyroResult AttachMessagePipe(const void* name, uint32_t name_num_bytes,
                               ports::PortRef&& port) override LOCKS_EXCLUDED(lock_);
  // 0 with the end of `name` in a new pipe handle; 5 for a name not
  // attached; 8 when the table is full (the end has left the invitation).
  VyroResult ExtractMessagePipe(const void* name, uint32_t name_num_bytes,
                                VyroHandle* message_pipe_handle) override LOCKS_EXCLUDED(lock_);
  // An invitation cannot travel: attached to a message it still leaves the
  // sender's table, and then closes, so its ends do not linger unreachable.
  void CompleteTransitAndClose() override;

  // Every attached end, sorted by name; the invitation is left empty.
  AttachedPorts TakeAttachedPorts() LOCKS_EXCLUDED(lock_);

 private:
  ~InvitationDispatcher() override;

  NodeController* const node_controller_;
  base::Lock lock_;
  bool closed_ GUARDED_BY(lock_) = false;
  AttachedPorts attached_ports_ GUARDED_BY(lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_INVITATION_DISPATCHER_H_
