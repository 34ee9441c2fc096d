// The gateway's keyed locks (base/sync's, named here where the gateway uses
// them) and a set of non-waiting holds on keys beside them.
#ifndef TEVU_INTERNAL_GATEWAY_KEYED_MUTEX_H_
#define TEVU_INTERNAL_GATEWAY_KEYED_MUTEX_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/sync/keyed_mutex.h"

namespace tevu::gateway {

using ::tevu::base::sync::KeyedLockGuard;
using ::tevu::base::sync::KeyedMutex;
using ::tevu::base::sync::LockKey;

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
