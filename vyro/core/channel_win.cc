#include "vyro/core/channel_win.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"

namespace vyro::core {

ChannelWin::ChannelWin(ChannelDelegate* delegate, ConnectionParams connection_params,
                       HandlePolicy handle_policy,
                       base::RefPtr<base::SingleThreadTaskRunner> io_task_runner)
    : Channel(delegate, handle_policy),
      // The IO pump names its trace slices after this location.
      base::IOHandler(FIXED_LOCATION("ChannelWin", "..\\..\\vyro\\core\\channel_win.cc", 67)),
      transfer_mark_(connection_params.transfer_mark() ? 1 : 0),
      io_task_runner_(std::move(io_task_runner)) {
  pipe_ = connection_params.TakeEndpoint().TakePlatformHandle().TakeHandle();
  CHECK(pipe_.is_valid());
}

base::RefPtr<ChannelWin> ChannelWin::Create(
    ChannelDelegate* delegate, ConnectionParams connection_params, HandlePolicy handle_policy,
    base::RefPtr<base::SingleThreadTaskRunner> io_task_runner) {
  base::RefPtr<ChannelWin> channel(new ChannelWin(delegate, std::move(connection_params),
                                                  handle_policy, std::move(io_task_runner)));
  channel->keep_alive_ = channel;
  return channel;
}

ChannelWin::~ChannelWin() {
  std::deque<std::unique_ptr<ChannelMessage>> unsent;
  {
    base::AutoLock hold(send_lock_);
    unsent.swap(send_queue_);
  }
  unsent.clear();  // closes their handles, inside the peer for moved ones
}

void ChannelWin::Start() {
  io_task_runner_->PostTask(FROM_HERE,
                            base::BindOnce(&ChannelWin::BeginOnIOThread,
                                           base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::ShutDownImpl() {
  io_task_runner_->PostTask(FROM_HERE,
                            base::BindOnce(&ChannelWin::CloseOnIOThread,
                                           base::RefPtr<ChannelWin>(this)));
}

void ChannelWin::KeepPipeOpen() { keep_pipe_open_ = true; }

void ChannelWin::BeginOnIOThread() {
  base::CurrentThread::Get().AddDestructionObserver(this);
  base::CurrentIOThread::Get().RegisterIOHandler(pipe_.get(), this);
  bool write_failed = false;
  {
    base::AutoLock hold(send_lock_);
    writes_delayed_ = false;
    if (!send_queue_.empty() && !writes_refused_ &&
        !IssueWriteLocked(send_queue_.front().get())) {
      // Nothing would ever start the queue again.
      writes_refused_ = true;
      write_failed = true;
    }
  }
  base::RefPtr<ChannelWin> hold_for_read(this);
  if (!IssueRead(0)) {
    ReportError(kChannelDisconnected);
  } else if (write_failed) {
    HandleWriteFailure(kChannelDisconnected);
  }
}

bool ChannelWin::IssueRead(uint64_t size) {
  void* target = ReadTarget(&size);
  read_io_.overlapped = OVERLAPPED{};
  if (!::ReadFile(pipe_.get(), target, static_cast<DWORD>(size), nullptr,
                  &read_io_.overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  read_in_flight_ = true;
  AddRef();  // released by the completion
  return true;
}

void ChannelWin::Write(std::unique_ptr<ChannelMessage> message) {
  if (message->AttachedHandleCount() > 0) {
    // The records share the channel's process handle: moving a handle costs
    // one duplication, of the handle alone.
    if (base::RefPtr<SharedProcess> peer = SharedPeerProcess()) {
      std::vector<PlatformHandleInTransit> handles = message->DetachHandles();
      for (PlatformHandleInTransit& handle : handles) {
        // A handle whose move failed (the peer is terminating) travels
        // without a value the peer can use.
        if (handle.handle().is_valid()) handle.MoveIntoProcess(peer, transfer_mark_);
      }
      message->AttachTransitHandles(std::move(handles));
    }
  }

  std::unique_ptr<ChannelMessage> dropped;
  bool failed = false;
  {
    base::AutoLock hold(send_lock_);
    if (writes_refused_) {
      dropped = std::move(message);
    } else {
      const bool write_now = !writes_delayed_ && send_queue_.empty();
      send_queue_.push_back(std::move(message));
      if (write_now && !IssueWriteLocked(send_queue_.front().get())) {
        writes_refused_ = true;
        failed = true;
      }
    }
  }
  if (failed) {
    io_task_runner_->PostTask(FROM_HERE,
                              base::BindOnce(&ChannelWin::HandleWriteFailure,
                                             base::RefPtr<ChannelWin>(this),
                                             kChannelDisconnected));
  }
}

bool ChannelWin::IssueWriteLocked(ChannelMessage* message) {
  write_io_.overlapped = OVERLAPPED{};
  if (!::WriteFile(pipe_.get(), message->Data(), static_cast<DWORD>(message->TotalSize()),
                   nullptr, &write_io_.overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;  // the message keeps its handles until it is destroyed
  }
  // The receiver owns them now: moved into it, or here for it to take.
  std::vector<PlatformHandleInTransit> handles = message->DetachHandles();
  for (PlatformHandleInTransit& handle : handles) handle.MarkDelivered();
  write_in_flight_ = true;
  AddRef();  // released by the completion
  return true;
}

void ChannelWin::OnIOCompleted(base::IOContext* context, uint32_t bytes_transferred,
                               uint32_t error) {
  if (error != 0) {
    if (context == &write_io_) {
      {
        base::AutoLock hold(send_lock_);
        writes_refused_ = true;
        write_in_flight_ = false;
      }
      if (!read_in_flight_) ReportError(kChannelDisconnected);
    } else {
      // read_in_flight_ stays set, so that a write failing later is not
      // reported a second time.
      ReportError(kChannelDisconnected);
    }
  } else if (context == &read_io_) {
    read_in_flight_ = false;
    uint64_t next_read_size = 0;
    if (bytes_transferred == 0) {
      ReportError(kChannelDisconnected);
    } else if (!ConsumeReadBytes(bytes_transferred, &next_read_size)) {
      ReportError(kChannelMalformedData);
    } else if (!IssueRead(next_read_size)) {
      ReportError(kChannelDisconnected);
    }
  } else {
    CHECK(context == &write_io_);
    std::unique_ptr<ChannelMessage> written;
    bool failed = false;
    {
      base::AutoLock hold(send_lock_);
      CHECK(!send_queue_.empty());  // the message of this write is the front
      write_in_flight_ = false;
      written = std::move(send_queue_.front());
      send_queue_.pop_front();
      // A completion of fewer bytes than the message (zero included) is a
      // write error.
      const bool whole = bytes_transferred == written->TotalSize();
      if (!(whole && send_queue_.empty()) &&
          !(whole && !writes_refused_ && IssueWriteLocked(send_queue_.front().get()))) {
        writes_refused_ = true;
        failed = true;
      }
    }
    if (failed && !read_in_flight_) ReportError(kChannelDisconnected);
  }
  Release();  // the reference of this operation; may destroy the channel
}

void ChannelWin::HandleWriteFailure(ChannelError error) {
  if (error == kChannelDisconnected && read_in_flight_) return;  // the read reports it
  ReportError(error);
}

void ChannelWin::WillDestroyThreadLoop() {
  if (keep_alive_) CloseOnIOThread();
}

void ChannelWin::CloseOnIOThread() {
  base::CurrentThread::Get().RemoveDestructionObserver(this);
  {
    base::AutoLock hold(send_lock_);
    writes_refused_ = true;
  }
  CHECK(pipe_.is_valid());
  // Every pending read and write, whichever thread issued it, completes
  // with an error and releases its reference.
  ::CancelIoEx(pipe_.get(), nullptr);
  if (keep_pipe_open_) {
    pipe_.Take();
  } else {
    pipe_.Close();
  }
  base::RefPtr<ChannelWin> last_reference = std::move(keep_alive_);
}

bool ChannelWin::CollectReadHandles(const void* /*payload*/, uint64_t /*payload_size*/,
                                    uint64_t count, const void* extra_header,
                                    uint64_t extra_header_size,
                                    std::vector<PlatformHandle>* handles, bool* /*deferred*/) {
  return ReadHandleTableFromPeer(count, extra_header, extra_header_size, handles);
}

}  // namespace vyro::core
