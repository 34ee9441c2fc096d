/*
 * Sends HTTP requests through a transport and follows redirects, with helpers to build requests,
 * read bodies and describe failures. NewRequest checks the method and parses the URL; Client::Do
 * then validates the headers, fixes one deadline and loops over RoundTrip until a response is
 * final or a hop is refused. Bodies are pulled through Read, where zero bytes means the end, and
 * ReadAll relies on that. A response that Do returns still has its body open, while those of
 * followed redirects are closed on the way.
 */
#include "internal/base/http/client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/http/internal_ascii.h"
#include "internal/base/text/format.h"

namespace tevu::base::http {

// This and the error functions below build their value on first use, so other static initialisers
// may call them, and C++ makes that first call thread-safe.
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrResolve() {
  static const Error e = Error::New("http: name resolution failed");
  return e;
}
const Error& ErrDial() {
  static const Error e = Error::New("http: connection attempt failed");
  return e;
}
const Error& ErrTLS() {
  static const Error e = Error::New("http: tls failure");
  return e;
}
const Error& ErrBodyClosed() {
  static const Error e = Error::New("http: read on closed response body");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: response body too large");
  return e;
}

// A negative duration counts as zero and gives the present moment. One too long for the clock
// gives TimePoint::max(), tested against the remaining room before adding, because the sum itself
// would overflow.
TimePoint Deadline(Duration d) {
  TimePoint now = std::chrono::steady_clock::now();
  auto room = TimePoint::max() - now;
  auto want = std::chrono::nanoseconds(std::max<int64_t>(d.Nanoseconds(), 0));
  if (want >= room) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(want);
}

// With five bytes left and a buffer of three, successive calls return 3, 2 and then 0. An empty
// buffer also yields 0, which a caller could not tell from the end.
Result<size_t> StringBody::Read(std::span<char> buf) {
  if (closed_.load()) return ErrBodyClosed();
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

void StringBody::Close() { closed_.store(true); }

Result<std::string> ReadAll(Body& body, int64_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    Result<size_t> n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Exactly `limit` bytes are accepted and one more fails; a negative limit means none. The
    // check follows the append, so memory use can exceed the limit by up to one buffer.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return text::Errorf("%w: more than %d bytes", ErrBodyTooLarge(), limit);
    }
  }
}

Result<Request> NewRequest(std::string_view method, std::string_view raw_url, std::string body) {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return text::Errorf("net/http: invalid method %q", method);
  Result<url::Url> u = url::Parse(raw_url);
  if (!u) return u.error();
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

// Lowers ASCII letters after the first, so "GET" becomes "Get" while "get" stays as it is.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// The message shows u.Redacted(), but the payload keeps the URL unchanged and the method in its
// original case. `kind` may be null; otherwise it is wrapped ahead of the cause.
Error UrlError(std::string_view method, const url::Url& u, const Error* kind, const Error& cause) {
  std::string msg = text::Sprintf("%s %q: %s", MethodWord(method), u.Redacted(), cause.Message());
  std::vector<Error> wrapped;
  if (kind != nullptr) wrapped.push_back(*kind);
  wrapped.push_back(cause);
  UrlFailure payload;
  payload.method = std::string(method);
  payload.url = u;
  payload.reason = cause.Message();
  return Error::Typed(std::move(msg), std::move(payload), std::move(wrapped));
}

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameHost(const url::Url& a, const url::Url& b) {
  return internal::EqualFoldASCII(a.host, b.host);
}

}  // namespace

Result<Response> Client::Do(const Request& request) const {
  if (request.url.scheme != "http" && request.url.scheme != "https") {
    return UrlError(request.method, request.url, nullptr,
                    text::Errorf("unsupported protocol scheme %q", request.url.scheme));
  }
  // A CR or LF in a field would end it and start another field, or another
  // request, on the wire; no transport is trusted to notice. Redirect hops
  // only drop fields, so checking once covers them.
  if (Result<void> ok = ValidateHeader(request.header); !ok) {
    return UrlError(request.method, request.url, nullptr, ok.error());
  }
  std::vector<Request> via;
  Request current = request;
  if (options_.timeout > Duration()) {
    // Computed once before the loop and copied into every later hop, so the timeout covers the
    // whole chain. An earlier deadline set by the caller wins: 3 seconds beats a timeout of 10.
    TimePoint limit = Deadline(options_.timeout);
    if (!current.deadline || limit < *current.deadline) current.deadline = limit;
  }
  while (true) {
    Result<Response> resp = transport_->RoundTrip(current);
    if (!resp || !options_.follow_redirects || !IsRedirect(resp->status)) return resp;
    std::string location = resp->header.Get("Location");
    if (location.empty()) return resp;
    Result<url::Url> ref = url::Parse(location);
    if (!ref) {
      resp->body->Close();
      return UrlError(
          current.method, current.url, nullptr,
          text::Errorf("failed to parse Location header %q: %v", location, ref.error()));
    }
    Request next = current;
    // A relative Location resolves against the hop that sent it, not against the first request.
    next.url = url::ResolveReference(current.url, *ref);
    // A POST answered with 302 becomes a GET without a body, while a PUT stays a PUT unless the
    // status is 303. 307 and 308 repeat method and body unchanged.
    if (resp->status == 303 ||
        ((resp->status == 301 || resp->status == 302) && current.method == "POST")) {
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.header.Del("Content-Type");
    }
    // Compared with the first request's host, but dropped from a copy of the current hop, so these
    // fields stay gone even if a later redirect leads back.
    if (!SameHost(request.url, next.url)) {
      next.header.Del("Authorization");
      next.header.Del("Cookie");
      next.header.Del("Proxy-Authorization");
    }
    resp->body->Close();
    // `current` is moved from here and must not be read again until it is reassigned at the end of
    // the loop.
    via.push_back(std::move(current));
    // `via` already counts this redirect, so a maximum of 10 follows ten and stops at the
    // eleventh, and 0 refuses the first.
    if (static_cast<int>(via.size()) > options_.max_redirects) {
      return UrlError(next.method, next.url, nullptr,
                      text::Errorf("stopped after %d redirects", options_.max_redirects));
    }
    if (options_.check_redirect) {
      if (Result<void> ok = options_.check_redirect(next, via); !ok) {
        return UrlError(next.method, next.url, nullptr, ok.error());
      }
    }
    current = std::move(next);
  }
}

}  // namespace tevu::base::http
