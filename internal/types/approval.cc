/*
 * Checks approval records, decides whether one may be relied on for a given intent, time and
 * policy bundle, and defines how they are stored. Validate looks at the record alone, Usable adds
 * the intent and the time, and BoundToBundle compares policy bundles. They do not call each other,
 * so a caller that needs several of these answers has to ask for each. In all three the first
 * failing check decides, and missing data is refused before any comparison. The name tables at the
 * top serve printing, parsing and range checks alike.
 */
#include "internal/types/approval.h"

#include <array>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/action.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

// The position of a name is the numeric value of its enumerator, so "rejected" at index 3 belongs
// to kRejected = 3. Adding or moving an enumerator means changing its table in step, as the tables
// also set the valid ranges.
constexpr std::array<std::string_view, 5> kApprovalStates = {"not_required", "pending", "granted",
                                                             "rejected", "expired"};
constexpr std::array<std::string_view, 3> kApproverClasses = {"human", "agent", "service"};
constexpr std::array<std::string_view, 2> kAuthorities = {"granted", "recommended"};

// The test for negatives has to stay, because the value is used as an array index after a cast to
// size_t, where -1 would become a huge number. N is cast to signed so that the comparison itself
// is signed.
template <size_t N>
bool InRange(int64_t v) {
  return v >= 0 && v < static_cast<int64_t>(N);
}

// Never fails, so it can be used in error texts about bad values: 1 in the authority table gives
// "recommended", while 7 gives "unknown(7)".
template <size_t N>
std::string NumberedName(const std::array<std::string_view, N>& names, int64_t v) {
  if (InRange<N>(v)) return std::string(names[static_cast<size_t>(v)]);
  return base::text::Sprintf("unknown(%d)", v);
}

// Builds "human, agent, service" from the table, so the error text follows any change to the
// names. The separator is added only once something has been written.
std::string ClassVocabulary() {
  std::string out;
  for (std::string_view name : kApproverClasses) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string String(ApprovalState state) {
  return NumberedName(kApprovalStates, static_cast<int64_t>(state));
}
std::string String(ApproverClass approver) {
  return NumberedName(kApproverClasses, static_cast<int64_t>(approver));
}
std::string String(ApprovalAuthority authority) {
  return NumberedName(kAuthorities, static_cast<int64_t>(authority));
}

// Listed in the same order as the name table, but written out by hand, so a new class must be
// added here too.
std::vector<ApproverClass> ApproverClasses() {
  return {ApproverClass::kHuman, ApproverClass::kAgent, ApproverClass::kService};
}

// The index of the matching name is cast straight to the enum: " Agent " becomes "agent", found at
// index 1, which is kAgent. Only whole names match, and blank input gives nullopt.
std::optional<ApproverClass> ParseApproverClass(std::string_view s) {
  std::string want = base::text::ToLower(base::text::TrimSpace(s));
  for (size_t i = 0; i < kApproverClasses.size(); ++i) {
    if (kApproverClasses[i] == want) return static_cast<ApproverClass>(i);
  }
  return std::nullopt;
}

base::Result<void> Validate(ApproverClass approver) {
  auto v = static_cast<int64_t>(approver);
  if (InRange<kApproverClasses.size()>(v)) return base::Ok();
  return Errorf("types: unknown approver class %d (want one of %s)", v, ClassVocabulary());
}

base::Result<void> Validate(ApprovalAuthority authority) {
  auto v = static_cast<int64_t>(authority);
  if (InRange<kAuthorities.size()>(v)) return base::Ok();
  return Errorf("types: unknown approval authority %d (want %q or %q)", v, kAuthorities[0],
                kAuthorities[1]);
}

// Compares with the one decisive value instead of excluding kRecommended, so a number outside the
// enum does not count as decisive.
bool Decisive(ApprovalAuthority authority) { return authority == ApprovalAuthority::kGranted; }

// Identity fields come first because every later message quotes approval_id. The free functions
// are called as types::Validate since the member of the same name would otherwise hide them.
base::Result<void> Approval::Validate() const {
  if (approval_id.empty() || tenant_id.empty() || work_id.empty()) {
    return Errorf("types: approval requires ApprovalID, TenantID and WorkID");
  }
  if (approver.empty()) return Errorf("types: approval %q has no approver", approval_id);
  if (expires_at.IsZero()) {
    return Errorf("types: approval %q never expires; an approval must be bounded", approval_id);
  }
  // The inner error is wrapped behind the approval's id. A kind of 7 reads: types: approval "x":
  // types: unknown approver class 7 (want one of human, agent, service).
  if (base::Result<void> ok = types::Validate(approver_kind); !ok) {
    return Errorf("types: approval %q: %w", approval_id, ok.error());
  }
  if (base::Result<void> ok = types::Validate(approver_authority); !ok) {
    return Errorf("types: approval %q: %w", approval_id, ok.error());
  }
  // An agent's decision needs provider, family and model together; one empty field is enough to
  // fail. People and services may leave them blank, and approver_model_source is not checked.
  if (approver_kind == ApproverClass::kAgent &&
      (approver_model_provider.empty() || approver_model_family.empty() ||
       approver_model.empty())) {
    return Errorf(
        "types: approval %q was decided by an agent but records no registered model identity",
        approval_id);
  }
  // An empty set is accepted, as the requester may have no recorded managers. A set that is
  // present is checked against the requester it belongs to.
  if (!requester_managers.empty()) {
    if (base::Result<void> ok = types::ValidateSealed(requester_managers, requester); !ok) {
      return Errorf("types: approval %q: %w", approval_id, ok.error());
    }
  }
  // Checked even when the set is empty, so an unknown source cannot hide behind missing managers.
  if (base::Result<void> ok = types::Validate(requester_managers_source); !ok) {
    return Errorf("types: approval %q: %w", approval_id, ok.error());
  }
  // A record may omit its action, but a name that is given must be one that ParseAction knows.
  if (!action.empty() && !ParseAction(action).has_value()) {
    return Errorf("types: approval %q records an unknown action %q", approval_id, action);
  }
  return base::Ok();
}

// Repeats the approver and expiry checks of Validate, so the answer does not depend on the record
// having been validated before.
base::Result<void> Approval::Usable(std::string_view requested_intent, base::Time t) const {
  if (state != ApprovalState::kGranted) return Errorf("approval %q is %s", approval_id, state);
  if (approver.empty()) return Errorf("approval %q is granted but names no approver", approval_id);
  // Has to come before the time comparison, so that a missing expiry is reported as such and not
  // treated as a date.
  if (expires_at.IsZero()) {
    return Errorf("approval %q has no expiry; an unbounded approval is not an approval",
                  approval_id);
  }
  // After is strict, so an approval that expires at 12:00:00 still holds at exactly 12:00:00 and
  // fails from the next instant.
  if (t.After(expires_at)) {
    return Errorf("approval %q expired at %s", approval_id,
                  expires_at.UTC().Format(base::kRFC3339));
  }
  // Two empty ids would compare equal below, and an approval without an intent would then match a
  // request without one.
  if (intent_id.empty() || requested_intent.empty()) {
    return Errorf("approval %q and the requested action must both name an intent", approval_id);
  }
  if (intent_id != requested_intent) {
    return Errorf("approval %q authorises a different action", approval_id);
  }
  return base::Ok();
}

// Both empty cases are refused before the comparison, since two missing hashes would otherwise
// count as the same bundle. Each gets its own message because a different side lacks the hash.
base::Result<void> Approval::BoundToBundle(std::string_view decision_bundle) const {
  if (bundle_hash.empty()) {
    return Errorf(
        "approval %q records no policy bundle, so no decision can be shown to have been taken "
        "under the rules the approver saw; it must be raised again under the current bundle",
        approval_id);
  }
  if (decision_bundle.empty()) {
    return Errorf(
        "this decision records no policy bundle, so approval %q cannot be checked against the "
        "rules it was raised under; failing closed",
        approval_id);
  }
  if (bundle_hash != decision_bundle) {
    return Errorf(
        "approval %q was raised under policy bundle %s but this decision is taken under policy "
        "bundle %s; an approval by a person does not carry across a policy change, so the action "
        "must be approved under the bundle it will run under",
        approval_id, bundle_hash, decision_bundle);
  }
  return base::Ok();
}

// The pointer argument is unnamed and never read; its type alone selects this overload.
const base::json::RecordCodec<Approval>& JsonCodec(const Approval*) {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The quoted keys are the stored names: changing one changes the stored form. The
  // first thirteen fields are written even when empty, while those marked kOmitEmpty are left out
  // at their zero value, so an absent ApproverKind stands for human and an absent
  // ApproverAuthority for granted.
  static const base::json::RecordCodec<Approval> codec(
      "types.Approval",
      {
          {"ApprovalID", &Approval::approval_id},
          {"TenantID", &Approval::tenant_id},
          {"WorkID", &Approval::work_id},
          {"IntentID", &Approval::intent_id},
          {"Approver", &Approval::approver},
          {"State", &Approval::state},
          {"Reason", &Approval::reason},
          {"PayloadHash", &Approval::payload_hash},
          {"BundleHash", &Approval::bundle_hash},
          {"EngineVersion", &Approval::engine_version},
          {"ExpiresAt", &Approval::expires_at},
          {"DecidedAt", &Approval::decided_at},
          {"CreatedAt", &Approval::created_at},
          {"ApproverKind", &Approval::approver_kind, base::json::kOmitEmpty},
          {"ApproverAuthority", &Approval::approver_authority, base::json::kOmitEmpty},
          {"ApproverSponsor", &Approval::approver_sponsor, base::json::kOmitEmpty},
          {"ApproverModelProvider", &Approval::approver_model_provider, base::json::kOmitEmpty},
          {"ApproverModelFamily", &Approval::approver_model_family, base::json::kOmitEmpty},
          {"ApproverModel", &Approval::approver_model, base::json::kOmitEmpty},
          {"ApproverModelSource", &Approval::approver_model_source, base::json::kOmitEmpty},
          {"Requester", &Approval::requester, base::json::kOmitEmpty},
          {"RequesterSponsor", &Approval::requester_sponsor, base::json::kOmitEmpty},
          {"RequesterModelProvider", &Approval::requester_model_provider, base::json::kOmitEmpty},
          {"RequesterModelFamily", &Approval::requester_model_family, base::json::kOmitEmpty},
          {"RequesterModel", &Approval::requester_model, base::json::kOmitEmpty},
          {"Sponsor", &Approval::sponsor, base::json::kOmitEmpty},
          {"RequesterManagers", &Approval::requester_managers, base::json::kOmitEmpty},
          {"RequesterManagersSource", &Approval::requester_managers_source, base::json::kOmitEmpty},
          {"Action", &Approval::action, base::json::kOmitEmpty},
          {"ApprovalPolicyID", &Approval::approval_policy_id, base::json::kOmitEmpty},
      });
  return codec;
}

}  // namespace tevu::types
