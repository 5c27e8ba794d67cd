// TracedProto: a message of a trace packet being written, as trace sites
// and the interning code see it. A thin view over the writer the tracing
// layer hands out; valid only inside the fill callback that received it.
//
//   ctx.event().AppendNested(5, [&](TracedProto task) {
//     task.AppendVarInt(1, location_iid);
//   });
#ifndef BASE_TRACE_EVENT_TRACED_PROTO_H_
#define BASE_TRACE_EVENT_TRACED_PROTO_H_

#include <cstdint>
#include <string_view>

#include "base/trace_event/tracing/proto_writer.h"

namespace base::trace_event {

class TracedProto {
 public:
  explicit TracedProto(tracing::ProtoWriter* writer) : writer_(writer) {}

  void AppendVarInt(uint32_t field, uint64_t value) { writer_->AppendVarInt(field, value); }
  void AppendSignedVarInt(uint32_t field, int64_t value) {
    writer_->AppendSignedVarInt(field, value);
  }
  void AppendBool(uint32_t field, bool value) { writer_->AppendBool(field, value); }
  void AppendFixed64(uint32_t field, uint64_t value) { writer_->AppendFixed64(field, value); }
  void AppendDouble(uint32_t field, double value) { writer_->AppendDouble(field, value); }
  void AppendString(uint32_t field, std::string_view text) {
    writer_->AppendString(field, text);
  }

  // A nested message in `field`, filled by `fill`(TracedProto).
  template <typename Fill>
  void AppendNested(uint32_t field, Fill&& fill) {
    const size_t token = writer_->BeginNested(field);
    fill(TracedProto(writer_));
    writer_->EndNested(token);
  }

 private:
  tracing::ProtoWriter* writer_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACED_PROTO_H_
