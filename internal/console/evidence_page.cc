// The evidence of one work record: its receipts beside the tenant's
// all-time coverage, the attestation and what that number does not prove.
#include <set>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Errorf;

// Reads the tenant's receipts once and sorts them into two lists: those of this work item, and
// those that coverage excluded, which belong to the whole tenant. A receipt can be in both lists
// or in neither.
base::Result<EvidenceView> Server::EvidenceFor(std::string_view tenant_id,
                                               std::string_view work_id) {
  // The lookup comes first and its error is passed on unchanged, since HandleEvidence matches it
  // against work::ErrNotFound to answer with a not-found page.
  base::Result<types::Work> item = deps_.work->Get(tenant_id, work_id);
  if (!item) return item.error();
  base::Result<std::vector<views::ReceiptView>> all =
      views::ReceiptViews(ViewSources(deps_), tenant_id);
  if (!all) return Errorf("receipts: %w", all.error());
  base::Result<dashboards::CoverageResult> cov = ReconcileWithin(tenant_id, {}, {});
  if (!cov) return Errorf("coverage: %w", cov.error());

  std::set<std::string> excluded_ids;
  // Coverage yields journal receipts while the page lists receipt views, so the two are matched by
  // receipt id.
  for (const journal::Receipt* r : cov->excluded) excluded_ids.insert(r->receipt_id.str());
  EvidenceView ev;
  ev.receipts = base::List<views::ReceiptView>::Empty();
  ev.excluded = base::List<views::ReceiptView>::Empty();
  std::vector<views::ReceiptView> mine;
  for (const views::ReceiptView& v : *all) {
    // Either of the two work ids is enough to claim the receipt for this item.
    if (v.work_id == work_id || v.record_work_id == work_id) mine.push_back(v);
    if (excluded_ids.contains(v.receipt_id)) ev.excluded.push_back(v);
  }
  views::WorkView view = views::ViewWork(*item, Now().UTC());
  const views::EnforcementView e = views::EnforcementOf(mine);
  // The label and tone derived from this item's receipts must replace those in the view before
  // RecordRow and work_view take it, or the page would show the earlier values.
  view.enforcement = e.label;
  view.enforcement_tone = e.tone;
  ev.work = RecordRow(view, mine);
  ev.work_view = view;
  // Moving out of mine has to wait until EnforcementOf and RecordRow have read it.
  for (views::ReceiptView& v : mine) ev.receipts.push_back(std::move(v));
  ev.attestation = PrettyJSON(cov->attestation);
  ev.coverage = cov->report;
  ev.does_not_prove = base::List<std::string>(coverage::DoesNotProve());
  ev.access_plane_excluded = static_cast<int64_t>(cov->access_plane.size());
  return ev;
}

void Server::HandleEvidence(ResponseWriter& w, ServerRequest& r) {
  const std::string id = r.PathValue("workID");
  // The read is sealed before anything is looked up, so a request for an id that doesn't exist
  // still leaves a record. On false the refusal is already written and no evidence is shown.
  if (!RecordOperatorRead(w, r, "console/evidence", id, "read evidence for " + id)) return;
  base::Result<EvidenceView> ev = EvidenceFor(Operator(r).tenant_id, id);
  if (!ev) {
    if (base::Is(ev.error(), work::ErrNotFound())) {
      return NotFound(
          w, r,
          "No work with id " + id + " exists in this tenant, so there is no evidence to show.");
    }
    return ServerError(w, r, "The evidence could not be read", ev.error());
  }
  Value::List does_not_prove(ev->does_not_prove.begin(), ev->does_not_prove.end());
  std::vector<views::ReceiptView> receipts(ev->receipts.begin(), ev->receipts.end());
  std::vector<views::ReceiptView> excluded(ev->excluded.begin(), ev->excluded.end());
  Render(w, r, 200, "evidence",
         Value::Map({{"Chrome", ChromeFor(r, "Evidence " + id).ToValue()},
                     {"Now", Now().UTC()},
                     {"Work", PageValue(ev->work_view)},
                     {"Receipts", PageValues(receipts)},
                     {"Attestation", ev->attestation},
                     {"Coverage", PageValue(ev->coverage)},
                     {"CoverageDefinition", std::string(dashboards::kCoverageDefinition)},
                     {"DoesNotProve", Value::ListOf(std::move(does_not_prove))},
                     {"Excluded", PageValues(excluded)},
                     {"AccessPlaneExcluded", ev->access_plane_excluded}}));
}

}  // namespace tevu::console
