// Channel: the platform-independent half of one connection to another
// process over a pipe, and ChannelDelegate, its owner.
//
// The platform half (ChannelWin) reads into the channel's read buffer:
//
//   uint64_t size = 0;                          // 0: the normal 4096 bytes
//   void* target = ReadTarget(&size);           // ReadFile(pipe, target, size)
//   ... on completion:
//   if (!ConsumeReadBytes(bytes_read, &size)) ReportError(kChannelMalformedData);
//
// ConsumeReadBytes cuts the bytes into framed messages (channel_message.h),
// validates each, collects its handles through the platform half and hands
// it to the delegate; what is left of a message that has not fully arrived
// stays in the buffer, and the next read asks for exactly the bytes still
// missing. A frame is refused (the data is malformed) when:
//   - num_bytes is below 8, or above kMaxChannelMessageSize (refused before
//     the buffer grows for it), logged at ERROR as "Invalid message size: "
//     and the size;
//   - a normal header's size is below 16 or beyond num_bytes, logged at
//     ERROR as "Invalid message header size: " and the size;
//   - it carries handles and the channel refuses them, or the handle table
//     cannot be read (too short, a pseudo-handle value, a value that cannot
//     be taken out of the peer; a legacy header has no table);
//   - its type is 2 or above (control messages are never accepted).
//
// Incoming handle values, one rule for every channel, chosen by its owner:
//   - kHandlesRefused: a message carrying any handle is malformed;
//   - kHandlesAllowed with the peer's process set (SetPeerProcess): each
//     value is taken out of the peer's process, and outgoing handles are
//     moved into it before they are sent;
//   - kHandlesAllowed without it: the values are adopted as handles of this
//     process (for peers that started or broker us and move handles into
//     our process themselves).
// A slot value of 0 is an empty handle in every case.
//
// Threads: the read path, and so every delegate call, runs on the IO thread
// and the read buffer has no lock. Write may be called on any thread.
// Owners shut channels down on the IO thread; after ShutDown no delegate
// call follows. A Channel is reference-counted: its owner, its pending IO
// and its posted tasks hold references.
#ifndef VYRO_CORE_CHANNEL_H_
#define VYRO_CORE_CHANNEL_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/metrics/sub_sampler.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/public/cpp/platform/handle_policy.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

enum ChannelError : int32_t {
  // The pipe broke, a read or write failed, or the peer closed.
  kChannelDisconnected = 0,
  // The peer sent bytes that fail validation.
  kChannelMalformedData = 2,
};

class ChannelDelegate {
 public:
  virtual ~ChannelDelegate() = default;

  // One message, on the IO thread. `payload` is null when the payload is
  // empty; both stay valid only during the call. The delegate moves out the
  // handles it keeps; the others are closed after the call.
  virtual void OnMessageRead(const void* payload, uint64_t payload_size,
                             std::vector<PlatformHandle> handles) = 0;
  // The channel failed; it goes on until its owner shuts it down.
  virtual void OnChannelFailed(ChannelError error) = 0;
};

// The read buffer: bytes from `discarded` to `occupied` are the unconsumed
// data, the prefix before `discarded` has been dispatched.
struct ChannelReadBuffer {
  char* data = nullptr;
  uint64_t size = 0;
  uint64_t discarded = 0;
  uint64_t occupied = 0;
};

class Channel : public base::RefCountedThreadSafe<Channel> {
 public:
  // The normal read size, and the read buffer's resting size.
  static constexpr uint64_t kReadBufferSize = 4096;

  enum DispatchOutcome {
    kDispatched = 0,
    kNeedMoreData = 1,
    kMalformedMessage = 3,
  };

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts reading and lets writes queued so far leave.
  virtual void Start() = 0;
  // Any thread. A message written after shut-down or a write failure is
  // dropped without a report.
  virtual void Write(std::unique_ptr<ChannelMessage> message) = 0;
  // The pipe is forgotten instead of closed at shut-down.
  virtual void KeepPipeOpen() = 0;

  // Cuts the channel from its delegate at once (no delegate call follows)
  // and lets the platform half finish its shut-down on the IO thread.
  void ShutDown();

  // The peer's process, given by the owner (before Start for channels whose
  // handles travel through it); any thread.
  void SetPeerProcess(base::Process peer_process);
  bool HasPeerProcess() const;
  // A duplicate of the peer's process handle; empty when there is none.
  base::Process DuplicatePeerProcess() const;
  // The peer's process itself, shared; null when there is none.
  base::RefPtr<SharedProcess> SharedPeerProcess() const;

  HandlePolicy handle_policy() const { return handle_policy_; }

  uint64_t read_buffer_size_for_testing() const { return incoming_.size; }
  uint64_t unconsumed_bytes_for_testing() const {
    return incoming_.occupied - incoming_.discarded;
  }

 protected:
  friend struct base::DefaultRefCountedTraits<Channel>;

  Channel(ChannelDelegate* delegate, HandlePolicy handle_policy);
  virtual ~Channel();

  virtual void ShutDownImpl() = 0;

  // Reads the `count` handles of a message from its extra header into
  // `handles`; false makes the message malformed (handles collected so far
  // stay in `handles`, and the caller closes them). `deferred` set keeps the
  // message from the delegate.
  virtual bool CollectReadHandles(const void* payload, uint64_t payload_size, uint64_t count,
                                  const void* extra_header, uint64_t extra_header_size,
                                  std::vector<PlatformHandle>* handles, bool* deferred) = 0;
  // A control message (type 2 and above): the handles are dropped and the
  // message refused.
  virtual bool HandleControlMessage(uint16_t type, const void* payload, uint64_t payload_size,
                                    std::vector<PlatformHandle> handles);

  // Where the next read must land, with room for `*requested` bytes (0 asks
  // for kReadBufferSize and is written back).
  void* ReadTarget(uint64_t* requested);
  // Takes `bytes_read` new bytes and dispatches every whole message; false
  // when the data is malformed. `*next_read_size` is what to read next.
  bool ConsumeReadBytes(uint64_t bytes_read, uint64_t* next_read_size);
  // Tells the delegate, when there still is one.
  void ReportError(ChannelError error);

  // The handle table read of the one platform half: each of the `count`
  // slots of `extra_header` is taken out of `peer_process` when it is
  // given, else adopted; 0 is an empty handle. False for a table shorter
  // than 4 x count, a pseudo-handle value or a value the peer's process
  // does not give up.
  static bool ReadHandleTable(uint64_t count, const void* extra_header,
                              uint64_t extra_header_size, HANDLE peer_process,
                              std::vector<PlatformHandle>* handles);
  // ReadHandleTable with this channel's peer process, when it has one.
  bool ReadHandleTableFromPeer(uint64_t count, const void* extra_header,
                               uint64_t extra_header_size, std::vector<PlatformHandle>* handles);

 private:
  DispatchOutcome DispatchOneMessage(const char* data, uint64_t size, uint64_t* size_out);
  void DropConsumed(uint64_t bytes);
  void RecordDispatchSample();

  base::GuardedPtr<ChannelDelegate> owner_;
  const HandlePolicy handle_policy_;
  ChannelReadBuffer incoming_;
  mutable base::Lock peer_process_lock_;
  // Shared with the handles moved into the peer and not yet written.
  base::RefPtr<SharedProcess> peer_process_ GUARDED_BY(peer_process_lock_);
  base::Lock sampler_lock_;
  base::SubSampler sampler_ GUARDED_BY(sampler_lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_CHANNEL_H_
