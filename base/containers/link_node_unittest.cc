/*
 * Walks a list along its next links and again along its previous links after insertions and
 * removals, so a link updated on one side only shows up as a mismatch. Death checks cover linking
 * a node twice.
 */
#include "base/containers/link_node.h"

#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

struct Item : LinkNode {
  explicit Item(int id) : id(id) {}
  int id;
};

std::vector<int> Forward(const LinkedList& list) {
  std::vector<int> ids;
  // The sentinel is a bare LinkNode, not an Item, so the walk must stop before the cast reaches
  // it.
  for (LinkNode* node = list.head(); node != list.end(); node = node->next()) {
    ids.push_back(static_cast<Item*>(node)->id);
  }
  return ids;
}

std::vector<int> Backward(const LinkedList& list) {
  std::vector<int> ids;
  for (LinkNode* node = list.tail(); node != list.end(); node = node->previous()) {
    ids.push_back(static_cast<Item*>(node)->id);
  }
  return ids;
}

TEST(LinkNodeTest, InsertAndRemoveKeepBothDirectionsConsistent) {
  LinkedList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.head(), list.end());

  Item a(1), b(2), c(3), d(4);
  EXPECT_FALSE(a.IsLinked());
  list.Append(&a);
  list.Append(&c);
  b.InsertBefore(&c);
  // The sentinel precedes a here, so its next link becomes d and ids read 4, 1, 2, 3.
  d.InsertBefore(&a);  // a new head
  EXPECT_EQ(Forward(list), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(Backward(list), (std::vector<int>{3, 2, 1, 4}));

  b.RemoveFromList();
  EXPECT_FALSE(b.IsLinked());
  EXPECT_EQ(b.previous(), nullptr);
  EXPECT_EQ(b.next(), nullptr);
  d.RemoveFromList();
  c.RemoveFromList();
  EXPECT_EQ(Forward(list), (std::vector<int>{1}));
  EXPECT_EQ(Backward(list), (std::vector<int>{1}));

  // A removed node may be linked again.
  list.Append(&b);
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 2}));
  a.RemoveFromList();
  b.RemoveFromList();
  EXPECT_TRUE(list.empty());
}

TEST(LinkNodeDeathTest, InsertingALinkedNodeStopsTheProcess) {
  LinkedList list;
  Item a(1), b(2);
  list.Append(&a);
  list.Append(&b);
  // The statement runs in a child process, so both nodes stay linked here for the next check.
  EXPECT_DEATH(a.InsertBefore(&b), "");
  EXPECT_DEATH(list.Append(&b), "");
}

}  // namespace
}  // namespace base
