// In-process doubles for handler tests: a ResponseWriter that records what a
// handler answered, and requests built without a connection.
//
//   ResponseRecorder w;
//   ServerRequest r = NewTestRequest("POST", "/v1/action?x=1", R"({"a":1})");
//   r.header.Set("Authorization", "Bearer t");
//   mux.Serve(w, r);
//   w.status();  // 200
//   w.body();    // what the handler wrote
#ifndef TEVU_INTERNAL_BASE_HTTP_RECORDER_H_
#define TEVU_INTERNAL_BASE_HTTP_RECORDER_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/http/header.h"
#include "internal/base/http/server.h"

namespace tevu::base::http {

// Records as the server would send: a header with a field ValidateHeader
// refuses turns the answer into the server's plain-text 500.
class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;

  // The status written, 200 when the handler wrote nothing at all.
  int status() const { return status_ == 0 ? 200 : status_; }
  // Whether WriteHeader or Write was called.
  bool wrote_header() const { return status_ != 0; }
  // The header as it stood when the status was written (or now, when no
  // status was written yet).
  const Header& headers() const { return wrote_header() ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  // Why the handler's answer was replaced by the 500, or null.
  const Error* refused() const { return refused_ ? &*refused_ : nullptr; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
  std::optional<Error> refused_;
};

// A request for `method` and `target` (a path with an optional "?query"; the
// path is percent-decoded) whose body is `body`, from "192.0.2.1:1234", with a
// context that never ends and no TLS.
ServerRequest NewTestRequest(std::string_view method, std::string_view target,
                             std::string body = {});

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_RECORDER_H_
