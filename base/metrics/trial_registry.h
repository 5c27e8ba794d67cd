// TrialRegistry: the process's field trials by name.
//
//   TrialRegistry registry;                   // now TrialRegistry::Current()
//   TrialRegistry::CreateTrialsFromList("Study/Group/*Other/Chosen", false);
//   TrialRegistry::IsActive("Other");         // true: "*" activates
//
// One registry serves the process: constructing one makes it the
// process-wide instance. Its destructor drops the reference it holds on
// every registered trial and clears the instance pointer while that pointer
// still names it, so a registry made to replace another stays current when
// the old one goes after it. The static operations below work on the
// current instance and do nothing (null, false or true as noted) without
// one.
//
// Trial-list text: trial name "/" group name pairs, each followed by "/"
// except that the last "/" may be left out ("A/a/B/b" or "A/a/B/b/"). A name
// starting with "*" asks for the trial to be activated; the "*" is not part
// of the name. Empty names and groups, and a name of only "*", reject the
// whole text.
//
// Every operation may be called from any thread. The registry's lock guards
// its map, every trial's activated flag and reference count, and writes to
// its persistent allocator.
#ifndef BASE_METRICS_TRIAL_REGISTRY_H_
#define BASE_METRICS_TRIAL_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/trial.h"
#include "base/synchronization/lock.h"
#include "base/thread_annotations.h"

namespace base {

class PayloadBuffer;

// The record a registry writes into its persistent allocator for an
// activated trial: this header, then `buffer_size` bytes holding a whole
// PayloadBuffer (its size header included) with the trial name (string), the
// group name (string), the overridden flag (int32) and then, in key order,
// every parameter of the trial's group as key (string) and value (string).
// Little-endian.
struct TrialEntry {
  static constexpr uint32_t kTypeId = 0xABA17E16;

  // 1 once the trial has been reported active.
  uint32_t activated;
  uint32_t padding;
  uint64_t buffer_size;
};
static_assert(sizeof(TrialEntry) == 16);

class TrialRegistry {
 public:
  using TrialMap = std::map<std::string, Trial*, std::less<>>;

  TrialRegistry();
  TrialRegistry(const TrialRegistry&) = delete;
  TrialRegistry& operator=(const TrialRegistry&) = delete;
  ~TrialRegistry();

  // The process-wide instance, or null.
  static TrialRegistry* Current();

  // The registered trial named `trial_name`, or null.
  static Trial* Find(std::string_view trial_name);
  // Whether the trial exists and has been activated.
  static bool IsActive(std::string_view trial_name);

  // The trial `trial_name` forced to `group_name`: the registered one when
  // its group is that group (null when it is another), else a new trial,
  // registered and forced. Null for an empty name or group, or without a
  // registry. The lookup and the registration happen under one acquisition
  // of the lock, so racing creators of one trial get the same trial.
  static Trial* CreateTrial(std::string_view trial_name, std::string_view group_name,
                            bool overridden);

  // Creates the trials of a trial-list text, in order, activating those
  // marked with "*". True for an empty text or without a registry. A
  // rejected text creates nothing and gives false; a pair whose trial cannot
  // be created gives false, keeping the trials created before it.
  static bool CreateTrialsFromList(std::string_view text, bool overridden);

  // Adds `trial` under its name, taking a reference. A name that is
  // registered already stops the process.
  static void Register(Trial* trial);

  // Marks `trial` activated, once; the activation goes into the persistent
  // allocator's entry when the registry has one that may be written.
  static void ReportGroupChosen(Trial* trial);

  // The serialized buffer of the trial's TrialEntry, its group choice
  // finalised and its parameters looked up in the TrialParamTable.
  static void WriteEntryPayload(Trial* trial, PayloadBuffer* buffer);

  // Gives the registry the allocator that receives the entries of trials
  // activated from now on (null detaches it). The library attaches none.
  // Tests only, before other threads use the registry.
  void SetPersistentAllocatorForTesting(std::unique_ptr<PersistentMemoryAllocator> allocator);

 private:
  void RegisterLocked(Trial* trial) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Writes a new, iterable TrialEntry for `trial` and keeps its reference in
  // the trial; false when the entry cannot be allocated.
  bool AddEntryLocked(Trial* trial) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  Lock lock_;
  TrialMap trials_ GUARDED_BY(lock_);
  // Receives the entries of activated trials; a read-only one receives
  // nothing.
  std::unique_ptr<PersistentMemoryAllocator> allocator_ GUARDED_BY(lock_);
};

}  // namespace base

#endif  // BASE_METRICS_TRIAL_REGISTRY_H_
