/*
 * Checks the version classification, the edition and WOW64 helpers, and then the whole record. The
 * helpers are called directly with tables of inputs, and the WOW64 functions are replaced by fakes
 * that answer from a global. Record tests feed CreateFromFacts with made-up facts and a scratch
 * registry key, so their expected values do not depend on the machine. The last test alone uses
 * GetInstance and compares it with the running system. Reports of unknown versions are observed
 * through a fake clock, a recording dump function and a crash key store.
 */
#include "base/win/windows_version.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/test/scoped_fake_tick_clock.h"
#include "base/test/scoped_stderr_capture.h"
#include "base/test/scratch_registry_key.h"
#include "base/test/test_crash_key_store.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

using test::TestCrashKeyStore;

// Expected values are plain integers, so the test also fixes the numbers behind the WindowsVersion
// names, and renumbering the enum makes it fail.
TEST(WindowsVersionTest, KnownVersionsMapToTheirRelease) {
  struct Case {
    uint32_t major, minor, build;
    int version;
  };
  // Most thresholds are tried from both sides: 10585 gives 7 and 10586 gives 8, 20347 gives 20 and
  // 20348 gives 21. Adjacent releases such as 19041 to 19045 need one row each. The rows 5.7 and
  // 6.4 cover minors above the known ones, and 10.5 with the largest build shows that the minor is
  // ignored for major 10.
  const Case cases[] = {
      {0, 0, 0, 0},        {4, 90, 0, 0},       {5, 0, 2195, 0},      {5, 1, 2600, 1},
      {5, 2, 3790, 2},     {5, 7, 0, 2},        {6, 0, 6002, 3},      {6, 1, 7601, 4},
      {6, 2, 9200, 5},     {6, 3, 9600, 6},     {6, 4, 0, 6},         {10, 0, 0, 7},
      {10, 0, 10240, 7},   {10, 0, 10585, 7},   {10, 0, 10586, 8},    {10, 0, 14392, 8},
      {10, 0, 14393, 9},   {10, 0, 15062, 9},   {10, 0, 15063, 10},   {10, 0, 16298, 10},
      {10, 0, 16299, 11},  {10, 0, 17133, 11},  {10, 0, 17134, 12},   {10, 0, 17762, 12},
      {10, 0, 17763, 13},  {10, 0, 18361, 13},  {10, 0, 18362, 14},   {10, 0, 18363, 15},
      {10, 0, 19040, 15},  {10, 0, 19041, 16},  {10, 0, 19042, 17},   {10, 0, 19043, 18},
      {10, 0, 19044, 19},  {10, 0, 19045, 20},  {10, 0, 20347, 20},   {10, 0, 20348, 21},
      {10, 0, 21999, 21},  {10, 0, 22000, 22},  {10, 0, 22620, 22},   {10, 0, 22621, 23},
      {10, 0, 22630, 23},  {10, 0, 22631, 24},  {10, 0, 26100, 24},   {10, 5, 0xFFFFFFFF, 24},
      {11, 0, 0, 22},      {11, 9, 30000, 22},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(MajorMinorBuildToVersion(c.major, c.minor, c.build)), c.version)
        << c.major << "." << c.minor << "." << c.build;
  }
}

// The fake clock and the recording dump function are members, so both are in place for the whole
// body of each test.
class UnsupportedVersionTest : public testing::Test {
 protected:
  // A fresh clock: no earlier report of the site is within its throttle.
  UnsupportedVersionTest() : clock_(test::ScopedFakeTickClock::FreshStart()) {
    // Drops entries left by earlier tests, so that the next TakeLog returns only what this test
    // caused.
    TestCrashKeyStore::Get().TakeLog();
  }

  test::ScopedFakeTickClock clock_;
  test::ScopedRecordingDumpFunction dump_;
};

TEST_F(UnsupportedVersionTest, UnknownMajorIsLoggedKeyedAndDumpedOncePerDay) {
  // The count is compared as a difference, because other tests in the process may have recorded
  // dumps too.
  const int dumps_before = test::RecordingDumpCount();
  std::string output;
  {
    test::ScopedStderrCapture capture;
    EXPECT_EQ(MajorMinorBuildToVersion(12, 3, 4567), WindowsVersion::kUnknown);
    // The text is copied out inside the block, while the capture still exists.
    output = capture.Text();
  }
  // The file name and 438 come from the fixed constants passed to LogMessage, so moving the
  // logging call does not change this text.
  EXPECT_NE(output.find(":ERROR:windows_version.cc(438)] Unsupported version: 12.3.4567\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // The log shows the nesting. The version keys are set first and cleared last, in reverse order,
  // around the two location keys that DumpWithoutCrashing adds for itself. All five are therefore
  // present when "dump" is recorded.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog(),
            TestCrashKeyStore::Log({
                "set WindowsVersion-major=12",
                "set WindowsVersion-minor=3",
                "set WindowsVersion-build=4567",
                "set DumpWithoutCrashing-file=base\\win\\windows_version.cc",
                "set DumpWithoutCrashing-line=444",
                "dump",
                "clear DumpWithoutCrashing-line",
                "clear DumpWithoutCrashing-file",
                "clear WindowsVersion-build",
                "clear WindowsVersion-minor",
                "clear WindowsVersion-major",
            }));

  // Within the day: logged and keyed again, not dumped.
  clock_.Advance(TimeSpan::FromDays(1) - TimeSpan::FromMicroseconds(1));
  // One microsecond short of a day, another major from the same place is still held back: the
  // throttle goes by the report's location, not by the version.
  EXPECT_EQ(MajorMinorBuildToVersion(7, 0, 0), WindowsVersion::kUnknown);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 1);
  // Three keys set and three cleared, with no dump or location entries between them.
  EXPECT_EQ(TestCrashKeyStore::Get().TakeLog().size(), 6u);
  // This microsecond completes the day since the first dump, so the next report is dumped again.
  clock_.Advance(TimeSpan::FromMicroseconds(1));
  EXPECT_EQ(MajorMinorBuildToVersion(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
            WindowsVersion::kUnknown);
  EXPECT_EQ(test::RecordingDumpCount(), dumps_before + 2);
  const TestCrashKeyStore::Log log = TestCrashKeyStore::Get().TakeLog();
  // Stops the test before log[0] is read from an empty log.
  ASSERT_FALSE(log.empty());
  // The largest 32-bit value must be written as unsigned; a signed conversion would give -1.
  EXPECT_EQ(log[0], "set WindowsVersion-major=4294967295");
}

// 7, 8 and 9 lie in the gap between known majors, 12 and 100 above them. Dumps are not counted
// here, because the clock stands still and the later majors fall within the throttle of the first.
TEST_F(UnsupportedVersionTest, EveryUnknownMajorIsReported) {
  for (const uint32_t major : {7u, 8u, 9u, 12u, 100u}) {
    // Emptied each round, so log[0] belongs to the major under test.
    TestCrashKeyStore::Get().TakeLog();
    EXPECT_EQ(MajorMinorBuildToVersion(major, 0, 1), WindowsVersion::kUnknown) << major;
    const TestCrashKeyStore::Log log = TestCrashKeyStore::Get().TakeLog();
    ASSERT_FALSE(log.empty()) << major;
    EXPECT_EQ(log[0], "set WindowsVersion-major=" + std::to_string(major));
  }
}

// Each row gives all six inputs, including those the version should ignore, so a branch that looks
// at the wrong input shows up as a wrong class.
TEST(WindowsEditionTest, EditionClasses) {
  struct Case {
    uint32_t major, minor;
    uint16_t suite;
    uint8_t product;
    uint16_t architecture;
    DWORD product_info;
    int edition;
  };
  constexpr uint16_t kX64 = PROCESSOR_ARCHITECTURE_AMD64;
  constexpr uint16_t kX86 = PROCESSOR_ARCHITECTURE_INTEL;
  // Neighbouring rows often differ in a single input. For 5.2 with 0x8000 on x64, a workstation
  // gives 1 because that check comes first, while a server gives 0. The same server without the
  // bit gives 2.
  const Case cases[] = {
      // XP by the personal suite bit; the product info plays no part.
      {5, 1, VER_SUITE_PERSONAL, 1, kX86, 48, 1},
      {5, 1, 0, 1, kX86, 48, 0},
      // Server 2003 / XP x64.
      {5, 2, 0, VER_NT_WORKSTATION, kX64, 0, 1},
      {5, 2, 0x8000, VER_NT_WORKSTATION, kX64, 0, 1},
      {5, 2, 0, VER_NT_WORKSTATION, kX86, 0, 2},
      {5, 2, 0, VER_NT_SERVER, kX64, 0, 2},
      {5, 2, 0x8000, VER_NT_SERVER, kX64, 0, 0},
      // By the product info on 6.x and 10.
      {6, 1, 0, 1, kX64, 1, 1},
      {10, 0, 0, 1, kX64, 48, 1},
      {10, 0, 0, 1, kX64, 7, 2},
      {10, 0, 0, 1, kX64, 11, 0},
      {6, 3, 0, 1, kX64, 12, 2},
      {10, 0, 0, 1, kX64, 15, 2},
      {10, 0, 0, 1, kX64, 16, 3},
      {10, 0, 0, 1, kX64, 17, 2},
      {10, 0, 0, 1, kX64, 25, 2},
      {10, 0, 0, 1, kX64, 4, 3},
      {10, 0, 0, 1, kX64, 191, 3},
      {10, 0, 0, 1, kX64, 121, 4},
      {10, 0, 0, 1, kX64, 122, 4},
      {10, 0, 0, 1, kX64, 164, 5},
      {10, 0, 0, 1, kX64, 165, 5},
      {10, 0, 0, 1, kX64, 101, 0},
      {10, 0, 0, 1, kX64, 0, 0},
      // Other majors: always 0.
      {11, 0, 0, 1, kX64, 48, 0},
      {5, 0, VER_SUITE_PERSONAL, 1, kX86, 48, 0},
      {12, 0, 0, 1, kX64, 48, 0},
  };
  for (const Case& c : cases) {
    // The message prints int{c.product} because a uint8_t would be streamed as a character.
    EXPECT_EQ(static_cast<int>(internal::EditionClassFor(c.major, c.minor, c.suite, c.product,
                                                         c.architecture, c.product_info)),
              c.edition)
        << c.major << "." << c.minor << " suite " << c.suite << " product " << int{c.product}
        << " arch " << c.architecture << " info " << c.product_info;
  }
  // The enterprise list in full.
  for (const DWORD info : {4u, 6u, 16u, 27u, 70u, 72u, 84u, 125u, 126u, 129u, 130u, 140u, 141u,
                           188u, 191u}) {
    EXPECT_EQ(internal::EditionClassFor(10, 0, 0, 1, kX64, info), EditionClass::kEnterprise)
        << info;
  }
}

// Fakes of the two system functions, driven by globals the tests set.
struct FakeWow64 {
  BOOL result = TRUE;
  USHORT process_machine = 0;
  USHORT native_machine = 0;
  BOOL wow64 = FALSE;
};
// The system function signatures have no room for a context argument, so the fakes can get their
// answers only from a global. Set it before each call, since it keeps its value from one test to
// the next.
FakeWow64 g_fake;

BOOL WINAPI FakeIsWow64Process2(HANDLE, USHORT* process_machine, USHORT* native_machine) {
  // A failing fake leaves the output arguments alone, so the caller sees just its own initial
  // values.
  if (!g_fake.result) return FALSE;
  *process_machine = g_fake.process_machine;
  *native_machine = g_fake.native_machine;
  return TRUE;
}

BOOL WINAPI FakeIsWow64Process(HANDLE, BOOL* wow64) {
  if (!g_fake.result) return FALSE;
  *wow64 = g_fake.wow64;
  return TRUE;
}

TEST(Wow64StatusTest, FromIsWow64Process2) {
  struct Case {
    USHORT process_machine, native_machine;
    Wow64Status status;
    NativeMachineClass native;
  };
  // The two columns are classified separately: 0x14C gives kX86 with either native machine. 0x8664
  // is kX64 as a native machine but kOtherMachine as a process machine, and 0x200 is not
  // recognised in either place.
  const Case cases[] = {
      {0, 0x8664, Wow64Status::kNotWow64, NativeMachineClass::kX64},
      {0, 0xAA64, Wow64Status::kNotWow64, NativeMachineClass::kArm64},
      {0x14C, 0x8664, Wow64Status::kX86, NativeMachineClass::kX64},
      {0x14C, 0xAA64, Wow64Status::kX86, NativeMachineClass::kArm64},
      {0x1C0, 0xAA64, Wow64Status::kArm32, NativeMachineClass::kArm64},
      {0x1C2, 0xAA64, Wow64Status::kArm32, NativeMachineClass::kArm64},
      {0x1C4, 0xAA64, Wow64Status::kArm32, NativeMachineClass::kArm64},
      {0x8664, 0xAA64, Wow64Status::kOtherMachine, NativeMachineClass::kArm64},
      {0x200, 0x200, Wow64Status::kOtherMachine, NativeMachineClass::kOther},
      {0, 0x14C, Wow64Status::kNotWow64, NativeMachineClass::kOther},
  };
  for (const Case& c : cases) {
    // The last field is FALSE in every row, so if the older function were asked instead, the x86
    // rows would come out as kNotWow64 and fail.
    g_fake = {TRUE, c.process_machine, c.native_machine, FALSE};
    Wow64Status status = Wow64Status::kUnknown;
    NativeMachineClass native = NativeMachineClass::kUnknown;
    // The null process handle is enough here because the fakes ignore it.
    internal::ReadWow64StatusWith(&FakeIsWow64Process2, &FakeIsWow64Process, nullptr, &status,
                                  &native);
    EXPECT_EQ(status, c.status) << std::hex << c.process_machine;
    EXPECT_EQ(native, c.native) << std::hex << c.native_machine;
  }
}

// The steps share status and native, so each one depends on what the step before left in them.
TEST(Wow64StatusTest, FallbacksAndFailures) {
  Wow64Status status = Wow64Status::kUnknown;
  NativeMachineClass native = NativeMachineClass::kUnknown;

  // A failing IsWow64Process2 is final: no fallback, the initial values stay.
  g_fake = {FALSE, 0, 0x8664, FALSE};
  internal::ReadWow64StatusWith(&FakeIsWow64Process2, &FakeIsWow64Process, nullptr, &status,
                                &native);
  EXPECT_EQ(status, Wow64Status::kUnknown);
  EXPECT_EQ(native, NativeMachineClass::kUnknown);

  // Without IsWow64Process2: a WOW64 process is x86 on x64.
  g_fake = {TRUE, 0, 0, TRUE};
  // Nothing is reset before this call: the failed one above left both variables at kUnknown.
  internal::ReadWow64StatusWith(nullptr, &FakeIsWow64Process, nullptr, &status, &native);
  EXPECT_EQ(status, Wow64Status::kX86);
  EXPECT_EQ(native, NativeMachineClass::kX64);

  // A native process: the machine stays unknown.
  status = Wow64Status::kUnknown;
  // Both must be reset, since the previous step stored kX86 and kX64 and this one is expected to
  // leave native untouched.
  native = NativeMachineClass::kUnknown;
  g_fake = {TRUE, 0, 0, FALSE};
  internal::ReadWow64StatusWith(nullptr, &FakeIsWow64Process, nullptr, &status, &native);
  EXPECT_EQ(status, Wow64Status::kNotWow64);
  EXPECT_EQ(native, NativeMachineClass::kUnknown);

  // Only status needs a reset; native is still kUnknown after the previous step.
  status = Wow64Status::kUnknown;
  // The fake would answer TRUE, but its call fails, so the answer must not reach status.
  g_fake = {FALSE, 0, 0, TRUE};
  internal::ReadWow64StatusWith(nullptr, &FakeIsWow64Process, nullptr, &status, &native);
  EXPECT_EQ(status, Wow64Status::kUnknown);
  EXPECT_EQ(native, NativeMachineClass::kUnknown);
}

// Facts of a made-up Windows 10 21H2 machine whose CurrentVersion values
// live in a scratch key.
WindowsSystemFacts MadeUpFacts(const test::ScratchRegistryKey& scratch) {
  WindowsSystemFacts facts;
  facts.version_info.dwOSVersionInfoSize = sizeof(facts.version_info);
  facts.version_info.dwMajorVersion = 10;
  facts.version_info.dwMinorVersion = 0;
  facts.version_info.dwBuildNumber = 19044;
  facts.version_info.wServicePackMajor = 2;
  facts.version_info.wServicePackMinor = 1;
  // The accented letter lies outside ASCII, so the conversion to UTF-8 is tested as well as the
  // copying.
  wcscpy(facts.version_info.szCSDVersion, L"Service Pack \u00e9");
  facts.version_info.wProductType = VER_NT_WORKSTATION;
  facts.product_type = 121;
  facts.system_info.dwNumberOfProcessors = 6;
  // 0x20000 is 131072, twice the 65536 expected of the running system, so a record that used the
  // real value would be noticed.
  facts.system_info.dwAllocationGranularity = 0x20000;
  facts.system_info.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  facts.registry_root = scratch.root();
  // The facts hold a bare pointer and do not own the text, so the scratch key has to outlive them.
  facts.registry_path = scratch.path().c_str();
  // A real process handle is needed, because the WOW64 status is asked from the system even for
  // made-up facts.
  facts.process = ::GetCurrentProcess();
  return facts;
}

TEST(WindowsVersionInfoTest, RecordFromFacts) {
  test::ScratchRegistryKey scratch;
  scratch.SetDword(L"UBR", 2965);
  scratch.SetText(L"DisplayVersion", L"21H2");
  // Differs from DisplayVersion, so the release_id check below proves which of the two wins.
  scratch.SetText(L"ReleaseId", L"2009");
  const WindowsVersionInfo info = WindowsVersionInfo::CreateFromFacts(MadeUpFacts(scratch));
  EXPECT_EQ(info.version(), WindowsVersion::kWin10_21H2);
  EXPECT_EQ(info.major(), 10u);
  EXPECT_EQ(info.minor(), 0u);
  EXPECT_EQ(info.build(), 19044u);
  EXPECT_EQ(info.update_build_revision(), 2965u);
  EXPECT_EQ(info.release_id(), "21H2");
  EXPECT_EQ(info.service_pack_major(), 2u);
  EXPECT_EQ(info.service_pack_minor(), 1u);
  // U+00E9 becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(info.service_pack_text(), "Service Pack \xC3\xA9");
  EXPECT_EQ(info.edition(), EditionClass::kEducation);
  EXPECT_EQ(info.product_type(), 121u);
  EXPECT_EQ(info.processor_count(), 6u);
  EXPECT_EQ(info.allocation_granularity(), 0x20000u);
  // This 64-bit process is never under WOW64.
  EXPECT_EQ(info.wow64_status(), Wow64Status::kNotWow64);
}

TEST(WindowsVersionInfoTest, RegistryFallbacks) {
  struct Case {
    const char* what;
    bool has_ubr_dword;
    const wchar_t* display_version;  // null: absent
    const wchar_t* release_id;       // null: absent
    uint32_t ubr;
    std::string release;
  };
  const Case cases[] = {
      {"empty DisplayVersion falls back", true, L"", L"2009", 1, "2009"},
      {"missing DisplayVersion falls back", true, nullptr, L"1909", 1, "1909"},
      {"both missing", false, nullptr, nullptr, 0, ""},
      {"empty both", false, L"", L"", 0, ""},
      {"non-ASCII release", true, L"\u00fc23", nullptr, 1, "\xC3\xBC" "23"},
  };
  for (const Case& c : cases) {
    // A new key for each row keeps the values of one row from filling in for those missing in the
    // next.
    test::ScratchRegistryKey scratch;
    if (c.has_ubr_dword) scratch.SetDword(L"UBR", 1);
    // A null pointer leaves the value out, while an empty string writes an empty value; the table
    // covers both.
    if (c.display_version) scratch.SetText(L"DisplayVersion", c.display_version);
    if (c.release_id) scratch.SetText(L"ReleaseId", c.release_id);
    const WindowsVersionInfo info = WindowsVersionInfo::CreateFromFacts(MadeUpFacts(scratch));
    EXPECT_EQ(info.update_build_revision(), c.ubr) << c.what;
    EXPECT_EQ(info.release_id(), c.release) << c.what;
  }

  // A UBR of the wrong type reads as absent.
  test::ScratchRegistryKey scratch;
  // The text holds a usable number, but it is not parsed: the DWORD read fails and the revision
  // stays 0.
  scratch.SetText(L"UBR", L"2965");
  EXPECT_EQ(WindowsVersionInfo::CreateFromFacts(MadeUpFacts(scratch)).update_build_revision(),
            0u);

  // A key that does not exist: nothing from the registry, the rest filled.
  WindowsSystemFacts facts = MadeUpFacts(scratch);
  // The path needs a named string, because the facts keep only a pointer to its characters; a
  // temporary would be gone before CreateFromFacts reads it.
  const std::wstring missing = scratch.path() + L"\\missing";
  facts.registry_path = missing.c_str();
  const WindowsVersionInfo info = WindowsVersionInfo::CreateFromFacts(facts);
  EXPECT_EQ(info.update_build_revision(), 0u);
  EXPECT_EQ(info.release_id(), "");
  // The version comes from the numbers in the facts, so the missing key does not affect it.
  EXPECT_EQ(info.version(), WindowsVersion::kWin10_21H2);
  EXPECT_EQ(info.allocation_granularity(), 0x20000u);
}

TEST(WindowsVersionInfoTest, RunningSystemRecordIsMadeOnce) {
  // Made from several threads at once: one record.
  std::vector<const WindowsVersionInfo*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = &WindowsVersionInfo::GetInstance(); });
  }
  // Joining makes the writes of the threads visible here before seen is read.
  for (std::thread& thread : threads) thread.join();
  const WindowsVersionInfo& info = WindowsVersionInfo::GetInstance();
  for (const WindowsVersionInfo* pointer : seen) EXPECT_EQ(pointer, &info);

  // The numbers are whatever this system reports; the record agrees with
  // them and with the system's own answers.
  EXPECT_EQ(info.version(), MajorMinorBuildToVersion(info.major(), info.minor(), info.build()));
  SYSTEM_INFO system = {};
  ::GetNativeSystemInfo(&system);
  EXPECT_EQ(info.allocation_granularity(), system.dwAllocationGranularity);
  // Windows reserves address space in steps of 64 KB, which is this value.
  EXPECT_EQ(info.allocation_granularity(), 65536u);
  EXPECT_EQ(info.processor_count(), system.dwNumberOfProcessors);
  EXPECT_GT(info.processor_count(), 0u);
  EXPECT_EQ(info.wow64_status(), Wow64Status::kNotWow64);
  // For a process outside WOW64 only IsWow64Process2 yields a machine, so this check needs a
  // system that has it.
  EXPECT_NE(info.native_machine(), NativeMachineClass::kUnknown);
}

}  // namespace
}  // namespace base::win
