/*
 * Turns an onboarding or an offboarding into one governance record, writes it to the journal and
 * reads it back, so success rests on the journal's own answer and not on the write alone.
 * Governance builds the record, and the two summary functions supply its reason text. The order is
 * checks, Record, then Seal; a failure in the last step comes after the write, and its message
 * says so. The onboarding path returns a copy of the register record tied to its journal entry,
 * while the offboarding path returns the journal record itself.
 */
#include "internal/lifecycle/seal.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/ids/ids.h"

namespace tevu::lifecycle {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Fills requested_at, decided_at and sealed_at from the one moment `at`, and marks the decision as
// allowed under the rule name it is given; no policy is evaluated here.
journal::AuditRecord Governance(std::string intent_id, std::string tenant_id, std::string actor_id,
                                std::string capability, std::string correlation_id,
                                std::string rule, std::string reason, std::string_view bundle_id,
                                base::Time at) {
  journal::AuditRecord rec;
  rec.intent.intent_id = std::move(intent_id);
  rec.intent.tenant_id = std::move(tenant_id);
  rec.intent.actor_id = std::move(actor_id);
  rec.intent.kind = "governance";
  rec.intent.capability = std::move(capability);
  rec.intent.action = "write";
  rec.intent.correlation_id = std::move(correlation_id);
  rec.intent.tier = types::RiskTier::kR0;
  rec.intent.requested_at = at;
  rec.decision.allowed = true;
  rec.decision.matched_rule_id = std::move(rule);
  rec.decision.reason = std::move(reason);
  rec.decision.decided_at = at;
  rec.policy_bundle_id = std::string(bundle_id);
  rec.sealed_at = at;
  return rec;
}

}  // namespace

// Scopes and holdings enter the text as counts, not as lists: three scopes, two holdings and no
// human_free grant end in "scopes=3; holdings=2; human_free=none".
std::string OnboardingSummary(const Record& rec) {
  std::string human_free = "none";
  if (rec.human_free) {
    human_free = rec.human_free->sponsor + "@" + FormatMoment(rec.human_free->granted_at);
  }
  return Sprintf(
      "lifecycle=onboard; agent=%s; tenant=%s; manager=%s; onboarded_by=%s; model=%s/%s/%s; "
      "scopes=%d; holdings=%d; human_free=%s",
      rec.agent_id, rec.tenant_id, rec.manager, rec.onboarded_by, rec.model.provider,
      rec.model.family, rec.model.model, rec.scopes.size(), rec.holdings.size(), human_free);
}

std::string OffboardingSummary(const Offboarding& off) {
  return Sprintf(
      "lifecycle=offboard; agent=%s; tenant=%s; operator=%s; confirmed=%d; unconfirmed=%d; "
      "forced=%t; plan=%s",
      off.agent_id, off.tenant_id, off.operator_id, off.confirmed_count, off.unconfirmed_count,
      off.forced, off.plan_hash);
}

base::Result<Record> SealOnboarding(journal::Store& journal, std::string_view bundle_id,
                                    const Record& rec) {
  return SealOnboardingAs(journal, bundle_id, rec, ids::New("onb"));
}

base::Result<Record> SealOnboardingAs(journal::Store& journal, std::string_view bundle_id,
                                      const Record& rec, std::string_view intent_id_in) {
  // The three refusals come before journal.Record, so a rejected onboarding leaves nothing in the
  // journal. The bundle id is trimmed first, so one made of blanks counts as absent.
  if (auto v = rec.Validate(); !v) return v.error();
  if (TrimSpace(bundle_id).empty()) {
    return base::Error::New("lifecycle: sealing an onboarding requires the policy bundle in force");
  }
  if (rec.sealed_at.IsZero()) {
    return base::Error::New("lifecycle: sealing an onboarding requires the moment it happened");
  }
  // The agent id serves as correlation id here, whereas an offboarding correlates on its own
  // offboarding id.
  journal::AuditRecord gov = Governance(std::string(intent_id_in), rec.tenant_id, rec.onboarded_by,
                                        "lifecycle.onboard", rec.agent_id, "lifecycle-onboarding",
                                        OnboardingSummary(rec), bundle_id, rec.sealed_at);
  // Copied out before `gov` is moved into Record, because the read-back below still needs the id.
  const std::string intent_id = gov.intent.intent_id.str();
  if (auto w = journal.Record(std::move(gov)); !w) {
    return Errorf("lifecycle: seal the onboarding of %s: %w", rec.agent_id, w.error());
  }
  auto sealed = journal.Seal(intent_id);
  if (!sealed) {
    return Errorf("lifecycle: the onboarding of %s was recorded but could not be read back: %w",
                  rec.agent_id, sealed.error());
  }
  Record out = rec;
  out.journal_intent_id = sealed->intent.intent_id;
  return out;
}

base::Result<journal::AuditRecord> SealOffboarding(journal::Store& journal,
                                                   std::string_view bundle_id,
                                                   const Offboarding& off) {
  if (TrimSpace(bundle_id).empty()) {
    return base::Error::New(
        "lifecycle: sealing an offboarding requires the policy bundle in force; a record that "
        "guessed would not say what governed the offboarding");
  }
  // The offboarding id is both intent id and correlation id, so the read-back below finds the
  // record by an id the caller already holds.
  journal::AuditRecord gov = Governance(
      off.offboarding_id, off.tenant_id, off.operator_id, "lifecycle.offboard", off.offboarding_id,
      "lifecycle-offboarding", OffboardingSummary(off), bundle_id, off.sealed_at);
  if (auto w = journal.Record(std::move(gov)); !w) {
    return Errorf("lifecycle: seal the offboarding of %s: %w", off.agent_id, w.error());
  }
  auto sealed = journal.Seal(off.offboarding_id);
  if (!sealed) {
    return Errorf("lifecycle: the offboarding of %s was recorded but could not be read back: %w",
                  off.agent_id, sealed.error());
  }
  return sealed;
}

}  // namespace tevu::lifecycle
