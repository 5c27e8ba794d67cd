/*
 * Decodes raw CPUID and XGETBV answers into the vendor, model numbers, feature flags and brand
 * text of a CpuInfo. The default constructor hands a temporary hardware source to the constructor
 * that takes a source, which runs Probe once. Probe reads the highest basic and extended leaf
 * numbers first and uses them to decide what else to ask for, so a field whose leaf is absent
 * keeps its in-class initial value. The hypervisor check comes last because it needs two flags
 * decoded earlier.
 */
#include "base/cpu.h"

#include <cpuid.h>

#include <cstring>

namespace base {

namespace {

constexpr bool Bit(uint32_t value, int bit) { return ((value >> bit) & 1) != 0; }

// Executes the instructions on this processor.
class HardwareCpuidSource final : public CpuidSource {
 public:
  CpuidRegisters Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }
  uint64_t Xgetbv(uint32_t index) const override {
    uint32_t low = 0;
    uint32_t high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    // XGETBV returns its result split over EDX and EAX. The cast comes before the shift because
    // shifting a 32-bit value by 32 is undefined.
    return (static_cast<uint64_t>(high) << 32) | low;
  }
};

// Copies the four bytes of a register, lowest byte first.
void AppendRegister(char* out, uint32_t value) { std::memcpy(out, &value, 4); }

}  // namespace

// The temporary source lives until the delegated constructor returns, which is long enough because
// Probe keeps no reference to it.
CpuInfo::CpuInfo() : CpuInfo(HardwareCpuidSource()) {}

CpuInfo::CpuInfo(const CpuidSource& source) { Probe(source); }

void CpuInfo::Probe(const CpuidSource& source) {
  const CpuidRegisters leaf0 = source.Cpuid(0, 0);
  const uint32_t max_leaf = leaf0.eax;
  // The vendor text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel".
  AppendRegister(vendor_, leaf0.ebx);
  AppendRegister(vendor_ + 4, leaf0.edx);
  AppendRegister(vendor_ + 8, leaf0.ecx);
  vendor_[12] = '\0';

  if (max_leaf >= 1) {
    const CpuidRegisters leaf1 = source.Cpuid(1, 0);
    // These stay zero when the leaf or subleaf is absent, so the flags taken from them below read
    // as false.
    CpuidRegisters leaf7;
    CpuidRegisters leaf7_1;
    if (max_leaf >= 7) {
      leaf7 = source.Cpuid(7, 0);
      if (leaf7.eax >= 1) leaf7_1 = source.Cpuid(7, 1);
    }

    const uint32_t signature = leaf1.eax;
    signature_ = static_cast<int32_t>(signature);
    type_ = static_cast<int32_t>((signature >> 12) & 3);
    stepping_ = static_cast<int32_t>(signature & 0xF);
    family_ = static_cast<int32_t>((signature >> 8) & 0xF);
    model_ = static_cast<int32_t>((signature >> 4) & 0xF);
    // Signature 0x00A20F12 has base family 15, extended family 0x0A and extended model 2: the
    // family becomes 25 and the model 0x1 | 0x20 = 0x21.
    if (family_ == 15) {
      ext_family_ = static_cast<int32_t>((signature >> 20) & 0xFF);
      ext_model_ = static_cast<int32_t>((signature >> 16) & 0xF);
      family_ += ext_family_;
      model_ |= ext_model_ << 4;
    } else if (family_ == 6 && std::strcmp(vendor_, "GenuineIntel") == 0) {
      // With this vendor, 0x000306A9 turns model 0xA into 0x3A; the family stays 6.
      ext_model_ = static_cast<int32_t>((signature >> 16) & 0xF);
      model_ |= ext_model_ << 4;
      ext_family_ = 0;
    }

    has_mmx_ = Bit(leaf1.edx, 23);
    has_sse_ = Bit(leaf1.edx, 25);
    has_sse2_ = Bit(leaf1.edx, 26);
    has_sse3_ = Bit(leaf1.ecx, 0);
    has_ssse3_ = Bit(leaf1.ecx, 9);
    has_sse41_ = Bit(leaf1.ecx, 19);
    has_sse42_ = Bit(leaf1.ecx, 20);
    has_popcnt_ = Bit(leaf1.ecx, 23);
    has_fma3_ = Bit(leaf1.ecx, 12);
    has_aesni_ = Bit(leaf1.ecx, 25);
    has_pku_ = Bit(leaf7.ecx, 4);
    is_running_in_vm_ = Bit(leaf1.ecx, 31);

    // XSAVE (26), OS-enabled XSAVE (27) and AVX (28); XGETBV may only run
    // once bit 27 says the operating system enabled it.
    const bool avx_bits = Bit(leaf1.ecx, 26) && Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28);
    const uint64_t xcr0 = avx_bits ? source.Xgetbv(0) : 0;
    // Both the SSE and the AVX state bits must be set: 0x07 passes, 0x03 does not.
    has_avx_ = avx_bits && (xcr0 & 0x6) == 0x6;
    if (has_avx_) {
      has_avx2_ = Bit(leaf7.ebx, 5);
      has_avx_vnni_ = leaf7.eax >= 1 && Bit(leaf7_1.eax, 4);
      // The three AVX-512 state bits must be set together, on top of the AVX check around this
      // block.
      if ((xcr0 & 0xE0) == 0xE0) {
        has_avx512_f_ = Bit(leaf7.ebx, 16);
        has_avx512_bw_ = Bit(leaf7.ebx, 30);
        has_avx512_vnni_ = Bit(leaf7.ecx, 11);
      }
    }
  }

  const uint32_t max_extended_leaf = source.Cpuid(0x80000000, 0).eax;
  if (max_extended_leaf >= 0x80000004) {
    for (uint32_t i = 0; i < 3; ++i) {
      const CpuidRegisters r = source.Cpuid(0x80000002 + i, 0);
      char* out = brand_ + 16 * i;
      AppendRegister(out, r.eax);
      AppendRegister(out + 4, r.ebx);
      AppendRegister(out + 8, r.ecx);
      AppendRegister(out + 12, r.edx);
    }
    brand_[48] = '\0';
    if (max_extended_leaf >= 0x80000007) {
      has_invariant_tsc_ = Bit(source.Cpuid(0x80000007, 0).edx, 8);
    }
  }

  // Here the signature order is EBX, ECX, EDX, unlike leaf 0. A match sets the flag even though
  // the processor's own bit was clear or unread.
  if (!has_invariant_tsc_ && is_running_in_vm_) {
    const CpuidRegisters hv = source.Cpuid(0x40000000, 0);
    char signature[13];
    AppendRegister(signature, hv.ebx);
    AppendRegister(signature + 4, hv.ecx);
    AppendRegister(signature + 8, hv.edx);
    signature[12] = '\0';
    has_invariant_tsc_ = std::strcmp(signature, "Microsoft Hv") == 0;
  }
}

}  // namespace base
