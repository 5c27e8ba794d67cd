/* The C interface of vyro_core.dll: the one header a host includes.
 *
 * The library exports one function, VyroGetSystemThunks, which fills the
 * host's VyroSystemThunks table with the 46 entries of the API:
 *
 *   VyroSystemThunks thunks = {sizeof(thunks)};
 *   VyroGetSystemThunksFunction get = (VyroGetSystemThunksFunction)
 *       GetProcAddress(LoadLibraryW(L"vyro_core.dll"), "VyroGetSystemThunks");
 *   get(&thunks);
 *   thunks.Initialize(NULL);
 *   ...
 *   thunks.Shutdown(NULL);
 *
 * Everything here is plain C with the natural alignment of x64, little
 * endian; the size of every record and the offset of every field is pinned
 * below, so a host built against this header alone, by any compiler and
 * without any object of the library, talks to the library correctly.
 *
 * Records the host fills begin with a 32-bit struct_size: the number of
 * bytes the host supplied. The library never reads past it, never keeps a
 * pointer into a host record after the entry returns, and refuses a record
 * shorter than the entry needs with kVyroResultInvalidArgument. A null
 * options pointer means all defaults. Flags outside an entry's defined set
 * give kVyroResultUnimplemented.
 */
#ifndef VYRO_PUBLIC_C_VYRO_SYSTEM_H_
#define VYRO_PUBLIC_C_VYRO_SYSTEM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VYRO_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define VYRO_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Value types. */

/* An open handle of the library's handle table; 0 is never valid, and is
 * written where an entry fails to produce a handle. Handles of every kind
 * share one number space. */
typedef uint64_t VyroHandle;
/* A message object; 0 means none. Not a handle of the handle table. */
typedef uint64_t VyroMessageHandle;
/* The 32-bit result of every entry but VyroGetTickTimeNow. */
typedef uint32_t VyroResult;
/* A set of signal bits. */
typedef uint32_t VyroSignals;
/* A watch condition. */
typedef int32_t VyroWatchCondition;
/* Signed microseconds of the monotonic clock. */
typedef int64_t VyroTimeTicks;

/* Result codes. */
#define kVyroResultOk ((VyroResult)0)
#define kVyroResultCancelled ((VyroResult)1)
#define kVyroResultUnknown ((VyroResult)2)
#define kVyroResultInvalidArgument ((VyroResult)3)
#define kVyroResultNotFound ((VyroResult)5)
#define kVyroResultAlreadyExists ((VyroResult)6)
#define kVyroResultResourceExhausted ((VyroResult)8)
#define kVyroResultFailedPrecondition ((VyroResult)9)
#define kVyroResultAborted ((VyroResult)10)
#define kVyroResultOutOfRange ((VyroResult)11)
#define kVyroResultUnimplemented ((VyroResult)12)
#define kVyroResultBusy ((VyroResult)16)
#define kVyroResultShouldWait ((VyroResult)17)

/* Signal bits. */
#define kVyroSignalNone ((VyroSignals)0)
#define kVyroSignalReadable ((VyroSignals)0x1)
#define kVyroSignalWritable ((VyroSignals)0x2)
#define kVyroSignalPeerClosed ((VyroSignals)0x4)
#define kVyroSignalNewDataReadable ((VyroSignals)0x8)
#define kVyroSignalPeerRemote ((VyroSignals)0x10)
#define kVyroSignalQuotaExceeded ((VyroSignals)0x20)

/* Watch conditions: met when not all watched signals are satisfied, or when
 * at least one of them is (which can no longer be met once none of them is
 * satisfiable). */
#define kVyroWatchConditionSignalsUnsatisfied ((VyroWatchCondition)0)
#define kVyroWatchConditionSignalsSatisfied ((VyroWatchCondition)1)

/* The signals of a handle: those true now, and those that can still become
 * true. */
typedef struct VyroSignalsState {
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
} VyroSignalsState;
VYRO_STATIC_ASSERT(sizeof(VyroSignalsState) == 8, "VyroSignalsState size");
VYRO_STATIC_ASSERT(offsetof(VyroSignalsState, satisfied_signals) == 0, "satisfied_signals");
VYRO_STATIC_ASSERT(offsetof(VyroSignalsState, satisfiable_signals) == 4, "satisfiable_signals");

/* An event handed to a VyroWatcherHandler and filled by VyroArmWatcher. */
#define kVyroWatcherEventFlagWithinApiCall ((uint32_t)1)
typedef struct VyroWatcherEvent {
  /* 32 in the events the library builds for a handler; VyroArmWatcher
   * needs at least 32 in each element it fills and leaves it as set. */
  uint32_t struct_size;
  uint32_t flags;
  uint64_t context;
  /* 0 condition met, 9 can no longer be met, 1 watch cancelled. */
  VyroResult result;
  VyroSignalsState signals_state;
} VyroWatcherEvent;
VYRO_STATIC_ASSERT(sizeof(VyroWatcherEvent) == 32, "VyroWatcherEvent size");
VYRO_STATIC_ASSERT(offsetof(VyroWatcherEvent, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroWatcherEvent, flags) == 4, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroWatcherEvent, context) == 8, "context");
VYRO_STATIC_ASSERT(offsetof(VyroWatcherEvent, result) == 16, "result");
VYRO_STATIC_ASSERT(offsetof(VyroWatcherEvent, signals_state) == 20, "signals_state");

/* The first 8 bytes of every options record. */
typedef struct VyroOptionsHeader {
  uint32_t struct_size;
  uint32_t flags;
} VyroOptionsHeader;
VYRO_STATIC_ASSERT(sizeof(VyroOptionsHeader) == 8, "VyroOptionsHeader size");
VYRO_STATIC_ASSERT(offsetof(VyroOptionsHeader, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroOptionsHeader, flags) == 4, "flags");

/* Options records made of the header alone. */
typedef VyroOptionsHeader VyroShutdownOptions;
typedef VyroOptionsHeader VyroCreateMessagePipeOptions;
typedef VyroOptionsHeader VyroWriteMessageOptions;
typedef VyroOptionsHeader VyroReadMessageOptions;
typedef VyroOptionsHeader VyroFuseMessagePipesOptions;
typedef VyroOptionsHeader VyroCreateMessageOptions;
typedef VyroOptionsHeader VyroSerializeMessageOptions;
typedef VyroOptionsHeader VyroAppendMessageDataOptions;
typedef VyroOptionsHeader VyroGetMessageDataOptions;
typedef VyroOptionsHeader VyroSetMessageContextOptions;
typedef VyroOptionsHeader VyroGetMessageContextOptions;
typedef VyroOptionsHeader VyroReportBadMessageOptions;
typedef VyroOptionsHeader VyroWriteDataOptions;
typedef VyroOptionsHeader VyroBeginWriteDataOptions;
typedef VyroOptionsHeader VyroEndWriteDataOptions;
typedef VyroOptionsHeader VyroReadDataOptions;
typedef VyroOptionsHeader VyroBeginReadDataOptions;
typedef VyroOptionsHeader VyroEndReadDataOptions;
typedef VyroOptionsHeader VyroCreateSharedBufferOptions;
typedef VyroOptionsHeader VyroDuplicateBufferHandleOptions;
typedef VyroOptionsHeader VyroMapBufferOptions;
typedef VyroOptionsHeader VyroGetBufferInfoOptions;
typedef VyroOptionsHeader VyroCreateWatcherOptions;
typedef VyroOptionsHeader VyroAddWatchOptions;
typedef VyroOptionsHeader VyroRemoveWatchOptions;
typedef VyroOptionsHeader VyroArmWatcherOptions;
typedef VyroOptionsHeader VyroWrapPlatformHandleOptions;
typedef VyroOptionsHeader VyroUnwrapPlatformHandleOptions;
typedef VyroOptionsHeader VyroWrapSharedMemoryRegionOptions;
typedef VyroOptionsHeader VyroUnwrapSharedMemoryRegionOptions;
typedef VyroOptionsHeader VyroCreateInvitationOptions;
typedef VyroOptionsHeader VyroAttachMessagePipeToInvitationOptions;
typedef VyroOptionsHeader VyroExtractMessagePipeFromInvitationOptions;
typedef VyroOptionsHeader VyroAcceptInvitationOptions;
typedef VyroOptionsHeader VyroSetQuotaOptions;
typedef VyroOptionsHeader VyroQueryQuotaOptions;
typedef VyroOptionsHeader VyroSetDefaultProcessErrorHandlerOptions;

/* Flags of the header-only records. */
#define kVyroCreateMessageFlagAllowLarge ((uint32_t)1)
#define kVyroAppendMessageDataFlagCommitSize ((uint32_t)1)
#define kVyroGetMessageDataFlagIgnoreHandles ((uint32_t)1)
#define kVyroWriteDataFlagAllOrNone ((uint32_t)1)
#define kVyroReadDataFlagAllOrNone ((uint32_t)0x1)
#define kVyroReadDataFlagDiscard ((uint32_t)0x2)
#define kVyroReadDataFlagQuery ((uint32_t)0x4)
#define kVyroReadDataFlagPeek ((uint32_t)0x8)
#define kVyroDuplicateBufferHandleFlagReadOnly ((uint32_t)1)
#define kVyroInvitationFlagIsolated ((uint32_t)1)
#define kVyroAcceptInvitationFlagLeakTransportHandle ((uint32_t)2)
#define kVyroSendInvitationFlagHandleTransferMark ((uint32_t)2)

/* VyroInitialize's options. struct_size has no minimum; argc and argv are
 * read only when struct_size is at least 32. */
#define kVyroInitializeFlagBrokerProcess ((uint32_t)1)
#define kVyroInitializeFlagForceDirectSharedMemory ((uint32_t)2)
#define kVyroInitializeFlagLoadOnly ((uint32_t)4)
typedef struct VyroInitializeOptions {
  uint32_t struct_size;
  uint32_t flags;
  /* Not read by this library. */
  uint8_t reserved[12];
  uint32_t argc;
  const char* const* argv;
} VyroInitializeOptions;
VYRO_STATIC_ASSERT(sizeof(VyroInitializeOptions) == 32, "VyroInitializeOptions size");
VYRO_STATIC_ASSERT(offsetof(VyroInitializeOptions, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroInitializeOptions, flags) == 4, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroInitializeOptions, reserved) == 8, "reserved");
VYRO_STATIC_ASSERT(offsetof(VyroInitializeOptions, argc) == 20, "argc");
VYRO_STATIC_ASSERT(offsetof(VyroInitializeOptions, argv) == 24, "argv");

/* VyroCreateDataPipe's options, at least 16 bytes. Null options mean
 * {16, 0, 1, 65536}; a capacity of 0 means 65536. */
typedef struct VyroCreateDataPipeOptions {
  uint32_t struct_size;
  uint32_t flags;
  uint32_t element_num_bytes;
  uint32_t capacity_num_bytes;
} VyroCreateDataPipeOptions;
VYRO_STATIC_ASSERT(sizeof(VyroCreateDataPipeOptions) == 16, "VyroCreateDataPipeOptions size");
VYRO_STATIC_ASSERT(offsetof(VyroCreateDataPipeOptions, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroCreateDataPipeOptions, flags) == 4, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroCreateDataPipeOptions, element_num_bytes) == 8,
                   "element_num_bytes");
VYRO_STATIC_ASSERT(offsetof(VyroCreateDataPipeOptions, capacity_num_bytes) == 12,
                   "capacity_num_bytes");

/* What VyroGetBufferInfo writes: struct_size 16 (the caller's must be at
 * least 16), flags not written, the buffer's size. */
typedef struct VyroSharedBufferInfo {
  uint32_t struct_size;
  uint32_t flags;
  uint64_t size;
} VyroSharedBufferInfo;
VYRO_STATIC_ASSERT(sizeof(VyroSharedBufferInfo) == 16, "VyroSharedBufferInfo size");
VYRO_STATIC_ASSERT(offsetof(VyroSharedBufferInfo, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroSharedBufferInfo, flags) == 4, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroSharedBufferInfo, size) == 8, "size");

/* A platform handle: of type 3, a Windows handle in the low 32 bits of
 * value (0 and -1 mean none). Any other type, or a record shorter than 16
 * bytes, reads as no handle. */
#define kVyroPlatformHandleTypeInvalid ((uint32_t)0)
#define kVyroPlatformHandleTypeWindowsHandle ((uint32_t)3)
typedef struct VyroPlatformHandle {
  uint32_t struct_size;
  uint32_t type;
  uint64_t value;
} VyroPlatformHandle;
VYRO_STATIC_ASSERT(sizeof(VyroPlatformHandle) == 16, "VyroPlatformHandle size");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformHandle, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformHandle, type) == 4, "type");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformHandle, value) == 8, "value");

/* A process handle (0 = none), at least 16 bytes. The library duplicates it
 * for itself; the caller keeps its own. */
typedef struct VyroPlatformProcessHandle {
  uint32_t struct_size;
  uint32_t reserved;
  uint64_t value;
} VyroPlatformProcessHandle;
VYRO_STATIC_ASSERT(sizeof(VyroPlatformProcessHandle) == 16, "VyroPlatformProcessHandle size");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformProcessHandle, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformProcessHandle, reserved) == 4, "reserved");
VYRO_STATIC_ASSERT(offsetof(VyroPlatformProcessHandle, value) == 8, "value");

/* The transport of an invitation, at least 24 bytes: a broker channel that
 * carries the broker handshake, or the node channel itself. */
#define kVyroTransportTypeBrokerChannel ((uint32_t)0)
#define kVyroTransportTypeDirectChannel ((uint32_t)2)
typedef struct VyroInvitationTransport {
  uint32_t struct_size;
  uint32_t type;
  /* At least 1; only the first handle is used. */
  uint32_t num_platform_handles;
  uint32_t padding;
  const VyroPlatformHandle* platform_handles;
} VyroInvitationTransport;
VYRO_STATIC_ASSERT(sizeof(VyroInvitationTransport) == 24, "VyroInvitationTransport size");
VYRO_STATIC_ASSERT(offsetof(VyroInvitationTransport, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroInvitationTransport, type) == 4, "type");
VYRO_STATIC_ASSERT(offsetof(VyroInvitationTransport, num_platform_handles) == 8,
                   "num_platform_handles");
VYRO_STATIC_ASSERT(offsetof(VyroInvitationTransport, padding) == 12, "padding");
VYRO_STATIC_ASSERT(offsetof(VyroInvitationTransport, platform_handles) == 16, "platform_handles");

/* VyroSendInvitation's options, at least 24 bytes. The isolated connection
 * name is read only with kVyroInvitationFlagIsolated. */
typedef struct VyroSendInvitationOptions {
  uint32_t struct_size;
  uint32_t flags;
  const char* isolated_connection_name;
  uint32_t isolated_connection_name_length;
  uint32_t padding;
} VyroSendInvitationOptions;
VYRO_STATIC_ASSERT(sizeof(VyroSendInvitationOptions) == 24, "VyroSendInvitationOptions size");
VYRO_STATIC_ASSERT(offsetof(VyroSendInvitationOptions, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroSendInvitationOptions, flags) == 4, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroSendInvitationOptions, isolated_connection_name) == 8, "name");
VYRO_STATIC_ASSERT(offsetof(VyroSendInvitationOptions, isolated_connection_name_length) == 16,
                   "length");
VYRO_STATIC_ASSERT(offsetof(VyroSendInvitationOptions, padding) == 20, "padding");

/* What the library hands the host's error handlers. */
#define kVyroProcessErrorFlagDisconnected ((uint32_t)1)
typedef struct VyroProcessErrorDetails {
  /* 24. */
  uint32_t struct_size;
  /* Bytes of the text, 0 when there is none. */
  uint32_t error_message_length;
  /* The text, not NUL-terminated; may be null when the length is 0. */
  const char* error_message;
  uint32_t flags;
  uint32_t padding;
} VyroProcessErrorDetails;
VYRO_STATIC_ASSERT(sizeof(VyroProcessErrorDetails) == 24, "VyroProcessErrorDetails size");
VYRO_STATIC_ASSERT(offsetof(VyroProcessErrorDetails, struct_size) == 0, "struct_size");
VYRO_STATIC_ASSERT(offsetof(VyroProcessErrorDetails, error_message_length) == 4, "length");
VYRO_STATIC_ASSERT(offsetof(VyroProcessErrorDetails, error_message) == 8, "error_message");
VYRO_STATIC_ASSERT(offsetof(VyroProcessErrorDetails, flags) == 16, "flags");
VYRO_STATIC_ASSERT(offsetof(VyroProcessErrorDetails, padding) == 20, "padding");

/* Quotas of a message pipe; any other type gives kVyroResultInvalidArgument.
 * kVyroQuotaUnlimited clears a quota and is what an unset one reads as. */
typedef uint32_t VyroQuotaType;
#define kVyroQuotaTypeReceiveQueueLength ((VyroQuotaType)0)
#define kVyroQuotaTypeReceiveQueueBytes ((VyroQuotaType)1)
#define kVyroQuotaTypeUnacknowledgedMessages ((VyroQuotaType)2)
#define kVyroQuotaUnlimited ((uint64_t)0xFFFFFFFFFFFFFFFFull)

/* Access modes of a wrapped shared-memory region; above 2 gives
 * kVyroResultInvalidArgument. */
#define kVyroSharedMemoryAccessModeReadOnly ((uint32_t)0)
#define kVyroSharedMemoryAccessModeWritable ((uint32_t)1)
#define kVyroSharedMemoryAccessModeUnsafe ((uint32_t)2)

/* Host functions. The library never frees anything they receive. */
typedef void (*VyroWatcherHandler)(const VyroWatcherEvent* event);
typedef void (*VyroInvitationErrorHandler)(uint64_t context,
                                           const VyroProcessErrorDetails* details);
typedef void (*VyroProcessErrorHandler)(const VyroProcessErrorDetails* details);
typedef void (*VyroMessageContextSerializer)(VyroMessageHandle message, uint64_t context);
typedef void (*VyroMessageContextDestructor)(uint64_t context);

/* The API table: a 32-bit size (the bytes of the table the caller can
 * take), 4 bytes of padding, then 46 entries in slot order. A caller must
 * offer at least kVyroMinSystemThunksSize bytes (slots 0 to 40) or the
 * process stops; slots 41 to 45 reach only callers that offer more. After
 * VyroGetSystemThunks the size word reads kVyroSystemThunksSize and the
 * padding 0, whatever the caller offered. */
#define kVyroSystemThunksSize 376u
#define kVyroMinSystemThunksSize 336u

typedef struct VyroSystemThunks {
  uint32_t size;
  uint32_t padding;
  /* 0 */ VyroResult (*Initialize)(const VyroInitializeOptions* options);
  /* 1 */ VyroTimeTicks (*GetTickTimeNow)(void);
  /* 2 */ VyroResult (*Close)(VyroHandle handle);
  /* 3 */ VyroResult (*QuerySignalsState)(VyroHandle handle, VyroSignalsState* signals_state);
  /* 4 */ VyroResult (*CreateMessagePipe)(const VyroCreateMessagePipeOptions* options,
                                          VyroHandle* message_pipe_handle0,
                                          VyroHandle* message_pipe_handle1);
  /* 5 */ VyroResult (*WriteMessage)(VyroHandle message_pipe_handle, VyroMessageHandle message,
                                     const VyroWriteMessageOptions* options);
  /* 6 */ VyroResult (*ReadMessage)(VyroHandle message_pipe_handle,
                                    const VyroReadMessageOptions* options,
                                    VyroMessageHandle* message);
  /* 7 */ VyroResult (*FuseMessagePipes)(VyroHandle handle0, VyroHandle handle1,
                                         const VyroFuseMessagePipesOptions* options);
  /* 8 */ VyroResult (*CreateMessage)(const VyroCreateMessageOptions* options,
                                      VyroMessageHandle* message);
  /* 9 */ VyroResult (*DestroyMessage)(VyroMessageHandle message);
  /* 10 */ VyroResult (*SerializeMessage)(VyroMessageHandle message,
                                          const VyroSerializeMessageOptions* options);
  /* 11 */ VyroResult (*AppendMessageData)(VyroMessageHandle message,
                                           uint32_t additional_payload_size,
                                           const VyroHandle* handles, uint32_t num_handles,
                                           const VyroAppendMessageDataOptions* options,
                                           void** buffer, uint32_t* buffer_size);
  /* 12 */ VyroResult (*GetMessageData)(VyroMessageHandle message,
                                        const VyroGetMessageDataOptions* options, void** buffer,
                                        uint32_t* num_bytes, VyroHandle* handles,
                                        uint32_t* num_handles);
  /* 13 */ VyroResult (*SetMessageContext)(VyroMessageHandle message, uint64_t context,
                                           VyroMessageContextSerializer serializer,
                                           VyroMessageContextDestructor destructor,
                                           const VyroSetMessageContextOptions* options);
  /* 14 */ VyroResult (*GetMessageContext)(VyroMessageHandle message,
                                           const VyroGetMessageContextOptions* options,
                                           uint64_t* context);
  /* 15 */ VyroResult (*ReportBadMessage)(VyroMessageHandle message, const char* error,
                                          uint32_t error_num_bytes,
                                          const VyroReportBadMessageOptions* options);
  /* 16 */ VyroResult (*CreateDataPipe)(const VyroCreateDataPipeOptions* options,
                                        VyroHandle* data_pipe_producer_handle,
                                        VyroHandle* data_pipe_consumer_handle);
  /* 17 */ VyroResult (*WriteData)(VyroHandle data_pipe_producer_handle, const void* elements,
                                   uint32_t* num_bytes, const VyroWriteDataOptions* options);
  /* 18 */ VyroResult (*BeginWriteData)(VyroHandle data_pipe_producer_handle,
                                        const VyroBeginWriteDataOptions* options, void** buffer,
                                        uint32_t* buffer_num_bytes);
  /* 19 */ VyroResult (*EndWriteData)(VyroHandle data_pipe_producer_handle,
                                      uint32_t num_bytes_produced,
                                      const VyroEndWriteDataOptions* options);
  /* 20 */ VyroResult (*ReadData)(VyroHandle data_pipe_consumer_handle,
                                  const VyroReadDataOptions* options, void* elements,
                                  uint32_t* num_bytes);
  /* 21 */ VyroResult (*BeginReadData)(VyroHandle data_pipe_consumer_handle,
                                       const VyroBeginReadDataOptions* options,
                                       const void** buffer, uint32_t* buffer_num_bytes);
  /* 22 */ VyroResult (*EndReadData)(VyroHandle data_pipe_consumer_handle,
                                     uint32_t num_bytes_consumed,
                                     const VyroEndReadDataOptions* options);
  /* 23 */ VyroResult (*CreateSharedBuffer)(uint64_t num_bytes,
                                            const VyroCreateSharedBufferOptions* options,
                                            VyroHandle* shared_buffer_handle);
  /* 24 */ VyroResult (*DuplicateBufferHandle)(VyroHandle buffer_handle,
                                               const VyroDuplicateBufferHandleOptions* options,
                                               VyroHandle* new_buffer_handle);
  /* 25 */ VyroResult (*MapBuffer)(VyroHandle buffer_handle, uint64_t offset,
                                   uint64_t num_bytes, const VyroMapBufferOptions* options,
                                   void** address);
  /* 26 */ VyroResult (*UnmapBuffer)(void* address);
  /* 27 */ VyroResult (*GetBufferInfo)(VyroHandle buffer_handle,
                                       const VyroGetBufferInfoOptions* options,
                                       VyroSharedBufferInfo* info);
  /* 28 */ VyroResult (*CreateWatcher)(VyroWatcherHandler handler,
                                       const VyroCreateWatcherOptions* options,
                                       VyroHandle* watcher_handle);
  /* 29 */ VyroResult (*AddWatch)(VyroHandle watcher_handle, VyroHandle handle,
                                  VyroSignals signals, VyroWatchCondition condition,
                                  uint64_t context, const VyroAddWatchOptions* options);
  /* 30 */ VyroResult (*RemoveWatch)(VyroHandle watcher_handle, uint64_t context,
                                     const VyroRemoveWatchOptions* options);
  /* 31 */ VyroResult (*ArmWatcher)(VyroHandle watcher_handle,
                                    const VyroArmWatcherOptions* options,
                                    uint32_t* num_ready_events, VyroWatcherEvent* ready_events);
  /* 32 */ VyroResult (*WrapPlatformHandle)(const VyroPlatformHandle* platform_handle,
                                            const VyroWrapPlatformHandleOptions* options,
                                            VyroHandle* handle);
  /* 33 */ VyroResult (*UnwrapPlatformHandle)(VyroHandle handle,
                                              const VyroUnwrapPlatformHandleOptions* options,
                                              VyroPlatformHandle* platform_handle);
  /* 34 */ VyroResult (*WrapSharedMemoryRegion)(
      const VyroPlatformHandle* platform_handles, uint32_t num_platform_handles,
      uint64_t num_bytes, const void* guid, uint32_t access_mode,
      const VyroWrapSharedMemoryRegionOptions* options, VyroHandle* buffer_handle);
  /* 35 */ VyroResult (*UnwrapSharedMemoryRegion)(
      VyroHandle buffer_handle, const VyroUnwrapSharedMemoryRegionOptions* options,
      VyroPlatformHandle* platform_handles, uint32_t* num_platform_handles, uint64_t* num_bytes,
      void* guid, uint32_t* access_mode);
  /* 36 */ VyroResult (*CreateInvitation)(const VyroCreateInvitationOptions* options,
                                          VyroHandle* invitation_handle);
  /* 37 */ VyroResult (*AttachMessagePipeToInvitation)(
      VyroHandle invitation_handle, const void* name, uint32_t name_num_bytes,
      const VyroAttachMessagePipeToInvitationOptions* options, VyroHandle* message_pipe_handle);
  /* 38 */ VyroResult (*ExtractMessagePipeFromInvitation)(
      VyroHandle invitation_handle, const void* name, uint32_t name_num_bytes,
      const VyroExtractMessagePipeFromInvitationOptions* options,
      VyroHandle* message_pipe_handle);
  /* 39 */ VyroResult (*SendInvitation)(VyroHandle invitation_handle,
                                        const VyroPlatformProcessHandle* process_handle,
                                        const VyroInvitationTransport* transport,
                                        VyroInvitationErrorHandler error_handler,
                                        uint64_t error_handler_context,
                                        const VyroSendInvitationOptions* options);
  /* 40 */ VyroResult (*AcceptInvitation)(const VyroInvitationTransport* transport,
                                          const VyroAcceptInvitationOptions* options,
                                          VyroHandle* invitation_handle);
  /* 41 */ VyroResult (*SetQuota)(VyroHandle handle, VyroQuotaType type, uint64_t limit,
                                  const VyroSetQuotaOptions* options);
  /* 42 */ VyroResult (*QueryQuota)(VyroHandle handle, VyroQuotaType type,
                                    const VyroQueryQuotaOptions* options, uint64_t* limit,
                                    uint64_t* usage);
  /* 43 */ VyroResult (*Shutdown)(const VyroShutdownOptions* options);
  /* 44 */ VyroResult (*SetDefaultProcessErrorHandler)(
      VyroProcessErrorHandler handler, const VyroSetDefaultProcessErrorHandlerOptions* options);
  /* 45 */ VyroResult (*ReserveMessageCapacity)(VyroMessageHandle message, uint32_t payload_size,
                                                uint32_t* buffer_size);
} VyroSystemThunks;
VYRO_STATIC_ASSERT(sizeof(VyroSystemThunks) == kVyroSystemThunksSize, "VyroSystemThunks size");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, size) == 0, "size");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, padding) == 4, "padding");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, Initialize) == 8 + 8 * 0, "slot 0");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, GetTickTimeNow) == 8 + 8 * 1, "slot 1");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, Close) == 8 + 8 * 2, "slot 2");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, QuerySignalsState) == 8 + 8 * 3, "slot 3");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateMessagePipe) == 8 + 8 * 4, "slot 4");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, WriteMessage) == 8 + 8 * 5, "slot 5");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ReadMessage) == 8 + 8 * 6, "slot 6");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, FuseMessagePipes) == 8 + 8 * 7, "slot 7");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateMessage) == 8 + 8 * 8, "slot 8");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, DestroyMessage) == 8 + 8 * 9, "slot 9");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SerializeMessage) == 8 + 8 * 10, "slot 10");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, AppendMessageData) == 8 + 8 * 11, "slot 11");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, GetMessageData) == 8 + 8 * 12, "slot 12");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SetMessageContext) == 8 + 8 * 13, "slot 13");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, GetMessageContext) == 8 + 8 * 14, "slot 14");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ReportBadMessage) == 8 + 8 * 15, "slot 15");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateDataPipe) == 8 + 8 * 16, "slot 16");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, WriteData) == 8 + 8 * 17, "slot 17");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, BeginWriteData) == 8 + 8 * 18, "slot 18");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, EndWriteData) == 8 + 8 * 19, "slot 19");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ReadData) == 8 + 8 * 20, "slot 20");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, BeginReadData) == 8 + 8 * 21, "slot 21");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, EndReadData) == 8 + 8 * 22, "slot 22");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateSharedBuffer) == 8 + 8 * 23, "slot 23");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, DuplicateBufferHandle) == 8 + 8 * 24, "slot 24");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, MapBuffer) == 8 + 8 * 25, "slot 25");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, UnmapBuffer) == 8 + 8 * 26, "slot 26");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, GetBufferInfo) == 8 + 8 * 27, "slot 27");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateWatcher) == 8 + 8 * 28, "slot 28");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, AddWatch) == 8 + 8 * 29, "slot 29");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, RemoveWatch) == 8 + 8 * 30, "slot 30");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ArmWatcher) == 8 + 8 * 31, "slot 31");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, WrapPlatformHandle) == 8 + 8 * 32, "slot 32");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, UnwrapPlatformHandle) == 8 + 8 * 33, "slot 33");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, WrapSharedMemoryRegion) == 8 + 8 * 34, "slot 34");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, UnwrapSharedMemoryRegion) == 8 + 8 * 35, "slot 35");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, CreateInvitation) == 8 + 8 * 36, "slot 36");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, AttachMessagePipeToInvitation) == 8 + 8 * 37,
                   "slot 37");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ExtractMessagePipeFromInvitation) == 8 + 8 * 38,
                   "slot 38");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SendInvitation) == 8 + 8 * 39, "slot 39");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, AcceptInvitation) == 8 + 8 * 40, "slot 40");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SetQuota) == 8 + 8 * 41, "slot 41");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, QueryQuota) == 8 + 8 * 42, "slot 42");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, Shutdown) == 8 + 8 * 43, "slot 43");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SetDefaultProcessErrorHandler) == 8 + 8 * 44,
                   "slot 44");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, ReserveMessageCapacity) == 8 + 8 * 45, "slot 45");
VYRO_STATIC_ASSERT(offsetof(VyroSystemThunks, SetQuota) == kVyroMinSystemThunksSize,
                   "the minimum table ends after slot 40");

/* The export: fills the caller's table (whose size word says how many bytes
 * it offers) and returns it. */
typedef VyroSystemThunks* (*VyroGetSystemThunksFunction)(VyroSystemThunks* thunks);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VYRO_PUBLIC_C_VYRO_SYSTEM_H_ */
