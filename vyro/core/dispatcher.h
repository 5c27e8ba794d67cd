// Dispatcher: the reference-counted object behind every VyroHandle.
//
// Core looks a handle up in the HandleTable and calls the dispatcher's
// operation; each kind of handle overrides the operations it supports and
// inherits a default that refuses the rest with kVyroResultInvalidArgument.
// An operation that is handed an owned object (a message, a port, a
// dispatcher reference) disposes of it on every path, the refusing default
// included, so the caller never keeps what it gave.
//
// The same interface carries a handle attached to a message out of the
// table and into the message:
//   1. BeginTransit, called under the table's lock for every attached
//      handle; false (already in transit, or not able to travel now) fails
//      the attach, and the ones begun get CancelTransit;
//   2. StartSerialize: how many bytes of state, ports and platform handles
//      this dispatcher will write;
//   3. EndSerialize: writes exactly that, moving its ports' names and its
//      platform handles out; false fails the message;
//   4. CompleteTransitAndClose once the message is built (the dispatcher
//      lets go of what it sent without closing it and ends as a closed
//      object), or CancelTransit when it is not (the dispatcher goes back to
//      normal use).
// The receiver rebuilds each dispatcher with Deserialize by its type.
//
// Reference counts are atomic: the table's entry, its lookup cache, every
// record of a handle in transit, every watch and every caller during an
// operation hold references, and whichever thread drops the last destroys
// the dispatcher. Each kind guards its own state with its own lock;
// BeginTransit, CompleteTransitAndClose and CancelTransit run under the
// table's lock and must not call back into Core.
#ifndef VYRO_CORE_DISPATCHER_H_
#define VYRO_CORE_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro {
class PlatformHandle;
}  // namespace vyro

namespace vyro::core {

namespace ports {
class PortRef;
class UserMessageEvent;
struct PortName;
}  // namespace ports

class BufferMapping;
class WatcherDispatcher;

// The kind of a dispatcher, also written into serialized messages.
enum class DispatcherType : int32_t {
  kUnknown = 0,
  kMessagePipe = 1,
  kDataPipeProducer = 2,
  kDataPipeConsumer = 3,
  kSharedBuffer = 4,
  kWatcher = 5,
  kInvitation = 6,
  kPlatformHandle = -1,
};

class Dispatcher : public base::RefCountedThreadSafe<Dispatcher> {
 public:
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Rebuilds a dispatcher that arrived inside a message; null when the type
  // does not travel or the data does not describe a dispatcher of it. The
  // kind's deserializer may take the platform handles it uses.
  static base::RefPtr<Dispatcher> Deserialize(int32_t type, const void* data, uint64_t num_bytes,
                                              const ports::PortName* ports, uint64_t num_ports,
                                              PlatformHandle* platform_handles,
                                              uint64_t num_platform_handles);

  // The kind; every kind overrides it.
  virtual DispatcherType GetType() const = 0;
  // Closes the handle's object; every kind overrides it.
  virtual VyroResult Close() = 0;

  // Watchers. `dispatcher` is the watched one, given over.
  virtual VyroResult WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, VyroSignals signals,
                                     VyroWatchCondition condition, uint64_t context);
  virtual VyroResult CancelWatch(uint64_t context);
  virtual VyroResult Arm(uint32_t* num_ready_events, VyroWatcherEvent* ready_events);

  // Message pipes. WriteMessage takes the message over whatever it answers
  // (the default leaves it to the caller's pointer, which destroys it).
  virtual VyroResult WriteMessage(std::unique_ptr<ports::UserMessageEvent>&& message);
  virtual VyroResult ReadMessage(std::unique_ptr<ports::UserMessageEvent>* message);

  // Shared buffers.
  virtual VyroResult DuplicateBufferHandle(const VyroDuplicateBufferHandleOptions* options,
                                           base::RefPtr<Dispatcher>* new_dispatcher);
  virtual VyroResult MapBuffer(uint64_t offset, uint64_t num_bytes,
                               std::unique_ptr<BufferMapping>* mapping);
  virtual VyroResult GetBufferInfo(VyroSharedBufferInfo* info);

  // Data pipe consumers.
  virtual VyroResult ReadData(uint32_t flags, void* elements, uint32_t* num_bytes);
  virtual VyroResult BeginReadData(const void** buffer, uint32_t* buffer_num_bytes);
  virtual VyroResult EndReadData(uint32_t num_bytes_consumed);

  // Data pipe producers.
  virtual VyroResult WriteData(const void* elements, uint32_t* num_bytes, uint32_t flags);
  virtual VyroResult BeginWriteData(void** buffer, uint32_t* buffer_num_bytes, uint32_t flags);
  virtual VyroResult EndWriteData(uint32_t num_bytes_produced);

  // Invitations. AttachMessagePipe takes the port over whatever it answers
  // (the default leaves it to the caller's reference, which releases it).
  virtual VyroResult AttachMessagePipe(const void* name, uint32_t name_num_bytes,
                                       ports::PortRef&& port);
  virtual VyroResult ExtractMessagePipe(const void* name, uint32_t name_num_bytes,
                                        VyroHandle* message_pipe_handle);

  // Quotas of message pipes.
  virtual VyroResult SetQuota(VyroQuotaType type, uint64_t limit);
  virtual VyroResult QueryQuota(VyroQuotaType type, uint64_t* limit, uint64_t* usage);

  // Signals; {0, 0} for kinds without them.
  virtual VyroSignalsState GetSignalsState() const;

  // Called by a watcher when a watch on this dispatcher begins and ends.
  virtual VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t context);
  virtual VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context);

  // Serialization; see the steps above. The defaults write nothing.
  virtual void StartSerialize(uint32_t* num_bytes, uint32_t* num_ports,
                              uint32_t* num_platform_handles);
  virtual bool EndSerialize(void* destination, ports::PortName* ports,
                            PlatformHandle* platform_handles);
  virtual bool BeginTransit();
  virtual void CompleteTransitAndClose();
  virtual void CancelTransit();

 protected:
  constexpr Dispatcher() = default;
  virtual ~Dispatcher();

 private:
  friend struct base::DefaultRefCountedTraits<Dispatcher>;
};

// A handle attached to a message: the dispatcher, and the handle it had in
// the sender's table.
struct DispatcherInTransit {
  DispatcherInTransit();
  DispatcherInTransit(base::RefPtr<Dispatcher> dispatcher, VyroHandle local_handle);
  DispatcherInTransit(const DispatcherInTransit&);
  DispatcherInTransit(DispatcherInTransit&&) noexcept;
  DispatcherInTransit& operator=(const DispatcherInTransit&);
  DispatcherInTransit& operator=(DispatcherInTransit&&) noexcept;
  ~DispatcherInTransit();

  base::RefPtr<Dispatcher> dispatcher;
  VyroHandle local_handle = 0;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_DISPATCHER_H_
