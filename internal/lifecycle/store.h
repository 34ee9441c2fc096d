// The agent lifecycle register: a directory holding one onboarding record
// per agent ("TENANT__AGENT.json", both slugged) and, under "offboardings",
// the latest offboarding record of each offboarded agent. Every file is
// replaced whole by an atomic rename; every record answered is first
// verified against its own hash, so an edited file is never answered from.
//
//   auto st = lifecycle::OpenStore("/var/lib/tevu/agents", fsutil::RealFileSystem());
//   auto stored = st->Save(rec);          // sets record_hash and sealed_at
//   auto again = st->Get("acme", "agent-7");
//
// No state besides the path. Each write holds the directory's "store.lock",
// the lock every store in a directory takes (waited for), so that a writer of
// another kind cannot begin a store in the same directory meanwhile; readers
// take no lock and never see a partly written file.
//
// An act sealed in a journal is stored in three steps, so that a writer
// stopped between the seal and the store leaves what the next one needs to
// put it right: the record is first staged beside its file (FILE +
// ".pending", naming the journal and the intent id that will seal it), then
// sealed, then installed. The next writer holding a journal's lock
// (ResolvePending) installs a staged record whose seal that journal holds,
// and discards one whose seal it does not hold when it can show it is the
// journal the record waits for, so a sealed act is never left unstored and
// never sealed a second time. A journal is known by what it held of the
// tenant when the record was staged (its record count and the last record's
// hash), which it keeps wherever it is moved or restored, never by its path
// alone. A staged file waits for its own journal: no other writer discards
// it, and none writes the file it waits for.
#ifndef TEVU_INTERNAL_LIFECYCLE_STORE_H_
#define TEVU_INTERNAL_LIFECYCLE_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/record.h"

namespace tevu::lifecycle {

// "lifecycle: the register holds no such agent"
const base::Error& ErrNotFound();
// "lifecycle: a record staged in the register waits for its seal"
const base::Error& ErrPending();

// The largest register file read back.
inline constexpr size_t kMaxRecordFileBytes = 8 << 20;

// What a staged record names of the journal that will seal it: the tenant's
// record count in it and the hash of the tenant's last record then (empty
// for none), which the journal keeps wherever it is moved or restored, and
// its canonical directory then, for the people reading a refusal (and, when
// the tenant had no record yet, the only mark there is).
struct JournalMark {
  std::string dir;
  uint64_t count = 0;
  std::string last_hash;
};

// The mark of `journal` (held open for writing, whose canonical directory is
// `dir`) for an act of `tenant_id`. Errors: the journal's head and snapshot.
[[nodiscard]] base::Result<JournalMark> MarkJournal(journal::Store& journal, std::string_view dir,
                                                    std::string_view tenant_id);

// Whether a retention tombstone among the tenant's records of `journal` from
// sequence `from_seq` on names `intent_id` among the intents it removed: a
// record sealed there and removed since. Errors: the journal's snapshot.
[[nodiscard]] base::Result<bool> RemovedByRetention(journal::Store& journal,
                                                    std::string_view tenant_id,
                                                    std::string_view intent_id,
                                                    uint64_t from_seq = 0);

// The file-name form of an id: ASCII letters, digits, "-", "." and "_" kept,
// every other character (each invalid byte counting as one) made "_";
// "unnamed" when empty.
std::string Slug(std::string_view id);

class Store {
 public:
  // `fs` is where the register is read, listed and written (the seam fault
  // tests use); it must outlive the store.
  Store(std::string dir, fsutil::FileSystem& fs) : dir_(std::move(dir)), fs_(&fs) {}

  const std::string& Dir() const { return dir_; }

  // Validates, refuses a file at the record's path holding another agent,
  // sets record_hash (and sealed_at to now when zero) and writes it. A record
  // staged for that file and not yet resolved is refused (ErrPending).
  [[nodiscard]] base::Result<Record> Save(const Record& rec);
  // What Save checks and sets, then the record staged for the seal
  // `rec.journal_intent_id` (required) in the journal `journal` marks; the
  // file itself is not written. Returns the record as it will be stored.
  [[nodiscard]] base::Result<Record> StageOnboarding(const Record& rec, const JournalMark& journal);
  // One agent's record, verified; ErrNotFound when there is no file.
  [[nodiscard]] base::Result<Record> Get(std::string_view tenant_id, std::string_view agent_id);
  // Every record, verified, by tenant then agent id; one bad file fails it.
  [[nodiscard]] base::Result<std::vector<Record>> List();
  // Checks the counts and the hash and writes the offboarding; returns the
  // path written. A staged offboarding of that file not yet resolved is
  // refused (ErrPending).
  [[nodiscard]] base::Result<std::string> SaveOffboarding(const Offboarding& off);
  // What SaveOffboarding checks, then the offboarding staged for the seal
  // `off.journal_intent_id` (required) in the journal `journal` marks;
  // returns the path it will be stored at.
  [[nodiscard]] base::Result<std::string> StageOffboarding(const Offboarding& off,
                                                           const JournalMark& journal);
  // Refuses, as the saves and stagings would, to write the offboarding of
  // the agent: another identity's file (the collision message) or a staged
  // record waiting there. For a caller that must know before it acts.
  [[nodiscard]] base::Result<void> CheckOffboardingTarget(std::string_view tenant_id,
                                                          std::string_view agent_id);
  // The file of the agent's onboarding record, and of its offboarding.
  std::string RecordPath(std::string_view tenant_id, std::string_view agent_id) const;
  std::string OffboardingPath(std::string_view tenant_id, std::string_view agent_id) const;
  // The agent's stored offboarding, verified as Get verifies an onboarding:
  // ErrNotFound when there is none; "lifecycle: %s is not an offboarding
  // record: %w"; another identity's file; "lifecycle: the stored
  // offboarding %s does not match its own hash".
  [[nodiscard]] base::Result<Offboarding> GetOffboarding(std::string_view tenant_id,
                                                         std::string_view agent_id);
  // Refuses, as Save would, a record whose file holds another agent: for a
  // caller that must know before it seals.
  [[nodiscard]] base::Result<void> CheckOnboardingTarget(const Record& rec);
  // Installs the record staged for the file `path`, once it is sealed: the
  // file is replaced whole, then the staged file removed.
  [[nodiscard]] base::Result<void> Install(std::string_view path);

  // One staged record ResolvePending came upon.
  enum class Outcome {
    kInstalled,  // sealed, so stored
    kDiscarded,  // never sealed in the journal it waited for, so removed
    kLeft,       // waits for a journal this one cannot be shown to be
  };
  struct Resolved {
    std::string path;       // the record's file
    std::string intent_id;  // the seal it waited for
    Outcome outcome = Outcome::kLeft;
    std::string journal;  // kLeft: the journal it waits for, in words
  };
  // Puts right the records staged in the register with `sealed`, opened for
  // writing (so that its lock is held), whose canonical directory is
  // `journal`: one whose governance record of the same act (its intent id,
  // capability lifecycle.onboard or lifecycle.offboard, its tenant) is in
  // the journal (or named by one of its retention tombstones as removed) is
  // installed, wherever the journal now is; one whose seal is not there was
  // never sealed when the journal is the one it waits for (it holds the
  // tenant's record at the marked count with the marked hash, or a retention
  // tombstone that removed the record at that count, since sequence numbers
  // are never reused; for a mark of no record, or a record staged before
  // marks, it is the directory named), and is removed; any other is left as
  // it is (kLeft).
  // Errors: the listings, an unreadable staged file, the journal's reads,
  // Install's.
  [[nodiscard]] base::Result<std::vector<Resolved>> ResolvePending(journal::Store& sealed,
                                                                   std::string_view journal);

 private:
  // Held around each write: "store.lock", the lock every store in a
  // directory takes, waited for, with the register judged again under it and
  // its mark put (fsutil::LockStoreDir). Errors: LockStoreDir's.
  [[nodiscard]] base::Result<std::unique_ptr<fsutil::File>> LockForWrite() const;
  [[nodiscard]] base::Result<void> InstallLocked(std::string_view path);

  std::string dir_;
  fsutil::FileSystem* fs_;
};

// Creates the directory (with parents, mode 0700); reads nothing.
[[nodiscard]] base::Result<Store> OpenStore(std::string_view dir, fsutil::FileSystem& fs);

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_STORE_H_
