/*
 * Checks the recorder through its static functions, in two groups. The in-process tests each open
 * a temporary recorder, so they start from an empty registry and leave the process's own one
 * alone. The process tests run a fixture program and search its output, because the first creation
 * of a recorder and the dump at exit can only be seen in a fresh process. Callbacks and list
 * factories are plain function pointers without a context argument, so the helpers report through
 * global pointers that a test sets before use and clears before its local vectors go away.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_name_hash.h"
#include "base/metrics/histogram_sample_observer_list.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/test/bucket_range_table_maker.h"
#include "base/synchronization/lock.h"
#include "base/test/child_process.h"
#include "base/test/run_concurrently.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A histogram that counts its destruction.
class CountingHistogram : public SparseHistogram {
 public:
  CountingHistogram(const char* name, std::atomic<int>* destroyed)
      : SparseHistogram(InternHistogramName(name)), destroyed_(destroyed) {}
  ~CountingHistogram() override { destroyed_->fetch_add(1); }

 private:
  // Points at a counter on the test's stack. The histogram that stays registered is never deleted,
  // so it does not touch the counter after the test has returned.
  std::atomic<int>* const destroyed_;
};

// The name must already be registered, since the lookup result is used without a null check.
// Building expected text this way keeps the graph test independent of the exact histogram format.
std::string TextOf(const char* name) {
  std::string text;
  StatisticsRecorder::FindHistogram(name)->WriteText(&text);
  return text;
}

TEST(StatisticsRecorderTest, RegisteringANameTwiceKeepsTheFirst) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  std::atomic<int> destroyed{0};
  auto first = std::make_unique<CountingHistogram>("Recorder.Twice", &destroyed);
  // Taken before the move, which leaves `first` empty.
  BaseHistogram* const first_pointer = first.get();
  EXPECT_EQ(StatisticsRecorder::Register(std::move(first)), first_pointer);
  EXPECT_EQ(StatisticsRecorder::Register(
                std::make_unique<CountingHistogram>("Recorder.Twice", &destroyed)),
            first_pointer);
  // Only the second histogram has been deleted, and that happened by the time its Register call
  // was over.
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Recorder.Twice"), first_pointer);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Recorder.Other"), nullptr);
}

TEST(StatisticsRecorderTest, RacingRegistrationsLeaveOneHistogram) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  constexpr int kThreads = 8;
  std::atomic<int> destroyed{0};
  std::vector<std::unique_ptr<CountingHistogram>> histograms;
  for (int t = 0; t < kThreads; ++t) {
    // All the histograms are made up front, so the threads compete in Register and not in
    // construction.
    histograms.push_back(std::make_unique<CountingHistogram>("Recorder.Race", &destroyed));
  }
  // Sized in advance so that each thread writes its own element; no lock is needed for the
  // results.
  std::vector<BaseHistogram*> registered(kThreads);
  test::RunConcurrently(kThreads, [&](int t) {
    registered[t] = StatisticsRecorder::Register(std::move(histograms[t]));
  });
  for (BaseHistogram* histogram : registered) EXPECT_EQ(histogram, registered[0]);
  // Of the 8 histograms one is kept, so 7 must have been destroyed, whichever thread came first.
  EXPECT_EQ(destroyed.load(), kThreads - 1);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Recorder.Race"), registered[0]);
}

TEST(StatisticsRecorderTest, EqualTablesShareTheCanonicalOne) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  std::unique_ptr<BucketRangeTable> first = test::MakeBucketRangeTable({0, 1, 2, 4, INT32_MAX});
  // Remembers the address, to tell later whether the same object came back and not merely an equal
  // one.
  const BucketRangeTable* const first_pointer = first.get();
  EXPECT_EQ(StatisticsRecorder::RegisterRanges(std::move(first)), first_pointer);
  EXPECT_EQ(StatisticsRecorder::RegisterRanges(test::MakeBucketRangeTable({0, 1, 2, 4, INT32_MAX})),
            first_pointer);

  // The same checksum over other entries is another table.
  std::unique_ptr<BucketRangeTable> forged = test::MakeBucketRangeTable({0, 1, 3, 4, INT32_MAX});
  // Forces the checksums to agree, so only a comparison of the entries can tell the tables apart.
  // They differ at index 2, which holds 3 here and 2 in the first table.
  forged->set_checksum(first_pointer->checksum());
  const BucketRangeTable* const forged_pointer = forged.get();
  EXPECT_EQ(StatisticsRecorder::RegisterRanges(std::move(forged)), forged_pointer);
  EXPECT_NE(forged_pointer, first_pointer);
  // Reading both tables after registration also shows that neither was freed or merged into the
  // other.
  EXPECT_EQ(forged_pointer->range(2), 3);
  EXPECT_EQ(first_pointer->range(2), 2);
}

TEST(StatisticsRecorderTest, WriteGraphFiltersAndSorts) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  // B is created before A, so the expected order below comes from sorting by name and not from the
  // order of creation.
  Histogram::GetOrCreate("Histogram.B", 1, 100, 10, 0)->Add(5);
  LinearHistogram::GetOrCreate("Histogram.A", 1, 5, 6, BaseHistogram::kCallerFlag)->Add(2);
  RecordSparseHistogram("Other.C", 17);
  // Has the query in the middle of its name, which shows that the filter is not a prefix match.
  RecordSparseHistogram("Zeta.Histogram.D", 4);

  // Text already in the string must survive, because WriteGraph appends.
  std::string graph = "previous\n";
  StatisticsRecorder::WriteGraph("Histogram.", &graph);
  EXPECT_EQ(graph, "previous\nCollections of histograms for Histogram.\n" +
                       TextOf("Histogram.A") + "\n" + TextOf("Histogram.B") + "\n" +
                       TextOf("Zeta.Histogram.D") + "\n");

  std::string all;
  StatisticsRecorder::WriteGraph("", &all);
  EXPECT_EQ(all, "Collections of all histograms\n" + TextOf("Histogram.A") + "\n" +
                     TextOf("Histogram.B") + "\n" + TextOf("Other.C") + "\n" +
                     TextOf("Zeta.Histogram.D") + "\n");
  // One literal line ties the output to real text, since TextOf would agree with any format. The
  // single sample of 2 gives a count of 1 and a mean of 2.0.
  EXPECT_NE(all.find("Histogram: Histogram.A recorded 1 samples, mean = 2.0 (flags = 0x1)\n"),
            std::string::npos)
      << all;

  std::string none;
  StatisticsRecorder::WriteGraph("histogram.", &none);  // case-sensitive
  EXPECT_EQ(none, "Collections of histograms for histogram.\n");
}

TEST(StatisticsRecorderTest, ListingLeavesOutPersistentHistogramsOnRequest) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  EXPECT_TRUE(StatisticsRecorder::GetHistograms(true).empty());
  // GetOrCreate drops the persistent flag for a histogram on the heap, so the persistent one below
  // is built by hand and flagged before it is registered.
  BaseHistogram* heap = SparseHistogram::GetOrCreate("List.Heap", BaseHistogram::kPersistentFlag);
  EXPECT_FALSE(heap->HasFlags(BaseHistogram::kPersistentFlag));  // cleared on the heap
  auto flagged = std::make_unique<SparseHistogram>(InternHistogramName("List.Persistent"));
  flagged->SetFlags(BaseHistogram::kPersistentFlag);
  BaseHistogram* persistent = StatisticsRecorder::Register(std::move(flagged));

  EXPECT_EQ(StatisticsRecorder::GetHistograms(false), std::vector<BaseHistogram*>{heap});
  std::vector<BaseHistogram*> all = StatisticsRecorder::GetHistograms(true);
  // The listing has no fixed order, so the test checks the size and searches for the pointer
  // instead of comparing whole vectors.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), persistent), all.end());
}

// Refuses exactly one hash and lets the others through, so the test can tell a refusal of one name
// from a recorder that refuses everything.
class RefuseOneName : public StatisticsRecorder::RecordChecker {
 public:
  bool ShouldRecord(uint32_t name_hash32) const override {
    return name_hash32 != HashHistogramName32("Checked.Refused");
  }
};

TEST(StatisticsRecorderTest, RecordCheckerRefusesNames) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  // No checker is installed yet, and without one each name may be recorded.
  EXPECT_TRUE(StatisticsRecorder::ShouldRecord(HashHistogramName32("Checked.Refused")));
  StatisticsRecorder::SetRecordChecker(std::make_unique<RefuseOneName>());
  EXPECT_FALSE(StatisticsRecorder::ShouldRecord(HashHistogramName32("Checked.Refused")));
  // A refused name yields the shared dummy from both kinds of factory. The failed lookup below
  // shows that the dummy was not registered under that name.
  EXPECT_EQ(Histogram::GetOrCreate("Checked.Refused", 1, 100, 10, 0), DummyHistogram::Instance());
  EXPECT_EQ(SparseHistogram::GetOrCreate("Checked.Refused", 0), DummyHistogram::Instance());
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Checked.Refused"), nullptr);
  EXPECT_NE(Histogram::GetOrCreate("Checked.Allowed", 1, 100, 10, 0), DummyHistogram::Instance());
  // Null removes the checker, which brings back the default answer.
  StatisticsRecorder::SetRecordChecker(nullptr);
  EXPECT_TRUE(StatisticsRecorder::ShouldRecord(HashHistogramName32("Checked.Refused")));
}

// Owns a copy of the name, and the defaulted comparison lets a test compare a whole vector of
// samples in one step.
struct SeenSample {
  std::string name;
  uint64_t hash;
  int32_t sample;
  bool operator==(const SeenSample&) const = default;
};

// Guards the pointer g_seen and the vector behind it, as the callback runs on whichever thread
// records a sample.
Lock g_seen_lock;
std::vector<SeenSample>* g_seen = nullptr;

void RecordSeenSample(const char* name, uint64_t hash, int32_t sample) {
  AutoLock hold(g_seen_lock);
  // Samples that arrive while no test is listening are dropped.
  if (g_seen != nullptr) g_seen->push_back({name, hash, sample});
}

// A list that records, synchronously, what the recorder hands it.
class RecordingObserverList : public HistogramSampleObserverList {
 public:
  struct Notification {
    SourceLocation from_here;
    std::string name;
    uint64_t hash;
    int32_t sample;
  };

  bool AddObserver(HistogramSampleObserver* observer) override {
    added.push_back(observer);
    // True when an observer was there before this one: the first call leaves a size of 1 and
    // returns false, the second leaves 2 and returns true.
    return added.size() > 1;
  }
  // Only logs the request. `added` is left as it was, so a test can check both histories.
  void RemoveObserver(HistogramSampleObserver* observer) override { removed.push_back(observer); }
  // The recorder calls this with its global lock held, so the body must not use
  // StatisticsRecorder.
  void Notify(const SourceLocation& from_here, const char* name, uint64_t hash,
              int32_t sample) override {
    notified.push_back({from_here, name, hash, sample});
  }

  std::vector<HistogramSampleObserver*> added;
  std::vector<HistogramSampleObserver*> removed;
  std::vector<Notification> notified;

 private:
  // Private, so a list cannot sit on the stack or be deleted directly; its life is governed by its
  // references.
  ~RecordingObserverList() override = default;
};

std::vector<RefPtr<RecordingObserverList>>* g_made_lists = nullptr;

// Keeps a second reference in the test's vector, through which the test inspects the list later.
// g_made_lists must be set before the recorder can call this.
RefPtr<HistogramSampleObserverList> MakeRecordingList() {
  RefPtr<RecordingObserverList> list = MakeRefCounted<RecordingObserverList>();
  g_made_lists->push_back(list);
  return list;
}

// Serves only as an address to add and remove: the recording list stores observers without ever
// calling them.
class NullSampleObserver : public HistogramSampleObserver {
 public:
  void OnHistogramSample(const char*, uint64_t, int32_t) override {}
};

TEST(StatisticsRecorderTest, SampleObserversFlagTheirNamesAndReceiveTheClampedSamples) {
  StatisticsRecorder::ScopedTemporaryForTesting recorder;
  std::vector<RefPtr<RecordingObserverList>> lists;
  g_made_lists = &lists;
  NullSampleObserver first, second;

  BaseHistogram* existing = Histogram::GetOrCreate("Callback.Existing", 1, 100, 10, 0);
  BaseHistogram* plain = SparseHistogram::GetOrCreate("Callback.Plain", 0);
  EXPECT_FALSE(existing->HasFlags(BaseHistogram::kCallbackFlag));
  EXPECT_FALSE(StatisticsRecorder::HaveActiveCallbacks());

  // One list per name, made with the name's first observer; a histogram
  // registered before or after the observer carries the flag.
  StatisticsRecorder::AddSampleObserver("Callback.Existing", &first, &MakeRecordingList);
  StatisticsRecorder::AddSampleObserver("Callback.Existing", &second, &MakeRecordingList);
  StatisticsRecorder::AddSampleObserver("Callback.Later", &first, &MakeRecordingList);
  // Three additions make two lists, because the second observer of "Callback.Existing" finds the
  // list made for the first and the factory is not called again.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]->added, (std::vector<HistogramSampleObserver*>{&first, &second}));
  EXPECT_EQ(lists[1]->added, (std::vector<HistogramSampleObserver*>{&first}));
  // Created after its observer was added, so the flag must come from Register, while `existing`
  // got its flag from AddSampleObserver.
  BaseHistogram* later = SparseHistogram::GetOrCreate("Callback.Later", 0);
  EXPECT_TRUE(existing->HasFlags(BaseHistogram::kCallbackFlag));
  EXPECT_TRUE(later->HasFlags(BaseHistogram::kCallbackFlag));
  EXPECT_FALSE(plain->HasFlags(BaseHistogram::kCallbackFlag));
  EXPECT_TRUE(StatisticsRecorder::HaveActiveCallbacks());

  existing->Add(INT32_MAX);  // the clamped value is reported
  // The sparse histogram reports -3 unchanged, unlike the bucketed one above.
  later->Add(-3);
  // No list exists for this name, so neither recorded list may gain a notification from it; the
  // size checks below would show one.
  plain->Add(4);
  ASSERT_EQ(lists[0]->notified.size(), 1u);
  const RecordingObserverList::Notification& note = lists[0]->notified[0];
  EXPECT_EQ(note.name, "Callback.Existing");
  EXPECT_EQ(note.hash, HashHistogramName("Callback.Existing"));
  EXPECT_EQ(note.sample, INT32_MAX - 1);
  EXPECT_STREQ(note.from_here.function_name(), "FindAndRunHistogramCallbacks");
  // The location passed to Notify begins with "..\\..\\", which is gone from the name reported
  // here.
  EXPECT_STREQ(note.from_here.file_name(), "base\\metrics\\statistics_recorder.cc");
  EXPECT_EQ(note.from_here.line_number(), 432);
  ASSERT_EQ(lists[1]->notified.size(), 1u);
  EXPECT_EQ(lists[1]->notified[0].sample, -3);

  // Removal goes to the name's list; unknown names are ignored. The lists
  // stay, so callbacks stay active without a global callback.
  StatisticsRecorder::RemoveSampleObserver("Callback.Existing", &second);
  StatisticsRecorder::RemoveSampleObserver("Callback.Unknown", &second);
  EXPECT_EQ(lists[0]->removed, (std::vector<HistogramSampleObserver*>{&second}));
  // Setting and clearing the global callback recomputes the active state twice. It has to stay
  // true the second time because of the lists alone.
  StatisticsRecorder::SetGlobalSampleCallback(&RecordSeenSample);
  StatisticsRecorder::SetGlobalSampleCallback(nullptr);
  EXPECT_TRUE(StatisticsRecorder::HaveActiveCallbacks());
  // `lists` is about to go out of scope, so the global pointer must not keep its address.
  g_made_lists = nullptr;
}

TEST(StatisticsRecorderTest, GlobalSampleCallbackSeesEverySampleWhileSet) {
  // Declared outside the inner block so that the samples can be compared after the temporary
  // recorder is gone.
  std::vector<SeenSample> seen;
  {
    StatisticsRecorder::ScopedTemporaryForTesting recorder;
    BaseHistogram* histogram = Histogram::GetOrCreate("Callback.Global", 1, 100, 10, 0);
    BaseHistogram* plain = SparseHistogram::GetOrCreate("Callback.Plain", 0);
    EXPECT_FALSE(StatisticsRecorder::HaveActiveCallbacks());
    {
      // The callback reads g_seen under this lock, so the test changes it under the same one.
      AutoLock hold(g_seen_lock);
      g_seen = &seen;
    }
    StatisticsRecorder::SetGlobalSampleCallback(&RecordSeenSample);
    EXPECT_TRUE(StatisticsRecorder::HaveActiveCallbacks());
    histogram->Add(INT32_MAX);  // the clamped value is reported
    plain->Add(-3);
    StatisticsRecorder::SetGlobalSampleCallback(nullptr);
    // Recorded after the callback was cleared, so the 4 must be missing from the expected list at
    // the end.
    plain->Add(4);
    {
      AutoLock hold(g_seen_lock);
      g_seen = nullptr;
    }
    // No name has observers in this recorder, so clearing the global callback is enough to make
    // callbacks inactive.
    EXPECT_FALSE(StatisticsRecorder::HaveActiveCallbacks());
  }
  EXPECT_EQ(seen, (std::vector<SeenSample>{
                      {"Callback.Global", HashHistogramName("Callback.Global"), INT32_MAX - 1},
                      {"Callback.Plain", HashHistogramName("Callback.Plain"), -3}}));
}

// A recorder's observer lists make callbacks active only while it is the
// process's recorder.
TEST(StatisticsRecorderTest, CallbacksActiveFollowsTheCurrentRecorder) {
  std::vector<RefPtr<RecordingObserverList>> lists;
  g_made_lists = &lists;
  NullSampleObserver observer;
  {
    StatisticsRecorder::ScopedTemporaryForTesting outer;
    {
      StatisticsRecorder::ScopedTemporaryForTesting inner;
      StatisticsRecorder::AddSampleObserver("Callback.Scoped", &observer, &MakeRecordingList);
      EXPECT_TRUE(StatisticsRecorder::HaveActiveCallbacks());
    }
    // The end of the inner scope restored the outer recorder, which has no lists, and recomputed
    // the state. The inner recorder still holds its list but no longer counts.
    EXPECT_FALSE(StatisticsRecorder::HaveActiveCallbacks());
  }
  g_made_lists = nullptr;
}

// Fresh processes --------------------------------------------------------------

// The fixture's output with its line ends as "\n".
test::ChildResult RunRecorderFixture(const std::wstring& arguments) {
  test::ChildResult result = test::RunFixture(L"statistics_recorder_fixture", arguments);
  std::erase(result.output, '\r');
  return result;
}

TEST(StatisticsRecorderProcessTest, LookupBeforeRegistrationMakesNoRecorder) {
  const test::ChildResult result = RunRecorderFixture(L"find-first");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // Searching for the four lines as one string checks their order as well as their values: the
  // lookup leaves no recorder behind, and the registration makes one.
  EXPECT_NE(result.output.find("exists-before=0\nfound=0\nexists-after-find=0\n"
                               "exists-after-register=1\n"),
            std::string::npos)
      << result.output;
}

TEST(StatisticsRecorderProcessTest, VerboseProcessLogsEveryHistogramAtExit) {
  const test::ChildResult result = RunRecorderFixture(L"exit-dump --v=1");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  const size_t callbacks = result.output.find("callbacks=1\n");
  // The number in parentheses is the literal given to LogMessage in DumpHistogramsAtExit, so the
  // two must change together.
  const size_t line = result.output.find(
      ":VERBOSE1:statistics_recorder.cc(607)] Collections of all histograms\n");
  const size_t text = result.output.find("Histogram: Fixture.Exit recorded 3 samples");
  const size_t after = result.output.find("after-exit\n");
  // These checks come before the order checks because npos is the largest size_t: a missing
  // "after-exit" would otherwise still satisfy text < after.
  ASSERT_NE(callbacks, std::string::npos) << result.output;
  ASSERT_NE(line, std::string::npos) << result.output;
  ASSERT_NE(text, std::string::npos) << result.output;
  ASSERT_NE(after, std::string::npos) << result.output;
  // The order shows that the callback was registered first, that the dump came later with its
  // heading ahead of the histogram text, and that it was complete before the fixture's last
  // message.
  EXPECT_LT(callbacks, line);
  EXPECT_LT(line, text);
  EXPECT_LT(text, after);
}

TEST(StatisticsRecorderProcessTest, QuietProcessRegistersNothingAtExit) {
  // The same fixture mode as the verbose test but without --v=1, so LogOnShutdown returns at its
  // verbosity check and no dump is registered.
  const test::ChildResult result = RunRecorderFixture(L"exit-dump");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_NE(result.output.find("callbacks=0\n"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Collections"), std::string::npos) << result.output;
}

TEST(StatisticsRecorderProcessTest, VerboseProcessWithoutAtExitManagerRecords) {
  // The recorder's creation must neither wait on its own lock nor report the
  // missing manager.
  const test::ChildResult result = RunRecorderFixture(L"no-manager --v=1");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  // This output shows that the child got through creating the recorder and went on to record.
  EXPECT_NE(result.output.find("recorded\n"), std::string::npos) << result.output;
  // LogOnShutdown asks whether a manager exists before it registers anything, so no failed check
  // may appear in the output.
  EXPECT_EQ(result.output.find("Check failed"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace base
