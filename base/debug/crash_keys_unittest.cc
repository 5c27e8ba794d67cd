/*
 * Checks the crash key functions and scopes through the log and the stored values of a shared
 * TestCrashKeyStore. The tests that compare the log empty it with TakeLog first, so that it holds
 * just the calls under test. Named keys keep their first allocation for the life of the process,
 * so a store has to be installed before any test first asks for one. The test that removes the
 * store puts it back for the others.
 */
#include "base/debug/crash_keys.h"

#include <cstring>
#include <set>
#include <string>

#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::TestCrashKeyStore;
using Log = TestCrashKeyStore::Log;

TEST(CrashKeysTest, ScopedKeySetsAndClears) {
  CrashKey* key = AllocateCrashKey("CrashKeysTest-scoped", 32);
  // A null key would turn the scope below into a no-op, so the test stops here if allocation
  // fails.
  ASSERT_NE(key, nullptr);
  TestCrashKeyStore::Get().TakeLog();
  {
    ScopedCrashKey scoped(key, "value");
    EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("CrashKeysTest-scoped"), "value");
  }
  EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("CrashKeysTest-scoped"), "");
  // The log shows what the values alone cannot: exactly one set and one clear, in that order.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            Log({"set CrashKeysTest-scoped=value", "clear CrashKeysTest-scoped"}));
}

TEST(CrashKeysTest, ScopedKeysSetInTheirOrderAndClearInTheReverseOrder) {
  TestCrashKeyStore::Get().TakeLog();
  {
    std::string build = "19045";
    // Three kinds of value: a literal, a temporary string that dies at the end of this statement,
    // and a local that changes while the scope is still open.
    const ScopedCrashKeys keys({{CrashKeyId::kWindowsVersionMajor, "10"},
                                {CrashKeyId::kWindowsVersionMinor, std::string("0")},
                                {CrashKeyId::kWindowsVersionBuild, build}});
    // The values were copied: the temporaries are gone and `build` changes.
    build = "changed";
    EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("WindowsVersion-minor"), "0");
    EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("WindowsVersion-build"), "19045");
  }
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            Log({"set WindowsVersion-major=10", "set WindowsVersion-minor=0",
                 "set WindowsVersion-build=19045", "clear WindowsVersion-build",
                 "clear WindowsVersion-minor", "clear WindowsVersion-major"}));
}

TEST(CrashKeysTest, SetKeysStaySet) {
  TestCrashKeyStore::Get().TakeLog();
  SetCrashKeys({{CrashKeyId::kSampleVectorMin, "1"}, {CrashKeyId::kSampleVectorMax, "2"}});
  // With no clear in the log, the keys are seen to outlive the SetCrashKeys call.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            Log({"set SampleVector-min=1", "set SampleVector-max=2"}));
  EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("SampleVector-max"), "2");
  // No scope clears these keys, so it is done by hand, and the log is emptied again to leave
  // nothing for later tests.
  ClearCrashKey(GetCrashKey(CrashKeyId::kSampleVectorMin));
  ClearCrashKey(GetCrashKey(CrashKeyId::kSampleVectorMax));
  TestCrashKeyStore::Get().TakeLog();
}

TEST(CrashKeysTest, WithoutAStoreEverythingIsANoOp) {
  // Allocated while the store is still installed, so the key is not null and the calls below get
  // as far as the missing store.
  CrashKey* key = AllocateCrashKey("CrashKeysTest-no-store", 32);
  TestCrashKeyStore::Get().TakeLog();
  CrashKeyStore* previous = SetCrashKeyStoreForTesting(nullptr);
  EXPECT_EQ(GetCrashKeyStore(), nullptr);
  EXPECT_EQ(AllocateCrashKey("CrashKeysTest-never", 32), nullptr);
  SetCrashKey(key, "ignored");
  ClearCrashKey(key);
  { ScopedCrashKey scoped(key, "ignored"); }
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this line and later tests
  // get their store back.
  SetCrashKeyStoreForTesting(previous);
  EXPECT_TRUE(TestCrashKeyStore::Get().TakeLog().empty());
}

// The store stays installed here, so the null key alone must stop each call.
TEST(CrashKeysTest, NullKeyIsANoOp) {
  TestCrashKeyStore::Get().TakeLog();
  SetCrashKey(nullptr, "ignored");
  ClearCrashKey(nullptr);
  { ScopedCrashKey scoped(nullptr, "ignored"); }
  EXPECT_TRUE(TestCrashKeyStore::Get().TakeLog().empty());
}

TEST(CrashKeysTest, NamedKeysAreAllocatedOnceWithTheirDefinitions) {
  CrashKey* first = GetCrashKey(CrashKeyId::kDumpWithoutCrashingFile);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetCrashKey(CrashKeyId::kDumpWithoutCrashingFile), first);

  struct Expected {
    CrashKeyId id;
    const char* name;
    size_t size;
  };
  // Includes the first and the last id, so a shift between the enum and the table shows up at one
  // end, and covers the sizes 32, 256 and 1024.
  const Expected expected[] = {
      {CrashKeyId::kLogFatal, "LOG_FATAL", 1024},
      {CrashKeyId::kLoggingFatalMilestone, "Logging-FATAL_MILESTONE", 32},
      {CrashKeyId::kDumpWithoutCrashingFile, "DumpWithoutCrashing-file", 256},
      {CrashKeyId::kCreateThreadLastError, "create_thread_last_error", 32},
      {CrashKeyId::kFeatureListFeatureAccessedTooEarly, "FeatureList-feature-accessed-too-early",
       256},
      {CrashKeyId::kPersistentMemoryAllocatorFileName, "PersistentMemoryAllocator-file_name", 256},
      {CrashKeyId::kPersistentMemoryAllocatorTypeId, "PersistentMemoryAllocator-type_id", 32},
  };
  for (const Expected& e : expected) {
    EXPECT_STREQ(GetCrashKeyDefinition(e.id).name, e.name);
    EXPECT_EQ(GetCrashKeyDefinition(e.id).max_value_size, e.size) << e.name;
  }

  // Every name is distinct.
  std::set<std::string> names;
  // Counting from 0 visits each id because the enumerators have no explicit values.
  for (int i = 0; i < static_cast<int>(CrashKeyId::kCount); ++i) {
    names.insert(GetCrashKeyDefinition(static_cast<CrashKeyId>(i)).name);
  }
  // The set drops repeats, so one duplicated name would leave it one short of kCount.
  EXPECT_EQ(names.size(), static_cast<size_t>(CrashKeyId::kCount));
}

TEST(CrashKeysTest, ValuesAreLimitedByTheStore) {
  CrashKey* key = GetCrashKey(CrashKeyId::kLoggingFatalMilestone);
  // SetCrashKey passes on the full 100 characters; the store keeps the first 32, the maximum size
  // this key was allocated with.
  ScopedCrashKey scoped(key, std::string(100, 'x'));
  EXPECT_EQ(TestCrashKeyStore::Get().ValueOf("Logging-FATAL_MILESTONE"), std::string(32, 'x'));
}

}  // namespace
}  // namespace base
