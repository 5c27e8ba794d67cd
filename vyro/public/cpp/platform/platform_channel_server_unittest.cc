#include "vyro/public/cpp/platform/platform_channel_server.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/io_thread.h"
#include "base/task/win/object_watcher.h"
#include "base/time/time_span.h"
#include "gtest/gtest.h"
#include "vyro/public/cpp/platform/named_platform_channel.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace vyro {
namespace {

constexpr base::TimeSpan kWaitLimit = base::TimeSpan::FromSeconds(10);

HANDLE HandleOf(const PlatformChannelEndpoint& endpoint) {
  return endpoint.platform_handle().GetHandle();
}

bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// What a ConnectionCallback was given, on the IO thread.
struct ConnectionResult {
  ConnectionCallback Callback() {
    return base::BindOnce(
        [](ConnectionResult* result, PlatformChannelEndpoint endpoint) {
          result->endpoint = std::move(endpoint);
          result->runs.fetch_add(1);
          result->done.Signal();
        },
        this);
  }
  bool Wait() { return done.TimedWait(kWaitLimit); }

  base::WaitableEvent done{base::WaitableEventResetPolicy::kManual,
                           base::WaitableEventInitialState::kNotSignaled};
  std::atomic<int> runs{0};
  PlatformChannelEndpoint endpoint;
};

// Sees the waits of every object watcher while installed: how many were
// registered, how many fired, and whether the watched object was still
// open when each wait was ended.
class WatchRecorder {
 public:
  WatchRecorder() {
    recorder_ = this;
    previous_ = base::win::internal::SetObjectWatcherSystemCallsForTesting(&kCalls);
  }
  ~WatchRecorder() {
    base::win::internal::SetObjectWatcherSystemCallsForTesting(previous_);
    recorder_ = nullptr;
  }

  std::atomic<int> registered{0};
  std::atomic<int> fired{0};
  std::atomic<int> unregistered{0};
  std::atomic<int> unregistered_after_close{0};

 private:
  struct Wait {
    WAITORTIMERCALLBACK callback;
    void* context;
    HANDLE object;
  };

  static void CALLBACK Fired(void* context, BOOLEAN timed_out) {
    Wait* wait = static_cast<Wait*>(context);
    recorder_->fired.fetch_add(1);
    wait->callback(wait->context, timed_out);
  }
  static BOOL WINAPI Register(HANDLE* wait_object, HANDLE object, WAITORTIMERCALLBACK callback,
                              void* context, ULONG milliseconds, ULONG flags) {
    // One wait at a time in these tests.
    recorder_->wait_ = {callback, context, object};
    recorder_->registered.fetch_add(1);
    return ::RegisterWaitForSingleObject(wait_object, object, &Fired, &recorder_->wait_,
                                         milliseconds, flags);
  }
  static BOOL WINAPI Unregister(HANDLE wait_object, HANDLE completion_event) {
    if (!IsOpenHandle(recorder_->wait_.object)) recorder_->unregistered_after_close.fetch_add(1);
    recorder_->unregistered.fetch_add(1);
    return ::UnregisterWaitEx(wait_object, completion_event);
  }

  static constexpr base::win::internal::ObjectWatcherSystemCalls kCalls = {&Register, &Unregister};
  static inline WatchRecorder* recorder_ = nullptr;
  const base::win::internal::ObjectWatcherSystemCalls* previous_ = nullptr;
  Wait wait_ = {};
};

class PlatformChannelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(io_thread_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
  }

  // Runs `task` on the IO thread and returns once it has; every task posted
  // there before has run too.
  void RunOnIO(base::OnceClosure task) {
    base::WaitableEvent done(base::WaitableEventResetPolicy::kManual,
                             base::WaitableEventInitialState::kNotSignaled);
    io_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::OnceClosure task, base::WaitableEvent* done) {
                         std::move(task).Run();
                         done->Signal();
                       },
                       std::move(task), &done));
    ASSERT_TRUE(done.TimedWait(kWaitLimit));
  }
  void FlushIO() { RunOnIO(base::BindOnce([] {})); }

  void WaitForConnectionOnIO(PlatformChannelEndpoint endpoint, ConnectionResult* result) {
    RunOnIO(base::BindOnce(
        [](PlatformChannelEndpoint endpoint, ConnectionResult* result) {
          PlatformChannelServer::WaitForConnection(std::move(endpoint), result->Callback());
        },
        std::move(endpoint), result));
  }

  base::Thread io_thread_{"io"};
};

TEST_F(PlatformChannelServerTest, ClientFirstAndClientLaterConnect) {
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client first" : "client later");
    WatchRecorder recorder;
    NamedPlatformChannel server(NamedPlatformChannelOptions{});
    ASSERT_TRUE(server.server_endpoint().is_valid());
    ConnectionResult result;
    PlatformChannelEndpoint client;
    if (client_first) client = NamedPlatformChannel::Connect(server.server_name());
    WaitForConnectionOnIO(server.TakeServerEndpoint(), &result);
    if (!client_first) client = NamedPlatformChannel::Connect(server.server_name());
    ASSERT_TRUE(client.is_valid());

    ASSERT_TRUE(result.Wait());
    ASSERT_TRUE(result.endpoint.is_valid());
    ASSERT_TRUE(test::WriteToPipe(HandleOf(client), "ping"));
    EXPECT_EQ(test::ReadFromPipe(HandleOf(result.endpoint), 4), "ping");
    ASSERT_TRUE(test::WriteToPipe(HandleOf(result.endpoint), "pong"));
    EXPECT_EQ(test::ReadFromPipe(HandleOf(client), 4), "pong");

    FlushIO();
    EXPECT_EQ(result.runs.load(), 1);
    // A client that came first is delivered by the posted task; the wait on
    // the event is ended unfired. A later client fires it.
    EXPECT_EQ(recorder.registered.load(), 1);
    EXPECT_EQ(recorder.fired.load(), client_first ? 0 : 1);
    EXPECT_EQ(recorder.unregistered.load(), 1);
    EXPECT_EQ(recorder.unregistered_after_close.load(), 0);
  }
}

// A connect that fails at once ends the wait on the event before the event
// is closed, so the wait thread never waits on a closed handle value.
TEST_F(PlatformChannelServerTest, StartThatFailsStopsTheWaitFirst) {
  struct Case {
    const char* what;
    bool make_event;
  };
  for (const Case& c : {Case{"empty endpoint", false}, Case{"not a pipe", true}}) {
    SCOPED_TRACE(c.what);
    WatchRecorder recorder;
    ConnectionResult result;
    RunOnIO(base::BindOnce(
        [](bool make_event, ConnectionResult* result) {
          PlatformChannelEndpoint endpoint;
          if (make_event) {
            endpoint = PlatformChannelEndpoint(PlatformHandle(
                base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))));
          }
          PipeConnectionListener listener;
          ConnectionCallback callback = result->Callback();
          EXPECT_FALSE(listener.Start(std::move(endpoint), callback));
          // Left with the caller.
          EXPECT_FALSE(callback.is_null());
        },
        c.make_event, &result));
    EXPECT_EQ(result.runs.load(), 0);
    EXPECT_EQ(recorder.registered.load(), 1);
    EXPECT_EQ(recorder.unregistered.load(), 1);
    EXPECT_EQ(recorder.unregistered_after_close.load(), 0);
  }

  // Through the server, the callback gets an empty endpoint, later.
  ConnectionResult result;
  WaitForConnectionOnIO(PlatformChannelEndpoint(), &result);
  ASSERT_TRUE(result.Wait());
  EXPECT_FALSE(result.endpoint.is_valid());
  FlushIO();
  EXPECT_EQ(result.runs.load(), 1);
}

// The event fires, but by the time the listener looks the client has gone.
TEST_F(PlatformChannelServerTest, ClientGoneBeforeTheListenerLooksGivesAnEmptyEndpoint) {
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  ASSERT_TRUE(server.server_endpoint().is_valid());
  ConnectionResult result;
  WaitForConnectionOnIO(server.TakeServerEndpoint(), &result);

  // Hold the IO thread while the client comes and goes.
  base::WaitableEvent holding(base::WaitableEventResetPolicy::kManual,
                              base::WaitableEventInitialState::kNotSignaled);
  base::WaitableEvent release(base::WaitableEventResetPolicy::kManual,
                              base::WaitableEventInitialState::kNotSignaled);
  io_thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::WaitableEvent* holding, base::WaitableEvent* release) {
                       holding->Signal();
                       release->TimedWait(kWaitLimit);
                     },
                     &holding, &release));
  ASSERT_TRUE(holding.TimedWait(kWaitLimit));
  NamedPlatformChannel::Connect(server.server_name()).reset();
  release.Signal();

  ASSERT_TRUE(result.Wait());
  EXPECT_FALSE(result.endpoint.is_valid());
  FlushIO();
  EXPECT_EQ(result.runs.load(), 1);
}

// A listener destroyed while its connect is pending drops its callback,
// cancels the connect and waits for the connect's final status before its
// record goes (the destructor checks it), and closes the server pipe.
TEST_F(PlatformChannelServerTest, DestroyingAWaitingListener) {
  WatchRecorder recorder;
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  ASSERT_TRUE(server.server_endpoint().is_valid());
  const std::u16string name = server.server_name();
  ConnectionResult result;
  auto listener = std::make_unique<PipeConnectionListener>();
  RunOnIO(base::BindOnce(
      [](PipeConnectionListener* listener, PlatformChannelEndpoint endpoint,
         ConnectionResult* result) {
        ConnectionCallback callback = result->Callback();
        EXPECT_TRUE(listener->Start(std::move(endpoint), callback));
        EXPECT_TRUE(callback.is_null());
      },
      listener.get(), server.TakeServerEndpoint(), &result));
  // No client: the wait goes on.
  FlushIO();
  EXPECT_EQ(result.runs.load(), 0);

  RunOnIO(base::BindOnce([](std::unique_ptr<PipeConnectionListener> listener) { listener.reset(); },
                         std::move(listener)));
  EXPECT_EQ(result.runs.load(), 0);
  EXPECT_EQ(recorder.unregistered.load(), 1);
  EXPECT_EQ(recorder.unregistered_after_close.load(), 0);
  EXPECT_FALSE(NamedPlatformChannel::Connect(name).is_valid());
}

// The client came first, and the listener is gone before its posted task
// runs: the task drops the callback and closes the pipe.
TEST_F(PlatformChannelServerTest, ListenerGoneBeforeItsPostedTask) {
  NamedPlatformChannel server(NamedPlatformChannelOptions{});
  ASSERT_TRUE(server.server_endpoint().is_valid());
  PlatformChannelEndpoint client = NamedPlatformChannel::Connect(server.server_name());
  ASSERT_TRUE(client.is_valid());
  ConnectionResult result;
  RunOnIO(base::BindOnce(
      [](PlatformChannelEndpoint endpoint, ConnectionResult* result) {
        PipeConnectionListener listener;
        ConnectionCallback callback = result->Callback();
        EXPECT_TRUE(listener.Start(std::move(endpoint), callback));
      },
      server.TakeServerEndpoint(), &result));
  FlushIO();
  EXPECT_EQ(result.runs.load(), 0);
  DWORD error = 0;
  EXPECT_EQ(test::ReadFromPipe(HandleOf(client), 1, &error), "");
  EXPECT_TRUE(error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) << error;
}

}  // namespace
}  // namespace vyro
