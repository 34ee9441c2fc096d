// The cockpit: one card per agent the operator answers for, as its manager
// or as the owner of capabilities it touched, or every agent for an auditor
// or an admin. Reads only; decisions post to the request inbox.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Errorf;

namespace {

// Seven days. It is used in both directions: back from now for the activity window and forward
// from now for entitlements about to expire.
constexpr base::Duration kCockpitHorizon = base::Duration::kHour * 24 * 7;

bool HasRole(std::span<const types::Role> roles, const types::Role& want) {
  return std::find(roles.begin(), roles.end(), want) != roles.end();
}

// Reduces the capability to its base spelling before the lookup, so `owned` has to hold base
// spellings for a match.
bool Owned(const std::set<std::string>& owned, std::string_view capability) {
  return owned.contains(views::BaseCapabilitySpelling(capability));
}

}  // namespace

// Decides which agents the operator sees and names the relationship in one word. It works on its
// arguments alone and keeps the order of `agents`. In `touched` only the presence of the agent's
// id counts, not the list stored under it.
Visibility VisibleAgents(std::string_view operator_id, std::span<const types::Role> roles,
                         const std::set<std::string>& owned,
                         const std::vector<types::ActorRef>& agents,
                         const std::map<std::string, std::vector<std::string>>& touched) {
  const bool auditor = HasRole(roles, types::Role::kAuditor);
  const bool admin = HasRole(roles, types::Role::kAdmin);
  Visibility out;
  bool managed = false, owner = false;
  for (const types::ActorRef& a : agents) {
    const bool manages = views::ViewerManagerRole(operator_id, a).has_value();
    // With nothing owned, no agent can qualify through ownership, whatever `touched` contains.
    const bool owns = !owned.empty() && touched.contains(a.actor_id);
    if (!auditor && !admin && !manages && !owns) continue;
    managed = managed || manages;
    // An agent that is both managed and owned through a capability counts as managed only.
    // Managing a1 and owning what a2 touched gives "manager+owner"; managing a1 and owning what a1
    // touched gives "manager".
    owner = owner || (!manages && owns);
    out.agents.push_back(a);
  }
  // The tenant-wide roles come first, so an auditor who also manages agents is still "auditor",
  // and someone with both roles is "auditor" and not "admin". RenderCockpit compares against these
  // exact words.
  if (auditor) {
    out.word = "auditor";
  } else if (admin) {
    out.word = "admin";
  } else if (managed && owner) {
    out.word = "manager+owner";
  } else if (managed) {
    out.word = "manager";
  } else if (owner) {
    out.word = "owner";
  } else {
    out.word = "none";
  }
  return out;
}

// Chooses the sentence from the word and then appends up to two caveats, which start with a blank
// for that reason. A word that is not matched gets the text for "none".
std::string VisibilityNote(std::string_view word, bool listed, bool roles_wired) {
  std::string note;
  if (word == "admin") {
    note = "You carry the admin role, so this page shows every agent in the tenant.";
  } else if (word == "auditor") {
    note =
        "You carry the auditor role, so this page shows every agent in the tenant and offers no "
        "decision: an audit that can approve is not an audit.";
  } else if (word == "manager") {
    note =
        "You are the recorded manager of the agents below, so this page shows them and nothing "
        "else. A non-manager sees nothing rather than everything.";
  } else if (word == "owner") {
    note =
        "You own capabilities the agents below touched, so this page shows those agents NARROWED "
        "to your capabilities: no other permission, no other request, no other activity.";
  } else if (word == "manager+owner") {
    note =
        "You are the recorded manager of some of these agents and the accountable owner of "
        "capabilities others touched. A manager sees the whole card; an owner sees only the "
        "capabilities they own.";
  } else {
    note =
        "No agent records you as its manager and no capability records you as its owner, so this "
        "page is empty by design: a cockpit that fell back to showing everything would be a "
        "tenant-wide read wearing a manager's name.";
  }
  if (!listed) {
    note +=
        " The directory could not be listed, so the agents here are the ones this tenant's sealed "
        "records and work assignments name: an agent with no record yet cannot appear.";
  }
  if (!roles_wired) {
    note +=
        " No role model is wired, so the auditor and admin relationships cannot be resolved and "
        "every operator is treated as a manager or an owner.";
  }
  return note;
}

// Returns the tenant's agents sorted by id, with a flag that is true if the directory could list
// them and false if they were pieced together from records and work items.
base::Result<std::pair<std::vector<types::ActorRef>, bool>> Server::TenantAgents(
    std::string_view tenant_id) {
  std::vector<types::ActorRef> agents;
  auto by_id = [](const types::ActorRef& a, const types::ActorRef& b) {
    return a.actor_id < b.actor_id;
  };
  if (actor_lister_ != nullptr) {
    for (types::ActorRef& a : actor_lister_->Actors(tenant_id)) {
      // The lister may return people too; only agents get a card.
      if (a.kind == types::ActorKind::kAgent) agents.push_back(std::move(a));
    }
    std::stable_sort(agents.begin(), agents.end(), by_id);
    return std::pair{std::move(agents), true};
  }
  // Without a lister, ids are gathered from two sources. The set removes repeats, so an agent
  // named in three records and two work items is looked up once.
  std::set<std::string> ids;
  base::Result<journal::TenantView> records = deps_.journal->Snapshot(tenant_id, 1);
  if (!records) return Errorf("journal records: %w", records.error());
  for (const journal::AuditRecord& rec : records->records) {
    if (!rec.intent.actor_id.empty()) ids.insert(rec.intent.actor_id.str());
  }
  base::Result<std::vector<types::Work>> works = deps_.work->List(tenant_id, {});
  if (!works) return Errorf("work list: %w", works.error());
  for (const types::Work& item : *works) {
    if (!item.assignee.empty()) ids.insert(item.assignee);
  }
  for (const std::string& id : ids) {
    // An id that the directory does not know, or that belongs to a person, is dropped without an
    // error.
    std::optional<types::ActorRef> a = deps_.directory->Actor(tenant_id, id);
    if (a && a->kind == types::ActorKind::kAgent) agents.push_back(std::move(*a));
  }
  std::stable_sort(agents.begin(), agents.end(), by_id);
  return std::pair{std::move(agents), false};
}

// Without a role model there is nothing to check, so the answer is yes for everybody. With one,
// the approver or the admin role is needed; auditor alone is not enough.
bool Server::MayDecide(const ServerRequest& r) const {
  if (deps_.roles == nullptr) return true;
  const std::vector<types::Role> roles = OperatorRoles(r);
  return HasRole(roles, types::Role::kApprover) || HasRole(roles, types::Role::kAdmin);
}

std::string Server::CockpitRoleNote(const ServerRequest& r) const {
  // Must be tested before MayDecide, which also returns true without a role model; the operator
  // would then not learn that roles are not being checked.
  if (deps_.roles == nullptr) {
    return "No role model is wired to this console, so any registered person may decide a "
           "pending request here. The decision is recorded through the request inbox, attributed "
           "to the verified operator and sealed as evidence before it is taken.";
  }
  if (MayDecide(r)) {
    return "Deciding here records the decision through the request inbox, attributed to the "
           "verified operator and sealed as evidence before it is taken.";
  }
  return "This identity carries " + types::RolesText(OperatorRoles(r)) +
         ", which cannot decide an approval: the pending requests are shown and the decision must "
         "be taken by an approver. An auditor reads everything and writes nothing.";
}

// Builds one agent's card from inputs shared by the whole page. A source that cannot be read makes
// the whole card fail, so that a gap is not mistaken for an empty section.
base::Result<Value> Server::CockpitCard(const CockpitInputs& in, const types::ActorRef& agent) {
  const views::Sources src = ViewSources(deps_);
  const std::optional<types::ManagerRole> viewer = views::ViewerManagerRole(in.operator_id, agent);
  const bool managed = viewer.has_value();
  const views::Window window = views::WindowOf(in.horizon_start, in.now);
  // `managed` is tested first because `viewer` holds no value for someone who is not a manager.
  const bool viewer_decides = managed && *viewer != types::ManagerRole::kInformed;
  // Being an informed manager takes the decision away even from an approver. Someone who is not a
  // manager keeps the page-wide answer: an approver who sees the card as an owner gets true, while
  // the same approver as kInformed manager gets false.
  const bool decidable = in.decidable && (!managed || viewer_decides);
  // True for a viewer who sees the agent through ownership alone. Each section below then drops
  // what the viewer does not own.
  const bool narrowed = !managed && !in.sees_all;

  std::vector<std::string> owned_here;
  if (narrowed) {
    // Collects the owned capabilities that this agent's records name. The set makes them unique
    // and sorted, so a capability used ten times appears once. For a card that is not narrowed the
    // list stays empty.
    std::set<std::string> named;
    for (const journal::AuditRecord& rec : in.records) {
      if (rec.intent.actor_id != agent.actor_id) continue;
      std::string base = views::BaseCapabilitySpelling(rec.intent.capability);
      if (in.owned.contains(base)) named.insert(std::move(base));
    }
    owned_here.assign(named.begin(), named.end());
  }

  base::Result<std::vector<types::Scope>> scopes =
      deps_.directory->Scopes(agent.tenant_id, agent.actor_id);
  if (!scopes) return Errorf("the actor's scopes could not be read: %w", scopes.error());
  std::vector<views::ReachRowView> rows;
  for (views::ReachRowView& row : views::ReachRows(src, agent.tenant_id, *scopes)) {
    // Filtered before the rows are counted, so the summary and the totals do not reveal how much
    // the agent can reach beyond the viewer's capabilities.
    if (narrowed && !Owned(in.owned, row.declared)) continue;
    rows.push_back(std::move(row));
  }
  const views::ReachCounts counts = views::CountReach(rows);
  std::string summary = views::ReachSummary(rows, counts);

  Value::List entitlements, expiring;
  int64_t live = 0, lapsed = 0;
  // Without the register the counts stay at 0 and the summary says why, so "none" and "not known"
  // remain distinct.
  if (deps_.entitlements != nullptr) {
    base::Result<std::vector<views::ReachEntitlementView>> es =
        views::ReachEntitlementRows(src, agent.tenant_id, agent.actor_id, in.now);
    if (!es) return es.error();
    const base::Time horizon_end = in.now.Add(kCockpitHorizon);
    for (const views::ReachEntitlementView& e : *es) {
      if (narrowed && !Owned(in.owned, e.capability)) continue;
      entitlements.push_back(PageValue(e));
      // Lapsed entitlements are listed and counted but never reach the expiring list.
      if (!e.live) {
        ++lapsed;
        continue;
      }
      ++live;
      // A zero time means that no expiry is set. The window excludes now and includes its end:
      // with now at noon on the 1st, an expiry at noon on the 8th is listed and one a second later
      // is not.
      if (!e.expires_at.IsZero() && e.expires_at.After(in.now) &&
          !e.expires_at.After(horizon_end)) {
        expiring.push_back(PageValue(e));
      }
    }
    summary += "; " + views::CountWord(live, "live entitlement", "live entitlements") + ", " +
               views::CountWord(lapsed, "lapsed entitlement", "lapsed entitlements");
  } else {
    summary += "; the access register is not wired, so no entitlement is counted";
  }

  std::vector<views::AccessRequestView> pending;
  for (const access::Request& req : in.requests) {
    // `in.requests` is not limited to this agent, so the actor is matched here. The state is
    // worked out for `in.now`, the same instant the entitlements above are judged by.
    if (req.actor_id != agent.actor_id || views::RequestState(req, in.now) != "pending") continue;
    if (narrowed && !Owned(in.owned, req.capability)) continue;
    pending.push_back(views::AccessRequestRow(src, agent.tenant_id, req, in.now));
  }
  views::SortNewestFirst(pending);

  // `narrowed` goes along with the owned set so that activity is limited like the other sections.
  // The totals below are summed from the returned rows and so agree with the table.
  const std::vector<views::TouchedRowView> touched =
      views::TouchedRows(in.records, in.receipts, agent.actor_id, window, in.owned, narrowed);
  int64_t decisions = 0, denied = 0;
  for (const views::TouchedRowView& t : touched) {
    decisions += t.decisions;
    denied += t.denied;
  }

  // Each pending row carries whether this card offers its decision form.
  Value::List pending_values;
  for (const views::AccessRequestView& p : pending) {
    // Takes the row's existing members and adds one, so the flag is available inside the row. It
    // is the card's value and the same for each of its requests.
    Value::Members m = PageValue(p).members();
    m.emplace_back("Decidable", decidable);
    pending_values.push_back(Value::Map(std::move(m)));
  }
  Value::List owned_values(owned_here.begin(), owned_here.end());
  // Has to be read before `expiring` is moved into the card below, since its size cannot be relied
  // on after the move.
  const int64_t expiring_count = static_cast<int64_t>(expiring.size());
  return Value::Map({
      {"ActorID", agent.actor_id},
      {"Kind", agent.kind == types::ActorKind::kHuman ? "human" : "agent"},
      {"Role", agent.role},
      {"Sponsor", agent.sponsor},
      {"Managers", RowValues(views::ManagerViews(src, manager_reader_, agent))},
      {"ManagerSource", views::ManagerSourceText(agent)},
      {"HumanRoot", views::HumanRootOf(manager_reader_, agent)},
      {"ViewerRole", managed ? types::String(*viewer) : std::string()},
      {"ViewerDecides", viewer_decides},
      {"Decidable", decidable},
      {"Managed", managed},
      {"Narrowed", narrowed},
      {"OwnedCapabilities", Value::ListOf(std::move(owned_values))},
      {"Summary", summary},
      {"Scopes", RowValues(rows)},
      {"Enforced", counts.enforced},
      {"Observed", counts.observed},
      {"Inventory", counts.inventory},
      {"Entitlements", Value::ListOf(std::move(entitlements))},
      {"Live", live},
      {"Lapsed", lapsed},
      {"Expiring", Value::ListOf(std::move(expiring))},
      {"ExpiringCount", expiring_count},
      {"Pending", Value::ListOf(std::move(pending_values))},
      {"RequestsWired", deps_.entitlements != nullptr},
      {"Touched", RowValues(touched)},
      {"TouchedDecisions", decisions},
      {"TouchedDenied", denied},
      {"TouchedWindow", PageValue(window)},
      {"TouchedNote",
       "counts are over the sealed records in this window, by capability and outcome. No intent "
       "id is listed here: the outcome page holds the record."},
  });
}

// Serves both the overview and the page of one agent; an empty `selected` means the overview. The
// agents, the owned capabilities and the agents touching them must be loaded first because
// visibility depends on them.
void Server::RenderCockpit(ResponseWriter& w, ServerRequest& r, std::string_view selected) {
  const Caller op = Operator(r);
  const std::vector<types::Role> roles = OperatorRoles(r);
  const views::Sources src = ViewSources(deps_);
  // Read once and handed to each card, so every card on the page uses the same instant for its
  // windows and expiries.
  const base::Time now = Now().UTC();

  base::Result<std::pair<std::vector<types::ActorRef>, bool>> agents = TenantAgents(op.tenant_id);
  if (!agents) return ServerError(w, r, "The tenant's agents could not be read", agents.error());
  base::Result<std::set<std::string>> owned =
      views::OwnedCapabilities(src, op.tenant_id, op.actor_id);
  if (!owned) {
    return ServerError(w, r, "The capabilities this operator owns could not be read",
                       owned.error());
  }
  base::Result<std::map<std::string, std::vector<std::string>>> touched =
      views::AgentsTouching(src, op.tenant_id, *owned);
  if (!touched) return ServerError(w, r, "The evidence could not be read", touched.error());
  Visibility vis = VisibleAgents(op.actor_id, roles, *owned, agents->first, *touched);
  // Looks only among the visible agents, so an agent that exists but is not visible gets the same
  // answer as one that does not exist.
  if (!selected.empty()) {
    auto it = std::find_if(vis.agents.begin(), vis.agents.end(),
                           [&](const types::ActorRef& a) { return a.actor_id == selected; });
    if (it == vis.agents.end()) {
      return NotFound(w, r,
                      "No agent with id " + std::string(selected) +
                          " is in your cockpit: this page shows the agents you manage and the "
                          "agents that touched capabilities you own.");
    }
    // Only the list shrinks. `vis.word` still describes the operator's relation to all visible
    // agents, so a single agent's page can say "manager+owner".
    vis.agents = {*it};
  }

  base::Result<journal::TenantView> records = deps_.journal->Snapshot(op.tenant_id, 1);
  if (!records) return ServerError(w, r, "The sealed records could not be read", records.error());
  base::Result<std::vector<views::ReceiptView>> receipts = views::ReceiptViews(src, op.tenant_id);
  if (!receipts) return ServerError(w, r, "The receipts could not be read", receipts.error());
  base::Result<std::vector<access::Request>> requests = views::CockpitRequests(src, op.tenant_id);
  if (!requests)
    return ServerError(w, r, "The access register could not be read", requests.error());

  // Gathers what is the same for every card, so the records, receipts and requests are read once
  // per page and not once per agent.
  const CockpitInputs in{.operator_id = op.actor_id,
                         .records = records->records,
                         .receipts = *receipts,
                         .requests = *requests,
                         .owned = *owned,
                         .sees_all = vis.word == "auditor" || vis.word == "admin",
                         .decidable = MayDecide(r),
                         .horizon_start = now.Add(-kCockpitHorizon),
                         .now = now};
  Value::List cards;
  for (const types::ActorRef& agent : vis.agents) {
    // One failing card fails the whole page; nothing has been rendered yet, so the error can still
    // be sent as a complete response.
    base::Result<Value> card = CockpitCard(in, agent);
    if (!card) {
      return ServerError(w, r, "The cockpit for " + agent.actor_id + " could not be read",
                         card.error());
    }
    cards.push_back(std::move(*card));
  }
  const std::string title = selected.empty() ? "Cockpit" : "Cockpit " + std::string(selected);
  // The flags ending in "Wired" tell the template which sources exist, so it can distinguish a
  // source that is absent from one that is empty.
  Render(w, r, 200, "cockpit",
         Value::Map(
             {{"Chrome", ChromeFor(r, title).ToValue()},
              {"Now", now},
              {"Detail", !selected.empty()},
              {"Agent", std::string(selected)},
              {"HorizonStart", in.horizon_start},
              {"HorizonEnd", now.Add(kCockpitHorizon)},
              {"Agents", Value::ListOf(std::move(cards))},
              {"Visibility", vis.word},
              {"VisibilityNote", VisibilityNote(vis.word, agents->second, deps_.roles != nullptr)},
              {"Decidable", in.decidable},
              {"RoleNote", CockpitRoleNote(r)},
              {"DirectoryListed", agents->second},
              {"CapabilitiesWired", deps_.capabilities != nullptr},
              {"WiredPathsWired", deps_.bindings != nullptr},
              {"ResourcesWired", deps_.resources != nullptr},
              {"EntitlementsWired", deps_.entitlements != nullptr}}));
}

void Server::HandleCockpit(ResponseWriter& w, ServerRequest& r) { RenderCockpit(w, r, ""); }

// The id comes from the path and is checked against the visible agents in RenderCockpit. An empty
// value would show the overview.
void Server::HandleCockpitAgent(ResponseWriter& w, ServerRequest& r) {
  RenderCockpit(w, r, r.PathValue("actorID"));
}

}  // namespace tevu::console
