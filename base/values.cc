/*
 * Builds, moves, reads and destroys tagged-union Values and the two containers that hold them. A
 * dictionary setter wraps its argument in a Value and hands it to Put, which finds the slot with
 * LowerBound and stores the Value on the heap; a list makes room first and then constructs its
 * Value in place. The kind word tells which union member exists, so the move constructor,
 * destructor, readers and views branch on it before touching the payload.
 */
#include "base/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "absl/base/internal/raw_logging.h"
#include "base/check.h"
#include "base/location.h"

namespace base {

namespace {

// A payload read as the wrong kind.
[[noreturn]] void BadVariantAccess() {
  ABSL_RAW_LOG(FATAL, "Bad variant access");
  ImmediateCrash();
}

// A kind word outside 0 to 7: the Value is corrupt.
[[noreturn]] void BadValueKind(ValueKind kind) {
  ABSL_RAW_LOG(FATAL, "Bad variant access: Value of kind %llu",
               static_cast<unsigned long long>(kind));
  ImmediateCrash();
}

// Bytewise key order: unsigned bytes over the common length, then the
// shorter key first.
bool KeyLess(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so 0x7F sorts before 0x80. It is skipped at length 0 because
  // an empty string_view may hold a null pointer, which memcmp must not be given.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0;
  // With equal common bytes the length decides: "a" against "ab" compares one byte and answers 1 <
  // 2, true. Equal keys answer false both ways, which the binary search needs.
  return a.size() < b.size();
}

}  // namespace

// DoubleStorage --------------------------------------------------------------

DoubleStorage::DoubleStorage(double value) : value_(value) {
  if (std::isfinite(value)) return;
  // The report is non-fatal, so execution goes on to the assignment below. The location is fixed
  // text that the unit test looks for.
  CheckFailure::ForNotReachedNonFatal(
      FIXED_LOCATION("DoubleStorage", "..\\..\\base\\values.cc", 221))
          .stream()
      << "Non-finite (i.e. NaN or positive/negative infinity) "
      << "values cannot be represented in JSON";
  value_ = 0.0;
}

// ValueDict ------------------------------------------------------------------

ValueDict::ValueDict() = default;

ValueDict::ValueDict(ValueDict&& other) noexcept
    : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

ValueDict::~ValueDict() {
  // Each entry releases its Value first, then its key.
  while (!entries_.empty()) entries_.pop_back();
}

// Binary search in the order that Put maintains. With keys "a" and "c", "b" gives 1, "c" also
// gives 1 and "d" gives 2, the size, so a caller must test the index before using it.
size_t ValueDict::LowerBound(std::string_view key) const {
  const auto position = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& entry, std::string_view k) { return KeyLess(entry.key, k); });
  return static_cast<size_t>(position - entries_.begin());
}

Value* ValueDict::Put(std::string_view key, Value&& value) {
  // The address is taken before ownership moves on, so the same pointer can be returned from both
  // paths below.
  auto stored = std::make_unique<Value>(std::move(value));
  Value* const result = stored.get();
  const size_t index = LowerBound(key);
  if (index < entries_.size() && entries_[index].key == key) {
    // The entry keeps its key and position; the old Value goes after the
    // new one is in place.
    std::unique_ptr<Value> old = std::exchange(entries_[index].value, std::move(stored));
    old.reset();
    return result;
  }
  // The second bound covers a capacity of 0: max(0, 1) gives 1, and doubling then gives 2, 4, 8.
  if (entries_.size() == entries_.capacity()) {
    entries_.reserve(std::max(entries_.capacity() * 2, entries_.size() + 1));
  }
  // Inserting at the lower bound keeps the keys sorted. Later entries shift by one, but their
  // Values stay where they are on the heap.
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(index),
                  Entry{std::string(key), std::move(stored)});
  return result;
}

Value* ValueDict::SetBool(std::string_view key, bool value) {
  return Put(key, Value(value));
}

Value* ValueDict::SetInt(std::string_view key, int32_t value) {
  return Put(key, Value(value));
}

Value* ValueDict::SetDouble(std::string_view key, double value) {
  return Put(key, Value(value));
}

Value* ValueDict::SetString(std::string_view key, std::string_view value) {
  return Put(key, Value(value));
}

Value* ValueDict::SetCString(std::string_view key, const char* value) {
  CHECK(value);
  return Put(key, Value(std::string_view(value)));
}

Value* ValueDict::SetDict(std::string_view key, ValueDict&& value) {
  return Put(key, Value(std::move(value)));
}

Value* ValueDict::SetList(std::string_view key, ValueList&& value) {
  return Put(key, Value(std::move(value)));
}

const std::string* ValueDict::LookupString(std::string_view key) const {
  const size_t index = LowerBound(key);
  // LowerBound only names a candidate: with "name" as the sole key, "nam" gives index 0, whose key
  // differs, and "names" gives 1, the size.
  if (index == entries_.size() || entries_[index].key != key) return nullptr;
  const Value& value = *entries_[index].value;
  if (value.kind() != ValueKind::kString) return nullptr;
  return &value.GetString();
}

// ValueList ------------------------------------------------------------------

const Value& ValueList::const_iterator::operator*() const {
  CHECK(list_ && index_ < list_->values_.size());
  return list_->values_[index_];
}

ValueList::const_iterator& ValueList::const_iterator::operator++() {
  // Advancing from the last element to end() is allowed; advancing from end() is not. With two
  // elements the index may go 0, 1, 2 and no further.
  CHECK(list_ && index_ < list_->values_.size());
  ++index_;
  return *this;
}

bool operator==(const ValueList::const_iterator& a,
                const ValueList::const_iterator& b) {
  // An index means nothing in another list, so the lists must match first; two default-made
  // iterators share a null list and compare equal.
  CHECK(a.list_ == b.list_);
  return a.index_ == b.index_;
}

ValueList::ValueList() = default;

ValueList::ValueList(ValueList&& other) noexcept
    : values_(std::move(other.values_)) {
  other.values_.clear();
}

ValueList::~ValueList() {
  while (!values_.empty()) values_.pop_back();
}

void ValueList::Grow() {
  if (values_.size() < values_.capacity()) return;
  // Reallocation moves each Value with its move constructor and then
  // destroys the moved-from ones.
  values_.reserve(std::max(values_.capacity() * 2, values_.size() + 1));
}

void ValueList::AppendDict(ValueDict&& dict) {
  Grow();
  values_.emplace_back(std::move(dict));
}

void ValueList::Append(Value&& value) {
  Grow();
  values_.emplace_back(std::move(value));
}

ValueList::const_iterator ValueList::begin() const {
  return const_iterator(this, 0);
}

ValueList::const_iterator ValueList::end() const {
  return const_iterator(this, values_.size());
}

// Value ----------------------------------------------------------------------

Value::Value() : kind_(ValueKind::kNone) {}

Value::Value(bool value) : bool_(value), kind_(ValueKind::kBool) {}

Value::Value(int32_t value) : int_(value), kind_(ValueKind::kInt) {}

Value::Value(double value) : double_(value), kind_(ValueKind::kDouble) {}

Value::Value(std::string_view value) : string_(value), kind_(ValueKind::kString) {}

// Without this overload a string literal would select the bool constructor, since pointer to bool
// is a standard conversion. The check sits in the body so that it runs before std::string reads
// the pointer.
Value::Value(const char* value) : kind_(ValueKind::kString) {
  CHECK(value);
  new (&string_) std::string(value);
}

Value::Value(std::string&& value)
    : string_(std::move(value)), kind_(ValueKind::kString) {
  value.clear();
}

Value::Value(ValueBlob&& value)
    : binary_(std::move(value)), kind_(ValueKind::kBinary) {
  value.clear();
}

Value::Value(ValueDict&& value)
    : dict_(std::move(value)), kind_(ValueKind::kDict) {}

Value::Value(ValueList&& value)
    : list_(std::move(value)), kind_(ValueKind::kList) {}

// The source keeps its kind and a live payload, so its own destructor still finds the matching
// member to destroy.
Value::Value(Value&& other) noexcept : kind_(other.kind_) {
  switch (other.kind_) {
    case ValueKind::kNone:
      return;
    case ValueKind::kBool:
      bool_ = other.bool_;
      return;
    case ValueKind::kInt:
      int_ = other.int_;
      return;
    case ValueKind::kDouble:
      // Copying a DoubleStorage skips the finite test, so moving a double never reports a second
      // time.
      new (&double_) DoubleStorage(other.double_);
      return;
    case ValueKind::kString:
      new (&string_) std::string(std::move(other.string_));
      other.string_.clear();
      return;
    case ValueKind::kBinary:
      new (&binary_) ValueBlob(std::move(other.binary_));
      other.binary_.clear();
      return;
    case ValueKind::kDict:
      new (&dict_) ValueDict(std::move(other.dict_));
      return;
    case ValueKind::kList:
      new (&list_) ValueList(std::move(other.list_));
      return;
  }
  BadValueKind(other.kind_);
}

// A union does not destroy its members, so the kind picks the destructor to run. Nested dicts and
// lists recurse through here, one level per nesting.
Value::~Value() {
  switch (kind_) {
    case ValueKind::kNone:
    case ValueKind::kBool:
    case ValueKind::kInt:
    case ValueKind::kDouble:
      return;
    case ValueKind::kString:
      string_.~basic_string();
      return;
    case ValueKind::kBinary:
      binary_.~ValueBlob();
      return;
    case ValueKind::kDict:
      dict_.~ValueDict();
      return;
    case ValueKind::kList:
      list_.~ValueList();
      return;
  }
  BadValueKind(kind_);
}

// Like the other readers below, this tests the kind before reading the union and converts nothing:
// GetDouble on an int Value of 3 stops instead of returning 3.0.
bool Value::GetBool() const {
  if (kind_ != ValueKind::kBool) BadVariantAccess();
  return bool_;
}

int32_t Value::GetInt() const {
  if (kind_ != ValueKind::kInt) BadVariantAccess();
  return int_;
}

double Value::GetDouble() const {
  if (kind_ != ValueKind::kDouble) BadVariantAccess();
  return double_.value();
}

const std::string& Value::GetString() const {
  if (kind_ != ValueKind::kString) BadVariantAccess();
  return string_;
}

const ValueBlob& Value::GetBlob() const {
  if (kind_ != ValueKind::kBinary) BadVariantAccess();
  return binary_;
}

const ValueDict& Value::GetDict() const {
  if (kind_ != ValueKind::kDict) BadVariantAccess();
  return dict_;
}

const ValueList& Value::GetList() const {
  if (kind_ != ValueKind::kList) BadVariantAccess();
  return list_;
}

// ValueConstView -------------------------------------------------------------

ValueConstView::ValueConstView(const Value& value) : kind_(value.kind_) {
  switch (value.kind_) {
    case ValueKind::kNone:
      bool_ = false;
      return;
    case ValueKind::kBool:
      bool_ = value.bool_;
      return;
    case ValueKind::kInt:
      int_ = value.int_;
      return;
    case ValueKind::kDouble:
      double_ = value.double_.value();
      return;
    case ValueKind::kString:
      string_ = value.string_;
      return;
    case ValueKind::kBinary:
      binary_ = &value.binary_;
      return;
    case ValueKind::kDict:
      dict_ = &value.dict_;
      return;
    case ValueKind::kList:
      list_ = &value.list_;
      return;
  }
  BadValueKind(value.kind_);
}

// Readers see the same kind as for a dict Value, so a top-level dictionary need not be moved into
// one.
ValueConstView::ValueConstView(const ValueDict& dict)
    : dict_(&dict), kind_(ValueKind::kDict) {}

bool ValueConstView::GetBool() const {
  if (kind_ != ValueKind::kBool) BadVariantAccess();
  return bool_;
}

int32_t ValueConstView::GetInt() const {
  if (kind_ != ValueKind::kInt) BadVariantAccess();
  return int_;
}

double ValueConstView::GetDouble() const {
  if (kind_ != ValueKind::kDouble) BadVariantAccess();
  return double_;
}

// The result points at the Value's characters, not into the view, so it may outlive the view but
// not the stored string.
std::string_view ValueConstView::GetString() const {
  if (kind_ != ValueKind::kString) BadVariantAccess();
  return string_;
}

const ValueBlob& ValueConstView::GetBlob() const {
  if (kind_ != ValueKind::kBinary) BadVariantAccess();
  return *binary_;
}

const ValueDict& ValueConstView::GetDict() const {
  if (kind_ != ValueKind::kDict) BadVariantAccess();
  return *dict_;
}

const ValueList& ValueConstView::GetList() const {
  if (kind_ != ValueKind::kList) BadVariantAccess();
  return *list_;
}

}  // namespace base
