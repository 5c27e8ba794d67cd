// Core's shared buffer, mapping and wrapping entries: through the API table
// of a host that loads the built DLL, and inside this process where a limit
// has to be lowered to be reached or a state read that the API hides.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory/mapping_budget.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"
#include "vyro/core/configuration.h"
#include "vyro/core/core.h"
#include "vyro/core/shared_buffer_dispatcher.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {
namespace {

TEST(CoreBuffersTest, TheHostCasesPass) {
  for (const wchar_t* name : {L"create-and-info", L"duplicate-matrix", L"map-and-unmap",
                              L"wrap-and-unwrap-regions", L"wrap-and-unwrap-handles"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    const base::test::ChildResult child = base::test::RunFixture(L"vyro_buffer_host_fixture", name);
    ASSERT_TRUE(child.started) << child.output;
    EXPECT_EQ(child.exit_code, 0u) << child.output;
    EXPECT_EQ(child.output.find("FAILED"), std::string::npos) << child.output;
  }
}

// A Core of this process's own; like every Core it is never destroyed.
Core* TestCore() {
  static Core* core = new Core;
  return core;
}

class ScopedMappingLimit {
 public:
  explicit ScopedMappingLimit(uint64_t limit) : saved_(GetConfiguration()) {
    VyroConfiguration lowered = saved_;
    lowered.max_mapping_count = limit;
    SetConfiguration(lowered);
  }
  ~ScopedMappingLimit() { SetConfiguration(saved_); }

 private:
  const VyroConfiguration saved_;
};

// The live-mapping limit (a million, out of reach of the views one process
// can have under some systems) lowered to three.
TEST(CoreBuffersTest, TheMappingLimitCountsLiveMappings) {
  Core* core = TestCore();
  ScopedMappingLimit limit(3);
  VyroHandle buffer = 0;
  ASSERT_EQ(core->CreateSharedBuffer(65536, nullptr, &buffer), kVyroResultOk);
  std::vector<void*> addresses;
  for (int i = 0; i < 3; ++i) {
    void* address = nullptr;
    ASSERT_EQ(core->MapBuffer(buffer, 0, 65536, nullptr, &address), kVyroResultOk);
    addresses.push_back(address);
  }
  const uint64_t mapped = base::ProcessMappingBudget().total();
  void* refused = nullptr;
  EXPECT_EQ(core->MapBuffer(buffer, 0, 65536, nullptr, &refused), kVyroResultResourceExhausted);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(base::ProcessMappingBudget().total(), mapped) << "the refused view was unmapped";

  EXPECT_EQ(core->UnmapBuffer(addresses[1]), kVyroResultOk);
  EXPECT_EQ(core->UnmapBuffer(addresses[1]), kVyroResultInvalidArgument);
  void* address = nullptr;
  EXPECT_EQ(core->MapBuffer(buffer, 0, 65536, nullptr, &address), kVyroResultOk);
  addresses[1] = address;
  EXPECT_EQ(core->MapBuffer(buffer, 0, 65536, nullptr, &refused), kVyroResultResourceExhausted);

  // Closing the buffer leaves its mappings live, and counted.
  EXPECT_EQ(core->Close(buffer), kVyroResultOk);
  VyroHandle other = 0;
  ASSERT_EQ(core->CreateSharedBuffer(4096, nullptr, &other), kVyroResultOk);
  EXPECT_EQ(core->MapBuffer(other, 0, 4096, nullptr, &refused), kVyroResultResourceExhausted);
  for (void* each : addresses) EXPECT_EQ(core->UnmapBuffer(each), kVyroResultOk);
  EXPECT_EQ(core->MapBuffer(other, 0, 4096, nullptr, &address), kVyroResultOk);
  EXPECT_EQ(core->UnmapBuffer(address), kVyroResultOk);
  EXPECT_EQ(core->Close(other), kVyroResultOk);
}

// The 16 identity bytes are the identity's two halves, high half first,
// each a little-endian u64, both into the library and out of it.
TEST(CoreBuffersTest, TheIdentityBytesAreHighHalfFirst) {
  Core* core = TestCore();
  VyroHandle buffer = 0;
  ASSERT_EQ(core->CreateSharedBuffer(4096, nullptr, &buffer), kVyroResultOk);
  VyroPlatformHandle section = {sizeof(section), 0, 0};
  uint32_t num_handles = 1;
  uint64_t num_bytes = 0;
  uint8_t guid[16];
  uint32_t mode = 9;
  ASSERT_EQ(core->UnwrapSharedMemoryRegion(buffer, nullptr, &section, &num_handles, &num_bytes,
                                           guid, &mode),
            kVyroResultOk);

  uint8_t chosen[16];
  for (int i = 0; i < 16; ++i) chosen[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(core->WrapSharedMemoryRegion(&section, 1, num_bytes, chosen, mode, nullptr, &buffer),
            kVyroResultOk);
  // The identity inside, as a message would carry it.
  base::RefPtr<Dispatcher> dispatcher = core->GetDispatcher(buffer);
  ASSERT_NE(dispatcher, nullptr);
  ASSERT_TRUE(dispatcher->BeginTransit());
  uint8_t state[kSerializedSharedBufferSize];
  PlatformHandle carried;
  ASSERT_TRUE(dispatcher->EndSerialize(state, nullptr, &carried));
  dispatcher->CancelTransit();
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, state + kSerializedSharedBufferGuidHighOffset, 8);
  std::memcpy(&low, state + kSerializedSharedBufferGuidLowOffset, 8);
  EXPECT_EQ(high, 0x0807060504030201ull);
  EXPECT_EQ(low, 0x100F0E0D0C0B0A09ull);

  uint8_t back[16] = {};
  ASSERT_EQ(core->UnwrapSharedMemoryRegion(buffer, nullptr, &section, &num_handles, &num_bytes,
                                           back, &mode),
            kVyroResultOk);
  EXPECT_EQ(std::memcmp(back, chosen, 16), 0);
  ::CloseHandle(
      reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(section.value))));
}

}  // namespace
}  // namespace vyro::core
