// Access-aware approvals: the sealed-set refusal, the two-step decision, the
// next approval of an unmet quorum, returns and escalation.
#include "internal/access/aware.h"

#include <cerrno>
#include <cstdlib>

#include "internal/access/internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using types::Approval;
using types::ApprovalState;

namespace {

// The prefix both marks an approval as belonging to an access request and carries its key: an
// intent of "access:r7" names request "r7". The gate, the narrowing check and the next-approval
// step depend on that layout.
constexpr std::string_view kAccessPrefix = "access:";
// Both trailers are written into the stored reason and matched byte for byte on reading, so
// changing either one makes reasons already stored read as plain words. The leading space belongs
// to the trailer, so cutting it off gives back the person's words exactly.
constexpr std::string_view kGrantTrailer = " [narrowed ";
constexpr std::string_view kReturnTrailer = " [returned for revision]";

bool IsAccessIntent(std::string_view intent) { return intent.starts_with(kAccessPrefix); }

// Refuses `actor` unless it is, byte for byte, a deciding entry of the
// access approval's sealed manager set.
Result<void> RefuseUnsealed(const Approval& a, std::string_view actor) {
  // Approvals for other kinds of intent pass straight through; the sealed-set rule binds access
  // requests alone.
  if (!IsAccessIntent(a.intent_id)) return base::Ok();
  types::ManagerSet deciding = types::Deciding(a.requester_managers);
  // With nobody in the deciding set, every actor is refused. The separate message tells the caller
  // that no other actor would succeed either.
  if (deciding.empty()) {
    return Errorf("%w: %s", approval::ErrNotManager(),
                  "no reachable named person; the request is pending and is not tenant-decidable");
  }
  for (const types::ManagerEntry& e : deciding) {
    if (e.actor_id == actor) return base::Ok();
  }
  return Errorf("%w: actor %s is not a sealed deciding manager of this access request",
                approval::ErrNotManager(), actor);
}

// Whether `a` already holds the decision `approver` now asks for, in the same
// stored words: a rerun of an act whose later steps a stop may have cut off.
bool Repeats(const Approval& a, std::string_view approver, bool grant, std::string_view stored) {
  // The comparison uses the encoded reason, so the same words with a different narrowing do not
  // count as a repeat and go on to the store as a new decision.
  const ApprovalState decided = grant ? ApprovalState::kGranted : ApprovalState::kRejected;
  return a.state == decided && a.approver == approver && a.reason == stored;
}

// Accepts the text only if the whole of it is one number in range. The view is copied because
// strtoll needs a terminating null, and errno is cleared first because strtoll sets it on overflow
// but does not reset it on success. The end check refuses "12x", where parsing stops at the x.
// `out` is written only on success.
bool ParseInt(std::string_view s, int64_t& out) {
  std::string text(s);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  out = v;
  return true;
}

// Follows the same whole-text rule as ParseInt, with strtod reading the number.
bool ParseFloat(std::string_view s, double& out) {
  std::string text(s);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  out = v;
  return true;
}

}  // namespace

// Packs the outcome into the one reason string the approval stores, so it can be recovered from
// the approval alone. A return takes precedence and drops any narrowing; an empty narrowing leaves
// the reason as given.
std::string EncodeDecisionReason(const DecisionReason& d) {
  std::string out = d.reason;
  if (d.returned) return out + std::string(kReturnTrailer);
  if (d.grant.Empty()) return out;
  // All three fields are written even when only one is set, because the decoder demands exactly
  // three in this order. Durations are in nanoseconds, so a ttl of one hour is stored as
  // ttl=3600000000000.
  return out + Sprintf("%sttl=%d review_ttl=%d budget_usd=%v]", kGrantTrailer,
                       d.grant.ttl.Nanoseconds(), d.grant.review_ttl.Nanoseconds(),
                       d.grant.budget_usd);
}

// Reverses EncodeDecisionReason. Text that does not fit a trailer comes back whole as the reason,
// with no narrowing and no error.
DecisionReason DecodeDecisionReason(std::string_view stored) {
  DecisionReason d;
  if (stored.ends_with(kReturnTrailer)) {
    d.reason = std::string(stored.substr(0, stored.size() - kReturnTrailer.size()));
    d.returned = true;
    return d;
  }
  d.reason = std::string(stored);
  // Searching from the end finds the trailer added last, so an earlier " [narrowed " inside the
  // person's words stays in the reason.
  size_t at = stored.rfind(kGrantTrailer);
  if (at == std::string_view::npos || !stored.ends_with("]")) return d;
  // The length cannot underflow: the trailer ends in a space and the text in "]", so at least that
  // bracket follows the trailer. For "ok [narrowed ttl=0 review_ttl=5 budget_usd=2]", `at` is 2,
  // the text is 45 bytes long, and the body is the 31 bytes starting at 13.
  std::string_view body =
      stored.substr(at + kGrantTrailer.size(), stored.size() - 1 - at - kGrantTrailer.size());
  GrantOverride g;
  int64_t ttl = 0, review = 0;
  double budget = 0;
  std::vector<std::string_view> parts;
  // The `<=` keeps an empty last piece when the body ends in a space, so a stray space raises the
  // count above three and the text is left as plain words.
  for (size_t from = 0; from <= body.size();) {
    size_t sp = body.find(' ', from);
    if (sp == std::string_view::npos) sp = body.size();
    parts.push_back(body.substr(from, sp - from));
    from = sp + 1;
  }
  // Only the exact trailer this file writes is read as a narrowing; any
  // other text is the person's own words.
  if (parts.size() != 3 || !parts[0].starts_with("ttl=") || !parts[1].starts_with("review_ttl=") ||
      !parts[2].starts_with("budget_usd=") || !ParseInt(parts[0].substr(4), ttl) ||
      !ParseInt(parts[1].substr(11), review) || !ParseFloat(parts[2].substr(11), budget)) {
    return d;
  }
  g.ttl = base::Duration::FromNanos(ttl);
  g.review_ttl = base::Duration::FromNanos(review);
  g.budget_usd = budget;
  d.reason = std::string(stored.substr(0, at));
  d.grant = g;
  return d;
}

// Uses the injected clock when there is one and the system clock otherwise, in UTC either way.
base::Time AwareApprovals::Now() const {
  if (clock_ != nullptr) return clock_->Now().UTC();
  return base::SystemClockInstance().Now().UTC();
}

// A decision without narrowing: the empty override makes the stored reason equal to the words
// passed in.
Result<Approval> AwareApprovals::Decide(std::string_view tenant_id, std::string_view approval_id,
                                        std::string_view approver, bool grant,
                                        std::string_view reason) {
  return DecideGrant(tenant_id, approval_id, approver, grant, reason, GrantOverride{});
}

// Works in two steps: the store records the decision, then the access request is changed to match.
// An error may therefore come back after the decision is already recorded; calling again with the
// same arguments skips the store and retries the rest.
Result<Approval> AwareApprovals::DecideGrant(std::string_view tenant_id,
                                             std::string_view approval_id,
                                             std::string_view approver, bool grant,
                                             std::string_view reason,
                                             const GrantOverride& grant_override) {
  Result<Approval> before = store_.Get(tenant_id, approval_id);
  if (before) {
    if (Result<void> ok = RefuseUnsealed(*before, approver); !ok) return ok.error();
  }
  // A rejection grants nothing, so an override passed with one is discarded before it can be
  // checked or stored.
  GrantOverride narrowing = grant ? grant_override : GrantOverride{};
  if (!narrowing.Empty() && access_ != nullptr && before && IsAccessIntent(before->intent_id)) {
    // A narrowing the grant would refuse is refused before the approval is
    // decided, so a decided approval always carries one the request can take.
    Result<access::Request> r =
        access_->Get(tenant_id, std::string_view(before->intent_id).substr(kAccessPrefix.size()));
    if (r) {
      // The override is tried on a local copy purely to learn whether it is accepted; the real
      // change happens in ApplyDecisionGrant.
      access::Request copy = *r;
      if (Result<void> ok = internal::ApplyGrantOverride(copy, narrowing); !ok) return ok.error();
    } else if (!base::Is(r.error(), ErrNotFound())) {
      return r.error();
    }
  }
  std::string stored = EncodeDecisionReason({std::string(reason), narrowing, false});
  // A rerun of a decision already recorded completes the steps after it,
  // each of which finds done what was done, and answers the decision.
  Result<Approval> decided = before && Repeats(*before, approver, grant, stored)
                                 ? *before
                                 : store_.Decide(tenant_id, approval_id, approver, grant, stored);
  if (!decided) return decided.error();
  if (access_ == nullptr) return decided;
  // Receives the plain reason and the narrowing separately, not the encoded string. The time is
  // the one on the recorded decision, so a rerun passes the original moment and not the time of
  // the retry.
  Result<std::pair<access::Request, bool>> applied = access_->ApplyDecisionGrant(
      tenant_id, approval_id, grant, approver, reason, decided->decided_at, narrowing);
  if (!applied) {
    // A request no decision can move again is not one reconciliation will
    // issue: say that it stays as it is.
    if (base::Is(applied.error(), ErrNotPending())) {
      return Errorf(
          "access: the decision on approval %s is recorded, but the access request it governs "
          "takes no decision and stays as it is: %w",
          approval_id, applied.error());
    }
    return Errorf(
        "access: the decision on approval %s is recorded, but the access entitlement it governs "
        "could not be issued and will be issued by reconciliation: %w",
        approval_id, applied.error());
  }
  // Only a grant can leave a quorum partly met. This runs after the decision is applied because it
  // looks at the request's resulting state.
  if (grant) {
    if (Result<void> ok = RaiseNextIfNeeded(*decided); !ok) {
      return Errorf(
          "access: the decision on approval %s is recorded, but the next approval the remaining "
          "quorum needs could not be raised: %w",
          approval_id, ok.error());
    }
  }
  return decided;
}

// Raises one more approval if the request is still pending after a grant and no live approval
// remains under the same policy. Requires a non-null `access_`, which DecideGrant has checked
// before calling.
Result<void> AwareApprovals::RaiseNextIfNeeded(const Approval& decided) {
  if (!IsAccessIntent(decided.intent_id)) return base::Ok();
  std::string_view request_id = std::string_view(decided.intent_id).substr(kAccessPrefix.size());
  Result<access::Request> r = access_->Get(decided.tenant_id, request_id);
  if (!r) {
    if (base::Is(r.error(), ErrNotFound())) return base::Ok();
    return r.error();
  }
  // A request that has left the pending state needs no further approvals.
  if (r->state != State::kPending) return base::Ok();
  Result<std::vector<Approval>> list = store_.ForIntent(decided.tenant_id, decided.intent_id);
  if (!list) return list.error();
  base::Time now = Now();
  for (const Approval& a : *list) {
    // A live approval already waiting makes a new one unnecessary, which also keeps a rerun from
    // raising a duplicate. One that expires exactly now still counts as live; one with no expiry
    // set does not.
    if (a.state == ApprovalState::kPending && a.approval_policy_id == decided.approval_policy_id &&
        !a.expires_at.IsZero() && !a.expires_at.Before(now)) {
      return base::Ok();
    }
  }
  // Carries over what is being approved, who asked and the sealed managers, so the same gate
  // applies to the next decision. The approver, reason and decision time are not copied, since
  // they belong to the decision just made.
  Approval next;
  next.tenant_id = decided.tenant_id;
  next.work_id = decided.work_id;
  next.intent_id = decided.intent_id;
  next.payload_hash = decided.payload_hash;
  next.bundle_hash = decided.bundle_hash;
  next.engine_version = decided.engine_version;
  next.requester = decided.requester;
  next.requester_sponsor = decided.requester_sponsor;
  next.requester_model_provider = decided.requester_model_provider;
  next.requester_model_family = decided.requester_model_family;
  next.requester_model = decided.requester_model;
  next.sponsor = decided.sponsor;
  next.requester_managers = types::Copy(decided.requester_managers);
  next.requester_managers_source = decided.requester_managers_source;
  next.approval_policy_id = decided.approval_policy_id;
  // A zero or negative configured lifetime falls back to 24 hours.
  base::Duration ttl = ttl_.Nanoseconds() > 0 ? ttl_ : base::Duration::kHour * 24;
  Result<Approval> raised = store_.Request(std::move(next), ttl);
  if (!raised) return raised.error();
  return base::Ok();
}

// Recorded in the store as a rejection, with the trailer telling it apart from a denial, and then
// applied to the request through ApplyReturn. It follows the same two steps and the same rerun
// rule as DecideGrant, but raises no further approval.
Result<Approval> AwareApprovals::Return(std::string_view tenant_id, std::string_view approval_id,
                                        std::string_view approver, std::string_view reason) {
  Result<Approval> before = store_.Get(tenant_id, approval_id);
  if (before) {
    if (Result<void> ok = RefuseUnsealed(*before, approver); !ok) return ok.error();
  }
  if (internal::Blank(reason)) return Errorf("%w: a return requires a reason", ErrInvalid());
  // The stored rejection says it was a return, so reconciliation marks the
  // request returned, not denied, when the second step fails.
  std::string stored = EncodeDecisionReason({std::string(reason), GrantOverride{}, true});
  Result<Approval> decided = before && Repeats(*before, approver, false, stored)
                                 ? *before
                                 : store_.Decide(tenant_id, approval_id, approver, false, stored);
  if (!decided) return decided.error();
  if (access_ == nullptr) return decided;
  Result<std::pair<access::Request, bool>> applied =
      access_->ApplyReturn(tenant_id, approval_id, approver, reason, decided->decided_at);
  if (!applied) {
    if (base::Is(applied.error(), ErrNotPending())) {
      return Errorf(
          "access: the return on approval %s is recorded, but the access request it governs "
          "takes no decision and stays as it is: %w",
          approval_id, applied.error());
    }
    return Errorf(
        "access: the return on approval %s is recorded, but the access request could not be "
        "marked returned and will be issued by reconciliation: %w",
        approval_id, applied.error());
  }
  return decided;
}

// Hands the approval on to a successor without deciding it, so no access request is touched here.
// The acting person must pass the same sealed-set gate as a decider.
Result<Approval> AwareApprovals::Escalate(std::string_view tenant_id, std::string_view approval_id,
                                          std::string_view by, std::string_view successor,
                                          std::string_view reason) {
  if (Result<Approval> before = store_.Get(tenant_id, approval_id); before) {
    if (Result<void> ok = RefuseUnsealed(*before, by); !ok) return ok.error();
  }
  if (internal::Blank(reason)) return Errorf("%w: an escalation requires a reason", ErrInvalid());
  // Escalation is an optional ability of the store, found at run time. The pointer form of the
  // cast yields null when the store lacks it, which becomes an ordinary error instead of an
  // exception.
  auto* escalator = dynamic_cast<approval::Escalator*>(&store_);
  if (escalator == nullptr) {
    return Errorf("%w: this approval record cannot grow a sealed set", ErrInvalid());
  }
  return escalator->Escalate(tenant_id, approval_id, by, successor, reason);
}

}  // namespace tevu::access
