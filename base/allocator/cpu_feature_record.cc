/*
 * Fills a CpuFeatureRecord by reading a processor through the two function pointers of a
 * CpuProbeSource, by default the real CPUID and XGETBV instructions. Both constructors end in one
 * probe, which reads the basic leaves first, then the extended ones, and turns to the hypervisor's
 * leaf only if the counter's rate is still unsettled. The process-wide record is the same probe
 * run once into static storage.
 */
#include "base/allocator/cpu_feature_record.h"

#include <windows.h>

#include <cpuid.h>

#include <cstring>
#include <new>

namespace base::allocator {

namespace {

CpuidResult HardwareCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult result;
  __cpuid_count(leaf, subleaf, result.eax, result.ebx, result.ecx, result.edx);
  return result;
}

uint64_t HardwareReadXcr(uint32_t index) {
  uint32_t low = 0;
  uint32_t high = 0;
  // XGETBV raises an invalid-opcode fault unless the OS has set OSXSAVE, so callers must test that
  // bit first.
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<uint64_t>(high) << 32) | low;
}

constexpr CpuProbeSource kHardwareSource = {&HardwareCpuid, &HardwareReadXcr};

constexpr bool Bit(uint32_t value, int bit) { return (value >> bit) & 1u; }

}  // namespace

const CpuProbeSource& HardwareCpuProbeSource() { return kHardwareSource; }

CpuFeatureRecord::CpuFeatureRecord() : CpuFeatureRecord(kHardwareSource) {}

CpuFeatureRecord::CpuFeatureRecord(const CpuProbeSource& source) { Probe(source); }

void CpuFeatureRecord::Probe(const CpuProbeSource& source) {
  const CpuidResult leaf0 = source.cpuid(0, 0);
  const int32_t highest_basic = static_cast<int32_t>(leaf0.eax);
  if (highest_basic > 0) {
    const CpuidResult leaf1 = source.cpuid(1, 0);
    signature = leaf1.eax;
    // For example, signature 0x00A21F12 shifted right by 12 is 0xA21, whose low two bits give type
    // 1; its low four bits give stepping 2.
    type = static_cast<int32_t>((leaf1.eax >> 12) & 0x3);
    stepping = static_cast<int32_t>(leaf1.eax & 0xF);
    has_mmx = Bit(leaf1.edx, 23);
    has_sse = Bit(leaf1.edx, 25);
    has_sse2 = Bit(leaf1.edx, 26);
    has_sse3 = Bit(leaf1.ecx, 0);
    has_ssse3 = Bit(leaf1.ecx, 9);
    has_fma3 = Bit(leaf1.ecx, 12);
    has_sse41 = Bit(leaf1.ecx, 19);
    has_sse42 = Bit(leaf1.ecx, 20);
    has_popcnt = Bit(leaf1.ecx, 23);
    has_aesni = Bit(leaf1.ecx, 25);
    is_running_in_vm = Bit(leaf1.ecx, 31);
    // AVX needs XSAVE, OSXSAVE and AVX itself, and the OS must have enabled
    // both the SSE and the AVX register state.
    const bool avx_capable =
        Bit(leaf1.ecx, 26) && Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28);
    // The short circuit keeps XGETBV from running without OSXSAVE. Mask 0x6 takes bits 1 (SSE) and
    // 2 (AVX), and both must be set: 0x3 leaves 0x2 and fails.
    has_avx = avx_capable && (source.read_xcr(0) & 0x6) == 0x6;
    if (highest_basic >= 7) {
      const CpuidResult leaf7 = source.cpuid(7, 0);
      has_avx2 = has_avx && Bit(leaf7.ebx, 5);
      has_pku = Bit(leaf7.ecx, 4);
    }
  }

  const int32_t highest_extended =
      static_cast<int32_t>(source.cpuid(0x80000000u, 0).eax);
  if (highest_extended > static_cast<int32_t>(0x80000006u)) {
    has_non_stop_time_stamp_counter = Bit(source.cpuid(0x80000007u, 0).edx, 8);
    // The processor's own guarantee is enough, so the hypervisor leaf is not read.
    if (has_non_stop_time_stamp_counter) return;
  }
  if (!is_running_in_vm) return;
  // The Microsoft hypervisor keeps the counter invariant for its guests.
  const CpuidResult hypervisor = source.cpuid(0x40000000u, 0);
  // Twelve characters with no terminator, hence memcmp. The text runs EBX, ECX, EDX here, unlike
  // leaf 0's vendor text, which runs EBX, EDX, ECX.
  char vendor[12];
  std::memcpy(vendor + 0, &hypervisor.ebx, 4);
  std::memcpy(vendor + 4, &hypervisor.ecx, 4);
  std::memcpy(vendor + 8, &hypervisor.edx, 4);
  if (std::memcmp(vendor, "Microsoft Hv", 12) == 0) {
    has_non_stop_time_stamp_counter = true;
  }
}

const CpuFeatureRecord& GetAllocatorCpuFeatures() {
  // Built in static storage under a one-time initialisation that takes no
  // allocation, so no initialiser runs at load and nothing runs at exit.
  alignas(CpuFeatureRecord) static unsigned char storage[sizeof(CpuFeatureRecord)];
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  ::InitOnceExecuteOnce(
      &once,
      [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
        new (storage) CpuFeatureRecord();
        // TRUE marks the initialisation as done, so later calls skip the probe; concurrent first
        // callers wait for it.
        return TRUE;
      },
      nullptr, nullptr);
  return *std::launder(reinterpret_cast<const CpuFeatureRecord*>(storage));
}

}  // namespace base::allocator
