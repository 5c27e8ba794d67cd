#include "base/allocator/starscan/stack_scan.h"

#include <atomic>

namespace base::allocator {

namespace {

constinit std::atomic<internal::StackRangeScan> g_range_scan_for_testing{nullptr};

}  // namespace

size_t ScanStackFromHere(void* const* stack_top_location, ScanVisitor* visitor,
                         uintptr_t position) {
  const uintptr_t stack_top = reinterpret_cast<uintptr_t>(*stack_top_location);
  if (stack_top == 0 || position % 8 != 0) __builtin_trap();
  if (const internal::StackRangeScan scan = g_range_scan_for_testing.load(std::memory_order_acquire)) {
    return scan(visitor, position, stack_top);
  }
  return ScanStackRange(visitor, position, stack_top);
}

// ScanStackRange is the scan task's (pcscan_task.cc).

namespace internal {

void SetStackRangeScanForTesting(StackRangeScan scan) {
  g_range_scan_for_testing.store(scan, std::memory_order_release);
}

}  // namespace internal

}  // namespace base::allocator

// rcx: stack top location, rdx: visitor, r8: (second entry) the callee.
// Windows x64: on entry rsp is 8 mod 16; nine pushes bring it to 0 mod 16,
// and the 32-byte home area keeps it there for the call. The unwind data
// describes every push, so a crash inside the scan unwinds through here.
__asm__(R"(
    .text
    .p2align 4
    .globl vyro_allocator_push_registers_and_scan_stack
    .def vyro_allocator_push_registers_and_scan_stack; .scl 2; .type 32; .endef
    .globl vyro_allocator_push_registers_and_call
    .def vyro_allocator_push_registers_and_call; .scl 2; .type 32; .endef
    .seh_proc vyro_allocator_push_registers_and_scan_stack
vyro_allocator_push_registers_and_scan_stack:
    leaq vyro_allocator_scan_stack_from_here(%rip), %r8
vyro_allocator_push_registers_and_call:
    pushq %rbp
    .seh_pushreg %rbp
    pushq $0xCDCDCD
    .seh_stackalloc 8
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rbx
    .seh_pushreg %rbx
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    movq %r8, %rax
    movq %rsp, %r8
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    callq *%rax
    addq $32, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rdi
    popq %rsi
    popq %rcx
    popq %rbp
    retq
    .seh_endproc
)");
