// Reads requests off a server connection as HTTP/1.1 frames them: the
// request line and header through Boost.Beast's parser, with the stricter
// rules in front of it that keep one request from being read as two
// (no bare CR or LF, no NUL, no folded line, no Content-Length beside
// Transfer-Encoding, chunked as the only and last coding), and the body
// through the same parser, bounded by the caller.
//
//   RequestReader reader(conn);
//   RequestHead head;
//   if (int refusal = reader.ReadHead(head); refusal != 0) ... answer it, close ...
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

class RequestReader {
 public:
  explicit RequestReader(Connection& conn);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads one request's line and header. 0 when `head` is filled; -1 when
  // the connection ended or its header deadline ran out first (nothing is
  // answered); otherwise the status to answer before closing: 400 for a
  // request that cannot be framed with certainty, 414 for a request line
  // over its limit, 431 for a head over its limit, 501 for a transfer
  // coding other than chunked.
  int ReadHead(RequestHead& head);

  enum class BodyResult { kOk, kTooLarge, kBad, kFailed };
  // Reads the whole body into `out`, failing with kTooLarge once it would
  // pass `limit` bytes (holding no more than `limit`), kBad when its
  // chunked framing is malformed, kFailed when the connection ended or the
  // body deadline ran out. Sends "100 Continue" first when the client asked
  // for it.
  BodyResult ReadBody(size_t limit, std::string& out);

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
