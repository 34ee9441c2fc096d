// Deciding and escalating approvals: who may decide under the approval's
// policy, whether the approval can still be decided, and whether the approver
// is independent of the request.
#include <mutex>

#include "internal/approval/approval.h"
#include "internal/approval/internal.h"
#include "internal/approval/store_internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"

namespace tevu::approval {

using base::Result;
using base::text::Errorf;
using types::ApprovalState;
using types::ApproverClass;
using types::ManagerGate;

namespace internal {
namespace {

// Whitespace counts as missing, so a requester or sponsor recorded as a single space fails the
// independence checks below just as an empty one does.
bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// Returns the refusal text, or an empty string when no rule is broken. Within Decide,
// CheckDecidable has already refused a blank requester and an approver equal to the requester with
// ErrSelfApproval, so there the sponsor comparison at the end is what can still refuse.
std::string RequesterIndependenceViolation(const ApprovalContext& c, const ApproverFacts& a) {
  if (Blank(c.requester)) {
    return base::text::Sprintf(
        "approval by %s: the record names no requester, so independence from the requester "
        "cannot be established",
        a.actor);
  }
  if (a.actor == c.requester) {
    return base::text::Sprintf(
        "approval by %s: the approver is the requester of this intent, and the policy requires "
        "independence from the requester",
        a.actor);
  }
  // A requester without a sponsor counts as its own principal. Whether agent a1 sponsored by p1
  // made the request or person p1 made it directly, principal is p1, and an agent whose sponsor is
  // p1 is refused. Persons are not compared with the principal, and an agent with an empty sponsor
  // matches nobody.
  const std::string& principal = c.requester_sponsor.empty() ? c.requester : c.requester_sponsor;
  if (a.approver_class == ApproverClass::kAgent && !a.sponsor.empty() && a.sponsor == principal) {
    return base::text::Sprintf(
        "approval by %s: the approver is an agent under the requester's principal %q, so it is "
        "not independent of the requester",
        a.actor, a.sponsor);
  }
  return "";
}

// The same shape as the requester check, but the manager's id is compared as it stands, with no
// principal to derive. An approval with a blank sponsor is refused whoever the approver is, so a
// policy with this rule can only be satisfied by approvals that record one.
std::string SponsorIndependenceViolation(const ApprovalContext& c, const ApproverFacts& a) {
  if (Blank(c.sponsor)) {
    return base::text::Sprintf(
        "approval by %s: the record names no work manager, so independence from the manager "
        "cannot be established",
        a.actor);
  }
  if (a.actor == c.sponsor) {
    return base::text::Sprintf(
        "approval by %s: the approver is the accountable manager of this work, and the policy "
        "requires independence from the manager",
        a.actor);
  }
  if (a.approver_class == ApproverClass::kAgent && !a.sponsor.empty() && a.sponsor == c.sponsor) {
    return base::text::Sprintf(
        "approval by %s: the approver is an agent under the work manager's principal %q, so it "
        "is not independent of the manager",
        a.actor, a.sponsor);
  }
  return "";
}

}  // namespace

// The initializer is positional, so its order has to follow the field order of ApprovalContext.
// Swapping two of these texts would make the checks compare the approver with the wrong party.
ApprovalContext ContextOf(const types::Approval& a) {
  return ApprovalContext{a.requester, a.requester_sponsor, a.requester_model_family, a.sponsor};
}

// Returns the first violation as text and an empty string for none; Decide turns a non-empty
// result into ErrIndependence. The family rule comes before the named rules, so an agent that
// breaks both is told about its model family.
std::string IndependenceViolationUnder(const types::ApprovalPolicy& policy,
                                       const ApprovalContext& context,
                                       const ApproverFacts& approver, bool gate_applies) {
  types::ApprovalPolicy p = policy.Effective();
  // An active manager gate brings in the family rule even when the policy asks for no independence
  // itself. With the gate off, distinct_principals false and independent_of empty, even an agent
  // of the requester's own model family passes.
  if (!gate_applies && !p.distinct_principals && p.independent_of.empty()) return "";
  // The approver's family must be non-empty to match, so two unrecorded families do not count as
  // the same one. Persons skip this rule.
  if (approver.approver_class == ApproverClass::kAgent && !approver.model_family.empty() &&
      approver.model_family == context.requester_model_family) {
    return base::text::Sprintf(
        "approval by %s is from an agent registered with model family %q, the same family as the "
        "requester, and correlated model failure is exactly what the independence requirement "
        "exists to exclude",
        approver.actor, approver.model_family);
  }
  if (p.RequiresIndependence("requester")) {
    if (std::string v = RequesterIndependenceViolation(context, approver); !v.empty()) return v;
  }
  if (p.RequiresIndependence("sponsor")) {
    if (std::string v = SponsorIndependenceViolation(context, approver); !v.empty()) return v;
  }
  return "";
}

// Messages say "person" for the human class; the other classes keep the name types::String gives
// them.
std::string ApproverDisplay(ApproverClass c) {
  if (c == ApproverClass::kHuman) return "person";
  return types::String(c);
}

// Lists the classes of the effective policy, joined by commas without spaces, for the refusal text
// in DecideCapacity. The deployment default gives "person".
std::string ClassList(const types::ApprovalPolicy& policy) {
  std::string out;
  for (ApproverClass c : policy.Effective().classes) {
    if (!out.empty()) out += ',';
    out += ApproverDisplay(c);
  }
  return out;
}

// An empty id is how an approval refers to the default policy, so it is described in words;
// quoting it would leave a bare pair of quotes in the message.
std::string DescribePolicyID(std::string_view id) {
  if (id.empty()) return "the deployment default policy";
  return base::text::Quote(id);
}

// Converting to UTC first makes the message text independent of the zone the time value carries.
std::string MessageTime(const base::Time& t) { return t.UTC().Format(base::kRFC3339); }

}  // namespace internal

namespace {

// What DecideCapacity learned about the approver, kept so that Decide applies the gate, checks
// independence and stamps the record from one policy resolution and one identity lookup.
struct Capacity {
  ApprovalPolicy policy;  // effective
  ApproverClass approver_class = ApproverClass::kHuman;
  ActorIdentity identity;
};

// The capacity checks of a decision: the approval's policy resolves, the
// approver is registered, of a class the policy permits and, for an agent,
// with a known model.
Result<Capacity> DecideCapacity(const FileStore::Impl& st, std::string_view tenant,
                                std::string_view approver, const Approval& a) {
  auto [resolved, found] = st.PolicyFor(a.approval_policy_id);
  // An id that cannot be resolved is an error and is not replaced by the default policy, which
  // might admit approvers that the original policy would have excluded.
  if (!found) {
    return Errorf(
        "%w: approval %s was raised under policy %s, which this deployment does not hold; failing "
        "closed",
        ErrPolicyUnresolved(), a.approval_id, internal::DescribePolicyID(a.approval_policy_id));
  }
  Capacity c;
  c.policy = resolved.Effective();
  auto [identity, registered] = st.ActorIdentityOf(tenant, approver);
  if (!registered) {
    return Errorf("%w: actor %s is not a registered actor in tenant %s, so it cannot approve",
                  ErrNotHuman(), approver, tenant);
  }
  c.identity = identity;
  // Each path that goes on past this switch sets approver_class explicitly. A kind outside the two
  // known ones has to return here, or it would keep the field's initial value and be treated as a
  // person.
  switch (identity.kind) {
    case types::ActorKind::kHuman:
      c.approver_class = ApproverClass::kHuman;
      break;
    case types::ActorKind::kAgent:
      c.approver_class = ApproverClass::kAgent;
      break;
    default:
      return Errorf("%w: approval %s: %v", ErrNotApprover(), a.approval_id,
                    base::text::Sprintf(
                        "actor is registered with actor kind %d, which this build cannot classify "
                        "as an approver class: only person and agent approvers are supported, and "
                        "there is no service actor kind to register a service approver under",
                        static_cast<int64_t>(identity.kind)));
  }
  if (!c.policy.Permits(c.approver_class)) {
    base::Error refusal = Errorf(
        "%w: approval %s: policy %s permits classes [%s], and actor %s is registered as %s",
        ErrNotPermitted(), a.approval_id, internal::DescribePolicyID(a.approval_policy_id),
        internal::ClassList(c.policy), approver, internal::ApproverDisplay(c.approver_class));
    // A refused agent carries two sentinels: callers testing for ErrNotHuman and callers testing
    // for ErrNotPermitted both match. A person refused by an agents-only policy carries
    // ErrNotPermitted alone.
    if (c.approver_class != ApproverClass::kHuman) return Errorf("%w: %w", ErrNotHuman(), refusal);
    return refusal;
  }
  // This comes after the class check, so an agent without a model under a persons-only policy is
  // told that its class is not permitted, not that its model is missing.
  if (c.approver_class == ApproverClass::kAgent && !identity.model.Known()) {
    return Errorf(
        "%w: agent %s is registered with no model identity in tenant %s, so an approval by it "
        "could not say which model gave it; register the agent's model before it may approve",
        ErrNotApprover(), approver, tenant);
  }
  return c;
}

// Whether the approval can still be decided by `approver` under `gate`; on
// success the decision time.
Result<base::Time> CheckDecidable(const FileStore::Impl& st, const Approval& a,
                                  std::string_view approver, ManagerGate gate) {
  if (base::text::TrimSpace(a.requester).empty()) {
    return Errorf(
        "%w: approval %s names no requester, so a decision cannot prove it is not "
        "self-approval",
        ErrSelfApproval(), a.approval_id);
  }
  // This holds whatever the policy says about independence, and it precedes the gate and state
  // checks, so a requester gets ErrSelfApproval even when it is a listed manager or the approval
  // is already decided.
  if (approver == a.requester) {
    return Errorf("%w: actor %s requested intent %s and cannot approve it under any policy",
                  ErrSelfApproval(), approver, a.intent_id);
  }
  // With the gate on, the approver must be in the sealed manager set and hold a deciding role. An
  // empty set therefore admits nobody: under an explicit "any" gate and no managers, each approver
  // is refused here.
  if (gate != ManagerGate::kOff) {
    std::optional<types::ManagerEntry> entry = types::Find(a.requester_managers, approver);
    if (!entry) {
      return Errorf(
          "%w: approval %s was raised for %s, whose manager set is [%s], and the %q gate requires "
          "a deciding manager; actor %s is not in it",
          ErrNotManager(), a.approval_id, a.requester,
          base::text::Join(types::IDs(a.requester_managers), " "), gate, approver);
    }
    if (!entry->Deciding()) {
      return Errorf(
          "%w: approval %s names %s as an INFORMED manager of %s; an informed manager never fills "
          "a quorum",
          ErrNotManager(), a.approval_id, approver, a.requester);
    }
  }
  switch (a.state) {
    case ApprovalState::kPending: {
      base::Time at = st.Now();
      // A pending approval can be past its time before Expire has changed its state, so the clock
      // is checked as well. After is strict: a decision at exactly expires_at is accepted and one
      // nanosecond later is refused. A zero expires_at counts as lapsed.
      if (a.expires_at.IsZero() || at.After(a.expires_at)) {
        return Errorf("%w: approval %s lapsed at %s", ErrExpiredApproval(), a.approval_id,
                      internal::MessageTime(a.expires_at));
      }
      // Decide stores this same reading as decided_at, so the time that passed the expiry check is
      // the time on record.
      return at;
    }
    case ApprovalState::kGranted:
    case ApprovalState::kRejected:
      return Errorf("%w: approval %s was %s at %s by %s", ErrAlreadyDecided(), a.approval_id,
                    a.state, internal::MessageTime(a.decided_at), a.approver);
    case ApprovalState::kExpired:
      return Errorf("%w: approval %s lapsed at %s", ErrExpiredApproval(), a.approval_id,
                    internal::MessageTime(a.expires_at));
    default:
      return Errorf("%w: approval %s is %s and cannot be decided", ErrInvalid(), a.approval_id,
                    a.state);
  }
}

}  // namespace

// Checks run from the approver's capacity to decidability to independence, and the first failure
// is the one reported: an unregistered actor deciding a lapsed approval gets ErrNotHuman, not
// ErrExpiredApproval. Each refusal returns before Persist and leaves the stored approval as it
// was.
Result<Approval> FileStore::Decide(std::string_view tenant_id, std::string_view approval_id,
                                   std::string_view approver, bool grant, std::string_view reason) {
  if (tenant_id.empty() || approval_id.empty()) {
    return Errorf("%w: deciding an approval requires a tenant and an approval id", ErrInvalid());
  }
  if (approver.empty()) {
    return Errorf(
        "%w: approval %s was offered no named approver, and an unnamed approver is not a person",
        ErrNotHuman(), approval_id);
  }
  // Held until return, because stored points into the store's own data and the state check must
  // still be true when the new record is written. Otherwise two callers could both see kPending
  // and both decide.
  std::unique_lock lock(impl_->mu);
  Approval* stored = impl_->Find(tenant_id, approval_id);
  if (stored == nullptr) {
    return Errorf("%w: approval %s in tenant %s", ErrNotFound(), approval_id, tenant_id);
  }
  Result<Capacity> cap = DecideCapacity(*impl_, tenant_id, approver, *stored);
  if (!cap) return cap.error();
  // The gate depends on the size of the manager set as well as on the policy, so it is worked out
  // for each decision from the current record. An escalation that adds a manager can change it.
  ManagerGate gate = cap->policy.EffectiveManagerGate(stored->requester_managers.size());
  Result<base::Time> at = CheckDecidable(*impl_, *stored, approver, gate);
  if (!at) return at.error();
  internal::ApproverFacts facts{std::string(approver), cap->approver_class, cap->identity.sponsor,
                                cap->identity.model.family};
  std::string violation = internal::IndependenceViolationUnder(
      cap->policy, internal::ContextOf(*stored), facts, gate != ManagerGate::kOff);
  if (!violation.empty()) return Errorf("%w: %s", ErrIndependence(), violation);
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();

  // Changes are made on a copy, so a return further down, such as the one for a missing reason,
  // leaves no half-filled decision in the store.
  Approval next = *stored;
  next.approver = std::string(approver);
  next.reason = std::string(reason);
  next.decided_at = *at;
  next.approver_kind = cap->approver_class;
  next.approver_authority = cap->policy.authority;
  // For a person these fields keep whatever the pending record held. For an agent, sponsor and
  // model are copied at decision time, so a later change to its registration does not alter this
  // record.
  if (cap->approver_class == ApproverClass::kAgent) {
    const types::ModelRef& model = cap->identity.model;
    next.approver_sponsor = cap->identity.sponsor;
    next.approver_model_provider = model.provider;
    next.approver_model_family = model.family;
    next.approver_model = model.model;
    next.approver_model_source = types::String(model.AsRegistered().source);
  }
  if (grant) {
    next.state = ApprovalState::kGranted;
  } else {
    next.state = ApprovalState::kRejected;
    // Checked last, so a denial by someone who may not decide reports that reason first. The
    // reason is trimmed only for this test; the record keeps the text as given.
    if (base::text::TrimSpace(reason).empty()) {
      return Errorf("%w: a denial requires a reason; approve may omit one", ErrInvalid());
    }
  }
  // Persisting comes before the assignment to stored. If it fails, the approval in memory is still
  // pending, and readers do not see a decision that was not written.
  if (Result<void> ok = impl_->Persist(next); !ok) return ok.error();
  *stored = next;
  return next;
}

// Adds one person to the sealed manager set and leaves the approval pending; the decision itself
// still goes through Decide. The longer set feeds into EffectiveManagerGate there, so an
// escalation can also narrow who may decide.
Result<Approval> FileStore::Escalate(std::string_view tenant_id, std::string_view approval_id,
                                     std::string_view by, std::string_view successor,
                                     std::string_view reason) {
  using base::text::TrimSpace;
  if (TrimSpace(tenant_id).empty() || TrimSpace(approval_id).empty()) {
    return Errorf("%w: a tenant and an approval id are required", ErrInvalid());
  }
  if (TrimSpace(by).empty()) {
    return Errorf("%w: an escalation must name the principal that made it", ErrInvalid());
  }
  if (TrimSpace(successor).empty()) {
    return Errorf("%w: an escalation requires a named person to relay to", ErrInvalid());
  }
  if (TrimSpace(reason).empty()) {
    return Errorf("%w: an escalation requires a reason", ErrInvalid());
  }
  std::unique_lock lock(impl_->mu);
  // Readiness is asked before the lookup here, so a sink that is not ready is reported ahead of an
  // unknown approval.
  if (Result<void> ok = impl_->sink->Ready(); !ok) return ok.error();
  Approval* stored = impl_->Find(tenant_id, approval_id);
  if (stored == nullptr) {
    return Errorf("%w: %s in tenant %s", ErrNotFound(), approval_id, tenant_id);
  }
  // Every state but pending ends here, kExpired included. The time check that follows is for
  // approvals still marked pending.
  if (stored->state != ApprovalState::kPending) {
    return Errorf("%w: approval %s is %s", ErrAlreadyDecided(), approval_id, stored->state);
  }
  // The bound is exclusive: at exactly expires_at an escalation is refused, while CheckDecidable
  // still accepts a decision at that instant.
  if (!stored->expires_at.IsZero() && !impl_->Now().Before(stored->expires_at)) {
    return Errorf("%w: approval %s", ErrExpiredApproval(), approval_id);
  }
  std::optional<types::ManagerEntry> by_entry = types::Find(stored->requester_managers, by);
  if (!by_entry || !by_entry->Deciding()) {
    return Errorf("%w: actor %s is not a sealed deciding manager of approval %s", ErrNotManager(),
                  by, approval_id);
  }
  // Any existing entry blocks the successor, whatever its role. An informed manager cannot be
  // turned into a deciding one this way, and no id is listed twice.
  if (types::Find(stored->requester_managers, successor)) {
    return Errorf("%w: %s is already on the sealed set of approval %s", ErrInvalid(), successor,
                  approval_id);
  }
  auto [identity, found] = impl_->ActorIdentityOf(tenant_id, successor);
  if (!found || identity.kind != types::ActorKind::kHuman) {
    return Errorf("%w: successor %s is not a registered named person", ErrNotHuman(), successor);
  }
  Approval next = *stored;
  // The append must reach only the new record's set, since CheckSuccessor compares it with the
  // stored one, which has to stay unchanged if a later step fails.
  next.requester_managers = types::Copy(stored->requester_managers);
  next.requester_managers.push_back(types::ManagerEntry{
      std::string(successor), types::ActorKind::kHuman, types::ManagerRole::kApprover, false});
  // A last comparison of old and new record before anything is written. The inner error is
  // included as text, so callers match on ErrIntegrity.
  if (Result<void> ok = internal::CheckSuccessor(*stored, next); !ok) {
    return Errorf("%w: %v", ErrIntegrity(), ok.error());
  }
  // The same order as in Decide: if the write fails, the manager set in memory stays as it was.
  if (Result<void> ok = impl_->Persist(next); !ok) return ok.error();
  *stored = next;
  return next;
}

}  // namespace tevu::approval
