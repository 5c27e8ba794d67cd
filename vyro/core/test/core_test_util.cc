/*
 * Wraps the Core's message calls so that a test can build or read a text message in one step. The
 * live-message count must be zero both before and after a test, so a message left behind fails the
 * test that left it. NewMessage leaves the caller to dispose of its message, while ReadText
 * destroys the one it reads.
 */
#include "vyro/core/test/core_test_util.h"

#include <cstring>

#include "vyro/core/user_message_impl.h"

namespace vyro::core::test {

Core* TestCore() {
  Core* core = GetCore();
  return core ? core : CreateCore();
}

void CoreTest::SetUp() {
  core_ = TestCore();
  ASSERT_EQ(UserMessageImpl::LiveCountForTesting(), 0u);
}

void CoreTest::TearDown() { EXPECT_EQ(UserMessageImpl::LiveCountForTesting(), 0u); }

VyroMessageHandle CoreTest::NewMessage(const std::string& text, const VyroHandle* handles,
                                       uint32_t num_handles) {
  VyroMessageHandle message = 0;
  if (core_->CreateMessage(nullptr, &message) != kVyroResultOk) return 0;
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  if (core_->AppendMessageData(message, static_cast<uint32_t>(text.size()), handles, num_handles,
                               &commit, &buffer, nullptr) != kVyroResultOk) {
    // Left alive, the half-built message would fail the count in TearDown.
    core_->DestroyMessage(message);
    return 0;
  }
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return message;
}

std::string CoreTest::ReadText(VyroHandle pipe) {
  VyroMessageHandle message = 0;
  VyroResult result = core_->ReadMessage(pipe, nullptr, &message);
  if (result != kVyroResultOk) return "<result " + std::to_string(result) + ">";
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  // No handle array is passed below, so the call asks for attached handles to be ignored.
  const VyroGetMessageDataOptions ignore = {sizeof(ignore), kVyroGetMessageDataFlagIgnoreHandles};
  result = core_->GetMessageData(message, &ignore, &buffer, &num_bytes, nullptr, nullptr);
  // The text is copied out before DestroyMessage, as the buffer belongs to the message.
  std::string text = result == kVyroResultOk
                         ? std::string(static_cast<const char*>(buffer), num_bytes)
                         : "<data " + std::to_string(result) + ">";
  core_->DestroyMessage(message);
  return text;
}

VyroSignals CoreTest::Satisfied(VyroHandle handle) {
  VyroSignalsState state = {};
  core_->QuerySignalsState(handle, &state);
  return state.satisfied_signals;
}

}  // namespace vyro::core::test
