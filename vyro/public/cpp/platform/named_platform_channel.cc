/*
 * Builds a pipe path from a server name and opens either end of that pipe. The constructor goes
 * through CreateServerEndpoint, which settles name and descriptor before creating the pipe, while
 * Connect goes through OpenClientEndpoint, which waits for an instance and then opens it. Both get
 * their path from PipePathFromServerName, so the two sides agree on it. ConnectToReceivedName puts
 * a check of the name in front of Connect.
 */
#include "vyro/public/cpp/platform/named_platform_channel.h"

#include <windows.h>
#include <sddl.h>

#include "base/check.h"
#include "base/rand_util.h"
#include "base/strings/string_concat.h"
#include "base/strings/string_number_conversions.h"
#include "base/win/scoped_handle.h"

namespace vyro {

namespace {

// Both character types are 16 bits wide on Windows. The pointer lives no longer than the string,
// so callers keep the string in a local.
const wchar_t* AsWide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// What a client waits at most for a free instance of our servers.
constexpr DWORD kDefaultTimeoutMs = 5000;
constexpr DWORD kPipeBufferSize = 4096;

PlatformChannelEndpoint CreateServerEndpoint(const NamedPlatformChannelOptions& options,
                                             std::u16string* server_name) {
  std::u16string name = options.pipe_name.empty() ? MakeRandomServerName() : options.pipe_name;
  const std::u16string sddl =
      options.sddl.empty() ? std::u16string(kDefaultPipeSddl) : options.sddl;

  // Allocated by the conversion and released with LocalFree, which has to wait until
  // CreateNamedPipeW has read it through the attributes.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PCHECK(::ConvertStringSecurityDescriptorToSecurityDescriptorW(AsWide(sddl), SDDL_REVISION_1,
                                                                &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};

  DWORD open_mode = FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX;
  // The flag makes creation fail if the name already has an instance; the limit of 1 below turns
  // away later ones.
  if (options.single_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD pipe_mode = PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  const DWORD max_instances = options.single_instance ? 1 : PIPE_UNLIMITED_INSTANCES;
  const std::u16string path = PipePathFromServerName(name);
  base::win::ScopedHandle pipe(::CreateNamedPipeW(AsWide(path), open_mode, pipe_mode, max_instances,
                                                  kPipeBufferSize, kPipeBufferSize,
                                                  kDefaultTimeoutMs, &attributes));
  ::LocalFree(descriptor);

  *server_name = std::move(name);
  return PlatformChannelEndpoint(PlatformHandle(std::move(pipe)));
}

PlatformChannelEndpoint OpenClientEndpoint(std::u16string_view server_name) {
  const std::u16string path = PipePathFromServerName(server_name);
  // Waits up to the server's default time-out for a free instance.
  if (!::WaitNamedPipeW(AsWide(path), NMPWAIT_USE_DEFAULT_WAIT)) return PlatformChannelEndpoint();
  // The wait reserves nothing: if another client takes the instance first, this open fails and the
  // endpoint is empty. SECURITY_ANONYMOUS keeps the server from identifying or impersonating this
  // client.
  base::win::ScopedHandle client(::CreateFileW(AsWide(path), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                                   SECURITY_ANONYMOUS,
                                               nullptr));
  return PlatformChannelEndpoint(PlatformHandle(std::move(client)));
}

}  // namespace

std::u16string MakeRandomServerName() {
  return base::ConcatStrings16({base::UintToString16(::GetCurrentProcessId()), u".",
                                base::UintToString16(::GetCurrentThreadId()), u".",
                                base::Uint64ToString16(base::RandomUint64())});
}

std::u16string PipePathFromServerName(std::u16string_view server_name) {
  return base::ConcatStrings16({kPipeNamePrefix, server_name});
}

// The initialiser writes to server_name_, which works because that member is declared, and so
// constructed, before server_endpoint_. Swapping the two declarations would break this.
NamedPlatformChannel::NamedPlatformChannel(const NamedPlatformChannelOptions& options)
    : server_endpoint_(CreateServerEndpoint(options, &server_name_)) {}

// static
PlatformChannelEndpoint NamedPlatformChannel::Connect(std::u16string_view server_name) {
  return OpenClientEndpoint(server_name);
}

// static
bool NamedPlatformChannel::IsValidReceivedServerName(std::u16string_view server_name) {
  if (server_name.empty() || server_name.size() > kMaxGeneratedServerNameLength) return false;
  for (char16_t unit : server_name) {
    // Compares with the ASCII range, so separators and other scripts' digits such as U+0661 fail.
    // The number of dots is not checked: ".." passes.
    if ((unit < u'0' || unit > u'9') && unit != u'.') return false;
  }
  return true;
}

// static
PlatformChannelEndpoint NamedPlatformChannel::ConnectToReceivedName(
    std::u16string_view server_name) {
  if (!IsValidReceivedServerName(server_name)) return PlatformChannelEndpoint();
  return Connect(server_name);
}

}  // namespace vyro
