#include "vyro/core/core.h"

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/writable_shared_region.h"
#include "gtest/gtest.h"
#include "vyro/core/buffer_mapping.h"
#include "vyro/core/configuration.h"

namespace vyro::core {
namespace {

// What the host's default error handler received.
std::vector<std::string>& ReportedErrors() {
  static std::vector<std::string> errors;
  return errors;
}

// The handler gets no context argument, so what it records has to go to static storage.
void RecordError(const VyroProcessErrorDetails* details) {
  ASSERT_EQ(details->struct_size, sizeof(VyroProcessErrorDetails));
  EXPECT_EQ(details->flags, 0u);
  // Copies by length, so a text with a zero byte inside arrives whole.
  ReportedErrors().emplace_back(details->error_message, details->error_message_length);
}

TEST(CoreTest, TheDefaultErrorHandlerReceivesEachTextWithItsLength) {
  Core* core = new Core;  // never destroyed, as in the library
  ReportedErrors().clear();
  EXPECT_TRUE(core->GetDefaultProcessErrorCallback().is_null());
  ASSERT_EQ(core->SetDefaultProcessErrorHandler(&RecordError, nullptr), kVyroResultOk);
  const ProcessErrorCallback callback = core->GetDefaultProcessErrorCallback();
  ASSERT_FALSE(callback.is_null());
  callback.Run("bad message");
  // The explicit 9 counts 4 letters, the zero byte and 4 more letters; built from the literal
  // alone, the string would stop after 4.
  callback.Run(std::string("with\0zero", 9));
  EXPECT_EQ(ReportedErrors(), (std::vector<std::string>{"bad message", {"with\0zero", 9}}));

  // A copy taken before the handler is cleared still reaches it.
  ASSERT_EQ(core->SetDefaultProcessErrorHandler(nullptr, nullptr), kVyroResultOk);
  EXPECT_TRUE(core->GetDefaultProcessErrorCallback().is_null());
  callback.Run("late");
  EXPECT_EQ(ReportedErrors().size(), 3u);
}

// A shared buffer stand-in: maps a fresh region of its own each time.
class MappableDispatcher : public Dispatcher {
 public:
  DispatcherType GetType() const override { return DispatcherType::kSharedBuffer; }
  VyroResult Close() override { return kVyroResultOk; }
  // The region goes out of scope on return, so the mapping alone has to keep the memory usable.
  VyroResult MapBuffer(uint64_t, uint64_t num_bytes,
                       std::unique_ptr<BufferMapping>* mapping) override {
    base::WritableSharedRegion region = base::WritableSharedRegion::Create(num_bytes);
    *mapping = std::make_unique<BufferMapping>(region.Map());
    return (*mapping)->IsValid() ? kVyroResultOk : kVyroResultUnknown;
  }

 private:
  ~MappableDispatcher() override = default;
};

class CoreMappingTest : public testing::Test {
 protected:
  // Lowers the limit to two live mappings; the destructor puts the saved configuration back, or
  // later tests would run under the low limit.
  CoreMappingTest() : saved_(GetConfiguration()) {
    VyroConfiguration configuration = saved_;
    configuration.max_mapping_count = 2;
    SetConfiguration(configuration);
  }
  ~CoreMappingTest() override { SetConfiguration(saved_); }

  const VyroConfiguration saved_;
};

TEST_F(CoreMappingTest, MappingsLiveUntilUnmappedAndStopAtTheConfiguredCount) {
  Core* core = new Core;
  const VyroHandle buffer = core->AddDispatcher(base::MakeRefCounted<MappableDispatcher>());
  void* first = nullptr;
  void* second = nullptr;
  // A non-null start value, so that an untouched output can be told from one set to null.
  void* third = &first;
  ASSERT_EQ(core->MapBuffer(buffer, 0, 64, nullptr, &first), kVyroResultOk);
  ASSERT_EQ(core->MapBuffer(buffer, 0, 64, nullptr, &second), kVyroResultOk);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  static_cast<char*>(first)[63] = 1;  // mapped and writable

  EXPECT_EQ(core->MapBuffer(buffer, 0, 64, nullptr, &third), kVyroResultResourceExhausted);
  EXPECT_EQ(third, &first) << "a refused mapping writes no address";

  // Closing the buffer leaves its mappings alone.
  EXPECT_EQ(core->Close(buffer), kVyroResultOk);
  // This write would fault if Close had unmapped the view.
  static_cast<char*>(second)[0] = 1;

  EXPECT_EQ(core->UnmapBuffer(first), kVyroResultOk);
  EXPECT_EQ(core->UnmapBuffer(first), kVyroResultInvalidArgument);
  // The first handle is closed, so mapping again needs a new one. One mapping is live after the
  // unmap above, and this one brings the count back to 2, which is still allowed.
  const VyroHandle again = core->AddDispatcher(base::MakeRefCounted<MappableDispatcher>());
  EXPECT_EQ(core->MapBuffer(again, 0, 64, nullptr, &third), kVyroResultOk);
  EXPECT_EQ(core->UnmapBuffer(second), kVyroResultOk);
  EXPECT_EQ(core->UnmapBuffer(third), kVyroResultOk);
}

TEST(CoreTest, TheNodeControllerIsMadeOnceOnFirstUse) {
  Core* core = new Core;
  NodeController* controller = core->GetNodeController();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(core->GetNodeController(), controller);
  bool ran = false;
  // The flag is read right after the call, so the callback has to run before RequestShutdown
  // returns.
  core->RequestShutdown(base::BindOnce([](bool* ran) { *ran = true; }, &ran));
  EXPECT_TRUE(ran) << "a node without ports may shut down at once";
}

}  // namespace
}  // namespace vyro::core
