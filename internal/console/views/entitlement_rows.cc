/*
 * Turns access register entries into display rows for one actor. ReachEntitlementRow copies the
 * grant's own facts, resolves its capability against the registry, lets EntitlementDurationFacts
 * fill the duration and review fields, and last decides between a live row and a lapsed one. Where
 * a fact is absent or can't be resolved, a note beside the field says why, so a blank is not left
 * to the reader's guess. PendingAccessRows filters and sorts the requests still waiting.
 */
#include "internal/console/views/entitlement_rows.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::console::views {

using base::text::TrimSpace;

ReachEntitlementView ReachEntitlementRow(const Sources& src, std::string_view tenant_id,
                                         base::Time now, const access::Entitlement& e) {
  ReachEntitlementView row;
  row.request_id = e.request_id;
  row.capability = e.capability;
  row.tier = types::String(e.tier);
  row.expires_at = e.expires_at;
  row.granted_by = std::string(TrimSpace(e.granted_by));
  if (row.granted_by.empty()) row.granted_by_note = "the register records no granting principal";
  // A budget of zero or less leaves the text empty; 12.5 becomes "12.50".
  if (e.budget_usd > 0) row.budget = Usd(e.budget_usd);
  // A value outside the vocabulary is replaced by fixed text, so unvetted register content doesn't
  // reach the page through this field.
  if (types::Valid(e.data_class)) {
    row.data_class = types::String(e.data_class);
  } else {
    row.data_class = "unrecognised";
    row.data_class_note =
        "the recorded value is not in the data-class vocabulary, so it is not echoed";
  }
  if (e.actions.empty()) {
    row.verbs = "no actions recorded";
    row.verbs_note = "an entitlement that names no action authorises nothing";
  } else {
    row.verbs = VerbsText(e.actions);
  }
  if (std::string_view id = TrimSpace(e.resource_id); !id.empty()) {
    // ResourceRows takes a sequence of ids, so the single trimmed id is wrapped in a one-element
    // array.
    std::string ids[] = {std::string(id)};
    row.resources = ResourceRows(src, tenant_id, ids);
  } else {
    row.resource_note =
        "the entitlement names no resource, so the console cannot say what it touches";
  }
  // The order of the branches below picks the most specific reason: a wildcard is explained before
  // a missing registry, and a missing registry before an unknown pin. With a registry wired,
  // "crm.read@9" gets the pinned note when version 9 can't be resolved, and an unpinned id gets
  // the last one.
  const CapabilityFacts facts = ResolveCapability(src, tenant_id, e.capability);
  if (facts.known) {
    row.known = true;
    row.capability_id = facts.cap.capability_id;
    row.version = facts.cap.version;
    row.kind = facts.cap.kind == types::CapabilityKind::kSkill ? "skill" : "tool";
  } else if (facts.wildcard) {
    row.version_note =
        "a wildcard names no capability version, so the console cannot read one custody model "
        "or one wired path from it";
  } else if (src.capabilities == nullptr) {
    row.version_note =
        "no capability registry is wired to this console, so no version or custody model can be "
        "resolved";
  } else if (!facts.pin.empty()) {
    row.version_note = "the pinned version is not registered, or it has been retired";
  } else {
    row.version_note = "no active version of this capability is registered";
  }
  EntitlementDurationFacts(row, e);
  // The row is live only if nothing has lapsed at the caller's `now`. The lapsed branch leaves
  // custody and enforcement at their empty defaults and gives a reason in their place.
  auto [lapsed, why] = EntitlementLapsed(e, now);
  if (lapsed) {
    row.lapsed_reason = std::move(why);
    row.enforcement_note =
        "no enforcement label: a lapsed entitlement authorises nothing, and a label would read as "
        "a live permission";
  } else {
    row.live = true;
    // This also runs for a live grant whose capability was not resolved, so the label then rests
    // on whatever custody and path the facts carry. A live "*" grant shows "custody unrecognised"
    // and the label "inventory".
    row.custody = CustodyModelText(facts.custody);
    row.enforcement = EnforcementLabelFor(facts.custody, facts.live_path);
  }
  return row;
}

void EntitlementDurationFacts(ReachEntitlementView& row, const access::Entitlement& e) {
  // Must run first, since both tests below read the duration text it stores.
  std::tie(row.duration, row.duration_note) = GrantShape(e.duration.text());
  if (row.duration == "scheduled_window") {
    row.window = WindowText(e.window.start, e.window.end, e.window.timezone);
    // "not recorded" is the text WindowText gives when the hours are missing. The comparison
    // depends on that exact wording, so changing it there would silently drop this note.
    if (row.window == "not recorded") {
      row.window_note =
          "the register recorded a scheduled grant and did not carry its hours, so the console "
          "cannot say when it is honoured";
    }
  }
  if (row.duration == "standing") {
    // A standing grant has no review date of its own here; its expiry serves as one, and
    // expires_at on the row holds the same time.
    row.review_due = e.expires_at;
    row.review_due_note =
        "the grant expires at its review date and must be re-attested; a review before then "
        "re-attests it for one more bounded window";
  }
  // The obligation is open only while no review time is recorded. A grant that needs no review
  // keeps the default false, reviewed or not.
  if (e.review_required) row.review_obligation = e.reviewed_at.IsZero();
  if (!e.reviewed_at.IsZero()) {
    row.reviewed = true;
    row.reviewed_at = e.reviewed_at;
    row.reviewed_by = std::string(TrimSpace(e.reviewed_by));
    row.reviewed_note = "reviewed";
    // A review time alone marks the row as reviewed; a blank reviewer gets the stock name and a
    // note in place of an empty field.
    if (row.reviewed_by.empty()) {
      row.reviewed_by = std::string(kUnnamedPrincipal);
      row.reviewed_note = "the register records a review time and no reviewer";
    }
  }
}

base::Result<std::vector<ReachEntitlementView>> ReachEntitlementRows(const Sources& src,
                                                                     std::string_view tenant_id,
                                                                     std::string_view actor_id,
                                                                     base::Time now) {
  // The register is dereferenced without a check, so the caller must make sure it is wired.
  // PendingAccessRows differs and answers with no rows.
  base::Result<std::vector<access::Entitlement>> held =
      src.entitlements->Entitlements(tenant_id, actor_id);
  if (!held) {
    return base::text::Errorf("the actor's entitlements could not be read: %w", held.error());
  }
  std::vector<ReachEntitlementView> out;
  for (const access::Entitlement& e : *held)
    out.push_back(ReachEntitlementRow(src, tenant_id, now, e));
  return out;
}

base::Result<std::vector<AccessRequestView>> PendingAccessRows(const Sources& src,
                                                               std::string_view tenant_id,
                                                               std::string_view actor_id,
                                                               base::Time now) {
  std::vector<AccessRequestView> out;
  if (src.entitlements == nullptr) return out;
  base::Result<std::vector<access::Request>> requests = src.entitlements->Requests(tenant_id);
  if (!requests) {
    return base::text::Errorf("the actor's access requests could not be read: %w",
                              requests.error());
  }
  for (const access::Request& r : *requests) {
    // State is judged by RequestState at `now`, not by the stored field alone, so the same
    // register content can give different rows at different times.
    if (r.actor_id == actor_id && RequestState(r, now) == "pending") {
      out.push_back(AccessRequestRow(src, tenant_id, r, now));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AccessRequestView& a, const AccessRequestView& b) {
                     // Equal creation times fall through to the request id, which gives tied
                     // requests a fixed order whatever order the register returns them in.
                     if (!a.created_at.Equal(b.created_at)) return a.created_at.After(b.created_at);
                     return a.request_id < b.request_id;
                   });
  return out;
}

}  // namespace tevu::console::views
