// The process-wide configuration of the IPC core, written by every full
// VyroInitialize and read by the rest of the core without locking (nothing
// reads it before the initialisation that writes it has returned, and the
// host initialises and shuts down from one thread at a time).
#ifndef VYRO_CORE_CONFIGURATION_H_
#define VYRO_CORE_CONFIGURATION_H_

#include <cstdint>

namespace vyro::core {

struct VyroConfiguration {
  // This process is the broker of its network.
  uint8_t is_broker_process = 0;
  uint8_t reserved = 0;
  // Shared memory is made locally, never asked of the broker.
  uint8_t force_direct_shared_memory = 0;
  // Live buffer mappings at most.
  uint64_t max_mapping_count = 1000000;
  // A message payload growing past this is reported.
  uint64_t max_message_num_bytes_before_report = 256 * 1024 * 1024;
  // Shared buffers may be at most this big.
  uint64_t max_shared_memory_num_bytes = 1024 * 1024 * 1024;
  // Carried by node channels; always 0 here.
  uint8_t capability = 0;
};

// The configuration in force; the values above until the first full
// initialisation.
const VyroConfiguration& GetConfiguration();

// Replaces it. Only VyroInitialize (and tests) call this.
void SetConfiguration(const VyroConfiguration& configuration);

}  // namespace vyro::core

#endif  // VYRO_CORE_CONFIGURATION_H_
