// What one actor holds and waits for: the read-only row of one granted
// entitlement that the cockpit and the reach pages show, and the actor's
// requests that wait for a person.
//
//   base::Result<std::vector<ReachEntitlementView>> held = ReachEntitlementRows(src, "t1", "a1",
//   now); base::Result<std::vector<AccessRequestView>> waiting = PendingAccessRows(src, "t1", "a1",
//   now);
//
// A lapsed entitlement carries no custody or enforcement label: a label
// would read as a live permission.
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_ENTITLEMENT_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_ENTITLEMENT_ROWS_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/reach_rows.h"
#include "internal/console/views/sources.h"

namespace tevu::console::views {

// One granted entitlement as shown.
struct ReachEntitlementView {
  std::string request_id;
  std::string capability;
  std::string capability_id;
  std::string version;
  std::string kind;  // "skill" or "tool", resolved only
  bool known = false;
  std::string version_note;
  std::string verbs;
  std::string verbs_note;
  std::vector<ResourceView> resources;
  std::string resource_note;
  std::string data_class;
  std::string data_class_note;
  std::string tier;
  std::string budget;  // two decimals; empty when 0 or less
  base::Time expires_at;
  std::string granted_by;
  std::string granted_by_note;
  bool live = false;
  std::string lapsed_reason;
  std::string custody;
  EnforcementLabelView enforcement;
  std::string enforcement_note;
  std::string duration;
  std::string duration_note;
  std::string window;
  std::string window_note;
  base::Time review_due;
  std::string review_due_note;
  bool review_obligation = false;
  std::string reviewed_by;
  base::Time reviewed_at;
  std::string reviewed_note;
  bool reviewed = false;
};

ReachEntitlementView ReachEntitlementRow(const Sources& src, std::string_view tenant_id,
                                         base::Time now, const access::Entitlement& e);
// The shape, window and review fields of a row.
void EntitlementDurationFacts(ReachEntitlementView& row, const access::Entitlement& e);
// The actor's entitlements in the register's order; needs src.entitlements.
// Fails with "the actor's entitlements could not be read: %w".
[[nodiscard]] base::Result<std::vector<ReachEntitlementView>> ReachEntitlementRows(
    const Sources& src, std::string_view tenant_id, std::string_view actor_id, base::Time now);
// The actor's requests pending at `now`, newest first (ties by request id);
// none without a register. Fails with "the actor's access requests could not
// be read: %w".
[[nodiscard]] base::Result<std::vector<AccessRequestView>> PendingAccessRows(
    const Sources& src, std::string_view tenant_id, std::string_view actor_id, base::Time now);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_ENTITLEMENT_ROWS_H_
