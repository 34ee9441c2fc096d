#include "internal/base/http/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/http/internal_connections.h"
#include "internal/base/http/internal_refusal.h"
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

// The writer of one request served by the library: everything is held until
// the handler returns, then handed over as the library's response.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (Result<void> ok = ValidateHeader(header_); !ok) {
      refused_ = ok.error();
      status_ = internal::kRefusedStatus;
      sent_ = internal::RefusedHeader();
      body_ = internal::kRefusedBody;
      return;
    }
    status_ = status;
    sent_ = header_;
  }
  Result<void> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (refused_) return *refused_;
    body_.append(data);
    return {};
  }

  // Hands the answer to the library. With `close`, the connection ends once
  // the answer is written.
  void Finish(httplib::Response& res, bool close) {
    if (status_ == 0) WriteHeader(200);
    res.status = status_;
    for (const auto& [name, values] : sent_) {
      // The library writes its own framing.
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;
      for (const std::string& v : values) res.headers.emplace(name, v);
    }
    res.body = std::move(body_);
    if (close) {
      res.set_header("Connection", "close");
      internal::ConnectionServer::CloseAfterAnswer();
    }
  }

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  std::optional<Error> refused_;  // why the handler's answer was replaced
};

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

bool SetUpTLS(SSL_CTX& ctx, const ServerOptions& o, std::string* why) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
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

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
};

void Server::Impl::Serve(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
  BufferedWriter w;
  ServerRequest r;
  r.method = req.method;
  Result<url::Url> target = url::ParseRequestURI(req.target);
  if (!target) {
    WriteError(w, "400 Bad Request", 400);
    w.Finish(res, false);
    return;
  }
  r.path = target->path.empty() ? "/" : target->path;
  r.raw_query = target->raw_query;
  if (std::string escaped = target->EscapedPath(); escaped != r.path) r.raw_path = escaped;
  for (const auto& [name, value] : req.headers) r.header.Add(name, value);
  r.remote_address = JoinHostPort(req.remote_addr, req.remote_port);
  r.tls = const_cast<SSL*>(req.ssl);

  // A body cut short by its limit leaves the rest unread on the connection,
  // which therefore cannot carry another request. So does a body the library
  // never reads (it reads none for GET and OPTIONS).
  bool close = false;
  if (reader == nullptr) {
    close = req.has_header("Transfer-Encoding") ||
            (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  } else {
    r.body_reader = [reader, &close](size_t limit) -> Result<std::string> {
      std::string body;
      bool too_large = false;
      const bool ok = (*reader)([&](const char* data, size_t n) {
        if (n > limit - body.size()) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (too_large) {
        close = true;
        return ErrRequestBodyTooLarge();
      }
      if (!ok) {
        close = true;
        return Error::New("http: request body read failed");
      }
      return body;
    };
  }

  // Registered while the handler runs so that Stop can end it; the guard
  // unregisters it even when the handler throws (the library answers 500).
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
  {
    Registration registered(*this, ctx);
    r.context = &ctx;
    handler(w, r);
  }
  // A body the handler never read is still on the connection as well.
  if (r.body_reader) close = true;
  w.Finish(res, close);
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
  impl->server = std::make_unique<internal::ConnectionServer>(options, tls);
  impl->options = std::move(options);
  httplib::Server& s = *impl->server;
  // Body limits are the handlers' to apply, with their own answers.
  s.set_payload_max_length(std::numeric_limits<size_t>::max());

  Impl* self = impl.get();
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->Serve(req, res, nullptr);
  };
  auto streamed = [self](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { self->Serve(req, res, &reader); };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Delete(".*", plain);
  s.Post(".*", streamed);
  s.Put(".*", streamed);
  s.Patch(".*", streamed);
  s.Delete(".*", streamed);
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
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // A stop issued before the accept loop runs would be lost.
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  s.server->stop();
  s.thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https://" : "http://") +
         JoinHostPort(impl_->options.host, impl_->port) + std::string(path);
}

}  // namespace tevu::base::http
