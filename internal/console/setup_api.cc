// The guided first-run checklist: the tenant's saved setup selection, eight
// steps each marked observed only from a live register fact, and the
// administrator's save of a new selection at the revision last read. The
// setup store keeps its own numbered change history, so nothing is sealed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/policy_admin.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/views.h"
#include "internal/setup/draft.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// One row of the checklist. The state is "blocked" or "action_required" at the start and
// "observed" once a register fact supports it.
struct SetupStep {
  std::string id;
  std::string title;
  std::string state;
  std::string detail;
  std::string href;
};

// The pointer parameter only selects the overload by type. The codec is built on the first call
// and shared afterwards. The quoted names are the keys clients read, so renaming a member is
// harmless but renaming a key is not.
const base::json::RecordCodec<SetupStep>& JsonCodec(const SetupStep*) {
  static const base::json::RecordCodec<SetupStep> codec("console.setupStep",
                                                        {
                                                            {"id", &SetupStep::id},
                                                            {"title", &SetupStep::title},
                                                            {"state", &SetupStep::state},
                                                            {"detail", &SetupStep::detail},
                                                            {"href", &SetupStep::href},
                                                        });
  return codec;
}

// An id with its version, because a selection names one exact version of a capability and a
// binding is looked up for that pair.
struct CapabilityChoice {
  std::string id;
  std::string version;
};

const base::json::RecordCodec<CapabilityChoice>& JsonCodec(const CapabilityChoice*) {
  static const base::json::RecordCodec<CapabilityChoice> codec(
      "console.setupCapability", {
                                     {"id", &CapabilityChoice::id},
                                     {"version", &CapabilityChoice::version},
                                 });
  return codec;
}

// The whole answer to a setup read. The completion value is the same in every answer: even with
// all observable steps observed, the guide does not declare the setup accepted.
struct SetupGuide {
  setup::Draft draft;
  bool can_edit = false;
  std::vector<SetupStep> steps;
  base::List<CapabilityChoice> capabilities;  // nil: no catalog, or an empty one
  std::string completion = "requires_independent_acceptance";
  std::vector<std::string> limitations;
};

const base::json::RecordCodec<SetupGuide>& JsonCodec(const SetupGuide*) {
  static const base::json::RecordCodec<SetupGuide> codec(
      "console.setupGuide", {
                                {"draft", &SetupGuide::draft},
                                {"can_edit", &SetupGuide::can_edit},
                                {"steps", &SetupGuide::steps},
                                {"capabilities", &SetupGuide::capabilities},
                                {"completion", &SetupGuide::completion},
                                {"limitations", &SetupGuide::limitations},
                            });
  return codec;
}

// A fresh list for each request, in the order the client receives it. No step starts as observed.
// HandleSetup can raise identity, capability, agent, work and receipt; access, action and
// verification have no register check there and stay "action_required".
std::vector<SetupStep> StartingSteps() {
  return {
      {"identity", "Verify operator identity", "blocked",
       "Configure operator roles and durable sessions before onboarding.", "/app#identity"},
      {"capability", "Choose a governed capability", "blocked",
       "Register a reviewed capability and custody binding using the installation configuration.",
       "/app#capabilities"},
      {"agent", "Choose the accountable agent", "blocked",
       "Register an agent with its accountable sponsor and manager scope.", "/app#agents"},
      {"work", "Create bounded work", "blocked",
       "Create work with an owner, deadline and budget, then select it here.", "/app#work"},
      {"access", "Request and approve access", "action_required",
       "Use Access to request the selected agent's scope. Review the request against the active "
       "policy before approving.",
       "/app#access"},
      {"action", "Run the first governed action", "action_required",
       "Call the installed SDK with the selected work, capability and a unique effect key. The "
       "gateway enforces scope, policy, approval and budget. Keep vendor credentials in "
       "server-side custody.",
       "/app#approvals"},
      {"receipt", "Inspect the sealed receipt", "blocked",
       "After execution, inspect the work record and download its evidence bundle.",
       "/app#records"},
      {"verification", "Verify independently and hand over", "action_required",
       "Read the result back from the vendor, run offline verification using a separately "
       "trusted public key, and test bypass denial, revoke, recovery and support handover. A "
       "receipt alone does not establish these outcomes.",
       "/app#deployment"},
  };
}

// The reference points into the vector, so it must not be kept across a change of the vector's
// size. Because an unknown id falls back to the first step, a misspelt id would change the
// identity row without any error. Keep the ids passed in equal to those in StartingSteps.
SetupStep& StepOf(std::vector<SetupStep>& steps, std::string_view id) {
  for (SetupStep& s : steps) {
    if (s.id == id) return s;
  }
  return steps.front();  // every id asked for is one of the eight
}

// Replaces the state and the detail but leaves the title and the link alone. A step that needs
// another link sets it separately, as the receipt step does.
void Observe(std::vector<SetupStep>& steps, std::string_view id, std::string detail) {
  SetupStep& s = StepOf(steps, id);
  s.state = "observed";
  s.detail = std::move(detail);
}

// Every refusal of a save goes through here, so clients can branch on the short code and show the
// message, for example {"error":"conflict","message":"..."}.
void WriteSetupError(ResponseWriter& w, int status, std::string_view code,
                     std::string_view message) {
  WriteJSON(w, status, APIErrorView{std::string(code), std::string(message)});
}

}  // namespace

// Reads the draft first, because its selection decides which registers are asked about what. A
// fact that is absent leaves its step as it started, while a register that fails to answer ends
// the request with a server error, so a failed read is not shown as a missing fact. The response
// is written only at the end, after every read has succeeded.
void Server::HandleSetup(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  SetupGuide guide;
  // Without a data directory this is all that is filled in, and the draft otherwise keeps its
  // defaults, including revision 0.
  guide.draft.tenant_id = op.tenant_id;
  if (!deps_.data_dir.empty()) {
    auto draft = setup::Read(base::fs::Join(deps_.data_dir, "setup"), op.tenant_id, Files());
    if (!draft) {
      ServerError(w, r, "Setup could not be read", draft.error());
      return;
    }
    guide.draft = *std::move(draft);
  }
  const setup::Selection& sel = guide.draft.selection;
  // The same two conditions HandleSetupSave tests first, so a client is not offered a save that
  // would be answered with 403 or 503. Keep the two in step.
  guide.can_edit = !deps_.data_dir.empty() && CanAdminister(r);
  guide.steps = StartingSteps();
  if (deps_.roles != nullptr) {
    Observe(guide.steps, "identity",
            "The signed-in operator's roles are resolved by this installation. Review identity "
            "and recovery configuration before a customer pilot.");
  }
  if (deps_.catalog != nullptr) {
    auto caps = deps_.catalog->Capabilities();
    if (!caps) {
      ServerError(w, r, "Capabilities could not be read", caps.error());
      return;
    }
    // An empty catalog pushes nothing, so the list stays nil and is encoded as null, not as [].
    for (const types::Capability& c : *caps) {
      guide.capabilities.push_back(CapabilityChoice{c.capability_id, c.version});
    }
  }
  // Both registries must be wired and a capability chosen. The exact version must be registered
  // and also bound for this tenant: crm.update v1 in the catalog alone leaves the step blocked.
  if (deps_.capabilities != nullptr && deps_.bindings != nullptr && !sel.capability_id.empty()) {
    std::optional<types::Capability> cap =
        deps_.capabilities->Get(sel.capability_id, sel.capability_version);
    if (cap && deps_.bindings->Binding(op.tenant_id, cap->capability_id, cap->version)) {
      Observe(guide.steps, "capability",
              "The selected capability version and its tenant binding are present. Review "
              "resource ownership, custody and bypass evidence before execution.");
    }
  }
  if (!sel.agent_id.empty()) {
    std::optional<types::ActorRef> agent = deps_.directory->Actor(op.tenant_id, sel.agent_id);
    // Being in the directory is not enough. The actor must be of the agent kind and have a
    // sponsor, so an operator's id entered here leaves the step blocked.
    if (agent && agent->kind == types::ActorKind::kAgent && !agent->sponsor.empty()) {
      Observe(guide.steps, "agent", "Selected agent is registered with an accountable sponsor.");
    }
  }
  if (!sel.work_id.empty()) {
    base::Result<types::Work> item = deps_.work->Get(op.tenant_id, sel.work_id);
    // A selection may name work that has not been created yet, so not-found is an ordinary answer
    // that leaves the work and receipt steps blocked. Other errors end the request.
    if (!item && !base::Is(item.error(), work::ErrNotFound())) {
      ServerError(w, r, "Selected work could not be read", item.error());
      return;
    }
    if (item) {
      Observe(guide.steps, "work",
              "Selected work exists in this tenant; its live state and budget remain enforced on "
              "each request.");
      // Nested under the work check, so the receipt step cannot be observed for work this tenant
      // does not have.
      auto receipts = views::ReceiptsForWork(ViewSources(deps_), op.tenant_id, sel.work_id);
      if (!receipts) {
        ServerError(w, r, "First-action evidence could not be read", receipts.error());
        return;
      }
      for (const views::ReceiptView& rv : *receipts) {
        // Drops receipts that cannot serve as evidence before the journal is asked for their
        // intent.
        if (rv.work_mismatch || rv.effect_id.empty() || rv.record_hash.empty()) continue;
        auto [rec, found] = deps_.journal->ByIntent(rv.intent_id);
        if (!found) continue;
        const journal::Intent& in = rec.intent;
        // The receipt counts only if the journal's own record agrees with the whole selection and
        // was allowed, and if both carry the same record hash. With agent a1 selected, a receipt
        // for p2's action on the same work and capability is passed over and the search goes on.
        if (in.tenant_id != op.tenant_id || in.actor_id != sel.agent_id ||
            in.capability != sel.capability_id || in.capability_version != sel.capability_version ||
            in.work_id != sel.work_id || !rec.decision.allowed ||
            rec.record_hash != rv.record_hash) {
          continue;
        }
        Observe(guide.steps, "receipt",
                "A sealed effect receipt matches this work, agent and capability version. Inspect "
                "its outcome and independently verify the export.");
        // The id is escaped because it becomes a path segment: work "w 1" gives /evidence/w%201.
        // One matching receipt settles the step, so the loop stops here.
        StepOf(guide.steps, "receipt").href = "/evidence/" + base::url::PathEscape(sel.work_id);
        break;
      }
    }
  }
  guide.limitations = {
      "Saving this guide creates no runtime authority or production readiness certification.",
      "Observed checks are live register facts; independent vendor readback, bypass denial and "
      "offline verification remain separate acceptance evidence."};
  // Set before WriteJSON sends the response. The guide reflects one tenant's live state, so a
  // stored copy could be stale or reach the wrong reader.
  w.header().Set("Cache-Control", "private, no-store");
  WriteJSON(w, 200, guide);
}

// Checks run from authority to storage, form, revision and selection, and the first failure
// answers. Permission comes before parsing, so a caller without the administrator role gets 403
// even when the body is malformed. Nothing is stored until all of them pass.
void Server::HandleSetupSave(ResponseWriter& w, ServerRequest& r) {
  if (!CanAdminister(r)) {
    WriteSetupError(w, 403, "forbidden", "Saving setup requires a configured administrator role.");
    return;
  }
  if (deps_.data_dir.empty()) {
    WriteSetupError(w, 503, "not_available",
                    "Configure durable console storage before saving setup.");
    return;
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    WriteSetupError(w, 400, "bad_request", "Invalid setup form.");
    return;
  }
  // An optional keeps a missing or unreadable revision apart from 0, which is the valid base for a
  // tenant's first save.
  const std::optional<uint64_t> revision = ParseFormRevision(r.PostFormValue("revision"));
  if (!revision) {
    WriteSetupError(w, 400, "bad_request", "A valid base revision is required.");
    return;
  }
  // One JSON object; keys outside the selection's are ignored.
  const std::string text = r.PostFormValue("selection");
  base::Result<base::json::Value> doc = base::json::ParseOne(text);
  setup::Selection selection;
  // The order matters, since doc may be used only once parsing has succeeded. A missing field is
  // empty text and fails to parse, [] parses but is not an object, and {} is accepted with every
  // field at its default.
  if (!doc || !doc->is_object() || !base::json::DecodeInto(*doc, selection)) {
    WriteSetupError(w, 400, "bad_request", "Invalid setup selection.");
    return;
  }
  const Caller op = Operator(r);
  // The tenant and actor come from the request's operator and not from the form, so a form cannot
  // name another tenant's draft. The directory must match the one HandleSetup reads.
  auto saved = setup::Save(base::fs::Join(deps_.data_dir, "setup"), op.tenant_id, op.actor_id,
                           *revision, selection, Now().UTC(), Files());
  if (!saved) {
    // A stale revision has its own status so that a client knows to reload and try again. Any
    // other failure is reported as 422 with the store's message.
    if (base::Is(saved.error(), setup::ErrConflict())) {
      WriteSetupError(w, 409, "conflict", saved.error().Message());
    } else {
      WriteSetupError(w, 422, "save_failed", saved.error().Message());
    }
    return;
  }
  // Returns the saved draft with its new revision, which the client can send as the base of its
  // next save.
  WriteJSON(w, 200, *saved);
}

}  // namespace tevu::console
