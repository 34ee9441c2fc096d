// The journal store: its in-memory state, the write path, the reads, the
// file and memory sinks, and opening a journal directory with full
// re-verification and head repair.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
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
  return base::fs::Join(dir, TenantSlug(tenant_id) + ".records.jsonl");
}
std::string ReceiptPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, TenantSlug(tenant_id) + ".receipts.jsonl");
}
std::string HeadPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, TenantSlug(tenant_id) + ".head.json");
}

const base::json::RecordCodec<FileHead>& JsonCodec(const FileHead*) {
  static const base::json::RecordCodec<FileHead> codec(
      "journal.fileHead", {
                              {"version", &FileHead::version},
                              {"tenant_id", &FileHead::tenant_id},
                              {"record_count", &FileHead::record_count},
                              {"record_hash", &FileHead::record_hash, base::json::kOmitEmpty},
                              {"receipt_count", &FileHead::receipt_count},
                              {"receipt_hash", &FileHead::receipt_hash, base::json::kOmitEmpty},
                          });
  return codec;
}

// ---- file replacement and head files --------------------------------------

Result<void> ReplaceFile(fsutil::FileSystem& fs, std::string_view dir, std::string_view path,
                         std::string_view data) {
  Result<void> r = fsutil::ReplaceFile(path, data, {}, fs);
  if (r) return r;
  const fsutil::ReplaceFailure* why = base::As<fsutil::ReplaceFailure>(r.error());
  const Error& cause = r.error().Unwrapped()[0];
  switch (why->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Fail(Errorf("journal: create temporary file in %s: %w", dir, cause));
    case fsutil::ReplaceStage::kWrite:
      return Fail(Errorf("journal: write head commitment %s: %w", why->temp_path, cause));
    case fsutil::ReplaceStage::kSync:
      return Fail(Errorf("journal: flush temporary file for %s: %w", path, cause));
    case fsutil::ReplaceStage::kClose:
      return Fail(Errorf("journal: close temporary file for %s: %w", path, cause));
    case fsutil::ReplaceStage::kChmod:
      return Fail(Errorf("journal: set mode on temporary file for %s: %w", path, cause));
    case fsutil::ReplaceStage::kRename:
      return Fail(Errorf("journal: replace %s: %w", path, cause));
    case fsutil::ReplaceStage::kSyncDir:
      break;
  }
  return Fail(Errorf("journal: flush directory after rewriting %s: %w", path, cause));
}

Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir, std::string_view path,
                       const FileHead& h) {
  Result<std::string> enc = base::json::Encode(h);
  if (!enc) {
    return Fail(
        Errorf("journal: encode head commitment for tenant %q: %w", h.tenant_id, enc.error()));
  }
  *enc += "\n";
  return ReplaceFile(fs, dir, path, *enc);
}

Result<std::optional<FileHead>> ReadHead(std::string_view path_arg) {
  const std::string path(path_arg);
  auto fail = [&path](const Error& e) -> Result<std::optional<FileHead>> {
    if (base::Is(e, ErrIntegrity())) return base::Unexpected(e);
    return base::Unexpected(Errorf("journal: read head commitment %s: %w", path, e));
  };
  Result<std::optional<base::fs::File>> f = OpenStored(path);
  if (!f) return fail(f.error());
  if (!f->has_value()) return std::optional<FileHead>();
  // A head is one short line; reading in small steps up to one byte past the
  // line bound tells a file too long to be one without reading it whole.
  std::string data;
  char chunk[4096];
  for (;;) {
    Result<size_t> n = (*f)->Read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.append(chunk, *n);
    if (data.size() > kMaxReadLine) {
      return base::Unexpected(Errorf("%w: %s is not a head commitment: it is longer than %d bytes",
                                     ErrIntegrity(), path, kMaxReadLine));
    }
  }
  if (Result<void> c = (*f)->Close(); !c) return fail(c.error());
  Result<FileHead> h = base::json::Decode<FileHead>(data);
  if (!h) {
    return base::Unexpected(
        Errorf("%w: %s is not a head commitment: %v", ErrIntegrity(), path, h.error()));
  }
  if (h->version != 1) {
    return base::Unexpected(
        Errorf("%w: %s has head format version %d, want %d", ErrIntegrity(), path, h->version, 1));
  }
  if (h->tenant_id.empty()) {
    return base::Unexpected(Errorf("%w: %s names no tenant", ErrIntegrity(), path));
  }
  return std::optional<FileHead>(*std::move(h));
}

// ---- reading stored files -----------------------------------------------------

namespace {

Error NotRegular(const std::string& path) {
  return Errorf("%w: %s is not a regular file; the journal reads only the regular files it writes",
                ErrIntegrity(), path);
}

}  // namespace

Result<void> ScanLines(base::fs::File& f, const std::string& path,
                       const std::function<Result<void>(const ScannedLine&)>& fn) {
  fsutil::LineReader reader([&f](char* buf, size_t n) { return f.Read(buf, n); }, kMaxReadLine);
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

Result<std::optional<base::fs::File>> OpenStored(const std::string& path) {
  using Opened = std::optional<base::fs::File>;
  Result<base::fs::FileInfo> st = base::fs::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return Opened();
    return base::Unexpected(st.error());
  }
  if (st->is_dir) return Opened();
  if (!st->is_regular) return base::Unexpected(NotRegular(path));
  // kNoFollow and kNonBlock keep a name swapped after the check from
  // leading outside the directory or blocking on a pipe.
  Result<base::fs::File> f =
      base::fs::File::Open(path, base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNoFollow |
                                     base::fs::OpenFlag::kNonBlock);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return Opened();
    if (const auto* e = base::As<base::fs::ErrnoPayload>(f.error()); e && e->errnum == ELOOP) {
      return base::Unexpected(NotRegular(path));
    }
    return base::Unexpected(f.error());
  }
  Result<base::fs::FileInfo> fst = f->Stat();
  if (!fst) return base::Unexpected(fst.error());
  if (!fst->is_regular) return base::Unexpected(NotRegular(path));
  return Opened(*std::move(f));
}

// ---- sinks -----------------------------------------------------------------

namespace {

class MemSink final : public Sink {
 public:
  Result<void> AppendRecord(const AuditRecord&) override { return {}; }
  Result<void> AppendReceipt(const Receipt&) override { return {}; }
  Result<void> Close() override { return {}; }
  Result<void> Ready() override {
    return Fail(Error::New("journal: in-memory store is not a production journal; failing closed"));
  }
};

}  // namespace

FileSink::FileSink(std::string dir, bool read_only, std::optional<base::fs::File> lock,
                   fsutil::FileSystem& fs)
    : dir_(std::move(dir)), read_only_(read_only), lock_(std::move(lock)), fs_(fs) {}

template <typename T>
Result<void> FileSink::AppendLine(std::string_view kind, std::string_view id,
                                  const std::string& path, const std::string& tenant, const T& v,
                                  bool is_record, const std::string& line_hash) {
  if (read_only_) return Fail(Error::New("journal: store was opened read-only"));
  if (rewrite_failed_) return Fail(*rewrite_failed_);
  Result<std::string> line = base::json::Encode(v);
  if (!line) return Fail(line.error());
  if (line->size() >= kMaxReadLine) {
    return Fail(
        Errorf("journal: %s %s serialises to %d bytes, the bound is %d so a reload could "
               "not read it",
               kind, id, line->size(), kMaxReadLine - 1));
  }
  auto it = heads_.find(tenant);
  if (it == heads_.end()) {
    // A new tenant's zero head goes to disk before its first line, so that a
    // line whose own head update fails is still covered by a head file and
    // the next open can adopt it.
    FileHead zero;
    zero.tenant_id = tenant;
    if (Result<void> w = WriteHead(fs_, dir_, HeadPath(dir_, tenant), zero); !w) return w;
    it = heads_.emplace(tenant, zero).first;
  }
  if (Result<void> a = appends_.AppendLineSync(dir_, path, *line, fs_); !a) return a;
  FileHead& h = it->second;
  auto& lines = lines_[tenant];
  if (is_record) {
    h.record_count = ++lines.first;
    h.record_hash = line_hash;
  } else {
    h.receipt_count = ++lines.second;
    h.receipt_hash = line_hash;
  }
  if (Result<void> w = WriteHead(fs_, dir_, HeadPath(dir_, tenant), h); !w) {
    return Fail(Errorf("%w: %v", ErrHeadStale(), w.error()));
  }
  return {};
}

Result<void> FileSink::AppendRecord(const AuditRecord& rec) {
  return AppendLine("record", rec.intent.intent_id, RecordPath(dir_, rec.intent.tenant_id),
                    rec.intent.tenant_id, rec, true, rec.record_hash);
}

Result<void> FileSink::AppendReceipt(const Receipt& r) {
  return AppendLine("receipt", r.receipt_id, ReceiptPath(dir_, r.tenant_id), r.tenant_id, r, false,
                    r.receipt_hash);
}

Result<void> FileSink::Close() {
  if (!lock_) return {};
  Result<void> c = lock_->Close();
  lock_.reset();
  return c;
}

Result<void> FileSink::Ready() {
  if (appends_.Err()) return Fail(*appends_.Err());
  if (rewrite_failed_) return Fail(*rewrite_failed_);
  Result<base::fs::FileInfo> st = base::fs::Stat(dir_);
  if (!st) return Fail(st.error());
  if (!st->is_dir) return Fail(Errorf("journal: %s is not a directory", dir_));
  return {};
}

Result<void> FileSink::RepairHeads() {
  if (read_only_) return Fail(Error::New("journal: store was opened read-only"));
  if (rewrite_failed_) return Fail(Errorf("%w: %v", ErrHeadStale(), *rewrite_failed_));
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

AuditRecord JournalStoreImpl::Exported(const AuditRecord& rec) const { return rec; }

Result<void> JournalStoreImpl::RepairHeadsLocked() {
  if (closed) return Fail(ErrClosed());
  Result<void> r = sink->RepairHeads();
  if (r) {
    for (const std::string& id : incomplete) {
      if (AuditRecord* rec = FindRecord(id)) rec->commitment_pending = false;
    }
    incomplete.clear();
  }
  return r;
}

Result<void> JournalStore::Record(AuditRecord rec) {
  JournalStoreImpl& s = *impl_;
  if (rec.sealed_at.IsZero()) rec.sealed_at = base::SystemClockInstance().Now();
  rec.sealed_at = rec.sealed_at.UTC();
  rec.intent.requested_at = rec.intent.requested_at.UTC();
  rec.decision.decided_at = rec.decision.decided_at.UTC();
  rec.commitment_pending = false;
  rec.authorizing = false;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.RecordLocked(std::move(rec));
}

Result<void> JournalStoreImpl::RecordLocked(AuditRecord rec) {
  JournalStoreImpl& s = *this;
  if (s.closed) return Fail(ErrClosed());
  if (Result<void> v = internal::ValidateRecord(rec); !v) return v;
  if (Result<void> v = internal::CheckRecordUTF8(rec); !v) return v;
  const std::string id = rec.intent.intent_id;
  const std::string tenant = rec.intent.tenant_id;
  if (s.by_intent.contains(id)) return Fail(Errorf("%w: %s", ErrDuplicateIntent(), id));
  uint64_t next = 1;
  if (auto it = s.seq.find(tenant); it != s.seq.end()) next = it->second + 1;
  rec.intent.sequence = next;
  Result<AuditRecord> sealed = internal::SealRecord(std::move(rec));
  if (!sealed) return Fail(sealed.error());
  Result<void> a = s.sink->AppendRecord(*sealed);
  if (!a && !base::Is(a.error(), ErrHeadStale())) {
    return Fail(Errorf("journal: persist record %s (tenant %s): %w", id, tenant, a.error()));
  }
  s.seq[tenant] = next;
  if (!a) sealed->commitment_pending = true;
  s.AddRecord(*std::move(sealed));
  if (!a) {
    s.incomplete.insert(id);
    return Fail(Errorf(
        "journal: record %s (tenant %s, sequence %d) is durable but its head commitment is not, "
        "so the caller MUST refuse the effect; the next open accepts the extra line and repairs "
        "the commitment: %w",
        id, tenant, next, a.error()));
  }
  return {};
}

Result<void> JournalStoreImpl::CheckExecutionReceipt(const Receipt& r) const {
  if (r.execution_state.empty()) return {};
  if (r.grant_id.empty() || r.class_ != types::EffectClass::kMintedUnused || r.rail_confirmed) {
    return Fail(Errorf("%w: execution control requires an unused grant and no rail confirmation",
                       ErrInvalidRecord()));
  }
  const AuditRecord* rec = FindRecord(r.intent_id);
  if (rec == nullptr || !rec->decision.allowed) {
    return Fail(Errorf("%w: execution requires an allowed intent", ErrInvalidRecord()));
  }
  auto e = executions.find({r.tenant_id, r.intent_id});
  if (r.execution_state == "claimed") {
    if (e != executions.end() && e->second.started) return Fail(ErrExecutionClaimed());
    return {};
  }
  if (r.execution_state == "not_dispatched") {
    if (e != executions.end() && e->second.started && !e->second.completed &&
        e->second.grant == r.grant_id) {
      return {};
    }
    return Fail(
        Errorf("%w: cancellation does not name the current dispatch claim", ErrInvalidRecord()));
  }
  return Fail(Errorf("%w: unknown execution state %q", ErrInvalidRecord(), r.execution_state));
}

void JournalStoreImpl::IndexReceipt(Receipt r) {
  receipt_ids.insert({r.tenant_id, r.receipt_id});
  UpdateExecution(r);
  receipt_head[r.tenant_id] = r.receipt_hash;
  std::vector<Receipt>& chain = receipts[r.tenant_id];
  chain.push_back(std::move(r));
}

void JournalStoreImpl::UpdateExecution(const Receipt& r) {
  ExecutionKey key{r.tenant_id, r.intent_id};
  if (r.execution_state == "not_dispatched") {
    executions.erase(key);
  } else if (r.execution_state == "claimed" || r.class_ == types::EffectClass::kExecuted) {
    executions[key] = {r.grant_id, true, r.class_ == types::EffectClass::kExecuted};
  }
}

Result<Receipt> JournalStore::RecordReceiptSealed(Receipt r) {
  JournalStoreImpl& s = *impl_;
  if (r.receipt_id.empty()) r.receipt_id = ids::New("rcpt");
  if (r.issued_at.IsZero()) r.issued_at = base::SystemClockInstance().Now();
  r.issued_at = r.issued_at.UTC();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  if (r.tenant_id.empty() || r.intent_id.empty()) {
    return base::Unexpected(
        Errorf("%w: receipt requires tenant id and intent id", ErrInvalidRecord()));
  }
  if (Result<void> v = internal::CheckReceiptUTF8(r); !v) return base::Unexpected(v.error());
  if (s.receipt_ids.contains({r.tenant_id, r.receipt_id})) {
    return base::Unexpected(
        Errorf("%w: %s (tenant %s)", ErrDuplicateReceipt(), r.receipt_id, r.tenant_id));
  }
  const AuditRecord* found = s.FindRecord(r.intent_id);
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
  if (s.incomplete.contains(r.intent_id)) {
    Result<void> rep = s.RepairHeadsLocked();
    if (!rep || s.incomplete.contains(r.intent_id)) {
      return base::Unexpected(
          Errorf("%w: receipt %s names intent %s, whose head commitment is not durable; refusing "
                 "to record evidence against an uncommitted record",
                 ErrNotAuthorizing(), r.receipt_id, r.intent_id));
    }
  }
  const AuditRecord& rec = *s.FindRecord(r.intent_id);  // a repair above may have run
  if (r.record_hash.empty()) {
    r.record_hash = rec.record_hash;
  } else if (r.record_hash != rec.record_hash) {
    return base::Unexpected(
        Errorf("%w: receipt %s names record hash %s and the sealed record for intent %s has %s",
               ErrInvalidRecord(), r.receipt_id, r.record_hash, r.intent_id, rec.record_hash));
  }
  if (Result<void> b = internal::BindReceiptReplay(r, rec); !b) return base::Unexpected(b.error());
  if (Result<void> c = s.CheckExecutionReceipt(r); !c) return base::Unexpected(c.error());
  std::string prev;
  if (auto h = s.receipt_head.find(r.tenant_id); h != s.receipt_head.end()) prev = h->second;
  Result<Receipt> sealed = internal::SealReceipt(prev, std::move(r));
  if (!sealed) return sealed;
  Result<void> a = s.sink->AppendReceipt(*sealed);
  if (!a && !base::Is(a.error(), ErrHeadStale())) {
    return base::Unexpected(Errorf("journal: persist receipt %s (tenant %s): %w",
                                   sealed->receipt_id, sealed->tenant_id, a.error()));
  }
  s.IndexReceipt(*sealed);
  if (!a) {
    return base::Unexpected(Errorf(
        "journal: receipt %s (tenant %s) is durable but its head commitment is not, so the "
        "caller MUST refuse the effect; the next open accepts the extra line and repairs the "
        "commitment: %w",
        sealed->receipt_id, sealed->tenant_id, a.error()));
  }
  return sealed;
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
  auto e = s.executions.find({std::string(tenant_id), std::string(intent_id)});
  return e != s.executions.end() && e->second.started;
}

Result<bool> HasExecutionStarted(Store& st, std::string_view tenant_id,
                                 std::string_view intent_id) {
  if (auto* er = dynamic_cast<ExecutionReader*>(&st))
    return er->ExecutionStarted(tenant_id, intent_id);
  Result<std::vector<Receipt>> rs = st.Receipts(tenant_id);
  if (!rs) return base::Unexpected(rs.error());
  bool started = false;
  for (const Receipt& r : *rs) {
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
  std::lock_guard<std::mutex> lock(s.mu);
  std::string id(intent_id);
  if (s.FindRecord(id) == nullptr) return {AuditRecord(), false};
  if (s.incomplete.contains(id)) {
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

Result<std::vector<AuditRecord>> JournalStore::Records(std::string_view tenant_id,
                                                       uint64_t from_seq) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  std::vector<AuditRecord> out;
  auto it = s.by_tenant.find(std::string(tenant_id));
  if (it == s.by_tenant.end()) return out;
  for (const AuditRecord& r : it->second) {
    if (r.intent.sequence >= from_seq) out.push_back(s.Exported(r));
  }
  return out;
}

Result<std::vector<Receipt>> JournalStore::Receipts(std::string_view tenant_id) {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return base::Unexpected(ErrClosed());
  auto it = s.receipts.find(std::string(tenant_id));
  if (it == s.receipts.end()) return std::vector<Receipt>();
  return it->second;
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
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return Fail(ErrClosed());
  return s.sink->Ready();
}

Result<void> JournalStore::Close() {
  JournalStoreImpl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return {};
  s.closed = true;
  return s.sink->Close();
}

}  // namespace tevu::journal
