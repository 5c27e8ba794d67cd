// The driver of every fuzz target: a main that links against one target's
// LLVMFuzzerTestOneInput, replays the files of the corpus directories (or
// single files) named on its command line, then runs a bounded number of
// seeded mutations of them.
//
//   <target>.exe [options] <corpus dir or file>...
//     --runs=N          mutation runs after the corpus (default 1000)
//     --seed=S          seed of the mutations (default 1; 0 picks one from
//                       the clock and prints it)
//     --max-len=L       longest input a mutation makes (default 4096)
//     --run-index=I     replay: run mutation I of the seed only
//     --dump-input=P    write the input that crashed or hung (or, with
//                       --run-index, the input of run I before it runs) to
//                       file P
//     --timeout=T       an input that runs longer than T seconds is a hang
//                       (default 60; 0 turns the watchdog off)
//
// Mutation run I is derived from the seed and I alone (and the corpus), so
// that a crash at run I of seed S is replayed with --seed=S --run-index=I.
// On a crash the driver prints the seed and the run (or the corpus file) and
// ends the process with the exception's code; on a hang (one input running
// past the time-out) it prints the same and exits with kHangExitCode;
// otherwise it prints how many inputs ran and exits 0.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// SplitMix64: small, fast and good enough to drive mutations.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

using Bytes = std::vector<uint8_t>;

struct Options {
  uint64_t runs = 1000;
  uint64_t seed = 1;
  size_t max_len = 4096;
  bool replay_one = false;
  uint64_t run_index = 0;
  std::string dump_path;
  uint64_t timeout_seconds = 60;
  std::vector<std::string> inputs;
};

// The exit code of a hang, beside the exception codes of crashes.
constexpr UINT kHangExitCode = 124;

// What is running now, for the crash report.
struct Current {
  const Options* options = nullptr;
  const Bytes* input = nullptr;
  const char* corpus_file = nullptr;  // set while a corpus file runs
  uint64_t run = 0;                   // mutation run otherwise
} g_current;

// Bumped (after g_current is set) each time an input starts, so that the
// watchdog sees whether the target is still on the same one.
std::atomic<uint64_t> g_inputs_started{0};

// Only one report, whether a crash or the watchdog comes first.
std::atomic<bool> g_reporting{false};

bool ReadFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
    out->insert(out->end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The files of a directory, sorted by name so that the corpus order (and so
// every mutation that picks from it) does not depend on the file system.
bool ListDirectory(const std::string& dir, std::vector<std::string>* files) {
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  std::vector<std::string> names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) files->push_back(dir + "\\" + name);
  return true;
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Prints what was running (`what` is "crash 0x..." or "hang ..."), writes
// its input when asked, and ends the process with `exit_code`.
[[noreturn]] void ReportAndExit(const char* what, UINT exit_code) {
  if (g_reporting.exchange(true)) {
    // The other report ends the process.
    for (;;) ::Sleep(INFINITE);
  }
  const Options* options = g_current.options;
  if (g_current.corpus_file) {
    std::fprintf(stderr, "fuzz: %s on corpus file %s\n", what, g_current.corpus_file);
  } else if (options) {
    std::fprintf(stderr,
                 "fuzz: %s in mutation run %llu of seed %llu; replay with "
                 "--seed=%llu --run-index=%llu\n",
                 what, static_cast<unsigned long long>(g_current.run),
                 static_cast<unsigned long long>(options->seed),
                 static_cast<unsigned long long>(options->seed),
                 static_cast<unsigned long long>(g_current.run));
  }
  if (options && g_current.input && !options->dump_path.empty()) {
    if (WriteFile(options->dump_path, *g_current.input))
      std::fprintf(stderr, "fuzz: input (%zu bytes) written to %s\n", g_current.input->size(),
                   options->dump_path.c_str());
  }
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), exit_code);
  for (;;) ::Sleep(INFINITE);
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  unsigned long code = info ? info->ExceptionRecord->ExceptionCode : 0;
  char what[32];
  std::snprintf(what, sizeof(what), "crash 0x%08lX", code);
  ReportAndExit(what, code ? static_cast<UINT>(code) : 3);
}

// Watches for one input that runs past the time-out. It samples the count
// of started inputs once a second, so the loop of inputs pays one atomic
// increment per input and no clock read. An input counts as hung once the count
// has stood still for the time-out (up to a second more).
DWORD WINAPI WatchForHangs(void* parameter) {
  const uint64_t timeout_seconds = static_cast<const Options*>(parameter)->timeout_seconds;
  uint64_t last = g_inputs_started.load(std::memory_order_acquire);
  uint64_t still = 0;
  for (;;) {
    ::Sleep(1000);
    const uint64_t now = g_inputs_started.load(std::memory_order_acquire);
    if (now != last) {
      last = now;
      still = 0;
      continue;
    }
    if (now != 0 && ++still >= timeout_seconds) {
      char what[64];
      std::snprintf(what, sizeof(what), "hang (one input ran over %llu s)",
                    static_cast<unsigned long long>(timeout_seconds));
      ReportAndExit(what, kHangExitCode);
    }
  }
}

// abort() ends the process through SIGABRT, not through an exception.
void ReportAbort(int) { ReportCrash(nullptr); }

// Values that tend to sit on the boundaries of length and count checks.
constexpr uint64_t kInteresting[] = {0,          1,          2,          7,          8,
                                     16,         0x7F,       0x80,       0xFF,       0x100,
                                     0x7FFF,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                     0xFFFFFFFF, ~0ull >> 1, ~0ull};

void Mutate(Prng& rng, const std::vector<Bytes>& corpus, size_t max_len, Bytes* data) {
  size_t rounds = 1 + rng.Below(4);
  for (size_t r = 0; r < rounds; ++r) {
    switch (rng.Below(9)) {
      case 0:  // flip one bit
        if (!data->empty()) (*data)[rng.Below(data->size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
        break;
      case 1:  // set one byte
        if (!data->empty()) (*data)[rng.Below(data->size())] = static_cast<uint8_t>(rng.Next());
        break;
      case 2: {  // insert random bytes
        size_t at = rng.Below(data->size() + 1);
        size_t n = 1 + rng.Below(rng.OneIn(4) ? 256 : 8);
        Bytes insert(n);
        for (uint8_t& b : insert) b = static_cast<uint8_t>(rng.Next());
        data->insert(data->begin() + static_cast<ptrdiff_t>(at), insert.begin(), insert.end());
        break;
      }
      case 3: {  // erase a range
        if (data->empty()) break;
        size_t at = rng.Below(data->size());
        size_t n = 1 + rng.Below(data->size() - at);
        data->erase(data->begin() + static_cast<ptrdiff_t>(at),
                    data->begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 4:  // truncate
        data->resize(rng.Below(data->size() + 1));
        break;
      case 5: {  // splice: our head, another entry's tail
        if (corpus.empty()) break;
        const Bytes& other = corpus[rng.Below(corpus.size())];
        size_t head = rng.Below(data->size() + 1);
        size_t tail = rng.Below(other.size() + 1);
        data->resize(head);
        data->insert(data->end(), other.begin() + static_cast<ptrdiff_t>(tail), other.end());
        break;
      }
      case 6: {  // a fresh buffer of random length
        data->resize(rng.Below(rng.OneIn(2) ? 64 : 1024));
        for (uint8_t& b : *data) b = static_cast<uint8_t>(rng.Next());
        break;
      }
      case 7: {  // an interesting little-endian value of 1, 2, 4 or 8 bytes
        size_t width = size_t{1} << rng.Below(4);
        if (data->size() < width) break;
        size_t at = rng.Below(data->size() - width + 1);
        uint64_t value = kInteresting[rng.Below(sizeof(kInteresting) / sizeof(kInteresting[0]))];
        if (rng.OneIn(4)) value += rng.Below(3) - 1;  // one either side
        for (size_t i = 0; i < width; ++i) (*data)[at + i] = static_cast<uint8_t>(value >> (8 * i));
        break;
      }
      case 8: {  // copy a range over another place
        if (data->size() < 2) break;
        size_t from = rng.Below(data->size());
        size_t to = rng.Below(data->size());
        size_t n = 1 + rng.Below(data->size() - std::max(from, to));
        std::memmove(data->data() + to, data->data() + from, n);
        break;
      }
    }
  }
  if (data->size() > max_len) data->resize(max_len);
}

// The input of mutation run `run`: a mutated corpus entry (or a mutated
// empty input without a corpus).
Bytes MakeInput(const Options& options, const std::vector<Bytes>& corpus, uint64_t run) {
  Prng rng(options.seed * 0x2545F4914F6CDD1Dull + run * 0x9E3779B97F4A7C15ull + 1);
  Bytes data;
  if (!corpus.empty()) data = corpus[rng.Below(corpus.size())];
  Mutate(rng, corpus, options.max_len, &data);
  return data;
}

bool ParseU64(const char* text, uint64_t* out) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (!*text || *end) return false;
  *out = value;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value_of = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    uint64_t number = 0;
    if (const char* v = value_of("--runs=")) {
      if (!ParseU64(v, &options->runs)) return false;
    } else if (const char* v = value_of("--seed=")) {
      if (!ParseU64(v, &options->seed)) return false;
    } else if (const char* v = value_of("--max-len=")) {
      if (!ParseU64(v, &number)) return false;
      options->max_len = static_cast<size_t>(number);
    } else if (const char* v = value_of("--run-index=")) {
      if (!ParseU64(v, &options->run_index)) return false;
      options->replay_one = true;
    } else if (const char* v = value_of("--dump-input=")) {
      options->dump_path = v;
    } else if (const char* v = value_of("--timeout=")) {
      if (!ParseU64(v, &options->timeout_seconds)) return false;
    } else if (arg.compare(0, 2, "--") == 0) {
      return false;
    } else {
      options->inputs.push_back(arg);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--runs=N] [--seed=S] [--max-len=L] [--run-index=I] "
                 "[--dump-input=PATH] [--timeout=T] <corpus dir or file>...\n",
                 argv[0]);
    return 2;
  }
  if (options.seed == 0) options.seed = ::GetTickCount64() | 1;
  g_current.options = &options;
  ::SetUnhandledExceptionFilter(&ReportCrash);
  std::signal(SIGABRT, &ReportAbort);
  if (options.timeout_seconds != 0) {
    HANDLE watchdog = ::CreateThread(nullptr, 0, &WatchForHangs, &options, 0, nullptr);
    if (!watchdog) {
      std::fprintf(stderr, "fuzz: cannot start the watchdog: %lu\n", ::GetLastError());
      return 2;
    }
    ::CloseHandle(watchdog);
  }

  std::vector<std::string> files;
  for (const std::string& input : options.inputs) {
    if (IsDirectory(input)) {
      if (!ListDirectory(input, &files)) {
        std::fprintf(stderr, "fuzz: cannot list %s\n", input.c_str());
        return 2;
      }
    } else {
      files.push_back(input);
    }
  }
  std::vector<Bytes> corpus(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!ReadFile(files[i], &corpus[i])) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", files[i].c_str());
      return 2;
    }
  }

  if (options.replay_one) {
    Bytes data = MakeInput(options, corpus, options.run_index);
    if (!options.dump_path.empty()) WriteFile(options.dump_path, data);
    g_current.input = &data;
    g_current.run = options.run_index;
    g_inputs_started.fetch_add(1, std::memory_order_release);
    std::printf("fuzz: seed %llu, replaying run %llu (%zu bytes)\n",
                static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.run_index), data.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    std::printf("fuzz: 1 input ran\n");
    return 0;
  }

  std::printf("fuzz: seed %llu, %zu corpus files, %llu mutation runs\n",
              static_cast<unsigned long long>(options.seed), corpus.size(),
              static_cast<unsigned long long>(options.runs));
  std::fflush(stdout);
  uint64_t count = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    g_current.corpus_file = files[i].c_str();
    g_current.input = &corpus[i];
    g_inputs_started.fetch_add(1, std::memory_order_release);
    LLVMFuzzerTestOneInput(corpus[i].data(), corpus[i].size());
    ++count;
  }
  g_current.corpus_file = nullptr;
  for (uint64_t run = 0; run < options.runs; ++run) {
    Bytes data = MakeInput(options, corpus, run);
    g_current.input = &data;
    g_current.run = run;
    g_inputs_started.fetch_add(1, std::memory_order_release);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    g_current.input = nullptr;
    ++count;
  }
  std::printf("fuzz: %llu inputs ran\n", static_cast<unsigned long long>(count));
  return 0;
}
