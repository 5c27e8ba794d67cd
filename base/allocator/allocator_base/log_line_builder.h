// LogLineBuilder: a fixed 256-byte line of text for the allocator's log
// lines. It holds at most 255 characters; appends past that are dropped
// silently. Never allocates.
#ifndef BASE_ALLOCATOR_ALLOCATOR_BASE_LOG_LINE_BUILDER_H_
#define BASE_ALLOCATOR_ALLOCATOR_BASE_LOG_LINE_BUILDER_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

class LogLineBuilder {
 public:
  static constexpr size_t kCapacity = 256;

  LogLineBuilder() = default;
  LogLineBuilder(const LogLineBuilder&) = delete;
  LogLineBuilder& operator=(const LogLineBuilder&) = delete;

  // A NUL character is ignored.
  void Append(char c);
  void Append(const char* text);
  void Append(int32_t value);
  void Append(uint64_t value);
  // Five digits after the first: 1234.5 gives "1.23450e+3", 0.5
  // "5.00000e-1", 1 "1.00000"; 0, "inf", "-inf" and "NaN" as themselves.
  void Append(double value);

  LogLineBuilder& operator<<(char c) {
    Append(c);
    return *this;
  }
  LogLineBuilder& operator<<(const char* text) {
    Append(text);
    return *this;
  }
  LogLineBuilder& operator<<(int32_t value) {
    Append(value);
    return *this;
  }
  LogLineBuilder& operator<<(uint64_t value) {
    Append(value);
    return *this;
  }
  LogLineBuilder& operator<<(double value) {
    Append(value);
    return *this;
  }

  size_t size() const { return cursor_; }
  // The text so far, terminated at the cursor.
  const char* c_str();

 private:
  char buffer_[kCapacity];
  size_t cursor_ = 0;
};

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ALLOCATOR_BASE_LOG_LINE_BUILDER_H_
