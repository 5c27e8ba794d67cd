#include "base/allocator/starscan/pcscan.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator/address_pool_manager.h"
#include "base/allocator/allocator_base/allocator_clock.h"
#include "base/allocator/allocator_root.h"
#include "base/allocator/cpu_feature_record.h"
#include "base/allocator/slot_span.h"
#include "base/allocator/stack_top_registry.h"
#include "base/allocator/starscan/pcscan_task.h"
#include "base/allocator/starscan/scan_loop.h"
#include "base/allocator/starscan/stats_collector.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// A root in quarantine mode 2, of the test's own and never destroyed.
AllocatorRoot* NewScanningRoot(bool scannable = true) {
  AllocatorRootOptions options;
  options.quarantine_mode_request = 1;
  void* storage = ::VirtualAlloc(nullptr, sizeof(AllocatorRoot), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
  AllocatorRoot* root = new (storage) AllocatorRoot(options);
  root->EnableScanQuarantine(scannable);
  return root;
}

bool IsCommitted(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (!::VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info))) return false;
  return info.State == MEM_COMMIT;
}

struct TraceEvent {
  size_t phase;
  uint32_t thread_id;
  int64_t begin;
  int64_t end;
};

class FakeStatsReporter : public StatsReporter {
 public:
  void ReportMutatorTraceEvent(size_t phase, uint32_t id, int64_t begin, int64_t end) override {
    mutator_events.push_back({phase, id, begin, end});
  }
  void ReportScannerTraceEvent(size_t phase, uint32_t id, int64_t begin, int64_t end) override {
    scanner_events.push_back({phase, id, begin, end});
  }
  void ReportSurvivedQuarantineSize(uint64_t bytes) override {
    survived_sizes.push_back(bytes);
    card_table_committed.push_back(IsCommitted(g_regular_pool_base));
  }
  void ReportSurvivedQuarantinePercent(double rate) override {
    rates.push_back(rate);
    if (reported) ::SetEvent(reported);
  }
  void ReportHistogram(const char* name, int64_t microseconds) override {
    histograms.emplace_back(name, microseconds);
  }

  std::vector<TraceEvent> mutator_events;
  std::vector<TraceEvent> scanner_events;
  std::vector<uint64_t> survived_sizes;
  std::vector<bool> card_table_committed;
  std::vector<double> rates;
  std::vector<std::pair<std::string, int64_t>> histograms;
  HANDLE reported = nullptr;
};

class PCScanTest : public testing::Test {
 protected:
  void SetUp() override {
    PCScan& pcscan = PCScan::Instance();
    pcscan.ResetForTesting();
    vector_level_ = pcscan.vector_level();
    pcscan.set_stats_reporter(&reporter_);
  }
  void TearDown() override {
    PCScan& pcscan = PCScan::Instance();
    pcscan.set_stats_reporter(nullptr);
    pcscan.set_process_name(nullptr);
    pcscan.set_ignore_references(false);
    pcscan.set_vector_level(vector_level_);
    pcscan.ResetForTesting();
  }

  PCScanScheduler& scheduler() { return GetPCScanScheduler(); }

  FakeStatsReporter reporter_;
  uint8_t vector_level_ = 0;
};

// The vector levels this processor can run.
std::vector<uint8_t> RunnableLevels() {
  std::vector<uint8_t> levels = {0};
  const CpuFeatureRecord& features = GetAllocatorCpuFeatures();
  if (features.has_sse41) levels.push_back(1);
  if (features.has_avx2) levels.push_back(2);
  return levels;
}

// A referenced quarantined slot survives into the next epoch and is
// counted once however many words point into it; every other slot is swept
// and heads its span's free list in address order. The same at every
// vector level.
TEST_F(PCScanTest, KeepsReferencedSlotsAndSweepsTheRest) {
  for (uint8_t level : RunnableLevels()) {
    SCOPED_TRACE(testing::Message() << "vector level " << int{level});
    PCScan::Instance().ResetForTesting();
    PCScan::Instance().set_vector_level(level);
    AllocatorRoot* root = NewScanningRoot();
    uintptr_t* holder = static_cast<uintptr_t*>(root->Alloc(64));
    std::vector<uintptr_t> slots;
    for (int i = 0; i < 8; ++i) slots.push_back(Address(root->Alloc(32)));
    void* keep_span_alive = root->Alloc(32);
    SlotSpanRecord* span = SpanOfAddress(slots[0]);
    const uintptr_t old_head = Address(span->free_list_head);
    // Two words at the start of slot 3, one into the middle of slot 5, at
    // odd word positions of the holder too.
    holder[1] = slots[3];
    holder[2] = slots[3];
    holder[5] = slots[5] + 8;
    for (uintptr_t slot : slots) AllocatorRoot::Free(reinterpret_cast<void*>(slot));
    const uint64_t epoch = scheduler().epoch.load();
    const uint8_t quarantined = static_cast<uint8_t>((epoch & 1) + 1);
    for (uintptr_t slot : slots) EXPECT_EQ(ScanStateOf(slot), quarantined);
    EXPECT_EQ(scheduler().quarantine_size.load(), 8u * 32);
    const uint64_t allocated = [&] {
      SpinBlockLockScope hold(root->lock());
      return root->allocated_bytes();
    }();

    PCScan::StartScan(PCScan::kBlocking);

    EXPECT_EQ(scheduler().scan_state.load(), PCScanScheduler::kIdle);
    EXPECT_EQ(scheduler().epoch.load(), epoch + 1);
    EXPECT_EQ(ScanStateOf(slots[3]), quarantined ^ 3);
    EXPECT_EQ(ScanStateOf(slots[5]), quarantined ^ 3);
    // The survivors stay counted in the quarantine.
    EXPECT_EQ(scheduler().quarantine_size.load(), 2u * 32);
    ASSERT_FALSE(reporter_.survived_sizes.empty());
    EXPECT_EQ(reporter_.survived_sizes.back(), 2u * 32);
    EXPECT_DOUBLE_EQ(reporter_.rates.back(), 0.25);
    {
      SpinBlockLockScope hold(root->lock());
      EXPECT_EQ(root->allocated_bytes(), allocated - 6 * 32);
    }
    std::vector<uintptr_t> expected;
    for (int i : {0, 1, 2, 4, 6, 7}) expected.push_back(slots[i]);
    expected.push_back(old_head);
    uintptr_t entry = Address(span->free_list_head);
    for (uintptr_t want : expected) {
      EXPECT_EQ(entry, want);
      for (int i = 0; i < 8; ++i) {
        if (entry == slots[i]) {
          EXPECT_EQ(ScanStateOf(entry), 0) << "slot " << i;
        }
      }
      entry = ReadFreeSlotLink(entry, 32, true);
    }
    // The swept slots are handed out again, lowest address first.
    EXPECT_EQ(Address(root->Alloc(32)), slots[0]);
    EXPECT_EQ(Address(root->Alloc(32)), slots[1]);
    // The card table at the pool's base was committed for the scan, and
    // given back after it.
    EXPECT_EQ(reporter_.card_table_committed.back(), true);
    EXPECT_FALSE(IsCommitted(g_regular_pool_base));
    AllocatorRoot::Free(keep_span_alive);
  }
}

TEST_F(PCScanTest, IgnoringReferencesSweepsEverything) {
  PCScan::Instance().set_ignore_references(true);
  AllocatorRoot* root = NewScanningRoot();
  uintptr_t* holder = static_cast<uintptr_t*>(root->Alloc(64));
  void* slot = root->Alloc(32);
  holder[0] = Address(slot);
  AllocatorRoot::Free(slot);
  PCScan::StartScan(PCScan::kBlocking);
  EXPECT_EQ(ScanStateOf(Address(slot)), 0);
  EXPECT_EQ(scheduler().quarantine_size.load(), 0u);
  EXPECT_EQ(root->Alloc(32), slot);
}

// A root that is not scannable has its quarantine swept but its memory is
// not read: its words keep nothing alive.
TEST_F(PCScanTest, NonScannableRootsAreSweptNotRead) {
  AllocatorRoot* root = NewScanningRoot(false);
  uintptr_t* holder = static_cast<uintptr_t*>(root->Alloc(64));
  void* slot = root->Alloc(32);
  holder[0] = Address(slot);
  AllocatorRoot::Free(slot);
  PCScan::StartScan(PCScan::kBlocking);
  EXPECT_EQ(ScanStateOf(Address(slot)), 0);
}

// A slot quarantined in the next epoch (freed while the scan runs) is not
// marked by the running task.
TEST_F(PCScanTest, SlotsOfTheNextEpochAreNotMarked) {
  AllocatorRoot* root = NewScanningRoot();
  uintptr_t* holder = static_cast<uintptr_t*>(root->Alloc(64));
  void* slot = root->Alloc(32);
  holder[0] = Address(slot);
  PCScanTask* task =
      PCScanTask::Create(PCScan::Instance(), scheduler(), scheduler().epoch.load(), 0);
  scheduler().epoch.fetch_add(1);
  AllocatorRoot::Free(slot);
  // The clear phase marks the cards; this task's epoch is one behind.
  *CardOf(Address(slot)) = 1;
  EXPECT_EQ(task->TryMarkSlot(Address(slot)), 0u);
  EXPECT_EQ(task->TryMarkSlot(Address(slot) + 16), 0u);
  scheduler().epoch.fetch_sub(1);
  task->Release();
  DecommitCardTable();
}

TEST_F(PCScanTest, AStartWhileScheduledMakesNoTask) {
  const uint64_t epoch = scheduler().epoch.load();
  scheduler().scan_state.store(PCScanScheduler::kScheduled);
  PCScan::StartScan(PCScan::kBlocking);
  EXPECT_EQ(scheduler().epoch.load(), epoch);
  EXPECT_EQ(scheduler().scan_state.load(), PCScanScheduler::kScheduled);
  EXPECT_TRUE(reporter_.rates.empty());
  // Left for joining threads, a task sets the state to scanning at once.
  scheduler().scan_state.store(PCScanScheduler::kIdle);
  PCScan::StartScan(PCScan::kScheduleOnly);
  EXPECT_EQ(scheduler().scan_state.load(), PCScanScheduler::kScanning);
  EXPECT_EQ(scheduler().epoch.load(), epoch + 1);
  // A thread that joins while the scan is not joinable records only its
  // overall phase and does no work.
  PCScan::JoinCurrentScan();
  EXPECT_TRUE(reporter_.rates.empty());
}

TEST_F(PCScanTest, LimitAfterAScan) {
  struct Case {
    uint64_t heap_size;
    uint64_t limit;
  };
  const Case kCases[] = {
      {50 * kMiB, 5 * kMiB},         {8 * kMiB, kMiB},
      {0, kMiB},                     {10485760, kMiB},
      {10485770, 1048577},           {uint64_t{1} << 40, (uint64_t{1} << 40) / 10},
  };
  ScanSchedulingBackend& backend = *scheduler().backend_pointer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "heap " << c.heap_size);
    scheduler().quarantine_size.store(1000);
    backend.OnScanFinished(300, 5, c.heap_size);
    EXPECT_EQ(scheduler().quarantine_limit.load(), c.limit);
    EXPECT_EQ(scheduler().quarantine_size.load(), 1300u);
  }
  scheduler().quarantine_size.store(777);
  const uint64_t epoch = scheduler().epoch.load();
  EXPECT_EQ(backend.OnScanStarted(), 777u);
  EXPECT_EQ(scheduler().quarantine_size.load(), 0u);
  EXPECT_EQ(scheduler().epoch.load(), epoch + 1);
}

// Every scan hands its scanner phases and sizes to the reporter, with
// histograms under the process name.
TEST_F(PCScanTest, TheReporterReceivesEachScan) {
  PCScan::Instance().set_process_name("Test");
  AllocatorRoot* root = NewScanningRoot();
  for (int scan = 0; scan < 2; ++scan) {
    reporter_ = FakeStatsReporter();
    AllocatorRoot::Free(root->Alloc(100));
    PCScan::StartScan(PCScan::kBlocking);
    std::vector<size_t> phases;
    for (const TraceEvent& event : reporter_.scanner_events) {
      phases.push_back(event.phase);
      EXPECT_EQ(event.thread_id, ::GetCurrentThreadId());
      EXPECT_NE(event.begin, 0);
      EXPECT_GE(event.end, event.begin);
    }
    EXPECT_EQ(phases, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(reporter_.mutator_events.empty());
    EXPECT_EQ(reporter_.survived_sizes, std::vector<uint64_t>{0});
    EXPECT_EQ(reporter_.rates, std::vector<double>{0.0});
    const std::string kNames[] = {"OV.PCScan.Test.Scanner.Clear", "OV.PCScan.Test.Scanner.Scan",
                                  "OV.PCScan.Test.Scanner.Sweep", "OV.PCScan.Test.Scanner"};
    for (const auto& [name, micros] : reporter_.histograms) {
      EXPECT_NE(std::find(std::begin(kNames), std::end(kNames), name), std::end(kNames)) << name;
      EXPECT_GT(micros, 0);
    }
  }
}

// With no reporter installed a scan still runs and finishes.
TEST_F(PCScanTest, AScanWithoutAReporterReportsNothing) {
  PCScan::Instance().set_stats_reporter(nullptr);
  AllocatorRoot* root = NewScanningRoot();
  void* slot = root->Alloc(32);
  AllocatorRoot::Free(slot);
  PCScan::StartScan(PCScan::kBlocking);
  EXPECT_EQ(scheduler().scan_state.load(), PCScanScheduler::kIdle);
  EXPECT_EQ(ScanStateOf(Address(slot)), 0);
  EXPECT_TRUE(reporter_.rates.empty());
}

// A free that takes the quarantine over its limit posts a scan to the
// scanner's own thread, which runs it.
TEST_F(PCScanTest, TheScannerThreadRunsAPostedTask) {
  reporter_.reported = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AllocatorRoot* root = NewScanningRoot();
  void* slots[3];
  for (void*& slot : slots) slot = root->Alloc(32);
  scheduler().quarantine_limit.store(64);
  AllocatorRoot::Free(slots[0]);
  AllocatorRoot::Free(slots[1]);
  EXPECT_EQ(scheduler().scan_state.load(), PCScanScheduler::kIdle);
  AllocatorRoot::Free(slots[2]);
  ASSERT_EQ(::WaitForSingleObject(reporter_.reported, 60000), WAIT_OBJECT_0);
  // The report comes just before the task's last step.
  while (scheduler().scan_state.load() != PCScanScheduler::kIdle) ::SwitchToThread();
  ASSERT_EQ(reporter_.scanner_events.size(), 4u);
  EXPECT_NE(reporter_.scanner_events[0].thread_id, ::GetCurrentThreadId());
  for (void* slot : slots) EXPECT_EQ(ScanStateOf(Address(slot)), 0);
  EXPECT_EQ(scheduler().quarantine_limit.load(), PCScanScheduler::kDefaultQuarantineLimit);
  ::CloseHandle(reporter_.reported);
}

struct JoinOutcome {
  uint8_t quarantined = 0;
  uint8_t referenced_state = 0xFF;
  uint8_t unreferenced_state = 0xFF;
  uint8_t joinable_after = 0xFF;
};

// Runs below the frame that registered the thread's stack top, so that its
// locals lie in the scanned part of the stack. The other slot's address is
// kept only complemented.
__attribute__((noinline)) void JoinWithAPointerOnTheStack(AllocatorRoot* root,
                                                          JoinOutcome* outcome) {
  void* volatile on_stack = root->Alloc(32);
  volatile uintptr_t hidden = ~Address(root->Alloc(32));
  AllocatorRoot::Free(on_stack);
  AllocatorRoot::Free(reinterpret_cast<void*>(~hidden));
  PCScanScheduler& scheduler = GetPCScanScheduler();
  outcome->quarantined = static_cast<uint8_t>((scheduler.epoch.load() & 1) + 1);
  PCScan::StartScan(PCScan::kScheduleOnly);
  // The next allocation joins.
  root->Alloc(16);
  outcome->referenced_state = ScanStateOf(Address(on_stack));
  outcome->unreferenced_state = ScanStateOf(~hidden);
  outcome->joinable_after = scheduler.joinable.load();
}

// A thread that joins a joinable scan clears, scans its own stack (a
// pointer held only there keeps its slot) and scans the heap.
TEST_F(PCScanTest, AJoiningThreadScansItsStack) {
  PCScan& pcscan = PCScan::Instance();
  pcscan.set_scan_stacks(true);
  scheduler().join_enabled = 1;
  AllocatorRoot* root = NewScanningRoot();
  JoinOutcome outcome;
  std::thread thread([&] {
    StackTopRegistry::Get().RegisterCurrentThread(GetCurrentStackAddress());
    JoinWithAPointerOnTheStack(root, &outcome);
    StackTopRegistry::Get().UnregisterCurrentThread();
  });
  thread.join();
  scheduler().join_enabled = 0;
  pcscan.set_scan_stacks(false);
  EXPECT_EQ(outcome.referenced_state, outcome.quarantined ^ 3);
  // Stale copies of the other slot's address may lie in dead parts of
  // the live frames, which a conservative scan reads too: it may survive.
  EXPECT_TRUE(outcome.unreferenced_state == outcome.quarantined ||
              outcome.unreferenced_state == (outcome.quarantined ^ 3));
  // Leaving, the thread closed the scan to further joiners.
  EXPECT_EQ(outcome.joinable_after, 0);
}

// The three loops hand the same pool words to the visitor, in order, at
// every alignment and tail length.
TEST(ScanLoopTest, VectorLoopsAgreeWithTheScalarLoop) {
  AllocatorRoot* root = NewScanningRoot();
  const uintptr_t pool_word = g_regular_pool_base + 0x123450;
  uintptr_t* buffer = static_cast<uintptr_t*>(root->Alloc(64 * 8));
  for (size_t i = 0; i < 64; ++i) buffer[i] = (i % 3 == 1 || i % 7 == 0) ? pool_word + i * 8 : i;
  buffer[10] = g_regular_pool_base + (uintptr_t{16} << 30);  // just past the pool
  buffer[11] = g_regular_pool_base - 8;                      // just before it
  struct Recorder {
    static size_t Visit(void* context, uintptr_t word) {
      static_cast<std::vector<uintptr_t>*>(context)->push_back(word);
      return 1;
    }
  };
  for (size_t first = 0; first < 5; ++first) {
    for (size_t length = 0; length < 40; ++length) {
      SCOPED_TRACE(testing::Message() << "words " << first << " + " << length);
      const uintptr_t begin = Address(buffer + first);
      const uintptr_t end = begin + length * 8;
      std::vector<uintptr_t> scalar;
      const size_t scalar_found =
          ScanWords(0, begin, end, g_regular_pool_base, &Recorder::Visit, &scalar);
      EXPECT_EQ(scalar_found, scalar.size());
      for (uint8_t level : RunnableLevels()) {
        std::vector<uintptr_t> seen;
        EXPECT_EQ(ScanWords(level, begin, end, g_regular_pool_base, &Recorder::Visit, &seen),
                  scalar_found);
        EXPECT_EQ(seen, scalar) << "level " << int{level};
      }
    }
  }
}

TEST(StatsCollectorTest, HistogramNames) {
  using Context = ScanStatsCollector::Context;
  struct Case {
    Context context;
    size_t phase;
    const char* name;
  };
  const Case kCases[] = {
      {Context::kMutator, 0, "OV.PCScan.Renderer.Mutator.Clear"},
      {Context::kMutator, 1, "OV.PCScan.Renderer.Mutator.ScanStack"},
      {Context::kMutator, 2, "OV.PCScan.Renderer.Mutator.Scan"},
      {Context::kMutator, 3, "OV.PCScan.Renderer.Mutator"},
      {Context::kScanner, 0, "OV.PCScan.Renderer.Scanner.Clear"},
      {Context::kScanner, 1, "OV.PCScan.Renderer.Scanner.Scan"},
      {Context::kScanner, 2, "OV.PCScan.Renderer.Scanner.Sweep"},
      {Context::kScanner, 3, "OV.PCScan.Renderer.Scanner"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    ASSERT_TRUE(ScanStatsCollector::HistogramName(c.context, c.phase, "Renderer", buffer,
                                                  sizeof(buffer)));
    EXPECT_STREQ(buffer, c.name);
  }
}

// Times a phase so that it lasts at least one tick of the clock.
void TimePhase(ScanStatsCollector& collector, ScanStatsCollector::Context context, size_t phase) {
  PhaseTimer timer(collector, context, phase);
  const int64_t start = AllocatorTicksNow();
  while (AllocatorTicksNow() == start) {
  }
}

TEST(StatsCollectorTest, ReportsPhasesSizesAndHistograms) {
  using Context = ScanStatsCollector::Context;
  for (const char* process_name : {"Browser", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(process_name ? process_name : "no process name");
    ScanStatsCollector collector(process_name, 400);
    for (size_t phase = 0; phase < 4; ++phase) TimePhase(collector, Context::kScanner, phase);
    // A mutator that found the scan no longer joinable: its overall phase.
    TimePhase(collector, Context::kMutator, ScanStatsCollector::kOverallPhase);
    collector.AddSurvivedBytes(100);
    collector.AddSweptBytes(300);
    FakeStatsReporter reporter;
    collector.Report(&reporter);
    ASSERT_EQ(reporter.mutator_events.size(), 1u);
    EXPECT_EQ(reporter.mutator_events[0].phase, 3u);
    EXPECT_EQ(reporter.scanner_events.size(), 4u);
    EXPECT_EQ(reporter.survived_sizes, std::vector<uint64_t>{100});
    EXPECT_EQ(reporter.rates, std::vector<double>{0.25});
    std::vector<std::string> names;
    for (const auto& [name, micros] : reporter.histograms) names.push_back(name);
    if (process_name) {
      EXPECT_EQ(names, (std::vector<std::string>{
                           "OV.PCScan.Browser.Mutator", "OV.PCScan.Browser.Scanner.Clear",
                           "OV.PCScan.Browser.Scanner.Scan", "OV.PCScan.Browser.Scanner.Sweep",
                           "OV.PCScan.Browser.Scanner"}));
    } else {
      EXPECT_TRUE(names.empty());
    }
    EXPECT_GT(collector.TotalScannerTime(), 0);
  }
}

TEST(StatsCollectorTest, SurvivalRateEdges) {
  FakeStatsReporter reporter;
  ScanStatsCollector none_survived(nullptr, 1000);
  none_survived.Report(&reporter);
  ScanStatsCollector nothing_at_start(nullptr, 0);
  nothing_at_start.Report(&reporter);
  nothing_at_start.AddSurvivedBytes(5);
  nothing_at_start.Report(&reporter);
  ASSERT_EQ(reporter.rates.size(), 3u);
  EXPECT_EQ(reporter.rates[0], 0.0);
  EXPECT_TRUE(std::isnan(reporter.rates[1]));
  EXPECT_TRUE(std::isinf(reporter.rates[2]));
}

}  // namespace
}  // namespace base::allocator
