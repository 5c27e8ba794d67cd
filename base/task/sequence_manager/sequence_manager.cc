/*
 * Supplies the out-of-line parts of the settings a sequence manager is made with, along with the
 * choice of its CPU-time sampling rate and a time domain's trace description. A Builder fills one
 * settings record through chained setters, and Build moves that record out. The clock pointer
 * needs the most care: a move empties it in the source, so a moved-from record or builder can't
 * make a manager until it is given a clock again.
 */
#include "base/task/sequence_manager/sequence_manager.h"

#include <utility>

#include "base/rand_util.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/time/thread_cpu_time.h"

namespace base::sequence_manager {

namespace {

// The trace priority of every queue priority.
constexpr int32_t kDefaultProtoPriority = 5;

}  // namespace

// The draw is taken before the clock check, so a platform without a thread CPU clock still uses up
// one random number and then gets rate 0.
MetricRecordingSettings MetricRecordingSettings::Create(bool randomised_sampling_enabled) {
  if (!randomised_sampling_enabled) return MetricRecordingSettings(0);
  const double rate = SamplingRateForDraw(RandomDouble());
  if (!ThreadCpuTime::IsSupported()) return MetricRecordingSettings(0);
  return MetricRecordingSettings(rate);
}

// The comparison is strict: a draw of 0.00005 gives 1.0, while 0.0001 itself and 0.5 both give
// 0.01.
double MetricRecordingSettings::SamplingRateForDraw(double random_draw) {
  return random_draw < kLowSamplingThreshold ? kFullSamplingRate : kSparseSamplingRate;
}

int32_t SequenceManagerSettings::PrioritySettings::DefaultProtoPriority(
    TaskQueuePriority /*priority*/) {
  return kDefaultProtoPriority;
}

SequenceManagerSettings::SequenceManagerSettings() : clock(DefaultTickSource::GetInstance()) {}

// The plain values are copied and only the clock is taken. A field added to the settings must also
// be added here, or a move leaves it at its default, and in the move assignment, where the target
// would keep its old value.
SequenceManagerSettings::SequenceManagerSettings(SequenceManagerSettings&& other) noexcept
    : message_loop_type(other.message_loop_type),
      randomised_sampling_enabled(other.randomised_sampling_enabled),
      clock(std::exchange(other.clock, nullptr)),
      add_queue_time_to_tasks(other.add_queue_time_to_tasks),
      can_run_tasks_by_batches(other.can_run_tasks_by_batches),
      priority_settings(other.priority_settings) {}

SequenceManagerSettings& SequenceManagerSettings::operator=(
    SequenceManagerSettings&& other) noexcept {
  if (this != &other) {
    message_loop_type = other.message_loop_type;
    randomised_sampling_enabled = other.randomised_sampling_enabled;
    clock = std::exchange(other.clock, nullptr);
    add_queue_time_to_tasks = other.add_queue_time_to_tasks;
    can_run_tasks_by_batches = other.can_run_tasks_by_batches;
    priority_settings = other.priority_settings;
  }
  return *this;
}

SequenceManagerSettings::~SequenceManagerSettings() = default;

SequenceManagerSettings::Builder::Builder() = default;

SequenceManagerSettings::Builder::~Builder() = default;

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetMessagePumpType(
    MessagePumpType message_loop_type) {
  settings_.message_loop_type = message_loop_type;
  return *this;
}

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetRandomisedSamplingEnabled(
    bool randomised_sampling_enabled) {
  settings_.randomised_sampling_enabled = randomised_sampling_enabled;
  return *this;
}

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetTickClock(
    const TickSource* clock) {
  settings_.clock = clock;
  return *this;
}

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetAddQueueTimeToTasks(
    bool add_queue_time_to_tasks) {
  settings_.add_queue_time_to_tasks = add_queue_time_to_tasks;
  return *this;
}

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetCanRunTasksByBatches(
    bool can_run_tasks_by_batches) {
  settings_.can_run_tasks_by_batches = can_run_tasks_by_batches;
  return *this;
}

SequenceManagerSettings::Builder& SequenceManagerSettings::Builder::SetPrioritySettings(
    PrioritySettings priority_settings) {
  settings_.priority_settings = priority_settings;
  return *this;
}

// Moving out leaves settings_ with a null clock but its other values intact.
SequenceManagerSettings SequenceManagerSettings::Builder::Build() { return std::move(settings_); }

ValueDict TimeDomain::AsValue() const {
  ValueDict state;
  state.SetCString("name", GetName());
  return state;
}

}  // namespace base::sequence_manager
