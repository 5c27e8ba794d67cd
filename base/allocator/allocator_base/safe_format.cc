/*
 * Formats text in one pass over the format string. SafeFormat reads a directive, takes the next
 * tagged argument, checks its kind against the conversion and sends the characters to an Output,
 * which stores what fits and counts the rest. A directive that cannot be honoured becomes literal
 * text, so parsing goes on. Once the Output has stopped, at the length cap or at a NUL character,
 * nothing more is added and the loop ends.
 */
#include "base/allocator/allocator_base/safe_format.h"

namespace base::allocator {

namespace {

// One below the largest int64_t. length_ never passes it, so adding to length_ cannot overflow.
constexpr int64_t kMaxLength = 0x7FFFFFFFFFFFFFFE;

// Where the output goes: the stored part in the buffer, the whole length
// counted.
class Output {
 public:
  // One byte is set aside for the terminator. The size must be at least 1, which SafeFormat checks
  // first; a size of 1 gives a capacity of 0.
  Output(char* buffer, int64_t size) : buffer_(buffer), capacity_(size - 1) {}

  bool stopped() const { return stopped_; }
  int64_t length() const { return length_; }
  void Stop() { stopped_ = true; }

  void Put(char c) {
    if (stopped_) return;
    if (length_ >= kMaxLength) {
      stopped_ = true;
      return;
    }
    if (length_ < capacity_) buffer_[length_] = c;
    ++length_;
  }
  void Put(const char* text) {
    while (*text && !stopped_) Put(*text++);
  }
  // `count` copies of `c`; once nothing more is stored they are only
  // counted.
  void Pad(char c, uint64_t count) {
    // Runs only until the buffer is full; the rest is added in one step, so a huge width costs no
    // more time than filling the buffer.
    while (count > 0 && !stopped_ && length_ < capacity_) {
      Put(c);
      --count;
    }
    if (stopped_ || count == 0) return;
    const uint64_t room = static_cast<uint64_t>(kMaxLength - length_);
    if (count >= room) {
      length_ = kMaxLength;
      stopped_ = true;
    } else {
      length_ += static_cast<int64_t>(count);
    }
  }
  void Terminate() {
    // The smaller of the two indexes, so the terminator stays inside the buffer when the output
    // was truncated.
    buffer_[length_ < capacity_ ? length_ : capacity_] = '\0';
  }

 private:
  char* buffer_;
  int64_t capacity_;
  int64_t length_ = 0;
  bool stopped_ = false;
};

// A literal 0 arrives as a 4-byte signed integer, not as a null pointer, so %p and %s accept
// exactly that form as null. A 64-bit zero is refused.
bool IsNullInteger(const SafeFormatArg& argument) {
  return argument.kind == SafeFormatArg::kSigned && argument.width == 4 && argument.value == 0;
}

// `value` in `base`, most significant digit first; returns the digit count.
int Digits(uint64_t value, unsigned base, bool upper, char* digits) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[64];
  int count = 0;
  // The body runs at least once, so 0 gives the single digit "0". Base 8 needs the most digits of
  // the bases used here, 22 for 64 bits.
  do {
    reversed[count++] = symbols[value % base];
    value /= base;
  } while (value);
  for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}

void PutNumber(Output& out, const char* prefix, const char* digits, int digit_count,
               uint64_t width, bool zero_pad) {
  uint64_t prefix_length = 0;
  while (prefix[prefix_length]) ++prefix_length;
  const uint64_t field = prefix_length + static_cast<uint64_t>(digit_count);
  // The comparison keeps the unsigned subtraction from wrapping. For -42 in a width of 5 the field
  // is 3 and the padding 2: zeros go after the sign, "-0042", and blanks before it, "  -42".
  const uint64_t padding = width > field ? width - field : 0;
  if (zero_pad) {
    out.Put(prefix);
    out.Pad('0', padding);
  } else {
    out.Pad(' ', padding);
    out.Put(prefix);
  }
  for (int i = 0; i < digit_count && !out.stopped(); ++i) out.Put(digits[i]);
}

void PutLiteral(Output& out, char conversion) {
  out.Put('%');
  out.Put(conversion);
}

}  // namespace

int64_t SafeFormat(char* buffer, int64_t size, const char* format, const SafeFormatArg* arguments,
                   size_t count) {
  if (size <= 0) return -1;
  Output out(buffer, size);
  size_t next_argument = 0;
  const char* p = format;
  while (*p && !out.stopped()) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (!*p) {
      out.Put('%');
      break;
    }
    if (*p == '%') {
      out.Put('%');
      ++p;
      continue;
    }
    // Width.
    const char* digits_start = p;
    // The '0' is not skipped; it is read again as a leading digit of the width, where it changes
    // nothing.
    const bool zero_pad = *p == '0';
    uint64_t width = 0;
    bool width_too_large = false;
    while (*p >= '0' && *p <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      if (!width_too_large) {
        // Tested before multiplying, so the new width cannot exceed kMaxLength. Digits after an
        // overflow are still consumed, which leaves p at the conversion character.
        if (width > (static_cast<uint64_t>(kMaxLength) - digit) / 10) {
          width_too_large = true;
        } else {
          width = width * 10 + digit;
        }
      }
      ++p;
    }
    if (!*p) {
      // A width with no conversion: the text as it stands.
      out.Put('%');
      for (const char* d = digits_start; d < p; ++d) out.Put(*d);
      break;
    }
    const char conversion = *p++;
    const bool known = conversion == 'd' || conversion == 'o' || conversion == 'x' ||
                       conversion == 'X' || conversion == 'p' || conversion == 'c' ||
                       conversion == 's';
    // Decided before an argument is taken, so an unknown conversion leaves the next argument for
    // the directive after it.
    if (!known) {
      PutLiteral(out, conversion);
      continue;
    }
    if (next_argument >= count) {
      PutLiteral(out, conversion);
      continue;
    }
    // Taken before the width and the kind are checked, so a rejected directive still uses up its
    // argument and later ones stay matched to theirs.
    const SafeFormatArg& argument = arguments[next_argument++];
    if (width_too_large) {
      PutLiteral(out, conversion);
      continue;
    }
    const bool integer =
        argument.kind == SafeFormatArg::kSigned || argument.kind == SafeFormatArg::kUnsigned;
    char digits[64];
    switch (conversion) {
      case 'd': {
        if (!integer) {
          PutLiteral(out, conversion);
          break;
        }
        uint64_t magnitude = argument.value;
        const char* sign = "";
        if (argument.kind == SafeFormatArg::kSigned && static_cast<int64_t>(argument.value) < 0) {
          sign = "-";
          // Unsigned negation also works for the most negative value, where negating an int64_t
          // would overflow: it gives 9223372036854775808.
          magnitude = 0 - argument.value;
        }
        const int n = Digits(magnitude, 10, false, digits);
        PutNumber(out, sign, digits, n, width, zero_pad);
        break;
      }
      case 'o':
      case 'x':
      case 'X': {
        if (!integer) {
          PutLiteral(out, conversion);
          break;
        }
        uint64_t value = argument.value;
        // Undoes the sign extension: int8_t -2 is held as 0xFFFFFFFFFFFFFFFE and is masked to
        // 0xFE. Eight bytes are left out because a shift by 64 is undefined.
        if (argument.width < 8) value &= (uint64_t{1} << (8 * argument.width)) - 1;
        const int n = Digits(value, conversion == 'o' ? 8 : 16, conversion == 'X', digits);
        PutNumber(out, "", digits, n, width, zero_pad);
        break;
      }
      case 'p': {
        if (argument.kind != SafeFormatArg::kPointer && argument.kind != SafeFormatArg::kString &&
            !IsNullInteger(argument)) {
          PutLiteral(out, conversion);
          break;
        }
        const int n = Digits(argument.value, 16, true, digits);
        PutNumber(out, "0x", digits, n, width, zero_pad);
        break;
      }
      case 'c': {
        if (!integer) {
          PutLiteral(out, conversion);
          break;
        }
        if (width > 1) out.Pad(' ', width - 1);
        const char c = static_cast<char>(argument.value & 0xFF);
        if (c == '\0') {
          // A NUL ends the whole output, not just this directive, so the counted length does not
          // run on past it. Padding already put out stays.
          out.Stop();
          break;
        }
        out.Put(c);
        break;
      }
      case 's': {
        if (argument.kind != SafeFormatArg::kString && !IsNullInteger(argument)) {
          PutLiteral(out, conversion);
          break;
        }
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(argument.value));
        // Replaced before measuring, so the width applies to the substitute text too.
        if (!text) text = "<NULL>";
        uint64_t length = 0;
        while (text[length]) ++length;
        if (width > length) out.Pad(' ', width - length);
        out.Put(text);
        break;
      }
    }
  }
  out.Terminate();
  return out.length();
}

size_t FindLastOfChars(const char* text, const char* characters) {
  size_t length = 0;
  while (text[length]) ++length;
  // The index runs one ahead of the position, so the unsigned loop ends at 0 without wrapping and
  // an empty text is never read.
  for (size_t i = length; i > 0; --i) {
    for (const char* c = characters; *c; ++c) {
      if (text[i - 1] == *c) return i - 1;
    }
  }
  return kNoPosition;
}

}  // namespace base::allocator
