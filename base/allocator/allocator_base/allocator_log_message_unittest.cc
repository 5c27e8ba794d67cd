/*
 * Checks the allocator's log output by pointing the process's standard error handle at a temporary
 * file and reading back what arrived there. A message's text is built through stream() and its
 * line is expected once the message object has gone out of scope, so each test closes that scope
 * before it reads the file. The fatal case ends its process, so it runs in a child and is judged
 * by exit code and captured output.
 */
#include "base/allocator/allocator_base/allocator_log_message.h"

#include <windows.h>

#include <string>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// Standard error sent to a file for the scope.
class ScopedStandardErrorFile {
 public:
  // The process id in the name keeps test processes that run at the same time apart. Within a
  // process only one instance may be alive, because the name would be the same and the open file
  // does not share writing. The system deletes the file when file_ is closed.
  ScopedStandardErrorFile() {
    wchar_t directory[MAX_PATH];
    ::GetTempPathW(MAX_PATH, directory);
    path_ = std::wstring(directory) + L"vyro-allocator-log-" +
            std::to_wstring(::GetCurrentProcessId()) + L".txt";
    file_ = ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    saved_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~ScopedStandardErrorFile() {
    ::SetStdHandle(STD_ERROR_HANDLE, saved_);
    ::CloseHandle(file_);
  }
  ScopedStandardErrorFile(const ScopedStandardErrorFile&) = delete;
  ScopedStandardErrorFile& operator=(const ScopedStandardErrorFile&) = delete;

  // Reading moves the same file pointer that writes through this handle use, so it is left at the
  // end for later lines to append.
  std::string Text() {
    std::string text;
    ::SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    char buffer[512];
    DWORD read = 0;
    while (::ReadFile(file_, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      text.append(buffer, read);
    }
    ::SetFilePointer(file_, 0, nullptr, FILE_END);
    return text;
  }

 private:
  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  // Put back before file_ is closed, so that standard error does not go on naming a closed handle.
  HANDLE saved_ = nullptr;
};

TEST(AllocatorLogMessageTest, PrefixNamesTheSeverityAndTheFilesBaseName) {
  struct Case {
    int32_t severity;
    const char* file;
    int32_t line;
    const char* prefix;
  };
  // The base name starts after the last slash of either kind, so "dir/" leaves an empty name.
  const Case cases[] = {
      {-2, "a\\b/c.txt", 9, "[VERBOSE2:c.txt(9)] "},
      {0, "a/b\\c.txt", 10, "[INFO:c.txt(10)] "},
      {1, "plain.cc", -1, "[WARNING:plain.cc(-1)] "},
      {2, "dir/", 0, "[ERROR:(0)] "},
      {7, "x.cc", 3, "[UNKNOWN:x.cc(3)] "},
  };
  ScopedStandardErrorFile standard_error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    AllocatorLogMessage probe(c.file, c.line, c.severity);
    EXPECT_EQ(std::string(probe.stream().c_str()), c.prefix);
    // The prefix length is the index at which the caller's own text begins: 12 for "[ERROR:(0)] ".
    EXPECT_EQ(probe.message_start(), std::string(c.prefix).size());
  }
}

TEST(AllocatorLogMessageTest, WritesLinesAtOrAboveTheMinimumLevelAndKeepsTheLastError) {
  ScopedStandardErrorFile standard_error;
  ::SetLastError(77);
  {
    AllocatorLogMessage message("base\\allocator\\scan.cc", 12, kAllocatorLogError);
    // While the message is alive the last error reads 0; the 77 is back only after its scope has
    // ended.
    EXPECT_EQ(::GetLastError(), 0u);
    message.stream() << "took " << int32_t{42} << " us";
  }
  EXPECT_EQ(::GetLastError(), 77u);
  { AllocatorLogMessage("v.cc", 1, -1).stream() << "verbose"; }
  { AllocatorLogMessage("i.cc", 2, kAllocatorLogInfo).stream() << "info"; }
  // The line of severity -1 is absent, and each written line ends in a newline that the caller did
  // not stream.
  EXPECT_EQ(standard_error.Text(), "[ERROR:scan.cc(12)] took 42 us\n[INFO:i.cc(2)] info\n");
  EXPECT_EQ(AllocatorVlogVerbosity(), 0);
}

TEST(AllocatorRawLogTest, EndsTheTextWithOneNewline) {
  ScopedStandardErrorFile standard_error;
  AllocatorRawLog(kAllocatorLogInfo, "no newline");
  AllocatorRawLog(kAllocatorLogInfo, "newline\n");
  // Empty and null texts add nothing, not even a newline.
  AllocatorRawLog(kAllocatorLogInfo, "");
  AllocatorRawLog(kAllocatorLogInfo, nullptr);
  AllocatorRawLog(-1, "below the minimum level");
  EXPECT_EQ(standard_error.Text(), "no newline\nnewline\n");
}

TEST(AllocatorLogMessageTest, AFatalLineIsWrittenThenStopsTheProcess) {
  const test::ChildResult result = test::RunFixture(L"allocator_fixture", L"log-fatal");
  ASSERT_TRUE(result.started);
  // The child must die of this exception rather than exit normally, and the line must already have
  // reached its output by then.
  EXPECT_EQ(result.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_NE(result.output.find("[FATAL:fixture.cc(42)] the end\n"), std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace base::allocator
