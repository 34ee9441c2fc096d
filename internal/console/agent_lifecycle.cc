// The agent lifecycle writes of the console (register, suspend, offboard),
// the history read back from their sealed records, and the route group that
// also carries resume and update (agent_resume.cc). Every write is sealed as
// an operator act of "console/agents" before the directory is touched.
#include "internal/console/agent_lifecycle.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/evidence.h"
#include "internal/console/render.h"
#include "internal/console/views/access_views.h"
#include "internal/directory/directory.h"
#include "internal/identity/evidence.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::json::Value;

// Checks, seals and applies changes to an agent's directory entry, and rebuilds the agent's
// history from what was sealed. Suspend and offboard share AgentLifecycleWrite, which does the
// checks and the sealing and then runs the action its caller passed; register follows a similar
// order by itself, because its agent must not exist yet. Suspend also appends a snapshot of scopes
// and granted request ids to the sealed note, which ParseSuspendSnapshot reads back and the
// history view strips. These three handlers hold a lock keyed by tenant and agent across reading,
// sealing and writing. Helpers that can fail return an HTTPError for the handler to send.
const base::json::RecordCodec<SuspendSnapshot>& JsonCodec(const SuspendSnapshot*) {
  static const base::json::RecordCodec<SuspendSnapshot> codec(
      "console.suspendSnapshot", {
                                     {"scopes", &SuspendSnapshot::scopes},
                                     {"entitlements", &SuspendSnapshot::entitlements},
                                 });
  return codec;
}

// The form is the marker constant, the JSON and one closing bracket. ParseSuspendSnapshot depends
// on exactly this shape, so the two must change together, and records sealed earlier still have to
// be readable.
base::Result<std::string> SuspendSnapshotMarker(const SuspendSnapshot& snap) {
  base::Result<std::string> json = base::json::Encode(snap);
  if (!json) return json.error();
  return std::string(kSuspendSnapshotMarker) + *json + "]";
}

// There are three outcomes: a note without a marker gives an empty snapshot and false, a readable
// one gives the snapshot and true, and a damaged one gives an error. A caller can thus tell
// "nothing was recorded" from "the record cannot be used".
base::Result<std::pair<SuspendSnapshot, bool>> ParseSuspendSnapshot(std::string_view note) {
  const size_t at = note.find(kSuspendSnapshotMarker);
  if (at == std::string_view::npos) return std::pair<SuspendSnapshot, bool>{{}, false};
  const std::string_view rest = note.substr(at + kSuspendSnapshotMarker.size());
  // The last bracket is searched for because the JSON holds brackets of its own. In
  // {"entitlements":["r1"]}] the first one closes the list, and stopping there would cut the
  // object short. If the note lost its end but still has an inner bracket, the decoding below
  // fails on the partial JSON and reports the error.
  const size_t end = rest.rfind(']');
  if (end == std::string_view::npos) {
    return base::Error::New("the snapshot in the suspension record is truncated");
  }
  base::Result<SuspendSnapshot> snap = base::json::Decode<SuspendSnapshot>(rest.substr(0, end));
  if (!snap) {
    return base::text::Errorf("the snapshot in the suspension record could not be read: %w",
                              snap.error());
  }
  return std::pair<SuspendSnapshot, bool>{*std::move(snap), true};
}

// Drops everything from the marker to the end and trims what is left, so "on leave " followed by a
// snapshot becomes "on leave". The closing bracket is not looked for, so this also works on a cut
// snapshot. A note without a marker comes back unchanged, not even trimmed.
std::string StripSuspendSnapshot(std::string_view note) {
  const size_t at = note.find(kSuspendSnapshotMarker);
  if (at == std::string_view::npos) return std::string(note);
  return std::string(base::text::TrimSpace(note.substr(0, at)));
}

namespace {

// The text starts with a space to follow the id and stops before the verb; AgentLifecycleWrite
// appends the verb and "ed.", giving for example "Nothing was suspended."
constexpr std::string_view kPersonNote =
    " is registered as a person. A person is managed through the identity surface, not the agent "
    "lifecycle. Nothing was ";

// One sealed lifecycle write, as the history shows it.
struct LifecycleEvent {
  std::string verb;
  // Appears in the JSON as "operator", which is a reserved word in C++ and cannot name a member.
  std::string operator_id;
  // Empty when the sealed record names no role.
  std::string role;
  base::Time at;
  // Holds the operator's words without the snapshot, which HandleAgentLifecycle strips first.
  std::string note;
  std::string target;
};

const base::json::RecordCodec<LifecycleEvent>& JsonCodec(const LifecycleEvent*) {
  static const base::json::RecordCodec<LifecycleEvent> codec(
      "console.agentLifecycleEvent", {
                                         {"verb", &LifecycleEvent::verb},
                                         {"operator", &LifecycleEvent::operator_id},
                                         {"role", &LifecycleEvent::role},
                                         {"at", &LifecycleEvent::at},
                                         {"note", &LifecycleEvent::note},
                                         {"target", &LifecycleEvent::target},
                                     });
  return codec;
}

// The history document; keys in byte order.
struct LifecycleDoc {
  std::string actor_id;
  // Newest first; the choice of the status relies on the front being the latest write.
  std::vector<LifecycleEvent> history;
  std::string kind;
  std::string manager;
  // Stays empty unless the deployment has no role model, in which case it explains the empty
  // history.
  std::vector<std::string> notes;
  base::Time observed_at;
  int64_t scopes = 0;
  std::string status;
  bool writes_sealed = false;
};

const base::json::RecordCodec<LifecycleDoc>& JsonCodec(const LifecycleDoc*) {
  static const base::json::RecordCodec<LifecycleDoc> codec(
      "console.agentLifecycle", {
                                    {"actor_id", &LifecycleDoc::actor_id},
                                    {"history", &LifecycleDoc::history},
                                    {"kind", &LifecycleDoc::kind},
                                    {"manager", &LifecycleDoc::manager},
                                    {"notes", &LifecycleDoc::notes},
                                    {"observed_at", &LifecycleDoc::observed_at},
                                    {"scopes", &LifecycleDoc::scopes},
                                    {"status", &LifecycleDoc::status},
                                    {"writes_sealed", &LifecycleDoc::writes_sealed},
                                });
  return codec;
}

// Trimming makes a field of blanks count as empty, so the checks for required fields refuse it
// too. The handlers here call this only after ParseForm has succeeded under its size limit.
std::string FormText(const ServerRequest& r, std::string_view name) {
  return std::string(base::text::TrimSpace(r.PostFormValue(name)));
}

// Whether a sealed record is a lifecycle write about `actor_id`, with the
// note the reason carries.
std::optional<std::string> LifecycleNoteOf(const journal::AuditRecord& rec,
                                           std::string_view actor_id) {
  // Both tests are needed: other operations also seal governance records, and only those of the
  // agents operation belong to this history.
  if (rec.intent.kind != "governance" || rec.intent.capability != kAgentsOperation) {
    return std::nullopt;
  }
  auto [target, note] = OperatorWriteReasonFields(rec.decision.reason);
  // The test for an empty target keeps a reason that yields no target from matching an empty
  // actor_id.
  if (target.empty() || target != actor_id) return std::nullopt;
  // A structured binding is not moved implicitly on return, so without the explicit move the note
  // would be copied.
  return std::move(note);
}

}  // namespace

// The writes go through WorkflowWrite and the reads through Bind alone, so a new write belongs in
// the table, where it gets the wrapper. The handlers read the id with PathValue("actorID"), so the
// name in the braces must stay the same in both places.
void Server::RegisterAgentRoutes(Mux& mux) {
  static constexpr std::pair<std::string_view, Route> kWrites[] = {
      {"POST /api/agents/register", &Server::HandleAgentRegister},
      {"POST /api/agents/{actorID}/suspend", &Server::HandleAgentSuspend},
      {"POST /api/agents/{actorID}/offboard", &Server::HandleAgentOffboard},
      {"POST /api/agents/{actorID}/resume", &Server::HandleAgentResume},
      {"POST /api/agents/{actorID}/update", &Server::HandleAgentUpdate},
  };
  for (const auto& [pattern, route] : kWrites) mux.Handle(pattern, WorkflowWrite(Bind(route)));
  mux.Handle("GET /api/agents/{actorID}/lifecycle", Bind(&Server::HandleAgentLifecycle));
  mux.Handle("GET /api/agents", Bind(&Server::HandleAPIAgents));
  mux.Handle("GET /api/capabilities", Bind(&Server::HandleAPICapabilities));
}

// The cheap checks on permission, form and fields come first, and the lock is taken only for a
// request that passed them. From there the order is fixed: the id must be free, the manager must
// be a person, the act is sealed, and only then is the directory written.
void Server::HandleAgentRegister(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  std::optional<types::Role> role = RequirePermission(
      w, r, "registering an agent", types::Role::kAdmin, types::CanChangeIdentityPolicy);
  if (!role) return;
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The registration form could not be read, so nothing was registered.");
  }
  if (RefuseNonUTF8Form(w, r)) return;
  const std::string id = FormText(r, "actor_id");
  const std::string sponsor = FormText(r, "sponsor");
  const std::string team = FormText(r, "team_id");
  const std::string note = FormText(r, "note");
  // The team is not among the required fields and may be empty. Since the fields are trimmed, a
  // note of blanks is refused like a missing one.
  if (id.empty() || sponsor.empty() || note.empty()) {
    return Fail(w, r, 400,
                "Registering an agent requires an agent id, an accountable manager, and a note. "
                "Nothing was registered.");
  }
  // The existence check, the seal and the directory write hold the agent's
  // key: of two registrations of one id, the second finds the first's agent.
  base::sync::KeyedLockGuard subject(subject_locks_, SubjectKey("agent", op.tenant_id, id));
  // The lookup does not ask for the kind, so an id already held by a person is refused as well.
  // Without this check the upsert below could overwrite an existing entry.
  if (deps_.directory->Actor(op.tenant_id, id)) {
    return Fail(w, r, 409,
                "An actor with id " + id +
                    " is already registered in this tenant. Nothing was registered.");
  }
  // Requiring a human rules out an agent that answers for another agent, and also one that names
  // itself.
  std::optional<types::ActorRef> manager = deps_.directory->Actor(op.tenant_id, sponsor);
  if (!manager || manager->kind != types::ActorKind::kHuman) {
    return Fail(w, r, 400,
                "The accountable manager " + sponsor +
                    " is not a registered person in this tenant. An agent must name a person who "
                    "answers for it. Nothing was registered.");
  }
  // If sealing fails the handler stops here with the directory untouched, so no agent is
  // registered without a record of who did it.
  if (!RecordOperatorWrite(
          w, r, *role, kAgentsOperation, "register", id,
          base::text::Sprintf("registered agent %s with accountable manager %s: %s", id, sponsor,
                              note))) {
    return;
  }
  types::ActorRef agent;
  agent.actor_id = id;
  agent.tenant_id = op.tenant_id;
  agent.sponsor = sponsor;
  agent.team_id = team;
  agent.kind = types::ActorKind::kAgent;
  // The empty second argument means the agent starts without scopes. The record is already sealed
  // at this point and stays so even if the directory refuses, so the sealed act alone does not
  // prove that the agent exists.
  if (base::Result<void> up = deps_.directory->UpsertActor(agent, {}); !up) {
    return Fail(
        w, r, 400,
        "The directory refused the registration. Nothing was registered: " + up.error().Message());
  }
  Value doc = Value::EmptyObject();
  doc.Set("actor_id", Value::FromString(id));
  doc.Set("outcome", Value::FromString("registered"));
  WriteJSON(w, 200, doc);
}

// Returns the ids of the actor's requests that count as granted right now. Without an access
// register the list is empty and not an error; a register that cannot be read is an error, so
// callers do not mistake unknown grants for none.
std::variant<std::vector<std::string>, HTTPError> Server::LiveRequestIDs(
    std::string_view tenant_id, std::string_view actor_id) {
  std::vector<std::string> ids;
  if (deps_.entitlements == nullptr) return ids;
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(tenant_id);
  if (!requests) {
    return HTTPError{500, "The access register could not be read, so nothing was changed: " +
                              requests.error().Message()};
  }
  const base::Time now = Now().UTC();
  for (const access::Request& req : *requests) {
    // The state is worked out by RequestState from the request and the time, so the answer can
    // change between two calls without anyone touching the request. The offboarding relies on this
    // by asking again before each revocation.
    if (req.actor_id == actor_id && views::RequestState(req, now) == "granted") {
      ids.push_back(req.request_id);
    }
  }
  return ids;
}

// Builds the text that a suspension appends to its sealed reason. It must run before the directory
// write, because that write clears the very scopes recorded here.
std::variant<std::string, HTTPError> Server::SuspendSnapshotNote(std::string_view tenant_id,
                                                                 std::string_view actor_id) {
  base::Result<std::vector<types::Scope>> scopes = deps_.directory->Scopes(tenant_id, actor_id);
  if (!scopes) {
    // An unknown actor gives an empty note and not an error, so that AgentLifecycleWrite gets to
    // answer with its own 404. Any other failure stops the suspension, as a resume would have
    // nothing to restore from.
    if (base::Is(scopes.error(), directory::ErrUnknownActor())) return std::string();
    return HTTPError{500,
                     "The scopes could not be read, so the suspension cannot record what a resume "
                     "would restore. Nothing was suspended: " +
                         scopes.error().Message()};
  }
  auto live = LiveRequestIDs(tenant_id, actor_id);
  if (HTTPError* err = std::get_if<HTTPError>(&live)) return *err;
  SuspendSnapshot snap;
  snap.scopes = base::List<types::Scope>(*std::move(scopes));
  snap.entitlements = base::List<std::string>(std::get<std::vector<std::string>>(std::move(live)));
  base::Result<std::string> marker = SuspendSnapshotMarker(snap);
  // A snapshot that cannot be encoded also stops the suspension before anything is sealed or
  // changed.
  if (!marker) {
    return HTTPError{500,
                     "The suspension snapshot could not be encoded, so nothing was suspended: " +
                         marker.error().Message()};
  }
  return *std::move(marker);
}

// The shared course of a write on an existing agent: permission, lookup, form, note, sealing, then
// the action. The two callers here hold the agent's key before calling, which keeps the entry read
// below and the action's write together. The messages add "ing" and "ed" to the verb, so it has to
// take both endings unchanged, as "suspend" and "offboard" do.
void Server::AgentLifecycleWrite(ResponseWriter& w, ServerRequest& r, std::string_view verb,
                                 std::string_view note_tail, const AgentAction& action) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  const std::string v(verb);
  std::optional<types::Role> role = RequirePermission(w, r, v + "ing an agent", types::Role::kAdmin,
                                                      types::CanChangeIdentityPolicy);
  if (!role) return;
  // This entry is passed on to the action, so the manager named in the sealed reason is the one in
  // the entry that the action writes back.
  std::optional<types::ActorRef> agent = deps_.directory->Actor(op.tenant_id, id);
  if (!agent) {
    return Fail(w, r, 404,
                "No agent with id " + id +
                    " is registered in this tenant, so there is nothing to " + v + ".");
  }
  if (agent->kind == types::ActorKind::kHuman) {
    return Fail(w, r, 400, id + std::string(kPersonNote) + v + "ed.");
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The form could not be read, so nothing was " + v + "ed.");
  }
  if (RefuseNonUTF8Form(w, r)) return;
  const std::string note = FormText(r, "note");
  // Checked before sealing, because the note becomes part of the sealed reason and cannot be added
  // later.
  if (note.empty()) {
    return Fail(w, r, 400,
                v + "ing an agent requires a note, because the record must say why. Nothing was " +
                    v + "ed.");
  }
  // For agent a1 under manager p1 this reads "suspend agent a1 (accountable manager p1): on leave"
  // and then the tail. The tail has to come last, since StripSuspendSnapshot drops everything from
  // the marker onwards.
  const std::string reason = base::text::Sprintf("%s agent %s (accountable manager %s): %s%s", v,
                                                 id, agent->sponsor, note, note_tail);
  // A snapshot travels only in the sealed reason, which is cut at its bound:
  // a cut snapshot could never be restored, so the write is refused whole.
  if (!note_tail.empty() &&
      !OperatorActionFor(r, *role, kAgentsOperation, v, id, reason).ReasonFits()) {
    return Fail(w, r, 400,
                base::text::Sprintf(
                    "The %s record of %s would exceed the %d-byte bound of a sealed reason, so "
                    "the snapshot of its scopes and entitlements could not be sealed whole and a "
                    "resume could not restore them. Nothing was %sed; shorten the note or narrow "
                    "the agent's scopes through the access workflow first.",
                    v, id, identity::kMaxEvidenceReasonBytes, v));
  }
  // The action runs only after the act was sealed; if sealing fails, the directory and the access
  // register stay as they were.
  if (!RecordOperatorWrite(w, r, *role, kAgentsOperation, v, id, reason)) return;
  std::variant<Value, HTTPError> answer = action(op, note, *role, *agent);
  if (HTTPError* err = std::get_if<HTTPError>(&answer)) {
    // An error with an empty message writes no answer here, which lets an action that has already
    // answered end the request without a second response.
    if (!err->message.empty()) Fail(w, r, err->status, err->message);
    return;
  }
  WriteJSON(w, 200, std::get<Value>(answer));
}

// Suspending keeps the directory entry and empties its scopes. Granted requests are not revoked
// here; their ids are only recorded in the snapshot beside the scopes.
void Server::HandleAgentSuspend(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  // Held from the snapshot of what a resume restores through the write.
  base::sync::KeyedLockGuard subject(subject_locks_, SubjectKey("agent", op.tenant_id, id));
  auto tail = SuspendSnapshotNote(op.tenant_id, id);
  if (HTTPError* err = std::get_if<HTTPError>(&tail)) return Fail(w, r, err->status, err->message);
  AgentLifecycleWrite(w, r, "suspend", std::get<std::string>(tail),
                      [&](const Caller&, const std::string&, const types::Role&,
                          const types::ActorRef& agent) -> std::variant<Value, HTTPError> {
                        // Writes the entry back as it was read, with an empty scope list in place
                        // of the old one. The old scopes now survive only in the sealed snapshot.
                        if (base::Result<void> up = deps_.directory->UpsertActor(agent, {}); !up) {
                          return HTTPError{
                              400, "The directory refused the suspension. Nothing was suspended: " +
                                       up.error().Message()};
                        }
                        Value doc = Value::EmptyObject();
                        doc.Set("actor_id", Value::FromString(agent.actor_id));
                        doc.Set("outcome", Value::FromString("suspended"));
                        return doc;
                      });
}

void Server::HandleAgentOffboard(ResponseWriter& w, ServerRequest& r) {
  // The agent's key is taken first and each request's key later, inside the action. Code that
  // needs both must keep this order, or two requests could wait for each other forever.
  base::sync::KeyedLockGuard subject(
      subject_locks_, SubjectKey("agent", Operator(r).tenant_id, r.PathValue("actorID")));
  AgentLifecycleWrite(
      w, r, "offboard", "",
      [&](const Caller& op, const std::string&, const types::Role&,
          const types::ActorRef& agent) -> std::variant<Value, HTTPError> {
        // Read before the directory is written, so an unreadable access register ends the action
        // while the agent still has its scopes.
        auto live = LiveRequestIDs(op.tenant_id, agent.actor_id);
        if (HTTPError* err = std::get_if<HTTPError>(&live)) return *err;
        const std::vector<std::string>& ids = std::get<std::vector<std::string>>(live);
        // Clears the scopes as a suspension does. The call to AgentLifecycleWrite passed an empty
        // tail, so this record holds no snapshot to restore them from.
        if (base::Result<void> up = deps_.directory->UpsertActor(agent, {}); !up) {
          return HTTPError{400, "The directory refused the offboarding. Nothing was offboarded: " +
                                    up.error().Message()};
        }
        int64_t revoked = 0;
        // Without an access register the list is empty, so the loop body, which uses
        // deps_.entitlements without a null check, is not entered.
        for (const std::string& request_id : ids) {
          // Each revocation holds its request's key, as a revocation from the
          // access page does, and revokes only what is still granted: one
          // that page ended meanwhile is neither revoked again nor counted.
          base::sync::KeyedLockGuard request(
              subject_locks_, SubjectKey("access-request", op.tenant_id, request_id));
          // The register is read again under the request's key, because the first list may be out
          // of date by now. If r1 and r2 were granted at first and r2 has since expired, only r1
          // is revoked and the count is 1.
          auto still = LiveRequestIDs(op.tenant_id, agent.actor_id);
          if (HTTPError* err = std::get_if<HTTPError>(&still)) return *err;
          const std::vector<std::string>& now_live = std::get<std::vector<std::string>>(still);
          if (std::find(now_live.begin(), now_live.end(), request_id) == now_live.end()) continue;
          base::Result<void> done =
              deps_.entitlements->Revoke(op.tenant_id, request_id, op.actor_id);
          // The first failure ends the loop. The scopes are already cleared and earlier
          // revocations stand, so the message names the entitlement at which the work stopped.
          if (!done) {
            return HTTPError{
                500, base::text::Sprintf(
                         "The offboarding of %s was recorded, but entitlement %s could not be "
                         "revoked: %s. The remaining revocations were not attempted.",
                         agent.actor_id, request_id, done.error().Message())};
          }
          ++revoked;
        }
        Value doc = Value::EmptyObject();
        doc.Set("actor_id", Value::FromString(agent.actor_id));
        doc.Set("entitlements_revoked", Value::FromInt(revoked));
        doc.Set("outcome", Value::FromString("offboarded"));
        return doc;
      });
}

// Returns the notes with their snapshots still inside, unlike the history view, so a caller can
// pass them to ParseSuspendSnapshot. The `unread` text is the start of the error message, which
// lets each caller say what was not done.
std::variant<std::vector<LifecycleNote>, HTTPError> Server::AgentLifecycleNotes(
    std::string_view tenant_id, std::string_view actor_id, std::string_view unread) {
  base::Result<journal::TenantView> records = deps_.journal->Snapshot(tenant_id, 0);
  if (!records) return HTTPError{500, std::string(unread) + records.error().Message()};
  std::vector<LifecycleNote> notes;
  for (const journal::AuditRecord& rec : records->records) {
    std::optional<std::string> note = LifecycleNoteOf(rec, actor_id);
    if (!note) continue;
    notes.push_back(LifecycleNote{rec.intent.action.str(), *std::move(note), rec.sealed_at});
  }
  // An entry goes before another if its time is later, so the front is the latest write. The sort
  // is stable, so entries sealed at the same instant keep the order of the journal snapshot.
  std::stable_sort(notes.begin(), notes.end(), [](const LifecycleNote& a, const LifecycleNote& b) {
    return b.at.Before(a.at);
  });
  return notes;
}

// Answers for persons as well as agents. The history comes from the journal, while kind, manager
// and scopes come from the directory as it is now, so the manager shown may differ from the one
// named in an old note.
void Server::HandleAgentLifecycle(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("actorID");
  std::optional<types::ActorRef> actor = deps_.directory->Actor(op.tenant_id, id);
  if (!actor) {
    return Fail(w, r, 404, "No actor with id " + id + " is registered in this tenant.");
  }
  base::Result<journal::TenantView> records = deps_.journal->Snapshot(op.tenant_id, 0);
  if (!records) {
    return Fail(w, r, 500,
                "The sealed operator writes could not be read: " + records.error().Message());
  }
  LifecycleDoc doc;
  for (const journal::AuditRecord& rec : records->records) {
    std::optional<std::string> note = LifecycleNoteOf(rec, id);
    if (!note) continue;
    // The role is read from the sealed record and not from the present role model, so it shows
    // what the operator held for that act.
    auto [role, named] = identity::RoleFromRecord(rec);
    doc.history.push_back(LifecycleEvent{.verb = rec.intent.action.str(),
                                         .operator_id = rec.intent.actor_id.str(),
                                         .role = named ? role.text() : "",
                                         .at = rec.sealed_at.UTC(),
                                         .note = StripSuspendSnapshot(*note),
                                         .target = id});
  }
  // The same order as in AgentLifecycleNotes; the status below takes the front entry as the
  // latest.
  std::stable_sort(
      doc.history.begin(), doc.history.end(),
      [](const LifecycleEvent& a, const LifecycleEvent& b) { return b.at.Before(a.at); });
  base::Result<std::vector<types::Scope>> scopes = deps_.directory->Scopes(op.tenant_id, id);
  doc.scopes = scopes ? static_cast<int64_t>(scopes->size()) : 0;
  const bool person = actor->kind == types::ActorKind::kHuman;
  // A person is always "registered". For an agent the newest write decides first: if it is an
  // offboarding, the status is "offboarded" whatever scopes are held. Otherwise the scopes decide,
  // so an agent whose newest write is a suspension but who holds 2 scopes again shows as
  // "registered".
  if (person) {
    doc.status = "registered";
  } else if (!doc.history.empty() && doc.history.front().verb == "offboard") {
    doc.status = "offboarded";
  } else {
    doc.status = doc.scopes > 0 ? "registered" : "suspended (no scopes held)";
  }
  doc.actor_id = id;
  doc.kind = person ? "human" : "agent";
  doc.manager = actor->sponsor;
  // Depends on whether a role model is wired, not on whether records were found, so an empty
  // history with true means that no matching write was sealed.
  doc.writes_sealed = deps_.roles != nullptr;
  if (!doc.writes_sealed) {
    doc.notes.push_back(
        "This deployment wires no operator role model, so operator writes are not sealed and "
        "this history is empty rather than reconstructed.");
  }
  doc.observed_at = Now().UTC();
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
