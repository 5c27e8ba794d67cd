// BrokerClient: the invited process's end of the broker pipe. It receives
// the broker initialisation, which gives the pipe its node channel to the
// inviter runs on, and asks the broker for shared memory.
//
//   BrokerClient broker(std::move(pipe), /*wait_for_initialization=*/true);
//   PlatformChannelEndpoint inviter = broker.TakeInviterEndpoint();
//   if (!inviter.is_valid()) ... the invitation cannot be accepted ...
//   base::WritableSharedRegion region = broker.RequestBuffer(size);
//
// Every read and write here blocks the calling thread on the pipe, by
// design: the constructor until the initialisation arrives or the pipe
// breaks, RequestBuffer until the broker's IO thread has answered. What
// arrives comes from another process: a message that does not parse, is
// shorter than its header, has another type, or announces a pipe name of a
// form this system does not make is treated as no message at all (after its
// ERROR line), so the caller sees an empty endpoint or an empty region,
// never part of a message.
#ifndef VYRO_CORE_BROKER_CLIENT_H_
#define VYRO_CORE_BROKER_CLIENT_H_

#include <cstdint>

#include "base/memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"
#include "vyro/public/cpp/platform/platform_handle.h"

namespace vyro::core {

class BrokerClient {
 public:
  // `pipe` must be valid (a failed check otherwise). With
  // `wait_for_initialization` the constructor reads the kBrokerInit: its
  // handle, or a connection to the pipe it names, becomes the inviter
  // endpoint; anything else leaves that endpoint empty.
  BrokerClient(PlatformHandle pipe, bool wait_for_initialization);
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;
  // Closes the inviter endpoint, when still held, and the pipe.
  ~BrokerClient();

  // The endpoint passes to the caller; empty the second time.
  PlatformChannelEndpoint TakeInviterEndpoint();
  // Whether the initialisation named a pipe to connect to rather than
  // carrying one: the inviter then holds no handle of this process's and
  // cannot move handles into it.
  bool inviter_endpoint_by_name() const { return inviter_endpoint_by_name_; }

  // A new writable region of `size` bytes made by the broker, or the empty
  // region when the broker refuses, the pipe fails or the answer is not a
  // usable region. `size` must fit in 32 bits (callers stay within the
  // configuration's shared-memory limit; a larger value is a failed check).
  // Any thread; one request and its answer at a time.
  base::WritableSharedRegion RequestBuffer(uint64_t size) LOCKS_EXCLUDED(lock_);

 private:
  void ReadInitialization();

  PlatformHandle sync_channel_;
  PlatformChannelEndpoint inviter_endpoint_;
  bool inviter_endpoint_by_name_ = false;
  base::Lock lock_;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_BROKER_CLIENT_H_
