#include "internal/simulate/fingerprint.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/encoding/hex.h"
#include "internal/base/fs/path.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/regular_file.h"
#include "internal/journal/journal.h"
#include "internal/simulate/source.h"

namespace tevu::simulate {

using base::Ok;
using base::Result;
using base::text::Errorf;

namespace {

// The read buffer of a fingerprint's own reads.
constexpr size_t kChunk = size_t{1} << 20;
// A trace's pieces are cut at the first read boundary past this size: small
// enough for every core to take a share of a large file when it is checked
// again, large enough that their states cost nothing beside the bytes.
constexpr int64_t kPiece = int64_t{4} << 20;
// The most bytes read and not yet hashed: enough that the reads need not
// wait for the hash of a large file while the load decodes it, few enough
// beside what the load holds.
constexpr size_t kHashAhead = size_t{128} << 20;

// Reads `path` from `offset` to its end, kChunk bytes at a time, handing each
// chunk to `take` until it returns false. A FIFO or a device is refused at the
// open rather than waited on.
template <typename Take>
Result<void> ReadFrom(const std::string& path, int64_t offset, fsutil::FileSystem& fs,
                      const Take& take) {
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return std::move(f).error();
  std::string buf(kChunk, '\0');
  for (;;) {
    Result<size_t> n = (*f)->ReadAt(buf.data(), buf.size(), offset);
    if (!n) {
      (void)(*f)->Close();
      return std::move(n).error();
    }
    if (*n == 0) break;
    offset += static_cast<int64_t>(*n);
    if (!take(std::string_view(buf.data(), *n))) break;
  }
  return (*f)->Close();
}

// The files a fingerprint of `path` hashes, in the order it hashes them: the
// file, or a journal directory's own files (journal::IsJournalFile), never
// what else lies beside them, such as "store.lock" or the temporary file of
// a writer at work, which may be gone by the time it would be read. The
// items are compared as name, 0x00, content; names are distinct, so the
// order is that of the names with the 0x00 terminator, and the contents can
// be streamed rather than held.
Result<std::vector<FingerprintTrace::Item>> ListItems(const std::string& path, bool is_dir,
                                                      fsutil::FileSystem& fs) {
  std::vector<FingerprintTrace::Item> items;
  if (!is_dir) {
    items.push_back({.key = "", .path = path});
    return items;
  }
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(path);
  if (!entries) return std::move(entries).error();
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir || !journal::IsJournalFile(e.name)) continue;
    items.push_back({.key = e.name, .path = base::fs::Join(path, e.name)});
  }
  std::sort(items.begin(), items.end(),
            [](const FingerprintTrace::Item& a, const FingerprintTrace::Item& b) {
              return a.key + '\0' < b.key + '\0';
            });
  return items;
}

// What the fingerprint hashes before item `i`'s content.
void HashName(base::crypto::Hasher& h, const std::string& path, bool is_dir,
              const std::vector<FingerprintTrace::Item>& items, size_t i) {
  if (!is_dir) {
    h.Update(base::fs::Base(path));
  } else {
    if (i > 0) h.Update(std::string_view("\x01", 1));
    h.Update(items[i].key);
  }
  h.Update(std::string_view("\0", 1));
}

Result<std::string> WholeFingerprint(const std::string& path, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) return Errorf("simulate: fingerprint %s: %w", path, info.error());
  Result<std::vector<FingerprintTrace::Item>> items = ListItems(path, info->is_dir, fs);
  if (!items) return Errorf("simulate: fingerprint %s: %w", path, items.error());
  base::crypto::Sha256Hasher h;
  for (size_t i = 0; i < items->size(); ++i) {
    HashName(h, path, info->is_dir, *items, i);
    Result<void> r = ReadFrom((*items)[i].path, 0, fs, [&h](std::string_view chunk) {
      h.Update(chunk);
      return true;
    });
    if (!r) return Errorf("simulate: fingerprint %s: %w", path, r.error());
  }
  return base::encoding::HexEncode(h.Final());
}

}  // namespace

Result<std::string> Fingerprint(std::string_view path, fsutil::FileSystem& fs) {
  return WholeFingerprint(std::string(path), fs);
}

// A file of the load's: its reads go through the fingerprint.
class ReadFingerprint::File final : public fsutil::ForwardingFile {
 public:
  File(ReadFingerprint& fp, std::string path, std::unique_ptr<fsutil::File> f)
      : ForwardingFile(std::move(f)), fp_(fp), path_(std::move(path)) {}

  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return fp_.Read(inner(), path_, buf, n, offset);
  }

 private:
  ReadFingerprint& fp_;
  const std::string path_;  // as opened, as the fingerprint names it
};

class ReadFingerprint::Reading final : public fsutil::ForwardingFileSystem {
 public:
  Reading(ReadFingerprint& fp, fsutil::FileSystem& fs) : ForwardingFileSystem(fs), fp_(fp) {}

  Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                             uint32_t mode) override {
    return Wrap(path, inner().Open(path, flags, mode));
  }
  Result<std::unique_ptr<fsutil::File>> OpenLockFile(std::string_view path) override {
    return Wrap(path, inner().OpenLockFile(path));
  }

 private:
  Result<std::unique_ptr<fsutil::File>> Wrap(std::string_view path,
                                             Result<std::unique_ptr<fsutil::File>> f) {
    if (!f) return f;
    return std::unique_ptr<fsutil::File>(new File(fp_, std::string(path), *std::move(f)));
  }

  ReadFingerprint& fp_;
};

// The hashing thread: the steps posted run on it one at a time, in the
// order they were posted. Started by the first post; when it cannot be
// started, steps run on the poster's thread. Wait returns once every step
// posted has run; the destructor waits and joins.
class ReadFingerprint::Hashing {
 public:
  Hashing() = default;
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;
  ~Hashing() {
    Wait();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    posted_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `step` on the thread, after every step posted before it; `bytes`
  // is what it holds, counted against kHashAhead until it has run.
  void Post(std::function<void()> step, size_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable() && !inline_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    if (inline_) {
      lock.unlock();
      step();
      return;
    }
    ran_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= kHashAhead; });
    held_ += bytes;
    steps_.push_back({std::move(step), bytes});
    lock.unlock();
    posted_.notify_one();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ran_.wait(lock, [&] { return steps_.empty() && !busy_; });
  }

 private:
  struct Step {
    std::function<void()> run;
    size_t bytes = 0;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      posted_.wait(lock, [&] { return stop_ || !steps_.empty(); });
      if (steps_.empty()) return;  // stop_, and nothing left
      Step step = std::move(steps_.front());
      steps_.pop_front();
      busy_ = true;
      lock.unlock();
      step.run();
      step.run = nullptr;
      lock.lock();
      busy_ = false;
      held_ -= step.bytes;
      ran_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable posted_;  // a step was posted, or stop_ set
  std::condition_variable ran_;     // a step ran
  std::deque<Step> steps_;          // guarded by mu_
  size_t held_ = 0;                 // bytes of the steps not yet run; guarded by mu_
  bool busy_ = false;               // a step is running; guarded by mu_
  bool stop_ = false;               // guarded by mu_
  bool inline_ = false;             // no thread could be started; guarded by mu_
  std::thread thread_;
};

ReadFingerprint::ReadFingerprint(std::string path, bool is_dir, fsutil::FileSystem& fs)
    : fs_(fs),
      reading_(std::make_unique<Reading>(*this, fs)),
      trace_(std::make_unique<FingerprintTrace>()),
      hashing_(std::make_unique<Hashing>()) {
  trace_->path = std::move(path);
  trace_->is_dir = is_dir;
}

// The hashing thread is joined first: its steps use the rest.
ReadFingerprint::~ReadFingerprint() { hashing_.reset(); }

Result<std::unique_ptr<ReadFingerprint>> ReadFingerprint::Start(std::string_view path_view,
                                                                bool is_dir,
                                                                fsutil::FileSystem& fs) {
  const std::string path(path_view);
  Result<std::vector<FingerprintTrace::Item>> items = ListItems(path, is_dir, fs);
  if (!items) return Errorf("simulate: fingerprint %s: %w", path, items.error());
  std::unique_ptr<ReadFingerprint> fp(new ReadFingerprint(path, is_dir, fs));
  fp->trace_->items = *std::move(items);
  for (size_t i = 0; i < fp->trace_->items.size(); ++i)
    fp->at_.emplace(fp->trace_->items[i].path, i);
  return fp;
}

fsutil::FileSystem& ReadFingerprint::Reads() { return *reading_; }

// What is to be hashed is settled here, under mu_, and hashed on the
// hashing thread from a copy of the bytes, in the order it was settled.
void ReadFingerprint::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool name = !begun_;
  begun_ = true;
  const bool close = open_piece_ && piece_bytes_ >= kPiece;
  if (close) open_piece_ = false;
  const bool open = !open_piece_;
  if (open) {
    open_piece_ = true;
    piece_bytes_ = 0;
  }
  const int64_t at = pos_;
  piece_bytes_ += static_cast<int64_t>(bytes.size());
  pos_ += static_cast<int64_t>(bytes.size());
  hashing_->Post(
      [this, item = cur_, name, close, open, at, copy = std::string(bytes)] {
        FingerprintTrace::Item& it = trace_->items[item];
        if (name) HashName(hasher_, trace_->path, trace_->is_dir, trace_->items, item);
        if (close) it.pieces.back().end = hasher_.Clone().Final();
        if (open) it.pieces.push_back({.offset = at, .size = 0, .start = hasher_.Clone()});
        hasher_.Update(copy);
        it.pieces.back().size += static_cast<int64_t>(copy.size());
      },
      bytes.size());
}

void ReadFingerprint::EndItem() {
  const bool name = !begun_;
  const bool close = open_piece_;
  hashing_->Post(
      [this, item = cur_, name, close, size = pos_] {
        FingerprintTrace::Item& it = trace_->items[item];
        if (name) HashName(hasher_, trace_->path, trace_->is_dir, trace_->items, item);
        if (close) it.pieces.back().end = hasher_.Clone().Final();
        it.size = size;
      },
      0);
  open_piece_ = false;
  ++cur_;
  pos_ = 0;
  begun_ = false;
}

void ReadFingerprint::CatchUp(size_t to, int64_t offset) {
  const size_t last = std::min(to, trace_->items.size());
  while (!failed_ && cur_ < trace_->items.size() && (cur_ < last || pos_ < offset)) {
    const bool whole = cur_ < last;
    const int64_t stop = offset;
    const std::string path = trace_->items[cur_].path;
    bool ended = false;
    // The bytes past `stop` of the item the load reads next are its read's
    // to hash: a fingerprint that hashed them itself would read them twice.
    Result<void> r = ReadFrom(path, pos_, fs_, [&](std::string_view chunk) {
      if (!whole && pos_ + static_cast<int64_t>(chunk.size()) >= stop) {
        chunk = chunk.substr(0, static_cast<size_t>(stop - pos_));
        ended = true;
      }
      Feed(chunk);
      return !ended;
    });
    if (!r) {
      failed_ = std::move(r).error();
      return;
    }
    if (whole || !ended) EndItem();  // read to its end
    if (!whole) return;
  }
}

Result<size_t> ReadFingerprint::Read(fsutil::File& f, const std::string& path, char* buf, size_t n,
                                     int64_t offset) {
  std::unique_lock<std::mutex> lock(mu_);
  // A file the fingerprint does not cover (a store's mark, its lock) is read
  // as it is: taking it for one past the last item would hash every item
  // ahead of the load, which then reads them a second time.
  auto it = at_.find(path);
  if (!done_ && !failed_ && it != at_.end()) {
    const size_t j = it->second;
    if (j > cur_ || (j == cur_ && offset > pos_)) CatchUp(j, offset);
    if (!failed_ && j == cur_ && j < trace_->items.size() && offset <= pos_ &&
        pos_ < offset + static_cast<int64_t>(n)) {
      // The next bytes the fingerprint takes: hashed from the load's own
      // buffer, as the load reads them.
      Result<size_t> got = f.ReadAt(buf, n, offset);
      if (!got) {
        failed_ = got.error();
        return got;
      }
      const int64_t end = offset + static_cast<int64_t>(*got);
      if (end > pos_) {
        Feed(std::string_view(buf + (pos_ - offset), static_cast<size_t>(end - pos_)));
      } else if (*got == 0 && offset == pos_) {
        EndItem();
      }
      return got;
    }
  }
  lock.unlock();
  return f.ReadAt(buf, n, offset);
}

Result<std::shared_ptr<const FingerprintTrace>> ReadFingerprint::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!done_) {
    CatchUp(trace_->items.size(), 0);
    done_ = true;
  }
  hashing_->Wait();
  if (failed_) return Errorf("simulate: fingerprint %s: %w", trace_->path, *failed_);
  trace_->fingerprint = base::encoding::HexEncode(hasher_.Final());
  return std::shared_ptr<const FingerprintTrace>(std::move(trace_));
}

namespace {

// Whether the piece holds the bytes it held when it was hashed.
bool PieceHolds(const std::string& path, const FingerprintTrace::Piece& p, fsutil::FileSystem& fs) {
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return false;
  base::crypto::Hasher h = p.start.Clone();
  std::string buf(static_cast<size_t>(std::min<int64_t>(p.size, kChunk)), '\0');
  bool ok = true;
  for (int64_t at = p.offset, end = p.offset + p.size; ok && at < end;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, kChunk));
    Result<size_t> n = (*f)->ReadAt(buf.data(), want, at);
    ok = n && *n > 0;
    if (!ok) break;
    h.Update(std::string_view(buf.data(), *n));
    at += static_cast<int64_t>(*n);
  }
  (void)(*f)->Close();
  return ok && h.Final() == p.end;
}

// Whether the file at `path` ends at `size`.
bool EndsAt(const std::string& path, int64_t size, fsutil::FileSystem& fs) {
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return false;
  char byte;
  Result<size_t> n = (*f)->ReadAt(&byte, 1, size);
  (void)(*f)->Close();
  return n && *n == 0;
}

}  // namespace

Result<std::string> FingerprintAgain(std::string_view path_view, const FingerprintTrace& before,
                                     fsutil::FileSystem& fs) {
  const std::string path(path_view);
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) return Errorf("simulate: fingerprint %s: %w", path, info.error());
  bool same = path == before.path && info->is_dir == before.is_dir;
  if (same) {
    Result<std::vector<FingerprintTrace::Item>> items = ListItems(path, info->is_dir, fs);
    same = items && items->size() == before.items.size() &&
           std::equal(items->begin(), items->end(), before.items.begin(),
                      [](const FingerprintTrace::Item& a, const FingerprintTrace::Item& b) {
                        return a.key == b.key && a.path == b.path;
                      });
  }
  if (same) {
    // One check a piece, and one a file for its end, on all cores.
    struct Check {
      const FingerprintTrace::Item* item;
      const FingerprintTrace::Piece* piece;  // null: the file's end
    };
    std::vector<Check> checks;
    for (const FingerprintTrace::Item& item : before.items) {
      for (const FingerprintTrace::Piece& p : item.pieces) checks.push_back({&item, &p});
      checks.push_back({&item, nullptr});
    }
    std::atomic<bool> holds{true};
    base::sys::WorkerPool pool;
    pool.ForEachTask(checks.size(), checks.size() * base::sys::kMinItemsPerThread, [&](size_t i) {
      if (!holds.load(std::memory_order_relaxed)) return;
      const Check& c = checks[i];
      const bool ok = c.piece != nullptr ? PieceHolds(c.item->path, *c.piece, fs)
                                         : EndsAt(c.item->path, c.item->size, fs);
      if (!ok) holds = false;
    });
    same = holds.load();
  }
  if (same) return before.fingerprint;
  return WholeFingerprint(path, fs);
}

}  // namespace tevu::simulate
