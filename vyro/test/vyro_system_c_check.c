/* The public header compiled as C, with the strictest warnings the build
 * uses: a C host needs nothing but this header. Its static assertions pin
 * the records' layout in C as they do in C++. */
#include "vyro/public/c/vyro_system.h"

/* Every record and the table are complete types a C host can declare. */
VyroSystemThunks vyro_c_check_thunks = {kVyroSystemThunksSize, 0};
