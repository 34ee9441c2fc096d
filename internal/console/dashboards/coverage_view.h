// The console's coverage figures: a tenant's sealed records, receipts and
// rail evidence cut to a period, with what must not count set apart before
// the reconciler sees them.
//
//   CoverageResult c = CoverageWithin(records, receipts, rail, start, end);
//   c.report.coverage_basis_points;   // rail-confirmed executions per decision
//   c.excluded;                       // pass-through receipts, never in the numerator
//
// Pure: no store, no clock. Calls share nothing.
#ifndef TEVU_INTERNAL_CONSOLE_DASHBOARDS_COVERAGE_VIEW_H_
#define TEVU_INTERNAL_CONSOLE_DASHBOARDS_COVERAGE_VIEW_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/coverage/coverage.h"
#include "internal/journal/journal.h"

namespace tevu::console::dashboards {

// The matched rule of an access-register transition: a permission, not an
// action an agent took.
inline constexpr std::string_view kAccessRequestRule = "ADR-010/access-request";

// The sentence the overview, evidence and adoption pages define coverage by.
inline constexpr std::string_view kCoverageDefinition =
    "rail_confirmed_executions / action_decisions_in_period, floored, in basis points; TEVU's "
    "own governance events are excluded from the denominator and reported separately as "
    "governance_events";

// The lists name records and receipts of `source` by pointer: they stay
// valid as long as the result (or a copy of its source) lives.
struct CoverageResult {
  coverage::Report report;
  std::string attestation;                            // the report's attestation document
  journal::TenantView source;                         // the snapshot reconciled
  std::vector<const journal::Receipt*> included;      // entered the reconciliation
  std::vector<const journal::Receipt*> excluded;      // pass-through custody, set apart
  std::vector<coverage::RailEvidence> rail;           // entered the reconciliation
  std::vector<const journal::AuditRecord*> records;   // entered (access-register records removed)
  std::vector<const journal::Receipt*> all_receipts;  // the window's, execution controls removed
  std::vector<coverage::RailEvidence> all_rail;       // the window's
  std::vector<const journal::AuditRecord*> access_plane;  // the window's access-register records
};

// Inclusive on both sides; a zero bound leaves that side open.
bool InCoverageWindow(base::Time t, base::Time start, base::Time end);

// Reconciles a tenant's snapshot and rail evidence over [start, end] (both
// zero: all time); no record or receipt is copied. Receipts with an execution state never count; a
// non-governance record matched by kAccessRequestRule is set apart; a
// pass-through receipt is excluded and so is the rail evidence of its
// intent. Fails only when the attestation cannot be built ("coverage
// attestation: %w").
[[nodiscard]] base::Result<CoverageResult> CoverageWithin(journal::TenantView journal,
                                                          std::vector<coverage::RailEvidence> rail,
                                                          base::Time start, base::Time end);

}  // namespace tevu::console::dashboards

#endif  // TEVU_INTERNAL_CONSOLE_DASHBOARDS_COVERAGE_VIEW_H_
