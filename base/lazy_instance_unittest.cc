/*
 * Exercises the lazy getter under a forced race, with a destructor, with a creator that returns
 * null, and through its two underlying functions. The race test shares its events and counters
 * with its threads through g_race, while the other tests keep their state word local. Tests that
 * count destructions reset g_destroyed first, because it outlives each test.
 */
#include "base/lazy_instance.h"

#include <windows.h>

#include <atomic>

#include "base/at_exit_manager.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Widget {
  int value = 42;
};

// The race: every thread announces itself before asking; the thread that
// makes the widget holds the creation open until all of them have
// announced, so the others ask while it is being made.
constexpr int kThreads = 8;

// Lives on the test's stack, so the threads must have finished before the test returns.
struct Race {
  std::atomic<uintptr_t> state{0};
  std::atomic<int> arrived{0};
  std::atomic<int> created{0};
  HANDLE start = nullptr;
  HANDLE all_arrived = nullptr;
  // One slot per thread, written by that thread alone and read by the test after the wait for the
  // threads has succeeded.
  Widget* seen[kThreads] = {};
  int next_index = 0;
};
Race* g_race = nullptr;

// The index travels inside the pointer argument itself, so there is no per-thread storage to keep
// alive.
DWORD WINAPI AskForTheWidget(void* index_pointer) {
  const int index = static_cast<int>(reinterpret_cast<uintptr_t>(index_pointer));
  Race& race = *g_race;
  ::WaitForSingleObject(race.start, INFINITE);
  // fetch_add returns the count before the addition: the eighth thread gets 7, and 7 + 1 equals
  // kThreads, so it sets the event.
  if (race.arrived.fetch_add(1) + 1 == kThreads) ::SetEvent(race.all_arrived);
  race.seen[index] = GetOrCreateLazyInstance<Widget>(race.state, [] {
    g_race->created.fetch_add(1);
    ::WaitForSingleObject(g_race->all_arrived, INFINITE);
    return new Widget;
  });
  return 0;
}

TEST(LazyInstanceTest, ThreadsRacingForTheObjectShareTheOneThatIsMadeOnce) {
  Race race;
  // Manual-reset events, initially unset: once set they stay set, so one SetEvent releases all the
  // waiting threads and a late one passes straight through.
  race.start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  race.all_arrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_race = &race;
  HANDLE threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i] = ::CreateThread(nullptr, 0, &AskForTheWidget,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  ::SetEvent(race.start);
  // Bounded to 60 seconds, so a thread stuck in the getter fails the test instead of hanging it.
  ASSERT_EQ(::WaitForMultipleObjects(kThreads, threads, TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) ::CloseHandle(thread);

  EXPECT_EQ(race.created.load(), 1);
  ASSERT_NE(race.seen[0], nullptr);
  for (Widget* seen : race.seen) EXPECT_EQ(seen, race.seen[0]);
  EXPECT_EQ(race.state.load(), reinterpret_cast<uintptr_t>(race.seen[0]));
  EXPECT_EQ(race.seen[0]->value, 42);
  ::CloseHandle(race.start);
  ::CloseHandle(race.all_arrived);
  // The getter was given no destructor, so the test owns the widget and frees it.
  delete race.seen[0];
  g_race = nullptr;
}

int g_destroyed = 0;
void DestroyWidget(void* widget) {
  ++g_destroyed;
  delete static_cast<Widget*>(widget);
}

TEST(LazyInstanceTest, DestructorRunsWithTheManagerThatWasTopAtCreation) {
  g_destroyed = 0;
  std::atomic<uintptr_t> state{0};
  int created = 0;
  const auto create = [&created] {
    ++created;
    return new Widget;
  };
  {
    // The inner scope ends the manager's life before the final check, which expects the count to
    // go from 0 to 1 at that point.
    AtExitManager manager;
    Widget* widget = GetOrCreateLazyInstance<Widget>(state, create, &DestroyWidget);
    ASSERT_NE(widget, nullptr);
    // The second call finds the address in the state, so neither `create` nor the registration
    // runs again; the two counts below stay at 1.
    EXPECT_EQ(GetOrCreateLazyInstance<Widget>(state, create, &DestroyWidget), widget);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 1u);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 1);
}

TEST(LazyInstanceTest, MakingNothingRegistersNoDestructorAndLetsALaterCallTryAgain) {
  g_destroyed = 0;
  std::atomic<uintptr_t> state{0};
  AtExitManager manager;
  EXPECT_EQ(GetOrCreateLazyInstance<Widget>(
                state, []() -> Widget* { return nullptr; }, &DestroyWidget),
            nullptr);
  EXPECT_EQ(state.load(), 0u);
  EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 0u);

  Widget* widget = GetOrCreateLazyInstance<Widget>(
      state, [] { return new Widget; }, &DestroyWidget);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(AtExitManager::CallbackCountForTesting(), 1u);
  // Runs the registered callback while the manager still exists, so the count can be checked
  // inside the test.
  AtExitManager::RunCallbacksNow();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(LazyInstanceTest, OnlyTheFirstCallerIsToldToCreate) {
  std::atomic<uintptr_t> state{0};
  EXPECT_TRUE(LazyInstanceNeedsCreation(&state));
  EXPECT_EQ(state.load(), kLazyInstanceStateCreating);
  Widget widget;
  // No destructor is passed because the widget is on the stack and must not be deleted.
  LazyInstanceCompleteCreation(&state, &widget, nullptr, nullptr);
  EXPECT_FALSE(LazyInstanceNeedsCreation(&state));
  EXPECT_EQ(state.load(), reinterpret_cast<uintptr_t>(&widget));
}

}  // namespace
}  // namespace base
