/*
 * Gives each key in use its own counted mutex, with guard_ protecting the map and the counts. Lock
 * registers under guard_ but waits outside it, so a waiter holds up neither other keys nor the
 * Unlock it waits for.
 */
#include "internal/base/sync/keyed_mutex.h"

#include <memory>
#include <string>
#include <utility>

namespace tevu::base::sync {

std::string LockKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back('\0');
    key.append(p);
    first = false;
  }
  return key;
}

void KeyedMutex::Lock(const std::string& key) {
  Entry* entry;
  {
    std::lock_guard<std::mutex> lock(guard_);
    std::unique_ptr<Entry>& slot = entries_[key];
    if (slot == nullptr) slot = std::make_unique<Entry>();
    ++slot->refs;
    entry = slot.get();
  }
  // The reference taken above keeps the entry alive while this thread waits.
  entry->mu.lock();
}

void KeyedMutex::Unlock(const std::string& key) {
  std::lock_guard<std::mutex> lock(guard_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second->mu.unlock();
  // The count includes waiters, so at zero no thread can still hold a pointer to the entry.
  if (--it->second->refs == 0) entries_.erase(it);
}

size_t KeyedMutex::Size() const {
  std::lock_guard<std::mutex> lock(guard_);
  return entries_.size();
}

}  // namespace tevu::base::sync
