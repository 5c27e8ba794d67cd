#include "vyro/core/ipc_support.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/feature_list.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/metrics/trial_registry.h"
#include "base/synchronization/waitable_event.h"
#include "vyro/core/base_services.h"
#include "vyro/core/configuration.h"
#include "vyro/core/core.h"

namespace vyro::core {
namespace {

constexpr char kIOThreadName[] = "Vyro IPC";

// Owned here; both only ever touched by the initialising thread.
constinit IpcSupport* g_ipc_support = nullptr;
constinit base::TrialRegistry* g_trial_registry = nullptr;
constinit bool g_base_set_up = false;

// The process set-up, once: the command line from the system, logging to
// the debugger output and standard error with every prefix item, a fresh
// field-trial registry and the feature list from the process's switches.
void SetUpProcess(uint32_t argc, const char* const* argv) {
  base::CommandLine::InitCurrent(static_cast<int>(argc), argv);

  InitLogging(base::LOG_TO_DEBUGGER_OUTPUT | base::LOG_TO_STANDARD_ERROR,
              /*keep_existing_log_file=*/true);
  base::SetLogPrefixItems(true, true, true, true);

  delete g_trial_registry;
  g_trial_registry = new base::TrialRegistry;

  const base::CommandLine* command_line = base::CommandLine::Current();
  const std::string disable = command_line->GetSwitchValueAscii("disable-features");
  const std::string enable = command_line->GetSwitchValueAscii("enable-features");
  base::FeatureList::InitFromSwitches(enable, disable);
}

void SignalEvent(base::WaitableEvent* event) { event->Signal(); }

}  // namespace

IpcSupport::IpcSupport() : io_thread_(kIOThreadName) {}

IpcSupport::~IpcSupport() {
  if (core_) {
    base::WaitableEvent may_shut_down(base::WaitableEventResetPolicy::kManual,
                                      base::WaitableEventInitialState::kNotSignaled);
    core_->RequestShutdown(base::BindOnce(&SignalEvent, &may_shut_down));
    may_shut_down.Wait();
  }
  // Then the members go: the thread (its loop quits when idle and is joined;
  // its destruction observers drop every peer), then the at-exit manager.
}

bool IpcSupport::StartIOThread() {
  return io_thread_.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0));
}

VyroResult VyroInitialize(const VyroInitializeOptions* options) {
  if (g_ipc_support) return kVyroResultFailedPrecondition;

  uint32_t flags = 0;
  uint32_t argc = 0;
  const char* const* argv = nullptr;
  if (options) {
    // A record too short to hold its flags gives none: nothing is read past
    // what the host supplied.
    if (options->struct_size >= offsetof(VyroInitializeOptions, flags) + sizeof(uint32_t)) {
      flags = options->flags;
    }
    if (options->struct_size >= sizeof(VyroInitializeOptions)) {
      argc = options->argc;
      argv = options->argv;
    }
  }

  const bool set_up_now = !g_base_set_up;
  if (set_up_now) {
    g_base_set_up = true;
    SetUpProcess(argc, argv);
  }
  if (flags & kVyroInitializeFlagLoadOnly) {
    return set_up_now ? kVyroResultOk : kVyroResultAlreadyExists;
  }

  // The IO thread first: when it cannot start, nothing else of this
  // initialisation has happened, and dropping the support undoes it.
  auto ipc_support = std::make_unique<IpcSupport>();
  if (!ipc_support->StartIOThread()) {
    LOG(ERROR) << "The IO thread could not be started";
    return kVyroResultResourceExhausted;
  }

  VyroConfiguration configuration;
  configuration.is_broker_process = (flags & kVyroInitializeFlagBrokerProcess) ? 1 : 0;
  configuration.reserved = 0;
  configuration.force_direct_shared_memory =
      (flags & kVyroInitializeFlagForceDirectSharedMemory) ? 1 : 0;
  configuration.max_mapping_count = 1000000;
  configuration.max_message_num_bytes_before_report = 268435456;
  configuration.max_shared_memory_num_bytes = 1073741824;
  configuration.capability = 0;
  SetConfiguration(configuration);

  Core* core = CreateCore();
  core->SetIOTaskRunner(ipc_support->io_thread().task_runner());
  ipc_support->AttachCore(core);
  g_ipc_support = ipc_support.release();
  return kVyroResultOk;
}

VyroResult VyroShutdown(const VyroShutdownOptions* options) {
  if (options && options->struct_size < sizeof(VyroShutdownOptions)) {
    return kVyroResultInvalidArgument;
  }
  if (!g_ipc_support) return kVyroResultFailedPrecondition;
  IpcSupport* ipc_support = g_ipc_support;
  g_ipc_support = nullptr;
  delete ipc_support;
  return kVyroResultOk;
}

}  // namespace vyro::core
