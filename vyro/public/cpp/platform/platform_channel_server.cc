#include "vyro/public/cpp/platform/platform_channel_server.h"

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"

namespace vyro {

// static
void PlatformChannelServer::WaitForConnection(PlatformChannelEndpoint server_endpoint,
                                              ConnectionCallback callback) {
  auto listener = std::make_unique<PipeConnectionListener>();
  PipeConnectionListener* raw_listener = listener.get();
  // The wrapper owns the listener and destroys it once the user's callback
  // has returned.
  ConnectionCallback wrapped = base::BindOnce(
      [](std::unique_ptr<PipeConnectionListener> owned_listener, ConnectionCallback user_callback,
         PlatformChannelEndpoint endpoint) {
        std::move(user_callback).Run(std::move(endpoint));
        owned_listener.reset();
      },
      std::move(listener), std::move(callback));
  if (raw_listener->Start(std::move(server_endpoint), wrapped)) return;

  // The listener holds nothing any more; it goes with the wrapper, after the
  // callback has had its empty endpoint (or when the task is dropped).
  base::SingleThreadTaskRunner::GetCurrentDefault()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](ConnectionCallback callback) {
                       std::move(callback).Run(PlatformChannelEndpoint());
                     },
                     std::move(wrapped)));
}

PipeConnectionListener::PipeConnectionListener() = default;

PipeConnectionListener::~PipeConnectionListener() {
  if (connect_pending_) {
    // The system writes the cancelled connect's final status into
    // `overlapped_` afterwards; it must have done so before the record goes.
    // CancelIoEx: the connect may have been issued by another thread of the
    // sequence.
    ::CancelIoEx(pipe_.get(), &overlapped_);
    DWORD bytes = 0;
    ::GetOverlappedResult(pipe_.get(), &overlapped_, &bytes, TRUE);
    CHECK(HasOverlappedIoCompleted(&overlapped_));
    connect_pending_ = false;
  }
  weak_factory_.InvalidateAll();
  callback_ = ConnectionCallback();
  StopWatchingAndCloseEvent();
  pipe_.Close();
}

bool PipeConnectionListener::Start(PlatformChannelEndpoint endpoint,
                                   ConnectionCallback& callback) {
  event_.Set(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event_.is_valid()) return false;
  overlapped_.hEvent = event_.get();
  if (!watcher_.StartWatchingOnce(event_.get(), this, FROM_HERE)) {
    event_.Close();
    return false;
  }

  base::win::ScopedHandle pipe = endpoint.TakePlatformHandle().TakeHandle();
  const BOOL connected = ::ConnectNamedPipe(pipe.get(), &overlapped_);
  const DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
  if (!connected && error == ERROR_IO_PENDING) {
    connect_pending_ = true;
    pipe_ = std::move(pipe);
    callback_ = std::move(callback);
    return true;
  }
  if (!connected && error == ERROR_PIPE_CONNECTED) {
    // The client came first; the event will not be signalled.
    StopWatchingAndCloseEvent();
    base::SequencedTaskRunner::GetCurrentDefault()->PostTask(
        FROM_HERE, base::BindOnce(&PipeConnectionListener::RunCallbackWithPipe,
                                  weak_factory_.GetWeakPointer(), std::move(pipe),
                                  std::move(callback)));
    return true;
  }
  // Any other error, or a connect that reports success on an overlapped
  // record (not a state a server pipe of ours reaches): no wait.
  StopWatchingAndCloseEvent();
  return false;
}

void PipeConnectionListener::OnObjectSignaled(HANDLE object) {
  CHECK(object == event_.get());
  // The signalled event ends the connect that was running.
  connect_pending_ = false;

  PlatformChannelEndpoint endpoint;
  const BOOL connected = ::ConnectNamedPipe(pipe_.get(), &overlapped_);
  const DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
  if (!connected && error == ERROR_PIPE_CONNECTED) {
    event_.Close();
    endpoint = PlatformChannelEndpoint(PlatformHandle(std::move(pipe_)));
  } else if (!connected && error == ERROR_IO_PENDING) {
    // A connect is running again on `overlapped_`; the destruction waits
    // for it.
    connect_pending_ = true;
  }

  CHECK(!callback_.is_null());
  // Running the callback may destroy this listener: nothing of it is used
  // afterwards.
  ConnectionCallback callback = std::move(callback_);
  std::move(callback).Run(std::move(endpoint));
}

void PipeConnectionListener::RunCallbackWithPipe(base::win::ScopedHandle pipe,
                                                 ConnectionCallback callback) {
  // May destroy this listener.
  std::move(callback).Run(PlatformChannelEndpoint(PlatformHandle(std::move(pipe))));
}

void PipeConnectionListener::StopWatchingAndCloseEvent() {
  watcher_.StopWatching();
  event_.Close();
}

}  // namespace vyro
