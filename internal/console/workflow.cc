#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json/value.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// Passes an answer through, except that a 303 redirect is held back so that
// it can become a JSON outcome once the handler returns.
class WorkflowWriter final : public ResponseWriter {
 public:
  explicit WorkflowWriter(ResponseWriter& inner) : inner_(inner) {}

  base::http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    if (decided_) return;
    decided_ = true;
    if (status == 303) {
      redirected_ = true;
      return;
    }
    inner_.WriteHeader(status);
  }
  base::Result<void> Write(std::string_view data) override {
    if (!decided_) WriteHeader(200);
    if (redirected_) return base::Ok();  // the redirect's body is dropped
    return inner_.Write(data);
  }

  void Finish() {
    if (!redirected_) return;
    std::string outcome = "saved";
    if (base::Result<base::url::Url> u = base::url::Parse(header().Get("Location"))) {
      base::url::ParsedQuery q = base::url::ParseQuery(u->raw_query);
      auto it = q.values.find("outcome");
      if (it != q.values.end() && !it->second.empty()) outcome = it->second.front();
    }
    header().Del("Location");
    header().Del("Content-Type");
    base::json::Value doc = base::json::Value::EmptyObject();
    doc.Set("outcome", base::json::Value::FromString(std::move(outcome)));
    WriteJSON(inner_, 200, doc);
  }

 private:
  ResponseWriter& inner_;
  bool decided_ = false;
  bool redirected_ = false;
};

}  // namespace

base::http::Handler Server::WorkflowWrite(base::http::Handler inner) {
  return [this, inner = std::move(inner)](ResponseWriter& w, ServerRequest& r) {
    if (deps_.roles == nullptr) {
      FailJSON(w, r, 503,
               "Operator roles must be configured before console changes are enabled. Nothing "
               "was changed.");
      return;
    }
    for (const types::Role& role : OperatorRoles(r)) {
      if (!types::Valid(role)) {
        FailJSON(w, r, 403, "The operator has an unrecognized role. Nothing was changed.");
        return;
      }
    }
    const RequestState* current = StateOf(r);
    RequestState state = current != nullptr ? *current : RequestState{};
    state.json_failures = true;
    WorkflowWriter json(w);
    WithState(r, state, [&] { inner(json, r); });
    json.Finish();
  };
}

}  // namespace tevu::console
