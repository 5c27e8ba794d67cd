#include "base/cpu.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

// Registers for the leaves a test names; every other leaf reads as zeros.
class FakeCpuid final : public CpuidSource {
 public:
  FakeCpuid& Leaf(uint32_t leaf, uint32_t subleaf, CpuidRegisters registers) {
    leaves_[{leaf, subleaf}] = registers;
    return *this;
  }
  FakeCpuid& Xcr0(uint64_t value) {
    xcr0_ = value;
    return *this;
  }
  // Leaf 0 with the maximum basic leaf and a 12-character vendor.
  FakeCpuid& Vendor(uint32_t max_leaf, const char* vendor) {
    CpuidRegisters r;
    r.eax = max_leaf;
    std::memcpy(&r.ebx, vendor, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    return Leaf(0, 0, r);
  }

  CpuidRegisters Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    const auto it = leaves_.find({leaf, subleaf});
    return it == leaves_.end() ? CpuidRegisters() : it->second;
  }
  uint64_t Xgetbv(uint32_t index) const override {
    ++xgetbv_calls_;
    return index == 0 ? xcr0_ : 0;
  }

  mutable int xgetbv_calls_ = 0;

 private:
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves_;
  uint64_t xcr0_ = 0;
};

constexpr uint32_t kAvxBits = (1u << 26) | (1u << 27) | (1u << 28);

TEST(CpuInfoTest, FamilyAndModelDecoding) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    int family;
    int model;
    int ext_family;
    int ext_model;
  };
  const Case cases[] = {
      // Family 15 with extended family 1 is family 16; the model gains the
      // extended model bits.
      {"AuthenticAMD", 0x00100F21, 16, 0x02, 1, 0},
      {"AuthenticAMD", 0x00A20F12, 15 + 0x0A, 0x21, 0x0A, 2},
      // Family 6 outside Intel keeps the 4-bit model and no extended values.
      {"AuthenticAMD", 0x000306A9, 6, 0xA, 0, 0},
      // Family 6 from Intel takes the extended model.
      {"GenuineIntel", 0x000306A9, 6, 0x3A, 0, 3},
      // Other families ignore the extended fields.
      {"GenuineIntel", 0x00FF0512, 5, 1, 0, 0},
  };
  for (const Case& c : cases) {
    FakeCpuid fake;
    fake.Vendor(1, c.vendor).Leaf(1, 0, {c.signature, 0, 0, 0});
    const CpuInfo cpu(fake);
    SCOPED_TRACE(c.signature);
    EXPECT_STREQ(cpu.vendor(), c.vendor);
    EXPECT_EQ(cpu.signature(), static_cast<int32_t>(c.signature));
    EXPECT_EQ(cpu.family(), c.family);
    EXPECT_EQ(cpu.model(), c.model);
    EXPECT_EQ(cpu.ext_family(), c.ext_family);
    EXPECT_EQ(cpu.ext_model(), c.ext_model);
    EXPECT_EQ(cpu.stepping(), static_cast<int32_t>(c.signature & 0xF));
    EXPECT_EQ(cpu.type(), static_cast<int32_t>((c.signature >> 12) & 3));
  }
}

TEST(CpuInfoTest, AvxNeedsTheOperatingSystemToSaveTheRegisters) {
  struct Case {
    uint32_t ecx;
    uint64_t xcr0;
    bool avx;
    bool avx2;
    bool avx512;
  };
  const Case cases[] = {
      {kAvxBits, 0xE7, true, true, true},
      {kAvxBits, 0x07, true, true, false},   // no AVX-512 state
      {kAvxBits, 0x03, false, false, false},  // the AVX state (bit 2) is not saved
      {kAvxBits & ~(1u << 27), 0xE7, false, false, false},  // XSAVE not enabled
  };
  for (const Case& c : cases) {
    FakeCpuid fake;
    fake.Vendor(7, "GenuineIntel")
        .Leaf(1, 0, {0, 0, c.ecx, 0})
        .Leaf(7, 0, {1, (1u << 5) | (1u << 16) | (1u << 30), 1u << 11, 0})
        .Leaf(7, 1, {1u << 4, 0, 0, 0})
        .Xcr0(c.xcr0);
    const CpuInfo cpu(fake);
    SCOPED_TRACE(c.xcr0);
    EXPECT_EQ(cpu.has_avx(), c.avx);
    EXPECT_EQ(cpu.has_avx2(), c.avx2);
    EXPECT_EQ(cpu.has_avx_vnni(), c.avx2);
    EXPECT_EQ(cpu.has_avx512_f(), c.avx512);
    EXPECT_EQ(cpu.has_avx512_bw(), c.avx512);
    EXPECT_EQ(cpu.has_avx512_vnni(), c.avx512);
    // XGETBV faults unless the operating system enabled XSAVE.
    EXPECT_EQ(fake.xgetbv_calls_, (c.ecx & (1u << 27)) ? 1 : 0);
  }
}

TEST(CpuInfoTest, FeatureBits) {
  FakeCpuid fake;
  fake.Vendor(7, "AuthenticAMD")
      .Leaf(1, 0,
            {0, 0,
             (1u << 0) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 20) | (1u << 23) |
                 (1u << 25) | (1u << 31),
             (1u << 23) | (1u << 25) | (1u << 26)})
      .Leaf(7, 0, {0, 0, 1u << 4, 0});
  const CpuInfo cpu(fake);
  EXPECT_TRUE(cpu.has_mmx() && cpu.has_sse() && cpu.has_sse2());
  EXPECT_TRUE(cpu.has_sse3() && cpu.has_ssse3() && cpu.has_sse41() && cpu.has_sse42());
  EXPECT_TRUE(cpu.has_popcnt() && cpu.has_fma3() && cpu.has_aesni() && cpu.has_pku());
  EXPECT_TRUE(cpu.is_running_in_vm());
  EXPECT_FALSE(cpu.has_avx());
}

TEST(CpuInfoTest, MissingLeavesReadAsZero) {
  // Leaf 7 flags need a maximum basic leaf of at least 7.
  FakeCpuid six;
  six.Vendor(6, "AuthenticAMD").Leaf(7, 0, {0, 0, 1u << 4, 0});
  EXPECT_FALSE(CpuInfo(six).has_pku());

  // With a maximum basic leaf of 0 nothing of leaf 1 is read.
  FakeCpuid zero;
  zero.Vendor(0, "AuthenticAMD").Leaf(1, 0, {0x00A20F12, 0, ~0u, ~0u});
  const CpuInfo cpu(zero);
  EXPECT_EQ(cpu.signature(), 0);
  EXPECT_EQ(cpu.family(), 0);
  EXPECT_FALSE(cpu.has_sse2());
  EXPECT_STREQ(cpu.vendor(), "AuthenticAMD");
}

TEST(CpuInfoTest, InvariantCounterAndBrand) {
  const char kBrand[49] = "Example Processor 9000 with a forty-eight brand";
  auto with_brand = [&](FakeCpuid& fake, uint32_t max_extended) {
    fake.Leaf(0x80000000, 0, {max_extended, 0, 0, 0});
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegisters r;
      std::memcpy(&r, kBrand + 16 * i, 16);
      fake.Leaf(0x80000002 + i, 0, r);
    }
  };
  {
    FakeCpuid fake;
    fake.Vendor(1, "AuthenticAMD").Leaf(0x80000007, 0, {0, 0, 0, 1u << 8});
    with_brand(fake, 0x80000008);
    const CpuInfo cpu(fake);
    EXPECT_TRUE(cpu.has_invariant_tsc());
    EXPECT_STREQ(cpu.brand(), kBrand);
  }
  {
    // The invariant bit is not read when the extended leaves stop at 6.
    FakeCpuid fake;
    fake.Vendor(1, "AuthenticAMD").Leaf(0x80000007, 0, {0, 0, 0, 1u << 8});
    with_brand(fake, 0x80000006);
    EXPECT_FALSE(CpuInfo(fake).has_invariant_tsc());
  }
  {
    // No brand leaves: empty brand, no invariant bit.
    FakeCpuid fake;
    fake.Vendor(1, "AuthenticAMD").Leaf(0x80000007, 0, {0, 0, 0, 1u << 8});
    fake.Leaf(0x80000000, 0, {0x80000001, 0, 0, 0});
    const CpuInfo cpu(fake);
    EXPECT_STREQ(cpu.brand(), "");
    EXPECT_FALSE(cpu.has_invariant_tsc());
  }
}

TEST(CpuInfoTest, HypervisorSignatureImpliesAnInvariantCounter) {
  auto probe = [](const char* hypervisor, bool in_vm) {
    FakeCpuid fake;
    fake.Vendor(1, "GenuineIntel").Leaf(1, 0, {0, 0, in_vm ? 1u << 31 : 0, 0});
    CpuidRegisters hv;
    std::memcpy(&hv.ebx, hypervisor, 4);
    std::memcpy(&hv.ecx, hypervisor + 4, 4);
    std::memcpy(&hv.edx, hypervisor + 8, 4);
    fake.Leaf(0x40000000, 0, hv);
    return CpuInfo(fake).has_invariant_tsc();
  };
  EXPECT_TRUE(probe("Microsoft Hv", true));
  EXPECT_FALSE(probe("Microsoft Hv", false));  // not under a hypervisor
  EXPECT_FALSE(probe("KVMKVMKVM\0\0\0", true));
}

TEST(CpuInfoTest, ProbesThisProcessor) {
  const CpuInfo cpu;
  EXPECT_STRNE(cpu.vendor(), "unknown");
  EXPECT_EQ(std::strlen(cpu.vendor()), 12u);
  EXPECT_TRUE(cpu.has_sse2());  // every x86-64 processor has it
  EXPECT_GT(cpu.family(), 0);
}

}  // namespace
}  // namespace base
