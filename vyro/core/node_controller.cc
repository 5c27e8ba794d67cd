#include "vyro/core/node_controller.h"

#include <utility>

#include "base/check.h"

namespace vyro::core {

NodeController::NodeController() = default;

NodeController::~NodeController() = default;

void NodeController::AttachIOTaskRunner(
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  base::AutoLock hold(lock_);
  CHECK(!io_task_runner_);
  io_task_runner_ = std::move(io_task_runner);
}

void NodeController::RequestShutdown(base::OnceClosure callback) {
  // The node holds no port that is not local or receiving.
  std::move(callback).Run();
}

base::WritableSharedRegion NodeController::CreateSharedMemoryRegion(uint64_t size) {
  // No broker client: the region is made in this process.
  return base::WritableSharedRegion::Create(size);
}

base::RefPtr<base::SingleThreadTaskRunner> NodeController::io_task_runner() const {
  base::AutoLock hold(lock_);
  return io_task_runner_;
}

}  // namespace vyro::core
