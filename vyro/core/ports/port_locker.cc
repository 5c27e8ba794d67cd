#include "vyro/core/ports/port_locker.h"

#include <algorithm>

#include "base/check.h"
#include "base/thread_annotations.h"

namespace vyro::core::ports {

// The analysis cannot follow locks taken over an array; the destructor
// releases exactly what the constructor took.
PortLocker::PortLocker(const PortRef** port_refs, size_t num_ports) NO_THREAD_SAFETY_ANALYSIS
    : port_refs_(port_refs), num_ports_(num_ports) {
  // One port, the common case, is in order already.
  if (num_ports_ > 1) {
    std::sort(port_refs_, port_refs_ + num_ports_, [](const PortRef* a, const PortRef* b) {
      return a->port() < b->port();
    });
  }
  for (size_t i = 0; i < num_ports_; ++i) {
    CHECK(port_refs_[i]->port());
    port_refs_[i]->port()->lock.Acquire();
  }
}

PortLocker::~PortLocker() NO_THREAD_SAFETY_ANALYSIS {
  for (size_t i = 0; i < num_ports_; ++i) port_refs_[i]->port()->lock.Release();
}

SinglePortLocker::SinglePortLocker(const PortRef* port_ref)
    : port_ref_(port_ref), locker_(&port_ref_, 1) {}

SinglePortLocker::~SinglePortLocker() = default;

}  // namespace vyro::core::ports
