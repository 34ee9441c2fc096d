// The `grant` command family: a person's acts on access requests from the
// command line (request, approve, deny, return, escalate, review, revoke,
// list) and what its actions share: shape resolution, the just-in-time
// ceiling and the ways an action opens the access register and the stores
// around it. What every person act shares, the grant's included, is in
// person_act.h.
//
//   Result<GrantRequestShape> s = ResolveGrantShape("standing", "", 30, {}, 365, 15min);
//   Result<std::unique_ptr<AccessOwningJournal>> st =
//       OpenAccessForGrant(access_dir, journal_dir, bundle, &approvals, nullptr, clock, io);
//
// Every action opens its stores after its inputs are checked and closes them
// in the reverse order before it returns; no state outlives a command. Every
// store goes through io.fs, and every instant not fixed by --now is io.clock's.
#ifndef TEVU_INTERNAL_TEVUCTL_GRANT_GRANT_H_
#define TEVU_INTERNAL_TEVUCTL_GRANT_GRANT_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/capability/registry.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/person_act.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/manager.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::grant {

// Inside the family, capability:: names the package whose registry a request
// is held to, not the capability family.
namespace capability = ::tevu::capability;

// The family entry: the action word first, then that action's flags.
int CmdGrant(std::span<const std::string> args, Io& io);

// The actions, each with the arguments after its word.
int CmdGrantRequest(std::span<const std::string> args, Io& io);
int CmdGrantApprove(std::span<const std::string> args, Io& io);
int CmdGrantDeny(std::span<const std::string> args, Io& io);
int CmdGrantReturn(std::span<const std::string> args, Io& io);
int CmdGrantEscalate(std::span<const std::string> args, Io& io);
int CmdGrantReview(std::span<const std::string> args, Io& io);
int CmdGrantRevoke(std::span<const std::string> args, Io& io);
int CmdGrantList(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole.
std::string_view GrantUsageText();

// Bounds a request's shape is resolved under.
inline constexpr int kGrantMaxStandingDays = 365;
inline constexpr base::Duration kGrantMaxBreakGlassTTL =
    base::Duration::FromNanos(15 * 60 * int64_t{1000000000});
// The life of the approval a request raises, and of any further approval a
// quorum still needs.
inline constexpr base::Duration kGrantApprovalTTL =
    base::Duration::FromNanos(24 * 3600 * int64_t{1000000000});

// A request's resolved duration shape.
struct GrantRequestShape {
  types::AccessDuration shape;
  base::Duration ttl;         // zero for standing
  base::Duration review_ttl;  // standing only
  access::Window window;      // scheduled_window only
};

// A blank text is zero; otherwise a duration text ("2h30m"), never negative.
[[nodiscard]] base::Result<base::Duration> ParseGrantTTL(std::string_view raw);
// The standing review window for `review_days` (0: the default of 90 days,
// capped at the maximum) under a maximum of `max_standing_days`.
[[nodiscard]] base::Result<base::Duration> StandingReviewWindow(int64_t review_days,
                                                                int max_standing_days);
// The per-shape rules over a parsed shape and ttl.
[[nodiscard]] base::Result<GrantRequestShape> ShapeFromDuration(
    const types::AccessDuration& shape, base::Duration ttl, int64_t review_days,
    const access::Window& window, int max_standing_days, base::Duration max_break_glass_ttl);
// The whole resolution from the flag texts, stopping at the first refusal:
// the shape word, the ttl, the shape's rules, then a review horizon or a
// window on a shape that does not read one.
[[nodiscard]] base::Result<GrantRequestShape> ResolveGrantShape(
    std::string_view duration, std::string_view ttl_raw, int64_t review_days,
    const access::Window& window, int max_standing_days, base::Duration max_break_glass_ttl);

// What just-in-time access could grant on demand for a capability (all its
// effective actions, tier R4, no budget cap) and the registration read.
struct GrantCeiling {
  access::JITCeiling ceiling;
  types::Capability capability;
};
// The version `pin` of `capability_id` (the latest unretired one when the
// pin is empty).
[[nodiscard]] base::Result<GrantCeiling> GrantJITCeiling(const capability::Registry& registry,
                                                         std::string_view capability_id,
                                                         std::string_view pin);

// The deciding set sealed onto the approval raised for `actor_id`: empty and
// legacy without a register, which is read through io.fs.
[[nodiscard]] base::Result<std::pair<types::ManagerSet, types::ManagerSource>>
GrantRequesterManagers(std::string_view identity_path, std::string_view tenant,
                       std::string_view actor_id, const Io& io);

// The work register opened for a work-bound grant, with the view the access
// register reads it through.
class GrantWork {
 public:
  explicit GrantWork(std::unique_ptr<work::WorkStore> store);
  access::WorkReader* reader() { return &reader_; }
  [[nodiscard]] base::Result<void> Close();

 private:
  std::unique_ptr<work::WorkStore> store_;
  access::StoreWorkReader reader_;
};
// The work register in `dir`, which must exist, opened through io.fs with
// io.clock.
[[nodiscard]] base::Result<std::unique_ptr<GrantWork>> OpenGrantWork(std::string_view dir,
                                                                     const Io& io);

// The approval register opened for an action through io.fs, resolving the
// approval policies of OutsideOf(io): `lookup` (may be null) identifies
// approvers, `clock` stamps every change; both must outlive it.
[[nodiscard]] base::Result<std::unique_ptr<approval::FileStore>> OpenGrantApprovals(
    std::string_view dir, const approval::ActorLookup* lookup, const base::Clock& clock,
    const Io& io);

// The access register together with the journal it seals its transitions
// into, closed together: the register first, then the journal.
class AccessOwningJournal {
 public:
  AccessOwningJournal(std::unique_ptr<journal::JournalStore> journal,
                      std::unique_ptr<access::AccessStore> store);
  ~AccessOwningJournal();
  access::AccessStore& store() { return *store_; }
  access::AccessStore* operator->() { return store_.get(); }
  // The register's close error when there is one, else the journal's; the
  // journal is closed either way. A second Close does nothing.
  [[nodiscard]] base::Result<void> Close();

 private:
  std::unique_ptr<journal::JournalStore> journal_;
  std::unique_ptr<access::AccessStore> store_;
  bool closed_ = false;
};

// The register for an action that changes it, sealing into the journal
// directory `journal_dir` opened for writing, both through io.fs; the
// register resolves the approval policies of OutsideOf(io) and stamps its
// changes with `clock`. `approvals` and `work` may be null; they and `clock`
// must outlive the result. A failed register open closes the journal again,
// so no lock is left held.
[[nodiscard]] base::Result<std::unique_ptr<AccessOwningJournal>> OpenAccessForGrant(
    std::string_view access_dir, std::string_view journal_dir, std::string_view bundle_id,
    const access::Approvals* approvals, access::WorkReader* work, const base::Clock& clock,
    const Io& io);
// For an action on a request an earlier action stored: 0 when every store
// directory in `dirs` (flag name and directory) exists; otherwise "FLAG: WHAT
// DIR does not exist" (or the stat refusal) is printed after `prefix`, with
// why nothing was opened, and 2 is returned. It looks through io.fs and
// creates nothing, so a mistyped name never becomes an empty store that a
// reconciliation would then read as the real one.
int RefuseMissingGrantStores(std::span<const std::pair<std::string_view, std::string_view>> dirs,
                             std::string_view prefix, Io& io);

// Puts right what a stopped writer sealed for `tenant` without storing it,
// before an action acts: retracts each unstored creation
// (AccessStore::RetractUnstoredCreations, which needs the approval register
// wired) and completes each unstored revocation
// (AccessStore::CompleteUnstoredRevocations), saying so on standard error
// after `prefix`: 0, or 2 after the failure. A creation sealed against
// another register, or against this one at more lines than it holds (one
// restored from a backup), is left as sealed and named on standard error
// with --access and `access_dir`; it refuses nothing. A recorded grant of a
// work-bound request that a register opened without the work register
// leaves as it stands (AccessStore::DecisionsAwaitingWork) is named, with
// --work-store as what completes it; it blocks nothing. With the work
// register wired, every such grant is completed instead
// (AccessStore::CompleteDecisionsAwaitingWork) and named, but for the
// request `acting_on`, the one the action itself decides, whose completion
// its own output answers.
int SettleUnstoredGrantActs(AccessOwningJournal& store, std::string_view access_dir,
                            std::string_view tenant, std::string_view prefix, Io& io,
                            std::string_view acting_on = {});
// Why an action cannot reach request `request_id`, which the register in
// `access_dir` holds no line of while the journal holds its creation
// (`unheld`, not kNone): standing, it names `grant deny`, which ends it;
// ended, it says so.
std::string UnheldRequestText(std::string_view request_id, std::string_view access_dir,
                              access::Unheld unheld);

// The register for an action that only reads: its evidence sink is an
// in-memory journal that refuses every seal, so nothing reaches a journal on
// disk. It takes no lock and writes nothing: a head that lags its lines is
// left for the next writer to bring forward. It reads through io.fs.
[[nodiscard]] base::Result<std::unique_ptr<AccessOwningJournal>> OpenReadOnlyAccess(
    std::string_view access_dir, std::string_view bundle_id, const Io& io);

// The approval a person acts on for request `r`: the one the request names
// while it is pending, else the newest pending approval raised for the
// request's intent after it (the next one a quorum needs), else the named one
// (whose decision the approval register then refuses).
std::string GrantLiveApproval(const approval::Store& approvals, const access::Request& r);

// Rendering of one access request.
//
// The text block every action prints; `now` is the instant the review line is
// evaluated at (in the actions, the current time of io.clock, whatever --now
// recorded).
void RenderGrantRequest(std::ostream& out, const access::Request& r, base::Time now);
// "not set", or the expiry in UTC RFC 3339.
std::string GrantExpiryText(const access::Request& r);
// "reviewed by ...", "due by ..."/"overdue since ..." or "not reviewed".
std::string GrantReviewText(const access::Request& r, base::Time now);
// "OPEN (a person must close it)", "closed by ... at ..." or "none".
std::string GrantObligationText(const access::Request& r);
// The deciders joined by ", ", or "nobody yet".
std::string GrantGrantedBy(const access::Request& r);
// The JSON object of the request, its state evaluated at `now`.
base::json::Value GrantRequestJSON(const access::Request& r, base::Time now);
// Writes `doc` indented on standard output; 0, or 2 after writing `prefix`
// (such as "tevuctl grant list:") and the failure to standard error.
int WriteGrantJSON(Io& io, const base::json::Value& doc, std::string_view prefix);

// An instant as the actions print it: UTC RFC 3339 without a fraction.
std::string GrantTimeText(base::Time t);

}  // namespace tevu::tevuctl::grant

#endif  // TEVU_INTERNAL_TEVUCTL_GRANT_GRANT_H_
