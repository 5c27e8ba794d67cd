// BufferMapping: a view of part of a shared buffer mapped into this
// process, read-only or writable as the buffer's region is. Destroying it
// unmaps the view. Core keeps each valid one under its start address from
// VyroMapBuffer until VyroUnmapBuffer.
#ifndef VYRO_CORE_BUFFER_MAPPING_H_
#define VYRO_CORE_BUFFER_MAPPING_H_

#include <variant>

#include "base/memory/shared_region_mapping.h"

namespace vyro::core {

class BufferMapping {
 public:
  // Holds no view.
  BufferMapping();
  explicit BufferMapping(base::ReadOnlySharedMapping mapping);
  explicit BufferMapping(base::WritableSharedMapping mapping);
  BufferMapping(const BufferMapping&) = delete;
  BufferMapping& operator=(const BufferMapping&) = delete;
  ~BufferMapping();

  // A view is mapped.
  bool IsValid() const;
  // The start address of the view, or null.
  void* GetMemory() const;

 private:
  std::variant<std::monostate, base::ReadOnlySharedMapping, base::WritableSharedMapping> mapping_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_BUFFER_MAPPING_H_
