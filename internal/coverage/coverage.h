// Coverage: of the action decisions sealed in a journal, how many were
// executed under enforcing custody and confirmed by the rail that carried
// them. The reconciler matches sealed records, their outcome receipts and
// rail evidence supplied from outside the system, and returns the figures in
// basis points together with everything it could not count and why.
//
//   coverage::Reconciliation rec = coverage::ReconcileDetailed(records, receipts, rail);
//   int64_t bp = rec.report.coverage_basis_points;   // rail_confirmed * 10000 / decisions
//   base::Result<std::string> doc = rec.report.Attestation();
//
// Everything here is a pure computation over its arguments: no files, no
// clock, no locks. Calls share nothing and may run on several threads.
#ifndef TEVU_INTERNAL_COVERAGE_COVERAGE_H_
#define TEVU_INTERNAL_COVERAGE_COVERAGE_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"

namespace tevu::coverage {

inline constexpr std::string_view kAttestationSchema = "tevu/coverage-attestation/1";

// One outside statement that a rail performed an effect for an intent. The
// reconciler does not validate it; the rail evidence file reader does.
struct RailEvidence {
  std::string intent_id;
  std::string rail_effect_id;  // compared byte for byte with the receipt's effect_id
  base::Time confirmed_at;     // used only for ordering
  std::string source;          // a label; never checked
};

// The coverage figures. Every result satisfies decisions = denied +
// authorized, authorized = executed + unclassified, rail_confirmed <=
// executed, observed <= unclassified and bearer + mtls + unrecorded =
// decisions. Written whole as JSON, its keys are the field names of the
// system ("TenantID", "Decisions", ...).
struct Report {
  std::string tenant_id;    // the single tenant of the inputs; empty for none or several
  base::Time period_start;  // UTC; zero without action decisions
  base::Time period_end;    // UTC; zero without action decisions
  int64_t decisions = 0;
  int64_t denied = 0;
  int64_t authorized = 0;
  int64_t executed = 0;
  int64_t rail_confirmed = 0;  // the numerator
  int64_t unclassified = 0;
  int64_t observed = 0;  // of the unclassified: non-enforcing custody
  int64_t governance_events = 0;
  int64_t identity_bearer = 0;
  int64_t identity_mtls = 0;
  int64_t identity_unrecorded = 0;
  int64_t coverage_basis_points = 0;  // floored; 0 without decisions

  // coverage_basis_points / 100 (6666 gives 66.66).
  double CoveragePercent() const;

  // The canonical attestation document "tevu/coverage-attestation/1" of this
  // report: deterministic bytes, no trailing newline. The error can come only
  // from the canonical encoder.
  [[nodiscard]] base::Result<std::string> Attestation() const;
};
const base::json::RecordCodec<Report>& JsonCodec(const Report*);

// Rail evidence that matched nothing, and why.
struct UnmatchedRail {
  RailEvidence evidence;
  std::string reason;
};

// A receipt that belongs to no action decision, and why.
struct OrphanReceipt {
  journal::Receipt receipt;
  std::string reason;
};

// The full result of one reconciliation.
struct Reconciliation {
  Report report;
  std::vector<std::string> tenants;           // distinct non-empty tenant ids, sorted bytewise
  std::vector<UnmatchedRail> unmatched_rail;  // in the order the evidence was consumed
  std::vector<OrphanReceipt> orphans;         // by intent id, then receipt id
  std::vector<std::string> anomalies;         // each at most once, sorted bytewise

  // The number of observational receipts set apart: always report.observed.
  int64_t ObservationalCount() const { return observational_; }

 private:
  friend class Reconciler;
  // Counted, not copied: a copy of every such receipt cost more than the
  // reconciliation's own judging of it, and only the count is read.
  int64_t observational_ = 0;
};

// Reconciles sealed records (journal order), receipts (journal order) and
// rail evidence (any order). Never fails and never changes its inputs.
// Inputs of several tenants are kept apart by tenant and intent id.
Reconciliation ReconcileDetailed(std::span<const journal::AuditRecord> records,
                                 std::span<const journal::Receipt> receipts,
                                 std::span<const RailEvidence> rail);

// The same over records and receipts held elsewhere, named by pointer in
// the same orders (none may be null).
Reconciliation ReconcileDetailed(std::span<const journal::AuditRecord* const> records,
                                 std::span<const journal::Receipt* const> receipts,
                                 std::span<const RailEvidence> rail);

// The same over a journal snapshot's records and receipts, read in place.
Reconciliation ReconcileDetailed(const journal::Chain<journal::AuditRecord>& records,
                                 const journal::Chain<journal::Receipt>& receipts,
                                 std::span<const RailEvidence> rail);

// The report of ReconcileDetailed alone.
Report Reconcile(std::span<const journal::AuditRecord> records,
                 std::span<const journal::Receipt> receipts, std::span<const RailEvidence> rail);

// The instant a record's decision is placed at, in UTC: the decision's
// decided_at, else the record's sealed_at, else the intent's requested_at,
// the first that is not zero.
base::Time DecisionInstant(const journal::AuditRecord& record);

// The eight statements every attestation carries of what coverage does not
// prove, in order, as a new list.
std::vector<std::string> DoesNotProve();

// What a reader of a coverage figure is told about the rail evidence behind
// it: that it is client-reported and that the ratio is no completeness
// claim, then, when none was supplied, that the rail-confirmed figure reads
// zero by construction.
std::vector<std::string> RailProvenanceNotes(bool rail_supplied);

}  // namespace tevu::coverage

#endif  // TEVU_INTERNAL_COVERAGE_COVERAGE_H_
