#include "brevand/cabinet_expander.h"

#include "brevand/step_result.h"
#include "brevand/text_functions.h"

namespace brevand {

namespace {

using FdiCreateFunction = decltype(&FDICreate);
using FdiDestroyFunction = decltype(&FDIDestroy);
using FdiCopyFunction = decltype(&FDICopy);

// Loaded once, never released.
constinit HMODULE g_cabinet_library = nullptr;

// Loads the cabinet library from the system directory. The library is never
// looked up through the environment or the search path, which the caller of
// the stub controls.
HMODULE CabinetLibrary() {
  if (g_cabinet_library) return g_cabinet_library;
  wchar_t path[kPathCapacity];
  FillBytes(path, 0, sizeof(path));
  const UINT length = GetSystemDirectoryW(path, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return nullptr;
  if (!BoundedAppend(path, kPathCapacity, L"\\cabinet.dll")) return nullptr;
  g_cabinet_library =
      LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return g_cabinet_library;
}

// `text` as UTF-8 in a block of the process heap, or null.
char* ToUtf8(const wchar_t* text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
  if (!buffer) return nullptr;
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, size, nullptr,
                          nullptr) != size) {
    HeapFree(GetProcessHeap(), 0, buffer);
    return nullptr;
  }
  return buffer;
}

// `text` as UTF-16 in a block of the process heap, or null.
wchar_t* FromUtf8(const char* text) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  wchar_t* buffer = static_cast<wchar_t*>(
      HeapAlloc(GetProcessHeap(), 0, units * sizeof(wchar_t)));
  if (!buffer) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, units) != units) {
    HeapFree(GetProcessHeap(), 0, buffer);
    return nullptr;
  }
  return buffer;
}

void FreeHeapBlock(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

HANDLE AsHandle(INT_PTR value) { return reinterpret_cast<HANDLE>(value); }

// Sets the creation time and the plain attributes the cabinet records for a
// completed file, then closes the library's handle of it.
void FinishFile(const FDINOTIFICATION* notification) {
  FILE_BASIC_INFO info;
  FillBytes(&info, 0, sizeof(info));
  FILETIME local;
  FILETIME utc;
  if (DosDateTimeToFileTime(notification->date, notification->time, &local) &&
      LocalFileTimeToFileTime(&local, &utc)) {
    info.CreationTime.LowPart = utc.dwLowDateTime;
    info.CreationTime.HighPart = static_cast<LONG>(utc.dwHighDateTime);
  }
  // Read-only, hidden, system and archive.
  info.FileAttributes = notification->attribs & 0x27;
  SetFileInformationByHandle(AsHandle(notification->hf), FileBasicInfo, &info,
                             sizeof(info));
  CloseHandle(AsHandle(notification->hf));
}

}  // namespace

FNALLOC(CabAlloc) { return HeapAlloc(GetProcessHeap(), 0, cb); }

FNFREE(CabFree) { HeapFree(GetProcessHeap(), 0, pv); }

FNOPEN(CabOpen) {
  (void)pmode;
  DWORD access = GENERIC_READ;
  if (oflag & 0x2) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (oflag & 0x1) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (oflag & 0x100) ? CREATE_ALWAYS : OPEN_EXISTING;
  wchar_t* path = FromUtf8(pszFile);
  HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  FreeHeapBlock(path);
  return reinterpret_cast<INT_PTR>(file);
}

FNREAD(CabRead) {
  DWORD read = 0;
  if (!ReadFile(AsHandle(hf), pv, cb, &read, nullptr)) return static_cast<UINT>(-1);
  return read;
}

FNWRITE(CabWrite) {
  DWORD written = 0;
  if (!WriteFile(AsHandle(hf), pv, cb, &written, nullptr)) {
    return static_cast<UINT>(-1);
  }
  return written;
}

FNCLOSE(CabClose) { return CloseHandle(AsHandle(hf)) ? 0 : -1; }

FNSEEK(CabSeek) {
  return static_cast<__LONG32>(
      SetFilePointer(AsHandle(hf), dist, nullptr, static_cast<DWORD>(seektype)));
}

FNFDINOTIFY(CabNotify) {
  CabinetContext* context = static_cast<CabinetContext*>(pfdin->pv);
  switch (fdint) {
    case fdintCABINET_INFO:
      return 0;
    case fdintPARTIAL_FILE:
      return -1;
    case fdintCOPY_FILE: {
      // Every file goes to the one destination; the state of completion is
      // that of the file started now.
      context->done = false;
      if (!context->output.Create(context->destination)) return -1;
      const HANDLE duplicate = context->output.CloneHandle();
      if (duplicate == INVALID_HANDLE_VALUE) return -1;
      return reinterpret_cast<INT_PTR>(duplicate);
    }
    case fdintCLOSE_FILE_INFO:
      FinishFile(pfdin);
      context->done = true;
      return -1;
    case fdintNEXT_CABINET:
      // The cabinet must be complete in one file.
      return -1;
    case fdintENUMERATE:
      return 0;
    default:
      return -1;
  }
}

bool ExpandCabinetToFile(const wchar_t* cabinet_path,
                         const wchar_t* destination) {
  HMODULE library = CabinetLibrary();
  if (!library) return false;
  const auto fdi_create = reinterpret_cast<FdiCreateFunction>(
      GetProcAddress(library, "FDICreate"));
  const auto fdi_destroy = reinterpret_cast<FdiDestroyFunction>(
      GetProcAddress(library, "FDIDestroy"));
  const auto fdi_copy =
      reinterpret_cast<FdiCopyFunction>(GetProcAddress(library, "FDICopy"));
  if (!fdi_create || !fdi_destroy || !fdi_copy) return false;

  const size_t length = BoundedLength(cabinet_path, kPathCapacity);
  const wchar_t* name = AfterLastBackslash(cabinet_path, length);
  if (name == cabinet_path || name == cabinet_path + 1) return false;

  // The directory is the path up to and including its last backslash.
  wchar_t directory[kPathCapacity];
  const size_t directory_length = static_cast<size_t>(name - cabinet_path);
  for (size_t i = 0; i < directory_length; ++i) directory[i] = cabinet_path[i];
  directory[directory_length] = 0;

  char* name_utf8 = ToUtf8(name);
  char* directory_utf8 = ToUtf8(directory);
  if (!name_utf8 || !directory_utf8) {
    FreeHeapBlock(name_utf8);
    FreeHeapBlock(directory_utf8);
    return false;
  }

  ERF error;
  FillBytes(&error, 0, sizeof(error));
  HFDI fdi = fdi_create(&CabAlloc, &CabFree, &CabOpen, &CabRead, &CabWrite,
                        &CabClose, &CabSeek, cpuUNKNOWN, &error);
  if (!fdi) {
    FreeHeapBlock(name_utf8);
    FreeHeapBlock(directory_utf8);
    return false;
  }

  CabinetContext context;
  context.destination = destination;
  const BOOL copied = fdi_copy(fdi, name_utf8, directory_utf8, 0, &CabNotify,
                               nullptr, &context);
  fdi_destroy(fdi);

  // A cabinet copied only in part is a failure even when an earlier file of
  // it was completed.
  const bool complete = copied && context.done;
  if (complete) {
    FlushFileBuffers(context.output.Handle());
  } else if (context.output.IsOpen()) {
    context.output.MarkForDeletion();
  }
  context.output.Close();

  FreeHeapBlock(name_utf8);
  FreeHeapBlock(directory_utf8);
  return complete;
}

}  // namespace brevand
