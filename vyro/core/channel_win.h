// ChannelWin: the Windows half of a Channel, one overlapped named pipe
// driven from the IPC core's IO thread.
//
//   RefPtr<ChannelWin> channel = ChannelWin::Create(delegate, std::move(params),
//                                                   kHandlesAllowed, io_runner);
//   channel->SetPeerProcess(std::move(peer));  // when handles move through it
//   channel->Start();
//   channel->Write(std::move(message));         // any thread
//   ... on the IO thread:
//   channel->ShutDown();
//
// Reads and their completions run on the IO thread. Writes queue under the
// send lock: a write into an idle, started channel is issued at once on the
// caller's thread, the ones queued behind it on the IO thread as each
// completes, and writes made before the start leave, in order, once the
// channel has started (its pipe is then registered with the IO pump, so
// every write completes there). Before a message is queued its handles are
// moved into the peer's process when the channel has it; without it their
// local values travel and the handles stay here for the peer to take.
// Handles count as delivered only once their write has been handed to the
// system: a message whose write fails keeps them, and destroying it closes
// them (inside the peer for those already moved there).
//
// Failures: a broken pipe, a failed read or write and a zero-byte read
// report kChannelDisconnected, a rejected read kChannelMalformedData; a
// peer that closes is reported once, by the read. After a write error
// writes are refused and later messages dropped silently. Failures do not
// shut the channel down: its owner does.
//
// Lifetime: the channel holds itself from creation until its shut-down on
// the IO thread, and every pending read, pending write and posted task holds
// a reference, so its OVERLAPPED records live until their completions have
// been delivered. Shut-down cancels every pending read and write of the
// pipe, whichever thread issued them. When the IO thread's loop is
// destroyed first, the channel shuts itself down as the loop ends.
#ifndef VYRO_CORE_CHANNEL_WIN_H_
#define VYRO_CORE_CHANNEL_WIN_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/io_thread.h"
#include "base/thread_annotations.h"
#include "base/win/scoped_handle.h"
#include "vyro/core/channel.h"
#include "vyro/core/channel_message.h"
#include "vyro/public/cpp/platform/connection_params.h"
#include "vyro/public/cpp/platform/handle_policy.h"

namespace vyro::core {

class ChannelWin : public Channel,
                   public base::CurrentThread::DestructionObserver,
                   public base::IOHandler {
 public:
  // The endpoint of `connection_params` must hold a pipe (a failed check
  // otherwise).
  static base::RefPtr<ChannelWin> Create(ChannelDelegate* delegate,
                                         ConnectionParams connection_params,
                                         HandlePolicy handle_policy,
                                         base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  // Channel:
  void Start() override;
  void Write(std::unique_ptr<ChannelMessage> message) override;
  void KeepPipeOpen() override;

  // CurrentThread::DestructionObserver: the IO thread's loop is ending.
  void WillDestroyThreadLoop() override;

  // IOHandler: a completion on the pipe, on the IO thread.
  void OnIOCompleted(base::IOContext* context, uint32_t bytes_transferred,
                     uint32_t error) override;

 protected:
  ~ChannelWin() override;

  // Channel:
  void ShutDownImpl() override;
  bool CollectReadHandles(const void* payload, uint64_t payload_size, uint64_t count,
                          const void* extra_header, uint64_t extra_header_size,
                          std::vector<PlatformHandle>* handles, bool* deferred) override;

 private:
  ChannelWin(ChannelDelegate* delegate, ConnectionParams connection_params,
             HandlePolicy handle_policy,
             base::RefPtr<base::SingleThreadTaskRunner> io_task_runner);

  void BeginOnIOThread();
  void CloseOnIOThread();
  void HandleWriteFailure(ChannelError error);
  // Issues the read of `size` bytes (0: the normal size); false when it
  // could not be issued.
  bool IssueRead(uint64_t size);
  bool IssueWriteLocked(ChannelMessage* message) EXCLUSIVE_LOCKS_REQUIRED(send_lock_);

  const uint8_t transfer_mark_;
  base::RefPtr<ChannelWin> keep_alive_;
  base::win::ScopedHandle pipe_;
  const base::RefPtr<base::SingleThreadTaskRunner> io_task_runner_;
  base::IOContext read_io_;
  bool read_in_flight_ = false;  // IO thread only

  base::Lock send_lock_;
  base::IOContext write_io_;
  std::deque<std::unique_ptr<ChannelMessage>> send_queue_ GUARDED_BY(send_lock_);
  bool writes_delayed_ GUARDED_BY(send_lock_) = true;
  bool writes_refused_ GUARDED_BY(send_lock_) = false;
  bool write_in_flight_ GUARDED_BY(send_lock_) = false;
  std::atomic<bool> keep_pipe_open_{false};
};

}  // namespace vyro::core

#endif  // VYRO_CORE_CHANNEL_WIN_H_
