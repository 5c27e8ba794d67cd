/*
 * Checks handle tracking at three levels: the process-wide verifier from GetHandleVerifier,
 * verifiers made locally by a test, and separate host programs run as child processes. Right use
 * is checked in this process, while misuse runs inside EXPECT_DEATH, where InstallTrapReport comes
 * first so that the stop prints its code as "stopped with eax=[N]". The hook tests replace this
 * program's import slot for CloseHandle and share globals with the hook function, so one hook may
 * be active at a time. The host tests compare whole output lines and exit codes of the fixtures.
 */
#include "base/win/handle_verifier.h"

#include <windows.h>

#include <functional>
#include <string>

#include "base/test/child_process.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

// The import slot through which this program calls the system's
// CloseHandle; a host that hooks the system close patches such a slot.
extern "C" BOOL(WINAPI* __imp_CloseHandle)(HANDLE);

namespace base::win {
namespace {

// A verifier of the library's own kind, made and destroyed by a test.
class LocalVerifier final : public HandleVerifier {
 public:
  using HandleVerifier::HandleVerifier;
  ~LocalVerifier() = default;
};

// An unnamed, manual-reset, unsignaled event. The caller owns the handle.
HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// GetHandleInformation fails on a closed handle. The system may reuse a handle value, so the
// answer is meaningful only while nothing else has opened a handle since the close.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// Never a handle: handle values are multiples of four.
HANDLE const kNeverAHandle = reinterpret_cast<HANDLE>(0x12345);

// Only the addresses matter: they give two distinct owner values.
int g_owner_a;
int g_owner_b;
const void* const kOwnerA = &g_owner_a;
const void* const kOwnerB = &g_owner_b;
// Two distinct addresses inside this image stand in for the code locations passed to the tracking
// calls.
const void* const kCode1 = reinterpret_cast<const void*>(&NewEvent);
const void* const kCode2 = reinterpret_cast<const void*>(&IsOpen);

TEST(HandleVerifierTest, ProgramWithoutTheExportGetsAQuietVerifierOfTheLibrary) {
  // This test program does not export GetHandleVerifier.
  HandleVerifier* verifier = GetHandleVerifier();
  ASSERT_NE(verifier, nullptr);
  EXPECT_EQ(GetHandleVerifier(), verifier);
  // The verifier reports the base of this executable, which shows that it lives in this image and
  // not in another module.
  EXPECT_EQ(verifier->GetModuleBase(), ::GetModuleHandleW(nullptr));
  EXPECT_FALSE(verifier->enabled_for_testing());

  // An installation after the fact changes nothing.
  LocalVerifier other(true);
  InstallHandleVerifier(&other, true);
  EXPECT_EQ(GetHandleVerifier(), verifier);

  // Tracking is off: none of these stops the process.
  HANDLE handle = NewEvent();
  // With tracking on, each kind of misuse below would stop the process: the second track with 0,
  // the untrack by another owner with 2, the untrack of an unknown handle with 1 and the report
  // with 7.
  verifier->TrackHandle(handle, kOwnerA, kCode1, kCode2);
  verifier->TrackHandle(handle, kOwnerA, kCode1, kCode2);
  verifier->UntrackHandle(handle, kOwnerB, kCode1, kCode2);
  verifier->UntrackHandle(kNeverAHandle, kOwnerA, kCode1, kCode2);
  verifier->ReportIfTracked(handle, 7);

  // Closing still closes.
  EXPECT_TRUE(verifier->CloseHandle(handle));
  EXPECT_FALSE(IsOpen(handle));
}

TEST(HandleVerifierDeathTest, QuietVerifierStillStopsOnAFailedClose) {
  // Tracking being off does not silence a failed close: the system's last error becomes the crash
  // code.
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        VerifiedCloseHandle(kNeverAHandle);
      },
      "stopped with eax=\\[6\\]");  // ERROR_INVALID_HANDLE
}

TEST(HandleVerifierTest, TrackingVerifierAcceptsRightUseAndStopsOnlyWhenOn) {
  LocalVerifier verifier(true);
  HANDLE handle = NewEvent();
  verifier.TrackHandle(handle, kOwnerA, kCode1, kCode2);
  verifier.ReportIfTracked(kNeverAHandle, 7);  // Untracked: fine.
  // The code addresses of an untrack are not compared with the track's.
  verifier.UntrackHandle(handle, kOwnerA, kCode2, kCode1);
  // If the untrack had left the entry behind, this would stop the process with code 7.
  verifier.ReportIfTracked(handle, 7);  // No longer tracked.
  // Tracked again after being untracked: a new entry.
  verifier.TrackHandle(handle, kOwnerB, kCode1, kCode2);
  verifier.UntrackHandle(handle, kOwnerB, kCode1, kCode2);

  // Leaves an entry in the table on purpose, so that the calls after Disable are real misuse: an
  // unknown handle, a second track and a report of a tracked handle.
  verifier.TrackHandle(handle, kOwnerA, kCode1, kCode2);
  verifier.Disable();
  EXPECT_FALSE(verifier.enabled_for_testing());
  verifier.UntrackHandle(kNeverAHandle, kOwnerA, kCode1, kCode2);
  verifier.TrackHandle(handle, kOwnerA, kCode1, kCode2);
  verifier.ReportIfTracked(handle, 7);
  // A disabled verifier still has to pass the close on to the system.
  EXPECT_TRUE(verifier.CloseHandle(handle));
  EXPECT_FALSE(IsOpen(handle));
}

// One misuse and the stop it must cause. The callable gets a new tracking verifier and a fresh
// event; `expected` is a regular expression, hence the escaped brackets.
struct CrashCase {
  const char* name;
  std::function<void(HandleVerifier&, HANDLE)> misuse;
  const char* expected;
};

// The codes tell the misuses apart: 0 for a second track, 1 for an untrack without an entry, 2 for
// a different owner, the caller's own number for a report, and the system error for a failed
// close.
TEST(HandleVerifierDeathTest, TrackingVerifierStopsWithTheCrashCodeOfTheMisuse) {
  const CrashCase cases[] = {
      {"tracked twice",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
       },
       "stopped with eax=\\[0\\]"},
      {"untracked on an empty table",
       [](HandleVerifier& v, HANDLE h) { v.UntrackHandle(h, kOwnerA, kCode1, kCode2); },
       "stopped with eax=\\[1\\]"},
      {"untracked while never tracked",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         // Unlike the row before, the table holds an entry for another handle, so the lookup
         // itself has to miss.
         v.UntrackHandle(kNeverAHandle, kOwnerA, kCode1, kCode2);
       },
       "stopped with eax=\\[1\\]"},
      {"untracked twice",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         v.UntrackHandle(h, kOwnerA, kCode1, kCode2);
         v.UntrackHandle(h, kOwnerA, kCode1, kCode2);
       },
       "stopped with eax=\\[1\\]"},
      {"untracked by another owner",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         v.UntrackHandle(h, kOwnerB, kCode1, kCode2);
       },
       "stopped with eax=\\[2\\]"},
      {"reported while tracked",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         v.ReportIfTracked(h, 7);
       },
       "stopped with eax=\\[7\\]"},
      {"closing does not untrack",
       [](HandleVerifier& v, HANDLE h) {
         v.TrackHandle(h, kOwnerA, kCode1, kCode2);
         v.CloseHandle(h);
         // The system handle is gone but its entry remains, so the report still finds the value
         // and stops with 11.
         v.ReportIfTracked(h, 11);
       },
       "stopped with eax=\\[11\\]"},
      {"a failed close",
       [](HandleVerifier& v, HANDLE) { v.CloseHandle(kNeverAHandle); },
       "stopped with eax=\\[6\\]"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row runs in a child process of its own, so no entry carries over from one row to the
    // next.
    EXPECT_DEATH(
        {
          test::InstallTrapReport();
          LocalVerifier verifier(true);
          c.misuse(verifier, NewEvent());
        },
        c.expected);
  }
}

// A host hook on the system close that asks the verifier about the handle
// being closed, as a host's own handle checking does.
HandleVerifier* g_hooked_verifier = nullptr;
// The slot's content before patching. The hook must call through this: a plain ::CloseHandle would
// go through the patched slot and enter the hook again.
BOOL(WINAPI* g_system_close)(HANDLE) = nullptr;
int g_hooked_closes = 0;

// Asks first and closes afterwards, so a tracked handle stops the process with 9 before the system
// close runs.
BOOL WINAPI ReportingCloseHook(HANDLE handle) {
  ++g_hooked_closes;
  g_hooked_verifier->ReportIfTracked(handle, 9);
  return g_system_close(handle);
}

// Routes this program's CloseHandle calls through the hook for the object's lifetime. Declare it
// after the verifier, so that the slot is restored before the verifier is destroyed.
class ScopedCloseHook {
 public:
  explicit ScopedCloseHook(HandleVerifier* verifier) {
    // The globals are set before the slot is patched, because the hook can be entered as soon as
    // the slot changes.
    g_hooked_verifier = verifier;
    g_hooked_closes = 0;
    Patch(&ReportingCloseHook, &g_system_close);
  }
  ~ScopedCloseHook() { Patch(g_system_close, nullptr); }

 private:
  // Makes the slot writable for the exchange, then puts back the protection it had. A null
  // `previous` means that the old content is not wanted, as when restoring.
  static void Patch(BOOL(WINAPI* function)(HANDLE), BOOL(WINAPI** previous)(HANDLE)) {
    DWORD protection = 0;
    ::VirtualProtect(&__imp_CloseHandle, sizeof(__imp_CloseHandle), PAGE_READWRITE, &protection);
    // Must precede the write below; otherwise the hook's own address would be saved and it would
    // call itself without end.
    if (previous) *previous = __imp_CloseHandle;
    __imp_CloseHandle = function;
    ::VirtualProtect(&__imp_CloseHandle, sizeof(__imp_CloseHandle), protection, &protection);
  }
};

TEST(HandleVerifierTest, HookOnTheSystemCloseReportsNothingForACloseThroughTheVerifier) {
  LocalVerifier verifier(true);
  HANDLE handle = NewEvent();
  verifier.TrackHandle(handle, kOwnerA, kCode1, kCode2);
  {
    ScopedCloseHook hook(&verifier);
    EXPECT_TRUE(verifier.CloseHandle(handle));
  }
  // One call proves that the verifier's close did pass through the patched slot, so the missing
  // report is not due to a bypassed hook.
  EXPECT_EQ(g_hooked_closes, 1);
  EXPECT_FALSE(IsOpen(handle));
  // Passes only because the close left the entry in place; without an entry this would stop with
  // 1.
  verifier.UntrackHandle(handle, kOwnerA, kCode1, kCode2);
}

TEST(HandleVerifierDeathTest, HookOnAnotherCloseOfATrackedHandleReports) {
  // The same hook, for a close that does not go through the verifier, and
  // after a close through it (the thread's closing mark is gone again).
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        LocalVerifier verifier(true);
        HANDLE handle = NewEvent();
        verifier.TrackHandle(handle, kOwnerA, kCode1, kCode2);
        ScopedCloseHook hook(&verifier);
        ::CloseHandle(handle);
      },
      "stopped with eax=\\[9\\]");
  // The untracked first handle closes through the verifier and passes the hook. Were the thread's
  // mark still set afterwards, the direct close of the second handle would go unreported and the
  // child would not die.
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        LocalVerifier verifier(true);
        HANDLE first = NewEvent();
        HANDLE second = NewEvent();
        verifier.TrackHandle(second, kOwnerA, kCode1, kCode2);
        ScopedCloseHook hook(&verifier);
        verifier.CloseHandle(first);
        ::CloseHandle(second);
      },
      "stopped with eax=\\[9\\]");
}

// Fixture hosts: programs that link the library and export (or not) their
// own GetHandleVerifier. Their output, with text-mode line ends undone.
test::ChildResult RunHost(const wchar_t* host, const wchar_t* arguments) {
  test::ChildResult result = test::RunFixture(host, arguments);
  std::string output;
  for (char c : result.output) {
    // Every carriage return is dropped, so "tracking: off\r\n" matches a search for "tracking:
    // off\n".
    if (c != '\r') output += c;
  }
  result.output = output;
  return result;
}

// The newline in each searched text pins the end of the line, and the host's full output is
// attached to each failed check.
TEST(HandleVerifierTest, HostWhoseExportReturnsNullGetsAQuietVerifierOfTheLibrary) {
  const test::ChildResult result = RunHost(L"verifier_null_host_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("export called: yes\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("racing threads saw one verifier: yes\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("verifier of this image: yes\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("tracking: off\n"), std::string::npos) << result.output;
}

TEST(HandleVerifierTest, HostWithItsOwnVerifierHasEveryCloseOfTheLibrary) {
  const test::ChildResult result = RunHost(L"verifier_adopting_host_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("adopted: yes\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("scoped handle closed by the host: yes\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("last error kept: yes\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("host's failed close ignored: yes\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("still adopted after a late installation: yes\n"),
            std::string::npos)
      << result.output;
}

TEST(HandleVerifierTest, HostExportingTheLibrarysOwnFunctionGetsATrackingVerifier) {
  test::ChildResult result = RunHost(L"verifier_tracking_host_fixture", L"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("tracking: on\n"), std::string::npos) << result.output;

  result = RunHost(L"verifier_tracking_host_fixture", L"track-twice");
  ASSERT_TRUE(result.started);
  // The trap is an illegal instruction that ends the host, and its exception code becomes the exit
  // code. The text search below is literal, so its brackets need no escapes.
  EXPECT_EQ(result.exit_code, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << result.output;
  EXPECT_NE(result.output.find("stopped with eax=[0]"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace base::win
