// The provisioning audit record.
#include "internal/provision/record.h"

#include <algorithm>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/internal.h"

namespace tevu::provision {

using base::text::Errorf;
using base::text::TrimSpace;
using namespace internal_provision;  // NOLINT: the package's own helpers

// Built once on first use and shared by reference. The order shows in the error text of Validate,
// which joins the list.
const std::vector<std::string>& RecordActions() {
  static const std::vector<std::string> actions = {"plan", "apply", "revoke", "inspect"};
  return actions;
}

// The action is checked first because the later messages quote it, and the outcome's range before
// the rules that depend on its value.
base::Result<void> Record::Validate() const {
  const auto& actions = RecordActions();
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) {
    return Errorf("%w: record action %q is not one of %s", ErrBadRequest(), action,
                  base::text::Join(actions, ", "));
  }
  if (TrimSpace(grant_id).empty()) {
    return Errorf("%w: a %s record names no grant", ErrBadRequest(), action);
  }
  if (TrimSpace(tenant_id).empty()) {
    return Errorf("%w: %s record names no tenant", ErrBadRequest(), action);
  }
  // The stored outcome is 64 bits wide and the enumeration an int, so it is clamped before the
  // cast. Without that, 4294967296 would commonly narrow to 0 and pass as kApplied; clamped it
  // becomes 5, which is no outcome. The message still prints the original number.
  const auto o = static_cast<Outcome>(std::clamp<int64_t>(outcome, -1, 5));
  if (!OutcomeValid(o)) {
    return Errorf("%w: %s record for grant %q has an unknown outcome %d", ErrBadRequest(), action,
                  grant_id, outcome);
  }
  if (o == Outcome::kUnconfirmed && confirmed) {
    return Errorf("%w: %s record for grant %q is unconfirmed and confirmed at once",
                  ErrBadRequest(), action, grant_id);
  }
  // The comparison is exact: outcome 0 goes only with "applied", so a record naming it "unchanged"
  // fails.
  if (outcome_name != String(o)) {
    return Errorf(
        "%w: %s record for grant %q names outcome %d as %q; the name and the outcome must agree",
        ErrBadRequest(), action, grant_id, outcome, outcome_name);
  }
  if (action == "revoke" && o == Outcome::kRevoked && !confirmed) {
    return Errorf("%w: %s record for grant %q claims a revocation it did not confirm",
                  ErrBadRequest(), action, grant_id);
  }
  // A digest of nothing but white space counts as absent here.
  if (action == "revoke" && !TrimSpace(plan_digest).empty()) {
    return Errorf("%w: a revoke record carries no plan digest", ErrBadRequest());
  }
  // The reference is optional, so a blank one skips the check; otherwise the untrimmed text is
  // examined.
  if (!TrimSpace(provider_ref).empty()) {
    if (auto r = CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  return CheckDetail("Detail", detail);
}

// Identity and role come from the request, the plan id and digest from the plan, and the outcome
// from the result. The three are not compared with one another, so the caller must pass ones that
// belong together.
base::Result<Record> RecordFor(std::string_view action, const GrantRequest& req, const Plan& plan,
                               const Result& res, base::Time now) {
  Record rec;
  rec.action = std::string(action);
  rec.grant_id = req.grant_id;
  rec.tenant_id = req.tenant_id;
  rec.provider = req.provider;
  rec.target_kind = req.target_kind;
  rec.target_id = req.target_id;
  rec.principal = req.principal;
  rec.role = req.role;
  rec.plan_id = plan.plan_id;
  rec.outcome = static_cast<int64_t>(res.outcome);
  // Number and name come from the same value, so they agree by construction; an outcome outside
  // the enumeration is still turned down by Validate below.
  rec.outcome_name = String(res.outcome);
  rec.confirmed = res.confirmed;
  rec.provider_ref = res.provider_ref;
  rec.detail = res.detail;
  rec.at = now.UTC();
  // A revoke record keeps the empty digest that Validate demands of it. Any other action, even an
  // unknown one, takes the digest first, so a digest error is returned ahead of a complaint about
  // the action.
  if (action != "revoke") {
    auto digest = plan.Digest();
    if (!digest) return digest.error();
    rec.plan_digest = *digest;
  }
  // The caller gets either a record that passed every check or the first error, never a
  // half-filled record.
  if (auto v = rec.Validate(); !v) return v.error();
  return rec;
}

// The unnamed pointer only selects the overload by type and is never read. The keys are the format
// of an append-only file, so renaming or reordering them makes new lines differ from those already
// written; a new field needs its entry here to be encoded.
const base::json::RecordCodec<Record>& JsonCodec(const Record*) {
  static const base::json::RecordCodec<Record> codec("provision.Record",
                                                     {
                                                         {"Action", &Record::action},
                                                         {"GrantID", &Record::grant_id},
                                                         {"TenantID", &Record::tenant_id},
                                                         {"Provider", &Record::provider},
                                                         {"TargetKind", &Record::target_kind},
                                                         {"TargetID", &Record::target_id},
                                                         {"Principal", &Record::principal},
                                                         {"Role", &Record::role},
                                                         {"PlanID", &Record::plan_id},
                                                         {"PlanDigest", &Record::plan_digest},
                                                         {"Outcome", &Record::outcome},
                                                         {"OutcomeName", &Record::outcome_name},
                                                         {"Confirmed", &Record::confirmed},
                                                         {"ProviderRef", &Record::provider_ref},
                                                         {"Detail", &Record::detail},
                                                         {"At", &Record::at},
                                                     });
  return codec;
}

}  // namespace tevu::provision
