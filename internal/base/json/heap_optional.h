// An optional value kept on the heap, for a large part of a record that is
// usually absent: an empty one costs a pointer instead of the value's whole
// size. It reads as std::optional does and copies as a value (a copy holds
// its own copy of the value); the stored form is the same (the value, or null
// when empty).
//
//   base::HeapOptional<Tombstone> t;  // empty: written null
//   t = Tombstone{...};               // present
//   if (t) Use(*t);
//
// Not thread-safe.
#ifndef TEVU_INTERNAL_BASE_JSON_HEAP_OPTIONAL_H_
#define TEVU_INTERNAL_BASE_JSON_HEAP_OPTIONAL_H_

#include <memory>
#include <optional>
#include <utility>

namespace tevu::base {

template <typename T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}                                   // NOLINT: implicit
  HeapOptional(T v) : value_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit
  HeapOptional(std::optional<T> v) {                                // NOLINT: implicit
    if (v) value_ = std::make_unique<T>(*std::move(v));
  }
  HeapOptional(const HeapOptional& o)
      : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }
  HeapOptional& operator=(T v) {
    emplace(std::move(v));
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  void reset() { value_.reset(); }
  template <typename... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }

  // Equal when both are empty or both hold equal values, as std::optional.
  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_JSON_HEAP_OPTIONAL_H_
