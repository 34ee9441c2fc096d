// The access package's shared pieces: the register's line and head formats,
// the history and state rules, the shape rules and the store core every
// transition runs on; not part of the package's surface.
#ifndef TEVU_INTERNAL_ACCESS_INTERNAL_H_
#define TEVU_INTERNAL_ACCESS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"

namespace tevu::access::internal {

inline constexpr std::string_view kLinesFile = "access.jsonl";
inline constexpr std::string_view kHeadFile = "access.head.json";
inline constexpr std::string_view kLockFile = "store.lock";
inline constexpr size_t kMaxDeciders = 16;
inline constexpr size_t kMaxIdentifierBytes = 160;

// One line of the register.
struct Record {
  uint64_t sequence = 0;
  Request request;
  std::string hash;
};
const base::json::RecordCodec<Record>& JsonCodec(const Record*);

// The head commitment file.
using FileHead = fsutil::HeadCommitment;

// The record of `r` as line `seq` after the line whose hash is `prev`;
// "access: canonically encode ID: cause" when it cannot be hashed.
[[nodiscard]] base::Result<Record> SealRecord(uint64_t seq, std::string_view prev,
                                              const Request& r);

// The effective shape: the stored one, or just_in_time when empty.
types::AccessDuration ShapeOf(const Request& r);
// Blank: empty after trimming white space.
bool Blank(std::string_view s);
// ErrInvalid unless `by`, the principal that made the change `what` names
// ("decision", "return", "revocation"), is set.
[[nodiscard]] base::Result<void> CheckMadeBy(std::string_view what, std::string_view by);
// An instant in UTC to the second: "2026-01-02T03:04:05Z".
std::string MessageTime(const base::Time& t);
// "read,write".
std::string ActionNames(const base::List<types::Action>& actions);

// Refusals of a plain identifier under `key`: "%w: KEY is required",
// "%w: KEY is N bytes, the bound is 160", "%w: KEY contains a control
// character", each wrapping ErrInvalid().
[[nodiscard]] base::Result<void> PlainIdentifier(std::string_view key, std::string_view value);

// The state rules of one version; refusals wrap ErrInvalid().
[[nodiscard]] base::Result<void> ValidateRequestState(const Request& r);
// Team-request record rules; refusals wrap ErrInvalid().
[[nodiscard]] base::Result<void> ValidateTeam(const Request& r);
// Granted window and budget record rules; refusals wrap ErrInvalid().
[[nodiscard]] base::Result<void> ValidateGrantedDuration(const Request& r);
[[nodiscard]] base::Result<void> ValidateGrantedBudget(const Request& r);

// Whether `after` may follow `before`, the previous stored version of the
// same request; plain messages.
[[nodiscard]] base::Result<void> CheckSuccessor(const Request& before, const Request& after);
// The permission fields that no later version may change; plain messages.
[[nodiscard]] base::Result<void> CheckFixedPermission(const Request& before, const Request& after);

// The history of one load or migration read: the latest version of each
// request and the request each approval id was created with.
class History {
 public:
  // Checks `r` against what came before it and records it; errors wrap
  // ErrIntegrity().
  [[nodiscard]] base::Result<void> Verify(const Request& r);

 private:
  std::map<std::pair<std::string, std::string>, Request> latest_;
  std::map<std::pair<std::string, std::string>, std::string> approvals_;
};

// Verifies line `n` (counted from 1) after the line whose hash is
// `prev_hash`: sequence, chain, validation and history. Errors wrap
// ErrIntegrity().
[[nodiscard]] base::Result<void> VerifyLine(const Record& rec, uint64_t n,
                                            std::string_view prev_hash, History& history);

// The approver's shortening, applied to the copy about to be granted.
// Refusals wrap ErrInvalid().
[[nodiscard]] base::Result<void> ApplyGrantOverride(Request& r, const GrantOverride& grant);
[[nodiscard]] base::Result<void> ApplyBudgetOverride(Request& r, const GrantOverride& grant);

// "HH:MM ABBR": `now` on the wall clock of the window's zone (UTC when the
// zone does not load).
std::string WindowClock(const Window& w, base::Time now);
// The trimmed text cut to its first 1024 bytes.
std::string Bounded(std::string_view s);

// The effective values of a grant.
base::Duration GrantedTTL(const Request& r);
base::Duration GrantedReviewTTL(const Request& r);
double GrantedBudgetUSD(const Request& r);

// Where the store persists its lines. Called with the store's write lock
// held (Ready also under the read lock).
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Result<void> AppendRecord(const Record& rec) = 0;
  [[nodiscard]] virtual base::Result<void> Ready() const = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // The last head replacement that failed after its line was durable.
  [[nodiscard]] virtual base::Result<void> HeadCommitted() const { return base::Ok(); }
  // The register's id, taken now when it has none, and the lines it holds;
  // empty and 0 for a register kept in memory.
  [[nodiscard]] virtual base::Result<std::string> StoreID() { return std::string(); }
  [[nodiscard]] virtual std::string KnownStoreID() const { return ""; }
  // A fresh id in place of the register's (RegisterWriter::RenewStoreID);
  // empty for a register kept in memory.
  [[nodiscard]] virtual base::Result<std::string> RenewStoreID() { return std::string(); }
  [[nodiscard]] virtual uint64_t Count() const { return 0; }
};

// What a transition's evidence names of the register it was sealed against,
// as the intent's correlation id: "access-register:ID:COUNT", the register's
// store id and the lines it held. Empty for a register without an id.
std::string RegisterRef(std::string_view store_id, uint64_t count);

// The store id and count a correlation id names, or nothing when it is not
// a register reference (evidence sealed before registers took ids).
struct ParsedRegisterRef {
  std::string store_id;
  uint64_t count = 0;
};
std::optional<ParsedRegisterRef> ParseRegisterRef(std::string_view ref);

// The work tie of a work-bound request.
struct WorkBound {
  base::Time deadline;  // zero: no deadline
  std::string ended;    // empty while the work stands
};

// A work-bound grant's limit when its entitlement is built.
struct WorkClamp {
  base::Time limit;
  base::Time deadline;
  std::string ended;
};

// What the approvals of a pending request hold for it, as the catch-up reads
// them: nothing yet, a grant or a rejection to apply as `approval` records it,
// or a lapse at `approval`'s expiry.
struct CatchUp {
  enum class Kind { kNothing, kGrant, kReject, kLapse };
  Kind kind = Kind::kNothing;
  types::Approval approval;
};

// One transition's evidence: the event word, its time (zero: the store's
// clock), the note and whether it allows anything.
struct Evidence {
  std::string event;
  base::Time at;
  std::string note;
  bool allowed = false;
  std::string register_ref;  // RegisterRef of the register, for a creation
};

}  // namespace tevu::access::internal

namespace tevu::access {

using RequestKey = std::pair<std::string, std::string>;  // tenant id, request id

class StoreImpl {
 public:
  mutable std::shared_mutex mu;
  std::unique_ptr<internal::Sink> sink;  // guarded by mu
  journal::Store* journal = nullptr;
  std::string bundle_id;
  const Approvals* approvals = nullptr;
  const approval::PolicyLookup* policies = nullptr;
  WorkReader* work = nullptr;
  int max_standing_days = kDefaultMaxStandingDays;
  base::Duration max_break_glass_ttl = kDefaultMaxBreakGlassTTL;
  const base::Clock* clock = nullptr;  // never null once built: the system clock by default
  // Every request once, in the order of its first line; the indexes point
  // into it (a deque keeps its elements in place as it grows).
  std::deque<Request> order;                   // guarded by mu
  std::map<RequestKey, Request*> by_id;        // guarded by mu
  std::map<RequestKey, Request*> by_approval;  // guarded by mu; (tenant, approval id)
  // Each request under every actor it covers (Request::CoversActor), in the
  // order of its first line; a request's roster never changes.
  std::map<RequestKey, std::vector<Request*>> by_actor;  // guarded by mu; (tenant, actor id)
  uint64_t seq = 0;                                      // guarded by mu
  std::string head;                                      // guarded by mu

  base::Time Now() const;
  // The instant a change made at `at` is recorded at: `at` in UTC, or now
  // when `at` is zero.
  base::Time AtOrNow(base::Time at) const;

  // With mu held: the stored request, or null.
  Request* Find(std::string_view tenant, std::string_view request_id) const;
  // With mu held: the tenant's requests that cover `actor` (trimmed), in
  // register order.
  std::span<Request* const> Covering(std::string_view tenant, std::string_view actor) const;

  // With mu held for writing: seals `r` as the next line and hands it to the
  // sink; seq and head advance on success, the indexes are untouched.
  [[nodiscard]] base::Result<void> Persist(const Request& r);
  // With mu held for writing: puts a copy of `r` into the indexes.
  void Apply(const Request& r);

  // With mu held for writing: seals the evidence of a transition into the
  // journal; a repeat of the same evidence is accepted. Refusals wrap
  // ErrUnrecorded().
  [[nodiscard]] base::Result<void> RecordEvidence(const internal::Evidence& ev, const Request& r);

  // With mu held for writing, the one path every transition after Create
  // writes through: `next` must pass Validate and be a valid successor of the
  // stored version (so the register opens again), then its evidence (when
  // given) is sealed, the line persisted and the indexes updated. Refusals:
  // ErrNotFound, ErrInvalid (validation, and "%w: %v" around the successor
  // rule's message), the readiness, evidence and append errors.
  [[nodiscard]] base::Result<Request> Commit(const Request& next,
                                             const std::optional<internal::Evidence>& ev);

  // With mu held: the shape bounds a request is held to when raised.
  [[nodiscard]] base::Result<void> CheckShapeBounds(const Request& r);
  // With mu held: the work tie.
  [[nodiscard]] base::Result<internal::WorkBound> WorkBoundOf(std::string_view tenant,
                                                              std::string_view work_id);
  internal::WorkClamp ClampToWork(const Request& r);
  // With mu held for writing: the request approval `approval_id` governs, or
  // null; a request found through its intent is indexed under the approval.
  Request* RequestForApproval(std::string_view tenant, std::string_view approval_id);
  // With mu held for writing: moves the stored `r` by one decision.
  [[nodiscard]] base::Result<void> DecideLocked(const Request& r, bool granted, std::string_view by,
                                                std::string_view reason, const GrantOverride& grant,
                                                base::Time at);
  // With mu held for writing: moves the stored, pending `r` to returned.
  [[nodiscard]] base::Result<void> ReturnLocked(const Request& r, std::string_view by,
                                                std::string_view reason, base::Time at);
  // With mu held: whether the approvals of `r`'s intent meet its governing
  // policy at `now`; a non-empty `in_flight` counts the request's own
  // approval as granted by that person.
  bool QuorumSatisfied(const Request& r, base::Time now, std::string_view in_flight) const;
  // With mu held for writing: moves a pending `r` to expired at `at`.
  [[nodiscard]] base::Result<void> LapseLocked(const Request& r, base::Time at,
                                               std::string_view reason);
  // With mu held for writing: moves a pending `r` by one decided approval.
  [[nodiscard]] base::Result<void> ApplyApprovalLocked(const Request& r, const types::Approval& a,
                                                       bool granted);
  // With mu held: what the catch-up of a pending `r` would apply.
  internal::CatchUp CatchUpOf(const Request& r) const;
  // With mu held for writing: catches a pending `r` up with its approvals. A
  // grant this store cannot judge (ErrNoWorkReader) leaves `r` as it stands,
  // with no error and nothing sealed.
  [[nodiscard]] base::Result<void> ReconcileLocked(const Request& r);
  // With mu held for writing: the entitlements through `covering`, the
  // tenant's requests that cover one actor, in register order, its pending
  // ones caught up first; each names the actor as `asked`, as its caller
  // gave it.
  [[nodiscard]] base::Result<std::vector<Entitlement>> EntitlementsLocked(
      std::span<Request* const> covering, std::string_view asked, base::Time now);
  // With mu held: the approvals of `r`'s intent, when the reader lists them.
  std::optional<std::vector<types::Approval>> IntentApprovals(const Request& r) const;

  // With mu held: the governing approval test of Create.
  [[nodiscard]] base::Result<void> CheckApproval(const Request& r) const;
};

}  // namespace tevu::access

#endif  // TEVU_INTERNAL_ACCESS_INTERNAL_H_
