/*
 * Redirects descriptor 2 to a file named by process id and running number, keeping a duplicate of
 * the old target for the destructor to restore.
 */
#include "base/test/scoped_stderr_capture.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>

namespace base::test {

namespace {

std::atomic<int> g_capture_count{0};

}  // namespace

ScopedStderrCapture::ScopedStderrCapture() {
  path_ = L"stderr-capture-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(g_capture_count.fetch_add(1)) + L".txt";
  capture_descriptor_ =
      _wopen(path_.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
  saved_descriptor_ = _dup(2);
  if (capture_descriptor_ >= 0) _dup2(capture_descriptor_, 2);
}

ScopedStderrCapture::~ScopedStderrCapture() {
  if (saved_descriptor_ >= 0) {
    // Descriptor 2 must let go of the file before the unlink, because Windows does not delete a
    // file the C runtime still holds open.
    _dup2(saved_descriptor_, 2);
    _close(saved_descriptor_);
  }
  if (capture_descriptor_ >= 0) _close(capture_descriptor_);
  _wunlink(path_.c_str());
}

std::string ScopedStderrCapture::Text() const {
  std::string text;
  if (capture_descriptor_ < 0) return text;
  // Descriptor 2 shares this file position. Reading through to the end leaves it there, so later
  // writes append.
  const long end = _lseek(capture_descriptor_, 0, SEEK_END);
  if (end <= 0) return text;
  text.resize(static_cast<size_t>(end));
  _lseek(capture_descriptor_, 0, SEEK_SET);
  const int read = _read(capture_descriptor_, text.data(), static_cast<unsigned>(end));
  text.resize(read > 0 ? static_cast<size_t>(read) : 0);
  return text;
}

}  // namespace base::test
