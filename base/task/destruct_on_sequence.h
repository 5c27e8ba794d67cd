// DestructOnSequence: the release of a reference-counted object that must
// be destroyed on the sequence it lives on.
//
//   class NodeChannel
//       : public RefCountedThreadSafe<NodeChannel, DestructOnSequenceTraits<NodeChannel>> {
//    public:
//     const RefPtr<SingleThreadTaskRunner>& owning_task_runner() const { return io_task_runner_; }
//     ...
//   };
//
// Dropping the last reference deletes the object at once when the calling
// thread runs the runner's sequence (RunsTasksInCurrentSequence), and
// otherwise hands it to the runner's DeleteOrReleaseSoon, which posts a
// non-nestable task with the location "DestructOnSequence" that deletes it
// there. When the runner refuses that post (its sequence is gone), the
// object is left undeleted: destroying it on the wrong thread could touch
// state that only its sequence may touch, so a leak at shut-down is the
// safe outcome.
//
// Any thread may drop the last reference.
#ifndef BASE_TASK_DESTRUCT_ON_SEQUENCE_H_
#define BASE_TASK_DESTRUCT_ON_SEQUENCE_H_

#include "base/location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

namespace internal {

template <typename T>
void DeleteObjectOnSequence(const void* object) {
  delete static_cast<const T*>(object);
}

}  // namespace internal

// Deletes `object` now when the calling thread runs `task_runner`'s
// sequence, else posts its deletion there. Answers whether it was deleted
// or posted (false: the runner refused the post and the object lives on).
// The runner is held by the call itself: the object, and with it its own
// reference to the runner, may be gone before the post returns.
template <typename T>
bool DestructOnSequence(RefPtr<SequencedTaskRunner> task_runner, const T* object) {
  if (task_runner->RunsTasksInCurrentSequence()) {
    delete object;
    return true;
  }
  return task_runner->DeleteOrReleaseSoon(
      SourceLocation::Capture("DestructOnSequence", VYRO_FILE, __LINE__),
      &internal::DeleteObjectOnSequence<T>, object);
}

// RefCountedThreadSafe traits that release through DestructOnSequence on
// the object's owning_task_runner().
template <typename T>
struct DestructOnSequenceTraits {
  static void Destruct(const T* object) {
    DestructOnSequence(RefPtr<SequencedTaskRunner>(object->owning_task_runner()), object);
  }
};

}  // namespace base

#endif  // BASE_TASK_DESTRUCT_ON_SEQUENCE_H_
