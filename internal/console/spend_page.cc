// The spend dashboard, as a page and as the "/api/spend" document, from one
// computation over the work ledger, its transition logs and the journal.
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::Time;
using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {
// Both handlers below report a failure with this text.
constexpr std::string_view kComputeFail = "The cost view could not be computed";
}  // namespace

// Gathers the work list, the histories, the reconciled records and the capabilities, then hands
// them to ComputeSpend. A failed read ends the method with that error; a history that is merely
// unavailable does not.
base::Result<dashboards::Spend> Server::SpendFor(std::string_view tenant_id, Time start, Time end,
                                                 Time now) {
  base::Result<std::vector<types::Work>> works = deps_.work->List(tenant_id, {});
  if (!works) return base::text::Errorf("work list: %w", works.error());
  const views::Sources src = ViewSources(deps_);
  dashboards::SpendInput in;
  for (const types::Work& w : *works) {
    base::Result<std::optional<std::vector<work::Event>>> h =
        views::History(src, tenant_id, w.work_id);
    if (!h) return h.error();  // already "work history: %w"
    // h is a Result around an optional: an error has returned above, and nullopt means there is no
    // history to read. Such a work's id is listed apart, so it is not mistaken for a work without
    // events.
    if (*h) {
      in.history[w.work_id] = std::move(**h);
    } else {
      in.history_unavailable.push_back(w.work_id);
    }
  }
  base::Result<dashboards::CoverageResult> cov = ReconcileWithin(tenant_id, {}, {});
  if (!cov) return cov.error();
  base::Result<views::CapabilityPopulation> caps = views::AdoptionCapabilities(src, tenant_id);
  if (!caps) return caps.error();
  in.tenant_id = std::string(tenant_id);
  in.window = views::WindowOf(start, end);
  in.now = now;
  in.currency = "USD";  // the work ledger keeps its amounts in USD
  // Moved after the loop, which still reads the list and its ids.
  in.works = std::move(*works);
  // The records refer to that snapshot, so cov must stay alive until ComputeSpend has returned.
  in.records = std::move(cov->records);  // named in the snapshot `cov` keeps
  in.capabilities = std::move(caps->capabilities);
  return dashboards::ComputeSpend(in);
}

void Server::HandleSpend(ResponseWriter& w, ServerRequest& r) {
  const int64_t days = views::AdoptionDays(r);
  // The clock is read once, so the window and the computation share one instant.
  const Time now = Now().UTC();
  const views::Window period = views::LastDays(now, days);
  base::Result<dashboards::Spend> s =
      SpendFor(Operator(r).tenant_id, period.start, period.end, now);
  if (!s) return ServerError(w, r, kComputeFail, s.error());
  Render(w, r, 200, "spend",
         Value::Map({{"Chrome", ChromeFor(r, "Spend").ToValue()},
                     {"Now", now},
                     {"Days", days},
                     {"Window", PageValue(period)},
                     {"Spend", PageValue(*s)}}));
}

// Follows HandleSpend step for step, so that page and document rest on the same computation; the
// output and the form of the error differ.
void Server::HandleAPISpend(ResponseWriter& w, ServerRequest& r) {
  const int64_t days = views::AdoptionDays(r);
  const Time now = Now().UTC();
  const views::Window period = views::LastDays(now, days);
  base::Result<dashboards::Spend> s =
      SpendFor(Operator(r).tenant_id, period.start, period.end, now);
  if (!s) return ServerErrorJSON(w, r, kComputeFail, s.error());
  WriteJSON(w, 200, *s);
}

}  // namespace tevu::console
