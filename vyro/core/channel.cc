/*
 * Turns raw pipe reads into whole messages for the delegate, with one growable buffer carrying
 * partial data between reads. A round is ReadTarget, the platform's read, then ConsumeReadBytes,
 * which repeats DispatchOneMessage and DropConsumed until too little is left for another message.
 * The size it gives back is the request for the next ReadTarget. Handle values pass through
 * ReadHandleTable, which takes them from the peer's process or adopts them. That process sits
 * under its own lock and is handed out as a reference or a duplicate, so users need not hold the
 * lock.
 */
#include "vyro/core/channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "base/allocator/buffer_allocator.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/process/current_process_info.h"
#include "base/trace_event/trace_event.h"
#include "vyro/core/platform_handle_in_transit.h"

namespace vyro::core {

namespace {

using base::allocator::AllocBufferMemory;
using base::allocator::FreeBufferMemory;

char* NewReadBuffer(uint64_t size) {
  char* buffer = static_cast<char*>(AllocBufferMemory(size));
  // Callers use the buffer without a null test, so a failed allocation stops the process here.
  CHECK(buffer != nullptr);
  return buffer;
}

// "Vyro.Channel.WriteReceiveMessageProcessType", looked up once.
constinit std::atomic<base::BaseHistogram*> g_process_type_histogram{nullptr};

}  // namespace

Channel::Channel(ChannelDelegate* delegate, HandlePolicy handle_policy)
    : owner_(delegate), handle_policy_(handle_policy) {
  incoming_.data = NewReadBuffer(kReadBufferSize);
  incoming_.size = kReadBufferSize;
}

Channel::~Channel() {
  FreeBufferMemory(incoming_.data);
  incoming_.data = nullptr;
  owner_ = nullptr;
}

void Channel::ShutDown() {
  // The platform half runs while owner_ is still set. Clearing it afterwards makes ReportError do
  // nothing and ends the loop in ConsumeReadBytes.
  ShutDownImpl();
  owner_ = nullptr;
}

void Channel::SetPeerProcess(base::Process peer_process) {
  // Declared before the lock, so it is destroyed after the lock is released: the previous process,
  // swapped into it, loses this reference outside the lock. An invalid process leaves it null and
  // so clears the peer.
  base::RefPtr<SharedProcess> shared;
  if (peer_process.IsValid()) shared = base::MakeRefCounted<SharedProcess>(std::move(peer_process));
  base::AutoLock hold(peer_process_lock_);
  peer_process_.swap(shared);
}

bool Channel::HasPeerProcess() const {
  base::AutoLock hold(peer_process_lock_);
  return static_cast<bool>(peer_process_);
}

base::Process Channel::DuplicatePeerProcess() const {
  base::AutoLock hold(peer_process_lock_);
  return peer_process_ ? peer_process_->process().Duplicate() : base::Process();
}

base::RefPtr<SharedProcess> Channel::SharedPeerProcess() const {
  base::AutoLock hold(peer_process_lock_);
  return peer_process_;
}

void Channel::ReportError(ChannelError error) {
  if (owner_) owner_->OnChannelFailed(error);
}

// DispatchOneMessage ignores the result and refuses the message whatever an override returns.
bool Channel::HandleControlMessage(uint16_t /*type*/, const void* /*payload*/,
                                   uint64_t /*payload_size*/,
                                   std::vector<PlatformHandle> /*handles*/) {
  return false;
}

void* Channel::ReadTarget(uint64_t* requested) {
  if (*requested == 0) *requested = kReadBufferSize;
  // Counted from the start of the buffer, so the dispatched prefix takes up room as well.
  const uint64_t needed = *requested + incoming_.occupied;
  if (incoming_.size < needed) {
    // At least doubles. With 4096 bytes of a 20000-byte message present, 15904 are requested and
    // the size becomes 20000; a request for 4096 more would give 8192.
    const uint64_t new_size = std::max(needed, 2 * incoming_.size);
    char* grown = NewReadBuffer(new_size);
    // The dispatched prefix is copied too, which keeps `discarded` correct without adjusting it.
    std::memcpy(grown, incoming_.data, incoming_.occupied);
    FreeBufferMemory(incoming_.data);
    incoming_.data = grown;
    incoming_.size = new_size;
  }
  return incoming_.data + incoming_.occupied;
}

bool Channel::ConsumeReadBytes(uint64_t bytes_read, uint64_t* next_read_size) {
  *next_read_size = kReadBufferSize;
  incoming_.occupied += bytes_read;
  // Below 8 bytes the size field cannot be relied on to be there. The next read size is then 4096
  // or 0, and ReadTarget treats both as a normal read.
  while (incoming_.occupied - incoming_.discarded >= kLegacyChannelMessageHeaderSize) {
    // A delegate that shut the channel down (it dropped the peer) wants
    // nothing more of it: what is left of the read is neither dispatched nor
    // are its handles taken out of the peer's process, which may be ending
    // by now.
    if (!owner_) return true;
    const uint64_t unconsumed = incoming_.occupied - incoming_.discarded;
    // Messages are dispatched from 8-byte aligned addresses. After a 20-byte message the next one
    // starts at offset 20, so the rest moves to the front; the ranges can overlap, hence memmove.
    if (reinterpret_cast<uintptr_t>(incoming_.data + incoming_.discarded) % 8 != 0) {
      std::memmove(incoming_.data, incoming_.data + incoming_.discarded, unconsumed);
      incoming_.discarded = 0;
      incoming_.occupied = unconsumed;
    }
    // `next_read_size` has two meanings: the bytes still missing when more data is needed, and the
    // message's length once it is dispatched. The length goes to DropConsumed and is then reset to
    // 0.
    const DispatchOutcome outcome =
        DispatchOneMessage(incoming_.data + incoming_.discarded, unconsumed, next_read_size);
    if (outcome == kNeedMoreData) return true;
    if (outcome == kMalformedMessage) return false;
    RecordDispatchSample();
    DropConsumed(*next_read_size);
    *next_read_size = 0;
  }
  return true;
}

void Channel::RecordDispatchSample() {
  {
    base::AutoLock hold(sampler_lock_);
    // About one dispatch in a thousand is recorded.
    if (!sampler_.DrawWithProbability(0.001)) return;
  }
  // Threads that both find null both do the lookup. The acquire load pairs with the release store,
  // so a thread that sees the pointer also sees the histogram behind it.
  base::BaseHistogram* histogram = g_process_type_histogram.load(std::memory_order_acquire);
  if (histogram == nullptr) {
    histogram = base::LinearHistogram::GetOrCreate(
        "Vyro.Channel.WriteReceiveMessageProcessType", 1, 13, 14, 1);
    g_process_type_histogram.store(histogram, std::memory_order_release);
  }
  histogram->Add(base::CurrentProcessInfo::GetInstance().GetShortProcessType());
}

Channel::DispatchOutcome Channel::DispatchOneMessage(const char* data, uint64_t size,
                                                     uint64_t* size_out) {
  TRACE_EVENT("disabled-by-default-toplevel.ipc", "Vyro dispatch message");
  const uint32_t num_bytes = ReadU32At(data, kNumBytesOffset);
  if (num_bytes < kLegacyChannelMessageHeaderSize || num_bytes > kMaxChannelMessageSize) {
    LOG(ERROR) << "Invalid message size: " << num_bytes;
    return kMalformedMessage;
  }
  // With 4096 bytes present of a 5000-byte message, the next read asks for 904.
  if (size < num_bytes) {
    *size_out = num_bytes - size;
    return kNeedMoreData;
  }

  const uint16_t message_type = ReadU16At(data, kMessageTypeOffset);
  const void* extra_header = nullptr;
  uint64_t extra_header_size = 0;
  const void* payload = nullptr;
  uint64_t payload_size = 0;
  uint16_t num_handles = 0;
  if (message_type != kLegacyChannelMessageType) {
    const uint16_t num_header_bytes = ReadU16At(data, kNumHeaderBytesOffset);
    // Passing this also proves that the message has at least 16 bytes, so the handle count read
    // below lies inside it.
    if (num_header_bytes < kChannelMessageHeaderSize || num_header_bytes > num_bytes) {
      LOG(ERROR) << "Invalid message header size: " << num_header_bytes;
      return kMalformedMessage;
    }
    // A 24-byte header in a 36-byte message leaves 8 bytes of extra header, room for two slots,
    // and 12 bytes of payload.
    extra_header_size = num_header_bytes - kChannelMessageHeaderSize;
    if (extra_header_size > 0) extra_header = data + kChannelMessageHeaderSize;
    payload_size = num_bytes - num_header_bytes;
    if (payload_size > 0) payload = data + num_header_bytes;
    num_handles = ReadU16At(data, kNumHandlesOffset);
  } else {
    payload_size = num_bytes - kLegacyChannelMessageHeaderSize;
    if (payload_size > 0) payload = data + kLegacyChannelMessageHeaderSize;
    num_handles = ReadU16At(data, kLegacyNumHandlesOffset);
  }

  // Owns what has been collected so far, so each refusal below closes those handles on return.
  std::vector<PlatformHandle> handles;
  bool deferred = false;
  if (num_handles > 0) {
    if (handle_policy_ == HandlePolicy::kHandlesRefused) return kMalformedMessage;
    if (!CollectReadHandles(payload, payload_size, num_handles, extra_header, extra_header_size,
                            &handles, &deferred)) {
      return kMalformedMessage;
    }
  }
  if (message_type > kNormalChannelMessageType) {
    HandleControlMessage(message_type, payload, payload_size, std::move(handles));
    return kMalformedMessage;
  }
  // The payload points into the read buffer, so the bytes may be dropped only after this call. A
  // deferred message skips the delegate but still counts as dispatched.
  if (!deferred && owner_) owner_->OnMessageRead(payload, payload_size, std::move(handles));
  *size_out = num_bytes;
  return kDispatched;
}

void Channel::DropConsumed(uint64_t bytes) {
  incoming_.discarded += bytes;
  // Cannot wrap, because a message is dispatched only when all its bytes are present.
  const uint64_t remaining = incoming_.occupied - incoming_.discarded;
  if (remaining == 0) {
    incoming_.discarded = 0;
    incoming_.occupied = 0;
  } else if (incoming_.discarded > kReadBufferSize) {
    // With 10000 bytes occupied and 6000 dispatched, the remaining 4000 move to a new 4096-byte
    // buffer.
    const uint64_t new_size = std::max(remaining, kReadBufferSize);
    char* compacted = NewReadBuffer(new_size);
    std::memcpy(compacted, incoming_.data + incoming_.discarded, remaining);
    FreeBufferMemory(incoming_.data);
    incoming_.data = compacted;
    incoming_.size = new_size;
    incoming_.discarded = 0;
    incoming_.occupied = remaining;
  }
  // Returns to the resting size after a large message; nothing is copied because nothing is left.
  if (incoming_.occupied == 0 && incoming_.size > kReadBufferSize) {
    FreeBufferMemory(incoming_.data);
    incoming_.data = NewReadBuffer(kReadBufferSize);
    incoming_.size = kReadBufferSize;
  }
}

bool Channel::ReadHandleTableFromPeer(uint64_t count, const void* extra_header,
                                      uint64_t extra_header_size,
                                      std::vector<PlatformHandle>* handles) {
  // The reference keeps the process handle open through the duplications,
  // which run without the lock that writers on other threads take.
  const base::RefPtr<SharedProcess> peer = SharedPeerProcess();
  return ReadHandleTable(count, extra_header, extra_header_size,
                         peer ? peer->process().Handle() : nullptr, handles);
}

bool Channel::ReadHandleTable(uint64_t count, const void* extra_header,
                              uint64_t extra_header_size, HANDLE peer_process,
                              std::vector<PlatformHandle>* handles) {
  // The bound on the count keeps 4 * count small. A table longer than needed passes, and a count
  // of 0 succeeds even with a null header.
  if (count > 0xFFFF || extra_header_size < 4 * count) return false;
  handles->reserve(handles->size() + count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t slot = ReadU32At(extra_header, 4 * i);
    if (IsPseudoHandleValue(slot)) return false;
    // Handles have 32 significant bits on 64-bit Windows and are sign-extended: slot 0x80000004
    // becomes 0xFFFFFFFF80000004.
    const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot)));
    if (peer_process != nullptr) {
      std::optional<PlatformHandle> taken =
          PlatformHandleInTransit::TakeHandleFromProcess(value, peer_process);
      if (!taken) return false;
      handles->push_back(std::move(*taken));
    } else {
      // A value the sender claims to have moved here. One that names no
      // handle of ours is refused: adopted, its close would stop the
      // process.
      const HANDLE adopted = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
      DWORD flags = 0;
      // A slot of 0 skips the lookup but still adds an empty handle, so positions in `handles`
      // follow the slots.
      if (adopted && !::GetHandleInformation(adopted, &flags)) return false;
      handles->emplace_back(base::win::ScopedHandle(adopted));
    }
  }
  return true;
}

}  // namespace vyro::core
