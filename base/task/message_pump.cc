/*
 * Chooses a thread's pump and works out when its delayed wake-ups should be requested. The timing
 * code takes its policy from the constant kWakeUpSettings, so it keeps no state between calls.
 */
#include "base/task/message_pump.h"

#include <algorithm>

#include "base/check.h"
#include "base/task/message_pump_default.h"
#include "base/threading/platform_thread.h"

namespace base {

std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kUi:
    case MessagePumpType::kIo:
      // The window-message and completion-port pumps are their own layer,
      // which does not exist yet.
      CHECK(false) << "message pump type " << static_cast<int32_t>(type)
                   << " cannot be made yet";
      return nullptr;
    case MessagePumpType::kCustom:
      // Only a caller-supplied factory makes these.
      TriggerNotReached();
      return nullptr;
    // Shares its branch with default, so a value outside the enum also yields a working pump
    // instead of null.
    case MessagePumpType::kDefault:
    default:
      return std::make_unique<MessagePumpDefault>();
  }
}

TickTime MessagePump::AdjustDelayedRunTime(TickTime earliest_time, TickTime run_time,
                                           TickTime latest_time) {
  const WakeUpSettings& settings = kWakeUpSettings;
  // The 16 ms default equals the 16000 us limit and still passes; a 17 ms default would fall
  // through and, with alignment off, return run_time.
  if (settings.use_earliest_for_short_leeway &&
      settings.default_leeway <= TimeSpan::FromMicroseconds(16000)) {
    return earliest_time;
  }
  if (settings.align_wake_ups) {
    // The next tick can lie beyond the window, so latest_time caps it.
    const TickTime aligned =
        TickTime::AlignedToNextTick(earliest_time, TickTime(), settings.default_leeway);
    return std::min(aligned, latest_time);
  }
  return run_time;
}

bool MessagePump::AllowApplicationTasksInNativeLoop(bool /*allowed*/) { return false; }

TimeSpan GetDefaultLeeway() { return kWakeUpSettings.default_leeway; }

TimeSpan GetLeewayForCurrentThread() {
  return EmptyOptionalTimeSpan().value_or(kWakeUpSettings.default_leeway);
}

}  // namespace base
