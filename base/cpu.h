// CpuInfo: the processor's identification and feature flags.
//
//   if (CpuInfo().has_invariant_tsc()) ...
//
// Built on the stack each time it is needed: the constructor zeroes the
// record, sets the vendor to "unknown" and runs the probe, which reads
// CPUID leaves 0, 1, 7 (subleaves 0 and 1), 0x80000000 to 0x80000007 and,
// under a hypervisor, 0x40000000, and XGETBV for the register state the
// operating system saves. Nothing is cached.
//
// The probe reads the processor through a CpuidSource, so tests decode
// made-up leaves; the default source executes the instructions. A CpuInfo
// is a plain value, safe to copy and to read from any thread.
#ifndef BASE_CPU_H_
#define BASE_CPU_H_

#include <cstdint>

namespace base {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Where the probe reads the processor's answers.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  virtual CpuidRegisters Cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
  // XGETBV with ECX = `index`. Called only when CPUID leaf 1 reports that
  // the operating system enabled XSAVE (the instruction faults otherwise).
  virtual uint64_t Xgetbv(uint32_t index) const = 0;
};

class CpuInfo {
 public:
  // Probes the processor this code runs on.
  CpuInfo();
  // Probes through `source`.
  explicit CpuInfo(const CpuidSource& source);

  int32_t signature() const { return signature_; }
  int32_t type() const { return type_; }
  int32_t family() const { return family_; }
  int32_t model() const { return model_; }
  int32_t stepping() const { return stepping_; }
  int32_t ext_model() const { return ext_model_; }
  int32_t ext_family() const { return ext_family_; }
  bool has_mmx() const { return has_mmx_; }
  bool has_sse() const { return has_sse_; }
  bool has_sse2() const { return has_sse2_; }
  bool has_sse3() const { return has_sse3_; }
  bool has_ssse3() const { return has_ssse3_; }
  bool has_sse41() const { return has_sse41_; }
  bool has_sse42() const { return has_sse42_; }
  bool has_popcnt() const { return has_popcnt_; }
  bool has_avx() const { return has_avx_; }
  bool has_fma3() const { return has_fma3_; }
  bool has_avx2() const { return has_avx2_; }
  bool has_avx_vnni() const { return has_avx_vnni_; }
  bool has_avx512_f() const { return has_avx512_f_; }
  bool has_avx512_bw() const { return has_avx512_bw_; }
  bool has_avx512_vnni() const { return has_avx512_vnni_; }
  bool has_aesni() const { return has_aesni_; }
  bool has_pku() const { return has_pku_; }
  bool has_invariant_tsc() const { return has_invariant_tsc_; }
  bool is_running_in_vm() const { return is_running_in_vm_; }
  // The 12 vendor characters of leaf 0, "unknown" before the probe.
  const char* vendor() const { return vendor_; }
  // The 48 brand characters of leaves 0x80000002 to 0x80000004 (empty when
  // the processor has no brand leaves).
  const char* brand() const { return brand_; }

 private:
  void Probe(const CpuidSource& source);

  int32_t signature_ = 0;
  int32_t type_ = 0;
  int32_t family_ = 0;
  int32_t model_ = 0;
  int32_t stepping_ = 0;
  int32_t ext_model_ = 0;
  int32_t ext_family_ = 0;
  bool has_mmx_ = false;
  bool has_sse_ = false;
  bool has_sse2_ = false;
  bool has_sse3_ = false;
  bool has_ssse3_ = false;
  bool has_sse41_ = false;
  bool has_sse42_ = false;
  bool has_popcnt_ = false;
  bool has_avx_ = false;
  bool has_fma3_ = false;
  bool has_avx2_ = false;
  bool has_avx_vnni_ = false;
  bool has_avx512_f_ = false;
  bool has_avx512_bw_ = false;
  bool has_avx512_vnni_ = false;
  bool has_aesni_ = false;
  bool has_pku_ = false;
  bool has_invariant_tsc_ = false;
  bool is_running_in_vm_ = false;
  char vendor_[13] = "unknown";
  char brand_[49] = {};
};

}  // namespace base

#endif  // BASE_CPU_H_
