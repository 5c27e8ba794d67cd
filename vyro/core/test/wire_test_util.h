// Helpers of the channel tests: raw frames of the wire format, a stand-in
// "peer process" and probes of handle state.
#ifndef VYRO_CORE_TEST_WIRE_TEST_UTIL_H_
#define VYRO_CORE_TEST_WIRE_TEST_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "base/win/scoped_handle.h"

namespace vyro::core::test {

// A normal frame: 16-byte header, `extra_header` (whose length sets
// num_header_bytes) and `payload`. num_bytes and num_header_bytes are the
// true sizes unless given.
struct NormalFrame {
  uint16_t message_type = 1;
  uint16_t num_handles = 0;
  std::vector<uint32_t> slots;      // the extra header, one u32 per slot
  std::string payload;
  int64_t num_bytes = -1;           // -1: the true size
  int64_t num_header_bytes = -1;    // -1: 16 + 4 x slots
};
std::string Frame(const NormalFrame& frame);

// A legacy frame: 8-byte header and the payload.
std::string LegacyFrame(const std::string& payload, uint16_t num_handles = 0);

// A real handle of the current process (not the pseudo handle), standing in
// for a peer's process: handles "moved into the peer" land in this process,
// and values "taken out of the peer" come from it.
base::Process SelfAsPeer();

// A process that has already ended: a copy of this executable created
// suspended and terminated before it ran. Moving a handle into it or taking
// one out of it fails as for a terminating peer, without a system call that
// could reach a live process's handles (a live process's own handles are
// not for a test to take: under Wine, taking them can leave a later
// duplication out of that process blocked).
base::Process EndedProcess();

// A fresh unnamed event.
base::win::ScopedHandle NewEvent();

// Whether `handle` names an open handle of this process.
bool IsOpenHandle(HANDLE handle);
bool IsOpenHandle(uint64_t value);

// Whether every handle of the other end of the pipe whose end `pipe_end`
// is has been closed.
bool OtherEndClosed(HANDLE pipe_end);

// The 32-bit value a handle table slot holds for `handle`.
uint32_t SlotValue(HANDLE handle);

}  // namespace vyro::core::test

#endif  // VYRO_CORE_TEST_WIRE_TEST_UTIL_H_
