/*
 * These tests ask COM which apartment the current thread is in, before and after the apartment
 * object goes out of scope, and compare that with the result the object stored. Most bodies run on
 * a new thread and put the object in an inner block, so that its destructor has finished when the
 * last check is made. Failures the system will not produce on demand come from a replacement
 * initialisation function, which is process-wide and so has to be put back before other apartments
 * are made. The keeper is also tested alone, through its reference counts.
 */
#include "base/win/scoped_com_apartment.h"

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <new>
#include <thread>

#include "base/win/com_apartment_keeper.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

enum class Apartment { kNone, kSingleThreaded, kMultiThreaded };

// The calling thread's own apartment (an implicit multithreaded one counts
// as none).
Apartment CurrentApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // The call fails on a thread where COM is not initialised, which is the usual state after the
  // last CoUninitialize.
  if (FAILED(::CoGetApartmentType(&type, &qualifier))) return Apartment::kNone;
  // This must come before the type checks: while another thread holds the multithreaded apartment,
  // an uninitialised thread is reported as APTTYPE_MTA with this qualifier and would pass for
  // initialised.
  if (qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return Apartment::kNone;
  // The first single-threaded apartment of a process is reported as APTTYPE_MAINSTA, so which of
  // the two values appears depends on what other threads have done.
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return Apartment::kSingleThreaded;
  if (type == APTTYPE_MTA) return Apartment::kMultiThreaded;
  return Apartment::kNone;
}

// COM state belongs to a thread: each case runs on a fresh one, so that
// nothing it leaves behind reaches another test.
void RunOnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

struct ModeCase {
  const char* name;
  // The result is returned by value although the type can be neither copied nor moved; it has to
  // initialise a variable directly, as in the tests below.
  ScopedComApartment (*create)(bool keep_apartment);
  Apartment apartment;
};
const ModeCase kModes[] = {
    {"single-threaded", &ScopedComApartment::CreateSingleThreaded, Apartment::kSingleThreaded},
    {"multithreaded", &ScopedComApartment::CreateMultiThreaded, Apartment::kMultiThreaded},
};

TEST(ScopedComApartmentTest, HoldsTheApartmentForItsLifetime) {
  for (const ModeCase& mode : kModes) {
    // Capturing by reference is sound because RunOnFreshThread joins the thread before `mode` goes
    // out of scope.
    RunOnFreshThread([&] {
      {
        ScopedComApartment com = mode.create(false);
        EXPECT_EQ(com.result(), S_OK) << mode.name;
        EXPECT_TRUE(com.Succeeded()) << mode.name;
        EXPECT_EQ(com.keeper(), nullptr) << mode.name;
        EXPECT_EQ(CurrentApartment(), mode.apartment) << mode.name;
      }
      EXPECT_EQ(CurrentApartment(), Apartment::kNone) << mode.name;
    });
  }
}

// The thread's initialisation count goes 1, 2, 1, 0. If the inner object skipped its
// CoUninitialize on S_FALSE, the count would end at 1 and the last check would still find an
// apartment.
TEST(ScopedComApartmentTest, AlreadyInitialisedCountsAsSuccessAndIsBalanced) {
  for (const ModeCase& mode : kModes) {
    RunOnFreshThread([&] {
      {
        ScopedComApartment outer = mode.create(false);
        {
          ScopedComApartment inner = mode.create(false);
          EXPECT_EQ(inner.result(), S_FALSE) << mode.name;
          EXPECT_TRUE(inner.Succeeded()) << mode.name;
        }
        EXPECT_EQ(CurrentApartment(), mode.apartment) << mode.name;
      }
      EXPECT_EQ(CurrentApartment(), Apartment::kNone) << mode.name;
    });
  }
}

// E_FAIL is negative but is not the out-of-memory result, so even the single-threaded mode reports
// it and the process goes on.
HRESULT WINAPI Refused(LPVOID, DWORD) { return E_FAIL; }

TEST(ScopedComApartmentTest, FailedInitialisationIsNotUninitialisedNorKeptAlive) {
  struct Case {
    const char* name;
    ScopedComApartment (*create)(bool keep_apartment);
    bool keep;
    internal::CoInitializeExFunction initialize;  // null: the system's
    HRESULT expected;
  };
  const Case kCases[] = {
      {"other mode", &ScopedComApartment::CreateMultiThreaded, false, nullptr,
       RPC_E_CHANGED_MODE},
      {"other mode, keeper", &ScopedComApartment::CreateMultiThreaded, true, nullptr,
       RPC_E_CHANGED_MODE},
      // A keeper of the thread's own mode could keep the apartment alive if
      // it stayed registered.
      {"refused, keeper", &ScopedComApartment::CreateSingleThreaded, true, &Refused, E_FAIL},
  };
  for (const Case& c : kCases) {
    RunOnFreshThread([&] {
      {
        ScopedComApartment outer = ScopedComApartment::CreateSingleThreaded(false);
        // A failed ASSERT returns from the lambda only, so the loop still runs the remaining
        // cases.
        ASSERT_TRUE(outer.Succeeded());
        {
          // The replacement goes in after `outer` is made, so that the outer apartment is real,
          // and comes out as soon as the object under test is built.
          internal::CoInitializeExFunction previous =
              c.initialize ? internal::SetCoInitializeExForTesting(c.initialize) : nullptr;
          ScopedComApartment failed = c.create(c.keep);
          if (c.initialize) internal::SetCoInitializeExForTesting(previous);
          EXPECT_EQ(failed.result(), c.expected) << c.name;
          EXPECT_FALSE(failed.Succeeded()) << c.name;
          // The keeper is made before initialisation is tried, so it is present whatever the
          // result was.
          EXPECT_EQ(failed.keeper() != nullptr, c.keep) << c.name;
        }
        // No CoUninitialize: the outer apartment is still there.
        EXPECT_EQ(CurrentApartment(), Apartment::kSingleThreaded) << c.name;
      }
      // And no keeper left registered that would initialise COM again.
      EXPECT_EQ(CurrentApartment(), Apartment::kNone) << c.name;
    });
  }
}

TEST(ScopedComApartmentTest, KeeperSurvivesAStrayUninitialisationUntilDestruction) {
  for (const ModeCase& mode : kModes) {
    RunOnFreshThread([&] {
      {
        ScopedComApartment com = mode.create(true);
        ASSERT_TRUE(com.Succeeded()) << mode.name;
        ASSERT_NE(com.keeper(), nullptr) << mode.name;
        EXPECT_TRUE(com.keeper()->registered()) << mode.name;
        EXPECT_EQ(com.keeper()->apartment_count(), 1u) << mode.name;

        // Someone else's extra CoUninitialize would end the apartment.
        ::CoUninitialize();
        // Without the keeper, the stray call would have taken the count from 1 to 0 and left the
        // thread with no apartment.
        EXPECT_EQ(CurrentApartment(), mode.apartment) << mode.name;
        EXPECT_EQ(com.keeper()->apartment_count(), 1u) << mode.name;
      }
      EXPECT_EQ(CurrentApartment(), Apartment::kNone) << mode.name;
    });
  }
}

TEST(ComApartmentKeeperTest, FlagsOfTheTwoModes) {
  RunOnFreshThread([] {
    ScopedComApartment single = ScopedComApartment::CreateSingleThreaded(true);
    ASSERT_NE(single.keeper(), nullptr);
    // COINIT_APARTMENTTHREADED (2) | COINIT_DISABLE_OLE1DDE (4) = 6; the multithreaded flag is 0,
    // which leaves 4 in the case below.
    EXPECT_EQ(single.keeper()->flags(), 6u);
  });
  RunOnFreshThread([] {
    ScopedComApartment multi = ScopedComApartment::CreateMultiThreaded(true);
    ASSERT_NE(multi.keeper(), nullptr);
    EXPECT_EQ(multi.keeper()->flags(), 4u);
  });
}

TEST(ComApartmentKeeperTest, AnswersItsTwoInterfacesAndCountsReferences) {
  RunOnFreshThread([] {
    auto* keeper = new (std::nothrow) ComApartmentKeeper(COINIT_MULTITHREADED);
    ASSERT_NE(keeper, nullptr);
    ASSERT_TRUE(keeper->registered());
    // The creator's reference and COM's.
    EXPECT_EQ(keeper->AddRef(), 3u);
    EXPECT_EQ(keeper->Release(), 2u);

    struct InterfaceCase {
      const char* name;
      GUID iid;
      bool answered;
    };
    const InterfaceCase kInterfaces[] = {
        {"IUnknown", {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, true},
        {"IInitializeSpy", {0x00000034, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, true},
        {"IClassFactory", {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, false},
        {"IMarshal", {0x00000003, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, false},
    };
    for (const InterfaceCase& c : kInterfaces) {
      // A non-null start value shows that a refused query really writes null to the output.
      void* object = reinterpret_cast<void*>(1);
      HRESULT result = keeper->QueryInterface(c.iid, &object);
      if (c.answered) {
        EXPECT_EQ(result, S_OK) << c.name;
        EXPECT_EQ(object, static_cast<IInitializeSpy*>(keeper)) << c.name;
        // A successful query adds a reference, 2 to 3, which has to be given back for the next
        // case to start from 2.
        EXPECT_EQ(keeper->Release(), 2u) << c.name;
      } else {
        EXPECT_EQ(result, E_NOINTERFACE) << c.name;
        EXPECT_EQ(object, nullptr) << c.name;
      }
    }

    keeper->Revoke();
    EXPECT_FALSE(keeper->registered());
    EXPECT_EQ(keeper->apartment_count(), 0u);
    keeper->Revoke();  // nothing left to revoke
    // COM gave its reference back.
    EXPECT_EQ(keeper->AddRef(), 2u);
    EXPECT_EQ(keeper->Release(), 1u);
    // This drops the creator's reference, the last one, so `keeper` must not be used afterwards.
    EXPECT_EQ(keeper->Release(), 0u);
  });
}

HRESULT WINAPI OutOfMemory(LPVOID, DWORD) { return static_cast<HRESULT>(0x80070008u); }

// Installs a replacement initialisation function for a scope and puts the previous one back even
// when an ASSERT leaves early. Nested scopes unwind correctly because each remembers what it
// replaced.
class ScopedCoInitializeEx {
 public:
  explicit ScopedCoInitializeEx(internal::CoInitializeExFunction function)
      : previous_(internal::SetCoInitializeExForTesting(function)) {}
  ~ScopedCoInitializeEx() { internal::SetCoInitializeExForTesting(previous_); }

 private:
  internal::CoInitializeExFunction previous_;
};

// EXPECT_DEATH runs the block in a child process, so neither the replacement function nor the
// termination reaches the other tests.
TEST(ScopedComApartmentDeathTest, SingleThreadedApartmentOutOfMemoryStopsTheProcess) {
  EXPECT_DEATH(
      {
        ScopedCoInitializeEx out_of_memory(&OutOfMemory);
        ScopedComApartment com = ScopedComApartment::CreateSingleThreaded(false);
      },
      "");
}

// The same HRESULT that ends the process in single-threaded mode is only stored here, and being
// negative it also keeps the destructor from calling CoUninitialize.
TEST(ScopedComApartmentTest, MultithreadedApartmentOutOfMemoryIsOnlyAFailure) {
  RunOnFreshThread([] {
    ScopedCoInitializeEx out_of_memory(&OutOfMemory);
    {
      ScopedComApartment com = ScopedComApartment::CreateMultiThreaded(false);
      EXPECT_EQ(com.result(), static_cast<HRESULT>(0x80070008u));
      EXPECT_FALSE(com.Succeeded());
    }
  });
}

}  // namespace
}  // namespace base::win
