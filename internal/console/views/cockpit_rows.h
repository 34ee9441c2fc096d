// The cockpit's facts: which capabilities an operator owns (the owner of the
// active registered version), which agents touched them (sealed records that
// name them), and one agent's activity per capability in a window.
//
//   Result<std::set<std::string>> owned = OwnedCapabilities(src, "t1", "p1");
//   std::vector<TouchedRowView> rows =
//       TouchedRows(records, receipts, "a1", LastDays(now, 7), *owned, /*narrow=*/true);
#ifndef TEVU_INTERNAL_CONSOLE_VIEWS_COCKPIT_ROWS_H_
#define TEVU_INTERNAL_CONSOLE_VIEWS_COCKPIT_ROWS_H_

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/console/views/sources.h"
#include "internal/console/views/views.h"
#include "internal/console/views/window.h"
#include "internal/journal/journal.h"

namespace tevu::console::views {

// One capability an agent touched in a window.
struct TouchedRowView {
  std::string capability;  // the base id, or "no capability recorded"
  int64_t decisions = 0;
  int64_t denied = 0;
  int64_t executed = 0;
  int64_t rail_confirmed = 0;
  int64_t observed = 0;
  base::Time last_at;
  friend bool operator==(const TouchedRowView&, const TouchedRowView&) = default;
};

// Trimmed, then cut before the last "@".
std::string BaseCapabilitySpelling(std::string_view text);
// The base ids whose active version names `owner` exactly (untrimmed; a blank
// owner owns nothing). Candidates are the catalogue's ids ("capability
// catalog: %w") and the ids the tenant's records name.
[[nodiscard]] base::Result<std::set<std::string>> OwnedCapabilities(const Sources& src,
                                                                    std::string_view tenant_id,
                                                                    std::string_view owner);
// For each actor the records name, the sorted owned base ids its records name
// ("journal records: %w"); empty without reading anything for an empty set.
[[nodiscard]] base::Result<std::map<std::string, std::vector<std::string>>> AgentsTouching(
    const Sources& src, std::string_view tenant_id, const std::set<std::string>& owned);
// The register's requests ("the access register could not be read: %w"), or
// none without a register.
[[nodiscard]] base::Result<std::vector<access::Request>> CockpitRequests(
    const Sources& src, std::string_view tenant_id);
// For each intent, the receipt issued latest (on a tie the first stays).
std::map<std::string, ReceiptView> LatestReceiptsByIntent(std::span<const ReceiptView> receipts);
// Adds one decision's latest receipt to a row; an empty receipt (no intent id)
// adds nothing.
void CountReceiptOutcome(TouchedRowView& row, const ReceiptView& receipt);
// The activity rows of one actor's non-governance records in the window, by
// capability; with `narrow`, owned capabilities only.
std::vector<TouchedRowView> TouchedRows(const journal::Chain<journal::AuditRecord>& records,
                                        std::span<const ReceiptView> receipts,
                                        std::string_view actor_id, const Window& window,
                                        const std::set<std::string>& owned, bool narrow);

}  // namespace tevu::console::views

#endif  // TEVU_INTERNAL_CONSOLE_VIEWS_COCKPIT_ROWS_H_
