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

// Every kind other than human reads as "agent", so a kind added later would too until it gets its
// own case here.
std::string KindOf(const types::ActorRef& a) {
  return a.kind == types::ActorKind::kHuman ? "human" : "agent";
}

// An exact comparison with lower-case names: "pii" matches and "PII" does not. It decides only
// whether the missing-resource note gets its extra sentence.
bool Regulated(std::string_view data_class) {
  return data_class == "pii" || data_class == "phi" || data_class == "financial";
}

// Whether the step happened is passed apart from its time, since a step may carry a time without
// having happened: an unconfirmed effect shows when its receipt was issued.
Value Step(std::string_view name, base::Time at, bool set, std::string note) {
  return Value::Map({{"Step", name}, {"At", at}, {"Set", set}, {"Note", std::move(note)}});
}

}  // namespace

base::Result<std::vector<views::ReceiptView>> ReceiptsForIntent(const views::Sources& src,
                                                                std::string_view tenant_id,
                                                                std::string_view intent_id) {
  // Reads the receipts of the whole tenant and filters them here, so the cost grows with the
  // tenant's receipts and not with those of the intent.
  base::Result<std::vector<views::ReceiptView>> all = views::ReceiptViews(src, tenant_id);
  // A failed read stays an error, so that it cannot be mistaken for an empty list, which the page
  // words as "no receipt".
  if (!all) return all.error();
  std::vector<views::ReceiptView> out;
  for (views::ReceiptView& v : *all) {
    if (v.intent_id == intent_id) out.push_back(std::move(v));
  }
  // The sort has to be stable: receipts of one instant keep the order in which they were read. For
  // r1 at 10:00, r2 at 10:05 and r3 at 10:00 the result is r2, r1, r3. SetCustodyAndEffect relies
  // on the first one being the newest.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.issued_at.After(b.issued_at); });
  return out;
}

namespace {

// The page's members, in the order the sections set them.
class Page {
 public:
  // Appends without looking for an earlier member of that name, so each name should be set once on
  // any path through the sections.
  void Set(std::string name, Value v) { members_.emplace_back(std::move(name), std::move(v)); }
  // Moves the members out and leaves the page without them, so it is called once, after the last
  // section.
  Value::Members Take() { return std::move(members_); }

 private:
  Value::Members members_;
};

// Who acted, as the directory knows them now, and the model the record names.
void SetActor(const Deps& deps, std::string_view tenant, const journal::Intent& in, Page& page) {
  page.Set("ActorID", in.actor_id);
  // Both branches set the same four names, so a page has them whether or not the actor is still
  // registered. The lookup is by the operator's tenant, and an actor held only by another tenant
  // reads as not registered.
  if (std::optional<types::ActorRef> a = deps.directory->Actor(tenant, in.actor_id)) {
    page.Set("ActorKind", KindOf(*a));
    page.Set("ActorRole", types::RoleListDisplayText(a->role));
    page.Set("ActorRegistered", true);
    page.Set("ActorNote", "");
  } else {
    page.Set("ActorKind", "");
    page.Set("ActorRole", "");
    page.Set("ActorRegistered", false);
    page.Set("ActorNote",
             "not registered in this tenant now: the sealed record still names this actor, and a "
             "directory may change after a decision is sealed.");
  }
  // The model comes from the sealed intent and not from the directory, so a later change of the
  // registration does not alter it.
  page.Set("ModelProvider", in.model_provider);
  page.Set("ModelFamily", in.model_family);
  page.Set("ModelModel", in.model);
  page.Set("ModelSource", in.model_source.empty() ? std::string("unknown") : in.model_source.str());
  // All three parts must hold more than spaces. A provider and a family with the model " " count
  // as no model registered, though the parts are still shown as recorded.
  const bool model_known = !TrimSpace(in.model_provider).empty() &&
                           !TrimSpace(in.model_family).empty() && !TrimSpace(in.model).empty();
  page.Set("ModelNote",
           model_known ? "registered: this is the model the actor was registered with when the "
                         "decision was sealed. TEVU never calls a model, so this records the "
                         "registration and not the model that ran."
                       : "no model registered: the sealed record carries no model identity, so "
                         "this decision is attributed to the actor alone.");
}

// The unit of work the decision was taken against; fails when the work store
// cannot be read.
base::Result<void> SetWork(const Deps& deps, std::string_view tenant, const journal::Intent& in,
                           Page& page) {
  // These start empty so that the common block at the end can set every name, whether there is no
  // work id, no such work or a work item that was found.
  std::string work_title, work_state, work_revision_note, sponsor, work_note;
  uint64_t work_now = 0;
  bool sponsor_reach = false;
  if (in.work_id.empty()) {
    work_note = "no work: this record was not governed by a unit of work.";
  } else {
    base::Result<types::Work> item = deps.work->Get(tenant, in.work_id);
    if (!item) {
      // Only "not found" is turned into a note. Any other error ends the whole page, because a
      // store that cannot be read says nothing about whether the work exists.
      if (!base::Is(item.error(), work::ErrNotFound())) return item.error();
      work_note =
          "no work record: this tenant's work store holds no work with this id, so no manager is "
          "shown.";
    } else {
      work_title = item->title;
      work_state = types::String(item->state);
      work_now = item->revision;
      sponsor = item->sponsor;
      // True only when the work names a sponsor and the directory holds that actor now. The
      // sponsor's id is shown either way.
      sponsor_reach = !sponsor.empty() && deps.directory->Actor(tenant, sponsor).has_value();
      // Any difference counts. A record sealed at revision 3 whose work is now at 5 shows both
      // numbers and the note naming revision 5; equal revisions leave the note empty.
      if (item->revision != in.work_revision) {
        work_revision_note = Sprintf(
            "the work has since moved to revision %d; the revision above is the one this "
            "decision was taken against",
            item->revision);
      }
    }
  }
  page.Set("WorkID", in.work_id);
  page.Set("WorkTitle", work_title);
  page.Set("WorkState", work_state);
  page.Set("WorkRevision", static_cast<int64_t>(in.work_revision));
  // Stays 0 when no work item was found, so the notes and not this number tell whether there is
  // one.
  page.Set("WorkNowRevision", static_cast<int64_t>(work_now));
  page.Set("WorkRevisionNote", work_revision_note);
  page.Set("Sponsor", sponsor);
  page.Set("SponsorReach", sponsor_reach);
  page.Set("WorkNote", work_note);
  return base::Ok();
}

// Puts two views of the approver side by side: kind and role as the directory gives them now, and
// kind, authority, model and sponsor as recorded on the approval itself.
Value ApproverValue(const Deps& deps, std::string_view tenant, const types::Approval& a) {
  Value::Members m = {{"ApprovalID", a.approval_id},     {"Approver", a.approver},
                      {"State", types::String(a.state)}, {"Reason", a.reason},
                      {"RaisedAt", a.created_at},        {"DecidedAt", a.decided_at}};
  // A zero decision time means undecided. "When" then falls back to the time the approval was
  // raised, and "WhenNote" says which of the two it is.
  const bool decided = !a.decided_at.IsZero();
  m.emplace_back("When", decided ? a.decided_at : a.created_at);
  m.emplace_back("WhenNote", decided ? "decided" : "raised, not decided");
  // Without an approver there is no lookup, and an approver the directory no longer holds gets an
  // empty kind and role rather than a guess.
  std::optional<types::ActorRef> who =
      a.approver.empty() ? std::nullopt : deps.directory->Actor(tenant, a.approver);
  m.emplace_back("Kind", who ? KindOf(*who) : std::string());
  m.emplace_back("Role", who ? types::RoleListDisplayText(who->role) : std::string());
  // These five members are added only when an approver is named, so a pending approval without one
  // lacks them altogether instead of holding empty text.
  if (!a.approver.empty()) {
    const std::string authority = types::String(a.approver_authority);
    std::string model;
    // One recorded part is enough to show the model, and missing parts stay visible as gaps: a
    // family "f" alone gives "/f/".
    if (!a.approver_model_provider.empty() || !a.approver_model_family.empty() ||
        !a.approver_model.empty()) {
      model = a.approver_model_provider + "/" + a.approver_model_family + "/" + a.approver_model;
    }
    m.emplace_back("RecordedKind", types::String(a.approver_kind));
    m.emplace_back("Authority", authority);
    // Any authority other than exactly "granted" is shown as a warning, an unrecorded one
    // included.
    m.emplace_back("AuthorityTone", authority == "granted" ? "ok" : "warn");
    m.emplace_back("Model", model);
    m.emplace_back("Sponsor", a.approver_sponsor);
  }
  return Value::Map(std::move(m));
}

void SetApprovers(const Deps& deps, std::string_view tenant,
                  const std::vector<types::Approval>& approvals, Page& page) {
  Value::List approvers;
  // Approvals keep the order in which the caller passed them.
  for (const types::Approval& a : approvals) approvers.push_back(ApproverValue(deps, tenant, a));
  page.Set("Approvers", Value::ListOf(std::move(approvers)));
  page.Set("ApproverNote",
           approvals.empty()
               ? "no approvers: no approval was raised for this intent. An action that "
                 "needed no approval gate, or one that was refused before a gate, "
                 "looks like this."
               : "");
}

// The approval policy and its quorum: the governing approval's policy and
// action, else the first approval's.
void SetPolicy(const views::Sources& src, std::string_view tenant, const journal::Intent& in,
               const std::vector<types::Approval>& approvals, Page& page) {
  // Starts from the intent's own action, which stands unless an approval replaces it below.
  std::string policy_id, action = in.action.str();
  // With the approvals a1 and a2 and an intent that names a2, the policy and the action of a2 are
  // used although a1 comes first.
  auto governing = std::find_if(approvals.begin(), approvals.end(), [&](const types::Approval& a) {
    return a.approval_id == in.approval_id;
  });
  if (governing != approvals.end()) {
    policy_id = governing->approval_policy_id;
    action = governing->action;
  }
  // Reached when no approval matches the intent's approval id, or when the matching one names no
  // policy. The first approval then lends its policy, but its action only if none is known yet, so
  // the action from the intent or the governing approval is kept.
  if (policy_id.empty() && !approvals.empty()) {
    policy_id = approvals.front().approval_policy_id;
    if (action.empty()) action = approvals.front().action;
  }
  // Without approvals and without an approval id no gate was involved, so the seven names are set
  // empty instead of reporting an unmet quorum. An intent that names an approval while none is
  // listed still goes on to the quorum check, with an empty policy id.
  if (approvals.empty() && in.approval_id.empty()) {
    for (const char* k : {"PolicyLabel", "PolicyDetail", "PolicyAuthority", "Quorum", "QuorumState",
                          "QuorumTone", "QuorumNote"}) {
      page.Set(k, "");
    }
    return;
  }
  // The quorum is worked out for this one intent. "met" and the tone "ok" both follow from the
  // same flag, so the two cannot disagree.
  const views::QuorumView q = views::QuorumFor(src, tenant, in.intent_id, policy_id, action);
  page.Set("PolicyLabel", q.policy_label);
  page.Set("PolicyDetail", q.policy_detail);
  page.Set("PolicyAuthority", q.policy_authority);
  page.Set("Quorum", q.quorum);
  page.Set("QuorumState", q.satisfied ? "met" : "not met");
  page.Set("QuorumTone", q.satisfied ? "ok" : "warn");
  page.Set("QuorumNote", q.note);
}

void SetVerb(const journal::Intent& in, Page& page) {
  // Three cases are kept apart: no action sealed, an action in the vocabulary, and a text outside
  // it. Only the second one claims a minimum tier.
  if (in.action.empty()) {
    page.Set("Verb", "");
    page.Set("VerbNote",
             "no action recorded: this record was sealed without one, so the console does not "
             "infer an action from the capability registration.");
  } else if (std::optional<types::Action> act = types::ParseAction(in.action)) {
    // Prints the parsed action, not the sealed text, so what reaches the page is always a word of
    // the vocabulary.
    page.Set("Verb", types::String(*act));
    page.Set("VerbNote", Sprintf("minimum tier for this action: %s; irreversible: %s",
                                 types::String(types::MinTier(*act)),
                                 types::Irreversible(*act) ? "true" : "false"));
  } else {
    page.Set("Verb", "unrecognised");
    page.Set("VerbNote",
             "the recorded action is not in the action vocabulary, so it is not echoed and no "
             "minimum tier is claimed for it.");
  }
}

// The capability: the sealed text split at its last "@", resolved in the
// registry as it is now.
void SetCapability(const Deps& deps, const journal::Intent& in, Page& page) {
  // The version stays empty unless the registry resolves one; the capability text itself is shown
  // as sealed in every case.
  std::string cap_version, cap_note;
  if (in.capability.empty()) {
    cap_note = "no capability recorded: this record names none.";
  } else if (deps.capabilities == nullptr) {
    // The registry is optional, so a missing one is explained separately from a capability that
    // the registry does not hold.
    cap_note =
        "no capability registry is wired to this console, so no version can be resolved. The "
        "sealed intent does not carry a capability version.";
  } else {
    auto [id, pin] = views::SplitCapabilityPin(in.capability);
    // A text such as "files.read@2" asks for exactly version 2, while "files.read" takes the
    // latest. A pin that cannot be found is not replaced by the latest version.
    std::optional<types::Capability> found =
        pin.empty() ? deps.capabilities->Latest(id) : deps.capabilities->Get(id, pin);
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
  page.Set("Capability", in.capability);
  page.Set("CapabilityVersion", cap_version);
  page.Set("CapabilityNote", cap_note);
}

void SetResource(const Deps& deps, std::string_view tenant, const journal::Intent& in, Page& page) {
  std::string res_kind, res_locator, res_class, res_owner, res_note;
  // The branches separate an id that can be looked up, an id with no inventory wired, and no id at
  // all. In the first two the recorded id is still shown, so an unresolved resource does not look
  // like an unnamed one.
  if (!in.resource_id.empty() && deps.resources != nullptr) {
    // Looked up within the operator's tenant, so a resource registered only elsewhere reads as
    // unresolved.
    if (std::optional<types::Resource> res = deps.resources->Get(tenant, in.resource_id)) {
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
    // Added to the note above, not in place of it, and only when the sealed data class is one of
    // the three that Regulated names.
    if (Regulated(in.data_class)) {
      res_note +=
          " The record names a regulated data class with no resource; ADR-008 refuses that at "
          "registration, so this record predates the rule or was written outside the decision "
          "path.";
    }
  }
  page.Set("ResourceID", in.resource_id);
  page.Set("ResourceKind", res_kind);
  page.Set("ResourceLocator", res_locator);
  // The class of the resource as registered now. The class sealed on the intent is set separately
  // by SetDataClass, and the two may differ.
  page.Set("ResourceDataClass", res_class);
  page.Set("ResourceOwner", res_owner);
  page.Set("ResourceNote", res_note);
}

// The data class, compared exactly with the vocabulary.
void SetDataClass(const journal::Intent& in, Page& page) {
  // The sealed text reaches the page only when the vocabulary holds it. An unknown value becomes
  // the fixed word "unrecognised", and an empty one is explained instead of being filled in from
  // the resource.
  if (in.data_class.empty()) {
    page.Set("DataClass", "");
    page.Set("DataClassNote",
             "no data class recorded: the class was not sealed on this intent, so the console "
             "does not infer one from the resource registration.");
  } else if (views::DataClassText(in.data_class).second) {
    page.Set("DataClass", in.data_class);
    page.Set("DataClassNote", "");
  } else {
    page.Set("DataClass", "unrecognised");
    page.Set("DataClassNote",
             "the recorded value is not in the data-class vocabulary, so it is not echoed.");
  }
}

void SetDecision(const journal::AuditRecord& rec, Page& page) {
  // Everything here is read from the sealed record, with no lookup, so later changes to policies
  // or roles do not show. The three requirement flags are shown for rejected decisions too.
  page.Set("DecisionLabel", rec.decision.allowed ? "allowed" : "rejected");
  page.Set("DecisionTone", rec.decision.allowed ? "ok" : "bad");
  page.Set("DecisionReason", rec.decision.reason);
  page.Set("RequiresApproval", rec.decision.requires_approval);
  page.Set("RequiresDualControl", rec.decision.requires_dual_control);
  page.Set("RequiresStepUp", rec.decision.requires_step_up);
}

// Custody and effect, from the newest receipt; returns the timeline, from
// the request to the confirmed effect.
Value::List SetCustodyAndEffect(const journal::AuditRecord& rec,
                                const std::vector<views::ReceiptView>& receipts, Page& page) {
  const journal::Intent& in = rec.intent;
  // Both paths below return exactly three steps, in the order requested, sealed, effect confirmed;
  // a step that did not happen is kept and marked as not set.
  Value::List timeline;
  timeline.push_back(Step("Requested", in.requested_at, !in.requested_at.IsZero(), ""));
  timeline.push_back(
      Step("Sealed", rec.sealed_at, !rec.sealed_at.IsZero(), "record hash " + rec.record_hash));
  // Without a receipt, every name the other path sets is still set, with empty or false values. A
  // name added to one path must be added to the other.
  if (receipts.empty()) {
    page.Set("CustodyLabel", "custody not recorded");
    page.Set("CustodyTone", "warn");
    page.Set("CustodyNote",
             "no receipt covers this intent, so no custody model is recorded. The console labels "
             "it inventory and claims no enforcement.");
    page.Set("Enforcement",
             PageValue(views::EnforcementLabelFor(views::kCustodyUnrecorded, false)));
    page.Set("EffectID", "");
    page.Set("Effect", "");
    page.Set("EffectClass", "");
    page.Set("RailConfirmed", false);
    page.Set("EffectNote",
             "no rail effect: no effect was recorded against this intent. A denial, or an "
             "authorisation that was never executed, looks like this.");
    page.Set("ReceiptNote",
             "no receipt: no receipt in this tenant names this intent, so the console cannot say "
             "whether an effect happened.");
    timeline.push_back(Step("Effect confirmed", base::Time(), false,
                            "not confirmed: no receipt covers this intent."));
    return timeline;
  }
  // Relies on the caller passing the receipts newest first, as ReceiptsForIntent returns them; in
  // another order an older receipt would be summarised as the newest.
  const views::ReceiptView& newest = receipts.front();
  page.Set("CustodyLabel", newest.custody.label);
  page.Set("CustodyTone", newest.custody_tone);
  page.Set("CustodyNote", "the custody model recorded on the newest receipt for this intent.");
  page.Set("Enforcement", PageValue(newest.enforcement));
  page.Set("EffectID", newest.effect_id);
  page.Set("Effect", newest.effect);
  page.Set("EffectClass", newest.class_name);
  page.Set("RailConfirmed", newest.rail_confirmed);
  // Stays empty only when the newest receipt has an effect id and the rail has confirmed it. An id
  // without confirmation is shown together with a note that no claim is made.
  std::string effect_note;
  if (newest.effect_id.empty()) {
    effect_note =
        "no rail effect: the newest receipt records no effect id. An authorisation that was "
        "never executed looks like this.";
  } else if (!newest.rail_confirmed) {
    effect_note = "the rail has not acknowledged this effect, so TEVU does not claim it happened.";
  }
  page.Set("EffectNote", effect_note);
  // A single receipt needs no note. With 3 receipts the text begins "3 receipts cover this
  // intent".
  page.Set("ReceiptNote",
           receipts.size() > 1
               ? Sprintf("%d receipts cover this intent; the newest is summarised here and every "
                         "one is listed below.",
                         receipts.size())
               : std::string());
  if (!newest.confirmed_at.IsZero()) {
    timeline.push_back(Step("Effect confirmed", newest.confirmed_at, true, ""));
  } else {
    std::string note =
        "not confirmed: no receipt records the rail acknowledging an effect for this intent";
    // A receipt without an issue time ends the sentence here, so that a zero time is not printed
    // as a date.
    note += newest.issued_at.IsZero() ? "."
                                      : "; the newest receipt was issued at " +
                                            newest.issued_at.UTC().Format(base::kRFC3339) + ".";
    // The issue time is passed although the step is not set, so the timeline can place the receipt
    // without showing the effect as confirmed.
    timeline.push_back(Step("Effect confirmed", newest.issued_at, false, std::move(note)));
  }
  return timeline;
}

// The links to the task, the parent intent and the delegation contract.
void SetLinks(const Deps& deps, std::string_view tenant, const journal::Intent& in, Page& page) {
  page.Set("CorrelationID", in.correlation_id);
  page.Set("CorrelationNote",
           in.correlation_id.empty()
               ? "no correlation: this action was not grouped with others into a task."
               : "");
  // The parent's id is set below in every case; only the flag says whether it may be opened as a
  // link.
  std::string parent_note;
  bool parent_linked = false;
  if (in.parent_intent_id.empty()) {
    parent_note = "no parent: this action was not delegated within a traced chain.";
  } else {
    auto [parent, found] = deps.journal->ByIntent(in.parent_intent_id);
    // ByIntent takes no tenant, so the tenant is compared here. A parent sealed in another tenant
    // gets the same note as one that does not exist, so the page does not reveal that the other
    // tenant holds it.
    if (found && parent.intent.tenant_id == tenant) {
      parent_linked = true;
      parent_note = "the parent record is sealed in this tenant and can be opened.";
    } else {
      parent_note =
          "the parent record is not held by this tenant's journal, so the link cannot be "
          "followed; the id is shown as recorded.";
    }
  }
  page.Set("ParentIntentID", in.parent_intent_id);
  page.Set("ParentNote", parent_note);
  page.Set("ParentLinked", parent_linked);
  page.Set("ContractID", in.contract_id);
  page.Set("ContractNote",
           in.contract_id.empty()
               ? "no contract: no delegation contract carried authority for this action."
               : "");
}

}  // namespace

base::Result<Value> Server::OutcomeView(const ServerRequest& r, const journal::AuditRecord& rec,
                                        const std::vector<views::ReceiptView>& receipts,
                                        const std::vector<types::Approval>& approvals) {
  const Caller op = Operator(r);
  // A reference into op, which therefore has to stay alive for the whole function.
  const std::string& tenant = op.tenant_id;
  // The record is not checked against the operator's tenant again; HandleOutcome has done so
  // before the call, and any new caller must do the same.
  const journal::Intent& in = rec.intent;
  Page page;
  Chrome chrome{.title = "Outcome " + in.intent_id, .operator_id = op.actor_id, .tenant = tenant};
  page.Set("Chrome", chrome.ToValue());
  page.Set("Now", Now().UTC());
  page.Set("IntentID", in.intent_id);
  SetActor(deps_, tenant, in, page);
  // The only section that can fail. Its error is returned before the rest is built, and the
  // members set so far are dropped.
  if (base::Result<void> work = SetWork(deps_, tenant, in, page); !work) return work.error();
  SetApprovers(deps_, tenant, approvals, page);
  SetPolicy(ViewSources(deps_), tenant, in, approvals, page);
  SetVerb(in, page);
  SetCapability(deps_, in, page);
  SetResource(deps_, tenant, in, page);
  SetDataClass(in, page);
  SetDecision(rec, page);
  // The steps are kept aside and set after the links, so the timeline follows them in the page's
  // members.
  Value::List timeline = SetCustodyAndEffect(rec, receipts, page);
  SetLinks(deps_, tenant, in, page);
  page.Set("Timeline", Value::ListOf(std::move(timeline)));

  page.Set("RecordHash", rec.record_hash);
  page.Set("IntentHash", rec.intent_hash);
  page.Set("DecisionHash", rec.decision_hash);
  page.Set("PolicyBundleID", rec.policy_bundle_id);
  page.Set("EngineVersion", rec.engine_version);
  page.Set("SealedAt", rec.sealed_at);
  page.Set("Sequence", static_cast<int64_t>(in.sequence));
  // All receipts are listed, including the newest one that the custody section has already
  // summarised.
  page.Set("Receipts", PageValues(receipts));
  return Value::Map(page.Take());
}

void Server::HandleOutcome(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("intentID");
  // The record is looked up by id alone, and its tenant is compared before any receipt, approval
  // or work is read for it.
  auto [rec, found] = deps_.journal->ByIntent(id);
  // Another tenant's record is answered exactly like a missing one.
  if (!found || rec.intent.tenant_id != op.tenant_id) {
    return NotFound(w, r, "No sealed record with intent id " + id + " exists in this tenant.");
  }
  base::Result<std::vector<views::ReceiptView>> receipts =
      ReceiptsForIntent(ViewSources(deps_), op.tenant_id, id);
  // Each read that fails gets its own server error. The page is rendered only once all of them
  // have succeeded, so a section is never shown as empty because its source failed.
  if (!receipts) {
    return ServerError(w, r, "The receipts for this intent could not be read", receipts.error());
  }
  base::Result<std::vector<types::Approval>> approvals =
      deps_.approvals->ForIntent(op.tenant_id, id);
  if (!approvals) {
    return ServerError(w, r, "The approvals for this intent could not be read", approvals.error());
  }
  base::Result<Value> page = OutcomeView(r, rec, *receipts, *approvals);
  // The message can name the work because the work store is the only source of an error in
  // OutcomeView. Another failing section there would need a message of its own.
  if (!page) {
    return ServerError(w, r, "The work this record was taken against could not be read",
                       page.error());
  }
  Render(w, r, 200, "outcome", *page);
}

}  // namespace tevu::console
