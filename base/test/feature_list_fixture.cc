// Installs the process's feature list the way the library entry does and
// reports what it sees. The first argument picks the run:
//
//   switches  makes a trial registry, installs the list from the
//             "enable-features" and "disable-features" switches and prints
//               init=<0|1>
//               trial <name>=<missing|inactive|active> <group>  (each name of
//                 "--trials=", before and after the features are read)
//               <feature>=<0|1>       (the features below, in order)
//               param <trial>.<group> <key>=<value>  (for "--params=T.G")
//               again=<0|1>           (a second InitFromSwitches)
//   early     reads a feature, then installs a list: the process stops.
//   notreached  installs the list from the switches, then reports a path
//             that must never run, printing "continued" if that returns.
//   random    installs the list from the switches, draws random bytes and
//             prints whether bcryptprimitives.dll was loaded.
//
// Crash keys that are set are echoed as "crash key <name>=<value>".
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/check.h"
#include "base/command_line.h"
#include "base/debug/crash_keys.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/logging.h"
#include "base/metrics/trial.h"
#include "base/metrics/trial_param_table.h"
#include "base/metrics/trial_registry.h"
#include "base/rand_util.h"
#include "base/strings/string_split.h"

namespace {

constinit base::Feature kAlpha = {"Alpha", 0, 0};
constinit base::Feature kBeta = {"Beta", 1, 0};
constinit base::Feature kGamma = {"Gamma", 0, 0};
constinit base::Feature kDelta = {"Delta", 1, 0};

const base::Feature* const kFeatures[] = {
    &kAlpha, &kBeta, &kGamma, &kDelta, &base::kNotReachedIsFatal, &base::kUseBoringSSLForRandBytes,
};

class EchoingCrashKeyStore final : public base::CrashKeyStore {
 public:
  base::CrashKey* Allocate(const char* name, size_t /*max_value_size*/) override {
    return reinterpret_cast<base::CrashKey*>(const_cast<char*>(name));
  }
  void Set(base::CrashKey* key, std::string_view value) override {
    std::fprintf(stderr, "crash key %s=%.*s\n", reinterpret_cast<const char*>(key),
                 static_cast<int>(value.size()), value.data());
    std::fflush(stderr);
  }
  void Clear(base::CrashKey* /*key*/) override {}
};

std::string Switch(const char* name) {
  return base::CommandLine::Current()->GetSwitchValueAscii(name);
}

bool InstallFromSwitches() {
  return base::FeatureList::InitFromSwitches(Switch("enable-features"),
                                             Switch("disable-features"));
}

void PrintTrials() {
  for (std::string_view name :
       base::SplitTextViews(Switch("trials"), ",", base::SplitTrimWhitespace,
                            base::SplitNonEmptyPieces)) {
    const base::Trial* trial = base::TrialRegistry::Find(name);
    const char* state = trial == nullptr                        ? "missing"
                        : base::TrialRegistry::IsActive(name) ? "active"
                                                                : "inactive";
    std::printf("trial %.*s=%s %s\n", static_cast<int>(name.size()), name.data(), state,
                trial == nullptr ? "" : trial->group_name().c_str());
  }
}

void PrintParams() {
  const std::string pair = Switch("params");
  const size_t dot = pair.find('.');
  if (dot == std::string::npos) return;
  base::TrialParamTable::Params params;
  base::TrialParamTable::Instance().Lookup(pair.substr(0, dot), pair.substr(dot + 1), &params);
  for (const auto& [key, value] : params) {
    std::printf("param %s %s=%s\n", pair.c_str(), key.c_str(), value.c_str());
  }
}

int RunSwitches() {
  std::printf("init=%d\n", InstallFromSwitches());
  PrintTrials();
  for (const base::Feature* feature : kFeatures) {
    std::printf("%s=%d\n", feature->name, base::FeatureList::IsFeatureEnabled(*feature));
  }
  PrintTrials();
  PrintParams();
  std::printf("again=%d\n", base::FeatureList::InitFromSwitches("Alpha", ""));
  std::printf("Alpha=%d\n", base::FeatureList::IsFeatureEnabled(kAlpha));
  return 0;
}

int RunEarly() {
  std::printf("read=%d\n", base::FeatureList::IsFeatureEnabled(kGamma));
  std::fflush(stdout);
  InstallFromSwitches();
  std::printf("not stopped\n");
  return 0;
}

int RunNotReached() {
  InstallFromSwitches();
  std::printf("installed\n");
  std::fflush(stdout);
  base::TriggerNotReached();
  std::printf("continued\n");
  return 0;
}

int RunRandom() {
  InstallFromSwitches();
  unsigned char bytes[16] = {};
  base::FillRandomBytes(bytes, sizeof(bytes));
  std::printf("bcryptprimitives loaded: %s\n",
              ::GetModuleHandleW(L"bcryptprimitives.dll") ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static EchoingCrashKeyStore store;
  base::SetCrashKeyStoreForTesting(&store);
  base::CommandLine::InitCurrent();
  base::LogSettings settings;
  settings.destinations = base::LOG_TO_STANDARD_ERROR;
  base::BaseInitLoggingImpl_built_with_NDEBUG(settings);
  static base::TrialRegistry* const registry = new base::TrialRegistry;
  (void)registry;

  const char* mode = argc > 1 ? argv[1] : "";
  int result = 2;
  if (std::strcmp(mode, "switches") == 0) result = RunSwitches();
  if (std::strcmp(mode, "early") == 0) result = RunEarly();
  if (std::strcmp(mode, "notreached") == 0) result = RunNotReached();
  if (std::strcmp(mode, "random") == 0) result = RunRandom();
  std::fflush(stdout);
  return result;
}
