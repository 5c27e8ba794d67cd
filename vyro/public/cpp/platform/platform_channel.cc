/*
 * Makes both ends of a pipe within one process: it creates a server under a fresh random name,
 * opens the client by the same path, confirms the connection, and hands each end to its endpoint.
 */
#include "vyro/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <string>

#include "base/check.h"
#include "base/win/scoped_handle.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"

namespace vyro {

namespace {

constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kDefaultTimeoutMs = 5000;

void CreateChannel(PlatformChannelEndpoint* local_endpoint,
                   PlatformChannelEndpoint* remote_endpoint) {
  const std::u16string path = PipePathFromServerName(MakeRandomServerName());
  const wchar_t* wide_path = reinterpret_cast<const wchar_t*>(path.c_str());

  // With a limit of one instance that must also be the first, the name cannot be shared with
  // another server. The null attributes leave this end non-inheritable.
  base::win::ScopedHandle server(::CreateNamedPipeW(
      wide_path, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kPipeBufferSize, kPipeBufferSize,
      kDefaultTimeoutMs, nullptr));
  PCHECK(server.is_valid());

  // The client end is the one another process gets, by inheritance or by
  // duplication.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle client(::CreateFileW(
      wide_path, GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  PCHECK(client.is_valid());

  // The client opened the only instance, so the server end is connected.
  const BOOL connected = ::ConnectNamedPipe(server.get(), nullptr);
  // For a client that is already there, the call returns zero with ERROR_PIPE_CONNECTED, which
  // here means success. The error is read at once, before another call can replace it.
  PCHECK(!connected && ::GetLastError() == ERROR_PIPE_CONNECTED);

  *local_endpoint = PlatformChannelEndpoint(PlatformHandle(std::move(server)));
  *remote_endpoint = PlatformChannelEndpoint(PlatformHandle(std::move(client)));
}

}  // namespace

PlatformChannel::PlatformChannel() { CreateChannel(&local_endpoint_, &remote_endpoint_); }

PlatformChannel::~PlatformChannel() {
  // Spelled out so that the closing order does not hang on the order in which the members are
  // declared.
  remote_endpoint_.reset();
  local_endpoint_.reset();
}

}  // namespace vyro
