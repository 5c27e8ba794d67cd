// PortStatusListener: how the node controller tells the user of a port (a
// message pipe end, a data pipe end) that the port's status changed. The
// listener is kept with its port as the port's user data; it holds a
// reference to its dispatcher, which therefore lives at least as long as
// the port keeps the listener (until the port is closed, fused or handed
// over).
#ifndef VYRO_CORE_PORT_STATUS_LISTENER_H_
#define VYRO_CORE_PORT_STATUS_LISTENER_H_

#include "vyro/core/ports/port.h"

namespace vyro::core {

class PortStatusListener : public ports::UserData {
 public:
  // Runs on whichever thread changed the port, with no ports-layer lock
  // held.
  virtual void OnPortStatusChanged() = 0;
};

}  // namespace vyro::core

#endif  // VYRO_CORE_PORT_STATUS_LISTENER_H_
