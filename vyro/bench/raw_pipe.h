// The platform's fastest road between two processes that the IPC core's
// channels take: a byte-mode named pipe opened for overlapped IO, every
// operation completed through a completion port of its own, as the IO
// thread's pump completes them. The benchmarks measure the library beside
// it.
#ifndef VYRO_BENCH_RAW_PIPE_H_
#define VYRO_BENCH_RAW_PIPE_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "vyro/bench/host_bench_support.h"

namespace vyro::bench {

class RawPipe {
 public:
  // The pipe buffers of a raw pipe, and those of the pipes the library's
  // invitations travel over.
  static constexpr DWORD kBufferBytes = 64 * 1024;
  static constexpr DWORD kChannelBufferBytes = 4096;

  // The server end of a new pipe of that name, for one client, with
  // buffers of `buffer_bytes` each way.
  static RawPipe* CreateServer(const std::wstring& name, DWORD buffer_bytes = kBufferBytes) {
    HANDLE pipe = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        buffer_bytes, buffer_bytes, 0, nullptr);
    Check(pipe != INVALID_HANDLE_VALUE, "CreateNamedPipeW");
    return new RawPipe(pipe);
  }

  // The client end of the pipe of that name.
  static RawPipe* Open(const std::wstring& name) {
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    Check(pipe != INVALID_HANDLE_VALUE, "CreateFileW(pipe)");
    return new RawPipe(pipe);
  }

  RawPipe(const RawPipe&) = delete;
  RawPipe& operator=(const RawPipe&) = delete;
  ~RawPipe() {
    ::CloseHandle(pipe_);
    ::CloseHandle(port_);
  }

  // The server waits for its client.
  void WaitForClient() {
    OVERLAPPED overlapped = {};
    if (::ConnectNamedPipe(pipe_, &overlapped)) {
      Complete();
      return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return;
    if (error != ERROR_IO_PENDING) Fail("ConnectNamedPipe", error);
    Complete();
  }

  // Writes all `num_bytes`; false once the other end is gone.
  bool Write(const void* data, DWORD num_bytes) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (num_bytes > 0) {
      OVERLAPPED overlapped = {};
      if (!::WriteFile(pipe_, bytes, num_bytes, nullptr, &overlapped) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      DWORD done = 0;
      if (!Complete(&done)) return false;
      bytes += done;
      num_bytes -= done;
    }
    return true;
  }

  // Reads exactly `num_bytes`; false once the other end is gone.
  bool Read(void* data, DWORD num_bytes) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (num_bytes > 0) {
      OVERLAPPED overlapped = {};
      if (!::ReadFile(pipe_, bytes, num_bytes, nullptr, &overlapped) &&
          ::GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      DWORD done = 0;
      if (!Complete(&done) || done == 0) return false;
      bytes += done;
      num_bytes -= done;
    }
    return true;
  }

 private:
  explicit RawPipe(HANDLE pipe) : pipe_(pipe) {
    port_ = ::CreateIoCompletionPort(pipe_, nullptr, 1, 1);
    Check(port_ != nullptr, "CreateIoCompletionPort");
  }

  // The one operation in flight completes.
  bool Complete(DWORD* num_bytes = nullptr) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    if (!overlapped) Fail("GetQueuedCompletionStatus", ::GetLastError());
    if (num_bytes) *num_bytes = bytes;
    return ok != 0;
  }

  HANDLE pipe_;
  HANDLE port_ = nullptr;
};

}  // namespace vyro::bench

#endif  // VYRO_BENCH_RAW_PIPE_H_
