/*
 * Computes the spend document in stages over the caller's input. Ledger totals come straight from
 * the work items, while the period's burn comes from folding each item's event log into effect
 * keys; those keys then feed the ledger check, the item projections, the group burn and the
 * capability attribution. Decision records, sorted once, supply the owners of keys and the
 * period's allowed and refused decisions. The stages share the Spend being built and the key list,
 * and their order matters: groups are listed only after their burn is added, and the top spenders
 * are picked from those finished lists.
 */
#include "internal/console/dashboards/spend.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/coverage/coverage.h"

namespace tevu::console::dashboards {
namespace {

using base::Time;

constexpr std::string_view kCapNote =
    "no aggregate ceiling is recorded for a capability: the registered cost ceiling bounds ONE "
    "action, and the work ledger holds the aggregate bound. This dashboard will not add a "
    "per-action ceiling up into a ceiling that does not exist.";

// The longest duration that whole nanoseconds hold, in seconds.
constexpr double kMaxProjectionSeconds = 9223372036.854776;

struct Marker {
  std::string_view marker;
  std::string_view kind;
};
// Markers must be lower case, because they are searched for in a lower-cased reason. Table order
// decides when a reason contains several of them.
constexpr Marker kCeilingMarkers[] = {
    {"budget exceeded", "work budget"},
    {"cannot cover", "work budget"},
    {"exceeds per-task cap", "scope spend cap"},
    {"above the registered cost ceiling", "capability cost ceiling"},
};

// One effect key of one work item.
struct KeySpend {
  std::string work_id;
  std::string step_key;
  // The amount of the last commit in log order, not a sum over commits.
  double amount = 0;
  Time at;
  bool released = false;
  // Set when the key's burn in the window is negative: a commit of 10 before the window and its
  // release inside it give -10.
  bool released_more = false;
  double window_burn = 0;
};

// A field that is not blank is returned untrimmed, so "ann" and " ann" form separate groups.
std::string GroupKey(const std::string& field, std::string_view placeholder) {
  if (base::text::TrimSpace(field).empty()) return std::string(placeholder);
  return field;
}

// Accumulates spend under one kind of owner. Blank owners share the placeholder's group, whose
// kind is the placeholder too, so the reader can tell it from a real agent or team.
class Groups {
 public:
  Groups(std::string_view kind, std::string_view placeholder)
      : kind_(kind), placeholder_(placeholder) {}

  // Creates the group on first use. The reference stays valid while other groups are added,
  // because a std::map does not move its elements.
  GroupSpend& Of(const std::string& field) {
    std::string key = GroupKey(field, placeholder_);
    auto it = groups_.find(key);
    if (it == groups_.end()) {
      GroupSpend g;
      g.key = key;
      g.kind = key == placeholder_ ? std::string(placeholder_) : std::string(kind_);
      it = groups_.emplace(key, std::move(g)).first;
    }
    return it->second;
  }

  // Sorted by key, each with its rate and projection.
  base::List<GroupSpend> List(const views::Window& w, Time now) const {
    // Works on copies and leaves the totals untouched. Rate and projection depend on the
    // accumulated burn, so call this only once that is complete. Empty() gives an empty list,
    // where a default one would be null.
    base::List<GroupSpend> out = base::List<GroupSpend>::Empty();
    for (const auto& [key, g] : groups_) {
      GroupSpend copy = g;
      BreachProjection p =
          ProjectBreach(copy.cap.value, copy.committed.value, copy.burn_in_window, w, now);
      copy.rate_per_day = p.rate_per_day;
      copy.projected_breach_at = p.at;
      copy.projection_note = std::move(p.note);
      out.push_back(std::move(copy));
    }
    return out;
  }

 private:
  std::string_view kind_;
  std::string_view placeholder_;
  std::map<std::string, GroupSpend> groups_;
};

// Remaining goes negative for an item committed beyond its budget, and so lowers the group's sum.
void AddLedger(GroupSpend& g, const types::Work& w) {
  ++g.works;
  g.cap = g.cap.Add(w.budget_usd, true);
  g.committed = g.committed.Add(w.committed_usd, true);
  g.remaining = g.remaining.Add(w.budget_usd - w.committed_usd, true);
}

double RatePerDay(const views::Window& w, double burn) {
  const base::Duration d = w.Duration();
  // Guards the division against an empty or reversed window. Writing the test as !(burn > 0) also
  // turns away NaN, along with zero and net releases.
  if (d.Nanoseconds() <= 0 || !(burn > 0)) return 0;
  // A burn of 30 over 72 hours gives 30 / 72 * 24 = 10 a day.
  return burn / d.Hours() * 24;
}

// Returns what follows the first control byte of the effect key, or nothing when there is none:
// "w1", the byte 0x1f and "pay" give "pay". The cast keeps bytes of 0x80 and above from comparing
// as negative where char is signed.
std::string StepKeyOf(std::string_view effect_key) {
  for (size_t i = 0; i < effect_key.size(); ++i) {
    if (static_cast<unsigned char>(effect_key[i]) < 0x20)
      return std::string(effect_key.substr(i + 1));
  }
  return "";
}

// Cuts at the last '@', so "pay@2" gives "pay" and "a@b@3" gives "a@b"; a name without one is
// returned whole.
std::string BaseCapability(std::string_view capability) {
  size_t at = capability.rfind('@');
  return std::string(at == std::string_view::npos ? capability : capability.substr(0, at));
}

}  // namespace

std::optional<std::string> CeilingRefusalKind(std::string_view reason) {
  const std::string lower = base::text::ToLower(reason);
  for (const Marker& m : kCeilingMarkers) {
    if (lower.find(m.marker) != std::string::npos) return std::string(m.kind);
  }
  return std::nullopt;
}

BreachProjection ProjectBreach(double cap, double committed, double burn,
                               const views::Window& window, Time now) {
  const double rate = RatePerDay(window, burn);
  if (window.IsZero())
    return {0, Time(), "no period was established, so there is no rate to project"};
  // Tested before the cap, so an item already at its cap but with no burn in the period gets this
  // note and a zero instant.
  if (!(rate > 0))
    return {0, Time(), "nothing was committed in this period, so there is no rate to project"};
  if (committed >= cap) {
    return {rate, now.UTC(), "already at or above the cap: the ceiling has been reached"};
  }
  // With a cap of 100, 40 committed and a rate of 10 a day, 60 / 10 = 6 days, or 518400 seconds. A
  // very small rate can make the result infinite or too long for a Duration; that case keeps its
  // rate but gets no instant.
  const double seconds = (cap - committed) / rate * 24 * 3600;
  if (!std::isfinite(seconds) || seconds > kMaxProjectionSeconds) {
    return {rate, Time(), "the projected breach is beyond the representable range at this rate"};
  }
  const auto nanos = static_cast<int64_t>(seconds * 1e9);
  return {rate, now.UTC().Add(base::Duration::FromNanos(nanos)),
          "projected from this period's average rate; a change in the rate moves it"};
}

namespace {

// The spend record with its period, its denomination and empty lists.
Spend StartSpend(const SpendInput& in) {
  Spend s;
  s.tenant_id = in.tenant_id;
  s.window = in.window;
  s.currency = in.currency;
  // A currency of only spaces counts as unknown, which selects the note that refuses to name a
  // unit.
  s.currency_known = !base::text::TrimSpace(in.currency).empty();
  s.currency_note =
      s.currency_known
          ? "every amount is stated in " + in.currency +
                ", the denomination of the work ledger's own budget_usd / committed_usd fields "
                "and the sealed intent's amount_at_risk_usd field."
          : "the denomination of these amounts could not be established from the sources, so no "
            "amount is rendered as a currency figure. TEVU will not print a dollar sign over a "
            "number whose unit it cannot name.";
  s.works_without_cap = base::List<std::string>::Empty();
  s.ledger_discrepancies = base::List<std::string>::Empty();
  s.ceiling_hit_refusals = base::List<CeilingRefusal>::Empty();
  s.projections = base::List<WorkProjection>::Empty();
  return s;
}

// Folds one work item's log into its effect keys, appended to `keys` in
// step-key order: the last commit of each key, whether it was released, and
// what it burned within `window`.
void FoldEffectKeys(const types::Work& w, const std::vector<work::Event>& log,
                    const views::Window& window, std::vector<KeySpend>& keys) {
  // The map merges events of the same step and yields the keys in step order, which the append
  // below relies on.
  std::map<std::string, KeySpend> entries;
  for (const work::Event& e : log) {
    const std::string& step = e.effect_key.step_key;
    if (step.empty()) continue;
    if (e.kind != "commit" && e.kind != "release") continue;
    auto [it, fresh] = entries.try_emplace(step);
    if (fresh) {
      it->second.work_id = w.work_id;
      it->second.step_key = step;
    }
    KeySpend& k = it->second;
    if (e.kind == "commit") {
      // A later commit replaces the amount, while the burn adds up: commits of 5 and then 7 inside
      // the window leave an amount of 7 and a burn of 12.
      k.amount = e.amount_usd;
      k.at = e.at;
      if (window.Contains(e.at)) k.window_burn += e.amount_usd;
    } else {
      k.released = true;
      // A release counts against the window it happens in, even when its commit fell in an earlier
      // one. The burn can therefore drop below zero.
      if (window.Contains(e.at)) k.window_burn -= e.amount_usd;
    }
  }
  for (auto& [step, k] : entries) {
    if (k.window_burn < 0) k.released_more = true;
    keys.push_back(k);
  }
}

// Checks a work item's committed total against the fold of its log (`own`,
// its keys); what neither explains is unattributed.
void CheckAgainstLedger(const types::Work& w, bool log_known, std::span<const KeySpend> own,
                        Spend& s) {
  // Without a log there is nothing to compare, so the item's whole committed total becomes
  // unattributed. An item with nothing committed is not counted.
  if (!log_known) {
    if (w.committed_usd != 0) {
      s.unattributed = s.unattributed.Add(w.committed_usd, true);
      ++s.unattributed_works;
    }
    return;
  }
  double keys_total = 0;
  for (const KeySpend& k : own) {
    if (!k.released) keys_total += k.amount;
  }
  // If the ledger says 50 and the unreleased keys hold 30 and 15, the difference is 5. It is
  // negative when the keys exceed the ledger, and then lowers the unattributed sum.
  const double diff = w.committed_usd - keys_total;
  // The tolerance absorbs rounding in sums of doubles: 0.1 + 0.2 differs slightly from 0.3 and
  // must not be reported as a discrepancy.
  if (std::fabs(diff) > 1e-9) {
    s.unattributed = s.unattributed.Add(diff, true);
    s.ledger_discrepancies.push_back(base::text::Sprintf(
        "work %s reports %.2f committed and its transition log folds to %.2f; the %.2f "
        "difference is reported as unattributed",
        w.work_id, w.committed_usd, keys_total, diff));
  }
}

// A work item's burn in the period, from its keys `own`, and the breach it
// projects.
WorkProjection ProjectWork(const types::Work& w, std::span<const KeySpend> own,
                           const SpendInput& in) {
  WorkProjection p{.work_id = w.work_id,
                   .title = w.title,
                   .sponsor = w.sponsor,
                   .assignee = w.assignee,
                   .state = types::String(w.state),
                   .cap = {w.budget_usd, true},
                   .committed = {w.committed_usd, true},
                   .remaining = {w.budget_usd - w.committed_usd, true}};
  // Keys are summed with their signs before the total is clamped, so a release on one key offsets
  // a commit on another. Burns of 20 and -5 give 15 with released_more set; -5 alone gives 0, also
  // with the flag set.
  double burn = 0;
  for (const KeySpend& k : own) {
    burn += k.window_burn;
    if (k.released_more) p.released_more = true;
  }
  if (burn < 0) p.released_more = true;
  p.burn_in_window = burn < 0 ? 0 : burn;
  BreachProjection b =
      ProjectBreach(w.budget_usd, w.committed_usd, p.burn_in_window, in.window, in.now);
  p.rate_per_day = b.rate_per_day;
  p.projected_breach_at = b.at;
  p.projection_note = std::move(b.note);
  return p;
}

// The records in the order of their decision instants, then intent ids.
std::vector<const journal::AuditRecord*> ByDecisionInstant(
    std::vector<const journal::AuditRecord*> records) {
  // Sorts the by-value list of pointers, so the caller's order is untouched. Intent ids break
  // ties, which keeps the later choice of an owner independent of input order when instants are
  // equal.
  std::stable_sort(
      records.begin(), records.end(),
      [](const journal::AuditRecord* a, const journal::AuditRecord* b) {
        if (int c = coverage::DecisionInstant(*a).Compare(coverage::DecisionInstant(*b)); c != 0) {
          return c < 0;
        }
        return a->intent.intent_id < b->intent.intent_id;
      });
  return records;
}

// Capability attribution: the allowed decision of latest instant for each
// {work, step} names the capability that owns its spend; a key no decision
// names is unattributed.
void AttributeCapabilities(const std::vector<const journal::AuditRecord*>& sorted,
                           const std::vector<KeySpend>& keys,
                           const std::vector<views::Capability>& capabilities, Spend& s) {
  // Requires `sorted` in ascending order of instants: each assignment overwrites the previous one,
  // so the last allowed decision for a work and step wins. Records without a work id, step or
  // capability cannot name an owner and are passed over.
  std::map<std::pair<std::string, std::string>, std::string> owner;
  for (const journal::AuditRecord* r : sorted) {
    if (journal::IsGovernance(r->intent) || !r->decision.allowed) continue;
    std::string step = StepKeyOf(r->intent.effect_key);
    if (r->intent.work_id.empty() || step.empty() || r->intent.capability.empty()) continue;
    owner[{r->intent.work_id.str(), step}] = BaseCapability(r->intent.capability);
  }
  std::map<std::string, CapabilitySpend> caps;
  double unattributed_total = 0;
  for (const KeySpend& k : keys) {
    // A released key is no longer committed, so it adds neither to a capability nor to the
    // unattributed total, and its burn is left out here as well.
    if (k.released) continue;
    auto it = owner.find({k.work_id, k.step_key});
    if (it == owner.end()) {
      ++s.unattributed_keys;
      unattributed_total += k.amount;
      continue;
    }
    CapabilitySpend& c = caps[it->second];
    if (c.capability.empty()) {
      c.capability = it->second;
      c.cap_note = std::string(kCapNote);
    }
    c.committed = c.committed.Add(k.amount, true);
    ++c.keys;
    c.burn_in_window += k.window_burn;
  }
  // Only capabilities that own some spend receive a ceiling. The lookup uses the id without its
  // '@' suffix, the form in which owners were stored. A ceiling of zero or less stays undeclared.
  for (const views::Capability& c : capabilities) {
    auto it = caps.find(c.capability_id);
    if (it != caps.end() && c.cost_ceiling_usd > 0) {
      it->second.per_action_ceiling = {c.cost_ceiling_usd, true};
    }
  }
  // Adds to what the ledger check already put here. The flag keeps the amount undeclared when
  // neither step found anything, which differs from a declared zero.
  s.unattributed = s.unattributed.Add(unattributed_total, s.unattributed_keys > 0);
  s.capabilities = base::List<CapabilitySpend>::Empty();
  for (auto& [id, c] : caps) s.capabilities.push_back(std::move(c));
}

// The agents and teams that committed most, at most `top_n` of them.
base::List<GroupSpend> TopSpenders(const Spend& s, int64_t top_n) {
  std::vector<GroupSpend> all(s.agents.begin(), s.agents.end());
  all.insert(all.end(), s.teams.begin(), s.teams.end());
  std::stable_sort(all.begin(), all.end(), [](const GroupSpend& a, const GroupSpend& b) {
    // Compares current committed totals, not the period's burn. Equal amounts fall back to key and
    // then kind, so an agent and a team of the same name keep a fixed order.
    if (a.committed.value != b.committed.value) return a.committed.value > b.committed.value;
    if (a.key == b.key) return a.kind < b.kind;
    return a.key < b.key;
  });
  const size_t n = static_cast<size_t>(top_n <= 0 ? kDefaultTopSpenders : top_n);
  if (all.size() > n) all.resize(n);
  base::List<GroupSpend> top = base::List<GroupSpend>::Empty();
  for (GroupSpend& g : all) top.push_back(std::move(g));
  return top;
}

// The period's decisions: the allowed ones with the amount they put at risk,
// and the refusals that hit a ceiling, in the order of their instants.
void CountDecisions(const std::vector<const journal::AuditRecord*>& sorted,
                    const views::Window& window, Spend& s) {
  for (const journal::AuditRecord* r : sorted) {
    if (journal::IsGovernance(r->intent)) continue;
    const Time at = coverage::DecisionInstant(*r);
    // Unlike capability attribution, which looks at decisions of any date, these counts are
    // limited to the period.
    if (!window.Contains(at)) continue;
    if (r->decision.allowed) {
      ++s.allowed_decisions;
      s.amount_at_risk = s.amount_at_risk.Add(r->intent.amount_at_risk_usd, true);
      if (r->intent.amount_at_risk_usd > 0) ++s.allowed_decisions_with_amount;
      continue;
    }
    std::optional<std::string> kind = CeilingRefusalKind(r->decision.reason);
    // A refusal that names no spend bound has another cause and is left out of the total as well
    // as the list.
    if (!kind) continue;
    ++s.ceiling_hit_refusal_total;
    s.ceiling_hit_refusals.push_back({.intent_id = r->intent.intent_id.str(),
                                      .actor_id = r->intent.actor_id.str(),
                                      .work_id = r->intent.work_id.str(),
                                      .capability = r->intent.capability.str(),
                                      .amount_at_risk_usd = r->intent.amount_at_risk_usd,
                                      .reason = r->decision.reason,
                                      .at = at,
                                      .kind = *kind});
  }
  std::stable_sort(s.ceiling_hit_refusals.begin(), s.ceiling_hit_refusals.end(),
                   [](const CeilingRefusal& a, const CeilingRefusal& b) {
                     if (int c = a.at.Compare(b.at); c != 0) return c < 0;
                     return a.intent_id < b.intent_id;
                   });
}

}  // namespace

Spend ComputeSpend(const SpendInput& in) {
  Spend s = StartSpend(in);
  // Copied because the input is const. Sorting by work id fixes the order of keys, projections and
  // discrepancy messages whatever order the caller used.
  std::vector<types::Work> works = in.works;
  std::stable_sort(works.begin(), works.end(), [](const types::Work& a, const types::Work& b) {
    return a.work_id < b.work_id;
  });
  const std::set<std::string> unavailable(in.history_unavailable.begin(),
                                          in.history_unavailable.end());

  Groups agents("agent", "unassigned"), teams("team", "unsponsored");
  for (const types::Work& w : works) {
    ++s.works;
    ++s.works_with_cap;
    s.cap = s.cap.Add(w.budget_usd, true);
    s.committed = s.committed.Add(w.committed_usd, true);
    s.remaining = s.remaining.Add(w.budget_usd - w.committed_usd, true);
    AddLedger(agents.Of(w.assignee), w);
    AddLedger(teams.Of(w.sponsor), w);
  }

  // Fold each work item's log into its effect keys, then check it against
  // the item's own total and project it.
  std::vector<KeySpend> keys;  // by work id, then step key
  std::vector<WorkProjection> projections;
  for (const types::Work& w : works) {
    // A shared empty log lets the reference below bind to an existing vector in both cases, so no
    // log is copied.
    static const std::vector<work::Event> kNone;
    auto h = in.history.find(w.work_id);
    const std::vector<work::Event>& log = h == in.history.end() ? kNone : h->second;
    const size_t first = keys.size();
    FoldEffectKeys(w, log, in.window, keys);
    // Taken after the fold, because appending may reallocate `keys` and invalidate an earlier
    // span. It covers just this item's keys and is used only before the next append.
    const std::span<const KeySpend> own = std::span<const KeySpend>(keys).subspan(first);
    // An empty log is treated like an unavailable one: it cannot explain a committed total.
    CheckAgainstLedger(w, !unavailable.contains(w.work_id) && !log.empty(), own, s);
    projections.push_back(ProjectWork(w, own, in));
  }
  for (WorkProjection& p : projections) s.projections.push_back(std::move(p));

  std::map<std::string, const types::Work*> by_id;
  for (const types::Work& w : works) by_id.emplace(w.work_id, &w);
  for (const KeySpend& k : keys) {
    // Always finds an item, since each key's work id was copied from an entry of `works`, and that
    // vector is not changed after by_id points into it.
    const types::Work* w = by_id[k.work_id];
    for (GroupSpend* g : {&agents.Of(w->assignee), &teams.Of(w->sponsor)}) {
      // The group's burn keeps its sign, unlike an item's. A negative sum yields a rate of 0 and
      // so no projected breach.
      g->burn_in_window += k.window_burn;
      if (k.released_more) g->released_more = true;
    }
  }
  s.agents = agents.List(in.window, in.now);
  s.teams = teams.List(in.window, in.now);

  const std::vector<const journal::AuditRecord*> sorted = ByDecisionInstant(in.records);
  AttributeCapabilities(sorted, keys, in.capabilities, s);
  // Placed after both the ledger check and the attribution, as either can leave something
  // unattributed. The discrepancy list is tested too, because differences of opposite sign can
  // cancel to a value of 0.
  if (s.unattributed.value != 0 || s.unattributed_keys > 0 || s.unattributed_works > 0 ||
      !s.ledger_discrepancies.empty()) {
    s.unattributed_note =
        "these amounts are committed in the ledger but this computation could not attribute them "
        "to a capability: the work store exposes no transition log for them, the sealed decision "
        "that committed them names no capability, or the work's own fold disagrees with its "
        "committed total. They are reported here rather than folded into a capability that may "
        "not own them.";
  }
  // Reads s.agents and s.teams, so it must follow their listing. Without work items the list stays
  // null instead of empty.
  if (!works.empty()) s.top = TopSpenders(s, in.top_n);
  CountDecisions(sorted, in.window, s);
  return s;
}
}  // namespace tevu::console::dashboards
