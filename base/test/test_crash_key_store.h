// TestCrashKeyStore: a crash-key store that records what the library does
// with its keys, installed for the whole test executable before any test
// runs (keys are allocated once per process, so a store installed later
// would never see them).
//
// Also offers RecordingDumpFunction, a dump function that records a dump
// event in the same log, so tests see the order of key writes around it.
// Thread-safe: keys may be written from any thread.
#ifndef BASE_TEST_TEST_CRASH_KEY_STORE_H_
#define BASE_TEST_TEST_CRASH_KEY_STORE_H_

#include <map>
#include <string>
#include <vector>

#include "base/debug/crash_keys.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base::test {

class TestCrashKeyStore final : public CrashKeyStore {
 public:
  // One entry of the log: "set NAME=VALUE", "clear NAME" or "dump".
  using Log = std::vector<std::string>;

  // The store installed for the test executable.
  static TestCrashKeyStore& Get();

  CrashKey* Allocate(const char* name, size_t max_value_size) override;
  void Set(CrashKey* key, std::string_view value) override;
  void Clear(CrashKey* key) override;

  // Appends "dump" to the log.
  void RecordDump();

  // The log since the last call, which empties it.
  Log TakeLog();

  // The value a key holds now ("" when it is not set).
  std::string ValueOf(const std::string& name);

  // When on, every set is also written to standard error as
  // "crash key NAME=VALUE" (for death tests, whose child cannot report
  // otherwise).
  void set_echo_to_standard_error(bool echo);

 private:
  Lock lock_;
  Log log_ GUARDED_BY(lock_);
  std::map<std::string, std::string> values_ GUARDED_BY(lock_);
  bool echo_ GUARDED_BY(lock_) = false;
};

// A dump function that records "dump" in the store's log and counts.
void RecordingDumpFunction();
int RecordingDumpCount();

// Installs RecordingDumpFunction for the scope and restores the previous
// dump function afterwards.
class ScopedRecordingDumpFunction {
 public:
  ScopedRecordingDumpFunction();
  ~ScopedRecordingDumpFunction();
  ScopedRecordingDumpFunction(const ScopedRecordingDumpFunction&) = delete;
  ScopedRecordingDumpFunction& operator=(const ScopedRecordingDumpFunction&) = delete;

 private:
  void (*previous_)();
};

}  // namespace base::test

#endif  // BASE_TEST_TEST_CRASH_KEY_STORE_H_
