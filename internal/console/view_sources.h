// The sources the shared views read, taken from the console's dependencies.
//
//   views::Sources src = ViewSources(deps);
//   views::QuorumView q = views::QuorumFor(src, tenant, intent, policy_id, action);
#ifndef TEVU_INTERNAL_CONSOLE_VIEW_SOURCES_H_
#define TEVU_INTERNAL_CONSOLE_VIEW_SOURCES_H_

#include "internal/console/console.h"
#include "internal/console/views/sources.h"

namespace tevu::console {

// Borrows every pointer of `deps`; the views built from the result must not
// outlive the stores `deps` names.
views::Sources ViewSources(const Deps& deps);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_VIEW_SOURCES_H_
