// The IO thread and what runs through it: everything the IPC core uses of
// task scheduling, in one include.
//
//   Thread io_thread("Vyro IPC");
//   io_thread.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0));
//   RefPtr<SingleThreadTaskRunner> io_runner = io_thread.task_runner();
//   io_runner->PostTask(FROM_HERE, BindOnce(&Channel::Start, channel));
//
//   ... on the IO thread:
//   CurrentThread::Get().AddDestructionObserver(channel);
//   CurrentIOThread::Get().RegisterIOHandler(pipe, channel);   // an IOHandler
//   ::ReadFile(pipe, buffer, size, nullptr, &read_context.overlapped);
//
//   ... at shut-down, on the thread that started it:
//   io_thread.Stop();   // or destroy it
//
// What each name gives:
// - Thread (thread.h), with Thread::Options {message pump type, stack size;
//   no delegate, no pump factory, thread type kNormalDefault, joinable}.
//   StartWithOptions starts the thread with a task loop driven by a pump of
//   that type; task_runner() is the delegate's GetDefaultTaskRunner (null
//   without a delegate). Stop and the destructor quit the loop when it is
//   idle and join the thread; the loop's destruction observers run on the
//   thread before it exits, when posts to it are already refused.
// - SequenceManagerThreadDelegate (sequence_manager_thread_delegate.h): the
//   delegate a Thread makes; its GetDefaultTaskRunner posts to the loop.
// - MessagePumpType (message_pump_type.h): kIo (3) is MessagePumpForIO on a
//   completion port, the IO thread's pump.
// - TaskRunner::PostTask, SequencedTaskRunner::RunsTasksInCurrentSequence
//   and DeleteOrReleaseSoon, SingleThreadTaskRunner, and the current
//   defaults SingleThreadTaskRunner::GetCurrentDefault and
//   SequencedTaskRunner::GetCurrentDefault (both stop the process on a
//   thread without one). A post keeps posting order with the runner's other
//   immediate posts; a refused post destroys its closure. The IO thread's
//   runner is the task queue's TaskQueueTaskRunner, reached through these
//   interfaces.
// - DestructOnSequence and DestructOnSequenceTraits
//   (destruct_on_sequence.h): the release of objects that die on their
//   runner's sequence.
// - CurrentThread::Get, CurrentThread::DestructionObserver,
//   AddDestructionObserver, RemoveDestructionObserver, and
//   CurrentIOThread::IsSet / Get / RegisterIOHandler (current_thread.h).
// - IOHandler and IOContext (io_handler.h): the receiver of completions on
//   the IO thread and the OVERLAPPED record of one operation.
#ifndef BASE_TASK_IO_THREAD_H_
#define BASE_TASK_IO_THREAD_H_

#include "base/task/current_thread.h"
#include "base/task/destruct_on_sequence.h"
#include "base/task/io_handler.h"
#include "base/task/message_pump_type.h"
#include "base/task/sequence_manager_thread_delegate.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread.h"

#endif  // BASE_TASK_IO_THREAD_H_
