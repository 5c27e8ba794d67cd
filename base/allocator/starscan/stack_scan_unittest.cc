#include "base/allocator/starscan/stack_scan.h"

#include <cstdint>

#include "base/allocator/stack_top_registry.h"
#include "base/test/trap_report.h"
#include "gtest/gtest.h"

// What the callee below saw of its caller's stack.
struct CalleeView {
  uint64_t home_area;  // the address of the callee's 32-byte home area
  uint64_t position;   // the position it was handed
  uint64_t words[9];   // the nine words from the position up
};

extern "C" {
// Loads patterns[0..7] into RBX, RBP, RSI, RDI, R12, R13, R14 and R15, calls
// the trampoline's body with ClobberingCallee and `view` as the visitor,
// stores the eight registers as they are afterwards into `after`, and
// returns the trampoline's result.
uint64_t vyro_test_call_with_patterns(const uint64_t* patterns, uint64_t* after, CalleeView* view);
// A callee that uses everything the convention gives it: it records its
// view, fills its home area and clobbers every volatile register.
uint64_t vyro_test_clobbering_callee(void* const*, void*, uintptr_t);
}

__asm__(R"(
    .text
    .p2align 4
    .globl vyro_test_clobbering_callee
vyro_test_clobbering_callee:
    leaq 8(%rsp), %rax
    movq %rax, 0(%rdx)
    movq %r8, 8(%rdx)
    movq 0(%r8), %rax
    movq %rax, 16(%rdx)
    movq 8(%r8), %rax
    movq %rax, 24(%rdx)
    movq 16(%r8), %rax
    movq %rax, 32(%rdx)
    movq 24(%r8), %rax
    movq %rax, 40(%rdx)
    movq 32(%r8), %rax
    movq %rax, 48(%rdx)
    movq 40(%r8), %rax
    movq %rax, 56(%rdx)
    movq 48(%r8), %rax
    movq %rax, 64(%rdx)
    movq 56(%r8), %rax
    movq %rax, 72(%rdx)
    movq 64(%r8), %rax
    movq %rax, 80(%rdx)
    movabsq $0x5A5A5A5A5A5A5A5A, %rax
    movq %rax, 8(%rsp)
    movq %rax, 16(%rsp)
    movq %rax, 24(%rsp)
    movq %rax, 32(%rsp)
    movq %rax, %rcx
    movq %rax, %rdx
    movq %rax, %r8
    movq %rax, %r9
    movq %rax, %r10
    movq %rax, %r11
    movl $7, %eax
    retq

    .p2align 4
    .globl vyro_test_call_with_patterns
vyro_test_call_with_patterns:
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rdx
    subq $32, %rsp
    movq %r8, %rdx
    movq 0(%rcx), %rbx
    movq 8(%rcx), %rbp
    movq 16(%rcx), %rsi
    movq 24(%rcx), %rdi
    movq 32(%rcx), %r12
    movq 40(%rcx), %r13
    movq 48(%rcx), %r14
    movq 56(%rcx), %r15
    xorl %ecx, %ecx
    leaq vyro_test_clobbering_callee(%rip), %r8
    callq vyro_allocator_push_registers_and_call
    addq $32, %rsp
    popq %rcx
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %rsi, 16(%rcx)
    movq %rdi, 24(%rcx)
    movq %r12, 32(%rcx)
    movq %r13, 40(%rcx)
    movq %r14, 48(%rcx)
    movq %r15, 56(%rcx)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    retq
)");

namespace base::allocator {
namespace {

// Patterns for RBX, RBP, RSI, RDI, R12, R13, R14, R15.
constexpr uint64_t kPatterns[8] = {
    0x1111111111111B0B, 0x222222222222B0B0, 0x3333333333335151, 0x444444444444D1D1,
    0x5555555555551212, 0x6666666666661313, 0x7777777777771414, 0x8888888888881515,
};

// A callee that spills its arguments and fills its home area, as the
// convention allows, leaves every callee-saved register as it was; the
// home area lies between the callee's return address and the pushed
// registers, which the callee finds from the position up in push order.
TEST(StackScanTest, TrampolineKeepsCalleeSavedRegistersAndTheHomeArea) {
  uint64_t after[8] = {};
  CalleeView view = {};
  EXPECT_EQ(vyro_test_call_with_patterns(kPatterns, after, &view), 7u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i], kPatterns[i]);
  }
  EXPECT_EQ(view.position % 16, 0u);
  EXPECT_EQ(view.home_area + 32, view.position);
  // r15, r14, r13, r12, rbx, rdi, rsi, the filler, rbp.
  const uint64_t kPushed[9] = {kPatterns[7], kPatterns[6], kPatterns[5],
                               kPatterns[4], kPatterns[0], kPatterns[3],
                               kPatterns[2], 0xCDCDCD,     kPatterns[1]};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.words[i], kPushed[i]);
  }
}

struct ScannedRange {
  ScanVisitor* visitor;
  uintptr_t position;
  uintptr_t stack_top;
  uint64_t words[9];  // from the position up, while the scan runs
};
ScannedRange g_scanned;

size_t RecordRange(ScanVisitor* visitor, uintptr_t position, uintptr_t stack_top) {
  g_scanned = {visitor, position, stack_top, {}};
  for (int i = 0; i < 9; ++i) g_scanned.words[i] = reinterpret_cast<const uint64_t*>(position)[i];
  return 42;
}

// Scans from a frame below the caller's; returns the address of a local of
// that frame.
__attribute__((noinline)) uintptr_t ScanFromADeeperFrame(void* const* stack_top_location) {
  volatile int local = 0;
  EXPECT_EQ(PushRegistersAndScanStack(stack_top_location,
                                      reinterpret_cast<ScanVisitor*>(const_cast<int*>(&local))),
            42u);
  return reinterpret_cast<uintptr_t>(&local);
}

class StackScanFromHereTest : public testing::Test {
 protected:
  void SetUp() override {
    g_scanned = {};
    internal::SetStackRangeScanForTesting(&RecordRange);
  }
  void TearDown() override { internal::SetStackRangeScanForTesting(nullptr); }
};

// The scanner gets the range from the trampoline's own frame to the
// registered top, so this test's frame lies inside it.
TEST_F(StackScanFromHereTest, ScansFromTheTrampolineToTheRegisteredTop) {
  StackTopRegistry& registry = StackTopRegistry::Get();
  void* const top = GetCurrentStackAddress();
  registry.RegisterCurrentThread(top);
  void* const location = registry.GetCurrentThreadStackTop();
  const uintptr_t local = ScanFromADeeperFrame(&location);
  registry.UnregisterCurrentThread();

  EXPECT_EQ(reinterpret_cast<uintptr_t>(g_scanned.visitor), local);
  EXPECT_EQ(g_scanned.stack_top, reinterpret_cast<uintptr_t>(top));
  EXPECT_EQ(g_scanned.position % 8, 0u);
  EXPECT_LT(g_scanned.position, local);
  EXPECT_LT(local, g_scanned.stack_top);
  // The pushed filler is the word just below the saved frame pointer.
  EXPECT_EQ(g_scanned.words[7], 0xCDCDCDu);
}

TEST_F(StackScanFromHereTest, NullTopOrMisalignedPositionStops) {
  void* const null_top = nullptr;
  void* const top = GetCurrentStackAddress();
  const uintptr_t here = reinterpret_cast<uintptr_t>(&top) & ~uintptr_t{7};
  EXPECT_EQ(ScanStackFromHere(&top, nullptr, here), 42u);
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        ScanStackFromHere(&null_top, nullptr, here);
      },
      "stopped with eax");
  EXPECT_DEATH(
      {
        test::InstallTrapReport();
        ScanStackFromHere(&top, nullptr, here + 4);
      },
      "stopped with eax");
}

}  // namespace
}  // namespace base::allocator
