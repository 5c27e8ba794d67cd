// A host whose GetHandleVerifier export hands out no verifier. The library
// must then install a quiet verifier of its own, once, even when several
// threads ask for the first time together.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "base/win/handle_verifier.h"

namespace {

std::atomic<int> g_export_calls{0};

}  // namespace

extern "C" void* NullHostGetHandleVerifier() {
  g_export_calls.fetch_add(1);
  return nullptr;
}
// The program's export table names the host's function "GetHandleVerifier".
asm(".section .drectve\n.ascii \" -export:GetHandleVerifier=NullHostGetHandleVerifier\"\n.text\n");

namespace {

constexpr int kThreads = 8;
HANDLE g_start = nullptr;
base::win::HandleVerifier* g_seen[kThreads];

DWORD WINAPI AskForTheVerifier(void* index) {
  ::WaitForSingleObject(g_start, INFINITE);
  g_seen[reinterpret_cast<uintptr_t>(index)] = GetHandleVerifier();
  return 0;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

int main() {
  g_start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i] = ::CreateThread(nullptr, 0, &AskForTheVerifier,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr);
  }
  ::SetEvent(g_start);
  ::WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);

  base::win::HandleVerifier* verifier = GetHandleVerifier();
  bool one = verifier != nullptr;
  for (base::win::HandleVerifier* seen : g_seen) one = one && seen == verifier;
  std::printf("export called: %s\n", YesNo(g_export_calls.load() >= 1));
  std::printf("racing threads saw one verifier: %s\n", YesNo(one));
  std::printf("verifier of this image: %s\n",
              YesNo(verifier && verifier->GetModuleBase() == ::GetModuleHandleW(nullptr)));

  // A quiet verifier: tracking a handle twice does not stop the process.
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  verifier->TrackHandle(handle, &one, nullptr, nullptr);
  verifier->TrackHandle(handle, &one, nullptr, nullptr);
  std::printf("tracking: %s\n", verifier->enabled_for_testing() ? "on" : "off");
  for (HANDLE thread : threads) base::win::VerifiedCloseHandle(thread);
  base::win::VerifiedCloseHandle(handle);
  base::win::VerifiedCloseHandle(g_start);
  return 0;
}
