#include "internal/base/sys/parallel.h"

namespace tevu::base::sys {

WorkerPool::WorkerPool(size_t threads) : threads_(std::max<size_t>(1, threads)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  posted_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkerPool::Loop::Work() {
  for (;;) {
    const size_t from = next.fetch_add(chunk, std::memory_order_relaxed);
    if (from >= n) return;
    body(fn, from, std::min(n, from + chunk));
  }
}

void WorkerPool::Run(Loop& loop, void (*beside)(const void*), const void* beside_arg) {
  const bool tasks = loop.task_items > 0;
  const size_t wanted =
      tasks ? std::min(loop.n, loop.task_items / kMinItemsPerThread) : loop.n / kMinItemsPerThread;
  const size_t threads = std::min(threads_, std::max<size_t>(1, wanted));
  if (threads > 1) Start(threads - 1);
  loop.helpers = std::min(threads - 1, helpers_.size());
  if (loop.helpers == 0) {
    beside(beside_arg);
    loop.body(loop.fn, 0, loop.n);
    return;
  }
  // Small chunks, so that a helper a busy machine leaves waiting for a core
  // holds back little of the loop.
  loop.chunk = tasks ? 1 : std::max<size_t>(16, loop.n / (threads * 16));
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_ = &loop;
    ++posts_;
  }
  posted_.notify_all();
  beside(beside_arg);
  loop.Work();
  // Every chunk is taken; once no helper is inside, every index is done and
  // what the helpers wrote is visible here through mu_.
  std::unique_lock<std::mutex> lock(mu_);
  loop_ = nullptr;
  left_.wait(lock, [&loop] { return loop.inside == 0; });
}

void WorkerPool::Start(size_t wanted) {
  while (helpers_.size() < wanted) {
    try {
      helpers_.emplace_back([this] { Help(); });
    } catch (const std::system_error&) {
      // Not tried again: the loops go on with the helpers there are.
      threads_ = helpers_.size() + 1;
      return;
    }
  }
}

void WorkerPool::Help() {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t seen = 0;  // the last post this helper looked at
  for (;;) {
    posted_.wait(lock, [&] { return stop_ || (loop_ != nullptr && posts_ != seen); });
    if (stop_) return;
    seen = posts_;
    Loop& loop = *loop_;
    if (loop.joined == loop.helpers) continue;
    ++loop.joined;
    ++loop.inside;
    lock.unlock();
    loop.Work();
    lock.lock();
    if (--loop.inside == 0) left_.notify_one();
  }
}

}  // namespace tevu::base::sys
