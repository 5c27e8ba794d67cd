/*
 * Runs a real BrokerHost on an IO thread and plays its client from the test thread, with this
 * process standing in as the client process wherever SelfAsPeer is passed. MakeHost builds the
 * host over one end of a pipe pair and hands back the other, which a test drives through
 * BrokerClient or with raw frames. The host deletes itself, so its effects are seen only through
 * the pipe, through `errors_`, and through what `then` records while the host is known to exist.
 */
#include "vyro/core/broker_host.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/writable_shared_region.h"
#include "base/synchronization/lock.h"
#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/broker_client.h"
#include "vyro/core/broker_messages.h"
#include "vyro/core/configuration.h"
#include "vyro/core/platform_handle_in_transit.h"
#include "vyro/core/test/io_thread_for_test.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::BlockingCallWatchdog;
using test::IOThreadForTest;
using test::kTestWaitMs;
using test::OtherEndClosed;
using test::SelfAsPeer;

class BrokerHostTest : public testing::Test {
 protected:
  // BufferRequests lowers the shared-memory limit, which hosts read through GetConfiguration;
  // putting the default back keeps it out of later tests.
  ~BrokerHostTest() override { SetConfiguration(VyroConfiguration()); }

  // A host on the IO thread over the local end of a fresh pair, with
  // `client_process`; `then` runs right after, on the IO thread, with the
  // host. Returns the client's end.
  PlatformHandle MakeHost(base::Process client_process,
                          std::function<void(BrokerHost*)> then = nullptr) {
    PlatformChannel pair;
    // The lambda copies only the shared pointers; the objects themselves are moved out inside it,
    // on the IO thread.
    auto params = std::make_shared<ConnectionParams>(pair.TakeLocalEndpoint());
    auto process = std::make_shared<base::Process>(std::move(client_process));
    // `then` is captured by reference and callers read its results as soon as MakeHost returns, so
    // the task must be over by then.
    io_.Run([&, params, process] {
      // Nobody deletes this pointer: the host goes when its channel fails or the loop ends. The
      // constructor registers with the current thread's loop, hence the IO thread.
      auto* host = new BrokerHost(std::move(*process), std::move(*params),
                                  base::BindRepeating(&BrokerHostTest::RecordError, this));
      // Same task as the construction. The pointer must not be kept for later, because the host
      // may delete itself in another task.
      if (then) then(host);
    });
    return pair.TakeRemoteEndpoint().TakePlatformHandle();
  }

  // Called on the IO thread from OnChannelFailed while the test thread may be reading, so both
  // sides take `lock_`.
  void RecordError(const std::string& error) {
    base::AutoLock hold(lock_);
    errors_.push_back(error);
  }
  std::vector<std::string> errors() {
    base::AutoLock hold(lock_);
    return errors_;
  }

  IOThreadForTest io_;
  base::Lock lock_;
  std::vector<std::string> errors_;
};

TEST_F(BrokerHostTest, InitialisationByHandle) {
  PlatformChannel node_pipe;
  auto node_end = std::make_shared<PlatformHandle>(node_pipe.TakeRemoteEndpoint().TakePlatformHandle());
  bool sent = false;
  PlatformHandle client_end = MakeHost(SelfAsPeer(), [&](BrokerHost* host) {
    sent = host->SendPipeHandle(std::move(*node_end));
  });
  ASSERT_TRUE(sent);
  // The client reads the broker pipe with blocking reads; a message that never came would hang the
  // test, so the watchdog starts first.
  BlockingCallWatchdog watchdog;
  // True in the tests whose host sends a kBrokerInit, false in those that only ask for buffers.
  BrokerClient client(std::move(client_end), true);
  PlatformChannelEndpoint inviter = client.TakeInviterEndpoint();
  ASSERT_TRUE(inviter.is_valid());
  // It is the far end of the node channel's pipe.
  ASSERT_TRUE(vyro::test::WriteToPipe(inviter.platform_handle().GetHandle(), "hello"));
  EXPECT_EQ(vyro::test::ReadFromPipe(node_pipe.local_endpoint().platform_handle().GetHandle(), 5),
            "hello");
}

// No client process, or one opened without the right to duplicate handles
// (moving the pipe into it would fail): the pipe handle is refused without
// stopping anything, and a name can still be sent.
TEST_F(BrokerHostTest, WithoutAProcessThatTakesHandlesOnlyANameCanBeSent) {
  // Each pass takes a different half of the condition in SendPipeHandle: the empty Process stops
  // at IsValid, the limited one gets past that and stops at the rights check.
  for (const bool limited_process : {false, true}) {
    SCOPED_TRACE(limited_process ? "a process without the duplication right" : "no process");
    PlatformChannel node_pipe;
    auto node_end =
        std::make_shared<PlatformHandle>(node_pipe.TakeRemoteEndpoint().TakePlatformHandle());
    NamedPlatformChannel server{NamedPlatformChannelOptions()};
    ASSERT_TRUE(server.server_endpoint().is_valid());
    base::Process client_process;
    if (limited_process) {
      client_process = base::Process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                                   FALSE, ::GetCurrentProcessId()));
      ASSERT_TRUE(client_process.IsValid());
      // Both handles refer to this process, so the refusal below can come only from the missing
      // right.
      EXPECT_FALSE(ProcessAllowsHandleDuplication(client_process.Handle()));
      EXPECT_TRUE(ProcessAllowsHandleDuplication(SelfAsPeer().Handle()));
    }
    // Starts true, so the expectation below holds only if SendPipeHandle really returned false.
    bool sent = true;
    PlatformHandle client_end = MakeHost(std::move(client_process), [&](BrokerHost* host) {
      sent = host->SendPipeHandle(std::move(*node_end));
      // Sent after the refusal on the same channel: the client's first read must find this
      // message, so a refused handle may leave nothing on the pipe.
      host->SendPipeName(server.server_name());
    });
    EXPECT_FALSE(sent);
    // The refused pipe end is closed, not leaked.
    EXPECT_TRUE(OtherEndClosed(node_pipe.local_endpoint().platform_handle().GetHandle()));

    BlockingCallWatchdog watchdog;
    BrokerClient client(std::move(client_end), true);
    PlatformChannelEndpoint inviter = client.TakeInviterEndpoint();
    ASSERT_TRUE(inviter.is_valid());
    ASSERT_TRUE(vyro::test::WriteToPipe(inviter.platform_handle().GetHandle(), "hi"));
    EXPECT_EQ(vyro::test::ReadFromPipe(server.server_endpoint().platform_handle().GetHandle(), 2),
              "hi");
  }
}

TEST_F(BrokerHostTest, BufferRequests) {
  constexpr uint64_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    bool with_client_process;
    uint64_t size;
    bool served;
  };
  // The host compares with <=, so 1048576 bytes are served and 1048577 are not. Zero is within
  // that limit and must still yield no region. The last case repeats the first one's size, leaving
  // the client process as the only difference.
  const Case cases[] = {
      {"a page", true, 4096, true},
      {"the limit", true, kLimit, true},
      {"past the limit", true, kLimit + 1, false},
      {"nothing", true, 0, false},
      {"a host that cannot move a section into its client", false, 4096, false},
  };
  VyroConfiguration configuration;
  configuration.max_shared_memory_num_bytes = kLimit;
  // Set before the first host exists, since the host looks the limit up at each request.
  SetConfiguration(configuration);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingCallWatchdog watchdog;
    BrokerClient client(MakeHost(c.with_client_process ? SelfAsPeer() : base::Process()), false);
    base::WritableSharedRegion region = client.RequestBuffer(c.size);
    ASSERT_EQ(region.IsValid(), c.served);
    // A refusal is still an answer: the client returns with an invalid region instead of waiting.
    if (!c.served) continue;
    EXPECT_EQ(region.GetSize(), c.size);
    EXPECT_FALSE(region.GetGuid().is_empty());
    // Mapping shows that the handle that arrived is a usable section and not just a number.
    base::WritableSharedMapping mapping = region.Map();
    ASSERT_TRUE(mapping.IsValid());
  }
}

// A request carries no identifier, only a type and a size, so a shared client has to pair each
// answer with the request before it. Different sizes per thread make a mix-up visible.
TEST_F(BrokerHostTest, TwoThreadsRequestInTurn) {
  BrokerClient client(MakeHost(SelfAsPeer()), false);
  constexpr int kRequests = 20;
  std::mutex mutex;
  std::set<std::string> guids;
  int served = 0;
  auto request = [&](uint64_t size) {
    BlockingCallWatchdog watchdog;
    for (int i = 0; i < kRequests; ++i) {
      base::WritableSharedRegion region = client.RequestBuffer(size);
      // Taken only after RequestBuffer has returned; holding it across the call would put the
      // threads in turn and test nothing.
      std::lock_guard<std::mutex> hold(mutex);
      // Each thread gets regions of its own size: the answers never cross.
      if (region.IsValid() && region.GetSize() == size) {
        ++served;
        guids.insert(region.GetGuid().ToString());
      }
    }
  };
  std::thread first(request, 4096);
  std::thread second(request, 8192);
  first.join();
  second.join();
  EXPECT_EQ(served, 2 * kRequests);
  // 40 different guids mean that each answer brought a region of its own.
  EXPECT_EQ(guids.size(), 2u * kRequests);
}

TEST_F(BrokerHostTest, OnlyExactRequestsAreAnswered) {
  PlatformHandle client_end = MakeHost(SelfAsPeer());
  const HANDLE pipe = client_end.GetHandle();
  // Type at offset 0 and size at 8, with the word at 4 left zero. Padding adds four bytes and
  // changes no field, so only the length check can reject that message.
  auto payload = [](uint32_t type, uint32_t size, bool padded) {
    std::string bytes(padded ? 16 : 12, '\0');
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 8, &size, 4);
    return bytes;
  };
  // A 16-byte request and a 12-byte message of type 0 are not requests; the
  // first answer that comes is the one for the request that follows them.
  ASSERT_TRUE(vyro::test::WriteToPipe(pipe, Frame({.payload = payload(1, 4096, true)})));
  ASSERT_TRUE(vyro::test::WriteToPipe(pipe, Frame({.payload = payload(0, 4096, false)})));
  ASSERT_TRUE(vyro::test::WriteToPipe(pipe, Frame({.payload = payload(1, 4096, false)})));
  // One whole response frame: 16 bytes of channel header, one 8-byte handle slot and the 24-byte
  // payload.
  const std::string answer = vyro::test::ReadFromPipe(pipe, 16 + 8 + 24);
  ASSERT_EQ(answer.size(), 48u);
  uint32_t handle_count = 0;
  // The count is a 16-bit field; the zeroed variable supplies the upper half.
  std::memcpy(&handle_count, answer.data() + 8, 2);
  EXPECT_EQ(handle_count, 1u);
  // The slot follows the header and starts with the handle's value in the receiving process.
  // Windows handles have 32 significant bits, so this word is enough to rebuild it.
  uint32_t slot = 0;
  std::memcpy(&slot, answer.data() + 16, 4);
  // The section was moved into this "client"; close it.
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot)));
  uint32_t type = ~0u;
  // The payload begins at 24, after the header and the slot.
  std::memcpy(&type, answer.data() + 24, 4);
  EXPECT_EQ(type, static_cast<uint32_t>(BrokerMessageType::kBufferResponse));
}

TEST_F(BrokerHostTest, AClientMessageWithAHandleEndsTheHost) {
  PlatformHandle client_end = MakeHost(SelfAsPeer());
  // A real open handle of this process, so that a host that took or closed it would be noticed at
  // the end.
  base::win::ScopedHandle event = test::NewEvent();
  base::test::ScopedStderrCapture capture;
  ASSERT_TRUE(vyro::test::WriteToPipe(
      client_end.GetHandle(),
      Frame({.num_handles = 1, .slots = {test::SlotValue(event.get()), 0},
             .payload = std::string(12, '\0')})));
  DWORD error = 0;
  // An empty read with a broken pipe shows that the host has gone and closed its end.
  EXPECT_EQ(vyro::test::ReadFromPipe(client_end.GetHandle(), 1, &error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // The broken pipe alone does not prove that the error callback has finished on the IO thread.
  io_.Flush();
  EXPECT_EQ(errors(), std::vector<std::string>{"Broker host received malformed message"});
  // The refused value was never taken: the handle is still ours.
  EXPECT_TRUE(test::IsOpenHandle(event.get()));
}

TEST_F(BrokerHostTest, TheLoopsEndEndsTheHost) {
  PlatformHandle client_end = MakeHost(SelfAsPeer());
  // `client_end` is still open, so it is WillDestroyThreadLoop that deletes the host. That path
  // never calls the error handler, hence no errors.
  io_.Stop();
  EXPECT_TRUE(OtherEndClosed(client_end.GetHandle()));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace vyro::core
