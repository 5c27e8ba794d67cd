// The hostile-peer test's processes, one program in three roles:
//
//   hostile_peer_fixture victim --join=JOIN (--seed=N | --seeds=A-B)
//       the process under attack: a full process of the library (a broker)
//       that invites a well-behaved echo peer and keeps talking to it, then
//       for each seed starts a hostile peer, joins it in the way JOIN
//       names, waits until the peer is gone and checks that the echo peer
//       is still served and that the process holds no more handles, live
//       messages, ports or malloc bytes than before the first attack. It
//       prints one line per failed check, with the command that replays the
//       seed, and exits 0 when every check held, 1 otherwise.
//   hostile_peer_fixture echo --handle=VALUE
//       the well-behaved peer: accepts the invitation on the transport
//       VALUE and echoes every message of the pipe "echo" until its peer
//       closes it.
//   hostile_peer_fixture hostile --join=JOIN --seed=N --handle=VALUE
//       the attacker: joins as JOIN does on the transport VALUE, with a
//       correct exchange built by the library's own node-channel writers,
//       then sends a seeded stream of malformed input and goes.
//
// JOIN is one of
//   invitee   the victim invites the attacker over a direct channel and
//             holds its process, so it takes handles out of it;
//   client    the victim invites it as a broker client over the broker
//             transport; the attacker also attacks the broker pipe;
//   isolated  the victim connects to it without a broker and takes no
//             handle from it.
//
// Every child has a watchdog (exit code 3); the victim waits for each child
// within a bound and ends it when it overruns, and its children live in a
// job that ends them with it.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/allocator/allocator_root.h"
#include "base/allocator/allocator_shim.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/core.h"
#include "vyro/core/ipc_support.h"
#include "vyro/core/node_channel.h"
#include "vyro/core/node_controller.h"
#include "vyro/core/ports/event.h"
#include "vyro/core/ports/node.h"
#include "vyro/core/test/null_node_channel_delegate.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/core/user_message_impl.h"
#include "vyro/public/c/vyro_system.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace {

using vyro::PlatformHandle;
using vyro::core::ChannelMessage;
using vyro::core::NodeChannel;
using vyro::core::ports::NodeName;
using vyro::core::ports::PortName;

constexpr DWORD kWaitMs = 20'000;
constexpr DWORD kChildWatchdogMs = 40'000;

// ---------------------------------------------------------------------------
// Shared by the roles.

std::string Option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  return std::string();
}

DWORD WINAPI Watchdog(void* ms) {
  ::Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(ms)));
  std::fprintf(stderr, "watchdog: the process overran its time\n");
  std::fflush(stderr);
  ::ExitProcess(3);
}

void StartWatchdog(DWORD ms) {
  ::CloseHandle(::CreateThread(nullptr, 0, &Watchdog, reinterpret_cast<void*>(uintptr_t{ms}), 0,
                               nullptr));
}

// A small deterministic generator: a seed replays the same attack.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  std::string Bytes(size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(Next());
    return bytes;
  }

 private:
  uint64_t state_;
};

// The name an attacker of `seed` takes: a later seed can lie with the name
// of an earlier one, which the victim has retired.
NodeName AttackerName(uint64_t seed) {
  Rng rng(seed ^ 0x5A5A5A5Aull);
  const uint64_t first = rng.Next();
  return NodeName(first, rng.Next() | 1);
}

// One whole frame from `pipe` (the bytes as they came), or empty when the
// pipe failed, the time ran out or the frame cannot be one.
std::string ReadFrame(HANDLE pipe, DWORD timeout_ms, DWORD* error = nullptr) {
  std::string frame = vyro::test::ReadFromPipe(pipe, 8, error, timeout_ms);
  if (frame.size() != 8) return std::string();
  const uint32_t num_bytes = vyro::core::ReadU32At(frame.data(), 0);
  if (num_bytes < 8 || num_bytes > (1u << 24)) return std::string();
  const std::string rest = vyro::test::ReadFromPipe(pipe, num_bytes - 8, error, timeout_ms);
  if (rest.size() != num_bytes - 8) return std::string();
  return frame + rest;
}

// The payload of a normal frame, or empty.
std::string PayloadOf(const std::string& frame) {
  if (frame.size() < vyro::core::kChannelMessageHeaderSize) return std::string();
  const uint16_t header = vyro::core::ReadU16At(frame.data(), vyro::core::kNumHeaderBytesOffset);
  if (header < 16 || header > frame.size()) return std::string();
  return frame.substr(header);
}

uint32_t NodeTypeOf(const std::string& frame) {
  const std::string payload = PayloadOf(frame);
  return payload.size() >= 8 ? vyro::core::ReadU32At(payload.data(), 0) : ~0u;
}

template <typename Name>
Name NameAt(const std::string& bytes, size_t offset) {
  uint64_t v[2] = {0, 0};
  if (bytes.size() >= offset + 16) std::memcpy(v, bytes.data() + offset, 16);
  return Name(v[0], v[1]);
}

template <typename Name>
void PutName(std::string* bytes, size_t offset, const Name& name) {
  if (bytes->size() < offset + 16) bytes->resize(offset + 16);
  std::memcpy(&(*bytes)[offset], &name.v1, 8);
  std::memcpy(&(*bytes)[offset + 8], &name.v2, 8);
}

void PutU32(std::string* bytes, size_t offset, uint32_t value) {
  if (bytes->size() < offset + 4) bytes->resize(offset + 4);
  std::memcpy(&(*bytes)[offset], &value, 4);
}

void PutU64(std::string* bytes, size_t offset, uint64_t value) {
  if (bytes->size() < offset + 8) bytes->resize(offset + 8);
  std::memcpy(&(*bytes)[offset], &value, 8);
}

// ---------------------------------------------------------------------------
// The attacker.

// Every node-channel message the attacker sends whole comes from the
// library's own writers: a NodeChannel over a pipe pair of this process
// writes it, and the bytes are read off the far end.
class Recorder : public vyro::core::test::NullNodeChannelDelegate {
 public:
  Recorder() : io_thread_("Recorder IO") {
    io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0));
    vyro::PlatformChannel pair;
    sink_ = pair.TakeRemoteEndpoint().TakePlatformHandle();
    channel_ = NodeChannel::Create(this, vyro::ConnectionParams(pair.TakeLocalEndpoint()),
                                   vyro::HandlePolicy::kHandlesRefused, io_thread_.task_runner(),
                                   vyro::core::ProcessErrorCallback());
    channel_->Start();
  }
  ~Recorder() override {
    channel_->ShutDown();
    channel_ = nullptr;
    io_thread_.Stop();
  }

  // The frame `send` makes the channel write.
  template <typename Send>
  std::string Record(Send send) {
    send(channel_.get());
    return ReadFrame(sink_.GetHandle(), kWaitMs);
  }


 private:
  base::Thread io_thread_;
  PlatformHandle sink_;
  base::RefPtr<NodeChannel> channel_;
};

// Reads what the victim sends once the exchange is done, keeping the event
// messages for replay, until the pipe breaks.
class Drain {
 public:
  explicit Drain(HANDLE pipe) : pipe_(pipe) {
    thread_ = ::CreateThread(nullptr, 0, &Drain::Run, this, 0, nullptr);
  }
  // The thread ends with the process.
  ~Drain() = default;
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  bool broken() const { return broken_.load(); }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* drain = static_cast<Drain*>(self);
    for (;;) {
      DWORD error = 0;
      std::string frame = ReadFrame(drain->pipe_, kChildWatchdogMs, &error);
      if (frame.empty()) break;
      if (NodeTypeOf(frame) == static_cast<uint32_t>(vyro::core::NodeChannelMessageType::kEventMessage)) {
        std::lock_guard<std::mutex> hold(drain->lock_);
        if (drain->events_.size() < 64) drain->events_.push_back(std::move(frame));
      }
    }
    drain->broken_.store(true);
    return 0;
  }

  HANDLE pipe_;
  HANDLE thread_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> events_;
  std::atomic<bool> broken_{false};
};

// The layers a seed attacks.
enum class Layer : int {
  kFrame,        // the channel's framing: sizes, header sizes and types
  kHandleTable,  // handle tables: 0, pseudo values, non-handles, wrong kinds, too many
  kNodeMessage,  // every node-channel message truncated, padded, with lying names
  kPortEvent,    // port events for ports that do not exist, out of order, replayed
  kUserMessage,  // user messages whose dispatcher states lie
  kBroker,       // broker messages of every wrong length and type (client join)
  kCount,
};

const char* LayerName(Layer layer) {
  switch (layer) {
    case Layer::kFrame: return "frame";
    case Layer::kHandleTable: return "handle-table";
    case Layer::kNodeMessage: return "node-message";
    case Layer::kPortEvent: return "port-event";
    case Layer::kUserMessage: return "user-message";
    case Layer::kBroker: return "broker";
    case Layer::kCount: break;
  }
  return "?";
}

class Attacker {
 public:
  Attacker(std::string join, uint64_t seed, HANDLE transport, DWORD victim_id)
      : join_(std::move(join)), seed_(seed), rng_(seed), transport_(transport),
        victim_id_(victim_id), own_name_(AttackerName(seed)) {}

  int Run() {
    if (!Join()) return 4;
    drain_ = std::make_unique<Drain>(pipe_);
    Attack();
    // Whatever the victim made of it, the attacker disconnects: the victim
    // must lose it in every case without hanging on anything left behind.
    // The process stays until the victim ends it (the reading thread still
    // waits on the pipe).
    std::fflush(stderr);
    ::CancelIoEx(pipe_, nullptr);
    ::CloseHandle(pipe_);
    if (broker_pipe_) ::CloseHandle(broker_pipe_);
    ::Sleep(INFINITE);
    return 0;
  }

 private:
  bool Write(const std::string& bytes) {
    if (gone_) return false;
    if (!vyro::test::WriteToPipe(pipe_, bytes, kWaitMs)) gone_ = true;
    return !gone_;
  }

  // The inviter's side of the exchange: the victim accepted an invitation
  // on the far end of the transport, a direct channel.
  bool JoinAsInviter() {
    pipe_ = transport_;
    token_ = NodeName(rng_.Next(), rng_.Next() | 1);
    if (!Write(recorder_.Record([&](NodeChannel* c) { c->SendAcceptInvitee(own_name_, token_); }))) {
      return false;
    }
    // The victim answers with its name, then hands over one end of its
    // broker pipe as a value of its own, which a broker takes out of it.
    for (int frames = 0; frames < 4; ++frames) {
      const std::string frame = ReadFrame(pipe_, kWaitMs);
      const std::string payload = PayloadOf(frame);
      const uint32_t type = NodeTypeOf(frame);
      if (type == 1) {
        victim_name_ = NameAt<NodeName>(payload, 24);
        if (!Write(recorder_.Record([&](NodeChannel* c) {
              c->SendAcceptBrokerClient(own_name_, PlatformHandle(), 0);
            }))) {
          return false;
        }
      } else if (type == 13 && vyro::core::ReadU16At(frame.data(), vyro::core::kNumHandlesOffset) == 1) {
        HANDLE victim = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, victim_id_);
        HANDLE taken = nullptr;
        if (victim) {
          ::DuplicateHandle(victim,
                            reinterpret_cast<HANDLE>(uintptr_t{vyro::core::ReadU32At(frame.data(), 16)}),
                            ::GetCurrentProcess(), &taken, 0, FALSE,
                            DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE);
          ::CloseHandle(victim);
        }
        own_broker_end_ = PlatformHandle(base::win::ScopedHandle(taken));
      } else if (frame.empty()) {
        std::fprintf(stderr, "hostile: the invitee did not answer\n");
        return false;
      }
      if (victim_name_.is_valid() && own_broker_end_.is_valid()) return true;
    }
    return victim_name_.is_valid();
  }

  // The correct exchange of each join.
  bool Join() {
    if (join_ == "inviter") return JoinAsInviter();
    if (join_ == "client") {
      // The broker initialisation carries the node channel's pipe, moved
      // into this process.
      const std::string init = ReadFrame(transport_, kWaitMs);
      if (init.size() < 24 || vyro::core::ReadU16At(init.data(), vyro::core::kNumHandlesOffset) != 1) {
        std::fprintf(stderr, "hostile: no broker initialisation with a pipe\n");
        return false;
      }
      broker_pipe_ = transport_;
      pipe_ = reinterpret_cast<HANDLE>(uintptr_t{vyro::core::ReadU32At(init.data(), 16)});
    } else {
      pipe_ = transport_;
    }
    const std::string first = ReadFrame(pipe_, kWaitMs);
    const std::string payload = PayloadOf(first);
    if (join_ == "isolated") {
      // {type 12, token, the victim's name, its port}.
      if (NodeTypeOf(first) != 12) {
        std::fprintf(stderr, "hostile: no accept-peer (type %u)\n", NodeTypeOf(first));
        return false;
      }
      token_ = NameAt<NodeName>(payload, 8);
      victim_name_ = NameAt<NodeName>(payload, 24);
      victim_port_ = NameAt<PortName>(payload, 40);
      // The largest port name: the victim's side starts the merge.
      own_port_ = PortName(~0ull, ~0ull);
      return Write(recorder_.Record(
          [&](NodeChannel* c) { c->SendAcceptPeer(own_name_, token_, own_port_); }));
    }
    // {type 0, the inviter's name, token}.
    if (NodeTypeOf(first) != 0) {
      std::fprintf(stderr, "hostile: no accept-invitee (type %u)\n", NodeTypeOf(first));
      return false;
    }
    victim_name_ = NameAt<NodeName>(payload, 8);
    token_ = NameAt<NodeName>(payload, 24);
    if (!Write(recorder_.Record(
            [&](NodeChannel* c) { c->SendAcceptInvitation(token_, own_name_); }))) {
      return false;
    }
    if (join_ == "invitee") {
      // A direct-channel invitee hands its inviter one end of its broker
      // pipe.
      vyro::PlatformChannel broker;
      own_broker_end_ = broker.TakeLocalEndpoint().TakePlatformHandle();
      HANDLE far_end = broker.TakeRemoteEndpoint().TakePlatformHandle().Forget();
      std::string bind(16, '\0');
      PutU32(&bind, 0, 13);
      if (!Write(vyro::core::test::Frame(
              {.num_handles = 1, .slots = {vyro::core::test::SlotValue(far_end), 0},
               .payload = bind}))) {
        return false;
      }
    }
    own_port_ = PortName(rng_.Next() | 1, rng_.Next());
    return Write(recorder_.Record(
        [&](NodeChannel* c) { c->SendRequestPortMerge(own_port_, "0"); }));
  }

  void Attack() {
    const int layers = static_cast<int>(Layer::kCount) - (join_ == "client" ? 0 : 1);
    const Layer layer = static_cast<Layer>(seed_ % layers);
    const int count = 1 + static_cast<int>(rng_.Below(6));
    // Where to disconnect: after message k, or in the middle of it.
    const int disconnect_at = static_cast<int>(rng_.Below(count + 2));
    const bool mid_message = rng_.OneIn(3);
    std::fprintf(stderr, "hostile: seed %llu, join %s, layer %s, %d messages, disconnect at %d%s\n",
                 static_cast<unsigned long long>(seed_), join_.c_str(), LayerName(layer), count,
                 disconnect_at, mid_message ? " (mid-message)" : "");
    for (int i = 0; i < count && !gone_; ++i) {
      std::string bytes = Garbage(layer);
      if (i == disconnect_at && mid_message && bytes.size() > 1) {
        bytes.resize(1 + rng_.Below(bytes.size() - 1));
      }
      if (layer == Layer::kBroker) {
        if (!vyro::test::WriteToPipe(broker_pipe_, bytes, kWaitMs)) return;
      } else {
        Write(bytes);
      }
      if (i == disconnect_at) return;
      // Now and then a correct message between the bad ones.
      if (rng_.OneIn(3)) {
        Write(recorder_.Record([&](NodeChannel* c) { c->SendRequestIntroduction(victim_name_); }));
      }
    }
  }

  std::string Garbage(Layer layer) {
    switch (layer) {
      case Layer::kFrame: return BadFrame();
      case Layer::kHandleTable: return BadHandleTable();
      case Layer::kNodeMessage: return BadNodeMessage();
      case Layer::kPortEvent: return BadPortEvent();
      case Layer::kUserMessage: return BadUserMessage();
      case Layer::kBroker: return BadBrokerMessage();
      case Layer::kCount: break;
    }
    return std::string();
  }

  // A name that lies: ours, the victim's (the broker's), zero, a retired
  // attacker's, or any.
  NodeName LyingName() {
    switch (rng_.Below(5)) {
      case 0: return own_name_;
      case 1: return victim_name_;
      case 2: return NodeName();
      case 3: return AttackerName(seed_ > 1 ? seed_ - 1 : seed_ + 1000);
      default: return NodeName(rng_.Next(), rng_.Next());
    }
  }

  PortName SomePort() {
    switch (rng_.Below(4)) {
      case 0: return PortName();
      case 1: return victim_port_;
      case 2: return own_port_;
      default: return PortName(rng_.Next(), rng_.Next());
    }
  }

  std::string BadFrame() {
    std::string payload(8 + rng_.Below(64), '\0');
    PutU32(&payload, 0, static_cast<uint32_t>(rng_.Below(16)));
    switch (rng_.Below(6)) {
      case 0:  // too small a size
        return vyro::core::test::Frame({.payload = payload, .num_bytes = static_cast<int64_t>(rng_.Below(8))});
      case 1: {  // a huge announced size, then only a little of it
        static const int64_t kHuge[] = {0x7FFFFFFF, 0xFFFFFFFF, (int64_t{512} << 20) + 1,
                                        int64_t{1} << 24};
        return vyro::core::test::Frame({.payload = payload, .num_bytes = kHuge[rng_.Below(4)]});
      }
      case 2: {  // a header size below 16, odd, or beyond the message
        static const int64_t kHeader[] = {0, 8, 15, 17, 23, 0xFFF8, 0xFFFF};
        return vyro::core::test::Frame({.payload = payload, .num_header_bytes = kHeader[rng_.Below(7)]});
      }
      case 3:  // a control type, or any other
        return vyro::core::test::Frame(
            {.message_type = static_cast<uint16_t>(2 + rng_.Below(0xFFFE)), .payload = payload});
      case 4:  // a legacy frame, with or without handles
        return vyro::core::test::LegacyFrame(payload, static_cast<uint16_t>(rng_.Below(3)));
      default:  // random bytes after a plausible size
        {
          std::string bytes = rng_.Bytes(8 + rng_.Below(120));
          PutU32(&bytes, 0, static_cast<uint32_t>(bytes.size()));
          return bytes;
        }
    }
  }

  // A handle value of this process of the given kind; closed by the victim
  // when it takes it (moves are with DUPLICATE_CLOSE_SOURCE) or left here.
  uint32_t OwnHandle(int kind) {
    HANDLE handle = nullptr;
    switch (kind) {
      case 0: handle = ::CreateEventW(nullptr, FALSE, FALSE, nullptr); break;
      case 1:
        handle = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
        break;
      case 2:
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
        break;
      case 3:
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                          &handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
        break;
      default: {
        vyro::PlatformChannel pair;
        own_handles_.push_back(pair.TakeLocalEndpoint().TakePlatformHandle());
        handle = pair.TakeRemoteEndpoint().TakePlatformHandle().Forget();
      }
    }
    return vyro::core::test::SlotValue(handle);
  }

  uint32_t BadSlot() {
    // An inviter's values are adopted as the victim's own: a value that
    // names a handle there is the victim's handle, closed when the message
    // is refused. Such an inviter sends values that name no handle at all.
    if (join_ == "inviter") {
      return rng_.OneIn(3) ? 0 : 0x3FFF0000u + 4 * static_cast<uint32_t>(rng_.Below(0x3000));
    }
    switch (rng_.Below(5)) {
      case 0: return 0;
      case 1: {
        static const uint32_t kPseudo[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFA, 0xFFFFFFF4};
        return kPseudo[rng_.Below(4)];
      }
      case 2: return 0x7FF0 + 4 * static_cast<uint32_t>(rng_.Below(64));  // no handle here
      default: return OwnHandle(static_cast<int>(rng_.Below(5)));
    }
  }

  std::string BadHandleTable() {
    // A node-channel message of a type that takes a handle, or one that
    // takes none, with a table of bad or wrong-kind values.
    static const uint32_t kTypes[] = {2, 3, 4, 8, 13, 5, 0, 7, 12, 20};
    const uint32_t type = kTypes[rng_.Below(10)];
    std::string payload(type == 13 ? 16 : 8 + 16 * (1 + rng_.Below(3)), '\0');
    PutU32(&payload, 0, type);
    PutName(&payload, 8, LyingName());
    uint16_t count = static_cast<uint16_t>(1 + rng_.Below(3));
    size_t slots = count + rng_.Below(2);
    if (rng_.OneIn(5)) {
      count = static_cast<uint16_t>(65 + rng_.Below(8));  // more than any table may hold
      slots = count;
    }
    if (rng_.OneIn(6)) {
      slots = count > 1 ? count - 1 : 0;  // more handles than slots
    }
    std::vector<uint32_t> table(slots + (slots % 2), 0);
    for (size_t i = 0; i < slots && i < 8; ++i) table[i] = BadSlot();
    for (size_t i = 8; i < slots; ++i) table[i] = 0x3FFF0000u + 4 * static_cast<uint32_t>(i);
    return vyro::core::test::Frame({.num_handles = count, .slots = table, .payload = payload});
  }

  std::string Resize(std::string frame, size_t new_payload_size) {
    const uint16_t header = vyro::core::ReadU16At(frame.data(), vyro::core::kNumHeaderBytesOffset);
    frame.resize(header + new_payload_size);
    PutU32(&frame, 0, static_cast<uint32_t>(frame.size()));
    return frame;
  }

  // A message to embed in another, of zeros: no port event.
  std::unique_ptr<ChannelMessage> Embedded() {
    std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(8 + rng_.Below(64), 0);
    std::memset(message->WritablePayload(), 0, message->PayloadLength());
    return message;
  }

  std::string BadNodeMessage() {
    std::string frame;
    const uint32_t type = static_cast<uint32_t>(rng_.Below(16));
    const NodeName a = LyingName();
    const NodeName b = LyingName();
    const PortName port = SomePort();
    switch (type) {
      case 0: frame = recorder_.Record([&](NodeChannel* c) { c->SendAcceptInvitee(a, b); }); break;
      case 1: frame = recorder_.Record([&](NodeChannel* c) { c->SendAcceptInvitation(a, b); }); break;
      case 2:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendAddBrokerClient(a, base::Process()); });
        break;
      case 3:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendBrokerClientAdded(a, PlatformHandle()); });
        break;
      case 4:
        frame = recorder_.Record([&](NodeChannel* c) {
          c->SendAcceptBrokerClient(a, PlatformHandle(), rng_.Next());
        });
        break;
      case 6:
        frame = recorder_.Record([&](NodeChannel* c) {
          c->SendRequestPortMerge(port, rng_.OneIn(2) ? "0" : rng_.Bytes(1 + rng_.Below(40)));
        });
        break;
      case 7: frame = recorder_.Record([&](NodeChannel* c) { c->SendRequestIntroduction(a); }); break;
      case 8:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendIntroduce(a, PlatformHandle(), rng_.Next()); });
        break;
      case 9:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendRelayEventMessage(a, Embedded()); });
        break;
      case 10:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendBroadcastEvent(Embedded()); });
        break;
      case 11:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendEventMessageFromRelay(a, Embedded()); });
        break;
      case 12:
        frame = recorder_.Record([&](NodeChannel* c) { c->SendAcceptPeer(a, b, port); });
        break;
      default: {
        // Type 5 with a bare header, 13 without its pipe, and unknown types.
        std::string payload(8 + rng_.Below(48), '\0');
        PutU32(&payload, 0, type == 14 ? static_cast<uint32_t>(14 + rng_.Below(1000)) : type);
        frame = vyro::core::test::Frame({.payload = payload});
      }
    }
    if (frame.empty()) return vyro::core::test::Frame({.payload = std::string(8, '\0')});
    const size_t payload_size = PayloadOf(frame).size();
    const uint64_t mutation = rng_.Below(4);
    static const char* const kMutations[] = {"truncated", "padded", "a bare header", "whole"};
    std::fprintf(stderr, "hostile: node-channel message type %u, %s\n", type, kMutations[mutation]);
    switch (mutation) {
      case 0:  // truncated, at most to its bare header
        return Resize(frame, 8 + rng_.Below(payload_size > 8 ? payload_size - 8 : 1));
      case 1: {  // padded
        std::string padded = Resize(frame, payload_size + 1 + rng_.Below(64));
        for (size_t i = frame.size(); i < padded.size(); ++i) padded[i] = static_cast<char>(rng_.Next());
        return padded;
      }
      case 2:  // a bare header, or less
        return Resize(frame, rng_.Below(9));
      default:  // as written, with its lying names
        return frame;
    }
  }

  // A port event of `type` for `port` from `from`, its payload `body`.
  std::string EventFrame(uint32_t type, const PortName& port, const PortName& from,
                         uint64_t control_seq, const std::string& body) {
    std::string event(vyro::core::ports::kEventHeaderSize, '\0');
    PutU32(&event, 0, type);
    PutName(&event, 8, port);
    PutName(&event, 24, from);
    PutU64(&event, 40, control_seq);
    event += body;
    std::string payload(8, '\0');
    PutU32(&payload, 0, 5);
    return vyro::core::test::Frame({.payload = payload + event});
  }

  std::string Descriptor() {
    std::string descriptor(96, '\0');
    PutName(&descriptor, 0, LyingName());
    PutName(&descriptor, 16, SomePort());
    PutName(&descriptor, 32, LyingName());
    PutName(&descriptor, 48, SomePort());
    PutU64(&descriptor, 64, rng_.Below(4));
    PutU64(&descriptor, 72, rng_.Below(4));
    PutU64(&descriptor, 80, rng_.OneIn(2) ? ~0ull : rng_.Below(4));
    descriptor[88] = static_cast<char>(rng_.Below(3));
    return descriptor;
  }

  std::string BadPortEvent() {
    // Replayed: an event the victim sent, back to it or again.
    const std::vector<std::string> seen = drain_->Events();
    if (!seen.empty() && rng_.OneIn(3)) {
      std::string frame = seen[rng_.Below(seen.size())];
      if (rng_.OneIn(2)) {
        const uint16_t header = vyro::core::ReadU16At(frame.data(), vyro::core::kNumHeaderBytesOffset);
        // Addressed back to the port it came from.
        if (frame.size() >= header + 8u + 40u) {
          const PortName from = NameAt<PortName>(frame, header + 8 + 24);
          PutName(&frame, header + 8 + 8, from);
        }
      }
      return frame;
    }
    const uint32_t type = static_cast<uint32_t>(rng_.Below(10));
    const PortName port = SomePort();
    const PortName from = SomePort();
    const uint64_t control_seq = rng_.OneIn(2) ? rng_.Below(4) : rng_.Next();
    std::string body;
    switch (type) {
      case 0: {  // a user message, with carried ports
        const uint32_t n = static_cast<uint32_t>(rng_.Below(3));
        body.resize(16);
        PutU64(&body, 0, rng_.OneIn(2) ? rng_.Below(4) : rng_.Next());
        PutU32(&body, 8, rng_.OneIn(8) ? 0xFFFFFFFF : n);
        for (uint32_t i = 0; i < n; ++i) body += Descriptor();
        for (uint32_t i = 0; i < n; ++i) {
          std::string name;
          PutName(&name, 0, SomePort());
          body += name;
        }
        body += std::string(8, '\0');  // an empty user message body
        break;
      }
      case 1: break;
      case 2:
      case 8:  // bypass proxy, update previous peer
        for (int i = 0; i < (type == 2 ? 2 : 1); ++i) {
          PutName(&body, body.size(), LyingName());
          PutName(&body, body.size(), SomePort());
        }
        break;
      case 5:
        PutName(&body, 0, SomePort());
        body += Descriptor();
        break;
      default:
        PutU64(&body, 0, rng_.OneIn(2) ? rng_.Below(4) : rng_.Next());
    }
    if (rng_.OneIn(4) && !body.empty()) body.resize(rng_.Below(body.size()));  // truncated
    return EventFrame(type, port, from, control_seq, body);
  }

  std::string BadUserMessage() {
    // A user message to the victim's port whose dispatcher records and
    // states lie about their sizes, ports and handles.
    const uint32_t n = static_cast<uint32_t>(1 + rng_.Below(3));
    std::string records;
    std::string states;
    uint32_t ports = 0;
    uint32_t handles = 0;
    for (uint32_t i = 0; i < n; ++i) {
      static const int32_t kTypes[] = {2, 3, 4, -1, 1, 5, 0, 77};
      const int32_t type = kTypes[rng_.Below(8)];
      std::string state = rng_.Bytes(rng_.Below(4) == 0 ? 0 : 8 * (1 + rng_.Below(8)));
      if (type == 4 && state.size() >= 32) {
        PutU64(&state, 0, rng_.OneIn(2) ? 4096 : rng_.Next());  // the size
        PutU32(&state, 24, static_cast<uint32_t>(rng_.Below(4)));  // the mode
      }
      const uint32_t num_ports = static_cast<uint32_t>(rng_.Below(2));
      const uint32_t num_handles = static_cast<uint32_t>(rng_.Below(3));
      std::string record(16, '\0');
      PutU32(&record, 0, static_cast<uint32_t>(type));
      PutU32(&record, 4, rng_.OneIn(4) ? static_cast<uint32_t>(rng_.Next()) : static_cast<uint32_t>(state.size()));
      PutU32(&record, 8, num_ports);
      PutU32(&record, 12, num_handles);
      records += record;
      states += state;
      ports += num_ports;
      handles += num_handles;
    }
    std::string dispatchers(8, '\0');
    PutU32(&dispatchers, 0, n);
    PutU32(&dispatchers, 4, rng_.OneIn(4) ? static_cast<uint32_t>(rng_.Next())
                                          : static_cast<uint32_t>(8 + records.size() + states.size()));
    dispatchers += records + states + "payload";
    std::string body(16, '\0');
    PutU64(&body, 0, rng_.Below(3));
    PutU32(&body, 8, ports);
    for (uint32_t i = 0; i < ports; ++i) body += Descriptor();
    for (uint32_t i = 0; i < ports; ++i) PutName(&body, body.size(), PortName(rng_.Next(), rng_.Next()));
    std::string event(vyro::core::ports::kEventHeaderSize, '\0');
    PutName(&event, 8, victim_port_.is_valid() && rng_.OneIn(2) ? victim_port_ : SomePort());
    PutName(&event, 24, own_port_);
    std::string payload(8, '\0');
    PutU32(&payload, 0, 5);
    payload += event + body + dispatchers;
    std::vector<uint32_t> table(handles + (handles % 2), 0);
    for (uint32_t i = 0; i < handles; ++i) {
      table[i] = join_ == "isolated" ? 0
                 : join_ == "inviter" ? BadSlot()
                                      : OwnHandle(static_cast<int>(rng_.Below(5)));
    }
    if (join_ == "isolated") handles = 0, table.clear();
    return vyro::core::test::Frame(
        {.num_handles = static_cast<uint16_t>(handles), .slots = table, .payload = payload});
  }

  std::string BadBrokerMessage() {
    // The broker host reads requests of one type at one length.
    std::string payload(rng_.Below(4) == 0 ? rng_.Below(8) : 8 + rng_.Below(40), '\0');
    if (payload.size() >= 4) PutU32(&payload, 0, static_cast<uint32_t>(rng_.Below(5)));
    if (payload.size() >= 12) PutU32(&payload, 8, static_cast<uint32_t>(rng_.OneIn(2) ? rng_.Next() : 4096));
    if (rng_.OneIn(4)) {
      return vyro::core::test::Frame({.num_handles = 1, .slots = {BadSlot(), 0}, .payload = payload});
    }
    if (rng_.OneIn(5)) return BadFrame();
    return vyro::core::test::Frame({.payload = payload});
  }

  const std::string join_;
  const uint64_t seed_;
  Rng rng_;
  const HANDLE transport_;
  const DWORD victim_id_;
  HANDLE pipe_ = nullptr;
  HANDLE broker_pipe_ = nullptr;
  const NodeName own_name_;
  NodeName token_;
  NodeName victim_name_;
  PortName victim_port_;
  PortName own_port_;
  PlatformHandle own_broker_end_;
  std::vector<PlatformHandle> own_handles_;
  Recorder recorder_;
  std::unique_ptr<Drain> drain_;
  bool gone_ = false;
};

// ---------------------------------------------------------------------------
// Both library processes: the victim and the echo peer.

vyro::core::Core* g_core = nullptr;

void SignalEvent(const VyroWatcherEvent* event) { ::SetEvent(reinterpret_cast<HANDLE>(event->context)); }

// Whether `signals` became satisfied on `handle` within the wait.
bool WaitForSignals(VyroHandle handle, VyroSignals signals, DWORD timeout_ms = kWaitMs) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  VyroHandle watcher = 0;
  g_core->CreateWatcher(&SignalEvent, nullptr, &watcher);
  g_core->AddWatch(watcher, handle, signals, kVyroWatchConditionSignalsSatisfied,
                   reinterpret_cast<uint64_t>(event), nullptr);
  uint32_t num_ready = 1;
  VyroWatcherEvent ready = {};
  ready.struct_size = sizeof(ready);
  const VyroResult armed = g_core->ArmWatcher(watcher, nullptr, &num_ready, &ready);
  if (armed == kVyroResultOk) ::WaitForSingleObject(event, timeout_ms);
  g_core->Close(watcher);
  ::CloseHandle(event);
  VyroSignalsState state = {};
  g_core->QuerySignalsState(handle, &state);
  return (state.satisfied_signals & signals) != 0;
}

bool WriteText(VyroHandle pipe, const std::string& text) {
  VyroMessageHandle message = 0;
  g_core->CreateMessage(nullptr, &message);
  const VyroAppendMessageDataOptions commit = {sizeof(commit), kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  g_core->AppendMessageData(message, static_cast<uint32_t>(text.size()), nullptr, 0, &commit,
                            &buffer, nullptr);
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return g_core->WriteMessage(pipe, message, nullptr) == kVyroResultOk;
}

// The next message's text (its handles closed), or "<...>" when none came.
std::string ReadText(VyroHandle pipe) {
  VyroMessageHandle message = 0;
  if (g_core->ReadMessage(pipe, nullptr, &message) != kVyroResultOk) {
    if (!WaitForSignals(pipe, kVyroSignalReadable | kVyroSignalPeerClosed)) return "<nothing came>";
    if (g_core->ReadMessage(pipe, nullptr, &message) != kVyroResultOk) return "<peer closed>";
  }
  void* buffer = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle handles[8] = {};
  uint32_t num_handles = 8;
  std::string text = "<bad message>";
  if (g_core->GetMessageData(message, nullptr, &buffer, &num_bytes, handles, &num_handles) ==
      kVyroResultOk) {
    text.assign(static_cast<const char*>(buffer), num_bytes);
    for (uint32_t i = 0; i < num_handles; ++i) g_core->Close(handles[i]);
  }
  g_core->DestroyMessage(message);
  return text;
}

bool InitializeLibrary(bool broker) {
  VyroInitializeOptions options = {};
  options.struct_size = sizeof(options);
  options.flags = broker ? kVyroInitializeFlagBrokerProcess : 0;
  if (vyro::core::VyroInitialize(&options) != kVyroResultOk) return false;
  g_core = vyro::core::GetCore();
  return g_core != nullptr;
}

VyroPlatformHandle HandleRecord(HANDLE handle) {
  return VyroPlatformHandle{sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeWindowsHandle,
                            reinterpret_cast<uint64_t>(handle)};
}

int RunEcho(HANDLE transport, bool isolated) {
  StartWatchdog(290'000);
  if (!InitializeLibrary(false)) return 2;
  const VyroPlatformHandle record = HandleRecord(transport);
  const VyroInvitationTransport invitation_transport = {
      sizeof(VyroInvitationTransport), kVyroTransportTypeBrokerChannel, 1, 0, &record};
  const VyroAcceptInvitationOptions options = {sizeof(options),
                                               isolated ? kVyroInvitationFlagIsolated : 0u};
  VyroHandle invitation = 0;
  if (g_core->AcceptInvitation(&invitation_transport, &options, &invitation) != kVyroResultOk) {
    return 4;
  }
  // An isolated connection's pipe has the name of four zero bytes.
  static constexpr char kIsolatedPipeName[4] = {0, 0, 0, 0};
  VyroHandle pipe = 0;
  if (g_core->ExtractMessagePipeFromInvitation(invitation, isolated ? kIsolatedPipeName : "echo", 4,
                                               nullptr, &pipe) != kVyroResultOk) {
    return 4;
  }
  for (;;) {
    VyroMessageHandle message = 0;
    const VyroResult result = g_core->ReadMessage(pipe, nullptr, &message);
    if (result == kVyroResultOk) {
      g_core->WriteMessage(pipe, message, nullptr);
      continue;
    }
    if (!WaitForSignals(pipe, kVyroSignalReadable | kVyroSignalPeerClosed, INFINITE)) return 0;
    VyroSignalsState state = {};
    g_core->QuerySignalsState(pipe, &state);
    if (!(state.satisfied_signals & kVyroSignalReadable)) return 0;
  }
}

// ---------------------------------------------------------------------------
// The victim.

// What the process holds, by the counts a leak would raise.
struct Holdings {
  std::set<uint64_t> handles;  // the values of the process's open handles
  uint64_t live_messages = 0;
  uint64_t ports = 0;
  uint64_t malloc_bytes = 0;
};

using NtQuerySystemInformationFunction = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

struct ExtendedHandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleEntry {
  USHORT process_id;
  USHORT creator_back_trace_index;
  UCHAR object_type_index;
  UCHAR attributes;
  USHORT value;
  void* object;
  ULONG granted_access;
};

// The values of this process's open handles, from the system's list of
// every handle (the extended list, else the short one); false when the
// system answers neither. The buffer is the system's, not the malloc
// root's, so that counting does not move the byte count.
bool OwnHandles(std::set<uint64_t>* values) {
  static const auto query = reinterpret_cast<NtQuerySystemInformationFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
  if (!query) return false;
  const ULONG_PTR self = ::GetCurrentProcessId();
  for (ULONG information_class : {64ul, 16ul}) {
    ULONG size = 1 << 20;
    for (int attempt = 0; attempt < 6; ++attempt, size *= 2) {
      void* buffer = ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
      if (!buffer) return false;
      ULONG needed = 0;
      const LONG status = query(information_class, buffer, size, &needed);
      if (status == static_cast<LONG>(0xC0000004)) {  // the buffer is too small
        ::VirtualFree(buffer, 0, MEM_RELEASE);
        continue;
      }
      if (status < 0) {
        ::VirtualFree(buffer, 0, MEM_RELEASE);
        break;
      }
      values->clear();
      if (information_class == 64) {
        const ULONG_PTR count = *static_cast<ULONG_PTR*>(buffer);
        const auto* entries = reinterpret_cast<const ExtendedHandleEntry*>(
            static_cast<char*>(buffer) + 2 * sizeof(ULONG_PTR));
        for (ULONG_PTR i = 0; i < count; ++i) {
          if (entries[i].process_id == self) values->insert(entries[i].value);
        }
      } else {
        const ULONG count = *static_cast<ULONG*>(buffer);
        const auto* entries = reinterpret_cast<const HandleEntry*>(
            static_cast<char*>(buffer) + sizeof(ULONG_PTR));
        for (ULONG i = 0; i < count; ++i) {
          if (entries[i].process_id == static_cast<USHORT>(self)) values->insert(entries[i].value);
        }
      }
      ::VirtualFree(buffer, 0, MEM_RELEASE);
      if (!values->empty()) return true;
      break;
    }
  }
  return false;
}

using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// The kind of object a handle of this process names, as the system calls it.
std::string HandleKind(uint64_t value) {
  static const auto query = reinterpret_cast<NtQueryObjectFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject"));
  alignas(8) char buffer[1024] = {};
  ULONG size = 0;
  if (!query || query(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), 2, buffer,
                      sizeof(buffer), &size) < 0) {
    return "?";
  }
  USHORT length = 0;
  std::memcpy(&length, buffer, sizeof(length));
  const wchar_t* name = nullptr;
  std::memcpy(&name, buffer + 8, sizeof(name));
  std::string kind;
  for (USHORT i = 0; name && i < length / 2; ++i) kind += static_cast<char>(name[i]);
  return kind;
}

Holdings Measure() {
  Holdings holdings;
  OwnHandles(&holdings.handles);
  holdings.live_messages = vyro::core::UserMessageImpl::LiveCountForTesting();
  holdings.ports = g_core->GetNodeController()->node()->PortCountForTesting();
  holdings.malloc_bytes = base::allocator::GetMallocRoot()->MemoryTotals().allocated_bytes;
  return holdings;
}

// For a hung IO thread: each other thread's instruction pointer and the
// code addresses on its stack, as offsets into this image (addr2line reads
// them with the image base added).
void DumpThreads() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  const uintptr_t image = reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr));
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId() ||
        entry.th32ThreadID == ::GetCurrentThreadId()) {
      continue;
    }
    HANDLE thread = ::OpenThread(THREAD_ALL_ACCESS, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    ::SuspendThread(thread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    ::GetThreadContext(thread, &context);
    std::printf("thread %lu at +%llx, stack:", entry.th32ThreadID,
                static_cast<unsigned long long>(context.Rip - image));
    const auto* stack = reinterpret_cast<const uintptr_t*>(context.Rsp);
    for (int i = 0; i < 2048; ++i) {
      MEMORY_BASIC_INFORMATION region = {};
      if (!::VirtualQuery(stack + i, &region, sizeof(region)) || region.State != MEM_COMMIT) break;
      if (stack[i] > image && stack[i] < image + 0x4000000) {
        std::printf(" +%llx", static_cast<unsigned long long>(stack[i] - image));
      }
    }
    std::printf("\n");
    ::ResumeThread(thread);
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
}

class Victim {
 public:
  Victim(std::string join, std::string program)
      : join_(std::move(join)), program_(std::move(program)) {
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_) ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  ~Victim() { EndEcho(); }

  // The echo peer ends once its pipe closes.
  void EndEcho() {
    if (echo_pipe_) g_core->Close(echo_pipe_);
    echo_pipe_ = 0;
    if (echo_process_) {
      if (::WaitForSingleObject(echo_process_, kWaitMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(echo_process_, 99);
      }
      ::CloseHandle(echo_process_);
    }
    echo_process_ = nullptr;
  }

  // Invites a fresh echo peer and makes one round trip with it.
  bool Start() {
    vyro::PlatformChannel channel;
    // A victim that accepts invitations is no broker: its echo peer joins
    // it as an isolated peer.
    const bool isolated = join_ == "inviter";
    echo_process_ = StartChild("echo", channel.remote_endpoint().platform_handle().GetHandle(),
                               isolated ? "--isolated=1" : "");
    if (!echo_process_) return false;
    channel.TakeRemoteEndpoint();  // the child has its copy
    VyroHandle invitation = 0;
    g_core->CreateInvitation(nullptr, &invitation);
    g_core->AttachMessagePipeToInvitation(invitation, "echo", 4, nullptr, &echo_pipe_);
    HANDLE local = channel.TakeLocalEndpoint().TakePlatformHandle().Forget();
    const VyroPlatformHandle record = HandleRecord(local);
    const VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeBrokerChannel, 1,
                                               0, &record};
    const VyroPlatformProcessHandle process = {sizeof(process), 0,
                                               reinterpret_cast<uint64_t>(echo_process_)};
    const VyroSendInvitationOptions options = {sizeof(options),
                                               isolated ? kVyroInvitationFlagIsolated : 0u, nullptr,
                                               0, 0};
    if (g_core->SendInvitation(invitation, isolated ? nullptr : &process, &transport, &OnError, 0,
                               &options) != kVyroResultOk) {
      std::printf("FAILED: the echo peer's invitation was refused\n");
      return false;
    }
    return Echo("hello");
  }

  // One round trip with the echo peer.
  bool Echo(const std::string& text) {
    if (!WriteText(echo_pipe_, text)) {
      std::printf("FAILED: the echo peer's pipe refused a message\n");
      return false;
    }
    const std::string back = ReadText(echo_pipe_);
    if (back != text) {
      DWORD code = STILL_ACTIVE;
      ::GetExitCodeProcess(echo_process_, &code);
      std::printf("FAILED: the echo peer answered \"%s\" to \"%s\" (the echo peer %s, the IO "
                  "thread %s)\n",
                  back.c_str(), text.c_str(),
                  code == STILL_ACTIVE ? "runs" : ("exited " + std::to_string(code)).c_str(),
                  IOThreadAnswers() ? "answers" : "does not answer");
      return false;
    }
    return true;
  }

  // Whether a task posted to the IO thread runs within the wait.
  static bool IOThreadAnswers() {
    HANDLE ran = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_core->GetNodeController()->io_task_runner()->PostTask(
        FROM_HERE, base::BindOnce([](HANDLE event) { ::SetEvent(event); }, ran));
    const bool answered = ::WaitForSingleObject(ran, kWaitMs) == WAIT_OBJECT_0;
    if (answered) ::CloseHandle(ran);  // else the task may still set it
    if (!answered) DumpThreads();
    return answered;
  }

  // Runs `seed` against the process; false when a check failed.
  bool Attack(uint64_t seed) {
    vyro::PlatformChannel channel;
    HANDLE child = StartChild("hostile", channel.remote_endpoint().platform_handle().GetHandle(),
                              "--join=" + join_ + " --seed=" + std::to_string(seed) +
                                  " --peer-id=" + std::to_string(::GetCurrentProcessId()));
    if (!child) return false;
    channel.TakeRemoteEndpoint();
    HANDLE local = channel.TakeLocalEndpoint().TakePlatformHandle().Forget();
    const VyroPlatformHandle record = HandleRecord(local);
    VyroInvitationTransport transport = {sizeof(transport), kVyroTransportTypeDirectChannel, 1, 0,
                                         &record};
    VyroPlatformProcessHandle process = {sizeof(process), 0, reinterpret_cast<uint64_t>(child)};
    VyroSendInvitationOptions options = {sizeof(options), 0, nullptr, 0, 0};
    const VyroPlatformProcessHandle* process_record = &process;
    if (join_ == "client") transport.type = kVyroTransportTypeBrokerChannel;
    if (join_ == "isolated") {
      options.flags = kVyroInvitationFlagIsolated;
      process_record = nullptr;
    }
    VyroHandle invitation = 0;
    VyroHandle pipe = 0;
    bool ok = true;
    if (join_ == "inviter") {
      if (g_core->AcceptInvitation(&transport, nullptr, &invitation) != kVyroResultOk ||
          g_core->ExtractMessagePipeFromInvitation(invitation, "0", 1, nullptr, &pipe) !=
              kVyroResultOk) {
        ok = Fail(seed, "the invitation could not be accepted");
      }
      g_core->Close(invitation);
      // An accepted invitation drops every peer of the one before, the echo
      // peer included: a fresh one joins, and is served while the attack
      // runs.
      EndEcho();
      if (!Start()) ok = Fail(seed, "a fresh echo peer could not join");
    } else {
      g_core->CreateInvitation(nullptr, &invitation);
      g_core->AttachMessagePipeToInvitation(invitation, "0", 1, nullptr, &pipe);
      if (g_core->SendInvitation(invitation, process_record, &transport, &OnError, seed,
                                 &options) != kVyroResultOk) {
        ok = Fail(seed, "the invitation was refused");
      }
    }
    // The peer goes in every case: the pipe to it must see it go.
    if (ok && !WaitForSignals(pipe, kVyroSignalPeerClosed)) {
      ok = Fail(seed, "the pipe to the hostile peer did not see it go");
    }
    for (;;) {  // whatever arrived before it went
      const std::string text = ReadText(pipe);
      if (text == "<peer closed>" || text == "<nothing came>") break;
    }
    g_core->Close(pipe);
    // The attacker waits to be ended once it is gone from here; one that
    // ended before exited with the code of its failure. It is ended only
    // after a round trip with the echo peer has shown the IO thread past
    // the loss: under Wine, closing a handle inside a process that is
    // ending at that very moment can block for good.
    if (!Echo("lost seed " + std::to_string(seed))) ok = Fail(seed, "the echo peer is not served");
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(child, &code);
    ::TerminateProcess(child, 0);
    ::WaitForSingleObject(child, kWaitMs);
    ::CloseHandle(child);
    if (code != STILL_ACTIVE) ok = Fail(seed, "the hostile peer exited " + std::to_string(code));
    if (!Echo("after seed " + std::to_string(seed))) ok = Fail(seed, "the echo peer is not served");
    return ok;
  }

  // Whether the process came back to `baseline`, after letting it settle:
  // every echo round trip shows the IO thread past all that came before.
  bool Settled(const Holdings& baseline, uint64_t seed, uint64_t seeds_run) {
    Holdings now;
    for (int round = 0; round < 30; ++round) {
      now = Measure();
      if (Within(baseline, now, seeds_run)) return true;
      if (!Echo("settle")) break;
    }
    std::string report = "the process holds more than before the attacks:";
    for (uint64_t value : now.handles) {
      if (!baseline.handles.count(value)) {
        report += " handle " + std::to_string(value) + " (" + HandleKind(value) + ")";
      }
    }
    report += " | live messages " + std::to_string(baseline.live_messages) + " -> " +
              std::to_string(now.live_messages) + ", ports " + std::to_string(baseline.ports) +
              " -> " + std::to_string(now.ports) + ", malloc bytes " +
              std::to_string(baseline.malloc_bytes) + " -> " + std::to_string(now.malloc_bytes);
    return Fail(seed, report);
  }

  static void OnError(uint64_t context, const VyroProcessErrorDetails* details) {
    if (details->error_message_length == 0) return;  // the invitation's end
    std::printf("ERROR (seed %llu): %.*s\n", static_cast<unsigned long long>(context),
                static_cast<int>(details->error_message_length), details->error_message);
    std::fflush(stdout);
  }

 private:
  static bool Within(const Holdings& baseline, const Holdings& now, uint64_t seeds_run) {
    // Handles may be fewer, never more; their values may differ (a peer's
    // pipe replaced by the next one's). Each dropped peer leaves its name
    // among the retired ones, a few dozen bytes; anything a message or a
    // channel leaked is far more.
    return now.handles.size() <= baseline.handles.size() &&
           now.live_messages <= baseline.live_messages &&
           now.ports <= baseline.ports &&
           now.malloc_bytes <= baseline.malloc_bytes + 16384 + 256 * seeds_run;
  }

  bool Fail(uint64_t seed, const std::string& what) {
    std::printf("FAILED (seed %llu, join %s): %s\n  replay: tools/wine-run build/tests/%s victim "
                "--join=%s --seed=%llu\n",
                static_cast<unsigned long long>(seed), join_.c_str(), what.c_str(),
                "hostile_peer_fixture.exe", join_.c_str(), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return false;
  }

  HANDLE StartChild(const std::string& role, HANDLE handle, const std::string& more) {
    std::string command = "\"" + program_ + "\" " + role + " --handle=" +
                          std::to_string(reinterpret_cast<uintptr_t>(handle));
    if (!more.empty()) command += " " + more;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // Wine on a loaded machine has been seen to refuse a process start now
    // and then: a few attempts.
    bool started = false;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      started = ::CreateProcessA(program_.c_str(), command.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED, nullptr, nullptr, &startup, &info) != FALSE;
      if (!started) error = ::GetLastError();
    }
    if (!started) {
      std::printf("FAILED: could not start the %s process (error %lu)\n", role.c_str(), error);
      return nullptr;
    }
    if (job_) ::AssignProcessToJobObject(job_, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return info.hProcess;
  }

  const std::string join_;
  const std::string program_;
  HANDLE job_ = nullptr;
  HANDLE echo_process_ = nullptr;
  VyroHandle echo_pipe_ = 0;
};

int RunVictim(const std::string& join, uint64_t first, uint64_t last, bool verbose) {
  StartWatchdog(280'000);
  // A victim that accepts invitations is no broker.
  if (!InitializeLibrary(join != "inviter")) return 2;
  char program[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, program, MAX_PATH);
  Victim victim(join, program);
  if (!victim.Start()) return 1;
  // A first attack warms up what is made on first use (the pipe servers,
  // the thread pool's threads, buffers of the allocator's own), so that
  // only what the attacks leave counts. Its seed is none of the campaign's:
  // the name it takes is retired afterwards.
  // One warm-up attack per layer: the first report of each kind makes
  // things of its own (the log's lock, say).
  for (uint64_t warm = 0; warm < static_cast<uint64_t>(Layer::kCount); ++warm) {
    victim.Attack(1'000'000 + warm);
  }
  victim.Echo("warm");
  const Holdings baseline = Measure();
  if (baseline.handles.empty()) {
    std::printf("FAILED: the system lists no handle of this process\n");
    return 1;
  }
  int failures = 0;
  for (uint64_t seed = first; seed <= last; ++seed) {
    bool ok = victim.Attack(seed);
    ok = victim.Settled(baseline, seed, seed - first + 1) && ok;
    if (verbose) {
      const Holdings now = Measure();
      std::printf("seed %llu: %zu handles, %llu live messages, %llu ports, %llu malloc bytes\n",
                  static_cast<unsigned long long>(seed), now.handles.size(),
                  static_cast<unsigned long long>(now.live_messages),
                  static_cast<unsigned long long>(now.ports),
                  static_cast<unsigned long long>(now.malloc_bytes));
    }
    if (!ok) ++failures;
  }
  std::printf("%s: %llu seeds, %d failed\n", join.c_str(),
              static_cast<unsigned long long>(last - first + 1), failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string role = argv[1];
  const std::string handle_text = Option(argc, argv, "handle");
  const HANDLE handle = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(std::strtoull(handle_text.c_str(), nullptr, 10)));
  if (role == "echo") return RunEcho(handle, !Option(argc, argv, "isolated").empty());
  const std::string join = Option(argc, argv, "join");
  if (join != "invitee" && join != "client" && join != "isolated" && join != "inviter") return 2;
  const std::string seed_text = Option(argc, argv, "seed");
  if (role == "hostile") {
    StartWatchdog(kChildWatchdogMs);
    Attacker attacker(join, std::strtoull(seed_text.c_str(), nullptr, 10), handle,
                      static_cast<DWORD>(std::strtoul(Option(argc, argv, "peer-id").c_str(), nullptr, 10)));
    return attacker.Run();
  }
  if (role != "victim") return 2;
  uint64_t first = std::strtoull(seed_text.c_str(), nullptr, 10);
  uint64_t last = first;
  const std::string range = Option(argc, argv, "seeds");
  if (!range.empty()) {
    first = std::strtoull(range.c_str(), nullptr, 10);
    const size_t dash = range.find('-');
    last = dash == std::string::npos ? first : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
  }
  if (first == 0 || last < first) return 2;
  const bool verbose = !Option(argc, argv, "verbose").empty();
  return RunVictim(join, first, last, verbose);
}
