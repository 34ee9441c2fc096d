// Offboarding: the plan made from an agent's onboarding record and the facts
// gathered about it, and the record of what was then confirmed released.
//
//   auto plan = lifecycle::PlanOffboarding(rec, opts, facts);   // pure
//   if (plan->refused) ... show the blockers ...
//   auto off = lifecycle::Apply(ctx, rec, *plan, opts);         // revokes, seals
//
// Planning reads no clock and writes nothing; it calls only the revokers'
// Name and Handles.
#ifndef TEVU_INTERNAL_LIFECYCLE_OFFBOARD_H_
#define TEVU_INTERNAL_LIFECYCLE_OFFBOARD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/lifecycle/record.h"
#include "internal/types/codec_fwd.h"

namespace tevu::journal {
class Store;
}

namespace tevu::lifecycle {

// What a revoker observed about one release.
struct Evidence {
  bool confirmed = false;
  std::string detail;
  base::Time observed_at;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// Releases holdings of the kinds it handles; holdings name it by Name().
class Revoker {
 public:
  virtual ~Revoker() = default;
  virtual bool Handles(std::string_view kind) const = 0;
  virtual std::string Name() const = 0;
  // An error: the attempt failed. Evidence with confirmed false: it acted or
  // looked but cannot confirm the release.
  [[nodiscard]] virtual base::Result<Evidence> Revoke(const base::Context* ctx,
                                                      const Holding& holding) = 0;
};

// How an offboarding is planned and carried out. Pointers are borrowed.
struct Options {
  std::string tenant_id;
  base::Time now;  // required
  bool force = false;
  std::string force_reason;
  std::string operator_id;
  std::vector<Revoker*> revokers;
  journal::Store* journal = nullptr;  // absent: the offboarding is not sealed
  std::string bundle_id;
};

struct EntitlementHeld {
  std::string entitlement_id;
  std::string capability;
  base::Time expires_at;
  std::string source;
  friend bool operator==(const EntitlementHeld&, const EntitlementHeld&) = default;
};

// What the caller found out about the agent.
struct Facts {
  base::List<std::string> pending_approvals;
  base::List<EntitlementHeld> entitlements;
  // Pending access requests of the agent whose approval record holds a
  // grant the access register has not stored: decided, and issued by the
  // approver's rerun or the next writer that completes it.
  base::List<std::string> unstored_grants;
  base::List<std::string> sources;
  base::List<std::string> errors;  // one per source that could not be read
  friend bool operator==(const Facts&, const Facts&) = default;
};

// One holding in a plan, stamped with the agent's tenant. Its stored form
// writes the holding's keys and then the step's own revoker and reason; the
// holding's own revoker name is kept in memory only.
struct HoldingStep {
  HoldingKind kind;
  std::string locator;
  std::string label;
  std::string tenant_id;
  base::Time expires_at;
  std::string human_action;
  std::string detail;
  std::string revoker;          // the wired revoker that will release it
  std::string reason;           // why a person must release it
  std::string holding_revoker;  // not stored

  Holding ToHolding() const;
  [[nodiscard]] base::Result<void> Validate() const { return ToHolding().Validate(); }
  friend bool operator==(const HoldingStep&, const HoldingStep&) = default;
};

struct OffboardPlan {
  std::string agent_id;
  std::string tenant_id;
  std::string display_name;
  std::string manager;
  base::Time planned_at;
  std::string operator_id;
  bool forced = false;
  std::string force_reason;
  base::List<std::string> blockers;
  bool refused = false;
  base::List<HoldingStep> programmatic;  // null when none
  base::List<HoldingStep> manual;        // null when none
  Facts facts;
  base::List<std::string> notes;
  friend bool operator==(const OffboardPlan&, const OffboardPlan&) = default;
};

// One holding's outcome.
struct Confirmation {
  HoldingKind kind;
  std::string locator;
  std::string label;
  std::string revoker;
  bool confirmed = false;
  bool manual = false;
  std::string detail;
  base::Time observed_at;
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// The offboarding record: what was confirmed released and what was not.
struct Offboarding {
  std::string offboarding_id;
  std::string agent_id;
  std::string tenant_id;
  std::string display_name;
  std::string manager;
  std::string operator_id;
  bool forced = false;
  std::string force_reason;
  base::Time started_at;
  base::Time sealed_at;
  base::List<std::string> blockers;
  base::List<std::string> sources;
  base::List<std::string> source_errors;
  base::List<Confirmation> confirmed = base::List<Confirmation>::Empty();
  base::List<Confirmation> unconfirmed = base::List<Confirmation>::Empty();
  int64_t confirmed_count = 0;
  int64_t unconfirmed_count = 0;
  std::string plan_hash;
  std::string record_hash;
  std::string journal_intent_id;
  friend bool operator==(const Offboarding&, const Offboarding&) = default;
};

const base::json::RecordCodec<Evidence>& JsonCodec(const Evidence*);
const base::json::RecordCodec<EntitlementHeld>& JsonCodec(const EntitlementHeld*);
const base::json::RecordCodec<Facts>& JsonCodec(const Facts*);
const base::json::RecordCodec<HoldingStep>& JsonCodec(const HoldingStep*);
const base::json::RecordCodec<OffboardPlan>& JsonCodec(const OffboardPlan*);
const base::json::RecordCodec<Confirmation>& JsonCodec(const Confirmation*);
const base::json::RecordCodec<Offboarding>& JsonCodec(const Offboarding*);

// The plan: notes, blockers at opts.now, and each holding classified as a
// programmatic step (its revoker is wired and handles its kind) or a manual
// one. Fails only for an invalid record or a zero opts.now.
[[nodiscard]] base::Result<OffboardPlan> PlanOffboarding(const Record& rec, const Options& opts,
                                                         const Facts& facts);

// HashObject of the record with record_hash and journal_intent_id empty; it
// covers sealed_at.
[[nodiscard]] base::Result<std::string> Hash(const Offboarding& off);

// Carries out `plan` for `rec`: every programmatic step once, in order, then
// every manual step as unconfirmed; seals the outcome when opts.journal is
// set. Fails, with no record, for an invalid record, a plan or options that
// do not belong to the record, a refused plan, a zero opts.now, a hash
// failure or a sealing failure (the revocations made stand). Every revoker
// problem is reported inside the record.
[[nodiscard]] base::Result<Offboarding> Apply(const base::Context* ctx, const Record& rec,
                                              const OffboardPlan& plan, const Options& opts);

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_OFFBOARD_H_
