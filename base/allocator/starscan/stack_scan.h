// The stack-scan trampoline of the conservative scanner.
//
// A scan of the current thread's stack must also see pointers that live only
// in callee-saved registers. PushRegistersAndScanStack spills those
// registers onto the stack, then scans from its own frame up to the thread's
// registered stack top, so the spilled values lie inside the scanned range.
#ifndef BASE_ALLOCATOR_STARSCAN_STACK_SCAN_H_
#define BASE_ALLOCATOR_STARSCAN_STACK_SCAN_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator {

// The scanner's per-scan state; opaque here.
class ScanVisitor;

// Pushes the frame pointer, a filler word (0xCDCDCD, which keeps the stack
// 16-byte aligned at the call) and RSI, RDI, RBX, R12, R13, R14, R15, then
// calls ScanStackFromHere(stack_top_location, visitor, the stack pointer
// after those pushes) and returns its result. The call leaves the callee's
// 32-byte home area below the pushed registers, so what the callee spills
// there never overwrites them.
size_t PushRegistersAndScanStack(void* const* stack_top_location, ScanVisitor* visitor)
    __asm__("vyro_allocator_push_registers_and_scan_stack");

// Scans [position, *stack_top_location) with the scanner's range scan and
// returns what it found. A null stack top, or a position that is not a
// multiple of 8, stops the process.
size_t ScanStackFromHere(void* const* stack_top_location, ScanVisitor* visitor,
                         uintptr_t position) __asm__("vyro_allocator_scan_stack_from_here");

// The scanner's range scan of a stack, [position, stack_top): returns the
// bytes it found.
size_t ScanStackRange(ScanVisitor* visitor, uintptr_t position, uintptr_t stack_top);

namespace internal {

using StackScanCallee = size_t (*)(void* const* stack_top_location, ScanVisitor* visitor,
                                   uintptr_t position);

// The trampoline's body with the callee as a parameter (the trampoline
// itself is this with ScanStackFromHere): the same pushes, home area and
// call, so that tests can drive it with a callee of their own.
size_t PushRegistersAndCall(void* const* stack_top_location, ScanVisitor* visitor,
                            StackScanCallee callee)
    __asm__("vyro_allocator_push_registers_and_call");

// Test seam: while set, ScanStackFromHere hands its range to `scan` instead
// of the scanner's range scan. Null restores the scanner.
using StackRangeScan = size_t (*)(ScanVisitor* visitor, uintptr_t position, uintptr_t stack_top);
void SetStackRangeScanForTesting(StackRangeScan scan);

}  // namespace internal

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_STARSCAN_STACK_SCAN_H_
