// After the grant: entitlements an actor holds, the catch-up of pending
// requests with their approvals, reviews and revocation, and the plain reads.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/access/access.h"
#include "internal/access/aware.h"
#include "internal/access/internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/journal/journal.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using types::AccessDuration;
using types::Approval;
using types::ApprovalState;

namespace {

// Reason handed to LapseLocked when ReconcileLocked finds that the governing approval expired
// undecided.
constexpr std::string_view kLapsedApproval =
    "the approval that governed this request lapsed before it was decided";

// The cast to a signed 64-bit value lets one range check reject both ends: 0 and 4 pass, -1 and 5
// do not. Scope uses this to leave out a classification it cannot recognise.
bool KnownClass(types::DataClassification c) {
  auto n = static_cast<int64_t>(c);
  return n >= 0 && n <= 4;
}

// A granted or rejected state counts as a decision only when it also names an approver and carries
// a time. CatchUpOf ignores such an approval otherwise, so the request stays pending instead of
// being decided by nobody.
bool Decided(const Approval& a) { return !internal::Blank(a.approver) && !a.decided_at.IsZero(); }

std::string ReasonOr(const std::string& reason, std::string_view fallback) {
  return internal::Blank(reason) ? std::string(fallback) : reason;
}

}  // namespace

// ---- entitlement -----------------------------------------------------------

bool Entitlement::InWindow(base::Time now) const {
  // The window restricts scheduled grants alone; every other duration passes here and is bounded
  // by its expiry, revocation or lapse reason.
  if (types::OrJustInTime(duration) != AccessDuration::kScheduledWindow) return true;
  return window.Contains(now);
}

bool Entitlement::ReviewOpen() const { return review_required && reviewed_at.IsZero(); }

// These are the same four conditions that Lapse checks, so the two must change together: Lapse
// returns an empty string exactly when this returns true. Expiry is exclusive, so a grant that
// expires at 12:00:00 is already unusable at 12:00:00.
bool Entitlement::Usable(base::Time now) const {
  return revoked_at.IsZero() && lapsed_reason.empty() && InWindow(now) && expires_at.After(now);
}

// Explains why the entitlement is not usable at this instant. The checks run in a fixed order and
// the first match wins, so a grant that was revoked and has since expired is reported as revoked,
// with the name of the revoker.
std::string Entitlement::Lapse(base::Time now) const {
  if (!revoked_at.IsZero()) {
    std::string who(base::text::TrimSpace(revoked_by));
    if (who.empty()) who = "a principal the register did not name";
    return Sprintf("the entitlement was revoked at %s by %s", internal::MessageTime(revoked_at),
                   who);
  }
  // Filled in by EntitlementsLocked for work-bound grants. It comes before the expiry check
  // because the end of the work explains more than a bare expiry time would.
  if (!lapsed_reason.empty()) return lapsed_reason;
  if (!InWindow(now)) {
    return Sprintf(
        "the scheduled window %s is closed at %s; a scheduled grant authorises nothing outside "
        "its hours",
        window.Text(), internal::WindowClock(window, now));
  }
  if (!expires_at.After(now)) {
    return Sprintf("the entitlement expired at %s", internal::MessageTime(expires_at));
  }
  return "";
}

types::Scope Entitlement::Scope() const {
  types::Scope s;
  s.capability = capability;
  s.max_tier = tier;
  s.spend_cap_usd = budget_usd;
  s.requires_dual = false;
  s.actions = actions;
  // A blank resource id leaves the list empty rather than adding a blank entry to it.
  if (!internal::Blank(resource_id)) s.resource_ids = base::List<std::string>{resource_id};
  if (KnownClass(data_class)) {
    s.data_classes = base::List<types::DataClassification>{data_class};
  }
  return s;
}

// ---- reconciliation --------------------------------------------------------

// A decided approval applied as its decider meant it: a return stays a
// return and a narrowed grant keeps its narrowing.
Result<void> StoreImpl::ApplyApprovalLocked(const Request& r, const Approval& a, bool granted) {
  DecisionReason d = DecodeDecisionReason(a.reason);
  // The request is decided at the time the approver decided, not at the time of the catch-up, so a
  // late reconciliation does not shift the record.
  base::Time at = a.decided_at.UTC();
  if (granted) return DecideLocked(r, true, a.approver, d.reason, d.grant, at);
  // A return needs a reason to hand back. A returned decision with a blank reason falls through to
  // the line below and is recorded as a denial with the reason "denied".
  if (d.returned && !internal::Blank(d.reason)) return ReturnLocked(r, a.approver, d.reason, at);
  return DecideLocked(r, false, a.approver, ReasonOr(d.reason, "denied"), GrantOverride{}, at);
}

// Works out which step a pending request is owed without changing anything, which is why
// DecisionsAwaitingWork can call it under a shared lock. ReconcileLocked carries the step out. An
// empty result means the request stays as it is, either because it is no longer pending, no
// approvals source is set, or nothing has been settled yet.
internal::CatchUp StoreImpl::CatchUpOf(const Request& r) const {
  using Kind = internal::CatchUp::Kind;
  if (r.state != State::kPending || approvals == nullptr) return {};
  base::Time now = Now();
  // When the request has a list of approvals, the answer comes from that list alone; the single
  // approval looked up further down is used only when there is no list.
  if (std::optional<std::vector<Approval>> list = IntentApprovals(r)) {
    const Approval* rejected = nullptr;
    const Approval* granted = nullptr;
    const Approval* expired = nullptr;
    bool live = false;
    for (const Approval& a : *list) {
      if (a.state == ApprovalState::kRejected && Decided(a)) rejected = &a;
      if (a.state == ApprovalState::kGranted && Decided(a)) granted = &a;
      if (a.state == ApprovalState::kExpired) expired = &a;
      // An approval that expires exactly now still counts as live. A pending approval with no
      // expiry set does not, so it cannot hold back a lapse.
      if (a.state == ApprovalState::kPending && !a.expires_at.IsZero() &&
          !a.expires_at.Before(now)) {
        live = true;
      }
    }
    // One rejection outweighs any number of grants: with two granted approvals and one rejected,
    // the request is rejected without consulting the quorum.
    if (rejected != nullptr) return {Kind::kReject, *rejected};
    if (granted != nullptr) {
      // A grant short of its quorum leaves the request pending, even if another approval in the
      // list has expired, because this returns before the lapse check.
      if (!QuorumSatisfied(r, now, "")) return {};
      return {Kind::kGrant, *granted};
    }
    // One expired approval does not lapse the request while another can still be decided. With one
    // expired and one live the request waits; once no live one remains, it lapses.
    if (expired != nullptr && !live) return {Kind::kLapse, *expired};
    return {};
  }
  Result<Approval> a = approvals->Get(r.tenant_id, r.approval_id);
  // A failed lookup is treated as nothing to do, so the request stays pending and a later pass can
  // try again.
  if (!a) return {};
  if (a->state == ApprovalState::kGranted && Decided(*a)) return {Kind::kGrant, *a};
  if (a->state == ApprovalState::kRejected && Decided(*a)) return {Kind::kReject, *a};
  if (a->state == ApprovalState::kExpired) return {Kind::kLapse, *a};
  return {};
}

// Expects the caller to hold the store lock exclusively, since each step may commit a new state.
// Callers pass a copy of the request, not the stored entry, because that entry can change while
// the step runs.
Result<void> StoreImpl::ReconcileLocked(const Request& r) {
  using Kind = internal::CatchUp::Kind;
  internal::CatchUp step = CatchUpOf(r);
  switch (step.kind) {
    case Kind::kReject:
      return ApplyApprovalLocked(r, step.approval, false);
    case Kind::kGrant: {
      Result<void> ok = ApplyApprovalLocked(r, step.approval, true);
      // A grant that cannot be completed for lack of a work reader is not an error here. The
      // request stays pending, DecisionsAwaitingWork lists it, and CompleteDecisionsAwaitingWork
      // finishes it once a reader is set. Passing the error on would stop Reconcile at this
      // request and make entitlement reads fail.
      if (!ok && base::Is(ok.error(), ErrNoWorkReader())) return base::Ok();
      return ok;
    }
    case Kind::kLapse:
      return LapseLocked(r, step.approval.expires_at.UTC(), kLapsedApproval);
    case Kind::kNothing:
      break;
  }
  return base::Ok();
}

std::pair<int64_t, Result<void>> AccessStore::Reconcile(std::string_view tenant_id) {
  if (internal::Blank(tenant_id)) {
    return {0, Errorf("%w: a tenant is required", ErrInvalid())};
  }
  std::unique_lock lock(impl_->mu);
  int64_t moved = 0;
  for (Request& r : impl_->order) {
    if (r.tenant_id != tenant_id || r.state != State::kPending) continue;
    Request before = r;
    // The first failure ends the pass. The count returned with it covers the requests already
    // moved, and those changes stay.
    if (Result<void> ok = impl_->ReconcileLocked(before); !ok) return {moved, ok};
    // Reads the stored entry again rather than the copy, because a successful call may have moved
    // nothing: the step may have been empty, or the grant may be waiting for a work reader.
    if (r.state != State::kPending) ++moved;
  }
  return {moved, base::Ok()};
}

Result<std::vector<WaitingDecision>> AccessStore::DecisionsAwaitingWork(
    std::string_view tenant_id) const {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  std::shared_lock lock(impl_->mu);
  std::vector<WaitingDecision> out;
  // With a work reader set, a granted decision can be applied, so nothing is waiting for one and
  // the list is empty.
  if (impl_->work != nullptr) return out;
  for (const Request& r : impl_->order) {
    if (r.tenant_id != tenant_id || r.state != State::kPending ||
        internal::ShapeOf(r) != AccessDuration::kWorkBound) {
      continue;
    }
    internal::CatchUp step = impl_->CatchUpOf(r);
    if (step.kind == internal::CatchUp::Kind::kGrant) {
      out.push_back(WaitingDecision{r, std::move(step.approval)});
    }
  }
  return out;
}

Result<std::vector<Request>> AccessStore::CompleteDecisionsAwaitingWork(
    std::string_view tenant_id) {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  std::unique_lock lock(impl_->mu);
  std::vector<Request> out;
  // Mirror of the check in DecisionsAwaitingWork: without a work reader none of these grants could
  // be completed.
  if (impl_->work == nullptr) return out;
  // Checked before the loop so that an unready sink stops the call before any request has been
  // changed.
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  for (Request& r : impl_->order) {
    if (r.tenant_id != tenant_id || r.state != State::kPending ||
        internal::ShapeOf(r) != AccessDuration::kWorkBound ||
        impl_->CatchUpOf(r).kind != internal::CatchUp::Kind::kGrant) {
      continue;
    }
    Request before = r;
    if (Result<void> ok = impl_->ReconcileLocked(before); !ok) return ok.error();
    out.push_back(r);
  }
  return out;
}

// Runs in two passes. The first catches up pending requests, so that an approval decided since the
// last call already shows; the second reads the resulting states and builds the entitlements.
// Merging them would gain nothing and make a half-way failure harder to follow. A failed catch-up
// fails the whole call rather than returning a partial list.
Result<std::vector<Entitlement>> StoreImpl::EntitlementsLocked(std::span<Request* const> covering,
                                                               std::string_view asked,
                                                               base::Time now) {
  for (Request* r : covering) {
    if (r->state != State::kPending) continue;
    Request before = *r;
    if (Result<void> ok = ReconcileLocked(before); !ok) return ok.error();
  }
  std::vector<Entitlement> out;
  for (const Request* p : covering) {
    const Request& r = *p;
    // Revoked requests are kept so that a caller can learn from Lapse who revoked the grant and
    // when. Usable is false for them because revoked_at is set.
    if (r.state != State::kGranted && r.state != State::kRevoked) continue;
    Entitlement e;
    e.tenant_id = r.tenant_id;
    // Taken from the caller's argument exactly as passed, while the lookup in Covering used the
    // trimmed form.
    e.actor_id = std::string(asked);
    e.capability = r.capability;
    e.actions = r.actions;
    e.resource_id = r.resource_id;
    e.data_class = r.data_class;
    e.tier = r.tier;
    e.budget_usd = internal::GrantedBudgetUSD(r);
    e.expires_at = r.expires_at;
    e.request_id = r.request_id;
    // Several approvers may have decided; the first name that is not blank stands for the grant.
    for (const std::string& d : r.decided_by) {
      if (!internal::Blank(d)) {
        e.granted_by = std::string(base::text::TrimSpace(d));
        break;
      }
    }
    e.duration = internal::ShapeOf(r);
    e.review_ttl = internal::GrantedReviewTTL(r);
    e.window = r.window;
    e.review_required = r.review_required;
    e.reviewed_by = r.reviewed_by;
    e.reviewed_at = r.reviewed_at;
    e.revoked_at = r.revoked_at;
    e.revoked_by = r.revoked_by;
    if (e.duration == AccessDuration::kWorkBound) {
      e.work_id = r.work_id;
      internal::WorkClamp clamp = ClampToWork(r);
      // For work-bound grants the limit that comes from the work, when there is one, replaces the
      // expiry stored on the request.
      if (!clamp.limit.IsZero()) e.expires_at = clamp.limit;
      e.lapsed_reason = clamp.ended;
      // An ended reason reported by the clamp is kept. The deadline message is written only when
      // there is none, and a deadline equal to now counts as passed, matching the exclusive expiry
      // in Usable.
      if (clamp.ended.empty() && !clamp.deadline.IsZero() && !clamp.deadline.After(now)) {
        e.lapsed_reason = Sprintf(
            "the work %s this grant was bound to ended at its deadline %s; a work-bound grant "
            "ends with its work",
            r.work_id, internal::MessageTime(clamp.deadline));
      }
    }
    out.push_back(std::move(e));
  }
  // Longest-lasting grant first. Equal expiries fall back to the request id, so the order is the
  // same on every call.
  std::stable_sort(out.begin(), out.end(), [](const Entitlement& a, const Entitlement& b) {
    if (a.expires_at != b.expires_at) return a.expires_at.After(b.expires_at);
    return a.request_id < b.request_id;
  });
  return out;
}

Result<std::vector<Entitlement>> AccessStore::Entitlements(std::string_view tenant_id,
                                                           std::string_view actor_id,
                                                           base::Time now) {
  if (internal::Blank(tenant_id) || internal::Blank(actor_id)) {
    return Errorf("%w: a tenant and an actor id are required", ErrInvalid());
  }
  // An exclusive lock although this looks like a read: catching up pending requests can commit
  // changes.
  std::unique_lock lock(impl_->mu);
  return impl_->EntitlementsLocked(impl_->Covering(tenant_id, base::text::TrimSpace(actor_id)),
                                   actor_id, now);
}

Result<std::vector<std::vector<Entitlement>>> AccessStore::EntitlementsOfEach(
    std::string_view tenant_id, std::span<const std::string> actor_ids, base::Time now) {
  std::vector<std::vector<Entitlement>> out;
  out.reserve(actor_ids.size());
  // One lock covers the whole batch, so no other writer can change the register between two
  // actors. The list at index i belongs to actor_ids[i], and one blank id or failed catch-up fails
  // the entire call.
  std::unique_lock lock(impl_->mu);
  for (const std::string& actor_id : actor_ids) {
    if (internal::Blank(tenant_id) || internal::Blank(actor_id)) {
      return Errorf("%w: a tenant and an actor id are required", ErrInvalid());
    }
    Result<std::vector<Entitlement>> ents = impl_->EntitlementsLocked(
        impl_->Covering(tenant_id, base::text::TrimSpace(actor_id)), actor_id, now);
    if (!ents) return ents.error();
    out.push_back(*std::move(ents));
  }
  return out;
}

// ---- reviews ---------------------------------------------------------------

Result<Request> AccessStore::Review(std::string_view tenant_id, std::string_view request_id,
                                    std::string_view by, std::string_view note, base::Time at) {
  if (internal::Blank(tenant_id) || internal::Blank(request_id)) {
    return Errorf("%w: a tenant and a request id are required", ErrInvalid());
  }
  std::string who(base::text::TrimSpace(by));
  if (who.empty()) {
    return Errorf(
        "%w: a review must name the person that made it; an unattributed review is not one a "
        "reader can act on",
        ErrInvalid());
  }
  if (Result<void> ok = internal::PlainIdentifier("reviewed_by", who); !ok) return ok.error();
  std::string text(base::text::TrimSpace(note));
  // The bound is in bytes after trimming, not in characters, so a note in a multi-byte script
  // reaches it with fewer letters.
  if (text.size() > 1024) {
    return Errorf("%w: %v", ErrInvalid(),
                  Sprintf("%s is %d bytes, the bound is %d", "review_note", text.size(), 1024));
  }
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and be refused as control characters. Tab and newline are allowed; carriage
  // return is not.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      return Errorf("%w: %v", ErrInvalid(),
                    Sprintf("%s contains a control character", "review_note"));
    }
  }
  at = impl_->AtOrNow(at);
  std::unique_lock lock(impl_->mu);
  Request* r = impl_->Find(tenant_id, request_id);
  if (r == nullptr) return Errorf("%w: %s in tenant %s", ErrNotFound(), request_id, tenant_id);
  AccessDuration shape = internal::ShapeOf(*r);
  // The changes are made on a copy and reach the register through Commit, so a refusal on the way
  // leaves the stored request untouched.
  Request next = *r;
  bool reattested = false;
  if (shape == AccessDuration::kStanding) {
    if (r->state != State::kGranted) {
      return Errorf("%w: standing request %s is %s, so it holds nothing a review could re-attest",
                    ErrNotReviewable(), r->request_id, String(r->state));
    }
    if (!r->revoked_at.IsZero()) {
      return Errorf("%w: standing request %s was revoked at %s, so there is nothing to re-attest",
                    ErrNotReviewable(), r->request_id, internal::MessageTime(r->revoked_at));
    }
    // The new term runs from the review, not from the old expiry: with a 90-day term, a review on
    // day 80 moves the expiry to day 170, not day 180. A grant that has already expired is not
    // revived; the review is recorded and the expiry stays as it was.
    if (r->expires_at.After(at)) {
      next.expires_at = at.Add(internal::GrantedReviewTTL(*r));
      reattested = true;
    }
  } else if (shape == AccessDuration::kBreakGlass) {
    if (!r->review_required) {
      return Errorf(
          "%w: break-glass request %s carries no post-hoc obligation, which is a record this store "
          "could not have written",
          ErrNotReviewable(), r->request_id);
    }
    // Break-glass access is reviewed once, so a second review cannot replace the name of the first
    // reviewer. Standing grants have no such check, since they are re-attested again and again.
    if (r->Reviewed()) {
      return Errorf(
          "%w: break-glass request %s was closed by %s at %s; the first review is the one that "
          "says who looked",
          ErrAlreadyReviewed(), r->request_id, r->reviewed_by,
          internal::MessageTime(r->reviewed_at));
    }
  } else {
    return Errorf(
        "%w: request %s is a %s grant; its control is its window, and it carries no review to "
        "record",
        ErrNotReviewable(), r->request_id, types::String(shape));
  }
  next.reviewed_by = who;
  next.reviewed_at = at;
  next.review_note = text;
  next.reason = text;
  std::string detail =
      reattested
          ? Sprintf("access request %s re-attested by %s; the standing grant now expires at %s",
                    r->request_id, who, internal::MessageTime(next.expires_at))
          : Sprintf(
                "access request %s reviewed by %s; the post-hoc obligation it carried is closed",
                r->request_id, who);
  return impl_->Commit(next, internal::Evidence{"reviewed", at, detail, reattested});
}

Result<std::vector<Request>> AccessStore::ReviewDue(std::string_view tenant_id, base::Time now,
                                                    base::Duration lead) {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  // A negative lead would move the horizon into the past and hide reviews that are already due, so
  // it is treated as zero.
  if (lead.Nanoseconds() < 0) lead = base::Duration();
  std::vector<Request> out;
  {
    std::shared_lock lock(impl_->mu);
    for (const Request& r : impl_->order) {
      if (r.tenant_id == tenant_id && r.ReviewDue(now, lead)) out.push_back(r);
    }
  }
  // Sorting works on copies after the lock is released, which keeps writers from waiting for it.
  // The grant that expires soonest comes first.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) {
    if (a.expires_at != b.expires_at) return a.expires_at.Before(b.expires_at);
    return a.request_id < b.request_id;
  });
  return out;
}

Result<std::vector<Request>> AccessStore::OpenObligations(std::string_view tenant_id) {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  std::vector<Request> out;
  {
    std::shared_lock lock(impl_->mu);
    for (const Request& r : impl_->order) {
      // The same test as Entitlement::ReviewOpen, applied to stored requests. No catch-up runs
      // here, so a shared lock is enough.
      if (r.tenant_id == tenant_id && r.review_required && r.reviewed_at.IsZero()) {
        out.push_back(r);
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) {
    if (a.decided_at != b.decided_at) return a.decided_at.After(b.decided_at);
    return a.request_id < b.request_id;
  });
  return out;
}

// ---- revocation and reads --------------------------------------------------

Result<Request> AccessStore::Revoke(std::string_view tenant_id, std::string_view request_id,
                                    std::string_view by, std::string_view reason, base::Time at) {
  if (internal::Blank(tenant_id) || internal::Blank(request_id)) {
    return Errorf("%w: a tenant and a request id are required", ErrInvalid());
  }
  if (Result<void> ok = internal::CheckMadeBy("revocation", by); !ok) return ok.error();
  at = impl_->AtOrNow(at);
  std::unique_lock lock(impl_->mu);
  Request* r = impl_->Find(tenant_id, request_id);
  if (r == nullptr) return Errorf("%w: %s in tenant %s", ErrNotFound(), request_id, tenant_id);
  // Revoking twice succeeds and returns the existing record, so the first revoker, time and reason
  // stand and no second evidence is written.
  if (r->state == State::kRevoked) return *r;
  // A pending request can be revoked as well. That also shuts out an approval decided later,
  // because CatchUpOf acts on pending requests only.
  if (r->state != State::kGranted && r->state != State::kPending) {
    return Errorf("%w: request %s is %s", ErrNotDecided(), request_id, String(r->state));
  }
  Request next = *r;
  next.state = State::kRevoked;
  next.revoked_by = std::string(base::text::TrimSpace(by));
  next.revoked_at = at;
  next.reason = internal::Bounded(reason);
  // CompleteUnstoredRevocations reads the revoker's name back out of this sentence. Its note_head
  // and kNoteTail must match this wording exactly, so change them together, and remember that
  // records already in the journal keep the old text.
  internal::Evidence ev{
      "revoked", at,
      Sprintf("access request %s revoked by %s; the entitlement it issued no longer authorises "
              "anything",
              request_id, next.revoked_by),
      false};
  return impl_->Commit(next, ev);
}

// Repairs the case where a revocation reached the journal but the register still shows the request
// as granted or pending. It rebuilds the revoked state from the journal records and returns the
// ids it completed. A request that is already revoked is skipped, so running it again is harmless.
Result<std::vector<std::string>> AccessStore::CompleteUnstoredRevocations(
    std::string_view tenant_id) {
  std::unique_lock lock(impl_->mu);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  std::vector<std::string> completed;
  const std::string tenant(base::text::TrimSpace(tenant_id));
  if (tenant.empty()) return completed;
  Result<journal::TenantView> view = impl_->journal->Snapshot(tenant, 0);
  if (!view) return Errorf("access: read the journal of tenant %s: %w", tenant, view.error());
  const std::string prefix = tenant + "/";
  constexpr std::string_view kRevoked = "/revoked";
  for (const journal::AuditRecord& sealed : view->records) {
    std::string_view id = sealed.intent.intent_id;
    // An id has the form tenant/request/revoked. For tenant t1, "t1/r7/revoked" is 13 characters;
    // less 3 for the prefix and 8 for the suffix, 2 remain, which is "r7". "t1/revoked" passes
    // both text tests because they share the slash, but its 10 characters are not more than 11;
    // without the size test the unsigned subtraction below would wrap around.
    if (!id.starts_with(prefix) || !id.ends_with(kRevoked) ||
        id.size() <= prefix.size() + kRevoked.size()) {
      continue;
    }
    const std::string request_id(
        id.substr(prefix.size(), id.size() - prefix.size() - kRevoked.size()));
    Request* r = impl_->Find(tenant, request_id);
    if (r == nullptr || (r->state != State::kGranted && r->state != State::kPending)) continue;
    const std::string note_head = Sprintf("access request %s revoked by ", request_id);
    constexpr std::string_view kNoteTail =
        "; the entitlement it issued no longer authorises anything";
    std::string_view note = sealed.decision.reason;
    // A note in any other wording is skipped, since no revoker could be cut out of it reliably.
    if (!note.starts_with(note_head) || !note.ends_with(kNoteTail)) continue;
    Request next = *r;
    next.state = State::kRevoked;
    next.revoked_by = std::string(
        note.substr(note_head.size(), note.size() - note_head.size() - kNoteTail.size()));
    // Keeps the time of the original revocation rather than the time of this repair.
    next.revoked_at = sealed.decision.decided_at.UTC();
    // The journal sentence does not carry the reason given to Revoke, so the field is emptied
    // instead of keeping text from an earlier step.
    next.reason.clear();
    // No evidence is passed because the journal already holds the record of this revocation.
    Result<Request> done = impl_->Commit(next, std::nullopt);
    if (!done) return done.error();
    completed.push_back(request_id);
  }
  return completed;
}

// A plain read that applies no approvals: a request whose approval has been decided is still
// listed until a catch-up moves it. Oldest first, so the longest wait is at the top.
Result<std::vector<Request>> AccessStore::Pending(std::string_view tenant_id) const {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  std::vector<Request> out;
  {
    std::shared_lock lock(impl_->mu);
    for (const Request& r : impl_->order) {
      if (r.tenant_id == tenant_id && r.state == State::kPending) out.push_back(r);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) {
    if (a.created_at != b.created_at) return a.created_at.Before(b.created_at);
    return a.request_id < b.request_id;
  });
  return out;
}

Result<std::vector<Request>> AccessStore::Requests(std::string_view tenant_id) const {
  if (internal::Blank(tenant_id)) return Errorf("%w: a tenant is required", ErrInvalid());
  std::vector<Request> out;
  {
    std::shared_lock lock(impl_->mu);
    for (const Request& r : impl_->order) {
      if (r.tenant_id == tenant_id) out.push_back(r);
    }
  }
  // Newest first, the opposite of Pending, with the request id settling equal times.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) {
    if (a.created_at != b.created_at) return a.created_at.After(b.created_at);
    return a.request_id < b.request_id;
  });
  return out;
}

}  // namespace tevu::access
