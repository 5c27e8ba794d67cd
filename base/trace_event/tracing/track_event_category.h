// Track-event categories and their state bytes.
//
// The embedder (the library's trace glue) defines one static table of
// category records, fixed when the library is built, and beside it one
// state byte per record: bit i of a byte is set while tracing instance i
// (0 to 7) records that category. Sessions write the bytes when they start
// and stop; trace sites read them without a lock, so a site whose category
// is off costs one byte read.
//
// A category name may be a group of names joined by commas
// ("wakeup.flow,toplevel.flow"): the group is on in an instance when any of
// its parts is. Each record packs the length of each part of its name into
// one word, one byte per part (at most 8 parts of at most 255 characters),
// so that parts are compared without scanning for commas.
//
// Categories that are not in the table (a name chosen at run time) are
// dynamic: they have no state byte and are checked by name against each
// active session, which takes that session's lock.
#ifndef BASE_TRACE_EVENT_TRACING_TRACK_EVENT_CATEGORY_H_
#define BASE_TRACE_EVENT_TRACING_TRACK_EVENT_CATEGORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::tracing {

struct TrackEventCategory {
  const char* name = nullptr;
  const char* description = nullptr;
  const char* tags[4] = {};
  // Byte k holds the length of the k-th comma-separated part of the name.
  uint64_t part_lengths = 0;
  uint8_t part_count = 0;
};

namespace internal {

// Not constexpr: reaching it fails the constant evaluation.
void MalformedCategoryName();

// Fails constant evaluation for a name with an empty part, more than 8
// parts or a part longer than 255 characters.
consteval TrackEventCategory MakeCategoryRecord(const char* name,
                                                const char* description,
                                                const char* tag0,
                                                const char* tag1,
                                                const char* tag2,
                                                const char* tag3) {
  TrackEventCategory record;
  record.name = name;
  record.description = description;
  record.tags[0] = tag0;
  record.tags[1] = tag1;
  record.tags[2] = tag2;
  record.tags[3] = tag3;
  uint64_t part_length = 0;
  for (const char* p = name;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (part_length == 0 || part_length > 255 || record.part_count >= 8) {
        MalformedCategoryName();
      }
      record.part_lengths |= part_length << (8 * record.part_count);
      ++record.part_count;
      part_length = 0;
      if (*p == '\0') break;
    } else {
      ++part_length;
    }
  }
  return record;
}

}  // namespace internal

consteval TrackEventCategory MakeCategory(const char* name,
                                          const char* description = "",
                                          const char* tag0 = nullptr,
                                          const char* tag1 = nullptr,
                                          const char* tag2 = nullptr,
                                          const char* tag3 = nullptr) {
  return internal::MakeCategoryRecord(name, description, tag0, tag1, tag2, tag3);
}

// The k-th part of a record's name.
std::string_view CategoryPart(const TrackEventCategory& category, int k);

// The embedder's table and its state bytes (`count` of each).
struct CategoryRegistry {
  const TrackEventCategory* categories;
  std::atomic<uint8_t>* state;
  size_t count;
};

// Defined by the embedder.
const CategoryRegistry& GetCategoryRegistry();

// A category as a trace site names it: its index in the table, or kDynamic
// with the name.
struct CategoryRef {
  static constexpr size_t kDynamic = static_cast<size_t>(-1);
  size_t index = kDynamic;
  const char* name = nullptr;

  bool is_dynamic() const { return index == kDynamic; }
};

// The instances (bit i for instance i) that record the category now: its
// state byte, or, for a dynamic category, a check of each active session.
uint8_t CategoryInstances(const CategoryRef& category);

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_TRACK_EVENT_CATEGORY_H_
