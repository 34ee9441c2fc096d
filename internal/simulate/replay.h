// The replay of recorded decisions under a candidate change, and its report.
//
//   Result<Plan> plan = simulate::Run(path, scenario, {.inputs = {.change_hash = h},
//                                                      .window = window}, fs);
//   if (plan->inputs.fingerprint_before != plan->inputs.fingerprint_after) ...
//
// Run fingerprints the source, loads it, replays every selected decision and
// fingerprints it again; it writes nothing and does not compare the two
// fingerprints (the caller does). A decision that cannot be fully replayed is
// a row naming its gates not replayed, never an error.
#ifndef TEVU_INTERNAL_SIMULATE_REPLAY_H_
#define TEVU_INTERNAL_SIMULATE_REPLAY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/simulate/scenario.h"
#include "internal/simulate/source.h"
#include "internal/types/codec_fwd.h"

namespace tevu::simulate {

// What was replayed against what.
struct Inputs {
  std::string source_path;
  std::string source_kind;
  std::string fingerprint_before;
  std::string fingerprint_after;
  std::string change_hash;  // the caller's: hex SHA-256 of the change document
  std::string state_hash;   // the caller's: hash of the scenario's state
  std::string candidate_bundle_id;
  std::string candidate_bundle_hash;
  int64_t records_in_source = 0;
};

struct Options {
  Inputs inputs;
  Window window;
};

// One replayed decision.
struct DecisionRow {
  std::string intent_id;
  uint64_t sequence = 0;
  std::string tenant_id;
  std::string actor_id;
  base::Time at;
  std::string capability;
  std::string version;
  std::string tier;  // the recorded tier by name
  std::string action;
  std::string resource_id;
  std::string data_class;
  std::string work_id;
  double amount_usd = 0;
  std::string outcome_before;
  std::string outcome_after;
  std::string change;
  std::string rule_id;
  std::string reason;
  bool had_approval = false;
  bool newly_enforced = false;
  bool newly_observed = false;
  std::vector<std::string> notes;
  std::vector<std::string> not_replayed;
};

struct CapabilityRow {
  std::string capability;
  int64_t decisions = 0;
  int64_t allowed_before = 0;
  int64_t allowed_after = 0;
  int64_t newly_denied = 0;
  int64_t newly_needs_approval = 0;
  int64_t approval_removed = 0;
  int64_t newly_allowed = 0;
  int64_t newly_enforced = 0;
};

struct Summary {
  int64_t decisions = 0;
  int64_t allowed_before = 0;
  int64_t gated_before = 0;
  int64_t denied_before = 0;
  int64_t allowed_after = 0;
  int64_t gated_after = 0;
  int64_t denied_after = 0;
  int64_t bps_allowed_before = 0;
  int64_t bps_allowed_after = 0;
  int64_t bps_gated_before = 0;
  int64_t bps_gated_after = 0;
  int64_t bps_denied_before = 0;
  int64_t bps_denied_after = 0;
  int64_t changed = 0;
  int64_t unchanged = 0;
  int64_t newly_denied = 0;
  int64_t newly_needs_approval = 0;
  int64_t approval_removed = 0;
  int64_t newly_allowed = 0;
  int64_t still_denied = 0;
  int64_t newly_enforced = 0;
  int64_t approval_unknown = 0;
  int64_t false_denials = 0;
  std::string false_denial_basis;
  int64_t partial_replays = 0;
};

// The simulation report.
struct Plan {
  std::string scenario_id;
  std::string note;
  Window window;
  Inputs inputs;
  std::vector<std::string> limits;
  Summary summary;
  std::vector<CapabilityRow> by_capability;
  std::vector<DecisionRow> decisions;
};

const base::json::RecordCodec<Inputs>& JsonCodec(const Inputs*);
const base::json::RecordCodec<DecisionRow>& JsonCodec(const DecisionRow*);
const base::json::RecordCodec<CapabilityRow>& JsonCodec(const CapabilityRow*);
const base::json::RecordCodec<Summary>& JsonCodec(const Summary*);
const base::json::RecordCodec<Plan>& JsonCodec(const Plan*);

// Changes between the outcome before and after.
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kStillDenied = "still_denied";
inline constexpr std::string_view kNewlyDenied = "newly_denied";
inline constexpr std::string_view kNewlyNeedsApproval = "newly_needs_approval";
inline constexpr std::string_view kApprovalUnrecorded = "requires_approval_before_unrecorded";
inline constexpr std::string_view kApprovalRemoved = "approval_removed";
inline constexpr std::string_view kNewlyAllowed = "newly_allowed";

// The change from `before` to `after` ("allowed", "gated" or "denied").
std::string Classify(std::string_view before, std::string_view after, bool approval_recorded);

// n of total in basis points, rounded half up; 0 when total is 0.
int64_t Bps(int64_t n, int64_t total);

// Fingerprint, LoadSource, Replay, Fingerprint, every read through `fs`; the
// first failure is returned unchanged.
[[nodiscard]] base::Result<Plan> Run(std::string_view path, const Scenario& scenario,
                                     Options options, fsutil::FileSystem& fs);

// The same for a source the caller has just loaded from `path` (LoadSource,
// whose fingerprint is the one before): Replay, then the fingerprint again
// through `fs` (FingerprintAgain, when the source carries how its
// fingerprint was taken; Fingerprint otherwise).
[[nodiscard]] base::Result<Plan> Run(std::string_view path, const Source& source,
                                     const Scenario& scenario, Options options,
                                     fsutil::FileSystem& fs);

// Replays a loaded source.
[[nodiscard]] base::Result<Plan> Replay(const Source& source, const Scenario& scenario,
                                        Options options);

}  // namespace tevu::simulate

#endif  // TEVU_INTERNAL_SIMULATE_REPLAY_H_
