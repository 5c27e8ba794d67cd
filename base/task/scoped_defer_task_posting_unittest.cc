/*
 * Tests when deferred posts are made and in what order, with a runner that runs each task inside
 * the post itself. The shared log therefore shows a post entry directly followed by its task's
 * entry, and the post entry also tells whether a scope was current at that moment.
 */
#include "base/task/scoped_defer_task_posting.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/task_runner.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs every post at once and keeps a log of them.
class LoggingTaskRunner : public TaskRunner {
 public:
  explicit LoggingTaskRunner(std::vector<std::string>* log) : log_(log) {}

  bool PostDelayedTask(const SourceLocation& /*from_here*/, OnceClosure task,
                       TimeSpan delay) override {
    // Writes the delay in microseconds, such as "post 5", with a suffix when a scope is still
    // current during the post.
    log_->push_back("post " + std::to_string(delay.InMicroseconds()) +
                    (ScopedDeferTaskPosting::IsPresent() ? " deferred-scope" : ""));
    std::move(task).Run();
    return true;
  }

 private:
  // Private, so the runner is released through its reference count and cannot be placed on the
  // stack.
  ~LoggingTaskRunner() override = default;

  std::vector<std::string>* log_;
};

void Append(std::vector<std::string>* log, const char* text) { log->push_back(text); }

TEST(ScopedDeferTaskPostingTest, WithoutScopePostsAtOnce) {
  std::vector<std::string> log;
  auto runner = MakeRefCounted<LoggingTaskRunner>(&log);
  EXPECT_FALSE(ScopedDeferTaskPosting::IsPresent());
  EXPECT_TRUE(ScopedDeferTaskPosting::PostOrDefer(runner, FROM_HERE,
                                                  BindOnce(&Append, &log, "a"), TimeSpan()));
  EXPECT_EQ(log, (std::vector<std::string>{"post 0", "a"}));
}

TEST(ScopedDeferTaskPostingTest, OuterScopePostsInOrderAfterItStopsBeingCurrent) {
  std::vector<std::string> log;
  auto runner = MakeRefCounted<LoggingTaskRunner>(&log);
  {
    ScopedDeferTaskPosting outer;
    EXPECT_TRUE(ScopedDeferTaskPosting::IsPresent());
    ScopedDeferTaskPosting::PostOrDefer(runner, FROM_HERE, BindOnce(&Append, &log, "first"),
                                        TimeSpan::FromMicroseconds(5));
    {
      ScopedDeferTaskPosting inner;
      ScopedDeferTaskPosting::PostOrDefer(runner, FROM_HERE, BindOnce(&Append, &log, "second"),
                                          TimeSpan());
    }
    // The inner scope was never current: it posted nothing.
    EXPECT_TRUE(log.empty());
    // The end of the inner scope must leave the outer one in the slot, or later posts would no
    // longer be deferred.
    EXPECT_TRUE(ScopedDeferTaskPosting::IsPresent());
  }
  EXPECT_FALSE(ScopedDeferTaskPosting::IsPresent());
  // The missing suffix shows that the slot was cleared before the posts were made. The delay of 5
  // also survived the deferral.
  EXPECT_EQ(log, (std::vector<std::string>{"post 5", "first", "post 0", "second"}));
}

}  // namespace
}  // namespace base
