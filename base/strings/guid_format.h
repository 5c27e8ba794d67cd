// The text form of a GUID.
#ifndef BASE_STRINGS_GUID_FORMAT_H_
#define BASE_STRINGS_GUID_FORMAT_H_

#include <guiddef.h>

#include <string>

namespace base {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex: exactly 38
// units. A formatting failure stops the process. Reentrant.
std::u16string FormatGuid16(const GUID& guid);

}  // namespace base

#endif  // BASE_STRINGS_GUID_FORMAT_H_
