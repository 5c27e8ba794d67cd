// PipePair: the two ends of a fresh local byte pipe for IO tests. The
// server end is opened for overlapped IO (the side an IO pump or handler
// drives), the client end for plain blocking IO (the test's side). Each
// call makes a pipe of its own name, so tests and shards never meet.
#ifndef BASE_TASK_TEST_PIPE_PAIR_H_
#define BASE_TASK_TEST_PIPE_PAIR_H_

#include <windows.h>

#include "base/win/scoped_handle.h"

namespace base::test {

struct PipePair {
  win::ScopedHandle server;
  win::ScopedHandle client;
};

// Fails the calling test (non-fatally) when either end cannot be opened.
PipePair MakePipePair();

// Ends the overlapped operation of `overlapped` on `file`, if it is still
// pending, and returns once the system has written its final status into
// the record, so that the record may be freed. (Closing a file does not
// do: the cancelled operation's status is written afterwards, possibly
// into memory the test has freed and reused.) An operation never started
// or already complete returns at once; `file` must still be open.
void EndPendingIO(HANDLE file, OVERLAPPED* overlapped);

}  // namespace base::test

#endif  // BASE_TASK_TEST_PIPE_PAIR_H_
