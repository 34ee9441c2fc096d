// The agent lifecycle writes that follow a suspension or change an agent's
// record: resume (gives back exactly what the newest sealed suspension
// snapshot holds) and update (label, accountable manager, team).
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/agent_lifecycle.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/views/access_views.h"
#include "internal/types/manager.h"
#include "internal/types/role.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::Value;

namespace {

// The limit is in bytes, as std::string::size() counts them, so 60 two-byte letters fill it. The
// refusal text in HandleAgentUpdate spells out the figure by itself and has to change with this
// constant.
constexpr size_t kMaxDisplayLabelBytes = 120;
// The middle of a sentence: AgentForChange puts the id before it and the past participle after it,
// giving "a1 is registered as a person. ... Nothing was resumed." That is why it starts and ends
// with a space.
constexpr std::string_view kPersonNote =
    " is registered as a person. A person is managed through the identity surface, not the agent "
    "lifecycle. Nothing was ";

// Trims the field, so one holding nothing but spaces comes back empty and the handlers treat it as
// not given. Call it after AgentForChange, which parses the form.
std::string FormText(const ServerRequest& r, std::string_view name) {
  return std::string(base::text::TrimSpace(r.PostFormValue(name)));
}

// A blank value reads as "none" in the change text. Any other value is returned as it stands,
// outer spaces included.
std::string OrNone(std::string_view s) {
  return base::text::TrimSpace(s).empty() ? "none" : std::string(s);
}

// The snapshot the newest suspension carries, or the refusal.
std::variant<SuspendSnapshot, HTTPError> ResumeSnapshotFromHistory(
    std::string_view id, const std::vector<LifecycleNote>& notes) {
  const std::string agent(id);
  // The front note is taken as the newest, so an agent whose latest lifecycle act is an
  // offboarding is refused before older suspensions are considered. The empty check comes first
  // because front() on an empty vector is undefined.
  if (!notes.empty() && notes.front().verb == "offboard") {
    return HTTPError{409, agent +
                              " was offboarded, and an offboarding is terminal: its entitlements "
                              "were revoked and its record is kept for what it did, not for "
                              "returning to work. Register a new agent instead. Nothing was "
                              "resumed."};
  }
  // Tells the two refusals at the end apart: a suspension was found but none carried a snapshot,
  // or there was no suspension at all.
  bool suspended = false;
  for (const LifecycleNote& n : notes) {
    if (n.verb != "suspend") continue;
    suspended = true;
    // There are three outcomes: an error for a snapshot that cannot be read, a pair with false for
    // a note without one, and a pair with true for a usable one.
    base::Result<std::pair<SuspendSnapshot, bool>> snap = ParseSuspendSnapshot(n.note);
    // An unreadable snapshot ends the search. Going on to an older suspension could restore scopes
    // that differ from the ones this suspension cleared.
    if (!snap) {
      return HTTPError{409,
                       "The suspension record's snapshot cannot be read, so the prior scopes "
                       "cannot be restored exactly. Nothing was resumed: " +
                           snap.error().Message()};
    }
    // The first suspend note that carries a snapshot wins. One without a snapshot is passed over
    // and the loop goes on to the next note.
    if (snap->second) return std::move(snap->first);
  }
  if (suspended) {
    return HTTPError{409, "The suspension of " + agent +
                              " predates scope snapshots, so what it cleared is not recorded. "
                              "Nothing was resumed; grant scopes through the access workflow."};
  }
  return HTTPError{409, "No suspension is sealed for " + agent +
                            ", so there is nothing to resume. Nothing was resumed."};
}

}  // namespace

// The gate shared by resume and update. It writes the reply itself on a refusal, so a caller that
// gets nullopt must return without writing another. The verb is the plain form ("resume") and done
// is the participle ("resumed"), both used in the messages. On success the form is parsed and the
// agent is returned as the directory holds it.
std::optional<types::ActorRef> Server::AgentForChange(ResponseWriter& w, ServerRequest& r,
                                                      std::string_view tenant_id,
                                                      const std::string& id, std::string_view verb,
                                                      std::string_view done) {
  std::optional<types::ActorRef> agent = deps_.directory->Actor(tenant_id, id);
  if (!agent) {
    Fail(w, r, 404,
         "No agent with id " + id + " is registered in this tenant, so there is nothing to " +
             std::string(verb) + ".");
    return std::nullopt;
  }
  if (agent->kind == types::ActorKind::kHuman) {
    Fail(w, r, 400, id + std::string(kPersonNote) + std::string(done) + ".");
    return std::nullopt;
  }
  // The handlers read their fields through FormText after this call, so the parse and its size
  // limit have to come first.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The form could not be read, so nothing was " + std::string(done) + ".");
    return std::nullopt;
  }
  if (RefuseNonUTF8Form(w, r)) return std::nullopt;
  return agent;
}

// Every check runs before the first write: permission, note, typed confirmation, history, current
// scopes, then entitlements. The operator record is written next and the directory last, so a
// refused check leaves both untouched.
void Server::HandleAgentResume(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  // The role is kept, not just tested, because RecordOperatorWrite needs it for the record.
  std::optional<types::Role> role = RequirePermission(
      w, r, "resuming an agent", types::Role::kAdmin, types::CanChangeIdentityPolicy);
  if (!role) return;
  // Held until the handler returns, so the history, the current scopes and the directory write
  // belong to one step for this tenant and agent. HandleAgentUpdate takes the same key, so the two
  // cannot interleave. It follows the permission check, so a refused caller never waits for the
  // lock.
  base::sync::KeyedLockGuard subject(subject_locks_, SubjectKey("agent", op.tenant_id, id));
  std::optional<types::ActorRef> agent =
      AgentForChange(w, r, op.tenant_id, id, "resume", "resumed");
  if (!agent) return;
  const std::string note = FormText(r, "note");
  if (note.empty()) {
    return Fail(w, r, 400,
                "Resuming an agent requires a note, because the record must say why. Nothing was "
                "resumed.");
  }
  // The typed id must match the path id exactly, letter case included; outer spaces are forgiven
  // because FormText trims them.
  if (FormText(r, "confirm") != id) {
    return Fail(w, r, 400,
                "Resuming " + id +
                    " restores the scopes its suspension cleared. Type the agent id in the "
                    "confirm field to say so. Nothing was resumed.");
  }
  auto notes = AgentLifecycleNotes(
      op.tenant_id, id, "The sealed operator writes could not be read, so nothing was resumed: ");
  if (HTTPError* err = std::get_if<HTTPError>(&notes)) {
    return Fail(w, r, err->status, err->message);
  }
  auto found = ResumeSnapshotFromHistory(id, std::get<std::vector<LifecycleNote>>(notes));
  if (HTTPError* err = std::get_if<HTTPError>(&found)) {
    return Fail(w, r, err->status, err->message);
  }
  // This refers into found, which must stay alive and unmoved for the rest of the handler.
  const SuspendSnapshot& snap = std::get<SuspendSnapshot>(found);
  base::Result<std::vector<types::Scope>> held = deps_.directory->Scopes(op.tenant_id, id);
  if (!held) {
    return Fail(w, r, 500, "The agent's scopes could not be read: " + held.error().Message());
  }
  // A suspended agent is expected to hold no scopes. If it already has 2, something granted them
  // since, and writing the snapshot's list over them would lose those grants. This also stops a
  // repeat of a resume that restored scopes.
  if (!held->empty()) {
    return Fail(w, r, 409,
                base::text::Sprintf("%s already holds %d scope(s), so the suspended state is "
                                    "gone: a resume would overwrite live grants. Nothing was "
                                    "resumed.",
                                    id, static_cast<int64_t>(held->size())));
  }
  // The register is needed just when the snapshot lists entitlements. An agent suspended with none
  // can be resumed on an installation without a register.
  if (!snap.entitlements.empty()) {
    if (deps_.entitlements == nullptr) {
      return Fail(w, r, 503,
                  "The access register is not wired, so the entitlements live at suspension "
                  "cannot be checked. Nothing was resumed.");
    }
    base::Result<std::vector<access::Request>> requests =
        deps_.entitlements->Requests(op.tenant_id);
    if (!requests) {
      return Fail(w, r, 500,
                  "The access register could not be read, so nothing was resumed: " +
                      requests.error().Message());
    }
    // The map points into *requests, so that vector must not change or go away while the map is in
    // use. Should an id occur twice, the later request replaces the earlier one.
    std::map<std::string, const access::Request*, std::less<>> by_id;
    for (const access::Request& req : *requests) by_id[req.request_id] = &req;
    // Read once, so all the entitlements are judged at the same instant.
    const base::Time now = Now().UTC();
    // Resume is all or nothing. With three entitlements of which the second is not granted, the
    // loop returns there, the third is not looked at and no scope comes back.
    for (const std::string& request_id : snap.entitlements) {
      auto it = by_id.find(request_id);
      if (it == by_id.end()) {
        return Fail(w, r, 409,
                    "Entitlement " + request_id +
                        " is no longer in the access register, so the world changed while the "
                        "agent was suspended. Nothing was resumed; grant what is still wanted "
                        "through the access workflow.");
      }
      // The state is worked out from the request and the current time, so it reflects the present
      // and not the moment of suspension.
      const std::string state = views::RequestState(*it->second, now);
      if (state != "granted") {
        return Fail(w, r, 409,
                    "Entitlement " + request_id + " is " + state +
                        ", not granted, so authority ended while the agent was suspended. "
                        "Nothing was resumed; grant what is still wanted through the access "
                        "workflow.");
      }
    }
  }
  // Counted once so that the sealed record and the JSON reply give the same number; 0 is possible
  // when the snapshot holds no scopes.
  const int64_t restored = static_cast<int64_t>(snap.scopes.size());
  // Recording comes before the directory write, so scopes are not given back without a record. On
  // false the handler returns at once and the directory is not touched.
  if (!RecordOperatorWrite(
          w, r, *role, kAgentsOperation, "resume", id,
          base::text::Sprintf("resumed agent %s (accountable manager %s): restored %d scope(s) "
                              "sealed at suspension: %s",
                              id, agent->sponsor, restored, note))) {
    return;
  }
  const std::vector<types::Scope> scopes(snap.scopes.begin(), snap.scopes.end());
  // The actor goes back exactly as AgentForChange read it under the lock; the scope list is what
  // differs.
  if (base::Result<void> up = deps_.directory->UpsertActor(*agent, scopes); !up) {
    return Fail(w, r, 400,
                "The directory refused the resume. Nothing was resumed: " + up.error().Message());
  }
  Value doc = Value::EmptyObject();
  doc.Set("actor_id", Value::FromString(id));
  doc.Set("outcome", Value::FromString("resumed"));
  doc.Set("scopes_restored", Value::FromInt(restored));
  WriteJSON(w, 200, doc);
}

// An empty field means "leave as it is", so this handler can replace a label, manager or team but
// cannot clear one. Checks come first, then the new record is built in memory, then the operator
// record is written, then the directory.
void Server::HandleAgentUpdate(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  std::optional<types::Role> role = RequirePermission(
      w, r, "updating an agent", types::Role::kAdmin, types::CanChangeIdentityPolicy);
  if (!role) return;
  base::sync::KeyedLockGuard subject(subject_locks_, SubjectKey("agent", op.tenant_id, id));
  std::optional<types::ActorRef> agent =
      AgentForChange(w, r, op.tenant_id, id, "update", "updated");
  if (!agent) return;
  const std::string note = FormText(r, "note");
  const std::string label = FormText(r, "display_name");
  const std::string manager = FormText(r, "sponsor");
  const std::string team = FormText(r, "team_id");
  if (note.empty()) {
    return Fail(w, r, 400,
                "Updating an agent requires a note, because the record must say why. Nothing was "
                "updated.");
  }
  if (label.empty() && manager.empty() && team.empty()) {
    return Fail(w, r, 400,
                "The update names nothing to change: give a display label, an accountable "
                "manager, or a team. Nothing was updated.");
  }
  if (label.size() > kMaxDisplayLabelBytes) {
    return Fail(w, r, 400, "The display label is longer than 120 characters. Nothing was updated.");
  }
  // The label is stored in ActorRef::role, so a label that parses as an operator role word could
  // be mistaken for a role.
  if (!label.empty() && types::ParseRole(label)) {
    return Fail(w, r, 400,
                base::text::Sprintf("The display label %q spells an operator role word. A label "
                                    "is text an operator reads, never a role. Nothing was updated.",
                                    label));
  }
  // The manager is looked up in the caller's own tenant and must be a human actor, so an agent
  // cannot be named as accountable for another agent.
  if (!manager.empty()) {
    std::optional<types::ActorRef> person = deps_.directory->Actor(op.tenant_id, manager);
    if (!person || person->kind != types::ActorKind::kHuman) {
      return Fail(w, r, 400,
                  "The accountable manager " + manager +
                      " is not a registered person in this tenant. An agent must name a person "
                      "who answers for it. Nothing was updated.");
    }
  }
  // Changes go into a copy, so agent keeps the old values that the comparisons and the "x to y"
  // texts below need.
  types::ActorRef updated = *agent;
  std::vector<std::string> changes;
  // A value equal to the current one adds no entry, so changes lists real differences and nothing
  // else.
  if (!label.empty() && label != agent->role) {
    changes.push_back(base::text::Sprintf("display label %q to %q", OrNone(agent->role), label));
    updated.role = label;
  }
  if (!manager.empty() && manager != agent->sponsor) {
    changes.push_back("accountable manager " + OrNone(agent->sponsor) + " to " + manager);
    // The accountable manager is held twice, in sponsor and as the primary entry in managers. Both
    // are changed here so that they agree.
    updated.sponsor = manager;
    const types::ManagerEntry entry{manager, types::ActorKind::kHuman,
                                    types::ManagerRole::kAccountable, true};
    std::vector<types::ManagerEntry> list(updated.managers.begin(), updated.managers.end());
    // The first primary entry is replaced in place and the others keep their order: a, b
    // (primary), c becomes a, new, c. Without a primary entry the new one goes to the front: a, c
    // becomes new, a, c.
    auto primary = std::find_if(list.begin(), list.end(),
                                [](const types::ManagerEntry& e) { return e.primary; });
    if (primary != list.end()) {
      *primary = entry;
    } else {
      list.insert(list.begin(), entry);
    }
    updated.managers = types::ManagerSet(std::move(list));
  }
  if (!team.empty() && team != agent->team_id) {
    changes.push_back("team " + OrNone(agent->team_id) + " to " + team);
    updated.team_id = team;
  }
  // Checked before recording, so a request that changes nothing leaves no entry in the operator
  // record.
  if (changes.empty()) {
    return Fail(w, r, 400,
                "The update asks for the values the agent already carries. Nothing was updated.");
  }
  if (!RecordOperatorWrite(w, r, *role, kAgentsOperation, "update", id,
                           base::text::Sprintf("updated agent %s (%s): %s", id,
                                               base::text::Join(changes, "; "), note))) {
    return;
  }
  // UpsertActor takes a scope list along with the actor. The update does not deal in scopes, so
  // the current ones are read and passed on unchanged.
  base::Result<std::vector<types::Scope>> scopes = deps_.directory->Scopes(op.tenant_id, id);
  if (!scopes) {
    return Fail(w, r, 500,
                "The update was sealed but the agent's scopes could not be read to carry them "
                "across: " +
                    scopes.error().Message());
  }
  if (base::Result<void> up = deps_.directory->UpsertActor(updated, *scopes); !up) {
    return Fail(w, r, 400,
                "The directory refused the update. Nothing was updated: " + up.error().Message());
  }
  Value::Array list;
  // The strings are moved out here, which is fine because the record text was joined from them
  // earlier.
  for (std::string& c : changes) list.push_back(Value::FromString(std::move(c)));
  Value doc = Value::EmptyObject();
  doc.Set("actor_id", Value::FromString(id));
  doc.Set("changes", Value::FromArray(std::move(list)));
  doc.Set("outcome", Value::FromString("updated"));
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
