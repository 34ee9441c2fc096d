// The plain action route: one decision over HTTP.
#include <optional>
#include <string>

#include "internal/base/http/server.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/handler.h"

namespace tevu::gateway {

void Gateway::HandleAction(base::http::ResponseWriter& w, base::http::ServerRequest& r) const {
  // auth stays in scope until the reply is written, because r.context may point at the context it
  // owns while Handle runs.
  std::optional<Authentication> auth = Authenticate(w, r);
  if (!auth) return;
  ActionRequest req;
  if (base::Result<void> d = DecodeRequestBody(r, req); !d) {
    WriteJSON(w, 400,
              ActionResponse{.reason = "request body is not a valid action request: " +
                                       d.error().Message()});
    return;
  }
  // req is held against the proven caller before Handle sees it; a false return ends the route
  // without a decision.
  if (!ClaimedIdentity(w, auth->caller, req)) return;
  ActionAnswer answer = Handle(r.context, req);
  WriteDecision(w, answer.resp, answer.err);
}

}  // namespace tevu::gateway
