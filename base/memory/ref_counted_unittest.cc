/*
 * Exercises both counting bases and RefPtr with small classes that report their own end through a
 * pointer to a variable in the test. That variable has to outlive the object, because destruction
 * writes through the pointer. While a reference is held the tests query the count; after the last
 * release they read only their own variable, since the object is gone.
 */
#include "base/memory/ref_counted.h"

#include <thread>
#include <utility>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Shared : public RefCountedThreadSafe<Shared> {
 public:
  explicit Shared(int* destructions) : destructions_(destructions) {}

 private:
  // The destructor is private, so code outside the class cannot delete a Shared directly; the
  // default traits need this friendship to do it.
  friend struct DefaultRefCountedTraits<Shared>;
  ~Shared() { ++*destructions_; }

  int* destructions_;
};

// A polymorphic object destroyed through its virtual destructor from the
// base's count.
class Base : public RefCountedThreadSafe<Base> {
 public:
  virtual int Kind() const { return 0; }

 protected:
  friend struct DefaultRefCountedTraits<Base>;
  virtual ~Base() = default;
};

class Derived : public Base {
 public:
  explicit Derived(bool* destroyed) : destroyed_(destroyed) {}
  int Kind() const override { return 1; }

 private:
  // Private, yet reached: the traits delete through a Base pointer, so access is checked against
  // ~Base and virtual dispatch lands here.
  ~Derived() override { *destroyed_ = true; }

  bool* destroyed_;
};

// An object that must not be deleted directly: its traits call its own
// destroy-self operation.
class SelfDestroying;
struct SelfDestroyingTraits {
  static void Destruct(const SelfDestroying* object);
};
class SelfDestroying : public RefCountedThreadSafe<SelfDestroying, SelfDestroyingTraits> {
 public:
  explicit SelfDestroying(int* calls) : calls_(calls) {}
  void DestroySelf() const {
    // Counted before the delete, since calls_ belongs to the object being freed.
    ++*calls_;
    delete this;
  }

 private:
  int* calls_;
};
// Defined after the class because the call needs SelfDestroying to be complete.
void SelfDestroyingTraits::Destruct(const SelfDestroying* object) { object->DestroySelf(); }

class Plain : public RefCounted<Plain> {
 public:
  explicit Plain(int* destructions) : destructions_(destructions) {}

 private:
  friend struct DefaultRefCountedTraits<Plain>;
  ~Plain() { ++*destructions_; }

  int* destructions_;
};

TEST(RefCountedTest, ThreadSafeCountStartsAtZeroAndTheLastReleaseDestroys) {
  int destructions = 0;
  Shared* object = new Shared(&destructions);
  EXPECT_FALSE(object->HasAtLeastOneRef());
  {
    RefPtr<Shared> first(object);
    EXPECT_TRUE(object->HasOneRef());
    RefPtr<Shared> second = first;
    EXPECT_FALSE(object->HasOneRef());
    // The move leaves the count at 2, held by first and third, so the reset below brings it to 1
    // and third alone keeps the object alive.
    RefPtr<Shared> third = std::move(second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, first);
    first.reset();
    EXPECT_TRUE(object->HasOneRef());
    EXPECT_EQ(destructions, 0);
  }
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedTest, DestructionOperations) {
  bool destroyed = false;
  {
    RefPtr<Base> base = MakeRefCounted<Derived>(&destroyed);
    EXPECT_EQ(base->Kind(), 1);
  }
  EXPECT_TRUE(destroyed);

  int destroy_self_calls = 0;
  // The unnamed RefPtr dies at the end of this statement, taking the count from 1 to 0 before the
  // next line reads the counter.
  MakeRefCounted<SelfDestroying>(&destroy_self_calls);
  EXPECT_EQ(destroy_self_calls, 1);
}

TEST(RefCountedTest, RefPtrAssignment) {
  int destructions_a = 0;
  int destructions_b = 0;
  RefPtr<Shared> a = MakeRefCounted<Shared>(&destructions_a);
  RefPtr<Shared> b = MakeRefCounted<Shared>(&destructions_b);
  RefPtr<Shared>& a_alias = a;
  // Assignment takes its argument by value: the copy raises the count to 2, and dropping it after
  // the swap returns the count to 1.
  a = a_alias;
  EXPECT_EQ(destructions_a, 0);
  EXPECT_TRUE(a->HasOneRef());
  b = a;  // b's old object had no other owner
  EXPECT_EQ(destructions_b, 1);
  b = nullptr;
  // Self-move empties a into the parameter, and the swap puts the pointer back, so the count stays
  // 1.
  a = std::move(a_alias);
  EXPECT_TRUE(a);
  EXPECT_EQ(destructions_a, 0);
  a = nullptr;
  EXPECT_EQ(destructions_a, 1);
}

TEST(RefCountedTest, ReferencesFromManyThreadsDestroyOnce) {
  int destructions = 0;
  RefPtr<Shared> object = MakeRefCounted<Shared>(&destructions);
  std::thread threads[4];
  for (std::thread& thread : threads) {
    // Each closure owns a reference of its own, on top of which its loop adds and drops 5000 more.
    // Once the threads are joined, only the reference in object remains.
    thread = std::thread([copy = object] {
      for (int i = 0; i < 5000; ++i) RefPtr<Shared> local = copy;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(object->HasOneRef());
  object = nullptr;
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedTest, PlainCount) {
  int destructions = 0;
  Plain* object = new Plain(&destructions);
  object->AddRef();
  object->AddRef();
  EXPECT_FALSE(object->HasOneRef());
  object->Release();
  EXPECT_TRUE(object->HasOneRef());
  object->Release();
  EXPECT_EQ(destructions, 1);
}

TEST(RefCountedDeathTest, ReleasingAPlainCountAtZeroStopsTheProcess) {
  int destructions = 0;
  // A new object's count is 0, so Release traps before subtracting. The statement runs in a child
  // process, which lets this one carry on.
  EXPECT_DEATH(
      {
        Plain* object = new Plain(&destructions);
        object->Release();
      },
      "");
}

}  // namespace
}  // namespace base
