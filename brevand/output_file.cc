/*
 * Creates one file, marks it for deletion and duplicates its handle; Close resets handle and path
 * together, so one object can create several files in turn.
 */
#include "brevand/output_file.h"

#include "brevand/text_functions.h"

namespace brevand {

bool OutputFile::Create(const wchar_t* path) {
  Close();
  if (!BoundedCopy(path_, kPathCapacity, path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // DELETE access is what lets MarkForDeletion set the disposition through this same handle.
  handle_ = CreateFileW(path_, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS,
                        FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_[0] = 0;
    return false;
  }
  return true;
}

void OutputFile::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  path_[0] = 0;
}

bool OutputFile::MarkForDeletion() {
  if (!IsOpen()) return false;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != FALSE;
}

// The caller owns the duplicate and must close it. A file marked for deletion stays until that
// duplicate is closed too.
HANDLE OutputFile::CloneHandle() const {
  if (!IsOpen()) return INVALID_HANDLE_VALUE;
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(),
                       &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

}  // namespace brevand
