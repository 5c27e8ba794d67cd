/*
 * Keeps crash keys in memory for tests. Sets, clears and dumps enter one log under one lock, so
 * their relative order can be checked, while a map holds the current values. A static initializer
 * installs the store, and the dump function is installed separately, per scope.
 */
#include "base/test/test_crash_key_store.h"

#include <io.h>

#include <atomic>

#include "base/debug/dump_without_crashing.h"

namespace base {

// The store's keys: the name and the value limit.
class CrashKey {
 public:
  CrashKey(std::string name, size_t max_value_size)
      : name(std::move(name)), max_value_size(max_value_size) {}
  const std::string name;
  const size_t max_value_size;
};

namespace test {

namespace {

std::atomic<int> g_dump_count{0};

// Installed before main: the library allocates each key once, at its first
// use, so the store must be there before any test runs.
[[maybe_unused]] const bool g_store_installed =
    (SetCrashKeyStoreForTesting(&TestCrashKeyStore::Get()), true);

}  // namespace

TestCrashKeyStore& TestCrashKeyStore::Get() {
  // Created at first call, which makes it ready for the static initializer above, and never
  // deleted, so it stays usable while other statics are destroyed.
  static TestCrashKeyStore* const store = new TestCrashKeyStore();
  return *store;
}

CrashKey* TestCrashKeyStore::Allocate(const char* name, size_t max_value_size) {
  return new CrashKey(name, max_value_size);
}

void TestCrashKeyStore::Set(CrashKey* key, std::string_view value) {
  // Log, map and echo all get the cut value: with a limit of 4, "abcdef" is recorded as "abcd".
  const std::string stored(value.substr(0, key->max_value_size));
  AutoLock hold(lock_);
  log_.push_back("set " + key->name + "=" + stored);
  values_[key->name] = stored;
  if (echo_) {
    const std::string line = "crash key " + key->name + "=" + stored + "\n";
    // Writes straight to the descriptor with no stdio buffer, so the line is not lost if the
    // process dies next.
    _write(2, line.data(), static_cast<unsigned>(line.size()));
  }
}

void TestCrashKeyStore::Clear(CrashKey* key) {
  AutoLock hold(lock_);
  log_.push_back("clear " + key->name);
  values_.erase(key->name);
}

void TestCrashKeyStore::RecordDump() {
  AutoLock hold(lock_);
  log_.push_back("dump");
}

TestCrashKeyStore::Log TestCrashKeyStore::TakeLog() {
  AutoLock hold(lock_);
  Log log;
  // Swapping under the lock hands each event to exactly one caller.
  log.swap(log_);
  return log;
}

std::string TestCrashKeyStore::ValueOf(const std::string& name) {
  AutoLock hold(lock_);
  const auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

void TestCrashKeyStore::set_echo_to_standard_error(bool echo) {
  AutoLock hold(lock_);
  echo_ = echo;
}

void RecordingDumpFunction() {
  // This count is separate from the log; TakeLog does not reset it.
  g_dump_count.fetch_add(1);
  TestCrashKeyStore::Get().RecordDump();
}

int RecordingDumpCount() { return g_dump_count.load(); }

ScopedRecordingDumpFunction::ScopedRecordingDumpFunction()
    : previous_(SetDumpWithoutCrashingFunctionForTesting(&RecordingDumpFunction)) {}

ScopedRecordingDumpFunction::~ScopedRecordingDumpFunction() {
  SetDumpWithoutCrashingFunctionForTesting(previous_);
}

}  // namespace test
}  // namespace base
