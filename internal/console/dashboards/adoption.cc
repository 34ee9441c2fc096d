/*
 * Computes the adoption dashboard for one tenant and period from records, receipts, rail evidence,
 * capabilities, actors and access requests already loaded in memory. ComputeAdoption sorts the
 * input into the current and the previous window, then runs the coverage reconciliation beside the
 * gathering of figures. The gathering half feeds a shared Collector, which counts the references
 * behind each metric and keeps a bounded number of them. Much of the work uses pointers and string
 * views into the input, so the input must stay alive and unchanged until the call returns. The
 * trend and the evidence list are completed last, after both halves have finished.
 */
#include "internal/console/dashboards/adoption.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "internal/base/sys/parallel.h"
#include "internal/console/views/reach_rows.h"
#include "internal/types/vocabulary.h"

namespace tevu::console::dashboards {
namespace {

using base::Time;
using journal::AuditRecord;

// The sentence becomes the source text of the metric's evidence, shown to readers, so it has to be
// kept true when the matching selection code changes.
struct Source {
  std::string_view metric;
  std::string_view sentence;
};

// Every metric of the dashboard and the population its references name, in
// name order.
constexpr Source kSources[] = {
    {"active-agents",
     "distinct actor ids named by an ACTION decision in the window that the directory resolves "
     "to an agent"},
    {"active-managers", "distinct recorded managers of the active agents"},
    {"allowed",
     "sealed ACTION records with a decision instant inside the window whose decision was "
     "allowed"},
    {"capabilities",
     "registered capability versions, each labelled by types.EnforcementFor and nothing else"},
    {"decisions", "sealed ACTION records with a decision instant inside the window"},
    {"denied",
     "sealed ACTION records with a decision instant inside the window whose decision was "
     "rejected"},
    {"false-denials",
     "refused-then-allowed pairs whose retry followed within the follow-up window and named a "
     "granted approval"},
    {"governance-events",
     "sealed records whose intent kind is governance: TEVU's own bookkeeping, excluded from "
     "every decision count"},
    {"observed",
     "receipts in the window whose custody does not enforce (pass_through or unnamed), counted "
     "beside the coverage numerator and never inside it"},
    {"rail-confirmed",
     "coverage.Reconcile over the windowed records and rail evidence: executed decisions the "
     "rail itself confirmed. The list below is the authorised population; the COUNT is the "
     "reconciler's"},
    {"refusals", "denied ACTION decisions in the window"},
    {"refused-then-granted",
     "refusals in the window followed by an allowed decision for the same actor, work, effect "
     "key, capability and verb"},
    {"requests", "access requests raised inside the window, by their state now"},
    {"unclassified",
     "coverage.Reconcile over the windowed records and receipts: authorised decisions with no "
     "usable receipt. The list below is the authorised population; the COUNT is the "
     "reconciler's"},
};

// Keeps the first kMaxEvidenceRefs references offered per metric and counts
// every one. A reference's detail is the text `detail` followed by `tail`,
// put together only for a reference that is kept: most are only counted.
class Collector {
 public:
  explicit Collector(views::Window w) : window_(w) {}

  // Looks the metric up on each call, which suits callers that offer few references. The empty id
  // is tested before the lookup; such a reference is neither counted nor listed, so a total can be
  // lower than the dashboard figure beside it.
  void Add(std::string_view metric, std::string_view kind, std::string_view id, Time at,
           std::string_view detail, std::string_view tail = {}) {
    if (id.empty()) return;
    Add(Entry(metric), kind, id, at, detail, tail);
  }

  // The same into the entry of a metric, found once by Entry for a loop
  // that offers many references.
  void Add(MetricEvidence& e, std::string_view kind, std::string_view id, Time at,
           std::string_view detail, std::string_view tail = {}) {
    if (id.empty()) return;
    ++e.total;
    // The total has already been raised, so it keeps counting past the cap. With exactly
    // kMaxEvidenceRefs references nothing is marked truncated; the next one sets the flag. Those
    // kept are the first offered, not the earliest in time, because sorting happens only in
    // Result.
    if (static_cast<int64_t>(e.refs.size()) >= kMaxEvidenceRefs) {
      e.truncated = true;
      return;
    }
    std::string text;
    text.reserve(detail.size() + tail.size());
    text.append(detail).append(tail);
    e.refs.push_back({std::string(kind), std::string(id), at.UTC(), std::move(text)});
  }

  // The entry of `metric`, made on first use; it stays where it is.
  MetricEvidence& Entry(std::string_view metric) {
    // The map's transparent comparison lets a string_view be looked up without building a string.
    auto it = entries_.find(metric);
    if (it == entries_.end()) {
      MetricEvidence e;
      e.metric = std::string(metric);
      e.window = window_;
      // The map key is copied from e.metric before the entry is moved in, since a pair builds its
      // first member first. Map nodes do not move on later insertions, which is what lets callers
      // hold the returned reference while other metrics are added.
      it = entries_.emplace(e.metric, std::move(e)).first;
    }
    return it->second;
  }

  // Moves the entries out, so it is meant to be called once, after the last Add. The list comes
  // out in metric name order, the order of the map.
  std::vector<MetricEvidence> Result() {
    // Asking for each entry here also creates those that were never offered a reference, so a
    // metric with nothing behind it still appears, with a total of 0 and its source sentence.
    for (const Source& s : kSources) Entry(s.metric).source = std::string(s.sentence);
    std::vector<MetricEvidence> out;
    for (auto& [name, e] : entries_) {
      std::stable_sort(e.refs.begin(), e.refs.end(),
                       [](const EvidenceRef& a, const EvidenceRef& b) {
                         // Time first, then id and kind, gives the same order on each run.
                         // References without an instant, such as capabilities and actors, tie on
                         // time and so fall into id order.
                         if (int c = a.at.Compare(b.at); c != 0) return c < 0;
                         return std::tie(a.id, a.kind) < std::tie(b.id, b.kind);
                       });
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  views::Window window_;
  std::map<std::string, MetricEvidence, std::less<>> entries_;
};

// An unknown or empty custody does not parse and counts as not enforcing, just like pass-through.
// Any other kind that parses counts as enforcing, so a kind added to the vocabulary is treated as
// enforcing here unless this test is extended.
bool CustodyEnforces(std::string_view custody) {
  std::optional<types::CustodyKind> k = types::ParseCustodyKind(custody);
  return k && *k != types::CustodyKind::kPassThrough;
}

// Keys and retries name the input's records, which outlive the computation,
// so that a page over a large journal copies none of their texts.
using ActionKey = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view>;

// Two decisions are the same action only if all five fields agree; a retry under another work or
// effect key does not match. The views point into the intent, so the key must not outlive it.
ActionKey KeyOf(const journal::Intent& in) {
  return {in.actor_id, in.work_id, in.effect_key, in.capability, in.action};
}

// One allowed decision seen as a possible answer to an earlier refusal. Whether it really follows
// one is settled only in DemandSignal.
struct Retry {
  ActionKey key;
  std::string_view intent_id;
  Time at;
  std::string_view approval_id;
};

// The id breaks ties between equal instants, so that the order does not depend on how the input
// was arranged.
bool EarlierThen(Time a, std::string_view ida, Time b, std::string_view idb) {
  if (int c = a.Compare(b); c != 0) return c < 0;
  return ida < idb;
}

// The allowed decisions of every action key and the window's refusals, in
// journal order.
struct Demand {
  std::vector<Retry> retries;
  std::vector<const AuditRecord*> refusals;
};

// Reads the records a part each on all cores, the parts then joined in
// order: the reading is most of the work, a few fields of every record.
Demand DemandOf(const AdoptionInput& in, const views::Window& window) {
  constexpr size_t kParts = 16;
  std::array<Demand, kParts> parts;
  const size_t n = in.records.size();
  base::sys::WorkerPool pool;
  // Each task writes only to its own part, so no lock is needed. The bounds cover every index
  // once: with 100 records, part 3 reads 18 to 24 and part 4 starts at 25. With fewer records than
  // parts some parts are simply empty, for example part 0 of 5 records.
  pool.ForEachTask(kParts, n, [&](size_t k) {
    Demand& part = parts[k];
    for (size_t i = n * k / kParts, end = n * (k + 1) / kParts; i < end; ++i) {
      const AuditRecord& r = *in.records[i];
      if (journal::IsGovernance(r.intent)) continue;
      const Time at = coverage::DecisionInstant(r);
      if (r.decision.allowed) {
        // Allowed decisions are kept whatever their time, while refusals must lie in the window. A
        // refusal near the window's end can thus still be paired with an approval that came after
        // it.
        part.retries.push_back({KeyOf(r.intent), r.intent.intent_id, at, r.intent.approval_id});
      } else if (window.Contains(at)) {
        part.refusals.push_back(&r);
      }
    }
  });
  // Joining by part number, not by finishing order, restores the journal order however the threads
  // ran.
  Demand all = std::move(parts[0]);
  for (size_t k = 1; k < kParts; ++k) {
    all.retries.insert(all.retries.end(), parts[k].retries.begin(), parts[k].retries.end());
    all.refusals.insert(all.refusals.end(), parts[k].refusals.begin(), parts[k].refusals.end());
  }
  return all;
}

// Pairs each refusal in the window with the first allowed decision for the same key at or after
// it. Both lists are sorted first: the search needs the retries ordered by key and time, and the
// refusals are offered oldest first so that a capped evidence list holds the earliest ones.
void DemandSignal(const AdoptionInput& in, Adoption& out, Collector& ev) {
  Demand demand = DemandOf(in, out.window);
  // Each key's retries in time order, the keys one after another: one sort
  // of the whole, since a key's retries are as many as the journal allows
  // (one busy key may hold most of it) and most keys hold one.
  std::vector<Retry>& retries = demand.retries;
  base::sys::ParallelStableSort(retries, [](const Retry& a, const Retry& b) {
    if (a.key != b.key) return a.key < b.key;
    return EarlierThen(a.at, a.intent_id, b.at, b.intent_id);
  });
  std::vector<const AuditRecord*>& refusals = demand.refusals;
  std::stable_sort(refusals.begin(), refusals.end(),
                   [](const AuditRecord* a, const AuditRecord* b) {
                     return EarlierThen(coverage::DecisionInstant(*a), a->intent.intent_id,
                                        coverage::DecisionInstant(*b), b->intent.intent_id);
                   });
  for (const AuditRecord* r : refusals) {
    const Time at = coverage::DecisionInstant(*r);
    const ActionKey key = KeyOf(r->intent);
    // The first retry of the key at or after the refusal, found by halving.
    auto next = std::partition_point(retries.begin(), retries.end(), [&](const Retry& c) {
      return c.key < key || (c.key == key && c.at.Before(at));
    });
    // If the key has no allow late enough, the search stops at the next key or at the end, and the
    // refusal remains unanswered.
    if (next == retries.end() || next->key != key) continue;
    const Retry* retry = &*next;
    // Counted per refusal, not per allow: refusals at 09:00 and 10:00 followed by one allow at
    // 11:00 add 2.
    ++out.refused_then_granted;
    ev.Add("refused-then-granted", "journal-record", r->intent.intent_id, at,
           "refused, then allowed as ", retry->intent_id);
    const base::Duration gap = retry->at.Sub(at);
    // A candidate needs an approval id on the retry and a gap no longer than the follow-up window;
    // a gap equal to the window still qualifies. Only the first allow is examined, so a later one
    // that carries an approval id is not considered when the first has none.
    if (retry->approval_id.empty() || gap.Nanoseconds() > out.false_denial_window.Nanoseconds()) {
      continue;
    }
    out.false_denials.push_back({.refused_intent_id = r->intent.intent_id.str(),
                                 .refused_at = at,
                                 .refusal_reason = r->decision.reason,
                                 .allowed_intent_id = std::string(retry->intent_id),
                                 .allowed_at = retry->at,
                                 .approval_id = std::string(retry->approval_id),
                                 .actor_id = r->intent.actor_id.str(),
                                 .capability = r->intent.capability.str(),
                                 .action = r->intent.action.str(),
                                 .work_id = r->intent.work_id.str(),
                                 .effect_key = r->intent.effect_key.str(),
                                 .gap = gap});
    ev.Add("false-denials", "journal-record", r->intent.intent_id, at,
           "refused then allowed after grant ", retry->approval_id);
  }
  // Newest refusal first for display, the reverse of the evidence order, with the intent id
  // settling ties.
  std::stable_sort(out.false_denials.begin(), out.false_denials.end(),
                   [](const FalseDenial& a, const FalseDenial& b) {
                     if (int c = a.refused_at.Compare(b.refused_at); c != 0) return c > 0;
                     return a.refused_intent_id < b.refused_intent_id;
                   });
}

// Counts the requests raised in the window by the state they have now. Every request counted lands
// in exactly one state, so the six state counts add up to raised.
void RequestFigures(const AdoptionInput& in, Adoption& out, Collector& ev) {
  RequestAdoption& q = out.requests;
  q.window = out.window;
  q.note =
      "counted by the instant the request was raised. The access register wired to this console "
      "records no decision instant, so a request raised before this window and decided inside it "
      "is not counted here, and the dashboard does not invent a time it does not have.";
  // Sorted in a copy because the input is read-only, and before the loop so that a capped evidence
  // list keeps the earliest requests.
  std::vector<AdoptionRequest> sorted = in.requests;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AdoptionRequest& a, const AdoptionRequest& b) {
                     return EarlierThen(a.created_at, a.request_id, b.created_at, b.request_id);
                   });
  for (const AdoptionRequest& r : sorted) {
    if (!out.window.Contains(r.created_at)) continue;
    ++q.raised;
    if (r.state == "pending") {
      ++q.pending;
    } else if (r.state == "granted") {
      ++q.granted;
    } else if (r.state == "denied") {
      ++q.denied;
    } else if (r.state == "expired") {
      ++q.expired;
    } else if (r.state == "revoked") {
      ++q.revoked;
    } else {
      // Catches a state this code does not know, so that the request shows up as unrecognised and
      // does not vanish from the breakdown.
      ++q.unrecognised;
    }
    ev.Add("requests", "access-request", r.request_id, r.created_at, "request ", r.state);
  }
}

// Derives the active agents from the actors named in action decisions, and the managers from those
// agents. Sets remove duplicates and put the ids in order. Two agents under one manager give 2
// agents and 1 manager; if that manager is absent from the directory it still counts as 1 and is
// also listed in unknown_sponsors.
void ActivityFigures(const AdoptionInput& in, const std::vector<const AuditRecord*>& window_records,
                     Adoption& out, Collector& ev) {
  Activity& a = out.activity;
  a.window = out.window;
  std::map<std::string, const types::ActorRef*, std::less<>> index;
  // The pointers refer to in.actors. If an id occurs twice, the later entry wins.
  for (const types::ActorRef& actor : in.actors) index[actor.actor_id] = &actor;
  // The ids named are the records' own texts, copied only once they count.
  std::set<std::string_view> named;
  std::set<std::string> agents, managers, unresolved, unknown;
  for (const AuditRecord* r : window_records) {
    if (journal::IsGovernance(r->intent) || r->intent.actor_id.empty()) continue;
    named.insert(r->intent.actor_id);
  }
  for (std::string_view id : named) {
    auto it = index.find(id);
    // An actor missing from the directory has no known kind, so it is set aside and named in the
    // note below, not counted as an agent. Actors found with another kind are left out without a
    // mention.
    if (it == index.end()) {
      unresolved.emplace(id);
      continue;
    }
    if (it->second->kind != types::ActorKind::kAgent) continue;
    agents.emplace(id);
    if (!it->second->sponsor.empty()) managers.insert(it->second->sponsor);
  }
  for (const std::string& m : managers) {
    if (!index.contains(m)) unknown.insert(m);
  }
  a.agent_ids.assign(agents.begin(), agents.end());
  a.manager_ids.assign(managers.begin(), managers.end());
  a.unresolved_agents.assign(unresolved.begin(), unresolved.end());
  a.unknown_sponsors.assign(unknown.begin(), unknown.end());
  a.agents = static_cast<int64_t>(a.agent_ids.size());
  a.managers = static_cast<int64_t>(a.manager_ids.size());
  if (!a.unresolved_agents.empty()) {
    a.note =
        "some actors named by a decision are not registered in this tenant now, so they could "
        "not be counted as agents: " +
        views::JoinParts(a.unresolved_agents, ", ");
  }
  for (const std::string& id : a.agent_ids) {
    // An agent may be named by many decisions, so there is no single instant to give; the zero
    // time leaves these references in id order.
    ev.Add("active-agents", "actor", id, Time(), "named by a decision in the window");
  }
  for (const std::string& id : a.manager_ids) {
    ev.Add("active-managers", "actor", id, Time(), "recorded manager of an active agent");
  }
}

}  // namespace

// Returns a copy. For a name that is not in the evidence the result carries that name and the
// window with no references, so callers need no separate error path, but a misspelled name looks
// like an empty metric.
MetricEvidence Adoption::Metric(std::string_view name) const {
  for (const MetricEvidence& e : evidence) {
    if (e.metric == name) return e;
  }
  MetricEvidence empty;
  empty.metric = std::string(name);
  empty.window = window;
  return empty;
}

// The order matters: the window fields are set first because the later steps read them, the
// records are split next, then the two halves run, and the trend and evidence use what those
// halves produced.
Adoption ComputeAdoption(const AdoptionInput& in) {
  Adoption out;
  out.tenant_id = in.tenant_id;
  out.window = in.window;
  // Zero or a negative duration means unset and selects the default, so a follow-up window of zero
  // cannot be asked for.
  out.false_denial_window = in.false_denial_window.Nanoseconds() <= 0 ? kDefaultFalseDenialWindow
                                                                      : in.false_denial_window;
  out.prior_window = in.window.Previous();
  Collector ev(in.window);

  CapabilityAdoption& caps = out.capabilities;
  caps.registered = static_cast<int64_t>(in.capabilities.size());
  for (const views::Capability& c : in.capabilities) {
    const types::Enforcement e = c.Enforcement();
    if (e == types::Enforcement::kEnforced) {
      ++caps.enforced;
    } else if (e == types::Enforcement::kObserved) {
      ++caps.observed;
    } else {
      // Everything that is neither enforced nor observed falls here, so the three counts add up to
      // registered.
      ++caps.inventory;
    }
    ev.Add("capabilities", "capability", c.IDVersion(), Time(), types::String(e));
  }
  caps.catalog_complete = in.catalog_complete;
  caps.note = in.catalog_complete
                  ? "the population is every capability version the registry holds."
                  : "the capability registry could not be listed, so the population is the "
                    "capability versions named in this tenant's sealed records: a registered "
                    "capability that has never been used is not counted, and the "
                    "enforced/observed/inventory split describes only the capabilities named.";

  // The windows' records and receipts are named where they are, never
  // copied: a page over a large journal reads each once.
  std::vector<const AuditRecord*> window_records, prior_records;
  for (const AuditRecord* rp : in.records) {
    const AuditRecord& r = *rp;
    const Time at = coverage::DecisionInstant(r);
    // A record goes to at most one of the two windows, the current one being tested first; records
    // outside both are dropped from the reconciliation. Governance records are still included here
    // and are filtered by the steps that read the list.
    if (out.window.Contains(at)) {
      window_records.push_back(&r);
    } else if (out.prior_window.Contains(at)) {
      prior_records.push_back(&r);
    }
  }
  std::vector<const journal::Receipt*> window_receipts, prior_receipts;
  for (const journal::Receipt* rp : in.receipts) {
    const journal::Receipt& r = *rp;
    // A receipt with an execution state is left out of both windows, so it reaches neither the
    // reconciliation nor the observed list.
    if (!r.execution_state.empty()) continue;
    if (out.window.Contains(r.issued_at)) {
      window_receipts.push_back(&r);
    } else if (out.prior_window.Contains(r.issued_at)) {
      prior_receipts.push_back(&r);
    }
  }
  // The two reconciliations and the evidence share nothing but the windows'
  // records and receipts, which they only read, and fill fields of their
  // own: the evidence is gathered on one thread while the reconciliations
  // run beside it, on the others.
  auto reconcile = [&] {
    std::vector<coverage::RailEvidence> window_rail, prior_rail;
    for (const coverage::RailEvidence& e : in.rail) {
      // Rail evidence is assigned by its confirmation time, not by the time of the decision. A
      // decision made in the window but confirmed after its end is reconciled here without that
      // confirmation.
      if (out.window.Contains(e.confirmed_at)) {
        window_rail.push_back(e);
      } else if (out.prior_window.Contains(e.confirmed_at)) {
        prior_rail.push_back(e);
      }
    }
    // This half writes only coverage and unclassified_prior, and the other half must touch
    // neither. A field written by both would be a data race.
    out.coverage = coverage::ReconcileDetailed(window_records, window_receipts, window_rail).report;
    out.unclassified_prior =
        coverage::ReconcileDetailed(prior_records, prior_receipts, prior_rail).report.unclassified;
  };
  auto gather = [&] {
    // The entries are looked up once before the loop, which may run over a great many records, and
    // the references stay valid while DemandSignal and the others add more entries.
    MetricEvidence& governance = ev.Entry("governance-events");
    MetricEvidence& decisions = ev.Entry("decisions");
    MetricEvidence& allowed = ev.Entry("allowed");
    MetricEvidence& unclassified = ev.Entry("unclassified");
    MetricEvidence& rail_confirmed = ev.Entry("rail-confirmed");
    MetricEvidence& denied = ev.Entry("denied");
    MetricEvidence& refusals = ev.Entry("refusals");
    for (const AuditRecord* r : window_records) {
      const Time at = coverage::DecisionInstant(*r);
      std::string_view id = r->intent.intent_id;
      if (journal::IsGovernance(r->intent)) {
        ev.Add(governance, "journal-record", id, at, "governance event; not a decision");
        continue;
      }
      ev.Add(decisions, "journal-record", id, at, "decision");
      if (r->decision.allowed) {
        ++out.allowed;
        ev.Add(allowed, "journal-record", id, at, "allowed: ", r->intent.capability);
        // The same references go to both metrics, as the reconciler returns counts and this list
        // is the population behind them. With 10 allowed decisions of which 2 are unclassified,
        // the evidence total is 10 while the coverage report says 2.
        ev.Add(unclassified, "journal-record", id, at, "authorised decision in the window");
        ev.Add(rail_confirmed, "journal-record", id, at, "authorised decision in the window");
      } else {
        ++out.denied;
        ++out.refusals;
        ev.Add(denied, "journal-record", id, at, "denied: ", r->intent.capability);
        ev.Add(refusals, "journal-record", id, at, "denied: ", r->intent.capability);
      }
    }
    MetricEvidence& observed = ev.Entry("observed");
    for (const journal::Receipt* r : window_receipts) {
      // Either condition is enough: a receipt that is an observation is listed even if its custody
      // would enforce, and one with weak or unreadable custody is listed even if it is not marked
      // as an observation.
      if (journal::IsObservation(*r) || !CustodyEnforces(r->custody)) {
        ev.Add(observed, "journal-record", r->intent_id, r->issued_at,
               "observed receipt: reported by the actor, not confirmed by a rail");
      }
    }
    // DemandSignal also reads false_denial_window, which is why that field is settled before the
    // two halves start.
    DemandSignal(in, out, ev);
    RequestFigures(in, out, ev);
    ActivityFigures(in, window_records, out, ev);
  };
  // The code below reads results of both halves, so it has to stay after this call.
  base::sys::RunBeside(reconcile, gather, [] {});

  // A trend is stated only if some action decision is older than the window. Without this test a
  // tenant in its first period would be compared with an empty past, and 3 unclassified against 0
  // would read as rising. An open-ended window has no previous period to compare with, and a
  // decision without an instant proves no history.
  bool earlier = false;
  if (!in.window.start.IsZero() && !in.window.end.IsZero()) {
    for (const AuditRecord* rp : in.records) {
      const AuditRecord& r = *rp;
      if (journal::IsGovernance(r.intent)) continue;
      const Time at = coverage::DecisionInstant(r);
      if (!at.IsZero() && at.Before(in.window.start)) {
        earlier = true;
        break;
      }
    }
  }
  if (earlier) {
    const int64_t c = out.coverage.unclassified, p = out.unclassified_prior;
    // Fewer unclassified decisions than before is falling: 3 now against 5 earlier. When no
    // earlier decision exists this line is skipped and the trend keeps its initial value.
    out.unclassified_trend =
        c < p ? views::Trend::kFalling : (c > p ? views::Trend::kRising : views::Trend::kFlat);
  }
  // This empties the collector, so it comes after the last reference has been added.
  out.evidence = ev.Result();
  return out;
}

}  // namespace tevu::console::dashboards
