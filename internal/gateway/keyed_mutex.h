// A set of locks keyed by text: work under one key is serialised while work
// under other keys runs on. An entry lives only while some thread holds or
// waits for its key, so the set never grows with the keys it has seen.
//
//   KeyedMutex intents;
//   const std::string key = LockKey({tenant, intent_id});
//   intents.Lock(key);
//   ... // the intent's work
//   intents.Unlock(key);
//
// A caller unlocks only a key it locked. Safe from any number of threads.
#ifndef TEVU_INTERNAL_GATEWAY_KEYED_MUTEX_H_
#define TEVU_INTERNAL_GATEWAY_KEYED_MUTEX_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tevu::gateway {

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
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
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

// Marks on keys that never wait: a party inside a window takes a hold on
// its key, and another asks whether anyone is inside before it acts as if
// no one were. Each key counts its holds; an entry lives only while a hold
// on it does. Safe from any number of threads.
//
//   HoldSet spending;
//   HoldSet::Hold h = spending.Take(LockKey({tenant, intent_id}));
//   ... // another thread's spending.Held(that key) is true here
//   h = {};  // or h leaves its scope
class HoldSet {
 public:
  // One hold on one key, dropped when the Hold is destroyed or assigned
  // over. A default Hold holds nothing. Movable, not copyable.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { Drop(); }
    Hold(Hold&& other) noexcept
        : set_(std::exchange(other.set_, nullptr)), key_(std::move(other.key_)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Drop();
        set_ = std::exchange(other.set_, nullptr);
        key_ = std::move(other.key_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool Holds() const { return set_ != nullptr; }

   private:
    friend class HoldSet;
    Hold(HoldSet* set, std::string key) : set_(set), key_(std::move(key)) {}
    void Drop();

    HoldSet* set_ = nullptr;
    std::string key_;
  };

  // A new hold on `key`; the set must outlive it.
  Hold Take(std::string key);
  // Whether any hold on `key` is alive.
  bool Held(std::string_view key) const;
  // The number of keys held.
  size_t Size() const;

 private:
  void Release(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> holds_;  // guarded by mu_
};

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_KEYED_MUTEX_H_
