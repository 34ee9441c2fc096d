#include "internal/console/dashboards/coverage_view.h"

#include <unordered_set>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/types/vocabulary.h"

namespace tevu::console::dashboards {

bool InCoverageWindow(base::Time t, base::Time start, base::Time end) {
  return (start.IsZero() || !t.Before(start)) && (end.IsZero() || !t.After(end));
}

base::Result<CoverageResult> CoverageWithin(std::vector<journal::AuditRecord> records,
                                            std::vector<journal::Receipt> receipts,
                                            std::vector<coverage::RailEvidence> rail,
                                            base::Time start, base::Time end) {
  CoverageResult out;
  std::erase_if(receipts, [](const journal::Receipt& r) { return !r.execution_state.empty(); });
  if (!start.IsZero() || !end.IsZero()) {
    std::erase_if(records, [&](const journal::AuditRecord& r) {
      return !InCoverageWindow(coverage::DecisionInstant(r), start, end);
    });
    std::erase_if(receipts, [&](const journal::Receipt& r) {
      return !InCoverageWindow(r.issued_at, start, end);
    });
    std::erase_if(rail, [&](const coverage::RailEvidence& e) {
      return !InCoverageWindow(e.confirmed_at, start, end);
    });
  }
  out.records.reserve(records.size());
  for (journal::AuditRecord& r : records) {
    if (!journal::IsGovernance(r.intent) && r.decision.matched_rule_id == kAccessRequestRule) {
      out.access_plane.push_back(std::move(r));
    } else {
      out.records.push_back(std::move(r));
    }
  }
  std::unordered_set<std::string> observed_intents;
  for (const journal::Receipt& r : receipts) {
    std::optional<types::CustodyKind> kind = types::ParseCustodyKind(r.custody);
    if (kind && *kind == types::CustodyKind::kPassThrough) {
      out.excluded.push_back(r);
      if (!r.intent_id.empty()) observed_intents.insert(r.intent_id);
    } else {
      out.included.push_back(r);
    }
  }
  for (const coverage::RailEvidence& e : rail) {
    if (!observed_intents.contains(e.intent_id)) out.rail.push_back(e);
  }
  out.report = coverage::ReconcileDetailed(out.records, out.included, out.rail).report;
  base::Result<std::string> attestation = out.report.Attestation();
  if (!attestation) return base::text::Errorf("coverage attestation: %w", attestation.error());
  out.attestation = std::move(*attestation);
  out.all_receipts = std::move(receipts);
  out.all_rail = std::move(rail);
  return out;
}

}  // namespace tevu::console::dashboards
