/*
 * Checks the probe against invented processors and then against the real one. A FakeProcessor
 * holds register values by leaf, and ProbeFake publishes it through a global while the record's
 * constructor calls the fake CPUID and XGETBV functions. Those functions also note which leaves
 * were requested, so the tests check both the decoded fields and the queries made. Most cases
 * start from ModernProcessor and change one or two details.
 */
#include "base/allocator/cpu_feature_record.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A processor described by the registers of each leaf it answers; leaves it
// does not list read as zero. The leaves asked for are recorded.
struct FakeProcessor {
  std::map<uint32_t, CpuidResult> leaves;
  uint64_t xcr0 = 0;
  std::set<uint32_t> asked;
};

// CpuProbeSource holds plain function pointers with no context argument, so the fakes find their
// processor here. It is set only while ProbeFake runs, which therefore must not run on two threads
// at once.
FakeProcessor* g_processor = nullptr;

CpuidResult FakeCpuid(uint32_t leaf, uint32_t subleaf) {
  // The probe uses only subleaf 0, so the table is keyed by leaf alone.
  EXPECT_EQ(subleaf, 0u);
  g_processor->asked.insert(leaf);
  auto it = g_processor->leaves.find(leaf);
  // Looking up with find rather than operator[] keeps an unlisted leaf from being added to the
  // table.
  return it == g_processor->leaves.end() ? CpuidResult{} : it->second;
}

uint64_t FakeReadXcr(uint32_t index) {
  EXPECT_EQ(index, 0u);
  return g_processor->xcr0;
}

// Takes the processor by reference so that the caller can inspect `asked` afterwards.
CpuFeatureRecord ProbeFake(FakeProcessor& processor) {
  g_processor = &processor;
  CpuFeatureRecord record(CpuProbeSource{&FakeCpuid, &FakeReadXcr});
  g_processor = nullptr;
  return record;
}

// Bits({23, 25, 26}), for instance, gives 0x06800000.
uint32_t Bits(std::initializer_list<int> bits) {
  uint32_t value = 0;
  for (int bit : bits) value |= 1u << bit;
  return value;
}

// The array of 13 is twelve characters plus the literal's terminator, so a shorter vendor name
// must be padded with explicit zeros to compile. The registers are filled in the order in which
// the probe joins them.
CpuidResult Vendor(const char (&text)[13]) {
  CpuidResult result;
  std::memcpy(&result.ebx, text + 0, 4);
  std::memcpy(&result.ecx, text + 4, 4);
  std::memcpy(&result.edx, text + 8, 4);
  return result;
}

// XSAVE, OSXSAVE and AVX, the three bits the probe requires together before it reads XCR0.
constexpr uint32_t kAvxCapableEcx = (1u << 26) | (1u << 27) | (1u << 28);

// A modern processor: leaf-1 features, AVX2 and PKU in leaf 7, extended
// leaves up to 0x80000008 with an invariant counter.
FakeProcessor ModernProcessor() {
  FakeProcessor p;
  p.leaves[0] = {.eax = 0x10};
  p.leaves[1] = {.eax = 0x00A21F12,
                 .ecx = kAvxCapableEcx | Bits({0, 9, 12, 19, 20, 23, 25}),
                 .edx = Bits({23, 25, 26})};
  p.leaves[7] = {.ebx = Bits({5}), .ecx = Bits({4})};
  p.leaves[0x80000000] = {.eax = 0x80000008};
  p.leaves[0x80000007] = {.edx = Bits({8})};
  // 0xE7 & 0x6 is 0x6, so both the SSE and the AVX state count as enabled.
  p.xcr0 = 0xE7;
  return p;
}

TEST(CpuFeatureRecordTest, DecodesEveryField) {
  FakeProcessor processor = ModernProcessor();
  const CpuFeatureRecord r = ProbeFake(processor);
  EXPECT_EQ(r.signature, 0x00A21F12u);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.stepping, 2);
  EXPECT_TRUE(r.has_mmx && r.has_sse && r.has_sse2 && r.has_sse3 && r.has_ssse3);
  EXPECT_TRUE(r.has_sse41 && r.has_sse42 && r.has_popcnt && r.has_fma3 && r.has_aesni);
  EXPECT_TRUE(r.has_avx && r.has_avx2 && r.has_pku);
  EXPECT_TRUE(r.has_non_stop_time_stamp_counter);
  EXPECT_FALSE(r.is_running_in_vm);
}

// Each row changes a fresh ModernProcessor and lists the outcome expected, including whether the
// hypervisor leaf was queried. The fields not listed are covered by DecodesEveryField.
TEST(CpuFeatureRecordTest, Rules) {
  struct Case {
    const char* name;
    void (*change)(FakeProcessor&);
    bool has_avx;
    bool has_avx2;
    bool has_pku;
    bool has_invariant_counter;
    bool asks_hypervisor_leaf;
  };
  const Case cases[] = {
      {"as is", [](FakeProcessor&) {}, true, true, true, true, false},
      {"OS does not save AVX state", [](FakeProcessor& p) { p.xcr0 = 0x3; }, false, false,
       true, true, false},
      {"OS saves AVX but not SSE state", [](FakeProcessor& p) { p.xcr0 = 0x4; }, false,
       false, true, true, false},
      {"no OSXSAVE", [](FakeProcessor& p) { p.leaves[1].ecx &= ~(1u << 27); }, false, false,
       true, true, false},
      {"basic leaves end before 7", [](FakeProcessor& p) { p.leaves[0].eax = 6; }, true,
       false, false, true, false},
      {"extended leaves end at 0x80000006",
       [](FakeProcessor& p) { p.leaves[0x80000000].eax = 0x80000006; }, true, true, true,
       false, false},
      {"Microsoft hypervisor guarantees the counter",
       [](FakeProcessor& p) {
         // Clearing the processor's own invariant-counter bit is what lets the probe go on to the
         // hypervisor leaf; the VM bit below is the other condition.
         p.leaves[0x80000007].edx = 0;
         p.leaves[1].ecx |= 1u << 31;
         p.leaves[0x40000000] = Vendor("Microsoft Hv");
       },
       true, true, true, true, true},
      {"another hypervisor does not",
       [](FakeProcessor& p) {
         p.leaves[0x80000007].edx = 0;
         p.leaves[1].ecx |= 1u << 31;
         // Nine letters and three explicit zeros make up the twelve characters. The leaf is still
         // read, but its text does not match.
         p.leaves[0x40000000] = Vendor("KVMKVMKVM\0\0\0");
       },
       true, true, true, false, true},
      {"invariant counter ends the probe before the hypervisor leaf",
       [](FakeProcessor& p) {
         // Bit 8 of leaf 0x80000007 stays set here, so the probe returns early even though the VM
         // bit and the vendor text would both qualify.
         p.leaves[1].ecx |= 1u << 31;
         p.leaves[0x40000000] = Vendor("Microsoft Hv");
       },
       true, true, true, true, false},
      {"Microsoft vendor text without the VM bit is not read",
       [](FakeProcessor& p) {
         // Without the VM bit the probe stops before the hypervisor leaf, so the counter stays
         // unconfirmed.
         p.leaves[0x80000007].edx = 0;
         p.leaves[0x40000000] = Vendor("Microsoft Hv");
       },
       true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessor processor = ModernProcessor();
    c.change(processor);
    const CpuFeatureRecord r = ProbeFake(processor);
    EXPECT_EQ(r.has_avx, c.has_avx);
    EXPECT_EQ(r.has_avx2, c.has_avx2);
    EXPECT_EQ(r.has_pku, c.has_pku);
    EXPECT_EQ(r.has_non_stop_time_stamp_counter, c.has_invariant_counter);
    // The result alone cannot show this: the counter is also reported invariant when the
    // processor's own bit settles it, so the recorded queries are compared.
    EXPECT_EQ(processor.asked.count(0x40000000), c.asks_hypervisor_leaf ? 1u : 0u);
    // Leaf 7 may be queried only if leaf 0 reports at least 7: 0x10 allows it, 6 does not.
    EXPECT_EQ(processor.asked.count(7), processor.leaves[0].eax >= 7 ? 1u : 0u);
  }
}

TEST(CpuFeatureRecordTest, NoBasicLeavesLeavesTheRecordZeroButProbesExtendedOnes) {
  FakeProcessor processor = ModernProcessor();
  // Leaf 1 stays in the table, so the zero fields below show that it was never read, not that it
  // was absent.
  processor.leaves[0].eax = 0;
  const CpuFeatureRecord r = ProbeFake(processor);
  EXPECT_EQ(processor.asked.count(1), 0u);
  EXPECT_EQ(r.signature, 0u);
  EXPECT_FALSE(r.has_sse2 || r.has_avx || r.has_avx2 || r.has_pku || r.is_running_in_vm);
  // The extended leaves are probed outside the basic-leaf branch, so the counter bit is still
  // found.
  EXPECT_TRUE(r.has_non_stop_time_stamp_counter);
}

// The real probe agrees with the compiler runtime's own detection.
TEST(CpuFeatureRecordTest, HardwareProbeMatchesTheCompilerRuntime) {
  const CpuFeatureRecord r;
  // Fills in the data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  EXPECT_EQ(r.has_mmx, !!__builtin_cpu_supports("mmx"));
  EXPECT_EQ(r.has_sse, !!__builtin_cpu_supports("sse"));
  EXPECT_EQ(r.has_sse2, !!__builtin_cpu_supports("sse2"));
  EXPECT_EQ(r.has_sse3, !!__builtin_cpu_supports("sse3"));
  EXPECT_EQ(r.has_ssse3, !!__builtin_cpu_supports("ssse3"));
  EXPECT_EQ(r.has_sse41, !!__builtin_cpu_supports("sse4.1"));
  EXPECT_EQ(r.has_sse42, !!__builtin_cpu_supports("sse4.2"));
  EXPECT_EQ(r.has_popcnt, !!__builtin_cpu_supports("popcnt"));
  EXPECT_EQ(r.has_avx, !!__builtin_cpu_supports("avx"));
  EXPECT_EQ(r.has_avx2, !!__builtin_cpu_supports("avx2"));
  EXPECT_EQ(r.has_fma3, !!__builtin_cpu_supports("fma"));
  EXPECT_TRUE(r.has_sse2);  // every x64 processor has it

  const CpuFeatureRecord& shared = GetAllocatorCpuFeatures();
  // Equal addresses show that both calls return the one static record, whose fields must then
  // agree with the separately probed local one.
  EXPECT_EQ(&shared, &GetAllocatorCpuFeatures());
  EXPECT_EQ(shared.signature, r.signature);
  EXPECT_EQ(shared.has_avx2, r.has_avx2);
  EXPECT_EQ(shared.has_non_stop_time_stamp_counter, r.has_non_stop_time_stamp_counter);
}

}  // namespace
}  // namespace base::allocator
