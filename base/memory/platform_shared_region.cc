/*
 * Creates, adopts, duplicates, narrows and maps sections. A section enters through CreateSection,
 * which sets the handle's rights itself, or through Adopt, which queries the section and probes
 * its write access before accepting the declared mode. Rights are changed and probed by
 * duplicating the handle, so the mode mirrors what the handle can do. MapAt reserves budget before
 * it calls the mapper and gives it back if mapping fails; after a success the reservation is the
 * caller's to release.
 */
#include "base/memory/platform_shared_region.h"

#include <utility>

#include "base/check.h"
#include "base/memory/mapping_budget.h"
#include "base/memory/shared_region_mapper.h"

namespace base {

namespace {

// Handle access: a writable section maps for reading and writing and can be
// queried; a read-only one maps for reading and can be queried.
constexpr DWORD kWritableSectionAccess = SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ;
// The query right is needed as well as the read right: Adopt refuses a handle that QuerySection
// cannot describe.
constexpr DWORD kReadOnlySectionAccess = FILE_MAP_READ | SECTION_QUERY;

constexpr ULONG kSectionImage = 0x1000000;
constexpr ULONG kSectionReserve = 0x4000000;

using NtQuerySectionFunction = LONG(NTAPI*)(HANDLE section, int information_class,
                                            void* information, SIZE_T length,
                                            SIZE_T* result_length);

// A null result is not fatal: QuerySection then reports nothing and Adopt refuses the section.
NtQuerySectionFunction ResolveNtQuerySection() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return nullptr;
  return reinterpret_cast<NtQuerySectionFunction>(::GetProcAddress(ntdll, "NtQuerySection"));
}

std::optional<uint64_t> RoundUpToSectionUnit(uint64_t size) {
  uint64_t rounded;
  if (__builtin_add_overflow(size, PlatformSharedRegion::kSectionSizeUnit - 1, &rounded)) {
    return std::nullopt;
  }
  return rounded & ~(PlatformSharedRegion::kSectionSizeUnit - 1);
}

// A duplicate of `handle` in this process with `access`; empty on failure.
win::ScopedHandle DuplicateWithin(HANDLE handle, DWORD access, DWORD options) {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, handle, process, &copy, access, FALSE, options)) return {};
  return win::ScopedHandle(copy);
}

// A new unnamed section that only this handle's holders can open further:
// its security descriptor carries an empty access list.
win::ScopedHandle CreateSection(uint64_t section_size) {
  SECURITY_DESCRIPTOR descriptor;
  ACL empty_list;
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return {};
  if (!::InitializeAcl(&empty_list, sizeof(empty_list), ACL_REVISION)) return {};
  // A present but empty list grants nobody access, whereas a null list would grant it to everyone.
  if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_list, FALSE)) return {};
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  win::ScopedHandle created(::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes,
                                                 PAGE_READWRITE, 0,
                                                 static_cast<DWORD>(section_size), nullptr));
  if (!created.is_valid()) return {};
  // Read before the duplication and the close below, since either may overwrite the thread's last
  // error.
  const bool already_existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // The creation handle carries wider rights than a region should have, so only this narrowed
  // duplicate leaves the function.
  win::ScopedHandle section = DuplicateWithin(created.get(), kWritableSectionAccess, 0);
  created.Close();
  if (already_existed) return {};
  return section;
}

}  // namespace

PlatformSharedRegion::PlatformSharedRegion(win::ScopedHandle handle, SharedRegionMode mode,
                                           uint64_t size, const RandomToken& guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

PlatformSharedRegion::~PlatformSharedRegion() = default;

PlatformSharedRegion PlatformSharedRegion::Create(SharedRegionMode mode, uint64_t size) {
  // The size is judged before the mode, so a refused size gives the empty region whatever the
  // mode.
  if (size == 0 || size > kMaxCreateSize) return {};
  // The largest accepted size, 0x7FFF0000, is already a multiple of 64 KiB, so the rounded size
  // fits the single DWORD that CreateSection passes on.
  const std::optional<uint64_t> section_size = RoundUpToSectionUnit(size);
  if (!section_size) return {};
  CHECK(mode != SharedRegionMode::kReadOnly) << "a read-only region cannot be created";

  win::ScopedHandle section = CreateSection(*section_size);
  if (!section.is_valid()) return {};
  return PlatformSharedRegion(std::move(section), mode, size, RandomToken::Create());
}

PlatformSharedRegion PlatformSharedRegion::CreateWritable(uint64_t size) {
  return Create(SharedRegionMode::kWritable, size);
}

PlatformSharedRegion PlatformSharedRegion::Adopt(win::ScopedHandle handle, SharedRegionMode mode,
                                                 uint64_t size, const RandomToken& guid) {
  // Every early return below drops `handle`, which closes it.
  if (!handle.is_valid() || size == 0 || size >= kAdoptSizeLimit) return {};

  const std::optional<internal::SectionBasicInformation> info =
      internal::QuerySection(handle.get());
  if (!info) return {};
  // An image section is never shared memory.
  if (info->allocation_attributes & kSectionImage) return {};
  // Views of a section whose pages are only reserved end at the first page
  // its maker did not commit, short of the size the region claims.
  if (info->allocation_attributes & kSectionReserve) return {};

  // The write access must be what the mode says: a sender that declares a
  // writable section read-only (or the reverse) is refused.
  const bool writable = DuplicateWithin(handle.get(), FILE_MAP_WRITE, 0).is_valid();
  // Writable and unsafe modes both expect the probe to succeed, read-only expects it to fail. A
  // writable handle declared read-only gives true against false and is refused.
  if (writable != (mode != SharedRegionMode::kReadOnly)) return {};

  // The size stays the caller's claim and is not compared with info->maximum_size, so a range
  // within it can still fail in the mapper.
  return PlatformSharedRegion(std::move(handle), mode, size, guid);
}

PlatformSharedRegion PlatformSharedRegion::Duplicate() const {
  // The mode is checked before validity, so a writable region whose handle was passed out stops
  // here too.
  CHECK(mode_ != SharedRegionMode::kWritable) << "a writable region cannot be duplicated";
  if (!IsValid()) return {};
  // With DUPLICATE_SAME_ACCESS the system ignores the access argument, hence the 0.
  win::ScopedHandle copy = DuplicateWithin(handle_.get(), 0, DUPLICATE_SAME_ACCESS);
  if (!copy.is_valid()) return {};
  return PlatformSharedRegion(std::move(copy), mode_, size_, guid_);
}

bool PlatformSharedRegion::MakeReadOnly() {
  if (!IsValid()) return false;
  CHECK(mode_ == SharedRegionMode::kWritable) << "only a writable region becomes read-only";
  // From here the region holds no handle, so a failed duplication leaves it invalid instead of
  // still writable. The old handle stays open until the duplicate has been made from it.
  win::ScopedHandle writable = std::move(handle_);
  win::ScopedHandle read_only = DuplicateWithin(writable.get(), kReadOnlySectionAccess, 0);
  writable.Close();
  if (!read_only.is_valid()) return false;
  handle_ = std::move(read_only);
  mode_ = SharedRegionMode::kReadOnly;
  return true;
}

std::optional<std::span<uint8_t>> PlatformSharedRegion::MapAt(uint64_t offset, uint64_t size,
                                                              SharedRegionMapper* mapper) const {
  uint64_t end;
  // The overflow test comes before the comparison because a wrapped end would look small: offset
  // UINT64_MAX with size 2 wraps to 1.
  if (!IsValid() || size == 0 || __builtin_add_overflow(offset, size, &end) || end > size_) {
    return std::nullopt;
  }
  // The budget counts the requested size without the adjustment below, so the caller can release
  // it knowing only that size.
  if (!AcquireMappingReservation(size)) return std::nullopt;

  if (!mapper) mapper = GetDefaultSharedRegionMapper();
  const uint64_t granularity = GetAllocationGranularity();
  // Views must start on a granularity boundary. With 64 KiB granularity, offset 0x10064 gives
  // view_offset 0x10000 and adjustment 0x64, and a request for 10 bytes maps 110.
  const uint64_t view_offset = offset - offset % granularity;
  const uint64_t adjustment = offset - view_offset;
  std::optional<std::span<uint8_t>> view =
      mapper->Map(handle_.get(), mode_ != SharedRegionMode::kReadOnly, view_offset,
                  size + adjustment);
  if (!view) {
    ReleaseMappingReservation(size);
    return std::nullopt;
  }
  if (adjustment != 0) {
    // Taking a subspan past the end is undefined, so the length is checked first. The trimmed span
    // no longer starts at the view's base, which whoever unmaps it must recover.
    CHECK(view->size() >= adjustment) << "a view shorter than its own offset";
    view = view->subspan(adjustment);
  }
  return view;
}

namespace internal {

std::optional<SectionBasicInformation> QuerySection(HANDLE section) {
  // Resolved once, on the first call; a failed lookup is remembered as well.
  static const NtQuerySectionFunction query = ResolveNtQuerySection();
  if (!query) return std::nullopt;
  SectionBasicInformation info = {};
  constexpr int kSectionBasicInformationClass = 0;
  const LONG status = query(section, kSectionBasicInformationClass, &info, sizeof(info), nullptr);
  // Negative NTSTATUS values are warnings and errors, and info is then not to be relied on.
  if (status < 0) return std::nullopt;
  return info;
}

}  // namespace internal

}  // namespace base
