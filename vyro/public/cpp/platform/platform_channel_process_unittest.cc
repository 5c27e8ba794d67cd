// Pipe ends that reach another process: a client that connects to a named
// server by its name, and the remote end of a pair inherited by a child.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/io_thread.h"
#include "base/test/child_process.h"
#include "base/time/time_span.h"
#include "gtest/gtest.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel.h"
#include "vyro/public/cpp/platform/platform_channel_server.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro {
namespace {

constexpr char kGreeting[] = "hello from the child";
constexpr size_t kGreetingSize = sizeof(kGreeting) - 1;

// The child runs with the fixture runner's watchdog (it is ended after a
// minute) and its own (it exits after 30 seconds).
TEST(PlatformChannelProcessTest, ChildConnectsToANamedServerByName) {
  NamedPlatformChannelOptions options;
  options.single_instance = true;
  NamedPlatformChannel server(options);
  ASSERT_TRUE(server.server_endpoint().is_valid());

  base::WaitableEvent connected(base::WaitableEventResetPolicy::kManual,
                                base::WaitableEventInitialState::kNotSignaled);
  PlatformChannelEndpoint accepted;
  // Declared after what its tasks write to, so that it stops first.
  base::Thread io_thread("io");
  ASSERT_TRUE(io_thread.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)));
  io_thread.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](PlatformChannelEndpoint server_endpoint, PlatformChannelEndpoint* accepted,
             base::WaitableEvent* connected) {
            PlatformChannelServer::WaitForConnection(
                std::move(server_endpoint),
                base::BindOnce(
                    [](PlatformChannelEndpoint* accepted, base::WaitableEvent* connected,
                       PlatformChannelEndpoint endpoint) {
                      // The child waits for this before it exits.
                      if (endpoint.is_valid()) {
                        EXPECT_TRUE(
                            test::WriteToPipe(endpoint.platform_handle().GetHandle(), "ack"));
                      }
                      *accepted = std::move(endpoint);
                      connected->Signal();
                    },
                    accepted, connected));
          },
          server.TakeServerEndpoint(), &accepted, &connected));

  const std::u16string& name = server.server_name();
  base::test::ChildResult child = base::test::RunFixture(
      L"platform_pipe_client_fixture", L"--server=" + std::wstring(name.begin(), name.end()));
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  ASSERT_TRUE(connected.TimedWait(base::TimeSpan::FromSeconds(10)));
  ASSERT_TRUE(accepted.is_valid());
  // What the child wrote before it went is still there to read.
  EXPECT_EQ(test::ReadFromPipe(accepted.platform_handle().GetHandle(), kGreetingSize), kGreeting);
}

TEST(PlatformChannelProcessTest, ChildInheritsTheRemoteEnd) {
  PlatformChannel channel;
  const auto value = reinterpret_cast<uintptr_t>(channel.remote_endpoint().platform_handle().GetHandle());
  base::test::ChildResult child =
      base::test::RunFixture(L"platform_pipe_client_fixture", L"--handle=" + std::to_wstring(value));
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 0u) << child.output;
  EXPECT_EQ(test::ReadFromPipe(channel.local_endpoint().platform_handle().GetHandle(), kGreetingSize),
            kGreeting);
}

TEST(PlatformChannelProcessTest, ChildRefusesAnEscapingServerName) {
  base::test::ChildResult child =
      base::test::RunFixture(L"platform_pipe_client_fixture", L"--server=x\\..\\other");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exit_code, 2u);
}

}  // namespace
}  // namespace vyro
