// Locks several ports at once in ascending order of their records'
// addresses, the one order in which the ports layer takes more than one
// port lock, so that two threads locking overlapping sets cannot deadlock.
// While a locker lives the caller reads and writes the locked ports' fields.
#ifndef VYRO_CORE_PORTS_PORT_LOCKER_H_
#define VYRO_CORE_PORTS_PORT_LOCKER_H_

#include <cstddef>

#include "vyro/core/ports/port.h"

namespace vyro::core::ports {

class PortLocker {
 public:
  // Sorts `port_refs` in place by port address and locks them in that
  // order. Every entry must have a port.
  PortLocker(const PortRef** port_refs, size_t num_ports);
  PortLocker(const PortLocker&) = delete;
  PortLocker& operator=(const PortLocker&) = delete;
  ~PortLocker();

 private:
  const PortRef** const port_refs_;
  const size_t num_ports_;
};

class SinglePortLocker {
 public:
  explicit SinglePortLocker(const PortRef* port_ref);
  SinglePortLocker(const SinglePortLocker&) = delete;
  SinglePortLocker& operator=(const SinglePortLocker&) = delete;
  ~SinglePortLocker();

  Port* port() const { return port_ref_->port(); }

 private:
  const PortRef* port_ref_;
  PortLocker locker_;
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_PORT_LOCKER_H_
