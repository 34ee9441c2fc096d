// The gateway's HTTP face: the strict body reader and the JSON writer every
// route answers through, and the decision answer with its status and latency
// header. The route table itself is Gateway::Handler.
//
//   ActionRequest req;
//   if (Result<void> d = DecodeRequestBody(r, req); !d) {
//     WriteJSON(w, 400, ActionResponse{.reason = "request body is not a valid action request: " +
//                                                d.error().Message()});
//     return;
//   }
//   ...
//   WriteDecision(w, resp, err);  // X-TEVU-Latency-Ms, then the status of DecisionStatus
//
// Every function here is safe from any number of threads; a writer and a
// request belong to the one call serving them.
#ifndef TEVU_INTERNAL_GATEWAY_HANDLER_H_
#define TEVU_INTERNAL_GATEWAY_HANDLER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/gateway/status.h"
#include "internal/gateway/wire.h"

namespace tevu::gateway {

// The largest request body a route reads: 1 MiB.
inline constexpr size_t kMaxRequestBody = 1 << 20;

// The reason of the 401 answer when no transport policy is configured: it
// never says why the credential failed.
inline constexpr std::string_view kUnauthenticatedHint =
    "unauthenticated: present a bearer token in Authorization or X-TEVU-Token";
// The reason of the 403 answer to a body naming another identity than the
// verified caller.
inline constexpr std::string_view kIdentityMismatchReason =
    "authenticated caller does not match the claimed identity";

// The request's body, of at most `limit` bytes; a longer one fails with
// base::http::ErrRequestBodyTooLarge ("http: request body too large").
[[nodiscard]] base::Result<std::string> ReadRequestBody(base::http::ServerRequest& r,
                                                        size_t limit = kMaxRequestBody);

// Reads the body (as ReadRequestBody) and decodes its first JSON value into
// `target`, refusing keys that match no field (`json: unknown field "x"`).
// What follows the first value is not examined. On failure `target` is left
// as it was.
template <base::json::Codable T>
[[nodiscard]] base::Result<void> DecodeRequestBody(base::http::ServerRequest& r, T& target,
                                                   size_t limit = kMaxRequestBody) {
  base::Result<std::string> body = ReadRequestBody(r, limit);
  if (!body) return std::move(body).error();
  base::Result<T> v = base::json::Decode<T>(*body, base::json::DecodeMode::kStrict);
  if (!v) return std::move(v).error();
  target = *std::move(v);
  return {};
}

// As above for an action request, read by ParseActionRequest.
[[nodiscard]] base::Result<void> DecodeRequestBody(base::http::ServerRequest& r,
                                                   ActionRequest& target,
                                                   size_t limit = kMaxRequestBody);

// Answers `status` with `encoded` and a newline as
// "application/json; charset=utf-8". An encoding failure leaves the body
// empty: the status is sent either way.
void WriteJSONText(base::http::ResponseWriter& w, int status, base::Result<std::string> encoded);

// Answers `status` with `value` as one JSON document and a newline, "<", ">"
// and "&" inside strings escaped; maps and json::Value objects with their
// keys sorted.
template <base::json::Codable T>
void WriteJSON(base::http::ResponseWriter& w, int status, const T& value) {
  WriteJSONText(w, status, base::json::Encode(value));
}
void WriteJSON(base::http::ResponseWriter& w, int status, const ActionResponse& value);

// Sets the latency header from `resp` and answers `body` with the status
// DecisionStatus gives for `err` and `resp`.
template <typename Body>
void WriteDecision(base::http::ResponseWriter& w, const Body& body,
                   const std::optional<base::Error>& err, const ActionResponse& resp) {
  w.header().Set(kLatencyHeader, LatencyMillis(resp.latency_added));
  WriteJSON(w, DecisionStatus(err, resp), body);
}
inline void WriteDecision(base::http::ResponseWriter& w, const ActionResponse& resp,
                          const std::optional<base::Error>& err) {
  WriteDecision(w, resp, err, resp);
}

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_HANDLER_H_
