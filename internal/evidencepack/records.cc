#include "internal/evidencepack/records.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/evidencepack/internal_lines.h"
#include "internal/evidencepack/internal_places.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::evidencepack {

using base::Result;
using base::text::Errorf;

const base::json::RecordCodec<Header>& JsonCodec(const Header*) {
  static const base::json::RecordCodec<Header> codec("evidencepack.Header",
                                                     {
                                                         {"type", &Header::type},
                                                         {"schema", &Header::schema},
                                                         {"binds", &Header::binds},
                                                         {"log_id", &Header::log_id},
                                                         {"tenant_id", &Header::tenant_id},
                                                         {"entry_count", &Header::entry_count},
                                                     });
  return codec;
}

const base::json::RecordCodec<RecordLine>& JsonCodec(const RecordLine*) {
  static const base::json::RecordCodec<RecordLine> codec(
      "evidencepack.RecordLine", {
                                     {"type", &RecordLine::type},
                                     {"sequence", &RecordLine::sequence},
                                     {"record_hash", &RecordLine::record_hash},
                                     {"record", &RecordLine::record},
                                 });
  return codec;
}

const base::json::RecordCodec<ReceiptLine>& JsonCodec(const ReceiptLine*) {
  static const base::json::RecordCodec<ReceiptLine> codec(
      "evidencepack.ReceiptLine",
      {
          {"type", &ReceiptLine::type},
          {"sequence", &ReceiptLine::sequence},
          {"record_hash", &ReceiptLine::record_hash},
          {"receipt", &ReceiptLine::receipt},
          {"previous_receipt_hash", &ReceiptLine::previous_receipt_hash},
          {"left_out_receipts", &ReceiptLine::left_out_receipts, base::json::kOmitEmpty},
      });
  return codec;
}

Header WrittenHeader(const Header& header, size_t records) {
  Header h = header;
  h.type = "header";
  h.schema = kRecordsSchema;
  h.binds = kBindsSchema;
  if (h.entry_count == 0) h.entry_count = records;
  return h;
}

namespace {

// The line type alone, read before the line is decoded whole.
struct LineType {
  std::string type;
};

const base::json::RecordCodec<LineType>& JsonCodec(const LineType*) {
  static const base::json::RecordCodec<LineType> codec("evidencepack.lineType",
                                                       {{"type", &LineType::type}});
  return codec;
}

// Splits a byte source at LF through a bounded buffer, so that a line longer
// than the bound is refused without being held whole.
class LineScanner {
 public:
  // `read` fills up to n bytes and returns how many; 0 at the end.
  explicit LineScanner(std::function<Result<size_t>(char*, size_t)> read)
      : read_(std::move(read)) {}

  // The next line without its LF (and without a CR before the LF); false at
  // the end of the source.
  Result<bool> Next(std::string& line) {
    line.clear();
    size_t taken = 0;  // bytes of this line so far, its line end included
    for (;;) {
      if (pos_ == buf_.size()) {
        Result<size_t> n = Fill();
        if (!n) return std::move(n).error();
        if (*n == 0) {
          if (taken == 0) return false;
          break;  // a last line without a line end
        }
      }
      size_t nl = buf_.find('\n', pos_);
      size_t stop = nl == std::string::npos ? buf_.size() : nl;
      taken += stop - pos_ + (nl == std::string::npos ? 0 : 1);
      if (taken > kMaxRecordsLine) {
        return Errorf("line is longer than %d bytes", kMaxRecordsLine);
      }
      line.append(buf_, pos_, stop - pos_);
      pos_ = nl == std::string::npos ? stop : nl + 1;
      if (nl != std::string::npos) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  Result<size_t> Fill() {
    buf_.resize(kChunk);
    Result<size_t> n = read_(buf_.data(), kChunk);
    buf_.resize(n ? *n : 0);
    pos_ = 0;
    return n;
  }

  static constexpr size_t kChunk = 64 << 10;
  std::function<Result<size_t>(char*, size_t)> read_;
  std::string buf_;
  size_t pos_ = 0;
};

Result<File> ReadRecords(LineScanner& scanner);

}  // namespace

namespace {

using LineSink = std::function<Result<void>(std::string_view line)>;

template <typename T>
Result<void> EmitLine(const LineSink& emit, const T& line) {
  Result<std::string> text = base::json::Encode(line);
  if (!text) return std::move(text).error();
  *text += '\n';
  return emit(*text);
}

// One record's lines as a batch encodes them, each with its refusal: its
// record line, and its receipt's line, empty when it has none. Two texts
// rather than one, so that each grows to its own line's size.
constexpr size_t kNoReceipt = static_cast<size_t>(-1);
struct EncodedRecord {
  std::string record_text;
  std::string receipt_text;
  Result<void> record;
  Result<void> receipt;
  size_t order = kNoReceipt;  // the receipt's place in chain order, when it has one
};

// The sidecar's lines over records and receipts held in any sequence, each
// handed to `emit` in order. The lines are encoded a batch at a time on all
// cores, straight from the fields; the first failure in line order stops the
// write where the serial encoding would have stopped, with every line before
// it emitted.
template <typename Records, typename Receipts>
Result<void> EmitRecords(const LineSink& emit, const Header& header, const Records& recs,
                         const Receipts& receipts) {
  if (Result<void> w = EmitLine(emit, WrittenHeader(header, recs.size())); !w) return w;
  // The link each receipt extends is the hash of the receipt before it in
  // its tenant's chain, or, where retention removed the run before it, the
  // run's last hash, which the run's tombstone keeps.
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> cut_heads;
  for (const journal::AuditRecord& rec : recs) {
    if (!rec.intent.tombstone) continue;
    for (const journal::ReceiptCut& c : rec.intent.tombstone->receipt_cuts) {
      if (c.after_receipt_id.empty()) continue;
      cut_heads[{rec.intent.tenant_id.view(), c.after_receipt_id}] = c.removed_head_hash;
    }
  }
  // Each record by the first place of its hash (a hash that stands twice
  // names one record, whose receipt both lines follow), and for each held
  // record the receipt its line is followed by: the last of its outcome
  // receipts. The places are found on all cores; the chain below is walked
  // in order on one.
  base::sys::WorkerPool pool;
  const internal::RecordPlaces places(
      recs.size(), [&](size_t i) { return recs[i].record_hash.view(); }, pool);
  const bool repeats = places.FirstRepeat().has_value();
  auto place_of = [&](size_t i) { return repeats ? places.Find(places.Hash(i)) : i; };
  // The record each receipt is written after, where it is its last outcome.
  std::vector<size_t> written_after(receipts.size(), internal::kNoPlace);
  {
    const std::vector<size_t> last = internal::LastOutcomes(receipts, places, recs.size(), pool);
    for (size_t p = 0; p < last.size(); ++p) {
      if (last[p] != internal::kNoPlace) written_after[last[p]] = p;
    }
  }
  struct Written {
    const journal::Receipt* receipt = nullptr;  // null when the record's line has none
    std::string_view previous;  // the link the left-out receipts and this one extend
    std::vector<const journal::Receipt*> left_out;
    size_t order = 0;  // its place among the written receipts, in chain order
  };
  // Per tenant, the chain's last link and the run of receipts left out since
  // the last written one, with the link that run extends.
  struct Run {
    std::string_view head;
    bool open = false;
    std::string_view start;
    std::vector<const journal::Receipt*> left_out;
  };
  std::vector<Written> by_record(recs.size());
  std::map<std::string_view, Run> runs;
  size_t written_count = 0;
  {
    size_t at = 0;
    // A file's receipts are one tenant's: its run is looked up once.
    std::string_view run_tenant;
    Run* run = nullptr;
    for (const journal::Receipt& r : receipts) {
      if (run == nullptr || r.tenant_id.view() != run_tenant) {
        run_tenant = r.tenant_id.view();
        run = &runs[run_tenant];
      }
      std::string_view previous = run->head;
      if (!cut_heads.empty()) {
        if (auto c = cut_heads.find({r.tenant_id.view(), r.receipt_id.view()});
            c != cut_heads.end()) {
          previous = c->second;
        }
      }
      run->head = r.receipt_hash.view();
      if (!run->open) {
        run->start = previous;
        run->open = true;
      }
      const size_t place = written_after[at];
      ++at;
      if (place == internal::kNoPlace) {
        run->left_out.push_back(&r);
        continue;
      }
      by_record[place] = {&r, run->start, std::move(run->left_out), written_count++};
      run->left_out.clear();
      run->open = false;
    }
  }
  // Receipt lines go in chain order, each after its record's line: the k-th
  // written receipt follows the last record line that any of the first k
  // belongs to. `due[k]` is that record's place.
  std::vector<size_t> due(written_count, 0);
  for (size_t i = 0; i < recs.size(); ++i) {
    if (const Written& w = by_record[place_of(i)]; w.receipt != nullptr) due[w.order] = i;
  }
  for (size_t k = 1; k < due.size(); ++k) due[k] = std::max(due[k], due[k - 1]);
  // Each batch is emitted while the next one is encoded; the two slots are
  // kept across batches, so that each line's storage is reused. Two batches
  // of lines are all the write holds, about 3.5 MB for usual lines: enough
  // work for every core, and a small part of the journal it is written from.
  constexpr size_t kBatch = 1024;
  std::vector<EncodedRecord> slots[2];
  for (std::vector<EncodedRecord>& s : slots) s.resize(std::min(kBatch, recs.size()));
  auto encode = [&](size_t slot, size_t i, size_t at) {
    const journal::AuditRecord& rec = recs[at];
    EncodedRecord& e = slots[slot][i];
    e.record_text.clear();
    e.receipt_text.clear();
    e.receipt = base::Ok();
    e.order = kNoReceipt;
    if (rec.record_hash.empty()) {
      e.record = Errorf("evidencepack: record sequence %d has no record_hash", rec.intent.sequence);
      return;
    }
    e.record = internal::AppendRecordLineWith(e.record_text, rec);
    if (!e.record) return;
    const Written& w = by_record[place_of(at)];
    if (w.receipt == nullptr) return;
    e.order = w.order;
    e.receipt =
        internal::AppendReceiptLineWith(e.receipt_text, rec, *w.receipt, w.previous, w.left_out);
  };
  // The receipt lines encoded but not yet due, by their order; the next due.
  std::unordered_map<size_t, std::string> waiting;
  size_t next_due = 0;
  size_t at_record = 0;
  // A record's lines, each handed to `emit`, up to the first refusal, then
  // the receipt lines now due.
  auto emit_lines = [&](EncodedRecord& e) -> Result<void> {
    const size_t at = at_record++;
    if (!e.record) return std::move(e.record).error();
    if (Result<void> w = emit(e.record_text); !w) return w;
    if (!e.receipt) return std::move(e.receipt).error();
    if (e.order != kNoReceipt) {
      // Most receipts are due at once, after their own record.
      if (e.order == next_due && due[next_due] <= at) {
        if (Result<void> r = emit(e.receipt_text); !r) return r;
        ++next_due;
      } else {
        waiting[e.order] = std::move(e.receipt_text);
      }
    }
    for (; next_due < due.size() && due[next_due] <= at; ++next_due) {
      auto w = waiting.find(next_due);
      if (w == waiting.end()) break;  // cannot happen: each is due after its record
      if (Result<void> r = emit(w->second); !r) return r;
      waiting.erase(w);
    }
    return base::Ok();
  };
  Result<void> emitted = base::Ok();
  auto emit_batch = [&](size_t slot, size_t n) {
    for (size_t i = 0; i < n && emitted; ++i) emitted = emit_lines(slots[slot][i]);
    return static_cast<bool>(emitted);
  };
  (void)pool.InBatches(recs.size(), kBatch, encode, emit_batch);
  return emitted;
}

template <typename Records, typename Receipts>
Result<void> WriteRecordsOf(std::ostream& out, const Header& header, const Records& recs,
                            const Receipts& receipts) {
  return EmitRecords(
      [&out](std::string_view line) -> Result<void> {
        out << line;
        if (!out) return base::Error::New("evidencepack: write records: stream failed");
        return base::Ok();
      },
      header, recs, receipts);
}

// Writes buffers to a file in the order they are handed over, on a thread of
// its own, while a second thread (when there is a hasher) hashes the same
// buffers in the same order: the next buffer is filled while earlier ones are
// written and hashed, and neither the write nor the hash waits for the other.
// At most kDepth buffers are in flight; Put waits for a free one. After a
// failed write nothing more is written, and every later Put and Finish
// return that failure. Large writes start their write-back every
// kStartFlushEvery bytes, so that the flush after Finish waits for the last
// part only. Where a thread cannot be started, Put writes and hashes each
// buffer itself.
class WriteBehind {
 public:
  WriteBehind(fsutil::File& f, base::crypto::Sha256Hasher* hasher) : f_(f), hasher_(hasher) {
    try {
      writer_ = std::thread(
          [this] { Drain(written_, [this](const std::string& b) { return WriteOut(b); }); });
      if (hasher_ != nullptr) {
        hashing_ = std::thread([this] {
          Drain(hashed_, [this](const std::string& b) {
            hasher_->Update(b);
            return Result<void>(base::Ok());
          });
        });
      }
    } catch (const std::system_error&) {
      (void)Finish();
      inline_ = true;
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { (void)Finish(); }

  // Takes `buf` (it is left empty, with the capacity of a buffer already
  // written) and returns the first write failure so far.
  Result<void> Put(std::string& buf) {
    if (inline_) {
      if (!failed_) {
        if (Result<void> w = WriteOut(buf); !w) failed_ = std::move(w).error();
        if (hasher_ != nullptr) hasher_->Update(buf);
      }
      buf.clear();
      return failed_ ? Result<void>(*failed_) : base::Ok();
    }
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return put_ - std::min(written_, Hashed()) < kDepth; });
    if (!failed_) {
      slots_[put_ % kDepth].swap(buf);
      ++put_;
      more_.notify_all();
    }
    buf.clear();
    return failed_ ? Result<void>(*failed_) : base::Ok();
  }

  // Waits until every buffer handed over is written and hashed, ends both
  // threads, and returns the first write failure.
  Result<void> Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    more_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hashing_.joinable()) hashing_.join();
    return failed_ ? Result<void>(*failed_) : base::Ok();
  }

 private:
  static constexpr size_t kDepth = 4;
  static constexpr size_t kStartFlushEvery = 8 << 20;

  size_t Hashed() const { return hasher_ != nullptr ? hashed_ : put_; }  // mu_ held

  // Writes one buffer, starting the write-back when enough is unflushed.
  Result<void> WriteOut(const std::string& buf) {
    Result<void> w = f_.Write(buf);
    unflushed_ += buf.size();
    if (w && unflushed_ >= kStartFlushEvery) {
      f_.StartFlush();
      unflushed_ = 0;
    }
    return w;
  }

  // Takes the buffers handed over in order, counting them in `taken` (a
  // member guarded by mu_), and gives each to `use` until a write has
  // failed; keeps the first failure `use` returns.
  template <typename Use>
  void Drain(size_t& taken, const Use& use) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      more_.wait(lock, [&] { return taken < put_ || closing_; });
      if (taken == put_) return;
      const std::string& buf = slots_[taken % kDepth];
      const bool skip = failed_.has_value();
      lock.unlock();
      Result<void> r = skip ? base::Ok() : use(buf);
      lock.lock();
      if (!r && !failed_) failed_ = std::move(r).error();
      ++taken;
      done_.notify_all();
    }
  }

  fsutil::File& f_;
  base::crypto::Sha256Hasher* const hasher_;
  bool inline_ = false;   // no threads: Put writes and hashes
  size_t unflushed_ = 0;  // bytes written since the last StartFlush; the writer's
  std::mutex mu_;
  std::condition_variable more_;       // a buffer was handed over, or closing_ set
  std::condition_variable done_;       // a buffer was written or hashed
  std::string slots_[kDepth];          // buffer k in slot k % kDepth while in flight
  size_t put_ = 0;                     // buffers handed over; guarded by mu_
  size_t written_ = 0;                 // buffers written (or skipped); guarded by mu_
  size_t hashed_ = 0;                  // buffers hashed; guarded by mu_
  bool closing_ = false;               // guarded by mu_
  std::optional<base::Error> failed_;  // the first failed write; guarded by mu_
  std::thread writer_;
  std::thread hashing_;
};

// Streams the sidecar into a new temporary file beside `path` and renames it
// over the target, in the steps of a whole-file replacement (created
// exclusively with mode 0600, flushed, closed, set to 0600, renamed, the
// directory flushed); the lines go out through a bounded buffer, so the
// sidecar is never held whole. Any failure before the rename removes the
// temporary file and leaves the target as it was. With `sha256`, the bytes
// written are hashed as they go out and their digest is set there once the
// file is in place. A `beside_flush` that is set runs beside the flush, once
// every line was written (WriteRecordsFileHashed).
template <typename Records, typename Receipts>
Result<void> WriteRecordsFileOf(std::string_view path, const Header& header, const Records& recs,
                                const Receipts& receipts, fsutil::FileSystem& fs,
                                std::string* sha256 = nullptr,
                                const std::function<void()>& beside_flush = {}) {
  // A record that would be refused is found before anything touches the
  // disk, so that it leaves no file or directory behind.
  for (const journal::AuditRecord& rec : recs) {
    if (rec.record_hash.empty()) {
      return Errorf("evidencepack: record sequence %d has no record_hash", rec.intent.sequence);
    }
  }
  if (Result<void> d = fs.MkdirAll(base::fs::Dir(path), 0755); !d) return d;
  Result<std::string> suffix = base::crypto::RandomBytes(8);
  if (!suffix) return std::move(suffix).error();
  const std::string dir = base::fs::Dir(path);
  const std::string tmp =
      base::fs::Join(dir, "records-" + base::encoding::HexEncode(*suffix) + ".tmp");
  using base::fs::OpenFlag;
  Result<std::unique_ptr<fsutil::File>> f =
      fs.Open(tmp, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  if (!f) return std::move(f).error();
  bool open = true;
  auto abandon = [&](const base::Error& cause) -> Result<void> {
    if (open) (void)(*f)->Close();
    (void)fs.Remove(tmp);
    return cause;
  };
  constexpr size_t kFlushAt = 256 << 10;
  std::string buf;
  buf.reserve(kFlushAt + 4096);
  // With `sha256`, the bytes are hashed as they are written, buffer by
  // buffer, beside the write.
  base::crypto::Sha256Hasher hasher;
  Result<void> written = base::Ok();
  {
    WriteBehind behind(**f, sha256 != nullptr ? &hasher : nullptr);
    Result<void> emitted = EmitRecords(
        [&](std::string_view line) -> Result<void> {
          buf += line;
          if (buf.size() < kFlushAt) return base::Ok();
          return behind.Put(buf);
        },
        header, recs, receipts);
    if (emitted && !buf.empty()) emitted = behind.Put(buf);
    written = behind.Finish();
    // A failed write is the cause even when the lines then stopped with it.
    if (written) written = std::move(emitted);
  }
  if (!written) return abandon(written.error());
  // Nothing reads `recs` or `receipts` from here on.
  Result<void> synced = base::Ok();
  auto sync = [&] { synced = fsutil::SyncFile(**f); };
  if (beside_flush) {
    base::sys::RunBeside(sync, beside_flush, [] {});
  } else {
    sync();
  }
  if (!synced) return abandon(synced.error());
  open = false;
  if (Result<void> c = (*f)->Close(); !c) return abandon(c.error());
  if (Result<void> m = fs.Chmod(tmp, 0600); !m) return abandon(m.error());
  if (Result<void> r = fs.Rename(tmp, path); !r) return abandon(r.error());
  if (Result<void> d = fsutil::SyncDir(dir, fs); !d) return d;
  if (sha256 != nullptr) *sha256 = base::encoding::HexEncode(hasher.Final());
  return base::Ok();
}

template <typename Records, typename Receipts>
Result<std::string> WriteRecordsFileHashedOf(std::string_view path, const Header& header,
                                             const Records& recs, const Receipts& receipts,
                                             fsutil::FileSystem& fs,
                                             const std::function<void()>& beside_flush) {
  std::string sha256;
  if (Result<void> w = WriteRecordsFileOf(path, header, recs, receipts, fs, &sha256, beside_flush);
      !w) {
    return std::move(w).error();
  }
  return sha256;
}

}  // namespace

Result<void> WriteRecords(std::ostream& out, const Header& header,
                          std::span<const journal::AuditRecord> recs,
                          std::span<const journal::Receipt> receipts) {
  return WriteRecordsOf(out, header, recs, receipts);
}

Result<void> WriteRecords(std::ostream& out, const Header& header,
                          const journal::Chain<journal::AuditRecord>& recs,
                          const journal::Chain<journal::Receipt>& receipts) {
  return WriteRecordsOf(out, header, recs, receipts);
}

Result<void> WriteRecordsFile(std::string_view path, const Header& header,
                              std::span<const journal::AuditRecord> recs,
                              std::span<const journal::Receipt> receipts, fsutil::FileSystem& fs) {
  return WriteRecordsFileOf(path, header, recs, receipts, fs);
}

Result<std::string> WriteRecordsFileHashed(std::string_view path, const Header& header,
                                           std::span<const journal::AuditRecord> recs,
                                           std::span<const journal::Receipt> receipts,
                                           fsutil::FileSystem& fs,
                                           const std::function<void()>& beside_flush) {
  return WriteRecordsFileHashedOf(path, header, recs, receipts, fs, beside_flush);
}

Result<std::string> WriteRecordsFileHashed(std::string_view path, const Header& header,
                                           const journal::Chain<journal::AuditRecord>& recs,
                                           const journal::Chain<journal::Receipt>& receipts,
                                           fsutil::FileSystem& fs,
                                           const std::function<void()>& beside_flush) {
  return WriteRecordsFileHashedOf(path, header, recs, receipts, fs, beside_flush);
}

Result<File> LoadRecords(std::string_view path, fsutil::FileSystem& fs) {
  // A FIFO or a device is refused at the open rather than waited on.
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return std::move(f).error();
  int64_t offset = 0;
  LineScanner scanner([&f, &offset](char* buf, size_t n) -> Result<size_t> {
    Result<size_t> got = (*f)->ReadAt(buf, n, offset);
    if (got) offset += static_cast<int64_t>(*got);
    return got;
  });
  Result<File> file = ReadRecords(scanner);
  (void)(*f)->Close();
  return file;
}

Result<File> LoadRecordsReader(std::istream& in) {
  LineScanner scanner([&in](char* buf, size_t n) -> Result<size_t> {
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) return base::Error::New("read error");
    return static_cast<size_t>(in.gcount());
  });
  return ReadRecords(scanner);
}

namespace {

Result<File> ReadRecords(LineScanner& scanner) {
  std::string line;
  Result<bool> more = scanner.Next(line);
  if (!more) return Errorf("evidencepack: read records: %w", more.error());
  if (!*more) return base::Error::New("evidencepack: records file is empty");
  File file;
  // The sidecar's lines are hashed: a key named twice, or in two letter
  // cases, would read as another line to another reader.
  constexpr base::json::DecodeMode kLenient = base::json::DecodeMode::kLenient;
  constexpr base::json::RepeatedKeys kRefuse = base::json::RepeatedKeys::kRefuse;
  Result<Header> header =
      base::json::Decode<Header>(base::text::TrimSpace(line), kLenient, kRefuse);
  if (!header)
    return Errorf("evidencepack: first line is not a records header: %w", header.error());
  if (header->type != "header") {
    return Errorf("evidencepack: first line is a %q line, not a header", header->type);
  }
  if (header->schema != kRecordsSchema) {
    return Errorf("evidencepack: unsupported records schema %q, want %q", header->schema,
                  kRecordsSchema);
  }
  if (header->binds != kBindsSchema) {
    return Errorf("evidencepack: records sidecar binds %q, want %q", header->binds, kBindsSchema);
  }
  file.header = *std::move(header);
  for (;;) {
    more = scanner.Next(line);
    if (!more) return Errorf("evidencepack: read records: %w", more.error());
    if (!*more) break;
    std::string_view text = base::text::TrimSpace(line);
    if (text.empty()) continue;
    Result<LineType> kind = base::json::Decode<LineType>(text);
    if (!kind) return Errorf("evidencepack: sidecar line is not JSON: %w", kind.error());
    if (kind->type == "record") {
      Result<RecordLine> rec = base::json::Decode<RecordLine>(text, kLenient, kRefuse);
      if (!rec) return Errorf("evidencepack: decode record line: %w", rec.error());
      file.records.push_back(*std::move(rec));
    } else if (kind->type == "receipt") {
      Result<ReceiptLine> rc = base::json::Decode<ReceiptLine>(text, kLenient, kRefuse);
      if (!rc) return Errorf("evidencepack: decode receipt line: %w", rc.error());
      file.receipts.push_back(*std::move(rc));
    } else {
      return Errorf("evidencepack: unknown sidecar line type %q", kind->type);
    }
  }
  return file;
}

}  // namespace
}  // namespace tevu::evidencepack
