// The load configuration record of the installer stub image, which links no
// runtime library to supply one. It points the loader at the Control Flow
// Guard tables that the linker builds (/guard:cf) and at the two guard
// function pointers, which the loader replaces with the system's checks; the
// pointers start at do-nothing routines so that the image also runs where
// the system does not enforce the guard.

        .section .00cfg,"dr"
        .p2align 3
        .globl __guard_check_icall_fptr
__guard_check_icall_fptr:
        .quad guard_check_icall_nop
        .globl __guard_dispatch_icall_fptr
__guard_dispatch_icall_fptr:
        .quad guard_dispatch_icall_nop

        .text
        .p2align 4
// Receives the target in rcx and accepts it.
guard_check_icall_nop:
        ret
        .p2align 4
// Receives the target in rax and jumps to it.
guard_dispatch_icall_nop:
        jmp *%rax

        .section .rdata,"dr"
        .p2align 3
        .globl _load_config_used
_load_config_used:
        .long 280                       // Size
        .long 0                         // TimeDateStamp
        .short 0, 0                     // MajorVersion, MinorVersion
        .long 0, 0, 0                   // GlobalFlagsClear, GlobalFlagsSet,
                                        // CriticalSectionDefaultTimeout
        .quad 0, 0                      // DeCommitFreeBlockThreshold,
                                        // DeCommitTotalFreeThreshold
        .quad 0                         // LockPrefixTable
        .quad 0, 0                      // MaximumAllocationSize,
                                        // VirtualMemoryThreshold
        .quad 0                         // ProcessAffinityMask
        .long 0                         // ProcessHeapFlags
        .short 0, 0                     // CSDVersion, DependentLoadFlags
        .quad 0                         // EditList
        .quad 0                         // SecurityCookie
        .quad 0, 0                      // SEHandlerTable, SEHandlerCount
        .quad __guard_check_icall_fptr  // GuardCFCheckFunctionPointer
        .quad __guard_dispatch_icall_fptr // GuardCFDispatchFunctionPointer
        .quad __guard_fids_table        // GuardCFFunctionTable
        .quad __guard_fids_count        // GuardCFFunctionCount
        .long __guard_flags             // GuardFlags
        .short 0, 0                     // CodeIntegrity.Flags, .Catalog
        .long 0, 0                      // CodeIntegrity.CatalogOffset, .Reserved
        .quad __guard_iat_table         // GuardAddressTakenIatEntryTable
        .quad __guard_iat_count         // GuardAddressTakenIatEntryCount
        .quad __guard_longjmp_table     // GuardLongJumpTargetTable
        .quad __guard_longjmp_count     // GuardLongJumpTargetCount
        .quad 0                         // DynamicValueRelocTable
        .quad 0                         // CHPEMetadataPointer
        .quad 0                         // GuardRFFailureRoutine
        .quad 0                         // GuardRFFailureRoutineFunctionPointer
        .long 0                         // DynamicValueRelocTableOffset
        .short 0, 0                     // DynamicValueRelocTableSection,
                                        // Reserved2
        .quad 0                         // GuardRFVerifyStackPointerFunctionPointer
        .long 0, 0                      // HotPatchTableOffset, Reserved3
        .quad 0                         // EnclaveConfigurationPointer
        .quad 0                         // VolatileMetadataPointer
        .quad __guard_eh_cont_table     // GuardEHContinuationTable
        .quad __guard_eh_cont_count     // GuardEHContinuationCount
