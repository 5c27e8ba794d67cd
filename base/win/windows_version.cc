/*
 * Turns raw facts about the operating system into one WindowsVersionInfo record. ReadSystemFacts
 * asks the system, and CreateFromFacts reads the registry key named in the facts and classifies
 * the numbers, so made-up facts take the same path as real ones. The WOW64 reading is the
 * exception: the facts supply just the process handle, and the answer comes from the live system.
 * GetInstance runs this chain on first use and keeps the result, while each Create call runs it
 * again.
 */
#include "base/win/windows_version.h"

#include <cwchar>

#include "base/debug/crash_keys.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/strings/wide_chars.h"
#include "base/time/time_span.h"
#include "base/win/registry.h"

namespace base::win {

namespace {

// The file and line the log line about an unknown version reports, fixed
// like its dump's FIXED_LOCATION below: not where the logging call sits.
constexpr char kUnsupportedVersionLogFile[] = "..\\..\\base\\win\\windows_version.cc";
constexpr int kUnsupportedVersionLogLine = 438;

// The size is 20 bytes for five DWORDs, 256 for the 128-character service pack text and 8 for the
// three WORDs and two BYTEs. GetVersionExW is told this size to select the extended record.
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "the extended version record");

// The first build of each Windows 10 release, in order.
struct BuildThreshold {
  uint32_t first_build;
  WindowsVersion version;
};
// The entries must stay in ascending order, because the search stops at the first threshold above
// the build. The 0 entry catches builds below 10586.
constexpr BuildThreshold kWindows10Builds[] = {
    {0, WindowsVersion::kWin10},
    {10586, WindowsVersion::kWin10_1511},
    {14393, WindowsVersion::kWin10_1607},
    {15063, WindowsVersion::kWin10_1703},
    {16299, WindowsVersion::kWin10_1709},
    {17134, WindowsVersion::kWin10_1803},
    {17763, WindowsVersion::kWin10_1809},
    {18362, WindowsVersion::kWin10_1903},
    {18363, WindowsVersion::kWin10_1909},
    {19041, WindowsVersion::kWin10_2004},
    {19042, WindowsVersion::kWin10_20H2},
    {19043, WindowsVersion::kWin10_21H1},
    {19044, WindowsVersion::kWin10_21H2},
    {19045, WindowsVersion::kWin10_22H2},
    {20348, WindowsVersion::kServer2022},
    {22000, WindowsVersion::kWin11},
    {22621, WindowsVersion::kWin11_22H2},
    {22631, WindowsVersion::kWin11_23H2},
};

// Keeps the last entry whose first build is not above the given one. For 19044 the loop stops at
// 19045 and returns kWin10_21H2; 26100 passes the whole table and returns kWin11_23H2.
WindowsVersion Windows10BuildToVersion(uint32_t build) {
  WindowsVersion version = WindowsVersion::kWin10;
  for (const BuildThreshold& threshold : kWindows10Builds) {
    if (build < threshold.first_build) break;
    version = threshold.version;
  }
  return version;
}

// The log level decides only about the log line; the crash keys and the dump request follow in
// either case.
WindowsVersion ReportUnsupportedVersion(uint32_t major, uint32_t minor, uint32_t build) {
  if (ShouldEmitLogMessage(LOGGING_ERROR)) {
    LogMessage(kUnsupportedVersionLogFile, kUnsupportedVersionLogLine, LOGGING_ERROR).stream()
        << "Unsupported version: " << major << "." << minor << "." << build;
  }
  {
    // The object needs a name: a temporary would clear the keys at the end of its own statement,
    // before the dump is made. The block ends their life right after it.
    const ScopedCrashKeys keys({{CrashKeyId::kWindowsVersionMajor, UintToString(major)},
                                {CrashKeyId::kWindowsVersionMinor, UintToString(minor)},
                                {CrashKeyId::kWindowsVersionBuild, UintToString(build)}});
    DumpWithoutCrashing(FIXED_LOCATION("MajorMinorBuildToVersion",
                                       "..\\..\\base\\win\\windows_version.cc", 444),
                        TimeSpan::FromDays(1));
  }
  return WindowsVersion::kUnknown;
}

// GetNativeSystemInfo, asked once per process.
const SYSTEM_INFO& NativeSystemInfo() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the lambda to finish.
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO result = {};
    ::GetNativeSystemInfo(&result);
    return result;
  }();
  return info;
}

// IsWow64Process2 from kernel32, looked up once per process; null where the
// system lacks it.
internal::IsWow64Process2Function LookUpIsWow64Process2() {
  // A null result is kept too, so a system without the function is not searched again.
  static const internal::IsWow64Process2Function function = [] {
    // GetModuleHandleW adds no reference, so there is nothing to release; kernel32 stays loaded
    // for the life of the process.
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return internal::IsWow64Process2Function{nullptr};
    return reinterpret_cast<internal::IsWow64Process2Function>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "IsWow64Process2")));
  }();
  return function;
}

std::string WideToUtf8(const std::wstring& text) {
  return ConvertUtf16ToUtf8(AsUtf16View(text));
}

}  // namespace

// The minor number matters only for majors 5 and 6, and the build only for major 10. Majors 7, 8,
// 9 and those above 11 reach the default branch, which has the side effects of a report.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build) {
  switch (major) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return WindowsVersion::kPreXp;
    case 5:
      if (minor == 0) return WindowsVersion::kPreXp;
      if (minor == 1) return WindowsVersion::kXp;
      // Minor 2 and anything higher end here, so 5.7 is classed like 5.2.
      return WindowsVersion::kServer2003;
    case 6:
      if (minor == 0) return WindowsVersion::kVista;
      if (minor == 1) return WindowsVersion::kWin7;
      if (minor == 2) return WindowsVersion::kWin8;
      // Minor 3 and above share this value.
      return WindowsVersion::kWin8_1;
    case 10:
      return Windows10BuildToVersion(build);
    case 11:
      return WindowsVersion::kWin11;
    default:
      return ReportUnsupportedVersion(major, minor, build);
  }
}

namespace internal {

// The version decides which inputs count: 5.1 looks at the suite mask alone, 5.2 at the product
// type, architecture and suite mask, and majors 6 and 10 at the GetProductInfo value alone.
EditionClass EditionClassFor(uint32_t major, uint32_t minor, uint16_t suite_mask,
                             uint8_t version_product_type, uint16_t processor_architecture,
                             DWORD product_info_type) {
  if (major == 5 && minor == 1) {
    return (suite_mask & VER_SUITE_PERSONAL) ? EditionClass::kClient
                                             : EditionClass::kOther;
  }
  if (major == 5 && minor == 2) {
    // This test comes before the suite mask, so an AMD64 workstation is kClient even with bit
    // 0x8000 set.
    if (version_product_type == VER_NT_WORKSTATION &&
        processor_architecture == PROCESSOR_ARCHITECTURE_AMD64) {
      return EditionClass::kClient;
    }
    return (suite_mask & 0x8000) ? EditionClass::kOther : EditionClass::kServer;
  }
  if (major != 6 && major != 10) return EditionClass::kOther;
  // A value of 0, which ReadSystemFacts leaves when GetProductInfo fails, falls through to kOther.
  switch (product_info_type) {
    case 1:
    case 48:
      return EditionClass::kClient;
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 17:
    case 18:
    case 25:
      return EditionClass::kServer;
    case 4:
    case 6:
    case 16:
    case 27:
    case 70:
    case 72:
    case 84:
    case 125:
    case 126:
    case 129:
    case 130:
    case 140:
    case 141:
    case 188:
    case 191:
      return EditionClass::kEnterprise;
    case 121:
    case 122:
      return EditionClass::kEducation;
    case 164:
    case 165:
      return EditionClass::kProWorkstation;
    default:
      return EditionClass::kOther;
  }
}

// IsWow64Process2 reports the unknown machine for a process that does not run under WOW64, so that
// value is an answer and not an error.
Wow64Status Wow64StatusForProcessMachine(USHORT process_machine) {
  switch (process_machine) {
    case IMAGE_FILE_MACHINE_UNKNOWN:
      return Wow64Status::kNotWow64;
    case IMAGE_FILE_MACHINE_I386:
      return Wow64Status::kX86;
    case 0x1C0:  // ARM
    case 0x1C2:  // Thumb
    case 0x1C4:  // ARMv7 (Thumb-2)
      return Wow64Status::kArm32;
    default:
      return Wow64Status::kOtherMachine;
  }
}

NativeMachineClass NativeMachineClassFor(USHORT native_machine) {
  switch (native_machine) {
    case 0xAA64:
      return NativeMachineClass::kArm64;
    case IMAGE_FILE_MACHINE_AMD64:
      return NativeMachineClass::kX64;
    default:
      return NativeMachineClass::kOther;
  }
}

// The outputs are written only after a successful call, so the caller must give them their
// "unknown" values first.
void ReadWow64StatusWith(IsWow64Process2Function process2, IsWow64ProcessFunction process,
                         HANDLE handle, Wow64Status* status, NativeMachineClass* native) {
  if (process2) {
    USHORT process_machine = 0;
    USHORT native_machine = 0;
    // A failure here returns without trying the older function.
    if (!process2(handle, &process_machine, &native_machine)) return;
    *status = Wow64StatusForProcessMachine(process_machine);
    *native = NativeMachineClassFor(native_machine);
    return;
  }
  BOOL wow64 = FALSE;
  if (!process || !process(handle, &wow64)) return;
  // The older function answers only yes or no. Yes is taken as x86 on x64; no says nothing about
  // the machine, so *native keeps its value.
  if (wow64) {
    *status = Wow64Status::kX86;
    *native = NativeMachineClass::kX64;
  } else {
    *status = Wow64Status::kNotWow64;
  }
}

}  // namespace internal

// static
const WindowsVersionInfo& WindowsVersionInfo::GetInstance() {
  // The record is allocated and never deleted, so references to it stay usable while other static
  // objects are destroyed at exit.
  static const WindowsVersionInfo* const instance = new WindowsVersionInfo(Create());
  return *instance;
}

// static
WindowsSystemFacts WindowsVersionInfo::ReadSystemFacts() {
  WindowsSystemFacts facts;
  // GetVersionExW reads this field to learn which record it was given, so it must be set before
  // the call.
  facts.version_info.dwOSVersionInfoSize = sizeof(facts.version_info);
  ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&facts.version_info));
  DWORD product_type = 0;
  if (!::GetProductInfo(facts.version_info.dwMajorVersion, facts.version_info.dwMinorVersion,
                        0, 0, &product_type)) {
    product_type = 0;
  }
  facts.product_type = product_type;
  facts.system_info = NativeSystemInfo();
  // This is a pseudo handle that needs no closing.
  facts.process = ::GetCurrentProcess();
  return facts;
}

// static
WindowsVersionInfo WindowsVersionInfo::Create() { return CreateFromFacts(ReadSystemFacts()); }

// static
WindowsVersionInfo WindowsVersionInfo::CreateFromFacts(const WindowsSystemFacts& facts) {
  const OSVERSIONINFOEXW& version_info = facts.version_info;
  WindowsVersionInfo record;
  record.major_ = version_info.dwMajorVersion;
  record.minor_ = version_info.dwMinorVersion;
  record.build_ = version_info.dwBuildNumber;
  record.product_type_ = facts.product_type;

  RegistryKey key;
  // If the key cannot be opened, the revision stays 0 and the release name empty, and the rest of
  // the record is still filled.
  if (key.Open(facts.registry_root, facts.registry_path, KEY_QUERY_VALUE) == ERROR_SUCCESS) {
    DWORD revision = 0;
    if (key.ReadValueDW(L"UBR", &revision) == ERROR_SUCCESS) {
      record.update_build_revision_ = revision;
    }
    std::wstring release;
    key.ReadValue(L"DisplayVersion", &release);
    // A missing and an empty DisplayVersion are treated alike: both leave the string empty and
    // lead to ReleaseId.
    if (release.empty()) key.ReadValue(L"ReleaseId", &release);
    record.release_id_ = WideToUtf8(release);
    key.Close();
  }

  // For an unknown major this call logs and may dump, so building a record is not free of side
  // effects.
  record.version_ = MajorMinorBuildToVersion(record.major_, record.minor_, record.build_);
  ReadWow64Status(&record, facts.process);
  record.service_pack_major_ = version_info.wServicePackMajor;
  record.service_pack_minor_ = version_info.wServicePackMinor;
  const wchar_t* csd = version_info.szCSDVersion;
  // wcsnlen stops at the end of the array, so a text that fills it without a terminator is not
  // read past.
  record.service_pack_text_ =
      WideToUtf8(std::wstring(csd, ::wcsnlen(csd, std::size(version_info.szCSDVersion))));
  record.processor_count_ = facts.system_info.dwNumberOfProcessors;
  record.allocation_granularity_ = facts.system_info.dwAllocationGranularity;
  record.edition_ = internal::EditionClassFor(
      record.major_, record.minor_, version_info.wSuiteMask, version_info.wProductType,
      facts.system_info.wProcessorArchitecture, facts.product_type);
  return record;
}

// static
void WindowsVersionInfo::ReadWow64Status(WindowsVersionInfo* record, HANDLE process) {
  internal::ReadWow64StatusWith(LookUpIsWow64Process2(), &::IsWow64Process, process,
                                &record->wow64_status_, &record->native_machine_);
}

}  // namespace base::win
