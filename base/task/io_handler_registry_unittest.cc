/*
 * Tests the key table through the process-wide registry: the life of one key, values that must not
 * resolve, and reuse under concurrent threads. Handlers get keys from KeyFor and lose them when
 * destroyed, with no direct call to Retire. As the registry is shared, live counts are compared
 * with a baseline taken in the test.
 */
#include "base/task/io_handler_registry.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/location.h"
#include "base/task/io_handler.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

class NullHandler : public IOHandler {
 public:
  NullHandler() : IOHandler(FROM_HERE) {}
  void OnIOCompleted(IOContext*, uint32_t, uint32_t) override {}
};

TEST(IOHandlerRegistryTest, AKeyNamesItsHandlerUntilTheHandlerIsDestroyed) {
  IOHandlerRegistry& registry = IOHandlerRegistry::Get();
  const size_t live = registry.LiveCountForTesting();
  auto handler = std::make_unique<NullHandler>();
  const uintptr_t key = registry.KeyFor(handler.get());
  // A repeated call returns the stored key and takes no second slot, so the live count below rises
  // by just one.
  EXPECT_EQ(registry.KeyFor(handler.get()), key);
  EXPECT_TRUE(IOHandlerRegistry::IsKeyShaped(key));
  EXPECT_EQ(registry.Resolve(key), handler.get());
  EXPECT_EQ(registry.LiveCountForTesting(), live + 1);

  handler.reset();
  EXPECT_EQ(registry.Resolve(key), nullptr);
  EXPECT_EQ(registry.LiveCountForTesting(), live);

  // The slot's next handler has a key of the next generation.
  NullHandler next;
  const uintptr_t next_key = registry.KeyFor(&next);
  // The free list hands back the last freed slot first, so `next` lands in the slot just vacated.
  EXPECT_EQ(IOHandlerRegistry::IndexOf(next_key), IOHandlerRegistry::IndexOf(key));
  EXPECT_EQ(IOHandlerRegistry::GenerationOf(next_key), IOHandlerRegistry::GenerationOf(key) + 1);
  EXPECT_EQ(registry.Resolve(key), nullptr);
  EXPECT_EQ(registry.Resolve(next_key), &next);
}

TEST(IOHandlerRegistryTest, ValuesThatAreNoLiveKeyResolveToNothing) {
  IOHandlerRegistry& registry = IOHandlerRegistry::Get();
  NullHandler handler;
  const uintptr_t key = registry.KeyFor(&handler);
  // The first three values have bit 0 clear and fail the shape test. The fourth has index
  // 16777215, past the table's end, and the last has the right slot but a generation one too high.
  const uintptr_t cases[] = {
      0,
      reinterpret_cast<uintptr_t>(&handler),  // an object's address is never a key
      key & ~uintptr_t{1},
      IOHandlerRegistry::MakeKey(IOHandlerRegistry::kMaxSlots - 1, 0),  // beyond the table
      IOHandlerRegistry::MakeKey(IOHandlerRegistry::IndexOf(key),
                                 IOHandlerRegistry::GenerationOf(key) + 1),
  };
  for (uintptr_t value : cases) EXPECT_EQ(registry.Resolve(value), nullptr) << value;
  // A handler that was never registered takes no slot.
  const size_t live = registry.LiveCountForTesting();
  { NullHandler unregistered; }
  EXPECT_EQ(registry.LiveCountForTesting(), live);
}

TEST(IOHandlerRegistryTest, KeysStayDistinctWhileThreadsMakeAndRetireThem) {
  IOHandlerRegistry& registry = IOHandlerRegistry::Get();
  const size_t live = registry.LiveCountForTesting();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry] {
      for (int round = 0; round < 200; ++round) {
        std::vector<std::unique_ptr<NullHandler>> handlers;
        std::vector<uintptr_t> keys;
        for (int i = 0; i < 8; ++i) {
          handlers.push_back(std::make_unique<NullHandler>());
          keys.push_back(registry.KeyFor(handlers.back().get()));
        }
        for (int i = 0; i < 8; ++i) {
          EXPECT_EQ(registry.Resolve(keys[i]), handlers[i].get());
        }
        // Destroying the handlers retires all eight keys. Another thread may claim these slots at
        // once, but under a higher generation, so the old keys still resolve to null.
        handlers.clear();
        for (uintptr_t key : keys) EXPECT_EQ(registry.Resolve(key), nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(registry.LiveCountForTesting(), live);
  // Freed slots were reused, not piled up.
  EXPECT_LE(registry.SlotCountForTesting(), live + 4 * 8 + 8);
}

}  // namespace
}  // namespace base::internal
