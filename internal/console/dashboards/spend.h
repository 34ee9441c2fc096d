// The spend dashboard: what the estate has committed against what it was
// allowed to commit, per work item, agent, accountable manager ("team") and
// capability; the period's burn, rate and projected breach; the refusals a
// spend bound caused; and the amount at risk of the period's allowed
// decisions. The ledger's current state and the period's numbers are kept
// apart and never added together.
//
//   Spend s = ComputeSpend({.tenant_id = "t1", .window = w, .now = now, .currency = "USD", ...});
//   base::json::Encode(s);   // the "/api/spend" document
//
// A pure function: no store, no clock, nothing kept between calls.
#ifndef TEVU_INTERNAL_CONSOLE_DASHBOARDS_SPEND_H_
#define TEVU_INTERNAL_CONSOLE_DASHBOARDS_SPEND_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/console/views/window.h"
#include "internal/journal/journal.h"
#include "internal/types/work.h"
#include "internal/work/work.h"

namespace tevu::console::dashboards {

inline constexpr int64_t kDefaultTopSpenders = 5;

// An amount that someone declared, or none (distinct from 0).
struct SpendAmount {
  double value = 0;
  bool declared = false;
  SpendAmount Add(double v, bool d) const { return {value + v, declared || d}; }
};

struct SpendInput {
  std::string tenant_id;
  views::Window window;
  base::Time now;
  std::string currency;  // empty: not established
  std::vector<types::Work> works;
  std::map<std::string, std::vector<work::Event>> history;  // work id -> log
  std::vector<std::string> history_unavailable;
  // Named where the caller keeps them (such as a journal snapshot), which
  // must outlive the computation.
  std::vector<const journal::AuditRecord*> records;
  std::vector<views::Capability> capabilities;
  int64_t top_n = 0;  // <= 0: kDefaultTopSpenders
};

struct GroupSpend {
  std::string key;
  std::string kind;  // "agent", "team", or the placeholder itself
  int64_t works = 0;
  SpendAmount cap, committed, remaining;
  double burn_in_window = 0;
  bool released_more = false;
  double rate_per_day = 0;
  base::Time projected_breach_at;
  std::string projection_note;
};

struct CapabilitySpend {
  std::string capability;
  SpendAmount committed;
  int64_t keys = 0;
  double burn_in_window = 0;
  SpendAmount per_action_ceiling;
  std::string cap_note;
};

struct CeilingRefusal {
  std::string intent_id;
  std::string actor_id;
  std::string work_id;
  std::string capability;
  double amount_at_risk_usd = 0;
  std::string reason;
  base::Time at;
  std::string kind;
};

struct WorkProjection {
  std::string work_id;
  std::string title;
  std::string sponsor;
  std::string assignee;
  std::string state;
  SpendAmount cap, committed, remaining;
  double burn_in_window = 0;
  bool released_more = false;
  double rate_per_day = 0;
  base::Time projected_breach_at;
  std::string projection_note;
};

// The document; its JSON keys are the system's ("tenant_id", "window", ...).
struct Spend {
  std::string tenant_id;
  views::Window window;
  std::string currency;
  bool currency_known = false;
  std::string currency_note;
  int64_t works = 0;
  SpendAmount cap, committed, remaining;
  int64_t works_with_cap = 0;
  base::List<std::string> works_without_cap;
  base::List<GroupSpend> agents;
  base::List<GroupSpend> teams;
  base::List<CapabilitySpend> capabilities;
  base::List<GroupSpend> top;  // null without work items
  SpendAmount unattributed;
  int64_t unattributed_keys = 0;
  int64_t unattributed_works = 0;
  base::List<std::string> ledger_discrepancies;
  std::string unattributed_note;
  base::List<CeilingRefusal> ceiling_hit_refusals;
  int64_t ceiling_hit_refusal_total = 0;
  SpendAmount amount_at_risk;
  int64_t allowed_decisions = 0;
  int64_t allowed_decisions_with_amount = 0;
  base::List<WorkProjection> projections;
};

// The spend bound a refusal reason names ("work budget", "scope spend cap",
// "capability cost ceiling"), by the first marker the lower-cased reason
// contains; nullopt when it names none.
std::optional<std::string> CeilingRefusalKind(std::string_view reason);

struct BreachProjection {
  double rate_per_day = 0;
  base::Time at;  // zero when there is none
  std::string note;
};
// The rate per day of `burn` over the window and the instant `committed`
// reaches `cap` at that rate.
BreachProjection ProjectBreach(double cap, double committed, double burn,
                               const views::Window& window, base::Time now);

// Never fails.
Spend ComputeSpend(const SpendInput& in);

const base::json::RecordCodec<SpendAmount>& JsonCodec(const SpendAmount*);
const base::json::RecordCodec<GroupSpend>& JsonCodec(const GroupSpend*);
const base::json::RecordCodec<CapabilitySpend>& JsonCodec(const CapabilitySpend*);
const base::json::RecordCodec<CeilingRefusal>& JsonCodec(const CeilingRefusal*);
const base::json::RecordCodec<WorkProjection>& JsonCodec(const WorkProjection*);
const base::json::RecordCodec<Spend>& JsonCodec(const Spend*);

}  // namespace tevu::console::dashboards

#endif  // TEVU_INTERNAL_CONSOLE_DASHBOARDS_SPEND_H_
