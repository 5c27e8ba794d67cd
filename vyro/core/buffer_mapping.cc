/*
 * Holds at most one shared memory view and hands out its start address; validity is just that
 * address being non-null, so an object without a view and a mapping without memory look alike.
 */
#include "vyro/core/buffer_mapping.h"

#include <utility>

namespace vyro::core {

BufferMapping::BufferMapping() = default;

BufferMapping::BufferMapping(base::ReadOnlySharedMapping mapping) : mapping_(std::move(mapping)) {}

BufferMapping::BufferMapping(base::WritableSharedMapping mapping) : mapping_(std::move(mapping)) {}

BufferMapping::~BufferMapping() = default;

bool BufferMapping::IsValid() const { return GetMemory() != nullptr; }

void* BufferMapping::GetMemory() const {
  if (const auto* read_only = std::get_if<base::ReadOnlySharedMapping>(&mapping_)) {
    // The host gets the address either way; the view itself refuses writes.
    return const_cast<void*>(read_only->memory());
  }
  if (const auto* writable = std::get_if<base::WritableSharedMapping>(&mapping_)) {
    return writable->memory();
  }
  // Reached when the object was default-constructed.
  return nullptr;
}

}  // namespace vyro::core
