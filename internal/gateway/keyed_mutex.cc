/*
 * Counts the live holds on each key under one mutex, which is locked only for the map access and
 * not for a hold's lifetime.
 */
#include "internal/gateway/keyed_mutex.h"

#include <memory>
#include <string>
#include <utility>

namespace tevu::gateway {

void HoldSet::Hold::Drop() {
  if (set_ == nullptr) return;
  // Clears set_ before releasing, so another Drop returns early and the count falls once per hold.
  std::exchange(set_, nullptr)->Release(key_);
}

HoldSet::Hold HoldSet::Take(std::string key) {
  std::lock_guard<std::mutex> lock(mu_);
  ++holds_[key];
  return Hold(this, std::move(key));
}

bool HoldSet::Held(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return holds_.find(key) != holds_.end();
}

size_t HoldSet::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holds_.size();
}

void HoldSet::Release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = holds_.find(key);
  if (it == holds_.end()) return;
  if (--it->second == 0) holds_.erase(it);
}

}  // namespace tevu::gateway
