// The sealed approver set of an access request: the people who may decide an
// agent's request, chosen from the directory when the request is raised.
//
//   auto [set, source] = SealAccessManagers(&dir, "t1", "a1", 2);
//   if (set.size() < 2) ...   // a two-hop request nobody can take
#ifndef TEVU_INTERNAL_DIRECTORY_SEAL_H_
#define TEVU_INTERNAL_DIRECTORY_SEAL_H_

#include <string_view>
#include <utility>

#include "internal/directory/directory.h"
#include "internal/types/manager.h"

namespace tevu::directory {

// The approver set of `actor_id`'s access request needing `hops` approval
// hops, in the order approver, the approver's successor when the approver is
// away, and (for two hops or more) one person a level above; and the source
// of the actor's managers, returned on every path.
//
// The approver is the first person found of: the actor's first approver
// entry, its agent team's manager (when `registry` answers TeamRegistry), and
// its primary accountable person (else its sponsor). Every person sealed is
// checked to be registered in the tenant as a person at the moment of
// sealing. It fails closed: whenever a required person cannot be found, the
// set is empty. An absent registry or an unknown actor gives an empty set and
// source legacy.
//
// Holds no lock of its own: each lookup reads the registry separately, so a
// registration running at the same time may be seen by some lookups only.
std::pair<types::ManagerSet, types::ManagerSource> SealAccessManagers(const Registry* registry,
                                                                      std::string_view tenant_id,
                                                                      std::string_view actor_id,
                                                                      int hops);

}  // namespace tevu::directory

#endif  // TEVU_INTERNAL_DIRECTORY_SEAL_H_
