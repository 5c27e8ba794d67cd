// SequenceManager: the task scheduler of one thread, as its owner sees it.
//
//   std::unique_ptr<SequenceManagerImpl> manager = CreateUnboundSequenceManager(
//       SequenceManagerSettings::Builder().SetMessagePumpType(MessagePumpType::kIo).Build());
//   TaskQueue::Handle queue = manager->CreateTaskQueue(TaskQueue::Spec(kDefaultQueueName));
//   manager->SetDefaultTaskRunner(queue->task_runner());
//   ... on the thread that will run the tasks:
//   manager->BindToMessagePump(MessagePump::Create(MessagePumpType::kIo));
//   RunLoop().Run();
//
// A manager is made unbound, on any thread, with its thread controller;
// task queues may be created and posted to at once (their tasks wait). It
// is bound once, on the thread that will run it, by BindToMessagePump (or
// BindToCurrentThread when its controller already has a pump); from then on
// every operation here runs on that thread, and it is destroyed there, not
// from inside one of its tasks. SequenceManagerImpl
// (sequence_manager_impl.h, which also declares CreateUnboundSequenceManager)
// is the one implementation.
//
// Also here: the settings a manager is made with and their builder, the
// metric recording settings fixed at construction, and the observers a
// manager calls (none is installed by this library).
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/allocator/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/message_pump.h"
#include "base/task/message_pump_type.h"
#include "base/task/sequence_manager/selected_task.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/time/tick_source.h"
#include "base/time/tick_time.h"
#include "base/weak_tracked_observer.h"

namespace base {
class SingleThreadTaskRunner;
class TaskRunner;
}  // namespace base

namespace base::sequence_manager {

class TimeDomain;

// Told the start and end time of every task that records its timing at
// nesting depth 0. Held weakly by the manager's list.
class TaskTimeObserver : public WeakTrackedObserver {
 public:
  virtual void WillProcessTask(TickTime start_time) = 0;
  virtual void DidProcessTask(TickTime start_time, TickTime end_time) = 0;
};

// Told when a nested run loop starts and ends on the manager's thread.
class SequenceManagerObserver {
 public:
  virtual ~SequenceManagerObserver() = default;
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;
};

// Which share of tasks records its thread CPU time, fixed when the manager
// is made: 0 without randomised sampling or without a thread CPU clock;
// otherwise, from one random draw, 1.0 for about one manager in ten
// thousand (draw below kLowSamplingThreshold) and 0.01 for the others.
class MetricRecordingSettings {
 public:
  static constexpr double kLowSamplingThreshold = 0.0001;
  static constexpr double kFullSamplingRate = 1.0;
  static constexpr double kSparseSamplingRate = 0.01;

  explicit MetricRecordingSettings(double task_sampling_rate_for_recording_cpu_time)
      : task_sampling_rate_for_recording_cpu_time_(task_sampling_rate_for_recording_cpu_time) {}

  // The settings of a manager with `randomised_sampling_enabled`, drawing
  // once from RandomDouble.
  static MetricRecordingSettings Create(bool randomised_sampling_enabled);
  // The rate for a draw of `random_draw` in [0, 1), with sampling on and a
  // supported clock.
  static double SamplingRateForDraw(double random_draw);

  double task_sampling_rate_for_recording_cpu_time() const {
    return task_sampling_rate_for_recording_cpu_time_;
  }
  bool records_cpu_time_for_some_tasks() const {
    return task_sampling_rate_for_recording_cpu_time_ > 0;
  }

 private:
  double task_sampling_rate_for_recording_cpu_time_;
};

// What a manager is made with. Move-only: moving takes the clock out of the
// source. Made by the Builder.
struct SequenceManagerSettings {
  class Builder;

  struct PrioritySettings {
    // The priority number written into traces for a queue priority.
    using ProtoPriorityConverter = int32_t (*)(TaskQueuePriority priority);
    // 5 for every priority.
    static int32_t DefaultProtoPriority(TaskQueuePriority priority);

    uint8_t priority_count = 1;
    uint8_t default_priority = 0;
    ProtoPriorityConverter proto_priority_converter = &DefaultProtoPriority;
  };

  SequenceManagerSettings();
  SequenceManagerSettings(SequenceManagerSettings&& other) noexcept;
  SequenceManagerSettings& operator=(SequenceManagerSettings&& other) noexcept;
  SequenceManagerSettings(const SequenceManagerSettings&) = delete;
  SequenceManagerSettings& operator=(const SequenceManagerSettings&) = delete;
  ~SequenceManagerSettings();

  MessagePumpType message_loop_type = MessagePumpType::kDefault;
  bool randomised_sampling_enabled = false;
  // The process-wide DefaultTickSource unless set; must outlive the
  // manager.
  GuardedPtr<const TickSource> clock;
  // Immediate tasks record their queue time.
  bool add_queue_time_to_tasks = false;
  // Read by the thread controller.
  bool can_run_tasks_by_batches = false;
  PrioritySettings priority_settings;
};

class SequenceManagerSettings::Builder {
 public:
  Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  Builder& SetMessagePumpType(MessagePumpType message_loop_type);
  Builder& SetRandomisedSamplingEnabled(bool randomised_sampling_enabled);
  Builder& SetTickClock(const TickSource* clock);
  Builder& SetAddQueueTimeToTasks(bool add_queue_time_to_tasks);
  Builder& SetCanRunTasksByBatches(bool can_run_tasks_by_batches);
  Builder& SetPrioritySettings(PrioritySettings priority_settings);

  // Takes the record out; the builder is spent.
  SequenceManagerSettings Build();

 private:
  SequenceManagerSettings settings_;
};

class SequenceManager {
 public:
  SequenceManager(const SequenceManager&) = delete;
  SequenceManager& operator=(const SequenceManager&) = delete;
  // On the bound thread, not from inside one of its tasks: unregisters
  // every queue (no post is accepted afterwards), then tells the thread's
  // destruction observers.
  virtual ~SequenceManager() = default;

  // Binds the manager, whose controller must already have a pump, to the
  // calling thread.
  virtual void BindToCurrentThread() = 0;
  // The runner of the task that runs now, or null between tasks.
  virtual RefPtr<TaskRunner> GetTaskRunnerForCurrentTask() = 0;
  // Gives `message_pump` to the controller and binds everything to the
  // calling thread; the manager becomes the thread's current one.
  virtual void BindToMessagePump(std::unique_ptr<MessagePump> message_pump) = 0;

  // Null clears.
  virtual void SetObserver(SequenceManagerObserver* observer) = 0;
  // Adding an observer twice is reported and ignored.
  virtual void AddTaskTimeObserver(TaskTimeObserver* task_time_observer) = 0;
  virtual void RemoveTaskTimeObserver(TaskTimeObserver* task_time_observer) = 0;

  // Makes `time_domain` the clock in use (and the controller's).
  virtual void SetTimeDomain(TimeDomain* time_domain) = 0;
  // Back to the clock of the settings.
  virtual void ResetTimeDomain() = 0;
  // The clock in use. Any thread.
  virtual const TickSource* GetTickClock() const = 0;
  // That clock's time. Any thread.
  virtual TickTime NowTicks() const = 0;

  // The next wake-up of the queues that wake the thread.
  virtual std::optional<WakeUp> GetNextDelayedWakeUp() const = 0;
  // The thread's current default runner (through the controller).
  virtual void SetDefaultTaskRunner(RefPtr<SingleThreadTaskRunner> task_runner) = 0;
  // Drops cancelled tasks and gives memory back.
  virtual void ReclaimMemory() = 0;
  // True when no task ran on a quiescence-monitored queue since the last
  // call.
  virtual bool GetAndClearSystemIsQuiescentBit() = 0;
  virtual void SetWorkBatchSize(int32_t work_batch_size) = 0;
  // Allocates a crash key of that name (64 bytes) through the crash-key
  // store.
  virtual void EnableCrashKeys(const char* async_stack_crash_key) = 0;
  virtual const MetricRecordingSettings& GetMetricRecordingSettings() const = 0;
  virtual size_t GetPriorityCount() const = 0;

  virtual TaskQueue::Handle CreateTaskQueue(const TaskQueue::Spec& spec) = 0;

  // No task is ready to run (after reloading and dropping cancelled front
  // tasks).
  virtual bool IsIdle() = 0;
  virtual uint64_t GetPendingTaskCount() const = 0;
  // A JSON description of every queue and its tasks.
  virtual std::string DescribeAllPendingTasks() const = 0;
  virtual void PrioritizeYieldingToNative(TickTime prioritize_until) = 0;

  virtual void AddTaskObserver(TaskQueue::TaskObserver* task_observer) = 0;
  virtual void RemoveTaskObserver(TaskQueue::TaskObserver* task_observer) = 0;

 protected:
  SequenceManager() = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
