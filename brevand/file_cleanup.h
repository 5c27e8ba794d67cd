// Deletion of what the installer stub unpacked, with retries.
//
// A path is opened for delete (directories too; a reparse point is opened as
// itself, never its target) and marked for deletion through its disposition.
// Sharing conflicts and directories that are not empty yet are retried for
// about ten seconds: at most 100 attempts, 100 ms apart. A read-only file has
// the attribute cleared and is deleted at once. Nothing is reported beyond
// the boolean: the run's result never depends on clean-up.

#ifndef BREVAND_FILE_CLEANUP_H_
#define BREVAND_FILE_CLEANUP_H_

namespace brevand {

inline constexpr int kRemoveAttempts = 100;
inline constexpr unsigned kRemoveRetryPauseMs = 100;

// True when `path` no longer exists (deleted now, or never there); false when
// it gave up.
bool RemovePathWithRetries(const wchar_t* path);

// Removes the archive and the setup program (each when its path is not
// empty), then the working directory, which goes only when it is empty by
// then.
void RemoveUnpackedFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                         const wchar_t* working_directory);

}  // namespace brevand

#endif  // BREVAND_FILE_CLEANUP_H_
