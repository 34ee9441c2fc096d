// The access-request register: every access request an agent (or a person
// acting for one) has raised, every version of it, all tenants together, in
// one directory of hash-chained lines re-verified on every open.
//
//   auto st = access::NewFileStore({.dir = dir, .approvals = &approvals,
//                                   .journal = journal.get(), .bundle_id = "bundle-1"});
//   if (!st) return st.error();  // Is(err, ErrIntegrity()) for a damaged register
//   req.approval_id = raised.approval_id;  // raised with ShownDigest(req) as payload hash
//   Result<Request> r = (*st)->Create(req);
//   (*st)->Close();
//
// Files inside the register directory:
//   "access.jsonl"       one line per version of a request, in sequence order:
//                        {"Sequence":N,"Request":{...},"Hash":"<64 hex>"},
//                        Hash = hash::Chain(previous line's Hash, CanonicalJSON
//                        of the request);
//   "access.head.json"   {"version":1,"record_count":N,"record_hash":"..."},
//                        the commitment to the first N lines;
//   "store.lock"         empty; its exclusive lock makes a process the writer.
//
// Every transition is sealed into the journal as a governance record before
// its line is written, and every version written must be a valid successor of
// the request's previous version, so the register always opens again. Every
// refusal wraps one sentinel below (or is the journal's or the file system's
// error); callers test the sentinel, never the text. A store is safe for
// concurrent use: writes are serialised under one read-write lock.
#ifndef TEVU_INTERNAL_ACCESS_ACCESS_H_
#define TEVU_INTERNAL_ACCESS_ACCESS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/action.h"
#include "internal/types/approval.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/scope.h"
#include "internal/types/text_enum.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"
#include "internal/types/work.h"

namespace tevu::journal {
class Store;
}
namespace tevu::approval {
class PolicyLookup;
class Store;
}  // namespace tevu::approval
namespace tevu::work {
class Store;
}

namespace tevu::access {

// Sentinels, each a fixed text.
const base::Error& ErrNotFound();          // "access: access request not found"
const base::Error& ErrDuplicate();         // "access: duplicate access request id"
const base::Error& ErrInvalid();           // "access: invalid access request"
const base::Error& ErrIntegrity();         // "access: stored file failed integrity verification"
const base::Error& ErrNotPending();        // "access: access request is not pending"
const base::Error& ErrNotDecided();        // "access: access request has no entitlement to revoke"
const base::Error& ErrUnrecorded();        // "access: the transition could not be recorded in the
                                           // journal"
const base::Error& ErrNotReviewable();     // "access: the access request has no review to record"
const base::Error& ErrAlreadyReviewed();   // "access: the post-hoc review obligation is already
                                           // closed"
const base::Error& ErrUnprovenRegister();  // "access: the register cannot be shown to be the
                                           // one the journal's act was sealed against"
const base::Error& ErrNoWorkReader();      // "access: the work a work-bound request is bound to
                                           // cannot be read by this store"

// Review window, in days, of a standing request that names none.
inline constexpr int kDefaultStandingDays = 90;
// Maximum standing window of a deployment that configures 0.
inline constexpr int kDefaultMaxStandingDays = 365;
// Largest maximum standing window any deployment may configure.
inline constexpr int kMaxStandingDaysCeiling = 365;
// Maximum break-glass ttl of a store configured with 0.
inline constexpr base::Duration kDefaultMaxBreakGlassTTL =
    base::Duration::FromNanos(15 * 60 * int64_t{1000000000});

// The state word of a request version. It may hold a word outside the six,
// so that a line read back keeps what it was given; Validate refuses it.
struct StateNames {
  static constexpr types::TextEnumConstant<StateNames> kPending{"pending"};
  static constexpr types::TextEnumConstant<StateNames> kGranted{"granted"};
  static constexpr types::TextEnumConstant<StateNames> kDenied{"denied"};
  static constexpr types::TextEnumConstant<StateNames> kReturned{"returned"};
  static constexpr types::TextEnumConstant<StateNames> kRevoked{"revoked"};
  static constexpr types::TextEnumConstant<StateNames> kExpired{"expired"};
};
using State = types::TextEnum<StateNames>;

std::string String(const State& s);
// True for exactly the six words.
bool Valid(const State& s);
const base::json::TypeCodec<State>& JsonCodec(const State*);

// The daily window of a scheduled_window grant: a start and an end time of
// day ("HH:MM") read in a named IANA time zone. An end earlier than the start
// runs past midnight. Pure; zones are loaded from the system's zone data on
// every call.
struct Window {
  std::string start;
  std::string end;
  std::string timezone;

  // Start, end and time zone all blank.
  bool Empty() const;
  // "09:00-17:00 Europe/Berlin"; "Europe/Berlin" for a window with only a
  // zone; "" for an empty one.
  std::string Text() const;
  // Whether the window can be stored; plain messages (no sentinel).
  [[nodiscard]] base::Result<void> Validate() const;
  // Whether the instant falls inside the window by the zone's wall clock: the
  // start minute is inside, the end minute is not. A window that cannot be
  // read contains nothing.
  bool Contains(base::Time now) const;

  friend bool operator==(const Window&, const Window&) = default;
};
const base::json::RecordCodec<Window>& JsonCodec(const Window*);

// One version of one access request.
struct Request {
  std::string request_id;
  std::string tenant_id;
  std::string actor_id;
  std::string capability;
  base::List<types::Action> actions;
  std::string resource_id;
  types::DataClassification data_class = types::DataClassification::kPublic;
  types::RiskTier tier = types::RiskTier::kR0;
  double budget_usd = 0;
  double granted_budget_usd = 0;
  base::Duration ttl;
  base::Duration granted_ttl;
  types::AccessDuration duration;  // empty reads as just_in_time
  base::Duration review_ttl;
  base::Duration granted_review_ttl;
  Window window;
  std::string work_id;
  std::string justification;
  std::string surface_resource_id;
  std::string team_id;
  base::List<std::string> team_members;
  State state;
  std::string approval_id;
  base::List<std::string> decided_by;
  base::Time decided_at;
  base::Time expires_at;
  base::Time created_at;
  std::string reason;
  std::string revoked_by;
  base::Time revoked_at;
  bool review_required = false;
  std::string reviewed_by;
  base::Time reviewed_at;
  std::string review_note;

  // The first rule the version breaks, or ok; every refusal wraps
  // ErrInvalid(). The six required ids are refused by key alone
  // ("access: invalid access request: tenant_id is required"), every other
  // rule names the request.
  [[nodiscard]] base::Result<void> Validate() const;

  // The state at `t`: "expired" for a granted request whose expiry is set and
  // not after `t`, else the stored state.
  State StateAt(base::Time t) const;

  // A standing request's expiry (its review date) and true; zero and false
  // for any other request or an unset expiry.
  std::pair<base::Time, bool> ReviewDueAt() const;
  // Whether a granted, unrevoked standing grant is due for review at `now`,
  // `lead` ahead of its expiry (a negative lead counts as 0).
  bool ReviewDue(base::Time now, base::Duration lead) const;
  // A post-hoc review obligation that nobody has closed.
  bool ReviewOpen() const;
  // A review time and a non-blank reviewer are recorded.
  bool Reviewed() const;

  // Whether the request grants anything to `actor_id`: a team request covers
  // exactly its listed members, any other request exactly its actor.
  bool CoversActor(std::string_view actor_id) const;

  friend bool operator==(const Request&, const Request&) = default;
};
const base::json::RecordCodec<Request>& JsonCodec(const Request*);

// "access:" followed by the request id with surrounding blanks removed: the
// intent id of the approvals that govern a request.
std::string IntentIDFor(std::string_view request_id);

// The digest of what an approver is shown, which the raising side stores as
// the approval's payload hash. Covers the identity, the actions, resource,
// data class, tier, budget, ttl, work, justification and team, not the shape,
// the windows or any decision field. Empty when hashing fails.
std::string ShownDigest(const Request& r);

// The just-in-time ceiling a standing request is held under.
struct JITCeiling {
  std::string capability;
  std::vector<types::Action> actions;
  types::RiskTier tier = types::RiskTier::kR4;
  double budget_usd = 0;  // 0: no per-action cap
};

// Ok when the standing request is strictly narrower than the ceiling in its
// verbs, its tier or its budget; refusals wrap ErrInvalid().
[[nodiscard]] base::Result<void> NarrowerThanJIT(const Request& r, const JITCeiling& ceiling);

// What an approver asks to shorten when granting; in memory only. A field of
// 0 or less asks for nothing.
struct GrantOverride {
  base::Duration ttl;
  base::Duration review_ttl;
  double budget_usd = 0;

  // All three are 0 or less (a NaN budget is not empty).
  bool Empty() const;
};

// The bounded maximum standing window of a deployment: 0 becomes 365, 1..365
// pass, a negative value or one above 365 is refused (plain messages).
[[nodiscard]] base::Result<int> BoundMaxStandingDays(int days);
// The review window in days a standing request gets when its caller names
// `requested` days: `requested` when positive, else 90 capped at the maximum
// (0 when the maximum is 0 or less).
int DefaultedStandingDays(int requested, int max_standing_days);

// The approval register as the access store reads it. Called with the access
// store's write lock held: it must not call back into the access store.
class Approvals {
 public:
  virtual ~Approvals() = default;
  [[nodiscard]] virtual base::Result<types::Approval> Get(std::string_view tenant_id,
                                                          std::string_view approval_id) const = 0;
};

// Offered by approval readers that can also list every approval raised for
// one intent. Called with the access store's write lock held.
class IntentLister {
 public:
  virtual ~IntentLister() = default;
  [[nodiscard]] virtual base::Result<std::vector<types::Approval>> ForIntent(
      std::string_view tenant_id, std::string_view intent_id) const = 0;
};

// The work store as the access store reads it, for work-bound requests.
// Called with the access store's write lock held.
class WorkReader {
 public:
  virtual ~WorkReader() = default;
  [[nodiscard]] virtual base::Result<types::Work> Get(std::string_view tenant_id,
                                                      std::string_view work_id) = 0;
};

// Approvals as the approval register answers them.
class RegisterApprovals final : public Approvals, public IntentLister {
 public:
  explicit RegisterApprovals(const approval::Store& store) : store_(store) {}
  base::Result<types::Approval> Get(std::string_view tenant_id,
                                    std::string_view approval_id) const override;
  base::Result<std::vector<types::Approval>> ForIntent(std::string_view tenant_id,
                                                       std::string_view intent_id) const override;

 private:
  const approval::Store& store_;
};

// The id of a request of `tenant_id` whose "created" evidence in `journal`
// names an access register and whose approval `approvals` lists: the proof
// that the tenant's requests are kept in a register that exists, so that a
// register directory that does not exist yet cannot be theirs. Empty when
// there is none. Errors: "access: read the journal of tenant T: cause".
[[nodiscard]] base::Result<std::string> RequestSealedAgainstARegister(journal::Store& journal,
                                                                      const IntentLister& approvals,
                                                                      std::string_view tenant_id);

// Work items as the work store answers them.
class StoreWorkReader final : public WorkReader {
 public:
  explicit StoreWorkReader(work::Store& store) : store_(store) {}
  base::Result<types::Work> Get(std::string_view tenant_id, std::string_view work_id) override;

 private:
  work::Store& store_;
};

// What a store is built from. Every pointer is borrowed and must outlive the
// store.
struct Options {
  std::string dir;                                   // the file store's register directory
  const Approvals* approvals = nullptr;              // may be absent
  const approval::PolicyLookup* policies = nullptr;  // may be absent
  journal::Store* journal = nullptr;                 // required
  std::string bundle_id;                             // required
  WorkReader* work = nullptr;                        // may be absent
  int max_standing_days = 0;                         // 0: 365
  base::Duration max_break_glass_ttl;                // 0: kDefaultMaxBreakGlassTTL
  const base::Clock* clock = nullptr;                // absent: the system clock in UTC
  // The seam that carries every file operation of the file store: its reads,
  // its directory, its lock, its appends and head replacements.
  fsutil::FileSystem* fs = nullptr;  // absent: the real file system
  // Opens the register for reading only: no lock, no repair, every write
  // refused (see NewFileStore).
  bool read_only = false;
};

// The access register.
class Store {
 public:
  virtual ~Store() = default;

  // Enters a new request as pending, bound to its pending approval, whose
  // payload hash must be ShownDigest of the request. The "created" evidence is
  // sealed into the journal before the line is written. Refusals: the sink's
  // readiness, ErrInvalid (validation, shape bounds, the approval),
  // ErrDuplicate (request id or approval id already in the tenant),
  // ErrUnrecorded (the journal refused), the append's error.
  [[nodiscard]] virtual base::Result<Request> Create(Request r) = 0;

  // A copy of the latest version of one request; ErrNotFound.
  [[nodiscard]] virtual base::Result<Request> Get(std::string_view tenant_id,
                                                  std::string_view request_id) const = 0;

  // Whether the register can take a write: the latched uncertain append if
  // there is one, else the directory must still exist and be a directory.
  [[nodiscard]] virtual base::Result<void> Ready() const = 0;

  // Releases the writer lock; a second Close does nothing. A closed store is
  // not used again.
  [[nodiscard]] virtual base::Result<void> Close() = 0;
};

// Lead time ahead of a standing grant's review date at which review queues
// list it.
inline constexpr base::Duration kDefaultReviewLead = base::Duration::kHour * (24 * 7);

// What an actor holds through one granted or revoked request at an instant;
// a view, never stored. The methods are pure.
struct Entitlement {
  std::string tenant_id;
  std::string actor_id;  // as the caller asked
  std::string capability;
  base::List<types::Action> actions;
  std::string resource_id;
  types::DataClassification data_class = types::DataClassification::kPublic;
  types::RiskTier tier = types::RiskTier::kR0;
  double budget_usd = 0;  // the effective cap
  base::Time expires_at;  // cut to the work's deadline for a work-bound grant
  std::string request_id;
  std::string granted_by;
  types::AccessDuration duration;
  base::Duration review_ttl;  // the effective review window
  Window window;
  std::string work_id;  // work-bound grants only
  bool review_required = false;
  std::string reviewed_by;
  base::Time reviewed_at;
  std::string lapsed_reason;  // why a work-bound grant no longer stands
  base::Time revoked_at;
  std::string revoked_by;

  // Unrevoked, unlapsed, inside its window and not yet expired at `now`.
  bool Usable(base::Time now) const;
  // False only for a scheduled grant at a minute outside its window.
  bool InWindow(base::Time now) const;
  // A post-hoc review obligation nobody has closed.
  bool ReviewOpen() const;
  // Why the entitlement does not authorise at `now`; empty exactly when it
  // is usable.
  std::string Lapse(base::Time now) const;
  // The entitlement as the scope the gateway holds for its capability.
  types::Scope Scope() const;
};

// A pending work-bound request whose approvals hold a grant that a store
// without a work reader cannot apply, and the granted approval.
struct WaitingDecision {
  Request request;
  types::Approval approval;
};

// Whether a request the register holds no line of is known to the journal
// the register seals into: kNone (no creation sealed, or the register holds
// it), kStanding (its creation is sealed and nothing ended it) or kEnded.
enum class Unheld { kNone, kStanding, kEnded };

class StoreImpl;

// The store over either sink. Offers the core every transition runs on
// through impl(), for the decision and entitlement operations built on it.
class AccessStore final : public Store {
 public:
  explicit AccessStore(std::unique_ptr<StoreImpl> impl);
  ~AccessStore() override;

  base::Result<Request> Create(Request r) override;
  base::Result<Request> Get(std::string_view tenant_id, std::string_view request_id) const override;
  base::Result<void> Ready() const override;
  base::Result<void> Close() override;

  // Whether the head commitment covers every line this store appended: the
  // error of the last head replacement that failed after its line was
  // durable, until a later append replaces the head. Such a line stands; the
  // next append or writable open brings the head forward.
  [[nodiscard]] base::Result<void> HeadCommitted() const;

  // Moves the request that approval `approval_id` governs after a person's
  // decision on that approval, at `at` (zero: the store's clock). A grant
  // whose quorum is not yet met only records the approver. The flag is false,
  // with no error, when the approval governs no request here. Refusals wrap
  // ErrInvalid (blank inputs, a denial without a reason, an override that
  // lengthens), ErrNotPending or ErrNoWorkReader (a grant of a work-bound
  // request by a store without a work reader: nothing is sealed or stored);
  // evidence and append errors as Commit.
  [[nodiscard]] base::Result<std::pair<Request, bool>> ApplyDecision(
      std::string_view tenant_id, std::string_view approval_id, bool granted, std::string_view by,
      std::string_view reason, base::Time at);
  [[nodiscard]] base::Result<std::pair<Request, bool>> ApplyDecisionGrant(
      std::string_view tenant_id, std::string_view approval_id, bool granted, std::string_view by,
      std::string_view reason, base::Time at, const GrantOverride& grant);
  // Marks the governed request returned for revision; a returned request is
  // answered unchanged, any other decided one refused with ErrNotPending.
  [[nodiscard]] base::Result<std::pair<Request, bool>> ApplyReturn(std::string_view tenant_id,
                                                                   std::string_view approval_id,
                                                                   std::string_view by,
                                                                   std::string_view reason,
                                                                   base::Time at);

  // Puts right a request of the tenant whose "created" evidence is sealed in
  // the journal while its line never reached the register: a writer stopped
  // between the two. The evidence does not hold the whole request (its
  // justification, shape, windows and roster are not sealed), so the request
  // cannot be stored from it; in its place one record is sealed that says the
  // request was never created (event "aborted", allowed false), and a later
  // call finds it and seals nothing again. Only evidence whose request the
  // wired approval reader lists an approval for is this register's; without
  // an approval reader that lists approvals nothing is done. The evidence
  // names the register it was sealed against (its store id and the lines it
  // held then, in the intent's correlation id): a retraction is sealed only
  // when this register is that one and holds at least those lines, so the
  // line would be here had it been written. Evidence sealed before registers
  // took ids names none and is left as it is: no register can be shown to
  // be its own. Evidence whose request has its approval here but that names
  // another register, or this one at more lines than it holds (restored from
  // before them), is not this register's to judge: it is left as sealed,
  // and an error wrapping ErrUnprovenRegister naming it is added to
  // `unproven` when given; the others are settled all the same. Answers the
  // request ids retracted by this call. Refusals: the sink's readiness (a
  // read-only store), the journal's snapshot, ErrUnrecorded (the journal
  // refused the retraction; the ones before it stay sealed).
  [[nodiscard]] base::Result<std::vector<std::string>> RetractUnstoredCreations(
      std::string_view tenant_id, std::vector<base::Error>* unproven = nullptr);

  // Whether request `request_id` of the tenant, which this register holds no
  // line of, has its creation sealed in the journal: a request of a register
  // put back from before its line (or of another register), which
  // RetractUnstoredCreations leaves as sealed and no decision can reach.
  // Reads only.
  [[nodiscard]] base::Result<Unheld> UnheldRequest(std::string_view tenant_id,
                                                   std::string_view request_id) const;
  // Ends such a request, by `by` for `reason`, once its approval `approval`
  // is decided: seals one record (event "aborted", allowed false, naming
  // the approval and its state) that says no register takes the request,
  // which RetractUnstoredCreations then finds settled. False, with nothing sealed, when it was
  // ended already. Refusals: ErrNotFound for a request that is not kStanding or kEnded, ErrInvalid
  // for a blank `by`, the sink's readiness, ErrUnrecorded.
  [[nodiscard]] base::Result<bool> EndUnheldRequest(std::string_view tenant_id,
                                                    std::string_view request_id,
                                                    const types::Approval& approval,
                                                    std::string_view by, std::string_view reason,
                                                    base::Time at);

  // Completes a revocation of the tenant whose "revoked" evidence is sealed
  // while the register still holds the request granted or pending: the
  // evidence names who revoked it and when, which is the whole change but for
  // the revocation's reason, stored empty. Answers the request ids completed
  // by this call; a later call finds them revoked and does nothing.
  // Refusals: the sink's readiness, the journal's snapshot, Commit's.
  [[nodiscard]] base::Result<std::vector<std::string>> CompleteUnstoredRevocations(
      std::string_view tenant_id);

  // Catches every pending request of the actor up with its approvals, then
  // answers the actor's granted and revoked requests as entitlements, later
  // expiry first (ties by request id).
  [[nodiscard]] base::Result<std::vector<Entitlement>> Entitlements(std::string_view tenant_id,
                                                                    std::string_view actor_id,
                                                                    base::Time now);
  // What Entitlements answers for each of `actor_ids`, one list per id in
  // their order, with each actor's pending requests caught up in that order,
  // under one hold of the store. Stops at the first refusal, as the calls
  // one by one would. The store keeps its requests indexed by the actors
  // they cover, so each answer costs what the actor's own requests cost,
  // never a walk of the register.
  [[nodiscard]] base::Result<std::vector<std::vector<Entitlement>>> EntitlementsOfEach(
      std::string_view tenant_id, std::span<const std::string> actor_ids, base::Time now);
  // The tenant's pending work-bound requests, oldest first, whose approvals
  // hold a grant this store leaves as it stands: without a work reader a
  // work-bound grant is neither issued nor lapsed by any decision or
  // catch-up, so the decision stays on the approval record until a store
  // that reads the work applies it. None when a work reader is wired. Reads
  // only. Refusals: ErrInvalid for a blank tenant.
  [[nodiscard]] base::Result<std::vector<WaitingDecision>> DecisionsAwaitingWork(
      std::string_view tenant_id) const;
  // With a work reader wired, completes every request DecisionsAwaitingWork
  // names for a store without one: each is issued, or lapsed when its work
  // ended, from its approvals, as its own read would. Answers the requests
  // completed, as they now stand, oldest first; none without a work reader.
  // Refusals: ErrInvalid for a blank tenant, the sink's readiness, Commit's.
  [[nodiscard]] base::Result<std::vector<Request>> CompleteDecisionsAwaitingWork(
      std::string_view tenant_id);
  // Catches every pending request of the tenant up with its approvals;
  // answers how many left pending, also beside the error that stopped it.
  std::pair<int64_t, base::Result<void>> Reconcile(std::string_view tenant_id);
  // Records a review: re-attests a live standing grant (its expiry moves to
  // `at` plus its review window) or closes a break-glass obligation.
  // Refusals wrap ErrInvalid, ErrNotFound, ErrNotReviewable or
  // ErrAlreadyReviewed.
  [[nodiscard]] base::Result<Request> Review(std::string_view tenant_id,
                                             std::string_view request_id, std::string_view by,
                                             std::string_view note, base::Time at);
  // Granted or pending requests due for review at `now`, `lead` ahead, by
  // expiry (ties by request id).
  [[nodiscard]] base::Result<std::vector<Request>> ReviewDue(std::string_view tenant_id,
                                                             base::Time now, base::Duration lead);
  // Every request whose post-hoc review obligation is still open, newest
  // decision first (ties by request id).
  [[nodiscard]] base::Result<std::vector<Request>> OpenObligations(std::string_view tenant_id);
  // Ends a granted or pending request's authority at `at` (zero: the store's
  // clock). The callers check who may revoke; the store only requires a
  // named principal. A revoked request is answered unchanged; a denied,
  // returned or expired one is refused with ErrNotDecided.
  [[nodiscard]] base::Result<Request> Revoke(std::string_view tenant_id,
                                             std::string_view request_id, std::string_view by,
                                             std::string_view reason, base::Time at);
  // The tenant's pending requests, oldest first, and all its requests,
  // newest first (ties by request id); neither reconciles.
  [[nodiscard]] base::Result<std::vector<Request>> Pending(std::string_view tenant_id) const;
  [[nodiscard]] base::Result<std::vector<Request>> Requests(std::string_view tenant_id) const;

  StoreImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<StoreImpl> impl_;
};

// Opens the register in options.dir (created with mode 0700 when missing) as
// its only writer: every line is re-verified (sequence, chain, validation,
// history rules) and a lagging or missing head is repaired. A torn final line (or, beyond a
// head, a whole one that does not decode) that no head commits to was never acknowledged; it
// is kept in a side file ("access.jsonl.torn-<offset>-<digest>") and cut off. A damaged
// register fails with an error wrapping ErrIntegrity(); a failed open holds no lock.
//
// With options.read_only the directory must exist ("access: open access
// directory: cause", "access: DIR is not a directory"); the open takes no
// lock and writes nothing: a head that lags or is missing is checked and
// left for the next writer, a torn final line no head commits to is left in
// place and not served, and every write is refused ("access: store DIR was
// opened read-only").
[[nodiscard]] base::Result<std::unique_ptr<AccessStore>> NewFileStore(const Options& options);
// A store that keeps nothing: it numbers and hashes its lines and drops them.
[[nodiscard]] base::Result<std::unique_ptr<AccessStore>> NewMemStore(const Options& options);

// One verified line of the register, the access request it holds, as store
// migration sees it.
struct StoredRequest {
  std::string tenant_id;
  std::string request_id;
  std::string state;
  uint64_t sequence = 0;
  std::string hash;
  std::string payload;  // the line's bytes without the newline

  friend bool operator==(const StoredRequest&, const StoredRequest&) = default;
};

// Reads and verifies every line of "access.jsonl" in `dir` without the lock
// and returns those of `tenant_id` (all when empty) in file order. Each line
// must also be stored in its canonical encoding, and the lines must hold what
// the head commitment commits to, as an open checks it: a register cut at its
// tail, a rewritten committed line or an inconsistent head is refused
// (ErrIntegrity()); a missing head, or one lagging a valid chain, is accepted
// and, unlike an open, not rewritten. Nothing is written.
[[nodiscard]] base::Result<std::vector<StoredRequest>> ReadStored(std::string_view dir,
                                                                  std::string_view tenant_id);
// The same read with every file operation through `fs`.
[[nodiscard]] base::Result<std::vector<StoredRequest>> ReadStored(std::string_view dir,
                                                                  std::string_view tenant_id,
                                                                  fsutil::FileSystem& fs);
// The distinct tenant ids of the register, sorted bytewise.
[[nodiscard]] base::Result<std::vector<std::string>> StoredTenants(std::string_view dir);

}  // namespace tevu::access

#endif  // TEVU_INTERNAL_ACCESS_ACCESS_H_
