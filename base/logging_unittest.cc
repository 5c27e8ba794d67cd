/*
 * Checks the logging library both inside the test process and through child processes. The
 * in-process tests change the process-wide settings through a fixture class that puts them back,
 * and read finished lines through a capture of standard error. What needs a process of its own,
 * such as the log file, the debugger output, the verbose switches and the stop after a fatal line,
 * is tested by running a small program whose arguments name the log statements to execute in
 * order. Its output and log files are then split into lines and matched against regular
 * expressions. Those lines usually repeat their own source line number in their text, so the
 * number in the prefix can be checked without being written down here.
 */
#include "base/logging.h"

#include <windows.h>

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Lines of `text` without their newlines; a last line without one is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a further newline the end becomes the text's size, start moves one past it and the
    // loop stops. "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and an empty text gives no
    // lines.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of a child's output that contain `part`. The C runtime writes
// a child's standard streams in text mode, "\r\n" for each newline; the
// carriage returns are dropped.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (std::string line : Lines(text)) {
    // The loop variable is a copy, so it can be shortened. The carriage return has to go before
    // the line is returned, because callers match whole lines and a trailing one would make the
    // match fail.
    if (line.ends_with('\r')) line.pop_back();
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Turns each byte into one wide character, which is right for ASCII only; the bytes of a
// multi-byte character would become separate wrong ones.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// True for a directory as well as for a file. Any failure to read the attributes counts as absent.
bool PathExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Returns the bytes unchanged, with no newline translation. A file that cannot be opened gives an
// empty string, so a missing file and an empty one look the same to the caller; LogFileChoices
// uses this to expect zero lines from a file that was not created.
std::string ReadWholeFile(const std::wstring& path) {
  std::string text;
  // Sharing for writing lets the open succeed even while another handle still has the file open
  // for writing.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD read = 0;
  // At the end of the file ReadFile succeeds with zero bytes, so the count is what ends the loop;
  // a failed read ends it too and keeps what was read so far.
  while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    text.append(buffer, read);
  }
  ::CloseHandle(file);
  return text;
}

// Replaces an existing file, so the content afterwards is exactly the given text.
void WriteWholeFile(const std::wstring& path, const std::string& text) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT returns from this helper only. The test is marked as failed, but its caller
  // carries on.
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

// Works depth first, because RemoveDirectoryW removes only an empty directory. Results are
// ignored: for a path that does not exist the search finds nothing and the final removal simply
// fails.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // These two entries name the directory itself and its parent, so following them would
      // recurse out of the tree. In a do-while loop "continue" jumps to the condition, so
      // FindNextFileW still moves on.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

// A fresh directory below the current one, removed at the end of the scope.
class ScratchDirectory {
 public:
  // The process id in the name keeps test processes that run side by side out of each other's
  // directories.
  explicit ScratchDirectory(const std::string& name) {
    wchar_t current[MAX_PATH];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
    path_ = std::wstring(current, length) + L"\\logging-" + Widen(name) + L"-" +
            std::to_wstring(::GetCurrentProcessId());
    // An earlier run that ended before its destructor may have left a directory with the same
    // name. Clearing it first means that no old log file is mistaken for a new one.
    RemoveTree(path_);
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchDirectory() { RemoveTree(path_); }
  // A copy would hold the same path, and whichever object was destroyed first would delete the
  // directory under the other.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::wstring& path() const { return path_; }
  // Only joins the path; nothing is created.
  std::wstring Child(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// A switch whose value is a path, quoted for the child's command line.
std::wstring PathSwitch(const wchar_t* name, const std::wstring& path) {
  // The quotes enclose the whole switch, so a path with spaces stays one argument. The trailing
  // space lets callers append the next switch or action directly.
  return L"\"--" + std::wstring(name) + L"=" + path + L"\" ";
}

// "[MMDD/HHMMSS.mmm:" for the timestamp the prefix writes at `time`.
std::string TimestampText(const SYSTEMTIME& time) {
  // Returns only the stamp, without the bracket and the colon: 5 March, 14:07:09.042 gives
  // "0305/140709.042". The fields are zero-padded to a fixed width, so within one year comparing
  // two stamps as strings compares them as times.
  char text[32];
  std::snprintf(text, sizeof(text), "%02u%02u/%02u%02u%02u.%03u", time.wMonth, time.wDay,
                time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
  return text;
}

// The default prefix (timestamp only) of a fixture line at `severity`.
constexpr const char* kDefaultPrefix = R"(\[\d{4}/\d{6}\.\d{3}:)";

// A line of the fixture whose text names the line it was written at:
// "<prefix><SEVERITY>:log_fixture.cc(<n>)] <text> at <n>".
std::regex FixtureLine(const std::string& prefix, const std::string& severity,
                       const std::string& text) {
  // All three arguments are inserted as regular expression source, so special characters in them
  // keep their meaning. Group 1 is the line number in the prefix and group 2 the one in the text;
  // a capture group inside an argument would shift this numbering and break IsFixtureLine().
  return std::regex(prefix + severity + R"(:log_fixture\.cc\((\d+)\)\] )" + text +
                    R"( at (\d+))");
}

// Whether `line` is such a line and names its own line number.
bool IsFixtureLine(const std::string& line, const std::regex& pattern) {
  std::smatch match;
  // regex_match must cover the whole line, so stray text before or after the expected form is a
  // mismatch. The two numbers are compared as text.
  return std::regex_match(line, match, pattern) && match[1] == match[2];
}

// Saves the process-wide logging settings and puts them back.
class LoggingTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the settings are read before the test
  // body runs and restored after it, even when an assertion ends the body early.
  LoggingTest() : saved_(GetLoggingStateForTesting()) {}
  ~LoggingTest() override { SetLoggingStateForTesting(saved_); }

  // Starts from the saved state and not from the current one, so prefix items changed in between
  // go back to their saved values. A test that wants its own items must call SetLogPrefixItems()
  // after this.
  void Set(uint32_t destinations, int32_t min_log_level) {
    LoggingStateForTesting state = saved_;
    state.destinations = destinations;
    state.min_log_level = min_log_level;
    SetLoggingStateForTesting(state);
  }

  const LoggingStateForTesting saved_;
};

TEST(LogSeverityNameTest, Names) {
  // 4 is the first value above FATAL. Negative severities are printed as their verbose level, so
  // -12 must keep both digits and lose the sign.
  const std::pair<LogSeverity, const char*> kCases[] = {
      {LOGGING_INFO, "INFO"},   {LOGGING_WARNING, "WARNING"}, {LOGGING_ERROR, "ERROR"},
      {LOGGING_FATAL, "FATAL"}, {4, "UNKNOWN"},               {7, "UNKNOWN"},
      {-1, "VERBOSE1"},         {-3, "VERBOSE3"},             {-12, "VERBOSE12"},
  };
  for (const auto& [severity, name] : kCases) {
    EXPECT_EQ(LogSeverityName(severity), name) << severity;
  }
}

TEST_F(LoggingTest, ShouldEmitByMinimumLevelAndDestinations) {
  struct Case {
    uint32_t destinations;
    int32_t min_log_level;
    LogSeverity severity;
    bool emitted;
  };
  // The minimum is inclusive: with -2, severity -2 is built and -3 is not. The last row shows that
  // the minimum also applies without destinations, where an ERROR below a FATAL minimum stays off.
  const Case kCases[] = {
      {LOG_TO_STANDARD_ERROR, 0, LOGGING_INFO, true},
      {LOG_TO_STANDARD_ERROR, 0, -1, false},
      {LOG_TO_STANDARD_ERROR, -2, -2, true},
      {LOG_TO_STANDARD_ERROR, -2, -3, false},
      {LOG_TO_STANDARD_ERROR, LOGGING_ERROR, LOGGING_WARNING, false},
      {LOG_TO_STANDARD_ERROR, LOGGING_ERROR, LOGGING_ERROR, true},
      // Without any destination only errors are built: they still reach
      // standard error.
      {0, 0, LOGGING_WARNING, false},
      {0, 0, LOGGING_ERROR, true},
      {0, 0, LOGGING_FATAL, true},
      {0, LOGGING_FATAL, LOGGING_ERROR, false},
  };
  for (const Case& c : kCases) {
    Set(c.destinations, c.min_log_level);
    EXPECT_EQ(ShouldEmitLogMessage(c.severity), c.emitted)
        << "destinations " << c.destinations << " minimum " << c.min_log_level << " severity "
        << c.severity;
  }
}

TEST_F(LoggingTest, VerboseLevelWithoutTable) {
  // The expected level is max(-1, -minimum): -2 gives 2, while WARNING (1) and FATAL (3) both give
  // -1, at which even VLOG(0) is off. This holds only as long as no verbose table has been
  // published in the test process, because a table would take over.
  const std::pair<int32_t, int> kCases[] = {{0, 0}, {-2, 2}, {LOGGING_WARNING, -1},
                                            {LOGGING_FATAL, -1}};
  for (const auto& [min_log_level, level] : kCases) {
    Set(LOG_TO_STANDARD_ERROR, min_log_level);
    EXPECT_EQ(GetVlogLevelForFile(VYRO_FILE, sizeof(VYRO_FILE)), level) << min_log_level;
  }
}

TEST_F(LoggingTest, LineFormatWithDefaultItems) {
  Set(LOG_TO_STANDARD_ERROR, -3);
  // Has to follow Set(), which would put the saved prefix items back.
  SetLogPrefixItems(false, false, true, false);
  struct Case {
    const char* file;
    int line;
    LogSeverity severity;
    const char* expected;  // after the timestamp
  };
  // Only the part after the last separator is expected, whichever of the two kinds it is:
  // "a\\b/c\\z.cc" becomes "z.cc". A path without a separator is kept whole.
  const Case kCases[] = {
      {"..\\..\\base\\x.cc", 12, LOGGING_INFO, "INFO:x.cc(12)] text\n"},
      {"../../base/y-inl.h", 7, LOGGING_WARNING, "WARNING:y-inl.h(7)] text\n"},
      {"a\\b/c\\z.cc", 1, LOGGING_ERROR, "ERROR:z.cc(1)] text\n"},
      {"plain.cc", 0, 7, "UNKNOWN:plain.cc(0)] text\n"},
      {"..\\..\\base\\v.cc", 3, -3, "VERBOSE3:v.cc(3)] text\n"},
  };
  for (const Case& c : kCases) {
    std::string output;
    {
      test::ScopedStderrCapture capture;
      { LogMessage(c.file, c.line, c.severity).stream() << "text"; }
      // The message is a temporary, destroyed and so flushed at the end of its own statement; the
      // line is complete by the time it is read here.
      output = capture.Text();
    }
    // The match refers into the output string, which therefore has to outlive it. The pattern uses
    // [\s\S] because a dot does not match the newline that ends the expected text.
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(output, match, std::regex(std::string(kDefaultPrefix) + R"(([\s\S]*))")))
        << output;
    EXPECT_EQ(match[1], c.expected) << output;
  }
}

TEST_F(LoggingTest, BodyAndCrashKeyText) {
  Set(0, 0);
  LogMessage message("..\\..\\base\\dir/file.cc", 42, LOGGING_WARNING);
  // The streamed pieces are joined as they come, the number as decimal text. The message is still
  // open here, so both texts are read before any flush.
  message.stream() << "body " << 5;
  EXPECT_EQ(message.BodyText(), "body 5");
  // The crash key names the file after its last backslash only.
  EXPECT_EQ(message.CrashKeyText(), "dir/file.cc:42: body 5");
}

// Counts the calls of Evaluate(), so that a streamed argument leaves a trace when it runs.
int g_evaluations = 0;
int Evaluate() { return ++g_evaluations; }

TEST_F(LoggingTest, StatementsThatAreOffEvaluateNothing) {
  // The counter is global and would keep its value if the test were repeated in the same process.
  g_evaluations = 0;
  // A minimum of ERROR (2) puts WARNING below it and gives this file the verbose level -1, so
  // VLOG(1) is off. LOG_IF(ERROR, false) passes the severity test and is stopped by its condition
  // alone.
  Set(LOG_TO_STANDARD_ERROR, LOGGING_ERROR);
  LOG(WARNING) << Evaluate();
  LOG_IF(ERROR, false) << Evaluate();
  VLOG(1) << Evaluate();
  // With the minimum at 0 the file's verbose level is 0, so VLOG(0) passes the level test and is
  // off only because no destination is configured.
  Set(0, 0);
  LOG(INFO) << Evaluate();
  VLOG(0) << Evaluate();
  EXPECT_EQ(g_evaluations, 0);

  // An error without destinations is still built (it goes to standard
  // error), and so is a verbose line within the file's level.
  {
    test::ScopedStderrCapture capture;
    LOG(ERROR) << Evaluate();
    // A minimum of -1 raises the file's verbose level to 1, so VLOG(1) is written and VLOG(2) is
    // not. Together with the ERROR line above, that makes the two evaluations counted at the end.
    Set(LOG_TO_STANDARD_ERROR, -1);
    VLOG(1) << Evaluate();
    VLOG(2) << Evaluate();
    const std::string output = capture.Text();
    EXPECT_EQ(LinesWith(output, ":ERROR:logging_unittest.cc(").size(), 1u) << output;
    EXPECT_EQ(LinesWith(output, ":VERBOSE1:logging_unittest.cc(").size(), 1u) << output;
  }
  EXPECT_EQ(g_evaluations, 2);
}

TEST_F(LoggingTest, ErrnoAndLastErrorSurviveLogging) {
  std::string output;
  {
    test::ScopedStderrCapture capture;
    // Both error values are set to something other than zero, so a logger that cleared them and
    // did not restore them would be noticed.
    errno = ERANGE;
    ::SetLastError(ERROR_ACCESS_DENIED);
    LOG(ERROR) << "plain";
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // PLOG reads the last error while the message is being built, so its text depends on the plain
    // statement before it having left ERROR_ACCESS_DENIED (5) in place.
    PLOG(ERROR) << "with error";
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    output = capture.Text();
  }
  const std::vector<std::string> lines = LinesWith(output, "] with error: ");
  ASSERT_EQ(lines.size(), 1u) << output;
  // The text of error 5, whatever the system's wording, ends the line.
  EXPECT_TRUE(lines[0].ends_with(" (0x5)")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("] with error: ").size() + 6);
}

TEST(FormatSystemErrorTextTest, KnownAndUnknownCodes) {
  for (const uint32_t code : {2u, 5u, 109u}) {
    const std::string text = FormatSystemErrorText(code);
    char suffix[16];
    // The code is written in upper-case hexadecimal without leading zeros: 109 gives " (0x6D)".
    // Cutting this suffix off leaves the system's own text for the checks below.
    std::snprintf(suffix, sizeof(suffix), " (0x%X)", code);
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    const std::string message = text.substr(0, text.size() - std::strlen(suffix));
    EXPECT_FALSE(message.empty());
    // The system's line breaks and padding are gone.
    EXPECT_EQ(message.find_first_of("\r\n\t"), std::string::npos) << text;
    EXPECT_NE(message.front(), ' ');
    EXPECT_NE(message.back(), ' ');
    EXPECT_EQ(message.find("  "), std::string::npos) << text;
  }
  // No text for the code: the lookup's own error (317, no such message)
  // is named instead.
  EXPECT_EQ(FormatSystemErrorText(0x12345678),
            "Error (0x13D) while retrieving error. (0x12345678)");
}

TEST(LoggingDeathTest, InconsistentFileSettingsFailChecks) {
  LogSettings handle_and_path;
  handle_and_path.destinations = LOG_TO_FILE;
  handle_and_path.log_file_path = u"never.log";
  // Serves only as a handle value that is not null; no open file stands behind it.
  handle_and_path.file_handle = ::GetCurrentProcess();
  // EXPECT_DEATH runs the call in a separate process, so the settings of this one stay as they
  // were. The patterns here and below contain the line numbers of the two checks in logging.cc and
  // must be updated whenever an edit there moves them.
  EXPECT_DEATH(BaseInitLoggingImpl_built_with_NDEBUG(handle_and_path),
               "FATAL:logging\\.cc\\(561\\)\\] Check failed: settings\\.log_file_path\\.empty\\(\\)\\. ");

  LogSettings neither;
  neither.destinations = LOG_TO_FILE | LOG_TO_STANDARD_ERROR;
  EXPECT_DEATH(BaseInitLoggingImpl_built_with_NDEBUG(neither),
               "FATAL:logging\\.cc\\(567\\)\\] Check failed: !settings\\.log_file_path\\.empty\\(\\)\\. "
               "LOG_TO_FILE set but no log_file_path!");
}

// Lines written by a child process.

TEST(LoggingChildTest, EachPrefixItemIsSwitchable) {
  // The clock and the tick count are read on both sides of the child's run, so the stamps it
  // writes must lie between the two readings.
  SYSTEMTIME before_time;
  ::GetLocalTime(&before_time);
  const DWORD before_ticks = ::GetTickCount();
  // Actions run in the order given. The "info" line comes first, while the default prefix items
  // are still in force.
  const test::ChildResult result = test::RunFixture(L"log_fixture", L"info prefixes");
  const DWORD after_ticks = ::GetTickCount();
  SYSTEMTIME after_time;
  ::GetLocalTime(&after_time);
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exit_code, 0u) << result.output;

  // The default items: the timestamp alone.
  const std::vector<std::string> info = LinesWith(result.output, "] info at ");
  ASSERT_EQ(info.size(), 1u) << result.output;
  EXPECT_TRUE(IsFixtureLine(info[0], FixtureLine(kDefaultPrefix, "INFO", "info"))) << info[0];

  const std::vector<std::string> lines = LinesWith(result.output, "] items=");
  ASSERT_EQ(lines.size(), 16u) << result.output;
  // The index of a line is also its set of items, from process id in the highest bit down to tick
  // count in the lowest. Mask 10, binary 1010, expects the process id and the timestamp, and a
  // text ending in "items=1010".
  for (int mask = 0; mask < 16; ++mask) {
    const bool pid = mask & 8;
    const bool tid = mask & 4;
    const bool time = mask & 2;
    const bool tick = mask & 1;
    std::string pattern = R"(\[)";
    if (pid) pattern += std::to_string(result.process_id) + ":";
    if (tid) pattern += std::to_string(result.thread_id) + ":";
    if (time) pattern += R"((\d{4}/\d{6}\.\d{3}):)";
    if (tick) pattern += R"((\d+):)";
    pattern += R"(INFO:log_fixture\.cc\(\d+\)\] items=)" + std::to_string(pid) +
               std::to_string(tid) + std::to_string(time) + std::to_string(tick);
    std::smatch match;
    const std::string& line = lines[static_cast<size_t>(mask)];
    ASSERT_TRUE(std::regex_match(line, match, std::regex(pattern))) << line;
    if (time) {
      const std::string stamp = match[1];
      EXPECT_LE(TimestampText(before_time), stamp);
      EXPECT_GE(TimestampText(after_time), stamp);
    }
    if (tick) {
      // Only the timestamp and the tick count are captured, so the tick count is group 2 when a
      // timestamp precedes it and group 1 otherwise.
      const DWORD ticks = static_cast<DWORD>(std::stoul(match[time ? 2 : 1]));
      EXPECT_LE(before_ticks, ticks);
      EXPECT_GE(after_ticks, ticks);
    }
  }
}

TEST(LoggingChildTest, DestinationsAndWhatReachesThem) {
  struct Case {
    uint32_t destinations;
    bool warning_to_stderr;
    bool error_to_stderr;
    bool to_debugger;
    bool to_file;
  };
  // A warning reaches standard error only when that bit is set. An error also gets there when the
  // debugger bit is off: destinations 0 and 1 show it, 2 and 3 do not, 4 and 7 have the bit
  // itself.
  const Case kCases[] = {
      {0, false, true, false, false},
      // The first initialisation names the file and opens it.
      {LOG_TO_FILE, false, true, false, true},
      {LOG_TO_DEBUGGER_OUTPUT, false, false, true, false},
      {LOG_TO_FILE | LOG_TO_DEBUGGER_OUTPUT, false, false, true, true},
      {LOG_TO_STANDARD_ERROR, true, true, false, false},
      {LOG_TO_FILE | LOG_TO_DEBUGGER_OUTPUT | LOG_TO_STANDARD_ERROR, true, true, true, true},
  };
  ScratchDirectory scratch("destinations");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "destinations " << c.destinations);
    // The cases share one directory, so the destination value goes into the name, as in "d3.log";
    // otherwise a file from an earlier case would be found by a later one.
    const std::wstring log_file = scratch.Child(L"d" + std::to_wstring(c.destinations) + L".log");
    // The debugger collects what the child sends to the debugger output. The log file switch is
    // passed in every case, so a missing file shows that the path alone, without LOG_TO_FILE,
    // opens nothing.
    const test::ChildResult result = test::RunFixtureUnderDebugger(
        L"log_fixture", L"--destinations=" + std::to_wstring(c.destinations) + L" " +
                            PathSwitch(L"log-file", log_file) + L"warning error");
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_EQ(LinesWith(result.output, "init=1").size(), 1u) << result.output;

    const std::regex warning = FixtureLine(kDefaultPrefix, "WARNING", "warning");
    const std::regex error = FixtureLine(kDefaultPrefix, "ERROR", "error");
    const std::vector<std::string> stderr_warnings = LinesWith(result.output, "] warning at");
    const std::vector<std::string> stderr_errors = LinesWith(result.output, "] error at");
    // These counts must be assertions that stop the test, because the code below indexes the first
    // element.
    ASSERT_EQ(stderr_warnings.size(), c.warning_to_stderr ? 1u : 0u) << result.output;
    ASSERT_EQ(stderr_errors.size(), c.error_to_stderr ? 1u : 0u) << result.output;
    if (c.warning_to_stderr) {
      EXPECT_TRUE(IsFixtureLine(stderr_warnings[0], warning));
    }
    if (c.error_to_stderr) {
      EXPECT_TRUE(IsFixtureLine(stderr_errors[0], error));
    }

    std::vector<std::string> debugger_lines;
    // Keeps only the fixture's own lines, since the debugger output of a process can hold text
    // from other sources as well.
    for (const std::string& text : result.debug_output) {
      if (text.find("log_fixture.cc(") != std::string::npos) debugger_lines.push_back(text);
    }
    ASSERT_EQ(debugger_lines.size(), c.to_debugger ? 2u : 0u);
    if (c.to_debugger) {
      // One call per line, the newline included.
      EXPECT_TRUE(debugger_lines[0].ends_with("\n"));
      // Lines() takes off the final newline, which the whole-line pattern would not accept.
      EXPECT_TRUE(IsFixtureLine(Lines(debugger_lines[0])[0], warning)) << debugger_lines[0];
      EXPECT_TRUE(IsFixtureLine(Lines(debugger_lines[1])[0], error)) << debugger_lines[1];
    }

    ASSERT_EQ(PathExists(log_file), c.to_file);
    if (c.to_file) {
      const std::string text = ReadWholeFile(log_file);
      const std::vector<std::string> lines = Lines(text);
      ASSERT_EQ(lines.size(), 2u) << text;
      EXPECT_TRUE(IsFixtureLine(lines[0], warning)) << text;
      EXPECT_TRUE(IsFixtureLine(lines[1], error)) << text;
      if (c.to_debugger) {
        // Byte for byte the same text, timestamps included: each line is formatted once and that
        // one result goes to both destinations.
        EXPECT_EQ(text, debugger_lines[0] + debugger_lines[1]);
      }
    }
  }
}

TEST(LoggingChildTest, FatalLineIsWrittenAndStopsTheChild) {
  ScratchDirectory scratch("fatal");
  const std::wstring log_file = scratch.Child(L"fatal.log");
  // 5 is LOG_TO_FILE plus LOG_TO_STANDARD_ERROR, so the fatal line can be checked in both places.
  // The "info" action after it must never run.
  const test::ChildResult result = test::RunFixture(
      L"log_fixture", L"--destinations=5 " + PathSwitch(L"log-file", log_file) + L"fatal info");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0xC000001Du);  // the trap
  const std::vector<std::string> fatal = LinesWith(result.output, "] fatal at ");
  ASSERT_EQ(fatal.size(), 1u) << result.output;
  const std::regex pattern = FixtureLine(kDefaultPrefix, "FATAL", "fatal");
  EXPECT_TRUE(IsFixtureLine(fatal[0], pattern)) << fatal[0];
  // Nothing after the fatal line ran.
  EXPECT_EQ(result.output.find("info at"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("after"), std::string::npos) << result.output;
  // LinesWith() removed the line ending that standard error added. The log file is read as raw
  // bytes and ends its line with a bare newline, which is put back for the comparison.
  EXPECT_EQ(ReadWholeFile(log_file), fatal[0] + "\n");
}

TEST(LoggingChildTest, VerboseSwitchesSelectLinesPerFile) {
  struct Case {
    const wchar_t* switches;
    bool verbose1;
    bool verbose2;
    bool verbose3;
  };
  // A matching "vmodule" entry replaces the "v" level in both directions: in one row it lowers 3
  // to 1, in another it raises 1 to 3. Files without a matching entry keep the "v" level. Levels
  // are cumulative, so each row is a run of true values followed by false ones.
  const Case kCases[] = {
      {L"", false, false, false},
      {L"--v=1", true, false, false},
      {L"--vmodule=log_fixture=2", true, true, false},
      {L"--vmodule=other=3", false, false, false},
      {L"--v=3 --vmodule=log_fixture=1", true, false, false},
      {L"--v=1 --vmodule=log_fix*=3", true, true, true},
      // A key with a slash is matched against the whole path, whose
      // relative prefix a key must allow for.
      {L"--vmodule=*/test/*=2", true, true, false},
      {L"--vmodule=base/test/*=2", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "switches " << testing::PrintToString(std::wstring(c.switches)));
    const test::ChildResult result = test::RunFixture(
        L"log_fixture", std::wstring(c.switches) + L" verbose1 verbose2 verbose3");
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    const bool expected[] = {c.verbose1, c.verbose2, c.verbose3};
    for (int level = 1; level <= 3; ++level) {
      const std::string name = "verbose" + std::to_string(level);
      const std::vector<std::string> lines = LinesWith(result.output, "] " + name + " at ");
      ASSERT_EQ(lines.size(), expected[level - 1] ? 1u : 0u) << result.output;
      if (!lines.empty()) {
        EXPECT_TRUE(IsFixtureLine(
            lines[0], FixtureLine(kDefaultPrefix, "VERBOSE" + std::to_string(level), name)))
            << lines[0];
      }
    }
  }
}

// A copy of the fixture in a directory of its own, so that the log file it
// writes beside itself lands there. The test-only bcryptprimitives.dll goes
// with it: the allocator's first allocation, before main, needs the
// system's random source, which this Wine lacks.
class CopiedFixture {
 public:
  explicit CopiedFixture(const ScratchDirectory& directory)
      : path_(directory.Child(L"log_fixture.exe")) {
    // The file names are appended without a separator, so the directory has to end with one.
    const std::wstring tests = test::TestExecutableDirectory();
    // Both copies must succeed, and an existing target is overwritten. A constructor cannot use
    // ASSERT macros, so the result is kept for the test to check before it starts the program.
    copied_ = ::CopyFileW((tests + L"log_fixture.exe").c_str(), path_.c_str(), FALSE) != 0 &&
              ::CopyFileW((tests + L"bcryptprimitives.dll").c_str(),
                          directory.Child(L"bcryptprimitives.dll").c_str(), FALSE) != 0;
  }
  bool copied() const { return copied_; }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  bool copied_ = false;
};

TEST(LoggingChildTest, BeforeInitialisationLinesGoToDebugLogBesideTheExecutable) {
  // The program and its working directory are kept apart, so the place where debug.log turns up
  // tells which of the two was chosen.
  ScratchDirectory program_directory("default-program");
  ScratchDirectory working_directory("default-working");
  CopiedFixture fixture(program_directory);
  ASSERT_TRUE(fixture.copied());
  const test::ChildResult result =
      test::RunProgram(fixture.path(), L"--no-init warning error threads", working_directory.path());
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_FALSE(PathExists(working_directory.Child(L"debug.log")));

  // Errors also reach standard error; the warning only the file.
  EXPECT_TRUE(LinesWith(result.output, "] warning at").empty()) << result.output;
  EXPECT_EQ(LinesWith(result.output, "] error at").size(), 1u) << result.output;
  EXPECT_EQ(LinesWith(result.output, "] thread ").size(), 400u);

  const std::string text = ReadWholeFile(program_directory.Child(L"debug.log"));
  const std::vector<std::string> lines = Lines(text);
  // The 400 thread lines plus the warning and the error. Those two actions come before "threads",
  // so their lines are the first two in the file; the order of the rest is left open.
  ASSERT_EQ(lines.size(), 402u) << text.substr(0, 2000);
  EXPECT_TRUE(IsFixtureLine(lines[0], FixtureLine(kDefaultPrefix, "WARNING", "warning")));
  EXPECT_TRUE(IsFixtureLine(lines[1], FixtureLine(kDefaultPrefix, "ERROR", "error")));
  // Eight threads wrote their first lines at once: every line arrived
  // whole, once.
  const std::regex thread_line(std::string(kDefaultPrefix) +
                               R"(ERROR:log_fixture\.cc\(\d+\)\] thread (\d) line (\d+))");
  // The set drops duplicates. With exactly 400 thread lines in the file, 400 distinct pairs of
  // thread and line number mean that none was written twice in place of another.
  std::set<std::pair<int, int>> seen;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, thread_line)) << lines[i];
    seen.insert({std::stoi(match[1]), std::stoi(match[2])});
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(LoggingChildTest, UnwritableExecutableDirectoryFallsBackToTheCurrentOne) {
  ScratchDirectory program_directory("fallback-program");
  ScratchDirectory working_directory("fallback-working");
  CopiedFixture fixture(program_directory);
  ASSERT_TRUE(fixture.copied());
  // A directory where the log file would go makes that place unwritable.
  ASSERT_TRUE(::CreateDirectoryW(program_directory.Child(L"debug.log").c_str(), nullptr));
  // No path is configured and the place beside the executable is blocked, so the line must take
  // the last choice, debug.log in the working directory.
  const test::ChildResult result =
      test::RunProgram(fixture.path(), L"--no-init warning", working_directory.path());
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::vector<std::string> lines = Lines(ReadWholeFile(working_directory.Child(L"debug.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsFixtureLine(lines[0], FixtureLine(kDefaultPrefix, "WARNING", "warning")));
}

TEST(LoggingChildTest, LogFileChoices) {
  ScratchDirectory scratch("file-choices");
  const std::wstring first = scratch.Child(L"first.log");
  const std::wstring second = scratch.Child(L"second.log");
  // The directory "missing" is not created, and opening a file does not create its parent
  // directories, so this path cannot be opened.
  const std::wstring missing = scratch.Child(L"missing\\x.log");
  const std::wstring file_switches = L"--destinations=1 " + PathSwitch(L"log-file", first);
  struct Case {
    const char* name;
    std::wstring switches;
    const wchar_t* actions;
    // Each file's content after the run; "old" stands for the earlier text.
    std::vector<std::string> first_lines;
    std::vector<std::string> second_lines;
    std::vector<std::string> fallback_lines;
  };
  // In "reinitialise" the second initialisation closes the first file, so the warning stays there
  // and the later error goes to the second. In "delete old" the earlier text is gone; the other
  // cases keep it.
  const Case kCases[] = {
      {"append", file_switches, L"warning", {"old", "warning"}, {}, {}},
      {"delete old", file_switches + L"--delete-old", L"warning", {"warning"}, {}, {}},
      {"reinitialise",
       file_switches + PathSwitch(L"second-log-file", second),
       L"warning reinit error",
       {"old", "warning"},
       {"error"},
       {}},
      {"caller's handle", L"--destinations=1 " + PathSwitch(L"file-handle", first), L"warning",
       {"old", "warning"}, {}, {}},
      // A path that cannot be opened gives way to the current directory.
      {"unopenable path", L"--destinations=1 " + PathSwitch(L"log-file", missing), L"warning",
       {"old"}, {}, {"warning"}},
  };
  const std::regex warning = FixtureLine(kDefaultPrefix, "WARNING", "warning");
  const std::regex error = FixtureLine(kDefaultPrefix, "ERROR", "error");
  // An ASSERT inside the lambda leaves only the lambda, so the remaining files of a case are still
  // checked.
  auto expect_lines = [&](const std::wstring& path, const std::vector<std::string>& expected) {
    const std::string text = ReadWholeFile(path);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The expectations are markers and not literal text. Any marker other than "old" and
      // "warning" is checked as an error line, so a new kind of line needs its own branch here.
      if (expected[i] == "old") {
        EXPECT_EQ(lines[i], "old line");
      } else {
        EXPECT_TRUE(IsFixtureLine(lines[i], expected[i] == "warning" ? warning : error))
            << lines[i];
      }
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state: one old line in the first file and neither of the
    // other two files present. Since logging appends, lines from an earlier case would otherwise
    // be counted again.
    WriteWholeFile(first, "old line\n");
    ::DeleteFileW(second.c_str());
    ::DeleteFileW(scratch.Child(L"debug.log").c_str());
    // The scratch directory is the child's working directory, so a fallback debug.log lands there
    // and is removed with it.
    const test::ChildResult result =
        test::RunProgram(test::TestExecutableDirectory() + L"log_fixture.exe",
                         c.switches + L" " + c.actions, scratch.path());
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    // No case may report a failed initialisation, not even the one with the unopenable path,
    // because opening the fallback file counts as success.
    EXPECT_EQ(result.output.find("init=0"), std::string::npos) << result.output;
    expect_lines(first, c.first_lines);
    expect_lines(second, c.second_lines);
    expect_lines(scratch.Child(L"debug.log"), c.fallback_lines);
  }
}

}  // namespace
}  // namespace base
