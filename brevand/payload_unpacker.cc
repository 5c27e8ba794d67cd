/*
 * Finds the archive and the setup resource in a module and writes both to disk. UnpackPayload
 * enumerates one resource type after another; the visitor locates the bytes of each named resource
 * and the classifier puts them into one of two slots of a shared PayloadSearch. After the last
 * type both slots must be filled, and only then are files written, the archive first. The type
 * that filled the setup slot decides the file name and whether a cabinet has to be expanded.
 */
#include "brevand/payload_unpacker.h"

#include "brevand/cabinet_expander.h"
#include "brevand/file_cleanup.h"
#include "brevand/output_file.h"
#include "brevand/text_functions.h"

namespace brevand {

namespace {

constexpr DWORD kLargestWrite = 0x800000;
constexpr wchar_t kSetupFileName[] = L"setup.exe";

bool SameType(const wchar_t* a, const wchar_t* b) { return lstrcmpW(a, b) == 0; }

// `directory` followed by `name` in `out`; an empty `out` when it does not
// fit.
bool JoinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  if (BoundedCopy(out, kPathCapacity, directory) &&
      BoundedAppend(out, kPathCapacity, name)) {
    return true;
  }
  out[0] = 0;
  return false;
}

}  // namespace

VisitAnswer ClassifyPayloadResource(PayloadSearch* search, const wchar_t* name,
                                    PayloadResource resource) {
  wchar_t* slot_name = nullptr;
  PayloadResource* slot = nullptr;
  // Only the start of the name counts, so TARVIXSETUP is an archive and SETUPTARVIX a setup
  // resource.
  if (StartsWithNoCase(name, L"tarvix")) {
    slot_name = search->archive_name;
    slot = &search->archive;
  } else if (StartsWithNoCase(name, L"setup")) {
    slot_name = search->setup_name;
    slot = &search->setup;
  } else {
    search->error = ERROR_INVALID_DATA;
    return VisitAnswer::kStop;
  }
  // Size 0 can stand for a free slot because PayloadResourceVisitor turns empty resources away.
  // The slots last across all types, so an archive under B7 and another under BN also end in
  // ERROR_DUP_NAME.
  if (slot->size != 0) {
    search->error = ERROR_DUP_NAME;
    return VisitAnswer::kStop;
  }
  if (!BoundedCopy(slot_name, kPathCapacity, name)) {
    search->error = ERROR_FILENAME_EXCED_RANGE;
    return VisitAnswer::kStop;
  }
  *slot = resource;
  return VisitAnswer::kContinue;
}

BOOL CALLBACK PayloadResourceVisitor(HMODULE module, LPCWSTR type, LPWSTR name,
                                     LONG_PTR parameter) {
  PayloadSearch* search = reinterpret_cast<PayloadSearch*>(parameter);
  // A resource identified by a number has no string behind `name`, so the prefix tests must not
  // see it. The FALSE returns in this function end the enumeration without recording an error in
  // the search.
  if (!search || IS_INTRESOURCE(name)) return FALSE;
  HRSRC info = FindResourceW(module, name, type);
  if (!info) return FALSE;
  const DWORD size = SizeofResource(module, info);
  if (size == 0) return FALSE;
  HGLOBAL loaded = LoadResource(module, info);
  if (!loaded) return FALSE;
  const void* data = LockResource(loaded);
  if (!data) return FALSE;
  PayloadResource resource;
  resource.data = data;
  resource.size = size;
  return ClassifyPayloadResource(search, name, resource) ==
                 VisitAnswer::kContinue
             ? TRUE
             : FALSE;
}

bool ListPayloadResources(PayloadSearch* search, HMODULE module,
                          const wchar_t* type) {
  return EnumResourceNamesW(module, type, &PayloadResourceVisitor,
                            reinterpret_cast<LONG_PTR>(search)) != FALSE;
}

bool StoreResourceAsFile(PayloadResource resource, const wchar_t* path) {
  OutputFile file;
  if (!file.Create(path)) return false;
  const unsigned char* next = static_cast<const unsigned char*>(resource.data);
  DWORD remaining = resource.size;
  while (remaining > 0) {
    // A resource of 20 MiB goes out in writes of 8, 8 and 4 MiB.
    const DWORD piece = remaining < kLargestWrite ? remaining : kLargestWrite;
    DWORD written = 0;
    if (!WriteFile(file.Handle(), next, piece, &written, nullptr)) {
      // The error is saved before the cleanup calls, which may change it, and restored last. The
      // destructor then finds no open handle and leaves it alone.
      const DWORD error = GetLastError();
      file.MarkForDeletion();
      file.Close();
      SetLastError(error);
      return false;
    }
    next += piece;
    remaining -= piece;
  }
  file.Close();
  return true;
}

StepResult UnpackPayload(HMODULE module, const wchar_t* working_directory,
                         wchar_t* setup_path, wchar_t* archive_path,
                         wchar_t* setup_type, wchar_t* archive_type) {
  static constexpr const wchar_t* kTypes[] = {L"B7", L"BL", L"BN"};
  setup_path[0] = 0;
  archive_path[0] = 0;
  setup_type[0] = 0;
  archive_type[0] = 0;
  PayloadSearch search;

  for (const wchar_t* type : kTypes) {
    search.error = 0;
    // The result is not used because enumeration also fails for a type the module lacks, which is
    // normal here. Only a recorded error ends the search.
    ListPayloadResources(&search, module, type);
    if (search.error != 0) {
      // archive_type is set only after a type was enumerated without error. A bad name met in the
      // same type as the archive therefore still reports kExitArchiveUnavailable.
      return {archive_type[0] == 0 ? kExitArchiveUnavailable
                                   : kExitSetupUnavailable,
              search.error};
    }
    if (archive_type[0] == 0 && search.archive.size != 0) {
      BoundedCopy(archive_type, kResourceTypeCapacity, type);
    }
    if (setup_type[0] == 0 && search.setup.size != 0) {
      BoundedCopy(setup_type, kResourceTypeCapacity, type);
    }
  }
  if (search.archive.size == 0) return {kExitArchiveUnavailable, ERROR_FILE_NOT_FOUND};
  if (search.setup.size == 0) return {kExitSetupUnavailable, ERROR_FILE_NOT_FOUND};

  if (!JoinPath(archive_path, working_directory, search.archive_name)) {
    return {kExitPathTooLong, 0};
  }
  if (!StoreResourceAsFile(search.archive, archive_path)) {
    return {kExitArchiveUnavailable, GetLastError()};
  }

  const bool plain_setup = SameType(setup_type, L"BN");
  if (!JoinPath(setup_path, working_directory,
                plain_setup ? kSetupFileName : search.setup_name)) {
    return {kExitPathTooLong, 0};
  }
  if (!StoreResourceAsFile(search.setup, setup_path)) {
    return {kExitSetupWriteFailed, GetLastError()};
  }

  if (!SameType(setup_type, L"BL")) return kStepSucceeded;

  wchar_t destination[kPathCapacity];
  if (!JoinPath(destination, working_directory, kSetupFileName)) {
    return {kExitPathTooLong, 0};
  }
  // The cabinet is deleted whether or not it expanded, and setup_path names the expansion target
  // in both cases.
  const bool expanded = ExpandCabinetToFile(setup_path, destination);
  RemovePathWithRetries(setup_path);
  BoundedCopy(setup_path, kPathCapacity, destination);
  return expanded ? kStepSucceeded : StepResult{kExitSetupUnavailable, 0};
}

}  // namespace brevand
