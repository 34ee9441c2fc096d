#include "internal/base/http/internal_request.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <optional>
#include <string_view>

#include "internal/base/http/internal_ascii.h"

namespace tevu::base::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Unread bytes a body may leave buffered while the parser waits for more:
// a chunk's size line (with its extensions) or the trailer must fit.
constexpr size_t kChunkLineLimit = 64 << 10;
// Room for header fields a head keeps for the connection's next request.
constexpr size_t kKeptFields = 32;

std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a field value holds a byte that may not stand in one.
bool HasForbiddenByte(std::string_view v) {
  for (char c : v) {
    if (c == '\0' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A dotted quad of decimal octets without leading zeros.
bool ValidIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && IsDigit(s[n])) value = value * 10 + (s[n++] - '0');
    if (n == 0 || value > 255 || (n > 1 && s.front() == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// Adds to `groups` the 16-bit groups of `part` ("a:b:c", hex of one to four
// digits each); false when a group is malformed.
bool CountIPv6Groups(std::string_view part, int& groups) {
  if (part.empty()) return true;
  for (;;) {
    const size_t colon = part.find(':');
    const std::string_view g = part.substr(0, colon);
    if (g.empty() || g.size() > 4) return false;
    for (char c : g) {
      if (!IsHexDigit(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) return true;
    part.remove_prefix(colon + 1);
  }
}

bool ValidIPv6(std::string_view s) {
  int groups = 0;
  // An IPv4 address may stand for the last two groups.
  if (const size_t dot = s.find('.'); dot != std::string_view::npos) {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon > dot || !ValidIPv4(s.substr(colon + 1))) {
      return false;
    }
    groups = 2;
    s = s.substr(0, colon + 1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "::") {
      // "::" then the quad: the elision ends the text.
    } else {
      s.remove_suffix(1);  // the colon before the quad separates groups
      if (s.empty()) return false;
    }
  }
  const size_t elision = s.find("::");
  if (elision == std::string_view::npos) return CountIPv6Groups(s, groups) && groups == 8;
  if (s.find("::", elision + 1) != std::string_view::npos) return false;
  return CountIPv6Groups(s.substr(0, elision), groups) &&
         CountIPv6Groups(s.substr(elision + 2), groups) && groups <= 7;
}

// The inside of an IP literal: an IPv6 address, or "v" HEX "." then
// unreserved, sub-delimiter and colon characters.
bool ValidIPLiteral(std::string_view s) {
  if (s.empty() || (s.front() != 'v' && s.front() != 'V')) return ValidIPv6(s);
  s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && IsHexDigit(s[n])) ++n;
  if (n == 0 || n == s.size() || s[n] != '.' || n + 1 == s.size()) return false;
  for (char c : s.substr(n + 1)) {
    if (c != ':' && !IsUnreservedOrSubDelim(c)) return false;
  }
  return true;
}

// A Host field value: a host (a registered name with percent escapes, an
// IPv4 address, or an IP literal in brackets) and an optional ":" and port
// digits. A comma is refused although names may hold one: a list in the
// field is the same as two Host fields.
bool ValidHost(std::string_view v) {
  std::string_view rest;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos || !ValidIPLiteral(v.substr(1, close - 1))) return false;
    rest = v.substr(close + 1);
  } else {
    const size_t colon = v.find(':');
    const std::string_view name = v.substr(0, colon);
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) {
          return false;
        }
        i += 2;
      } else if (c == ',' || !IsUnreservedOrSubDelim(c)) {
        return false;
      }
    }
    rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// True when a Connection field value lists the "close" option.
bool ListsClose(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (EqualFoldASCII(TrimOWS(list.substr(0, comma)), "close")) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

// Beast's request parser, keeping what the server needs: the line, the
// fields as sent, the framing fields seen, and the body handed to the
// reader's buffer within its limit.
class RequestReader::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(RequestHead& head) : head_(head) {
    header_limit(static_cast<std::uint32_t>(kHeadLimit + 2));
    // The caller bounds the body ("none" here would refuse every body, as
    // Beast compares lengths against the optional itself).
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Where body bytes go, and how many may go there.
  void SetBodySink(std::string* out, size_t limit) {
    out_ = out;
    limit_ = limit;
    too_large_ = false;
  }
  bool too_large() const { return too_large_; }

  int transfer_encodings = 0;
  std::string transfer_encoding;  // the values of every Transfer-Encoding field, joined
  bool content_length = false;
  bool bad_value = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    head_.method = std::string(View(method));
    head_.target = std::string(View(target));
    head_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (HasForbiddenByte(View(value))) {
      bad_value = true;
      ec = bhttp::error::bad_value;
      return;
    }
    // Trailer fields are read and dropped: nothing in them frames or
    // describes the request.
    if (is_header_done()) return;
    if (f == bhttp::field::transfer_encoding) {
      ++transfer_encodings;
      if (!transfer_encoding.empty()) transfer_encoding += ',';
      transfer_encoding += View(value);
    } else if (f == bhttp::field::content_length) {
      content_length = true;
    }
    head_.fields.emplace_back(std::string(View(name)), std::string(View(value)));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view body, beast::error_code& ec) {
    if (out_ == nullptr || body.size() > limit_ - out_->size()) {
      too_large_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    out_->append(body.data(), body.size());
    return body.size();
  }

  RequestHead& head_;
  std::string* out_ = nullptr;
  size_t limit_ = 0;
  bool too_large_ = false;
};

RequestReader::RequestReader(Connection& conn) : conn_(conn) {}
RequestReader::~RequestReader() = default;

int RefusalStatus(ReadStatus status) {
  switch (status) {
    case ReadStatus::kBadRequest:
      return 400;
    case ReadStatus::kURITooLong:
      return 414;
    case ReadStatus::kHeaderTooLarge:
      return 431;
    case ReadStatus::kNotImplemented:
      return 501;
    case ReadStatus::kOk:
    case ReadStatus::kFailed:
    case ReadStatus::kBodyTooLarge:
      break;
  }
  return 0;
}

ReadStatus RequestReader::ReadHead(RequestHead& head) {
  // Emptied rather than replaced: a connection's requests reuse the room
  // an ordinary request's fields need, but no more.
  head.method.clear();
  head.target.clear();
  head.version = 11;
  if (head.fields.capacity() > kKeptFields) {
    head.fields = {};
  } else {
    head.fields.clear();
  }
  head.keep_alive = true;
  head.expect_continue = false;
  parser_ = std::make_unique<Parser>(head);
  // Where the scan of the head stands: how far it has looked, the byte
  // before that, where the request line ended (0: not yet) and where the
  // current line began.
  size_t scanned = 0;
  char prev = '\0';
  size_t line_end = 0;
  size_t line_start = 0;
  size_t head_len = 0;
  bool skipping = true;  // empty lines before the request line are passed over
  while (head_len == 0) {
    std::string_view b = conn_.Buffered();
    if (skipping) {
      size_t skip = 0;
      while (b.size() >= skip + 2 && b[skip] == '\r' && b[skip + 1] == '\n') skip += 2;
      conn_.Consume(skip);
      b.remove_prefix(skip);
      if (!b.empty() && (b.size() > 1 || b[0] != '\r')) skipping = false;
    }
    for (; !skipping && scanned < b.size(); ++scanned) {
      const char c = b[scanned];
      // A lone CR or LF, or a NUL, ends nothing with certainty: a peer in
      // front of this server may have read the lines otherwise.
      if (c == '\0') return ReadStatus::kBadRequest;
      if (prev == '\r' && c != '\n') return ReadStatus::kBadRequest;
      if (c == '\n') {
        if (prev != '\r') return ReadStatus::kBadRequest;
        if (line_end == 0) {
          if (scanned - 1 > kRequestLineLimit) return ReadStatus::kURITooLong;
          line_end = scanned + 1;
        } else if (scanned + 1 - line_start == 2) {
          head_len = scanned + 1;
          break;
        }
        line_start = scanned + 1;
      } else if (line_end != 0 && scanned == line_start && (c == ' ' || c == '\t')) {
        // A folded line, or white space before the first field.
        return ReadStatus::kBadRequest;
      }
      prev = c;
    }
    if (head_len != 0) break;
    if (line_end == 0 && b.size() > kRequestLineLimit + 1) return ReadStatus::kURITooLong;
    if (b.size() > kHeadLimit) return ReadStatus::kHeaderTooLarge;
    if (!conn_.Fill(kHeadLimit + 1)) {
      if (conn_.failed()) return ReadStatus::kFailed;
      return ReadStatus::kHeaderTooLarge;
    }
  }

  beast::error_code ec;
  const std::string_view block = conn_.Buffered().substr(0, head_len);
  const size_t used = parser_->put(boost::asio::const_buffer(block.data(), block.size()), ec);
  if (ec || used != head_len || !parser_->is_header_done()) return ReadStatus::kBadRequest;
  conn_.Consume(head_len);

  // Transfer-Encoding frames the body only as the one chunked coding, last,
  // in an HTTP/1.1 request without Content-Length; anything else leaves
  // its length uncertain.
  if (parser_->transfer_encodings > 0) {
    if (parser_->content_length || head.version != 11) return ReadStatus::kBadRequest;
    std::vector<std::string_view> codings;
    std::string_view list = parser_->transfer_encoding;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = TrimOWS(list.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (codings.empty() || !EqualFoldASCII(codings.back(), "chunked"))
      return ReadStatus::kBadRequest;
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualFoldASCII(codings[i], "chunked")) return ReadStatus::kBadRequest;
    }
    if (codings.size() > 1) return ReadStatus::kNotImplemented;
  }
  // Bytes outside ASCII in the target are not a URI; a peer in front of
  // this server may have read or forwarded them otherwise.
  for (char c : head.target) {
    if (static_cast<unsigned char>(c) >= 0x80) return ReadStatus::kBadRequest;
  }
  // An HTTP/1.1 request names exactly one host, and no request names two,
  // or one that is not a host: the request is not one this server can
  // place with certainty.
  int hosts = 0;
  head.keep_alive = parser_->keep_alive();
  for (const auto& [name, value] : head.fields) {
    if (EqualFoldASCII(name, "Host")) {
      if (++hosts > 1 || !ValidHost(TrimOWS(value))) return ReadStatus::kBadRequest;
    } else if (EqualFoldASCII(name, "Connection")) {
      // A "close" option ends the connection whatever else the list holds.
      if (ListsClose(value)) head.keep_alive = false;
    } else if (EqualFoldASCII(name, "Expect") && EqualFoldASCII(TrimOWS(value), "100-continue")) {
      head.expect_continue = head.version == 11;
    }
  }
  if (hosts == 0 && head.version == 11) return ReadStatus::kBadRequest;
  expect_continue_ = head.expect_continue;
  return ReadStatus::kOk;
}

ReadStatus RequestReader::ReadBody(size_t limit, std::string& out) {
  if (parser_ == nullptr || parser_->is_done()) return ReadStatus::kOk;
  if (expect_continue_) {
    expect_continue_ = false;
    if (conn_.Buffered().empty() && !conn_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return ReadStatus::kFailed;
    }
  }
  parser_->SetBodySink(&out, limit);
  while (!parser_->is_done()) {
    const std::string_view b = conn_.Buffered();
    if (!b.empty()) {
      beast::error_code ec;
      const size_t used = parser_->put(boost::asio::const_buffer(b.data(), b.size()), ec);
      conn_.Consume(used);
      if (parser_->too_large()) return ReadStatus::kBodyTooLarge;
      if (ec && ec != bhttp::error::need_more) return ReadStatus::kBadRequest;
      if (used > 0) continue;
    }
    if (!conn_.Fill(kChunkLineLimit)) {
      return conn_.failed() ? ReadStatus::kFailed : ReadStatus::kBadRequest;
    }
  }
  parser_->SetBodySink(nullptr, 0);
  return ReadStatus::kOk;
}

bool RequestReader::Done() const { return parser_ != nullptr && parser_->is_done(); }

}  // namespace tevu::base::http::internal
