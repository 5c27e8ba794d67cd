// Named server pipes and the client connect to them.
//
//   NamedPlatformChannelOptions options;
//   options.single_instance = true;
//   NamedPlatformChannel server(options);   // "\\.\pipe\vyro.<name>"
//   ... hand server.server_name() to the other process, which calls
//   PlatformChannelEndpoint client = NamedPlatformChannel::Connect(name);
//
// A server name chosen by our own host is used as given. A name that came
// from another process is only ever connected to through
// ConnectToReceivedName, which refuses anything but the form this system
// makes (digits and dots, at most 42 units), so that a peer cannot steer
// the path out of the pipe namespace ("x\..\other" would reach the pipe
// "other", or with more segments a file).
//
// Servers refuse remote clients, use 4096-byte buffers and a default
// time-out of 5000 ms, and are protected by kDefaultPipeSddl unless the
// options give another descriptor. Every function may be called on any
// thread; the values are move-only.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
#define VYRO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace vyro {

// The start of every pipe path; the server name follows it.
inline constexpr std::u16string_view kPipeNamePrefix = u"\\\\.\\pipe\\vyro.";

// Generic all access for the local system, the built-in administrators and
// the owner rights.
inline constexpr std::u16string_view kDefaultPipeSddl = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

// The longest server name this system makes: a 32-bit process id and
// thread id and a 64-bit random number in decimal, with two dots.
inline constexpr size_t kMaxGeneratedServerNameLength = 10 + 1 + 10 + 1 + 20;

// "<process id>.<thread id of the caller>.<random unsigned 64-bit number>",
// all decimal.
std::u16string MakeRandomServerName();

// kPipeNamePrefix followed by `server_name`.
std::u16string PipePathFromServerName(std::u16string_view server_name);

struct NamedPlatformChannelOptions {
  // Empty: a random name.
  std::u16string pipe_name;
  // A security descriptor in SDDL; empty: kDefaultPipeSddl.
  std::u16string sddl;
  // At most one instance of the pipe, and it must be the first.
  bool single_instance = false;
};

class NamedPlatformChannel {
 public:
  // Creates the server pipe; an empty server endpoint when the system
  // refuses it (a name already served by a single instance, say). A
  // descriptor that does not convert stops the process.
  explicit NamedPlatformChannel(const NamedPlatformChannelOptions& options);
  NamedPlatformChannel(NamedPlatformChannel&&) noexcept = default;
  NamedPlatformChannel& operator=(NamedPlatformChannel&&) noexcept = default;
  NamedPlatformChannel(const NamedPlatformChannel&) = delete;
  NamedPlatformChannel& operator=(const NamedPlatformChannel&) = delete;
  ~NamedPlatformChannel() = default;

  // The server name used (the chosen one, or the random one made).
  const std::u16string& server_name() const { return server_name_; }
  const PlatformChannelEndpoint& server_endpoint() const { return server_endpoint_; }
  PlatformChannelEndpoint TakeServerEndpoint() { return std::move(server_endpoint_); }

  // Opens a client end of the server pipe `server_name`, waiting up to the
  // server's default time-out for a free instance. Empty when there is no
  // such server or no instance came free. `server_name` is used as given:
  // for a name received from another process, use ConnectToReceivedName.
  static PlatformChannelEndpoint Connect(std::u16string_view server_name);

  // Whether a server name received from another process has the form this
  // system makes: 1 to kMaxGeneratedServerNameLength units, each an ASCII
  // digit or a dot.
  static bool IsValidReceivedServerName(std::u16string_view server_name);

  // Connect for a name received from another process: a name outside that
  // form gives an empty endpoint at once, without any system call.
  static PlatformChannelEndpoint ConnectToReceivedName(std::u16string_view server_name);

 private:
  std::u16string server_name_;
  PlatformChannelEndpoint server_endpoint_;
};

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_NAMED_PLATFORM_CHANNEL_H_
