// Reads requests off a server connection as HTTP/1.1 frames them: the
// request line and header through Boost.Beast's parser, with the stricter
// rules in front of it that keep one request from being read as two
// (no bare CR or LF, no NUL, no folded line, no Content-Length beside
// Transfer-Encoding, chunked as the only and last coding), and the body
// through the same parser, bounded by the caller.
//
//   RequestReader reader(conn);
//   RequestHead head;
//   if (ReadStatus st = reader.ReadHead(head); st != ReadStatus::kOk) {
//     ... answer RefusalStatus(st) unless it is kFailed, then close ...
//   }
//   std::string body;
//   reader.ReadBody(limit, body);
#ifndef TEVU_INTERNAL_BASE_HTTP_INTERNAL_REQUEST_H_
#define TEVU_INTERNAL_BASE_HTTP_INTERNAL_REQUEST_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/http/internal_connections.h"

namespace tevu::base::http::internal {

// The longest request line (without its CRLF) and the longest head (the
// request line, the fields and the empty line) a server reads.
inline constexpr size_t kRequestLineLimit = 8 << 10;
inline constexpr size_t kHeadLimit = 64 << 10;

// A request's line and header fields as sent.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11 (the parser refuses other versions)
  std::vector<std::pair<std::string, std::string>> fields;
  // Whether the connection may carry another request after this one.
  bool keep_alive = true;
  // Whether the client waits for "100 Continue" before sending the body.
  bool expect_continue = false;
};

// What reading a request's head or body came to.
enum class ReadStatus {
  kOk,
  // The connection ended, or the phase's deadline ran out, first: nothing
  // is answered.
  kFailed,
  // The request cannot be framed with certainty: a head is answered 400; a
  // body's chunked framing is malformed.
  kBadRequest,
  // The request line is over its limit (answered 414).
  kURITooLong,
  // The head is over its limit (answered 431).
  kHeaderTooLarge,
  // A transfer coding other than chunked (answered 501).
  kNotImplemented,
  // The body would pass the caller's limit.
  kBodyTooLarge,
};

// The status a refused head is answered with: 400, 414, 431 or 501 for the
// refusals above; 0 for kOk, kFailed and kBodyTooLarge, which no head
// refusal is.
int RefusalStatus(ReadStatus status);

class RequestReader {
 public:
  explicit RequestReader(Connection& conn);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads one request's line and header into `head`, emptied first (the
  // same head may serve each request of a connection). kOk when `head` is
  // filled; kFailed when the connection ended or its header deadline ran out
  // first; otherwise the refusal to answer before closing: kBadRequest for a
  // request that cannot be framed with certainty, kURITooLong for a request
  // line over its limit, kHeaderTooLarge for a head over its limit,
  // kNotImplemented for a transfer coding other than chunked.
  ReadStatus ReadHead(RequestHead& head);

  // Reads the whole body into `out`, failing with kBodyTooLarge once it
  // would pass `limit` bytes (holding no more than `limit`), kBadRequest
  // when its chunked framing is malformed, kFailed when the connection ended
  // or the body deadline ran out. Sends "100 Continue" first when the client
  // asked for it.
  ReadStatus ReadBody(size_t limit, std::string& out);

  // True when the request has no body, or its body was read whole: the
  // connection is then at the start of the next request.
  bool Done() const;

 private:
  class Parser;
  Connection& conn_;
  std::unique_ptr<Parser> parser_;
  bool expect_continue_ = false;
};

}  // namespace tevu::base::http::internal

#endif  // TEVU_INTERNAL_BASE_HTTP_INTERNAL_REQUEST_H_
