// NodeController: the process's member of the network of nodes. It owns the
// ports node, keeps the peers and their channels, routes port events and
// runs invitations, shared-memory requests and shut-down.
//
// This build has the controller's lifetime and its two set-up and
// shut-down operations: it learns the IO thread's task runner once, and a
// shut-down request runs its closure at once, as it does whenever every
// port of the node is already local or receiving. It has no broker client
// yet, so shared memory is always made in this process.
#ifndef VYRO_CORE_NODE_CONTROLLER_H_
#define VYRO_CORE_NODE_CONTROLLER_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/thread_annotations.h"

namespace vyro::core {

class NodeController {
 public:
  // Made by Core on first use and never destroyed.
  NodeController();
  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;
  virtual ~NodeController();

  // Once, after the IO thread has started.
  void AttachIOTaskRunner(base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
      LOCKS_EXCLUDED(lock_);

  // Runs `callback` once shut-down is possible: every port of the node is
  // local or receiving. Any thread.
  void RequestShutdown(base::OnceClosure callback);

  // A writable shared-memory region of `size` bytes for a shared buffer or
  // a data pipe: asked of the broker by a broker client (unless shared
  // memory is made directly), made here otherwise. Invalid on failure. Any
  // thread.
  base::WritableSharedRegion CreateSharedMemoryRegion(uint64_t size);

  // The IO thread's runner; null before AttachIOTaskRunner.
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner() const LOCKS_EXCLUDED(lock_);

 private:
  mutable base::Lock lock_;
  base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_ GUARDED_BY(lock_);
};

}  // namespace vyro::core

#endif  // VYRO_CORE_NODE_CONTROLLER_H_
