// OutputFile: one file the installer stub writes, with its path.
//
// The file is opened for writing and delete, shared only for delete, and
// replaced when it exists. MarkForDeletion makes the file disappear when its
// last handle closes: the way a partial file is dropped. The path is empty
// whenever no handle is open. One owner, one thread; closed by its owner on
// every path (the destructor closes it too).

#ifndef BREVAND_OUTPUT_FILE_H_
#define BREVAND_OUTPUT_FILE_H_

#include <windows.h>

#include "brevand/step_result.h"

namespace brevand {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Closes a held file, then creates `path`. False when the path does not fit
  // or the file cannot be created (GetLastError() tells why).
  bool Create(const wchar_t* path);
  void Close();
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Sets the delete disposition on the open file; false when none is open.
  bool MarkForDeletion();
  // A duplicate of the open handle with the same access, not inheritable;
  // INVALID_HANDLE_VALUE when none is open or duplication fails.
  HANDLE CloneHandle() const;
  HANDLE Handle() const { return handle_; }
  const wchar_t* Path() const { return path_; }

 private:
  wchar_t path_[kPathCapacity + 1] = {};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace brevand

#endif  // BREVAND_OUTPUT_FILE_H_
