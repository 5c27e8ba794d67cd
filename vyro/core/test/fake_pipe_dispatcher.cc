/*
 * Passes messages between two ends as a bare count: Write on one end raises queued_ on the other
 * through Receive, and Read lowers it. Watchers are told of a change while their end's lock is
 * held, so they see states in order. An end takes its peer's lock only after letting go of its
 * own. Between BeginTransit and its completion or cancellation, reads, writes, closing and watcher
 * changes are refused.
 */
#include "vyro/core/test/fake_pipe_dispatcher.h"

#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core::test {

// static
std::pair<base::RefPtr<FakePipeDispatcher>, base::RefPtr<FakePipeDispatcher>>
FakePipeDispatcher::CreatePair() {
  base::RefPtr<FakePipeDispatcher> a(new FakePipeDispatcher);
  base::RefPtr<FakePipeDispatcher> b(new FakePipeDispatcher);
  {
    base::AutoLock hold(a->lock_);
    a->peer_ = b;
  }
  {
    base::AutoLock hold(b->lock_);
    b->peer_ = a;
  }
  return {a, b};
}

FakePipeDispatcher::FakePipeDispatcher() = default;
FakePipeDispatcher::~FakePipeDispatcher() = default;

DispatcherType FakePipeDispatcher::GetType() const { return DispatcherType::kMessagePipe; }

VyroResult FakePipeDispatcher::Write() {
  base::RefPtr<FakePipeDispatcher> peer;
  {
    base::AutoLock hold(lock_);
    if (closed_ || in_transit_) return kVyroResultInvalidArgument;
    peer = peer_;
  }
  if (!peer) return kVyroResultFailedPrecondition;
  // Like a pipe, the writer holds no lock of its own end while the peer
  // takes the message.
  peer->Receive();
  return kVyroResultOk;
}

void FakePipeDispatcher::Receive() {
  base::AutoLock hold(lock_);
  // A message reaching a closed end is dropped, though Write still returns 0. This also happens
  // after a completed transit, since the peer keeps its reference to this end.
  if (closed_) return;
  ++queued_;
  watchers_.NotifyState(StateLocked());
}

VyroResult FakePipeDispatcher::Read() {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  // Queued messages outlive the peer: with two queued when it closes, two reads succeed and the
  // third returns kVyroResultFailedPrecondition.
  if (queued_ == 0) return peer_closed_ ? kVyroResultFailedPrecondition : kVyroResultShouldWait;
  --queued_;
  watchers_.NotifyState(StateLocked());
  return kVyroResultOk;
}

VyroResult FakePipeDispatcher::Close() {
  base::RefPtr<FakePipeDispatcher> peer;
  {
    base::AutoLock hold(lock_);
    if (closed_ || in_transit_) return kVyroResultInvalidArgument;
    closed_ = true;
    watchers_.NotifyClosed();
    peer = std::move(peer_);
  }
  // Called with this end's lock released; otherwise two ends closing at once could each wait for
  // the other's lock.
  if (peer) peer->OnPeerClosed();
  return kVyroResultOk;
}

void FakePipeDispatcher::OnPeerClosed() {
  base::AutoLock hold(lock_);
  peer_closed_ = true;
  peer_ = nullptr;
  if (!closed_) watchers_.NotifyState(StateLocked());
}

VyroSignalsState FakePipeDispatcher::StateLocked() const {
  VyroSignalsState state = {0, 0};
  if (queued_ > 0) state.satisfied_signals |= kVyroSignalReadable;
  if (peer_closed_) {
    state.satisfied_signals |= kVyroSignalPeerClosed;
    state.satisfiable_signals = state.satisfied_signals;
  } else {
    state.satisfied_signals |= kVyroSignalWritable;
    state.satisfiable_signals = kVyroSignalReadable | kVyroSignalWritable | kVyroSignalPeerClosed;
  }
  return state;
}

VyroSignalsState FakePipeDispatcher::GetSignalsState() const {
  base::AutoLock hold(lock_);
  return StateLocked();
}

VyroResult FakePipeDispatcher::AddWatcherRef(base::RefPtr<WatcherDispatcher> watcher,
                                             uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  // The state is taken under the lock that Receive and OnPeerClosed also need, so no change slips
  // in before the watcher is added.
  return watchers_.Add(std::move(watcher), context, StateLocked());
}

VyroResult FakePipeDispatcher::RemoveWatcherRef(WatcherDispatcher* watcher, uint64_t context) {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return kVyroResultInvalidArgument;
  return watchers_.Remove(watcher, context);
}

bool FakePipeDispatcher::BeginTransit() {
  base::AutoLock hold(lock_);
  if (closed_ || in_transit_) return false;
  in_transit_ = true;
  return true;
}

void FakePipeDispatcher::CompleteTransitAndClose() {
  // Declared outside the locked block, so the reference is dropped only after the lock is
  // released.
  base::RefPtr<FakePipeDispatcher> peer;
  {
    base::AutoLock hold(lock_);
    in_transit_ = false;
    closed_ = true;
    watchers_.NotifyClosed();
    peer = std::move(peer_);
  }
}

void FakePipeDispatcher::CancelTransit() {
  base::AutoLock hold(lock_);
  in_transit_ = false;
  // Receive and OnPeerClosed still act during transit, so the state reported here may differ from
  // that at BeginTransit.
  watchers_.NotifyState(StateLocked());
}

}  // namespace vyro::core::test
