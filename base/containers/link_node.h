// LinkNode: a node of an intrusive doubly linked list, and LinkedList, the
// sentinel that is the list.
//
// A node in no list has both links null; a list's sentinel points to itself
// when the list is empty, so inserting and removing never test for the ends.
// Linking a node that is already linked stops the process. Not thread-safe:
// a list and its nodes are used on one thread or under their owner's lock.
#ifndef BASE_CONTAINERS_LINK_NODE_H_
#define BASE_CONTAINERS_LINK_NODE_H_

#include "base/allocator/guarded_ptr.h"

namespace base {

class LinkNode {
 public:
  constexpr LinkNode() = default;
  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;
  ~LinkNode() = default;

  // Links this node in front of `node` (appending to a list is inserting in
  // front of its sentinel). Stops the process when this node is linked.
  void InsertBefore(LinkNode* node) {
    if (previous_ || next_) __builtin_trap();
    next_ = node;
    previous_ = node->previous_;
    previous_->next_ = this;
    node->previous_ = this;
  }

  // Unlinks this node; both links are null afterwards.
  void RemoveFromList() {
    previous_->next_ = next_;
    next_->previous_ = previous_;
    previous_ = nullptr;
    next_ = nullptr;
  }

  bool IsLinked() const { return previous_ || next_; }
  LinkNode* previous() const { return previous_.get(); }
  LinkNode* next() const { return next_.get(); }

 private:
  friend class LinkedList;

  GuardedPtr<LinkNode> previous_;
  GuardedPtr<LinkNode> next_;
};

class LinkedList {
 public:
  LinkedList() {
    root_.previous_ = &root_;
    root_.next_ = &root_;
  }
  // The sentinel points to itself, so a list never moves.
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  // Nodes still linked are left pointing at the dead sentinel; owners unlink
  // them first.
  ~LinkedList() = default;

  void Append(LinkNode* node) { node->InsertBefore(&root_); }

  bool empty() const { return root_.next() == &root_; }
  // The first and last nodes; end() when the list is empty.
  LinkNode* head() const { return root_.next(); }
  LinkNode* tail() const { return root_.previous(); }
  const LinkNode* end() const { return &root_; }

 private:
  LinkNode root_;
};

}  // namespace base

#endif  // BASE_CONTAINERS_LINK_NODE_H_
