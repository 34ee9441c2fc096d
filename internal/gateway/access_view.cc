// The answer document of the access-request routes and the quorum shown
// with it.
#include "internal/approval/policy_set.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/gateway.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;

// Takes both counts from the effective form of the policy, not from its raw fields. The name is
// the caller's to choose, because AccessQuorum may have to replace an empty id.
Quorum QuorumOf(const types::ApprovalPolicy& p, std::string policy) {
  const types::ApprovalPolicy eff = p.Effective();
  return Quorum{eff.required, eff.min_humans, std::move(policy)};
}

// Whole seconds of `d`, truncated toward zero.
int64_t WholeSeconds(base::Duration d) { return d / base::Duration::kSecond; }

// An approval without an approver gives an empty decided_by, which the codec below then omits.
ApprovalStateView StateView(const types::Approval& a) {
  return ApprovalStateView{a.approval_id, types::String(a.state), a.approver,
                           timeutil::FormatTime(a.decided_at)};
}

}  // namespace

// The pointer is never read; its type alone selects the overload, so a null pointer of the right
// type will do. The codec is a function-local static, built once on the first call even when
// threads race, and the returned reference stays valid afterwards.
const json::RecordCodec<ApprovalStateView>& JsonCodec(const ApprovalStateView*) {
  using V = ApprovalStateView;
  static const json::RecordCodec<V> codec("gateway.approvalStateView",
                                          {
                                              {"approval_id", &V::approval_id},
                                              {"state", &V::state},
                                              {"decided_by", &V::decided_by, json::kOmitEmpty},
                                              {"decided_at", &V::decided_at, json::kOmitEmpty},
                                          });
  return codec;
}

// Fields without the omit flag are written in every answer: request_id, state, needed, duration
// and reviewed. A client can therefore read "reviewed": false instead of having to interpret a
// missing key. Every other key can be absent, so giving one the omit flag or taking it away
// changes the document clients see.
const json::RecordCodec<AccessRequestResponse>& JsonCodec(const AccessRequestResponse*) {
  using R = AccessRequestResponse;
  constexpr unsigned kOmit = json::kOmitEmpty;
  static const json::RecordCodec<R> codec(
      "gateway.accessRequestResponse", {
                                           {"request_id", &R::request_id},
                                           {"state", &R::state},
                                           {"needed", &R::needed},
                                           {"tenant_id", &R::tenant_id, kOmit},
                                           {"actor_id", &R::actor_id, kOmit},
                                           {"capability", &R::capability, kOmit},
                                           {"actions", &R::actions, kOmit},
                                           {"resource_id", &R::resource_id, kOmit},
                                           {"surface_resource_id", &R::surface_resource_id, kOmit},
                                           {"team_id", &R::team_id, kOmit},
                                           {"data_class", &R::data_class, kOmit},
                                           {"tier", &R::tier, kOmit},
                                           {"budget_usd", &R::budget_usd, kOmit},
                                           {"ttl_seconds", &R::ttl_seconds, kOmit},
                                           {"work_id", &R::work_id, kOmit},
                                           {"justification", &R::justification, kOmit},
                                           {"duration", &R::duration},
                                           {"review_ttl_seconds", &R::review_ttl_seconds, kOmit},
                                           {"window_start", &R::window_start, kOmit},
                                           {"window_end", &R::window_end, kOmit},
                                           {"window_timezone", &R::window_timezone, kOmit},
                                           {"review_required", &R::review_required, kOmit},
                                           {"reviewed_by", &R::reviewed_by, kOmit},
                                           {"reviewed_at", &R::reviewed_at, kOmit},
                                           {"reviewed", &R::reviewed},
                                           {"approval_id", &R::approval_id, kOmit},
                                           {"approvals", &R::approvals, kOmit},
                                           {"decided_by", &R::decided_by, kOmit},
                                           {"decided_at", &R::decided_at, kOmit},
                                           {"expires_at", &R::expires_at, kOmit},
                                           {"created_at", &R::created_at, kOmit},
                                           {"reason", &R::reason, kOmit},
                                       });
  return codec;
}

const json::RecordCodec<RevokeRequestBody>& JsonCodec(const RevokeRequestBody*) {
  static const json::RecordCodec<RevokeRequestBody> codec("gateway.revokeRequestBody",
                                                          {{"reason", &RevokeRequestBody::reason}});
  return codec;
}

// Gives the quorum for a request that has no policy of its own to go by. Without a policy set it
// is one approval by one human. With a set, the default policy supplies the numbers, and
// kSingleHumanPolicy stands in as the name only when that policy comes with an empty id.
Quorum Gateway::AccessQuorum() const {
  if (approval_policies_ == nullptr) return Quorum{1, 1, std::string(kSingleHumanPolicy)};
  auto [policy, id] = approval_policies_->Default();
  return QuorumOf(policy, id.empty() ? std::string(kSingleHumanPolicy) : std::move(id));
}

// Falls back to the default quorum in three cases: an empty id, no policy set, or an id the set
// does not know. An approval naming a policy that has since been removed is therefore shown with
// the default numbers and the default's name, not with its own id.
Quorum Gateway::QuorumFor(std::string_view policy_id) const {
  if (!policy_id.empty() && approval_policies_ != nullptr) {
    auto [policy, found] = approval_policies_->PolicyByID(policy_id);
    if (found) return QuorumOf(policy, std::string(policy_id));
  }
  return AccessQuorum();
}

// Prefers the policy recorded on the request's own approval, so the quorum shown is the one that
// approval names. Without an approval store or an approval id, or when the lookup fails, it shows
// the default quorum; the lookup error is not passed on.
Quorum Gateway::NeededQuorum(std::string_view tenant_id, const access::Request& r) const {
  if (approvals_ != nullptr && !r.approval_id.empty()) {
    if (base::Result<types::Approval> a = approvals_->Get(tenant_id, r.approval_id)) {
      return QuorumFor(a->approval_policy_id);
    }
  }
  return AccessQuorum();
}

// Builds the answer from the request plus what the approval store can add. It returns a plain
// value and has no way to report an error, so a failed store lookup leaves fewer approvals in the
// answer instead of failing the route.
AccessRequestResponse Gateway::AccessRequestView(std::string_view tenant_id, base::Time now,
                                                 const access::Request& r) const {
  AccessRequestResponse v;
  v.request_id = r.request_id;
  // The state is worked out for the caller's `now`, so the same stored request can show a
  // different state at a later time.
  v.state = access::String(r.StateAt(now));
  v.needed = NeededQuorum(tenant_id, r);
  v.tenant_id = r.tenant_id;
  v.actor_id = r.actor_id;
  v.capability = r.capability;
  for (const types::Action a : r.actions) v.actions.push_back(types::String(a));
  v.resource_id = r.resource_id;
  v.surface_resource_id = r.surface_resource_id;
  v.team_id = r.team_id;
  v.data_class = types::String(r.data_class);
  v.tier = types::String(r.tier);
  v.budget_usd = r.budget_usd;
  // A part of a second is lost here: a ttl of 90.5 seconds is shown as 90.
  v.ttl_seconds = WholeSeconds(r.ttl);
  v.work_id = r.work_id;
  v.justification = r.justification;
  v.duration = types::String(types::OrJustInTime(r.duration));
  v.review_ttl_seconds = WholeSeconds(r.review_ttl);
  v.window_start = r.window.start;
  v.window_end = r.window.end;
  v.window_timezone = r.window.timezone;
  v.review_required = r.review_required;
  v.reviewed_by = r.reviewed_by;
  v.reviewed_at = timeutil::FormatTime(r.reviewed_at);
  v.reviewed = r.Reviewed();
  v.approval_id = r.approval_id;
  // The store is optional, and without one the approvals list stays empty.
  if (approvals_ != nullptr) {
    // Approvals are looked up by an intent id derived from the request id, which can find several
    // for one request.
    base::Result<std::vector<types::Approval>> listed =
        approvals_->ForIntent(tenant_id, access::IntentIDFor(r.request_id));
    // A failed listing and an empty one are treated alike: both fall through to the single
    // approval recorded on the request. The fallback runs only when nothing was listed, so that
    // approval is not shown twice.
    if (listed && !listed->empty()) {
      for (const types::Approval& a : *listed) v.approvals.push_back(StateView(a));
    } else if (!r.approval_id.empty()) {
      if (base::Result<types::Approval> a = approvals_->Get(tenant_id, r.approval_id)) {
        v.approvals.push_back(StateView(*a));
      }
    }
  }
  v.decided_by = r.decided_by;
  v.decided_at = timeutil::FormatTime(r.decided_at);
  v.expires_at = timeutil::FormatTime(r.expires_at);
  v.created_at = timeutil::FormatTime(r.created_at);
  v.reason = r.reason;
  return v;
}

}  // namespace tevu::gateway
