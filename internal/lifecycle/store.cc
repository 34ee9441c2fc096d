/*
 * Keeps the register as JSON files, one per tenant and agent, with offboardings in a subdirectory
 * of the onboardings' directory. A record is either saved directly or staged in a ".pending" file
 * beside its target, together with a mark of the journal whose seal it awaits. After sealing,
 * Install puts the staged bytes in place; ResolvePending settles those left behind by installing,
 * discarding or leaving them. Methods that change record files hold the directory lock throughout,
 * while lookups and target checks take none. Get, GetOffboarding and List recompute the stored
 * hash before they answer.
 */
#include "internal/lifecycle/store.h"

#include <algorithm>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"

namespace tevu::lifecycle {
namespace {

using base::text::Errorf;

constexpr std::string_view kOffboardings = "offboardings";

// Tenant "acme" and agent "bot/1" give "acme__bot_1.json". The mapping loses information: "bot:1"
// gives the same name, and since ids may contain underscores, so do the pairs ("a__b", "c") and
// ("a", "b__c"). The name alone therefore does not prove identity, which is why writers and
// ReadAgentFile compare the ids inside the file.
std::string FileName(std::string_view tenant_id, std::string_view agent_id) {
  return Slug(tenant_id) + "__" + Slug(agent_id) + ".json";
}

// The file's bytes, refused past kMaxRecordFileBytes so that a stray huge
// file cannot exhaust memory.
base::Result<std::string> ReadBounded(const std::string& path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxRecordFileBytes, fs);
  if (data && data->size() > kMaxRecordFileBytes) {
    return Errorf("read %s: file is larger than %d bytes", path, kMaxRecordFileBytes);
  }
  return data;
}

// Adds the stage at which the replacement failed to the error, keeping the cause wrapped. An error
// that carries no ReplaceFailure, and one from the directory sync stage, pass through unchanged.
base::Result<void> WriteJSONAtomic(const std::string& path, const std::string& data,
                                   fsutil::FileSystem& fs) {
  auto r = fsutil::ReplaceFile(path, data, {}, fs);
  if (r) return r;
  const fsutil::ReplaceFailure* failure = base::As<fsutil::ReplaceFailure>(r.error());
  if (failure == nullptr) return r;
  switch (failure->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("lifecycle: create temporary register file: %w", r.error());
    case fsutil::ReplaceStage::kWrite:
      return Errorf("lifecycle: write the register file: %w", r.error());
    case fsutil::ReplaceStage::kSync:
      return Errorf("lifecycle: flush the register file: %w", r.error());
    case fsutil::ReplaceStage::kClose:
      return Errorf("lifecycle: close the register file: %w", r.error());
    case fsutil::ReplaceStage::kChmod:
    case fsutil::ReplaceStage::kRename:
      return Errorf("lifecycle: install the register file: %w", r.error());
    case fsutil::ReplaceStage::kSyncDir:
      return r;
  }
  return r;
}

// Direct saves and staging both encode through here, so a record installed from its staged form
// has the same layout as one saved directly.
template <typename T>
base::Result<std::string> EncodeFile(const T& rec) {
  auto text = base::json::Encode(rec, {.indent = "  "});
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

// The stored record at `path`, when one decodes there.
template <typename T>
std::optional<T> Stored(const std::string& path, fsutil::FileSystem& fs) {
  // Missing, unreadable, oversized and undecodable files all yield nullopt, so the target checks
  // built on this refuse for identity only when another identity can actually be read from the
  // file.
  auto data = ReadBounded(path, fs);
  if (!data) return std::nullopt;
  auto rec = base::json::Decode<T>(*data);
  if (!rec) return std::nullopt;
  return *std::move(rec);
}

// Hashes the decoded record rather than the file's bytes, so a change of indentation alone does
// not matter. An empty hash gets its own message, because a removed seal and a mismatch are
// different findings.
base::Result<void> Verify(const Record& rec) {
  if (rec.record_hash.empty()) {
    return Errorf(
        "lifecycle: the stored record for %s carries no record_hash; the seal was removed after it "
        "was stored, and a record that cannot be verified cannot be answered from",
        rec.agent_id);
  }
  auto h = Hash(rec);
  if (!h) return h.error();
  if (*h != rec.record_hash) {
    return Errorf(
        "lifecycle: the stored record for %s does not match its own hash; it was edited after it "
        "was sealed",
        rec.agent_id);
  }
  return base::Ok();
}

// Appended to the full file name, giving "acme__bot.json.pending". Such a name no longer ends in
// ".json", which keeps staged records out of List.
constexpr std::string_view kPendingSuffix = ".pending";
// These must equal the capabilities that SealOnboardingAs and SealOffboarding write to the
// journal. ResolvePending compares them, and a difference would keep it from recognising a seal
// that is there.
constexpr std::string_view kOnboardCapability = "lifecycle.onboard";
constexpr std::string_view kOffboardCapability = "lifecycle.offboard";

// A record staged beside its file: the journal and the seal it waits for,
// and the file's bytes as they will be stored.
struct StagedFile {
  std::string journal;         // the journal's canonical directory when staged
  uint64_t journal_count = 0;  // the tenant's records in it then
  std::string journal_hash;    // and the hash of the last of them
  std::string intent_id;       // the governance record that seals the act
  std::string capability;      // that record's capability
  std::string tenant_id;       // and its tenant
  std::string file;            // the record file's bytes
};

// The record's bytes travel as one JSON string under "file", so installing writes them back
// without encoding the record again. The count and hash are left out when empty, as they are for a
// tenant with no journal records at staging.
const base::json::RecordCodec<StagedFile>& JsonCodec(const StagedFile*) {
  static const base::json::RecordCodec<StagedFile> codec(
      "lifecycle.StagedFile",
      {
          {"journal", &StagedFile::journal},
          {"journal_count", &StagedFile::journal_count, base::json::kOmitEmpty},
          {"journal_hash", &StagedFile::journal_hash, base::json::kOmitEmpty},
          {"intent_id", &StagedFile::intent_id},
          {"capability", &StagedFile::capability},
          {"tenant_id", &StagedFile::tenant_id},
          {"file", &StagedFile::file},
      });
  return codec;
}

StagedFile StagedFor(const JournalMark& journal, std::string intent_id, std::string_view capability,
                     std::string tenant_id, std::string file) {
  return StagedFile{.journal = journal.dir,
                    .journal_count = journal.count,
                    .journal_hash = journal.last_hash,
                    .intent_id = std::move(intent_id),
                    .capability = std::string(capability),
                    .tenant_id = std::move(tenant_id),
                    .file = std::move(file)};
}

std::string PendingPath(std::string_view path) {
  return std::string(path) + std::string(kPendingSuffix);
}

// The record staged for `path`; ErrNotExist when there is none.
base::Result<StagedFile> ReadStaged(std::string_view path, fsutil::FileSystem& fs) {
  const std::string pending = PendingPath(path);
  auto data = ReadBounded(pending, fs);
  if (!data) return data.error();
  // Decoding is strict and refuses repeated keys because these fields decide whether a record is
  // installed or discarded, so an ambiguous file must stop the work.
  auto staged = base::json::Decode<StagedFile>(*data, base::json::DecodeMode::kStrict,
                                               base::json::RepeatedKeys::kRefuse);
  if (!staged)
    return Errorf("lifecycle: %s is not a staged register record: %w", pending, staged.error());
  return staged;
}

// Refuses to write `path` while a record staged for it waits for its seal:
// whichever came last, the staged one would be installed over it.
base::Result<void> NothingStaged(std::string_view path, fsutil::FileSystem& fs) {
  // Only a definite "does not exist" permits the write. Another Lstat failure, or a staged file
  // that cannot be decoded, is returned as an error and blocks it too. The refusal wraps
  // ErrPending, so a caller can tell it from an I/O failure.
  auto there = fs.Lstat(PendingPath(path));
  if (!there && base::Is(there.error(), base::fs::ErrNotExist())) return base::Ok();
  if (!there) return there.error();
  auto staged = ReadStaged(path, fs);
  if (!staged) return staged.error();
  return Errorf(
      "%w: %s holds the record of %s staged for the seal %s in the journal %s; the next "
      "lifecycle onboard or offboard with --journal %s (or with that journal wherever it now "
      "is) installs it or discards it",
      ErrPending(), PendingPath(path), path, staged->intent_id, staged->journal, staged->journal);
}

base::Result<void> WriteStaged(std::string_view path, const StagedFile& staged,
                               fsutil::FileSystem& fs) {
  auto data = base::json::Encode(staged, {.indent = "  "});
  if (!data) return data.error();
  data->push_back('\n');
  return WriteJSONAtomic(PendingPath(path), *data, fs);
}

// Whether the offboarding of the agent may be written at `path`: not a
// file of another identity, and no staged record waiting there.
base::Result<void> OffboardingTarget(const std::string& path, std::string_view tenant_id,
                                     std::string_view agent_id, fsutil::FileSystem& fs) {
  // An offboarding already stored for the same agent and tenant passes and may be replaced; one of
  // "bot:1" found while writing "bot/1" is refused.
  if (auto old = Stored<Offboarding>(path, fs);
      old && (old->agent_id != agent_id || old->tenant_id != tenant_id)) {
    return Errorf(
        "lifecycle: the register file %s already holds an offboarding of agent %q of tenant %q; "
        "two identities whose ids differ only in punctuation cannot share a file",
        path, old->agent_id, old->tenant_id);
  }
  return NothingStaged(path, fs);
}

}  // namespace

// One shared value, wrapped with %w by NothingStaged, so callers can match it with base::Is
// whatever paths the message names.
const base::Error& ErrPending() {
  static const base::Error err =
      base::Error::New("lifecycle: a record staged in the register waits for its seal");
  return err;
}

// ReadAgentFile wraps this when the agent's file does not exist. A file that exists but holds
// another identity gives a different error.
const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::New("lifecycle: the register holds no such agent");
  return err;
}

// Keeps ASCII letters, digits, '-', '.' and '_', and turns each other character into a single '_',
// however many bytes it takes. "ops/é1" becomes "ops__1": one underscore for the slash and one for
// the two-byte letter. Path separators are thus replaced, and an empty id becomes "unnamed".
std::string Slug(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const int width = base::text::DecodeRune(id.substr(i)).size;
    out.push_back('_');
    // Moves on by at least one byte even if the decoder reports no width, since otherwise the loop
    // would not end.
    i += width <= 0 ? 1 : static_cast<size_t>(width);
  }
  return out.empty() ? "unnamed" : out;
}

base::Result<Store> OpenStore(std::string_view dir, fsutil::FileSystem& fs) {
  if (base::text::TrimSpace(dir).empty()) {
    return base::Error::New("lifecycle: the register requires a directory");
  }
  // Checked before MkdirAll, so a directory refused as the wrong kind of store is not created
  // first. Mode 0700 limits a new directory to its owner.
  if (auto k = fsutil::CheckStoreDir(fs, dir, fsutil::StoreKind::kLifecycle); !k) {
    return Errorf("lifecycle: %w", k.error());
  }
  if (auto m = fs.MkdirAll(dir, 0700); !m) {
    return Errorf("lifecycle: create register directory: %w", m.error());
  }
  return Store(std::string(dir), fs);
}

namespace {

// Checks identity alone. Unlike OffboardingTarget it does not look for a staged record; Prepared
// does that separately, so CheckOnboardingTarget can succeed while a later save is still refused
// with ErrPending.
base::Result<void> OnboardingTarget(const Record& rec, const std::string& path,
                                    fsutil::FileSystem& fs) {
  if (auto old = Stored<Record>(path, fs);
      old && (old->agent_id != rec.agent_id || old->tenant_id != rec.tenant_id)) {
    return Errorf(
        "lifecycle: the register file %s already holds agent %q of tenant %q; two agents whose ids "
        "differ only in punctuation cannot share a file",
        path, old->agent_id, old->tenant_id);
  }
  return base::Ok();
}

// The record as it will be stored at `path`: validated, its file not
// another agent's, its hash set.
base::Result<Record> Prepared(const Record& rec, const std::string& path, fsutil::FileSystem& fs) {
  // Save and StageOnboarding call this with the lock held, so the answers about the target and the
  // staged file still hold when they write.
  if (auto v = rec.Validate(); !v) return v.error();
  if (auto target = OnboardingTarget(rec, path, fs); !target) return target.error();
  if (auto free = NothingStaged(path, fs); !free) return free.error();
  Record out = rec;
  auto h = Hash(out);
  if (!h) return Errorf("lifecycle: hash the onboarding record: %w", h.error());
  // Replaces whatever hash the caller's record carried, whereas PreparedOffboarding refuses a
  // carried hash that disagrees.
  out.record_hash = *h;
  if (out.sealed_at.IsZero()) out.sealed_at = base::SystemClockInstance().Now().UTC();
  return out;
}

// The file of `agent_id` in `tenant_id` at `path`, decoded as `T` (`what`
// names it in refusals). Its record is hashed: one that names a key twice,
// or in two letter cases, would read as another record to another reader.
template <typename T>
base::Result<T> ReadAgentFile(const std::string& path, std::string_view what,
                              std::string_view tenant_id, std::string_view agent_id,
                              fsutil::FileSystem& fs) {
  auto data = ReadBounded(path, fs);
  if (!data) {
    // Absence is the one read failure turned into ErrNotFound. Others, such as an oversized file,
    // keep their own error, so they are not mistaken for an agent that was never registered.
    if (base::Is(data.error(), base::fs::ErrNotExist())) {
      return Errorf("%w: %s in tenant %s", ErrNotFound(), agent_id, tenant_id);
    }
    return data.error();
  }
  auto rec = base::json::Decode<T>(*data, base::json::DecodeMode::kLenient,
                                   base::json::RepeatedKeys::kRefuse);
  if (!rec) return Errorf("lifecycle: %s is not an %s: %w", path, what, rec.error());
  // Needed because different ids can share a file name: asking for "bot:1" opens the file of
  // "bot/1", and without this check the caller would receive the other agent's record.
  if (rec->agent_id != agent_id || rec->tenant_id != tenant_id) {
    return Errorf("lifecycle: %s holds agent %q of tenant %q, not %q of %q", path, rec->agent_id,
                  rec->tenant_id, agent_id, tenant_id);
  }
  return rec;
}

}  // namespace

std::string Store::RecordPath(std::string_view tenant_id, std::string_view agent_id) const {
  return base::fs::Join(dir_, FileName(tenant_id, agent_id));
}

std::string Store::OffboardingPath(std::string_view tenant_id, std::string_view agent_id) const {
  return base::fs::Join(base::fs::Join(dir_, kOffboardings), FileName(tenant_id, agent_id));
}

base::Result<Offboarding> Store::GetOffboarding(std::string_view tenant_id,
                                                std::string_view agent_id) {
  auto off = ReadAgentFile<Offboarding>(OffboardingPath(tenant_id, agent_id), "offboarding record",
                                        tenant_id, agent_id, *fs_);
  if (!off) return off.error();
  auto h = Hash(*off);
  if (!h) return h.error();
  // An offboarding without a hash is refused just like one whose hash differs, so a removed hash
  // does not get past the check.
  if (off->record_hash.empty() || *h != off->record_hash) {
    return Errorf("lifecycle: the stored offboarding %s does not match its own hash",
                  off->offboarding_id);
  }
  return off;
}

// Waits for the lock instead of failing when it is taken. Callers keep the returned handle in a
// local until they return, so checks and writes fall under one hold. Code already holding it must
// not come through here again, which is why InstallLocked exists apart from Install.
base::Result<std::unique_ptr<fsutil::File>> Store::LockForWrite() const {
  return fsutil::LockStoreDir(*fs_, dir_, fsutil::StoreKind::kLifecycle, "lifecycle",
                              fsutil::LockWait::kYes);
}

// Runs without the lock, so it is an early answer and not a reservation. Save and StageOnboarding
// repeat the check under the lock before they write.
base::Result<void> Store::CheckOnboardingTarget(const Record& rec) {
  return OnboardingTarget(rec, RecordPath(rec.tenant_id, rec.agent_id), *fs_);
}

// Writes the final file at once, with no link to a journal seal. The returned record carries the
// computed hash, so callers should go on with it and not with `rec`.
base::Result<Record> Store::Save(const Record& rec) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  const std::string path = base::fs::Join(dir_, FileName(rec.tenant_id, rec.agent_id));
  auto out = Prepared(rec, path, *fs_);
  if (!out) return out.error();
  auto data = EncodeFile(*out);
  if (!data) return data.error();
  if (auto w = WriteJSONAtomic(path, *data, *fs_); !w) return w.error();
  return out;
}

// The intent id has to be drawn before staging and then passed to SealOnboardingAs, because
// ResolvePending later searches the journal for exactly that id. The final file stays untouched
// here; only the ".pending" file beside it is written.
base::Result<Record> Store::StageOnboarding(const Record& rec, const JournalMark& journal) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  if (rec.journal_intent_id.empty()) {
    return base::Error::New("lifecycle: a staged onboarding must name the seal it waits for");
  }
  const std::string path = base::fs::Join(dir_, FileName(rec.tenant_id, rec.agent_id));
  auto out = Prepared(rec, path, *fs_);
  if (!out) return out.error();
  auto data = EncodeFile(*out);
  if (!data) return data.error();
  StagedFile staged = StagedFor(journal, out->journal_intent_id, kOnboardCapability, out->tenant_id,
                                *std::move(data));
  if (auto w = WriteStaged(path, staged, *fs_); !w) return w.error();
  return out;
}

base::Result<Record> Store::Get(std::string_view tenant_id, std::string_view agent_id) {
  auto rec = ReadAgentFile<Record>(base::fs::Join(dir_, FileName(tenant_id, agent_id)),
                                   "onboarding record", tenant_id, agent_id, *fs_);
  if (!rec) return rec.error();
  if (auto v = Verify(*rec); !v) return v.error();
  return rec;
}

// One unreadable, undecodable or unverifiable file fails the whole listing, so a caller does not
// take a partial list for the full register.
base::Result<std::vector<Record>> Store::List() {
  auto entries = fs_->ReadDir(dir_);
  if (!entries) return entries.error();
  std::vector<Record> out;
  for (const base::fs::DirEntry& e : *entries) {
    // Skipping directories passes over the offboardings, and the store's own mark file is excluded
    // by name because it is not a record.
    if (e.is_dir || !e.name.ends_with(".json") || e.name == fsutil::kStoreMarkName) continue;
    auto data = ReadBounded(base::fs::Join(dir_, e.name), *fs_);
    if (!data) return data.error();
    auto rec = base::json::Decode<Record>(*data, base::json::DecodeMode::kLenient,
                                          base::json::RepeatedKeys::kRefuse);
    if (!rec) return Errorf("lifecycle: %s is not an onboarding record: %w", e.name, rec.error());
    if (auto v = Verify(*rec); !v) return v.error();
    out.push_back(*std::move(rec));
  }
  // Orders by the real ids, which can differ from file name order: "a-b__x.json" sorts before
  // "a__x.json" because '-' precedes '_', yet tenant "a" comes before "a-b" here.
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.tenant_id != b.tenant_id) return a.tenant_id < b.tenant_id;
    return a.agent_id < b.agent_id;
  });
  return out;
}

namespace {

// The offboarding as it will be stored, and its path: counts and hash
// checked, its file not another identity's.
base::Result<std::pair<Offboarding, std::string>> PreparedOffboarding(const Offboarding& off,
                                                                      const std::string& dir,
                                                                      fsutil::FileSystem& fs) {
  const std::string sub = base::fs::Join(dir, kOffboardings);
  if (auto m = fs.MkdirAll(sub, 0700); !m) return m.error();
  // The journal summary of an offboarding states these counts and not the lists, so a mismatch
  // would leave the journal and the register telling different stories.
  if (static_cast<int64_t>(off.confirmed.size()) != off.confirmed_count ||
      static_cast<int64_t>(off.unconfirmed.size()) != off.unconfirmed_count) {
    return Errorf(
        "lifecycle: offboarding %s counts %d confirmed and %d unconfirmed but carries %d and %d; "
        "the counts and the lists disagree",
        off.offboarding_id, off.confirmed_count, off.unconfirmed_count, off.confirmed.size(),
        off.unconfirmed.size());
  }
  Offboarding out = off;
  // Cleared so that the hash the caller supplied has no part in the computation it is compared
  // with below.
  out.record_hash.clear();
  auto h = Hash(out);
  if (!h) return h.error();
  // An empty hash is accepted and filled in. One that is present must match, which catches an
  // offboarding changed after its hash was taken.
  if (!off.record_hash.empty() && off.record_hash != *h) {
    return Errorf("lifecycle: offboarding %s carries hash %s but its bytes hash to %s",
                  off.offboarding_id, off.record_hash, *h);
  }
  out.record_hash = *h;
  const std::string path = base::fs::Join(sub, FileName(off.tenant_id, off.agent_id));
  if (auto target = OffboardingTarget(path, off.tenant_id, off.agent_id, fs); !target) {
    return target.error();
  }
  return std::pair{std::move(out), path};
}

}  // namespace

// Also fails with ErrPending when a record is staged for this agent, which the onboarding check
// does not report. It takes no lock, so the answer can be out of date by the time of the write.
base::Result<void> Store::CheckOffboardingTarget(std::string_view tenant_id,
                                                 std::string_view agent_id) {
  return OffboardingTarget(
      base::fs::Join(base::fs::Join(dir_, kOffboardings), FileName(tenant_id, agent_id)), tenant_id,
      agent_id, *fs_);
}

// Returns the path written, not the record. The hash computed on the way is in the file, and the
// caller's `off` is unchanged.
base::Result<std::string> Store::SaveOffboarding(const Offboarding& off) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  auto prepared = PreparedOffboarding(off, dir_, *fs_);
  if (!prepared) return prepared.error();
  const auto& [out, path] = *prepared;
  auto data = EncodeFile(out);
  if (!data) return data.error();
  if (auto w = WriteJSONAtomic(path, *data, *fs_); !w) return w.error();
  return path;
}

// ResolvePending will look for journal_intent_id, while SealOffboarding records under
// offboarding_id, so the two must be the same id for the seal to be found. The path returned is
// that of the final file, which is what Install expects.
base::Result<std::string> Store::StageOffboarding(const Offboarding& off,
                                                  const JournalMark& journal) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  if (off.journal_intent_id.empty()) {
    return base::Error::New("lifecycle: a staged offboarding must name the seal it waits for");
  }
  auto prepared = PreparedOffboarding(off, dir_, *fs_);
  if (!prepared) return prepared.error();
  const auto& [out, path] = *prepared;
  auto data = EncodeFile(out);
  if (!data) return data.error();
  StagedFile staged = StagedFor(journal, out.journal_intent_id, kOffboardCapability, out.tenant_id,
                                *std::move(data));
  if (auto w = WriteStaged(path, staged, *fs_); !w) return w.error();
  return path;
}

// Does not consult the journal: the caller must already have sealed the act. `path` names the
// final file without the ".pending" suffix, and having nothing staged there is an error.
base::Result<void> Store::Install(std::string_view path) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  return InstallLocked(path);
}

// The caller must hold the lock. The final file is written before the staged one is removed, so at
// each point at least one of them holds the record; the reverse order could lose it.
base::Result<void> Store::InstallLocked(std::string_view path) {
  auto staged = ReadStaged(path, *fs_);
  if (!staged) return staged.error();
  if (auto w = WriteJSONAtomic(std::string(path), staged->file, *fs_); !w) return w.error();
  // A stop before the staged file is gone leaves it to be installed again,
  // which writes the same bytes.
  if (auto r = fs_->Remove(PendingPath(path)); !r) return r.error();
  // Flushes the directory so that the removal of the staged name lasts through a crash.
  return fsutil::SyncDir(base::fs::Dir(path), *fs_);
}

// Starting at from_seq is enough because a seal is recorded after its mark and a tombstone after
// what it removes. With a mark of 5, the seal is at 6 or later and its tombstone later still.
base::Result<bool> RemovedByRetention(journal::Store& journal, std::string_view tenant_id,
                                      std::string_view intent_id, uint64_t from_seq) {
  base::Result<journal::TenantView> view = journal.Snapshot(tenant_id, from_seq);
  if (!view) return view.error();
  for (const journal::AuditRecord& rec : view->records) {
    const base::HeapOptional<journal::Tombstone>& t = rec.intent.tombstone;
    if (!t.has_value()) continue;
    for (const std::string& id : t->removed_intent_ids) {
      if (id == intent_id) return true;
    }
  }
  return false;
}

// With a head of 12, the snapshot starts at sequence 12 and its last record must be number 12,
// whose hash becomes the mark. An empty tenant gives count 0 and no hash, leaving the directory as
// the sole clue. `dir` is later compared as plain text, so it must be spelled the same way each
// time.
base::Result<JournalMark> MarkJournal(journal::Store& journal, std::string_view dir,
                                      std::string_view tenant_id) {
  JournalMark mark{.dir = std::string(dir)};
  base::Result<uint64_t> count = journal.Head(tenant_id);
  if (!count) return count.error();
  mark.count = *count;
  if (mark.count == 0) return mark;
  base::Result<journal::TenantView> view = journal.Snapshot(tenant_id, mark.count);
  if (!view) return view.error();
  if (view->records.empty() || view->records.back().intent.sequence != mark.count) {
    return Errorf(
        "lifecycle: the journal's head for tenant %s commits %d records but its last "
        "cannot be read",
        tenant_id, mark.count);
  }
  mark.last_hash = view->records.back().record_hash.str();
  return mark;
}

namespace {

// Whether `sealed` can be shown to be the journal `staged` waits for: it
// holds the tenant's record at the marked count with the marked hash, or a
// retention tombstone of the tenant that removed the record at that count
// (sequence numbers are never reused, so only the journal that held the
// record can account for its removal). A mark of no record (or a record
// staged before marks) tells nothing but the directory the journal was in.
base::Result<bool> IsItsJournal(journal::Store& sealed, std::string_view journal,
                                const StagedFile& staged) {
  if (staged.journal_count == 0) return staged.journal == journal;
  base::Result<journal::TenantView> view = sealed.Snapshot(staged.tenant_id, staged.journal_count);
  if (!view) return view.error();
  bool removed = false;
  for (const journal::AuditRecord& rec : view->records) {
    // The record at the marked position settles the question at once, in either direction: a
    // different hash there means another journal, whatever tombstones were seen.
    if (rec.intent.sequence == staged.journal_count) {
      return rec.record_hash.view() == staged.journal_hash;
    }
    const base::HeapOptional<journal::Tombstone>& t = rec.intent.tombstone;
    // For a mark of 12, a tombstone covering 3 to 20 counts as proof and one covering 13 to 20
    // does not. Finding neither the record nor such a tombstone gives false, which keeps the
    // staged file from being discarded.
    removed = removed || (t.has_value() && t->from_sequence <= staged.journal_count &&
                          staged.journal_count <= t->to_sequence);
  }
  return removed;
}

}  // namespace

// Each staged record ends in one of three ways: its seal is found and it is installed, the journal
// is shown to be the right one without a seal and it is discarded, or neither can be shown and it
// stays. An error ends the pass and drops the results so far, but records already settled are no
// longer pending, so the call can be repeated.
base::Result<std::vector<Store::Resolved>> Store::ResolvePending(journal::Store& sealed,
                                                                 std::string_view journal) {
  auto lock = LockForWrite();
  if (!lock) return lock.error();
  std::vector<Resolved> out;
  for (const std::string& dir : {dir_, base::fs::Join(dir_, kOffboardings)}) {
    auto entries = fs_->ReadDir(dir);
    // The offboardings directory is created with the first offboarding prepared, so its absence
    // just means there is nothing to resolve.
    if (!entries && base::Is(entries.error(), base::fs::ErrNotExist())) continue;
    if (!entries) return entries.error();
    for (const base::fs::DirEntry& e : *entries) {
      if (e.is_dir || !e.name.ends_with(kPendingSuffix) || e.name.starts_with(".")) continue;
      const std::string path =
          base::fs::Join(dir, e.name.substr(0, e.name.size() - kPendingSuffix.size()));
      auto staged = ReadStaged(path, *fs_);
      if (!staged) return staged.error();
      Resolved r{.path = path, .intent_id = staged->intent_id};
      // The intent id was drawn for this act alone: a journal that holds it
      // as the act's governance record holds its seal, wherever it is now.
      auto [rec, found] = sealed.ByIntent(staged->intent_id);
      // Finding the id is not enough; capability and tenant must agree as well. When the id is
      // found with other values, the retention search is skipped and the record is treated as
      // unsealed in this journal.
      bool is_seal = found && rec.intent.capability.view() == staged->capability &&
                     rec.intent.tenant_id.view() == staged->tenant_id;
      if (!found) {
        // Its seal removed by retention since: the act was sealed there.
        base::Result<bool> removed =
            RemovedByRetention(sealed, staged->tenant_id, staged->intent_id, staged->journal_count);
        if (!removed) return removed.error();
        is_seal = *removed;
      }
      bool its = false;
      // Asked only when no seal was found, because a seal proves the act even if the journal has
      // moved since staging. Its answer separates "not sealed" from "wrong journal", and only the
      // first permits discarding.
      if (!is_seal) {
        base::Result<bool> shown = IsItsJournal(sealed, journal, *staged);
        if (!shown) return shown.error();
        its = *shown;
      }
      if (is_seal) {
        if (auto ok = InstallLocked(path); !ok) return ok.error();
        r.outcome = Outcome::kInstalled;
      } else if (its) {
        // Removes the staged file alone; a record already stored at `path` from an earlier act
        // stays as it was.
        if (auto rm = fs_->Remove(PendingPath(path)); !rm) return rm.error();
        if (auto sync = fsutil::SyncDir(dir, *fs_); !sync) return sync.error();
        r.outcome = Outcome::kDiscarded;
      } else {
        // Nothing on disk changes in this case. The text tells the caller which journal to look
        // for: by directory when the mark held no records, otherwise by count and last hash, which
        // still identify a journal that has been moved.
        r.journal = staged->journal_count == 0
                        ? base::text::Sprintf("the journal at %s", staged->journal)
                        : base::text::Sprintf(
                              "the journal that held %d record(s) of tenant %s, the last %s, "
                              "when it was staged (then at %s)",
                              staged->journal_count, staged->tenant_id, staged->journal_hash,
                              staged->journal);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tevu::lifecycle
