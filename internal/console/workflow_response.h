// The response wrapper of the JSON write interface: a form handler's 303
// redirect becomes 200 {"outcome": the redirect's "outcome" query value, or
// "saved"}, and its refusals become JSON errors after which nothing more the
// handler writes reaches the client.
//
//   WorkflowResponse json(w);
//   handler(json, r);   // Fail(json, ...) answers through json.FailJSON
//   json.Finish();
//
// One per request; not thread-safe.
#ifndef TEVU_INTERNAL_CONSOLE_WORKFLOW_RESPONSE_H_
#define TEVU_INTERNAL_CONSOLE_WORKFLOW_RESPONSE_H_

#include <string_view>

#include "internal/base/http/server.h"

namespace tevu::console {

class WorkflowResponse final : public base::http::ResponseWriter {
 public:
  explicit WorkflowResponse(base::http::ResponseWriter& inner) : inner_(inner) {}

  // The underlying header map: cookies and other headers the handler sets
  // stay, but "Location" and "Content-Type" of a redirect are dropped.
  base::http::Header& header() override { return inner_.header(); }
  // A 303 is held back for Finish; any other status passes on unchanged.
  void WriteHeader(int status) override;
  // Dropped, reported written in full, once the answer is settled (a
  // redirect or a JSON error); otherwise passed on.
  base::Result<void> Write(std::string_view data) override;

  // Writes the JSON error document with `status` and settles the answer.
  void FailJSON(int status, std::string_view message);
  // Writes the outcome document when the handler redirected.
  void Finish();

 private:
  base::http::ResponseWriter& inner_;
  bool decided_ = false;     // a status was chosen
  bool redirected_ = false;  // the status was 303
  bool settled_ = false;     // the answer is written; later bytes are dropped
};

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_WORKFLOW_RESPONSE_H_
