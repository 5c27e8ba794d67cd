/*
 * Checks the behaviour a dispatcher kind inherits when it overrides only the pure virtual methods,
 * and which type values Deserialize turns away. PlainDispatcher stands for such a kind and can
 * count its own destructions, which shows whether a refused call let go of a reference it was
 * given. Logged errors are checked by capturing stderr around the call.
 */
#include "vyro/core/dispatcher.h"

#include <string>

#include "base/test/scoped_stderr_capture.h"
#include "gtest/gtest.h"
#include "vyro/core/watcher_dispatcher.h"

namespace vyro::core {
namespace {

// A kind that overrides only what every kind must.
class PlainDispatcher : public Dispatcher {
 public:
  explicit PlainDispatcher(int* destroyed = nullptr) : destroyed_(destroyed) {}
  DispatcherType GetType() const override { return DispatcherType::kInvitation; }
  VyroResult Close() override { return kVyroResultOk; }

 private:
  // Can be private because the last release deletes through Dispatcher, whose destructor is
  // virtual and befriends nobody but the reference-count traits.
  ~PlainDispatcher() override {
    if (destroyed_) ++*destroyed_;
  }
  // Borrowed, may be null for no counting; a counter that is passed must outlive the dispatcher.
  int* destroyed_;
};

void NoHandler(const VyroWatcherEvent*) {}

TEST(DispatcherTest, AKindRefusesWhatItDoesNotOverride) {
  auto d = base::MakeRefCounted<PlainDispatcher>();
  uint32_t n = 0;
  uint64_t u = 0;
  void* p = nullptr;
  const void* cp = nullptr;
  VyroWatcherEvent events[1] = {};
  VyroSharedBufferInfo info = {sizeof(info), 0, 0};
  VyroHandle h = 0;
  base::RefPtr<Dispatcher> duplicate;
  // Null output pointers work here only because the inherited defaults never write through them.
  std::unique_ptr<BufferMapping>* no_mapping = nullptr;
  std::unique_ptr<ports::UserMessageEvent>* no_message = nullptr;
  auto watcher = base::MakeRefCounted<WatcherDispatcher>(&NoHandler);
  struct Case {
    const char* name;
    VyroResult result;
  };
  // The calls run in order while the array is built, so the loop below only compares stored
  // results. AddWatcherRef receives a copy of `watcher`, which raises its count from 1 to 2 until
  // the refusal drops it.
  const Case cases[] = {
      {"cancel watch", d->CancelWatch(1)},
      {"arm", d->Arm(&n, events)},
      {"read message", d->ReadMessage(no_message)},
      {"duplicate buffer handle", d->DuplicateBufferHandle(nullptr, &duplicate)},
      {"map buffer", d->MapBuffer(0, 1, no_mapping)},
      {"get buffer info", d->GetBufferInfo(&info)},
      {"read data", d->ReadData(0, nullptr, &n)},
      {"begin read data", d->BeginReadData(&cp, &n)},
      {"end read data", d->EndReadData(0)},
      {"write data", d->WriteData(nullptr, &n, 0)},
      {"begin write data", d->BeginWriteData(&p, &n, 0)},
      {"end write data", d->EndWriteData(0)},
      {"extract message pipe", d->ExtractMessagePipe("a", 1, &h)},
      {"set quota", d->SetQuota(kVyroQuotaTypeReceiveQueueLength, 1)},
      {"query quota", d->QueryQuota(kVyroQuotaTypeReceiveQueueLength, &u, &u)},
      {"add watcher ref", d->AddWatcherRef(watcher, 1)},
      {"remove watcher ref", d->RemoveWatcherRef(watcher.get(), 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, kVyroResultInvalidArgument);
  }
  EXPECT_TRUE(watcher->HasOneRef()) << "the refused watcher reference was dropped";
  const VyroSignalsState state = d->GetSignalsState();
  EXPECT_EQ(state.satisfied_signals, 0u);
  EXPECT_EQ(state.satisfiable_signals, 0u);
  EXPECT_TRUE(d->BeginTransit());
}

TEST(DispatcherTest, ARefusedWatchDropsTheWatchedDispatcher) {
  int destroyed = 0;
  auto d = base::MakeRefCounted<PlainDispatcher>();
  {
    auto watched = base::MakeRefCounted<PlainDispatcher>(&destroyed);
    // The move leaves `watched` without a reference, so the end of the block releases nothing more
    // and the count of 1 comes from the refused call.
    EXPECT_EQ(d->WatchDispatcher(std::move(watched), 1, 1, 1), kVyroResultInvalidArgument);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(DispatcherTest, AKindWithoutSerializationWritesNothingAndSaysSo) {
  auto d = base::MakeRefCounted<PlainDispatcher>();
  // Starting from 9 shows that the zeros are written by the call and were not there before.
  uint32_t bytes = 9, ports = 9, handles = 9;
  d->StartSerialize(&bytes, &ports, &handles);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ports, 0u);
  EXPECT_EQ(handles, 0u);
  std::string text;
  {
    base::test::ScopedStderrCapture capture;
    EXPECT_TRUE(d->EndSerialize(nullptr, nullptr, nullptr));
    // The text is copied out while the capture is still alive, for the checks after the block.
    text = capture.Text();
  }
  EXPECT_NE(text.find(":ERROR:"), std::string::npos) << text;
  EXPECT_NE(text.find("Attempting to serialize a non-transferrable dispatcher."),
            std::string::npos)
      << text;
}

TEST(DispatcherTest, TypesThatDoNotTravelAreRefusedOnArrival) {
  // 0, 5 and 6 are named kinds without a case in Deserialize; 7 and -2 lie just outside the named
  // range of -1 to 6. Types 2 and 3 also give null but log nothing, so they would fail the text
  // check.
  for (int32_t type : {0, 5, 6, 7, -2}) {
    SCOPED_TRACE(type);
    std::string text;
    {
      base::test::ScopedStderrCapture capture;
      EXPECT_EQ(Dispatcher::Deserialize(type, nullptr, 0, nullptr, 0, nullptr, 0), nullptr);
      text = capture.Text();
    }
    EXPECT_NE(text.find("Deserializing invalid dispatcher type."), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vyro::core
