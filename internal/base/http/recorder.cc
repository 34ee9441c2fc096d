/*
 * Records a handler's answer in memory and builds requests without a connection, keeping the
 * server's rule that the first status fixes the header.
 */
#include "internal/base/http/recorder.h"

#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/http/internal_refusal.h"
#include "internal/base/url/url.h"

namespace tevu::base::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  // Once refused_ is set, Write returns that error and appends nothing, so the refusal's body
  // stays whole.
  if (Result<void> ok = ValidateHeader(header_); !ok) {
    refused_ = ok.error();
    status_ = internal::kRefusedStatus;
    sent_header_ = internal::RefusedHeader();
    body_ = internal::kRefusedBody;
    return;
  }
  status_ = status;
  sent_header_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (refused_) return *refused_;
  body_.append(data);
  return {};
}

ServerRequest NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  // Never cancelled, so it never ends.
  static const CancelContext* const background = new CancelContext();
  ServerRequest r;
  r.method = std::string(method);
  std::string_view path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    r.raw_query = std::string(target.substr(q + 1));
  }
  Result<std::string> decoded = url::PathUnescape(path);
  r.path = decoded ? *std::move(decoded) : std::string(path);
  // raw_path stays empty when decoding changes nothing or fails. A malformed escape thus remains
  // in `path`, where Mux::Serve fails to decode it and answers 400.
  if (r.path != path) r.raw_path = std::string(path);
  r.remote_address = "192.0.2.1:1234";
  r.context = background;
  // Without a reader, ReadBody returns an empty string whatever the limit.
  if (!body.empty()) {
    r.body_reader = [body = std::move(body)](size_t limit) -> Result<std::string> {
      if (body.size() > limit) return ErrRequestBodyTooLarge();
      return body;
    };
  }
  return r;
}

}  // namespace tevu::base::http
