// A set of locks keyed by text: work under one key is serialised while work
// under other keys runs on. An entry lives only while some thread holds or
// waits for its key, so the set never grows with the keys it has seen.
//
//   KeyedMutex subjects;
//   KeyedLockGuard hold(subjects, LockKey({tenant, agent_id}));
//   ... // the check and the write it guards
//
// A caller unlocks only a key it locked. Safe from any number of threads.
#ifndef TEVU_INTERNAL_BASE_SYNC_KEYED_MUTEX_H_
#define TEVU_INTERNAL_BASE_SYNC_KEYED_MUTEX_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tevu::base::sync {

// `parts` joined with one zero byte between them, so that no two part lists
// give the same key unless a part itself holds a zero byte.
std::string LockKey(std::initializer_list<std::string_view> parts);

class KeyedMutex {
 public:
  void Lock(const std::string& key);
  void Unlock(const std::string& key);

  // The number of keys held or waited for.
  size_t Size() const;

 private:
  struct Entry {
    std::mutex mu;
    int refs = 0;
  };
  mutable std::mutex guard_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;  // guarded by guard_
};

// Holds one key of a keyed lock set for a scope.
class KeyedLockGuard {
 public:
  KeyedLockGuard(KeyedMutex& set, std::string key) : set_(set), key_(std::move(key)) {
    set_.Lock(key_);
  }
  ~KeyedLockGuard() { set_.Unlock(key_); }
  KeyedLockGuard(const KeyedLockGuard&) = delete;
  KeyedLockGuard& operator=(const KeyedLockGuard&) = delete;

 private:
  KeyedMutex& set_;
  std::string key_;
};

}  // namespace tevu::base::sync

#endif  // TEVU_INTERNAL_BASE_SYNC_KEYED_MUTEX_H_
