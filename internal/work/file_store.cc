// The work store directory: the file sink, head commitments, the directory
// lock, loading and verifying a directory, replaying it into a store, and the
// verified read for migration.
#include "internal/work/file_store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/stored_lines.h"
#include "internal/fsutil/tenant_file.h"
#include "internal/timeutil/timeutil.h"
#include "internal/work/internal.h"

namespace tevu::work {

using base::Error;
using base::Result;
using base::text::Errorf;
using types::Work;
using types::WorkState;

namespace {

constexpr std::string_view kDataSuffix = ".work.jsonl";
constexpr std::string_view kHeadSuffix = ".head.json";
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::string DataPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, fsutil::TenantSlug(tenant_id) + std::string(kDataSuffix));
}

std::string HeadPath(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(dir, fsutil::TenantSlug(tenant_id) + std::string(kHeadSuffix));
}

Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir, std::string_view path,
                       const FileHead& head) {
  auto enc = fsutil::EncodeHead(head);
  if (!enc) {
    return Errorf("work: encode head commitment for tenant %q: %w", head.tenant_id, enc.error());
  }
  auto r = fsutil::ReplaceFile(path, *enc, {}, fs);
  if (r) return r;
  const auto* why = base::As<fsutil::ReplaceFailure>(r.error());
  const Error& cause = r.error().Unwrapped().empty() ? r.error() : r.error().Unwrapped()[0];
  switch (why->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("work: create temporary head file in %s: %w", dir, cause);
    case fsutil::ReplaceStage::kWrite:
      return Errorf("work: write head commitment %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kSync:
      return Errorf("work: flush head commitment %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kClose:
      return Errorf("work: close head commitment %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kChmod:
      return Errorf("work: set mode of head commitment %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kRename:
      return Errorf("work: replace head commitment %s: %w", path, cause);
    case fsutil::ReplaceStage::kSyncDir:
      break;
  }
  return cause;
}

// Opens a file of the directory for reading; a FIFO, a device or a link is
// refused as not a regular file, without blocking and without following it.
Result<std::unique_ptr<fsutil::File>> OpenRegular(fsutil::FileSystem& fs, const std::string& path) {
  auto f = fsutil::OpenRegular(path, fsutil::Links::kRefuse, fs);
  if (!f) {
    if (base::Is(f.error(), fsutil::ErrNotRegular())) {
      return Errorf("%w: %s is not a regular file", ErrIntegrity(), path);
    }
    return Errorf("work: open %s: %w", path, f.error());
  }
  return f;
}

Result<FileHead> ReadHead(fsutil::FileSystem& fs, const std::string& path) {
  auto f = OpenRegular(fs, path);
  if (!f) return f.error();
  std::string data(kMaxHeadBytes + 1, '\0');
  auto n = (*f)->ReadAt(data.data(), data.size(), 0);
  if (!n) return Errorf("work: read head commitment %s: %w", path, n.error());
  const size_t got = *n;
  if (got > kMaxHeadBytes) {
    return Errorf("%w: %s is not a head commitment: %v", ErrIntegrity(), path,
                  Errorf("the file is larger than %d bytes", kMaxHeadBytes));
  }
  data.resize(got);
  return fsutil::DecodeHead<kHeadFormat>(data, path, ErrIntegrity());
}

// The file sink: appends through the latch, then replaces the tenant's head.
class FileSink final : public Sink {
 public:
  FileSink(std::string dir, std::unique_ptr<fsutil::File> lock, fsutil::FileSystem& fs)
      : dir_(std::move(dir)), lock_(std::move(lock)), fs_(fs) {}

  Result<void> Append(const DiskRecord& rec) override {
    auto line = EncodeRecord(rec);
    if (!line) return Errorf("work: encode record: %w", line.error());
    if (line->size() + 1 > kMaxLineBytes) {
      return Errorf("%w: encoded work record is %d bytes, over the %d-byte line bound",
                    ErrIntegrity(), line->size() + 1, kMaxLineBytes);
    }
    if (auto here = CheckLocked(); !here) return here;
    // A file the head counts lines in is never begun again.
    const auto known = heads_.find(rec.tenant_id);
    const fsutil::AppendTarget target = known == heads_.end() || known->second.record_count == 0
                                            ? fsutil::AppendTarget::kNewOrExisting
                                            : fsutil::AppendTarget::kExisting;
    if (auto r = guard_.AppendLineSync(dir_, DataPath(dir_, rec.tenant_id), *line, fs_, target);
        !r) {
      return r;
    }
    auto [at, fresh] = heads_.try_emplace(rec.tenant_id);
    FileHead& head = at->second;
    if (fresh) head.tenant_id = rec.tenant_id;
    head.record_count++;
    head.record_hash = rec.hash;
    // The line is durable; a head that could not be replaced lags until the
    // next append of the tenant or the next open repairs it.
    (void)WriteHead(fs_, dir_, HeadPath(dir_, rec.tenant_id), head);
    return base::Ok();
  }

  Result<void> Close() override {
    if (!lock_) return base::Ok();
    auto r = lock_->Close();
    lock_.reset();
    return r;
  }

  Result<void> Ready() override {
    if (guard_.Err()) return *guard_.Err();
    auto info = fs_.Stat(dir_);
    if (!info) return Errorf("work: stat store directory: %w", info.error());
    if (!info->is_dir) return Errorf("work: %s is not a directory", dir_);
    return CheckLocked();
  }

  const std::string& dir() const { return dir_; }
  fsutil::FileSystem& fs() { return fs_; }
  std::map<std::string, FileHead>& heads() { return heads_; }

 private:
  // Whether the directory at dir_ is still the one whose lock is held.
  Result<void> CheckLocked() {
    if (!lock_) return base::Ok();
    return fsutil::CheckLockedDir(fs_, dir_, *lock_, "work");
  }

  std::string dir_;
  std::unique_ptr<fsutil::File> lock_;
  fsutil::FileSystem& fs_;
  fsutil::AppendGuard guard_;
  std::map<std::string, FileHead> heads_;  // by tenant id
};

struct LoadedRecord {
  DiskRecord rec;
  std::string line;  // as stored, without the newline or a carriage return before it
};

struct DataFile {
  std::string path;
  std::string slug;
  std::string tenant_id;  // of the first record; empty without records
  std::vector<std::string> hashes;
};

struct Loaded {
  std::vector<LoadedRecord> records;
  std::map<std::string, DataFile> files;  // by slug
  std::map<std::string, FileHead> heads;  // by slug
};

bool IsBlank(std::string_view line) { return base::text::TrimSpace(line).empty(); }

class Loader {
 public:
  Loader(fsutil::FileSystem& fs, std::string dir, bool writable)
      : fs_(fs), dir_(std::move(dir)), writable_(writable) {}

  Result<Loaded> Load() {
    auto entries = fs_.ReadDir(dir_);
    if (!entries) return Errorf("work: read work directory: %w", entries.error());
    std::vector<base::fs::DirEntry> kept;
    for (const auto& e : *entries) {
      if (e.is_dir) continue;
      if (e.name.ends_with(kHeadSuffix) || e.name.ends_with(kDataSuffix)) kept.push_back(e);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::map<std::string, std::string> tenant_files;  // tenant id -> data file path
    for (const auto& e : kept) {
      const std::string path = base::fs::Join(dir_, e.name);
      if (!e.is_regular) return Errorf("%w: %s is not a regular file", ErrIntegrity(), path);
      if (e.name.ends_with(kHeadSuffix)) {
        const std::string slug = e.name.substr(0, e.name.size() - kHeadSuffix.size());
        auto head = ReadHead(fs_, path);
        if (!head) return head.error();
        if (fsutil::TenantSlug(head->tenant_id) != slug) {
          return Errorf("%w: %s holds the head commitment for tenant %q, which belongs in %s",
                        ErrIntegrity(), path, head->tenant_id, HeadPath(dir_, head->tenant_id));
        }
        loaded_.heads[slug] = *head;
        continue;
      }
      const std::string slug = e.name.substr(0, e.name.size() - kDataSuffix.size());
      const size_t first = loaded_.records.size();
      auto file = LoadFile(path, slug);
      if (!file) return file.error();
      for (size_t k = first; k < loaded_.records.size(); ++k) {
        const std::string& tenant = loaded_.records[k].rec.tenant_id;
        auto [it, fresh] = tenant_files.emplace(tenant, path);
        if (!fresh && it->second != path) {
          return Errorf("%w: %s and %s both hold work for tenant %q", ErrIntegrity(), it->second,
                        path, tenant);
        }
      }
      loaded_.files[slug] = *std::move(file);
    }
    return std::move(loaded_);
  }

 private:
  Result<DataFile> LoadFile(const std::string& path, const std::string& slug) {
    DataFile file{path, slug, "", {}};
    std::string prev_hash;
    uint64_t prev_seq = 0;
    // The file was listed: one gone since is refused, not read as empty.
    fsutil::StoredLineRules rules{"work", &ErrIntegrity()};
    rules.missing_is_empty = false;
    if (writable_) {
      rules.torn = [&](uint64_t) -> Result<bool> { return IsTornTail(slug, prev_seq); };
    }
    Result<fsutil::StoredTail> tail =
        fsutil::ReadStoredLines(fs_, path, rules, [&](const fsutil::StoredLine& line) {
          auto rec = CheckLine(path, slug, line.number, line.text, prev_seq, prev_hash);
          if (!rec) return Result<void>(rec.error());
          if (file.tenant_id.empty()) file.tenant_id = rec->tenant_id;
          file.hashes.push_back(rec->hash);
          prev_seq = rec->seq;
          prev_hash = rec->hash;
          loaded_.records.push_back(LoadedRecord{*std::move(rec), std::string(line.text)});
          return base::Ok();
        });
    if (!tail) return tail.error();
    return file;
  }

  // A last line without its newline is what an interrupted append leaves; no
  // append was acknowledged for it, as long as no head commits to it (a head
  // is replaced only after the whole line and its newline are durable).
  bool IsTornTail(const std::string& slug, uint64_t records_before) const {
    auto head = loaded_.heads.find(slug);
    return head == loaded_.heads.end() || head->second.record_count <= records_before;
  }

  Result<DiskRecord> CheckLine(const std::string& path, const std::string& slug, int64_t number,
                               std::string_view text, uint64_t prev_seq,
                               const std::string& prev_hash) {
    // A line is hashed: one that names a key twice, or in two letter cases,
    // would read as another record to another reader.
    auto rec = base::json::Decode<DiskRecord>(text, base::json::DecodeMode::kLenient,
                                              base::json::RepeatedKeys::kRefuse);
    if (!rec) {
      return Errorf("%w: %s line %d is not a work record: %v", ErrIntegrity(), path, number,
                    rec.error());
    }
    if (rec->tenant_id.empty() || fsutil::TenantSlug(rec->tenant_id) != slug) {
      return Errorf(
          "%w: %s line %d holds work for tenant %q, which is not the tenant the file is labelled "
          "for",
          ErrIntegrity(), path, number, rec->tenant_id);
    }
    const std::string where = base::text::Sprintf("%s line %d", path, number);
    if (rec->version != kFileVersion) {
      return Errorf("%w: %s has format version %d, want %d", ErrIntegrity(), where, rec->version,
                    kFileVersion);
    }
    if (rec->seq != prev_seq + 1) {
      return Errorf("%w: %s has sequence %d, want %d", ErrIntegrity(), where, rec->seq,
                    prev_seq + 1);
    }
    if (rec->prev_hash != prev_hash) {
      return Errorf("%w: %s does not chain to the previous record", ErrIntegrity(), where);
    }
    if (auto r = VerifyRecord(*rec); !r) return r.error();
    return rec;
  }

  fsutil::FileSystem& fs_;
  std::string dir_;
  bool writable_;
  Loaded loaded_;
};

// The tenant of each slug with a data file or a head, in slug order.
struct TenantHead {
  std::string tenant_id;
  const DataFile* file = nullptr;
  const FileHead* head = nullptr;
};

std::map<std::string, TenantHead> TenantHeads(const Loaded& loaded) {
  std::map<std::string, TenantHead> out;
  for (const auto& [slug, file] : loaded.files) {
    out[slug].file = &file;
    out[slug].tenant_id = file.tenant_id;
  }
  for (const auto& [slug, head] : loaded.heads) {
    TenantHead& t = out[slug];
    t.head = &head;
    if (t.tenant_id.empty()) t.tenant_id = head.tenant_id;
  }
  return out;
}

Result<void> CheckHeadCommitments(std::string_view dir, const Loaded& loaded) {
  for (const auto& [slug, t] : TenantHeads(loaded)) {
    if (t.head == nullptr) continue;
    const uint64_t lines = t.file == nullptr ? 0 : t.file->hashes.size();
    const std::string data_path =
        t.file != nullptr ? t.file->path : base::fs::Join(dir, slug + std::string(kDataSuffix));
    const std::string head_path = base::fs::Join(dir, slug + std::string(kHeadSuffix));
    const uint64_t committed = t.head->record_count;
    const std::string& hash = t.head->record_hash;
    if (lines < committed) {
      return Errorf(
          "%w: %s holds %d lines and the head commitment for tenant %q commits to %d; %d work "
          "line(s) were removed from the tail",
          ErrIntegrity(), data_path, lines, t.tenant_id, committed, committed - lines);
    }
    if (committed > 0 && hash.empty()) {
      return Errorf(
          "%w: %s commits to %d line(s) for tenant %q and names no hash, so the line it commits "
          "to cannot be checked",
          ErrIntegrity(), head_path, committed, t.tenant_id);
    }
    if (committed > 0 && t.file->hashes[committed - 1] != hash) {
      return Errorf(
          "%w: %s line %d hashes to %s and the head commitment for tenant %q records %s; the "
          "committed line was rewritten",
          ErrIntegrity(), data_path, committed, t.file->hashes[committed - 1], t.tenant_id, hash);
    }
    if (committed == 0 && !hash.empty()) {
      return Errorf(
          "%w: %s commits to no lines for tenant %q and names a hash, which cannot both be true",
          ErrIntegrity(), head_path, t.tenant_id);
    }
  }
  return base::Ok();
}

Result<base::Time> RecordTime(const DiskRecord& rec) {
  auto at = timeutil::ParseTime(rec.at);
  if (!at) {
    return Errorf("%w: tenant %q sequence %d: at: %v", ErrIntegrity(), rec.tenant_id, rec.seq,
                  at.error());
  }
  if (rec.at.empty()) {
    return Errorf("%w: tenant %q sequence %d carries no timestamp", ErrIntegrity(), rec.tenant_id,
                  rec.seq);
  }
  return at;
}

}  // namespace

// Replays verified records into a store, checking every op against the state
// the earlier records built, as the live operations would have.
class FileStoreOpener {
 public:
  explicit FileStoreOpener(WorkStore& store) : store_(store) {}

  Result<void> Restore(const std::vector<LoadedRecord>& records) {
    std::lock_guard lock(store_.mu_);
    for (const LoadedRecord& r : records) {
      if (auto a = Apply(r.rec); !a) return a;
    }
    return base::Ok();
  }

  // Sets the sink's head of every tenant to what its file holds and rewrites
  // a head file that is missing or differs.
  Result<void> Adopt(FileSink& sink, const Loaded& loaded) {
    if (auto r = CheckHeadCommitments(sink.dir(), loaded); !r) return r;
    for (const auto& [slug, t] : TenantHeads(loaded)) {
      if (t.tenant_id.empty()) continue;
      const uint64_t count = t.file == nullptr ? 0 : t.file->hashes.size();
      FileHead head;
      head.tenant_id = t.tenant_id;
      head.record_count = count;
      head.record_hash = count == 0 ? std::string() : t.file->hashes.back();
      sink.heads()[t.tenant_id] = head;
      const bool differs = t.head == nullptr || t.head->record_count != head.record_count ||
                           t.head->record_hash != head.record_hash;
      if (differs && (count > 0 || t.head != nullptr)) {
        if (auto r = WriteHead(sink.fs(), sink.dir(), HeadPath(sink.dir(), t.tenant_id), head);
            !r) {
          return Errorf("work: repair head commitment for tenant %q: %w", t.tenant_id, r.error());
        }
      }
    }
    return base::Ok();
  }

 private:
  using Item = WorkStore::Item;

  Result<void> Apply(const DiskRecord& rec) {
    auto at = RecordTime(rec);
    if (!at) return at.error();
    auto next = ToWork(rec.work);
    if (!next) {
      return Errorf("%w: tenant %q sequence %d: %v", ErrIntegrity(), rec.tenant_id, rec.seq,
                    next.error());
    }
    if (next->tenant_id != rec.tenant_id) {
      return Errorf("%w: sequence %d holds work for tenant %q under tenant %q", ErrIntegrity(),
                    rec.seq, next->tenant_id, rec.tenant_id);
    }
    if (auto v = next->Validate(); !v) {
      return Errorf("%w: sequence %d: %v", ErrIntegrity(), rec.seq, v.error());
    }
    const WorkStore::Key key{rec.tenant_id, next->work_id};
    auto found = store_.items_.find(key);
    Item* prev = found == store_.items_.end() ? nullptr : &found->second;
    const uint64_t want = prev == nullptr ? 1 : prev->ops + 1;
    if (next->revision != want) {
      return Errorf("%w: work %q sequence %d has revision %d, want %d", ErrIntegrity(),
                    next->work_id, rec.seq, next->revision, want);
    }
    if (auto c = CheckOp(rec, *next, prev, *at); !c) return c;
    Item& item = prev != nullptr ? *prev : store_.items_[key];
    return ApplyOp(rec, *std::move(next), item, *at);
  }

  static Result<void> CheckOp(const DiskRecord& rec, const Work& next, const Item* prev,
                              base::Time at) {
    const std::string& id = next.work_id;
    const std::string& op = rec.op;
    if (op == kOpCreate) {
      if (prev != nullptr) return Errorf("%w: work %q is created twice", ErrIntegrity(), id);
      if (next.state != WorkState::kDraft && next.state != WorkState::kOpen) {
        return Errorf("%w: work %q starts in state %s", ErrIntegrity(), id, next.state);
      }
      if (next.committed_usd != 0) {
        return Errorf("%w: work %q starts with %.2f already committed", ErrIntegrity(), id,
                      next.committed_usd);
      }
      return base::Ok();
    }
    if (op == kOpTransition) {
      if (prev == nullptr) {
        return Errorf("%w: work %q transitions before it exists", ErrIntegrity(), id);
      }
      if (!internal_work::LegalTransition(prev->work.state, next.state)) {
        return Errorf("%w: work %q moves from %s to %s", ErrIntegrity(), id, prev->work.state,
                      next.state);
      }
      if (next.state == WorkState::kAbandoned && IsBlank(rec.note)) {
        return Errorf("%w: work %q is abandoned with no reason", ErrIntegrity(), id);
      }
      return base::Ok();
    }
    if (op == kOpCommit) {
      if (prev == nullptr)
        return Errorf("%w: work %q commits before it exists", ErrIntegrity(), id);
      if (next.state != prev->work.state) {
        return Errorf("%w: work %q changed state while committing", ErrIntegrity(), id);
      }
      if (!AcceptsSpend(next.state)) {
        return Errorf("%w: work %q commits while %s", ErrIntegrity(), id, next.state);
      }
      if (!next.deadline.IsZero() && at.After(next.deadline)) {
        return Errorf("%w: work %q commits after its deadline", ErrIntegrity(), id);
      }
      if (rec.effect_key.empty()) {
        return Errorf("%w: work %q commits with no effect key", ErrIntegrity(), id);
      }
      if (!std::isfinite(rec.amount_usd) || rec.amount_usd < 0) {
        return Errorf("%w: work %q commits amount %v", ErrIntegrity(), id, rec.amount_usd);
      }
      if (prev->effect_index.contains(rec.effect_key)) {
        return Errorf("%w: work %q commits effect key %q twice", ErrIntegrity(), id,
                      rec.effect_key);
      }
      return base::Ok();
    }
    if (op == kOpRelease || op == kOpCancel) {
      if (prev == nullptr) {
        return Errorf("%w: work %q releases before it exists", ErrIntegrity(), id);
      }
      if (next.state != prev->work.state) {
        return Errorf("%w: work %q changed state while releasing", ErrIntegrity(), id);
      }
      auto pos = prev->effect_index.find(rec.effect_key);
      if (pos == prev->effect_index.end()) {
        return Errorf("%w: work %q releases effect key %q, which was never committed",
                      ErrIntegrity(), id, rec.effect_key);
      }
      const auto& entry = prev->effects[pos->second];
      if (entry.released) {
        return Errorf("%w: work %q releases effect key %q twice", ErrIntegrity(), id,
                      rec.effect_key);
      }
      if (rec.intent_id != entry.intent_id) {
        return Errorf("%w: reservation intent owner changed", ErrIntegrity());
      }
      if (rec.amount_usd != entry.amount) {
        return Errorf("%w: work %q releases %.2f for effect key %q, which committed %.2f",
                      ErrIntegrity(), id, rec.amount_usd, rec.effect_key, entry.amount);
      }
      return base::Ok();
    }
    if (op == kOpClaim) {
      if (prev == nullptr) {
        return Errorf("%w: work %q is claimed before it exists", ErrIntegrity(), id);
      }
      if (next.state != WorkState::kClaimed) {
        return Errorf("%w: work %q is claimed while %s", ErrIntegrity(), id, next.state);
      }
      if (rec.actor_id.empty()) {
        return Errorf("%w: work %q is claimed with no actor", ErrIntegrity(), id);
      }
      auto until = timeutil::ParseTime(rec.claim_until);
      if (!until || rec.claim_until.empty() || !until->After(at)) {
        return Errorf("%w: work %q is claimed with no live lease", ErrIntegrity(), id);
      }
      if (prev->claim && prev->claim->expires_at.After(at)) {
        return Errorf("%w: work %q is claimed twice; the lease of %q was live", ErrIntegrity(), id,
                      prev->claim->holder);
      }
      return base::Ok();
    }
    if (op == kOpUnclaim) {
      if (prev == nullptr) {
        return Errorf("%w: work %q is unclaimed before it exists", ErrIntegrity(), id);
      }
      if (!prev->claim) {
        return Errorf("%w: work %q is unclaimed but holds no claim", ErrIntegrity(), id);
      }
      if (rec.actor_id != prev->claim->holder) {
        return Errorf("%w: work %q is unclaimed by %q, not the holder %q", ErrIntegrity(), id,
                      rec.actor_id, prev->claim->holder);
      }
      if (prev->work.state == WorkState::kClaimed && next.state != WorkState::kOpen) {
        return Errorf("%w: work %q is unclaimed from %s to %s, want open", ErrIntegrity(), id,
                      prev->work.state, next.state);
      }
      if (prev->work.state != WorkState::kClaimed && next.state != prev->work.state) {
        return Errorf("%w: work %q changes state while unclaiming", ErrIntegrity(), id);
      }
      return base::Ok();
    }
    if (op == kOpOptIn) {
      if (prev == nullptr)
        return Errorf("%w: work %q opts in before it exists", ErrIntegrity(), id);
      if (next.state != prev->work.state) {
        return Errorf("%w: work %q changed state while recording an automated approval opt-in",
                      ErrIntegrity(), id);
      }
      if (Terminal(next.state)) {
        return Errorf("%w: work %q records an automated approval opt-in while %s", ErrIntegrity(),
                      id, next.state);
      }
      if (prev->work.human_free_approval) {
        return Errorf("%w: work %q records an automated approval opt-in twice", ErrIntegrity(), id);
      }
      if (rec.actor_id.empty() || rec.actor_id != next.human_free_approval_sponsor) {
        return Errorf(
            "%w: work %q records an automated approval opt-in from %q, and the opt-in names %q",
            ErrIntegrity(), id, rec.actor_id, next.human_free_approval_sponsor);
      }
      return base::Ok();
    }
    return Errorf("%w: tenant %q sequence %d has unknown operation %q", ErrIntegrity(),
                  rec.tenant_id, rec.seq, rec.op);
  }

  Result<void> ApplyOp(const DiskRecord& rec, Work next, Item& item, base::Time at) {
    double total = item.ops == 0 ? 0 : item.work.committed_usd;
    auto sum_unreleased = [&item] {
      double sum = 0;
      for (const auto& e : item.effects) {
        if (!e.released) sum += e.amount;
      }
      return sum;
    };
    if (rec.op == kOpCommit) {
      item.effect_index[rec.effect_key] = item.effects.size();
      item.effects.push_back({rec.effect_key, rec.intent_id, rec.amount_usd, false, at});
      total = item.work.committed_usd + rec.amount_usd;
    } else if (rec.op == kOpRelease) {
      item.effects[item.effect_index[rec.effect_key]].released = true;
      total = sum_unreleased();
    } else if (rec.op == kOpCancel) {
      const size_t pos = item.effect_index[rec.effect_key];
      item.effect_index.erase(rec.effect_key);
      item.effects.erase(item.effects.begin() + static_cast<ptrdiff_t>(pos));
      for (size_t k = pos; k < item.effects.size(); ++k) {
        item.effect_index[item.effects[k].step_key] = k;
      }
      total = sum_unreleased();
    } else if (rec.op == kOpClaim) {
      item.claim =
          WorkStore::ClaimRecord{rec.actor_id, internal_work::ParseOrZero(rec.claim_until)};
    } else if (rec.op == kOpUnclaim) {
      item.claim.reset();
    }
    if (next.committed_usd != total) {
      return Errorf("%w: work %q has %.6f committed but its effect ledger totals %.6f",
                    ErrIntegrity(), next.work_id, next.committed_usd, total);
    }
    if (Terminal(next.state)) item.claim.reset();
    item.work = std::move(next);
    item.ops++;
    store_.seq_[rec.tenant_id] = rec.seq;
    store_.head_[rec.tenant_id] = rec.hash;
    item.events.push_back(internal_work::EventFromRecord(rec, item.work));
    return base::Ok();
  }

  WorkStore& store_;
};

namespace {

// Killed writers leave temporary head files behind; the lock holder owns them.
void RemoveStaleTemporaries(fsutil::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.is_regular || !e.name.starts_with(".")) continue;
    const size_t tmp = e.name.find(std::string(kHeadSuffix) + ".tmp-");
    if (tmp != std::string::npos) (void)fs.Remove(base::fs::Join(dir, e.name));
  }
}

}  // namespace

Result<std::unique_ptr<WorkStore>> NewFileStore(std::string_view dir, fsutil::FileSystem& fs,
                                                const FileStoreOptions& options) {
  if (base::text::TrimSpace(dir).empty()) return Errorf("work: file store requires a directory");
  const std::string path(dir);
  if (auto k = fsutil::CheckStoreDir(fs, path, fsutil::StoreKind::kWork); !k) {
    return Errorf("work: %w", k.error());
  }
  if (auto r = fs.MkdirAll(path, 0700); !r) {
    return Errorf("work: create work directory: %w", r.error());
  }
  auto lock = fsutil::LockStoreDir(fs, path, fsutil::StoreKind::kWork, "work");
  if (!lock) return lock.error();
  RemoveStaleTemporaries(fs, path);
  auto loaded = Loader(fs, path, true).Load();
  if (!loaded) return loaded.error();  // the lock closes with its file
  auto sink = std::make_unique<FileSink>(path, *std::move(lock), fs);
  FileSink* raw = sink.get();
  auto store = std::make_unique<WorkStore>(std::move(sink), options.clock);
  FileStoreOpener opener(*store);
  if (auto r = opener.Restore(loaded->records); !r) return r.error();
  if (auto r = opener.Adopt(*raw, *loaded); !r) return r.error();
  return store;
}

Result<std::vector<StoredOperation>> ReadStored(std::string_view dir, std::string_view tenant_id,
                                                fsutil::FileSystem& fs) {
  const std::string path(base::text::TrimSpace(dir));
  if (path.empty()) return Errorf("work: reading stored records requires a directory");
  if (auto k = fsutil::CheckStoreDir(fs, path, fsutil::StoreKind::kWork); !k) {
    return Errorf("work: %w", k.error());
  }
  auto loaded = Loader(fs, path, false).Load();
  if (!loaded) return loaded.error();
  if (auto r = CheckHeadCommitments(path, *loaded); !r) return r.error();
  WorkStore replay(std::make_unique<MemSink>());
  if (auto r = FileStoreOpener(replay).Restore(loaded->records); !r) return r.error();
  std::vector<StoredOperation> out;
  for (const LoadedRecord& r : loaded->records) {
    auto enc = EncodeRecord(r.rec);
    if (!enc) {
      return Errorf("work: re-encode tenant %q sequence %d: %w", r.rec.tenant_id, r.rec.seq,
                    enc.error());
    }
    if (*enc != r.line) {
      return Errorf(
          "%w: tenant %q sequence %d is not stored in its canonical encoding, so a copy of it "
          "would not be the bytes that were verified",
          ErrIntegrity(), r.rec.tenant_id, r.rec.seq);
    }
  }
  for (const LoadedRecord& r : loaded->records) {
    if (!tenant_id.empty() && r.rec.tenant_id != tenant_id) continue;
    auto at = RecordTime(r.rec);
    if (!at) return at.error();
    out.push_back(StoredOperation{r.rec.tenant_id, r.rec.seq, r.rec.hash, at->UTC(), r.rec.op,
                                  r.rec.work.work_id, r.rec.effect_key, r.line});
  }
  return out;
}

}  // namespace tevu::work
