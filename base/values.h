// Value: the library's in-memory form of structured diagnostic data.
//
// A Value is a tagged union of eight kinds, numbered as the JSON writer and
// every view expect them:
//
//   0 none   1 bool   2 int (int32)   3 double (always finite)
//   4 string (8-bit, UTF-8 by convention, never checked)
//   5 binary (a vector of bytes)   6 dict (ValueDict)   7 list (ValueList)
//
// Values are built, stored and read back, never copied: moving one takes
// over its storage and leaves the source with the same kind and an empty
// payload. Snapshots are put together like this:
//
//   ValueDict dict;
//   dict.SetString("name", name);
//   dict.SetInt("count", count);
//   ValueList queues;
//   queues.AppendDict(std::move(queue_dict));
//   dict.SetList("queues", std::move(queues));
//
// ValueDict keeps its entries sorted by key in one contiguous vector; each
// entry's Value lives in an allocation of its own, so a Value* returned by a
// setter stays valid while other keys come and go, until that key's value is
// replaced or the dictionary is destroyed. ValueList keeps its Values inline:
// an append may move every element.
//
// ValueConstView is a small non-owning view of one Value (or directly of a
// ValueDict), the input of the JSON writer. It must not outlive what it
// views.
//
// Reading a payload through an accessor of the wrong kind, or meeting a kind
// word outside 0 to 7 (a corrupted Value), stops the process through the
// raw logger.
//
// Threading: no internal locking; a Value and everything in it is used by
// one thread at a time.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Value;
class ValueList;

// The kind numbers of a Value.
enum class ValueKind : uint64_t {
  kNone = 0,
  kBool = 1,
  kInt = 2,
  kDouble = 3,
  kString = 4,
  kBinary = 5,
  kDict = 6,
  kList = 7,
};

// The payload of a binary Value.
using ValueBlob = std::vector<uint8_t>;

// The only way a double enters a Value. A NaN or an infinity cannot be
// represented in JSON: it is reported as a non-fatal unreachable-code error
// and stored as 0.0. Every finite number, -0.0 and subnormals included, is
// stored unchanged.
class DoubleStorage {
 public:
  explicit DoubleStorage(double value);

  double value() const { return value_; }

 private:
  double value_;
};

// A dictionary of Values, sorted bytewise by key (unsigned bytes over the
// common length, then the shorter key first), one entry per key.
class ValueDict {
 public:
  struct Entry {
    std::string key;
    std::unique_ptr<Value> value;  // Never null in a stored entry.
  };

  // Iterates the entries in key order; dereferencing gives (key, value).
  class const_iterator {
   public:
    using Base = std::vector<Entry>::const_iterator;
    using value_type = std::pair<const std::string&, const Value&>;

    const_iterator() = default;
    explicit const_iterator(Base position) : position_(position) {}

    value_type operator*() const { return {position_->key, *position_->value}; }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Base position_;
  };

  ValueDict();
  ValueDict(ValueDict&& other) noexcept;
  ValueDict(const ValueDict&) = delete;
  ValueDict& operator=(const ValueDict&) = delete;
  ValueDict& operator=(ValueDict&&) = delete;
  // Destroys the entries from the last to the first.
  ~ValueDict();

  // Stores `value` under `key`, replacing the Value of an existing entry in
  // place (the entry keeps its key and position; the old Value is destroyed)
  // or inserting a new entry with a copy of the key. Returns the stored
  // Value.
  Value* Put(std::string_view key, Value&& value);

  Value* SetBool(std::string_view key, bool value);
  Value* SetInt(std::string_view key, int32_t value);
  // The number passes through DoubleStorage.
  Value* SetDouble(std::string_view key, double value);
  // Stores a copy of the characters.
  Value* SetString(std::string_view key, std::string_view value);
  // Takes over an owned string (only an rvalue std::string binds here).
  template <typename String>
    requires std::is_same_v<String, std::string>
  Value* SetString(std::string_view key, String&& value);
  // Stores a copy of a zero-terminated text; a null pointer stops the
  // process.
  Value* SetCString(std::string_view key, const char* value);
  Value* SetDict(std::string_view key, ValueDict&& value);
  Value* SetList(std::string_view key, ValueList&& value);

  // The stored string under `key`, or null when the key is absent or its
  // Value is not a string.
  const std::string* LookupString(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

 private:
  // Index of the first entry whose key is not less than `key`.
  size_t LowerBound(std::string_view key) const;

  std::vector<Entry> entries_;
};

// A list of Values held inline, in insertion order.
class ValueList {
 public:
  // Bounds-checked: dereferencing or advancing an iterator outside its list,
  // or comparing iterators of two different lists, stops the process. An
  // iterator is a position in its list, checked against the list's current
  // size; a reference it handed out does not survive an append.
  class const_iterator {
   public:
    const_iterator() = default;

    const Value& operator*() const;
    const Value* operator->() const { return &**this; }
    const_iterator& operator++();
    friend bool operator==(const const_iterator& a, const const_iterator& b);

   private:
    friend class ValueList;
    const_iterator(const ValueList* list, size_t index)
        : list_(list), index_(index) {}

    const ValueList* list_ = nullptr;
    size_t index_ = 0;
  };

  ValueList();
  ValueList(ValueList&& other) noexcept;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  ValueList& operator=(ValueList&&) = delete;
  // Destroys the elements from the last to the first.
  ~ValueList();

  // Appends a dict Value made from the moved dictionary.
  void AppendDict(ValueDict&& dict);
  // Appends any Value.
  void Append(Value&& value);

  // Defined after Value, which must be complete for them.
  size_t size() const;
  bool empty() const;

  const_iterator begin() const;
  const_iterator end() const;

 private:
  // Makes room for one more element: a full vector grows to the larger of
  // twice its capacity and the new size.
  void Grow();

  std::vector<Value> values_;
};

class Value {
 public:
  // A none Value.
  Value();
  explicit Value(bool value);
  explicit Value(int32_t value);
  explicit Value(double value);
  explicit Value(std::string_view value);
  // A zero-terminated text; a null pointer stops the process.
  explicit Value(const char* value);
  explicit Value(std::string&& value);
  explicit Value(ValueBlob&& value);
  // Takes over the dictionary's entries; the source is left empty.
  explicit Value(ValueDict&& value);
  explicit Value(ValueList&& value);

  // bool, int and double are copied; string, binary, dict and list take
  // over the source's storage and leave the source of the same kind, empty.
  Value(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value& operator=(Value&&) = delete;
  ~Value();

  ValueKind kind() const { return kind_; }
  bool is_none() const { return kind_ == ValueKind::kNone; }

  // Typed reads; the wrong kind stops the process.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const ValueBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  const ValueList& GetList() const;

 private:
  friend class ValueConstView;

  union {
    bool bool_;
    int32_t int_;
    DoubleStorage double_;
    std::string string_;
    ValueBlob binary_;
    ValueDict dict_;
    ValueList list_;
  };
  ValueKind kind_;
};

// A non-owning view of one Value: the scalar kinds are copied, a string is
// seen as a view of its characters, binary, dict and list as a pointer to
// the payload.
class ValueConstView {
 public:
  // A kind outside 0 to 7 stops the process.
  ValueConstView(const Value& value);  // NOLINT: implicit by design.
  // A dict view of a dictionary that no Value holds.
  ValueConstView(const ValueDict& dict);  // NOLINT: implicit by design.

  ValueKind kind() const { return kind_; }

  // Typed reads; the wrong kind stops the process.
  bool GetBool() const;
  int32_t GetInt() const;
  double GetDouble() const;
  std::string_view GetString() const;
  const ValueBlob& GetBlob() const;
  const ValueDict& GetDict() const;
  const ValueList& GetList() const;

 private:
  union {
    bool bool_;
    int32_t int_;
    double double_;
    std::string_view string_;
    const ValueBlob* binary_;
    const ValueDict* dict_;
    const ValueList* list_;
  };
  ValueKind kind_;
};

template <typename String>
  requires std::is_same_v<String, std::string>
Value* ValueDict::SetString(std::string_view key, String&& value) {
  return Put(key, Value(std::move(value)));
}

inline size_t ValueList::size() const { return values_.size(); }
inline bool ValueList::empty() const { return values_.empty(); }

}  // namespace base

#endif  // BASE_VALUES_H_
