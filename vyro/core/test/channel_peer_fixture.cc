// The other process of the cross-process channel tests, on the pipe end
// VALUE (decimal) it inherited:
//   --echo --handle=VALUE
//       runs a ChannelWin that adopts the handles it receives (its parent
//       moves them into this process) and answers every message:
//         "signal" + 1 handle  sets that event and answers "signalled";
//         "give"               answers "taken" carrying a copy of an event of
//                              its own, left here for the parent to take;
//         "check"              answers "set" or "unset": whether the parent
//                              set that event through the copy it took;
//         "quit"               shuts its channel down and exits 0;
//         anything else        comes back as it came.
//   --hostile --handle=VALUE
//       writes raw frames: one whose handle slot is 0, then one whose slot
//       names no handle of this process; then waits for the pipe to break.
// A watchdog ends it with 3 after 30 seconds; 2: no pipe end, 4: an IO or
// set-up failure.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/io_thread.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/channel_message.h"
#include "vyro/core/channel_win.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/test/pipe_io.h"

namespace {

using vyro::PlatformHandle;
using vyro::core::ChannelMessage;
using vyro::core::ChannelWin;

DWORD WINAPI Watchdog(void*) {
  ::Sleep(30'000);
  ::ExitProcess(3);
}

std::unique_ptr<ChannelMessage> Message(const std::string& payload,
                                        std::vector<PlatformHandle> handles = {}) {
  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(payload.size(), handles.size());
  if (!payload.empty()) std::memcpy(message->WritablePayload(), payload.data(), payload.size());
  if (!handles.empty()) message->AttachHandles(std::move(handles));
  return message;
}

class EchoPeer : public vyro::core::ChannelDelegate {
 public:
  void set_channel(ChannelWin* channel) { channel_ = channel; }

  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override {
    const std::string text(payload ? static_cast<const char*>(payload) : "", payload_size);
    if (text == "signal" && handles.size() == 1) {
      ::SetEvent(handles[0].GetHandle());
      channel_->Write(Message("signalled"));
    } else if (text == "give") {
      HANDLE copy = nullptr;
      ::DuplicateHandle(::GetCurrentProcess(), own_event_.get(), ::GetCurrentProcess(), &copy, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
      std::vector<PlatformHandle> given;
      given.emplace_back(base::win::ScopedHandle(copy));
      channel_->Write(Message("taken", std::move(given)));
    } else if (text == "check") {
      channel_->Write(
          Message(::WaitForSingleObject(own_event_.get(), 0) == WAIT_OBJECT_0 ? "set" : "unset"));
    } else if (text == "quit") {
      channel_->ShutDown();
      quit_.Signal();
    } else {
      channel_->Write(Message(text));
    }
  }
  void OnChannelFailed(vyro::core::ChannelError) override { quit_.Signal(); }

  base::WaitableEvent& quit() { return quit_; }

 private:
  ChannelWin* channel_ = nullptr;
  base::win::ScopedHandle own_event_ = vyro::core::test::NewEvent();
  base::WaitableEvent quit_{base::WaitableEventResetPolicy::kManual,
                            base::WaitableEventInitialState::kNotSignaled};
};

int RunEcho(vyro::PlatformChannelEndpoint endpoint) {
  base::Thread io_thread("Vyro IPC");
  if (!io_thread.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0))) return 4;
  EchoPeer peer;
  base::RefPtr<ChannelWin> channel =
      ChannelWin::Create(&peer, vyro::ConnectionParams(std::move(endpoint)),
                         vyro::HandlePolicy::kHandlesAllowed, io_thread.task_runner());
  peer.set_channel(channel.get());
  channel->Start();
  peer.quit().Wait();
  io_thread.Stop();
  return 0;
}

int RunHostile(vyro::PlatformChannelEndpoint endpoint) {
  using vyro::core::test::Frame;
  const HANDLE pipe = endpoint.platform_handle().GetHandle();
  if (!vyro::test::WriteToPipe(pipe, Frame({.num_handles = 1, .slots = {0, 0}, .payload = "zero"})) ||
      !vyro::test::WriteToPipe(pipe, Frame({.num_handles = 1, .slots = {0x7FF0, 0}, .payload = "bogus"}))) {
    return 4;
  }
  DWORD error = 0;
  vyro::test::ReadFromPipe(pipe, 1, &error, 20'000);  // until the parent drops us
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::CloseHandle(::CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
  vyro::PlatformChannelEndpoint endpoint;
  bool hostile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--hostile") hostile = true;
    if (argument.rfind("--handle=", 0) == 0) {
      const auto value = std::strtoull(argument.c_str() + 9, nullptr, 10);
      endpoint = vyro::PlatformChannelEndpoint(PlatformHandle(
          base::win::ScopedHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)))));
    }
  }
  if (!endpoint.is_valid()) return 2;
  return hostile ? RunHostile(std::move(endpoint)) : RunEcho(std::move(endpoint));
}
