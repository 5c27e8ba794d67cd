// Registry readers of the installer stub: a holder that closes a key once,
// and string-value reads into fixed buffers.
//
// String reads accept only REG_SZ values and always leave a terminated string
// in the buffer on success; data that does not fit is an error, never a cut
// string.

#ifndef BREVAND_REGISTRY_READER_H_
#define BREVAND_REGISTRY_READER_H_

#include <windows.h>

namespace brevand {

// Owns one open registry key, or none.
class RegKeyHolder {
 public:
  RegKeyHolder() = default;
  explicit RegKeyHolder(HKEY key) : key_(key) {}
  RegKeyHolder(const RegKeyHolder&) = delete;
  RegKeyHolder& operator=(const RegKeyHolder&) = delete;
  ~RegKeyHolder() { Close(); }

  HKEY Get() const { return key_; }
  // Where an opening call stores the key; the holder must be empty.
  HKEY* Receive() { return &key_; }
  // Calls RegCloseKey once when a key is held, and forgets it.
  void Close();

 private:
  HKEY key_ = nullptr;
};

// Reads the REG_SZ value `name` of `key` into `buffer` of `capacity` units.
// Returns 0 on success, the error of RegQueryValueExW as it is,
// ERROR_NOT_SUPPORTED (50) for a value of another type, or ERROR_MORE_DATA
// (234) when the data and its terminator do not fit.
DWORD ReadRegString(HKEY key, const wchar_t* name, wchar_t* buffer,
                    size_t capacity);

// Opens `subkey` of `root` for querying and reads `name` as ReadRegString
// does. True on success; the key is closed on every path.
bool ReadRegStringAt(HKEY root, const wchar_t* subkey, const wchar_t* name,
                     wchar_t* buffer, size_t capacity);

}  // namespace brevand

#endif  // BREVAND_REGISTRY_READER_H_
