// WindowsVersionInfo: what the operating system reports about itself, made
// once per process.
//
//   const auto& os = base::win::WindowsVersionInfo::GetInstance();
//   size_t granularity = os.allocation_granularity();
//
// The record holds the version numbers from GetVersionExW (on a real system
// those the host executable's compatibility manifest allows), the update
// build revision and release name from the registry values "UBR",
// "DisplayVersion" and "ReleaseId" under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion", the service pack, an
// edition class, the WOW64 status of the process, and the processor count
// and allocation granularity of the native system. Missing registry values
// leave the revision 0 and the release name empty.
//
// Making the record also classifies the version: a major version the
// library does not know is logged ("Unsupported version: M.m.b"), reported
// by a dump without crashing (throttled to one a day) with the crash keys
// "WindowsVersion-major", "-minor" and "-build" set meanwhile, and classed
// WindowsVersion::kUnknown.
//
// GetInstance is thread-safe; the record it returns is never changed or
// freed. Records built with Create or CreateFromFacts are plain values.
#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace base::win {

// Releases in order; comparisons between values are meaningful.
enum class WindowsVersion : int {
  kPreXp = 0,
  kXp = 1,
  kServer2003 = 2,
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,
  kWin10 = 7,         // builds below 10586
  kWin10_1511 = 8,    // 10586
  kWin10_1607 = 9,    // 14393
  kWin10_1703 = 10,   // 15063
  kWin10_1709 = 11,   // 16299
  kWin10_1803 = 12,   // 17134
  kWin10_1809 = 13,   // 17763
  kWin10_1903 = 14,   // 18362
  kWin10_1909 = 15,   // 18363
  kWin10_2004 = 16,   // 19041
  kWin10_20H2 = 17,   // 19042
  kWin10_21H1 = 18,   // 19043
  kWin10_21H2 = 19,   // 19044
  kWin10_22H2 = 20,   // 19045
  kServer2022 = 21,   // 20348
  kWin11 = 22,        // 22000, or major version 11
  kWin11_22H2 = 23,   // 22621
  kWin11_23H2 = 24,   // above 22630
  kUnknown = 25,
};

enum class EditionClass : int {
  kOther = 0,
  kClient = 1,
  kServer = 2,
  kEnterprise = 3,
  kEducation = 4,
  kProWorkstation = 5,
};

// How this process runs under WOW64.
enum class Wow64Status : int {
  kNotWow64 = 0,
  kX86 = 1,
  kArm32 = 2,
  kOtherMachine = 3,
  kUnknown = 4,
};

// The native machine of the system.
enum class NativeMachineClass : int {
  kArm64 = 0,
  kX64 = 1,
  kOther = 2,
  kUnknown = 3,
};

// Classifies a version; reports a major version it does not know (see the
// header comment) and returns kUnknown for it.
WindowsVersion MajorMinorBuildToVersion(uint32_t major, uint32_t minor, uint32_t build);

// The raw facts a record is made from. ReadSystemFacts reads them from the
// running system; tests make their own.
struct WindowsSystemFacts {
  OSVERSIONINFOEXW version_info = {};  // from GetVersionExW
  DWORD product_type = 0;              // from GetProductInfo
  SYSTEM_INFO system_info = {};        // from GetNativeSystemInfo
  // Where "UBR", "DisplayVersion" and "ReleaseId" are read.
  HKEY registry_root = HKEY_LOCAL_MACHINE;
  const wchar_t* registry_path = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // The process whose WOW64 status is read.
  HANDLE process = nullptr;
};

class WindowsVersionInfo {
 public:
  // The process's record, made on first call.
  static const WindowsVersionInfo& GetInstance();

  // A new record of the running system.
  static WindowsVersionInfo Create();
  static WindowsVersionInfo CreateFromFacts(const WindowsSystemFacts& facts);
  static WindowsSystemFacts ReadSystemFacts();

  // Fills the WOW64 fields of `record` for `process`: through
  // IsWow64Process2 when kernel32 has it, else IsWow64Process; a failing
  // call leaves kUnknown in both.
  static void ReadWow64Status(WindowsVersionInfo* record, HANDLE process);

  WindowsVersion version() const { return version_; }
  uint32_t major() const { return major_; }
  uint32_t minor() const { return minor_; }
  uint32_t build() const { return build_; }
  uint32_t update_build_revision() const { return update_build_revision_; }
  EditionClass edition() const { return edition_; }
  uint32_t service_pack_major() const { return service_pack_major_; }
  uint32_t service_pack_minor() const { return service_pack_minor_; }
  // UTF-8.
  const std::string& release_id() const { return release_id_; }
  const std::string& service_pack_text() const { return service_pack_text_; }
  uint32_t processor_count() const { return processor_count_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }
  Wow64Status wow64_status() const { return wow64_status_; }
  NativeMachineClass native_machine() const { return native_machine_; }
  uint32_t product_type() const { return product_type_; }

 private:
  WindowsVersionInfo() = default;

  WindowsVersion version_ = WindowsVersion::kPreXp;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t build_ = 0;
  uint32_t update_build_revision_ = 0;
  EditionClass edition_ = EditionClass::kOther;
  uint32_t service_pack_major_ = 0;
  uint32_t service_pack_minor_ = 0;
  std::string release_id_;
  std::string service_pack_text_;
  uint32_t processor_count_ = 0;
  uint64_t allocation_granularity_ = 0;
  Wow64Status wow64_status_ = Wow64Status::kUnknown;
  NativeMachineClass native_machine_ = NativeMachineClass::kUnknown;
  uint32_t product_type_ = 0;
};

namespace internal {

// The edition class of a version, its suite mask and product type (from the
// version information), the processor architecture and the product type of
// GetProductInfo.
EditionClass EditionClassFor(uint32_t major, uint32_t minor, uint16_t suite_mask,
                             uint8_t version_product_type, uint16_t processor_architecture,
                             DWORD product_info_type);

Wow64Status Wow64StatusForProcessMachine(USHORT process_machine);
NativeMachineClass NativeMachineClassFor(USHORT native_machine);

using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE process, USHORT* process_machine,
                                              USHORT* native_machine);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE process, BOOL* wow64);

// The WOW64 reading with the two system functions given; `process2` may be
// null (a system without it).
void ReadWow64StatusWith(IsWow64Process2Function process2, IsWow64ProcessFunction process,
                         HANDLE handle, Wow64Status* status, NativeMachineClass* native);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_WINDOWS_VERSION_H_
