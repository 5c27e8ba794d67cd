#include "vyro/core/broker_client.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/memory/platform_shared_region.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/broker_messages.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::IsOpenHandle;
using test::NewEvent;
using test::SlotValue;

constexpr DWORD kWatchdogMs = 10'000;

// The test plays the broker host on the local (server) end of a pair; the
// client reads and writes the remote end on the test's own thread. Should a
// client call block for longer than the watchdog's time, the watchdog
// disconnects the server end, which fails the blocked call, and the test
// fails instead of hanging.
class BrokerPipe {
 public:
  BrokerPipe() {
    PlatformChannel pair;
    host_ = pair.TakeLocalEndpoint().TakePlatformHandle();
    client_ = pair.TakeRemoteEndpoint().TakePlatformHandle();
    done_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    watchdog_.Set(::CreateThread(nullptr, 0, &BrokerPipe::Watch, this, 0, nullptr));
  }
  ~BrokerPipe() {
    ::SetEvent(done_.get());
    ::WaitForSingleObject(watchdog_.get(), INFINITE);
    EXPECT_FALSE(fired_) << "a client call blocked past the watchdog";
  }

  HANDLE host() const { return host_.GetHandle(); }
  PlatformHandle TakeClientEnd() { return std::move(client_); }
  void CloseHostEnd() { host_.Close(); }

  // Writes one framed message as the host would.
  void Send(const std::string& bytes) { ASSERT_TRUE(vyro::test::WriteToPipe(host(), bytes)); }
  void Send(const ChannelMessage& message) {
    Send(std::string(static_cast<const char*>(message.Data()), message.TotalSize()));
  }
  std::string Receive(size_t size) { return vyro::test::ReadFromPipe(host(), size); }

 private:
  static DWORD WINAPI Watch(void* self) {
    auto* pipe = static_cast<BrokerPipe*>(self);
    if (::WaitForSingleObject(pipe->done_.get(), kWatchdogMs) == WAIT_TIMEOUT) {
      pipe->fired_ = true;
      ::DisconnectNamedPipe(pipe->host());
    }
    return 0;
  }

  PlatformHandle host_;
  PlatformHandle client_;
  base::win::ScopedHandle done_;
  base::win::ScopedHandle watchdog_;
  bool fired_ = false;
};

std::string U32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
std::string U64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }
std::string BrokerPayload(uint32_t type, const std::string& rest) {
  return U32(type) + U32(0) + rest;
}
std::string InitForName(std::u16string_view name, uint32_t units) {
  return Frame({.payload = BrokerPayload(
                    0, U32(units) + std::string(reinterpret_cast<const char*>(name.data()),
                                                2 * name.size()))});
}

TEST(BrokerClientTest, InitialisationByHandle) {
  BrokerPipe pipe;
  base::win::ScopedHandle event = NewEvent();
  // In one process "moved into the client" is the handle's own value.
  const HANDLE value = event.Take();
  std::unique_ptr<ChannelMessage> init = NewBrokerInitForHandle();
  init->AttachHandles([&] {
    std::vector<PlatformHandle> handles;
    handles.emplace_back(base::win::ScopedHandle(value));
    return handles;
  }());
  pipe.Send(*init);
  for (PlatformHandleInTransit& handle : init->DetachHandles()) handle.MarkDelivered();

  BrokerClient client(pipe.TakeClientEnd(), true);
  PlatformChannelEndpoint endpoint = client.TakeInviterEndpoint();
  EXPECT_EQ(endpoint.platform_handle().GetHandle(), value);
  EXPECT_FALSE(client.TakeInviterEndpoint().is_valid());
}

TEST(BrokerClientTest, InitialisationByName) {
  NamedPlatformChannel server{NamedPlatformChannelOptions()};
  ASSERT_TRUE(server.server_endpoint().is_valid());
  BrokerPipe pipe;
  pipe.Send(*NewBrokerInitForName(server.server_name()));
  BrokerClient client(pipe.TakeClientEnd(), true);
  PlatformChannelEndpoint endpoint = client.TakeInviterEndpoint();
  ASSERT_TRUE(endpoint.is_valid());
  // The endpoint is a client end of that server's pipe.
  ASSERT_TRUE(vyro::test::WriteToPipe(endpoint.platform_handle().GetHandle(), "ping"));
  EXPECT_EQ(vyro::test::ReadFromPipe(server.server_endpoint().platform_handle().GetHandle(), 4),
            "ping");
}

TEST(BrokerClientTest, WithoutWaitingNothingIsRead) {
  BrokerPipe pipe;
  BrokerClient client(pipe.TakeClientEnd(), false);
  EXPECT_FALSE(client.TakeInviterEndpoint().is_valid());
}

// Whatever the host sends, a client that cannot use it has an empty
// endpoint, neither blocks nor stops, and says why.
TEST(BrokerClientTest, AnUnusableInitialisationLeavesTheEndpointEmpty) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the host's end is closed instead
    const char* error;  // null: nothing logged
  };
  const Case cases[] = {
      {"closed pipe", "", "Error reading broker pipe"},
      {"not a message", std::string(16, 'x'), "Invalid broker message"},
      {"another type", Frame({.payload = BrokerPayload(1, U32(8))}),
       "Unexpected broker message type"},
      {"neither handle nor name", InitForName(u"", 0), nullptr},
      {"a name longer than announced", InitForName(u"1.2", 2), nullptr},
      {"a name that leaves the pipe prefix", InitForName(u"x\\..\\other", 10), nullptr},
      {"a name served by no one", InitForName(u"1.2.3", 5), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerPipe pipe;
    if (c.bytes.empty()) {
      pipe.CloseHostEnd();
    } else {
      pipe.Send(c.bytes);
    }
    base::test::ScopedStderrCapture capture;
    BrokerClient client(pipe.TakeClientEnd(), true);
    EXPECT_FALSE(client.TakeInviterEndpoint().is_valid());
    if (c.error) {
      EXPECT_NE(capture.Text().find(c.error), std::string::npos) << capture.Text();
    }
  }
}

TEST(BrokerClientTest, RequestBufferAdoptsTheSection) {
  BrokerPipe pipe;
  base::PlatformSharedRegion made = base::PlatformSharedRegion::CreateWritable(4096);
  ASSERT_TRUE(made.IsValid());
  const base::RandomToken guid = made.GetGuid();
  const HANDLE value = made.PassHandle().Take();
  // The answer waits in the pipe; the client writes its request first.
  pipe.Send(Frame({.num_handles = 1,
                   .slots = {SlotValue(value), 0},
                   .payload = BrokerPayload(2, U64(guid.high()) + U64(guid.low()))}));

  BrokerClient client(pipe.TakeClientEnd(), false);
  base::WritableSharedRegion region = client.RequestBuffer(4096);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetGuid(), guid);
  EXPECT_EQ(region.GetSize(), 4096u);
  EXPECT_EQ(region.GetPlatformRegion().GetHandle(), value);
  EXPECT_EQ(pipe.Receive(16 + 12), Frame({.payload = BrokerPayload(1, U32(4096))}));
}

TEST(BrokerClientTest, AnUnusableResponseIsAnEmptyRegion) {
  struct Case {
    const char* name;
    bool with_handle;
    std::string payload;  // empty: the host's end is closed instead
    const char* error;
  };
  const Case cases[] = {
      {"the empty answer", false, BrokerPayload(2, U64(0) + U64(0)), nullptr},
      {"guid 0, 0 with a handle", true, BrokerPayload(2, U64(0) + U64(0)), nullptr},
      {"a guid without a handle", false, BrokerPayload(2, U64(1) + U64(2)), nullptr},
      {"short", true, BrokerPayload(2, U64(1)), nullptr},
      {"another type", true, BrokerPayload(0, U32(0)), "Unexpected broker message type"},
      {"closed pipe", false, "", "Error sending sync broker message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerPipe pipe;
    HANDLE value = nullptr;
    if (c.payload.empty()) {
      pipe.CloseHostEnd();
    } else {
      test::NormalFrame frame{.slots = {0, 0}, .payload = c.payload};
      if (c.with_handle) {
        value = base::PlatformSharedRegion::CreateWritable(4096).PassHandle().Take();
        frame.num_handles = 1;
        frame.slots[0] = SlotValue(value);
      }
      pipe.Send(Frame(frame));
    }
    base::test::ScopedStderrCapture capture;
    BrokerClient client(pipe.TakeClientEnd(), false);
    EXPECT_FALSE(client.RequestBuffer(4096).IsValid());
    // Nothing of a refused answer is kept (checked before any other handle
    // is made, which could reuse the value).
    if (value) {
      EXPECT_FALSE(IsOpenHandle(value));
    }
    if (c.error) {
      EXPECT_NE(capture.Text().find(c.error), std::string::npos) << capture.Text();
    }
  }
}

}  // namespace
}  // namespace vyro::core
