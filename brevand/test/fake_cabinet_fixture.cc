// A library named cabinet.dll that has none of the cabinet functions. Placed
// where a caller's WINDIR or SYSTEMROOT points, it shows whether the stub
// loads its cabinet library from there: expansion would then fail.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
