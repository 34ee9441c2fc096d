// Carrying out an offboarding plan.
#include <map>
#include <set>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/ids/ids.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/seal.h"

namespace tevu::lifecycle {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// A holding is known by its kind and locator together.
std::string HoldingKey(std::string_view kind, std::string_view locator) {
  std::string key(kind);
  // The NUL keeps the two parts apart: without it kind "ab" with locator "c" and kind "a" with
  // locator "bc" would both give "abc".
  key.push_back('\0');
  key.append(locator);
  return key;
}

base::Result<void> CheckStepTenant(const Record& rec, const HoldingStep& step) {
  const std::string_view tenant = TrimSpace(step.tenant_id);
  // A step with a blank tenant passes and is taken to belong to the record's tenant. Only the
  // step's side is trimmed before the exact comparison.
  if (!tenant.empty() && tenant != rec.tenant_id) {
    return Errorf("lifecycle: plan step %s %q names tenant %q, not %q", step.kind, step.locator,
                  tenant, rec.tenant_id);
  }
  return base::Ok();
}

base::Result<void> CheckApplyIdentities(const Record& rec, const OffboardPlan& plan,
                                        const Options& opts) {
  if (plan.agent_id != rec.agent_id || plan.tenant_id != rec.tenant_id) {
    return Errorf("lifecycle: the plan is for agent %q of tenant %q, not agent %q of tenant %q",
                  plan.agent_id, plan.tenant_id, rec.agent_id, rec.tenant_id);
  }
  const std::string_view tenant = TrimSpace(opts.tenant_id);
  if (!tenant.empty() && tenant != rec.tenant_id) {
    return Errorf("lifecycle: options name tenant %q but the record is tenant %q", tenant,
                  rec.tenant_id);
  }
  // Programmatic steps lead to a revoker call, so each must match a holding of the record by kind
  // and locator. Manual steps only become entries for a person and are checked for tenant alone.
  std::set<std::string> held;
  for (const Holding& h : rec.holdings) held.insert(HoldingKey(h.kind, h.locator));
  for (const HoldingStep& step : plan.programmatic) {
    if (auto t = CheckStepTenant(rec, step); !t) return t;
    if (!held.contains(HoldingKey(step.kind, step.locator))) {
      return Errorf("lifecycle: plan step %s %q is not a holding of agent %q", step.kind,
                    step.locator, rec.agent_id);
    }
  }
  for (const HoldingStep& step : plan.manual) {
    if (auto t = CheckStepTenant(rec, step); !t) return t;
  }
  return base::Ok();
}

Confirmation EntryOf(const HoldingStep& step) {
  return Confirmation{.kind = step.kind, .locator = step.locator, .label = step.label};
}

// Returns no error: each step ends as exactly one entry in confirmed or unconfirmed, and a failure
// does not keep the later steps from being tried.
void ApplyProgrammatic(const base::Context* ctx, Offboarding& off, const OffboardPlan& plan,
                       const std::map<std::string, Revoker*>& revokers) {
  for (const HoldingStep& step : plan.programmatic) {
    Confirmation entry = EntryOf(step);
    auto it = revokers.find(step.revoker);
    if (it == revokers.end()) {
      // The entry's revoker stays empty here, since none was asked.
      entry.detail =
          Sprintf("the revoker %q was not wired when the plan was applied; nothing was attempted",
                  step.revoker);
      off.unconfirmed.push_back(std::move(entry));
      continue;
    }
    entry.revoker = step.revoker;
    auto ev = it->second->Revoke(ctx, step.ToHolding());
    if (!ev) {
      // observed_at stays zero on this path, because a failed call brings back no observation.
      entry.detail = Sprintf("the revocation FAILED and must not be read as done: %v", ev.error());
      off.unconfirmed.push_back(std::move(entry));
    } else if (ev->confirmed) {
      entry.confirmed = true;
      entry.detail = ev->detail;
      entry.observed_at = ev->observed_at;
      off.confirmed.push_back(std::move(entry));
    } else {
      entry.detail = "the revoker did not confirm the revocation: " + ev->detail;
      entry.observed_at = ev->observed_at;
      off.unconfirmed.push_back(std::move(entry));
    }
  }
}

std::string ManualStepDetail(const HoldingStep& step) {
  // The planned action wins over the reason, and the fixed text is used only when both are blank.
  if (std::string_view action = TrimSpace(step.human_action); !action.empty()) {
    return "UNCONFIRMED: a person must " + std::string(action);
  }
  if (std::string_view reason = TrimSpace(step.reason); !reason.empty()) {
    return "UNCONFIRMED: " + std::string(reason);
  }
  return "UNCONFIRMED: a person must release it by hand";
}

void ApplyManualSteps(Offboarding& off, const OffboardPlan& plan) {
  for (const HoldingStep& step : plan.manual) {
    Confirmation entry = EntryOf(step);
    entry.manual = true;
    entry.detail = ManualStepDetail(step);
    off.unconfirmed.push_back(std::move(entry));
  }
}

}  // namespace

// Everything that can refuse the plan runs before the first revocation. After that an error can
// still come from sealing or hashing, and it does not undo what was revoked; the caller then gets
// no record.
base::Result<Offboarding> Apply(const base::Context* ctx, const Record& rec,
                                const OffboardPlan& plan, const Options& opts) {
  if (auto v = rec.Validate(); !v) return v.error();
  if (auto c = CheckApplyIdentities(rec, plan, opts); !c) return c.error();
  if (plan.refused) {
    return Errorf(
        "lifecycle: the offboarding of %s is refused (%s); re-run with force to override, and the "
        "record will say you did",
        rec.agent_id, base::text::Join(plan.blockers.vector(), "; "));
  }
  if (opts.now.IsZero()) return base::Error::New("lifecycle: an offboarding requires a clock");

  Offboarding off;
  off.offboarding_id = ids::New("off");
  off.agent_id = rec.agent_id;
  off.tenant_id = rec.tenant_id;
  off.display_name = rec.display_name;
  off.manager = rec.manager;
  off.operator_id = std::string(TrimSpace(opts.operator_id));
  off.forced = plan.forced;
  off.force_reason = plan.force_reason;
  off.started_at = plan.planned_at;
  // Provisional: the journal's own sealing time replaces it below when there is a journal.
  off.sealed_at = opts.now.UTC();
  off.blockers = plan.blockers;
  off.sources = plan.facts.sources;
  off.source_errors = plan.facts.errors;
  // Hashed before any revoker is called, so a plan that cannot be hashed stops here with nothing
  // revoked.
  auto plan_hash = hash::HashObject(plan);
  if (!plan_hash) return plan_hash.error();
  off.plan_hash = *plan_hash;

  std::map<std::string, Revoker*> revokers;
  for (Revoker* r : opts.revokers) {
    // Null entries are skipped, and a later revoker replaces an earlier one of the same name.
    if (r != nullptr) revokers[r->Name()] = r;
  }
  // Programmatic steps go first, so in unconfirmed their entries stand ahead of the manual ones.
  ApplyProgrammatic(ctx, off, plan, revokers);
  ApplyManualSteps(off, plan);
  // Set before sealing, because the summary written to the journal states both counts.
  off.confirmed_count = static_cast<int64_t>(off.confirmed.size());
  off.unconfirmed_count = static_cast<int64_t>(off.unconfirmed.size());

  if (opts.journal != nullptr) {
    auto sealed = SealOffboarding(*opts.journal, opts.bundle_id, off);
    if (!sealed) return sealed.error();
    off.journal_intent_id = sealed->intent.intent_id;
    off.sealed_at = sealed->sealed_at;
  }
  // Must come last: the hash covers sealed_at, which the seal may just have changed.
  auto h = Hash(off);
  if (!h) return h.error();
  off.record_hash = *h;
  return off;
}

}  // namespace tevu::lifecycle
