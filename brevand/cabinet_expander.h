// Expansion of a cabinet holding the setup program, through the system's
// cabinet library.
//
// Every file of the cabinet is written to one destination, so a cabinet of
// several files leaves the last one. The expansion succeeds only when the
// library reports the whole cabinet copied and the last file it started was
// completed; otherwise the partly written destination is dropped through its
// delete disposition. A cabinet that continues in another one is refused.
//
// The cabinet library is loaded from the system directory on first use and
// stays loaded until the process ends. One thread.

#ifndef BREVAND_CABINET_EXPANDER_H_
#define BREVAND_CABINET_EXPANDER_H_

#include <windows.h>

#include <fdi.h>

#include "brevand/output_file.h"

namespace brevand {

// The user data of one expansion.
struct CabinetContext {
  const wchar_t* destination = nullptr;
  OutputFile output;
  // The file the library started last has been completed.
  bool done = false;
};

// Expands the cabinet at `cabinet_path` into `destination`. True when a
// complete file was written there.
bool ExpandCabinetToFile(const wchar_t* cabinet_path,
                         const wchar_t* destination);

// The callbacks the cabinet library calls.
FNALLOC(CabAlloc);
FNFREE(CabFree);
FNOPEN(CabOpen);
FNREAD(CabRead);
FNWRITE(CabWrite);
FNCLOSE(CabClose);
FNSEEK(CabSeek);
FNFDINOTIFY(CabNotify);

}  // namespace brevand

#endif  // BREVAND_CABINET_EXPANDER_H_
