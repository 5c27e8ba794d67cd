// MessagePumpType: which kind of message pump a thread runs.
//
//   0 default  MessagePumpDefault, waiting on an event;
//   1 UI       MessagePumpForUI, on the thread's window-message queue;
//   2 custom   a pump from a caller-supplied factory (never made by
//              MessagePump::Create);
//   3 IO       MessagePumpForIO, on an IO completion port.
// Any other value is made as the default pump.
#ifndef BASE_TASK_MESSAGE_PUMP_TYPE_H_
#define BASE_TASK_MESSAGE_PUMP_TYPE_H_

#include <cstdint>

namespace base {

enum class MessagePumpType : int32_t {
  kDefault = 0,
  kUi = 1,
  kCustom = 2,
  kIo = 3,
};

}  // namespace base

#endif  // BASE_TASK_MESSAGE_PUMP_TYPE_H_
