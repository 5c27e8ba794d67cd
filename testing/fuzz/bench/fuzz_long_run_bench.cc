// The long run of the fuzz targets: every target the tree builds with
// vyro_add_fuzzer runs for a large count of mutated inputs of its checked-in
// corpus, split into shards that run as processes of their own, several at
// a time. Each shard has its own seed (and so its own inputs), runs the
// corpus and then its mutation runs; a shard that crashes, exits non-zero,
// hangs on one input (the driver's watchdog) or runs past the shard time-out
// (this program ends it) is a stop. A stop is reported with the driver's
// lines (seed, run, the input written to a file) and the command that
// replays it; the other shards go on. At the end a table gives, per target,
// the inputs run, the rate of one process, the largest working set one of
// its shards reached and the stops. Exit code 0 means no stop.
//
//   fuzz_long_run_bench [options]
//     --runs=N           mutation runs per target (default 10000000)
//     --shard-runs=N     mutation runs per shard (default 250000)
//     --jobs=J           shards at a time (default: the CPUs, at most 6)
//     --seed=S           shard k of a target runs seed S * 1000000 + k
//                        (default 1)
//     --input-timeout=T  one input running longer than T s is a hang
//                        (default 10)
//     --shard-timeout=T  a shard running longer than T s is ended (default
//                        1800)
//     --targets=A,B      only these targets of the list
//     --target=NAME=DIR  this program of the tests directory with its corpus
//                        DIR (relative to the tests directory) in place of
//                        the list; may be given more than once
//     --log-dir=DIR      shard logs and stopped inputs (default:
//                        fuzz_long_run, fuzz_long_run_smoke with --smoke);
//                        relative to this program's directory; a shard
//                        that ends cleanly leaves nothing there
//     --smoke            tiny counts (the tests' run): 400 runs per target
//                        in shards of 200, two at a time
//
// The list of targets, bench/fuzz_targets.txt beside this program, is
// written when the build is configured (vyro_write_fuzz_target_list in
// tools/cmake/vyro.cmake): the tests directory relative to this one, the
// source root and the tests directory as the shell names them, and each
// target's corpus relative to the tests directory. Shards run in the tests
// directory, as the tests run the targets.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bench/bench_support.h"

namespace {

using base::bench::Stopwatch;

// The driver's exit code for a hang (testing/fuzz/fuzz_main.cc), and the one
// this program ends a shard with at its time-out.
constexpr DWORD kDriverHangExitCode = 124;
constexpr DWORD kShardTimeOutExitCode = 125;

// Shards of one target have seeds base * kSeedStride + k.
constexpr uint64_t kSeedStride = 1'000'000;

// How often the working sets of the running shards are read.
constexpr double kSampleMilliseconds = 2000;

struct Target {
  std::string name;
  std::string corpus;  // relative to the tests directory
};

struct Options {
  uint64_t runs = 10'000'000;
  uint64_t shard_runs = 250'000;
  uint64_t jobs = 0;  // 0: the CPUs, at most kMaxJobs
  uint64_t seed = 1;
  uint64_t input_timeout = 10;
  uint64_t shard_timeout = 1800;
  std::vector<std::string> only;
  std::vector<Target> targets;  // from --target, in place of the list
  std::string log_dir;
};

constexpr uint64_t kMaxJobs = 6;

// What the list beside this program says.
struct Layout {
  std::string tests_dir;      // Windows path, with a trailing separator
  std::string source_shell;   // the source root as the shell names it
  std::string tests_shell;    // the tests directory as the shell names it
  std::vector<Target> targets;
};

enum class Outcome { kClean, kCrash, kHang, kTimeOut, kExit, kNoCount, kNotStarted };

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kClean:
      return "clean";
    case Outcome::kCrash:
      return "crash";
    case Outcome::kHang:
      return "hang";
    case Outcome::kTimeOut:
      return "time-out";
    case Outcome::kExit:
      return "exit";
    case Outcome::kNoCount:
      return "no count";
    case Outcome::kNotStarted:
      return "not started";
  }
  return "?";
}

struct Shard {
  size_t target = 0;
  uint64_t seed = 0;
  uint64_t runs = 0;
  // Filled in when it ends.
  Outcome outcome = Outcome::kClean;
  DWORD exit_code = 0;
  uint64_t inputs = 0;
  double seconds = 0;
  uint64_t peak_bytes = 0;  // the largest working set seen
  std::string log_path;
  std::string dump_path;
  std::vector<std::string> report;  // the driver's report lines, or the log's tail
};

// A working set in MiB, or "-" when none was read (a shard too short to be
// sampled while it ran).
std::string Mebibytes(uint64_t bytes) {
  if (bytes == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", bytes / 1048576.0);
  return text;
}

bool ParseU64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  *out = std::strtoull(copy.c_str(), &end, 10);
  return *end == 0;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t next = text.find(separator, at);
    if (next == std::string_view::npos) next = text.size();
    parts.emplace_back(text.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name, std::string_view* out) {
      if (arg.substr(0, name.size()) != name) return false;
      *out = arg.substr(name.size());
      return true;
    };
    std::string_view v;
    bool ok = true;
    if (arg == "--smoke") {
      options->runs = 400;
      options->shard_runs = 200;
      options->jobs = 2;
      options->shard_timeout = 300;
      smoke = true;
    } else if (value("--runs=", &v)) {
      ok = ParseU64(v, &options->runs);
    } else if (value("--shard-runs=", &v)) {
      ok = ParseU64(v, &options->shard_runs) && options->shard_runs > 0;
    } else if (value("--jobs=", &v)) {
      ok = ParseU64(v, &options->jobs) && options->jobs > 0 && options->jobs <= 64;
    } else if (value("--seed=", &v)) {
      // Seed 0 would make the driver pick one of its own.
      ok = ParseU64(v, &options->seed) && options->seed > 0;
    } else if (value("--input-timeout=", &v)) {
      ok = ParseU64(v, &options->input_timeout);
    } else if (value("--shard-timeout=", &v)) {
      ok = ParseU64(v, &options->shard_timeout) && options->shard_timeout > 0;
    } else if (value("--targets=", &v)) {
      options->only = Split(v, ',');
    } else if (value("--target=", &v)) {
      const size_t equals = v.find('=');
      ok = equals != std::string_view::npos && equals > 0;
      if (ok) options->targets.push_back({std::string(v.substr(0, equals)),
                                          std::string(v.substr(equals + 1))});
    } else if (value("--log-dir=", &v)) {
      options->log_dir = std::string(v);
      ok = !v.empty();
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "fuzz_long_run: bad option %s\n", argv[i]);
      return false;
    }
  }
  // The smoke run of the tests keeps its logs apart from a long run's.
  if (options->log_dir.empty()) options->log_dir = smoke ? "fuzz_long_run_smoke" : "fuzz_long_run";
  return true;
}

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, length);
  return directory.substr(0, directory.find_last_of("\\/") + 1);
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out->append(buffer, n);
  std::fclose(f);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = Split(text, '\n');
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ReadLayout(const std::string& program_dir, Layout* layout) {
  const std::string path = program_dir + "fuzz_targets.txt";
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    std::fprintf(stderr, "fuzz_long_run: cannot read %s\n", path.c_str());
    return false;
  }
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() == 2 && fields[0] == "tests") {
      std::string tests = fields[1];
      std::replace(tests.begin(), tests.end(), '/', '\\');
      layout->tests_dir = program_dir + tests + "\\";
    } else if (fields.size() == 2 && fields[0] == "source") {
      layout->source_shell = fields[1];
    } else if (fields.size() == 2 && fields[0] == "tests-shell") {
      layout->tests_shell = fields[1];
    } else if (fields.size() == 3 && fields[0] == "target") {
      layout->targets.push_back({fields[1], fields[2]});
    } else {
      std::fprintf(stderr, "fuzz_long_run: %s: cannot read the line \"%s\"\n", path.c_str(),
                   line.c_str());
      return false;
    }
  }
  if (layout->tests_dir.empty()) {
    std::fprintf(stderr, "fuzz_long_run: %s names no tests directory\n", path.c_str());
    return false;
  }
  return true;
}

// The command, from the shell, that runs `name` in the tests directory with
// `arguments`.
std::string ShellCommand(const Layout& layout, const std::string& name,
                         const std::string& arguments) {
  return "cd " + layout.tests_shell + " && " + layout.source_shell + "/tools/wine-run " + name +
         ".exe " + arguments;
}

// What the driver printed: the count of inputs, and its report of a stop.
void ReadShardLog(Shard* shard) {
  std::string text;
  if (!ReadWholeFile(shard->log_path, &text)) return;
  const std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) {
    // "fuzz: <count> inputs ran", the driver's last line.
    constexpr std::string_view kHead = "fuzz: ";
    constexpr std::string_view kTail = " inputs ran";
    const std::string_view view = line;
    if (view.size() > kHead.size() + kTail.size() && view.substr(0, kHead.size()) == kHead &&
        view.substr(view.size() - kTail.size()) == kTail) {
      ParseU64(view.substr(kHead.size(), view.size() - kHead.size() - kTail.size()),
               &shard->inputs);
    }
    if (line.rfind("fuzz: crash", 0) == 0 || line.rfind("fuzz: hang", 0) == 0 ||
        line.rfind("fuzz: input (", 0) == 0) {
      shard->report.push_back(line);
    }
  }
  // Nothing the driver said about the stop (a failed check of the library,
  // a start-up failure): the log's last lines say more.
  if (shard->report.empty() && shard->outcome != Outcome::kClean) {
    const size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
    for (size_t i = from; i < lines.size(); ++i) shard->report.push_back(lines[i]);
  }
}

// The command that replays a stop: the run the driver named, or the whole
// shard when it named none.
std::string ReplayCommand(const Layout& layout, const Target& target, const Shard& shard,
                          uint64_t input_timeout) {
  for (const std::string& line : shard.report) {
    size_t at = line.find("replay with ");
    if (at != std::string::npos) {
      return ShellCommand(layout, target.name,
                          line.substr(at + 12) + " --dump-input=" + target.name +
                              "-input.bin " + target.corpus);
    }
    at = line.find(" on corpus file ");
    if (at != std::string::npos) {
      return ShellCommand(layout, target.name, line.substr(at + 16));
    }
  }
  return ShellCommand(layout, target.name,
                      "--seed=" + std::to_string(shard.seed) + " --runs=" +
                          std::to_string(shard.runs) + " --timeout=" +
                          std::to_string(input_timeout) + " " + target.corpus);
}

class Runner {
 public:
  Runner(const Options& options, const Layout& layout, std::vector<Target> targets,
         std::string log_dir)
      : options_(options), layout_(layout), targets_(std::move(targets)),
        log_dir_(std::move(log_dir)) {
    // Round robin over the targets, so that every target moves on from the
    // start and a stop in any of them shows early.
    const uint64_t per_target = (options.runs + options.shard_runs - 1) / options.shard_runs;
    const uint64_t count = per_target == 0 ? 1 : per_target;
    for (uint64_t k = 0; k < count; ++k) {
      for (size_t t = 0; t < targets_.size(); ++t) {
        Shard shard;
        shard.target = t;
        shard.seed = options.seed * kSeedStride + k;
        const uint64_t done = k * options.shard_runs;
        shard.runs = std::min(options.shard_runs, options.runs - std::min(options.runs, done));
        shard.log_path = log_dir_ + targets_[t].name + "-seed" + std::to_string(shard.seed) + ".log";
        shard.dump_path =
            log_dir_ + targets_[t].name + "-seed" + std::to_string(shard.seed) + "-input.bin";
        shards_.push_back(shard);
      }
    }
  }

  size_t shards_per_target() const { return shards_.size() / targets_.size(); }

  // Runs every shard, `jobs` at a time.
  void Run(uint64_t jobs) {
    size_t next = 0;
    while (next < shards_.size() || !running_.empty()) {
      while (next < shards_.size() && running_.size() < jobs) Start(next++);
      if (running_.empty()) continue;
      std::vector<HANDLE> handles;
      for (const Running& r : running_) handles.push_back(r.process);
      // Wake for the first shard to end, at the next time-out, or to look
      // at the shards' memory.
      double soonest = kSampleMilliseconds * 1e6;
      for (const Running& r : running_) {
        soonest = std::min(soonest, options_.shard_timeout * 1e9 - r.clock.ElapsedNanoseconds());
      }
      const DWORD wait_ms =
          soonest <= 0 ? 0 : static_cast<DWORD>(std::min(soonest / 1e6 + 1, 3600e3));
      const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, wait_ms);
      if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + handles.size()) {
        Finish(woke - WAIT_OBJECT_0, /*timed_out=*/false);
        continue;
      }
      for (const Running& r : running_) SampleMemory(r);
      for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i].clock.ElapsedNanoseconds() >= options_.shard_timeout * 1e9) {
          ::TerminateProcess(running_[i].process, kShardTimeOutExitCode);
          ::WaitForSingleObject(running_[i].process, INFINITE);
          Finish(i, /*timed_out=*/true);
          break;
        }
      }
    }
  }

  // The table of the targets, then every stop with its replay command.
  // Returns the count of stops.
  size_t Report(double wall_seconds) const {
    std::printf("\n%-36s %7s %12s %10s %12s %9s  %s\n", "target", "shards", "inputs",
                "process s", "inputs/s", "peak MiB", "stops");
    uint64_t all_inputs = 0;
    size_t all_stops = 0;
    for (size_t t = 0; t < targets_.size(); ++t) {
      uint64_t inputs = 0;
      double seconds = 0;
      size_t count = 0;
      uint64_t peak = 0;
      std::string stops;
      for (const Shard& shard : shards_) {
        if (shard.target != t) continue;
        ++count;
        inputs += shard.inputs;
        seconds += shard.seconds;
        peak = std::max(peak, shard.peak_bytes);
        if (shard.outcome != Outcome::kClean) {
          if (!stops.empty()) stops += ", ";
          stops += OutcomeName(shard.outcome);
        }
      }
      all_inputs += inputs;
      std::printf("%-36s %7zu %12llu %10.1f %12.0f %9s  %s\n", targets_[t].name.c_str(), count,
                  static_cast<unsigned long long>(inputs), seconds,
                  seconds > 0 ? inputs / seconds : 0.0, Mebibytes(peak).c_str(),
                  stops.empty() ? "none" : stops.c_str());
    }
    std::printf("%-36s %7zu %12llu %10.1f %12.0f %9s  (all processes, over %.1f s)\n", "total",
                shards_.size(), static_cast<unsigned long long>(all_inputs), wall_seconds,
                wall_seconds > 0 ? all_inputs / wall_seconds : 0.0, "", wall_seconds);
    for (const Shard& shard : shards_) {
      if (shard.outcome == Outcome::kClean) continue;
      ++all_stops;
      const Target& target = targets_[shard.target];
      std::printf("\nstop: %s seed %llu: %s (exit code 0x%08lX) after %.1f s; log %s\n",
                  target.name.c_str(), static_cast<unsigned long long>(shard.seed),
                  OutcomeName(shard.outcome), shard.exit_code, shard.seconds,
                  shard.log_path.c_str());
      for (const std::string& line : shard.report) std::printf("  | %s\n", line.c_str());
      std::printf("  replay: %s\n",
                  ReplayCommand(layout_, target, shard, options_.input_timeout).c_str());
    }
    std::fflush(stdout);
    return all_stops;
  }

 private:
  struct Running {
    size_t shard;
    HANDLE process;
    Stopwatch clock;
  };

  // The shard's largest working set so far: a target that leaks on some
  // inputs grows with the count it runs.
  void SampleMemory(const Running& running) {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    if (::K32GetProcessMemoryInfo(running.process, &counters, sizeof(counters))) {
      Shard& shard = shards_[running.shard];
      shard.peak_bytes = std::max<uint64_t>(shard.peak_bytes, counters.PeakWorkingSetSize);
    }
  }

  void Start(size_t index) {
    Shard& shard = shards_[index];
    const Target& target = targets_[shard.target];
    const std::string program = layout_.tests_dir + target.name + ".exe";
    std::string command = "\"" + program + "\" --seed=" + std::to_string(shard.seed) +
                          " --runs=" + std::to_string(shard.runs) +
                          " --timeout=" + std::to_string(options_.input_timeout) +
                          " \"--dump-input=" + shard.dump_path + "\" \"" + target.corpus + "\"";
    // The log is inherited as the child's output and error; the copy made
    // inheritable lives only across the start, so that no later child holds
    // another shard's log open.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE log = ::CreateFileA(shard.log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD log_error = ::GetLastError();
    HANDLE input = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = log;
    startup.hStdError = log;
    PROCESS_INFORMATION info = {};
    const char* failed = nullptr;
    if (log == INVALID_HANDLE_VALUE) {
      failed = "cannot create the log ";
    } else if (!::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                 BELOW_NORMAL_PRIORITY_CLASS, nullptr, layout_.tests_dir.c_str(),
                                 &startup, &info)) {
      failed = "cannot start ";
    }
    const DWORD error = log == INVALID_HANDLE_VALUE ? log_error : ::GetLastError();
    if (log != INVALID_HANDLE_VALUE) ::CloseHandle(log);
    if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
    if (failed) {
      shard.outcome = Outcome::kNotStarted;
      shard.exit_code = error;
      shard.report.push_back(failed + (log == INVALID_HANDLE_VALUE ? shard.log_path : program));
      ++finished_;
      PrintProgress(shard);
      return;
    }
    ::CloseHandle(info.hThread);
    running_.push_back({index, info.hProcess, Stopwatch()});
  }

  void Finish(size_t slot, bool timed_out) {
    Running running = running_[slot];
    SampleMemory(running);
    running_.erase(running_.begin() + static_cast<ptrdiff_t>(slot));
    Shard& shard = shards_[running.shard];
    shard.seconds = running.clock.ElapsedNanoseconds() / 1e9;
    ::GetExitCodeProcess(running.process, &shard.exit_code);
    ::CloseHandle(running.process);
    if (timed_out) {
      shard.outcome = Outcome::kTimeOut;
    } else if (shard.exit_code == kDriverHangExitCode) {
      shard.outcome = Outcome::kHang;
    } else if (shard.exit_code >= 0xC0000000u || shard.exit_code == 3) {
      // An exception's code, or the driver's code for an abort.
      shard.outcome = Outcome::kCrash;
    } else if (shard.exit_code != 0) {
      shard.outcome = Outcome::kExit;
    }
    ReadShardLog(&shard);
    if (shard.outcome == Outcome::kClean && shard.inputs < shard.runs) {
      shard.outcome = Outcome::kNoCount;
    }
    if (shard.outcome == Outcome::kClean) {
      ::DeleteFileA(shard.log_path.c_str());
      ::DeleteFileA(shard.dump_path.c_str());
    }
    ++finished_;
    PrintProgress(shard);
  }

  void PrintProgress(const Shard& shard) const {
    const Target& target = targets_[shard.target];
    if (shard.outcome == Outcome::kClean) {
      std::printf("[%4zu/%zu] %s seed %llu: %llu inputs in %.1f s, %.0f/s, peak %s MiB\n",
                  finished_, shards_.size(), target.name.c_str(),
                  static_cast<unsigned long long>(shard.seed),
                  static_cast<unsigned long long>(shard.inputs), shard.seconds,
                  shard.seconds > 0 ? shard.inputs / shard.seconds : 0.0,
                  Mebibytes(shard.peak_bytes).c_str());
    } else {
      std::printf("[%4zu/%zu] %s seed %llu: STOP %s (exit code 0x%08lX) after %.1f s\n",
                  finished_, shards_.size(), target.name.c_str(),
                  static_cast<unsigned long long>(shard.seed), OutcomeName(shard.outcome),
                  shard.exit_code, shard.seconds);
      for (const std::string& line : shard.report) std::printf("  | %s\n", line.c_str());
    }
    std::fflush(stdout);
  }

  const Options& options_;
  const Layout& layout_;
  const std::vector<Target> targets_;
  const std::string log_dir_;
  std::vector<Shard> shards_;
  std::vector<Running> running_;
  size_t finished_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  const std::string program_dir = ProgramDirectory();
  Layout layout;
  if (!ReadLayout(program_dir, &layout)) return 2;

  std::vector<Target> targets = options.targets.empty() ? layout.targets : options.targets;
  if (!options.only.empty()) {
    std::vector<Target> chosen;
    for (const std::string& name : options.only) {
      auto found = std::find_if(targets.begin(), targets.end(),
                                [&](const Target& t) { return t.name == name; });
      if (found == targets.end()) {
        std::fprintf(stderr, "fuzz_long_run: no target %s\n", name.c_str());
        return 2;
      }
      chosen.push_back(*found);
    }
    targets = chosen;
  }
  if (targets.empty()) {
    std::fprintf(stderr, "fuzz_long_run: no targets\n");
    return 2;
  }
  if (options.runs / options.shard_runs >= kSeedStride) {
    std::fprintf(stderr, "fuzz_long_run: more than %llu shards per target\n",
                 static_cast<unsigned long long>(kSeedStride));
    return 2;
  }
  uint64_t jobs = options.jobs;
  if (jobs == 0) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    jobs = std::min<uint64_t>(kMaxJobs, std::max<DWORD>(1, info.dwNumberOfProcessors));
  }
  // A relative log directory is beside this program.
  std::string log_dir = options.log_dir;
  if (log_dir.find(':') == std::string::npos && log_dir[0] != '\\' && log_dir[0] != '/') {
    log_dir = program_dir + log_dir;
  }
  if (log_dir.back() != '\\' && log_dir.back() != '/') log_dir += '\\';
  ::CreateDirectoryA(log_dir.c_str(), nullptr);

  Runner runner(options, layout, targets, log_dir);
  std::printf("fuzz long run: %zu targets, %llu mutation runs each (after the corpus) in %zu "
              "shards of at most %llu, %llu at a time; shard k runs seed %llu + k; input "
              "time-out %llu s, shard time-out %llu s; logs of stops in %s\n",
              targets.size(), static_cast<unsigned long long>(options.runs),
              runner.shards_per_target(), static_cast<unsigned long long>(options.shard_runs),
              static_cast<unsigned long long>(jobs),
              static_cast<unsigned long long>(options.seed * kSeedStride),
              static_cast<unsigned long long>(options.input_timeout),
              static_cast<unsigned long long>(options.shard_timeout), log_dir.c_str());
  std::fflush(stdout);
  Stopwatch wall;
  runner.Run(jobs);
  const size_t stops = runner.Report(wall.ElapsedNanoseconds() / 1e9);
  std::printf("\n%zu stops\n", stops);
  return stops == 0 ? 0 : 1;
}
