// The rows the operator views share about one actor: its managers as the
// cockpit and the reach pages list them, and its entitlements and pending
// access requests as rows.
//
//   std::vector<ManagerView> ms = ManagerViews(src, reader, agent);
//   Result<std::vector<ReachEntitlementView>> es = ReachEntitlementRows(src, "t1", "a1", now);
//
// Pure functions of their inputs and the sources; the two row readers fail
// only when the access register does.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_OPERATOR_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_OPERATOR_ROWS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/entitlement_rows.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/sources.h"
#include "internal/directory/directory.h"
#include "internal/types/actor.h"

namespace tevu::console::views {

// One effective manager of an actor.
struct ManagerView {
  std::string actor_id;
  std::string kind;  // "human" or "agent"
  std::string role;  // "accountable", "approver", "informed" or "unknown(N)"
  bool primary = false;
  bool deciding = false;
  bool registered = false;
  std::string human_root;
  std::string channel;  // "channels" for a person, "mcp" for an agent
};

// One entry per effective manager, in list order. `reader` may be null.
std::vector<ManagerView> ManagerViews(const Sources& src, const directory::ManagerReader* reader,
                                      const types::ActorRef& actor);
// The reader's human root of the actor when it answers, else its sponsor.
std::string HumanRootOf(const directory::ManagerReader* reader, const types::ActorRef& actor);
// The role of the first effective manager entry named `viewer`; nullopt when
// the viewer manages nothing of it.
std::optional<types::ManagerRole> ViewerManagerRole(std::string_view viewer,
                                                    const types::ActorRef& actor);
// "p1 (person, accountable, primary); a9 (agent, approver)", or "".
std::string ManagersDisplayText(const types::ManagerSet& managers);
// How the actor's manager set was recorded, in words.
std::string ManagerSourceText(const types::ActorRef& actor);

// Sorts rows newest created first, equal times by request id ascending.
void SortNewestFirst(std::vector<AccessRequestView>& rows);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_OPERATOR_ROWS_H_
