/*
 * Lets handlers written for browser pages serve a JSON interface. The wrapper hands the inner
 * handler a response that holds back a 303 redirect, and once the handler returns it answers 200
 * with the outcome named in the Location query. Other statuses pass through, and the gated form
 * refuses before the handler runs.
 */
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json/value.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/workflow_response.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

void WorkflowResponse::WriteHeader(int status) {
  // The first status wins; later calls are ignored.
  if (decided_ || settled_) return;
  decided_ = true;
  if (status == 303) {
    redirected_ = true;
    return;
  }
  inner_.WriteHeader(status);
}

base::Result<void> WorkflowResponse::Write(std::string_view data) {
  if (!decided_) WriteHeader(200);
  if (redirected_ || settled_) return base::Ok();  // the redirect's body, or after an error
  return inner_.Write(data);
}

void WorkflowResponse::FailJSON(int status, std::string_view message) {
  if (settled_) return;
  settled_ = true;
  if (decided_ && !redirected_) return;  // the handler's own answer is under way
  // A held redirect has sent nothing yet, so an error can still replace it.
  redirected_ = false;
  WriteJSON(inner_, status, APIErrorView{std::string(APIErrorCode(status)), std::string(message)});
}

void WorkflowResponse::Finish() {
  if (!redirected_ || settled_) return;
  settled_ = true;
  std::string outcome = "saved";
  if (base::Result<base::url::Url> u = base::url::Parse(header().Get("Location"))) {
    base::url::ParsedQuery q = base::url::ParseQuery(u->raw_query);
    auto it = q.values.find("outcome");
    // A Location ending in ?outcome=grant gives "grant"; a missing or empty outcome keeps "saved".
    if (it != q.values.end() && !it->second.empty() && !it->second.front().empty()) {
      outcome = it->second.front();
    }
  }
  // Only these two headers belong to the redirect. Others, such as Set-Cookie, stay.
  header().Del("Location");
  header().Del("Content-Type");
  base::json::Value doc = base::json::Value::EmptyObject();
  doc.Set("outcome", base::json::Value::FromString(std::move(outcome)));
  WriteJSON(inner_, 200, doc);
}

base::http::Handler Server::WorkflowWrite(base::http::Handler inner) {
  return [this, wrapped = WorkflowWrap(std::move(inner))](ResponseWriter& w, ServerRequest& r) {
    if (deps_.roles == nullptr) {
      FailJSON(w, r, 503,
               "Operator roles must be configured before console changes are enabled. Nothing "
               "was changed.");
      return;
    }
    // One unrecognized role refuses the request, whatever the others allow.
    for (const types::Role& role : OperatorRoles(r)) {
      if (!types::Valid(role)) {
        FailJSON(w, r, 403, "The operator has an unrecognized role. Nothing was changed.");
        return;
      }
    }
    wrapped(w, r);
  };
}

base::http::Handler Server::WorkflowWrap(base::http::Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, ServerRequest& r) {
    const RequestState* current = StateOf(r);
    // Works on a copy, so the JSON flag applies only while inner runs.
    RequestState state = current != nullptr ? *current : RequestState{};
    state.json_failures = true;
    WorkflowResponse json(w);
    WithState(r, state, [&] { inner(json, r); });
    json.Finish();
  };
}

}  // namespace tevu::console
