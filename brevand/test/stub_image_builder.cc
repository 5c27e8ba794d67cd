/*
 * Collects resources in memory, then writes them in one batch into a copy of brevand.exe. The
 * adding calls append to entries_ and return the builder, so they chain; the disk is not touched
 * until Write. Write leaves the entries alone and starts from a fresh copy, so one builder can
 * make several images.
 */
#include "brevand/test/stub_image_builder.h"

#include "brevand/test/test_files.h"
#include "gtest/gtest.h"

namespace brevand {
namespace test {

StubImageBuilder& StubImageBuilder::Add(const std::wstring& type,
                                        const std::wstring& name,
                                        const std::string& bytes) {
  Entry entry;
  entry.type = type;
  entry.name = name;
  entry.bytes = bytes;
  entries_.push_back(entry);
  return *this;
}

StubImageBuilder& StubImageBuilder::AddWithId(const std::wstring& type, WORD id,
                                              const std::string& bytes) {
  // `id` must not be 0: Write takes 0 to mean that the entry goes by its name.
  Entry entry;
  entry.type = type;
  entry.id = id;
  entry.bytes = bytes;
  entries_.push_back(entry);
  return *this;
}

StubImageBuilder& StubImageBuilder::PreviousVersionBytes(
    const std::string& bytes) {
  Entry entry;
  entry.rcdata = true;
  entry.id = 1;
  entry.bytes = bytes;
  entries_.push_back(entry);
  return *this;
}

StubImageBuilder& StubImageBuilder::PreviousVersion(
    const std::wstring& version) {
  return PreviousVersionBytes(Utf16Bytes(version, true));
}

bool StubImageBuilder::Write(const std::wstring& path) const {
  const std::wstring source = TestDirectory() + L"brevand.exe";
  if (!CopyFileW(source.c_str(), path.c_str(), FALSE)) {
    ADD_FAILURE() << "cannot copy " << Narrow(source) << " to " << Narrow(path)
                  << ": " << GetLastError();
    return false;
  }
  if (entries_.empty()) return true;
  // FALSE keeps the resources the image already has; the entries are added to them.
  HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  if (!update) {
    ADD_FAILURE() << "BeginUpdateResourceW: " << GetLastError();
    return false;
  }
  for (const Entry& entry : entries_) {
    // RT_RCDATA and MAKEINTRESOURCEW pack an integer into a pointer, which a std::wstring cannot
    // hold, hence the separate `rcdata` and `id` fields.
    const wchar_t* type =
        entry.rcdata ? RT_RCDATA : entry.type.c_str();
    const wchar_t* name =
        entry.id != 0 ? MAKEINTRESOURCEW(entry.id) : entry.name.c_str();
    if (!UpdateResourceW(update, type, name,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                         const_cast<char*>(entry.bytes.data()),
                         static_cast<DWORD>(entry.bytes.size()))) {
      ADD_FAILURE() << "UpdateResourceW: " << GetLastError();
      // TRUE discards the whole batch; the copied file stays at `path`.
      EndUpdateResourceW(update, TRUE);
      return false;
    }
  }
  if (!EndUpdateResourceW(update, FALSE)) {
    ADD_FAILURE() << "EndUpdateResourceW: " << GetLastError();
    return false;
  }
  return true;
}

std::string Utf16Bytes(const std::wstring& text, bool terminate) {
  std::string bytes(reinterpret_cast<const char*>(text.data()),
                    text.size() * sizeof(wchar_t));
  // One UTF-16 unit is two bytes: "1.2" with its terminator gives 8 bytes.
  if (terminate) bytes.append(2, '\0');
  return bytes;
}

}  // namespace test
}  // namespace brevand
