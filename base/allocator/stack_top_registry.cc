/*
 * Keeps one stack top per registered thread. Each registry operation reads the caller's thread id,
 * takes the lock and works on a chained hash map. The map starts without buckets, so lookups and
 * erases must handle a missing array; only an insert allocates. Growing relinks the existing nodes
 * into a new array instead of copying them.
 */
#include "base/allocator/stack_top_registry.h"

#include <cstring>

#include "base/allocator/allocator_root.h"

namespace base::allocator {

void* GetCurrentStackAddress() { return __builtin_frame_address(0); }

namespace internal {

namespace {

constexpr size_t kInitialBucketCount = 8;

// The map's memory comes from the allocator's internal root, never from the
// roots whose threads the registry describes. Exhaustion ends the process.
void* AllocateZeroed(size_t bytes) {
  void* memory = InternalAlloc(bytes);
  std::memset(memory, 0, bytes);
  return memory;
}

void Free(void* memory) { InternalFree(memory); }

}  // namespace

void StackTopMap::Clear() {
  for (size_t i = 0; i < bucket_count_; ++i) {
    Node* node = buckets_[i];
    while (node) {
      // Read before the node is freed, since the pointer lives inside it.
      Node* next = node->next;
      Free(node);
      node = next;
    }
  }
  Free(buckets_);
  buckets_ = nullptr;
  bucket_count_ = 0;
  size_ = 0;
}

bool StackTopMap::Insert(uint32_t id, void* stack_top) {
  if (Find(id)) return false;
  // Must precede BucketOf, whose result depends on bucket_count_. The ninth entry finds 8 + 1 > 8,
  // so the array doubles to 16 first.
  if (size_ + 1 > bucket_count_) Grow();
  Node* node = static_cast<Node*>(AllocateZeroed(sizeof(Node)));
  node->id = id;
  node->stack_top = stack_top;
  Node*& head = buckets_[BucketOf(id)];
  node->next = head;
  head = node;
  ++size_;
  return true;
}

bool StackTopMap::Erase(uint32_t id) {
  if (bucket_count_ == 0) return false;
  // link addresses the pointer that leads to the node, so unlinking the head and unlinking a later
  // node are the same store.
  for (Node** link = &buckets_[BucketOf(id)]; *link; link = &(*link)->next) {
    Node* node = *link;
    if (node->id != id) continue;
    *link = node->next;
    Free(node);
    --size_;
    return true;
  }
  return false;
}

void* StackTopMap::Find(uint32_t id) const {
  // Without buckets, BucketOf would mask with 0 - 1 and index a null array.
  if (bucket_count_ == 0) return nullptr;
  for (const Node* node = buckets_[BucketOf(id)]; node; node = node->next) {
    if (node->id == id) return node->stack_top;
  }
  return nullptr;
}

void StackTopMap::Grow() {
  const size_t new_count = bucket_count_ ? bucket_count_ * 2 : kInitialBucketCount;
  Node** new_buckets = static_cast<Node**>(AllocateZeroed(new_count * sizeof(Node*)));
  for (size_t i = 0; i < bucket_count_; ++i) {
    Node* node = buckets_[i];
    while (node) {
      Node* next = node->next;
      // Masks with new_count because BucketOf still uses the old one. A hash of 13 moves from
      // bucket 5 of 8 to bucket 13 of 16.
      Node*& head = new_buckets[Hash(node->id) & (new_count - 1)];
      node->next = head;
      head = node;
      node = next;
    }
  }
  Free(buckets_);
  buckets_ = new_buckets;
  bucket_count_ = new_count;
}

}  // namespace internal

StackTopRegistry& StackTopRegistry::Get() {
  // Constant-initialised: no guard and no destructor run at exit.
  static constinit StackTopRegistry registry;
  return registry;
}

void StackTopRegistry::RegisterCurrentThread(void* stack_top) {
  const uint32_t id = ::GetCurrentThreadId();
  SpinBlockLockScope hold(lock_);
  map_.Insert(id, stack_top);
}

void StackTopRegistry::UnregisterCurrentThread() {
  const uint32_t id = ::GetCurrentThreadId();
  SpinBlockLockScope hold(lock_);
  map_.Erase(id);
}

void* StackTopRegistry::GetCurrentThreadStackTop() const {
  const uint32_t id = ::GetCurrentThreadId();
  SpinBlockLockScope hold(lock_);
  return map_.Find(id);
}

}  // namespace base::allocator
