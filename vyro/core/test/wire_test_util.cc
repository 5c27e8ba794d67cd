/*
 * Builds wire frames byte by byte, so tests can also give header fields that contradict the real
 * sizes, and makes the processes, events and handle probes that go with them.
 */
#include "vyro/core/test/wire_test_util.h"

#include <cstring>

#include "vyro/core/channel_message.h"

namespace vyro::core::test {

std::string Frame(const NormalFrame& frame) {
  // Each slot adds four bytes: two slots give 16 + 8 = 24, and the payload starts at offset 24.
  const size_t header_size = kChannelMessageHeaderSize + 4 * frame.slots.size();
  std::string bytes(header_size, '\0');
  for (size_t i = 0; i < frame.slots.size(); ++i) {
    WriteU32At(bytes.data(), kChannelMessageHeaderSize + 4 * i, frame.slots[i]);
  }
  bytes += frame.payload;
  // Written after the payload is appended, when the full size is known. Any negative value selects
  // the true size, while 0 is written as given, to make a malformed frame.
  WriteU32At(bytes.data(), kNumBytesOffset,
             static_cast<uint32_t>(frame.num_bytes < 0 ? bytes.size() : frame.num_bytes));
  WriteU16At(bytes.data(), kNumHeaderBytesOffset,
             static_cast<uint16_t>(frame.num_header_bytes < 0 ? header_size
                                                              : frame.num_header_bytes));
  WriteU16At(bytes.data(), kMessageTypeOffset, frame.message_type);
  WriteU16At(bytes.data(), kNumHandlesOffset, frame.num_handles);
  return bytes;
}

std::string LegacyFrame(const std::string& payload, uint16_t num_handles) {
  std::string bytes(kLegacyChannelMessageHeaderSize, '\0');
  bytes += payload;
  // The size counts the header too: a 5-byte payload gives 8 + 5 = 13.
  WriteU32At(bytes.data(), kNumBytesOffset, static_cast<uint32_t>(bytes.size()));
  WriteU16At(bytes.data(), kLegacyNumHandlesOffset, num_handles);
  WriteU16At(bytes.data(), kMessageTypeOffset, kLegacyChannelMessageType);
  return bytes;
}

base::Process SelfAsPeer() {
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                         &self, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return base::Process();
  }
  return base::Process(self);
}

base::Process EndedProcess() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A mutable string, because CreateProcessW may write to its command-line buffer.
  std::wstring command_line = std::wstring(L"\"") + path + L"\" --ended-before-it-ran";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(path, command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    return base::Process();
  }
  ::CloseHandle(info.hThread);
  ::TerminateProcess(info.hProcess, 3);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  // Termination is asynchronous, so the wait above ensures the process has ended before it is
  // returned. The Process receives the handle, which is therefore not closed here.
  return base::Process(info.hProcess);
}

base::win::ScopedHandle NewEvent() {
  return base::win::ScopedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Tells only that the value is open now: once closed, Windows may reuse it for another object.
bool IsOpenHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

bool IsOpenHandle(uint64_t value) {
  return IsOpenHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
}

// Peeking takes no data from the pipe. Another failure, such as an invalid handle, gives false.
bool OtherEndClosed(HANDLE pipe_end) {
  DWORD available = 0;
  return !::PeekNamedPipe(pipe_end, nullptr, 0, nullptr, &available, nullptr) &&
         ::GetLastError() == ERROR_BROKEN_PIPE;
}

// Windows handles have 32 significant bits, so the narrowing loses nothing in a 64-bit process.
uint32_t SlotValue(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace vyro::core::test
