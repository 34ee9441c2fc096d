// The outcome page: one sealed intent of the operator's tenant as it was
// decided and as far as it is known to have happened. Every section says in
// words what is absent instead of inferring it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

std::string KindOf(const types::ActorRef& a) {
  return a.kind == types::ActorKind::kHuman ? "human" : "agent";
}

bool Regulated(std::string_view data_class) {
  return data_class == "pii" || data_class == "phi" || data_class == "financial";
}

Value Step(std::string_view name, base::Time at, bool set, std::string note) {
  return Value::Map({{"Step", name}, {"At", at}, {"Set", set}, {"Note", std::move(note)}});
}

}  // namespace

base::Result<std::vector<views::ReceiptView>> ReceiptsForIntent(const views::Sources& src,
                                                                std::string_view tenant_id,
                                                                std::string_view intent_id) {
  base::Result<std::vector<views::ReceiptView>> all = views::ReceiptViews(src, tenant_id);
  if (!all) return all.error();
  std::vector<views::ReceiptView> out;
  for (views::ReceiptView& v : *all) {
    if (v.intent_id == intent_id) out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.issued_at.After(b.issued_at); });
  return out;
}

base::Result<Value> Server::OutcomeView(const ServerRequest& r, const journal::AuditRecord& rec,
                                        const std::vector<views::ReceiptView>& receipts,
                                        const std::vector<types::Approval>& approvals) {
  const Caller op = Operator(r);
  const std::string& tenant = op.tenant_id;
  const journal::Intent& in = rec.intent;
  const views::Sources src = ViewSources(deps_);
  Value::Members page;
  auto set = [&page](std::string name, Value v) {
    page.emplace_back(std::move(name), std::move(v));
  };
  Chrome chrome{.title = "Outcome " + in.intent_id, .operator_id = op.actor_id, .tenant = tenant};
  set("Chrome", chrome.ToValue());
  set("Now", Now().UTC());
  set("IntentID", in.intent_id);

  // Actor.
  set("ActorID", in.actor_id);
  if (std::optional<types::ActorRef> a = deps_.directory->Actor(tenant, in.actor_id)) {
    set("ActorKind", KindOf(*a));
    set("ActorRole", types::RoleListDisplayText(a->role));
    set("ActorRegistered", true);
    set("ActorNote", "");
  } else {
    set("ActorKind", "");
    set("ActorRole", "");
    set("ActorRegistered", false);
    set("ActorNote",
        "not registered in this tenant now: the sealed record still names this actor, and a "
        "directory may change after a decision is sealed.");
  }
  set("ModelProvider", in.model_provider);
  set("ModelFamily", in.model_family);
  set("ModelModel", in.model);
  set("ModelSource", in.model_source.empty() ? std::string("unknown") : in.model_source);
  const bool model_known = !TrimSpace(in.model_provider).empty() &&
                           !TrimSpace(in.model_family).empty() && !TrimSpace(in.model).empty();
  set("ModelNote", model_known
                       ? "registered: this is the model the actor was registered with when the "
                         "decision was sealed. TEVU never calls a model, so this records the "
                         "registration and not the model that ran."
                       : "no model registered: the sealed record carries no model identity, so "
                         "this decision is attributed to the actor alone.");

  // Work.
  std::string work_title, work_state, work_revision_note, sponsor, work_note;
  uint64_t work_now = 0;
  bool sponsor_reach = false;
  if (in.work_id.empty()) {
    work_note = "no work: this record was not governed by a unit of work.";
  } else {
    base::Result<types::Work> item = deps_.work->Get(tenant, in.work_id);
    if (!item) {
      if (!base::Is(item.error(), work::ErrNotFound())) return item.error();
      work_note =
          "no work record: this tenant's work store holds no work with this id, so no manager is "
          "shown.";
    } else {
      work_title = item->title;
      work_state = types::String(item->state);
      work_now = item->revision;
      sponsor = item->sponsor;
      sponsor_reach = !sponsor.empty() && deps_.directory->Actor(tenant, sponsor).has_value();
      if (item->revision != in.work_revision) {
        work_revision_note = Sprintf(
            "the work has since moved to revision %d; the revision above is the one this "
            "decision was taken against",
            item->revision);
      }
    }
  }
  set("WorkID", in.work_id);
  set("WorkTitle", work_title);
  set("WorkState", work_state);
  set("WorkRevision", static_cast<int64_t>(in.work_revision));
  set("WorkNowRevision", static_cast<int64_t>(work_now));
  set("WorkRevisionNote", work_revision_note);
  set("Sponsor", sponsor);
  set("SponsorReach", sponsor_reach);
  set("WorkNote", work_note);

  // Approvers.
  Value::List approvers;
  for (const types::Approval& a : approvals) {
    Value::Members m = {{"ApprovalID", a.approval_id},     {"Approver", a.approver},
                        {"State", types::String(a.state)}, {"Reason", a.reason},
                        {"RaisedAt", a.created_at},        {"DecidedAt", a.decided_at}};
    const bool decided = !a.decided_at.IsZero();
    m.emplace_back("When", decided ? a.decided_at : a.created_at);
    m.emplace_back("WhenNote", decided ? "decided" : "raised, not decided");
    std::optional<types::ActorRef> who =
        a.approver.empty() ? std::nullopt : deps_.directory->Actor(tenant, a.approver);
    m.emplace_back("Kind", who ? KindOf(*who) : std::string());
    m.emplace_back("Role", who ? types::RoleListDisplayText(who->role) : std::string());
    if (!a.approver.empty()) {
      const std::string authority = types::String(a.approver_authority);
      std::string model;
      if (!a.approver_model_provider.empty() || !a.approver_model_family.empty() ||
          !a.approver_model.empty()) {
        model = a.approver_model_provider + "/" + a.approver_model_family + "/" + a.approver_model;
      }
      m.emplace_back("RecordedKind", types::String(a.approver_kind));
      m.emplace_back("Authority", authority);
      m.emplace_back("AuthorityTone", authority == "granted" ? "ok" : "warn");
      m.emplace_back("Model", model);
      m.emplace_back("Sponsor", a.approver_sponsor);
    }
    approvers.push_back(Value::Map(std::move(m)));
  }
  set("Approvers", Value::ListOf(std::move(approvers)));
  set("ApproverNote", approvals.empty()
                          ? "no approvers: no approval was raised for this intent. An action that "
                            "needed no approval gate, or one that was refused before a gate, "
                            "looks like this."
                          : "");

  // Policy.
  std::string policy_id, action = in.action;
  auto governing = std::find_if(approvals.begin(), approvals.end(), [&](const types::Approval& a) {
    return a.approval_id == in.approval_id;
  });
  if (governing != approvals.end()) {
    policy_id = governing->approval_policy_id;
    action = governing->action;
  }
  if (policy_id.empty() && !approvals.empty()) {
    policy_id = approvals.front().approval_policy_id;
    if (action.empty()) action = approvals.front().action;
  }
  if (!approvals.empty() || !in.approval_id.empty()) {
    const views::QuorumView q = views::QuorumFor(src, tenant, in.intent_id, policy_id, action);
    set("PolicyLabel", q.policy_label);
    set("PolicyDetail", q.policy_detail);
    set("PolicyAuthority", q.policy_authority);
    set("Quorum", q.quorum);
    set("QuorumState", q.satisfied ? "met" : "not met");
    set("QuorumTone", q.satisfied ? "ok" : "warn");
    set("QuorumNote", q.note);
  } else {
    for (const char* k : {"PolicyLabel", "PolicyDetail", "PolicyAuthority", "Quorum", "QuorumState",
                          "QuorumTone", "QuorumNote"}) {
      set(k, "");
    }
  }

  // Verb.
  if (in.action.empty()) {
    set("Verb", "");
    set("VerbNote",
        "no action recorded: this record was sealed without one, so the console does not infer "
        "an action from the capability registration.");
  } else if (std::optional<types::Action> act = types::ParseAction(in.action)) {
    set("Verb", types::String(*act));
    set("VerbNote",
        Sprintf("minimum tier for this action: %s; irreversible: %s",
                types::String(types::MinTier(*act)), types::Irreversible(*act) ? "true" : "false"));
  } else {
    set("Verb", "unrecognised");
    set("VerbNote",
        "the recorded action is not in the action vocabulary, so it is not echoed and no minimum "
        "tier is claimed for it.");
  }

  // Capability: the sealed text split at its last "@".
  std::string cap_version, cap_note;
  if (in.capability.empty()) {
    cap_note = "no capability recorded: this record names none.";
  } else if (deps_.capabilities == nullptr) {
    cap_note =
        "no capability registry is wired to this console, so no version can be resolved. The "
        "sealed intent does not carry a capability version.";
  } else {
    auto [id, pin] = views::SplitCapabilityPin(in.capability);
    std::optional<types::Capability> found =
        pin.empty() ? deps_.capabilities->Latest(id) : deps_.capabilities->Get(id, pin);
    if (found) {
      cap_version = found->version;
      cap_note =
          "the sealed intent does not carry the capability version; this is the registry's "
          "version for the capability now, and it may have changed since the decision.";
    } else {
      cap_note =
          "no active version of this capability is registered now. The sealed intent does not "
          "carry a capability version.";
    }
  }
  set("Capability", in.capability);
  set("CapabilityVersion", cap_version);
  set("CapabilityNote", cap_note);

  // Resource.
  std::string res_kind, res_locator, res_class, res_owner, res_note;
  if (!in.resource_id.empty() && deps_.resources != nullptr) {
    if (std::optional<types::Resource> res = deps_.resources->Get(tenant, in.resource_id)) {
      res_kind = types::String(res->kind);
      res_locator = res->locator;
      res_class = types::String(res->data_class);
      res_owner = res->owner;
    } else {
      res_note =
          "unresolved: no resource with this id is registered in this tenant now. The "
          "registration is editable and the sealed record is not, so the record remains what the "
          "decision was taken against.";
    }
  } else if (!in.resource_id.empty()) {
    res_note =
        "the resource inventory is not wired to this console, so this id is shown as recorded and "
        "unresolved.";
  } else {
    res_note =
        "no resource recorded: this record names none, so the console cannot say what it "
        "touched.";
    if (Regulated(in.data_class)) {
      res_note +=
          " The record names a regulated data class with no resource; ADR-008 refuses that at "
          "registration, so this record predates the rule or was written outside the decision "
          "path.";
    }
  }
  set("ResourceID", in.resource_id);
  set("ResourceKind", res_kind);
  set("ResourceLocator", res_locator);
  set("ResourceDataClass", res_class);
  set("ResourceOwner", res_owner);
  set("ResourceNote", res_note);

  // Data class, compared exactly.
  if (in.data_class.empty()) {
    set("DataClass", "");
    set("DataClassNote",
        "no data class recorded: the class was not sealed on this intent, so the console does not "
        "infer one from the resource registration.");
  } else if (views::DataClassText(in.data_class).second) {
    set("DataClass", in.data_class);
    set("DataClassNote", "");
  } else {
    set("DataClass", "unrecognised");
    set("DataClassNote",
        "the recorded value is not in the data-class vocabulary, so it is not echoed.");
  }

  // Decision.
  set("DecisionLabel", rec.decision.allowed ? "allowed" : "rejected");
  set("DecisionTone", rec.decision.allowed ? "ok" : "bad");
  set("DecisionReason", rec.decision.reason);
  set("RequiresApproval", rec.decision.requires_approval);
  set("RequiresDualControl", rec.decision.requires_dual_control);
  set("RequiresStepUp", rec.decision.requires_step_up);

  // Custody and effect, from the newest receipt.
  Value::List timeline;
  timeline.push_back(Step("Requested", in.requested_at, !in.requested_at.IsZero(), ""));
  timeline.push_back(
      Step("Sealed", rec.sealed_at, !rec.sealed_at.IsZero(), "record hash " + rec.record_hash));
  if (receipts.empty()) {
    set("CustodyLabel", "custody not recorded");
    set("CustodyTone", "warn");
    set("CustodyNote",
        "no receipt covers this intent, so no custody model is recorded. The console labels it "
        "inventory and claims no enforcement.");
    set("Enforcement", PageValue(views::EnforcementLabelFor(views::kCustodyUnrecorded, false)));
    set("EffectID", "");
    set("Effect", "");
    set("EffectClass", "");
    set("RailConfirmed", false);
    set("EffectNote",
        "no rail effect: no effect was recorded against this intent. A denial, or an "
        "authorisation that was never executed, looks like this.");
    set("ReceiptNote",
        "no receipt: no receipt in this tenant names this intent, so the console cannot say "
        "whether an effect happened.");
    timeline.push_back(Step("Effect confirmed", base::Time(), false,
                            "not confirmed: no receipt covers this intent."));
  } else {
    const views::ReceiptView& newest = receipts.front();
    set("CustodyLabel", newest.custody.label);
    set("CustodyTone", newest.custody_tone);
    set("CustodyNote", "the custody model recorded on the newest receipt for this intent.");
    set("Enforcement", PageValue(newest.enforcement));
    set("EffectID", newest.effect_id);
    set("Effect", newest.effect);
    set("EffectClass", newest.class_name);
    set("RailConfirmed", newest.rail_confirmed);
    std::string effect_note;
    if (newest.effect_id.empty()) {
      effect_note =
          "no rail effect: the newest receipt records no effect id. An authorisation that was "
          "never executed looks like this.";
    } else if (!newest.rail_confirmed) {
      effect_note =
          "the rail has not acknowledged this effect, so TEVU does not claim it happened.";
    }
    set("EffectNote", effect_note);
    set("ReceiptNote",
        receipts.size() > 1
            ? Sprintf("%d receipts cover this intent; the newest is summarised here and every one "
                      "is listed below.",
                      receipts.size())
            : std::string());
    if (!newest.confirmed_at.IsZero()) {
      timeline.push_back(Step("Effect confirmed", newest.confirmed_at, true, ""));
    } else {
      std::string note =
          "not confirmed: no receipt records the rail acknowledging an effect for this intent";
      note += newest.issued_at.IsZero() ? "."
                                        : "; the newest receipt was issued at " +
                                              newest.issued_at.UTC().Format(base::kRFC3339) + ".";
      timeline.push_back(Step("Effect confirmed", newest.issued_at, false, std::move(note)));
    }
  }

  // Links.
  set("CorrelationID", in.correlation_id);
  set("CorrelationNote",
      in.correlation_id.empty()
          ? "no correlation: this action was not grouped with others into a task."
          : "");
  std::string parent_note;
  bool parent_linked = false;
  if (in.parent_intent_id.empty()) {
    parent_note = "no parent: this action was not delegated within a traced chain.";
  } else {
    auto [parent, found] = deps_.journal->ByIntent(in.parent_intent_id);
    if (found && parent.intent.tenant_id == tenant) {
      parent_linked = true;
      parent_note = "the parent record is sealed in this tenant and can be opened.";
    } else {
      parent_note =
          "the parent record is not held by this tenant's journal, so the link cannot be "
          "followed; the id is shown as recorded.";
    }
  }
  set("ParentIntentID", in.parent_intent_id);
  set("ParentNote", parent_note);
  set("ParentLinked", parent_linked);
  set("ContractID", in.contract_id);
  set("ContractNote", in.contract_id.empty()
                          ? "no contract: no delegation contract carried authority for this action."
                          : "");
  set("Timeline", Value::ListOf(std::move(timeline)));

  set("RecordHash", rec.record_hash);
  set("IntentHash", rec.intent_hash);
  set("DecisionHash", rec.decision_hash);
  set("PolicyBundleID", rec.policy_bundle_id);
  set("EngineVersion", rec.engine_version);
  set("SealedAt", rec.sealed_at);
  set("Sequence", static_cast<int64_t>(in.sequence));
  set("Receipts", PageValues(receipts));
  return Value::Map(std::move(page));
}

void Server::HandleOutcome(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("intentID");
  auto [rec, found] = deps_.journal->ByIntent(id);
  // Another tenant's record is answered exactly like a missing one.
  if (!found || rec.intent.tenant_id != op.tenant_id) {
    return NotFound(w, r, "No sealed record with intent id " + id + " exists in this tenant.");
  }
  base::Result<std::vector<views::ReceiptView>> receipts =
      ReceiptsForIntent(ViewSources(deps_), op.tenant_id, id);
  if (!receipts) {
    return ServerError(w, r, "The receipts for this intent could not be read", receipts.error());
  }
  base::Result<std::vector<types::Approval>> approvals =
      deps_.approvals->ForIntent(op.tenant_id, id);
  if (!approvals) {
    return ServerError(w, r, "The approvals for this intent could not be read", approvals.error());
  }
  base::Result<Value> page = OutcomeView(r, rec, *receipts, *approvals);
  if (!page) {
    return ServerError(w, r, "The work this record was taken against could not be read",
                       page.error());
  }
  Render(w, r, 200, "outcome", *page);
}

}  // namespace tevu::console
