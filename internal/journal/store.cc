// The journal store: its in-memory state, the write path, the reads, the
// file and memory sinks, and opening a journal directory with full
// re-verification and head repair.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/store_dir.h"
#include "internal/hash/canonical.h"
#include "internal/ids/ids.h"
#include "internal/journal/internal.h"
#include "internal/journal/store_internal.h"

namespace tevu::journal {

using base::Error;
using base::Result;
using base::text::Errorf;
using internal::ErrHeadStale;

namespace {

Result<void> Fail(Error e) { return base::Unexpected(std::move(e)); }

}  // namespace

std::string RecordPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, TenantSlug(tenant_id) + std::string(kRecordsSuffix));
}
std::string ReceiptPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, TenantSlug(tenant_id) + std::string(kReceiptsSuffix));
}
std::string HeadPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, TenantSlug(tenant_id) + std::string(kHeadSuffix));
}

// ---- file replacement and head files --------------------------------------

namespace {

// A failure of a whole-file replacement of `path` in `dir` in the journal's
// words, by the step that failed.
Error ReplaceError(std::string_view dir, std::string_view path, const Error& e) {
  const fsutil::ReplaceFailure* why = base::As<fsutil::ReplaceFailure>(e);
  const Error& cause = e.Unwrapped()[0];
  switch (why->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("journal: create temporary file in %s: %w", dir, cause);
    case fsutil::ReplaceStage::kWrite:
      return Errorf("journal: write head commitment %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kSync:
      return Errorf("journal: flush temporary file for %s: %w", path, cause);
    case fsutil::ReplaceStage::kClose:
      return Errorf("journal: close temporary file for %s: %w", path, cause);
    case fsutil::ReplaceStage::kChmod:
      return Errorf("journal: set mode on temporary file for %s: %w", path, cause);
    case fsutil::ReplaceStage::kRename:
      return Errorf("journal: replace %s: %w", path, cause);
    case fsutil::ReplaceStage::kSyncDir:
      break;
  }
  return Errorf("journal: flush directory after rewriting %s: %w", path, cause);
}

Result<std::string> EncodeHead(const FileHead& h) {
  Result<std::string> enc = fsutil::EncodeHead(h);
  if (!enc) {
    return base::Unexpected(
        Errorf("journal: encode head commitment for tenant %q: %w", h.tenant_id, enc.error()));
  }
  return enc;
}

// A head commitment written into its temporary file, its flush started and
// not waited for, not yet renamed into place: the head on disk is still the
// one before it.
Result<fsutil::StagedReplacement> BeginHead(fsutil::FileSystem& fs, std::string_view dir,
                                            std::string_view path, const FileHead& h,
                                            const fsutil::ReplaceOptions& options) {
  Result<std::string> enc = EncodeHead(h);
  if (!enc) return base::Unexpected(enc.error());
  Result<fsutil::StagedReplacement> staged = fsutil::BeginReplacement(path, *enc, options, fs);
  if (!staged) return base::Unexpected(ReplaceError(dir, path, staged.error()));
  return staged;
}

}  // namespace

Result<void> ReplaceFile(fsutil::FileSystem& fs, std::string_view dir, std::string_view path,
                         std::string_view data) {
  Result<void> r = fsutil::ReplaceFile(path, data, {}, fs);
  if (r) return r;
  return Fail(ReplaceError(dir, path, r.error()));
}

Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir, std::string_view path,
                       const FileHead& h) {
  Result<std::string> enc = EncodeHead(h);
  if (!enc) return Fail(enc.error());
  return ReplaceFile(fs, dir, path, *enc);
}

Result<std::optional<FileHead>> ReadHead(std::string_view path_arg, fsutil::FileSystem& fs) {
  const std::string path(path_arg);
  auto fail = [&path](const Error& e) -> Result<std::optional<FileHead>> {
    if (base::Is(e, ErrIntegrity())) return base::Unexpected(e);
    return base::Unexpected(Errorf("journal: read head commitment %s: %w", path, e));
  };
  Result<std::unique_ptr<fsutil::File>> f = OpenStored(fs, path);
  if (!f) return fail(f.error());
  if (*f == nullptr) return std::optional<FileHead>();
  // A head is one short line; reading in small steps up to one byte past the
  // line bound tells a file too long to be one without reading it whole.
  std::string data;
  char chunk[4096];
  for (;;) {
    Result<size_t> n = (*f)->ReadAt(chunk, sizeof chunk, static_cast<int64_t>(data.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.append(chunk, *n);
    if (data.size() > fsutil::kMaxStoredLineBytes) {
      return base::Unexpected(Errorf("%w: %s is not a head commitment: it is longer than %d bytes",
                                     ErrIntegrity(), path, fsutil::kMaxStoredLineBytes));
    }
  }
  if (Result<void> c = (*f)->Close(); !c) return fail(c.error());
  Result<FileHead> h = fsutil::DecodeHead<kHeadFormat>(data, path, ErrIntegrity());
  if (!h) return base::Unexpected(h.error());
  return std::optional<FileHead>(*std::move(h));
}

// ---- reading stored files -----------------------------------------------------

namespace {

Error NotRegular(const std::string& path) {
  return Errorf("%w: %s is not a regular file; the journal reads only the regular files it writes",
                ErrIntegrity(), path);
}

}  // namespace

Result<void> ScanLines(fsutil::File& f, const std::string& path,
                       const std::function<Result<void>(const ScannedLine&)>& fn) {
  int64_t offset = 0;
  fsutil::LineReader reader(
      [&f, &offset](char* buf, size_t n) -> Result<size_t> {
        Result<size_t> got = f.ReadAt(buf, n, offset);
        if (got) offset += static_cast<int64_t>(*got);
        return got;
      },
      fsutil::kMaxStoredLineBytes);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(Errorf("journal: read %s: %w", path, next.error()));
    if (!next->has_value()) return {};
    const fsutil::Line& line = **next;
    ScannedLine l;
    l.raw = line.text;
    l.text = l.raw;
    if (!l.text.empty() && l.text.back() == '\r') l.text.remove_suffix(1);
    l.number = static_cast<uint64_t>(line.number);
    l.offset = line.offset;
    l.terminated = line.terminated;
    if (Result<void> r = fn(l); !r) return r;
  }
}

Result<std::unique_ptr<fsutil::File>> OpenStored(fsutil::FileSystem& fs, const std::string& path) {
  using Opened = std::unique_ptr<fsutil::File>;
  Result<base::fs::FileInfo> st = fs.Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return Opened();
    return base::Unexpected(st.error());
  }
  if (st->is_dir) return Opened();
  if (!st->is_regular) return base::Unexpected(NotRegular(path));
  // kNoFollow and kNonBlock keep a name swapped after the check from
  // leading outside the directory or blocking on a pipe.
  Result<Opened> f = fs.Open(
      path,
      base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNoFollow | base::fs::OpenFlag::kNonBlock, 0);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return Opened();
    if (const auto* e = base::As<base::fs::ErrnoPayload>(f.error()); e && e->errnum == ELOOP) {
      return base::Unexpected(NotRegular(path));
    }
    return base::Unexpected(f.error());
  }
  Result<base::fs::FileInfo> fst = (*f)->Stat();
  if (!fst) return base::Unexpected(fst.error());
  if (!fst->is_regular) return base::Unexpected(NotRegular(path));
  return f;
}

// ---- sinks -----------------------------------------------------------------

namespace {

class MemSink final : public Sink {
 public:
  Result<std::string> RecordLine(const AuditRecord&) override { return std::string(); }
  Result<std::string> ReceiptLine(const Receipt&) override { return std::string(); }
  void AppendBatch(std::span<SinkLine> lines) override {
    for (SinkLine& l : lines) l.outcome = {};
  }
  Result<void> Close() override { return {}; }
  Result<void> Ready() override {
    return Fail(Error::New("journal: in-memory store is not a production journal; failing closed"));
  }
};

}  // namespace

namespace {

// The data files a sink keeps open between appends. A tenant takes two; past
// this bound the file appended to longest ago is closed and reopened when
// next needed, so that a journal of many tenants holds few descriptors.
constexpr size_t kKeptDataFiles = 64;

}  // namespace

FileSink::FileSink(std::string dir, bool read_only, std::unique_ptr<fsutil::File> lock,
                   fsutil::FileSystem& fs)
    : appends_(kKeptDataFiles),
      dir_(std::move(dir)),
      read_only_(read_only),
      lock_(std::move(lock)),
      fs_(fs) {
  // tevuctl never changes its umask, so the answer holds while the store is open.
  if (!read_only_) head_mode_exact_ = fsutil::CreatedModeExact(0600);
}

template <typename T>
Result<std::string> FileSink::Line(std::string_view kind, std::string_view id, const T& v) {
  if (read_only_) return base::Unexpected(Error::New("journal: store was opened read-only"));
  if (rewrite_failed_) return base::Unexpected(*rewrite_failed_);
  Result<std::string> line = base::json::Encode(v);
  if (!line) return line;
  if (line->size() >= fsutil::kMaxStoredLineBytes) {
    return base::Unexpected(
        Errorf("journal: %s %s serialises to %d bytes, the bound is %d so a reload could "
               "not read it",
               kind, id, line->size(), fsutil::kMaxStoredLineBytes - 1));
  }
  return line;
}

Result<std::string> FileSink::RecordLine(const AuditRecord& rec) {
  return Line("record", rec.intent.intent_id, rec);
}

Result<std::string> FileSink::ReceiptLine(const Receipt& r) {
  return Line("receipt", r.receipt_id, r);
}

Result<void> FileSink::AppendFile(const std::string& path, std::span<SinkLine> lines,
                                  const std::vector<size_t>& at) {
  std::vector<std::string_view> texts;
  texts.reserve(at.size());
  for (size_t i : at) texts.push_back(lines[i].text);
  const SinkLine& last = lines[at.back()];
  // A file the open counted lines in is never begun again: a missing one is
  // a loss to report, not a new file.
  const auto counted = lines_.find(last.tenant);
  const uint64_t held = counted == lines_.end()
                            ? 0
                            : (last.is_record ? counted->second.first : counted->second.second);
  const fsutil::AppendTarget target =
      held == 0 ? fsutil::AppendTarget::kNewOrExisting : fsutil::AppendTarget::kExisting;
  if (Result<void> a = appends_.AppendLinesSync(dir_, path, texts, fs_, target); !a) return a;
  FileHead& h = heads_.at(last.tenant);
  auto& count = lines_[last.tenant];
  if (last.is_record) {
    count.first += at.size();
    h.record_count = count.first;
    h.record_hash = last.hash;
  } else {
    count.second += at.size();
    h.receipt_count = count.second;
    h.receipt_hash = last.hash;
  }
  return {};
}

Result<void> FileSink::CheckLocked() {
  if (!lock_) return {};
  return fsutil::CheckLockedDir(fs_, dir_, *lock_, "journal");
}

void FileSink::AppendBatch(std::span<SinkLine> lines) {
  // A directory moved or replaced under an open journal takes none of its
  // lines: they would land beside another store's files, or in a copy the
  // journal no longer reads.
  if (Result<void> here = CheckLocked(); !here) {
    for (SinkLine& l : lines) l.outcome = here;
    return;
  }
  // The batch's files in the order of their first line, each with its lines
  // in order, and its tenants likewise.
  std::vector<BatchFile> files;
  std::vector<std::string> tenants;
  for (size_t i = 0; i < lines.size(); ++i) {
    const SinkLine& l = lines[i];
    std::string path = l.is_record ? RecordPath(dir_, l.tenant) : ReceiptPath(dir_, l.tenant);
    auto f =
        std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.first == path; });
    if (f == files.end()) {
      files.push_back({std::move(path), {i}});
    } else {
      f->second.push_back(i);
    }
    if (std::find(tenants.begin(), tenants.end(), l.tenant) == tenants.end()) {
      tenants.push_back(l.tenant);
    }
  }
  // A tenant whose zero head could not be written appends nothing.
  std::map<std::string, Error> refused;
  for (const std::string& tenant : tenants) {
    if (heads_.contains(tenant)) continue;
    // A new tenant's zero head goes to disk before its first line, so that a
    // line whose own head update fails is still covered by a head file and
    // the next open can adopt it.
    FileHead zero;
    zero.tenant_id = tenant;
    if (Result<void> w = WriteHead(fs_, dir_, HeadPath(dir_, tenant), zero); !w) {
      refused.emplace(tenant, w.error());
      continue;
    }
    heads_.emplace(tenant, zero);
    placed_.insert(tenant);
  }
  // The head each tenant commits once every line of the batch is durable.
  std::map<std::string, FileHead> next;
  {
    std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
    for (const auto& [path, at] : files) {
      const SinkLine& last = lines[at.back()];
      if (refused.contains(last.tenant)) continue;
      auto [h, fresh] = next.try_emplace(last.tenant, heads_.at(last.tenant));
      auto [c, unseen] = counts.try_emplace(last.tenant, lines_[last.tenant]);
      if (last.is_record) {
        c->second.first += at.size();
        h->second.record_count = c->second.first;
        h->second.record_hash = last.hash;
      } else {
        c->second.second += at.size();
        h->second.receipt_count = c->second.second;
        h->second.receipt_hash = last.hash;
      }
    }
  }
  // The lines are written and flushed beside the new heads, which are
  // written and flushed into their temporary files: neither flush waits for
  // the other. A head is renamed into place only after both, once the lines
  // it counts are durable, so no head on disk ever names a line before that
  // line is; one directory flush then covers every rename of the batch.
  // The heads' bytes are written first, so that their flush is under way
  // before the lines' flush commits the file system's journal: when the two
  // flushes cannot run at once, the second then finds little left to do.
  std::vector<Result<void>> appended(files.size());
  std::map<std::string, Result<fsutil::StagedReplacement>> staged;
  for (const auto& [tenant, h] : next) {
    fsutil::ReplaceOptions options;
    options.target_known = placed_.contains(tenant);
    options.created_mode_exact = head_mode_exact_;
    staged.emplace(tenant, BeginHead(fs_, dir_, HeadPath(dir_, tenant), h, options));
  }
  beside_.RunBeside(
      [&] {
        for (size_t k = 0; k < files.size(); ++k) {
          const auto& [path, at] = files[k];
          if (auto r = refused.find(lines[at.front()].tenant); r != refused.end()) {
            appended[k] = base::Unexpected(r->second);
          } else {
            appended[k] = AppendFile(path, lines, at);
          }
        }
      },
      [&] {
        for (auto& [tenant, s] : staged) {
          if (!s) continue;
          if (Result<void> f = s->Flush(); !f) {
            s = base::Unexpected(ReplaceError(dir_, HeadPath(dir_, tenant), f.error()));
          }
        }
      },
      [&] { CommitHeads(lines, files, appended, staged); });
}

void FileSink::CommitHeads(std::span<SinkLine> lines, const std::vector<BatchFile>& files,
                           const std::vector<Result<void>>& appended,
                           std::map<std::string, Result<fsutil::StagedReplacement>>& staged) {
  std::vector<std::string> advanced;
  std::set<std::string> partial;  // tenants with a file whose lines failed
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string& tenant = lines[files[k].second.front()].tenant;
    for (size_t i : files[k].second) lines[i].outcome = appended[k];
    if (!appended[k]) {
      partial.insert(tenant);
    } else if (std::find(advanced.begin(), advanced.end(), tenant) == advanced.end()) {
      advanced.push_back(tenant);
    }
  }
  auto mark_stale = [&lines](const std::string& tenant, const Error& e) {
    Error stale = Errorf("%w: %v", ErrHeadStale(), e);
    for (SinkLine& l : lines) {
      if (l.tenant == tenant && l.outcome) l.outcome = base::Unexpected(stale);
    }
  };
  std::vector<std::string> renamed;
  for (const std::string& tenant : advanced) {
    Result<void> w;
    if (partial.contains(tenant)) {
      // The staged head counts lines that did not land: the head of what
      // did is written on its own.
      w = WriteHead(fs_, dir_, HeadPath(dir_, tenant), heads_.at(tenant));
      if (w) placed_.insert(tenant);
    } else if (Result<fsutil::StagedReplacement>& s = staged.at(tenant); !s) {
      w = Fail(s.error());
    } else if (Result<void> c = s->Commit(); !c) {
      w = Fail(ReplaceError(dir_, HeadPath(dir_, tenant), c.error()));
    } else {
      renamed.push_back(tenant);
      placed_.insert(tenant);
    }
    if (!w) mark_stale(tenant, w.error());
  }
  if (!renamed.empty()) {
    if (Result<void> d = fsutil::SyncDir(dir_, fs_); !d) {
      for (const std::string& tenant : renamed) {
        mark_stale(tenant, Errorf("journal: flush directory after rewriting %s: %w",
                                  HeadPath(dir_, tenant), d.error()));
      }
    }
  }
}

Result<void> FileSink::Close() {
  // The data files are kept open only while the lock is held, and the
  // thread beside the appends only while appends may come.
  appends_.ReleaseAll();
  beside_.Stop();
  if (!lock_) return {};
  Result<void> c = lock_->Close();
  lock_.reset();
  return c;
}

Result<void> FileSink::Ready() {
  if (appends_.Err()) return Fail(*appends_.Err());
  if (rewrite_failed_) return Fail(*rewrite_failed_);
  Result<base::fs::FileInfo> st = fs_.Stat(dir_);
  if (!st) return Fail(st.error());
  if (!st->is_dir) return Fail(Errorf("journal: %s is not a directory", dir_));
  return CheckLocked();
}

Result<void> FileSink::RepairHeads() {
  if (read_only_) return Fail(Error::New("journal: store was opened read-only"));
  if (rewrite_failed_) return Fail(Errorf("%w: %v", ErrHeadStale(), *rewrite_failed_));
  if (Result<void> here = CheckLocked(); !here) return here;
  for (const auto& [tenant, h] : heads_) {
    if (Result<void> w = WriteHead(fs_, dir_, HeadPath(dir_, tenant), h); !w) {
      return Fail(Errorf("%w: %v", ErrHeadStale(), w.error()));
    }
  }
  return {};
}

// ---- the store ---------------------------------------------------------------

JournalStore::JournalStore(std::unique_ptr<JournalStoreImpl> impl) : impl_(std::move(impl)) {}
JournalStore::~JournalStore() = default;

std::unique_ptr<JournalStore> NewMemStore() {
  auto impl = std::make_unique<JournalStoreImpl>();
  impl->sink = std::make_unique<MemSink>();
  return std::make_unique<JournalStore>(std::move(impl));
}

AuditRecord JournalStoreImpl::Exported(const AuditRecord& rec) const {
  AuditRecord out = rec;
  out.commitment_pending = incomplete.contains(rec.intent.intent_id.view());
  return out;
}

Result<void> JournalStoreImpl::RepairHeadsLocked() {
  if (closed) return Fail(ErrClosed());
  Result<void> r = sink->RepairHeads();
  if (r) incomplete.clear();
  return r;
}

std::unique_lock<std::mutex> JournalStoreImpl::LockIdle() {
  std::unique_lock<std::mutex> lock(mu);
  batch_done.wait(lock, [this] { return !committing; });
  return lock;
}

namespace {

// The most appends one batch carries, and the line bytes after which it
// takes no more; the rest wait for the next batch.
constexpr size_t kMaxBatch = 256;
constexpr size_t kMaxBatchBytes = size_t{8} << 20;
// The longest a batch's leader waits for the callers of the last batch to
// come back with their next appends.
constexpr std::chrono::microseconds kMaxGather{500};

// The execution entry that `r` leaves for its intent once stored: nullopt
// when it leaves the entry as it was, an empty entry when it removes it.
std::optional<std::optional<ExecutionState>> ExecutionAfter(const Receipt& r) {
  if (r.execution_state == "not_dispatched") return std::optional<ExecutionState>();
  if (r.execution_state == "claimed" || r.class_ == types::EffectClass::kExecuted) {
    return std::optional<ExecutionState>(
        ExecutionState{r.grant_id.str(), true, r.class_ == types::EffectClass::kExecuted});
  }
  return std::nullopt;
}

Error PersistRecordError(const AuditRecord& rec, const Error& cause) {
  return Errorf("journal: persist record %s (tenant %s): %w", rec.intent.intent_id,
                rec.intent.tenant_id, cause);
}

Error PersistReceiptError(const Receipt& r, const Error& cause) {
  return Errorf("journal: persist receipt %s (tenant %s): %w", r.receipt_id, r.tenant_id, cause);
}

}  // namespace

Result<void> JournalStore::Record(AuditRecord rec) {
  JournalStoreImpl& s = *impl_;
  // The store has no clock of its own: a writer that keeps an injected
  // clock sets sealed_at itself, and a record without one is sealed at the
  // system clock's time.
  if (rec.sealed_at.IsZero()) rec.sealed_at = base::SystemClockInstance().Now();
  rec.sealed_at = rec.sealed_at.UTC();
  rec.intent.requested_at = rec.intent.requested_at.UTC();
  rec.decision.decided_at = rec.decision.decided_at.UTC();
  rec.commitment_pending = false;
  rec.authorizing = false;
  PendingAppend p;
  p.is_record = true;
  p.record = std::move(rec);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return Fail(ErrClosed());
  s.Append(lock, p);
  if (p.error) return Fail(*p.error);
  return {};
}

Result<void> JournalStoreImpl::RecordLocked(AuditRecord rec) {
  PendingAppend p;
  p.is_record = true;
  p.record = std::move(rec);
  PendingAppend* const batch[] = {&p};
  CommitBatch(nullptr, batch);
  if (p.error) return Fail(*p.error);
  return {};
}

void JournalStoreImpl::Append(std::unique_lock<std::mutex>& lock, PendingAppend& p) {
  writers.push_back(&p);
  ++arrived_since_batch;
  if (gathering) arrivals.notify_one();
  batch_done.wait(lock, [&] { return p.done || (writers.front() == &p && !committing); });
  if (p.done) return;
  // The callers of the last batch's appends were acknowledged a moment ago
  // and usually come straight back with their next one. Without them the
  // writers split into two cohorts that take turns, each batch carrying half
  // of them, so the leader gives them a short while to join: until as many
  // appends have arrived since that batch ended as it carried, and never
  // longer than a quarter of its commit (kMaxGather at most). A lone writer,
  // back with its next append, has arrived already and waits for nothing.
  if (arrived_since_batch < last_batch && !closed) {
    const auto wait = std::min<std::chrono::steady_clock::duration>(last_commit / 4, kMaxGather);
    gathering = true;
    arrivals.wait_for(lock, wait, [&] { return arrived_since_batch >= last_batch || closed; });
    gathering = false;
  }
  // This append leads a batch of itself and the appends queued behind it.
  const size_t n = std::min(writers.size(), kMaxBatch);
  const std::vector<PendingAppend*> batch(writers.begin(), writers.begin() + n);
  const auto started = std::chrono::steady_clock::now();
  CommitBatch(&lock, batch);
  last_commit = std::chrono::steady_clock::now() - started;
  last_batch = n;
  arrived_since_batch = 0;
  while (!writers.empty() && writers.front()->done) writers.pop_front();
  batch_done.notify_all();
}

void JournalStoreImpl::CommitBatch(std::unique_lock<std::mutex>* lock,
                                   std::span<PendingAppend* const> batch) {
  // Seal every append against the store and the appends before it in the
  // batch; one that is refused leaves no trace in the batch.
  BatchView view;
  // An append is marked done only once the batch is over: its caller may
  // return, and take its PendingAppend with it, as soon as it sees that.
  std::vector<PendingAppend*> refused;
  std::vector<PendingAppend*> carried;
  std::vector<SinkLine> lines;
  size_t bytes = 0;
  for (PendingAppend* p : batch) {
    if (bytes >= kMaxBatchBytes) break;
    SinkLine line;
    line.is_record = p->is_record;
    if (p->is_record) {
      Result<AuditRecord> sealed = PrepareRecordLocked(std::move(p->record), view);
      if (!sealed) {
        p->error = sealed.error();
        refused.push_back(p);
        continue;
      }
      Result<std::string> text = sink->RecordLine(*sealed);
      if (!text) {
        p->error = PersistRecordError(*sealed, text.error());
        refused.push_back(p);
        continue;
      }
      p->record = *std::move(sealed);
      line.tenant = p->record.intent.tenant_id;
      line.hash = p->record.record_hash;
      line.text = *std::move(text);
      view.intents.insert(p->record.intent.intent_id.str());
      view.seq[line.tenant] = p->record.intent.sequence;
    } else {
      Result<Receipt> sealed = PrepareReceiptLocked(std::move(p->receipt), view);
      if (!sealed) {
        p->error = sealed.error();
        refused.push_back(p);
        continue;
      }
      Result<std::string> text = sink->ReceiptLine(*sealed);
      if (!text) {
        p->error = PersistReceiptError(*sealed, text.error());
        refused.push_back(p);
        continue;
      }
      p->receipt = *std::move(sealed);
      const Receipt& r = p->receipt;
      line.tenant = r.tenant_id;
      line.hash = r.receipt_hash;
      line.text = *std::move(text);
      view.receipt_ids.insert({r.tenant_id.str(), r.receipt_id.str()});
      view.receipt_head[r.tenant_id.str()] = r.receipt_hash;
      if (auto e = ExecutionAfter(r)) view.executions[{r.tenant_id.str(), r.intent_id.str()}] = *e;
    }
    bytes += line.text.size() + 1;
    carried.push_back(p);
    lines.push_back(std::move(line));
  }

  // The lines go to disk with mu released, so that appends arriving
  // meanwhile queue for the next batch; nothing else uses the sink until the
  // batch ends (LockIdle).
  if (!lines.empty()) {
    if (lock != nullptr) {
      committing = true;
      lock->unlock();
    }
    sink->AppendBatch(lines);
    if (lock != nullptr) {
      lock->lock();
      committing = false;
    }
  }

  for (PendingAppend* p : refused) p->done = true;
  // Index what is durable, in batch order.
  for (size_t i = 0; i < carried.size(); ++i) {
    PendingAppend& p = *carried[i];
    const Result<void>& a = lines[i].outcome;
    p.done = true;
    const bool stale = !a && base::Is(a.error(), ErrHeadStale());
    if (p.is_record) {
      const AuditRecord& rec = p.record;
      if (!a && !stale) {
        p.error = PersistRecordError(rec, a.error());
        continue;
      }
      const std::string id = rec.intent.intent_id.str();
      const std::string tenant = rec.intent.tenant_id.str();
      const uint64_t sequence = rec.intent.sequence;
      seq[tenant] = sequence;
      // The stored record never changes once sealed, so whether its head is
      // pending is kept in `incomplete` and set on each reader's copy.
      p.record.commitment_pending = false;
      AddRecord(std::move(p.record));
      if (stale) {
        incomplete.insert(id);
        p.error = Errorf(
            "journal: record %s (tenant %s, sequence %d) is durable but its head commitment is "
            "not, so the caller MUST refuse the effect; the next open accepts the extra line and "
            "repairs the commitment: %w",
            id, tenant, sequence, a.error());
      }
    } else {
      const Receipt& r = p.receipt;
      if (!a && !stale) {
        p.error = PersistReceiptError(r, a.error());
        continue;
      }
      IndexReceipt(r);
      if (stale) {
        p.error = Errorf(
            "journal: receipt %s (tenant %s) is durable but its head commitment is not, so the "
            "caller MUST refuse the effect; the next open accepts the extra line and repairs the "
            "commitment: %w",
            r.receipt_id, r.tenant_id, a.error());
      }
    }
  }
}

Result<AuditRecord> JournalStoreImpl::PrepareRecordLocked(AuditRecord rec, BatchView& view) {
  if (closed) return base::Unexpected(ErrClosed());
  if (Result<void> v = internal::ValidateRecord(rec); !v) return base::Unexpected(v.error());
  if (Result<void> v = internal::CheckRecordUTF8(rec); !v) return base::Unexpected(v.error());
  const base::text::CompactString& id = rec.intent.intent_id;
  const base::text::CompactString& tenant = rec.intent.tenant_id;
  if (by_intent.contains(id) || view.intents.contains(id.str())) {
    return base::Unexpected(Errorf("%w: %s", ErrDuplicateIntent(), id));
  }
  uint64_t next = 1;
  if (auto it = view.seq.find(tenant.str()); it != view.seq.end()) {
    next = it->second + 1;
  } else if (auto it = seq.find(tenant.str()); it != seq.end()) {
    next = it->second + 1;
  }
  rec.intent.sequence = next;
  return internal::SealRecord(std::move(rec));
}

Result<void> JournalStoreImpl::CheckExecutionReceipt(const Receipt& r) const {
  return CheckExecutionReceipt(r, executions.Find({r.tenant_id, r.intent_id}));
}

Result<void> JournalStoreImpl::CheckExecutionReceipt(const Receipt& r,
                                                     const ExecutionState* e) const {
  if (r.execution_state.empty()) return {};
  if (r.grant_id.empty() || r.class_ != types::EffectClass::kMintedUnused || r.rail_confirmed) {
    return Fail(Errorf("%w: execution control requires an unused grant and no rail confirmation",
                       ErrInvalidRecord()));
  }
  const AuditRecord* rec = FindRecord(r.intent_id);
  if (rec == nullptr || !rec->decision.allowed) {
    return Fail(Errorf("%w: execution requires an allowed intent", ErrInvalidRecord()));
  }
  if (r.execution_state == "claimed") {
    if (e != nullptr && e->started) return Fail(ErrExecutionClaimed());
    return {};
  }
  if (r.execution_state == "not_dispatched") {
    if (e != nullptr && e->started && !e->completed && e->grant == r.grant_id) return {};
    return Fail(
        Errorf("%w: cancellation does not name the current dispatch claim", ErrInvalidRecord()));
  }
  return Fail(Errorf("%w: unknown execution state %q", ErrInvalidRecord(), r.execution_state));
}

void JournalStoreImpl::IndexReceipt(Receipt r) {
  ChainLog<Receipt>& chain = receipts[r.tenant_id.str()];
  IndexReceiptFields(*chain.Append(std::move(r)));
}

void JournalStoreImpl::IndexReceiptFields(const Receipt& r) {
  receipt_ids.insert({r.tenant_id, r.receipt_id});
  UpdateExecution(r);
  receipt_head[r.tenant_id.str()] = r.receipt_hash;
}

void JournalStoreImpl::UpdateExecution(const Receipt& r) {
  std::optional<std::optional<ExecutionState>> after = ExecutionAfter(r);
  if (!after) return;
  const ExecutionRef key{r.tenant_id, r.intent_id};
  if (*after) {
    executions.For(key).insert_or_assign(key, std::move(**after));
  } else {
    executions.erase(key);
  }
}

Result<Receipt> JournalStoreImpl::PrepareReceiptLocked(Receipt r, BatchView& view) {
  if (closed) return base::Unexpected(ErrClosed());
  if (r.tenant_id.empty() || r.intent_id.empty()) {
    return base::Unexpected(
        Errorf("%w: receipt requires tenant id and intent id", ErrInvalidRecord()));
  }
  if (Result<void> v = internal::CheckReceiptUTF8(r); !v) return base::Unexpected(v.error());
  const std::pair<std::string, std::string> ref{r.tenant_id, r.receipt_id};
  if (receipt_ids.contains({ref.first, ref.second}) || view.receipt_ids.contains(ref)) {
    return base::Unexpected(
        Errorf("%w: %s (tenant %s)", ErrDuplicateReceipt(), r.receipt_id, r.tenant_id));
  }
  const AuditRecord* found = FindRecord(r.intent_id);
  if (found == nullptr) {
    return base::Unexpected(
        Errorf("%w: receipt %s names intent %s, which this store holds no sealed record for",
               ErrInvalidRecord(), r.receipt_id, r.intent_id));
  }
  if (found->intent.tenant_id != r.tenant_id) {
    return base::Unexpected(
        Errorf("%w: receipt %s is filed under tenant %s and its intent belongs to tenant %s",
               ErrInvalidRecord(), r.receipt_id, r.tenant_id, found->intent.tenant_id));
  }
  if (incomplete.contains(r.intent_id.view())) {
    Result<void> rep = RepairHeadsLocked();
    if (!rep || incomplete.contains(r.intent_id.view())) {
      return base::Unexpected(
          Errorf("%w: receipt %s names intent %s, whose head commitment is not durable; refusing "
                 "to record evidence against an uncommitted record",
                 ErrNotAuthorizing(), r.receipt_id, r.intent_id));
    }
  }
  const AuditRecord& rec = *FindRecord(r.intent_id);  // a repair above may have run
  if (r.record_hash.empty()) {
    r.record_hash = rec.record_hash;
  } else if (r.record_hash != rec.record_hash) {
    return base::Unexpected(
        Errorf("%w: receipt %s names record hash %s and the sealed record for intent %s has %s",
               ErrInvalidRecord(), r.receipt_id, r.record_hash, r.intent_id, rec.record_hash));
  }
  if (Result<void> b = internal::BindReceiptReplay(r, rec); !b) return base::Unexpected(b.error());
  const ExecutionKey key{r.tenant_id, r.intent_id};
  const ExecutionState* e = nullptr;
  if (auto v = view.executions.find(key); v != view.executions.end()) {
    if (v->second) e = &*v->second;
  } else {
    e = executions.Find({key.first, key.second});
  }
  if (Result<void> c = CheckExecutionReceipt(r, e); !c) return base::Unexpected(c.error());
  std::string prev;
  if (auto h = view.receipt_head.find(r.tenant_id.str()); h != view.receipt_head.end()) {
    prev = h->second;
  } else if (auto h = receipt_head.find(r.tenant_id.str()); h != receipt_head.end()) {
    prev = h->second;
  }
  return internal::SealReceipt(prev, std::move(r));
}

Result<Receipt> JournalStore::RecordReceiptSealed(Receipt r) {
  JournalStoreImpl& s = *impl_;
  if (r.receipt_id.empty()) r.receipt_id = ids::New("rcpt");
  // As for a record's seal: the writer's clock when it set one, else the
  // system clock's.
  if (r.issued_at.IsZero()) r.issued_at = base::SystemClockInstance().Now();
  r.issued_at = r.issued_at.UTC();
  PendingAppend p;
  p.receipt = std::move(r);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  s.Append(lock, p);
  if (p.error) return base::Unexpected(*p.error);
  return std::move(p.receipt);
}

Result<void> JournalStore::RecordReceipt(Receipt r) {
  Result<Receipt> s = RecordReceiptSealed(std::move(r));
  if (!s) return Fail(s.error());
  return {};
}

Result<bool> JournalStore::ExecutionStarted(std::string_view tenant_id,
                                            std::string_view intent_id) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  const ExecutionState* e = s.executions.Find({tenant_id, intent_id});
  return e != nullptr && e->started;
}

Result<bool> HasExecutionStarted(Store& st, std::string_view tenant_id,
                                 std::string_view intent_id) {
  if (auto* er = dynamic_cast<ExecutionReader*>(&st))
    return er->ExecutionStarted(tenant_id, intent_id);
  Result<TenantView> v = st.Snapshot(tenant_id, 0);
  if (!v) return base::Unexpected(v.error());
  bool started = false;
  for (const Receipt& r : v->receipts) {
    if (r.intent_id != intent_id || r.tenant_id != tenant_id) continue;
    if (r.execution_state == "not_dispatched") {
      started = false;
    } else if (r.execution_state == "claimed" || r.class_ == types::EffectClass::kExecuted) {
      started = true;
    }
  }
  return started;
}

// ---- reads -----------------------------------------------------------------

Result<AuditRecord> JournalStore::Seal(std::string_view intent_id) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  const AuditRecord* rec = s.FindRecord(intent_id);
  if (rec == nullptr) return base::Unexpected(Errorf("%w: %s", ErrNotFound(), intent_id));
  if (!rec->record_hash.empty()) return s.Exported(*rec);
  Result<AuditRecord> sealed = internal::SealRecord(*rec);
  if (!sealed) return sealed;
  return s.Exported(*sealed);
}

std::pair<AuditRecord, bool> JournalStore::ByIntent(std::string_view intent_id) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  const AuditRecord* rec = s.FindRecord(intent_id);
  if (rec == nullptr) return {AuditRecord(), false};
  return {s.Exported(*rec), true};
}

std::pair<AuditRecord, bool> JournalStore::AuthorizingByIntent(std::string_view intent_id) {
  JournalStoreImpl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  std::string id(intent_id);
  if (s.FindRecord(id) == nullptr) return {AuditRecord(), false};
  if (s.incomplete.contains(id)) {
    // The repair uses the sink, so it waits for a batch being written; the
    // record may have gone meanwhile.
    lock.unlock();
    lock = s.LockIdle();
    if (s.FindRecord(id) == nullptr) return {AuditRecord(), false};
    // A closed store runs no repair: its lock is released and another writer
    // may own the directory.
    Result<void> rep = s.RepairHeadsLocked();
    if (!rep || s.incomplete.contains(id)) return {AuditRecord(), false};
  }
  const AuditRecord& rec = *s.FindRecord(id);
  if (!rec.authorizing) return {AuditRecord(), false};
  AuditRecord out = s.Exported(rec);
  out.commitment_pending = false;
  return {out, true};
}

Result<TenantView> JournalStore::Snapshot(std::string_view tenant_id, uint64_t from_seq) {
  JournalStoreImpl& s = *impl_;
  TenantView v;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return base::Unexpected(ErrClosed());
    if (auto it = s.by_tenant.find(std::string(tenant_id)); it != s.by_tenant.end()) {
      v.records = it->second.Snapshot();
    }
    if (auto it = s.receipts.find(std::string(tenant_id)); it != s.receipts.end()) {
      v.receipts = it->second.Snapshot();
    }
  }
  // Sequences rise strictly along a tenant's records.
  v.records = v.records.From(v.records.PartitionPoint(
      [from_seq](const AuditRecord& r) { return r.intent.sequence < from_seq; }));
  return v;
}

Result<std::vector<AuditRecord>> JournalStore::Records(std::string_view tenant_id,
                                                       uint64_t from_seq) {
  Result<TenantView> v = Snapshot(tenant_id, from_seq);
  if (!v) return base::Unexpected(v.error());
  std::vector<AuditRecord> out;
  out.reserve(v->records.size());
  for (const AuditRecord& r : v->records) out.push_back(r);
  // Only the copies tell a pending commitment; the set is read under the lock.
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  for (AuditRecord& r : out) {
    r.commitment_pending = s.incomplete.contains(r.intent.intent_id.view());
  }
  return out;
}

Result<std::vector<Receipt>> JournalStore::Receipts(std::string_view tenant_id) {
  Result<TenantView> v = Snapshot(tenant_id, 0);
  if (!v) return base::Unexpected(v.error());
  return std::vector<Receipt>(v->receipts.begin(), v->receipts.end());
}

Result<uint64_t> JournalStore::Head(std::string_view tenant_id) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  auto it = s.seq.find(std::string(tenant_id));
  return it == s.seq.end() ? 0 : it->second;
}

Result<void> JournalStore::Ready() {
  JournalStoreImpl& s = *impl_;
  std::unique_lock<std::mutex> lock = s.LockIdle();
  if (s.closed) return Fail(ErrClosed());
  return s.sink->Ready();
}

Result<void> JournalStore::Close() {
  JournalStoreImpl& s = *impl_;
  std::unique_lock<std::mutex> lock = s.LockIdle();
  if (s.closed) return {};
  s.closed = true;
  return s.sink->Close();
}

}  // namespace tevu::journal
