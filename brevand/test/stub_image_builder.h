// Makes test copies of the installer stub image with payload resources of
// the tests' choosing, added with the system's resource-update functions.
//
// Resource names are stored upper-cased by the system, as they are in a
// payload linked in by the resource compiler.

#ifndef BREVAND_TEST_STUB_IMAGE_BUILDER_H_
#define BREVAND_TEST_STUB_IMAGE_BUILDER_H_

#include <windows.h>

#include <string>
#include <vector>

namespace brevand {
namespace test {

class StubImageBuilder {
 public:
  // A resource of type `type` ("B7", "BL", "BN" or any other) named `name`.
  StubImageBuilder& Add(const std::wstring& type, const std::wstring& name,
                        const std::string& bytes);
  // A resource of type `type` with the integer identifier `id`.
  StubImageBuilder& AddWithId(const std::wstring& type, WORD id,
                              const std::string& bytes);
  // The previous-version resource (RT_RCDATA 1) holding `bytes` as given.
  StubImageBuilder& PreviousVersionBytes(const std::string& bytes);
  // The previous-version resource holding `version` and a terminator.
  StubImageBuilder& PreviousVersion(const std::wstring& version);

  // Copies the stub image from beside the tests to `path` and adds the
  // resources. False (with a test failure recorded) when any step fails.
  bool Write(const std::wstring& path) const;

 private:
  struct Entry {
    std::wstring type;
    std::wstring name;
    WORD id = 0;
    bool rcdata = false;
    std::string bytes;
  };
  std::vector<Entry> entries_;
};

// UTF-16 bytes of `text`, with a terminator when `terminate` is true.
std::string Utf16Bytes(const std::wstring& text, bool terminate);

}  // namespace test
}  // namespace brevand

#endif  // BREVAND_TEST_STUB_IMAGE_BUILDER_H_
