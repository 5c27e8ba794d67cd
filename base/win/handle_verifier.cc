#include "base/win/handle_verifier.h"

#include <cstring>
#include <utility>

#include "base/threading/thread_local_pointer.h"

// The base of the image this code is linked into (the DLL, or a program
// that links the library statically).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base::win {

namespace {

// The installed verifier: written once, under the verifier lock, and never
// cleared. Read without the lock by GetHandleVerifier's fast path.
constinit std::atomic<HandleVerifier*> g_installed_verifier{nullptr};

// Guards the installation and the table of every verifier of this library.
// Constant-initialised and never destroyed.
Lock& VerifierLock() {
  static Lock lock;
  return lock;
}

// The per-thread "inside CloseHandle" flag: a raw per-thread pointer, since
// compiler thread-locals allocate on a thread's first use, which a handle
// close must never do. Reading it keeps the caller's last error.
constinit ThreadLocalPointer<void> g_closing_flag;

bool IsThreadClosing() { return g_closing_flag.Get() != nullptr; }

void SetThreadClosing(bool closing) {
  g_closing_flag.Set(closing ? reinterpret_cast<void*>(1) : nullptr);
}

// The crash paths keep what a crash dump needs in this frame: copies of the
// stack records in locals, and the crash code in eax at the trap (with the
// two records' addresses in rcx and rdx), so that the exception's context
// shows it too. The lock stays held.
[[noreturn]] __attribute__((noinline)) void HandleVerifierCrash(
    const HandleVerifierInfo& entry, const StackTraceRecord& verifier_stack, int32_t code) {
  StackTraceRecord tracked_stack = verifier_stack;
  if (entry.creation_stack) tracked_stack = *entry.creation_stack;
  StackTraceRecord own_stack = verifier_stack;
  int32_t crash_code = code;
  asm volatile("" : : "r"(&tracked_stack), "r"(&own_stack), "r"(&crash_code) : "memory");
  asm volatile("ud2" : : "a"(crash_code), "c"(&tracked_stack), "d"(&own_stack) : "memory");
  __builtin_unreachable();
}

[[noreturn]] __attribute__((noinline)) void HandleVerifierCrashUntracked(
    const StackTraceRecord& verifier_stack) {
  StackTraceRecord own_stack = verifier_stack;
  int32_t crash_code = 1;
  asm volatile("" : : "r"(&own_stack), "r"(&crash_code) : "memory");
  asm volatile("ud2" : : "a"(crash_code), "d"(&own_stack) : "memory");
  __builtin_unreachable();
}

// A system close that failed: the handle and the error are kept in
// registers at the trap.
[[noreturn]] __attribute__((noinline)) void HandleCloseFailed(HANDLE handle) {
  const DWORD error = ::GetLastError();
  asm volatile("ud2" : : "a"(error), "c"(handle) : "memory");
  __builtin_unreachable();
}

}  // namespace

size_t HandleVerifier::HandleHash::operator()(HANDLE handle) const {
  // FNV-1a over the eight bytes of the handle value.
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  uint64_t hash = 0xCBF29CE484222325ull;
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ull;
  }
  return static_cast<size_t>(hash);
}

HandleVerifier::HandleVerifier(bool enabled)
    : enabled_(enabled ? 1 : 0), lock_(&VerifierLock()) {
  map_.max_load_factor(1.0f);
}

bool HandleVerifier::CloseHandle(HANDLE handle) {
  if (enabled_.load(std::memory_order_relaxed) == 0) {
    if (!::CloseHandle(handle)) HandleCloseFailed(handle);
    return true;
  }
  const bool was_closing = IsThreadClosing();
  SetThreadClosing(true);
  if (!::CloseHandle(handle)) HandleCloseFailed(handle);
  SetThreadClosing(was_closing);
  return true;
}

void HandleVerifier::TrackHandle(HANDLE handle, const void* owner,
                                 const void* first_code_address,
                                 const void* second_code_address) {
  if (enabled_.load(std::memory_order_relaxed) != 1) return;
  const DWORD thread_id = ::GetCurrentThreadId();
  // Captured before the lock is taken.
  auto stack = std::make_unique<StackTraceRecord>();
  AutoLock hold(*lock_);
  auto [entry, inserted] = map_.try_emplace(handle);
  if (!inserted) HandleVerifierCrash(entry->second, creation_stack_, 0);
  HandleVerifierInfo& info = entry->second;
  info.owner = owner;
  info.first_code_address = first_code_address;
  info.second_code_address = second_code_address;
  info.creation_stack = std::move(stack);
  info.thread_id = thread_id;
}

void HandleVerifier::UntrackHandle(HANDLE handle, const void* owner,
                                   const void* /*first_code_address*/,
                                   const void* /*second_code_address*/) {
  if (enabled_.load(std::memory_order_relaxed) != 1) return;
  AutoLock hold(*lock_);
  const auto entry = map_.find(handle);
  if (entry == map_.end()) HandleVerifierCrashUntracked(creation_stack_);
  if (entry->second.owner.get() != owner) HandleVerifierCrash(entry->second, creation_stack_, 2);
  map_.erase(entry);
}

void HandleVerifier::Disable() { enabled_.store(0, std::memory_order_relaxed); }

void HandleVerifier::ReportIfTracked(HANDLE handle, int32_t operation) {
  if (enabled_.load(std::memory_order_relaxed) != 1) return;
  // A close made through the verifier itself is never reported.
  if (IsThreadClosing()) return;
  AutoLock hold(*lock_);
  const auto entry = map_.find(handle);
  if (entry != map_.end()) HandleVerifierCrash(entry->second, creation_stack_, operation);
}

HMODULE HandleVerifier::GetModuleBase() { return reinterpret_cast<HMODULE>(&__ImageBase); }

void InstallHandleVerifier(HandleVerifier* verifier, bool enabled) {
  AutoLock hold(VerifierLock());
  if (g_installed_verifier.load(std::memory_order_relaxed)) return;
  if (!verifier) verifier = new HandleVerifier(enabled);
  g_installed_verifier.store(verifier, std::memory_order_release);
}

void VerifiedCloseHandle(HANDLE handle) {
  // The library's verifier stops the process itself when the close fails;
  // what a host's verifier answers is its own business.
  GetHandleVerifier()->CloseHandle(handle);
}

}  // namespace base::win

extern "C" base::win::HandleVerifier* GetHandleVerifier() {
  using base::win::HandleVerifier;
  using base::win::InstallHandleVerifier;
  HandleVerifier* installed = base::win::g_installed_verifier.load(std::memory_order_acquire);
  if (installed) return installed;

  using GetFunction = HandleVerifier* (*)();
  const auto exported = reinterpret_cast<GetFunction>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier"));
  if (!exported) {
    InstallHandleVerifier(nullptr, false);
  } else if (exported == &GetHandleVerifier) {
    // The executable resolves the name to this library: no other module
    // keeps a verifier, so this one tracks.
    InstallHandleVerifier(nullptr, true);
  } else {
    // The host's verifier; when it hands out none, a quiet one of our own.
    InstallHandleVerifier(exported(), false);
  }
  // Possibly installed by another thread that got there first.
  return base::win::g_installed_verifier.load(std::memory_order_acquire);
}
