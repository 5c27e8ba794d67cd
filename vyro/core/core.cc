/*
 * Turns the handle-based IPC calls into work on reference-counted dispatchers, which one locked
 * table maps to and from handles. A typical call checks its arguments, takes a reference to the
 * dispatcher under the table's lock, releases the lock and then calls the dispatcher. Messages
 * bypass the table: their handles convert directly to and from message events, so ownership moves
 * with the handle. Buffer mappings and the default process-error callback have locks of their own,
 * and the node controller is created on first use. Invitations tie these together, as ports
 * attached to one are handed to the node controller along with the host's transport.
 */
#include "vyro/core/core.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/memory/platform_shared_region.h"
#include "base/process/process.h"
#include "base/random_token.h"
#include "base/time/tick_time.h"
#include "base/trace_event/memory_dump_registry.h"
#include "base/trace_event/trace_id.h"
#include "vyro/core/buffer_mapping.h"
#include "vyro/core/configuration.h"
#include "vyro/core/handle_table.h"
#include "vyro/core/invitation_dispatcher.h"
#include "vyro/core/message_pipe_dispatcher.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/platform_handle_dispatcher.h"
#include "vyro/core/platform_handle_utils.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/request_context.h"
#include "vyro/core/shared_buffer_dispatcher.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/core/watcher_dispatcher.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {
namespace {

// Null until CreateCore has published an instance, so GetCore may return null before that.
constinit std::atomic<Core*> g_core{nullptr};

// An options record shorter than its 8-byte header. Null options are never
// short.
bool IsShort(const VyroOptionsHeader* options) {
  // Options are optional, so null passes here. With the 8-byte header, a struct_size of 7 is short
  // and 8 is not.
  return options && options->struct_size < sizeof(VyroOptionsHeader);
}

// Reads past struct_size, so callers reject short options with IsShort first. Absent options count
// as flags 0.
uint32_t FlagsOf(const VyroOptionsHeader* options) { return options ? options->flags : 0; }

// A message's payload capacity as the API reports it.
uint32_t PayloadCapacityOf(const UserMessageImpl* message) {
  const uint64_t capacity = message->UserPayloadCapacity();
  // The API reports sizes in 32 bits. Without the check a capacity of exactly 4 GiB would be cast
  // to 0, so the process stops instead.
  CHECK(capacity <= UINT32_MAX);
  return static_cast<uint32_t>(capacity);
}

// The checks a transport record must pass before its handle is looked at:
// 0, 3 (null, short, no handles) or 12 (a type other than 0 and 2).
VyroResult CheckTransport(const VyroInvitationTransport* transport) {
  // The size test must stay ahead of the field tests: a record shorter than the struct may not
  // hold those fields at all.
  if (!transport || transport->struct_size < sizeof(VyroInvitationTransport) ||
      transport->num_platform_handles == 0 || !transport->platform_handles) {
    return kVyroResultInvalidArgument;
  }
  // The type is judged after the record is known to be complete, so a record that is both short
  // and of another type gives the invalid-argument result.
  if (transport->type != kVyroTransportTypeBrokerChannel &&
      transport->type != kVyroTransportTypeDirectChannel) {
    return kVyroResultUnimplemented;
  }
  return kVyroResultOk;
}

// The host's default process-error handler behind a callback.
struct HostProcessErrorHandler {
  // Bound by value in SetDefaultProcessErrorHandler, and there only when non-null, so the call
  // through it needs no test.
  VyroProcessErrorHandler function;
};

// The details live on this stack frame and point into the caller's string, so the handler must
// copy whatever it wants to keep. An empty error is passed as a null pointer with length 0.
void RunHostProcessErrorHandler(HostProcessErrorHandler handler, const std::string& error) {
  VyroProcessErrorDetails details = {};
  details.struct_size = sizeof(details);
  details.error_message_length = static_cast<uint32_t>(error.size());
  details.error_message = error.empty() ? nullptr : error.data();
  details.flags = 0;
  handler.function(&details);
}

// The host's handler of errors of one invitation, with its context: it
// hears of each error, and once, when the invitation's callback goes away,
// that the invited process is gone.
class InvitationErrorHandler : public base::RefCountedThreadSafe<InvitationErrorHandler> {
 public:
  // The handler must not be null, since Run and the destructor both call it untested.
  // SendInvitation creates this object only when the host gave a handler.
  InvitationErrorHandler(VyroInvitationErrorHandler handler, uint64_t context)
      : handler_(handler), context_(context) {}
  InvitationErrorHandler(const InvitationErrorHandler&) = delete;
  InvitationErrorHandler& operator=(const InvitationErrorHandler&) = delete;

  // The flags stay 0 from the initialiser, which is how the host tells an error report from the
  // final notice sent by the destructor.
  void Run(const std::string& error) {
    VyroProcessErrorDetails details = {};
    details.struct_size = sizeof(details);
    details.error_message_length = static_cast<uint32_t>(error.size());
    details.error_message = error.empty() ? nullptr : error.data();
    handler_(context_, &details);
  }

 private:
  // The destructor is private so that the object can go away only with its last reference; the
  // traits need access to perform that deletion.
  friend struct base::DefaultRefCountedTraits<InvitationErrorHandler>;
  // Runs on whichever thread drops the last reference, which can be the thread inside
  // SendInvitation when that call fails late. The notice has no text: the message pointer is null
  // and its length 0.
  ~InvitationErrorHandler() {
    VyroProcessErrorDetails details = {};
    details.struct_size = sizeof(details);
    details.flags = kVyroProcessErrorFlagDisconnected;
    handler_(context_, &details);
  }

  const VyroInvitationErrorHandler handler_;
  const uint64_t context_;
};

}  // namespace

// The acquire load pairs with the release store in CreateCore, so a thread that sees the pointer
// also sees the finished object behind it.
Core* GetCore() { return g_core.load(std::memory_order_acquire); }

Core* CreateCore() {
  Core* core = new Core;
  // Stored only after the constructor has returned, so the handle table exists by the time another
  // thread can reach this Core.
  g_core.store(core, std::memory_order_release);
  return core;
}

// The table is made in the initialiser list, so it exists when the body passes its address to the
// registry. Ownership stays with handles_.
Core::Core() : handles_(std::make_unique<HandleTable>()) {
  base::trace_event::MemoryDumpRegistry::Instance()->RegisterProvider(
      handles_.get(), "VyroHandleTable", nullptr);
}

Core::~Core() = default;

// Creation happens under the lock, so threads racing for the first use get the same controller.
// The raw pointer is borrowed: Core keeps the ownership, and callers use it after the lock is
// released.
NodeController* Core::GetNodeController() {
  base::AutoLock hold(node_controller_lock_);
  if (!node_controller_) node_controller_ = std::make_unique<NodeController>();
  return node_controller_.get();
}

void Core::SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  GetNodeController()->AttachIOTaskRunner(std::move(io_task_runner));
}

// Goes through the creating accessor, so a shutdown request on a Core that has done nothing yet
// still makes a controller to carry it out.
void Core::RequestShutdown(base::OnceClosure callback) {
  GetNodeController()->RequestShutdown(std::move(callback));
}

// Returns 0 when the table does not take the dispatcher. Nothing is closed here in that case, so a
// caller that must close it keeps a reference of its own, as CreateSharedBuffer does.
VyroHandle Core::AddDispatcher(base::RefPtr<Dispatcher> dispatcher) {
  base::AutoLock hold(handles_->GetLock());
  return handles_->AddDispatcher(std::move(dispatcher));
}

// Takes charge of the received dispatchers whatever the outcome: on failure those present in the
// records are closed, so the caller has nothing left to clean up.
bool Core::AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                     VyroHandle* handles) {
  bool added;
  {
    base::AutoLock hold(handles_->GetLock());
    added = handles_->AddDispatchersFromTransit(dispatchers, handles);
  }
  // The closes run after the table's lock is released. A Close that came back to the table would
  // otherwise wait for a lock its own thread holds.
  if (!added) {
    for (const DispatcherInTransit& record : dispatchers) {
      // A record may carry no dispatcher, and is then skipped.
      if (record.dispatcher) record.dispatcher->Close();
    }
  }
  return added;
}

// On success the handles stay marked as in transit until ReleaseDispatchersForTransit is called
// with the same records. On failure the marks are already undone, but the vector is not emptied
// here, so callers must go by the result.
VyroResult Core::AcquireDispatchersForTransit(const VyroHandle* handles, uint64_t count,
                                              std::vector<DispatcherInTransit>* dispatchers) {
  base::AutoLock hold(handles_->GetLock());
  const VyroResult result = handles_->BeginTransit(handles, count, dispatchers);
  // A failure may come after some handles were already taken. Undoing those under the same hold of
  // the lock keeps other threads from seeing a half-begun transit.
  if (result != kVyroResultOk) handles_->CancelTransit(*dispatchers);
  return result;
}

// Second half of the transit started by AcquireDispatchersForTransit. With sent true the handles
// have left with the message and are finished off; with false they go back to normal use.
void Core::ReleaseDispatchersForTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                        bool sent) {
  base::AutoLock hold(handles_->GetLock());
  if (sent) {
    handles_->CompleteTransitAndClose(dispatchers);
  } else {
    handles_->CancelTransit(dispatchers);
  }
}

// The returned reference keeps the dispatcher alive after the lock is released, even if another
// thread closes the handle meanwhile. A call may therefore reach a dispatcher that has just been
// closed. Callers treat null as a bad handle.
base::RefPtr<Dispatcher> Core::GetDispatcher(VyroHandle handle) {
  base::AutoLock hold(handles_->GetLock());
  return handles_->GetDispatcher(handle);
}

// Also gives null for a live handle of another type, so a message pipe passed as a watcher is
// refused just like an unknown handle.
base::RefPtr<Dispatcher> Core::GetWatcher(VyroHandle handle) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (!dispatcher || dispatcher->GetType() != DispatcherType::kWatcher) return nullptr;
  return dispatcher;
}

// Returns a copy so that callers run it without the lock. A handler that itself called
// SetDefaultProcessErrorHandler would otherwise block on a lock its thread already holds.
ProcessErrorCallback Core::GetDefaultProcessErrorCallback() const {
  base::AutoLock hold(default_process_error_lock_);
  return default_process_error_callback_;
}

// static
VyroTimeTicks Core::GetTickTimeNow() { return base::TickTime::Now().ToMicroseconds(); }

VyroResult Core::Close(VyroHandle handle) {
  // Declared first, so it is destroyed last, after the table's lock has been released and the
  // dispatcher reference dropped. Keep it at the top when adding locals.
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher;
  {
    // Lookup and removal are one step under the lock, so of two threads closing the same handle
    // only one goes on to close the dispatcher.
    base::AutoLock hold(handles_->GetLock());
    const VyroResult result = handles_->GetAndRemoveDispatcher(handle, &dispatcher);
    if (result != kVyroResultOk) return result;
  }
  dispatcher->Close();
  return kVyroResultOk;
}

VyroResult Core::QuerySignalsState(VyroHandle handle, VyroSignalsState* signals_state) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (!dispatcher || !signals_state) return kVyroResultInvalidArgument;
  *signals_state = dispatcher->GetSignalsState();
  return kVyroResultOk;
}

// Both out pointers must be non-null. They are written along the way, not just on success: after a
// failure the first may hold a handle already closed again, so callers must ignore both.
VyroResult Core::CreateMessagePipe(const VyroCreateMessagePipeOptions*,
                                   VyroHandle* message_pipe_handle0,
                                   VyroHandle* message_pipe_handle1) {
  RequestContext request_context;
  NodeController* node_controller = GetNodeController();
  ports::PortRef port0;
  ports::PortRef port1;
  node_controller->node()->CreatePortPair(&port0, &port1);
  // Drawn once and given to both ends, which differ in the last argument, 0 or 1.
  const uint64_t pipe_id = base::trace_event::NewProcessUniqueTraceId();
  *message_pipe_handle0 =
      AddDispatcher(MessagePipeDispatcher::Create(node_controller, port0, pipe_id, 0));
  if (*message_pipe_handle0 == 0) return kVyroResultResourceExhausted;
  *message_pipe_handle1 =
      AddDispatcher(MessagePipeDispatcher::Create(node_controller, port1, pipe_id, 1));
  // The first end is already in the table at this point, so it has to be taken out again and
  // closed before the failure is reported.
  if (*message_pipe_handle1 == 0) {
    base::RefPtr<Dispatcher> first;
    {
      base::AutoLock hold(handles_->GetLock());
      handles_->GetAndRemoveDispatcher(*message_pipe_handle0, &first);
    }
    // The first handle was visible in the table for a moment and may have been closed by another
    // thread, in which case there is nothing left to close.
    if (first) first->Close();
    return kVyroResultResourceExhausted;
  }
  return kVyroResultOk;
}

// Only one end gets a dispatcher and a handle. The other is returned as a bare port for the caller
// to place, as AttachMessagePipeToInvitation does with the invitation. The peer is set even when
// the result is 0.
VyroHandle Core::CreatePartialMessagePipe(ports::PortRef* peer) {
  RequestContext request_context;
  NodeController* node_controller = GetNodeController();
  ports::PortRef port0;
  node_controller->node()->CreatePortPair(&port0, peer);
  return AddDispatcher(MessagePipeDispatcher::Create(node_controller, port0,
                                                     MessagePipeDispatcher::kPartialPipeId, 0));
}

// Wraps a port that already exists. It uses end number 1 where CreatePartialMessagePipe uses 0, so
// the two halves of a split pipe carry different numbers.
VyroHandle Core::CreatePartialMessagePipeFromPort(const ports::PortRef& port) {
  RequestContext request_context;
  return AddDispatcher(MessagePipeDispatcher::Create(GetNodeController(), port,
                                                     MessagePipeDispatcher::kPartialPipeId, 1));
}

// The host gets port0 at once, while port1 is left to be joined to the port the inviter attached
// under this name. The number 1 complements the 0 that the attaching side used.
VyroHandle Core::CreateMessagePipeMergedWithInviter(const std::string& name) {
  RequestContext request_context;
  NodeController* node_controller = GetNodeController();
  ports::PortRef port0;
  ports::PortRef port1;
  node_controller->node()->CreatePortPair(&port0, &port1);
  const VyroHandle handle = AddDispatcher(MessagePipeDispatcher::Create(
      node_controller, port0, MessagePipeDispatcher::kPartialPipeId, 1));
  // Requested whether or not port0 got a handle; the caller learns of a full table from a return
  // value of 0.
  node_controller->MergePortWithInviter(name, port1);
  return handle;
}

// Consumes the message: once its handle is found non-zero it is owned here, and failures destroy
// it too. The host must not use or destroy the message after this call.
VyroResult Core::WriteMessage(VyroHandle message_pipe_handle, VyroMessageHandle message,
                              const VyroWriteMessageOptions*) {
  RequestContext request_context;
  if (message == 0) return kVyroResultInvalidArgument;
  // Taking ownership before the other checks is what makes the early returns below free the
  // message.
  std::unique_ptr<ports::UserMessageEvent> event(UserMessageImpl::EventFromHandle(message));
  // Borrowed from the event, so it must not be touched once the event has been moved into the
  // dispatcher.
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  // A payload still open for appending cannot be written.
  if (!impl->HasContext() && impl->IsSerialized() && !impl->IsCommitted()) {
    return kVyroResultInvalidArgument;
  }
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(message_pipe_handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  return dispatcher->WriteMessage(std::move(event));
}

VyroResult Core::ReadMessage(VyroHandle message_pipe_handle, const VyroReadMessageOptions*,
                             VyroMessageHandle* message) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(message_pipe_handle);
  // The out pointer is tested before reading, since a message taken from the pipe with nowhere to
  // put its handle would be lost.
  if (!dispatcher || !message) return kVyroResultInvalidArgument;
  std::unique_ptr<ports::UserMessageEvent> event;
  // On success the event's ownership passes into the returned handle, and the host must later
  // write or destroy that message. On failure the out value is left alone.
  const VyroResult result = dispatcher->ReadMessage(&event);
  if (result != kVyroResultOk) return result;
  *message = UserMessageImpl::HandleOf(event.release());
  return kVyroResultOk;
}

// Consumes both handles on success and failure alike, so the host must not close them afterwards.
VyroResult Core::FuseMessagePipes(VyroHandle handle0, VyroHandle handle1,
                                  const VyroFuseMessagePipesOptions*) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher0;
  base::RefPtr<Dispatcher> dispatcher1;
  VyroResult result0;
  VyroResult result1;
  {
    // Both handles go in one hold of the lock, so no other thread can act on one between the two
    // removals. If the same handle is passed twice, the second removal finds nothing and the call
    // fails as invalid.
    base::AutoLock hold(handles_->GetLock());
    result0 = handles_->GetAndRemoveDispatcher(handle0, &dispatcher0);
    result1 = handles_->GetAndRemoveDispatcher(handle1, &dispatcher1);
  }
  // The results are tested before the types because a failed removal leaves a null dispatcher, on
  // which GetType could not be called.
  if (result0 != kVyroResultOk || result1 != kVyroResultOk ||
      dispatcher0->GetType() != DispatcherType::kMessagePipe ||
      dispatcher1->GetType() != DispatcherType::kMessagePipe) {
    // Whichever handle was valid is already out of the table and can no longer be closed by the
    // host, so it is closed here.
    if (dispatcher0) dispatcher0->Close();
    if (dispatcher1) dispatcher1->Close();
    return kVyroResultInvalidArgument;
  }
  // Both handles are gone from the table either way.
  auto* pipe0 = static_cast<MessagePipeDispatcher*>(dispatcher0.get());
  auto* pipe1 = static_cast<MessagePipeDispatcher*>(dispatcher1.get());
  // A refusal by the pipes themselves gives a different result from bad handles, so the host can
  // tell the two cases apart.
  return pipe0->Fuse(pipe1) ? kVyroResultOk : kVyroResultFailedPrecondition;
}

// Only the low eight flag bits reach the message, so 0x1FF arrives as 0xFF; higher bits are
// dropped without an error. The host owns the new message until it writes or destroys it.
VyroResult Core::CreateMessage(const VyroCreateMessageOptions* options,
                               VyroMessageHandle* message) {
  if (!message || IsShort(options)) return kVyroResultInvalidArgument;
  *message = UserMessageImpl::HandleOf(UserMessageImpl::CreateNew(FlagsOf(options) & 0xFF).release());
  return kVyroResultOk;
}

// The handle converts straight back to the event, with no table in between to catch stale values.
// A message that was already written or destroyed must not be passed here.
VyroResult Core::DestroyMessage(VyroMessageHandle message) {
  RequestContext request_context;
  if (message == 0) return kVyroResultInvalidArgument;
  delete UserMessageImpl::EventFromHandle(message);
  return kVyroResultOk;
}

VyroResult Core::SerializeMessage(VyroMessageHandle message,
                                  const VyroSerializeMessageOptions* options) {
  RequestContext request_context;
  if (message == 0 || IsShort(options)) return kVyroResultInvalidArgument;
  return UserMessageImpl::FromHandle(message)->SerializeContext();
}

// Grows the payload by the given size and attaches the given handles. A null handle array is
// accepted when the count is 0. Unless the commit flag is given, the message stays open for
// further appends, and WriteMessage refuses it until it is committed.
VyroResult Core::AppendMessageData(VyroMessageHandle message, uint32_t additional_payload_size,
                                   const VyroHandle* handles, uint32_t num_handles,
                                   const VyroAppendMessageDataOptions* options, void** buffer,
                                   uint32_t* buffer_size) {
  RequestContext request_context;
  if (message == 0 || (num_handles > 0 && !handles) || IsShort(options)) {
    return kVyroResultInvalidArgument;
  }
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  VyroResult result = impl->AppendData(additional_payload_size, handles, num_handles);
  // Returns before the out values are touched, so after a failed append they still hold what the
  // host put there.
  if (result != kVyroResultOk) return result;
  // A commit that cannot serialize the attachments leaves the message
  // uncommitted and says so.
  if (FlagsOf(options) & kVyroAppendMessageDataFlagCommitSize) result = impl->CommitSize();
  // Filled in even when the commit failed, because the append itself has succeeded. Both values
  // are read after the append, so hosts should use them in place of those from an earlier call.
  if (buffer) *buffer = impl->user_payload();
  if (buffer_size) *buffer_size = PayloadCapacityOf(impl);
  return result;
}

// Works in two passes if the host wishes: a first call learns the sizes, a second passes enough
// room. num_handles is read as the array's capacity and then overwritten with the number attached.
VyroResult Core::GetMessageData(VyroMessageHandle message,
                                const VyroGetMessageDataOptions* options, void** buffer,
                                uint32_t* num_bytes, VyroHandle* handles,
                                uint32_t* num_handles) {
  // A null handle array is accepted as long as the stated capacity is 0, which is how a host asks
  // for the count alone.
  if (message == 0 || (num_handles && !handles && *num_handles != 0) || IsShort(options)) {
    return kVyroResultInvalidArgument;
  }
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  // There are bytes to hand out only once the message is serialized and committed; one that still
  // holds a context must go through SerializeMessage first.
  if (impl->HasContext() || !impl->IsSerialized() || !impl->IsCommitted()) {
    return kVyroResultFailedPrecondition;
  }
  const uint64_t payload_size = impl->user_payload_size();
  CHECK(payload_size <= UINT32_MAX);
  if (num_bytes) *num_bytes = static_cast<uint32_t>(payload_size);
  if (payload_size > 0) {
    // The size has been written by now. For a 100-byte payload and a null buffer the host gets 100
    // in num_bytes along with this result. The handles are not looked at in that case.
    if (!num_bytes || !buffer) return kVyroResultResourceExhausted;
    *buffer = impl->user_payload();
  } else if (buffer) {
    *buffer = nullptr;
  }
  // The attached handles stay in the message and num_handles keeps the host's value.
  if (FlagsOf(options) & kVyroGetMessageDataFlagIgnoreHandles) return kVyroResultOk;
  const uint32_t capacity = num_handles ? *num_handles : 0;
  const uint32_t count = impl->AttachedHandleCount();
  if (num_handles) *num_handles = count;
  // The true count is reported before this refusal, and nothing has been extracted. With room for
  // 2 and 3 attached, the host reads 3 and can call again with a larger array. Counts above
  // 1048576 are refused whatever the capacity.
  if (count > capacity || count > 0x100000) return kVyroResultResourceExhausted;
  // Needed just for the extraction, so the query paths above return without creating one.
  RequestContext request_context;
  return impl->ExtractAttachedHandles(true, handles);
}

VyroResult Core::SetMessageContext(VyroMessageHandle message, uint64_t context,
                                   VyroMessageContextSerializer serializer,
                                   VyroMessageContextDestructor destructor,
                                   const VyroSetMessageContextOptions* options) {
  // A context of 0 means no context, so it cannot come with a serializer or destructor that would
  // have nothing to work on.
  if (message == 0 || IsShort(options)) return kVyroResultInvalidArgument;
  if (context == 0 && (serializer || destructor)) return kVyroResultInvalidArgument;
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  // Zero clears an existing context and is done. With no context to clear it falls through to the
  // serialized test below. A non-zero value never replaces an existing context: the host has to
  // clear the old one first.
  if (context == 0) {
    if (impl->HasContext()) {
      impl->SetContext(0, nullptr, nullptr);
      return kVyroResultOk;
    }
  } else if (impl->HasContext()) {
    return kVyroResultAlreadyExists;
  }
  // A message has either a context or a serialized payload, so a context can no longer be attached
  // once there is a payload.
  if (impl->IsSerialized()) return kVyroResultFailedPrecondition;
  impl->SetContext(context, serializer, destructor);
  return kVyroResultOk;
}

VyroResult Core::GetMessageContext(VyroMessageHandle message,
                                   const VyroGetMessageContextOptions* options,
                                   uint64_t* context) {
  if (message == 0 || IsShort(options) || !context) return kVyroResultInvalidArgument;
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  // Having no context is a result of its own, and the out value is then left untouched.
  if (!impl->HasContext()) return kVyroResultNotFound;
  *context = impl->context();
  return kVyroResultOk;
}

// Sends the complaint to the handler tied to the node the message came from if there is one, and
// otherwise to the default process-error callback. The message is not consumed, so the host still
// has to destroy it.
VyroResult Core::ReportBadMessage(VyroMessageHandle message, const char* error,
                                  uint32_t error_num_bytes, const VyroReportBadMessageOptions*) {
  if (message == 0 || (!error && error_num_bytes != 0)) return kVyroResultInvalidArgument;
  const ports::NodeName source = UserMessageImpl::FromHandle(message)->source_node();
  NodeController* node_controller = GetNodeController();
  // The host may pass a null pointer with length 0, so the string is built from the pointer only
  // when there is something to read.
  const std::string text = error_num_bytes ? std::string(error, error_num_bytes) : std::string();
  if (source.is_valid() && node_controller->PeerHasBadMessageHandler(source)) {
    node_controller->ReportBadMessageToPeer(source, text);
    return kVyroResultOk;
  }
  const ProcessErrorCallback callback = GetDefaultProcessErrorCallback();
  // With no default callback the report goes nowhere, and the call still succeeds.
  if (!callback.is_null()) callback.Run(text);
  return kVyroResultOk;
}

// Makes no pipe: bad options give an invalid-argument result and good ones
// kVyroResultUnimplemented. The two handle pointers are ignored and never written.
VyroResult Core::CreateDataPipe(const VyroCreateDataPipeOptions* options, VyroHandle*,
                                VyroHandle*) {
  RequestContext request_context;
  // The defaults for absent options: one-byte elements and a capacity of 65536 bytes.
  VyroCreateDataPipeOptions copy = {sizeof(copy), 0, 1, 65536};
  if (options) {
    // Measured against the whole record, not just the header as IsShort does, because the fields
    // after the header are read below.
    if (options->struct_size < sizeof(VyroCreateDataPipeOptions)) {
      return kVyroResultInvalidArgument;
    }
    copy.flags = options->flags;
    copy.element_num_bytes = options->element_num_bytes;
    // A capacity of 0 asks for the default.
    copy.capacity_num_bytes = options->capacity_num_bytes ? options->capacity_num_bytes : 65536;
  }
  // An element has to fit into the pipe. An element of 16 bytes with a capacity of 8 fails, while
  // one of 65536 bytes with capacity 0 passes, since the 0 has become 65536 by now.
  if (copy.element_num_bytes < 1 || copy.element_num_bytes > copy.capacity_num_bytes) {
    return kVyroResultInvalidArgument;
  }
  return kVyroResultUnimplemented;
}

// As in the other data calls, the handle's type is not checked here. The request goes to whatever
// dispatcher is behind the handle, and its answer is returned.
VyroResult Core::WriteData(VyroHandle data_pipe_producer_handle, const void* elements,
                           uint32_t* num_bytes, const VyroWriteDataOptions* options) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_producer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  const uint32_t flags = FlagsOf(options);
  // A numeric comparison, not a mask: values above this flag are refused, so a new higher flag
  // needs a change here before it can reach a dispatcher.
  if (flags > kVyroWriteDataFlagAllOrNone) return kVyroResultUnimplemented;
  return dispatcher->WriteData(elements, num_bytes, flags);
}

VyroResult Core::BeginWriteData(VyroHandle data_pipe_producer_handle,
                                const VyroBeginWriteDataOptions* options, void** buffer,
                                uint32_t* buffer_num_bytes) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_producer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  // The flags are passed on unchecked here, unlike in the other data calls, so refusing unknown
  // ones is left to the dispatcher.
  return dispatcher->BeginWriteData(buffer, buffer_num_bytes, FlagsOf(options));
}

VyroResult Core::EndWriteData(VyroHandle data_pipe_producer_handle, uint32_t num_bytes_produced,
                              const VyroEndWriteDataOptions* options) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_producer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  // No flags are accepted for ending a write, and the write is not ended when one is given. The
  // host has to call again without it.
  if (FlagsOf(options) != 0) return kVyroResultUnimplemented;
  return dispatcher->EndWriteData(num_bytes_produced);
}

VyroResult Core::ReadData(VyroHandle data_pipe_consumer_handle,
                          const VyroReadDataOptions* options, void* elements,
                          uint32_t* num_bytes) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_consumer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  const uint32_t flags = FlagsOf(options);
  // Lets the four lowest bits through in any combination: 15 passes and 16 is refused.
  if (flags >= 16) return kVyroResultUnimplemented;
  return dispatcher->ReadData(flags, elements, num_bytes);
}

VyroResult Core::BeginReadData(VyroHandle data_pipe_consumer_handle,
                               const VyroBeginReadDataOptions* options, const void** buffer,
                               uint32_t* buffer_num_bytes) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_consumer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  // Flags that ReadData would accept are refused here, because BeginReadData on the dispatcher
  // takes no flags and they would be lost unnoticed.
  if (FlagsOf(options) != 0) return kVyroResultUnimplemented;
  return dispatcher->BeginReadData(buffer, buffer_num_bytes);
}

VyroResult Core::EndReadData(VyroHandle data_pipe_consumer_handle, uint32_t num_bytes_consumed,
                             const VyroEndReadDataOptions* options) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(data_pipe_consumer_handle);
  if (!dispatcher || IsShort(options)) return kVyroResultInvalidArgument;
  if (FlagsOf(options) != 0) return kVyroResultUnimplemented;
  return dispatcher->EndReadData(num_bytes_consumed);
}

// Checks the options, creates the buffer and only then asks for a handle. The out handle is
// written on success alone.
VyroResult Core::CreateSharedBuffer(uint64_t num_bytes,
                                    const VyroCreateSharedBufferOptions* options,
                                    VyroHandle* shared_buffer_handle) {
  RequestContext request_context;
  VyroCreateSharedBufferOptions validated;
  // Fills the record that CreateNew uses; its contents count only after a successful result.
  VyroResult result = SharedBufferDispatcher::CheckCreateOptions(options, &validated);
  if (result != kVyroResultOk) return result;
  base::RefPtr<SharedBufferDispatcher> buffer;
  result = SharedBufferDispatcher::CreateNew(validated, GetNodeController(), num_bytes, &buffer);
  if (result != kVyroResultOk) return result;
  // Passes a second reference and keeps this one, so the buffer can still be closed if the table
  // is full.
  const VyroHandle handle = AddDispatcher(buffer);
  if (handle == 0) {
    LOG(ERROR) << "Handle table full";
    buffer->Close();
    return kVyroResultResourceExhausted;
  }
  *shared_buffer_handle = handle;
  return kVyroResultOk;
}

// The duplicate is a dispatcher of its own with its own handle, so the two handles are closed
// separately. The options are handed to the dispatcher without a check here.
VyroResult Core::DuplicateBufferHandle(VyroHandle buffer_handle,
                                       const VyroDuplicateBufferHandleOptions* options,
                                       VyroHandle* new_buffer_handle) {
  RequestContext request_context;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(buffer_handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> duplicate;
  const VyroResult result = dispatcher->DuplicateBufferHandle(options, &duplicate);
  if (result != kVyroResultOk) return result;
  const VyroHandle handle = AddDispatcher(duplicate);
  if (handle == 0) {
    LOG(ERROR) << "Handle table full";
    duplicate->Close();
    return kVyroResultResourceExhausted;
  }
  *new_buffer_handle = handle;
  return kVyroResultOk;
}

// Creates the mapping first and then files it under its address, which is what UnmapBuffer looks
// it up by. The table owns the mapping from then on, not the buffer's dispatcher.
VyroResult Core::MapBuffer(VyroHandle buffer_handle, uint64_t offset, uint64_t num_bytes,
                           const VyroMapBufferOptions* options, void** address) {
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(buffer_handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  if (FlagsOf(options) != 0) return kVyroResultUnimplemented;
  std::unique_ptr<BufferMapping> mapping;
  const VyroResult result = dispatcher->MapBuffer(offset, num_bytes, &mapping);
  if (result != kVyroResultOk) return result;
  // Read before the mapping is moved into the table, since the pointer to it is null afterwards.
  void* memory = mapping->GetMemory();
  {
    base::AutoLock hold(mapping_lock_);
    // Checked in the same hold of the lock as the insertion, so threads mapping at once cannot
    // exceed the limit together. With a limit of 1000000, the call that finds 999999 entries
    // succeeds and the next one is refused.
    if (mapping_table_.size() < GetConfiguration().max_mapping_count) {
      mapping_table_.emplace(reinterpret_cast<uintptr_t>(memory), std::move(mapping));
    }
  }
  // Left over when the table is full: unmapped here, outside the lock.
  if (mapping) return kVyroResultResourceExhausted;
  *address = memory;
  return kVyroResultOk;
}

// The address must be exactly the one MapBuffer returned; a pointer into the middle of a mapping
// is not found and gives an invalid-argument result.
VyroResult Core::UnmapBuffer(void* address) {
  std::unique_ptr<BufferMapping> mapping;
  {
    base::AutoLock hold(mapping_lock_);
    auto it = mapping_table_.find(reinterpret_cast<uintptr_t>(address));
    if (it == mapping_table_.end()) return kVyroResultInvalidArgument;
    mapping = std::move(it->second);
    mapping_table_.erase(it);
  }
  // The unmapping happens here, after the lock is released, so other threads do not wait for it.
  mapping.reset();
  return kVyroResultOk;
}

VyroResult Core::GetBufferInfo(VyroHandle buffer_handle, const VyroGetBufferInfoOptions* options,
                               VyroSharedBufferInfo* info) {
  if (IsShort(options)) return kVyroResultInvalidArgument;
  if (FlagsOf(options) != 0) return kVyroResultUnimplemented;
  // The host sets struct_size in the output record beforehand, to state how much room there is to
  // write.
  if (!info || info->struct_size < sizeof(VyroSharedBufferInfo)) {
    return kVyroResultInvalidArgument;
  }
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(buffer_handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  return dispatcher->GetBufferInfo(info);
}

// The watcher starts with nothing to watch; AddWatch ties it to handles, and the context given
// there names the watch in RemoveWatch.
VyroResult Core::CreateWatcher(VyroWatcherHandler handler,
                               const VyroCreateWatcherOptions* options,
                               VyroHandle* watcher_handle) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  // A watcher without a handler would call a null function at its first
  // event.
  if (!watcher_handle || !handler) return kVyroResultInvalidArgument;
  const VyroHandle handle = AddDispatcher(base::MakeRefCounted<WatcherDispatcher>(handler));
  if (handle == 0) return kVyroResultResourceExhausted;
  *watcher_handle = handle;
  return kVyroResultOk;
}

VyroResult Core::AddWatch(VyroHandle watcher_handle, VyroHandle handle, VyroSignals signals,
                          VyroWatchCondition condition, uint64_t context,
                          const VyroAddWatchOptions* options) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  // The two handles are looked up under separate holds of the lock, so the second may be closed in
  // between. The references taken keep both objects alive for the call below.
  base::RefPtr<Dispatcher> watcher = GetWatcher(watcher_handle);
  if (!watcher) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  // The watch is set on the dispatcher, not the handle value, so a later reuse of that value by
  // the table does not redirect it.
  return watcher->WatchDispatcher(std::move(dispatcher), signals, condition, context);
}

VyroResult Core::RemoveWatch(VyroHandle watcher_handle, uint64_t context,
                             const VyroRemoveWatchOptions* options) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> watcher = GetWatcher(watcher_handle);
  if (!watcher) return kVyroResultInvalidArgument;
  return watcher->CancelWatch(context);
}

VyroResult Core::ArmWatcher(VyroHandle watcher_handle, const VyroArmWatcherOptions* options,
                            uint32_t* num_ready_events, VyroWatcherEvent* ready_events) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> watcher = GetWatcher(watcher_handle);
  if (!watcher) return kVyroResultInvalidArgument;
  // The event count and array go to the watcher as given, without a null check here.
  return watcher->Arm(num_ready_events, ready_events);
}

VyroResult Core::WrapPlatformHandle(const VyroPlatformHandle* platform_handle,
                                    const VyroWrapPlatformHandleOptions*, VyroHandle* handle) {
  if (!platform_handle || platform_handle->struct_size < sizeof(VyroPlatformHandle)) {
    return kVyroResultInvalidArgument;
  }
  // A record of any type but a Windows handle wraps nothing. When the table
  // is full the dispatcher is dropped, and the handle closed with it.
  const VyroHandle added = AddDispatcher(
      PlatformHandleDispatcher::Create(PlatformHandle::ImportFrom(platform_handle)));
  if (added == 0) return kVyroResultResourceExhausted;
  *handle = added;
  return kVyroResultOk;
}

// Succeeds once for a wrapper, and uses up its handle. A wrapper that holds nothing still gives
// success, with a record of the invalid type, so hosts have to look at the type as well as the
// result.
VyroResult Core::UnwrapPlatformHandle(VyroHandle handle, const VyroUnwrapPlatformHandleOptions*,
                                      VyroPlatformHandle* platform_handle) {
  if (!platform_handle || platform_handle->struct_size < sizeof(VyroPlatformHandle)) {
    return kVyroResultInvalidArgument;
  }
  base::RefPtr<Dispatcher> dispatcher;
  {
    base::AutoLock hold(handles_->GetLock());
    base::RefPtr<Dispatcher> found = handles_->GetDispatcher(handle);
    // The type is tested in the same hold of the lock as the removal, so it is the tested object
    // that gets removed. A handle of another type stays in the table and remains usable.
    if (!found || found->GetType() != DispatcherType::kPlatformHandle) {
      return kVyroResultInvalidArgument;
    }
    const VyroResult result = handles_->GetAndRemoveDispatcher(handle, &dispatcher);
    if (result != kVyroResultOk) return result;
  }
  // Out of the table, nobody else reaches it: the handle is taken without
  // the dispatcher's lock, and the dispatcher closed holding nothing.
  auto* wrapped = static_cast<PlatformHandleDispatcher*>(dispatcher.get());
  PlatformHandle taken = wrapped->TakePlatformHandle();
  wrapped->Close();
  if (taken.is_valid()) {
    taken.ExportTo(platform_handle);
  } else {
    *platform_handle = {sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeInvalid, 0};
  }
  return kVyroResultOk;
}

VyroResult Core::WrapSharedMemoryRegion(const VyroPlatformHandle* platform_handles,
                                        uint32_t num_platform_handles, uint64_t num_bytes,
                                        const void* guid, uint32_t access_mode,
                                        const VyroWrapSharedMemoryRegionOptions*,
                                        VyroHandle* buffer_handle) {
  // Returns before the handle is imported, so here the host still owns it.
  if (num_platform_handles != 1 || !platform_handles) return kVyroResultInvalidArgument;
  // The handle is the library's from here on: a later refusal closes it.
  PlatformHandle handle = PlatformHandle::ImportFrom(&platform_handles[0]);
  if (!handle.is_valid()) return kVyroResultInvalidArgument;
  // Tested after the import, so a missing identity costs the host its handle, as do the refusals
  // below.
  if (!guid) return kVyroResultInvalidArgument;
  // The identity's bytes are its two halves, high half first, each a
  // little-endian u64.
  uint64_t halves[2];
  // Copied because the host's pointer need not be aligned for a 64-bit read.
  memcpy(halves, guid, sizeof(halves));
  const std::optional<base::RandomToken> token =
      base::RandomToken::FromHalves(halves[0], halves[1]);
  if (!token) return kVyroResultInvalidArgument;
  // Must come before the cast below, which would turn a larger number into a mode that the enum
  // does not define.
  if (access_mode > kVyroSharedMemoryAccessModeUnsafe) return kVyroResultInvalidArgument;
  // A region that cannot be adopted has the handle closed.
  base::PlatformSharedRegion region = base::PlatformSharedRegion::Adopt(
      handle.TakeHandle(),
      static_cast<base::SharedRegionMode>(access_mode), num_bytes, *token);
  if (!region.IsValid()) return kVyroResultUnknown;
  base::RefPtr<SharedBufferDispatcher> buffer;
  const VyroResult result = SharedBufferDispatcher::WrapRegion(std::move(region), &buffer);
  if (result != kVyroResultOk) return result;
  const VyroHandle new_handle = AddDispatcher(buffer);
  if (new_handle == 0) {
    // The region is inside the dispatcher by now, so closing the dispatcher is what lets go of it.
    buffer->Close();
    return kVyroResultResourceExhausted;
  }
  *buffer_handle = new_handle;
  return kVyroResultOk;
}

// Reverses WrapSharedMemoryRegion. The pointers for the size, identity, mode and handles must be
// non-null, as they are used untested. Some are written before later checks fail, so their values
// count only on success.
VyroResult Core::UnwrapSharedMemoryRegion(VyroHandle buffer_handle,
                                          const VyroUnwrapSharedMemoryRegionOptions*,
                                          VyroPlatformHandle* platform_handles,
                                          uint32_t* num_platform_handles, uint64_t* num_bytes,
                                          void* guid, uint32_t* access_mode) {
  base::RefPtr<Dispatcher> dispatcher;
  {
    base::AutoLock hold(handles_->GetLock());
    const VyroResult result = handles_->GetAndRemoveDispatcher(buffer_handle, &dispatcher);
    if (result != kVyroResultOk) return result;
  }
  // The handle is gone from the table whatever follows.
  if (dispatcher->GetType() != DispatcherType::kSharedBuffer) {
    // In contrast to UnwrapPlatformHandle, a handle of the wrong type is used up too, so its
    // object has to be closed here.
    dispatcher->Close();
    return kVyroResultInvalidArgument;
  }
  base::PlatformSharedRegion region =
      static_cast<SharedBufferDispatcher*>(dispatcher.get())->TakeRegion();
  *num_bytes = region.GetSize();
  // High half first, the same order that WrapSharedMemoryRegion reads, so an identity survives the
  // round trip.
  const uint64_t halves[2] = {region.GetGuid().high(), region.GetGuid().low()};
  memcpy(guid, halves, sizeof(halves));
  const auto mode = static_cast<uint32_t>(region.GetMode());
  if (mode > kVyroSharedMemoryAccessModeUnsafe) return kVyroResultInvalidArgument;
  *access_mode = mode;
  // No room for the handle: the region is dropped and its handle closed.
  if (*num_platform_handles == 0) return kVyroResultResourceExhausted;
  *num_platform_handles = 1;
  // The conversion fills two slots, and only the first is exported to the host.
  PlatformHandle section;
  PlatformHandle unused;
  RegionHandleToPlatformHandles(region.PassHandle(), &section, &unused);
  if (section.is_valid()) {
    section.ExportTo(&platform_handles[0]);
  } else {
    platform_handles[0] = {sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeInvalid, 0};
  }
  // A region without a usable handle is reported as invalid, even though the other outputs have
  // been filled in.
  return platform_handles[0].type == kVyroPlatformHandleTypeInvalid ? kVyroResultInvalidArgument
                                                                    : kVyroResultOk;
}

VyroResult Core::CreateInvitation(const VyroCreateInvitationOptions* options,
                                  VyroHandle* invitation_handle) {
  // On a full table the out handle is set to 0 in addition to the error.
  if (!invitation_handle || IsShort(options)) return kVyroResultInvalidArgument;
  *invitation_handle =
      AddDispatcher(base::MakeRefCounted<InvitationDispatcher>(GetNodeController()));
  return *invitation_handle == 0 ? kVyroResultResourceExhausted : kVyroResultOk;
}

// Creates a pipe whose one end goes to the host at once and whose other end waits in the
// invitation under the given name. The name is raw bytes with a length, so it needs no terminator.
VyroResult Core::AttachMessagePipeToInvitation(
    VyroHandle invitation_handle, const void* name, uint32_t name_num_bytes,
    const VyroAttachMessagePipeToInvitationOptions* options, VyroHandle* message_pipe_handle) {
  if (name_num_bytes == 0 || !name || !message_pipe_handle || IsShort(options)) {
    return kVyroResultInvalidArgument;
  }
  base::RefPtr<Dispatcher> invitation = GetDispatcher(invitation_handle);
  // Checked before the ports are made, so a wrong handle leaves nothing to undo.
  if (!invitation || invitation->GetType() != DispatcherType::kInvitation) {
    return kVyroResultInvalidArgument;
  }
  RequestContext request_context;
  ports::PortRef remote_peer;
  const VyroHandle local_handle = CreatePartialMessagePipe(&remote_peer);
  if (local_handle == 0) return kVyroResultResourceExhausted;
  const VyroResult result =
      invitation->AttachMessagePipe(name, name_num_bytes, std::move(remote_peer));
  if (result != kVyroResultOk) {
    // The host never sees the end whose peer the invitation refused.
    Close(local_handle);
    return result;
  }
  *message_pipe_handle = local_handle;
  return kVyroResultOk;
}

// Looks for the name in the invitation first and otherwise asks the inviter for it. An unknown
// name is therefore not an error here: the host gets a pipe that is yet to be merged.
VyroResult Core::ExtractMessagePipeFromInvitation(
    VyroHandle invitation_handle, const void* name, uint32_t name_num_bytes,
    const VyroExtractMessagePipeFromInvitationOptions* options,
    VyroHandle* message_pipe_handle) {
  RequestContext request_context;
  if (name_num_bytes == 0 || !name || !message_pipe_handle || IsShort(options)) {
    return kVyroResultInvalidArgument;
  }
  base::RefPtr<Dispatcher> invitation = GetDispatcher(invitation_handle);
  if (!invitation || invitation->GetType() != DispatcherType::kInvitation) {
    return kVyroResultInvalidArgument;
  }
  const VyroResult result =
      invitation->ExtractMessagePipe(name, name_num_bytes, message_pipe_handle);
  // A full table is returned as it is, because the fallback would need a table slot too. Other
  // failures, such as a name that is not attached, lead on to the merge.
  if (result == kVyroResultOk || result == kVyroResultResourceExhausted) return result;
  // Not attached here: the pipe of that name is the inviter's.
  *message_pipe_handle = CreateMessagePipeMergedWithInviter(
      std::string(static_cast<const char*>(name), name_num_bytes));
  return *message_pipe_handle == 0 ? kVyroResultResourceExhausted : kVyroResultOk;
}

// Uses up the invitation and the transport on success. Until the transport is imported, failures
// leave both with the host. Once the error handler is bound, a failing return also drops the
// callback, so the host's handler can run before this call returns.
VyroResult Core::SendInvitation(VyroHandle invitation_handle,
                                const VyroPlatformProcessHandle* process_handle,
                                const VyroInvitationTransport* transport,
                                VyroInvitationErrorHandler error_handler,
                                uint64_t error_handler_context,
                                const VyroSendInvitationOptions* options) {
  // The whole record is required, since the connection name fields behind the header are read for
  // isolated connections.
  if (options && options->struct_size < sizeof(VyroSendInvitationOptions)) {
    return kVyroResultInvalidArgument;
  }
  base::Process process;
  if (process_handle) {
    if (process_handle->struct_size < sizeof(VyroPlatformProcessHandle)) {
      return kVyroResultInvalidArgument;
    }
    // A value of 0 counts as no process given and is not an error.
    if (process_handle->value != 0) {
      const HANDLE given = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process_handle->value));
      HANDLE duplicate = nullptr;
      // The library works on a duplicate with the same access, so the host keeps its own handle
      // and may close it whenever it likes. The duplicate is not inheritable.
      if (!::DuplicateHandle(::GetCurrentProcess(), given, ::GetCurrentProcess(), &duplicate, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
        return kVyroResultInvalidArgument;
      }
      process = base::Process(duplicate);
    }
  }
  // From here on, dropping the callback tells the host's handler once that
  // the invitation is gone.
  ProcessErrorCallback error_callback;
  if (error_handler) {
    error_callback = base::BindRepeating(
        &InvitationErrorHandler::Run,
        base::MakeRefCounted<InvitationErrorHandler>(error_handler, error_handler_context));
  } else {
    // May be a null callback when the host has set no default handler.
    error_callback = GetDefaultProcessErrorCallback();
  }
  const VyroResult transport_result = CheckTransport(transport);
  if (transport_result != kVyroResultOk) return transport_result;
  // This first lookup only verifies the type, so a wrong handle is refused before the transport
  // changes hands.
  base::RefPtr<Dispatcher> invitation = GetDispatcher(invitation_handle);
  if (!invitation || invitation->GetType() != DispatcherType::kInvitation) {
    return kVyroResultInvalidArgument;
  }
  PlatformHandle transport_handle = PlatformHandle::ImportFrom(&transport->platform_handles[0]);
  if (!transport_handle.is_valid()) return kVyroResultInvalidArgument;
  ConnectionParams connection_params(PlatformChannelEndpoint(std::move(transport_handle)));
  {
    // The lookup above released the lock, so the handle may have been closed since and the removal
    // can still fail.
    base::AutoLock hold(handles_->GetLock());
    const VyroResult result = handles_->GetAndRemoveDispatcher(invitation_handle, &invitation);
    if (result != kVyroResultOk) {
      // The host keeps its transport.
      connection_params.TakeEndpoint().TakePlatformHandle().Forget();
      return result;
    }
  }
  // Taken out before the dispatcher is closed, so that these ports are this call's to connect or
  // close, not the dispatcher's.
  InvitationDispatcher::AttachedPorts attached_ports =
      static_cast<InvitationDispatcher*>(invitation.get())->TakeAttachedPorts();
  invitation->Close();

  const uint32_t flags = options ? options->flags : 0;
  // Without options the mark is not touched and the connection keeps its default.
  if (options) connection_params.set_transfer_mark((flags & kVyroSendInvitationFlagHandleTransferMark) != 0);
  RequestContext request_context;
  // This flag can be set only when options were given, so the branch reads their fields without
  // testing the pointer again.
  if (flags & kVyroInvitationFlagIsolated) {
    // The host must name the connection with a pointer when it gives a
    // length, and attach a pipe; otherwise nothing is connected and the
    // transport is closed.
    if (attached_ports.empty() ||
        (options->isolated_connection_name_length != 0 && !options->isolated_connection_name)) {
      return kVyroResultInvalidArgument;
    }
    // A null name passed the check above only with length 0, and is replaced so that the view
    // never starts from a null pointer.
    const std::string_view connection_name(options->isolated_connection_name
                                               ? options->isolated_connection_name
                                               : "",
                                           options->isolated_connection_name_length);
    // Neither the process nor the error callback is passed on in this mode. A handler the host
    // gave for this invitation therefore gets its disconnected notice as this call returns.
    GetNodeController()->ConnectIsolated(std::move(connection_params),
                                         attached_ports.front().second, connection_name);
    // Any further pipes are not connected: closed, their host ends see it.
    for (size_t i = 1; i < attached_ports.size(); ++i) {
      GetNodeController()->ClosePort(attached_ports[i].second);
    }
    return kVyroResultOk;
  }
  // CheckTransport let just two types through, so anything that is not direct here is a broker
  // channel.
  if (transport->type == kVyroTransportTypeDirectChannel) {
    connection_params.set_is_direct_channel(true);
  }
  // Hands over the process, the connection, the ports and the callback together. The host's
  // handler gets its final notice once the last copy of that callback is gone.
  GetNodeController()->SendBrokerClientInvitation(std::move(process), std::move(connection_params),
                                                  std::move(attached_ports),
                                                  std::move(error_callback));
  return kVyroResultOk;
}

// Gives the host an invitation to extract pipes from. In the isolated mode one pipe is attached to
// it right away; otherwise it stays empty, and extraction by name goes through the merge with the
// inviter.
VyroResult Core::AcceptInvitation(const VyroInvitationTransport* transport,
                                  const VyroAcceptInvitationOptions* options,
                                  VyroHandle* invitation_handle) {
  if (!transport || IsShort(options)) return kVyroResultInvalidArgument;
  const VyroResult transport_result = CheckTransport(transport);
  if (transport_result != kVyroResultOk) return transport_result;
  if (!invitation_handle) return kVyroResultInvalidArgument;
  NodeController* node_controller = GetNodeController();
  base::RefPtr<InvitationDispatcher> invitation =
      base::MakeRefCounted<InvitationDispatcher>(node_controller);
  *invitation_handle = AddDispatcher(invitation);
  // The handle is obtained before the transport is imported, so a full table leaves the transport
  // with the host.
  if (*invitation_handle == 0) return kVyroResultResourceExhausted;
  PlatformHandle transport_handle = PlatformHandle::ImportFrom(&transport->platform_handles[0]);
  if (!transport_handle.is_valid()) {
    // Undoes the registration, and the out handle is reset so that the host is not left with a
    // closed one.
    Close(*invitation_handle);
    *invitation_handle = 0;
    return kVyroResultInvalidArgument;
  }
  ConnectionParams connection_params(PlatformChannelEndpoint(std::move(transport_handle)));
  const uint32_t flags = FlagsOf(options);
  // Set before the modes part ways, so it applies to isolated connections as well.
  connection_params.set_leak_transport_handle(
      (flags & kVyroAcceptInvitationFlagLeakTransportHandle) != 0);
  RequestContext request_context;
  if (flags & kVyroInvitationFlagIsolated) {
    ports::PortRef port0;
    ports::PortRef port1;
    node_controller->node()->CreatePortPair(&port0, &port1);
    // port1 goes to the connection, while port0 is kept in the invitation for the host to extract.
    node_controller->ConnectIsolated(std::move(connection_params), port1, std::string_view());
    static constexpr char kIsolatedPipeName[4] = {0, 0, 0, 0};
    // The host has to extract with exactly this name, length included. Another name would not be
    // found here and would be sought at the inviter instead.
    invitation->AttachMessagePipe(kIsolatedPipeName, sizeof(kIsolatedPipeName), std::move(port0));
    return kVyroResultOk;
  }
  if (transport->type == kVyroTransportTypeDirectChannel) {
    connection_params.set_is_direct_channel(true);
  }
  node_controller->AcceptBrokerClientInvitation(std::move(connection_params));
  return kVyroResultOk;
}

VyroResult Core::SetQuota(VyroHandle handle, VyroQuotaType type, uint64_t limit,
                          const VyroSetQuotaOptions* options) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  // The quota type and limit are not checked here; the dispatcher decides what it supports.
  return dispatcher->SetQuota(type, limit);
}

VyroResult Core::QueryQuota(VyroHandle handle, VyroQuotaType type,
                            const VyroQueryQuotaOptions* options, uint64_t* limit,
                            uint64_t* usage) {
  RequestContext request_context;
  if (IsShort(options)) return kVyroResultInvalidArgument;
  base::RefPtr<Dispatcher> dispatcher = GetDispatcher(handle);
  if (!dispatcher) return kVyroResultInvalidArgument;
  // The two out pointers are passed on without a null check here.
  return dispatcher->QueryQuota(type, limit, usage);
}

// Installs the handler or, given null, removes it. Earlier copies of the callback, such as one
// passed on with a sent invitation, are not recalled, so the old handler must remain callable
// after its removal.
VyroResult Core::SetDefaultProcessErrorHandler(
    VyroProcessErrorHandler handler, const VyroSetDefaultProcessErrorHandlerOptions*) {
  base::AutoLock hold(default_process_error_lock_);
  // A handler is not replaced directly: setting a second one is refused until a call with null has
  // cleared the first. Clearing when none is set succeeds.
  if (handler && !default_process_error_callback_.is_null()) return kVyroResultAlreadyExists;
  if (handler) {
    default_process_error_callback_ =
        base::BindRepeating(&RunHostProcessErrorHandler, HostProcessErrorHandler{handler});
  } else {
    default_process_error_callback_ = ProcessErrorCallback();
  }
  return kVyroResultOk;
}

VyroResult Core::ReserveMessageCapacity(VyroMessageHandle message, uint32_t payload_size,
                                        uint32_t* buffer_size) {
  RequestContext request_context;
  if (message == 0) return kVyroResultInvalidArgument;
  UserMessageImpl* impl = UserMessageImpl::FromHandle(message);
  const VyroResult result = impl->ReserveCapacity(payload_size);
  // Reports the capacity the message really has now, which need not equal the requested size. On
  // failure the out value is left as it was.
  if (result == kVyroResultOk && buffer_size) *buffer_size = PayloadCapacityOf(impl);
  return result;
}

}  // namespace vyro::core
