#include "internal/console/views/operator_rows.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::console::views {

using base::text::Errorf;
using base::text::TrimSpace;

std::vector<ManagerView> ManagerViews(const Sources& src, const directory::ManagerReader* reader,
                                      const types::ActorRef& actor) {
  std::vector<ManagerView> out;
  for (const types::ManagerEntry& m : actor.EffectiveManagers()) {
    ManagerView v;
    v.actor_id = m.actor_id;
    const bool person = m.kind == types::ActorKind::kHuman;
    v.kind = person ? "human" : "agent";
    v.role = types::String(m.role);
    v.primary = m.primary;
    v.deciding = m.Deciding();
    v.registered = ActorRegistered(src, actor.tenant_id, m.actor_id);
    v.channel = person ? "channels" : "mcp";
    if (person) {
      v.human_root = m.actor_id;
    } else {
      std::optional<std::string> root;
      if (reader != nullptr) root = reader->HumanRoot(actor.tenant_id, m.actor_id);
      v.human_root = root ? *root : actor.sponsor;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string HumanRootOf(const directory::ManagerReader* reader, const types::ActorRef& actor) {
  if (reader != nullptr) {
    if (std::optional<std::string> root = reader->HumanRoot(actor.tenant_id, actor.actor_id)) {
      return *root;
    }
  }
  return actor.sponsor;
}

std::optional<types::ManagerRole> ViewerManagerRole(std::string_view viewer,
                                                    const types::ActorRef& actor) {
  for (const types::ManagerEntry& m : actor.EffectiveManagers()) {
    if (m.actor_id == viewer) return m.role;
  }
  return std::nullopt;
}

std::string ManagersDisplayText(const types::ManagerSet& managers) {
  std::string out;
  for (const types::ManagerEntry& m : managers) {
    if (!out.empty()) out += "; ";
    out += m.actor_id + " (" + (m.kind == types::ActorKind::kHuman ? "person" : "agent") + ", " +
           types::String(m.role) + (m.primary ? ", primary" : "") + ")";
  }
  return out;
}

std::string ManagerSourceText(const types::ActorRef& actor) {
  switch (actor.EffectiveManagerSource()) {
    case types::ManagerSource::kSingle:
      return "materialised from the single recorded manager on the last write";
    case types::ManagerSource::kSet:
      return "declared as a set";
    default:
      return "read from the single recorded manager";
  }
}

ReachEntitlementView ReachEntitlementRow(const Sources& src, std::string_view tenant_id,
                                         base::Time now, const access::Entitlement& e) {
  ReachEntitlementView row;
  row.request_id = e.request_id;
  row.capability = e.capability;
  row.tier = types::String(e.tier);
  row.expires_at = e.expires_at;
  row.granted_by = std::string(TrimSpace(e.granted_by));
  if (row.granted_by.empty()) row.granted_by_note = "the register records no granting principal";
  if (e.budget_usd > 0) row.budget = Usd(e.budget_usd);
  if (types::Valid(e.data_class)) {
    row.data_class = types::String(e.data_class);
  } else {
    row.data_class = "unrecognised";
    row.data_class_note =
        "the recorded value is not in the data-class vocabulary, so it is not echoed";
  }
  row.verbs = VerbsText(e.actions);
  if (e.actions.empty()) row.verbs_note = "an entitlement that names no action authorises nothing";
  if (std::string_view id = TrimSpace(e.resource_id); !id.empty()) {
    std::string ids[] = {std::string(id)};
    row.resources = ResourceRows(src, tenant_id, ids);
  } else {
    row.resource_note =
        "the entitlement names no resource, so the console cannot say what it touches";
  }

  const CapabilityFacts facts = ResolveCapability(src, tenant_id, e.capability);
  if (facts.known) {
    row.known = true;
    row.capability_id = facts.cap.capability_id;
    row.version = facts.cap.version;
    row.kind = types::String(facts.cap.kind);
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

  std::tie(row.duration, row.duration_note) = GrantShape(e.duration.text());
  if (row.duration == "scheduled_window") {
    row.window = WindowText(e.window.start, e.window.end, e.window.timezone);
    if (row.window == "not recorded") {
      row.window_note =
          "the register recorded a scheduled grant and did not carry its hours, so the console "
          "cannot say when it is honoured";
    }
  }
  if (e.review_required) row.review_obligation = e.reviewed_at.IsZero();
  if (!e.reviewed_at.IsZero()) {
    row.reviewed = true;
    row.reviewed_at = e.reviewed_at;
    row.reviewed_by = std::string(TrimSpace(e.reviewed_by));
    if (row.reviewed_by.empty()) row.reviewed_by = std::string(kUnnamedPrincipal);
  }

  auto [lapsed, reason] = EntitlementLapsed(e, now);
  if (lapsed) {
    row.lapsed_reason = std::move(reason);
  } else {
    row.live = true;
    row.custody = CustodyModelText(facts.custody);
    row.enforcement = EnforcementLabelFor(facts.custody, facts.live_path);
  }
  return row;
}

base::Result<std::vector<ReachEntitlementView>> ReachEntitlementRows(const Sources& src,
                                                                     std::string_view tenant_id,
                                                                     std::string_view actor_id,
                                                                     base::Time now) {
  base::Result<std::vector<access::Entitlement>> es =
      src.entitlements->Entitlements(tenant_id, actor_id);
  if (!es) return Errorf("the actor's entitlements could not be read: %w", es.error());
  std::vector<ReachEntitlementView> out;
  for (const access::Entitlement& e : *es)
    out.push_back(ReachEntitlementRow(src, tenant_id, now, e));
  return out;
}

void SortNewestFirst(std::vector<AccessRequestView>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AccessRequestView& a, const AccessRequestView& b) {
                     if (a.created_at != b.created_at) return a.created_at.After(b.created_at);
                     return a.request_id < b.request_id;
                   });
}

base::Result<std::vector<AccessRequestView>> PendingAccessRows(const Sources& src,
                                                               std::string_view tenant_id,
                                                               std::string_view actor_id,
                                                               base::Time now) {
  std::vector<AccessRequestView> out;
  if (src.entitlements == nullptr) return out;
  base::Result<std::vector<access::Request>> rs = src.entitlements->Requests(tenant_id);
  if (!rs) return Errorf("the actor's access requests could not be read: %w", rs.error());
  for (const access::Request& r : *rs) {
    if (r.actor_id != actor_id || RequestState(r, now) != "pending") continue;
    out.push_back(AccessRequestRow(src, tenant_id, r, now));
  }
  SortNewestFirst(out);
  return out;
}

}  // namespace tevu::console::views
