/*
 * Binds the gateway's routes to its member functions and turns their results into JSON answers.
 * Handler builds a mux, Routes fills it, and a matched request runs a const method on this
 * gateway. Authenticate gathers the request's credentials through ResolveCaller and hangs the
 * resulting caller on the request's context, and ClaimedIdentity then compares that caller with
 * the ids a body names. Both write their own refusal, so a handler that gets nullopt or false must
 * return without writing again. The JSON answers here end in WriteJSONText, which fixes the order
 * of header, status and body.
 */
#include "internal/gateway/handler.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/capability/registry.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"
#include "internal/transport/transport.h"

namespace tevu::gateway {
namespace {

namespace http = base::http;
namespace json = base::json;
using base::Result;

json::Value NotReady(std::string reason) {
  json::Value v = json::Value::EmptyObject();
  v.Set("status", json::Value::FromString("not ready"));
  v.Set("reason", json::Value::FromString(std::move(reason)));
  return v;
}

// The journal's readiness ability, when it has one: a probe of its own, or
// the journal store's check that it can serve as a production journal.
std::function<Result<void>()> ReadinessOf(journal::Store* j) {
  // The probe is tried first, so a store that is both kinds is judged by its own probe. The
  // lambdas hold a bare pointer and must not outlive the journal. A null journal fails both casts
  // and yields the empty function.
  if (auto* probe = dynamic_cast<ReadinessProbe*>(j)) return [probe] { return probe->Ready(); };
  if (auto* store = dynamic_cast<journal::JournalStore*>(j)) {
    return [store] { return store->Ready(); };
  }
  // An empty function means there is nothing to ask, and HandleReadyz goes straight on to the
  // capability count.
  return nullptr;
}

}  // namespace

Result<std::string> ReadRequestBody(http::ServerRequest& r, size_t limit) {
  return r.ReadBody(limit);
}

// As a non-template, this overload wins over the header's template when the target is an
// ActionRequest, so such a body goes through ParseActionRequest.
Result<void> DecodeRequestBody(http::ServerRequest& r, ActionRequest& target, size_t limit) {
  Result<std::string> body = ReadRequestBody(r, limit);
  if (!body) return std::move(body).error();
  Result<ActionRequest> req = ParseActionRequest(*body);
  if (!req) return std::move(req).error();
  target = *std::move(req);
  return {};
}

void WriteJSONText(http::ResponseWriter& w, int status, Result<std::string> encoded) {
  // The header has to be set before WriteHeader, which sends it off with the status.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!encoded) return;
  encoded->push_back('\n');
  // The status is already sent; a failed write has no one left to tell.
  (void)w.Write(*encoded);
}

// Chosen over the template for an ActionResponse, whose text comes from MarshalActionResponse
// instead of the generic encoder.
void WriteJSON(http::ResponseWriter& w, int status, const ActionResponse& value) {
  WriteJSONText(w, status, MarshalActionResponse(value));
}

http::Handler Gateway::Handler() const {
  http::Mux mux;
  Routes(mux);
  return mux.AsHandler();
}

// The route table: one line per route.
void Gateway::Routes(http::Mux& mux) const {
  using Route = void (Gateway::*)(http::ResponseWriter&, http::ServerRequest&) const;
  // The stored lambda keeps a bare `this`, so the gateway must outlive any mux or handler filled
  // here.
  auto route = [&mux, this](std::string_view pattern, Route handler) {
    mux.Handle(pattern, [this, handler](http::ResponseWriter& w, http::ServerRequest& r) {
      (this->*handler)(w, r);
    });
  };
  // A known path asked with another method answers 405 with an Allow header, and an unknown path
  // answers 404.
  route("POST /v1/action", &Gateway::HandleAction);
  route("GET /healthz", &Gateway::HandleHealthz);
  route("GET /readyz", &Gateway::HandleReadyz);
  route("POST /v1/brokered", &Gateway::HandleBrokered);
  route("POST /v1/access-requests", &Gateway::HandleAccessRequest);
  route("GET /v1/access-requests/{id}", &Gateway::HandleAccessRequestGet);
  route("POST /v1/access-requests/{id}/revoke", &Gateway::HandleAccessRevoke);
  route("POST /v1/grants/present", &Gateway::HandlePresentGrant);
  route("POST /v1/grants/receipt", &Gateway::HandleGrantReceipt);
  route("POST /v1/observe", &Gateway::HandleObserve);
  route("GET /v1/capabilities", &Gateway::HandleCapabilities);
  route("GET /v1/catalogue", &Gateway::HandleCatalogue);
  route("GET /v1/manager-cards", &Gateway::HandleManagerCards);
  route("POST /v1/manager-cards/decide", &Gateway::HandleManagerCardDecide);
}

Result<size_t> Gateway::RegisteredCapabilities() const {
  // No registry counts as zero capabilities, not as an error, so readiness can still succeed.
  if (capabilities_ == nullptr) return size_t{0};
  Result<std::vector<types::Capability>> all = capabilities_->List(capability::Filter{});
  if (!all) return std::move(all).error();
  return all->size();
}

Result<Caller> Gateway::ResolveCaller(std::string_view claimed_tenant,
                                      const http::ServerRequest& r) const {
  CallerCredentials creds{.authorization = r.header.Get("Authorization"),
                          .token_header = r.header.Get("X-TEVU-Token")};
  // Declared outside the block because creds.tls points at it until ResolveCaller returns.
  std::optional<transport::ConnectionState> tls;
  // Only a transport policy reads the connection's certificates.
  if (r.tls != nullptr && transport_ != nullptr) {
    Result<transport::ConnectionState> state = transport::ConnectionStateFromSSL(r.tls);
    // Unreadable connection state is an authentication failure, which Authenticate turns into a
    // 401, and not a reason to go on with the token alone.
    if (!state) return base::text::Errorf("%w: %w", ErrUnauthenticated(), state.error());
    tls = *std::move(state);
    creds.tls = &*tls;
  }
  return ResolveCaller(claimed_tenant, creds);
}

std::optional<Authentication> Gateway::Authenticate(http::ResponseWriter& w,
                                                    http::ServerRequest& r) const {
  // An empty Authentication is still a success; nullopt is kept for the case where the 401 has
  // been written.
  if (auth_ == nullptr) return Authentication{};
  Result<Caller> caller = ResolveCaller(tenant_, r);
  if (!caller) {
    std::string reason = transport_ == nullptr ? std::string(kUnauthenticatedHint)
                                               : "unauthenticated: " + caller.error().Message();
    WriteJSON(w, 401, ActionResponse{.reason = std::move(reason)});
    return std::nullopt;
  }
  // Braced initializers run left to right, so the caller is copied into the first field before it
  // is moved into the context.
  Authentication a{.caller = *caller,
                   .context = std::make_unique<CallerContext>(r.context, *std::move(caller))};
  // The request now points into an object that the returned Authentication owns. It sits on the
  // heap, so moving the Authentication is fine, but the result must be kept for as long as
  // r.context is used.
  r.context = a.context.get();
  return a;
}

bool Gateway::ClaimedIdentity(http::ResponseWriter& w, const Caller& caller,
                              std::string_view tenant_id, std::string_view actor_id) const {
  if (auth_ == nullptr) return true;
  // Both ids must match exactly, case included: "Agent-1" is not "agent-1".
  if (tenant_id == caller.tenant_id && actor_id == caller.actor_id) return true;
  WriteJSON(w, 403, ActionResponse{.reason = std::string(kIdentityMismatchReason)});
  return false;
}

void Gateway::HandleHealthz(http::ResponseWriter& w, http::ServerRequest&) const {
  json::Value v = json::Value::EmptyObject();
  v.Set("status", json::Value::FromString("ok"));
  WriteJSON(w, 200, v);
}

void Gateway::HandleReadyz(http::ResponseWriter& w, http::ServerRequest&) const {
  // The journal is asked before the registry, and the first failure ends the answer with its own
  // reason.
  if (std::function<Result<void>()> ready = ReadinessOf(journal_.get())) {
    if (Result<void> r = ready(); !r) {
      WriteJSON(w, 503, NotReady(r.error().Message()));
      return;
    }
  }
  Result<size_t> count = RegisteredCapabilities();
  if (!count) {
    WriteJSON(w, 503,
              NotReady("the capability registry could not be listed: " + count.error().Message()));
    return;
  }
  const bool verified = Authenticated();
  json::Value v = json::Value::EmptyObject();
  v.Set("status", json::Value::FromString("ready"));
  v.Set("bundle_id", json::Value::FromString(policy_->BundleID()));
  v.Set("engine_version", json::Value::FromString(std::string(policy::kEngineVersion)));
  v.Set("full_flush", json::Value::FromBool(true));
  v.Set("callers_verified", json::Value::FromBool(verified));
  v.Set("unauthenticated", json::Value::FromBool(!verified));
  v.Set("work_bound", json::Value::FromBool(!allow_workless_));
  v.Set("workless_allowed", json::Value::FromBool(allow_workless_));
  v.Set("approvals_wired", json::Value::FromBool(approvals_ != nullptr));
  v.Set("custody_on_record", json::Value::FromBool(bindings_ != nullptr));
  v.Set("capabilities_registered", json::Value::FromUint(*count));
  // The note appears for a count of zero alone; with one or more capabilities the key is absent.
  if (*count == 0)
    v.Set("capabilities_note", json::Value::FromString("no capabilities registered"));
  WriteJSON(w, 200, v);
}

}  // namespace tevu::gateway
