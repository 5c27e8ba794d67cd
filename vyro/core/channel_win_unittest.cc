// ChannelWin on one end of a local pipe, driven by the IO thread, with the
// test reading and writing the other end's raw bytes; then with a child
// process on the other end (test/channel_peer_fixture.cc).
#include "vyro/core/channel_win.h"

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/io_thread.h"
#include "base/process/process.h"
#include "base/task/test/pipe_pair.h"
#include "base/test/child_process.h"
#include "base/time/time_span.h"
#include "gtest/gtest.h"
#include "vyro/core/test/wire_test_util.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/platform_channel.h"

namespace vyro::core {
namespace {

using test::Frame;
using test::IsOpenHandle;
using test::OtherEndClosed;
using test::SelfAsPeer;
using test::SlotValue;

constexpr base::TimeSpan kPatience = base::TimeSpan::FromSeconds(30);

// What the channel told its delegate, on the IO thread; the test waits for
// it on its own thread.
class RecordingDelegate : public ChannelDelegate {
 public:
  void OnMessageRead(const void* payload, uint64_t payload_size,
                     std::vector<PlatformHandle> handles) override {
    base::AutoLock hold(lock_);
    payloads_.emplace_back(payload ? static_cast<const char*>(payload) : "", payload_size);
    for (PlatformHandle& handle : handles) handles_.push_back(std::move(handle));
    changed_.Signal();
  }
  void OnChannelFailed(ChannelError error) override {
    base::AutoLock hold(lock_);
    errors_.push_back(error);
    changed_.Signal();
  }

  // Waits (boundedly) until `done` holds for what was recorded.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&,
                                          const std::vector<ChannelError>&)>& done) {
    for (;;) {
      {
        base::AutoLock hold(lock_);
        if (done(payloads_, errors_)) return true;
      }
      if (!changed_.TimedWait(kPatience)) return false;
    }
  }
  bool WaitForMessages(size_t count) {
    return WaitUntil([count](const auto& payloads, const auto&) { return payloads.size() >= count; });
  }
  bool WaitForErrors(size_t count) {
    return WaitUntil([count](const auto&, const auto& errors) { return errors.size() >= count; });
  }

  std::vector<std::string> payloads() {
    base::AutoLock hold(lock_);
    return payloads_;
  }
  std::vector<ChannelError> errors() {
    base::AutoLock hold(lock_);
    return errors_;
  }
  std::vector<PlatformHandle> TakeHandles() {
    base::AutoLock hold(lock_);
    return std::move(handles_);
  }

 private:
  base::Lock lock_;
  base::WaitableEvent changed_{base::WaitableEventResetPolicy::kAutomatic,
                               base::WaitableEventInitialState::kNotSignaled};
  std::vector<std::string> payloads_;
  std::vector<PlatformHandle> handles_;
  std::vector<ChannelError> errors_;
};

std::unique_ptr<ChannelMessage> MessageWith(const std::string& payload,
                                            std::vector<PlatformHandle> handles = {}) {
  std::unique_ptr<ChannelMessage> message = ChannelMessage::Create(payload.size(), handles.size());
  if (!payload.empty()) std::memcpy(message->WritablePayload(), payload.data(), payload.size());
  if (!handles.empty()) message->AttachHandles(std::move(handles));
  return message;
}

class ChannelWinTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)));
    io_runner_ = io_thread_.task_runner();
    pipes_ = base::test::MakePipePair();
    server_value_ = pipes_.server.get();
  }

  base::RefPtr<ChannelWin> MakeChannel(HandlePolicy policy = HandlePolicy::kHandlesAllowed) {
    ConnectionParams params(
        PlatformChannelEndpoint(PlatformHandle(std::move(pipes_.server))));
    return ChannelWin::Create(&delegate_, std::move(params), policy, io_runner_);
  }

  // Runs `task` on the IO thread and waits for it: everything posted there
  // before has run by then.
  void RunOnIOThread(std::function<void()> task) {
    base::WaitableEvent done(base::WaitableEventResetPolicy::kManual,
                             base::WaitableEventInitialState::kNotSignaled);
    ASSERT_TRUE(io_runner_->PostTask(
        FROM_HERE, base::BindOnce(
                       [](std::function<void()>* task, base::WaitableEvent* done) {
                         (*task)();
                         done->Signal();
                       },
                       &task, &done)));
    ASSERT_TRUE(done.TimedWait(kPatience));
  }

  void ShutDownOnIOThread(const base::RefPtr<ChannelWin>& channel) {
    RunOnIOThread([&] { channel->ShutDown(); });
  }

  // Waits (boundedly, one IO-thread turn at a time) until the test holds the
  // channel's last reference: no IO and no task holds one any more.
  bool WaitUntilOnlyTheTestHoldsIt(const base::RefPtr<ChannelWin>& channel) {
    for (int turn = 0; turn < 10000; ++turn) {
      if (channel->HasOneRef()) return true;
      RunOnIOThread([] {});
    }
    return false;
  }

  void ClientWrite(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(pipes_.client.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                            &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  // Exactly `size` bytes from the client end; fewer when it breaks.
  std::string ClientRead(size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
      DWORD read = 0;
      if (!::ReadFile(pipes_.client.get(), bytes.data() + got, static_cast<DWORD>(size - got),
                      &read, nullptr)) {
        break;
      }
      got += read;
    }
    bytes.resize(got);
    return bytes;
  }

  // One whole frame from the client end.
  std::string ClientReadFrame() {
    std::string header = ClientRead(4);
    if (header.size() < 4) return header;
    return header + ClientRead(ReadU32At(header.data(), 0) - 4);
  }

  static std::string PayloadOf(const std::string& frame) {
    return frame.substr(ReadU16At(frame.data(), kNumHeaderBytesOffset));
  }

  base::Thread io_thread_{"Vyro IPC"};
  base::RefPtr<base::SingleThreadTaskRunner> io_runner_;
  base::test::PipePair pipes_;
  HANDLE server_value_ = nullptr;
  RecordingDelegate delegate_;
};

TEST_F(ChannelWinTest, WritesBeforeTheStartLeaveInOrderOnceItStarts) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  // The IO pump names its slices for this channel's completions so.
  EXPECT_STREQ(channel->io_handler_location().function_name(), "ChannelWin");
  EXPECT_STREQ(channel->io_handler_location().file_name(), "vyro\\core\\channel_win.cc");
  EXPECT_EQ(channel->io_handler_location().line_number(), 67);
  channel->Write(MessageWith("one"));
  channel->Write(MessageWith("two"));
  channel->Write(MessageWith("three"));
  channel->Start();
  EXPECT_EQ(PayloadOf(ClientReadFrame()), "one");
  EXPECT_EQ(PayloadOf(ClientReadFrame()), "two");
  EXPECT_EQ(PayloadOf(ClientReadFrame()), "three");

  channel->Write(MessageWith("after the start"));  // from this thread, into an idle channel
  EXPECT_EQ(PayloadOf(ClientReadFrame()), "after the start");
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
  EXPECT_TRUE(delegate_.errors().empty());
}

TEST_F(ChannelWinTest, LargeMessagesCrossWholeBothWays) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->Start();
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  channel->Write(MessageWith(large));
  channel->Write(MessageWith("behind it"));
  EXPECT_EQ(PayloadOf(ClientReadFrame()), large);
  EXPECT_EQ(PayloadOf(ClientReadFrame()), "behind it");

  // Arriving: a large frame in pieces, then two small ones in one write.
  const std::string frame = Frame({.payload = large});
  for (size_t at = 0; at < frame.size(); at += 65536) ClientWrite(frame.substr(at, 65536));
  ClientWrite(Frame({.payload = "a"}) + Frame({.payload = "b"}));
  ASSERT_TRUE(delegate_.WaitForMessages(3));
  EXPECT_EQ(delegate_.payloads(), (std::vector<std::string>{large, "a", "b"}));
  RunOnIOThread([&] {
    EXPECT_EQ(channel->read_buffer_size_for_testing(), Channel::kReadBufferSize);
  });
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
}

TEST_F(ChannelWinTest, ThePeerClosingIsReportedOnceEvenWhenAWriteFailsToo) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->Start();
  RunOnIOThread([] {});  // started: the read is pending
  pipes_.client.Close();
  ASSERT_TRUE(delegate_.WaitForErrors(1));
  channel->Write(MessageWith("into a broken pipe"));  // fails at once
  channel->Write(MessageWith("refused"));
  RunOnIOThread([] {});  // the posted write failure has run
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{kChannelDisconnected});
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
}

TEST_F(ChannelWinTest, AMalformedFrameIsReportedAndTheProcessGoesOn) {
  const struct {
    const char* what;
    std::string bytes;
    bool with_peer;
  } kCases[] = {
      {"a pseudo-handle value", Frame({.num_handles = 1, .slots = {0xFFFFFFFF, 0}}), false},
      {"a value the peer does not have", Frame({.num_handles = 1, .slots = {0x7FF0, 0}}), true},
      {"a control message", Frame({.message_type = 2}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordingDelegate delegate;
    base::test::PipePair pipes = base::test::MakePipePair();
    base::win::ScopedHandle client = std::move(pipes.client);
    base::RefPtr<ChannelWin> channel = ChannelWin::Create(
        &delegate, ConnectionParams(PlatformChannelEndpoint(PlatformHandle(std::move(pipes.server)))),
        HandlePolicy::kHandlesAllowed, io_runner_);
    if (c.with_peer) channel->SetPeerProcess(SelfAsPeer());
    channel->Start();
    const std::string bytes = Frame({.payload = "fine"}) + c.bytes;
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(client.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                            nullptr));
    ASSERT_TRUE(delegate.WaitForErrors(1));
    EXPECT_EQ(delegate.payloads(), std::vector<std::string>{"fine"});
    EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{kChannelMalformedData});
    ShutDownOnIOThread(channel);
    EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
  }
}

TEST_F(ChannelWinTest, ASlotOfZeroArrivesAsAnEmptyHandle) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->SetPeerProcess(SelfAsPeer());
  channel->Start();
  ClientWrite(Frame({.num_handles = 2, .slots = {0, 0}, .payload = "zero"}));
  ASSERT_TRUE(delegate_.WaitForMessages(1));
  std::vector<PlatformHandle> handles = delegate_.TakeHandles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_FALSE(handles[0].is_valid());
  EXPECT_FALSE(handles[1].is_valid());
  EXPECT_TRUE(delegate_.errors().empty());
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
}

TEST_F(ChannelWinTest, SentHandlesCarryThePeersValuesOrOursOrNone) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->Start();

  // Without the peer's process: our value travels and the handle stays
  // open here for the peer to take.
  std::vector<PlatformHandle> kept;
  kept.emplace_back(test::NewEvent());
  const HANDLE local = kept[0].GetHandle();
  channel->Write(MessageWith("ours", std::move(kept)));
  std::string frame = ClientReadFrame();
  EXPECT_EQ(ReadU16At(frame.data(), kNumHandlesOffset), 1u);
  EXPECT_EQ(ReadU32At(frame.data(), kChannelMessageHeaderSize), SlotValue(local));
  EXPECT_TRUE(IsOpenHandle(local));
  ::CloseHandle(local);  // as the peer's take would

  // With it: the handle is moved into the peer and its value there travels.
  channel->SetPeerProcess(SelfAsPeer());
  std::vector<PlatformHandle> moved;
  moved.emplace_back(test::NewEvent());
  channel->Write(MessageWith("theirs", std::move(moved)));
  frame = ClientReadFrame();
  const uint32_t in_peer = ReadU32At(frame.data(), kChannelMessageHeaderSize);
  EXPECT_TRUE(IsOpenHandle(uint64_t{in_peer}));  // the peer is this process
  ::CloseHandle(reinterpret_cast<HANDLE>(uintptr_t{in_peer}));

  // A peer that is terminating costs the handle: it travels as 0.
  channel->SetPeerProcess(test::EndedProcess());
  std::vector<PlatformHandle> lost;
  lost.emplace_back(test::NewEvent());
  const HANDLE lost_value = lost[0].GetHandle();
  channel->Write(MessageWith("lost", std::move(lost)));
  frame = ClientReadFrame();
  EXPECT_EQ(PayloadOf(frame), "lost");
  EXPECT_EQ(ReadU32At(frame.data(), kChannelMessageHeaderSize), 0u);
  EXPECT_FALSE(IsOpenHandle(lost_value));
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
}

// The handles moved into the peer share the channel's process handle, so
// the copies of a message left unsent are closed there even after the
// owner has replaced the channel's peer process.
TEST_F(ChannelWinTest, AFailedWriteClosesTheHandlesItHadMovedIntoThePeer) {
  for (const bool peer_replaced : {false, true}) {
    SCOPED_TRACE(peer_replaced ? "peer process replaced" : "peer process kept");
    if (peer_replaced) {
      pipes_ = base::test::MakePipePair();
      server_value_ = pipes_.server.get();
    }
    const size_t errors_before = delegate_.errors().size();
    base::RefPtr<ChannelWin> channel = MakeChannel();
    channel->SetPeerProcess(SelfAsPeer());
    channel->Start();
    RunOnIOThread([] {});
    pipes_.client.Close();
    ASSERT_TRUE(delegate_.WaitForErrors(errors_before + 1));

    // The write of this message fails at once, after its handle has been
    // moved into the peer: nothing holds the copy there once it is gone.
    base::test::PipePair carried = base::test::MakePipePair();
    std::vector<PlatformHandle> handles;
    handles.emplace_back(std::move(carried.client));
    channel->Write(MessageWith("never sent", std::move(handles)));
    if (peer_replaced) {
      channel->SetPeerProcess(base::Process());
      EXPECT_FALSE(channel->HasPeerProcess());
    }
    ShutDownOnIOThread(channel);
    ASSERT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
    EXPECT_FALSE(OtherEndClosed(carried.server.get()));  // still queued
    channel.reset();
    EXPECT_TRUE(OtherEndClosed(carried.server.get()));
  }
}

TEST_F(ChannelWinTest, ShutDownCancelsAWriteIssuedOnAnotherThreadAndLaterWritesAreDropped) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->KeepPipeOpen();  // the pipe stays open: only the cancel ends the write
  channel->Start();
  RunOnIOThread([] {});
  // The client reads nothing, so this write, issued on this thread, stays
  // pending beyond the pipe's buffer.
  channel->Write(MessageWith(std::string(256 * 1024, 'w')));
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
  channel->Write(MessageWith("after the shut-down"));
  EXPECT_TRUE(delegate_.errors().empty());
  channel.reset();
  EXPECT_TRUE(IsOpenHandle(server_value_));  // kept open, as asked
  ::CloseHandle(server_value_);
  // What the cancelled write had put into the pipe, and nothing after it.
  std::string rest = ClientRead(1 << 20);
  EXPECT_LT(rest.size(), 256u * 1024);
  EXPECT_EQ(rest.find("after the shut-down"), std::string::npos);
}

TEST_F(ChannelWinTest, DestroyingTheIOLoopFirstStillClosesThePipe) {
  base::RefPtr<ChannelWin> channel = MakeChannel();
  channel->Start();
  RunOnIOThread([] {});
  io_thread_.Stop();
  EXPECT_EQ(ClientRead(1), "");
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  channel->ShutDown();  // its loop is gone: the post is refused
}

// A child running test/channel_peer_fixture.exe on the inherited remote end
// of a fresh pair; it is ended with its job when the test is done with it.
struct PeerChild {
  base::win::ScopedHandle job;
  base::Process process;
  PlatformChannelEndpoint local;
};

PeerChild StartPeerChild(const std::wstring& mode) {
  PeerChild child;
  PlatformChannel pair;
  child.local = pair.TakeLocalEndpoint();
  PlatformChannelEndpoint remote = pair.TakeRemoteEndpoint();
  child.job.Set(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  EXPECT_TRUE(::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation,
                                        &limits, sizeof(limits)));
  const std::wstring path = base::test::TestExecutableDirectory() + L"channel_peer_fixture.exe";
  std::wstring command_line =
      L"\"" + path + L"\" " + mode + L" --handle=" +
      std::to_wstring(reinterpret_cast<uintptr_t>(remote.platform_handle().GetHandle()));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "the peer did not start: " << ::GetLastError();
    return child;
  }
  EXPECT_TRUE(::AssignProcessToJobObject(child.job.get(), info.hProcess));
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  child.process = base::Process(info.hProcess);
  return child;
}

DWORD WaitForExit(const base::Process& process) {
  if (::WaitForSingleObject(process.Handle(), 30'000) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  ::GetExitCodeProcess(process.Handle(), &code);
  return code;
}

class ChannelWinProcessTest : public ChannelWinTest {
 protected:
  base::RefPtr<ChannelWin> MakeChannelTo(PeerChild& child) {
    base::RefPtr<ChannelWin> channel = ChannelWin::Create(
        &delegate_, ConnectionParams(std::move(child.local)), HandlePolicy::kHandlesAllowed,
        io_runner_);
    channel->SetPeerProcess(child.process.Duplicate());
    return channel;
  }
};

TEST_F(ChannelWinProcessTest, MessagesAndHandlesCrossToAChildAndBack) {
  PeerChild child = StartPeerChild(L"--echo");
  ASSERT_TRUE(child.process.IsValid());
  base::RefPtr<ChannelWin> channel = MakeChannelTo(child);

  // Written before the start, they leave in order once it starts; the child
  // sends each back.
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + i / 1000);
  channel->Write(MessageWith("one"));
  channel->Write(MessageWith(large));
  channel->Write(MessageWith("two"));
  channel->Start();
  ASSERT_TRUE(delegate_.WaitForMessages(3));
  EXPECT_EQ(delegate_.payloads(), (std::vector<std::string>{"one", large, "two"}));

  // Into the child: the channel moves the handle there, the child sets the
  // event through it.
  base::win::ScopedHandle event = test::NewEvent();
  HANDLE copy = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.get(), ::GetCurrentProcess(), &copy,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
  std::vector<PlatformHandle> handles;
  handles.emplace_back(base::win::ScopedHandle(copy));
  channel->Write(MessageWith("signal", std::move(handles)));
  EXPECT_EQ(::WaitForSingleObject(event.get(), 30'000), WAIT_OBJECT_0);
  ASSERT_TRUE(delegate_.WaitForMessages(4));
  EXPECT_EQ(delegate_.payloads()[3], "signalled");

  // Out of the child: it sends its own value, the channel takes the handle
  // out of it, and setting it here sets the child's event.
  channel->Write(MessageWith("give"));
  ASSERT_TRUE(delegate_.WaitForMessages(5));
  EXPECT_EQ(delegate_.payloads()[4], "taken");
  std::vector<PlatformHandle> taken = delegate_.TakeHandles();
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_TRUE(taken[0].is_valid());
  EXPECT_TRUE(::SetEvent(taken[0].GetHandle()));
  channel->Write(MessageWith("check"));
  ASSERT_TRUE(delegate_.WaitForMessages(6));
  EXPECT_EQ(delegate_.payloads()[5], "set");

  // The child shuts down and ends: one disconnect, and what is written
  // afterwards is dropped without another report.
  channel->Write(MessageWith("quit"));
  ASSERT_TRUE(delegate_.WaitForErrors(1));
  EXPECT_EQ(WaitForExit(child.process), 0u);
  channel->Write(MessageWith("after the peer left"));
  RunOnIOThread([] {});
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{kChannelDisconnected});
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
}

TEST_F(ChannelWinProcessTest, AChildSendingZeroOrABogusHandleValueDoesNotStopUs) {
  PeerChild child = StartPeerChild(L"--hostile");
  ASSERT_TRUE(child.process.IsValid());
  base::RefPtr<ChannelWin> channel = MakeChannelTo(child);
  channel->Start();
  ASSERT_TRUE(delegate_.WaitForErrors(1));
  EXPECT_EQ(delegate_.payloads(), std::vector<std::string>{"zero"});
  std::vector<PlatformHandle> handles = delegate_.TakeHandles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_FALSE(handles[0].is_valid());
  EXPECT_EQ(delegate_.errors(), std::vector<ChannelError>{kChannelMalformedData});
  // The owner drops the peer: the child sees its pipe break and ends.
  ShutDownOnIOThread(channel);
  EXPECT_TRUE(WaitUntilOnlyTheTestHoldsIt(channel));
  EXPECT_EQ(WaitForExit(child.process), 0u);
}

}  // namespace
}  // namespace vyro::core
