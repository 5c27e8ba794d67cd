// PipePair: the two ends of a fresh local byte pipe for IO tests. The
// server end is opened for overlapped IO (the side an IO pump or handler
// drives), the client end for plain blocking IO (the test's side). Each
// call makes a pipe of its own name, so tests and shards never meet.
#ifndef BASE_TASK_TEST_PIPE_PAIR_H_
#define BASE_TASK_TEST_PIPE_PAIR_H_

#include "base/win/scoped_handle.h"

namespace base::test {

struct PipePair {
  win::ScopedHandle server;
  win::ScopedHandle client;
};

// Fails the calling test (non-fatally) when either end cannot be opened.
PipePair MakePipePair();

}  // namespace base::test

#endif  // BASE_TASK_TEST_PIPE_PAIR_H_
