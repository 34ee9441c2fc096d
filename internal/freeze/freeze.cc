// The freeze file: its stored form and seal, the verified read, the atomic
// replacement, the directory lock and the revision.
#include "internal/freeze/freeze.h"

#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/freeze/internal.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/tenant_file.h"
#include "internal/hash/canonical.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::freeze {

using base::Error;
using base::Result;
using base::text::Errorf;

// Each sentinel is a function-local static, built at its first call, so that code running before
// main can use it without depending on the order in which files are initialised. Each call answers
// the same object.
#define TEVU_FREEZE_SENTINEL(name, text)     \
  const Error& name() {                      \
    static const Error e = Error::New(text); \
    return e;                                \
  }

TEVU_FREEZE_SENTINEL(ErrInvalid, "freeze: invalid freeze record")
TEVU_FREEZE_SENTINEL(ErrAlreadyEngaged, "freeze: the fleet is already frozen")
TEVU_FREEZE_SENTINEL(ErrNotEngaged, "freeze: the fleet is not frozen")
TEVU_FREEZE_SENTINEL(ErrIntegrity, "freeze: stored file failed integrity verification")
TEVU_FREEZE_SENTINEL(ErrUnrecorded, "freeze: the freeze act was not recorded")
TEVU_FREEZE_SENTINEL(ErrStateInForce,
                     "freeze: the freeze act is in force; only its durability flush failed")
TEVU_FREEZE_SENTINEL(ErrClosed, "freeze: store is closed")
TEVU_FREEZE_SENTINEL(ErrRevisionConflict, "freeze: the current state changed; reload before acting")
TEVU_FREEZE_SENTINEL(ErrUnprovenStore,
                     "freeze: the freeze store cannot be shown to be the one the journal's act was "
                     "sealed against")

#undef TEVU_FREEZE_SENTINEL

namespace internal_freeze {

// The unnamed pointer parameter carries no data: its type alone picks this overload over the one
// for FieldNamedRecord. The three lift keys are left out when empty, so a tenant that was never
// lifted has none of them in its file.
const base::json::RecordCodec<DiskRecord>& JsonCodec(const DiskRecord*) {
  static const base::json::RecordCodec<DiskRecord> codec(
      "freeze.diskRecord", {
                               {"version", &DiskRecord::version},
                               {"tenant_id", &DiskRecord::tenant_id},
                               {"state", &DiskRecord::state},
                               {"engaged_by", &DiskRecord::engaged_by},
                               {"engaged_at", &DiskRecord::engaged_at},
                               {"engage_reason", &DiskRecord::engage_reason},
                               {"lifted_by", &DiskRecord::lifted_by, base::json::kOmitEmpty},
                               {"lifted_at", &DiskRecord::lifted_at, base::json::kOmitEmpty},
                               {"lift_reason", &DiskRecord::lift_reason, base::json::kOmitEmpty},
                               {"hash", &DiskRecord::hash},
                           });
  return codec;
}

// Leaves `hash` empty for EncodeFile to fill. Times become text here and go back through ParseTime
// in ToRecord, so the zero lifted_at of a tenant never lifted has to survive that round trip.
DiskRecord ToDisk(const Record& rec) {
  DiskRecord d;
  d.version = kFileVersion;
  d.tenant_id = rec.tenant_id;
  d.state = rec.state.text();
  d.engaged_by = rec.engaged_by;
  d.engaged_at = timeutil::FormatTime(rec.engaged_at);
  d.engage_reason = rec.engage_reason;
  d.lifted_by = rec.lifted_by;
  d.lifted_at = timeutil::FormatTime(rec.lifted_at);
  d.lift_reason = rec.lift_reason;
  return d;
}

// Takes the record by value and clears the copy's hash, since a seal cannot cover itself. The
// writer, whose hash is still empty, and the reader, whose hash is filled in, therefore compute
// the seal over the same content.
Result<std::string> SealOf(DiskRecord d) {
  d.hash.clear();
  return hash::HashObject(d);
}

// The seal is taken over the record's fields, not over the encoded text, so the line feed added at
// the end is no part of it. A change to what ToDisk puts in a field changes the seal.
Result<std::string> EncodeFile(const Record& rec) {
  DiskRecord d = ToDisk(rec);
  Result<std::string> seal = SealOf(d);
  if (!seal) return seal.error();
  d.hash = *std::move(seal);
  Result<std::string> enc = base::json::Encode(d);
  if (!enc) return enc.error();
  *enc += '\n';
  return enc;
}

// Answers the trimmed value, which callers must use from then on in place of what they passed. The
// bound counts bytes after trimming: 160 ASCII letters with a space on each side pass, while 100
// two-byte letters are 200 bytes and are refused.
Result<std::string> CheckIdentifier(std::string_view name, std::string_view value) {
  value = base::text::TrimSpace(value);
  if (value.empty()) return Errorf("%w: %s is required", ErrInvalid(), name);
  if (value.size() > kMaxIdentifierBytes) {
    return Errorf("%w: %s is %d bytes, the bound is %d", ErrInvalid(), name, value.size(),
                  kMaxIdentifierBytes);
  }
  // The bytes are read as unsigned: where char is signed, the bytes of a multi-byte UTF-8 letter
  // would be negative, fall below 32 and be refused as control characters. Trimming has removed
  // outer white space, so a tab or line feed found here is inside the value.
  for (unsigned char c : value) {
    if (c < 32 || c == 127)
      return Errorf("%w: %s contains a control character", ErrInvalid(), name);
  }
  // A stored text is written with U+FFFD in place of invalid bytes, while the
  // file name is made from the raw bytes: the two would name different
  // tenants.
  if (!base::text::ValidUTF8(value)) {
    return Errorf("%w: %s is not valid UTF-8", ErrInvalid(), name);
  }
  return std::string(value);
}

}  // namespace internal_freeze

using namespace internal_freeze;

namespace {

constexpr std::string_view kSuffix = ".freeze.json";

// Turns decoded text into a Record, or names the first thing wrong with it. Its errors carry no
// sentinel; ReadLocked puts them under ErrIntegrity.
Result<Record> ToRecord(const DiskRecord& d) {
  if (d.version != kFileVersion) {
    return Errorf("version %d is not a known freeze file version", d.version);
  }
  // The text is compared with the two known states before State is built from it, so an unknown
  // word is refused here with its own message.
  if (d.state != StateNames::kEngaged.text && d.state != StateNames::kLifted.text) {
    return Errorf("state %q is not a freeze state", d.state);
  }
  Result<base::Time> engaged_at = timeutil::ParseTime(d.engaged_at);
  if (!engaged_at) return Errorf("engaged_at: %w", engaged_at.error());
  // Parsed whatever the state is: a malformed lifted_at makes an engaged record unreadable too.
  Result<base::Time> lifted_at = timeutil::ParseTime(d.lifted_at);
  if (!lifted_at) return Errorf("lifted_at: %w", lifted_at.error());
  Record rec{d.tenant_id,     State(d.state), d.engaged_by, *engaged_at,
             d.engage_reason, d.lifted_by,    *lifted_at,   d.lift_reason};
  if (rec.tenant_id.empty() || rec.engaged_by.empty() || rec.engage_reason.empty() ||
      rec.engaged_at.IsZero()) {
    return Errorf("engaged freeze fields are missing");
  }
  // Only a lifted record must have the lift fields. An engaged one may have them, kept from an
  // earlier lift, or lack them, so they are not checked there.
  if (rec.state == StateNames::kLifted &&
      (rec.lifted_by.empty() || rec.lift_reason.empty() || rec.lifted_at.IsZero())) {
    return Errorf("lifted freeze fields are missing");
  }
  return rec;
}

}  // namespace

bool Record::Engaged() const { return state == StateNames::kEngaged; }

// Does not look at `state`: a lifted record would give the same text, so callers ask Engaged
// first.
std::string Record::Refusal() const {
  return base::text::Sprintf(
      "the fleet is frozen: operator %s engaged the freeze at %s because %s; every action is "
      "refused until a person lifts it",
      engaged_by, timeutil::FormatTime(engaged_at), engage_reason);
}

// Revision hashes this form, so renaming a key changes the token of every stored record, and a
// token taken before the change no longer matches. No key is omitted when empty, unlike in the
// file's own form.
const base::json::RecordCodec<FieldNamedRecord>& JsonCodec(const FieldNamedRecord*) {
  static const base::json::RecordCodec<FieldNamedRecord> codec(
      "freeze.Record", {
                           {"TenantID", &FieldNamedRecord::tenant_id},
                           {"State", &FieldNamedRecord::state},
                           {"EngagedBy", &FieldNamedRecord::engaged_by},
                           {"EngagedAt", &FieldNamedRecord::engaged_at},
                           {"EngageReason", &FieldNamedRecord::engage_reason},
                           {"LiftedBy", &FieldNamedRecord::lifted_by},
                           {"LiftedAt", &FieldNamedRecord::lifted_at},
                           {"LiftReason", &FieldNamedRecord::lift_reason},
                       });
  return codec;
}

// The three kinds of answer cannot be confused: no record gives the empty string, an encoded
// record 64 hex digits, and a failed encoding the seven-letter word.
std::string Revision(const std::optional<Record>& current) {
  if (!current) return "";
  const Record& r = *current;
  FieldNamedRecord form{r.tenant_id,     r.state.text(), r.engaged_by, r.engaged_at,
                        r.engage_reason, r.lifted_by,    r.lifted_at,  r.lift_reason};
  Result<std::string> enc = base::json::Encode(form);
  if (!enc) return "invalid";
  return hash::SHA256Hex(*enc);
}

// Of the options, `bundle_id` and `clock` are not read here: the caller passes the trimmed id and
// the chosen clock separately. The clock and the file system are kept by reference and must
// outlive the store.
FileStore::FileStore(Options options, std::string bundle_id, const base::Clock& clock,
                     fsutil::FileSystem& fs)
    : dir_(std::move(options.dir)),
      journal_(options.journal),
      bundle_id_(std::move(bundle_id)),
      clock_(clock),
      unproven_(std::move(options.unproven)),
      settled_(std::move(options.settled)),
      fs_(fs) {}

// Trims as CheckIdentifier does, so that a padded tenant id and the trimmed one lead to the same
// file.
std::string FileStore::PathFor(std::string_view dir, std::string_view tenant_id) {
  return base::fs::Join(
      dir, fsutil::TenantSlug(base::text::TrimSpace(tenant_id)) + std::string(kSuffix));
}

Result<std::unique_ptr<FileStore>> NewFileStore(const Options& options, fsutil::FileSystem& fs) {
  if (base::text::TrimSpace(options.dir).empty()) {
    return Errorf("freeze: file store requires a directory");
  }
  // Comes before MkdirAll, so that a refused directory is not created first. The path is trimmed
  // only for the test above and is used as given from here on.
  if (Result<void> k = fsutil::CheckStoreDir(fs, options.dir, fsutil::StoreKind::kFreeze); !k) {
    return Errorf("freeze: %w", k.error());
  }
  if (Result<void> m = fs.MkdirAll(options.dir, 0700); !m) {
    return Errorf("freeze: create freeze directory: %w", m.error());
  }
  const base::Clock& clock = options.clock ? *options.clock : base::SystemClockInstance();
  return std::make_unique<FileStore>(options, std::string(base::text::TrimSpace(options.bundle_id)),
                                     clock, fs);
}

// Waits on the mutex for a call under way, then only sets the flag; there is no open file to
// release, so closing twice does no harm.
Result<void> FileStore::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  return base::Ok();
}

Result<void> FileStore::Ready() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed();
  Result<base::fs::FileInfo> info = fs_.Stat(dir_);
  if (!info) return Errorf("freeze: stat store directory: %w", info.error());
  if (!info->is_dir) return Errorf("freeze: %s is not a directory", dir_);
  return base::Ok();
}

// Passes on only the freeze in force. A caller that must know whether the file lags behind the
// journal calls Read.
Result<std::optional<Record>> FileStore::Get(std::string_view tenant_id) {
  Result<Reading> r = Read(tenant_id);
  if (!r) return r.error();
  return std::move(r->record);
}

std::string FileStore::StorePath() const {
  Result<std::string> abs = base::fs::Abs(dir_);
  return abs ? *abs : dir_;
}

// The caller holds mu_. The file is checked in layers: kind and size, then JSON, then seal, then
// fields, then the tenant it names. An empty optional means that the directory exists and holds no
// file for the tenant; every other doubt is an error.
Result<std::optional<Record>> FileStore::ReadLocked(std::string_view tenant_id) {
  Result<std::string> tenant = CheckIdentifier("tenant_id", tenant_id);
  if (!tenant) return tenant.error();
  const std::string path = PathFor(dir_, *tenant);
  // Non-blocking, so that a FIFO planted under the name is refused rather
  // than waited on.
  auto f = fs_.Open(path, base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNonBlock, 0);
  if (!f) {
    if (!base::Is(f.error(), base::fs::ErrNotExist())) {
      return Errorf("freeze: read %s: %w", path, f.error());
    }
    // A missing file and a missing directory give the same open error. Without this stat, a
    // directory that was removed or not mounted would read as a tenant without a freeze, and its
    // actions would go ahead.
    if (Result<base::fs::FileInfo> d = fs_.Stat(dir_); !d) {
      return Errorf("freeze: store directory %s: %w", dir_, d.error());
    }
    return std::optional<Record>();
  }
  // Asks the open handle rather than the path, so that the checks apply to the very file that is
  // read, even if another process replaces the name meanwhile.
  Result<base::fs::FileInfo> info = (*f)->Stat();
  if (!info) return Errorf("freeze: read %s: %w", path, info.error());
  if (!info->is_regular) {
    return Errorf("%w: %s is not a freeze record: %v", ErrIntegrity(), path,
                  "it is not a regular file");
  }
  auto too_large = [&](int64_t size) {
    return Errorf("%w: %s is %d bytes, the bound is %d", ErrIntegrity(), path, size, kMaxFileBytes);
  };
  if (info->size > static_cast<int64_t>(kMaxFileBytes)) return too_large(info->size);
  // Read one byte past the bound, so that a file grown since the stat is
  // still refused rather than cut.
  std::string data(static_cast<size_t>(info->size) + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until a read gives none or the
  // buffer is full. A file of 300 bytes gets a buffer of 301: the spare byte stays unfilled and
  // the next read ends the loop.
  while (got < data.size()) {
    Result<size_t> n =
        (*f)->ReadAt(data.data() + got, data.size() - got, static_cast<int64_t>(got));
    // A failed read carries no ErrIntegrity, because it says nothing about what the file holds.
    if (!n) return Errorf("freeze: read %s: %w", path, n.error());
    if (*n == 0) break;
    got += *n;
    // A full buffer means that the file has grown since the stat. The buffer is enlarged once, to
    // 1048577 bytes; if that fills too, the condition is false, the loop ends and the size check
    // below refuses the file.
    if (got == data.size() && data.size() <= kMaxFileBytes) data.resize(kMaxFileBytes + 1);
  }
  (void)(*f)->Close();
  if (got > kMaxFileBytes) return too_large(static_cast<int64_t>(got));
  // Drops the unfilled zero bytes, which the decoder would otherwise see after the JSON.
  data.resize(got);

  // The record is sealed: one that names a key twice, or in two letter
  // cases, would read as another record to another reader.
  Result<DiskRecord> disk = base::json::Decode<DiskRecord>(data, base::json::DecodeMode::kLenient,
                                                           base::json::RepeatedKeys::kRefuse);
  if (!disk) {
    return Errorf("%w: %s is not a freeze record: %v", ErrIntegrity(), path, disk.error());
  }
  // The seal comes first: a forged file is reported as forged even when its
  // fields are also incomplete.
  if (disk->hash.empty()) {
    return Errorf("%w: %s: %v", ErrIntegrity(), path, "the freeze record names no hash");
  }
  Result<std::string> seal = SealOf(*disk);
  if (!seal) return Errorf("%w: %s: %v", ErrIntegrity(), path, seal.error());
  if (*seal != disk->hash) {
    return Errorf("%w: %s: %v", ErrIntegrity(), path,
                  "the freeze record hash does not match the stored bytes");
  }
  Result<Record> rec = ToRecord(*disk);
  if (!rec) return Errorf("%w: %s: %v", ErrIntegrity(), path, rec.error());
  // The seal does not tie a record to its file name: a correctly sealed file copied under another
  // tenant's name passes every check before this one.
  if (rec->tenant_id != *tenant) {
    return Errorf("%w: %s names tenant %q, not %q", ErrIntegrity(), path, rec->tenant_id,
                  tenant_id);
  }
  return std::optional<Record>(*std::move(rec));
}

// The caller holds mu_. The empty string means that the store has no id yet, which is not an
// error; a file that is there but malformed is one.
Result<std::string> FileStore::ReadStoreIDLocked() {
  // Once known the id is kept: it never changes while the store stands.
  if (!store_id_.empty()) return store_id_;
  const std::string path = base::fs::Join(dir_, kStoreIDFile);
  Result<std::string> data = fsutil::ReadFileAtMost(path, 64, fsutil::Links::kRefuse, fs_);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrNotExist())) return std::string();
    return Errorf("freeze: read store id: %w", data.error());
  }
  std::string_view id = *data;
  // Removes one line feed at most: 32 digits and one line feed pass, a second line feed leaves 33
  // characters and is refused. Upper-case digits are refused as well.
  if (id.ends_with('\n')) id.remove_suffix(1);
  bool hex = id.size() == 32;
  for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return Errorf("%w: %s does not hold a store id", ErrIntegrity(), path);
  store_id_ = std::string(id);
  return store_id_;
}

Result<std::string> FileStore::PlaceStoreIDLocked() {
  Result<std::string> id = ReadStoreIDLocked();
  // Returns both a read error and an id already in place. A damaged id file is therefore never
  // overwritten with a fresh id, which would cut the store off from the acts sealed under the old
  // one.
  if (!id || !id->empty()) return id;
  Result<std::string> fresh = fsutil::NewStoreID();
  if (!fresh) return Errorf("freeze: make store id: %w", fresh.error());
  if (Result<void> w =
          fsutil::ReplaceFile(base::fs::Join(dir_, kStoreIDFile), *fresh + "\n", {}, fs_);
      !w) {
    return Errorf("freeze: write store id: %w", w.error());
  }
  // Remembered only after the write has succeeded. When the write fails, even at the directory
  // flush after the rename, the next call reads the disk again and takes up whatever id is there.
  store_id_ = *fresh;
  return fresh;
}

// The caller holds mu_. The record's tenant id must already be trimmed: PathFor would trim a
// padded one for the file name, but the record would keep the padding and ReadLocked would then
// refuse the file as naming another tenant.
Result<void> FileStore::WriteLocked(const Record& rec) {
  Result<std::string> data = EncodeFile(rec);
  if (!data) return Errorf("freeze: encode freeze record: %w", data.error());
  const std::string path = PathFor(dir_, rec.tenant_id);
  Result<void> r = fsutil::ReplaceFile(path, *data, {}, fs_);
  if (r) return r;
  const auto* why = base::As<fsutil::ReplaceFailure>(r.error());
  // Takes the first wrapped error, so that the message names the stage once, in this store's
  // words, with the underlying failure behind it.
  const Error& cause = r.error().Unwrapped().empty() ? r.error() : r.error().Unwrapped()[0];
  switch (why->stage) {
    case fsutil::ReplaceStage::kCreate:
      return Errorf("freeze: create temporary freeze file: %w", cause);
    case fsutil::ReplaceStage::kWrite:
      return Errorf("freeze: write %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kSync:
      return Errorf("freeze: flush %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kClose:
      return Errorf("freeze: close %s: %w", why->temp_path, cause);
    case fsutil::ReplaceStage::kChmod:  // the mode of the file about to take the target's place
    case fsutil::ReplaceStage::kRename:
      return Errorf("freeze: replace %s: %w", path, cause);
    // The one stage reached after the rename: the new record is already what readers see. The
    // separate sentinel lets the act tell this from the failures above, which leave the old file
    // in place and call for a retraction.
    case fsutil::ReplaceStage::kSyncDir:
      return Errorf("%w: %s was replaced, only the directory flush failed: %w", ErrStateInForce(),
                    path, cause);
  }
  return cause;
}

}  // namespace tevu::freeze
