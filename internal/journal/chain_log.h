// Append-only runs of immutable values that a writer extends and readers
// share without copying them.
//
//   ChainLog<Receipt> log;           // the writer's side, under its lock
//   log.Append(r);
//   Chain<Receipt> snap = log.Snapshot();  // O(1); the values are shared
//   for (const Receipt& x : snap) ...      // any thread, no lock: later
//                                          // appends are not seen
//
// Values live in blocks that never move once allocated: a block is filled in
// place up to its capacity and then a new one is started, so a value keeps
// its address for the life of the log. A snapshot holds the block list of its
// instant and its length; it never reads a block past that length, which is
// all a later append writes.
#ifndef TEVU_INTERNAL_JOURNAL_CHAIN_LOG_H_
#define TEVU_INTERNAL_JOURNAL_CHAIN_LOG_H_

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tevu::journal {

namespace chain_internal {

// One block: its storage and where its first value sits in the log.
template <typename T>
struct Piece {
  std::shared_ptr<std::vector<T>> block;  // never grown past its capacity
  const T* data = nullptr;                // the block's storage, fixed
  size_t start = 0;
};

// The blocks of a log at one instant; replaced whole when a block is added.
template <typename T>
struct Directory {
  std::vector<Piece<T>> pieces;
};

}  // namespace chain_internal

template <typename T>
class ChainLog;

// A read-only run of values shared with the log it came from: copying it is
// O(1), it stays valid and unchanged after the log grows, is rebuilt or is
// destroyed, and any number of threads may read it at once.
template <typename T>
class Chain {
  using Dir = chain_internal::Directory<T>;

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    Iterator& operator++() {
      ++i_;
      ++p_;
      if (i_ == piece_end_) Enter(piece_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    friend class Chain;
    Iterator(const Dir* dir, size_t i) : dir_(dir), i_(i) {
      if (dir_ == nullptr || dir_->pieces.empty()) return;
      Enter(PieceOf(*dir_, i_));
    }
    void Enter(size_t piece) {
      if (piece >= dir_->pieces.size()) return;
      piece_ = piece;
      const auto& pc = dir_->pieces[piece];
      p_ = pc.data + (i_ - pc.start);
      piece_end_ =
          piece + 1 < dir_->pieces.size() ? dir_->pieces[piece + 1].start : static_cast<size_t>(-1);
    }

    const Dir* dir_ = nullptr;
    size_t i_ = 0;
    const T* p_ = nullptr;
    size_t piece_ = 0;
    size_t piece_end_ = 0;
  };

  Chain() = default;

  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  Iterator begin() const { return Iterator(dir_.get(), begin_); }
  Iterator end() const { return Iterator(nullptr, end_); }
  const T& operator[](size_t i) const {
    const size_t at = begin_ + i;
    const auto& pc = dir_->pieces[PieceOf(*dir_, at)];
    return pc.data[at - pc.start];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }
  // The values from position `i` on (none when `i` is past the end).
  Chain From(size_t i) const {
    Chain c = *this;
    c.begin_ = std::min(end_, begin_ + i);
    return c;
  }
  // The position of the first value for which `below` is false, for values
  // ordered so that `below` holds for a prefix of them (binary search).
  template <typename Pred>
  size_t PartitionPoint(Pred below) const {
    size_t lo = 0, hi = size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (below((*this)[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // A new list naming every value in order, for interfaces that take
  // pointers; the values stay shared.
  std::vector<const T*> Pointers() const {
    std::vector<const T*> out;
    out.reserve(size());
    for (const T& v : *this) out.push_back(&v);
    return out;
  }
  // A chain that owns `values` (one block, no log behind it).
  static Chain Of(std::vector<T> values) {
    ChainLog<T> log;
    log.Adopt(std::move(values));
    return log.Snapshot();
  }

 private:
  friend class ChainLog<T>;
  static size_t PieceOf(const Dir& dir, size_t i) {
    auto it =
        std::upper_bound(dir.pieces.begin(), dir.pieces.end(), i,
                         [](size_t x, const chain_internal::Piece<T>& p) { return x < p.start; });
    return static_cast<size_t>(it - dir.pieces.begin()) - 1;
  }

  std::shared_ptr<const Dir> dir_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The writer's side of a chain. Not thread-safe: its owner serialises every
// call (the journal store under its lock); snapshots it hands out may then be
// read by any thread.
template <typename T>
class ChainLog {
  using Dir = chain_internal::Directory<T>;

 public:
  ChainLog() = default;
  ChainLog(ChainLog&&) noexcept = default;
  ChainLog& operator=(ChainLog&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& back() const { return View()[size_ - 1]; }
  // The writer's own reading; iterators are invalidated by the next append,
  // like a vector's.
  typename Chain<T>::Iterator begin() const { return View().begin(); }
  typename Chain<T>::Iterator end() const { return View().end(); }

  // Adds `v` and answers its address, which never changes.
  const T* Append(T v) {
    if (dir_ == nullptr || room_ == 0) Grow();
    std::vector<T>& block = *dir_->pieces.back().block;
    block.push_back(std::move(v));
    --room_;
    ++size_;
    return &block.back();
  }
  // Takes over `values` whole as the log's first block when the log is
  // empty (no value is moved or copied), else appends them one by one.
  void Adopt(std::vector<T> values) {
    if (values.empty()) return;
    if (!empty()) {
      for (T& v : values) Append(std::move(v));
      return;
    }
    auto block = std::make_shared<std::vector<T>>(std::move(values));
    auto dir = std::make_shared<Dir>();
    dir->pieces.push_back({block, block->data(), 0});
    size_ = block->size();
    room_ = block->capacity() - block->size();
    dir_ = std::move(dir);
  }
  // The values now in the log, shared: O(1).
  Chain<T> Snapshot() const {
    Chain<T> c;
    c.dir_ = dir_;
    c.end_ = size_;
    return c;
  }

 private:
  Chain<T> View() const { return Snapshot(); }
  // Starts a new block, a fraction of what the log holds (so that few blocks
  // make a long log) and bounded (so that a short one reserves little).
  void Grow() {
    constexpr size_t kMinBlock = 16;
    constexpr size_t kMaxBlock = 4096;
    const size_t cap = std::clamp(size_ / 2, kMinBlock, kMaxBlock);
    auto block = std::make_shared<std::vector<T>>();
    block->reserve(cap);
    // Snapshots hold the old directory, so the new one is a copy with the
    // block added; a directory is never changed once a snapshot may see it.
    auto dir = std::make_shared<Dir>();
    if (dir_ != nullptr) {
      dir->pieces.reserve(dir_->pieces.size() + 1);
      dir->pieces = dir_->pieces;
    }
    dir->pieces.push_back({block, block->data(), size_});
    room_ = block->capacity();
    dir_ = std::move(dir);
  }

  std::shared_ptr<Dir> dir_;
  size_t size_ = 0;
  size_t room_ = 0;  // values the last block takes before it is full
};

}  // namespace tevu::journal

#endif  // TEVU_INTERNAL_JOURNAL_CHAIN_LOG_H_
