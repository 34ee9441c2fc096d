/*
 * Replays recorded decisions under a candidate change and reports what would come out differently.
 * Run loads and fingerprints the source, hands it to Replay and fingerprints it once more
 * afterwards. Replay resolves the scenario once, picks the records by tenant and window, and turns
 * each into a row through Evaluate and RowFor. The totals, overall and per capability, are then
 * counted from the finished rows, so they cannot disagree with the listed decisions. The codecs at
 * the top fix the JSON names of the report.
 */
#include "internal/simulate/replay.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/base/json/codec.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/simulate/fingerprint.h"
#include "internal/simulate/internal_evaluate.h"

namespace tevu::simulate {

using base::Result;
using base::text::Sprintf;
using internal_evaluate::EvalResult;
using internal_evaluate::kAllowed;
using internal_evaluate::kDenied;
using internal_evaluate::kGated;

namespace json = base::json;

// The unnamed pointer is never read: its type alone picks the overload. The codec is a
// function-local static, built on the first call and shared by later ones, which C++ makes safe
// across threads.
const json::RecordCodec<Inputs>& JsonCodec(const Inputs*) {
  using F = Inputs;
  static const json::RecordCodec<F> codec(
      "simulate.Inputs", {
                             {"source_path", &F::source_path},
                             {"source_kind", &F::source_kind},
                             {"fingerprint_before", &F::fingerprint_before},
                             {"fingerprint_after", &F::fingerprint_after},
                             {"change_hash", &F::change_hash},
                             {"state_hash", &F::state_hash, json::kOmitEmpty},
                             {"candidate_bundle_id", &F::candidate_bundle_id, json::kOmitEmpty},
                             {"candidate_bundle_hash", &F::candidate_bundle_hash, json::kOmitEmpty},
                             {"records_in_source", &F::records_in_source},
                         });
  return codec;
}

// The row's amount_usd goes out as "amount_at_risk_usd", which is what RowFor puts in it, not the
// declared amount.
const json::RecordCodec<DecisionRow>& JsonCodec(const DecisionRow*) {
  using F = DecisionRow;
  static const json::RecordCodec<F> codec(
      "simulate.DecisionRow", {
                                  {"intent_id", &F::intent_id},
                                  {"sequence", &F::sequence},
                                  {"tenant_id", &F::tenant_id},
                                  {"actor_id", &F::actor_id},
                                  {"at", &F::at},
                                  {"capability", &F::capability},
                                  {"version", &F::version, json::kOmitEmpty},
                                  {"tier", &F::tier},
                                  {"action", &F::action, json::kOmitEmpty},
                                  {"resource_id", &F::resource_id, json::kOmitEmpty},
                                  {"data_class", &F::data_class, json::kOmitEmpty},
                                  {"work_id", &F::work_id, json::kOmitEmpty},
                                  {"amount_at_risk_usd", &F::amount_usd, json::kOmitEmpty},
                                  {"outcome_before", &F::outcome_before},
                                  {"outcome_after", &F::outcome_after},
                                  {"change", &F::change},
                                  {"rule_id", &F::rule_id, json::kOmitEmpty},
                                  {"reason", &F::reason, json::kOmitEmpty},
                                  {"had_approval", &F::had_approval, json::kOmitEmpty},
                                  {"newly_enforced", &F::newly_enforced, json::kOmitEmpty},
                                  {"newly_observed", &F::newly_observed, json::kOmitEmpty},
                                  {"notes", &F::notes, json::kOmitEmpty},
                                  {"not_replayed", &F::not_replayed, json::kOmitEmpty},
                              });
  return codec;
}

const json::RecordCodec<CapabilityRow>& JsonCodec(const CapabilityRow*) {
  using F = CapabilityRow;
  static const json::RecordCodec<F> codec("simulate.CapabilityRow",
                                          {
                                              {"capability", &F::capability},
                                              {"decisions", &F::decisions},
                                              {"allowed_before", &F::allowed_before},
                                              {"allowed_after", &F::allowed_after},
                                              {"newly_denied", &F::newly_denied},
                                              {"newly_needs_approval", &F::newly_needs_approval},
                                              {"approval_removed", &F::approval_removed},
                                              {"newly_allowed", &F::newly_allowed},
                                              {"newly_enforced", &F::newly_enforced},
                                          });
  return codec;
}

// Member and JSON name differ for approval_unknown, written as "approval_state_unrecorded";
// renaming the member must leave the string alone for readers of the report.
const json::RecordCodec<Summary>& JsonCodec(const Summary*) {
  using F = Summary;
  static const json::RecordCodec<F> codec("simulate.Summary",
                                          {
                                              {"decisions", &F::decisions},
                                              {"allowed_before", &F::allowed_before},
                                              {"gated_before", &F::gated_before},
                                              {"denied_before", &F::denied_before},
                                              {"allowed_after", &F::allowed_after},
                                              {"gated_after", &F::gated_after},
                                              {"denied_after", &F::denied_after},
                                              {"bps_allowed_before", &F::bps_allowed_before},
                                              {"bps_allowed_after", &F::bps_allowed_after},
                                              {"bps_gated_before", &F::bps_gated_before},
                                              {"bps_gated_after", &F::bps_gated_after},
                                              {"bps_denied_before", &F::bps_denied_before},
                                              {"bps_denied_after", &F::bps_denied_after},
                                              {"changed", &F::changed},
                                              {"unchanged", &F::unchanged},
                                              {"newly_denied", &F::newly_denied},
                                              {"newly_needs_approval", &F::newly_needs_approval},
                                              {"approval_removed", &F::approval_removed},
                                              {"newly_allowed", &F::newly_allowed},
                                              {"still_denied", &F::still_denied},
                                              {"newly_enforced", &F::newly_enforced},
                                              {"approval_state_unrecorded", &F::approval_unknown},
                                              {"false_denials", &F::false_denials},
                                              {"false_denial_basis", &F::false_denial_basis},
                                              {"partial_replays", &F::partial_replays},
                                          });
  return codec;
}

const json::RecordCodec<Plan>& JsonCodec(const Plan*) {
  using F = Plan;
  static const json::RecordCodec<F> codec("simulate.Plan", {
                                                               {"scenario_id", &F::scenario_id},
                                                               {"note", &F::note, json::kOmitEmpty},
                                                               {"window", &F::window},
                                                               {"inputs", &F::inputs},
                                                               {"limits", &F::limits},
                                                               {"summary", &F::summary},
                                                               {"by_capability", &F::by_capability},
                                                               {"decisions", &F::decisions},
                                                           });
  return codec;
}

// Names the step from one outcome to another; the order of the tests matters, as each relies on
// the cases already gone. Denied to gated is newly allowed, because the denied test comes before
// the gated one, and gated to denied is newly denied whatever was recorded about approvals.
std::string Classify(std::string_view before, std::string_view after, bool approval_recorded) {
  // Two equal outcomes are split in two, so that a decision denied both times is not counted among
  // the unchanged ones.
  if (before == after) return std::string(before == kDenied ? kStillDenied : kUnchanged);
  if (after == kDenied) return std::string(kNewlyDenied);
  if (before == kDenied) return std::string(kNewlyAllowed);
  // Only allowed to gated gets here. It is a new approval requirement only if the source recorded
  // that there was none before; otherwise "allowed" may merely mean that nothing was recorded.
  if (after == kGated) {
    return std::string(approval_recorded ? kNewlyNeedsApproval : kApprovalUnrecorded);
  }
  // What is left is gated to allowed.
  return std::string(kApprovalRemoved);
}

// Basis points in integer arithmetic, rounded half up for counts that are not negative: 2 of 3 is
// (20000 + 1) / 3 = 6667. Shares are rounded one by one and need not add up to 10000: 1 of 32
// gives 313 and 31 of 32 gives 9688, together 10001.
int64_t Bps(int64_t n, int64_t total) {
  // An empty selection reports 0 for every share instead of dividing by zero.
  if (total == 0) return 0;
  return (n * 10000 + total / 2) / total;
}

namespace {

// What the replay cannot show, stated in every report.
std::vector<std::string> LimitsFor(std::string_view kind, const Scenario& sc) {
  std::vector<std::string> limits = {
      "the replay uses the recorded request fields -- capability, version, action, resource, "
      "data class, work, tier and amount -- and never the model's reasoning, which no journal "
      "record holds",
      "the BEFORE state is the sealed decision; the AFTER state is a re-evaluation of the "
      "recorded fields under the candidate change, not a re-execution",
      "work budget arithmetic (commitments, remaining budget, deadlines), approval quorum and "
      "independence, credential availability, connector bindings and rail effects are NOT "
      "replayed: a sealed record does not carry the state they need",
      "entitlement expiry is evaluated at each decision's recorded request time, not today",
      "a gate whose input the scenario does not supply is named in that decision's not_replayed "
      "and is never treated as passed",
      "the directory state is carried and hashed as an input, but it does not change an allow, "
      "deny or approval outcome in the recorded fields",
  };
  // Added by the kind of the source, not by looking at its records, so an export with no records
  // carries it too.
  if (kind == kSourceExport) {
    limits.push_back(
        "the source is an export: the verb, resource, data class, work, capability version and "
        "approval state are not carried, so the permission and approval gates are not replayed, "
        "and an approval requirement is reported as requires_approval_before_unrecorded rather "
        "than as new");
  }
  if (!sc.tenant_id.empty()) {
    limits.push_back("a tenant filter is applied: only records of tenant " + sc.tenant_id +
                     " are replayed");
  }
  return limits;
}

// Takes the evaluation by value so that its strings and lists can be moved into the row; the
// record is only read and copied from.
DecisionRow RowFor(const Record& rec, EvalResult res) {
  // A recorded denial wins over the approval flags: a record that is not allowed but has
  // requires_approval set counts as denied. Among allowed records any one of the three flags makes
  // it gated.
  std::string before =
      !rec.allowed ? std::string(kDenied)
      : (rec.requires_approval || rec.requires_dual_control || rec.requires_step_up)
          ? std::string(kGated)
          : std::string(kAllowed);
  // A source names the fields it could not supply, so a missing entry means the flag is known.
  // Without this, a false requires_approval could not be told from an unknown one.
  const bool approval_recorded =
      std::find(rec.fields_not_recorded.begin(), rec.fields_not_recorded.end(),
                "requires_approval") == rec.fields_not_recorded.end();
  DecisionRow row;
  row.intent_id = rec.intent_id;
  row.sequence = rec.sequence;
  row.tenant_id = rec.tenant_id;
  row.actor_id = rec.actor_id;
  row.at = rec.requested_at;
  row.capability = rec.capability;
  row.version = rec.capability_version;
  row.tier = types::String(rec.tier);
  row.action = rec.action;
  row.resource_id = rec.resource_id;
  row.data_class = rec.data_class;
  row.work_id = rec.work_id;
  row.amount_usd = rec.amount_at_risk_usd;
  // Must come before the two moves below, which empty `before` and `res.outcome`.
  row.change = Classify(before, res.outcome, approval_recorded);
  row.outcome_before = std::move(before);
  row.outcome_after = std::move(res.outcome);
  row.rule_id = std::move(res.rule_id);
  row.reason = std::move(res.reason);
  // An approval id on the record is the whole evidence for an approval; Summarize builds its false
  // denials on this flag.
  row.had_approval = !rec.approval_id.empty();
  row.newly_enforced = res.enforced;
  row.newly_observed = res.observed;
  row.notes = std::move(res.notes);
  row.not_replayed = std::move(res.gates);
  // Reads the outcomes from the row, since the local strings have been moved out. An unrecorded
  // approval state that ends in gated already has its own change value; allowed to allowed would
  // otherwise pass as plainly unchanged, so it gets a note.
  if (!approval_recorded && row.outcome_before == kAllowed && row.outcome_after == kAllowed) {
    row.notes.push_back(
        "the source does not record whether this decision already required approval; no "
        "approval change is claimed");
    // Drops repeated notes and keeps the first of each in order: a, b, a, c becomes a, b, c. The
    // search is linear and runs before the move, so a note is compared while it still holds its
    // text.
    std::vector<std::string> unique;
    for (std::string& n : row.notes) {
      if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
    }
    row.notes = std::move(unique);
  }
  return row;
}

// Groups by the capability text exactly as recorded, so a pinned "id@version" forms a group apart
// from the bare id. The map makes the result come out sorted by that text, whatever the order of
// the rows.
std::vector<CapabilityRow> CapabilityRows(const std::vector<DecisionRow>& rows) {
  std::map<std::string, CapabilityRow> groups;
  for (const DecisionRow& r : rows) {
    CapabilityRow& g = groups[r.capability];
    g.capability = r.capability;
    ++g.decisions;
    // Allowed also accepts gated. A decision going from allowed to gated therefore raises both
    // counts and shows up only in newly_needs_approval.
    if (internal_evaluate::Allowed(r.outcome_before)) ++g.allowed_before;
    if (internal_evaluate::Allowed(r.outcome_after)) ++g.allowed_after;
    if (r.change == kNewlyDenied) ++g.newly_denied;
    if (r.change == kNewlyNeedsApproval) ++g.newly_needs_approval;
    if (r.change == kApprovalRemoved) ++g.approval_removed;
    if (r.change == kNewlyAllowed) ++g.newly_allowed;
    // Counted apart from the change value: a row can be newly enforced and also fall under one of
    // the changes above.
    if (r.newly_enforced) ++g.newly_enforced;
  }
  std::vector<CapabilityRow> out;
  for (auto& [_, g] : groups) out.push_back(std::move(g));
  return out;
}

// Gated decisions are counted within the allowed ones as well, so allowed plus denied gives all
// decisions, while allowed plus gated plus denied would count the gated twice. With 5 allowed, 2
// gated and 3 denied, allowed_before is 7, gated_before 2 and denied_before 3.
Summary Summarize(const std::vector<DecisionRow>& rows) {
  Summary s;
  s.decisions = static_cast<int64_t>(rows.size());
  for (const DecisionRow& r : rows) {
    if (internal_evaluate::Allowed(r.outcome_before)) ++s.allowed_before;
    if (r.outcome_before == kGated) ++s.gated_before;
    if (r.outcome_before == kDenied) ++s.denied_before;
    if (internal_evaluate::Allowed(r.outcome_after)) ++s.allowed_after;
    if (r.outcome_after == kGated) ++s.gated_after;
    if (r.outcome_after == kDenied) ++s.denied_after;
    // Lists the four changes that are certain. Still denied and approval unrecorded count as
    // neither changed nor unchanged, so changed + unchanged + still_denied + approval_unknown
    // equals decisions. A new value in Classify needs a place in this sum.
    if (r.change == kNewlyDenied || r.change == kNewlyAllowed || r.change == kApprovalRemoved ||
        r.change == kNewlyNeedsApproval) {
      ++s.changed;
    }
    if (r.change == kUnchanged) ++s.unchanged;
    if (r.change == kNewlyDenied) ++s.newly_denied;
    if (r.change == kNewlyNeedsApproval) ++s.newly_needs_approval;
    if (r.change == kApprovalRemoved) ++s.approval_removed;
    if (r.change == kNewlyAllowed) ++s.newly_allowed;
    if (r.change == kStillDenied) ++s.still_denied;
    if (r.newly_enforced) ++s.newly_enforced;
    if (r.change == kApprovalUnrecorded) ++s.approval_unknown;
    // Among the new denials, those a person had approved: 10 newly denied with 3 approval ids give
    // 3, and the sentence below quotes both numbers.
    if (r.change == kNewlyDenied && r.had_approval) ++s.false_denials;
    // Counts rows, not gates: a decision with three gates left out adds one.
    if (!r.not_replayed.empty()) ++s.partial_replays;
  }
  // Computed once the loop has the final counts, all over the same total, the replayed decisions.
  s.bps_allowed_before = Bps(s.allowed_before, s.decisions);
  s.bps_allowed_after = Bps(s.allowed_after, s.decisions);
  s.bps_gated_before = Bps(s.gated_before, s.decisions);
  s.bps_gated_after = Bps(s.gated_after, s.decisions);
  s.bps_denied_before = Bps(s.denied_before, s.decisions);
  s.bps_denied_after = Bps(s.denied_after, s.decisions);
  s.false_denial_basis = Sprintf(
      "of %d decisions the candidate would newly deny, %d recorded an approval granted by a "
      "person bound to that intent (intent.approval_id); the rest were never granted by a person, "
      "so this count is a floor on false denials, not a rate",
      s.newly_denied, s.false_denials);
  return s;
}

}  // namespace

Result<Plan> Replay(const Source& source, const Scenario& scenario, Options options) {
  // Resolved before anything else, so a candidate that does not compile or convert fails the call
  // without a single record being replayed.
  Result<internal_evaluate::Resolved> view = internal_evaluate::Resolved::New(scenario);
  if (!view) return view.error();
  Plan plan;
  plan.scenario_id = scenario.scenario_id;
  plan.note = scenario.note;
  plan.window = options.window;
  plan.inputs = std::move(options.inputs);
  // A path given by the caller is kept, while the kind and the record count below are taken from
  // the source whatever the caller filled in.
  if (plan.inputs.source_path.empty()) plan.inputs.source_path = source.path;
  plan.inputs.source_kind = source.kind;
  // Counts the source before the tenant and window are applied, so it can be larger than
  // summary.decisions: 100 records with 40 selected report 100 here and 40 there.
  plan.inputs.records_in_source = static_cast<int64_t>(source.records.size());
  if (const policy::Bundle* b = view->bundle(); b != nullptr) {
    plan.inputs.candidate_bundle_id = b->BundleID();
    plan.inputs.candidate_bundle_hash = b->BundleHash();
  }
  plan.limits = LimitsFor(source.kind, scenario);
  // An empty tenant id in the scenario selects every tenant. The window is tested against the time
  // of the request, not of the decision or the seal.
  auto selected = [&](const Record& rec) {
    return (scenario.tenant_id.empty() || rec.tenant_id == scenario.tenant_id) &&
           plan.window.Covers(rec.requested_at);
  };
  // Pointers into source.records, which save copying the records; they hold because the source is
  // const here and outlives the call.
  std::vector<const Record*> replayed;
  for (const Record& rec : source.records) {
    if (selected(rec)) replayed.push_back(&rec);
  }
  // Each decision is replayed on its own (the resolved view and its bundle
  // are read-only), so the rows are built on all cores, each in its place,
  // the cores taking them a few at a time so that one held up by a busy
  // machine holds back only those it took. The rows take hundreds of bytes
  // each: on small pages, merely making room for them would cost a fault
  // every few rows, and even on large pages the faults of a room this size
  // are better not taken on one core.
  base::sys::ReserveFaultedIn(plan.decisions, replayed.size());
  // Every row exists before the workers start, so each can assign its own element without a lock
  // and the vector never grows under them.
  plan.decisions.resize(replayed.size());
  base::sys::ParallelForBalanced(replayed.size(), [&](size_t i) {
    // The same index is used on both sides, so row i belongs to the i-th selected record no matter
    // which core finishes first, and the plan does not depend on timing.
    plan.decisions[i] = RowFor(*replayed[i], view->Evaluate(*replayed[i]));
  });
  // Tenant first, then sequence, then intent id: sequence 9 of "acme" comes before sequence 2 of
  // "beta". The intent id settles rows of one tenant that share a sequence.
  auto before = [](const DecisionRow& a, const DecisionRow& b) {
    return std::tie(a.tenant_id, a.sequence, a.intent_id) <
           std::tie(b.tenant_id, b.sequence, b.intent_id);
  };
  // The source's order is this order already (which is checked on all
  // cores); a stable sort would only copy every row through a buffer as
  // large as the plan.
  if (!base::sys::ParallelIsSorted(plan.decisions, before)) {
    // Reached only for a source in some other order; rows equal in all three keys keep the order
    // the source gave them.
    std::stable_sort(plan.decisions.begin(), plan.decisions.end(), before);
  }
  // Both read the finished rows, so they must follow the parallel loop.
  plan.by_capability = CapabilityRows(plan.decisions);
  plan.summary = Summarize(plan.decisions);
  return plan;
}

Result<Plan> Run(std::string_view path, const Scenario& scenario, Options options,
                 fsutil::FileSystem& fs) {
  // The source is hashed as it is read (each byte before or as it is read)
  // and checked again after the replay.
  Result<Source> source = LoadFingerprinted(path, fs);
  // A source that cannot be loaded ends the run here, before the scenario is looked at.
  if (!source) return source.error();
  // The loaded source is a local of this function and is passed by reference; the plan can outlive
  // it because RowFor copies what it needs from the records.
  return Run(path, *source, scenario, std::move(options), fs);
}

Result<Plan> Run(std::string_view path, const Source& source, const Scenario& scenario,
                 Options options, fsutil::FileSystem& fs) {
  // Overwrites whatever the caller put into these inputs, and has to happen before `options` is
  // moved into Replay, which carries them into the plan.
  options.inputs.source_path = std::string(path);
  options.inputs.source_kind = source.kind;
  options.inputs.fingerprint_before = source.fingerprint;
  Result<Plan> plan = Replay(source, scenario, std::move(options));
  if (!plan) return plan;
  // A source that kept a trace of its first fingerprint is checked with the help of it; one
  // without is fingerprinted from scratch. Either way this must follow the replay, so that the
  // second fingerprint covers the time the run took.
  Result<std::string> after = source.fingerprint_trace != nullptr
                                  ? FingerprintAgain(path, *source.fingerprint_trace, fs)
                                  : Fingerprint(path, fs);
  // Without a second fingerprint the finished plan is discarded and the error returned, so a plan
  // from Run has been through both.
  if (!after) return after.error();
  // The two fingerprints are not compared here: a source that changed during the run still yields
  // a plan, and the difference shows in its inputs.
  plan->inputs.fingerprint_after = std::move(*after);
  return plan;
}

}  // namespace tevu::simulate
