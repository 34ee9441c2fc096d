// The approval register: every approval of a deployment, all tenants
// together, in one directory of hash-chained lines re-verified on every open.
//
//   auto st = approval::NewFileStoreWithDecider(dir, {.actors = &directory, .policies = &set});
//   if (!st) return st.error();   // Is(err, ErrIntegrity()) for a damaged register
//   Result<Approval> a = (*st)->Request(pending, Duration::kHour);
//   Result<Approval> d = (*st)->Decide(tenant, a->approval_id, "p1", true, "");
//   auto [usable, found] = (*st)->Satisfied(tenant, intent, clock.Now());
//   (*st)->Close();
//
// Files inside the register directory:
//   "approvals.jsonl"      one line per change of an approval, the whole
//                          approval after the change: {"Sequence":N,
//                          "Approval":{...},"Hash":"<64 hex>"}, Hash =
//                          hash::Chain(previous line's Hash, CanonicalJSON of
//                          the approval);
//   "approvals.head.json"  {"version":1,"record_count":N,"record_hash":"..."},
//                          the commitment to the first N lines;
//   "store.lock"           empty; its exclusive lock makes a process the writer.
//
// An open reads and verifies every line (sequence, chain, record checks,
// successor rules), checks the head commitment against the lines and rewrites
// a head that only lags. The one repair beyond that: a last line that no head commits to,
// without its line feed or (beyond a head) whole but undecodable, which only an interrupted
// append leaves, is moved to a side file ("approvals.jsonl.torn-" + its offset and digest) by
// a writable open. Otherwise a register is never truncated or skipped past: a
// damaged one fails the open with an error wrapping ErrIntegrity(). Nothing is
// read from the files after the open.
//
// Every refusal of an operation wraps one sentinel below; callers test the
// sentinel, never the text. A store is safe for concurrent use: writes are
// serialised under one read-write lock, queries run beside each other.
#ifndef TEVU_INTERNAL_APPROVAL_APPROVAL_H_
#define TEVU_INTERNAL_APPROVAL_APPROVAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/actor.h"
#include "internal/types/approval.h"
#include "internal/types/approval_policy.h"
#include "internal/types/manager.h"
#include "internal/types/model.h"

namespace tevu::approval {

using types::Approval;
using types::ApprovalPolicy;

// Sentinels, each a fixed text.
const base::Error& ErrNotFound();           // "approval: approval not found"
const base::Error& ErrNotHuman();           // "approval: approver is not a registered person"
const base::Error& ErrAlreadyDecided();     // "approval: approval was already decided"
const base::Error& ErrExpiredApproval();    // "approval: approval has expired"
const base::Error& ErrDuplicateApproval();  // "approval: duplicate approval id"
const base::Error& ErrIntegrity();          // "approval: stored file failed integrity verification"
const base::Error& ErrInvalid();            // "approval: invalid approval"
// "approval: the approver's class is not permitted by the approval policy"
const base::Error& ErrNotPermitted();
// "approval: the actor cannot be an approver in this deployment"
const base::Error& ErrNotApprover();
// "approval: the requester cannot approve its own intent"
const base::Error& ErrSelfApproval();
// "approval: the approver is not independent of the request"
const base::Error& ErrIndependence();
// "approval: the policy this approval was raised under is not resolvable"
const base::Error& ErrPolicyUnresolved();
// "approval: the approver is not a deciding manager of the actor this approval
// was raised for"
const base::Error& ErrNotManager();

// One registered actor as the directory answers it.
struct ActorIdentity {
  types::ActorKind kind = types::ActorKind::kAgent;
  std::string sponsor;    // for an agent, the person it acts for
  types::ModelRef model;  // source "registered" when provider, family and model are present
  types::ManagerSet managers;
};

// Whether an actor is a registered person of a tenant.
class HumanLookup {
 public:
  virtual ~HumanLookup() = default;
  virtual bool IsHuman(std::string_view tenant_id, std::string_view actor_id) const = 0;
};

// The directory's answer for any actor; not found when the tenant does not
// register it. Called with the store's write lock held: it must not call back
// into the store.
class ActorLookup : public HumanLookup {
 public:
  virtual std::pair<ActorIdentity, bool> LookupActor(std::string_view tenant_id,
                                                     std::string_view actor_id) const = 0;
};

// Resolves a policy id (the empty id stands for the deployment default).
// Called with the store's write lock held.
class PolicyLookup {
 public:
  virtual ~PolicyLookup() = default;
  virtual std::pair<ApprovalPolicy, bool> PolicyByID(std::string_view policy_id) const = 0;
};

// What a store consults when deciding. Either lookup may be absent; both are
// borrowed and must outlive the store.
struct Decider {
  const ActorLookup* actors = nullptr;
  const PolicyLookup* policies = nullptr;
};

// The approval operations that the gateway, the console, the access store
// and the grant commands hold.
class Store {
 public:
  virtual ~Store() = default;

  // Raises `approval` as pending for `ttl` and returns the stored copy. An
  // empty approval id gets a new "apr" identifier. Refusals (nothing written):
  // ErrInvalid (ttl, record checks), ErrPolicyUnresolved, the register's
  // readiness, ErrDuplicateApproval; a failed persist leaves memory unchanged.
  [[nodiscard]] virtual base::Result<Approval> Request(Approval approval, base::Duration ttl) = 0;

  // Grants (`grant` true) or rejects a pending approval as `approver` and
  // returns the decided copy. Checks, in order: capacity under the approval's
  // policy, decidability (requester, manager gate, state, expiry),
  // independence, readiness, a denial's reason.
  [[nodiscard]] virtual base::Result<Approval> Decide(std::string_view tenant_id,
                                                      std::string_view approval_id,
                                                      std::string_view approver, bool grant,
                                                      std::string_view reason) = 0;

  // Moves every pending approval whose expiry is before `now` (or that has
  // none) to expired; returns how many moved, also beside a failure that
  // stopped the pass.
  virtual std::pair<int64_t, base::Result<void>> Expire(base::Time now) = 0;

  // A copy of one approval: ErrInvalid for an empty id, ErrNotFound.
  [[nodiscard]] virtual base::Result<Approval> Get(std::string_view tenant_id,
                                                   std::string_view approval_id) const = 0;

  // Every approval raised for the intent, newest first (ties: greater id
  // first); ErrInvalid for an empty id.
  [[nodiscard]] virtual base::Result<std::vector<Approval>> ForIntent(
      std::string_view tenant_id, std::string_view intent_id) const = 0;

  // The tenant's pending, unlapsed approvals, oldest first (ties: smaller id
  // first); ErrInvalid for an empty tenant.
  [[nodiscard]] virtual base::Result<std::vector<Approval>> ListPending(
      std::string_view tenant_id) const = 0;

  // The latest granted, decisive, unlapsed approval of the intent at `now`
  // and true; the zero approval and false when there is none. A test of one
  // approval, not of a quorum.
  virtual std::pair<Approval, bool> Satisfied(std::string_view tenant_id,
                                              std::string_view intent_id, base::Time now) const = 0;
};

// Offered by stores that can relay a pending approval to one more person.
class Escalator {
 public:
  virtual ~Escalator() = default;
  // `by`, a deciding entry of the approval's sealed manager set, adds
  // `successor` (a registered person not yet on the set) as an approver.
  [[nodiscard]] virtual base::Result<Approval> Escalate(std::string_view tenant_id,
                                                        std::string_view approval_id,
                                                        std::string_view by,
                                                        std::string_view successor,
                                                        std::string_view reason) = 0;
};

// The approval register on disk. Its constructors below open it.
class FileStore final : public Store, public Escalator {
 public:
  ~FileStore() override;

  base::Result<Approval> Request(Approval approval, base::Duration ttl) override;
  base::Result<Approval> Decide(std::string_view tenant_id, std::string_view approval_id,
                                std::string_view approver, bool grant,
                                std::string_view reason) override;
  std::pair<int64_t, base::Result<void>> Expire(base::Time now) override;
  base::Result<Approval> Get(std::string_view tenant_id,
                             std::string_view approval_id) const override;
  base::Result<std::vector<Approval>> ForIntent(std::string_view tenant_id,
                                                std::string_view intent_id) const override;
  base::Result<std::vector<Approval>> ListPending(std::string_view tenant_id) const override;
  std::pair<Approval, bool> Satisfied(std::string_view tenant_id, std::string_view intent_id,
                                      base::Time now) const override;
  base::Result<Approval> Escalate(std::string_view tenant_id, std::string_view approval_id,
                                  std::string_view by, std::string_view successor,
                                  std::string_view reason) override;

  // Whether the register can take a write: the latched uncertain append if
  // there is one, else the directory must still exist and be a directory.
  [[nodiscard]] base::Result<void> Ready() const;

  // Releases the writer lock. A second Close does nothing. The store is not
  // used afterwards.
  [[nodiscard]] base::Result<void> Close();

  // Whether the head commitment covers every line this store appended: the
  // error of the last head replacement that failed after its line was
  // durable, until a later append replaces the head. Such a line stands; the
  // next append or writable open brings the head forward.
  [[nodiscard]] base::Result<void> HeadCommitted() const;

  class Impl;
  explicit FileStore(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the register in `dir` (created with mode 0700 when missing) as its
// only writer. `humans` may be null; one that is also an ActorLookup is used
// as the decider's actor lookup, any other answers persons only; it is
// borrowed and must outlive the store. No policy lookup: only the deployment
// default policy resolves. `fs` carries the appends and head replacements.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view dir,
                                                                    const HumanLookup* humans,
                                                                    fsutil::FileSystem& fs);
// The same with an injected clock, which must outlive the store.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStoreWithClock(
    std::string_view dir, const HumanLookup* humans, const base::Clock& clock);
// With a whole decider, policy lookup included; the system clock in UTC.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFileStoreWithDecider(std::string_view dir,
                                                                               Decider decider);

// What every constructor runs: `clock` may be null (the system clock in UTC);
// `fs` carries the appends and head replacements, the seam tests fail.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> OpenFileStore(std::string_view dir,
                                                                     Decider decider,
                                                                     const base::Clock* clock,
                                                                     fsutil::FileSystem& fs);
// The register in an existing `dir` opened for reading only, re-verified as
// on any open: no lock is taken and nothing is written; a head that lags or
// is missing is checked and left for the next writer, a torn final line no
// head commits to is left in place and not served, and every write is
// refused ("approval: store DIR was opened read-only"). A missing directory
// is "approval: open approval directory: cause", a file "approval: DIR is
// not a directory".
// `fs` carries every read.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> OpenFileStoreReadOnly(
    std::string_view dir, Decider decider, const base::Clock* clock, fsutil::FileSystem& fs);

// One verified line of the register, the approval it holds, as the migration
// read returns it.
struct StoredApproval {
  std::string tenant_id;
  std::string approval_id;
  std::string state;  // the state's name, such as "pending"
  uint64_t sequence = 0;
  std::string hash;
  std::string payload;  // the stored line without its line break

  friend bool operator==(const StoredApproval&, const StoredApproval&) = default;
};

// Reads and verifies every line of the register in `dir` without taking the
// lock, and returns those of `tenant_id` (every tenant when empty) in file
// order. Each line must also be stored in its canonical encoding, so that a
// copy is the bytes that were verified, and the lines must hold what the head
// commitment commits to, as an open checks it: a register cut at its tail, a
// rewritten committed line or an inconsistent head is refused
// (ErrIntegrity()); a missing head, or one lagging a valid chain, is accepted
// and, unlike an open, not rewritten. Nothing is written.
[[nodiscard]] base::Result<std::vector<StoredApproval>> ReadStored(std::string_view dir,
                                                                   std::string_view tenant_id);
// The same read with every file operation through `fs`.
[[nodiscard]] base::Result<std::vector<StoredApproval>> ReadStored(std::string_view dir,
                                                                   std::string_view tenant_id,
                                                                   fsutil::FileSystem& fs);
// The distinct tenant ids of the register, in ascending byte order.
[[nodiscard]] base::Result<std::vector<std::string>> StoredTenants(std::string_view dir);

}  // namespace tevu::approval

#endif  // TEVU_INTERNAL_APPROVAL_APPROVAL_H_
