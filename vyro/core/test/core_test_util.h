// The process's Core for in-process tests of the IPC core: made by the
// first test that asks, then shared (a Core is never destroyed), with a
// check that every test leaves no message alive.
#ifndef VYRO_CORE_TEST_CORE_TEST_UTIL_H_
#define VYRO_CORE_TEST_CORE_TEST_UTIL_H_

#include <string>

#include "gtest/gtest.h"
#include "vyro/core/core.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core::test {

// The Core, made on first use.
Core* TestCore();

// A fixture whose tests end with no live message.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Core* core() { return core_; }
  // A committed message of `text` with `handles` attached; 0 on failure.
  VyroMessageHandle NewMessage(const std::string& text, const VyroHandle* handles = nullptr,
                               uint32_t num_handles = 0);
  // The payload of the next message on `pipe`, or "<result n>".
  std::string ReadText(VyroHandle pipe);
  VyroSignals Satisfied(VyroHandle handle);

 private:
  Core* core_ = nullptr;
};

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_CORE_TEST_UTIL_H_
