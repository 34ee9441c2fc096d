// The overview, the work list and the work detail page, and the coverage
// and work rows they share with the evidence pages and the records API.
#include <string>
#include <utility>
#include <vector>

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

namespace {

constexpr int64_t kOverviewWindowDays = 30;
// Caps the approvals and the open work shown on the overview page; the counts beside them are
// taken from the full lists.
constexpr size_t kOverviewRows = 10;

// The first n rows, or all of them when there are fewer.
template <typename T>
std::vector<T> Head(std::vector<T> rows, size_t n) {
  // The size test matters because resize on a shorter vector would append default-built rows.
  if (rows.size() > n) rows.resize(n);
  return rows;
}

// Takes the view by value and returns it with the label and tone that its receipts lead to.
// HandleWorkDetail sets the same two fields itself, because it also passes the whole
// EnforcementView to its page.
views::WorkView WithEnforcement(views::WorkView v, const std::vector<views::ReceiptView>& rs) {
  views::EnforcementView e = views::EnforcementOf(rs);
  v.enforcement = e.label;
  v.enforcement_tone = e.tone;
  return v;
}

// Returns a reference into rows, valid while that map entry lives. An id without receipts gets the
// static empty vector, which outlives the call, so callers need no null check.
const std::vector<views::ReceiptView>& ReceiptsOf(const WorkRows& rows, const std::string& id) {
  static const std::vector<views::ReceiptView> kNone;
  auto it = rows.receipts.find(id);
  return it == rows.receipts.end() ? kNone : it->second;
}

}  // namespace

// Gives the HTML overview and the JSON overview their coverage, so equal windows are reconciled by
// the same path. The journal snapshot is the one step here that can fail, and its error is wrapped
// with context for the caller.
base::Result<dashboards::CoverageResult> Server::ReconcileWithin(std::string_view tenant_id,
                                                                 base::Time start, base::Time end) {
  base::Result<journal::TenantView> snap = deps_.journal->Snapshot(tenant_id, 1);
  if (!snap) return Errorf("journal records: %w", snap.error());
  std::vector<coverage::RailEvidence> rail;
  // The evidence source is optional. Calling an unset std::function would throw, so without one
  // the reconciliation runs on an empty rail list.
  if (deps_.rail_evidence) rail = deps_.rail_evidence(tenant_id);
  return dashboards::CoverageWithin(*std::move(snap), std::move(rail), start, end);
}

// Reads the receipts of all works in one call and then looks them up by work id, rather than
// querying per work. Works in any state are included, and one without receipts still gets a row.
base::Result<WorkRows> Server::WorkViews(std::string_view tenant_id) {
  base::Result<std::vector<types::Work>> works = deps_.work->List(tenant_id, {});
  if (!works) return Errorf("work list: %w", works.error());
  base::Result<std::map<std::string, std::vector<views::ReceiptView>>> receipts =
      views::ReceiptsByWork(ViewSources(deps_), tenant_id);
  if (!receipts) return Errorf("receipts: %w", receipts.error());
  WorkRows rows;
  // Must come before the loop, because ReceiptsOf looks in rows and would otherwise find nothing.
  rows.receipts = std::move(*receipts);
  // One clock reading serves all rows, so they are judged at the same moment.
  const base::Time now = Now().UTC();
  for (const types::Work& w : *works) {
    rows.works.push_back(WithEnforcement(views::ViewWork(w, now), ReceiptsOf(rows, w.work_id)));
  }
  return rows;
}

// Finishes its fallible reads before building the model. A failed read answers with an error and
// returns at once, so no page is rendered from partial data.
void Server::HandleOverview(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const views::Sources src = ViewSources(deps_);
  const base::Time now = Now().UTC();
  base::Result<std::vector<types::Approval>> pending = deps_.approvals->ListPending(op.tenant_id);
  if (!pending) return ServerError(w, r, "Pending approvals could not be read", pending.error());
  base::Result<std::vector<types::Work>> works = deps_.work->List(op.tenant_id, {});
  if (!works) return ServerError(w, r, "Work could not be read", works.error());
  // The window is 30 calendar days back from now.
  const base::Time start = now.AddDate(0, 0, -kOverviewWindowDays);
  base::Result<dashboards::CoverageResult> cov = ReconcileWithin(op.tenant_id, start, now);
  if (!cov) return ServerError(w, r, "Coverage could not be reconciled", cov.error());
  base::Result<std::map<std::string, std::vector<views::ReceiptView>>> receipts =
      views::ReceiptsByWork(src, op.tenant_id);
  if (!receipts) return ServerError(w, r, "Receipts could not be read", receipts.error());

  // The receipts are wrapped in a WorkRows because ReceiptsOf expects one; its works list stays
  // empty here and the open works are gathered separately.
  WorkRows rows{.works = {}, .receipts = std::move(*receipts)};
  std::vector<views::WorkView> open;
  for (const types::Work& item : *works) {
    // Works in a terminal state are left out of the open list but still count in TotalWork: with
    // 12 works, 5 of them terminal, the page gets 7 open and 12 total.
    if (types::Terminal(item.state)) continue;
    open.push_back(WithEnforcement(views::ViewWork(item, now), ReceiptsOf(rows, item.work_id)));
  }
  std::vector<views::ApprovalView> approvals;
  for (const types::Approval& a : *pending) {
    // Title and sealed flag are looked up for every pending approval, including those that Head
    // cuts off later.
    approvals.push_back(views::ViewApproval(a, views::WorkTitle(src, op.tenant_id, a.work_id)));
    approvals.back().intent_sealed = IntentSealed(op.tenant_id, a.intent_id);
  }
  // Elements of a braced list are evaluated from left to right, so OpenWork reads the size of open
  // before the last entry moves it into Head. Placing the count after the move would read a
  // moved-from vector. With 14 pending approvals the page gets the count 14 and 10 rows.
  Value model = Value::Map({{"Chrome", ChromeFor(r, "Overview").ToValue()},
                            {"Now", now},
                            {"PendingApprovals", static_cast<int64_t>(pending->size())},
                            {"OpenWork", static_cast<int64_t>(open.size())},
                            {"TotalWork", static_cast<int64_t>(works->size())},
                            {"Coverage", PageValue(cov->report)},
                            {"CoverageDefinition", std::string(dashboards::kCoverageDefinition)},
                            {"CoverageWindowDays", kOverviewWindowDays},
                            {"WindowStart", start},
                            {"WindowEnd", now},
                            {"ExcludedObservational", static_cast<int64_t>(cov->excluded.size())},
                            {"AccessPlaneExcluded", static_cast<int64_t>(cov->access_plane.size())},
                            {"Pending", PageValues(Head(std::move(approvals), kOverviewRows))},
                            {"Works", PageValues(Head(std::move(open), kOverviewRows))}});
  Render(w, r, 200, "overview", model);
}

void Server::HandleWorkList(ResponseWriter& w, ServerRequest& r) {
  // WorkViews takes a view of the tenant id. The temporary Caller lives to the end of this full
  // expression, which covers the whole call.
  base::Result<WorkRows> rows = WorkViews(Operator(r).tenant_id);
  if (!rows) return ServerError(w, r, "Work could not be read", rows.error());
  Render(w, r, 200, "worklist",
         Value::Map({{"Chrome", ChromeFor(r, "Work").ToValue()},
                     {"Now", Now().UTC()},
                     {"Works", PageValues(rows->works)}}));
}

void Server::HandleWorkDetail(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const views::Sources src = ViewSources(deps_);
  const std::string id = r.PathValue("id");
  base::Result<types::Work> item = deps_.work->Get(op.tenant_id, id);
  if (!item) {
    // A missing work is an ordinary answer with its own text; other failures go to ServerError, so
    // a storage fault is not shown as absence.
    if (base::Is(item.error(), work::ErrNotFound())) {
      return NotFound(w, r, "No work with id " + id + " exists in this tenant.");
    }
    return ServerError(w, r, "The work could not be read", item.error());
  }
  // Two levels of absence are kept apart: an error ends the request, while an empty optional still
  // renders the page with HistoryAvailable false. A history that exists but holds no events gives
  // true and empty lists.
  base::Result<std::optional<std::vector<work::Event>>> history =
      views::History(src, op.tenant_id, id);
  if (!history) {
    return ServerError(w, r, "The transition history could not be read", history.error());
  }
  base::Result<std::vector<views::ReceiptView>> receipts =
      views::ReceiptsForWork(src, op.tenant_id, id);
  if (!receipts) return ServerError(w, r, "Receipts could not be read", receipts.error());

  views::WorkView view = views::ViewWork(*item, Now().UTC());
  // The directory is asked only when a sponsor is named, and the flag is true only if that actor
  // is found in this tenant. The assignee follows the same rule.
  view.sponsor_reach =
      !view.sponsor.empty() && deps_.directory->Actor(op.tenant_id, view.sponsor).has_value();
  view.assignee_reach =
      !view.assignee.empty() && deps_.directory->Actor(op.tenant_id, view.assignee).has_value();
  const views::EnforcementView enforcement = views::EnforcementOf(*receipts);
  view.enforcement = enforcement.label;
  view.enforcement_tone = enforcement.tone;

  Value::List events, effects;
  // One star reaches the optional, two reach the event vector, which may be read only inside this
  // test.
  if (*history) {
    for (const views::EventView& e : views::ViewEvents(src, op.tenant_id, **history)) {
      events.push_back(PageValue(e));
    }
    for (const work::Event& e : **history) {
      // The effects table keeps commits and releases in history order. A commit followed by its
      // release gives two rows, the second with Released true; the amounts are not netted.
      if (e.kind != "commit" && e.kind != "release") continue;
      effects.push_back(Value::Map({{"Seq", e.seq},
                                    {"StepKey", e.effect_key.step_key},
                                    {"AmountUSD", e.amount_usd},
                                    {"Released", e.kind == "release"},
                                    {"At", e.at}}));
    }
  }
  Render(w, r, 200, "workdetail",
         Value::Map({{"Chrome", ChromeFor(r, "Work " + id).ToValue()},
                     {"Now", Now().UTC()},
                     {"Work", PageValue(view)},
                     {"Enforcement", PageValue(enforcement)},
                     {"HistoryAvailable", history->has_value()},
                     {"Events", Value::ListOf(std::move(events))},
                     {"Effects", Value::ListOf(std::move(effects))},
                     {"Receipts", PageValues(*receipts)}}));
}

}  // namespace tevu::console
