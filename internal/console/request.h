// What the console knows about one request: the facts read from its header
// and cookies, and what the operator middleware verified, carried in the
// request's context for the handlers behind it.
//
//   Caller op = Operator(r);                      // empty when none was verified
//   std::optional<identity::Session> s = RequestSession(r);
//
// Pure functions of the request, safe from any thread.
#ifndef TEVU_INTERNAL_CONSOLE_REQUEST_H_
#define TEVU_INTERNAL_CONSOLE_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/html/template.h"
#include "internal/base/http/server.h"
#include "internal/console/seams.h"
#include "internal/identity/ports.h"
#include "internal/types/role.h"

namespace tevu::console {

// What the middleware verified, handed to the protected router.
struct RequestState {
  Caller caller;
  std::optional<identity::Session> session;  // a request that came with a console session
  std::vector<types::Role> roles;            // a copy of the resolved roles
  // Set by the JSON workflow interface: refusals answer JSON errors, not the
  // HTML error page.
  bool json_failures = false;
};

// The request's verified state, or nullptr outside the protected router.
const RequestState* StateOf(const base::http::ServerRequest& r);

// Runs `next` with `state` in the request's context, then restores it.
template <typename Next>
void WithState(base::http::ServerRequest& r, const RequestState& state, Next next);

// The verified operator; an empty Caller when there is none.
Caller Operator(const base::http::ServerRequest& r);
// A copy of the operator's roles; empty when none were resolved.
std::vector<types::Role> OperatorRoles(const base::http::ServerRequest& r);
// The console session the request was verified with, if any.
std::optional<identity::Session> RequestSession(const base::http::ServerRequest& r);

// "GET", "HEAD" and "OPTIONS"; every other method changes state.
bool SafeMethod(std::string_view method);
// Whether a request may change state: a "Sec-Fetch-Site" other than
// "same-origin" or "none" refuses it; else no "Origin" accepts it; else the
// Origin must parse as a URL whose host (with port) equals the request's
// Host ignoring case. The scheme is not compared.
bool SameOrigin(const base::http::ServerRequest& r);
// The bearer token: "Authorization" longer than 7 bytes whose first 7 are
// "Bearer " ignoring case, the rest trimmed; else "X-TEVU-Token" trimmed.
std::string TokenFromRequest(const base::http::ServerRequest& r);
// The first cookie of that name whose value is not blank, the value as sent.
std::optional<std::string> CookieValue(const base::http::ServerRequest& r, std::string_view name);

// Sets the console's six security headers, replacing earlier values.
void SecurityHeaders(base::http::ResponseWriter& w);

// The frame of every page.
struct Chrome {
  std::string title;
  std::string operator_id;
  std::string tenant;
  std::string csrf;
  bool session = false;

  // {"Title", "Operator", "Tenant", "CSRF", "Session"}.
  base::html::Value ToValue() const;
};

// The key of the request state in a request's context.
inline constexpr int kRequestStateKey = 0;

template <typename Next>
void WithState(base::http::ServerRequest& r, const RequestState& state, Next next) {
  const base::Context* parent = r.context;
  base::ValueContext ctx(parent, &kRequestStateKey, &state);
  r.context = &ctx;
  next();
  r.context = parent;
}

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_REQUEST_H_
