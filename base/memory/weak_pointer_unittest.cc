/*
 * Exercises weak pointers through the factory that issues them: invalidation by call and by
 * destruction, reference counting on the shared flag, moves, conversion to a base type and the
 * checked dereference. Each target is declared before its factory, so the factory goes first and
 * invalidates while the target still exists.
 */
#include "base/memory/weak_pointer.h"

#include <memory>
#include <utility>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 0;
};

struct Derived : Target {};

TEST(WeakPointerTest, ValidUntilInvalidateAllThenOnlyNewPointers) {
  Target target;
  WeakPointerFactory<Target> factory(&target);
  WeakPointer<Target> before = factory.GetWeakPointer();
  EXPECT_EQ(before.get(), &target);
  EXPECT_TRUE(factory.HasWeakPointers());

  factory.InvalidateAll();
  EXPECT_EQ(before.get(), nullptr);
  EXPECT_FALSE(before);
  EXPECT_FALSE(factory.HasWeakPointers());  // the fresh flag has none yet

  WeakPointer<Target> after = factory.GetWeakPointer();
  EXPECT_EQ(after.get(), &target);
  EXPECT_EQ(before.get(), nullptr);  // dead for good
  after->value = 3;
  EXPECT_EQ(target.value, 3);
}

TEST(WeakPointerTest, FactoryDestructionKillsEveryPointerAndTheFlagOutlivesIt) {
  Target target;
  auto factory = std::make_unique<WeakPointerFactory<Target>>(&target);
  WeakPointer<Target> first = factory->GetWeakPointer();
  WeakPointer<Target> second = first;
  // This extra reference keeps the raw flag pointer below readable after the factory and both weak
  // pointers have let go.
  WeakFlagRef flag_ref = factory->NewFlagRef();
  WeakValidityFlag* flag = flag_ref.flag();

  factory.reset();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  // The flag is still there, invalid, referenced by the three holders left.
  EXPECT_FALSE(flag->IsValid());
  first.reset();
  second.reset();
  // Four references existed while the factory lived, three after its destruction, and the two
  // resets leave only flag_ref's.
  EXPECT_TRUE(flag->HasOneRef());
  EXPECT_FALSE(flag_ref.IsValid());
}

TEST(WeakPointerTest, FlagCountsItsReferences) {
  Target target;
  WeakPointerFactory<Target> factory(&target);
  EXPECT_FALSE(factory.HasWeakPointers());
  {
    WeakPointer<Target> pointer = factory.GetWeakPointer();
    EXPECT_TRUE(factory.HasWeakPointers());
    // The move passes the reference on without raising the count, so a single weak reference ends
    // with this block.
    WeakPointer<Target> moved = std::move(pointer);
    EXPECT_TRUE(pointer.IsEmpty());
    EXPECT_EQ(pointer.get(), nullptr);
    EXPECT_EQ(moved.get(), &target);
    // Moving keeps the target field; only the flag reference moves.
    EXPECT_EQ(pointer.target_unchecked(), &target);
  }
  EXPECT_FALSE(factory.HasWeakPointers());
}

TEST(WeakPointerTest, EmptyAndConvertedPointers) {
  WeakPointer<Target> empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.get(), nullptr);

  Derived derived;
  WeakPointerFactory<Derived> factory(&derived);
  WeakPointer<Target> base = factory.GetWeakPointer();
  EXPECT_EQ(base.get(), &derived);
  factory.InvalidateAll();
  EXPECT_EQ(base.get(), nullptr);
}

TEST(WeakPointerDeathTest, DereferencingAnInvalidPointerStopsTheProcess) {
  WeakPointer<Target> dead;
  {
    Target target;
    WeakPointerFactory<Target> factory(&target);
    dead = factory.GetWeakPointer();
  }
  // The stored address still names the destroyed target, but operator-> asks get(), which answers
  // null for an invalidated flag, so CHECK stops the process before the write.
  EXPECT_DEATH(dead->value = 1, "");
}

}  // namespace
}  // namespace base
