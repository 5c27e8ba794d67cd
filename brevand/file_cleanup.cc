/*
 * Deletes paths by handle: open for DELETE, set the delete disposition, close, then open again to
 * see whether the path is gone. Success is reported only by that later open failing with a
 * not-found error, so a missing path and a deleted one end the same way. Errors that may pass lead
 * to a counted pause through the stub platform, and others end the loop at once.
 * RemoveUnpackedFiles runs this for the files first and the directory last.
 */
#include "brevand/file_cleanup.h"

#include <windows.h>

#include "brevand/stub_platform.h"

namespace brevand {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// CreateFileW cannot open a directory without backup semantics.
constexpr DWORD kOpenAsItself =
    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

HANDLE OpenForCleanup(const wchar_t* path, DWORD access) {
  return CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING,
                     kOpenAsItself, nullptr);
}

// Clears the read-only attribute of `path`. True when it was set and is now
// cleared, so the delete can be repeated at once.
bool ClearReadOnly(const wchar_t* path) {
  HANDLE file =
      OpenForCleanup(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool cleared = false;
  FILE_BASIC_INFO info;
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)) &&
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    cleared = SetFileInformationByHandle(file, FileBasicInfo, &info,
                                         sizeof(info)) != FALSE;
  }
  CloseHandle(file);
  return cleared;
}

}  // namespace

bool RemovePathWithRetries(const wchar_t* path) {
  int attempt = 1;
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    HANDLE file = OpenForCleanup(path, DELETE);
    if (file != INVALID_HANDLE_VALUE) {
      FILE_DISPOSITION_INFO disposition;
      disposition.DeleteFile = TRUE;
      const BOOL marked = SetFileInformationByHandle(
          file, FileDispositionInfo, &disposition, sizeof(disposition));
      // Read before CloseHandle, which may replace the last error.
      if (!marked) error = GetLastError();
      // The deletion takes effect once the last handle closes, so this one must go before the path
      // is opened again.
      CloseHandle(file);
      // Once marked, the next open reports the path gone or still pending.
      if (marked) continue;
    } else {
      error = GetLastError();
    }

    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return true;
      // A path whose deletion is still pending also reports this error. ClearReadOnly cannot open
      // it either and returns false, so it waits like a sharing conflict.
      case ERROR_ACCESS_DENIED:
        if (ClearReadOnly(path)) continue;
        break;
      case ERROR_SHARING_VIOLATION:
      case ERROR_DIR_NOT_EMPTY:
        break;
      default:
        return false;
    }
    // Checked before sleeping: 100 tries have 99 pauses between them, about 9.9 seconds.
    if (attempt >= kRemoveAttempts) return false;
    ++attempt;
    CurrentStubPlatform().sleep(kRemoveRetryPauseMs);
  }
}

void RemoveUnpackedFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                         const wchar_t* working_directory) {
  // Results are ignored, so a file held throughout costs 99 pauses here and the directory, still
  // not empty, another 99.
  if (archive_path && archive_path[0] != 0) RemovePathWithRetries(archive_path);
  if (setup_path && setup_path[0] != 0) RemovePathWithRetries(setup_path);
  RemovePathWithRetries(working_directory);
}

}  // namespace brevand
