// IncrementalState: what one thread's writer of one tracing instance keeps
// between packets so that later packets can refer to earlier ones (interned
// data and anything else the embedder keys to the sequence).
//
// The embedder stores records under keys of its own (the address of a
// static object serves as a key); the state owns them and destroys them
// when it is dropped: when the session clears incremental state, when a new
// session takes the instance, or when a packet of the sequence is lost.
// After that the embedder finds nothing under its keys and starts again
// (interning ids restart at 1). Touched only by the thread that owns the
// writer, so it needs no lock.
#ifndef BASE_TRACE_EVENT_TRACING_INCREMENTAL_STATE_H_
#define BASE_TRACE_EVENT_TRACING_INCREMENTAL_STATE_H_

#include <memory>
#include <utility>
#include <vector>

namespace base::tracing {

class IncrementalState {
 public:
  class UserData {
   public:
    virtual ~UserData() = default;
  };

  IncrementalState() = default;
  IncrementalState(const IncrementalState&) = delete;
  IncrementalState& operator=(const IncrementalState&) = delete;
  ~IncrementalState() = default;

  // The record stored under `key`, or null.
  UserData* GetUserData(const void* key) const {
    for (const auto& [entry_key, data] : user_data_) {
      if (entry_key == key) return data.get();
    }
    return nullptr;
  }

  // Stores `data` under `key`, destroying what was there.
  void SetUserData(const void* key, std::unique_ptr<UserData> data) {
    for (auto& [entry_key, entry_data] : user_data_) {
      if (entry_key == key) {
        entry_data = std::move(data);
        return;
      }
    }
    user_data_.emplace_back(key, std::move(data));
  }

  // The record under `key`, made by `T`'s default constructor on first use.
  template <typename T>
  T* GetOrCreate(const void* key) {
    if (UserData* data = GetUserData(key)) return static_cast<T*>(data);
    auto created = std::make_unique<T>();
    T* result = created.get();
    SetUserData(key, std::move(created));
    return result;
  }

 private:
  std::vector<std::pair<const void*, std::unique_ptr<UserData>>> user_data_;
};

}  // namespace base::tracing

#endif  // BASE_TRACE_EVENT_TRACING_INCREMENTAL_STATE_H_
