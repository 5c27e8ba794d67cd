// Answers whether the process allows a background thread pool, in a fresh
// process where the answer has not been computed yet. With the first
// argument "no-command-line" the process command line is never set up;
// otherwise it is built from the system's before the question.
// Prints "allowed=<0|1> has-switch=<0|1>" and exits 0.
#include <cstdio>
#include <cstring>

#include "base/command_line.h"
#include "base/threading/thread_pool_thread_queries.h"

int main(int argc, char** argv) {
  const bool set_up = !(argc > 1 && std::strcmp(argv[1], "no-command-line") == 0);
  if (set_up && !base::CommandLine::InitCurrent()) return 2;
  const base::CommandLine* command_line = base::CommandLine::Current();
  const bool has_switch =
      command_line && command_line->HasSwitch("enable-background-thread-pool");
  std::printf("allowed=%d has-switch=%d\n", base::IsBackgroundThreadPoolAllowed() ? 1 : 0,
              has_switch ? 1 : 0);
  return 0;
}
