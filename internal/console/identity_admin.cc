// Identity administration in the console: the group mapping page, one
// actor's roles set from a form or saved against the role register's
// revision, the mapping read, and the live console sessions an operator may
// list and revoke. Every change is sealed as an operator write before it is
// applied; the mapping reads are sealed as operator reads.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/unicode.h"
#include "internal/console/access_pages.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/signin.h"
#include "internal/identity/errors.h"
#include "internal/identity/sessions.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;

// The codec is built on the first call and shared by later ones. The pointer parameter is never
// read and only selects the overload. The order of the entries is the order of the keys in the
// answer, which clients see.
const base::json::RecordCodec<RoleAdminActor>& JsonCodec(const RoleAdminActor*) {
  static const base::json::RecordCodec<RoleAdminActor> codec(
      "console.roleAdminActor", {
                                    {"actor_id", &RoleAdminActor::actor_id},
                                    {"roles", &RoleAdminActor::roles},
                                    {"active", &RoleAdminActor::active},
                                });
  return codec;
}

// Each entry of actors is written through the RoleAdminActor codec above, so a change to that one
// also changes this document.
const base::json::RecordCodec<RoleAdminState>& JsonCodec(const RoleAdminState*) {
  static const base::json::RecordCodec<RoleAdminState> codec(
      "console.roleAdminState", {
                                    {"revision", &RoleAdminState::revision},
                                    {"actors", &RoleAdminState::actors},
                                    {"durable", &RoleAdminState::durable},
                                });
  return codec;
}

namespace {

// These names go into the sealed records, and the journal is searched by them, so renaming one
// parts new records from those already sealed.
constexpr std::string_view kIdentityPolicyOperation = "identity/policy";
constexpr std::string_view kIdentityReadOperation = "console/identity-policy";
constexpr std::string_view kSessionsOperation = "console/sessions";
constexpr std::string_view kWriteFailWhat =
    "The write was refused because its evidence could not be sealed";

// A page of the session list holds at most this many sessions.
constexpr size_t kSessionPageSize = 100;
// A cursor is the id of the last session on a page, so it gets the same 64 bytes as a reference:
// 64 pass and 65 are refused.
constexpr size_t kMaxSessionCursorBytes = 64;
// An exact length rather than a limit: a reference of 63 or 65 bytes is refused.
constexpr size_t kSessionReferenceBytes = 64;
// The three limits below count bytes after trimming, and the limit itself still passes: an actor
// id of 512 bytes is accepted, one of 513 is not.
constexpr size_t kMaxActorIDBytes = 512;
constexpr size_t kMaxRoleReasonBytes = 4096;
constexpr size_t kMaxRevocationReasonBytes = 1024;

// The names read here (.Chrome, .Groups, .Changed, and .Group and .Roles of each group) must match
// the keys HandlePolicy sets. The form's field names are likewise the ones HandlePolicyUpdate
// reads.
constexpr std::string_view kPolicyPages = R"html(
{{define "policy"}}{{template "head" .}}
<h1>Identity policy</h1>
<p>Operator roles come from the identity provider's groups through this mapping. Only an admin may change the mapping or an actor's roles.</p>
{{if .Changed}}<div class="notice ok">The actor's roles were changed.</div>{{end}}
<h2>Group mapping</h2>
{{if .Groups}}<div class="scroll" tabindex="0" role="region" aria-label="Group mapping"><table>
<tr><th>Group</th><th>Roles</th></tr>
{{- range .Groups}}
<tr><td><code>{{.Group}}</code></td><td>{{range .Roles}}<span class="pill">{{.}}</span> {{end}}</td></tr>
{{- end}}
</table></div>
{{else}}<div class="notice warn">No group is mapped to an operator role, so every import of operator groups is refused until a group is mapped.</div>{{end}}
<h2>Set an actor's roles</h2>
<form method="post" action="/identity/policy">{{template "csrffield" .Chrome.CSRF}}
<p><label>Actor <input type="text" name="actor_id" maxlength="512" placeholder="actor id"></label>
<label>Roles <input type="text" name="roles" maxlength="512" placeholder="approver,auditor"></label>
<button type="submit">Set roles</button></p>
</form>
<p class="muted">An unknown role is refused with the vocabulary approver, owner, sponsor, auditor, admin. An empty list is refused: a role is taken away through the group mapping instead.</p>
{{template "foot" .}}{{end}}
)html";

// A field holding only blanks comes back empty, so callers catch both a missing and a blank value
// with one empty() test.
std::string TrimmedForm(const ServerRequest& r, std::string_view name) {
  return std::string(base::text::TrimSpace(r.PostFormValue(name)));
}

// The roles of a form field: every item between commas, each one a role of
// the vocabulary, repeats dropped, in vocabulary order. An empty field or an
// empty item is refused, so no form sets an empty list.
base::Result<std::vector<types::Role>> FormRoles(std::string_view field) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = field.find(',', start);
    // After the last comma, comma is npos and substr clips the oversized length to the end of the
    // field. "approver," gives "approver" and then an empty item, because start may equal the
    // field's size. An empty field gives one empty item. Either way ParseRoleList sees the empty
    // item and refuses it.
    items.emplace_back(field.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Items are passed on with their blanks and case: "Admin, approver , admin" becomes three items
  // and comes back as approver, admin.
  return types::ParseRoleList(items);
}

// The JSON error document of the session routes, whose code is fixed per
// refusal rather than following from the status.
void SessionFailure(ResponseWriter& w, int status, std::string_view code,
                    std::string_view message) {
  WriteJSON(w, status, APIErrorView{std::string(code), std::string(message)});
}

// Shared by the listing and the revocation, so a failed store read looks the same on both. The
// store's own error text is not sent.
void SessionsUnavailable(ResponseWriter& w) {
  SessionFailure(w, 503, "sessions_unavailable", "The session store could not be read.");
}

// One live session as listed: its reference, never its token.
struct SessionRow {
  // The same value serves as the page cursor and as the {sessionID} of the revoke route.
  std::string id;
  std::string actor_id;
  base::Time issued_at;
  base::Time expires_at;
};

const base::json::RecordCodec<SessionRow>& JsonCodec(const SessionRow*) {
  static const base::json::RecordCodec<SessionRow> codec(
      "console.managedSession", {
                                    {"id", &SessionRow::id},
                                    {"actor_id", &SessionRow::actor_id},
                                    {"issued_at", &SessionRow::issued_at},
                                    {"expires_at", &SessionRow::expires_at},
                                });
  return codec;
}

// The session list; keys in byte order.
struct SessionListDoc {
  // True by default because this document is only filled once a session manager was found. The
  // unavailable answer is put together by hand in HandleManagedSessions.
  bool available = true;
  // Stays empty when the request did not come with a console session.
  std::string current_id;
  // The last id of this page when more sessions follow, otherwise empty.
  std::string next_cursor;
  // Either "tenant" or "self", in step with the scope used to query the store.
  std::string scope;
  std::vector<SessionRow> sessions;
};

const base::json::RecordCodec<SessionListDoc>& JsonCodec(const SessionListDoc*) {
  static const base::json::RecordCodec<SessionListDoc> codec(
      "console.managedSessions", {
                                     {"available", &SessionListDoc::available},
                                     {"current_id", &SessionListDoc::current_id},
                                     {"next_cursor", &SessionListDoc::next_cursor},
                                     {"scope", &SessionListDoc::scope},
                                     {"sessions", &SessionListDoc::sessions},
                                 });
  return codec;
}

}  // namespace

// The view points at a constant, so it stays valid for the life of the program.
std::string_view IdentityTemplateText() { return kPolicyPages; }

void Server::RegisterIdentityRoutes(Mux& mux) {
  // The two page routes exist only when a policy was configured at registration, so without one
  // they answer 404. The JSON routes are registered regardless and answer for a missing dependency
  // themselves.
  if (deps_.policy != nullptr) {
    mux.Handle("GET /identity/policy", Bind(&Server::HandlePolicy));
    mux.Handle("POST /identity/policy", Bind(&Server::HandlePolicyUpdate));
  }
  mux.Handle("GET /api/workflows/identity/roles", Bind(&Server::HandleWorkflowRoles));
  mux.Handle("POST /api/workflows/identity/roles", Bind(&Server::HandleWorkflowRolesSave));
  mux.Handle("GET /api/workflows/identity/policy", Bind(&Server::HandleWorkflowRoleMapping));
  mux.Handle("GET /api/workflows/identity/sessions", Bind(&Server::HandleManagedSessions));
  mux.Handle("POST /api/workflows/identity/sessions/{sessionID}/revoke",
             Bind(&Server::HandleManagedSessionRevoke));
}

// Null stands both for no policy and for a policy that offers no revisions. Handlers ask again on
// each request, so a policy that changes its answer moves the pages between the two modes without
// a new server.
WorkflowRolePolicy* Server::RevisionedRolePolicy() const {
  return deps_.policy == nullptr ? nullptr : deps_.policy->AsWorkflowRolePolicy();
}

identity::SessionManager* Server::SessionAdministration() const {
  if (deps_.roles == nullptr) return nullptr;
  // The cast of a null pointer is null, so an absent store and one that does not implement
  // SessionManager end up the same for callers. Roles are required first because they decide whose
  // sessions an operator may see.
  return dynamic_cast<identity::SessionManager*>(deps_.sessions);
}

void Server::HandlePolicy(ResponseWriter& w, ServerRequest& r) {
  // The redirect comes before the read is sealed, since no mapping is disclosed on this branch.
  if (RevisionedRolePolicy() != nullptr) {
    // The single-page app administers a revisioned register.
    w.header().Set("Location", "/app/#identity");
    w.WriteHeader(303);
    return;
  }
  const Caller op = Operator(r);
  // On false the response has already been written, so the handler must return without adding to
  // it.
  if (!RecordOperatorRead(w, r, kIdentityReadOperation, op.tenant_id, "read the identity policy")) {
    return;
  }
  base::html::Value::List groups;
  // No null check is needed here: this route is registered only when a policy exists.
  for (const auto& [group, roles] : deps_.policy->RoleMappingSnapshot()) {
    base::html::Value::List names(roles.begin(), roles.end());
    groups.push_back(base::html::Value::Map(
        {{"Group", group}, {"Roles", base::html::Value::ListOf(std::move(names))}}));
  }
  base::html::Value::Members page = {
      {"Chrome", ChromeFor(r, "Identity policy").ToValue()},
      {"Groups", base::html::Value::ListOf(std::move(groups))},
      {"Changed", FirstQueryValue(r, "changed") == "1"},
  };
  Render(w, r, 200, "policy", base::html::Value::Map(std::move(page)));
}

void Server::HandlePolicyUpdate(ResponseWriter& w, ServerRequest& r) {
  // With a revisioned register the same URL follows the rules of the JSON save: a reason and a
  // revision are required, and the answer is JSON instead of a redirect.
  if (RevisionedRolePolicy() != nullptr) return HandleWorkflowRolesSave(w, r);
  const Caller op = Operator(r);
  // The role returned here is the one the evidence is sealed under further down. An empty result
  // means the refusal has already been sent.
  std::optional<types::Role> role = RequirePermission(
      w, r, "changing the identity policy", types::Role::kAdmin, types::CanChangeIdentityPolicy);
  if (!role) return;
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The policy form could not be read: " + form.error().Message());
  }
  const std::string id = TrimmedForm(r, "actor_id");
  if (id.empty()) return Fail(w, r, 400, "The policy form named no actor, so nothing was changed.");
  // The lookup is made in the operator's own tenant, so an id known only to another tenant answers
  // 404.
  if (!deps_.directory->Actor(op.tenant_id, id)) {
    return Fail(w, r, 404,
                "No actor with id " + id +
                    " is registered in this tenant, so the identity policy was not changed.");
  }
  base::Result<std::vector<types::Role>> roles = FormRoles(r.PostFormValue("roles"));
  if (!roles) {
    return Fail(w, r, 400,
                "The policy form named an unusable role, so nothing was changed: " +
                    roles.error().Message());
  }
  // Sealing comes after the last check and before the change. A refused form therefore leaves no
  // record, and a change that cannot be sealed is not made. If the change then fails, the record
  // of the attempt remains.
  if (!RecordOperatorEvidence(w, r, *role, kIdentityPolicyOperation, "set-roles", id,
                              "set roles " + types::RolesText(*roles) + " on actor " + id,
                              kWriteFailWhat)) {
    return;
  }
  if (base::Result<void> set = deps_.policy->SetActorRoles(id, *roles); !set) {
    return Fail(w, r, 500, "The identity policy could not be changed: " + set.error().Message());
  }
  // The 303 sends the browser on with a GET, so reloading the resulting page does not post the
  // roles again.
  w.header().Set("Location", "/identity/policy?changed=1");
  w.WriteHeader(303);
}

// The common gate of the role read and the role save. A null result means the refusal has been
// written and the caller only returns. Permission is checked before the register is looked for, so
// someone who is not an admin gets 403 whether or not a register is connected.
WorkflowRolePolicy* Server::WorkflowIdentityAdmin(ResponseWriter& w, ServerRequest& r) {
  if (deps_.roles == nullptr) {
    Fail(w, r, 503, "Identity administration requires configured operator roles.");
    return nullptr;
  }
  if (!RequirePermission(w, r, "administering identity roles", types::Role::kAdmin,
                         types::CanChangeIdentityPolicy)) {
    return nullptr;
  }
  WorkflowRolePolicy* policy = RevisionedRolePolicy();
  if (policy == nullptr) {
    Fail(w, r, 503, "Durable role administration is not connected to this deployment.");
  }
  return policy;
}

void Server::HandleWorkflowRoles(ResponseWriter& w, ServerRequest& r) {
  WorkflowRolePolicy* policy = WorkflowIdentityAdmin(w, r);
  if (policy == nullptr) return;
  // The snapshot is limited to the operator's tenant. Unlike the mapping read, this one seals
  // nothing.
  base::Result<RoleAdminState> state = policy->RoleAdminSnapshot(Operator(r).tenant_id);
  if (!state) {
    return Fail(w, r, 500, "The role register could not be read: " + state.error().Message());
  }
  WriteJSON(w, 200, *state);
}

// The checks run in a fixed order: gate, form, lengths, roles, revision, active actor. Only then
// is the request sealed and the register changed, so a refusal by any of these checks leaves
// neither a record nor a change.
void Server::HandleWorkflowRolesSave(ResponseWriter& w, ServerRequest& r) {
  WorkflowRolePolicy* policy = WorkflowIdentityAdmin(w, r);
  if (policy == nullptr) return;
  const Caller op = Operator(r);
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The role form could not be read.");
  }
  const std::string id = TrimmedForm(r, "actor_id");
  const std::string reason = TrimmedForm(r, "reason");
  if (id.empty() || id.size() > kMaxActorIDBytes || reason.empty() ||
      reason.size() > kMaxRoleReasonBytes) {
    return Fail(w, r, 400, "An actor and bounded change reason are required.");
  }
  base::Result<std::vector<types::Role>> roles = FormRoles(r.PostFormValue("roles"));
  if (!roles) return Fail(w, r, 400, "Choose valid operator roles.");
  // The revision test and the search for the actor use this one snapshot, so both judge the same
  // state of the register.
  base::Result<RoleAdminState> state = policy->RoleAdminSnapshot(op.tenant_id);
  if (!state) {
    return Fail(w, r, 500, "The role register could not be read: " + state.error().Message());
  }
  // Taken as sent: a revision is opaque, so no byte of it is trimmed.
  const std::string revision = r.PostFormValue("revision");
  // A stale form is turned away here before anything is sealed. This does not replace the
  // comparison in SetActorRolesAtRevision, which catches a writer who moves the register after
  // this snapshot.
  if (revision != state->revision) {
    return Fail(w, r, 409,
                "The role register changed. Refresh and review the new roles before saving.");
  }
  // An unknown actor and an inactive one get the same 404.
  bool active = false;
  for (const RoleAdminActor& actor : state->actors) {
    if (actor.actor_id == id && actor.active) active = true;
  }
  if (!active) return Fail(w, r, 404, "No active operator with that ID exists in this workspace.");
  // The note says "requested" because the register may still refuse the change below, and the
  // record stays when it does.
  if (!RecordOperatorEvidence(w, r, types::Role::kAdmin, kIdentityPolicyOperation, "set-roles", id,
                              "requested roles " + types::RolesText(*roles) + ": " + reason,
                              kWriteFailWhat)) {
    return;
  }
  if (base::Result<void> set = policy->SetActorRolesAtRevision(op.tenant_id, id, *roles, revision);
      !set) {
    // A moved revision and the loss of the last administrator are refusals the operator can act
    // on, so they answer 409 with the register's own text. Other errors answer 500 and ask for the
    // register to be verified, because the outcome is not certain.
    if (base::Is(set.error(), identity::ErrRoleRevision()) ||
        base::Is(set.error(), identity::ErrLastAdministrator())) {
      return Fail(w, r, 409, set.error().Message());
    }
    return Fail(w, r, 500,
                "The role change could not be persisted; verify the register before retrying: " +
                    set.error().Message());
  }
  base::json::Value doc = base::json::Value::EmptyObject();
  doc.Set("outcome", base::json::Value::FromString("roles_saved"));
  WriteJSON(w, 200, doc);
}

void Server::HandleWorkflowRoleMapping(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  // Sealed before the policy is even looked for, so the 503 and 404 answers below also leave a
  // read record. No admin role is asked for here.
  if (!RecordOperatorRead(w, r, kIdentityReadOperation, op.tenant_id,
                          "read the identity role mapping")) {
    return;
  }
  if (deps_.policy == nullptr) return Fail(w, r, 503, "Identity role policy is not connected.");
  const std::string tenant = deps_.policy->TenantID();
  // An empty tenant means the policy is not tied to one, and it then serves any operator. A policy
  // tied to "t2" answers 404 to an operator of "t1".
  if (!tenant.empty() && tenant != op.tenant_id) {
    return Fail(w, r, 404, "No identity role policy exists for this workspace.");
  }
  base::json::Value mapping = base::json::Value::EmptyObject();
  for (const auto& [group, roles] : deps_.policy->RoleMappingSnapshot()) {
    base::json::Value::Array names;
    for (const std::string& name : roles) names.push_back(base::json::Value::FromString(name));
    // The group names themselves become the keys, as in {"ops":["admin"]}, which is why no codec
    // with fixed keys is used.
    mapping.Set(group, base::json::Value::FromArray(std::move(names)));
  }
  base::json::Value doc = base::json::Value::EmptyObject();
  doc.Set("mapping", std::move(mapping));
  WriteJSON(w, 200, doc);
}

// Empty means the whole tenant and is given to those who can administer; others get their own
// actor id. The listing and the revocation pass the value to the store unchanged.
std::string Server::ManagedSessionScope(const ServerRequest& r) const {
  return CanAdminister(r) ? std::string() : Operator(r).actor_id;
}

void Server::HandleManagedSessions(ResponseWriter& w, ServerRequest& r) {
  using base::json::Value;
  identity::SessionManager* manager = SessionAdministration();
  // A missing manager is a normal answer with status 200, so a client must look at available
  // rather than the status. This document carries no current_id.
  if (manager == nullptr) {
    Value doc = Value::EmptyObject();
    doc.Set("available", Value::FromBool(false));
    doc.Set("next_cursor", Value::FromString(""));
    doc.Set("scope", Value::FromString("self"));
    doc.Set("sessions", Value::FromArray({}));
    return WriteJSON(w, 200, doc);
  }
  const std::string scope = ManagedSessionScope(r);
  // The store is read before the cursor is checked, so with an unreadable store even a bad cursor
  // answers 503.
  base::Result<std::vector<identity::ManagedSession>> live =
      manager->ManagedSessions(Operator(r).tenant_id, scope);
  if (!live) return SessionsUnavailable(w);
  const std::string cursor = FirstQueryValue(r, "cursor");
  if (cursor.size() > kMaxSessionCursorBytes) {
    return SessionFailure(w, 400, "bad_request", "Invalid session cursor.");
  }
  SessionListDoc doc{.scope = scope.empty() ? "tenant" : "self"};
  for (const identity::ManagedSession& s : *live) {
    // Paging relies on the store listing ids in ascending order. The cursor is compared, not
    // looked up, so paging goes on correctly even if the session it names has been revoked since.
    if (!cursor.empty() && s.id <= cursor) continue;
    // Tested only when another session is waiting. With 101 sessions the first page holds 100 and
    // names the hundredth as cursor, and the second holds the last one. With exactly 100 the loop
    // ends first and next_cursor stays empty.
    if (doc.sessions.size() == kSessionPageSize) {
      // One more follows the page: the next page starts after its last.
      doc.next_cursor = doc.sessions.back().id;
      break;
    }
    doc.sessions.push_back({s.id, s.actor_id, s.issued_at, s.expires_at});
  }
  // A request signed in by bearer token has no session, so current_id stays empty for it.
  if (RequestSession(r)) {
    doc.current_id = identity::SessionReference(CookieValue(r, kSessionCookie).value_or(""));
  }
  WriteJSON(w, 200, doc);
}

void Server::HandleManagedSessionRevoke(ResponseWriter& w, ServerRequest& r) {
  identity::SessionManager* manager = SessionAdministration();
  if (manager == nullptr) {
    return SessionFailure(
        w, 503, "not_available",
        "Session management requires a configured session store and operator roles.");
  }
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return SessionFailure(w, 400, "bad_request", "The revocation command could not be read.");
  }
  const std::string reference = r.PathValue("sessionID");
  const std::string reason = TrimmedForm(r, "reason");
  // Only the length of the reference is checked here. Whether it names a session is settled by the
  // live list below.
  if (reference.size() != kSessionReferenceBytes || reason.empty() ||
      reason.size() > kMaxRevocationReasonBytes) {
    return SessionFailure(
        w, 400, "bad_request",
        "A valid session reference and a bounded revocation reason are required.");
  }
  const Caller op = Operator(r);
  const std::string scope = ManagedSessionScope(r);
  base::Result<std::vector<identity::ManagedSession>> live =
      manager->ManagedSessions(op.tenant_id, scope);
  if (!live) return SessionsUnavailable(w);
  bool listed = false;
  // A reference outside the operator's scope is simply not in the list, so it answers the same 404
  // as one that does not exist.
  for (const identity::ManagedSession& s : *live) listed = listed || s.id == reference;
  if (!listed) {
    return SessionFailure(w, 404, "not_found",
                          "No live session with that reference is available in your scope.");
  }
  // The whole tenant is an administrator's; anyone else revokes only their
  // own sessions, under the first role they carry.
  types::Role role = types::Role::kAdmin;
  if (!scope.empty()) {
    // The sealed record needs a role, so an operator who carries none is refused before anything
    // is sealed.
    const std::vector<types::Role> carried = OperatorRoles(r);
    if (carried.empty()) {
      return SessionFailure(w, 403, "forbidden", "A resolved operator role is required.");
    }
    role = carried.front();
  }
  if (!RecordOperatorEvidence(w, r, role, kSessionsOperation, "revoke", reference,
                              "requested revocation: " + reason, kWriteFailWhat)) {
    return;
  }
  // The scope goes along again, so the store is asked under the same limit as the listing.
  if (base::Result<void> done = manager->RevokeManagedSession(op.tenant_id, reference, scope);
      !done) {
    // The session was live in the list above but ended before this call, so the client is told to
    // refresh. For any other error it is unknown whether the revocation took hold, and the answer
    // says so instead of reporting a plain failure.
    if (base::Is(done.error(), identity::ErrUnknownSession())) {
      return SessionFailure(w, 409, "conflict",
                            "This session is no longer present. Refresh the session list.");
    }
    return SessionFailure(
        w, 503, "outcome_unknown",
        "Session revocation could not be confirmed durably. Inspect the session store before "
        "restarting.");
  }
  base::json::Value doc = base::json::Value::EmptyObject();
  doc.Set("outcome", base::json::Value::FromString("revoked"));
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
