/*
 * Builds the manager rows and texts for one actor and puts access request rows in display order.
 * ManagerViews and ViewerManagerRole both walk the list from EffectiveManagers, while
 * ManagersDisplayText formats whatever set it is handed. A human root comes from the reader if it
 * answers, with the actor's sponsor as the fallback.
 */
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
    // A person is its own human root, so the reader is asked only about agents.
    if (person) {
      v.human_root = m.actor_id;
    } else {
      std::optional<std::string> root;
      if (reader != nullptr) root = reader->HumanRoot(actor.tenant_id, m.actor_id);
      // The fallback is the sponsor of the actor being viewed, not one looked up for the manager
      // agent.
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
    // The first match wins: a viewer listed as approver and later as informed gets approver.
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

void SortNewestFirst(std::vector<AccessRequestView>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AccessRequestView& a, const AccessRequestView& b) {
                     // Rows equal in both time and id keep their input order, because the sort is
                     // stable. Two rows created at the same moment with ids "r2" and "r1" come out
                     // as "r1", "r2".
                     if (a.created_at != b.created_at) return a.created_at.After(b.created_at);
                     return a.request_id < b.request_id;
                   });
}

}  // namespace tevu::console::views
