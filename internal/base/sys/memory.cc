#include "internal/base/sys/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "internal/base/sys/parallel.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace tevu::base::sys {
namespace {

// The large page of x86-64 Linux's transparent huge pages.
constexpr size_t kLargePageBytes = size_t{2} << 20;

// Where a fill buffer of `size` bytes starts: a large one on a large page, so
// that all of its whole pages can be large ones.
std::align_val_t FillAlignment(size_t size) {
  return std::align_val_t(size >= kLargePageBytes ? kLargePageBytes
                                                  : __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}

}  // namespace

void AdviseLargePages(void* data, size_t bytes) {
#ifdef __linux__
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePageBytes - 1);
  if (bytes == 0 || end <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void FaultIn(void* data, size_t bytes) {
  WorkerPool pool;
  FaultIn(data, bytes, pool);
}

void FaultIn(void* data, size_t bytes, WorkerPool& pool) {
  constexpr size_t kPage = 4096;
  char* const base = static_cast<char*>(data);
  const size_t spans = (bytes + kLargePageBytes - 1) / kLargePageBytes;
  pool.ForEachTask(spans, spans * kMinItemsPerThread, [&](size_t k) {
    const size_t to = std::min(bytes, (k + 1) * kLargePageBytes);
    for (size_t at = k * kLargePageBytes; at < to; at += kPage) {
      // A write that leaves the byte as it was, taken as one write fault
      // (a read first would map the zero page and then fault again).
      std::atomic_ref<char>(base[at]).fetch_add(0, std::memory_order_relaxed);
    }
  });
}

FillBuffer::FillBuffer(size_t size)
    : data_(static_cast<char*>(::operator new(size, FillAlignment(size)))), size_(size) {
  AdviseLargePages(data_, size);
}

FillBuffer::FillBuffer(FillBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FillBuffer& FillBuffer::operator=(FillBuffer&& other) noexcept {
  if (this != &other) {
    FillBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FillBuffer::~FillBuffer() {
  if (data_ == nullptr) return;
  // The unsized form, as for the resource below.
  ::operator delete(data_, FillAlignment(size_));
}

namespace {

class LargePages final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    void* p = ::operator new(bytes, std::align_val_t(alignment));
    AdviseLargePages(p, bytes);
    return p;
  }
  // The unsized form: the sized one is not declared where a compiler leaves
  // sized deallocation off (clang's default).
  void do_deallocate(void* p, size_t /*bytes*/, size_t alignment) override {
    ::operator delete(p, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

std::pmr::memory_resource* LargePageResource() {
  static LargePages resource;
  return &resource;
}

}  // namespace tevu::base::sys
