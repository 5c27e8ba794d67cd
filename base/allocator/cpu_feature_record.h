// CpuFeatureRecord: the allocator's own record of the processor's features,
// read with CPUID (and XGETBV for the operating system's AVX support).
//
// Constructing one zeroes it and probes the processor. The scanner picks its
// vector width from the process-wide record (GetAllocatorCpuFeatures); the
// clock code builds a local one to learn whether the time-stamp counter is
// invariant. A record is a plain value: build it on one thread, then read it
// from any.
#ifndef BASE_ALLOCATOR_CPU_FEATURE_RECORD_H_
#define BASE_ALLOCATOR_CPU_FEATURE_RECORD_H_

#include <cstdint>

namespace base::allocator {

// The four registers one CPUID query returns.
struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Where a probe reads the processor: the real instructions, or a table in
// tests.
struct CpuProbeSource {
  CpuidResult (*cpuid)(uint32_t leaf, uint32_t subleaf);
  // XGETBV: the extended control register `index`.
  uint64_t (*read_xcr)(uint32_t index);
};

// The probe that runs the instructions themselves.
const CpuProbeSource& HardwareCpuProbeSource();

struct CpuFeatureRecord {
  // Zeroes the record and probes the processor.
  CpuFeatureRecord();
  // Zeroes the record and probes `source`.
  explicit CpuFeatureRecord(const CpuProbeSource& source);

  uint32_t signature = 0;  // leaf 1 EAX
  int32_t type = 0;        // leaf 1 EAX bits 12-13
  int32_t stepping = 0;    // leaf 1 EAX bits 0-3
  bool has_mmx = false;
  bool has_sse = false;
  bool has_sse2 = false;
  bool has_sse3 = false;
  bool has_ssse3 = false;
  bool has_sse41 = false;
  bool has_sse42 = false;
  bool has_popcnt = false;
  bool has_avx = false;  // the processor has it and the OS saves its state
  bool has_fma3 = false;
  bool has_avx2 = false;  // needs has_avx
  bool has_aesni = false;
  bool has_pku = false;
  // The time-stamp counter ticks at a constant rate in every power state
  // (leaf 0x80000007 EDX bit 8), or the Microsoft hypervisor guarantees it.
  bool has_non_stop_time_stamp_counter = false;
  bool is_running_in_vm = false;  // leaf 1 ECX bit 31

 private:
  void Probe(const CpuProbeSource& source);
};

// The process-wide record, probed once on first use (thread-safe).
const CpuFeatureRecord& GetAllocatorCpuFeatures();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_CPU_FEATURE_RECORD_H_
