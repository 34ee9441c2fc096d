// Decisions on access requests: a person's grant, denial or return moves the
// request its approval governs, under the quorum of the governing policy.
#include <algorithm>
#include <mutex>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/approval/approval.h"
#include "internal/approval/quorum.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using types::AccessDuration;
using types::Approval;
using types::ApprovalState;

namespace internal {

// Trims before cutting, so surrounding blanks never use up the 1024 bytes: a text of 1030 bytes
// that starts with ten blanks keeps its other 1020 whole.
std::string Bounded(std::string_view s) {
  std::string out(base::text::TrimSpace(s));
  if (out.size() > 1024) out.resize(1024);
  return out;
}

}  // namespace internal

namespace {

// `by` trimmed, appended unless blank or already listed.
base::List<std::string> UniqueAppend(base::List<std::string> list, std::string_view by) {
  // Only the new name is trimmed; entries already in the list are compared as they stand.
  // DecideLocked compares the list's size before and after this call to learn whether a decision
  // brought in a new person, so a blank or repeated name must leave the size alone.
  std::string who(base::text::TrimSpace(by));
  if (who.empty() || std::find(list.begin(), list.end(), who) != list.end()) return list;
  list.push_back(std::move(who));
  return list;
}

std::string Joined(const base::List<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The approvers of every granted approval in decision order (ties by
// approval id), or the trimmed `by` alone when none is named.
base::List<std::string> GrantedApprovers(std::vector<Approval> list, std::string_view by) {
  // The list was taken by value, so sorting it leaves the caller's copy as it was. Approvals
  // decided by p1 at 10:00 and p2 at 10:01 come out as p1, p2 whatever order the register listed
  // them in.
  std::stable_sort(list.begin(), list.end(), [](const Approval& a, const Approval& b) {
    if (a.decided_at != b.decided_at) return a.decided_at.Before(b.decided_at);
    return a.approval_id < b.approval_id;
  });
  base::List<std::string> out;
  for (const Approval& a : list) {
    // Pending and rejected approvals name nobody here, and a person who granted two approvals of
    // the same request is listed once, at the earlier one.
    if (a.state == ApprovalState::kGranted) out = UniqueAppend(std::move(out), a.approver);
  }
  if (out.empty()) out = UniqueAppend(base::List<std::string>(), by);
  return out;
}

// The evidence event, note and allowance of a decided version.
internal::Evidence DecisionNote(const Request& next, bool granted, base::Time at) {
  // A refusal is noted with the allowance false. Everything below this return describes a grant,
  // whose expiry and shape are only set on a granted version.
  if (!granted) {
    return {"denied", at,
            Sprintf("access request %s: entered %s by %s", next.request_id, String(next.state),
                    Joined(next.decided_by)),
            false};
  }
  // The shape is read from the version about to be stored, after the narrowing went in. At most
  // one of the branches below adds a clause saying what bounds or ends this kind of grant.
  AccessDuration shape = internal::ShapeOf(next);
  std::string note = Sprintf(
      "access request %s granted by %s as a %s grant for capability %q; the entitlement expires "
      "at %s",
      next.request_id, Joined(next.decided_by), types::String(shape), next.capability,
      internal::MessageTime(next.expires_at));
  if (shape == AccessDuration::kStanding) {
    // A granted review window above zero means the approver set one; at zero nothing is said of
    // it, because the window the agent asked for stands.
    if (next.granted_review_ttl.Nanoseconds() > 0) {
      note += Sprintf("; the agent asked for %s and the approver granted %s", next.review_ttl,
                      next.granted_review_ttl);
    }
    note +=
        "; it must be re-attested at that review date, and a review taken while it is live "
        "extends it by one more bounded window";
  } else if (shape == AccessDuration::kWorkBound) {
    note += Sprintf("; it ends with work %s", next.work_id);
  } else if (shape == AccessDuration::kBreakGlass) {
    note +=
        "; BREAK-GLASS: a MANDATORY post-hoc review obligation is now OPEN and stays open until "
        "a person closes it";
  } else if (shape == AccessDuration::kScheduledWindow) {
    note += Sprintf("; it is honoured only inside %s", next.window.Text());
  } else if (next.granted_ttl.Nanoseconds() > 0) {
    note +=
        Sprintf("; the agent asked for %s and the approver granted %s", next.ttl, next.granted_ttl);
  }
  // A budget can be narrowed whatever the shape, so this clause stands outside the chain above.
  // With 50 asked and 20 granted it reads "a budget of 50.00 and the approver granted 20.00".
  if (next.granted_budget_usd > 0) {
    note += Sprintf("; the agent asked for a budget of %.2f and the approver granted %.2f",
                    next.budget_usd, next.granted_budget_usd);
  }
  return {"granted", at, note, true};
}

bool AllZero(const types::ApprovalPolicy& p) { return p == types::ApprovalPolicy{}; }

// Why `what` cannot move `r`, which is not pending. A revoked request names
// its revocation: one revoked while pending was never decided, and no
// decision or catch-up ever grants it.
base::Error NotPending(const Request& r, std::string_view what) {
  if (r.state == State::kRevoked) {
    return Errorf("%w: request %s was revoked by %s at %s, so it can take no decision",
                  ErrNotPending(), r.request_id, r.revoked_by, internal::MessageTime(r.revoked_at));
  }
  return Errorf("%w: request %s is %s and was decided at %s, so %s cannot rewrite it",
                ErrNotPending(), r.request_id, String(r.state), internal::MessageTime(r.decided_at),
                what);
}

}  // namespace

std::optional<std::vector<Approval>> StoreImpl::IntentApprovals(const Request& r) const {
  // Listing by intent is an optional ability of the approvals reader. The cast also gives null
  // when there is no reader at all. Callers must tell nullopt, which means the list could not be
  // had, from an empty list, which means there are no approvals.
  const auto* lister = dynamic_cast<const IntentLister*>(approvals);
  if (lister == nullptr) return std::nullopt;
  Result<std::vector<Approval>> list = lister->ForIntent(r.tenant_id, IntentIDFor(r.request_id));
  if (!list) return std::nullopt;
  return *std::move(list);
}

// Tries the index first, then follows the approval's intent back to its request. The second path
// is how a later approval of a quorum, whose id is not the request's own approval_id, still
// reaches the request. It may add to by_approval, so it needs the lock its callers hold.
Request* StoreImpl::RequestForApproval(std::string_view tenant, std::string_view approval_id) {
  auto it = by_approval.find(RequestKey(tenant, approval_id));
  if (it != by_approval.end()) return it->second;
  if (approvals == nullptr) return nullptr;
  Result<Approval> a = approvals->Get(tenant, approval_id);
  if (!a || internal::Blank(a->intent_id)) return nullptr;
  for (Request& r : order) {
    if (r.tenant_id != tenant) continue;
    // The intent id is built from each request and compared whole, so an approval raised for
    // something else, such as "deploy:42", matches no request and ends in null.
    if (IntentIDFor(r.request_id) == a->intent_id) {
      // `order` holds each request's latest version in place.
      Request* stored = Find(r.tenant_id, r.request_id);
      by_approval.emplace(RequestKey(tenant, approval_id), stored);
      return stored;
    }
  }
  return nullptr;
}

// Gathers the approvals that count, resolves the policy they are counted under, lets the decision
// in hand count as a grant, and leaves the verdict to CountWithManagers. False makes DecideLocked
// record the approver and keep the request pending.
bool StoreImpl::QuorumSatisfied(const Request& r, base::Time now,
                                std::string_view in_flight) const {
  if (approvals == nullptr) return false;
  std::optional<std::vector<Approval>> listed = IntentApprovals(r);
  std::string policy_id;
  types::ManagerSet managers;
  // The request's own approval is the first source for the policy and the sealed managers; the
  // first listed approval stands in only when that one cannot be read.
  if (Result<Approval> own = approvals->Get(r.tenant_id, r.approval_id); own) {
    policy_id = own->approval_policy_id;
    managers = own->requester_managers;
  } else if (listed && !listed->empty()) {
    policy_id = listed->front().approval_policy_id;
    managers = listed->front().requester_managers;
  }
  std::vector<Approval> counted;
  if (listed) {
    counted = *std::move(listed);
  } else if (Result<Approval> own = approvals->Get(r.tenant_id, r.approval_id); own) {
    // With no listing, the request's own approval is the only one that can be counted.
    counted.push_back(*std::move(own));
  } else {
    return false;
  }
  types::ApprovalPolicy policy;
  bool resolved = false;
  if (policies != nullptr) {
    // An id the lookup does not know leaves `resolved` false, as does having no lookup, and both
    // then meet the empty-id test below.
    auto [p, found] = policies->PolicyByID(policy_id);
    if (found) policy = p, resolved = true;
  }
  if (!resolved) {
    // Only the deployment default resolves without a lookup that knows the
    // id; an unknown policy never completes a quorum.
    if (!policy_id.empty()) return false;
    policy = types::DefaultApprovalPolicy();
  }
  // The approval being decided may not yet read as a live grant, so the request's own approval is
  // adjusted or added first. `counted` is a local copy: nothing here is written back to the
  // register.
  if (!in_flight.empty()) {
    base::Time live = now.Add(base::Duration::kHour);
    auto own = std::find_if(counted.begin(), counted.end(),
                            [&](const Approval& a) { return a.approval_id == r.approval_id; });
    if (own == counted.end()) {
      Approval a;
      a.approval_id = r.approval_id;
      a.tenant_id = r.tenant_id;
      a.intent_id = IntentIDFor(r.request_id);
      a.approver = std::string(in_flight);
      a.state = ApprovalState::kGranted;
      a.decided_at = now;
      a.expires_at = live;
      counted.push_back(std::move(a));
    } else {
      if (own->state != ApprovalState::kGranted) {
        own->state = ApprovalState::kGranted;
        // An approver already on the record is kept; the one deciding now fills only a blank.
        if (internal::Blank(own->approver)) own->approver = std::string(in_flight);
      }
      if (own->expires_at.IsZero() || own->expires_at.Before(now)) own->expires_at = live;
    }
  }
  // An empty policy is swapped for the default before min_humans is read, so the floor and the
  // policy being counted always belong together.
  if (AllZero(policy)) policy = types::DefaultApprovalPolicy();
  int64_t floor = policy.min_humans;
  return approval::CountWithManagers(policy, policy_id, floor, counted, now, managers).satisfied;
}

// Only a pending request can lapse. On any other state this succeeds and writes nothing, so a
// lapse can be repeated and never overturns a decision. The caller holds the lock.
Result<void> StoreImpl::LapseLocked(const Request& r, base::Time at, std::string_view reason) {
  if (r.state != State::kPending) return base::Ok();
  Request next = r;
  next.state = State::kExpired;
  next.decided_at = at;
  next.reason = internal::Bounded(reason);
  internal::Evidence ev{"expired", at,
                        Sprintf("access request %s lapsed at %s before a decision: %s",
                                r.request_id, internal::MessageTime(at), next.reason),
                        false};
  Result<Request> done = Commit(next, ev);
  if (!done) return done.error();
  return base::Ok();
}

Result<void> StoreImpl::DecideLocked(const Request& r, bool granted, std::string_view by,
                                     std::string_view reason, const GrantOverride& grant,
                                     base::Time at) {
  // A decision that agrees with the state already reached succeeds without writing, which lets a
  // rerun finish; the first reason and time stay. A denial also agrees with a returned request.
  // Anything that contradicts the state, such as a grant on a denied request, fails with
  // ErrNotPending.
  if (r.state != State::kPending) {
    if (granted && r.state == State::kGranted) return base::Ok();
    if (!granted && (r.state == State::kDenied || r.state == State::kReturned)) {
      return base::Ok();
    }
    return NotPending(r, "a second decision");
  }
  Request next = r;
  next.decided_by = UniqueAppend(r.decided_by, by);
  next.decided_at = at;
  next.reason = internal::Bounded(reason);

  if (granted && !QuorumSatisfied(r, at, base::text::TrimSpace(by))) {
    // One more approver on a request still short of its quorum changes no
    // authority, so it is stored without evidence.
    if (next.decided_by.size() <= r.decided_by.size()) return base::Ok();
    // The state stays pending in this version, while the list of approvers, the time and the
    // reason move to the latest person.
    Result<Request> done = Commit(next, std::nullopt);
    if (!done) return done.error();
    return base::Ok();
  }

  if (granted) {
    if (std::optional<std::vector<Approval>> listed = IntentApprovals(r)) {
      // Where the approvals can be listed, their record replaces the names gathered on the
      // request, so the stored order follows the decision times. Without a listing the gathered
      // names stand.
      next.decided_by = GrantedApprovers(*std::move(listed), by);
    }
    // The narrowing has to go in before the shape and the expiry are worked out, since both
    // expiries below are read from the granted values. A narrowing that does not fit returns here,
    // with nothing committed.
    if (Result<void> ok = internal::ApplyGrantOverride(next, grant); !ok) return ok;
    next.state = State::kGranted;
    AccessDuration shape = internal::ShapeOf(next);
    // A standing grant runs to its review date, the others to their ttl. Both count from `at`, the
    // time of the decision, so a catch-up that passes the recorded time gives the same expiry as
    // the decision would have.
    if (shape == AccessDuration::kStanding) {
      next.expires_at = at.Add(internal::GrantedReviewTTL(next));
    } else {
      next.expires_at = at.Add(internal::GrantedTTL(next));
    }
    if (shape == AccessDuration::kBreakGlass) next.review_required = true;
    if (shape == AccessDuration::kWorkBound) {
      // Without the work the grant can be neither issued nor lapsed: either
      // would be a judgement of a work nobody read. The decision stays on the
      // approval record for a store that reads the work.
      if (work == nullptr) {
        return Errorf(
            "%w: access request %s is bound to work %s, and whether that work still stands "
            "cannot be judged without the work register; the request is left pending as it "
            "stands",
            ErrNoWorkReader(), r.request_id, r.work_id);
      }
      Result<internal::WorkBound> bound = WorkBoundOf(r.tenant_id, r.work_id);
      if (!bound) {
        return Errorf("access request %s is bound to work %s, which could not be read: %w",
                      r.request_id, r.work_id, bound.error());
      }
      // The request ends expired instead of granted and `next` is dropped. This still returns
      // success, so a caller that needs the outcome must read the state.
      if (!bound->ended.empty()) {
        return LapseLocked(
            r, at,
            "the work this request was bound to ended before it was decided: " + bound->ended);
      }
      // The earlier of the two ends wins: a ttl of five hours on work due in three gives three
      // hours, and a work without a deadline leaves the ttl alone.
      if (!bound->deadline.IsZero() && bound->deadline.Before(next.expires_at)) {
        next.expires_at = bound->deadline;
      }
    }
  } else {
    if (internal::Blank(reason)) {
      return Errorf(
          "%w: request %s cannot be denied without a reason; a refusal the requester cannot read "
          "is not a decision",
          ErrInvalid(), r.request_id);
    }
    next.state = State::kDenied;
  }
  // Both grants and denials pass this last check before anything is stored or sealed.
  if (Result<void> ok = next.Validate(); !ok) return ok;
  Result<Request> done = Commit(next, DecisionNote(next, granted, at));
  if (!done) return done.error();
  return base::Ok();
}

Result<std::pair<Request, bool>> AccessStore::ApplyDecision(std::string_view tenant_id,
                                                            std::string_view approval_id,
                                                            bool granted, std::string_view by,
                                                            std::string_view reason,
                                                            base::Time at) {
  return ApplyDecisionGrant(tenant_id, approval_id, granted, by, reason, at, GrantOverride{});
}

Result<std::pair<Request, bool>> AccessStore::ApplyDecisionGrant(
    std::string_view tenant_id, std::string_view approval_id, bool granted, std::string_view by,
    std::string_view reason, base::Time at, const GrantOverride& grant) {
  if (internal::Blank(tenant_id) || internal::Blank(approval_id)) {
    return Errorf("%w: a tenant and an approval id are required", ErrInvalid());
  }
  if (Result<void> ok = internal::CheckMadeBy("decision", by); !ok) return ok.error();
  at = impl_->AtOrNow(at);
  // The lookup, the decision and the final read share one hold of the lock, so no other decision
  // can come between finding the request pending and moving it.
  std::unique_lock lock(impl_->mu);
  Request* r = impl_->RequestForApproval(tenant_id, approval_id);
  // An approval that governs no access request is no error here; false tells the caller that there
  // was nothing to move.
  if (r == nullptr) return std::pair<Request, bool>(Request(), false);
  // DecideLocked reads its request by reference while it commits a new version, so it is given a
  // copy and not the stored record itself.
  Request before = *r;
  if (Result<void> ok = impl_->DecideLocked(before, granted, by, reason, grant, at); !ok) {
    return ok.error();
  }
  // Read again by key, because the stored version may be granted, denied, expired, or still
  // pending short of its quorum.
  return std::pair<Request, bool>(*impl_->Find(before.tenant_id, before.request_id), true);
}

Result<std::pair<Request, bool>> AccessStore::ApplyReturn(std::string_view tenant_id,
                                                          std::string_view approval_id,
                                                          std::string_view by,
                                                          std::string_view reason, base::Time at) {
  if (internal::Blank(tenant_id) || internal::Blank(approval_id)) {
    return Errorf("%w: a tenant and an approval id are required", ErrInvalid());
  }
  if (Result<void> ok = internal::CheckMadeBy("return", by); !ok) return ok.error();
  // A blank reason is refused before the lock is taken and before the request is looked up, so it
  // fails even for an approval that governs nothing.
  if (internal::Blank(reason)) {
    return Errorf(
        "%w: a return requires a reason; the requester cannot refile a bounce it cannot "
        "read",
        ErrInvalid());
  }
  at = impl_->AtOrNow(at);
  std::unique_lock lock(impl_->mu);
  Request* r = impl_->RequestForApproval(tenant_id, approval_id);
  if (r == nullptr) return std::pair<Request, bool>(Request(), false);
  Request before = *r;
  if (Result<void> ok = impl_->ReturnLocked(before, by, reason, at); !ok) return ok.error();
  return std::pair<Request, bool>(*impl_->Find(before.tenant_id, before.request_id), true);
}

// One person's return settles the request; unlike a grant it asks for no quorum. A repeat on a
// returned request succeeds and keeps the first reason, while a granted, denied, expired or
// revoked one is refused.
Result<void> StoreImpl::ReturnLocked(const Request& r, std::string_view by, std::string_view reason,
                                     base::Time at) {
  if (r.state == State::kReturned) return base::Ok();
  if (r.state != State::kPending) {
    return NotPending(r, "a return");
  }
  Request next = r;
  next.decided_by = UniqueAppend(r.decided_by, by);
  next.decided_at = at;
  next.reason = internal::Bounded(reason);
  next.state = State::kReturned;
  internal::Evidence ev{"returned", at,
                        Sprintf("access request %s: returned for revision by %s", next.request_id,
                                Joined(next.decided_by)),
                        false};
  Result<Request> done = Commit(next, ev);
  if (!done) return done.error();
  return base::Ok();
}

}  // namespace tevu::access
