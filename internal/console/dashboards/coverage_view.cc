/*
 * Splits a tenant's snapshot and rail evidence into what the reconciler counts and what is set
 * apart, then reconciles the first group and attaches its attestation. The snapshot moves into the
 * result before anything else, because the record and receipt lists hold pointers into it.
 * Receipts are sorted before rail evidence, since pass-through receipts decide which evidence is
 * dropped.
 */
#include "internal/console/dashboards/coverage_view.h"

#include <unordered_set>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/types/vocabulary.h"

namespace tevu::console::dashboards {

bool InCoverageWindow(base::Time t, base::Time start, base::Time end) {
  return (start.IsZero() || !t.Before(start)) && (end.IsZero() || !t.After(end));
}

base::Result<CoverageResult> CoverageWithin(journal::TenantView journal,
                                            std::vector<coverage::RailEvidence> rail,
                                            base::Time start, base::Time end) {
  CoverageResult out;
  out.source = std::move(journal);
  const bool windowed = !start.IsZero() || !end.IsZero();
  if (windowed) {
    std::erase_if(rail, [&](const coverage::RailEvidence& e) {
      return !InCoverageWindow(e.confirmed_at, start, end);
    });
  }
  out.records.reserve(out.source.records.size());
  for (const journal::AuditRecord& r : out.source.records) {
    // An undated record fails a set start, but passes when no bound is given.
    if (windowed && !InCoverageWindow(coverage::DecisionInstant(r), start, end)) continue;
    if (!journal::IsGovernance(r.intent) && r.decision.matched_rule_id == kAccessRequestRule) {
      out.access_plane.push_back(&r);
    } else {
      out.records.push_back(&r);
    }
  }
  out.all_receipts.reserve(out.source.receipts.size());
  std::unordered_set<std::string_view> observed_intents;
  for (const journal::Receipt& r : out.source.receipts) {
    // Dropped before the split, so an execution control appears in neither all_receipts nor the
    // included and excluded lists.
    if (!r.execution_state.empty()) continue;
    if (windowed && !InCoverageWindow(r.issued_at, start, end)) continue;
    out.all_receipts.push_back(&r);
    std::optional<types::CustodyKind> kind = types::ParseCustodyKind(r.custody);
    if (kind && *kind == types::CustodyKind::kPassThrough) {
      out.excluded.push_back(&r);
      // Only pass-through receipts that survived the window test reach this set, so one outside it
      // suppresses no rail evidence.
      if (!r.intent_id.empty()) observed_intents.insert(r.intent_id);
    } else {
      out.included.push_back(&r);
    }
  }
  for (const coverage::RailEvidence& e : rail) {
    if (!observed_intents.contains(e.intent_id)) out.rail.push_back(e);
  }
  out.report = coverage::ReconcileDetailed(out.records, out.included, out.rail).report;
  base::Result<std::string> attestation = out.report.Attestation();
  if (!attestation) return base::text::Errorf("coverage attestation: %w", attestation.error());
  out.attestation = std::move(*attestation);
  // Moved last, because the loop above still reads it.
  out.all_rail = std::move(rail);
  return out;
}

}  // namespace tevu::console::dashboards
