/*
 * Copies the console's source pointers and clock out of Deps into the narrower struct the shared
 * views read, checking nothing, so a source that is null in Deps stays null for the views to
 * handle.
 */
#include "internal/console/view_sources.h"

namespace tevu::console {

views::Sources ViewSources(const Deps& deps) {
  return views::Sources{.work = deps.work,
                        .approvals = deps.approvals,
                        .policies = deps.policies,
                        .journal = deps.journal,
                        .directory = deps.directory,
                        .capabilities = deps.capabilities,
                        .resources = deps.resources,
                        .bindings = deps.bindings,
                        .catalog = deps.catalog,
                        .entitlements = deps.entitlements,
                        .clock = deps.clock};
}

}  // namespace tevu::console
