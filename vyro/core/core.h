// Core: the process-wide object behind the Vyro API.
//
// Each entry of the API table calls the Core method of the same name. Core
// owns the handle table and the node controller; it opens a RequestContext
// around the calls that can change signals, checks the arguments and options
// the API defines, looks handles up and hands the work to the dispatchers.
// One Core is made by every full VyroInitialize (CreateCore) and none is
// ever destroyed: a later initialisation makes a new one, and the handles of
// the earlier one can no longer be reached through the API.
//
// Locking: Core takes `node_controller_lock_` briefly to make or read the
// node controller, the handle table's lock around each lookup, removal or
// transit step (never across a dispatcher operation other than GetType and
// the transit steps), and `mapping_lock_` around the table of buffer
// mappings. The dispatchers lock themselves. Any host thread may call any
// entry at any time.
//
// Entries whose work belongs to parts of the core this build does not have
// (data pipes) check their arguments as the API defines and
// otherwise answer kVyroResultUnimplemented.
#ifndef VYRO_CORE_CORE_H_
#define VYRO_CORE_CORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

namespace ports {
class PortRef;
}  // namespace ports

class BufferMapping;
class HandleTable;
class NodeController;

// A process-error callback: runs with the text of one error.
using ProcessErrorCallback = base::RepeatingCallback<void(const std::string& error)>;

class Core {
 public:
  Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Never run: a Core lives until the process ends.
  virtual ~Core();

  // The node controller, made on first use.
  NodeController* GetNodeController() LOCKS_EXCLUDED(node_controller_lock_);
  // Hands the IO thread's runner to the node controller.
  void SetIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);
  // Asks the node controller to run `callback` once shut-down is possible.
  void RequestShutdown(base::OnceClosure callback);

  // The new handle of `dispatcher`; 0 when the table is full (the
  // dispatcher is then dropped without being closed).
  VyroHandle AddDispatcher(base::RefPtr<Dispatcher> dispatcher);
  // Puts the dispatchers of an arriving message into the table, their
  // handles written to `handles`; when the table cannot take them all,
  // closes every one of them and answers false.
  bool AddDispatchersFromTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                 VyroHandle* handles);
  // Begins the transit of `count` handles attached to a message: 0, 3 or
  // 16; on failure nothing stays in transit.
  VyroResult AcquireDispatchersForTransit(const VyroHandle* handles, uint64_t count,
                                          std::vector<DispatcherInTransit>* dispatchers);
  // Ends their transit: completed (the handles leave the table) when the
  // message was built and `sent`, cancelled otherwise.
  void ReleaseDispatchersForTransit(const std::vector<DispatcherInTransit>& dispatchers,
                                    bool sent);
  // Pipe ends for invitations. A pipe whose other end, `peer`, goes to the
  // caller; an end on `port`; and an end whose other end is joined to the
  // inviter's port of `name` once the inviter is known. Each answers the
  // new handle, 0 when the table is full.
  VyroHandle CreatePartialMessagePipe(ports::PortRef* peer);
  VyroHandle CreatePartialMessagePipeFromPort(const ports::PortRef& port);
  VyroHandle CreateMessagePipeMergedWithInviter(const std::string& name);

  // The dispatcher of `handle`, or null.
  base::RefPtr<Dispatcher> GetDispatcher(VyroHandle handle);

  // The host's default process-error handler as a callback; null when none
  // is set.
  ProcessErrorCallback GetDefaultProcessErrorCallback() const
      LOCKS_EXCLUDED(default_process_error_lock_);

  // The API entries, in table order.
  static VyroTimeTicks GetTickTimeNow();
  VyroResult Close(VyroHandle handle);
  VyroResult QuerySignalsState(VyroHandle handle, VyroSignalsState* signals_state);
  VyroResult CreateMessagePipe(const VyroCreateMessagePipeOptions* options,
                               VyroHandle* message_pipe_handle0, VyroHandle* message_pipe_handle1);
  VyroResult WriteMessage(VyroHandle message_pipe_handle, VyroMessageHandle message,
                          const VyroWriteMessageOptions* options);
  VyroResult ReadMessage(VyroHandle message_pipe_handle, const VyroReadMessageOptions* options,
                         VyroMessageHandle* message);
  VyroResult FuseMessagePipes(VyroHandle handle0, VyroHandle handle1,
                              const VyroFuseMessagePipesOptions* options);
  VyroResult CreateMessage(const VyroCreateMessageOptions* options, VyroMessageHandle* message);
  VyroResult DestroyMessage(VyroMessageHandle message);
  VyroResult SerializeMessage(VyroMessageHandle message,
                              const VyroSerializeMessageOptions* options);
  VyroResult AppendMessageData(VyroMessageHandle message, uint32_t additional_payload_size,
                               const VyroHandle* handles, uint32_t num_handles,
                               const VyroAppendMessageDataOptions* options, void** buffer,
                               uint32_t* buffer_size);
  VyroResult GetMessageData(VyroMessageHandle message, const VyroGetMessageDataOptions* options,
                            void** buffer, uint32_t* num_bytes, VyroHandle* handles,
                            uint32_t* num_handles);
  VyroResult SetMessageContext(VyroMessageHandle message, uint64_t context,
                               VyroMessageContextSerializer serializer,
                               VyroMessageContextDestructor destructor,
                               const VyroSetMessageContextOptions* options);
  VyroResult GetMessageContext(VyroMessageHandle message,
                               const VyroGetMessageContextOptions* options, uint64_t* context);
  VyroResult ReportBadMessage(VyroMessageHandle message, const char* error,
                              uint32_t error_num_bytes,
                              const VyroReportBadMessageOptions* options);
  VyroResult CreateDataPipe(const VyroCreateDataPipeOptions* options,
                            VyroHandle* data_pipe_producer_handle,
                            VyroHandle* data_pipe_consumer_handle);
  VyroResult WriteData(VyroHandle data_pipe_producer_handle, const void* elements,
                       uint32_t* num_bytes, const VyroWriteDataOptions* options);
  VyroResult BeginWriteData(VyroHandle data_pipe_producer_handle,
                            const VyroBeginWriteDataOptions* options, void** buffer,
                            uint32_t* buffer_num_bytes);
  VyroResult EndWriteData(VyroHandle data_pipe_producer_handle, uint32_t num_bytes_produced,
                          const VyroEndWriteDataOptions* options);
  VyroResult ReadData(VyroHandle data_pipe_consumer_handle, const VyroReadDataOptions* options,
                      void* elements, uint32_t* num_bytes);
  VyroResult BeginReadData(VyroHandle data_pipe_consumer_handle,
                           const VyroBeginReadDataOptions* options, const void** buffer,
                           uint32_t* buffer_num_bytes);
  VyroResult EndReadData(VyroHandle data_pipe_consumer_handle, uint32_t num_bytes_consumed,
                         const VyroEndReadDataOptions* options);
  VyroResult CreateSharedBuffer(uint64_t num_bytes, const VyroCreateSharedBufferOptions* options,
                                VyroHandle* shared_buffer_handle);
  VyroResult DuplicateBufferHandle(VyroHandle buffer_handle,
                                   const VyroDuplicateBufferHandleOptions* options,
                                   VyroHandle* new_buffer_handle);
  VyroResult MapBuffer(VyroHandle buffer_handle, uint64_t offset, uint64_t num_bytes,
                       const VyroMapBufferOptions* options, void** address);
  VyroResult UnmapBuffer(void* address);
  VyroResult GetBufferInfo(VyroHandle buffer_handle, const VyroGetBufferInfoOptions* options,
                           VyroSharedBufferInfo* info);
  VyroResult CreateWatcher(VyroWatcherHandler handler, const VyroCreateWatcherOptions* options,
                           VyroHandle* watcher_handle);
  VyroResult AddWatch(VyroHandle watcher_handle, VyroHandle handle, VyroSignals signals,
                      VyroWatchCondition condition, uint64_t context,
                      const VyroAddWatchOptions* options);
  VyroResult RemoveWatch(VyroHandle watcher_handle, uint64_t context,
                         const VyroRemoveWatchOptions* options);
  VyroResult ArmWatcher(VyroHandle watcher_handle, const VyroArmWatcherOptions* options,
                        uint32_t* num_ready_events, VyroWatcherEvent* ready_events);
  VyroResult WrapPlatformHandle(const VyroPlatformHandle* platform_handle,
                                const VyroWrapPlatformHandleOptions* options,
                                VyroHandle* handle);
  VyroResult UnwrapPlatformHandle(VyroHandle handle,
                                  const VyroUnwrapPlatformHandleOptions* options,
                                  VyroPlatformHandle* platform_handle);
  VyroResult WrapSharedMemoryRegion(const VyroPlatformHandle* platform_handles,
                                    uint32_t num_platform_handles, uint64_t num_bytes,
                                    const void* guid, uint32_t access_mode,
                                    const VyroWrapSharedMemoryRegionOptions* options,
                                    VyroHandle* buffer_handle);
  VyroResult UnwrapSharedMemoryRegion(VyroHandle buffer_handle,
                                      const VyroUnwrapSharedMemoryRegionOptions* options,
                                      VyroPlatformHandle* platform_handles,
                                      uint32_t* num_platform_handles, uint64_t* num_bytes,
                                      void* guid, uint32_t* access_mode);
  VyroResult CreateInvitation(const VyroCreateInvitationOptions* options,
                              VyroHandle* invitation_handle);
  VyroResult AttachMessagePipeToInvitation(VyroHandle invitation_handle, const void* name,
                                           uint32_t name_num_bytes,
                                           const VyroAttachMessagePipeToInvitationOptions* options,
                                           VyroHandle* message_pipe_handle);
  VyroResult ExtractMessagePipeFromInvitation(
      VyroHandle invitation_handle, const void* name, uint32_t name_num_bytes,
      const VyroExtractMessagePipeFromInvitationOptions* options,
      VyroHandle* message_pipe_handle);
  VyroResult SendInvitation(VyroHandle invitation_handle,
                            const VyroPlatformProcessHandle* process_handle,
                            const VyroInvitationTransport* transport,
                            VyroInvitationErrorHandler error_handler,
                            uint64_t error_handler_context,
                            const VyroSendInvitationOptions* options);
  VyroResult AcceptInvitation(const VyroInvitationTransport* transport,
                              const VyroAcceptInvitationOptions* options,
                              VyroHandle* invitation_handle);
  VyroResult SetQuota(VyroHandle handle, VyroQuotaType type, uint64_t limit,
                      const VyroSetQuotaOptions* options);
  VyroResult QueryQuota(VyroHandle handle, VyroQuotaType type,
                        const VyroQueryQuotaOptions* options, uint64_t* limit, uint64_t* usage);
  VyroResult SetDefaultProcessErrorHandler(VyroProcessErrorHandler handler,
                                           const VyroSetDefaultProcessErrorHandlerOptions* options)
      LOCKS_EXCLUDED(default_process_error_lock_);
  VyroResult ReserveMessageCapacity(VyroMessageHandle message, uint32_t payload_size,
                                    uint32_t* buffer_size);

 private:
  // The dispatcher of `handle` when it is a watcher, else null.
  base::RefPtr<Dispatcher> GetWatcher(VyroHandle handle);

  base::Lock node_controller_lock_;
  std::unique_ptr<NodeController> node_controller_ GUARDED_BY(node_controller_lock_);
  // Guards the callback against a host that sets it while errors are
  // reported on other threads.
  mutable base::Lock default_process_error_lock_;
  ProcessErrorCallback default_process_error_callback_ GUARDED_BY(default_process_error_lock_);
  std::unique_ptr<HandleTable> handles_;
  base::Lock mapping_lock_;
  std::unordered_map<uintptr_t, std::unique_ptr<BufferMapping>> mapping_table_
      GUARDED_BY(mapping_lock_);
};

// The Core of the latest full initialisation; null before the first one.
Core* GetCore();

// Makes a new Core and makes it the one GetCore returns; an earlier one is
// abandoned, never destroyed.
Core* CreateCore();

}  // namespace vyro::core

#endif  // VYRO_CORE_CORE_H_
