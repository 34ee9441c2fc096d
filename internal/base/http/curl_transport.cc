/*
 * Runs one HTTP/1.1 exchange per RoundTrip on libcurl, each with its own easy and multi handle and
 * its own connection. RoundTrip sets up an Exchange and drives it until the final response header
 * is complete, then hands it to a CurlBody, whose reads drive the same exchange further. Curl
 * makes progress only inside those calls, on the caller's thread; its callbacks fill the header
 * and a bounded window of body bytes. Connections come from the transport's dial function, not
 * from curl. Close may come from another thread and works through an atomic flag and a wake-up.
 */
#include "internal/base/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/base/http/internal_ascii.h"
#include "internal/base/text/format.h"

namespace tevu::base::http {
namespace {

// Response bytes held between the network and the reader; curl is paused
// when a read falls this far behind.
constexpr size_t kWindowBytes = 64 * 1024;
// How often a waiting exchange looks at its cancellation check.
constexpr int kPollMillis = 20;

using internal::EqualFoldASCII;

// The line end is stripped at the back only, where curl leaves it on a header line. A bare line
// end becomes empty, which is how OnHeader knows the end of a header block.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One request in flight, from the first byte sent to the last byte read. It
// belongs to the thread that sends and reads; only `closed` and the multi
// handle's wake-up are touched from elsewhere.
struct Exchange {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Curl keeps a pointer to this buffer, so it has to live as long as the easy handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string method;
  url::Url url;
  std::string hostport;
  std::optional<TimePoint> deadline;
  std::function<std::optional<Error>()> canceled;
  std::function<void(const ConnectionInfo&)> on_connection;
  // Borrowed from the transport's options, so the transport has to stay alive while a connection
  // may still be opened.
  const DialFunc* dial = nullptr;

  int status = 0;
  Header header;
  bool headers_done = false;
  std::string window;  // bytes received and not yet read
  size_t window_pos = 0;
  // Set by OnWrite when it refuses a chunk; curl then delivers nothing until Read resumes the
  // transfer.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The dial function's own error, kept because curl itself reports no more than that it could not
  // connect.
  std::optional<Error> dial_error;
  std::optional<Error> stop;  // why the exchange was ended by us
  ConnectionInfo connection;
  // Empty until OnOpenSocket has dialled; OnPrereq takes empty to mean a reused connection.
  std::string dialled;
  std::atomic<bool> closed{false};

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the lists are freed last because curl refers to them without copying.
  ~Exchange() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }

  size_t Pending() const { return window.size() - window_pos; }

  // Runs curl until `ready` holds, the exchange ends, or it is stopped.
  template <typename Ready>
  void Drive(Ready ready) {
    while (!done && !ready()) {
      if (closed.load()) {
        stop = ErrBodyClosed();
        return;
      }
      if (canceled) {
        if (std::optional<Error> why = canceled()) {
          stop = Error::Wrap(ErrCanceled().Message(), {ErrCanceled(), *why});
          return;
        }
      }
      int wait = kPollMillis;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          stop = ErrDeadlineExceeded();
          return;
        }
        // The cast above drops fractions of a millisecond, so one is added to avoid waking just
        // short of the deadline and spinning. With 3 ms left the wait is 4; with 500 left it stays
        // at 20.
        wait = static_cast<int>(std::min<int64_t>(wait, left.count() + 1));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      // The queue has to be drained after each perform, since this message is the only place where
      // the transfer's result is given.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Checked again before sleeping, because perform may just have delivered what the caller
      // waits for.
      if (done || ready()) return;
      // Sleeps until a socket is active, the wait runs out, or Close calls curl_multi_wakeup.
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
  }

  // The failure that ended the exchange, without the request prefix.
  Error Failure() const {
    // A reason of our own comes first: the curl result was not set when Drive stopped early and
    // would still read as success.
    if (stop) return *stop;
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    switch (result) {
      case CURLE_COULDNT_CONNECT:
        // Returned unchanged, so callers can still match whatever the dial function wrapped.
        if (dial_error) return *dial_error;
        return Error::Wrap(text::Sprintf("dial tcp %s: %s", hostport, detail), {ErrDial()});
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error::Wrap(text::Sprintf("lookup %s: %s", url.Hostname(), detail), {ErrResolve()});
      case CURLE_OPERATION_TIMEDOUT:
        return ErrDeadlineExceeded();
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
        return Error::Wrap(text::Sprintf("tls: %s", detail), {ErrTLS()});
      // OnWrite returns 0 for a closed body, which curl reports as a write error; this turns it
      // back into the real cause.
      case CURLE_WRITE_ERROR:
        if (closed.load()) return ErrBodyClosed();
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
        return Error::New(text::Sprintf("unexpected EOF: %s", detail));
      default:
        break;
    }
    return Error::New(detail);
  }
};

// Called by curl once per header line. A status line starts a new block and discards the one
// before, so the fields of an interim 1xx answer do not leak into the final header.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->header = Header();
    x->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      // Reads at most three digits: "HTTP/1.1 204 No Content" gives 2, 20, 204. A line without
      // digits leaves the status at 0.
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      x->status = code;
    }
    return size * n;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    // A blank line ends an interim block such as 100 without ending the wait. 101 counts as final,
    // because no further status line follows it.
    if (x->status >= 200 || x->status == 101) x->headers_done = true;
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    x->header.Add(TrimSpace(trimmed.substr(0, colon)),
                  std::string(TrimSpace(trimmed.substr(colon + 1))));
  }
  return size * n;
}

// Takes a chunk whole or not at all, as curl requires. With 60000 bytes pending, a chunk of 16384
// would make 76384, above 65536, so the transfer is paused and curl offers the same chunk again
// later. An empty window takes any chunk, or one larger than the limit could never be delivered.
size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (x->closed.load()) return 0;
  if (x->Pending() > 0 && x->Pending() + len > kWindowBytes) {
    x->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Storage is reclaimed only once everything has been read, so that window_pos stays valid while
  // bytes are pending.
  if (x->window_pos == x->window.size()) {
    x->window.clear();
    x->window_pos = 0;
  }
  x->window.append(data, len);
  return len;
}

// Ignores the address curl proposes and dials hostport itself. The deadline is passed along
// because Drive cannot check it while this callback runs.
curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Exchange*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  Result<Socket> s = (*x->dial)(x->hostport, x->deadline);
  if (!s) {
    // Keeps the first error, as curl may call again for another attempt.
    if (!x->dial_error) x->dial_error = s.error();
    return CURL_SOCKET_BAD;
  }
  x->dialled = s->RemoteAddress();
  // Curl owns the socket from here on and closes it with the connection.
  return s->Release();
}

// Tells curl that the socket is connected already, so that it does not call connect on it again.
int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Runs when the connection is ready, the TLS handshake included, and before the request is
// written, which is the moment on_connection promises.
int OnPrereq(void* p, char* primary_ip, char*, int primary_port, int) {
  auto* x = static_cast<Exchange*>(p);
  x->connection.remote_address =
      !x->dialled.empty() ? x->dialled : JoinHostPort(primary_ip, std::to_string(primary_port));
  x->connection.reused = x->dialled.empty();
  if (x->on_connection) x->on_connection(x->connection);
  return CURL_PREREQFUNC_OK;
}

// Owns the exchange, so destroying the body ends the transfer and closes its connection.
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}

  // Bytes already in the window are handed out before any failure is reported, so a transfer that
  // breaks off still yields what arrived.
  Result<size_t> Read(std::span<char> buf) override {
    Exchange& x = *x_;
    if (x.closed.load()) return ErrBodyClosed();
    // Zero means the end of the body only for a buffer with room; an empty one returns here
    // without touching the transfer.
    if (buf.empty()) return size_t{0};
    x.Drive([&x] { return x.Pending() > 0 || x.paused; });
    // Resumes only when the window is empty, since OnWrite would refuse the held chunk again
    // otherwise. The flag is cleared first because the resume call can run OnWrite, which may set
    // it anew.
    if (x.Pending() == 0 && x.paused) {
      x.paused = false;
      curl_easy_pause(x.easy, CURLPAUSE_CONT);  // may deliver into the window at once
      x.Drive([&x] { return x.Pending() > 0 || x.paused; });
    }
    if (x.Pending() > 0) {
      size_t len = std::min(buf.size(), x.Pending());
      std::memcpy(buf.data(), x.window.data() + x.window_pos, len);
      x.window_pos += len;
      return len;
    }
    if (x.stop || (x.done && x.result != CURLE_OK)) return x.Failure();
    if (x.done) return size_t{0};
    return x.Failure();
  }

  void Close() override {
    // Only the first call wakes the reader. The flag is set before the wake-up, so a woken Drive
    // is sure to see it; curl_multi_wakeup is the multi call that may be made from another thread.
    if (x_->closed.exchange(true)) return;
    curl_multi_wakeup(x_->multi);
  }

 private:
  std::unique_ptr<Exchange> x_;
};

bool SkippedHeader(std::string_view name) {
  return EqualFoldASCII(name, "Host") || EqualFoldASCII(name, "Content-Length") ||
         EqualFoldASCII(name, "Transfer-Encoding");
}

}  // namespace

Result<std::unique_ptr<CurlTransport>> CurlTransport::New(CurlTransportOptions options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // The global start must happen once, before other curl use. Its result is kept, so after a
  // failure later calls fail as well instead of trying again.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) {
    return text::Errorf("http: libcurl cannot start: %s", curl_easy_strerror(init));
  }
  if (!options.dial) options.dial = Dial;
  return std::unique_ptr<CurlTransport>(new CurlTransport(std::move(options)));
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  const url::Url& u = request.url;
  auto fail = [&](const Error& cause) { return UrlError(request.method, u, nullptr, cause); };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(text::Errorf("unsupported protocol scheme %q", u.scheme));
  }
  if (u.host.empty()) return fail(Error::New("no Host in request URL"));
  if (!IsToken(request.method)) return fail(text::Errorf("invalid method %q", request.method));
  // Client::Do has checked already; a caller of the transport itself gets the
  // same refusal, since a field goes to curl as one C string.
  if (Result<void> ok = ValidateHeader(request.header); !ok) return fail(ok.error());

  std::string proxy = options_.proxy ? options_.proxy(u) : std::string();
  std::optional<url::Url> via;
  if (!proxy.empty()) {
    Result<url::Url> p = url::Parse(proxy);
    if (!p || (p->scheme != "http" && p->scheme != "https") || p->Hostname().empty()) {
      // The text does not quote the proxy string, which can hold a user name and password.
      return fail(Error::New("proxyconnect: the proxy is not an http or https URL with a host"));
    }
    via = *std::move(p);
  }

  // On the heap because curl's callbacks keep its raw address; moving the pointer into the body
  // later leaves that address unchanged.
  auto x = std::make_unique<Exchange>();
  x->method = request.method;
  x->url = u;
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  // The one connection this exchange opens: to the target, or to the proxy.
  const std::string& dial_host = via ? via->Hostname() : u.Hostname();
  std::string dial_port = via ? via->Port() : port;
  if (dial_port.empty()) dial_port = via->scheme == "https" ? "443" : "80";
  x->hostport = JoinHostPort(dial_host, dial_port);
  x->deadline = request.deadline;
  x->canceled = request.canceled;
  x->on_connection = request.on_connection;
  x->dial = &options_.dial;

  x->easy = curl_easy_init();
  x->multi = curl_multi_init();
  if (x->easy == nullptr || x->multi == nullptr) return fail(Error::New("libcurl: out of memory"));
  CURL* e = x->easy;
  std::string target = u.String();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  // Keeps curl from using signals for timeouts, which would not work in a program with many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects belong to Client, which applies its hop limit, its check and the dropping of
  // credentials.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (via) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    long proxy_port = 0;
    auto [end, ec] =
        std::from_chars(dial_port.data(), dial_port.data() + dial_port.size(), proxy_port);
    // The whole text must be a number from 1 to 65535: "80x" stops early at the x, and 0 and 65536
    // are out of range.
    if (ec != std::errc() || end != dial_port.data() + dial_port.size() || proxy_port <= 0 ||
        proxy_port > 65535) {
      return fail(Error::New("proxyconnect: the proxy names no usable port"));
    }
    // Set explicitly because curl's own default for an http proxy is 1080, which would not match
    // the port dialled or the resolve entry below.
    curl_easy_setopt(e, CURLOPT_PROXYPORT, proxy_port);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The wildcard exempts every host from proxying, so a proxy named in the process environment
    // is not picked up.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  // The body reaches the caller as sent, still compressed if the server compressed it, in
  // agreement with its Content-Encoding field.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
#ifdef _WIN32
  // Windows keeps the trusted roots in its own certificate store, not in a
  // file; a CA file given replaces them, as on Linux.
  if (options_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockopt);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, x.get());
  if (!IsIPLiteral(dial_host)) {
    // Our dial function resolves the name itself; curl is handed a placeholder
    // so that it never resolves on its own.
    std::string entry = text::Sprintf("%s:%s:127.0.0.1", dial_host, dial_port);
    x->resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolve);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    // The size has to be set before the copy: curl copies that many bytes, and without it would
    // stop at the first zero byte. The copy also frees the body from the lifetime of the request.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.data());
    // Setting post fields makes curl send POST, so another method, even a GET with a body, has to
    // be named.
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  bool has_content_type = false;
  for (const auto& [name, values] : request.header) {
    if (SkippedHeader(name)) continue;
    if (EqualFoldASCII(name, "Content-Type")) has_content_type = true;
    for (const std::string& v : values) {
      // Curl reads "Name:" with nothing after it as an order to remove the field; "Name;" is its
      // form for sending one with an empty value.
      std::string field = v.empty() ? name + ";" : name + ": " + v;
      x->headers = curl_slist_append(x->headers, field.c_str());
    }
  }
  // curl would otherwise add a form content type to a body, even an empty
  // one, and wait for a 100 Continue before large ones.
  if (!has_content_type) {
    x->headers = curl_slist_append(x->headers, "Content-Type:");
  }
  x->headers = curl_slist_append(x->headers, "Expect:");
  // Curl keeps the list by pointer, so the exchange owns it and frees it after the easy handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->headers);

  if (request.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *request.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(ErrDeadlineExceeded());
    // The cap of 2^30 ms, about 12 days, keeps the value within a 32-bit long. A longer deadline
    // is cut to that by curl's timer.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(left.count() + 1, 1L << 30)));
  }

  curl_multi_add_handle(x->multi, e);
  Exchange& ref = *x;
  // Stops at the end of the header; the first body bytes may already be in the window by then, and
  // the first Read returns them.
  ref.Drive([&ref] { return ref.headers_done; });
  // A failure after the header arrived is the body's to report.
  if (!ref.headers_done) return fail(ref.Failure());
  Response resp;
  resp.status = ref.status;
  resp.header = ref.header;
  resp.connection = ref.connection;
  // From here the body owns the exchange. On the failure paths above it is destroyed with x, which
  // closes the connection.
  resp.body = std::make_unique<CurlBody>(std::move(x));
  return resp;
}

}  // namespace tevu::base::http
