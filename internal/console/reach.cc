// The reach pages: every actor the tenant's evidence and work name, and what
// one registered actor may do, each permission with its one enforcement
// label. Reads only.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Errorf;

// Anything that is not human shows as agent. The decision and assignment counts are left at their
// defaults; ReachIndex fills them in afterwards, and the single-actor page does not set them.
ActorRowView ActorRow(const directory::ManagerReader* reader, const types::ActorRef& a) {
  return ActorRowView{.id = a.actor_id,
                      .kind = a.kind == types::ActorKind::kHuman ? "human" : "agent",
                      .role = types::RoleListDisplayText(a.role),
                      .sponsor = a.sponsor,
                      .managers = views::ManagersDisplayText(a.EffectiveManagers()),
                      .manager_source = views::ManagerSourceText(a),
                      .human_root = views::HumanRootOf(reader, a),
                      .registered = true};
}

Value PageValue(const ActorRowView& v) {
  return Value::Map({{"ID", v.id},
                     {"Kind", v.kind},
                     {"Role", v.role},
                     {"Sponsor", v.sponsor},
                     {"Managers", v.managers},
                     {"ManagerSource", v.manager_source},
                     {"HumanRoot", v.human_root},
                     {"Registered", v.registered},
                     {"Decisions", v.decisions},
                     {"Assignments", v.assignments}});
}

// Collects ids from two places, the actors of audit records and the assignees and sponsors of
// work, and turns the union into rows. A failed read of either source fails the whole index, since
// a row with too low a count would look like a fact.
base::Result<std::vector<ActorRowView>> Server::ReachIndex(std::string_view tenant_id) {
  base::Result<journal::TenantView> records = deps_.journal->Snapshot(tenant_id, 1);
  if (!records) return Errorf("journal records: %w", records.error());
  std::map<std::string, int64_t> decisions, assignments;
  // An ordered set removes duplicates and fixes the row order by bytes, so "Zed" comes before
  // "a1".
  std::set<std::string> ids;
  for (const journal::AuditRecord& rec : records->records) {
    // Without this skip, records that name no actor would gather into a row with an empty id.
    if (rec.intent.actor_id.empty()) continue;
    ++decisions[rec.intent.actor_id.str()];
    ids.insert(rec.intent.actor_id.str());
  }
  base::Result<std::vector<types::Work>> works = deps_.work->List(tenant_id, {});
  if (!works) return Errorf("work list: %w", works.error());
  for (const types::Work& item : *works) {
    if (!item.assignee.empty()) {
      ++assignments[item.assignee];
      ids.insert(item.assignee);
    }
    // A sponsor is listed but not counted: work sponsored by p9 and assigned to a1 adds both ids
    // and one assignment, for a1.
    if (!item.sponsor.empty()) ids.insert(item.sponsor);
  }
  std::vector<ActorRowView> rows;
  for (const std::string& id : ids) {
    ActorRowView row{.id = id};
    // An id the directory does not know keeps the bare row that holds just its id, which is how
    // unregistered actors stay visible.
    if (std::optional<types::ActorRef> a = deps_.directory->Actor(tenant_id, id)) {
      row = ActorRow(manager_reader_, *a);
    }
    // Set after the lookup because ActorRow replaces the whole row. The contains test gives 0 for
    // an id that one source names and the other does not.
    row.decisions = decisions.contains(id) ? decisions[id] : 0;
    row.assignments = assignments.contains(id) ? assignments[id] : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

void Server::HandleReachIndex(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  base::Result<std::vector<ActorRowView>> rows = ReachIndex(op.tenant_id);
  if (!rows) {
    return ServerError(w, r, "The actors in this tenant's evidence could not be read",
                       rows.error());
  }
  int64_t resource_count = 0;
  std::string resource_note;
  // An unwired inventory is a normal state with its own note; a wired one that cannot be read ends
  // in an error instead of the page. The page gets the wired flag as well, because a count of 0
  // alone could mean either no resources or no inventory.
  if (deps_.resources != nullptr) {
    base::Result<std::vector<types::Resource>> listed = deps_.resources->List(op.tenant_id);
    if (!listed) {
      return ServerError(w, r, "The resource inventory could not be read", listed.error());
    }
    resource_count = static_cast<int64_t>(listed->size());
  } else {
    resource_note =
        "No resource inventory is wired to this console, so no resource id can be resolved to a "
        "kind, a locator or a data class.";
  }
  Render(w, r, 200, "reachindex",
         Value::Map({{"Chrome", ChromeFor(r, "Actor reach").ToValue()},
                     {"Now", Now().UTC()},
                     {"Actors", RowValues(*rows)},
                     {"ResourcesWired", deps_.resources != nullptr},
                     {"ResourceCount", resource_count},
                     {"ResourceNote", resource_note}}));
}

void Server::HandleReachActor(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  std::optional<types::ActorRef> actor = deps_.directory->Actor(op.tenant_id, id);
  // An id can be on the index and still end here, because the index also lists ids that the
  // directory does not hold. The lookup is bound to the operator's tenant, so another tenant's
  // actor gets the same answer as an unknown one.
  if (!actor) {
    return NotFound(
        w, r,
        "No actor with id " + id + " is registered in this tenant, so it holds no scopes here.");
  }
  base::Result<std::vector<types::Scope>> scopes = deps_.directory->Scopes(op.tenant_id, id);
  if (!scopes) return ServerError(w, r, "The actor's scopes could not be read", scopes.error());
  const views::Sources src = ViewSources(deps_);
  // Read once so that entitlements, pending requests and the time on the page refer to the same
  // moment.
  const base::Time now = Now().UTC();
  const std::vector<views::ReachRowView> rows = views::ReachRows(src, op.tenant_id, *scopes);
  const views::ReachCounts counts = views::CountReach(rows);
  std::string summary = views::ReachSummary(rows, counts);
  std::vector<views::ReachEntitlementView> entitlements;
  std::vector<views::AccessRequestView> pending;
  int64_t live = 0, lapsed = 0;
  // With no access register the summary says that nothing was counted; zeros would claim that the
  // actor holds no entitlements.
  if (deps_.entitlements != nullptr) {
    base::Result<std::vector<views::ReachEntitlementView>> es =
        views::ReachEntitlementRows(src, op.tenant_id, id, now);
    if (!es) return ServerError(w, r, "The actor's entitlements could not be read", es.error());
    entitlements = std::move(*es);
    // The conditional yields one of the two counters itself, so the increment lands there and live
    // plus lapsed equals the number of rows.
    for (const views::ReachEntitlementView& e : entitlements) ++(e.live ? live : lapsed);
    // CountWord picks the form by number: 1 gives "1 live entitlement", 0 gives "0 live
    // entitlements".
    summary += "; " + views::CountWord(live, "live entitlement", "live entitlements") + ", " +
               views::CountWord(lapsed, "lapsed entitlement", "lapsed entitlements");
    base::Result<std::vector<views::AccessRequestView>> ps =
        views::PendingAccessRows(src, op.tenant_id, id, now);
    if (!ps) return ServerError(w, r, "The actor's access requests could not be read", ps.error());
    pending = std::move(*ps);
    summary +=
        "; " + views::CountWord(static_cast<int64_t>(pending.size()),
                                "request waiting for a person", "requests waiting for a person");
  } else {
    summary += "; the access register is not wired, so no entitlement is counted";
  }
  // The Wired flags let the page tell an empty list from one whose source is not connected.
  // RequestsWired and EntitlementsWired both follow the access register.
  Render(w, r, 200, "reach",
         Value::Map({{"Chrome", ChromeFor(r, "Reach " + id).ToValue()},
                     {"Now", now},
                     {"Actor", PageValue(ActorRow(manager_reader_, *actor))},
                     {"Rows", RowValues(rows)},
                     {"Entitlements", RowValues(entitlements)},
                     {"Summary", summary},
                     {"Enforced", counts.enforced},
                     {"Observed", counts.observed},
                     {"Inventory", counts.inventory},
                     {"LiveEntitlements", live},
                     {"LapsedEntitlements", lapsed},
                     {"PendingRequests", RowValues(pending)},
                     {"RequestsWired", deps_.entitlements != nullptr},
                     {"ResourcesWired", deps_.resources != nullptr},
                     {"CapabilitiesWired", deps_.capabilities != nullptr},
                     {"WiredPathsWired", deps_.bindings != nullptr},
                     {"EntitlementsWired", deps_.entitlements != nullptr}}));
}

}  // namespace tevu::console
