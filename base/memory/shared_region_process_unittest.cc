// Regions handed to another process, which adopts them as a receiver of
// regions from a peer does.
#include <windows.h>

#include <cstring>
#include <string>

#include "base/memory/read_only_shared_region.h"
#include "base/memory/writable_shared_region.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// An inheritable copy of `section` for the child, closed at the end.
class InheritableCopy {
 public:
  explicit InheritableCopy(HANDLE section) {
    ::DuplicateHandle(::GetCurrentProcess(), section, ::GetCurrentProcess(), &copy_, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
  }
  ~InheritableCopy() {
    if (copy_) ::CloseHandle(copy_);
  }
  InheritableCopy(const InheritableCopy&) = delete;
  InheritableCopy& operator=(const InheritableCopy&) = delete;
  HANDLE get() const { return copy_; }

 private:
  HANDLE copy_ = nullptr;
};

test::ChildResult AdoptInChild(HANDLE section, SharedRegionMode declared, uint64_t size,
                               const RandomToken& guid) {
  InheritableCopy copy(section);
  EXPECT_NE(copy.get(), nullptr);
  wchar_t arguments[200];
  swprintf(arguments, 200, L"%llx %x %llx %llx %llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(copy.get())),
           static_cast<int>(declared), static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(guid.high()),
           static_cast<unsigned long long>(guid.low()));
  test::ChildResult result = test::RunFixture(L"shared_region_fixture", arguments);
  std::erase(result.output, '\r');  // the child's standard output is in text mode
  return result;
}

TEST(SharedRegionProcessTest, PeerWritesAWritableRegionAndReadsAReadOnlyOne) {
  WritableSharedRegion region = WritableSharedRegion::Create(1000);
  WritableSharedMapping mapping = region.Map();
  ASSERT_TRUE(mapping.IsValid());
  std::strcpy(static_cast<char*>(mapping.memory()), "hello peer");

  test::ChildResult child = AdoptInChild(region.GetPlatformRegion().GetHandle(),
                                         SharedRegionMode::kWritable, 1000, region.GetGuid());
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output, "guid " + region.GetGuid().ToString() + "\nread hello peer\n");
  EXPECT_STREQ(static_cast<char*>(mapping.memory()) + 256, "reply from the peer");

  ReadOnlySharedRegion read_only = WritableSharedRegion::ConvertToReadOnly(std::move(region));
  ASSERT_TRUE(read_only.IsValid());
  child = AdoptInChild(read_only.GetPlatformRegion().GetHandle(), SharedRegionMode::kReadOnly,
                       1000, read_only.GetGuid());
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output, "guid " + read_only.GetGuid().ToString() + "\nread hello peer\n");
}

TEST(SharedRegionProcessTest, PeerRefusesAModeThatLiesWithoutStopping) {
  WritableSharedRegion region = WritableSharedRegion::Create(1000);
  const RandomToken guid = region.GetGuid();
  // A writable section declared read-only would leave the sender a way to
  // change what the receiver believes fixed; a read-only one declared
  // writable cannot be mapped as promised.
  test::ChildResult child = AdoptInChild(region.GetPlatformRegion().GetHandle(),
                                         SharedRegionMode::kReadOnly, 1000, guid);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output, "refused\n");

  ReadOnlySharedRegion read_only = WritableSharedRegion::ConvertToReadOnly(std::move(region));
  child = AdoptInChild(read_only.GetPlatformRegion().GetHandle(), SharedRegionMode::kUnsafe,
                       1000, guid);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(child.output, "refused\n");
}

}  // namespace
}  // namespace base
