// IOHandler and IOContext: the two halves of overlapped IO driven by an IO
// message pump (MessagePumpForIO, message_pump_win.h).
//
//   class Pipe : public IOHandler {
//    public:
//     Pipe() : IOHandler(FROM_HERE) {}
//     void Start() {
//       pump->RegisterIOHandler(pipe_.get(), this);
//       ::ReadFile(pipe_.get(), buffer_, sizeof(buffer_), nullptr,
//                  &read_.overlapped);
//     }
//     void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
//       if (context == &read_) ...
//     }
//    private:
//     IOContext read_;
//   };
//
// An IOContext is exactly one Windows OVERLAPPED record, zeroed when made;
// its address is the overlapped pointer given to ReadFile or WriteFile and
// the one handed back to the handler, so a handler tells its operations
// apart by the context's address.
//
// A handler is registered with a pump for one or more file handles; every
// completion of overlapped IO on them is delivered, on the pump's thread,
// as OnIOCompleted(context, bytes transferred, error). A successful
// operation has error 0; a failed one carries the system error (995 for a
// cancelled operation, 109 for a pipe whose peer closed) and 0 bytes.
//
// Lifetime. A handler must stay alive while IO it started is pending: the
// system writes into its contexts until the operation completes. Closing
// or cancelling the file does not end that: the cancelled operation's final
// status is written into its context afterwards, asynchronously, so a
// context may be freed only once its completion has been delivered (or,
// with no pump left to deliver it, once HasOverlappedIoCompleted holds for
// its record). A handler
// does not stay associated with its files beyond its own life: the pump
// names handlers by a process-wide completion key that the handler's
// destruction retires, so a completion that still arrives for a file it
// was registered for (a file kept open past the handler, then used for
// overlapped IO again) is dropped by the pump; it never reaches the
// destroyed handler, nor a later object at the same address. A handler is
// destroyed on any thread, but not while one of its completions is being
// delivered on another thread.
#ifndef BASE_TASK_IO_HANDLER_H_
#define BASE_TASK_IO_HANDLER_H_

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/location.h"

namespace base {

namespace internal {
class IOHandlerRegistry;
}  // namespace internal

// One OVERLAPPED record, all zero when constructed.
struct IOContext {
  IOContext() : overlapped{} {}
  IOContext(const IOContext&) = delete;
  IOContext& operator=(const IOContext&) = delete;

  // The context whose record `record` is.
  static IOContext* FromOverlapped(OVERLAPPED* record) {
    return reinterpret_cast<IOContext*>(record);
  }

  OVERLAPPED overlapped;
};
static_assert(sizeof(IOContext) == sizeof(OVERLAPPED));
static_assert(offsetof(IOContext, overlapped) == 0);

class IOHandler {
 public:
  // `io_handler_location` names the handler in the pump's trace slices.
  explicit IOHandler(const SourceLocation& io_handler_location)
      : io_handler_location_(io_handler_location) {}
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;
  // Retires the handler's completion key, when it has one.
  virtual ~IOHandler();

  // A completion of overlapped IO on a registered file, on the pump's
  // thread: `context` is the operation's record, `error` 0 on success.
  virtual void OnIOCompleted(IOContext* context, uint32_t bytes_transferred, uint32_t error) = 0;

  const SourceLocation& io_handler_location() const { return io_handler_location_; }

 private:
  friend class internal::IOHandlerRegistry;

  SourceLocation io_handler_location_;
  // The completion key given to the handler's first registration (0 before
  // it); written and retired by the registry.
  std::atomic<uintptr_t> io_handler_key_{0};
};

}  // namespace base

#endif  // BASE_TASK_IO_HANDLER_H_
