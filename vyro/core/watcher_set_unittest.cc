/*
 * Drives a WatcherSet through adds, state notifications, removals and closing, checking by result
 * code that each entry is keyed by watcher and context together. A stub dispatcher serves as the
 * set's owner.
 */
#include "vyro/core/watcher_set.h"

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "vyro/core/request_context.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

class OwnerDispatcher : public Dispatcher {
 public:
  DispatcherType GetType() const override { return DispatcherType::kMessagePipe; }
  VyroResult Close() override { return kVyroResultOk; }
};

// Which pairs of watcher and context a set holds; the watchers here watch
// nothing of the owner, so telling them states has no effect.
TEST(WatcherSetTest, AddsAndRemovesPairsOfWatcherAndContext) {
  auto owner = base::MakeRefCounted<OwnerDispatcher>();
  auto first = base::MakeRefCounted<WatcherDispatcher>([](const VyroWatcherEvent*) {});
  auto second = base::MakeRefCounted<WatcherDispatcher>([](const VyroWatcherEvent*) {});
  const VyroSignalsState state = {kVyroSignalWritable, kVyroSignalWritable};
  // Locals are destroyed in reverse order, so this context outlives the set but goes before the
  // dispatchers.
  RequestContext call;
  WatcherSet set(owner.get());
  EXPECT_EQ(set.Add(first, 1, state), kVyroResultOk);
  // Only the exact pair is a duplicate: context 2 with the same watcher, or context 1 with
  // another, is accepted below.
  EXPECT_EQ(set.Add(first, 1, state), kVyroResultAlreadyExists);
  EXPECT_EQ(set.Add(first, 2, state), kVyroResultOk);
  EXPECT_EQ(set.Add(second, 1, state), kVyroResultOk);
  set.NotifyState(state);
  set.NotifyState({kVyroSignalReadable, kVyroSignalReadable});

  // The watcher is known here, but context 3 was never added with it.
  EXPECT_EQ(set.Remove(first.get(), 3), kVyroResultNotFound);
  EXPECT_EQ(set.Remove(first.get(), 1), kVyroResultOk);
  EXPECT_EQ(set.Remove(first.get(), 1), kVyroResultNotFound);
  EXPECT_EQ(set.Remove(first.get(), 2), kVyroResultOk);
  EXPECT_EQ(set.Remove(first.get(), 2), kVyroResultNotFound) << "the watcher's record is gone";
  EXPECT_EQ(set.Add(first, 1, state), kVyroResultOk) << "and can be made again";
  EXPECT_EQ(set.Remove(second.get(), 1), kVyroResultOk);
  EXPECT_EQ(set.Remove(second.get(), 1), kVyroResultNotFound);
  // Closing happens with one pair still held, (first, 1), added again above.
  set.NotifyClosed();
}

}  // namespace
}  // namespace vyro::core
