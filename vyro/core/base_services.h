// The few services of the foundation library that the IPC core calls in a
// form of its own: thin adapters over the foundation's functions, which do
// the work. Everything else the core uses of subsystems 1 and 2 it calls by
// the foundation's own names (task scheduling through
// base/task/io_thread.h).
#ifndef VYRO_CORE_BASE_SERVICES_H_
#define VYRO_CORE_BASE_SERVICES_H_

#include <cstdint>

#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time_span.h"

namespace vyro::core {

// Records a dump without stopping the process, at most once per
// `throttle_interval_us` microseconds per call site; false when throttled or
// when no dump hook is installed (the default). Callers ignore the result.
inline bool DumpWithoutCrashing(const base::SourceLocation& location,
                                uint64_t throttle_interval_us) {
  return base::DumpWithoutCrashing(
      location, base::TimeSpan::FromMicroseconds(static_cast<int64_t>(throttle_interval_us)));
}

// Logging to the destination bits given (1 log file, 2 debugger output, 4
// standard error), no log file path or handle, keeping an existing log file
// when `keep_existing_log_file`.
inline bool InitLogging(uint32_t destinations, bool keep_existing_log_file) {
  base::LogSettings settings;
  settings.destinations = destinations;
  settings.delete_old =
      keep_existing_log_file ? base::APPEND_TO_OLD_LOG_FILE : base::DELETE_OLD_LOG_FILE;
  return base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
}

}  // namespace vyro::core

#endif  // VYRO_CORE_BASE_SERVICES_H_
