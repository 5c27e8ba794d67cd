// MemoryDumpSource: a part of the library that reports its memory use.
//
//   class HandleTable : public MemoryDumpSource {
//     bool DumpInto(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override {
//       dump->CreateDump("vyro/message_pipe")->AddScalar("object_count", "objects", n);
//       return true;
//     }
//   };
//   MemoryDumpRegistry::Instance()->RegisterProvider(&table, "VyroHandleTable", nullptr);
//
// A source is registered by name with the MemoryDumpRegistry; whoever takes
// a dump calls DumpInto of each registered source with the dump to write
// into. DumpInto answers whether the source dumped anything. It may be
// called on any thread, so a source guards its own state. Nothing in this
// library takes a dump; the sources are ready for a caller that does.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_SOURCE_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_SOURCE_H_

#include <cstdint>

namespace base::trace_event {

class ProcessMemoryDump;

// What the caller of a dump asks for. The sources of this library read none
// of it.
struct MemoryDumpArgs {
  // 0 is the restricted level, at which only allowlisted names survive.
  int32_t level_of_detail = 0;
};

class MemoryDumpSource {
 public:
  virtual ~MemoryDumpSource() = default;

  // Writes this source's nodes into `dump`; true when it dumped.
  virtual bool DumpInto(const MemoryDumpArgs& args, ProcessMemoryDump* dump) = 0;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_SOURCE_H_
