// Lists and maps of stored records. They behave as std::vector and std::map
// and also remember whether they are nil (absent) or present, because stored
// data and hashes tell the two apart: a nil list is written null, a present
// one [] even when empty (a map: null or {}).
//
//   base::List<std::string> scopes;         // nil: written null
//   scopes.push_back("read");               // present: ["read"]
//   base::List<std::string> none = base::List<std::string>::Empty();  // present: []
//   scopes.Reset();                         // nil again
//
// Adding an element makes a nil container present; clear() keeps it present.
// Equality compares presence as well as elements. Not thread-safe.
#ifndef TEVU_INTERNAL_BASE_JSON_LIST_MAP_H_
#define TEVU_INTERNAL_BASE_JSON_LIST_MAP_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace tevu::base {

template <typename T>
class List {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using reference = typename std::vector<T>::reference;  // a proxy for List<bool>
  using const_reference = typename std::vector<T>::const_reference;

  // Nil.
  List() = default;
  // Present, holding `items` (present even when `items` is empty).
  List(std::vector<T> items) : items_(std::move(items)), present_(true) {}  // NOLINT: implicit
  List(std::initializer_list<T> items) : items_(items), present_(true) {}

  // A present, empty list.
  static List Empty() { return List(std::vector<T>{}); }

  bool is_nil() const { return !present_; }
  // Makes the list nil and empty.
  void Reset() {
    items_.clear();
    present_ = false;
  }
  // Makes a nil list present (and empty); a present list is unchanged.
  void MakePresent() { present_ = true; }

  const std::vector<T>& vector() const { return items_; }
  std::vector<T>& vector() {
    present_ = true;
    return items_;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  reference operator[](size_t i) { return items_[i]; }
  const_reference operator[](size_t i) const { return items_[i]; }
  reference at(size_t i) { return items_.at(i); }
  const_reference at(size_t i) const { return items_.at(i); }
  reference front() { return items_.front(); }
  const_reference front() const { return items_.front(); }
  reference back() { return items_.back(); }
  const_reference back() const { return items_.back(); }

  void push_back(const T& v) {
    present_ = true;
    items_.push_back(v);
  }
  void push_back(T&& v) {
    present_ = true;
    items_.push_back(std::move(v));
  }
  template <typename... A>
  reference emplace_back(A&&... args) {
    present_ = true;
    return items_.emplace_back(std::forward<A>(args)...);
  }
  void pop_back() { items_.pop_back(); }
  void reserve(size_t n) { items_.reserve(n); }
  void resize(size_t n) {
    present_ = true;
    items_.resize(n);
  }
  void clear() { items_.clear(); }
  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  template <typename... A>
  iterator insert(const_iterator pos, A&&... args) {
    present_ = true;
    return items_.insert(pos, std::forward<A>(args)...);
  }

  friend bool operator==(const List& a, const List& b) {
    return a.present_ == b.present_ && a.items_ == b.items_;
  }

 private:
  std::vector<T> items_;
  bool present_ = false;
};

template <typename K, typename V>
class Map {
 public:
  // Keys compare transparently, so a std::string_view finds a std::string key.
  using Storage = std::map<K, V, std::less<>>;
  using key_type = K;
  using mapped_type = V;
  using value_type = typename Storage::value_type;
  using size_type = size_t;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  // Nil.
  Map() = default;
  // Present, holding `entries` (present even when empty).
  Map(Storage entries) : entries_(std::move(entries)), present_(true) {}  // NOLINT
  Map(std::initializer_list<value_type> entries) : entries_(entries), present_(true) {}

  static Map Empty() { return Map(Storage{}); }

  bool is_nil() const { return !present_; }
  void Reset() {
    entries_.clear();
    present_ = false;
  }
  void MakePresent() { present_ = true; }

  const Storage& map() const { return entries_; }
  Storage& map() {
    present_ = true;
    return entries_;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  V& operator[](const K& k) {
    present_ = true;
    return entries_[k];
  }
  V& at(const K& k) { return entries_.at(k); }
  const V& at(const K& k) const { return entries_.at(k); }
  template <typename Q>
  iterator find(const Q& k) {
    return entries_.find(k);
  }
  template <typename Q>
  const_iterator find(const Q& k) const {
    return entries_.find(k);
  }
  template <typename Q>
  bool contains(const Q& k) const {
    return entries_.find(k) != entries_.end();
  }
  size_t count(const K& k) const { return entries_.count(k); }

  template <typename... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    present_ = true;
    return entries_.emplace(std::forward<A>(args)...);
  }
  template <typename... A>
  std::pair<iterator, bool> insert_or_assign(const K& k, A&&... args) {
    present_ = true;
    return entries_.insert_or_assign(k, std::forward<A>(args)...);
  }
  std::pair<iterator, bool> insert(value_type v) {
    present_ = true;
    return entries_.insert(std::move(v));
  }
  size_t erase(const K& k) { return entries_.erase(k); }
  iterator erase(const_iterator pos) { return entries_.erase(pos); }
  void clear() { entries_.clear(); }

  friend bool operator==(const Map& a, const Map& b) {
    return a.present_ == b.present_ && a.entries_ == b.entries_;
  }

 private:
  Storage entries_;
  bool present_ = false;
};

}  // namespace tevu::base

#endif  // TEVU_INTERNAL_BASE_JSON_LIST_MAP_H_
