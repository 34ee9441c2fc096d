// The adoption dashboard: its page, the records behind any one number, and
// the "tevu/adoption-dashboard/1" document, each computed afresh from the
// journal for the request.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/access_views.h"

namespace tevu::console {

using base::Time;
using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::RecordCodec;

namespace {

// Gathers a tenant's adoption figures for a window of days and serves them as HTML or as JSON. All
// three handlers call AdoptionFor, which collects coverage, capabilities, access requests and
// actors into one input for dashboards::ComputeAdoption. The two pages render that result
// directly, while the JSON route passes it to BuildAdoptionJSON, which copies it into the structs
// below. Each struct has a JsonCodec overload that fixes its member names, so a new figure needs a
// struct member, a codec row and an assignment in BuildAdoptionJSON.
constexpr std::string_view kAdoptionSchema = "tevu/adoption-dashboard/1";
constexpr std::string_view kComputeFail = "The adoption dashboard could not be computed";

// Document times are UTC and cut, not rounded, to the second: 10:00:05.9 becomes 10:00:05.
Time Whole(Time t) { return t.UTC().Truncate(base::Duration::kSecond); }

// The two previous_ bounds are either both set or both absent, because Period fills them together.
struct PeriodJSON {
  Time start;
  Time end;
  std::string label;
  std::optional<Time> previous_start;
  std::optional<Time> previous_end;
};
// The pointer parameter has no name and is never read; its type alone selects the overload. The
// codec is a function-local static, so it is built once, on the first call, and the returned
// reference stays valid for later callers. The other overloads here follow the same pattern.
const RecordCodec<PeriodJSON>& JsonCodec(const PeriodJSON*) {
  static const RecordCodec<PeriodJSON> codec(
      "console.adoptionWindow",
      {
          {"start", &PeriodJSON::start},
          {"end", &PeriodJSON::end},
          {"label", &PeriodJSON::label},
          {"previous_start", &PeriodJSON::previous_start, base::json::kOmitEmpty},
          {"previous_end", &PeriodJSON::previous_end, base::json::kOmitEmpty},
      });
  return codec;
}

// With a null previous, both optional bounds stay unset and kOmitEmpty leaves them out of the
// JSON. Passing the prior window gives a period that names both spans.
PeriodJSON Period(const views::Window& w, const views::Window* previous) {
  PeriodJSON p{Whole(w.start), Whole(w.end), w.Label(), std::nullopt, std::nullopt};
  if (previous != nullptr) {
    p.previous_start = Whole(previous->start);
    p.previous_end = Whole(previous->end);
  }
  return p;
}

// The three keys every section begins with.
#define TEVU_SOURCE_MEMBERS \
  PeriodJSON window;        \
  std::string source;       \
  std::string records
// Codec rows for the members the macro above declares; a member added to one needs its row in the
// other. There is no trailing comma, so a codec with further rows writes its own after the macro.
#define TEVU_SOURCE_FIELDS(T) \
  {"window", &T::window}, {"source", &T::source}, { "records", &T::records }

// The counts here describe the registry at serving time although the section carries a window like
// the others; window_note tells the reader so.
struct CapabilitiesJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t registered = 0, enforced = 0, observed = 0, inventory = 0;
  bool catalog_complete = false;
  std::string population;
  std::string window_note;
};

// The counts overlap and must not simply be added up: executed includes rail_confirmed, and
// executed_unconfirmed is the difference of the two. bucket_identity states in the document which
// of them sum to the total.
struct DecisionsJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t total = 0, allowed = 0, denied = 0, authorized = 0, executed = 0,
          executed_unconfirmed = 0, rail_confirmed = 0, unclassified = 0, observed = 0,
          governance_events = 0, coverage_basis_points = 0;
  std::string population;
  std::string bucket_identity;
};

// Two periods appear here: window, which also carries the previous bounds, and prior_window, the
// span that previous_period was counted over.
struct UnclassifiedJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t value = 0;
  int64_t previous_period = 0;
  std::string trend;
  PeriodJSON prior_window;
};

// The value is the same number as refusals in DemandJSON; both are copied from one field of the
// result.
struct RefusalsJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t value = 0;
};

// One refusal paired with the later success of the same action. BuildAdoptionJSON fills this
// struct by position, so the member order matters: swapping two strings here would still compile
// and put each value under the other's name.
struct CandidateJSON {
  std::string refused_intent_id;
  Time refused_at;
  std::string refusal_reason;
  std::string allowed_intent_id;
  Time allowed_at;
  std::string approval_id;
  std::string actor_id;
  std::string capability;
  std::string work_id;
  int64_t gap_seconds = 0;
};

// false_denials is the length of candidates, so the two agree as long as both are filled from the
// same list.
struct DemandJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t refusals = 0, refused_then_granted = 0, false_denials = 0, follow_up_seconds = 0;
  std::string note;
  base::List<CandidateJSON> candidates;
};

// Tallies of access requests by state; unrecognised has a count of its own, so such requests show
// up in the document instead of vanishing from it.
struct RequestsJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t raised = 0, pending = 0, granted = 0, denied = 0, expired = 0, revoked = 0,
          unrecognised = 0;
  std::string note;
};

// The counts come with the ids behind them. Agents that did not resolve and sponsors that are not
// known have lists of their own.
struct ActivityJSON {
  TEVU_SOURCE_MEMBERS;
  int64_t agents = 0, managers = 0;
  base::List<std::string> agent_ids, manager_ids, unresolved_agents, unknown_sponsors;
  std::string note;
};

// The root of the document. period repeats the window that each section also carries, so a section
// can be read on its own.
struct AdoptionJSON {
  std::string schema;
  std::string tenant_id;
  Time generated_at;
  PeriodJSON period;
  CapabilitiesJSON capabilities;
  DecisionsJSON decisions;
  UnclassifiedJSON unclassified;
  RefusalsJSON refusals;
  DemandJSON demand;
  RequestsJSON requests;
  ActivityJSON activity;
  base::List<std::string> does_not_prove;
};

// The codecs with source members name the struct T, since TEVU_SOURCE_FIELDS builds its member
// pointers from that argument.
const RecordCodec<CapabilitiesJSON>& JsonCodec(const CapabilitiesJSON*) {
  using T = CapabilitiesJSON;
  static const RecordCodec<T> codec("console.adoptionCapabilities",
                                    {TEVU_SOURCE_FIELDS(T),
                                     {"registered", &T::registered},
                                     {"enforced", &T::enforced},
                                     {"observed", &T::observed},
                                     {"inventory", &T::inventory},
                                     {"catalog_complete", &T::catalog_complete},
                                     {"population", &T::population},
                                     {"window_note", &T::window_note}});
  return codec;
}

const RecordCodec<DecisionsJSON>& JsonCodec(const DecisionsJSON*) {
  using T = DecisionsJSON;
  static const RecordCodec<T> codec("console.adoptionDecisions",
                                    {TEVU_SOURCE_FIELDS(T),
                                     {"total", &T::total},
                                     {"allowed", &T::allowed},
                                     {"denied", &T::denied},
                                     {"authorized", &T::authorized},
                                     {"executed", &T::executed},
                                     {"executed_unconfirmed", &T::executed_unconfirmed},
                                     {"rail_confirmed", &T::rail_confirmed},
                                     {"unclassified", &T::unclassified},
                                     {"observed", &T::observed},
                                     {"governance_events", &T::governance_events},
                                     {"coverage_basis_points", &T::coverage_basis_points},
                                     {"population", &T::population},
                                     {"bucket_identity", &T::bucket_identity}});
  return codec;
}

const RecordCodec<UnclassifiedJSON>& JsonCodec(const UnclassifiedJSON*) {
  using T = UnclassifiedJSON;
  static const RecordCodec<T> codec("console.adoptionUnclassified",
                                    {TEVU_SOURCE_FIELDS(T),
                                     {"value", &T::value},
                                     {"previous_period", &T::previous_period},
                                     {"trend", &T::trend},
                                     {"prior_window", &T::prior_window}});
  return codec;
}

const RecordCodec<RefusalsJSON>& JsonCodec(const RefusalsJSON*) {
  using T = RefusalsJSON;
  static const RecordCodec<T> codec("console.adoptionRefusals",
                                    {TEVU_SOURCE_FIELDS(T), {"value", &T::value}});
  return codec;
}

// work_id is the one member left out when empty; the other members are written even when they hold
// nothing.
const RecordCodec<CandidateJSON>& JsonCodec(const CandidateJSON*) {
  using T = CandidateJSON;
  static const RecordCodec<T> codec("console.adoptionFalseDenial",
                                    {{"refused_intent_id", &T::refused_intent_id},
                                     {"refused_at", &T::refused_at},
                                     {"refusal_reason", &T::refusal_reason},
                                     {"allowed_intent_id", &T::allowed_intent_id},
                                     {"allowed_at", &T::allowed_at},
                                     {"approval_id", &T::approval_id},
                                     {"actor_id", &T::actor_id},
                                     {"capability", &T::capability},
                                     {"work_id", &T::work_id, base::json::kOmitEmpty},
                                     {"gap_seconds", &T::gap_seconds}});
  return codec;
}

const RecordCodec<DemandJSON>& JsonCodec(const DemandJSON*) {
  using T = DemandJSON;
  static const RecordCodec<T> codec("console.adoptionDemand",
                                    {TEVU_SOURCE_FIELDS(T),
                                     {"refusals", &T::refusals},
                                     {"refused_then_granted", &T::refused_then_granted},
                                     {"false_denials", &T::false_denials},
                                     {"follow_up_seconds", &T::follow_up_seconds},
                                     {"note", &T::note},
                                     {"candidates", &T::candidates}});
  return codec;
}

const RecordCodec<RequestsJSON>& JsonCodec(const RequestsJSON*) {
  using T = RequestsJSON;
  static const RecordCodec<T> codec("console.adoptionRequests", {TEVU_SOURCE_FIELDS(T),
                                                                 {"raised", &T::raised},
                                                                 {"pending", &T::pending},
                                                                 {"granted", &T::granted},
                                                                 {"denied", &T::denied},
                                                                 {"expired", &T::expired},
                                                                 {"revoked", &T::revoked},
                                                                 {"unrecognised", &T::unrecognised},
                                                                 {"note", &T::note}});
  return codec;
}

// note is dropped when empty here, whereas the note of the demand and requests sections is written
// regardless. A reader of the document must accept its absence in this section.
const RecordCodec<ActivityJSON>& JsonCodec(const ActivityJSON*) {
  using T = ActivityJSON;
  static const RecordCodec<T> codec("console.adoptionActivity",
                                    {TEVU_SOURCE_FIELDS(T),
                                     {"agents", &T::agents},
                                     {"managers", &T::managers},
                                     {"agent_ids", &T::agent_ids},
                                     {"manager_ids", &T::manager_ids},
                                     {"unresolved_agents", &T::unresolved_agents},
                                     {"unknown_sponsors", &T::unknown_sponsors},
                                     {"note", &T::note, base::json::kOmitEmpty}});
  return codec;
}

// Encoding the root reaches each section through that section's own codec, so a change to a
// section's rows changes this document too.
const RecordCodec<AdoptionJSON>& JsonCodec(const AdoptionJSON*) {
  using T = AdoptionJSON;
  static const RecordCodec<T> codec("console.adoptionDocument",
                                    {{"schema", &T::schema},
                                     {"tenant_id", &T::tenant_id},
                                     {"generated_at", &T::generated_at},
                                     {"period", &T::period},
                                     {"capabilities", &T::capabilities},
                                     {"decisions", &T::decisions},
                                     {"unclassified", &T::unclassified},
                                     {"refusals", &T::refusals},
                                     {"demand", &T::demand},
                                     {"requests", &T::requests},
                                     {"activity", &T::activity},
                                     {"does_not_prove", &T::does_not_prove}});
  return codec;
}

#undef TEVU_SOURCE_FIELDS
#undef TEVU_SOURCE_MEMBERS

base::List<std::string> Ids(const std::vector<std::string>& ids) {
  return base::List<std::string>(ids);
}

}  // namespace

// The document the JSON route answers; also what its tests compare against.
base::Result<std::string> BuildAdoptionJSON(std::string_view tenant_id, Time now, int64_t days,
                                            const dashboards::Adoption& a) {
  // Built once with both windows and then copied into each section, so the sections cannot
  // disagree about the period.
  const PeriodJSON period = Period(a.window, &a.prior_window);
  // Fills the three shared members. The section structs have no common base, only equal member
  // names, hence the auto parameter. The days value goes into each records link, so it must be the
  // one the window of `a` was made from; otherwise a link would open the records of another period
  // than the one counted.
  auto source = [&](auto& s, std::string_view metric) {
    s.window = period;
    s.source = a.Metric(metric).source;
    s.records = RecordsLink(metric, days);
  };
  AdoptionJSON doc;
  doc.schema = std::string(kAdoptionSchema);
  doc.tenant_id = std::string(tenant_id);
  doc.generated_at = Whole(now);
  doc.period = period;

  const dashboards::CapabilityAdoption& c = a.capabilities;
  source(doc.capabilities, "capabilities");
  doc.capabilities.registered = c.registered;
  doc.capabilities.enforced = c.enforced;
  doc.capabilities.observed = c.observed;
  doc.capabilities.inventory = c.inventory;
  doc.capabilities.catalog_complete = c.catalog_complete;
  doc.capabilities.population = c.note;
  doc.capabilities.window_note =
      "the registered/enforced/observed/inventory counts describe the capability population the "
      "registry holds when this document was served, NOT the period below; the period applies "
      "to the decision, request and activity counts.";

  // The decision counts come from the coverage report, except allowed and denied, which the
  // adoption result carries itself.
  const coverage::Report& cov = a.coverage;
  DecisionsJSON& d = doc.decisions;
  source(d, "decisions");
  d.total = cov.decisions;
  d.allowed = a.allowed;
  d.denied = a.denied;
  d.authorized = cov.authorized;
  d.executed = cov.executed;
  // With 10 executed and 7 of them confirmed by the rail, this gives 3, and the identity below
  // then adds 3 + 7 for the executed part. Adding executed and rail_confirmed would count the 7
  // twice.
  d.executed_unconfirmed = cov.executed - cov.rail_confirmed;
  d.rail_confirmed = cov.rail_confirmed;
  d.unclassified = cov.unclassified;
  d.observed = cov.observed;
  d.governance_events = cov.governance_events;
  d.coverage_basis_points = cov.coverage_basis_points;
  d.population =
      "action intents: intent.kind is \"action\" (an absent kind reads as action). Records whose "
      "intent kind is \"governance\" are TEVU's own bookkeeping -- discovery reads, "
      "access-request transitions, revocations -- and are excluded from every bucket and from "
      "decisions; they are reported separately as governance_events.";
  d.bucket_identity =
      "for action intents: denied + unclassified + (executed - rail_confirmed) + rail_confirmed "
      "== decisions; governance_events are excluded";

  source(doc.unclassified, "unclassified");
  doc.unclassified.value = cov.unclassified;
  doc.unclassified.previous_period = a.unclassified_prior;
  doc.unclassified.trend = views::String(a.unclassified_trend);
  // The null argument leaves out the previous bounds, as this period is itself the earlier one.
  doc.unclassified.prior_window = Period(a.prior_window, nullptr);

  source(doc.refusals, "refusals");
  doc.refusals.value = a.refusals;

  DemandJSON& dm = doc.demand;
  source(dm, "refused-then-granted");
  dm.refusals = a.refusals;
  dm.refused_then_granted = a.refused_then_granted;
  dm.false_denials = static_cast<int64_t>(a.false_denials.size());
  // Integer division drops the fraction, so a window of 90.9 seconds is reported as 90.
  dm.follow_up_seconds = a.false_denial_window.Nanoseconds() / 1000000000;
  dm.note =
      "a candidate is a refusal followed within the follow-up window by the same action "
      "succeeding under a named grant. It is a question to ask, not a verdict.";
  // Set explicitly before the loop, so that a result without false denials leaves the member as
  // List::Empty() and not as a default-constructed list.
  dm.candidates = base::List<CandidateJSON>::Empty();
  for (const dashboards::FalseDenial& f : a.false_denials) {
    // The braces fill CandidateJSON by position. The gap is cut to seconds on its own, not taken
    // from the two cut times, so they may differ by one: from 10:00:00.9 to 10:00:02.1 the gap is
    // 1.2 seconds and shows as 1, while the printed times lie 2 apart.
    dm.candidates.push_back({f.refused_intent_id, Whole(f.refused_at), f.refusal_reason,
                             f.allowed_intent_id, Whole(f.allowed_at), f.approval_id, f.actor_id,
                             f.capability, f.work_id, f.gap.Nanoseconds() / 1000000000});
  }

  const dashboards::RequestAdoption& q = a.requests;
  source(doc.requests, "requests");
  doc.requests.raised = q.raised;
  doc.requests.pending = q.pending;
  doc.requests.granted = q.granted;
  doc.requests.denied = q.denied;
  doc.requests.expired = q.expired;
  doc.requests.revoked = q.revoked;
  doc.requests.unrecognised = q.unrecognised;
  doc.requests.note = q.note;

  const dashboards::Activity& act = a.activity;
  // The section covers agents and managers, yet its source and records link are those of the
  // "active-agents" metric.
  source(doc.activity, "active-agents");
  doc.activity.agents = act.agents;
  doc.activity.managers = act.managers;
  doc.activity.agent_ids = Ids(act.agent_ids);
  doc.activity.manager_ids = Ids(act.manager_ids);
  doc.activity.unresolved_agents = Ids(act.unresolved_agents);
  doc.activity.unknown_sponsors = Ids(act.unknown_sponsors);
  doc.activity.note = act.note;

  doc.does_not_prove = base::List<std::string>(AdoptionDoesNotProve());
  // A failed encoding is returned to the caller as an error; nothing has been written to a
  // response at this point.
  return base::json::Encode(doc, {.indent = "  "});
}

// The window is not passed to ReconcileWithin, which gets two empty arguments; it reaches only
// ComputeAdoption, through the input. A failed read of the coverage, the capabilities or the
// access register ends the whole computation, so no figure is served from partial data.
base::Result<dashboards::Adoption> Server::AdoptionFor(std::string_view tenant_id,
                                                       const views::Window& window, Time now) {
  base::Result<dashboards::CoverageResult> cov = ReconcileWithin(tenant_id, {}, {});
  if (!cov) return cov.error();
  const views::Sources src = ViewSources(deps_);
  base::Result<views::CapabilityPopulation> caps = views::AdoptionCapabilities(src, tenant_id);
  if (!caps) return caps.error();

  dashboards::AdoptionInput in;
  in.tenant_id = std::string(tenant_id);
  in.window = window;
  in.catalog_complete = caps->catalog_complete;
  in.capabilities = std::move(caps->capabilities);
  // Without an access register the request list stays empty and the dashboard is still computed. A
  // register that exists but cannot be read is an error instead, so a failed read is not shown as
  // zero requests.
  if (deps_.entitlements != nullptr) {
    base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(tenant_id);
    if (!requests) {
      return base::text::Errorf("the access register could not be read: %w", requests.error());
    }
    // Each request is judged at the same `now`, so two requests with the same expiry cannot land
    // in different states because time passed between them.
    for (const access::Request& q : *requests) {
      in.requests.push_back({q.request_id, q.actor_id, q.capability, views::RequestState(q, now),
                             q.created_at, q.expires_at});
    }
  }
  // The actors the records name, and the recorded managers of the agents
  // among them, so that a manager no record names still resolves.
  std::set<std::string> named;
  // The set removes duplicates, so an actor with many records is looked up once. Records without
  // an actor id are skipped.
  for (const journal::AuditRecord* r : cov->records) {
    if (!r->intent.actor_id.empty()) named.insert(r->intent.actor_id.str());
  }
  std::map<std::string, types::ActorRef> found;
  std::set<std::string> sponsors;
  // First of two passes. If the records name only agent a1, whose sponsor is p1, this pass finds
  // a1 and notes p1, and the next pass adds p1. Ids the directory does not know are passed over
  // and stay out of the input.
  for (const std::string& id : named) {
    std::optional<types::ActorRef> a = deps_.directory->Actor(tenant_id, id);
    if (!a) continue;
    // The sponsor must be read before the next line moves the actor into the map; afterwards its
    // strings could be empty.
    if (a->kind == types::ActorKind::kAgent && !a->sponsor.empty()) sponsors.insert(a->sponsor);
    found.emplace(id, std::move(*a));
  }
  for (const std::string& id : sponsors) {
    // A manager who also appears in the records was found in the first pass and needs no second
    // lookup.
    if (found.contains(id)) continue;
    if (std::optional<types::ActorRef> a = deps_.directory->Actor(tenant_id, id)) {
      found.emplace(id, std::move(*a));
    }
  }
  // The map is ordered by id, so the actors enter the input in id order whatever the order of the
  // records. Their values are moved out, so `found` is of no use after this loop.
  for (auto& [id, a] : found) in.actors.push_back(std::move(a));
  // The input names the snapshot's records, which `cov` keeps alive.
  in.records = std::move(cov->records);
  // These moves have to come after the loop that collects the names, since cov->records may be
  // empty once it has been moved out.
  in.receipts = std::move(cov->all_receipts);
  in.rail = std::move(cov->all_rail);
  return dashboards::ComputeAdoption(in);
}

// The tenant comes from the caller that Operator yields, and the request supplies the number of
// days. The page is rendered only after the computation succeeded, so a failure gives an error
// answer and not a half-filled page.
void Server::HandleAdoption(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const int64_t days = views::AdoptionDays(r);
  const views::Window window = views::LastDays(Now().UTC(), days);
  base::Result<dashboards::Adoption> a = AdoptionFor(op.tenant_id, window, Now().UTC());
  if (!a) return ServerError(w, r, kComputeFail, a.error());
  Value::List does_not_prove;
  for (const std::string& s : AdoptionDoesNotProve()) does_not_prove.emplace_back(s);
  Render(w, r, 200, "adoption",
         Value::Map({{"Chrome", ChromeFor(r, "Adoption").ToValue()},
                     {"Now", Now().UTC()},
                     {"Days", days},
                     {"Adoption", PageValue(*a)},
                     {"CoverageDefinition", std::string(dashboards::kCoverageDefinition)},
                     {"DoesNotProve", Value::ListOf(std::move(does_not_prove))}}));
}

// Computes the whole dashboard and then picks one metric from it, so the evidence shown comes from
// the same calculation as the number on the adoption page.
void Server::HandleAdoptionRecords(ResponseWriter& w, ServerRequest& r) {
  const base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find("metric");
  // A missing parameter becomes an empty string and a repeated one counts by its first value:
  // ?metric=decisions&metric=refusals selects decisions. Trimming makes a value of blanks empty as
  // well, so it gets the 400 below.
  const std::string metric(
      base::text::TrimSpace(it == q.values.end() || it->second.empty() ? "" : it->second.front()));
  if (metric.empty()) {
    return Fail(w, r, 400,
                "The records page needs a metric: /adoption/records?metric=decisions&days=30. The "
                "adoption page links to each one.");
  }
  const int64_t days = views::AdoptionDays(r);
  // One reading of the clock serves the window, the request states and the page, so they all refer
  // to the same instant.
  const Time now = Now().UTC();
  const views::Window window = views::LastDays(now, days);
  base::Result<dashboards::Adoption> a = AdoptionFor(Operator(r).tenant_id, window, now);
  if (!a) return ServerError(w, r, kComputeFail, a.error());
  dashboards::MetricEvidence e = a->Metric(metric);
  // An unknown name is recognised by having neither a source nor records. A metric that has a
  // source but no records in the window passes this test and gets its page with an empty result.
  if (e.source.empty() && e.total == 0) {
    return NotFound(w, r, "No metric named " + metric + " exists in this dashboard.");
  }
  Render(w, r, 200, "adoptionrecords",
         Value::Map({{"Chrome", ChromeFor(r, "Adoption records: " + metric).ToValue()},
                     {"Now", now},
                     {"Days", days},
                     {"Window", PageValue(window)},
                     {"Evidence", PageValue(e)}}));
}

// The same `days` goes into the window and into BuildAdoptionJSON, which keeps the records links
// in step with the counts. A failed computation is answered through the JSON error path here,
// unlike on the two pages.
void Server::HandleAdoptionJSON(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const int64_t days = views::AdoptionDays(r);
  const Time now = Now().UTC();
  base::Result<dashboards::Adoption> a = AdoptionFor(op.tenant_id, views::LastDays(now, days), now);
  if (!a) return ServerErrorJSON(w, r, kComputeFail, a.error());
  // The Result is handed over unopened together with the message for a failed encoding, so this
  // handler has no error branch of its own for that case.
  WriteComputedText(w, r, "The adoption document could not be encoded",
                    BuildAdoptionJSON(op.tenant_id, now, days, *a));
}

}  // namespace tevu::console
