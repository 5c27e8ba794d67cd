/*
 * Answers null, so posts aimed at the process pool are dropped.
 */
#include "base/task/thread_pool/thread_pool_instance.h"

namespace base {

ThreadPoolInstance* GetThreadPoolInstance() { return nullptr; }

}  // namespace base
