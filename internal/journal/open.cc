// Opening a journal directory: the lock, the load, the restore of every index
// with full re-verification, and the adoption or repair of head commitments.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/sys/per_thread.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/store_kind.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"
#include "internal/journal/format.h"
#include "internal/journal/internal.h"
#include "internal/journal/line_decode.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

using base::Error;
using base::Result;
using base::text::Errorf;

base::Result<void> Sink::RepairHeads() { return base::Unexpected(internal::ErrHeadStale()); }

base::Result<void> Sink::RewriteRetention(const std::string&, const std::set<uint64_t>&,
                                          const std::set<std::string>&, const FileHead&) {
  return {};
}

namespace {

Result<void> Fail(Error e) { return base::Unexpected(std::move(e)); }

// How often a read-only open reads a tenant again when its head changed while
// its files were read (a writer beside it appended or removed lines).
constexpr int kReadAttempts = 4;
// The most records or receipts a head's count reserves room for up front; a
// larger file grows its vector as it is read.
constexpr uint64_t kMaxReserve = uint64_t{1} << 24;
// Fewer bytes than any line the open accepts takes: each carries its seal,
// 64 hex digits, under its key. A file of n bytes holds at most n over it,
// which bounds the room a head's count may ask for: the count is read from
// the disk, and a tampered one must be refused, not reserved for.
constexpr uint64_t kSmallestStoredLine = 64;
// How many receipts are encoded together before their links are checked.
constexpr size_t kChainBatch = 8192;
// How many records' seals are re-derived together before the checks in file
// order run over them.
constexpr size_t kSealBatch = 8192;

struct DataFile {
  std::string path;
  std::string slug;
  std::string tenant_id;
  std::string kind;
  uint64_t lines = 0;
  // The seals of the lines the head checks name, not of every line: the
  // line the head commits to (its count read before the file), the last
  // line ("" when blank) and the last line that carries one.
  uint64_t committed = 0;
  std::string committed_hash;
  std::string last_hash;
  uint64_t last_sealed_line = 0;
  std::string last_sealed_hash;
  // A final line beyond the head's committed count that is unterminated, or
  // terminated and undecodable: a write the writer never finished (a power
  // loss can keep an append's line feed and lose its first sector). Its
  // offset and its bytes to the end of the file, kept for the side file a
  // writable open moves them to.
  std::optional<std::pair<int64_t, std::string>> torn;
  const std::string& LastHash() const { return last_hash; }
};

struct Loaded {
  // One group per tenant file, in the order the directory was read; each
  // record and receipt is decoded once into its group and handed over from
  // there to the store.
  std::vector<std::vector<AuditRecord>> records;
  std::vector<std::vector<Receipt>> receipts;
  std::vector<DataFile> files;
  std::map<std::string, FileHead> heads;  // by slug
};

// One tenant's files as one read saw them.
struct TenantFiles {
  std::optional<FileHead> head;
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<DataFile> files;
};

// The read block of a data file: lines are handed over a block at a time as
// views into it, so no line is copied before it is decoded. It bounds what
// the open holds of a file's text; it is larger than the longest line.
constexpr size_t kReadBlock = size_t{4} << 20;
static_assert(kReadBlock > fsutil::kMaxStoredLineBytes);

// The blocks of a file read in turn, into one buffer, before the next block
// is read ahead of the lines being decoded (the first is the small one).
constexpr size_t kBlocksInTurn = 4;

// One buffer of a file being scanned, and what its reads found.
struct ReadBuffer {
  base::sys::FillBuffer buf;
  size_t end = 0;      // bytes of buf filled
  int64_t offset = 0;  // the file offset of buf[0]
  bool eof = false;
  std::optional<Error> failed;

  // Reads on until the buffer is full, the file ends or a read fails.
  void Fill(fsutil::File& f) {
    while (!eof && end < buf.size()) {
      Result<size_t> n =
          f.ReadAt(buf.get() + end, buf.size() - end, offset + static_cast<int64_t>(end));
      if (!n) {
        failed = n.error();
        return;
      }
      if (*n == 0) eof = true;
      end += *n;
    }
  }
};

// Hands every line of `f` to `fn` in order, the whole lines of one block of
// the file at a time, as views valid during the call. The same lines, bounds
// and messages as ScanLines: a line of fsutil::kMaxStoredLineBytes bytes or more without
// its line feed, or a read failure, is "journal: read PATH: cause" once the
// lines before it were handed over; an error of `fn` ends the scan as it is.
// After a file's first blocks, the next block is read into a second buffer
// on another thread while `fn` takes one block's lines.
Result<void> ScanBlocks(fsutil::File& f, const std::string& path,
                        const std::function<Result<void>(std::span<const ScannedLine>)>& fn) {
  // The first buffer is small, so that the many small files of a journal
  // with many tenants cost little; a file that fills it is read a whole
  // block at a time. The blocks' buffers are on large pages (a fault per
  // 2 MiB as reads first fill them), and every buffer's bytes are left unset
  // until a read fills them; a block takes over only the unfinished line
  // from the buffer before it.
  ReadBuffer buffers[2];
  ReadBuffer* cur = &buffers[0];
  ReadBuffer* next = &buffers[1];
  cur->buf = base::sys::FillBuffer(size_t{64} << 10);
  cur->Fill(f);
  base::sys::BesideThread reader;
  size_t blocks = 0;  // handed to `fn`, the file's end excepted
  uint64_t number = 0;
  std::vector<ScannedLine> lines;
  auto add = [&](size_t from, size_t to, bool terminated) {
    ScannedLine l;
    l.raw = std::string_view(cur->buf.get() + from, to - from);
    l.text = l.raw;
    if (!l.text.empty() && l.text.back() == '\r') l.text.remove_suffix(1);
    l.number = ++number;
    l.offset = cur->offset + static_cast<int64_t>(from);
    l.terminated = terminated;
    lines.push_back(l);
  };
  for (;;) {
    const size_t end = cur->end;
    lines.clear();
    size_t at = 0;
    std::optional<Error> too_long;
    while (at < end) {
      const void* nl = std::memchr(cur->buf.get() + at, '\n', end - at);
      if (nl == nullptr) break;
      const size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - cur->buf.get());
      if (stop - at >= fsutil::kMaxStoredLineBytes) {
        too_long = fsutil::ErrLineTooLong();
        break;
      }
      add(at, stop, true);
      at = stop + 1;
    }
    // A partial line is as long as the bound allows or the read ended.
    if (!too_long && end - at >= fsutil::kMaxStoredLineBytes) too_long = fsutil::ErrLineTooLong();
    if (!too_long && !cur->failed && cur->eof && at < end) {
      add(at, end, false);
      at = end;
    }
    // The buffer is full and the file goes on: the next block starts with
    // this one's unfinished line. A file's first blocks are read in turn,
    // into one buffer; from then on the next block is read into a second
    // buffer while `fn` takes this one's lines. A small file thus costs one
    // buffer, and a large one is read beside its decoding.
    const bool more = !too_long && !cur->failed && !cur->eof;
    const bool ahead = more && !lines.empty() && ++blocks > kBlocksInTurn;
    Result<void> taken;
    if (ahead) {
      if (next->buf.size() < kReadBlock) next->buf = base::sys::FillBuffer(kReadBlock);
      std::memcpy(next->buf.get(), cur->buf.get() + at, end - at);
      next->end = end - at;
      next->offset = cur->offset + static_cast<int64_t>(at);
      reader.RunBeside([&] { taken = fn(lines); }, [&] { next->Fill(f); }, [] {});
    } else if (!lines.empty()) {
      taken = fn(lines);
    }
    if (!taken) return taken;
    if (too_long) return Fail(Errorf("journal: read %s: %w", path, *too_long));
    if (cur->failed) return Fail(Errorf("journal: read %s: %w", path, *cur->failed));
    if (!more) return {};
    if (ahead) {
      std::swap(cur, next);
      continue;
    }
    if (cur->buf.size() < kReadBlock) {
      base::sys::FillBuffer grown(kReadBlock);
      std::memcpy(grown.get(), cur->buf.get() + at, end - at);
      cur->buf = std::move(grown);
    } else {
      std::memmove(cur->buf.get(), cur->buf.get() + at, end - at);
    }
    cur->offset += static_cast<int64_t>(at);
    cur->end = end - at;
    cur->Fill(f);
  }
}

Result<void> DecodeStored(std::string_view line, AuditRecord& out) {
  return internal::DecodeRecordLine(line, out);
}
Result<void> DecodeStored(std::string_view line, Receipt& out) {
  return internal::DecodeReceiptLine(line, out);
}

// How far ahead of the lines decoded Prefault touches their storage.
constexpr size_t kFaultAhead = size_t{32} << 20;

// The first write to each page of the storage that decoded lines take costs
// a page fault, and a large page's is the zeroing of 2 MiB. Those of
// [*touched, need) are taken on all cores before the lines are decoded into
// it, a large page a thread, and so are those of the window after it, up to
// kFaultAhead and never past `room` (the storage's size): a block's records
// span a large page or two, which would leave the faults to one or two
// threads, and the decode would wait on them. Moves *touched on.
void Prefault(char* storage, size_t& touched, size_t need, size_t room,
              base::sys::WorkerPool& pool) {
  if (need <= touched) return;
  const size_t from = touched;
  const size_t to = std::min(room, std::max(need, from + kFaultAhead));
  base::sys::FaultIn(storage + from, to - from, pool);
  touched = to;
}

template <typename T>
Result<void> LoadDataEntry(fsutil::FileSystem& fs, std::string_view dir, const std::string& slug,
                           std::string_view suffix, std::string_view kind, std::string_view label,
                           const base::text::CompactString& (*tenant_of)(const T&),
                           const base::text::CompactString& (*seal_of)(const T&),
                           const uint64_t* committed, bool committed_only,
                           base::sys::WorkerPool& pool, std::vector<T>& out,
                           std::vector<DataFile>& files) {
  DataFile f;
  f.path = base::fs::Join(dir, slug + std::string(suffix));
  f.slug = slug;
  f.kind = std::string(kind);
  Result<std::unique_ptr<fsutil::File>> file = OpenStored(fs, f.path);
  if (!file) {
    if (base::Is(file.error(), ErrIntegrity())) return Fail(file.error());
    return Fail(Errorf("journal: open %s: %w", f.path, file.error()));
  }
  if (*file == nullptr) return {};
  // Read beside a writer at work, the lines past the head (all of them when
  // there is no head yet) are its change in progress, not yet committed.
  constexpr uint64_t kNoLines = 0;
  if (committed_only && committed == nullptr) committed = &kNoLines;
  // Decoded straight into the tenant's vector, which the committed count
  // sizes for all but the lines appended after the head was read.
  std::vector<T>& decoded = out;
  if (committed != nullptr) {
    f.committed = *committed;
    // A large tenant's records take hundreds of megabytes, faulted in page
    // by page as they are decoded unless large pages back them. The room is
    // only a start: without the file's size none is reserved.
    Result<base::fs::FileInfo> st = (*file)->Stat();
    const uint64_t holds =
        st && st->size > 0 ? static_cast<uint64_t>(st->size) / kSmallestStoredLine : 0;
    base::sys::ReserveOnLargePages(decoded,
                                   static_cast<size_t>(std::min({*committed, holds, kMaxReserve})));
  }
  // The lines of one block are decoded on all cores, straight from the read
  // buffer, and their seals then noted in file order, so the first refusal
  // is the one a line-by-line read would meet. A block's seals are noted
  // while the next block is decoded: its lines no longer need the buffer.
  std::vector<std::string_view> batch;
  // The scanned line of each entry of `batch`, valid while its block is decoded.
  std::vector<const ScannedLine*> batch_lines;
  // The storage of `decoded` and how much of it Prefault has touched.
  const T* faulted_in = nullptr;
  size_t faulted = 0;
  // Per counted line of the block in order: its place among the block's
  // decoded lines, or kBlank.
  constexpr size_t kBlank = SIZE_MAX;
  struct Block {
    size_t first = 0;  // where its decoded lines begin in `decoded`
    std::vector<uint64_t> numbers;
    std::vector<size_t> order;
    std::vector<std::optional<Error>> failed;
    // Of the failed lines beyond the committed count, by place among the
    // decoded lines: the offset and the bytes with the line feed, copied
    // while the read buffer still holds them.
    std::mutex beyond_mu;
    std::map<size_t, std::pair<int64_t, std::string>> beyond;  // guarded by beyond_mu
  };
  Block blocks[2];
  Block* pending = nullptr;  // decoded, its seals not yet noted
  // The decoded lines kept once a line is refused: those before it. Cut
  // only once no thread decodes into `decoded`.
  size_t kept = SIZE_MAX;
  // A line beyond the committed count that did not decode: set aside as
  // unfinished when it is the file's last line, refused when any follows.
  struct Unfinished {
    Error refusal;
    int64_t offset;
    std::string bytes;
  };
  std::optional<Unfinished> unfinished;
  auto note = [&](const Block& b) -> Result<void> {
    for (size_t k = 0; k < b.order.size(); ++k) {
      if (unfinished) return Fail(unfinished->refusal);
      const uint64_t number = b.numbers[k];
      f.lines = number;
      if (b.order[k] == kBlank) {
        f.last_hash.clear();
        if (number == f.committed) f.committed_hash.clear();
        continue;
      }
      const size_t i = b.order[k];
      if (b.failed[i]) {
        kept = b.first + i;
        Error refusal = Errorf("%w: %s line %d is not a %s: %v", ErrIntegrity(), f.path, number,
                               label, *b.failed[i]);
        auto tail = b.beyond.find(i);
        if (tail == b.beyond.end()) return Fail(std::move(refusal));
        unfinished = Unfinished{std::move(refusal), tail->second.first, tail->second.second};
        f.lines = number - 1;
        continue;
      }
      f.last_hash = seal_of(decoded[b.first + i]);
      f.last_sealed_line = number;
      f.last_sealed_hash = f.last_hash;
      if (number == f.committed) f.committed_hash = f.last_hash;
    }
    return {};
  };
  Result<void> scanned =
      ScanBlocks(**file, f.path, [&](std::span<const ScannedLine> lines) -> Result<void> {
        Block& b = pending == &blocks[0] ? blocks[1] : blocks[0];
        batch.clear();
        batch_lines.clear();
        b.numbers.clear();
        b.order.clear();
        b.beyond.clear();
        for (const ScannedLine& l : lines) {
          if (committed_only && l.number > *committed) break;
          // Lines within the committed count were durable before the head
          // named them; an unfinished one beyond it is the trace of an
          // interrupted append, which the open sets aside rather than
          // refusing the journal.
          if (!l.terminated && committed != nullptr && l.number > *committed) {
            f.torn.emplace(l.offset, std::string(l.raw));
            continue;
          }
          if (base::text::TrimSpace(l.text).empty()) {
            b.order.push_back(kBlank);
          } else {
            b.order.push_back(batch.size());
            batch.push_back(l.text);
            batch_lines.push_back(&l);
          }
          b.numbers.push_back(l.number);
        }
        b.first = decoded.size();
        if (decoded.capacity() < b.first + batch.size()) {
          decoded.reserve(std::max(b.first + batch.size(), decoded.capacity() * 2));
        }
        if (decoded.data() != faulted_in) {
          // Moved to new storage, whose pages the move touched up to here.
          faulted_in = decoded.data();
          faulted = b.first * sizeof(T);
        }
        Prefault(reinterpret_cast<char*>(decoded.data()), faulted,
                 (b.first + batch.size()) * sizeof(T), decoded.capacity() * sizeof(T), pool);
        decoded.resize(b.first + batch.size());
        b.failed.assign(batch.size(), std::nullopt);
        // The block before is noted beside, touching only its own lines.
        Result<void> noted;
        const Block* before = std::exchange(pending, nullptr);
        pool.ParallelFor(
            batch.size(),
            [&](size_t i) {
              if (Result<void> r = DecodeStored(batch[i], decoded[b.first + i]); !r) {
                b.failed[i] = std::move(r).error();
                const ScannedLine& l = *batch_lines[i];
                if (committed != nullptr && l.number > *committed) {
                  std::lock_guard<std::mutex> lock(b.beyond_mu);
                  b.beyond[i] = {l.offset, std::string(l.raw) + "\n"};
                }
              }
            },
            [&] {
              if (before != nullptr) noted = note(*before);
            });
        if (!noted) return noted;
        pending = &b;
        return {};
      });
  // The last block's lines come before whatever ended the scan.
  if (pending != nullptr) {
    if (Result<void> n = note(*pending); !n) scanned = n;
  }
  if (scanned && unfinished) {
    // Followed by an unterminated line, it was not the last one.
    if (f.torn) {
      scanned = Fail(unfinished->refusal);
    } else {
      f.torn.emplace(unfinished->offset, std::move(unfinished->bytes));
    }
  }
  if (kept != SIZE_MAX) decoded.resize(kept);
  Result<void> closed = (*file)->Close();
  if (!scanned) return scanned;
  if (!closed) return Fail(Errorf("journal: read %s: %w", f.path, closed.error()));
  // A file's lines name one tenant, whose slug is taken once.
  const base::text::CompactString* slugged = nullptr;
  for (const T& v : decoded) {
    if (slugged != nullptr && tenant_of(v) == *slugged) continue;
    slugged = &tenant_of(v);
    if (TenantSlug(*slugged) != f.slug) {
      return Fail(
          Errorf("%w: %s holds %ss for tenant %q", ErrIntegrity(), f.path, label, tenant_of(v)));
    }
  }
  if (f.lines > 0 && decoded.empty()) {
    return Fail(Errorf("%w: %s holds %d line(s) and none of them is a %s", ErrIntegrity(), f.path,
                       f.lines, label));
  }
  if (!decoded.empty()) f.tenant_id = tenant_of(decoded.front());
  files.push_back(std::move(f));
  return {};
}

const base::text::CompactString& RecordTenant(const AuditRecord& r) { return r.intent.tenant_id; }
const base::text::CompactString& RecordSeal(const AuditRecord& r) { return r.record_hash; }
const base::text::CompactString& ReceiptTenant(const Receipt& r) { return r.tenant_id; }
const base::text::CompactString& ReceiptSeal(const Receipt& r) { return r.receipt_hash; }

Result<std::optional<FileHead>> LoadHeadEntry(fsutil::FileSystem& fs, std::string_view dir,
                                              const std::string& slug) {
  std::string path = base::fs::Join(dir, slug + std::string(kHeadSuffix));
  Result<std::optional<FileHead>> h = ReadHead(path, fs);
  if (!h || !h->has_value()) return h;
  const FileHead& head = **h;
  if (TenantSlug(head.tenant_id) != slug) {
    return base::Unexpected(
        Errorf("%w: %s holds the head commitment for tenant %q, which belongs in %s",
               ErrIntegrity(), path, head.tenant_id, HeadPath(dir, head.tenant_id)));
  }
  return h;
}

// Reads one tenant: its head first, then its receipts, then its records, each
// by its own path. A writer only ever adds lines after the head it last wrote
// and adds a record before any receipt naming it, so this order sees data
// files at least as long as the head and every record a receipt names.
Result<void> LoadTenant(fsutil::FileSystem& fs, std::string_view dir, const std::string& slug,
                        bool committed_only, base::sys::WorkerPool& pool, TenantFiles& t) {
  Result<std::optional<FileHead>> h = LoadHeadEntry(fs, dir, slug);
  if (!h) return Fail(h.error());
  t.head = *h;
  if (Result<void> r = LoadDataEntry<Receipt>(
          fs, dir, slug, kReceiptsSuffix, "receipts", "receipt", &ReceiptTenant, &ReceiptSeal,
          t.head ? &t.head->receipt_count : nullptr, committed_only, pool, t.receipts, t.files);
      !r) {
    return r;
  }
  return LoadDataEntry<AuditRecord>(
      fs, dir, slug, kRecordsSuffix, "records", "record", &RecordTenant, &RecordSeal,
      t.head ? &t.head->record_count : nullptr, committed_only, pool, t.records, t.files);
}

// Whether a committed read holds just what the head it read first commits
// to: each file's committed lines, the last of them the line the head names.
// A writer that only appends adds lines past that head and a head past them,
// so such a read is a whole state however often the head moved meanwhile;
// one that read a file a removal rewrote under it names other lines there.
bool HoldsWhatItsHeadCommits(const TenantFiles& t) {
  const FileHead head = t.head.value_or(FileHead());
  struct Committed {
    std::string_view kind;
    uint64_t count;
    const std::string& hash;
  };
  const Committed kinds[] = {
      {"records", head.record_count, head.record_hash},
      {"receipts", head.receipt_count, head.receipt_hash},
  };
  for (const Committed& c : kinds) {
    auto f = std::find_if(t.files.begin(), t.files.end(),
                          [&c](const DataFile& d) { return d.kind == c.kind; });
    if (f == t.files.end()) {
      if (c.count != 0) return false;
      continue;
    }
    if (f->lines != c.count || f->committed_hash != c.hash) return false;
  }
  return true;
}

Result<Loaded> LoadDir(fsutil::FileSystem& fs, std::string_view dir, bool read_only,
                       bool committed_only, base::sys::WorkerPool& pool) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries)
    return base::Unexpected(Errorf("journal: read journal directory: %w", entries.error()));
  std::set<std::string> slugs;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir || !IsJournalFile(e.name)) continue;
    for (std::string_view suffix : {kRecordsSuffix, kReceiptsSuffix, kHeadSuffix}) {
      if (e.name.ends_with(suffix)) slugs.insert(e.name.substr(0, e.name.size() - suffix.size()));
    }
  }
  Loaded out;
  for (const std::string& slug : slugs) {
    TenantFiles t;
    for (int attempt = 1;; ++attempt) {
      t = TenantFiles();
      Result<void> r = LoadTenant(fs, dir, slug, committed_only, pool, t);
      if (read_only) {
        // Beside a live writer the head may move while the files are read;
        // a read that finds the same head afterwards is one consistent view.
        Result<std::optional<FileHead>> again = LoadHeadEntry(fs, dir, slug);
        if (!again) return base::Unexpected(again.error());
        if (*again != t.head && !(committed_only && r && HoldsWhatItsHeadCommits(t))) {
          if (attempt < kReadAttempts) continue;
          return base::Unexpected(Errorf("journal: %s changed while it was read: %w",
                                         base::fs::Join(dir, slug + std::string(kHeadSuffix)),
                                         ErrNeedsRecovery()));
        }
      }
      if (!r) return base::Unexpected(r.error());
      break;
    }
    if (t.head) out.heads[slug] = *t.head;
    if (!t.records.empty()) out.records.push_back(std::move(t.records));
    if (!t.receipts.empty()) out.receipts.push_back(std::move(t.receipts));
    for (DataFile& f : t.files) out.files.push_back(std::move(f));
  }
  return out;
}

struct Range {
  uint64_t from, to;
};

std::vector<Range> MergeRanges(std::vector<Range> rs) {
  std::sort(rs.begin(), rs.end(), [](const Range& a, const Range& b) {
    return a.from != b.from ? a.from < b.from : a.to < b.to;
  });
  std::vector<Range> out;
  for (const Range& r : rs) {
    if (!out.empty() && r.from <= out.back().to + 1) {
      out.back().to = std::max(out.back().to, r.to);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// What the stored records say about the rest of the journal, per tenant: the
// sequences stored (rising), the tombstones, and the intents they name as
// removed.
struct RecordFacts {
  std::map<std::string, std::vector<uint64_t>> present;
  std::map<std::string, std::vector<Tombstone>> tombstones;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> removed_intents;
};

// Re-derives every record's seal on all cores, a batch at a time, and runs
// the checks that depend on the records before each in file order (one
// record per intent, rising sequences per tenant) over each batch once its
// seals are known, so that the first failure in that order is the one
// reported, whichever thread found it. Sets each tenant's last
// sequence in `s.seq` and indexes every record in `s.by_intent`.
Result<void> VerifyRecords(JournalStoreImpl& s, std::vector<std::vector<AuditRecord>>& records,
                           RecordFacts& facts, base::sys::WorkerPool& pool) {
  std::vector<AuditRecord*> flat;
  for (std::vector<AuditRecord>& group : records) {
    for (AuditRecord& rec : group) flat.push_back(&rec);
  }
  std::vector<std::optional<Error>> verified(flat.size());
  // The by-intent index is filled first, pointing at the records where they
  // were loaded (AdoptRecords keeps them there or points it again), every
  // shard at once, each taking its records in file order: an id its shard
  // already holds is a second record of that intent, refused in file order
  // below.
  const std::vector<uint8_t> shard = IntentIndex::ShardsOf(
      flat.size(), [&](size_t i) { return std::string_view(flat[i]->intent.intent_id); }, pool);
  std::vector<uint8_t> repeated(flat.size());
  pool.ForEachTask(IntentIndex::kShards, flat.size(), [&](size_t k) {
    s.by_intent.ReserveFor(k, shard);
    auto& index = s.by_intent.Shard(k);
    for (size_t i = 0; i < flat.size(); ++i) {
      if (shard[i] != k) continue;
      const AuditRecord& rec = *flat[i];
      repeated[i] = !index.try_emplace(rec.intent.intent_id, &rec).second;
    }
  });
  // A file's records are one tenant's, so a tenant's entries are looked up
  // once for each run of its records rather than once a record.
  const base::text::CompactString* run_tenant = nullptr;
  uint64_t* last = nullptr;  // the run's tenant's last sequence, once it has one
  std::vector<uint64_t>* present = nullptr;
  // The checks in file order over flat[from, to), whose seals are verified.
  auto check = [&](size_t from, size_t to) -> Result<void> {
    for (size_t index = from; index < to; ++index) {
      const AuditRecord& rec = *flat[index];
      const base::text::CompactString& id = rec.intent.intent_id;
      const base::text::CompactString& tenant = rec.intent.tenant_id;
      if (repeated[index]) {
        return Fail(
            Errorf("%w: intent %s appears more than once among the stored records; an "
                   "intent id is an identity this store refuses to record twice",
                   ErrIntegrity(), id));
      }
      if (run_tenant == nullptr || *run_tenant != tenant) {
        run_tenant = &tenant;
        auto q = s.seq.find(tenant.str());
        last = q == s.seq.end() ? nullptr : &q->second;
        present = &facts.present[tenant.str()];
      }
      if (last != nullptr && rec.intent.sequence <= *last) {
        return Fail(
            Errorf("%w: tenant %s: sequence %d does not follow %d; stored records must be "
                   "in strictly increasing sequence order",
                   ErrIntegrity(), tenant, rec.intent.sequence, *last));
      }
      if (const std::optional<Error>& e = verified[index]; e) return Fail(*e);
      if (last == nullptr) last = &s.seq[tenant.str()];
      *last = rec.intent.sequence;
      present->push_back(rec.intent.sequence);
      if (rec.intent.tombstone) {
        facts.tombstones[tenant.str()].push_back(*rec.intent.tombstone);
        for (const std::string& r : rec.intent.tombstone->removed_intent_ids) {
          facts.removed_intents[tenant.str()].insert(r);
        }
      }
    }
    return {};
  };
  // The seals of one batch are verified while the batch before is checked
  // beside, which reads only its own records and the indexes.
  for (size_t start = 0;; start += kSealBatch) {
    const size_t n = std::min(kSealBatch, flat.size() - std::min(start, flat.size()));
    Result<void> checked;
    pool.ParallelFor(
        n,
        [&](size_t i) {
          if (Result<void> v = internal::VerifyInPlace(*flat[start + i]); !v) {
            verified[start + i] = std::move(v).error();
          }
        },
        [&] {
          if (start > 0) checked = check(start - kSealBatch, std::min(start, flat.size()));
        });
    if (!checked) return checked;
    if (start >= flat.size()) return {};
  }
}

// Checks that every gap in each tenant's stored sequences is named by a
// tombstone, and notes in `s.retained` how many lines retention removed.
Result<void> CheckRetainedGaps(JournalStoreImpl& s, RecordFacts& facts) {
  for (const auto& entry : s.seq) {
    const std::string& tenant = entry.first;
    RetentionState rs;
    std::vector<Range> ranges;
    for (const Tombstone& t : facts.tombstones[tenant]) {
      if (t.from_sequence >= 1 && t.to_sequence >= t.from_sequence) {
        ranges.push_back({t.from_sequence, t.to_sequence});
      }
      rs.receipt_lines += t.removed_receipts.size();
      for (const RemovedReceipt& r : t.removed_receipts) rs.receipt_hashes.insert(r.receipt_hash);
    }
    std::vector<Range> merged = MergeRanges(std::move(ranges));
    for (const Range& r : merged) rs.record_lines += r.to - r.from + 1;
    // The gaps between stored sequences are checked as ranges against the
    // merged tombstone ranges, so a tombstone naming billions of sequences
    // costs what its one range costs.
    uint64_t next = 1;  // the lowest sequence not yet accounted for
    auto check_gap = [&merged, &tenant](uint64_t from, uint64_t to) -> Result<void> {
      // Merged ranges neither overlap nor touch: a gap is covered only when
      // one range holds all of it, and otherwise the first uncovered
      // sequence is its start or just past the range that holds its start.
      auto it = std::upper_bound(merged.begin(), merged.end(), from,
                                 [](uint64_t q, const Range& r) { return q < r.from; });
      uint64_t missing = from;
      if (it != merged.begin()) {
        const Range& r = *std::prev(it);
        if (r.to >= to) return {};
        if (r.to >= from) missing = r.to + 1;
      }
      return Fail(
          Errorf("%w: tenant %s: sequence %d is missing from the store and no tombstone "
                 "names it; a range removed without a tombstone is a deleted record, "
                 "not retention",
                 ErrIntegrity(), tenant, missing));
    };
    for (uint64_t q : facts.present[tenant]) {
      if (q > next) {
        if (Result<void> g = check_gap(next, q - 1); !g) return g;
      }
      next = q + 1;
    }
    s.retained[tenant] = std::move(rs);
  }
  return {};
}

// Chain cuts: tenant -> after receipt id -> cut. A receipt's link never
// changes, so the earliest tombstone that cuts before it names what it
// chains on; a later removal before the same receipt repeats that hash, or,
// in tombstones sealed before retention carried it forward, names the hash
// of a receipt that was kept before it then, which the receipt never
// chained on. The first cut stays.
using ReceiptCuts =
    std::map<std::string, std::map<std::string, ReceiptCut, std::less<>>, std::less<>>;

ReceiptCuts CutsOf(const RecordFacts& facts) {
  ReceiptCuts cuts;
  for (const auto& [tenant, ts] : facts.tombstones) {
    for (const Tombstone& t : ts) {
      for (const ReceiptCut& c : t.receipt_cuts) {
        if (!c.after_receipt_id.empty()) cuts[tenant].emplace(c.after_receipt_id, c);
      }
    }
  }
  return cuts;
}

// The receipt's binding to its sealed record: reads only what the records
// settled, so it is checked on all cores beside the receipt's link.
Result<void> CheckBinding(const JournalStoreImpl& s, const RecordFacts& facts, const Receipt& r) {
  const AuditRecord* a = s.FindRecord(r.intent_id);
  if (a == nullptr) {
    auto removed = facts.removed_intents.find(r.tenant_id.view());
    if (removed == facts.removed_intents.end() || !removed->second.contains(r.intent_id.view())) {
      return Fail(
          Errorf("%w: receipt %s names intent %s, which has no sealed record in this "
                 "store and no tombstone names as removed",
                 ErrIntegrity(), r.receipt_id, r.intent_id));
    }
    return {};
  }
  if (a->intent.tenant_id != r.tenant_id) {
    return Fail(
        Errorf("%w: receipt %s is filed under tenant %s and its intent belongs to tenant %s",
               ErrIntegrity(), r.receipt_id, r.tenant_id, a->intent.tenant_id));
  }
  if (a->record_hash != r.record_hash) {
    return Fail(
        Errorf("%w: receipt %s names record hash %s and the sealed record for intent %s has %s",
               ErrIntegrity(), r.receipt_id, r.record_hash, r.intent_id, a->record_hash));
  }
  if (!a->policy_bundle_hash.empty() && r.policy_bundle_hash != a->policy_bundle_hash) {
    return Fail(
        Errorf("%w: receipt %s (tenant %s) carries policy bundle hash %s and the "
               "sealed record for intent %s carries %s",
               ErrIntegrity(), r.receipt_id, r.tenant_id, r.policy_bundle_hash, r.intent_id,
               a->policy_bundle_hash));
  }
  if (!a->input_hash.empty() && r.input_hash != a->input_hash) {
    return Fail(Errorf(
        "%w: receipt %s (tenant %s) carries input hash %s and the sealed "
        "record for intent %s carries %s",
        ErrIntegrity(), r.receipt_id, r.tenant_id, r.input_hash, r.intent_id, a->input_hash));
  }
  return {};
}

// What the parallel pass found for one receipt of a batch.
struct LinkCheck {
  std::optional<Error> encoded;  // its entry could not be encoded
  bool linked = false;           // its hash extends the link before it
  std::optional<Error> unbound;  // CheckBinding's refusal
};

// One receipt's checks before its execution history, in the order they are
// reported: its hash, its link, its record.
Result<void> CheckLinks(const Receipt& r, const LinkCheck& c) {
  if (r.receipt_hash.empty()) {
    return Fail(
        Errorf("%w: receipt %s (tenant %s) carries no receipt hash, so this store "
               "cannot tell whether it was edited; refusing to open rather than count "
               "an unverifiable outcome",
               ErrIntegrity(), r.receipt_id, r.tenant_id));
  }
  if (c.encoded) return Fail(*c.encoded);
  if (!c.linked) {
    return Fail(Errorf("%w: receipt %s (tenant %s): stored hash does not match the stored bytes",
                       ErrIntegrity(), r.receipt_id, r.tenant_id));
  }
  if (c.unbound) return Fail(*c.unbound);
  return {};
}

static_assert(ExecutionIndex::kShards == ReceiptIdIndex::kShards);

// Receipts chain in file order. Each link is checked against the stored
// hash of the link before it, so the links of a batch are re-derived on all
// cores: while every earlier link matched, that stored hash is the one a
// walk from the chain's start would have computed. The receipts before the
// first that fails those checks (CheckLinks) are then indexed, every shard
// of the indexes at once, each taking its receipts in file order. An
// intent's execution entries share a shard, so each receipt's execution
// check sees the history of the receipts before it, as a walk in file order
// would. The first receipt in file order that fails a check is the one
// reported.
Result<void> RestoreReceipts(JournalStoreImpl& s, std::vector<std::vector<Receipt>>& loaded,
                             const RecordFacts& facts, base::sys::WorkerPool& pool) {
  const ReceiptCuts cuts = CutsOf(facts);
  std::vector<Receipt*> flat;
  for (std::vector<Receipt>& group : loaded) {
    for (Receipt& r : group) flat.push_back(&r);
  }
  // Each tenant's last link so far. Copies: a receipt's hash is taken out
  // and put back while the receipt is encoded.
  std::map<std::string, std::string, std::less<>> heads;
  // The batch's hash each link extends, and what its parallel pass found.
  std::vector<std::string> previous;
  std::vector<LinkCheck> checks;
  size_t end = flat.size();  // the receipts before the first CheckLinks refuses
  std::optional<Error> refusal;
  for (size_t start = 0; start < flat.size() && !refusal; start += kChainBatch) {
    const size_t n = std::min(kChainBatch, flat.size() - start);
    // The receipt before each in its tenant's chain, or the removed run's
    // last hash where a cut names it.
    previous.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Receipt& r = *flat[start + i];
      auto at = heads.find(r.tenant_id.view());
      if (at == heads.end()) at = heads.emplace(r.tenant_id.str(), std::string()).first;
      previous[i] = at->second;
      if (auto t = cuts.find(r.tenant_id.view()); t != cuts.end()) {
        if (auto c = t->second.find(r.receipt_id.view()); c != t->second.end()) {
          previous[i] = c->second.removed_head_hash;
        }
      }
      at->second = r.receipt_hash;
    }
    checks.assign(n, LinkCheck());
    pool.ParallelFor(n, [&](size_t i) {
      Receipt& r = *flat[start + i];
      LinkCheck& c = checks[i];
      if (Result<void> bound = CheckBinding(s, facts, r); !bound) {
        c.unbound = std::move(bound).error();
      }
      // One entry and one link per thread, reused by every receipt it takes.
      static base::sys::PerThread<std::string> entries, links;
      std::string& entry = entries.Get();
      std::string& link = links.Get();
      if (Result<void> e = internal::ReceiptEntryTo(r, entry); !e) {
        c.encoded = std::move(e).error();
        return;
      }
      hash::ChainTo(previous[i], entry, link);
      c.linked = link == r.receipt_hash;
    });
    for (size_t i = 0; i < n; ++i) {
      if (Result<void> c = CheckLinks(*flat[start + i], checks[i]); !c) {
        end = start + i;
        refusal = c.error();
        break;
      }
    }
  }
  // The shard of each receipt's execution entry and of its id.
  auto run_key = [&](size_t i) { return ExecutionRef{flat[i]->tenant_id, flat[i]->intent_id}; };
  auto id_key = [&](size_t i) {
    return ReceiptIdIndex::Key{flat[i]->tenant_id, flat[i]->receipt_id};
  };
  const std::vector<uint8_t> run_shard = ExecutionIndex::ShardsOf(end, run_key, pool);
  const std::vector<uint8_t> id_shard = ReceiptIdIndex::ShardsOf(end, id_key, pool);
  // Each shard's first execution check that failed, by its receipt's place.
  std::vector<std::optional<std::pair<size_t, Error>>> unrun(ExecutionIndex::kShards);
  pool.ForEachTask(ExecutionIndex::kShards, end, [&](size_t k) {
    // A task touches its own shards only; the checks read the records'
    // index, which nothing writes now, and the task's execution shard.
    s.receipt_ids.ReserveFor(k, id_shard);
    s.executions.ReserveFor(k, run_shard);
    auto& ids = s.receipt_ids.Shard(k);
    for (size_t i = 0; i < end; ++i) {
      const Receipt& r = *flat[i];
      if (id_shard[i] == k) ids.insert({r.tenant_id, r.receipt_id});
      if (run_shard[i] != k || unrun[k]) continue;
      if (!r.execution_state.empty()) {
        if (Result<void> e = s.CheckExecutionReceipt(r); !e) {
          unrun[k].emplace(i, std::move(e).error());
          continue;
        }
      }
      s.UpdateExecution(r);
    }
  });
  size_t first = end;
  for (const std::optional<std::pair<size_t, Error>>& u : unrun) {
    if (u && u->first < first) {
      first = u->first;
      refusal = Errorf("%w: execution history: %v", ErrIntegrity(), u->second);
    }
  }
  if (refusal) return Fail(*refusal);
  for (auto& [tenant, head] : heads) s.receipt_head[tenant] = std::move(head);
  for (std::vector<Receipt>& group : loaded) {
    s.AdoptReceipts(std::move(group));
    group = {};
  }
  return {};
}

}  // namespace

Result<void> JournalStoreImpl::Restore(std::vector<std::vector<AuditRecord>> records,
                                       std::vector<std::vector<Receipt>> loaded_receipts,
                                       base::sys::WorkerPool& pool) {
  RecordFacts facts;
  if (Result<void> v = VerifyRecords(*this, records, facts, pool); !v) return v;
  for (std::vector<AuditRecord>& group : records) AdoptRecords(std::move(group));
  records = {};
  if (Result<void> g = CheckRetainedGaps(*this, facts); !g) return g;
  return RestoreReceipts(*this, loaded_receipts, facts, pool);
}

namespace {

struct AdoptState {
  std::string tenant_id;
  std::map<std::string, const DataFile*> files;
  FileHead head;
  bool committed = false;
};

Result<void> CheckTenantHead(std::string_view kind, std::string_view suffix, uint64_t committed,
                             const std::string& committed_hash, const std::string& slug,
                             const AdoptState& st, const RetentionState* retained,
                             std::string_view dir) {
  auto fit = st.files.find(std::string(kind));
  const DataFile* file = fit == st.files.end() ? nullptr : fit->second;
  uint64_t count = file ? file->lines : 0;
  std::string path = file ? file->path : base::fs::Join(dir, slug + std::string(suffix));
  std::string head_path = base::fs::Join(dir, slug + std::string(kHeadSuffix));
  std::string last = file ? file->LastHash() : "";
  if (!st.committed && count > 0) {
    return Fail(
        Errorf("%w: %s holds %d %s line(s) and no head commitment exists for tenant %q; "
               "a journal written before head commitments is not evidence this build "
               "can verify",
               ErrIntegrity(), path, count, kind, st.tenant_id));
  }
  if (count < committed) {
    uint64_t shortfall = committed - count;
    bool ok = false;
    if (retained) {
      if (kind == "records") {
        ok = retained->record_lines >= shortfall && !committed_hash.empty() &&
             committed_hash == last;
      } else {
        ok = retained->receipt_lines >= shortfall &&
             (committed_hash == last || retained->receipt_hashes.contains(committed_hash));
      }
    }
    if (!ok) {
      return Fail(
          Errorf("%w: %s holds %d lines and the head commitment for tenant %q commits to "
                 "%d; %d %s line(s) were removed from the tail and no tombstone accounts "
                 "for them",
                 ErrIntegrity(), path, count, st.tenant_id, committed, shortfall, kind));
    }
    return {};
  }
  if (committed > 0 && committed_hash.empty()) {
    return Fail(
        Errorf("%w: %s commits to %d %s line(s) for tenant %q and names no hash, so the "
               "line it commits to cannot be checked",
               ErrIntegrity(), head_path, committed, kind, st.tenant_id));
  }
  if (committed > 0) {
    // The load kept the seal of the line the head it read commits to.
    const std::string& line_hash = file->committed_hash;
    if (line_hash != committed_hash) {
      return Fail(
          Errorf("%w: %s line %d hashes to %s and the head commitment for tenant %q "
                 "records %s; the committed line was rewritten",
                 ErrIntegrity(), path, committed, line_hash, st.tenant_id, committed_hash));
    }
  }
  if (committed == 0 && !committed_hash.empty()) {
    return Fail(
        Errorf("%w: %s commits to no %s lines for tenant %q and names a hash, which "
               "cannot both be true",
               ErrIntegrity(), head_path, kind, st.tenant_id));
  }
  return {};
}

// The hash a repaired head names for a file: its last non-blank line's, so
// that a trailing blank line never leaves a head that commits to lines and
// names no hash.
std::string RepairHash(const DataFile* f) { return f ? f->last_sealed_hash : ""; }

uint64_t RepairCount(const DataFile* f) { return f ? f->last_sealed_line : 0; }

// What a writable open puts right before it serves anything.
struct Repairs {
  std::vector<const DataFile*> torn;  // files whose unfinished last line goes aside
  std::vector<FileHead> heads;        // heads rewritten to match their files
};

// Checks every tenant's head against its files and fills the sink's heads;
// collects the repairs a writable open makes, and refuses a read-only open
// that would need one.
Result<void> Adopt(FileSink& sink, const Loaded& loaded,
                   const std::map<std::string, RetentionState>& retained, Repairs& repairs) {
  std::map<std::string, AdoptState> groups;
  for (const DataFile& f : loaded.files) {
    AdoptState& g = groups[f.slug];
    g.files[f.kind] = &f;
    if (g.tenant_id.empty()) g.tenant_id = f.tenant_id;
  }
  for (const auto& [slug, h] : loaded.heads) {
    AdoptState& g = groups[slug];
    if (g.tenant_id.empty()) g.tenant_id = h.tenant_id;
    g.head = h;
    g.committed = true;
  }
  for (const auto& [slug, g] : groups) {
    const RetentionState* rs = nullptr;
    if (auto it = retained.find(g.tenant_id); it != retained.end()) rs = &it->second;
    if (Result<void> r = CheckTenantHead("records", kRecordsSuffix, g.head.record_count,
                                         g.head.record_hash, slug, g, rs, sink.dir());
        !r) {
      return r;
    }
    if (Result<void> r = CheckTenantHead("receipts", kReceiptsSuffix, g.head.receipt_count,
                                         g.head.receipt_hash, slug, g, rs, sink.dir());
        !r) {
      return r;
    }
    FileHead repaired;
    repaired.tenant_id = g.tenant_id;
    auto file_of = [&files = g.files](const char* kind) -> const DataFile* {
      auto it = files.find(kind);
      return it == files.end() ? nullptr : it->second;
    };
    const DataFile* rf = file_of("records");
    const DataFile* cf = file_of("receipts");
    // The repaired head commits up to the last line that carries a hash, so
    // that a trailing blank line never yields a head naming no hash; the
    // sink's own head counts every line of the file, because the next append
    // lands after the blank lines.
    repaired.record_count = RepairCount(rf);
    repaired.record_hash = RepairHash(rf);
    repaired.receipt_count = RepairCount(cf);
    repaired.receipt_hash = RepairHash(cf);
    sink.heads()[g.tenant_id] = repaired;
    sink.lines()[g.tenant_id] = {rf ? rf->lines : 0, cf ? cf->lines : 0};
    const bool same = repaired.record_count == g.head.record_count &&
                      repaired.record_hash == g.head.record_hash &&
                      repaired.receipt_count == g.head.receipt_count &&
                      repaired.receipt_hash == g.head.receipt_hash;
    const bool torn = (rf && rf->torn) || (cf && cf->torn);
    if (same && !torn) {
      if (!g.committed && repaired.record_count == 0 && repaired.receipt_count == 0) {
        sink.heads().erase(g.tenant_id);
        sink.lines().erase(g.tenant_id);
      }
      continue;
    }
    if (sink.read_only()) {
      return Fail(Errorf("journal: tenant %q: %w", g.tenant_id, ErrNeedsRecovery()));
    }
    for (const DataFile* f : {cf, rf}) {
      if (f && f->torn) repairs.torn.push_back(f);
    }
    if (!same) repairs.heads.push_back(repaired);
  }
  return {};
}

// Moves the unfinished last line of `f` into a side file beside it and cuts
// the data file back to its last whole line (see fsutil::MoveTornTail).
Result<void> SetAsideTornLine(fsutil::FileSystem& fs, const DataFile& f) {
  const auto& [offset, bytes] = *f.torn;
  if (Result<std::string> side = fsutil::MoveTornTail(f.path, offset, bytes, fs); !side) {
    return Fail(
        Errorf("journal: set aside the unfinished last line of %s: %w", f.path, side.error()));
  }
  return {};
}

// One tenant's removal that a sealed tombstone names and the files still
// hold part of: a retention run stopped between its rewrites.
struct Removal {
  std::set<uint64_t> sequences;
  std::set<std::string> receipt_ids;
};

std::map<std::string, Removal> UnfinishedRemovals(const JournalStoreImpl& s) {
  std::map<std::string, Removal> out;
  for (const auto& [tenant, records] : s.by_tenant) {
    std::set<std::string, std::less<>> intents;
    std::set<std::pair<std::string_view, std::string_view>> receipts;  // id, hash
    for (const AuditRecord& rec : records) {
      if (!rec.intent.tombstone) continue;
      for (const std::string& id : rec.intent.tombstone->removed_intent_ids) intents.insert(id);
      for (const RemovedReceipt& r : rec.intent.tombstone->removed_receipts) {
        receipts.insert({r.receipt_id, r.receipt_hash});
      }
    }
    if (intents.empty() && receipts.empty()) continue;
    Removal rm;
    for (const AuditRecord& rec : records) {
      if (intents.contains(rec.intent.intent_id.view())) rm.sequences.insert(rec.intent.sequence);
    }
    if (auto it = s.receipts.find(tenant); it != s.receipts.end()) {
      for (const Receipt& r : it->second) {
        // Matched with its hash: once removed, a receipt id is free again.
        if (receipts.contains({r.receipt_id, r.receipt_hash})) {
          rm.receipt_ids.insert(r.receipt_id.str());
        }
      }
    }
    if (!rm.sequences.empty() || !rm.receipt_ids.empty()) out[tenant] = std::move(rm);
  }
  return out;
}

// A writable open's leftovers: temporary files of head replacements, rewrites
// and side files that a writer killed part-way left in the directory.
bool IsLeftoverTemporary(std::string_view name) {
  if (!name.starts_with(".")) return false;
  size_t p = name.rfind(kTempInfix);
  if (p == std::string_view::npos || p < 1) return false;
  std::string_view target = name.substr(1, p - 1);
  return target.ends_with(kHeadSuffix) || target.ends_with(kRecordsSuffix) ||
         target.ends_with(kReceiptsSuffix) ||
         target.find(std::string(".jsonl").append(kTornInfix)) != std::string_view::npos;
}

// Removes them; only the holder of the lock may, since only a writer
// replaces files in the directory.
Result<void> RemoveLeftovers(const std::string& dir, fsutil::FileSystem& fs,
                             std::vector<std::string>& removed) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Fail(Errorf("journal: read journal directory: %w", entries.error()));
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir || !IsLeftoverTemporary(e.name)) continue;
    std::string path = base::fs::Join(dir, e.name);
    if (Result<void> r = fs.Remove(path); !r && !base::Is(r.error(), base::fs::ErrNotExist())) {
      return Fail(Errorf("journal: remove leftover temporary file %s: %w", path, r.error()));
    }
    removed.push_back(e.name);
  }
  return {};
}

// The repairs of a writable open, in an order that a crash between any two
// of them leaves a state the next open repairs the same way: unfinished lines
// aside, heads matched to their files, then removals under sealed tombstones
// completed (their rewrites need whole last lines).
Result<void> Repair(JournalStoreImpl& s, FileSink& sink, const Repairs& repairs,
                    OpenRepairs& done) {
  for (const DataFile* f : repairs.torn) {
    if (Result<void> r = SetAsideTornLine(sink.fs(), *f); !r) return r;
    done.set_aside.push_back(f->path);
  }
  for (const FileHead& h : repairs.heads) {
    if (Result<void> w = WriteHead(sink.fs(), sink.dir(), HeadPath(sink.dir(), h.tenant_id), h);
        !w) {
      return Fail(
          Errorf("journal: repair head commitment for tenant %q: %w", h.tenant_id, w.error()));
    }
    done.heads.push_back(h.tenant_id);
  }
  for (const auto& [tenant, rm] : UnfinishedRemovals(s)) {
    if (Result<void> r = s.CompleteRemovalLocked(tenant, rm.sequences, rm.receipt_ids); !r) {
      return Fail(Errorf("journal: complete the removal a sealed tombstone of tenant %q names: %w",
                         tenant, r.error()));
    }
    done.removals.push_back(tenant);
  }
  return {};
}

// Whether a writable store of `dir` is open now, in this process or another,
// told without creating anything: a writer makes "store.lock" before it
// locks it, so a missing or foreign one has no writer. The question is a
// shared hold taken and dropped at once: a writer's exclusive lock refuses
// it, another reader's shared hold never does, so one reader asking is never
// taken for a writer by another. A writer that opens in that instant sees it
// for a reader's and takes its lock once the hold is gone (LockAsWriter).
Result<bool> WriterHoldsLock(std::string_view dir, fsutil::FileSystem& fs) {
  const std::string path = base::fs::Join(dir, kLockName);
  Result<base::fs::FileInfo> st = fs.Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return false;
    return base::Unexpected(st.error());
  }
  if (!st->is_regular) return false;
  Result<std::unique_ptr<fsutil::File>> f = fs.Open(
      path,
      base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNoFollow | base::fs::OpenFlag::kNonBlock, 0);
  if (!f) return base::Unexpected(f.error());
  Result<void> held = (*f)->LockShared();
  (void)(*f)->Close();
  if (held) return false;
  if (base::Is(held.error(), flock::ErrWouldBlock())) return true;
  return base::Unexpected(held.error());
}

// What a read can see of the journal's files change between two reads: each
// data file's size, and each head as it reads (a head is replaced whole, at
// times at its old size).
struct DirView {
  std::map<std::string, int64_t> sizes;
  std::map<std::string, std::optional<FileHead>> heads;
  bool operator==(const DirView&) const = default;
};

Result<DirView> ViewOf(std::string_view dir, fsutil::FileSystem& fs) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return base::Unexpected(entries.error());
  DirView v;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir || !IsJournalFile(e.name)) continue;
    const std::string path = base::fs::Join(dir, e.name);
    if (e.name.ends_with(kHeadSuffix)) {
      Result<std::optional<FileHead>> h = ReadHead(path, fs);
      if (!h) return base::Unexpected(h.error());
      v.heads[e.name] = *std::move(h);
      continue;
    }
    Result<base::fs::FileInfo> st = fs.Stat(path);
    if (!st) return base::Unexpected(st.error());
    v.sizes[e.name] = st->size;
  }
  return v;
}

// How many whole reads a read-only open makes while writers that come and
// go move the journal on under each of them.
constexpr int kWholeReads = 8;

// How often a writer tries its lock again when what refused it was only
// readers asking whether a writer is there.
constexpr int kLockAttempts = 1000;

Error WriterBusy(std::string_view dir) {
  return Errorf("journal: store directory %s is already open by another writer", dir);
}

// Takes the writer's lock on `lock`, the open "store.lock" at `lock_path`.
// A refusal is told apart by a shared hold on a second handle: a writer's
// lock refuses that hold too, while the shared holds of readers (a question
// of WriterHoldsLock, a verification of RecoverFileStore) do not. Ends in
// "already open by another writer" only when a writer holds the lock; when
// readers kept it held through every attempt, says so, since no writer is
// there and a later run gets the lock.
Result<void> LockAsWriter(fsutil::File& lock, const std::string& lock_path, const std::string& dir,
                          fsutil::FileSystem& fs) {
  for (int attempt = 1;; ++attempt) {
    Result<void> l = lock.LockExclusive();
    if (l) return {};
    if (!base::Is(l.error(), flock::ErrWouldBlock())) return base::Unexpected(WriterBusy(dir));
    Result<std::unique_ptr<fsutil::File>> probe = fs.OpenLockFile(lock_path);
    if (!probe) return base::Unexpected(WriterBusy(dir));
    Result<void> shared = (*probe)->LockShared();
    (void)(*probe)->Close();
    if (!shared) return base::Unexpected(WriterBusy(dir));
    if (attempt == kLockAttempts) {
      return base::Unexpected(
          Errorf("journal: store directory %s is held by readers, not open by another writer; run "
                 "again once they are done",
                 dir));
    }
    std::this_thread::yield();
  }
}

// The shared hold a verification takes on the journal's "store.lock", which
// keeps writers out while it reads and lets readers in; nullptr, no hold,
// where there is no lock file: a writer makes it before it takes its lock,
// and a verification makes nothing, so that a refusal leaves the folder as
// it was. So too for a lock file this process may not open (another
// user's), whose lock its writable open could not take either: a sound
// journal is verified all the same. A writer's lock refuses the hold as it
// refuses a second writer.
Result<std::unique_ptr<fsutil::File>> HoldShared(const std::string& dir, fsutil::FileSystem& fs) {
  const std::string path = base::fs::Join(dir, kLockName);
  if (Result<base::fs::FileInfo> st = fs.Lstat(path); !st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return std::unique_ptr<fsutil::File>();
    return base::Unexpected(Errorf("journal: open store lock %s: %w", path, st.error()));
  }
  Result<std::unique_ptr<fsutil::File>> f = fs.Open(
      path,
      base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNoFollow | base::fs::OpenFlag::kNonBlock, 0);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrPermission())) return std::unique_ptr<fsutil::File>();
    return base::Unexpected(Errorf("journal: open store lock %s: %w", path, f.error()));
  }
  if (Result<void> l = (*f)->LockShared(); !l) {
    (void)(*f)->Close();
    return base::Unexpected(WriterBusy(dir));
  }
  return f;
}

// `committed_only` (read-only only): reads each file up to its head's count
// and no further.
Result<std::unique_ptr<JournalStore>> OpenFileStore(std::string_view dir_arg, bool read_only,
                                                    bool committed_only, fsutil::FileSystem& fs,
                                                    OpenRepairs* repaired = nullptr) {
  OpenRepairs unreported;
  OpenRepairs& done = repaired != nullptr ? *repaired : unreported;
  done = OpenRepairs();
  if (base::text::TrimSpace(dir_arg).empty()) {
    return base::Unexpected(Error::New("journal: file store requires a directory"));
  }
  std::string dir(dir_arg);
  if (Result<void> k = fsutil::CheckStoreDir(fs, dir, fsutil::StoreKind::kJournal); !k) {
    return base::Unexpected(Errorf("journal: %w", k.error()));
  }
  if (read_only) {
    Result<base::fs::FileInfo> st = fs.Stat(dir);
    if (!st) return base::Unexpected(Errorf("journal: open journal directory: %w", st.error()));
    if (!st->is_dir) return base::Unexpected(Errorf("journal: %s is not a directory", dir));
  } else if (Result<void> m = fs.MkdirAll(dir, 0700); !m) {
    return base::Unexpected(Errorf("journal: create journal directory: %w", m.error()));
  }
  std::unique_ptr<fsutil::File> lock;
  if (!read_only) {
    std::string lock_path = base::fs::Join(dir, kLockName);
    Result<std::unique_ptr<fsutil::File>> f = fs.OpenLockFile(lock_path);
    if (!f) {
      return base::Unexpected(Errorf("journal: open store lock %s: %w", lock_path, f.error()));
    }
    if (Result<void> l = LockAsWriter(**f, lock_path, dir, fs); !l) {
      (void)(*f)->Close();
      return base::Unexpected(l.error());
    }
    // Judged again under the lock, which every store in a directory takes,
    // before the first entry: a writer of another kind may have begun here
    // since the look above.
    if (Result<void> k = fsutil::ClaimStoreDir(fs, dir, fsutil::StoreKind::kJournal); !k) {
      (void)(*f)->Close();
      return base::Unexpected(Errorf("journal: %w", k.error()));
    }
    lock = *std::move(f);
  }
  if (!read_only) {
    if (Result<void> r = RemoveLeftovers(dir, fs, done.leftovers); !r) {
      (void)lock->Close();
      return base::Unexpected(r.error());
    }
  }
  // The open's loops share one set of threads, joined when it returns.
  base::sys::WorkerPool pool;
  Result<Loaded> loaded = LoadDir(fs, dir, read_only, committed_only, pool);
  if (!loaded) {
    if (lock) (void)lock->Close();
    return base::Unexpected(loaded.error());
  }
  auto impl = std::make_unique<JournalStoreImpl>();
  auto sink = std::make_unique<FileSink>(dir, read_only, std::move(lock), fs);
  FileSink* file_sink = sink.get();
  impl->sink = std::move(sink);
  Result<void> r;
  {
    std::lock_guard<std::mutex> guard(impl->mu);
    Repairs repairs;
    r = impl->Restore(std::move(loaded->records), std::move(loaded->receipts), pool);
    if (r) r = Adopt(*file_sink, *loaded, impl->retained, repairs);
    if (r && read_only) {
      // A removal stopped between its rewrites leaves receipts gone and
      // records kept, or the reverse; served like that, an executed intent
      // would read as never started.
      std::map<std::string, Removal> unfinished = UnfinishedRemovals(*impl);
      if (!unfinished.empty()) {
        r = Fail(
            Errorf("journal: tenant %q: the removal its sealed tombstone names is incomplete: %w",
                   unfinished.begin()->first, ErrNeedsRecovery()));
      }
    }
    if (r && !read_only) r = Repair(*impl, *file_sink, repairs, done);
  }
  if (!r) {
    (void)file_sink->Close();
    return base::Unexpected(r.error());
  }
  return std::make_unique<JournalStore>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<JournalStore>> NewFileStore(std::string_view dir, fsutil::FileSystem& fs) {
  return OpenFileStore(dir, false, false, fs);
}

Result<std::unique_ptr<JournalStore>> NewFileStore(std::string_view dir, fsutil::FileSystem& fs,
                                                   OpenRepairs& repaired) {
  return OpenFileStore(dir, false, false, fs, &repaired);
}

Result<std::unique_ptr<JournalStore>> NewFileStoreReadOnly(std::string_view dir,
                                                           fsutil::FileSystem& fs) {
  // Lines past a head, a head that moved while it was read, a removal half
  // made: what a writer leaves between the steps of a change, and also what
  // a killed one left. Only the second needs recovery; beside the first the
  // head still commits to a whole state, which is what is read. Writers that
  // open, append and close one after another may each be caught by a read
  // and gone by its question of the lock: the directory is read again for
  // as long as each such read finds it moved on since the one before, and a
  // read that finds it where the last left it has met what stays there, a
  // journal to recover. Writers that keep it moving through every read are
  // read as one at work is.
  std::optional<DirView> last;
  for (int read = 1;; ++read) {
    Result<std::unique_ptr<JournalStore>> st = OpenFileStore(dir, true, false, fs);
    if (st || !base::Is(st.error(), ErrNeedsRecovery())) return st;
    Result<bool> held = WriterHoldsLock(dir, fs);
    if (!held) return st;
    if (!*held) {
      Result<DirView> now = ViewOf(dir, fs);
      if (!now || (last && *now == *last)) return st;
      if (read < kWholeReads) {
        last = *std::move(now);
        continue;
      }
    }
    Result<std::unique_ptr<JournalStore>> committed = OpenFileStore(dir, true, true, fs);
    if (committed || !base::Is(committed.error(), ErrNeedsRecovery())) return committed;
    return base::Unexpected(
        Errorf("%w: %s; read it again once that writer has finished", ErrWriterAtWork(), dir));
  }
}

Result<std::unique_ptr<JournalStore>> RecoverFileStore(std::string_view dir_arg,
                                                       fsutil::FileSystem& fs,
                                                       OpenRepairs& repaired) {
  repaired = OpenRepairs();
  const std::string dir(dir_arg);
  Result<std::unique_ptr<fsutil::File>> hold = HoldShared(dir, fs);
  if (!hold) return base::Unexpected(hold.error());
  Result<std::unique_ptr<JournalStore>> verified = OpenFileStore(dir, true, false, fs);
  Result<std::vector<std::string>> leftovers =
      verified ? LeftoverTemporaries(dir, fs) : std::vector<std::string>();
  if (*hold != nullptr) (void)(*hold)->Close();
  if (verified && leftovers && leftovers->empty()) return verified;
  if (verified) (void)(*verified)->Close();
  if (!verified && !base::Is(verified.error(), ErrNeedsRecovery())) return verified;
  return OpenFileStore(dir, false, false, fs, &repaired);
}

bool IsJournalFile(std::string_view name) {
  return name.ends_with(kRecordsSuffix) || name.ends_with(kReceiptsSuffix) ||
         name.ends_with(kHeadSuffix);
}

Result<std::vector<std::string>> LeftoverTemporaries(std::string_view dir, fsutil::FileSystem& fs) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("journal: read journal directory: %w", entries.error());
  std::vector<std::string> out;
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir && IsLeftoverTemporary(e.name)) out.push_back(e.name);
  }
  return out;
}

}  // namespace tevu::journal
