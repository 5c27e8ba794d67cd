// The other process of the platform channel tests. Writes "hello from the
// child" into one pipe end and exits 0:
//   --server=NAME   connects to the server pipe NAME as a received name, and
//                   waits for the server's "ack" before it exits (a client
//                   gone before the server looked is no connection);
//   --handle=VALUE  uses the pipe end VALUE (decimal) it inherited.
// Exits 2 when it has no pipe end, 4 when the IO fails; a watchdog ends it
// with 3 after 30 seconds.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace {

DWORD WINAPI Watchdog(void*) {
  ::Sleep(30'000);
  ::ExitProcess(3);
}

// One overlapped write or read of exactly `size` bytes, waited for.
bool Transfer(HANDLE pipe, bool write, char* buffer, DWORD size) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  bool ok = (write ? ::WriteFile(pipe, buffer, size, nullptr, &overlapped)
                   : ::ReadFile(pipe, buffer, size, nullptr, &overlapped)) ||
            ::GetLastError() == ERROR_IO_PENDING;
  ok = ok && ::GetOverlappedResult(pipe, &overlapped, &done, TRUE) && done == size;
  ::CloseHandle(overlapped.hEvent);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  ::CloseHandle(::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
  vyro::PlatformChannelEndpoint endpoint;
  bool wait_for_ack = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--server=", 0) == 0) {
      const std::string name = argument.substr(9);
      endpoint = vyro::NamedPlatformChannel::ConnectToReceivedName(
          std::u16string(name.begin(), name.end()));
      wait_for_ack = true;
    } else if (argument.rfind("--handle=", 0) == 0) {
      const auto value = std::strtoull(argument.c_str() + 9, nullptr, 10);
      endpoint = vyro::PlatformChannelEndpoint(vyro::PlatformHandle(
          base::win::ScopedHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)))));
    }
  }
  if (!endpoint.is_valid()) return 2;
  HANDLE pipe = endpoint.platform_handle().GetHandle();
  char greeting[] = "hello from the child";
  if (!Transfer(pipe, true, greeting, sizeof(greeting) - 1)) return 4;
  char ack[3];
  if (wait_for_ack && (!Transfer(pipe, false, ack, 3) || std::memcmp(ack, "ack", 3) != 0)) {
    return 4;
  }
  return 0;
}
