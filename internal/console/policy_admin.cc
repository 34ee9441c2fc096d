// The active rule set the console was started with, explained rule by rule,
// and the two-administrator policy change workflow over the policy Admin.
#include "internal/console/policy_admin.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/policy/bundle.h"
#include "internal/types/tier.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// This is explanatory text sent with a wired bundle; nothing here evaluates rules from it. A
// change in how the policy engine matches or orders rules has to be repeated in this wording, or
// the console would explain the wrong behaviour.
constexpr std::string_view kEvaluation =
    "An exact capability match is evaluated before the wildcard class and never falls through "
    "to it; within the matched class a deny rule is final, otherwise the first allow rule whose "
    "tier ceiling is not exceeded decides. Tier R4 always requires approval with step-up, and "
    "the approval, dual-control and step-up obligations of the matched rule still apply to an "
    "allow result.";

// Reads as one comparison from left to right: amount_usd gt 500 USD, or risk_tier gte 3 tier.
struct ThresholdView {
  std::string metric;
  std::string comparator;
  double value = 0;
  std::string unit;
};

const base::json::RecordCodec<ThresholdView>& JsonCodec(const ThresholdView*) {
  static const base::json::RecordCodec<ThresholdView> codec(
      "console.policyThreshold", {
                                     {"metric", &ThresholdView::metric},
                                     {"comparator", &ThresholdView::comparator},
                                     {"value", &ThresholdView::value},
                                     {"unit", &ThresholdView::unit},
                                 });
  return codec;
}

// The threshold is set when mode is "threshold" and left empty when mode is "never". The builders
// below keep the two fields in step, and new code that fills this type has to do the same.
struct TriggerView {
  std::string mode;
  std::optional<ThresholdView> threshold;
};

const base::json::RecordCodec<TriggerView>& JsonCodec(const TriggerView*) {
  static const base::json::RecordCodec<TriggerView> codec(
      "console.policyTrigger", {
                                   {"mode", &TriggerView::mode},
                                   {"threshold", &TriggerView::threshold},
                               });
  return codec;
}

struct StepUpView {
  TriggerView trigger;
  base::json::Value method;  // no step-up method is configured per rule
};

const base::json::RecordCodec<StepUpView>& JsonCodec(const StepUpView*) {
  static const base::json::RecordCodec<StepUpView> codec("console.policyStepUp",
                                                         {
                                                             {"trigger", &StepUpView::trigger},
                                                             {"method", &StepUpView::method},
                                                         });
  return codec;
}

// An empty max_tier means that the rule sets no tier ceiling. The reason is filled for deny rules
// and stays empty for allow rules.
struct RuleView {
  std::string id;
  std::vector<std::string> capability_match;
  std::optional<std::string> max_tier;
  TriggerView approval;
  TriggerView dual_control;
  StepUpView step_up;
  std::string effect;
  std::string reason;
};

const base::json::RecordCodec<RuleView>& JsonCodec(const RuleView*) {
  static const base::json::RecordCodec<RuleView> codec(
      "console.policyRule", {
                                {"id", &RuleView::id},
                                {"capability_match", &RuleView::capability_match},
                                {"max_tier", &RuleView::max_tier},
                                {"approval", &RuleView::approval},
                                {"dual_control", &RuleView::dual_control},
                                {"step_up", &RuleView::step_up},
                                {"effect", &RuleView::effect},
                                {"reason", &RuleView::reason},
                            });
  return codec;
}

// The first four fields are read from the policy bundle. The evaluation text and the two defaults
// are fixed strings that the handler supplies, so they do not change with the bundle.
struct BundleView {
  std::string id;
  std::string version;
  std::string hash;
  base::Time compiled_at;
  std::string evaluation;
  std::string default_effect;
  std::string default_reason;
};

const base::json::RecordCodec<BundleView>& JsonCodec(const BundleView*) {
  static const base::json::RecordCodec<BundleView> codec(
      "console.policyBundle", {
                                  {"id", &BundleView::id},
                                  {"version", &BundleView::version},
                                  {"hash", &BundleView::hash},
                                  {"compiled_at", &BundleView::compiled_at},
                                  {"evaluation", &BundleView::evaluation},
                                  {"default_effect", &BundleView::default_effect},
                                  {"default_reason", &BundleView::default_reason},
                              });
  return codec;
}

// Takes one of two shapes: "partial" with a finding, no bundle and no rules, or "complete" with
// the bundle and its rules and no findings.
struct PoliciesResponse {
  std::string completeness;
  std::vector<std::string> findings;
  std::optional<BundleView> bundle;
  std::vector<RuleView> rules;
};

const base::json::RecordCodec<PoliciesResponse>& JsonCodec(const PoliciesResponse*) {
  static const base::json::RecordCodec<PoliciesResponse> codec(
      "console.policiesResponse", {
                                      {"completeness", &PoliciesResponse::completeness},
                                      {"findings", &PoliciesResponse::findings},
                                      {"bundle", &PoliciesResponse::bundle},
                                      {"rules", &PoliciesResponse::rules},
                                  });
  return codec;
}

TriggerView AmountTrigger(double above_usd) {
  // The negated test sends zero, negative amounts and NaN to "never"; written as above_usd <= 0 it
  // would let NaN through as a threshold. The comparison is strict, so a limit of 500 leaves 500
  // alone and applies from just above it.
  if (!(above_usd > 0)) return TriggerView{.mode = "never"};
  return TriggerView{
      .mode = "threshold",
      .threshold = ThresholdView{
          .metric = "amount_usd", .comparator = "gt", .value = above_usd, .unit = "USD"}};
}

bool OnlyAdmin(const types::Role& role) { return role == types::Role::kAdmin; }

}  // namespace

const base::Error& ErrTrailingData() {
  static const base::Error err = base::Error::New("trailing data is not accepted");
  return err;
}

// Accepts plain decimal digits and nothing else, since the whole text must be consumed: "7" gives
// 7, while "7 ", "+7", "-1" and "18446744073709551616", which is one past the 64-bit range, give
// no value. "0" is a valid revision, so callers must test the optional and not the number.
std::optional<uint64_t> ParseFormRevision(std::string_view text) {
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

namespace {

// Turns the rule's plain settings into the trigger form, so a reader of the JSON finds approval,
// dual control and step-up described in the same way.
RuleView PolicyRuleViewOf(const policy::Rule& rule) {
  RuleView v;
  v.id = rule.rule_id;
  v.capability_match = {rule.capability};
  if (rule.max_tier) v.max_tier = types::String(*rule.max_tier);
  v.approval = AmountTrigger(rule.require_human_approval_above_usd);
  v.dual_control = AmountTrigger(rule.require_dual_control_above_usd);
  // The rule holds only a yes or no for step-up. Yes is shown as a fixed threshold, risk_tier gte
  // 3, so tier 3 meets it and tier 2 does not; the number is set here and is not read from the
  // rule.
  v.step_up.trigger = rule.require_step_up
                          ? TriggerView{.mode = "threshold",
                                        .threshold = ThresholdView{.metric = "risk_tier",
                                                                   .comparator = "gte",
                                                                   .value = 3,
                                                                   .unit = "tier"}}
                          : TriggerView{.mode = "never"};
  v.effect = rule.allow ? "allow" : "deny";
  if (!rule.allow) v.reason = rule.deny_reason;
  return v;
}

}  // namespace

void Server::HandleAPIPolicies(ResponseWriter& w, ServerRequest& r) {
  (void)r;
  PoliciesResponse doc;
  const policy::Bundle* bundle = deps_.rule_bundle;
  // A console without a bundle still answers 200 and explains the gap in findings, so clients have
  // to look at completeness and not at the status code.
  if (bundle == nullptr) {
    doc.completeness = "partial";
    doc.findings = {
        "No policy bundle is wired into this console, so the active rules cannot be read here."};
    WriteJSON(w, 200, doc);
    return;
  }
  doc.completeness = "complete";
  // BundleHash is expected without a prefix, because "sha256:" is added here. The compile time is
  // converted to UTC and cut to whole seconds, so 10:00:05.9 is shown as 10:00:05.
  doc.bundle =
      BundleView{.id = bundle->BundleID(),
                 .version = bundle->Version(),
                 .hash = "sha256:" + bundle->BundleHash(),
                 .compiled_at = bundle->CompiledAt().UTC().Truncate(base::Duration::kSecond),
                 .evaluation = std::string(kEvaluation),
                 .default_effect = "deny",
                 .default_reason = "no matching rule; failing closed"};
  // Rules keep the order in which the bundle lists them, which matters to a reader because the
  // evaluation text speaks of the first allow rule.
  for (const policy::Rule& rule : bundle->Rules()) doc.rules.push_back(PolicyRuleViewOf(rule));
  WriteJSON(w, 200, doc);
}

void Server::RoutesPolicyAdmin(Mux& mux) {
  mux.Handle("GET /api/policy-admin", Bind(&Server::HandlePolicyAdmin));
  mux.Handle("POST /api/policy-admin/{action}", Bind(&Server::HandlePolicyAdminChange));
}

// Shared gate of both handlers. On false the caller must return at once and write nothing more,
// because the refusal has been dealt with here. On true deps_.policy_admin is not null, which is
// why the handlers use it without a check of their own.
bool Server::PolicyAdminAllowed(ResponseWriter& w, ServerRequest& r) {
  if (deps_.roles == nullptr) {
    Fail(w, r, 503, "Policy administration requires configured operator roles.");
    return false;
  }
  // The role check comes before the test for policy_admin, so an operator who is not an admin is
  // refused without learning whether authoring is configured. It needs the roles, hence the null
  // test above it.
  if (!RequirePermission(w, r, "authoring and staging policy", types::Role::kAdmin, OnlyAdmin)) {
    return false;
  }
  if (deps_.policy_admin == nullptr) {
    Fail(w, r, 503,
         "Policy authoring requires a configured signed policy path, durable administration "
         "directory and signing custody.");
    return false;
  }
  return true;
}

void Server::HandlePolicyAdmin(ResponseWriter& w, ServerRequest& r) {
  if (!PolicyAdminAllowed(w, r)) return;
  const Caller op = Operator(r);
  auto snap = deps_.policy_admin->Read(op.tenant_id, op.actor_id);
  if (!snap) {
    PolicyAdminError(w, r, snap.error());
    return;
  }
  WriteJSON(w, 200, *snap);
}

// Input is checked in full before anything is recorded or changed: form, revision, action, and the
// JSON that the action needs. Then the request is recorded, and only after that does the policy
// Admin run.
void Server::HandlePolicyAdminChange(ResponseWriter& w, ServerRequest& r) {
  if (!PolicyAdminAllowed(w, r)) return;
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The policy form could not be read.");
    return;
  }
  // The revision is required for all four actions, simulation included. It is read before the
  // action is looked at, so an unknown action without a revision gets 400 and not 404.
  const std::optional<uint64_t> revision = ParseFormRevision(r.PostFormValue("revision"));
  if (!revision) {
    Fail(w, r, 400, "A policy draft revision is required.");
    return;
  }
  const Caller op = Operator(r);
  const std::string action = r.PathValue("action");
  const std::string reason = r.PostFormValue("reason");
  std::vector<policy::Rule> rules;
  std::vector<policy::AdminCase> cases;
  // Points only at string literals, so the view stays valid until it is recorded. It is separate
  // from the operator's own reason, which goes to Save, Review and Publish but not to Simulate or
  // into the operator record.
  std::string_view sealed_reason;
  if (action == "draft") {
    if (auto d =
            DecodePolicyField(r.PostFormValue("rules"), rules, base::json::Value::Kind::kArray);
        !d) {
      Fail(w, r, 400, "The draft rules are not valid policy JSON: " + d.error().Message());
      return;
    }
    sealed_reason = "requested revision-checked draft update";
  } else if (action == "simulate") {
    if (auto d =
            DecodePolicyField(r.PostFormValue("cases"), cases, base::json::Value::Kind::kArray);
        !d) {
      Fail(w, r, 400, "Simulation scenarios are not valid JSON: " + d.error().Message());
      return;
    }
    sealed_reason = "requested pure simulation of current draft";
  } else if (action == "review") {
    sealed_reason = "requested review of the simulated draft";
  } else if (action == "publish") {
    sealed_reason = "requested signed staging for controlled restart";
  } else {
    // This return is also what lets the conditional chain below treat everything that is not
    // draft, simulate or review as publish. A new action needs a branch in both places.
    Fail(w, r, 404, "Unknown policy administrative operation.");
    return;
  }
  // Recording comes first, so no change is made when it fails. The operation may still fail
  // afterwards, which is why the fixed reasons say "requested" and not "done".
  if (!RecordOperatorWrite(w, r, types::Role::kAdmin, "policy/admin", action, "policy-draft",
                           sealed_reason)) {
    return;
  }
  policy::Admin& admin = *deps_.policy_admin;
  base::Result<policy::AdminSnapshot> snap =
      action == "draft"      ? admin.Save(op.tenant_id, op.actor_id, *revision, rules, reason)
      : action == "simulate" ? admin.Simulate(op.tenant_id, op.actor_id, *revision, cases)
      : action == "review"   ? admin.Review(op.tenant_id, op.actor_id, *revision, reason)
                           : admin.Publish(r.context, op.tenant_id, op.actor_id, *revision, reason);
  if (!snap) {
    PolicyAdminError(w, r, snap.error());
    return;
  }
  WriteJSON(w, 200, *snap);
}

// Maps the three known policy errors to 409, 400 and 403, for reads as well as changes. Anything
// else becomes 500 and asks the operator to refresh first, since such a failure does not tell
// whether the stored state has changed.
void Server::PolicyAdminError(ResponseWriter& w, ServerRequest& r, const base::Error& err) {
  if (base::Is(err, policy::ErrAdminConflict())) {
    Fail(w, r, 409, err.Message());
  } else if (base::Is(err, policy::ErrAdminInvalid())) {
    Fail(w, r, 400, err.Message());
  } else if (base::Is(err, policy::ErrAdminPermission())) {
    Fail(w, r, 403, err.Message());
  } else {
    Fail(w, r, 500,
         "The policy operation could not be completed; refresh the persisted state before "
         "retrying: " +
             err.Message());
  }
}

}  // namespace tevu::console
