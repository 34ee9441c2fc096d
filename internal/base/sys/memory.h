// Hints to the system about how the process uses its memory.
//
//   std::vector<Record> v;
//   base::sys::ReserveOnLargePages(v, n);  // then fill v, on any thread
//
//   std::pmr::monotonic_buffer_resource arena(1 << 20, base::sys::LargePageResource());
//   std::pmr::unordered_map<Key, Value> table(&arena);  // nodes on large pages
#ifndef TEVU_INTERNAL_BASE_SYS_MEMORY_H_
#define TEVU_INTERNAL_BASE_SYS_MEMORY_H_

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace tevu::base::sys {

class WorkerPool;

// Asks that the whole 2 MiB pages inside [data, data + bytes) be backed by
// large pages where the system offers them (Linux's transparent huge pages),
// so that first touching a large buffer costs a fault per 2 MiB rather than
// per 4 KiB. Call it before the buffer is written. A hint only: the memory,
// its contents and its size are unchanged, and where there are no such pages
// nothing happens.
void AdviseLargePages(void* data, size_t bytes);

// Reserves room for `n` elements in `v` and advises large pages for that
// room, as above: a large vector filled after this costs a fault per 2 MiB.
// The advice helps only room not yet written, so call it on a vector that is
// empty or about to grow into a new buffer.
template <typename T>
void ReserveOnLargePages(std::vector<T>& v, size_t n) {
  v.reserve(n);
  AdviseLargePages(v.data(), v.capacity() * sizeof(T));
}

// Takes the first write to every page of [data, data + bytes) on all cores,
// a large page a thread, leaving each byte as it was: the faults of a large
// room about to be filled (on large pages, the zeroing of 2 MiB each, or a
// wait for the system to gather one) are then no longer taken in turn by
// the one thread that fills it. Returns once every page is touched.
void FaultIn(void* data, size_t bytes);
// The same on `pool`'s threads, for an owner that faults in room again and
// again (the blocks of a file as they are decoded).
void FaultIn(void* data, size_t bytes, WorkerPool& pool);

// ReserveOnLargePages, and then FaultIn of the room past the elements: for
// a large vector that one thread is about to resize or fill.
template <typename T>
void ReserveFaultedIn(std::vector<T>& v, size_t n) {
  ReserveOnLargePages(v, n);
  FaultIn(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// A buffer of `size` bytes whose contents are left unset, for a buffer that is
// filled right after it is made (a file's read block): from 2 MiB on it starts
// on a 2 MiB boundary and is advised onto large pages, so that its first fill
// costs a fault per 2 MiB instead of one per 4 KiB. Movable, not copyable.
class FillBuffer {
 public:
  FillBuffer() = default;
  explicit FillBuffer(size_t size);
  FillBuffer(FillBuffer&& other) noexcept;
  FillBuffer& operator=(FillBuffer&& other) noexcept;
  FillBuffer(const FillBuffer&) = delete;
  FillBuffer& operator=(const FillBuffer&) = delete;
  ~FillBuffer();

  char* get() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A memory resource that takes its memory from the global operator new and
// advises large pages (as above) for the whole 2 MiB pages of every block:
// the upstream of an arena that hands out many small pieces (a hash table's
// nodes) from blocks that grow, so that first touching its large blocks
// costs a fault per 2 MiB. Thread-safe, as operator new is; the one instance lives as long
// as the process.
std::pmr::memory_resource* LargePageResource();

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_MEMORY_H_
