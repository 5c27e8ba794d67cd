/*
 * Holds trials by name under one lock, creates them singly or from a list, and records their
 * activation, also in a persistent allocator when one is set. The static functions work on the
 * current registry, the last one constructed, and return early without one. CreateTrial()
 * registers a trial and finalises its group under one hold of the lock, so lookups never see it
 * half made. Activation arrives from Trial::MarkActive() in ReportGroupChosen(), which sets the
 * flag once and then updates or adds the trial's entry.
 */
#include "base/metrics/trial_registry.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "base/check.h"
#include "base/metrics/trial_param_table.h"
#include "base/payload_buffer.h"

namespace base {

namespace {

constinit std::atomic<TrialRegistry*> g_current{nullptr};

// The names are views into the parsed text, which must outlive the pair.
struct TrialListPair {
  std::string_view trial_name;
  std::string_view group_name;
  bool activate = false;
};

// Reads a trial-list text into its pairs; false when the text is rejected.
bool ParseTrialList(std::string_view text, std::vector<TrialListPair>* pairs) {
  pairs->clear();
  size_t position = 0;
  // For "*A/G/B/H" the first round reads name "*A" (activate, then "A") and group "G", and moves
  // to position 5; the second reads "B" and "H" and ends past the text. A closing "/" is optional.
  while (position < text.size()) {
    const size_t name_end = text.find('/', position);
    if (name_end == std::string_view::npos || name_end == position) return false;
    TrialListPair pair;
    pair.trial_name = text.substr(position, name_end - position);
    if (pair.trial_name[0] == '*') {
      if (pair.trial_name.size() == 1) return false;
      pair.activate = true;
      pair.trial_name.remove_prefix(1);
    }
    const size_t group_start = name_end + 1;
    size_t group_end = text.find('/', group_start);
    if (group_end == std::string_view::npos) group_end = text.size();
    if (group_end == group_start) return false;
    pair.group_name = text.substr(group_start, group_end - group_start);
    pairs->push_back(pair);
    position = group_end + 1;
  }
  return true;
}

}  // namespace

// The release store pairs with the acquire load in Current(), so a thread that sees the pointer
// also sees the initialised members.
TrialRegistry::TrialRegistry() { g_current.store(this, std::memory_order_release); }

TrialRegistry::~TrialRegistry() {
  AutoLock hold(lock_);
  // Gives back the reference RegisterLocked() took; a trial nobody else holds is deleted here.
  for (auto& [name, trial] : trials_) trial->Release();
  trials_.clear();
  TrialRegistry* self = this;
  // Clears the pointer only while it still names this registry, so a newer one stays current.
  g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  allocator_.reset();
}

TrialRegistry* TrialRegistry::Current() { return g_current.load(std::memory_order_acquire); }

Trial* TrialRegistry::Find(std::string_view trial_name) {
  TrialRegistry* registry = Current();
  if (registry == nullptr) return nullptr;
  AutoLock hold(registry->lock_);
  const auto it = registry->trials_.find(trial_name);
  // No reference is added for the caller; the registry's own keeps the trial alive.
  return it == registry->trials_.end() ? nullptr : it->second;
}

bool TrialRegistry::IsActive(std::string_view trial_name) {
  TrialRegistry* registry = Current();
  if (registry == nullptr) return false;
  AutoLock hold(registry->lock_);
  const auto it = registry->trials_.find(trial_name);
  return it != registry->trials_.end() && it->second->activated_;
}

Trial* TrialRegistry::CreateTrial(std::string_view trial_name, std::string_view group_name,
                                  bool overridden) {
  if (trial_name.empty() || group_name.empty()) return nullptr;
  TrialRegistry* registry = Current();
  if (registry == nullptr) return nullptr;
  AutoLock hold(registry->lock_);
  const auto it = registry->trials_.find(trial_name);
  if (it != registry->trials_.end()) {
    // Asking again for the same group returns the existing trial, whose overridden flag stays as
    // first created; another group gives null.
    return it->second->group_name() == group_name ? it->second : nullptr;
  }
  Trial* trial = new Trial(trial_name, group_name, overridden);
  registry->RegisterLocked(trial);
  if (!trial->forced_) {
    trial->FinalizeGroupChoice();
    trial->forced_ = true;
  }
  return trial;
}

bool TrialRegistry::CreateTrialsFromList(std::string_view text, bool overridden) {
  if (text.empty() || Current() == nullptr) return true;
  std::vector<TrialListPair> pairs;
  // The whole text is parsed before any trial is made, so a malformed text creates none. A group
  // conflict in the loop below leaves the earlier pairs created.
  if (!ParseTrialList(text, &pairs)) return false;
  for (const TrialListPair& pair : pairs) {
    Trial* trial = CreateTrial(pair.trial_name, pair.group_name, overridden);
    if (trial == nullptr) return false;
    // Called with the registry's lock free, because the activation takes that lock itself.
    if (pair.activate) trial->MarkActive();
  }
  return true;
}

void TrialRegistry::Register(Trial* trial) {
  TrialRegistry* registry = Current();
  if (registry == nullptr) return;
  AutoLock hold(registry->lock_);
  registry->RegisterLocked(trial);
}

void TrialRegistry::RegisterLocked(Trial* trial) {
  // CreateTrial() looks the name up first under the same lock; a caller of Register() must bring a
  // name not yet registered.
  CHECK(!trials_.contains(trial->trial_name())) << trial->trial_name();
  trial->AddRef();
  trial->registered_ = true;
  trials_.emplace(trial->trial_name(), trial);
}

void TrialRegistry::ReportGroupChosen(Trial* trial) {
  TrialRegistry* registry = Current();
  if (registry == nullptr) return;
  {
    AutoLock hold(registry->lock_);
    if (trial->activated_) return;
    trial->activated_ = true;
    PersistentMemoryAllocator* const allocator = registry->allocator_.get();
    // The trial counts as active even when there is nowhere to write it.
    if (allocator == nullptr || allocator->IsReadonly()) return;
    if (trial->persisted_reference_ != 0) {
      // The entry was written before the trial was active.
      void* const entry = allocator->PayloadOf(trial->persisted_reference_, TrialEntry::kTypeId,
                                               sizeof(TrialEntry));
      if (entry != nullptr) {
        // The entry is already linked for iteration, so a reader may load the flag during this
        // store; hence the atomic access.
        std::atomic_ref<uint32_t>(static_cast<TrialEntry*>(entry)->activated)
            .store(1, std::memory_order_relaxed);
      }
      return;
    }
    if (registry->AddEntryLocked(trial)) return;
  }
  // Reported outside the lock: the report may read features, and reading a
  // feature tied to a trial activates it, which comes back here.
  TriggerNotReached();
}

bool TrialRegistry::AddEntryLocked(Trial* trial) {
  PayloadBuffer buffer;
  // Serialised first, because the payload's size decides how much to allocate.
  WriteEntryPayload(trial, &buffer);
  const size_t size = sizeof(TrialEntry) + buffer.size();
  PersistentMemoryAllocator* const allocator = allocator_.get();
  const uint32_t reference = allocator->Allocate(size, TrialEntry::kTypeId);
  void* const payload =
      reference == 0 ? nullptr : allocator->PayloadOf(reference, TrialEntry::kTypeId, size);
  if (payload == nullptr) return false;

  const TrialEntry header = {trial->activated_ ? 1u : 0u, 0, buffer.size()};
  auto* const bytes = static_cast<uint8_t*>(payload);
  std::memcpy(bytes, &header, sizeof(header));
  std::memcpy(bytes + sizeof(header), buffer.data(), buffer.size());
  // Linked only after both copies, so that iteration does not reach a half-written entry.
  allocator->LinkForIteration(reference);
  trial->persisted_reference_ = reference;
  return true;
}

void TrialRegistry::SetPersistentAllocatorForTesting(
    std::unique_ptr<PersistentMemoryAllocator> allocator) {
  AutoLock hold(lock_);
  // The previous allocator moves into the parameter and is destroyed after the lock is released.
  allocator_.swap(allocator);
}

void TrialRegistry::WriteEntryPayload(Trial* trial, PayloadBuffer* buffer) {
  // Taking the snapshot needs no lock, so this can run while the registry's is held.
  const Trial::Snapshot snapshot = trial->TakeSnapshot();
  buffer->WriteString(snapshot.trial_name);
  buffer->WriteString(snapshot.group_name);
  buffer->WriteInt(snapshot.overridden ? 1 : 0);
  TrialParamTable::Params params;
  // A pair without parameters leaves the map empty, and the payload then ends after the overridden
  // flag. Otherwise keys and values follow in key order with no count; the size in the entry's
  // header bounds them.
  TrialParamTable::Instance().Lookup(snapshot.trial_name, snapshot.group_name, &params);
  for (const auto& [key, value] : params) {
    buffer->WriteString(key);
    buffer->WriteString(value);
  }
}

}  // namespace base
