// Waiting for one client on a server pipe.
//
//   NamedPlatformChannel server(options);
//   PlatformChannelServer::WaitForConnection(
//       server.TakeServerEndpoint(),
//       BindOnce(&Invitation::OnPipeConnected, weak_invitation));
//
// WaitForConnection runs on a thread that owns a task loop (the IO thread).
// Its callback runs once, later, on the same sequence: with the connected
// pipe when a client connects, or with an empty endpoint when the wait
// could not start or the connect failed. A server that no client ever
// connects to keeps its wait, and the callback never runs.
//
// PipeConnectionListener does the waiting: an overlapped ConnectNamedPipe
// whose event an ObjectWatcher watches. The watcher's wait runs on a
// system wait thread and only posts back to the listener's sequence; every
// other operation of the listener runs on that sequence. Destroying a
// listener drops a callback not yet run, cancels its connect and waits for
// the connect's final status before its OVERLAPPED goes away.
#ifndef VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_SERVER_H_
#define VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_SERVER_H_

#include <windows.h>

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"
#include "base/task/win/object_watcher.h"
#include "base/win/scoped_handle.h"
#include "vyro/public/cpp/platform/platform_channel_endpoint.h"

namespace vyro {

// Gets the connected pipe, or an empty endpoint when no client connected.
using ConnectionCallback = base::OnceCallback<void(PlatformChannelEndpoint)>;

class PlatformChannelServer {
 public:
  PlatformChannelServer() = delete;

  // Waits for a client on `server_endpoint` and then runs `callback` on the
  // calling sequence. The listener and the callback keep each other alive
  // until the callback has run.
  static void WaitForConnection(PlatformChannelEndpoint server_endpoint,
                                ConnectionCallback callback);
};

class PipeConnectionListener : public base::win::ObjectWatcherDelegate {
 public:
  PipeConnectionListener();
  PipeConnectionListener(const PipeConnectionListener&) = delete;
  PipeConnectionListener& operator=(const PipeConnectionListener&) = delete;
  ~PipeConnectionListener() override;

  // Starts waiting for a client on the server pipe `endpoint`, which the
  // listener takes. True: `callback` is taken and runs later, on this
  // sequence, with the pipe once a client has connected (a client that came
  // first is delivered through a posted task), or with an empty endpoint
  // when the connect fails. False: the wait could not start, the pipe is
  // closed and `callback` is left as it was for the caller.
  virtual bool Start(PlatformChannelEndpoint endpoint, ConnectionCallback& callback);

  // The connect's event was signalled.
  void OnObjectSignaled(HANDLE object) override;

 private:
  // The client came first: the posted task's work, while the listener lives.
  void RunCallbackWithPipe(base::win::ScopedHandle pipe, ConnectionCallback callback);
  // Ends the wait on the event, then closes it: the wait thread never waits
  // on a closed handle value.
  void StopWatchingAndCloseEvent();

  base::win::ScopedHandle pipe_;
  OVERLAPPED overlapped_{};
  // Whether an overlapped connect on `overlapped_` may still be running.
  bool connect_pending_ = false;
  // Manual reset; the event of `overlapped_`.
  base::win::ScopedHandle event_;
  base::win::ObjectWatcher watcher_;
  ConnectionCallback callback_;
  base::WeakPointerFactory<PipeConnectionListener> weak_factory_{this};
};

}  // namespace vyro

#endif  // VYRO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_SERVER_H_
