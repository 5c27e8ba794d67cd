// Fields of the packed little-endian forms in which dispatchers travel
// (data_pipe.h, shared_buffer_dispatcher.h): a value stored at, or loaded
// from, a byte offset of no particular alignment.
#ifndef VYRO_CORE_PACKED_FIELDS_H_
#define VYRO_CORE_PACKED_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyro::core::packed {

template <typename Value>
void Store(uint8_t* destination, size_t offset, Value value) {
  std::memcpy(destination + offset, &value, sizeof(value));
}

template <typename Value>
Value Load(const uint8_t* source, size_t offset) {
  Value value;
  std::memcpy(&value, source + offset, sizeof(value));
  return value;
}

}  // namespace vyro::core::packed

#endif  // VYRO_CORE_PACKED_FIELDS_H_
