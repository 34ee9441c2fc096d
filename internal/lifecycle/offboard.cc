/*
 * Turns an onboarding record and the gathered facts into an offboarding plan, and defines the hash
 * and the JSON form of the lifecycle types. PlanOffboarding validates its input, fixes one instant
 * for every expiry check, collects notes and blockers, then sorts the record's holdings into steps
 * a wired revoker can take and steps left to a person. Blockers refuse the plan unless the options
 * force it, and they stay listed either way. The only shared state is the set of codecs, each
 * built on first use and constant afterwards.
 */
#include "internal/lifecycle/offboard.h"

#include <map>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"

namespace tevu::lifecycle {
namespace {

using base::json::kOmitEmpty;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// The result is never empty: the manager, the model identity and one line on automated approval
// are present for every record. The model line says outright that the identity is only claimed, so
// a reader of the plan does not take it for proof.
std::vector<std::string> PlanNotes(const Record& rec) {
  std::vector<std::string> notes;
  notes.push_back(Sprintf("accountable person: %s", rec.manager));
  notes.push_back(Sprintf(
      "model identity: %s/%s/%s (source %s; a registration claim, not verification that this "
      "model ran)",
      rec.model.provider, rec.model.family, rec.model.model, rec.model.source));
  if (rec.human_free) {
    notes.push_back(Sprintf("automated approval: granted by %s at %s", rec.human_free->sponsor,
                            FormatMoment(rec.human_free->granted_at)));
  } else {
    notes.push_back(
        "automated approval: none recorded; every approval for this agent must have a person in "
        "it");
  }
  return notes;
}

// Blockers come out in a fixed order: pending approvals, entitlements from the facts, unstored
// grants, entitlements from the record, then read errors. An empty result means nothing stands in
// the way at the instant `at`.
std::vector<std::string> PlanBlockers(const Record& rec, const Facts& facts, base::Time at) {
  std::vector<std::string> out;
  for (const std::string& id : facts.pending_approvals) {
    out.push_back(Sprintf(
        "pending approval %s is not decided; decide it, or force the offboarding and record that "
        "you did",
        id));
  }
  for (const EntitlementHeld& e : facts.entitlements) {
    // Strictly later than `at`: with `at` 10:00:00, an entitlement expiring at 10:00:00 does not
    // block, while one expiring at 10:00:01 does.
    if (e.expires_at.After(at)) {
      out.push_back(Sprintf("entitlement %s (%s) is unexpired until %s", e.entitlement_id,
                            e.capability, FormatMoment(e.expires_at)));
    }
  }
  for (const std::string& id : facts.unstored_grants) {
    // The id is passed twice because the message names the request once in its text and once in
    // the revoke command.
    out.push_back(Sprintf(
        "access request %s holds a grant decided on the approval record and not yet stored, "
        "which the approver's rerun of tevuctl grant approve would issue (with --work-store for a "
        "work-bound request); withdraw it with tevuctl grant revoke --request %s, or force the "
        "offboarding and record that you did",
        id, id));
  }
  // The record is checked independently of the facts, so an entitlement the facts missed still
  // blocks. Nothing is merged: one that appears in both places gives two blockers.
  for (const Holding& h : rec.holdings) {
    if (h.kind != "entitlement") continue;
    // A zero time in the record means no expiry, so it is tested before the comparison with `at`
    // and blocks at whatever time the plan is made.
    if (h.expires_at.IsZero()) {
      out.push_back(
          Sprintf("the onboarding record holds unexpired entitlement %s (no expiry)", h.locator));
    } else if (h.expires_at.After(at)) {
      out.push_back(Sprintf("the onboarding record holds unexpired entitlement %s (expires %s)",
                            h.locator, FormatMoment(h.expires_at)));
    }
  }
  // A source that could not be read counts as a blocker, since its silence does not show that
  // nothing is pending. One unreadable source is enough to refuse an unforced plan.
  for (const std::string& err : facts.errors) {
    out.push_back(Sprintf("could not confirm there is no blocker: %s", err));
  }
  return out;
}

// Indexes the borrowed revokers by the name that holdings refer to. Null entries are skipped, so
// the pointers in the map can be used without a check.
std::map<std::string, Revoker*> RevokersByName(const std::vector<Revoker*>& revokers) {
  std::map<std::string, Revoker*> out;
  for (Revoker* r : revokers) {
    if (r != nullptr) out[r->Name()] = r;  // a later revoker of the same name wins
  }
  return out;
}

// Copies the holding but takes the tenant from the record, whatever the holding itself carries.
// The holding's own revoker name goes to holding_revoker; revoker and reason stay empty for
// ClassifyHoldings to fill.
HoldingStep StepOf(const Record& rec, const Holding& h) {
  HoldingStep s;
  s.kind = h.kind;
  s.locator = h.locator;
  s.label = h.label;
  s.tenant_id = rec.tenant_id;
  s.expires_at = h.expires_at;
  s.human_action = h.human_action;
  s.detail = h.detail;
  s.holding_revoker = h.revoker;
  return s;
}

// Puts each holding in exactly one of the plan's two lists, keeping the record's order within
// each. A manual step gets a reason and no revoker; a programmatic step gets a revoker and no
// reason.
void ClassifyHoldings(OffboardPlan& plan, const Record& rec,
                      const std::map<std::string, Revoker*>& revokers) {
  for (const Holding& h : rec.holdings) {
    HoldingStep step = StepOf(rec, h);
    // A name made only of spaces counts as no revoker. Any other name is looked up exactly as
    // written.
    if (TrimSpace(h.revoker).empty()) {
      step.reason = "a person must release this by hand";
      plan.manual.push_back(std::move(step));
      continue;
    }
    auto it = revokers.find(h.revoker);
    if (it == revokers.end()) {
      step.reason = Sprintf(
          "the revoker %q is not wired in this run; wire it, or release %s by hand and record it",
          h.revoker, h.locator);
      plan.manual.push_back(std::move(step));
    } else if (!it->second->Handles(h.kind)) {
      // A matching name is not enough: a holding of kind "surface" that names a wired revoker
      // handling only "credential" ends up here, as a manual step.
      step.reason = Sprintf(
          "the revoker %q does not handle a %s holding; wire a revoker that does, or release %s by "
          "hand",
          h.revoker, h.kind, h.locator);
      plan.manual.push_back(std::move(step));
    } else {
      step.revoker = it->second->Name();
      plan.programmatic.push_back(std::move(step));
    }
  }
}

}  // namespace

// Rebuilds the holding with its own revoker name, not the wired one in `revoker`, so manual steps
// keep the name they were recorded with. The tenant is the one StepOf stamped on.
Holding HoldingStep::ToHolding() const {
  return Holding{.kind = kind,
                 .locator = locator,
                 .label = label,
                 .tenant_id = tenant_id,
                 .expires_at = expires_at,
                 .revoker = holding_revoker,
                 .human_action = human_action,
                 .detail = detail};
}

base::Result<OffboardPlan> PlanOffboarding(const Record& rec, const Options& opts,
                                           const Facts& facts) {
  // Validation comes first, so the helpers below work only on a record that passed it, and an
  // invalid record is reported even when the clock is missing too.
  if (auto v = rec.Validate(); !v) return v.error();
  if (opts.now.IsZero()) {
    return base::Error::New(
        "lifecycle: an offboarding plan requires a clock; without one it cannot say whether an "
        "entitlement has expired");
  }
  // One UTC instant serves as both planned_at and the limit for the expiry checks, so the blockers
  // can be re-derived from the stored plan.
  const base::Time at = opts.now.UTC();
  OffboardPlan plan;
  plan.agent_id = rec.agent_id;
  plan.tenant_id = rec.tenant_id;
  plan.display_name = rec.display_name;
  plan.manager = rec.manager;
  plan.planned_at = at;
  plan.operator_id = std::string(TrimSpace(opts.operator_id));
  plan.forced = opts.force;
  plan.force_reason = std::string(TrimSpace(opts.force_reason));
  plan.facts = facts;
  plan.notes = PlanNotes(rec);
  std::vector<std::string> blockers = PlanBlockers(rec, facts, at);
  // Decided before the list is moved away on the next line. Two blockers without force give
  // refused true; the same two with force give refused false and are still listed, so the plan
  // shows what was overridden.
  plan.refused = !blockers.empty() && !opts.force;
  // With no blockers the field is left untouched rather than assigned an empty vector.
  if (!blockers.empty()) plan.blockers = std::move(blockers);
  // Runs for a refused plan too, so the reader sees which holdings are waiting as well as what
  // blocks them.
  ClassifyHoldings(plan, rec, RevokersByName(opts.revokers));
  return plan;
}

// Works on a copy, leaving the caller's record as it was. A hash cannot cover the field that
// stores it, so clearing these two fields gives the same result before and after they are filled
// in.
base::Result<std::string> Hash(const Offboarding& off) {
  Offboarding copy = off;
  copy.record_hash.clear();
  copy.journal_intent_id.clear();
  return hash::HashObject(copy);
}

// The unnamed pointer parameter serves only to pick the overload for a type; its value is not
// used. The function-local static is built once, on the first call, and C++ makes that
// initialization thread-safe. The same pattern holds for the codecs below.
const base::json::RecordCodec<Evidence>& JsonCodec(const Evidence*) {
  static const base::json::RecordCodec<Evidence> codec("lifecycle.Evidence",
                                                       {
                                                           {"confirmed", &Evidence::confirmed},
                                                           {"detail", &Evidence::detail},
                                                           {"observed_at", &Evidence::observed_at},
                                                       });
  return codec;
}

const base::json::RecordCodec<EntitlementHeld>& JsonCodec(const EntitlementHeld*) {
  static const base::json::RecordCodec<EntitlementHeld> codec(
      "lifecycle.EntitlementHeld", {
                                       {"entitlement_id", &EntitlementHeld::entitlement_id},
                                       {"capability", &EntitlementHeld::capability},
                                       {"expires_at", &EntitlementHeld::expires_at},
                                       {"source", &EntitlementHeld::source, kOmitEmpty},
                                   });
  return codec;
}

const base::json::RecordCodec<Facts>& JsonCodec(const Facts*) {
  static const base::json::RecordCodec<Facts> codec(
      "lifecycle.Facts", {
                             {"pending_approvals", &Facts::pending_approvals, kOmitEmpty},
                             {"entitlements", &Facts::entitlements, kOmitEmpty},
                             {"unstored_grants", &Facts::unstored_grants, kOmitEmpty},
                             {"sources", &Facts::sources, kOmitEmpty},
                             {"errors", &Facts::errors, kOmitEmpty},
                         });
  return codec;
}

// The "revoker" key carries the wired revoker. holding_revoker has no key, so it does not survive
// storage, and ToHolding on a step read back yields a holding without a revoker name.
const base::json::RecordCodec<HoldingStep>& JsonCodec(const HoldingStep*) {
  static const base::json::RecordCodec<HoldingStep> codec(
      "lifecycle.HoldingStep", {
                                   {"kind", &HoldingStep::kind},
                                   {"locator", &HoldingStep::locator},
                                   {"label", &HoldingStep::label, kOmitEmpty},
                                   {"tenant_id", &HoldingStep::tenant_id, kOmitEmpty},
                                   {"expires_at", &HoldingStep::expires_at},
                                   {"human_action", &HoldingStep::human_action, kOmitEmpty},
                                   {"detail", &HoldingStep::detail, kOmitEmpty},
                                   {"revoker", &HoldingStep::revoker, kOmitEmpty},
                                   {"reason", &HoldingStep::reason, kOmitEmpty},
                               });
  return codec;
}

// Neither "refused" nor the two step lists are marked kOmitEmpty, so a reader can tell a plan that
// was not refused, or has no steps, from one lacking the key. "operator" maps to operator_id
// because the bare word is a C++ keyword.
const base::json::RecordCodec<OffboardPlan>& JsonCodec(const OffboardPlan*) {
  static const base::json::RecordCodec<OffboardPlan> codec(
      "lifecycle.OffboardPlan", {
                                    {"agent_id", &OffboardPlan::agent_id},
                                    {"tenant_id", &OffboardPlan::tenant_id},
                                    {"display_name", &OffboardPlan::display_name},
                                    {"manager", &OffboardPlan::manager},
                                    {"planned_at", &OffboardPlan::planned_at},
                                    {"operator", &OffboardPlan::operator_id, kOmitEmpty},
                                    {"forced", &OffboardPlan::forced, kOmitEmpty},
                                    {"force_reason", &OffboardPlan::force_reason, kOmitEmpty},
                                    {"blockers", &OffboardPlan::blockers, kOmitEmpty},
                                    {"refused", &OffboardPlan::refused},
                                    {"programmatic", &OffboardPlan::programmatic},
                                    {"manual", &OffboardPlan::manual},
                                    {"facts", &OffboardPlan::facts},
                                    {"notes", &OffboardPlan::notes, kOmitEmpty},
                                });
  return codec;
}

// "confirmed" is written even when false, as that is the outcome itself, while "manual" is marked
// kOmitEmpty.
const base::json::RecordCodec<Confirmation>& JsonCodec(const Confirmation*) {
  static const base::json::RecordCodec<Confirmation> codec(
      "lifecycle.Confirmation", {
                                    {"kind", &Confirmation::kind},
                                    {"locator", &Confirmation::locator},
                                    {"label", &Confirmation::label, kOmitEmpty},
                                    {"revoker", &Confirmation::revoker, kOmitEmpty},
                                    {"confirmed", &Confirmation::confirmed},
                                    {"manual", &Confirmation::manual, kOmitEmpty},
                                    {"detail", &Confirmation::detail},
                                    {"observed_at", &Confirmation::observed_at},
                                });
  return codec;
}

// Unlike in the plan, "operator" and "forced" are not marked kOmitEmpty, so the final record
// states them in every case. The two keys that Hash clears are marked, and plan_hash stays covered
// by the hash.
const base::json::RecordCodec<Offboarding>& JsonCodec(const Offboarding*) {
  static const base::json::RecordCodec<Offboarding> codec(
      "lifecycle.Offboarding",
      {
          {"offboarding_id", &Offboarding::offboarding_id},
          {"agent_id", &Offboarding::agent_id},
          {"tenant_id", &Offboarding::tenant_id},
          {"display_name", &Offboarding::display_name},
          {"manager", &Offboarding::manager},
          {"operator", &Offboarding::operator_id},
          {"forced", &Offboarding::forced},
          {"force_reason", &Offboarding::force_reason, kOmitEmpty},
          {"started_at", &Offboarding::started_at},
          {"sealed_at", &Offboarding::sealed_at},
          {"blockers", &Offboarding::blockers, kOmitEmpty},
          {"sources", &Offboarding::sources, kOmitEmpty},
          {"source_errors", &Offboarding::source_errors, kOmitEmpty},
          {"confirmed", &Offboarding::confirmed},
          {"unconfirmed", &Offboarding::unconfirmed},
          {"confirmed_count", &Offboarding::confirmed_count},
          {"unconfirmed_count", &Offboarding::unconfirmed_count},
          {"plan_hash", &Offboarding::plan_hash},
          {"record_hash", &Offboarding::record_hash, kOmitEmpty},
          {"journal_intent_id", &Offboarding::journal_intent_id, kOmitEmpty},
      });
  return codec;
}

}  // namespace tevu::lifecycle
