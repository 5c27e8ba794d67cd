/*
 * Builds, extends, sends and takes apart the body of a pipe message, keeping its payload and
 * attached dispatchers in one channel message buffer. The host's path runs from an empty body
 * through AppendData, which makes the buffer or grows it, to CommitSize, which folds in
 * attachments still waiting; TakeChannelMessage then hands the buffer over for sending. On arrival
 * AdoptChannelMessage wraps a received buffer and ExtractAttachedHandles turns its states into
 * local handles. BuildSerializedEventMessage does the layout work for creating, appending,
 * reserving and committing. The flags for commitment and extraction decide which steps are still
 * allowed and what the destructor has to close.
 */
#include "vyro/core/user_message_impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/time/time_span.h"
#include "base/trace_event/memory_dump_registry.h"
#include "base/trace_event/memory_dump_source.h"
#include "base/trace_event/process_memory_dump.h"
#include "vyro/core/configuration.h"
#include "vyro/core/core.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/node.h"

namespace vyro::core {
namespace {

constexpr uint64_t kNodeChannelHeaderSize = 8;
constexpr uint64_t kUserMessageHeaderSize = 8;
constexpr uint64_t kDispatcherHeaderSize = 16;
// The buffer a message gets for a small payload: 120 bytes after the
// node-channel header.
constexpr uint64_t kMinPayloadBufferSize = 128;
// The largest payload size that still fits in 32 bits once the 8-byte node-channel header is
// added: 0xFFFFFFF7 + 8 = 0xFFFFFFFF.
constexpr uint32_t kMaxReservableSize = 0xFFFFFFF7u;
// In microseconds: 86,400,000,000 / 1,000,000 = 86,400 seconds, one day between reports.
constexpr int64_t kLargeMessageReportInterval = 86400000000;

// Raised in the constructor and lowered in the destructor. Relaxed order is enough because the
// number is only reported and guards no other data.
constinit std::atomic<uint64_t> g_live_messages{0};
constinit std::atomic<bool> g_dump_source_registered{false};

// Reports the number of live messages in memory dumps.
class UserMessageCountDumpSource : public base::trace_event::MemoryDumpSource {
 public:
  bool DumpInto(const base::trace_event::MemoryDumpArgs&,
                base::trace_event::ProcessMemoryDump* dump) override {
    dump->CreateDump("vyro/messages")
        ->AddScalar("object_count", "objects", g_live_messages.load(std::memory_order_relaxed));
    return true;
  }
};

void RegisterDumpSourceOnce() {
  // The load is the cheap path for every message after the first. The exchange below settles a
  // race between first messages: only the thread that gets false back registers.
  if (g_dump_source_registered.load(std::memory_order_acquire)) return;
  if (g_dump_source_registered.exchange(true, std::memory_order_acq_rel)) return;
  // Lives as long as the process.
  base::trace_event::MemoryDumpRegistry::Instance()->RegisterProvider(
      new UserMessageCountDumpSource, "VyroMessages", nullptr);
}

uint32_t ReadU32(const void* base, uint64_t offset) {
  uint32_t value;
  // Copying instead of casting keeps this valid at offsets that are not aligned for a uint32_t,
  // since the header's place depends on the event's size.
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof(value));
  return value;
}

void WriteU32(void* base, uint64_t offset, uint32_t value) {
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(value));
}

// One entry of the header's table, copied to and from the buffer as raw bytes, so the order and
// width of the fields are the wire format.
struct AttachedDispatcherHeader {
  int32_t type;
  uint32_t num_bytes;
  uint32_t num_ports;
  uint32_t num_platform_handles;
};
static_assert(sizeof(AttachedDispatcherHeader) == kDispatcherHeaderSize);

// Does not check `index`: the caller first makes sure that the whole table lies inside the header.
// Entry 2, for example, is read at 8 + 2 * 16 = 40.
AttachedDispatcherHeader ReadDispatcherHeader(const void* header, uint64_t index) {
  AttachedDispatcherHeader value;
  std::memcpy(&value,
              static_cast<const char*>(header) + kUserMessageHeaderSize +
                  index * kDispatcherHeaderSize,
              sizeof(value));
  return value;
}

// The local handles of the message's platform handles, moved out.
std::vector<PlatformHandle> TakeLocalHandles(ChannelMessage* message) {
  std::vector<PlatformHandle> handles;
  // Detaching leaves the message without handles, so the returned vector is their only owner. The
  // order is kept, because the table's handle counts are matched against it.
  std::vector<PlatformHandleInTransit> in_transit = message->DetachHandles();
  handles.reserve(in_transit.size());
  for (PlatformHandleInTransit& handle : in_transit) {
    handles.push_back(handle.ExtractLocalHandle());
  }
  return handles;
}

}  // namespace

// static
const char UserMessageImpl::kTypeMarker = 0;

UserMessageImpl::UserMessageImpl(ports::UserMessageEvent* event)
    : ports::UserMessage(&kTypeMarker), event_(event) {
  RegisterDumpSourceOnce();
  g_live_messages.fetch_add(1, std::memory_order_relaxed);
}

UserMessageImpl::~UserMessageImpl() {
  // A message with a context has its cleanup done by the host's own destructor function; the
  // attachments below matter only for a serialized message that was never extracted.
  if (HasContext()) {
    if (context_destructor_) context_destructor_(context_);
  } else if (channel_message_ && handles_not_extracted_) {
    // Whatever the message still carries is closed: the states become
    // handles of ours for a moment, so that their ports and platform
    // handles are closed as the host would close them.
    const uint64_t count = std::min<uint64_t>(AttachedHandleCount(), kMaxExtractedDispatchers);
    std::vector<VyroHandle> handles(count, 0);
    Core* core = GetCore();
    if (ExtractAttachedHandles(false, handles.data()) == kVyroResultOk) {
      for (VyroHandle handle : handles) {
        // A state that no dispatcher accepted leaves 0 here; its ports were closed during the
        // extraction.
        if (handle != 0) core->Close(handle);
      }
    } else {
      // Nothing could be made of the attachments: their ports still close.
      NodeController* node_controller = core->GetNodeController();
      for (size_t i = 0; i < event_->num_ports(); ++i) {
        ports::PortRef port;
        if (node_controller->node()->FindPort(event_->ports()[i], &port) == ports::kPortsOk) {
          node_controller->ClosePort(port);
        }
      }
    }
  }
  if (!pending_attachments_.empty()) {
    if (Core* core = GetCore()) {
      // Pending dispatchers are still marked as in transit. The transit is cancelled first, so
      // that Close then acts on ordinary handles of the table.
      core->ReleaseDispatchersForTransit(pending_attachments_, false);
      for (const DispatcherInTransit& record : pending_attachments_) {
        core->Close(record.local_handle);
      }
    }
  }
  g_live_messages.fetch_sub(1, std::memory_order_relaxed);
  pending_attachments_.clear();
  channel_message_.reset();
}

// The body lives in the event's own room: one allocation for the two.
static_assert(sizeof(UserMessageImpl) <= ports::UserMessageEvent::kInlineMessageSize);
static_assert(alignof(UserMessageImpl) <= ports::UserMessageEvent::kInlineMessageAlignment);

// static
UserMessageImpl* UserMessageImpl::AttachNew(ports::UserMessageEvent* event) {
  // The body is constructed in place, so it has no allocation of its own, and its address lies
  // within the event's room.
  void* place = event->InlineMessageStorage(sizeof(UserMessageImpl), alignof(UserMessageImpl));
  CHECK(place);
  auto* message = new (place) UserMessageImpl(event);
  event->AttachInlineMessage(message);
  return message;
}

// static
std::unique_ptr<ports::UserMessageEvent> UserMessageImpl::CreateNew(uint32_t flags) {
  auto event = std::make_unique<ports::UserMessageEvent>(0);
  AttachNew(event.get())->unlimited_size_ = (flags & kVyroCreateMessageFlagAllowLarge) != 0;
  return event;
}

// static
VyroResult UserMessageImpl::CreateSerialized(uint64_t payload_size,
                                             const DispatcherInTransit* dispatchers,
                                             uint64_t count,
                                             std::unique_ptr<ports::UserMessageEvent>* out) {
  auto event = std::make_unique<ports::UserMessageEvent>(0);
  UserMessageImpl* message = AttachNew(event.get());
  // The payload and buffer sizes are equal, so the message has its final length from the start and
  // can be marked committed at once. On failure the new event is destroyed and `*out` is left
  // alone.
  const VyroResult result = BuildSerializedEventMessage(
      event.get(), payload_size, payload_size, dispatchers, count, &message->channel_message_,
      &message->header_, &message->header_size_, &message->user_payload_);
  if (result != kVyroResultOk) return result;
  message->user_payload_size_ = payload_size;
  message->handles_not_extracted_ = true;
  message->committed_ = true;
  *out = std::move(event);
  return kVyroResultOk;
}

// static
VyroResult UserMessageImpl::BuildSerializedEventMessage(
    ports::UserMessageEvent* event, uint64_t payload_size, uint64_t payload_buffer_size,
    const DispatcherInTransit* dispatchers, uint64_t count,
    std::unique_ptr<ChannelMessage>* message, void** header, uint64_t* header_size,
    void** user_payload) {
  // Works in two passes: every dispatcher first states its needs, then one buffer of the exact
  // layout is allocated and each writes its part. The caller's header and payload pointers are
  // replaced only at the very end, so after a failure they still fit the old message that is given
  // back.
  std::unique_ptr<ChannelMessage> old_message = std::move(*message);
  const void* old_header = nullptr;
  // These defaults describe a message with no earlier form: a header of just the two 32-bit
  // fields, with no entries, states or handles.
  uint64_t old_header_size = kUserMessageHeaderSize;
  uint64_t old_dispatchers = 0;
  const uint64_t old_ports = event->num_ports();
  uint64_t old_handles = 0;
  const void* old_user_payload = nullptr;
  uint64_t old_user_payload_size = 0;
  if (old_message) {
    old_header = *header;
    old_header_size = *header_size;
    old_dispatchers = ReadU32(old_header, 0);
    old_handles = old_message->AttachedHandleCount();
    old_user_payload = *user_payload;
    const char* payload_end =
        static_cast<const char*>(old_message->PayloadBytes()) + old_message->PayloadLength();
    // The old payload is whatever lies between its start and the end of the used length. All of it
    // is copied later, so a caller extending a message must pass a `payload_size` that covers it.
    old_user_payload_size = payload_end - static_cast<const char*>(old_user_payload);
  }

  // What the new dispatchers need.
  CHECK(count < (uint64_t{1} << 60));
  uint64_t new_header_size = old_header_size + kDispatcherHeaderSize * count;
  CHECK(new_header_size >= old_header_size);
  uint64_t total_ports = old_ports;
  uint64_t total_handles = old_handles;
  std::vector<AttachedDispatcherHeader> new_headers(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t num_bytes = 0;
    uint32_t num_ports = 0;
    uint32_t num_handles = 0;
    dispatchers[i].dispatcher->StartSerialize(&num_bytes, &num_ports, &num_handles);
    new_headers[i] = {static_cast<int32_t>(dispatchers[i].dispatcher->GetType()), num_bytes,
                      num_ports, num_handles};
    new_header_size += num_bytes;
    total_ports += num_ports;
    total_handles += num_handles;
  }
  const uint64_t total_dispatchers = old_dispatchers + count;
  // The count is stored in a 32-bit field of the header.
  CHECK(total_dispatchers < (uint64_t{1} << 32));
  // Nothing has changed yet: refusing here gives the old message back whole.
  auto give_back = [&](VyroResult result) {
    event->ReservePorts(old_ports);
    *message = std::move(old_message);
    return result;
  };
  // The header size is stored in 32 bits as well, so a larger one could not be written down.
  if (new_header_size >= (uint64_t{1} << 32)) return give_back(kVyroResultOutOfRange);

  // The port list gets its final length before the event is measured, because the room left ahead
  // of the header is exactly that measured size.
  if (total_ports > event->num_ports()) event->ReservePorts(total_ports);
  const uint64_t event_size = event->GetSerializedSize();

  void* event_data = nullptr;
  // The first size is the capacity, the second the used length. A first append of 10 bytes without
  // handles has an 8-byte header and asks for event_size + 136 and event_size + 18, leaving 118
  // bytes to grow into.
  std::unique_ptr<ChannelMessage> new_message =
      NodeChannel::NewEventMessage(event_size + new_header_size + payload_buffer_size,
                      event_size + new_header_size + payload_size, &event_data, total_handles);
  // Larger than any channel message can be.
  if (!new_message) return give_back(kVyroResultResourceExhausted);
  char* new_header = static_cast<char*>(event_data) + event_size;
  const uint64_t new_table_end = kUserMessageHeaderSize + kDispatcherHeaderSize * total_dispatchers;

  std::vector<PlatformHandle> handles(total_handles);
  if (old_message) {
    const uint64_t old_table_end =
        kUserMessageHeaderSize + kDispatcherHeaderSize * old_dispatchers;
    std::memcpy(new_header, old_header, old_table_end);
    // The table grows in the middle of the header, so the old states move behind the longer table.
    // With one old entry of 20 state bytes and one new entry, they move from offset 24 to offset
    // 40.
    std::memcpy(new_header + new_table_end, static_cast<const char*>(old_header) + old_table_end,
                old_header_size - old_table_end);
    std::vector<PlatformHandle> old = TakeLocalHandles(old_message.get());
    // Old handles keep the front places, matching the old entries at the front of the table; the
    // new dispatchers fill in from old_handles onward.
    for (uint64_t i = 0; i < old.size() && i < total_handles; ++i) handles[i] = std::move(old[i]);
    if (old_user_payload_size > 0) {
      std::memcpy(new_header + new_header_size, old_user_payload, old_user_payload_size);
    }
  }

  // These overwrite the old count and size that came along with the copied table.
  WriteU32(new_header, 0, static_cast<uint32_t>(total_dispatchers));
  WriteU32(new_header, 4, static_cast<uint32_t>(new_header_size));

  // The first byte after the moved old states. In the case of one old entry with 20 state bytes
  // and one new entry, the old header has 44 bytes and the new state starts at 44 + 16 = 60.
  uint64_t state_offset = old_header_size + kDispatcherHeaderSize * count;
  uint64_t port_index = old_ports;
  uint64_t handle_index = old_handles;
  for (uint64_t i = 0; i < count; ++i) {
    const AttachedDispatcherHeader& entry = new_headers[i];
    std::memcpy(new_header + kUserMessageHeaderSize +
                    kDispatcherHeaderSize * (old_dispatchers + i),
                &entry, sizeof(entry));
    const bool serialized = dispatchers[i].dispatcher->EndSerialize(
        new_header + state_offset, event->ports() + port_index,
        total_handles > 0 ? handles.data() + handle_index : nullptr);
    if (!serialized) {
      // The old message keeps its own handles.
      if (old_message) {
        // The old handles were moved out before this loop, so they have to go back into the old
        // message before it is returned to the caller.
        std::vector<PlatformHandle> old(old_handles);
        for (uint64_t h = 0; h < old_handles; ++h) old[h] = std::move(handles[h]);
        old_message->AttachHandles(std::move(old));
      }
      return give_back(kVyroResultInvalidArgument);
    }
    state_offset += entry.num_bytes;
    port_index += entry.num_ports;
    handle_index += entry.num_platform_handles;
  }

  // Handles are attached only once every dispatcher has written its state; until then the local
  // vector owns them.
  if (total_handles > 0) new_message->AttachHandles(std::move(handles));
  *message = std::move(new_message);
  *header = new_header;
  *header_size = new_header_size;
  *user_payload = new_header + new_header_size;
  return kVyroResultOk;
}

// static
std::unique_ptr<UserMessageImpl> UserMessageImpl::AdoptChannelMessage(
    ports::UserMessageEvent* event, std::unique_ptr<ChannelMessage> channel_message,
    void* header, uint64_t size) {
  // The two 32-bit fields must be present before they are read. The table's entries are not
  // examined here but one by one in ExtractAttachedHandles.
  if (size < kUserMessageHeaderSize) return nullptr;
  const uint32_t num_dispatchers = ReadU32(header, 0);
  const uint32_t header_size = ReadU32(header, 4);
  // This limit is wider than the one for extraction: a message claiming 70,000 dispatchers is
  // adopted, but extracting them returns kVyroResultAborted.
  if (header_size > size || num_dispatchers > kMaxAdoptedDispatchers) return nullptr;
  // Unlike the bodies made by AttachNew, this one has its own allocation. The constructor is
  // private, so std::make_unique could not call it.
  std::unique_ptr<UserMessageImpl> message(new UserMessageImpl(event));
  message->channel_message_ = std::move(channel_message);
  message->handles_not_extracted_ = true;
  message->committed_ = true;
  message->header_ = header;
  message->header_size_ = header_size;
  message->user_payload_ = static_cast<char*>(header) + header_size;
  message->user_payload_size_ = size - header_size;
  return message;
}

// static
std::unique_ptr<ChannelMessage> UserMessageImpl::TakeChannelMessage(
    std::unique_ptr<ports::UserMessageEvent> event) {
  UserMessageImpl* message = From(event.get());
  if (!message || !message->committed_ || !message->channel_message_) return nullptr;
  // Moving the buffer out also disarms the body's destructor, which would otherwise extract and
  // close the attachments that are about to be sent.
  std::unique_ptr<ChannelMessage> channel_message = std::move(message->channel_message_);
  message->header_ = nullptr;
  message->user_payload_ = nullptr;
  message->user_payload_size_ = 0;
  const void* data = nullptr;
  uint64_t size = 0;
  if (!NodeChannel::EventDataOf(*channel_message, &data, &size)) return nullptr;
  CHECK(size >= event->GetSerializedSize());
  // Turns the read-only position of the event data into an offset and applies it to the writable
  // payload. The event's bytes go in front of the header, in the room left when the buffer was
  // built.
  event->Serialize(static_cast<char*>(channel_message->WritablePayload()) +
                   (static_cast<const char*>(data) -
                    static_cast<const char*>(channel_message->PayloadBytes())));
  return channel_message;
}

// static
UserMessageImpl* UserMessageImpl::From(ports::UserMessageEvent* event) {
  ports::UserMessage* message = event ? event->message() : nullptr;
  // The marker's address is the type tag and its value is never looked at. The cast below is valid
  // only after this comparison.
  if (!message || message->type_info() != &kTypeMarker) return nullptr;
  return static_cast<UserMessageImpl*>(message);
}

// static
UserMessageImpl* UserMessageImpl::FromHandle(VyroMessageHandle message) {
  UserMessageImpl* impl = From(EventFromHandle(message));
  // A handle whose event has no body, or a body of another kind, ends the process instead of
  // returning an error.
  CHECK(impl);
  return impl;
}

// Both offsets count from the start of the channel message's payload and must be measured before a
// growth, since the old pointers may no longer point into the buffer afterwards.
void UserMessageImpl::Rebase(uint64_t header_offset, uint64_t user_payload_offset) {
  char* payload = static_cast<char*>(channel_message_->WritablePayload());
  header_ = payload + header_offset;
  user_payload_ = payload + user_payload_offset;
}

// The first call builds the buffer with its handles serialized straight away. Later calls only
// grow the payload and queue their dispatchers, so that the header is rebuilt once, in CommitSize,
// and not on each append.
VyroResult UserMessageImpl::AppendData(uint32_t additional_payload_size,
                                       const VyroHandle* handles, uint32_t num_handles) {
  if (HasContext()) return kVyroResultFailedPrecondition;
  std::vector<DispatcherInTransit> dispatchers;
  Core* core = GetCore();
  if (num_handles > 0) {
    // The dispatchers stay in transit from here until they are released, so every way out below
    // either releases them or leaves them in pending_attachments_.
    const VyroResult result = core->AcquireDispatchersForTransit(handles, num_handles, &dispatchers);
    if (result != kVyroResultOk) return result;
  }

  if (!channel_message_) {
    const VyroResult result = BuildSerializedEventMessage(
        event_, additional_payload_size,
        std::max<uint64_t>(additional_payload_size, kMinPayloadBufferSize), dispatchers.data(),
        dispatchers.size(), &channel_message_, &header_, &header_size_, &user_payload_);
    if (!dispatchers.empty()) {
      // The flag tells Core whether the dispatchers went into the message or are to stay with the
      // host.
      core->ReleaseDispatchersForTransit(dispatchers, result == kVyroResultOk);
    }
    if (result != kVyroResultOk) return kVyroResultAborted;
    user_payload_size_ = additional_payload_size;
    handles_not_extracted_ = true;
  } else {
    if (additional_payload_size != 0) {
      const char* payload = static_cast<const char*>(channel_message_->PayloadBytes());
      const uint64_t header_offset = static_cast<const char*>(header_) - payload;
      const uint64_t user_payload_offset = static_cast<const char*>(user_payload_) - payload;
      // The new length counts from the start of the channel payload: a user payload at offset 80
      // with 10 bytes, extended by 30, asks for 120.
      if (!GrowPayloadOf(&channel_message_,
                         user_payload_offset + user_payload_size_ + additional_payload_size)) {
        if (!dispatchers.empty()) core->ReleaseDispatchersForTransit(dispatchers, false);
        return kVyroResultResourceExhausted;
      }
      Rebase(header_offset, user_payload_offset);
      user_payload_size_ += additional_payload_size;
    }
    // Queued dispatchers remain in transit until CommitSize serializes them or the destructor
    // cancels and closes them.
    for (DispatcherInTransit& record : dispatchers) {
      pending_attachments_.push_back(std::move(record));
    }
  }

  // Only a report: the append has already succeeded and the result does not change.
  if (!unlimited_size_ &&
      user_payload_size_ > GetConfiguration().max_message_num_bytes_before_report) {
    base::DumpWithoutCrashing(
        FIXED_LOCATION("AppendData", "..\\..\\vyro\\core\\user_message_impl.cc", 562),
        base::TimeSpan::FromMicroseconds(kLargeMessageReportInterval));
  }
  return kVyroResultOk;
}

VyroResult UserMessageImpl::CommitSize() {
  if (HasContext() || !channel_message_) return kVyroResultFailedPrecondition;
  if (committed_) return kVyroResultOk;
  if (!pending_attachments_.empty()) {
    // The queue is emptied before the build, so that after a failure the destructor does not close
    // handles that have gone back to the host.
    std::vector<DispatcherInTransit> pending = std::move(pending_attachments_);
    pending_attachments_.clear();
    const VyroResult result = BuildSerializedEventMessage(
        event_, user_payload_size_, user_payload_size_, pending.data(), pending.size(),
        &channel_message_, &header_, &header_size_, &user_payload_);
    GetCore()->ReleaseDispatchersForTransit(pending, result == kVyroResultOk);
    // A message without the handles the host attached is never sent: it
    // stays uncommitted, so that a write refuses it.
    if (result != kVyroResultOk) return kVyroResultAborted;
  }
  committed_ = true;
  return kVyroResultOk;
}

VyroResult UserMessageImpl::ReserveCapacity(uint32_t payload_size) {
  if (HasContext() || payload_size > kMaxReservableSize || channel_message_) {
    return kVyroResultFailedPrecondition;
  }
  // Small sizes share one minimum: 120 gives 128, while 121 gives 121 + 8 = 129. The sum is made
  // in 64 bits so that it cannot wrap.
  const uint64_t buffer_size = payload_size <= kMinPayloadBufferSize - kNodeChannelHeaderSize
                                   ? kMinPayloadBufferSize
                                   : uint64_t{payload_size} + kNodeChannelHeaderSize;
  const VyroResult result =
      BuildSerializedEventMessage(event_, 0, buffer_size, nullptr, 0, &channel_message_,
                                  &header_, &header_size_, &user_payload_);
  if (result != kVyroResultOk) return kVyroResultAborted;
  // Only capacity exists so far. The next AppendData finds a channel message, so it takes the
  // growing path and queues any handles.
  user_payload_size_ = 0;
  handles_not_extracted_ = true;
  return kVyroResultOk;
}

uint64_t UserMessageImpl::UserPayloadCapacity() const {
  if (!channel_message_) return 0;
  const char* end =
      static_cast<const char*>(channel_message_->PayloadBytes()) + channel_message_->PayloadCapacity();
  // Measured from the start of the payload, so bytes already in use are included; the free room is
  // this less user_payload_size().
  return end - static_cast<const char*>(user_payload_);
}

uint32_t UserMessageImpl::AttachedHandleCount() const {
  if (!channel_message_ || !header_) return 0;
  // Read from the header, so attachments waiting for CommitSize are not counted, and the number
  // stays the same after an extraction.
  return ReadU32(header_, 0);
}

VyroResult UserMessageImpl::ExtractAttachedHandles(bool require_all, VyroHandle* out) {
  if (HasContext() || !channel_message_) return kVyroResultFailedPrecondition;
  if (!handles_not_extracted_) return kVyroResultNotFound;
  // `out` needs room for this many handles; AttachedHandleCount gives the same number beforehand.
  const uint64_t count = ReadU32(header_, 0);
  // Returns with the attachments still marked as not extracted, so the destructor still closes
  // their ports.
  if (count > kMaxExtractedDispatchers) return kVyroResultAborted;
  if (count == 0) return kVyroResultOk;
  // From here on a failure loses the attachments: whatever was made or taken
  // is closed, so that no port or handle is left behind.
  handles_not_extracted_ = false;
  const uint64_t table_end = kUserMessageHeaderSize + kDispatcherHeaderSize * count;

  std::vector<PlatformHandle> handles = TakeLocalHandles(channel_message_.get());
  std::vector<DispatcherInTransit> dispatchers(count);
  const uint64_t num_ports = event_->num_ports();
  // The ports of the states no dispatcher took are closed, so that their
  // peers see closure.
  std::vector<bool> port_taken(num_ports, false);
  auto close_untaken_ports = [&]() {
    NodeController* node_controller = GetCore()->GetNodeController();
    for (uint64_t i = 0; i < num_ports; ++i) {
      ports::PortRef port;
      if (port_taken[i] || node_controller->node()->FindPort(event_->ports()[i], &port) !=
                               ports::kPortsOk) {
        continue;
      }
      node_controller->ClosePort(port);
    }
  };
  auto fail = [&]() {
    // Closes the dispatchers made so far, then clears the marks so that every port of the event is
    // looked up again; ports the node does not find are passed over.
    for (DispatcherInTransit& record : dispatchers) {
      if (record.dispatcher) record.dispatcher->Close();
    }
    std::fill(port_taken.begin(), port_taken.end(), false);
    close_untaken_ports();
    return kVyroResultAborted;
  };
  // The entries may be read only if the whole table lies inside the header.
  if (table_end > header_size_) return fail();
  uint64_t state_offset = table_end;
  uint64_t port_index = 0;
  uint64_t handle_index = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const AttachedDispatcherHeader entry = ReadDispatcherHeader(header_, i);
    // Each entry's claims are checked against what is left before Deserialize gets pointers into
    // it. With a 72-byte header and two entries the states start at 40; sizes 20 and 12 end at 60
    // and 72, while 20 and 13 would end at 73 and fail.
    const uint64_t state_end = state_offset + entry.num_bytes;
    if (state_end < state_offset || state_end > header_size_) return fail();
    if (port_index + entry.num_ports > num_ports) return fail();
    if (handle_index + entry.num_platform_handles > handles.size()) return fail();
    dispatchers[i].dispatcher = Dispatcher::Deserialize(
        entry.type, static_cast<const char*>(header_) + state_offset, entry.num_bytes,
        event_->ports() + port_index, entry.num_ports,
        handles.empty() ? nullptr : handles.data() + handle_index, entry.num_platform_handles);
    // When not all are required, a refused state leaves its place null and the loop goes on.
    if (!dispatchers[i].dispatcher && require_all) return fail();
    if (dispatchers[i].dispatcher) {
      std::fill(port_taken.begin() + port_index,
                port_taken.begin() + port_index + entry.num_ports, true);
    }
    // The positions advance for refused states too; otherwise the following entries would read the
    // wrong state, ports and handles.
    state_offset = state_end;
    port_index += entry.num_ports;
    handle_index += entry.num_platform_handles;
  }
  // Closes them all itself when the table cannot take them.
  if (!GetCore()->AddDispatchersFromTransit(dispatchers, out)) {
    std::fill(port_taken.begin(), port_taken.end(), false);
    close_untaken_ports();
    return kVyroResultAborted;
  }
  // What is left unmarked belongs to states that were refused, or to no entry at all.
  close_untaken_ports();
  // Handles no dispatcher took are closed with `handles`.
  return kVyroResultOk;
}

VyroResult UserMessageImpl::SerializeContext() {
  if (!HasContext() && channel_message_) return kVyroResultFailedPrecondition;
  if (!HasContext() || !context_serializer_) return kVyroResultNotFound;
  const uint64_t context = context_;
  const VyroMessageContextSerializer serializer = context_serializer_;
  const VyroMessageContextDestructor destructor = context_destructor_;
  // The context is cleared before the callback because AppendData, CommitSize and ReserveCapacity
  // refuse a message that has one, and the serializer fills this same message. The copies above
  // keep the values for the two calls.
  SetContext(0, nullptr, nullptr);
  serializer(HandleOf(event_), context);
  // Runs after the serializer, which still needs the context. The body has already forgotten it,
  // so its own destructor does not call this a second time.
  if (destructor) destructor(context);
  handles_not_extracted_ = true;
  return kVyroResultOk;
}

bool UserMessageImpl::NotifyWillBeRoutedExternally() {
  // A message already serialized can go as it is. A lazy one is serialized now; an empty one, or
  // one without a serializer, gives false.
  if (!HasContext() && channel_message_) return true;
  return SerializeContext() == kVyroResultOk;
}

size_t UserMessageImpl::SerializedPayloadSize() const {
  // Empty and lazy messages have no serialized payload and report 0.
  return channel_message_ ? user_payload_size_ : 0;
}

// static
uint64_t UserMessageImpl::LiveCountForTesting() {
  return g_live_messages.load(std::memory_order_relaxed);
}

}  // namespace vyro::core
