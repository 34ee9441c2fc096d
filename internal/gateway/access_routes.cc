// The three access-request routes: raising, reading and revoking a request,
// and the caller authentication every scoped read shares.
#include <algorithm>
#include <optional>

#include "internal/base/http/server.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/handler.h"

namespace tevu::gateway {
namespace {

namespace http = base::http;
namespace json = base::json;
using base::Result;
using base::text::Sprintf;
using base::text::TrimSpace;

// Each refusal in these routes is written here, so a client finds the cause under the same
// `reason` key whatever the status. It only writes the answer and does not end the handler, so
// callers return straight after it.
void AnswerReason(http::ResponseWriter& w, int status, std::string reason) {
  WriteJSON(w, status, AccessReason{std::move(reason)});
}

// A failure of planning or raising: a violation by its own status, any other
// error by the register sentinel it wraps, else 503.
void AnswerFailure(http::ResponseWriter& w, const base::Error& err) {
  // 503 stands unless a branch below recognises the error. The violation is tested first, so an
  // error carrying one keeps its own status even if it also wraps a sentinel.
  int status = 503;
  if (const AccessViolation* v = AsAccessViolation(err)) {
    status = v->status;
  } else if (base::Is(err, access::ErrInvalid())) {
    status = 400;
  } else if (base::Is(err, access::ErrDuplicate())) {
    status = 409;
  }
  AnswerReason(w, status, err.Message());
}

// Whether the directory registers the actor as a person of the tenant.
bool RegisteredPerson(const directory::Registry* dir, std::string_view tenant_id,
                      std::string_view actor_id) {
  // Without a directory nobody counts as registered, which closes revocation to every caller and
  // limits reading to the request's own actor.
  if (dir == nullptr) return false;
  const std::optional<types::ActorRef> a = dir->Actor(tenant_id, actor_id);
  // An actor the directory does not know and one of a kind other than human both give false.
  return a && a->kind == types::ActorKind::kHuman;
}

}  // namespace

const json::RecordCodec<AccessReason>& JsonCodec(const AccessReason*) {
  // Built on the first call and shared by all later ones; the unnamed pointer parameter only
  // selects the overload and is never read.
  static const json::RecordCodec<AccessReason> codec("gateway.accessReason",
                                                     {{"reason", &AccessReason::reason}});
  return codec;
}

// An empty result means the 401 has already been written, so a handler must return without writing
// anything more.
std::optional<Caller> Gateway::AuthenticateCaller(http::ResponseWriter& w,
                                                  http::ServerRequest& r) const {
  if (auth_ == nullptr) {
    AnswerReason(w, 401,
                 "this gateway was built without an authenticator, so the caller a scoped read "
                 "belongs to cannot be resolved");
    return std::nullopt;
  }
  Result<Caller> caller = ResolveCaller(tenant_, r);
  if (!caller) {
    // With a transport set, the resolver's own error is shown; without one, the caller gets the
    // fixed hint instead.
    AnswerReason(w, 401,
                 transport_ != nullptr ? "unauthenticated: " + caller.error().Message()
                                       : std::string(kUnauthenticatedHint));
    return std::nullopt;
  }
  return *std::move(caller);
}

// The checks run in the order caller, body, records, plan. A malformed body is therefore answered
// 400 even where no access record is wired.
void Gateway::HandleAccessRequest(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  AccessRequestBody body;
  if (Result<void> d = DecodeRequestBody(r, body, kMaxAccessBodyBytes); !d) {
    AnswerReason(w, 400, "request body is not a valid access request: " + d.error().Message());
    return;
  }
  if (access_ == nullptr) {
    AnswerReason(w, 503,
                 "this deployment has no access-request record wired, so no request can be "
                 "raised");
    return;
  }
  if (approvals_ == nullptr) {
    AnswerReason(w, 503,
                 "this deployment has no approval record wired, so an access request cannot be "
                 "routed to a person");
    return;
  }
  Result<AccessPlan> plan = BuildAccessRequest(*caller, body, Now());
  if (!plan) {
    const AccessViolation* v = AsAccessViolation(plan.error());
    AnswerReason(w, v != nullptr ? v->status : 503, plan.error().Message());
    return;
  }
  // Taken before the next call, which moves the plan away and its policy id with it.
  const Quorum needed = QuorumFor(plan->approval_policy_id);
  Result<access::Request> created = RaiseAccessRecord(*caller, *std::move(plan));
  if (!created) {
    AnswerFailure(w, created.error());
    return;
  }
  // Only three fields are filled. The codec leaves out other empty keys except `duration` and
  // `reviewed`, which appear as an empty string and false.
  AccessRequestResponse answer;
  answer.request_id = created->request_id;
  answer.state = access::String(created->state);
  answer.needed = needed;
  WriteJSON(w, 201, answer);
}

void Gateway::HandleAccessRequestGet(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  if (access_ == nullptr) {
    AnswerReason(w, 503, "this deployment has no access-request record wired");
    return;
  }
  const std::string id(TrimSpace(r.PathValue("id")));
  if (id.empty()) {
    AnswerReason(w, 404, "an access request id is required");
    return;
  }
  // The tenant comes from the authenticated caller, not from the path, so the id is looked up only
  // within that tenant.
  Result<access::Request> record = access_->Get(caller->tenant_id, id);
  if (!record) {
    AnswerReason(w, 404, Sprintf("no access request %q in tenant %q", id, caller->tenant_id));
    return;
  }
  // The asking actor passes on the first comparison without a directory lookup; anyone else must
  // be a registered human of the tenant.
  if (record->actor_id != caller->actor_id &&
      !RegisteredPerson(directory_.get(), caller->tenant_id, caller->actor_id)) {
    AnswerReason(w, 403,
                 Sprintf("access request %s belongs to actor %q; only that actor or a registered "
                         "operator may read it",
                         record->request_id, record->actor_id));
    return;
  }
  WriteJSON(w, 200, AccessRequestView(caller->tenant_id, Now(), *record));
}

void Gateway::HandleAccessRevoke(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  if (access_ == nullptr) {
    AnswerReason(w, 503,
                 "this deployment has no access-request record wired, so there is no "
                 "entitlement to revoke");
    return;
  }
  const std::string id(TrimSpace(r.PathValue("id")));
  if (id.empty()) {
    AnswerReason(w, 404, "an access request id is required");
    return;
  }
  // Unlike reading, owning the request gives no right here. The check precedes the body and the
  // record lookup, so an unregistered caller gets 403 whether or not the id exists.
  if (!RegisteredPerson(directory_.get(), caller->tenant_id, caller->actor_id)) {
    AnswerReason(w, 403,
                 Sprintf("revoking access request %s ends another principal's entitlement; only "
                         "a registered operator in tenant %q may do it",
                         id, caller->tenant_id));
    return;
  }
  // An empty body asks for no reason; any other must be a revocation body.
  Result<std::string> bytes = ReadRequestBody(r, kMaxAccessBodyBytes);
  RevokeRequestBody body;
  if (bytes && !TrimSpace(*bytes).empty()) {
    Result<RevokeRequestBody> decoded =
        json::Decode<RevokeRequestBody>(*bytes, json::DecodeMode::kStrict);
    if (decoded) {
      body = *std::move(decoded);
    } else {
      // The decoding error replaces the bytes, so the single check below answers both an
      // unreadable body and a malformed one with 400.
      bytes = std::move(decoded).error();
    }
  }
  if (!bytes) {
    AnswerReason(w, 400, "request body is not a valid revocation: " + bytes.error().Message());
    return;
  }
  // The caller is passed as the one revoking; the request's own actor is read later from the
  // returned record.
  Result<access::Request> revoked =
      access_->Revoke(caller->tenant_id, id, caller->actor_id, body.reason, Now());
  if (!revoked) {
    const base::Error& err = revoked.error();
    int status = 503;
    if (base::Is(err, access::ErrNotFound())) {
      status = 404;
    } else if (base::Is(err, access::ErrNotDecided())) {
      status = 409;
    } else if (base::Is(err, access::ErrInvalid())) {
      status = 400;
    }
    AnswerReason(w, status, err.Message());
    return;
  }
  std::string reason =
      Sprintf("access request %s was revoked by %s", revoked->request_id, caller->actor_id);
  // Trimming only decides whether there is a reason to add; the text itself is appended as sent.
  // Revoked by "dana" with reason "left", request "r1" gives "access request r1 was revoked by
  // dana: left".
  if (!TrimSpace(body.reason).empty()) reason += ": " + body.reason;
  // A team-wide entitlement covered every listed member, so every member's
  // live grants end with it, not only those of the actor who asked.
  std::vector<std::string> holders{revoked->actor_id};
  // The asking actor may also be listed as a member, so names already held are skipped: actor "a"
  // with members "a", "b", "b" gives "a", "b".
  for (const std::string& member : revoked->team_members) {
    if (std::find(holders.begin(), holders.end(), member) == holders.end()) {
      holders.push_back(member);
    }
  }
  // Reached only once the record is revoked, so a refused revocation leaves every holder's grants
  // untouched.
  for (const std::string& holder : holders) {
    (void)credentials_->RevokeActor(caller->tenant_id, holder, reason);
  }
  WriteJSON(w, 200, AccessRequestView(caller->tenant_id, Now(), *revoked));
}

}  // namespace tevu::gateway
