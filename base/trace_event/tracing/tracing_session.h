// TracingSession: an in-process tracing session, for tests and tools.
//
//   auto session = TracingSession::Start({.enabled_categories = {"base"}});
//   ... code that emits trace events ...
//   session->Stop();
//   for (const std::string& packet : session->ReadPackets()) ...
//
// Starting takes a free tracing instance (at most 8 sessions at once; a
// ninth Start gives null) and turns on, in that instance, every category
// of the table that the configuration enables, plus dynamic categories
// checked by name. A configuration entry enables the category of that name
// and every group that has it as a part; the entry "*" enables every
// category whose name does not start with "disabled-by-default-".
// Categories no session enables stay off.
//
// Packets are kept in memory, each as the bytes of one trace packet, in the
// order the writers committed them (each thread's packets in its own
// order). When the buffer limit is reached further packets are dropped and
// counted, and the writer that lost one starts its sequence's incremental
// state afresh so that later packets stand on their own.
//
// Stopping turns the instance's categories off and frees the instance; a
// packet still being written at that moment is discarded. The stopping
// thread's writer drops its incremental state at once, other threads'
// writers at their next packet. Destroying a running session stops it. All operations may be
// called from any thread; one session object is used by one thread at a
// time.
#ifndef BASE_TRACE_EVENT_TRACING_TRACING_SESSION_H_
#define BASE_TRACE_EVENT_TRACING_TRACING_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base::tracing {

struct TraceConfig {
  std::vector<std::string> enabled_categories;
  size_t buffer_size_bytes = 8u << 20;
};

class TracingSession {
 public:
  static std::unique_ptr<TracingSession> Start(const TraceConfig& config);

  TracingSession(const TracingSession&) = delete;
  TracingSession& operator=(const TracingSession&) = delete;
  ~TracingSession();

  void Stop();
  bool is_running() const { return running_; }

  // Makes every writer drop its incremental state before its next packet.
  void ClearIncrementalState();

  // The packets committed so far (all of them once stopped).
  std::vector<std::string> ReadPackets() const;
  // The packets framed as one trace message (field 1 per packet).
  std::string ReadTrace() const;

  uint64_t dropped_packets() const;
  int instance_index() const { return instance_index_; }

 private:
  explicit TracingSession(int instance_index) : instance_index_(instance_index) {}

  const int instance_index_;
  bool running_ = true;
  // Filled when the session stops.
  std::vector<std::string> stopped_packets_;
  uint64_t stopped_dropped_ = 0;
};

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_TRACING_SESSION_H_
