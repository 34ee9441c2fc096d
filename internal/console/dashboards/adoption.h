// The adoption dashboard's figures: how much of a tenant's agent activity in
// a period was governed, how the decisions split, how refusals were followed
// up, the access requests raised, the agents and managers that were active
// and how the capability versions split. Every figure carries the records it
// came from, at most kMaxEvidenceRefs of them, with a sentence naming the
// population.
//
//   Adoption a = ComputeAdoption({.tenant_id = "t1", .window = LastDays(now, 30), ...});
//   a.coverage.coverage_basis_points;
//   a.Metric("decisions").refs;          // the first 200 records behind the count
//
// A pure function of its input: no store, no clock, no state between calls.
#ifndef TEVU_INTERNAL_CONSOLE_DASHBOARDS_ADOPTION_H_
#define TEVU_INTERNAL_CONSOLE_DASHBOARDS_ADOPTION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/console/views/window.h"
#include "internal/coverage/coverage.h"
#include "internal/journal/journal.h"
#include "internal/types/actor.h"

namespace tevu::console::dashboards {

inline constexpr base::Duration kDefaultFalseDenialWindow = base::Duration::kHour;
inline constexpr int64_t kMaxEvidenceRefs = 200;

// An access request as the dashboard counts it.
struct AdoptionRequest {
  std::string request_id;
  std::string actor_id;
  std::string capability;
  std::string state;  // the state word now
  base::Time created_at;
  base::Time expires_at;
};

struct AdoptionInput {
  std::string tenant_id;
  views::Window window;
  bool catalog_complete = false;
  std::vector<views::Capability> capabilities;
  // All time, journal order, named where the caller keeps them (such as a
  // journal snapshot), which must outlive the computation.
  std::vector<const journal::AuditRecord*> records;
  std::vector<const journal::Receipt*> receipts;
  std::vector<coverage::RailEvidence> rail;
  std::vector<AdoptionRequest> requests;
  std::vector<types::ActorRef> actors;  // what actor ids resolve against
  base::Duration false_denial_window;   // <= 0: kDefaultFalseDenialWindow
};

struct FalseDenial {
  std::string refused_intent_id;
  base::Time refused_at;
  std::string refusal_reason;
  std::string allowed_intent_id;
  base::Time allowed_at;
  std::string approval_id;
  std::string actor_id;
  std::string capability;
  std::string action;
  std::string work_id;
  std::string effect_key;
  base::Duration gap;
};

struct RequestAdoption {
  views::Window window;
  int64_t raised = 0, pending = 0, granted = 0, denied = 0, expired = 0, revoked = 0,
          unrecognised = 0;
  std::string note;
};

struct Activity {
  views::Window window;
  int64_t agents = 0;
  int64_t managers = 0;
  std::vector<std::string> agent_ids;  // each list ascending bytewise
  std::vector<std::string> manager_ids;
  std::vector<std::string> unresolved_agents;
  std::vector<std::string> unknown_sponsors;
  std::string note;  // empty unless an actor could not be resolved
};

struct CapabilityAdoption {
  int64_t registered = 0, enforced = 0, observed = 0, inventory = 0;
  bool catalog_complete = false;
  std::string note;
};

struct EvidenceRef {
  std::string kind;  // "journal-record", "access-request", "actor", "capability"
  std::string id;
  base::Time at;  // UTC; zero where the reference has no time
  std::string detail;
};

// The records behind one number.
struct MetricEvidence {
  std::string metric;
  views::Window window;
  std::string source;
  std::vector<EvidenceRef> refs;  // at most kMaxEvidenceRefs
  int64_t total = 0;              // every reference offered, kept or not
  bool truncated = false;
};

struct Adoption {
  std::string tenant_id;
  views::Window window;
  coverage::Report coverage;
  int64_t allowed = 0;
  int64_t denied = 0;
  int64_t refusals = 0;
  int64_t refused_then_granted = 0;
  std::vector<FalseDenial> false_denials;  // newest refusal first
  base::Duration false_denial_window;
  views::Window prior_window;
  int64_t unclassified_prior = 0;
  views::Trend unclassified_trend = views::Trend::kUnknown;
  RequestAdoption requests;
  Activity activity;
  CapabilityAdoption capabilities;
  std::vector<MetricEvidence> evidence;  // one per metric, by metric name

  // The entry named exactly `name`, or an empty one in this window.
  MetricEvidence Metric(std::string_view name) const;
};

// Never fails.
Adoption ComputeAdoption(const AdoptionInput& in);

}  // namespace tevu::console::dashboards

#endif  // TEVU_INTERNAL_CONSOLE_DASHBOARDS_ADOPTION_H_
