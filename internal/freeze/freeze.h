// The tenant freeze: a tenant's kill switch. While a tenant's record is
// engaged the gateway refuses every action of the tenant with the record's
// Refusal; a record that cannot be read counts as engaged.
//
//   auto st = freeze::NewFileStore({.dir = "/var/lib/tevu/freeze",
//                                   .journal = journal.get(),
//                                   .bundle_id = "pb_0123..."},
//                                  fsutil::RealFileSystem());
//   if (!st) return st.error();
//   auto cur = (*st)->Get("tenant-7");             // verified read, no lock
//   if (!cur) { /* fail closed: treat the tenant as frozen */ }
//   auto rec = (*st)->ChangeAtRevision("tenant-7", "op-17", "incident 42", base::Time(),
//                                      /*engage=*/true, freeze::Revision(*cur));
//
// The store directory holds one file per tenant, the tenant's slug (see
// fsutil::TenantSlug) + ".freeze.json": one sealed JSON object and a line
// feed, only ever replaced whole. Every Get reads, decodes and verifies the
// file; nothing is cached, so an act of another process shows at the next Get.
//
// Engage and lift are acts of a named operator with a reason. Each is sealed
// in the journal as a governance record before the file changes; an act whose
// file replacement fails after sealing is retracted by a second sealed record
// ("abort"). An act holds the store's mutex and the directory's "store.lock"
// from start to end; the lock is refused at once, never waited for. Get takes
// only the mutex.
#ifndef TEVU_INTERNAL_FREEZE_FREEZE_H_
#define TEVU_INTERNAL_FREEZE_FREEZE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/text_enum.h"

namespace tevu::freeze {

// The only freeze file version.
inline constexpr int64_t kFileVersion = 1;
// The largest freeze file read.
inline constexpr size_t kMaxFileBytes = 1048576;
// The bound of a tenant id and of an operator, after trimming.
inline constexpr size_t kMaxIdentifierBytes = 160;
// The bound of a reason, after trimming.
inline constexpr size_t kMaxReasonBytes = 1024;

// Sentinel errors; callers test these, never the text.
const base::Error& ErrInvalid();           // "freeze: invalid freeze record"
const base::Error& ErrAlreadyEngaged();    // "freeze: the fleet is already frozen"
const base::Error& ErrNotEngaged();        // "freeze: the fleet is not frozen"
const base::Error& ErrIntegrity();         // "freeze: stored file failed integrity verification"
const base::Error& ErrUnrecorded();        // "freeze: the freeze act was not recorded"
const base::Error& ErrStateInForce();      // "freeze: the freeze act is in force; only ..."
const base::Error& ErrClosed();            // "freeze: store is closed"
const base::Error& ErrRevisionConflict();  // "freeze: the current state changed; reload ..."
const base::Error& ErrUnprovenStore();     // "freeze: the freeze store cannot be shown to be
                                           // the one the journal's act was sealed against"

// The file in a freeze directory that holds the id the store took at its
// first act: 32 lower-case hex digits and a line feed. Every act's evidence
// names it ("freeze-store:ID" as the intent's correlation id), so that a
// sealed act is completed or retracted only in the store it was sealed
// against.
inline constexpr std::string_view kStoreIDFile = "freeze.id";

struct StateNames {
  static constexpr types::TextEnumConstant<StateNames> kEngaged{"engaged"};
  static constexpr types::TextEnumConstant<StateNames> kLifted{"lifted"};
};
// "engaged" or "lifted".
using State = types::TextEnum<StateNames>;

// The freeze state of one tenant. A stored record always has a tenant id, an
// engaging operator, a non-zero engage time and an engage reason; a lifted one
// also has the three lift fields. An engage that follows a lift keeps the lift
// fields of that lift. Times are UTC.
struct Record {
  std::string tenant_id;
  State state;
  std::string engaged_by;
  base::Time engaged_at;
  std::string engage_reason;
  std::string lifted_by;  // empty until the first lift
  base::Time lifted_at;   // zero until the first lift
  std::string lift_reason;

  // Whether the state is "engaged".
  bool Engaged() const;
  // What every action refused under this freeze shows: "the fleet is frozen:
  // operator OP engaged the freeze at TIME because REASON; every action is
  // refused until a person lifts it".
  std::string Refusal() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// The compare-and-act token of a tenant's freeze state: "" when the tenant has
// no record, otherwise 64 hex digits of the SHA-256 of the record's field-named
// JSON form, so that any change of any field changes it ("invalid" when a time
// cannot be encoded). Every process reading one file computes the same token.
std::string Revision(const std::optional<Record>& current);

// The checks an act makes of what it was given before it reads or writes
// anything, in the act's own order and words: the tenant, the operator and
// the reason (ErrInvalid), then the bundle id its evidence names
// (ErrUnrecorded when blank). A caller that may create the store's
// directory runs them first, so that an act they refuse makes nothing.
[[nodiscard]] base::Result<void> CheckActInputs(std::string_view tenant_id, std::string_view op,
                                                std::string_view reason,
                                                std::string_view bundle_id);

// A record with its fields named as the record's own ("TenantID", "State",
// "EngagedBy", "EngagedAt", "EngageReason", "LiftedBy", "LiftedAt",
// "LiftReason"), its times as RFC 3339: the form Revision hashes and the
// console shows.
struct FieldNamedRecord {
  std::string tenant_id;
  std::string state;
  std::string engaged_by;
  base::Time engaged_at;
  std::string engage_reason;
  std::string lifted_by;
  base::Time lifted_at;
  std::string lift_reason;
};
const base::json::RecordCodec<FieldNamedRecord>& JsonCodec(const FieldNamedRecord*);

// A tenant's freeze as its file and its journal together hold it: what every
// reader of the freeze reads (Get answers `record`), so that the gateway, the
// console and the commands never see two states of one tenant.
struct Reading {
  // What one sealed act was.
  struct Act {
    std::string word;       // "engage" or "lift"
    std::string intent_id;  // its evidence's intent id
    std::string store_id;   // the freeze store it was sealed against
    std::string path;       // that store's directory when it was sealed ("" when not kept)
  };
  // The freeze in force: the file's record, or, when the file is behind the
  // acts the journal sealed against this store (a writer stopped before
  // replacing it, or the directory restored from a backup), the record those
  // acts make of it, which the next act stores.
  std::optional<Record> record;
  // What the file holds.
  std::optional<Record> stored;
  // The last of the sealed acts the file does not hold, when it is behind.
  std::optional<Act> behind;
  // The tenant's last sealed act when it was sealed against another freeze
  // store: nothing it did is in force here, nor anything done here there.
  std::optional<Act> elsewhere;
};

struct Options {
  // The store directory, created (mode 0700) when missing.
  std::string dir;
  // Where the acts seal their evidence; not owned, must outlive the store, and
  // is not closed by Close. Without one every act is refused as unrecorded.
  journal::Store* journal = nullptr;
  // The policy bundle id the evidence names (trimmed). Without one every act
  // is refused as unrecorded.
  std::string bundle_id;
  // The clock of acts given the zero time; the system clock when null.
  const base::Clock* clock = nullptr;
  // Told of each sealed act an act leaves as the journal holds it because
  // this store cannot be shown to be the one it was sealed against (an error
  // wrapping ErrUnprovenStore that names the act); called under the store's
  // mutex. Null: such acts are left unreported.
  std::function<void(const base::Error&)> unproven;
  // Told of the sealed act an act stored in the file before it went on,
  // because the file did not hold it; called under the store's mutex.
  std::function<void(std::string_view)> settled;
};

// What every freeze store offers.
class Store {
 public:
  virtual ~Store() = default;

  // Marks the store closed; every later call answers ErrClosed. A second
  // Close answers no error. The journal is left open.
  [[nodiscard]] virtual base::Result<void> Close() = 0;

  // Engages the tenant's freeze: see FileStore for the act and its failures.
  [[nodiscard]] virtual base::Result<Record> Engage(std::string_view tenant_id, std::string_view op,
                                                    std::string_view reason, base::Time at) = 0;

  // The tenant's freeze in force, or nullopt when the tenant has none. Errors:
  // ErrClosed; ErrInvalid for a bad tenant id; "freeze: store directory DIR:
  // %w" when the directory is gone; "freeze: read PATH: %w"; ErrIntegrity for
  // a file too large, not a freeze record, wrongly sealed, incomplete or
  // naming another tenant; a store with a journal also "freeze: read the
  // journal of tenant %s: %w".
  [[nodiscard]] virtual base::Result<std::optional<Record>> Get(std::string_view tenant_id) = 0;

  // Lifts the tenant's freeze: see FileStore.
  [[nodiscard]] virtual base::Result<Record> Lift(std::string_view tenant_id, std::string_view op,
                                                  std::string_view reason, base::Time at) = 0;

  // ErrClosed, "freeze: stat store directory: %w", "freeze: DIR is not a
  // directory", or no error.
  [[nodiscard]] virtual base::Result<void> Ready() = 0;
};

// A store whose acts can be made conditional on the state last seen.
class RevisionStore {
 public:
  virtual ~RevisionStore() = default;

  // Engages (`engage`) or lifts the tenant's freeze only while Revision of its
  // current state equals `revision` byte for byte (so "" matches only a tenant
  // with no file); otherwise ErrRevisionConflict, unwrapped, and nothing is
  // sealed.
  [[nodiscard]] virtual base::Result<Record> ChangeAtRevision(std::string_view tenant_id,
                                                              std::string_view op,
                                                              std::string_view reason,
                                                              base::Time at, bool engage,
                                                              std::string_view revision) = 0;
};

// The freeze store over one directory. Thread-safe: one mutex serialises every
// call, an act's journal call included.
//
// An act (Engage, Lift, ChangeAtRevision), in order:
//   1. ErrClosed; "freeze: open store lock PATH: %w"; "freeze: store directory
//      DIR is already open by another writer" (the lock is not waited for);
//   2. the read of the current record (Get's errors: an unreadable file can
//      be neither engaged nor lifted over), then the settling of the acts
//      the journal sealed against this store and the file does not hold (a
//      writer stopped before replacing it, the directory restored from a
//      backup taken before them): the file is given the record they make of
//      it when each follows from the one before ("freeze: complete the
//      sealed %s of tenant %s: %w" when the replacement fails), else the
//      last of them is retracted. An act equal to the one just completed
//      (same engage or lift, operator and reason, at any time) answers the
//      completed record and seals nothing, and so does any engage after a
//      completed engage: the fleet is frozen. Only acts sealed against this
//      store are settled: when the tenant's last act names another store
//      (or this one has no id yet) it is left as the journal holds it and
//      reported to Options::unproven, naming where that store was, and the
//      act asked for goes on against this store as it stands (so an engage
//      over a new or replaced directory seals a new engage against it); acts
//      sealed before stores took ids name none and are left as they are;
//   3. ErrRevisionConflict (ChangeAtRevision only). An engage also takes the
//      revision of the file as it stood before the settling, which a reader
//      without the journal was shown: the kill switch is not refused for a
//      state the operator could not see;
//   4. the act time: `at` in UTC, or the clock's time when `at` is zero;
//   5. ErrInvalid for a tenant id or operator missing, over 160 bytes, holding
//      a control character or not valid UTF-8, for a reason missing, over
//      1024 bytes, holding a control character other than tab and line feed
//      or not valid UTF-8, and for an act time not after the current record's
//      last act (a lift at or before its engage, an engage at or before its
//      last lift); ErrAlreadyEngaged; ErrNotEngaged;
//   6. the evidence: ErrUnrecorded without a journal or a bundle id, when the
//      journal refuses the record, or when this very act was sealed and then
//      retracted earlier; a record the journal already holds for this act
//      (same intent id, tenant, operator, action and note) is taken as this
//      act's evidence and the act completes without a second record;
//   7. the file replacement: a failure up to the rename leaves the file as it
//      was and seals a retraction ("abort") record, answering the
//      replacement's error (joined with the retraction's failure when that
//      fails too); a failed directory flush answers ErrStateInForce: the new
//      record is in place, and nothing is retracted.
// Success answers the new record; every error comes with no record.
class FileStore final : public Store, public RevisionStore {
 public:
  FileStore(Options options, std::string bundle_id, const base::Clock& clock,
            fsutil::FileSystem& fs);

  [[nodiscard]] base::Result<void> Close() override;
  [[nodiscard]] base::Result<Record> Engage(std::string_view tenant_id, std::string_view op,
                                            std::string_view reason, base::Time at) override;
  [[nodiscard]] base::Result<std::optional<Record>> Get(std::string_view tenant_id) override;
  [[nodiscard]] base::Result<Record> Lift(std::string_view tenant_id, std::string_view op,
                                          std::string_view reason, base::Time at) override;
  [[nodiscard]] base::Result<void> Ready() override;
  [[nodiscard]] base::Result<Record> ChangeAtRevision(std::string_view tenant_id,
                                                      std::string_view op, std::string_view reason,
                                                      base::Time at, bool engage,
                                                      std::string_view revision) override;

  // The path of the tenant's freeze file in `dir`.
  static std::string PathFor(std::string_view dir, std::string_view tenant_id);

  // The tenant's freeze as its file and the journal hold it (see Reading);
  // Get answers its record. Without a journal it is the file alone. Reads
  // only: nothing is written, locked or sealed. Get's errors.
  [[nodiscard]] base::Result<Reading> Read(std::string_view tenant_id);

 private:
  struct Act;
  struct Examined;
  // The tenant's freeze acts in the journal (engage, lift, abort), in order,
  // as far as they were read: a reader that reads the freeze at every
  // decision reads only what was appended since.
  struct SealedActs {
    uint64_t first_seq = 0;  // the sequence of the journal's first record of the tenant
    uint64_t next_seq = 0;   // the sequence after the last one read
    std::vector<journal::AuditRecord> acts;
  };
  // An act an earlier attempt sealed and SettleLocked has now stored.
  struct Completed {
    bool engage = false;
    std::string op;
    std::string reason;
    Record record;
  };
  base::Result<Record> Run(const Act& act);
  // Reads the file and weighs it against the tenant's sealed acts.
  base::Result<Examined> ExamineLocked(std::string_view tenant_id);
  // Puts the tenant's file right with the acts sealed against this store
  // before an act (`word`) goes on: stores the record they make of it
  // (updating `current`), or seals the retraction of the last of them when
  // they do not follow from the file. Answers the act it completed.
  base::Result<std::optional<Completed>> SettleLocked(std::string_view tenant_id,
                                                      std::string_view word, const Examined& ex,
                                                      std::optional<Record>& current);
  base::Result<const std::vector<journal::AuditRecord>*> SealedActsLocked(
      std::string_view tenant_id);
  base::Result<std::optional<Record>> ReadLocked(std::string_view tenant_id);
  base::Result<void> WriteLocked(const Record& rec);
  // The store's id ("" when it has none yet), and the id made and stored
  // first when it has none.
  base::Result<std::string> ReadStoreIDLocked();
  base::Result<std::string> PlaceStoreIDLocked();
  base::Result<void> Evidence(const Act& act, const Record& next, base::Time at);
  // Where the store's directory is, as its evidence keeps it for a reader
  // of another store: absolute when the working directory can be found.
  std::string StorePath() const;
  base::Result<void> Aborted(const Act& act, const Record& next, base::Time at,
                             const base::Error& cause);
  std::string store_id_;   // once read or made; guarded by mu_
  std::string store_ref_;  // "freeze-store:ID" of the act under way; guarded by mu_
  std::map<std::string, SealedActs, std::less<>> sealed_;  // by tenant; guarded by mu_

  const std::string dir_;
  journal::Store* const journal_;
  const std::string bundle_id_;
  const base::Clock& clock_;
  const std::function<void(const base::Error&)> unproven_;
  const std::function<void(std::string_view)> settled_;
  fsutil::FileSystem& fs_;
  std::mutex mu_;
  bool closed_ = false;   // guarded by mu_
  bool claimed_ = false;  // guarded by mu_: the directory judged and marked under its lock
};

// Builds the store over `options.dir`, creating the directory. Refuses a
// directory empty after trimming ("freeze: file store requires a directory")
// and a failure to create it ("freeze: create freeze directory: %w"). Checks
// neither the journal nor the bundle id and takes no lock, so a status reader
// opens a store without them. Every file operation goes through `fs`, which
// must outlive the store: the file replacement (creating the temporary file,
// flushing, closing, renaming, flushing the directory), reads, stats, the
// directory and its lock.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStore(const Options& options,
                                                                    fsutil::FileSystem& fs);

}  // namespace tevu::freeze

#endif  // TEVU_INTERNAL_FREEZE_FREEZE_H_
