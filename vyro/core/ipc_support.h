// The library's initialisation and shut-down, behind the entries
// VyroInitialize and VyroShutdown of the API table.
//
// VyroInitialize sets the process up once (command line, logging, field
// trials and feature switches); the load-only form stops there. The full
// form then starts the IO thread "Vyro IPC", writes the configuration and
// makes a new Core, which hands the thread's runner to its node controller.
// The library counts as initialised exactly while the IpcSupport, the owner
// of the IO thread, exists. VyroShutdown asks the node controller to shut
// down, waits until it may, stops the IO thread and runs the at-exit
// callbacks registered since initialisation.
//
// The host calls both from one thread at a time; neither takes a lock.
#ifndef VYRO_CORE_IPC_SUPPORT_H_
#define VYRO_CORE_IPC_SUPPORT_H_

#include "base/at_exit_manager.h"
#include "base/task/io_thread.h"
#include "vyro/public/c/vyro_system.h"

namespace vyro::core {

class Core;

// The owner of the IO thread for one initialisation.
class IpcSupport {
 public:
  // Makes the at-exit manager (the top of the stack from now on), then the
  // IO thread, not yet started.
  IpcSupport();
  IpcSupport(const IpcSupport&) = delete;
  IpcSupport& operator=(const IpcSupport&) = delete;
  // With a Core attached: requests shut-down from it and waits until that is
  // possible. Then stops the IO thread and runs the at-exit callbacks.
  ~IpcSupport();

  // Starts the IO thread with an IO pump and the system's stack size; false
  // when the system refuses the thread.
  bool StartIOThread();

  base::Thread& io_thread() { return io_thread_; }

  // The Core whose node controller runs on this IO thread.
  void AttachCore(Core* core) { core_ = core; }

 private:
  base::AtExitManager at_exit_manager_;
  base::Thread io_thread_;
  Core* core_ = nullptr;
};

// Slot 0 of the table: 9 while initialised; load-only: 0 the first time the
// process is set up, 6 afterwards; full: 0, or 8 when the IO thread cannot
// start (nothing of the attempt stays but the process set-up).
VyroResult VyroInitialize(const VyroInitializeOptions* options);

// Slot 43: 3 for options shorter than 8 bytes, 9 when not initialised, else
// the shut-down and 0.
VyroResult VyroShutdown(const VyroShutdownOptions* options);

}  // namespace vyro::core

#endif  // VYRO_CORE_IPC_SUPPORT_H_
