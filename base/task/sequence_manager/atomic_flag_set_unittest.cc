/*
 * Checks where flags are placed, when groups come and go, and which raises reach a callback. Flags
 * are added with callbacks that log an id or count runs; some are raised, and RunActiveCallbacks
 * then shows what ran and in which order. The tests keep their handles as locals, so these are
 * destroyed before the fixture's set, as the set requires.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

class AtomicFlagSetTest : public testing::Test {
 protected:
  // A flag whose callback appends `id` to the run log.
  AtomicFlagSet::AtomicFlag AddLoggingFlag(int id) {
    return flags_.AddFlag(BindRepeating([](std::vector<int>* log, int id) { log->push_back(id); },
                                        &run_log_, id));
  }

  std::vector<int> TakeRunLog() {
    flags_.RunActiveCallbacks();
    // The log is emptied in place, so its address, bound into the callbacks, stays good and a
    // second call reports only newer runs.
    return std::exchange(run_log_, {});
  }

  // Declared before `flags_` and so destroyed after it: the callbacks stored in the set hold the
  // log's address.
  std::vector<int> run_log_;
  AtomicFlagSet flags_{AssociatedThreadId::CreateBound()};
};

TEST_F(AtomicFlagSetTest, SixtyFifthFlagOpensANewGroupAtTheFront) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(AddLoggingFlag(i));
  const void* first_group = handles[0].group_for_testing();
  EXPECT_EQ(handles[5].flag_bit_for_testing(), uint64_t{1} << 5);
  EXPECT_EQ(handles[63].group_for_testing(), first_group);
  EXPECT_TRUE(flags_.partially_free_groups_for_testing().empty());

  handles.push_back(AddLoggingFlag(64));
  const void* second_group = handles[64].group_for_testing();
  EXPECT_NE(second_group, first_group);
  EXPECT_EQ(handles[64].flag_bit_for_testing(), 1u);
  EXPECT_EQ(flags_.groups_for_testing(), (std::vector<const void*>{second_group, first_group}));
  EXPECT_EQ(flags_.partially_free_groups_for_testing(),
            (std::vector<const void*>{second_group}));

  // Callbacks run newest group first, lowest bit first.
  handles[64].SetActive(true);
  // Raised as 7 and then 2, to show that bit order and not raise order decides; id 64 has bit 0 of
  // the newer group.
  handles[7].SetActive(true);
  handles[2].SetActive(true);
  EXPECT_EQ(TakeRunLog(), (std::vector<int>{64, 2, 7}));
}

TEST_F(AtomicFlagSetTest, ReleasingAFlagOfAFullGroupMakesItTheFirstToBeReused) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 65; ++i) handles.push_back(AddLoggingFlag(i));
  const void* full_group = handles[0].group_for_testing();

  handles[10].ReleaseAtomicFlag();
  EXPECT_TRUE(handles[10].is_empty());
  EXPECT_EQ(flags_.partially_free_groups_for_testing().front(), full_group);

  AtomicFlagSet::AtomicFlag reused = AddLoggingFlag(100);
  EXPECT_EQ(reused.group_for_testing(), full_group);
  EXPECT_EQ(reused.flag_bit_for_testing(), uint64_t{1} << 10);
  reused.SetActive(true);
  // Bit 10 first belonged to the callback that logs 10; a log with only 100 shows that the new
  // callback has replaced it.
  EXPECT_EQ(TakeRunLog(), (std::vector<int>{100}));
}

TEST_F(AtomicFlagSetTest, ReleasingTheLastFlagFreesTheGroup) {
  AtomicFlagSet::AtomicFlag only = AddLoggingFlag(1);
  EXPECT_EQ(flags_.groups_for_testing().size(), 1u);
  only.ReleaseAtomicFlag();
  only.ReleaseAtomicFlag();  // an empty handle does nothing
  EXPECT_TRUE(flags_.groups_for_testing().empty());
  EXPECT_TRUE(flags_.partially_free_groups_for_testing().empty());

  // A group in the middle of the allocation list.
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  // 129 flags make groups of 64, 64 and 1. Newest first, groups[0] holds id 128, groups[1] ids 64
  // to 127 and groups[2] ids 0 to 63.
  for (int i = 0; i < 129; ++i) handles.push_back(AddLoggingFlag(i));
  const std::vector<const void*> groups = flags_.groups_for_testing();
  ASSERT_EQ(groups.size(), 3u);
  // The first release puts the full middle group on the partially-free list; the 64th empties the
  // group, which must then leave both lists.
  for (int i = 64; i < 128; ++i) handles[i].ReleaseAtomicFlag();
  EXPECT_EQ(flags_.groups_for_testing(), (std::vector<const void*>{groups[0], groups[2]}));
  EXPECT_EQ(flags_.partially_free_groups_for_testing(), (std::vector<const void*>{groups[0]}));
  handles[0].SetActive(true);
  handles[128].SetActive(true);
  EXPECT_EQ(TakeRunLog(), (std::vector<int>{128, 0}));
}

TEST_F(AtomicFlagSetTest, RaisesRunOnceAndReleasedRaisesAreDropped) {
  AtomicFlagSet::AtomicFlag a = AddLoggingFlag(1);
  AtomicFlagSet::AtomicFlag b = AddLoggingFlag(2);
  AtomicFlagSet::AtomicFlag c = AddLoggingFlag(3);
  a.SetActive(true);
  a.SetActive(true);
  b.SetActive(true);
  b.SetActive(false);
  c.SetActive(true);
  c.ReleaseAtomicFlag();
  EXPECT_EQ(TakeRunLog(), (std::vector<int>{1}));
  EXPECT_TRUE(TakeRunLog().empty());
}

TEST_F(AtomicFlagSetTest, FlagRaisedByItsOwnCallbackRunsNextTime) {
  AtomicFlagSet::AtomicFlag flag;
  int runs = 0;
  flag = flags_.AddFlag(BindRepeating(
      [](AtomicFlagSet::AtomicFlag* flag, int* runs) {
        ++*runs;
        // The running call has already exchanged the group's bits for zero, so this raise stays
        // set for the next call.
        flag->SetActive(true);
      },
      &flag, &runs));
  flag.SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(runs, 1);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(runs, 2);
}

TEST_F(AtomicFlagSetTest, CallbackMayReleaseItsOwnFlag) {
  // Holds a second flag in the same group, so that the release inside the callback does not free
  // the group being visited.
  AtomicFlagSet::AtomicFlag keep = AddLoggingFlag(0);
  AtomicFlagSet::AtomicFlag flag;
  int runs = 0;
  flag = flags_.AddFlag(BindRepeating(
      [](AtomicFlagSet::AtomicFlag* flag, int* runs) {
        flag->ReleaseAtomicFlag();
        ++*runs;  // the callback's own state outlives the release
      },
      &flag, &runs));
  flag.SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(flag.is_empty());
}

TEST_F(AtomicFlagSetTest, RaisedFromOtherThreads) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 70; ++i) handles.push_back(AddLoggingFlag(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&handles, t] {
      // Thread t raises ids t, t + 5, t + 10 and so on, 14 in all. The ids are disjoint, but the
      // threads share the groups' atomic words.
      for (size_t i = t; i < handles.size(); i += 5) handles[i].SetActive(true);
    });
  }
  // All threads are joined first, so that a single call finds all 70 raises.
  for (std::thread& thread : threads) thread.join();
  std::vector<int> expected;
  for (int i = 64; i < 70; ++i) expected.push_back(i);
  for (int i = 0; i < 64; ++i) expected.push_back(i);
  EXPECT_EQ(TakeRunLog(), expected);
}

TEST_F(AtomicFlagSetTest, MovedHandleKeepsTheFlag) {
  AtomicFlagSet::AtomicFlag original = AddLoggingFlag(9);
  AtomicFlagSet::AtomicFlag moved = std::move(original);
  EXPECT_TRUE(original.is_empty());  // NOLINT: moved from
  moved.SetActive(true);
  EXPECT_EQ(TakeRunLog(), (std::vector<int>{9}));
}

}  // namespace
}  // namespace base::sequence_manager
