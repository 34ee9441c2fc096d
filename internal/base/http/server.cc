#include "internal/base/http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/http/internal_ascii.h"
#include "internal/base/http/internal_connections.h"
#include "internal/base/http/internal_refusal.h"
#include "internal/base/http/internal_request.h"
#include "internal/base/text/format.h"
#include "internal/base/url/url.h"

namespace tevu::base::http {

const Error& ErrRequestBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

std::string ServerRequest::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

Result<std::string> ServerRequest::ReadBody(size_t limit) {
  if (!body_reader) return std::string();
  std::function<Result<std::string>(size_t)> reader = std::move(body_reader);
  body_reader = nullptr;
  return reader(limit);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

namespace {

// The writer of one request: everything is held until the handler returns,
// then sent as one answer. The fields are written out when the status is
// set, since later changes to the header are not sent.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (Result<void> ok = ValidateHeader(header_); !ok) {
      refused_ = ok.error();
      status_ = internal::kRefusedStatus;
      WriteFields(internal::RefusedHeader());
      body_ = internal::kRefusedBody;
      return;
    }
    status_ = status;
    WriteFields(header_);
  }
  Result<void> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (refused_) return *refused_;
    body_.append(data);
    return {};
  }

  // The answer as sent: its framing is ours (the handler's Content-Length,
  // Transfer-Encoding and Connection fields are not sent), the body left
  // out for a HEAD request. A handler's "Connection: close" sets `close`,
  // which the answer then states.
  std::string Finish(bool head_only, bool keep_alive_stated, bool& close) {
    if (status_ == 0) WriteHeader(200);
    close = close || close_asked_;
    const bool bodiless = status_ / 100 == 1 || status_ == 204 || status_ == 304;
    const bool with_body = !head_only && !bodiless;
    // One allocation for the answer: its head is a few hundred bytes.
    std::string out;
    out.reserve(kHeadRoom + fields_.size() + (with_body ? body_.size() : 0));
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    out += fields_;
    if (!bodiless) {
      out += "Content-Length: ";
      out += std::to_string(body_.size());
      out += "\r\n";
    }
    if (close) {
      out += "Connection: close\r\n";
    } else if (keep_alive_stated) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (with_body) out += body_;
    return out;
  }

 private:
  static constexpr size_t kHeadRoom = 128;

  // The field lines of `h` that are sent; a "close" among its Connection
  // values is kept for Finish.
  void WriteFields(const Header& h) {
    for (const auto& [name, values] : h) {
      if (name == "Connection") {
        for (const std::string& v : values) {
          close_asked_ = close_asked_ || internal::EqualFoldASCII(v, "close");
        }
        continue;
      }
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;
      for (const std::string& v : values) {
        fields_ += name;
        fields_ += ": ";
        fields_ += v;
        fields_ += "\r\n";
      }
    }
  }

  Header header_;
  std::string fields_;  // the field lines sent, written by WriteHeader
  bool close_asked_ = false;
  int status_ = 0;
  std::string body_;
  std::optional<Error> refused_;  // why the handler's answer was replaced
};

// The plain-text answer to a request that is not served ("400 Bad
// Request"), ending the connection.
std::string Refusal(int status) {
  BufferedWriter w;
  WriteError(w, std::to_string(status) + " " + std::string(StatusText(status)), status);
  bool close = true;
  return w.Finish(false, false, close);
}

std::string JoinHostPort(const std::string& host, int port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

// The OpenSSL error queue as one line, emptied.
std::string OpenSSLReason() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown reason" : out;
}

// Accepts any client certificate; the handler reads the verification result
// from the connection.
int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

// The TLS 1.2 suites offered, in the server's order: forward secret key
// exchange and authenticated encryption only (no CBC suite, no static RSA).
// TLS 1.3 suites are all of that kind, and the library's list stands.
constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

bool SetUpTLS(SSL_CTX& ctx, const ServerOptions& o, std::string* why) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      &ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(&ctx, kTLS12Ciphers) != 1) {
    *why = text::Sprintf("cipher suites: %s", OpenSSLReason());
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) {
    *why = text::Sprintf("certificate %s: %s", o.cert_file, OpenSSLReason());
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1) {
    *why = text::Sprintf("key %s: %s", o.key_file, OpenSSLReason());
    return false;
  }
  if (o.client_auth == ClientAuth::kNone) {
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  if (SSL_CTX_load_verify_locations(&ctx, o.client_ca_file.c_str(), nullptr) != 1) {
    *why = text::Sprintf("client CA %s: %s", o.client_ca_file, OpenSSLReason());
    return false;
  }
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.client_ca_file.c_str())) {
    SSL_CTX_set_client_CA_list(&ctx, names);
  }
  switch (o.client_auth) {
    case ClientAuth::kRequest:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, AcceptAnyPeer);
      break;
    case ClientAuth::kVerifyIfGiven:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      break;
    default:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return true;
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  bool tls = false;
  std::unique_ptr<internal::ConnectionServer> server;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::set<CancelContext*> live;  // guarded by mu
  bool stopping = false;          // guarded by mu

  // Serves the requests of one connection; whether the peer may still be
  // sending when it ends.
  bool ServeConnection(internal::Connection& conn);
  // Answers one request whose head was read (its fields are moved into
  // the request); false when the connection must end after it.
  bool Serve(internal::Connection& conn, internal::RequestReader& reader,
             internal::RequestHead& head, const std::string& remote);
};

bool Server::Impl::ServeConnection(internal::Connection& conn) {
  internal::RequestReader reader(conn);
  const std::string remote = conn.RemoteAddress();
  internal::RequestHead head;
  for (size_t served = 0;; ++served) {
    if (!conn.AwaitRequest(served == 0)) return false;
    conn.BeginHeader();
    const internal::ReadStatus status = reader.ReadHead(head);
    if (status == internal::ReadStatus::kFailed) return true;
    if (status != internal::ReadStatus::kOk) {
      // What follows cannot be trusted to start a request.
      (void)conn.WriteAll(Refusal(internal::RefusalStatus(status)));
      return true;
    }
    conn.BeginBody();
    if (!Serve(conn, reader, head, remote)) return true;
  }
}

bool Server::Impl::Serve(internal::Connection& conn, internal::RequestReader& reader,
                         internal::RequestHead& head, const std::string& remote) {
  BufferedWriter w;
  ServerRequest r;
  r.method = head.method;
  const bool head_only = head.method == "HEAD";
  // An HTTP/1.0 client that asked to keep the connection is told it was
  // kept.
  const bool keep_alive_stated = head.version == 10 && head.keep_alive;
  bool close = !head.keep_alive;
  Result<url::Url> target = url::ParseRequestURI(head.target);
  if (!target) {
    WriteError(w, "400 Bad Request", 400);
    close = close || !reader.Done();
    return conn.WriteAll(w.Finish(head_only, keep_alive_stated, close)) && !close;
  }
  r.path = target->path.empty() ? "/" : target->path;
  r.raw_query = target->raw_query;
  if (std::string escaped = target->EscapedPath(); escaped != r.path) r.raw_path = escaped;
  for (auto& [name, value] : head.fields) r.header.Add(name, std::move(value));
  r.remote_address = remote;
  r.tls = conn.ssl();

  // A body cut short by its limit, or one the handler never reads, leaves
  // the rest unread on the connection, which therefore cannot carry
  // another request.
  if (!reader.Done()) {
    r.body_reader = [&reader, &close](size_t limit) -> Result<std::string> {
      std::string body;
      switch (reader.ReadBody(limit, body)) {
        case internal::ReadStatus::kOk:
          return body;
        case internal::ReadStatus::kBodyTooLarge:
          close = true;
          return ErrRequestBodyTooLarge();
        default:
          close = true;
          return Error::New("http: request body read failed");
      }
    };
  }

  // Registered while the handler runs so that Stop can end it; the guard
  // unregisters it even when the handler throws.
  CancelContext ctx;
  struct Registration {
    Impl& s;
    CancelContext& ctx;
    Registration(Impl& impl, CancelContext& c) : s(impl), ctx(c) {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.stopping) ctx.Cancel();
      s.live.insert(&ctx);
    }
    ~Registration() {
      std::lock_guard<std::mutex> lock(s.mu);
      s.live.erase(&ctx);
    }
  };
  bool threw = false;
  {
    Registration registered(*this, ctx);
    r.context = &ctx;
    try {
      handler(w, r);
    } catch (...) {
      threw = true;
    }
  }
  if (threw) {
    // What the handler had written may be half an answer.
    (void)conn.WriteAll(Refusal(500));
    return false;
  }
  if (r.body_reader || !reader.Done()) close = true;
  return conn.WriteAll(w.Finish(head_only, keep_alive_stated, close)) && !close;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::New(Handler handler, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->tls = !options.cert_file.empty() || !options.key_file.empty();
  SSL_CTX* tls = nullptr;
  if (impl->tls) {
    if (options.cert_file.empty() || options.key_file.empty()) {
      return Error::New("http: load server certificate: both a certificate and a key are needed");
    }
    if (options.client_auth != ClientAuth::kNone && options.client_ca_file.empty()) {
      return Error::New("http: load server certificate: client certificates need a CA file");
    }
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr) {
      return text::Errorf("http: load server certificate: %s", OpenSSLReason());
    }
    std::string why;
    if (!SetUpTLS(*tls, options, &why)) {
      SSL_CTX_free(tls);
      return text::Errorf("http: load server certificate: %s", why);
    }
  } else if (options.client_auth != ClientAuth::kNone) {
    return Error::New("http: client certificates need TLS");
  }
  impl->options = std::move(options);
  Impl* self = impl.get();
  impl->server = std::make_unique<internal::ConnectionServer>(
      impl->options, tls, [self](internal::Connection& c) { return self->ServeConnection(c); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return Error::New("http: server stopped");
  }
  if (s.thread.joinable()) return Error::New("http: server already started");
  std::string why;
  s.port = s.server->Listen(s.options.host, s.options.port, why);
  if (s.port <= 0) {
    return text::Errorf("http: listen on %s: %s", JoinHostPort(s.options.host, s.options.port),
                        why);
  }
  // The socket already listens, so clients may connect before the loop
  // runs; a stop before it runs ends it at once.
  s.thread = std::thread([&s] { s.server->Run(); });
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    for (CancelContext* ctx : s.live) ctx->Cancel();
  }
  if (!s.thread.joinable()) return;
  s.server->Stop();
  s.thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https://" : "http://") +
         JoinHostPort(impl_->options.host, impl_->port) + std::string(path);
}

}  // namespace tevu::base::http
