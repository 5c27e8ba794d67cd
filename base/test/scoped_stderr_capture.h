// ScopedStderrCapture: sends what this process writes to C runtime
// descriptor 2 into a file of the current directory for the scope, so a
// test can read the log lines written there. Not for use from two threads
// or nested.
#ifndef BASE_TEST_SCOPED_STDERR_CAPTURE_H_
#define BASE_TEST_SCOPED_STDERR_CAPTURE_H_

#include <string>

namespace base::test {

class ScopedStderrCapture {
 public:
  ScopedStderrCapture();
  ~ScopedStderrCapture();
  ScopedStderrCapture(const ScopedStderrCapture&) = delete;
  ScopedStderrCapture& operator=(const ScopedStderrCapture&) = delete;

  // Everything written since the capture began.
  std::string Text() const;

 private:
  std::wstring path_;
  int saved_descriptor_ = -1;
  int capture_descriptor_ = -1;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_STDERR_CAPTURE_H_
