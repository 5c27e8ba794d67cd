// PayloadBuffer: a growable byte buffer for serializing plain values, and
// PayloadReader: a forward reader over such a payload.
//
//   PayloadBuffer buffer;
//   buffer.WriteString(name);
//   buffer.WriteInt(flags);
//   PayloadReader reader(buffer);
//   int32_t value;
//   while (reader.ReadInt(&value)) ...
//
// Layout: a 4-byte header holding the payload size in bytes (uint32,
// little-endian), then the payload. Every item starts at a multiple of 4:
//   int32 / uint32   4 bytes, little-endian;
//   int64            8 bytes, little-endian (the same bytes as two 4-byte
//                    items, low half first);
//   string           int32 length, the bytes, zero bytes up to the next
//                    multiple of 4 (no terminator).
//
// A buffer normally owns its block: 4 + 64 bytes at first, grown by
// doubling (past 4096 bytes: to whole 4096-byte pages less 64) and always to
// a multiple of 64. The block comes from the allocator shim; running out of
// memory stops the process.
//
// A buffer may instead be a view of someone else's bytes (header and
// payload, as written by a buffer). A view never grows or frees the bytes;
// a write that would pass the end of the viewed bytes stops the process.
//
// Reads never fail loudly: a read that does not fit in what is left moves
// the reader to the end and returns false, so every later read fails too.
// Reads do not realign; a reader takes exactly the bytes it asks for.
//
// Neither type is thread-safe; one thread at a time uses a buffer or a
// reader. A reader must not outlive the bytes it reads, and writing to a
// buffer moves its block, so readers are made after the writing is done.
#ifndef BASE_PAYLOAD_BUFFER_H_
#define BASE_PAYLOAD_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"

namespace base {

class PayloadReader;

// Something a payload could carry beside its bytes. A plain PayloadBuffer
// carries none; the hooks exist for buffers that do.
class PayloadAttachment : public RefCountedThreadSafe<PayloadAttachment> {
 protected:
  friend struct DefaultRefCountedTraits<PayloadAttachment>;
  virtual ~PayloadAttachment() = default;
};

class PayloadBuffer {
 public:
  static constexpr size_t kHeaderSize = 4;
  static constexpr size_t kInitialCapacity = 64;
  // The capacity of a view: the buffer does not own its bytes.
  static constexpr size_t kViewCapacity = ~size_t{0};

  // An owned, empty buffer: 68 bytes, header word 0, capacity 64.
  PayloadBuffer();
  // A view of `size` bytes at `data`, header included; `size` must be at
  // least 4. The payload size is the header's word, cut to the whole 4-byte
  // items present, so a header that claims more than the bytes hold never
  // lets a reader past them. Writes may use the bytes after the payload up
  // to `size`.
  PayloadBuffer(void* data, size_t size);
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  // Frees the block when the buffer owns it.
  virtual ~PayloadBuffer();

  void WriteInt(int32_t value);
  void WriteUInt32(uint32_t value);
  void WriteInt64(int64_t value);
  // A length above 2147483647 stops the process.
  void WriteString(std::string_view text);

  // The plain buffer carries no attachments: drops the reference, false.
  virtual bool WriteAttachment(RefPtr<PayloadAttachment> attachment);
  // False: there is nothing to read.
  virtual bool ReadAttachment(PayloadReader* reader,
                              RefPtr<PayloadAttachment>* attachment) const;
  virtual bool HasAttachments() const;

  // The whole buffer, header first, and its size in bytes.
  const void* data() const { return header_; }
  size_t size() const { return kHeaderSize + payload_size_; }
  const uint8_t* payload() const { return payload_start(); }
  size_t payload_size() const { return payload_size_; }
  // Payload bytes available without growing; kViewCapacity for a view.
  size_t capacity() const { return capacity_; }
  bool is_view() const { return capacity_ == kViewCapacity; }

  // The capacity that growing from `capacity` to hold `needed` bytes picks.
  static size_t GrownCapacity(size_t capacity, size_t needed);

 private:
  uint8_t* payload_start() const { return static_cast<uint8_t*>(header_) + kHeaderSize; }
  // Makes room for `length` more bytes (a multiple of 4), advances the
  // payload size and the header word, and returns where the item goes.
  uint8_t* BeginWrite(size_t length);

  void* header_ = nullptr;
  size_t capacity_ = 0;
  size_t payload_size_ = 0;
  // For a view: the payload bytes that may be written.
  size_t view_limit_ = 0;
};

class PayloadReader {
 public:
  // Reads the payload of `buffer`, which must outlive the reader and not be
  // written while it is read.
  explicit PayloadReader(const PayloadBuffer& buffer);
  // Reads `size` payload bytes at `payload` (no header).
  PayloadReader(const void* payload, size_t size);

  bool ReadInt(int32_t* out);
  bool ReadUInt32(uint32_t* out);
  bool ReadInt64(int64_t* out);
  // A string item: its length (negative fails), its bytes and its padding.
  bool ReadString(std::string* out);

  size_t read_index() const { return read_index_; }
  size_t end_index() const { return end_index_; }
  size_t remaining() const { return end_index_ - read_index_; }

 private:
  // Where `length` bytes may be read, moving past them; null (and the
  // reader at its end) when fewer remain.
  const uint8_t* Take(size_t length);

  const uint8_t* payload_;
  size_t read_index_ = 0;
  size_t end_index_;
};

}  // namespace base

#endif  // BASE_PAYLOAD_BUFFER_H_
