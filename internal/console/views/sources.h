// The stores and registries the console's views read, as the console was
// wired with them. Every pointer is borrowed; a null one is a source this
// deployment did not wire, which the views show as absent, never as empty.
//
//   views::Sources src{.journal = &journal, .directory = &dir, .clock = &clock};
//   Result<std::vector<ReceiptView>> rows = ReceiptViews(src, "t1");
//
// A Sources value is read-only; views built from it are per request and never
// stored. Every source must be safe to call from several threads.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_SOURCES_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_SOURCES_H_

#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/time/clock.h"
#include "internal/console/views/registries.h"
#include "internal/directory/directory.h"
#include "internal/journal/journal.h"
#include "internal/work/work.h"

namespace tevu::console::views {

struct Sources {
  work::Store* work = nullptr;
  const approval::Store* approvals = nullptr;
  const approval::PolicySet* policies = nullptr;  // absent: the one-person default only
  journal::Store* journal = nullptr;
  const directory::Registry* directory = nullptr;
  const CapabilitySource* capabilities = nullptr;
  const ResourceSource* resources = nullptr;
  const BindingSource* bindings = nullptr;
  const CapabilityCatalog* catalog = nullptr;
  EntitlementSource* entitlements = nullptr;
  const base::Clock* clock = nullptr;  // absent: the system clock

  // The clock's reading in UTC.
  base::Time Now() const;
};

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_SOURCES_H_
