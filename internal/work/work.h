// The work store: every tenant's units of work, their state machine, their
// claims with leases, the spend committed against each item's budget in named
// steps (effect keys), reservations owned by one intent, and the accountable
// manager's automated-approval opt-in.
//
//   auto st = work::NewStore(std::make_unique<work::MemSink>());
//   auto w = st->Create(types::Work{.work_id = "w1", .tenant_id = "t1", ...});
//   st->Commit("t1", "w1", 2.50, types::EffectKey{"w1", "charge"});
//   st->Commit("t1", "w1", 2.50, types::EffectKey{"w1", "charge"});  // ErrDuplicateEffect
//
// Every change is written as one sealed record through the store's sink before
// memory changes; a refused or failed change leaves everything as it was.
// One mutex serialises every operation, reads included, so a store may be
// shared between threads. Every Work that enters or leaves is a copy.
//
// Optional abilities (ReservationReader, RevisionTransitioner, LeaseReader,
// IntentReserver, IntentReservationReader, ReservationCanceller,
// IntentReservationCanceller, HistoryReader) are separate interfaces; a caller asks a Store
// for one with dynamic_cast and refuses the action when it is missing.
// WorkStore offers them all.
#ifndef TEVU_INTERNAL_WORK_WORK_H_
#define TEVU_INTERNAL_WORK_WORK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/types/work.h"
#include "internal/work/record.h"

namespace tevu::work {

// Sentinel errors.
const base::Error& ErrReservationOwner();   // "work: reservation belongs to a different intent"
const base::Error& ErrClosed();             // "work: store is closed"
const base::Error& ErrNotFound();           // "work: not found"
const base::Error& ErrTerminal();           // "work: work is terminal"
const base::Error& ErrBudgetExceeded();     // "work: budget exceeded"
const base::Error& ErrExpired();            // "work: work passed its deadline"
const base::Error& ErrIllegalTransition();  // "work: illegal transition"
const base::Error& ErrAlreadyClaimed();     // "work: already claimed"
const base::Error& ErrDuplicateEffect();    // "work: effect key already used"
const base::Error& ErrIntegrity();  // "work: stored work file failed integrity verification"
const base::Error& ErrNotSponsor();
// "work: only the accountable manager may record the automated approval"
const base::Error& ErrRevisionConflict();  // "work: revision conflict"

// The claim on a work item: who holds it and when the lease ends.
struct Lease {
  std::string holder;
  base::Time expires_at;
  friend bool operator==(const Lease&, const Lease&) = default;
};

// One entry of a work item's history, rebuilt from the records on open.
struct Event {
  uint64_t seq = 0;
  std::string kind;  // the record's op word
  uint64_t revision = 0;
  types::WorkState state = types::WorkState::kDraft;
  std::string note;
  std::string actor_id;
  types::EffectKey effect_key;  // commit, release and cancel only
  double amount_usd = 0;
  base::Time claim_until;
  base::Time at;
  friend bool operator==(const Event&, const Event&) = default;
};

// What List keeps: every set condition must hold.
struct Filter {
  std::vector<types::WorkState> states;  // empty: every state
  std::string sponsor;                   // empty: every sponsor
  std::string assignee;                  // empty: every assignee
  bool overdue = false;                  // a deadline passed, not terminal
};

// Where the store writes its records. Every call is made under the store's
// mutex. Append's error means the record was not accepted.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Result<void> Append(const DiskRecord& rec) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  [[nodiscard]] virtual base::Result<void> Ready() = 0;
};

// A sink that keeps nothing and accepts everything: for a store that replays
// records it never writes.
class MemSink final : public Sink {
 public:
  base::Result<void> Append(const DiskRecord&) override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Ready() override { return base::Ok(); }
};

// The operations every work store has.
class Store {
 public:
  virtual ~Store() = default;
  [[nodiscard]] virtual base::Result<types::Work> Claim(std::string_view tenant_id,
                                                        std::string_view work_id,
                                                        std::string_view actor_id,
                                                        base::Duration lease) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Commit(std::string_view tenant_id,
                                                         std::string_view work_id, double amount,
                                                         const types::EffectKey& key) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Create(const types::Work& w) = 0;
  [[nodiscard]] virtual base::Result<bool> EffectCommitted(std::string_view tenant_id,
                                                           std::string_view work_id,
                                                           const types::EffectKey& key) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Get(std::string_view tenant_id,
                                                      std::string_view work_id) = 0;
  [[nodiscard]] virtual base::Result<std::vector<types::Work>> List(std::string_view tenant_id,
                                                                    const Filter& filter) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Release(std::string_view tenant_id,
                                                          std::string_view work_id,
                                                          const types::EffectKey& key) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Transition(std::string_view tenant_id,
                                                             std::string_view work_id,
                                                             types::WorkState target,
                                                             std::string_view note) = 0;
  [[nodiscard]] virtual base::Result<types::Work> Unclaim(std::string_view tenant_id,
                                                          std::string_view work_id,
                                                          std::string_view actor_id) = 0;
};

// The amount of a committed step and whether it is still live (committed and
// not released).
struct Reservation {
  double amount = 0;
  bool live = false;
};

class ReservationReader {
 public:
  virtual ~ReservationReader() = default;
  [[nodiscard]] virtual base::Result<Reservation> LiveReservation(std::string_view tenant_id,
                                                                  std::string_view work_id,
                                                                  const types::EffectKey& key) = 0;
};

class RevisionTransitioner {
 public:
  virtual ~RevisionTransitioner() = default;
  [[nodiscard]] virtual base::Result<types::Work> TransitionAtRevision(std::string_view tenant_id,
                                                                       std::string_view work_id,
                                                                       uint64_t expected_revision,
                                                                       types::WorkState target,
                                                                       std::string_view note) = 0;
};

// The claim record of an item, present or not.
struct LeaseAnswer {
  Lease lease;
  bool present = false;
};

class LeaseReader {
 public:
  virtual ~LeaseReader() = default;
  [[nodiscard]] virtual base::Result<LeaseAnswer> Lease(std::string_view tenant_id,
                                                        std::string_view work_id) = 0;
};

// Spend owned by one intent (1 to 256 bytes, no surrounding white space):
// only that intent may read it back or cancel it.
class IntentReserver {
 public:
  virtual ~IntentReserver() = default;
  [[nodiscard]] virtual base::Result<types::Work> CommitForIntent(std::string_view tenant_id,
                                                                  std::string_view work_id,
                                                                  double amount,
                                                                  const types::EffectKey& key,
                                                                  std::string_view intent_id) = 0;
};

class IntentReservationReader {
 public:
  virtual ~IntentReservationReader() = default;
  [[nodiscard]] virtual base::Result<Reservation> LiveReservationForIntent(
      std::string_view tenant_id, std::string_view work_id, const types::EffectKey& key,
      std::string_view intent_id) = 0;
};

// Removes a committed step as if it never was, so that the step may be
// committed again: CancelReservation only an entry committed without an
// intent, CancelReservationForIntent only the named intent's own entry.
class ReservationCanceller {
 public:
  virtual ~ReservationCanceller() = default;
  [[nodiscard]] virtual base::Result<types::Work> CancelReservation(
      std::string_view tenant_id, std::string_view work_id, const types::EffectKey& key) = 0;
};

class IntentReservationCanceller {
 public:
  virtual ~IntentReservationCanceller() = default;
  [[nodiscard]] virtual base::Result<types::Work> CancelReservationForIntent(
      std::string_view tenant_id, std::string_view work_id, const types::EffectKey& key,
      std::string_view intent_id) = 0;
};

// The transition log of one item, oldest first. A store may not keep one; a
// reader then shows the log as absent, never as empty.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  [[nodiscard]] virtual base::Result<std::vector<Event>> History(std::string_view tenant_id,
                                                                 std::string_view work_id) = 0;
};

// The work store over one sink. Thread-safe.
class WorkStore final : public Store,
                        public ReservationReader,
                        public RevisionTransitioner,
                        public LeaseReader,
                        public IntentReserver,
                        public IntentReservationReader,
                        public ReservationCanceller,
                        public IntentReservationCanceller,
                        public HistoryReader {
 public:
  // `clock` must outlive the store; the system clock when null.
  explicit WorkStore(std::unique_ptr<Sink> sink, const base::Clock* clock = nullptr);
  ~WorkStore() override;
  WorkStore(const WorkStore&) = delete;
  WorkStore& operator=(const WorkStore&) = delete;

  base::Result<types::Work> Claim(std::string_view tenant_id, std::string_view work_id,
                                  std::string_view actor_id, base::Duration lease) override;
  base::Result<types::Work> Commit(std::string_view tenant_id, std::string_view work_id,
                                   double amount, const types::EffectKey& key) override;
  base::Result<types::Work> Create(const types::Work& w) override;
  base::Result<bool> EffectCommitted(std::string_view tenant_id, std::string_view work_id,
                                     const types::EffectKey& key) override;
  base::Result<types::Work> Get(std::string_view tenant_id, std::string_view work_id) override;
  base::Result<std::vector<types::Work>> List(std::string_view tenant_id,
                                              const Filter& filter) override;
  base::Result<types::Work> Release(std::string_view tenant_id, std::string_view work_id,
                                    const types::EffectKey& key) override;
  base::Result<types::Work> Transition(std::string_view tenant_id, std::string_view work_id,
                                       types::WorkState target, std::string_view note) override;
  base::Result<types::Work> Unclaim(std::string_view tenant_id, std::string_view work_id,
                                    std::string_view actor_id) override;

  base::Result<Reservation> LiveReservation(std::string_view tenant_id, std::string_view work_id,
                                            const types::EffectKey& key) override;
  base::Result<types::Work> TransitionAtRevision(std::string_view tenant_id,
                                                 std::string_view work_id,
                                                 uint64_t expected_revision,
                                                 types::WorkState target,
                                                 std::string_view note) override;
  base::Result<LeaseAnswer> Lease(std::string_view tenant_id, std::string_view work_id) override;

  base::Result<types::Work> CommitForIntent(std::string_view tenant_id, std::string_view work_id,
                                            double amount, const types::EffectKey& key,
                                            std::string_view intent_id) override;
  base::Result<Reservation> LiveReservationForIntent(std::string_view tenant_id,
                                                     std::string_view work_id,
                                                     const types::EffectKey& key,
                                                     std::string_view intent_id) override;
  base::Result<types::Work> CancelReservation(std::string_view tenant_id, std::string_view work_id,
                                              const types::EffectKey& key) override;
  base::Result<types::Work> CancelReservationForIntent(std::string_view tenant_id,
                                                       std::string_view work_id,
                                                       const types::EffectKey& key,
                                                       std::string_view intent_id) override;
  // Records, once, that the accountable manager allows approval paths that
  // need no person for this item.
  [[nodiscard]] base::Result<types::Work> OptInHumanFreeApproval(std::string_view tenant_id,
                                                                 std::string_view work_id,
                                                                 std::string_view actor_id);
  // The item's events, oldest first; one per record.
  base::Result<std::vector<Event>> History(std::string_view tenant_id,
                                           std::string_view work_id) override;

  // ErrClosed after Close, else the sink's readiness.
  [[nodiscard]] base::Result<void> Ready();
  // Refuses every later change with ErrClosed; reads keep answering. A second
  // Close does nothing more.
  [[nodiscard]] base::Result<void> Close();

 private:
  friend class FileStoreOpener;  // replays a directory into a new store

  struct Key {
    std::string tenant;
    std::string work;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct ClaimRecord {
    std::string holder;
    base::Time expires_at;
  };
  struct EffectRecord {
    std::string step_key;
    std::string intent_id;
    double amount = 0;
    bool released = false;
    base::Time at;
  };
  struct Item {
    types::Work work;
    std::vector<EffectRecord> effects;           // commit order
    std::map<std::string, size_t> effect_index;  // step key -> position in effects
    std::optional<ClaimRecord> claim;
    std::vector<Event> events;
    uint64_t ops = 0;
  };

  // The change an op makes to an item's ledger or claim once its record is
  // written.
  enum class LedgerChange { kNone, kAppend, kRelease, kRemove, kSetClaim, kDropClaim };

  base::Time NowUTC() const;
  Item* FindLocked(std::string_view tenant_id, std::string_view work_id);
  base::Result<types::Work> TransitionLocked(Item& item, std::string_view work_id,
                                             types::WorkState target, std::string_view note);
  base::Result<types::Work> CommitImpl(std::string_view tenant_id, std::string_view work_id,
                                       double amount, const types::EffectKey& key,
                                       std::string_view owner);
  base::Result<types::Work> CancelImpl(std::string_view tenant_id, std::string_view work_id,
                                       const types::EffectKey& key, std::string_view owner);
  base::Result<Reservation> LiveReservationImpl(std::string_view tenant_id,
                                                std::string_view work_id,
                                                const types::EffectKey& key, std::string_view owner,
                                                bool check_owner);
  // Writes `rec` (filled with version, tenant, sequence, link and time, then
  // sealed) through the sink; on success advances the tenant's sequence and
  // head hash and returns the sealed record.
  base::Result<DiskRecord> AppendRecordLocked(std::string_view tenant_id, std::string_view work_id,
                                              base::Time at, DiskRecord rec);
  // Writes the record of a change to `item` and, once it is written, applies
  // the change to memory; answers a copy of `next`.
  base::Result<types::Work> WriteChangeLocked(Item& item, types::Work next, DiskRecord rec,
                                              base::Time at, LedgerChange change,
                                              size_t position = 0);
  static double SumWithout(const std::vector<EffectRecord>& effects, size_t skip);

  mutable std::mutex mu_;
  bool closed_ = false;         // guarded by mu_
  std::unique_ptr<Sink> sink_;  // guarded by mu_
  const base::Clock* clock_;
  std::map<Key, Item> items_;                // guarded by mu_
  std::map<std::string, uint64_t> seq_;      // guarded by mu_
  std::map<std::string, std::string> head_;  // guarded by mu_
};

}  // namespace tevu::work

#endif  // TEVU_INTERNAL_WORK_WORK_H_
