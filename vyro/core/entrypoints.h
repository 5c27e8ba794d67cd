// The API table of vyro_core.dll and its one export, VyroGetSystemThunks.
//
// Slot 0 is VyroInitialize and slot 43 VyroShutdown (ipc_support.h); every
// other slot forwards its arguments unchanged to the Core method of the same
// name. Before the first full initialisation there is no Core: those
// entries then answer kVyroResultFailedPrecondition, except
// VyroGetTickTimeNow, which reads the clock.
//
// The table the host receives is constant-initialised, so loading the
// library runs no initialiser of ours and no two first calls can race to
// fill it.
#ifndef VYRO_CORE_ENTRYPOINTS_H_
#define VYRO_CORE_ENTRYPOINTS_H_

#include "vyro/public/c/vyro_system.h"

extern "C" {
// Fills the caller's table with min(its size word, 376) bytes of the
// library's table, size word included, and returns it. A size word below
// 336 stops the process.
VyroSystemThunks* VyroGetSystemThunks(VyroSystemThunks* thunks);
}

namespace vyro::core {

// The table with every forwarder but with the not-reached entry in slots 0
// and 43 (it reports and answers kVyroResultUnimplemented).
const VyroSystemThunks& GetSystemThunksTemplate();

// The table VyroGetSystemThunks hands out.
const VyroSystemThunks& GetSystemThunks();

}  // namespace vyro::core

#endif  // VYRO_CORE_ENTRYPOINTS_H_
