// Opening a journal directory: the lock, the load, the restore of every index
// with full re-verification, and the adoption or repair of head commitments.
#include <fcntl.h>

#include <algorithm>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/flock/flock.h"
#include "internal/journal/internal.h"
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

constexpr std::string_view kRecordsSuffix = ".records.jsonl";
constexpr std::string_view kReceiptsSuffix = ".receipts.jsonl";
constexpr std::string_view kHeadSuffix = ".head.json";
constexpr size_t kMaxReadLine = 1048576;

struct DataFile {
  std::string path;
  std::string slug;
  std::string tenant_id;
  std::string kind;
  uint64_t lines = 0;
  std::vector<std::string> hashes;
  std::string LastHash() const { return hashes.empty() ? "" : hashes.back(); }
};

struct Loaded {
  std::vector<AuditRecord> records;
  std::vector<Receipt> receipts;
  std::vector<DataFile> files;
  std::map<std::string, FileHead> heads;  // by slug
};

template <typename T>
Result<void> LoadDataEntry(std::string_view dir, const std::string& name, std::string_view suffix,
                           std::string_view kind, std::string_view label,
                           std::string (*tenant_of)(const T&), std::string (*seal_of)(const T&),
                           std::vector<T>& out, std::vector<DataFile>& files) {
  DataFile f;
  f.path = base::fs::Join(dir, name);
  f.slug = name.substr(0, name.size() - suffix.size());
  f.kind = std::string(kind);
  Result<std::string> data = base::fs::ReadFile(f.path);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrNotExist())) {
      return Fail(Errorf("journal: open %s: %w", f.path, data.error()));
    }
    return Fail(Errorf("journal: read %s: %w", f.path, data.error()));
  }
  std::vector<T> decoded;
  std::string_view rest = *data;
  uint64_t n = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    size_t taken = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (taken > kMaxReadLine) {
      return Fail(
          Errorf("journal: read %s: %w", f.path, Error::New("bufio.Scanner: token too long")));
    }
    rest.remove_prefix(taken);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++n;
    f.lines = n;
    if (base::text::TrimSpace(line).empty()) {
      f.hashes.emplace_back();
      continue;
    }
    Result<T> v = base::json::Decode<T>(line);
    if (!v) {
      return Fail(
          Errorf("%w: %s line %d is not a %s: %v", ErrIntegrity(), f.path, n, label, v.error()));
    }
    f.hashes.push_back(seal_of(*v));
    decoded.push_back(*std::move(v));
  }
  for (const T& v : decoded) {
    if (TenantSlug(tenant_of(v)) != f.slug) {
      return Fail(
          Errorf("%w: %s holds %ss for tenant %q", ErrIntegrity(), f.path, label, tenant_of(v)));
    }
  }
  if (f.lines > 0 && decoded.empty()) {
    return Fail(Errorf("%w: %s holds %d line(s) and none of them is a %s", ErrIntegrity(), f.path,
                       f.lines, label));
  }
  if (!decoded.empty()) f.tenant_id = tenant_of(decoded.front());
  for (T& v : decoded) out.push_back(std::move(v));
  files.push_back(std::move(f));
  return {};
}

std::string RecordTenant(const AuditRecord& r) { return r.intent.tenant_id; }
std::string RecordSeal(const AuditRecord& r) { return r.record_hash; }
std::string ReceiptTenant(const Receipt& r) { return r.tenant_id; }
std::string ReceiptSeal(const Receipt& r) { return r.receipt_hash; }

Result<Loaded> LoadDir(std::string_view dir) {
  Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries)
    return base::Unexpected(Errorf("journal: read journal directory: %w", entries.error()));
  std::vector<std::string> names;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    if (e.name.ends_with(kRecordsSuffix) || e.name.ends_with(kReceiptsSuffix) ||
        e.name.ends_with(kHeadSuffix)) {
      names.push_back(e.name);
    }
  }
  std::sort(names.begin(), names.end());
  Loaded out;
  for (const std::string& name : names) {
    Result<void> r;
    if (name.ends_with(kHeadSuffix)) {
      std::string path = base::fs::Join(dir, name);
      Result<FileHead> h = ReadHead(path);
      if (!h) return base::Unexpected(h.error());
      std::string slug = name.substr(0, name.size() - kHeadSuffix.size());
      if (TenantSlug(h->tenant_id) != slug) {
        return base::Unexpected(
            Errorf("%w: %s holds the head commitment for tenant %q, which belongs in %s",
                   ErrIntegrity(), path, h->tenant_id, HeadPath(dir, h->tenant_id)));
      }
      out.heads[slug] = *h;
    } else if (name.ends_with(kRecordsSuffix)) {
      r = LoadDataEntry<AuditRecord>(dir, name, kRecordsSuffix, "records", "record", &RecordTenant,
                                     &RecordSeal, out.records, out.files);
    } else {
      r = LoadDataEntry<Receipt>(dir, name, kReceiptsSuffix, "receipts", "receipt", &ReceiptTenant,
                                 &ReceiptSeal, out.receipts, out.files);
    }
    if (!r) return base::Unexpected(r.error());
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

}  // namespace

Result<void> JournalStoreImpl::Restore(const std::vector<AuditRecord>& records,
                                       const std::vector<Receipt>& loaded_receipts) {
  std::map<std::string, std::set<uint64_t>> present;
  std::map<std::string, std::vector<Tombstone>> tombstones;
  std::map<std::string, std::set<std::string>> removed_intents;
  for (const AuditRecord& rec : records) {
    const std::string& id = rec.intent.intent_id;
    const std::string& tenant = rec.intent.tenant_id;
    if (by_intent.contains(id)) {
      return Fail(
          Errorf("%w: intent %s appears more than once among the stored records; an "
                 "intent id is an identity this store refuses to record twice",
                 ErrIntegrity(), id));
    }
    if (auto s = seq.find(tenant); s != seq.end() && rec.intent.sequence <= s->second) {
      return Fail(
          Errorf("%w: tenant %s: sequence %d does not follow %d; stored records must be "
                 "in strictly increasing sequence order",
                 ErrIntegrity(), tenant, rec.intent.sequence, s->second));
    }
    Result<AuditRecord> bound = internal::VerifyAndBind(rec);
    if (!bound) return Fail(bound.error());
    seq[tenant] = rec.intent.sequence;
    by_intent[id] = *bound;
    by_tenant[tenant].push_back(*bound);
    present[tenant].insert(rec.intent.sequence);
    if (bound->intent.tombstone) {
      tombstones[tenant].push_back(*bound->intent.tombstone);
      for (const std::string& r : bound->intent.tombstone->removed_intent_ids) {
        removed_intents[tenant].insert(r);
      }
    }
  }
  for (const auto& [tenant, high] : seq) {
    RetentionState rs;
    std::vector<Range> ranges;
    for (const Tombstone& t : tombstones[tenant]) {
      if (t.from_sequence >= 1 && t.to_sequence >= t.from_sequence) {
        ranges.push_back({t.from_sequence, t.to_sequence});
      }
      rs.receipt_lines += t.removed_receipts.size();
      for (const RemovedReceipt& r : t.removed_receipts) rs.receipt_hashes.insert(r.receipt_hash);
    }
    std::vector<Range> merged = MergeRanges(std::move(ranges));
    for (const Range& r : merged) rs.record_lines += r.to - r.from + 1;
    const std::set<uint64_t>& have = present[tenant];
    for (uint64_t s = 1; s <= high; ++s) {
      if (have.contains(s)) continue;
      bool covered = std::any_of(merged.begin(), merged.end(),
                                 [s](const Range& r) { return s >= r.from && s <= r.to; });
      if (!covered) {
        return Fail(
            Errorf("%w: tenant %s: sequence %d is missing from the store and no tombstone "
                   "names it; a range removed without a tombstone is a deleted record, "
                   "not retention",
                   ErrIntegrity(), tenant, s));
      }
    }
    retained[tenant] = std::move(rs);
  }
  // Chain cuts: tenant -> after receipt id -> cut.
  std::map<std::string, std::map<std::string, ReceiptCut>> cuts;
  for (const auto& [tenant, ts] : tombstones) {
    for (const Tombstone& t : ts) {
      std::set<std::string> seen;
      for (const ReceiptCut& c : t.receipt_cuts) {
        if (c.after_receipt_id.empty() || seen.contains(c.after_receipt_id)) continue;
        seen.insert(c.after_receipt_id);
        cuts[tenant][c.after_receipt_id] = c;
      }
    }
  }
  std::map<std::string, std::string> heads;
  for (const Receipt& r : loaded_receipts) {
    if (r.receipt_hash.empty()) {
      return Fail(
          Errorf("%w: receipt %s (tenant %s) carries no receipt hash, so this store "
                 "cannot tell whether it was edited; refusing to open rather than count "
                 "an unverifiable outcome",
                 ErrIntegrity(), r.receipt_id, r.tenant_id));
    }
    std::string prev = heads[r.tenant_id];
    if (auto t = cuts.find(r.tenant_id); t != cuts.end()) {
      if (auto c = t->second.find(r.receipt_id); c != t->second.end()) {
        prev = c->second.removed_head_hash;
      }
    }
    Result<Receipt> again = internal::SealReceipt(prev, r);
    if (!again) return Fail(again.error());
    if (again->receipt_hash != r.receipt_hash) {
      return Fail(Errorf("%w: receipt %s (tenant %s): stored hash does not match the stored bytes",
                         ErrIntegrity(), r.receipt_id, r.tenant_id));
    }
    auto rec = by_intent.find(r.intent_id);
    if (rec == by_intent.end()) {
      if (!removed_intents[r.tenant_id].contains(r.intent_id)) {
        return Fail(
            Errorf("%w: receipt %s names intent %s, which has no sealed record in this "
                   "store and no tombstone names as removed",
                   ErrIntegrity(), r.receipt_id, r.intent_id));
      }
    } else {
      const AuditRecord& a = rec->second;
      if (a.record_hash != r.record_hash) {
        return Fail(
            Errorf("%w: receipt %s names record hash %s and the sealed record for intent %s has %s",
                   ErrIntegrity(), r.receipt_id, r.record_hash, r.intent_id, a.record_hash));
      }
      if (!a.policy_bundle_hash.empty() && r.policy_bundle_hash != a.policy_bundle_hash) {
        return Fail(
            Errorf("%w: receipt %s (tenant %s) carries policy bundle hash %s and the "
                   "sealed record for intent %s carries %s",
                   ErrIntegrity(), r.receipt_id, r.tenant_id, r.policy_bundle_hash, r.intent_id,
                   a.policy_bundle_hash));
      }
      if (!a.input_hash.empty() && r.input_hash != a.input_hash) {
        return Fail(Errorf(
            "%w: receipt %s (tenant %s) carries input hash %s and the sealed "
            "record for intent %s carries %s",
            ErrIntegrity(), r.receipt_id, r.tenant_id, r.input_hash, r.intent_id, a.input_hash));
      }
    }
    if (Result<void> c = CheckExecutionReceipt(r); !c) {
      return Fail(Errorf("%w: execution history: %v", ErrIntegrity(), c.error()));
    }
    IndexReceipt(r);
    heads[r.tenant_id] = r.receipt_hash;
  }
  return {};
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
    const std::string& line_hash = file->hashes[committed - 1];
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
std::string RepairHash(const DataFile* f) {
  if (!f) return "";
  for (auto it = f->hashes.rbegin(); it != f->hashes.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return "";
}

uint64_t RepairCount(const DataFile* f) {
  if (!f) return 0;
  uint64_t n = f->lines;
  while (n > 0 && f->hashes[n - 1].empty()) --n;
  return n;
}

Result<void> Adopt(FileSink& sink, const Loaded& loaded,
                   const std::map<std::string, RetentionState>& retained) {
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
    if (repaired.record_count == g.head.record_count &&
        repaired.record_hash == g.head.record_hash &&
        repaired.receipt_count == g.head.receipt_count &&
        repaired.receipt_hash == g.head.receipt_hash) {
      if (!g.committed && repaired.record_count == 0 && repaired.receipt_count == 0) {
        sink.heads().erase(g.tenant_id);
        sink.lines().erase(g.tenant_id);
      }
      continue;
    }
    if (sink.read_only()) {
      return Fail(Errorf("journal: tenant %q: %w", g.tenant_id, ErrNeedsRecovery()));
    }
    if (Result<void> w =
            WriteHead(sink.fs(), sink.dir(), HeadPath(sink.dir(), g.tenant_id), repaired);
        !w) {
      return Fail(
          Errorf("journal: repair head commitment for tenant %q: %w", g.tenant_id, w.error()));
    }
  }
  return {};
}

Result<std::unique_ptr<JournalStore>> OpenFileStore(std::string_view dir_arg, bool read_only,
                                                    fsutil::FileSystem& fs) {
  if (base::text::TrimSpace(dir_arg).empty()) {
    return base::Unexpected(Error::New("journal: file store requires a directory"));
  }
  std::string dir(dir_arg);
  if (read_only) {
    Result<base::fs::FileInfo> st = base::fs::Stat(dir);
    if (!st) return base::Unexpected(Errorf("journal: open journal directory: %w", st.error()));
    if (!st->is_dir) return base::Unexpected(Errorf("journal: %s is not a directory", dir));
  } else if (Result<void> m = base::fs::MkdirAll(dir, 0700); !m) {
    return base::Unexpected(Errorf("journal: create journal directory: %w", m.error()));
  }
  std::optional<base::fs::File> lock;
  if (!read_only) {
    std::string lock_path = base::fs::Join(dir, "store.lock");
    Result<base::fs::File> f = base::fs::File::Open(lock_path, O_RDWR | O_CREAT, 0600);
    if (!f) {
      return base::Unexpected(Errorf("journal: open store lock %s: %w", lock_path, f.error()));
    }
    if (Result<void> l = flock::LockExclusive(*f); !l) {
      (void)f->Close();
      return base::Unexpected(
          Errorf("journal: store directory %s is already open by another writer", dir));
    }
    lock = *std::move(f);
  }
  Result<Loaded> loaded = LoadDir(dir);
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
    r = impl->Restore(loaded->records, loaded->receipts);
    if (r) r = Adopt(*file_sink, *loaded, impl->retained);
  }
  if (!r) {
    (void)file_sink->Close();
    return base::Unexpected(r.error());
  }
  return std::make_unique<JournalStore>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<JournalStore>> NewFileStore(std::string_view dir, fsutil::FileSystem& fs) {
  return OpenFileStore(dir, false, fs);
}

Result<std::unique_ptr<JournalStore>> NewFileStoreReadOnly(std::string_view dir,
                                                           fsutil::FileSystem& fs) {
  return OpenFileStore(dir, true, fs);
}

}  // namespace tevu::journal
