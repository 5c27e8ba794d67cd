// FakePipeDispatcher: a watchable dispatcher for tests of watchers, one end
// of a pair that behaves like a message pipe reduced to a count of queued
// messages. Each end has its own lock and WatcherSet and reports its
// signals there the way a real pipe does:
//   satisfied:   readable while messages are queued; writable until the
//                peer closes, peer-closed after;
//   satisfiable: readable, writable and peer-closed until the peer closes;
//                after that readable (while messages remain) and
//                peer-closed.
// Every operation must run inside a RequestContext, as Core's entries do.
#ifndef VYRO_CORE_TEST_FAKE_PIPE_DISPATCHER_H_
#define VYRO_CORE_TEST_FAKE_PIPE_DISPATCHER_H_

#include <cstdint>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/core/dispatcher.h"
#include "vyro/core/watcher_set.h"

namespace vyro::core::test {

class FakePipeDispatcher : public Dispatcher {
 public:
  static std::pair<base::RefPtr<FakePipeDispatcher>, base::RefPtr<FakePipeDispatcher>>
  CreatePair();

  // Queues one message on the peer: 0; 3 when this end is closed or in
  // transit; 9 when the peer is gone.
  VyroResult Write() LOCKS_EXCLUDED(lock_);
  // Takes one message: 0; 3 closed or in transit; 17 nothing queued; 9
  // nothing queued and the peer gone.
  VyroResult Read() LOCKS_EXCLUDED(lock_);

  // Dispatcher:
  DispatcherType GetType() const override;
  VyroResult Close() override LOCKS_EXCLUDED(lock_);
  VyroSignalsState GetSignalsState() const override LOCKS_EXCLUDED(lock_);
  VyroResult AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  VyroResult RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) override
      LOCKS_EXCLUDED(lock_);
  bool BeginTransit() override LOCKS_EXCLUDED(lock_);
  // Leaves as a closed end; the peer sees nothing (the pipe travels on).
  void CompleteTransitAndClose() override LOCKS_EXCLUDED(lock_);
  void CancelTransit() override LOCKS_EXCLUDED(lock_);

 private:
  FakePipeDispatcher();
  ~FakePipeDispatcher() override;

  void Receive() LOCKS_EXCLUDED(lock_);
  void OnPeerClosed() LOCKS_EXCLUDED(lock_);
  VyroSignalsState StateLocked() const EXCLUSIVE_LOCKS_REQUIRED(lock_);

  mutable base::Lock lock_;
  bool closed_ GUARDED_BY(lock_) = false;
  bool in_transit_ GUARDED_BY(lock_) = false;
  bool peer_closed_ GUARDED_BY(lock_) = false;
  uint64_t queued_ GUARDED_BY(lock_) = 0;
  // Until either end closes (which breaks the cycle).
  base::RefPtr<FakePipeDispatcher> peer_ GUARDED_BY(lock_);
  WatcherSet watchers_ GUARDED_BY(lock_){this};
};

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_FAKE_PIPE_DISPATCHER_H_
