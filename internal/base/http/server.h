// The serving side of HTTP: handlers answer requests through a ResponseWriter,
// a Mux routes method-and-pattern routes to them, and a Server puts one handler
// on a loopback port, over TLS when it is given a certificate.
//
//   Mux mux;
//   mux.Handle("GET /healthz", [](ResponseWriter& w, ServerRequest&) { w.Write("ok\n"); });
//   mux.Handle("POST /v1/items/{id}", [](ResponseWriter& w, ServerRequest& r) {
//     Result<std::string> body = r.ReadBody(1 << 20);  // bounded by us, not the library
//     std::string id = r.PathValue("id");
//     ...
//   });
//   Result<std::unique_ptr<Server>> s = Server::New(mux.AsHandler(), {});
//   (*s)->Start();
//   (*s)->Url("/healthz");  // "http://127.0.0.1:PORT/healthz"
//
// A Mux is filled on one thread and then served from any number of threads. A
// ServerRequest and a ResponseWriter belong to the one handler call they were
// made for.
#ifndef TEVU_INTERNAL_BASE_HTTP_SERVER_H_
#define TEVU_INTERNAL_BASE_HTTP_SERVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/header.h"
#include "internal/base/time/duration.h"
#include "internal/base/url/url.h"

// OpenSSL's connection type, so that this header does not pull in its headers.
typedef struct ssl_st SSL;

namespace tevu::base::http {

// A request body read with ServerRequest::ReadBody was longer than its limit:
// "http: request body too large".
const Error& ErrRequestBodyTooLarge();

// Where a handler writes its answer. The status and header are sent with the
// first Write (or when the handler returns); header changes after that are
// not seen.
//
// A field that ValidateHeader refuses (a name that is not a token, a value
// with a control byte such as CR, LF or NUL) is never sent. When the status
// is written with one in the header, the whole answer becomes a plain-text
// 500 "500 Internal Server Error": the handler's status, header and body are
// dropped, and every Write fails with ValidateHeader's refusal. Dropping only
// the field would send an answer that means something else (a redirect
// without its Location, a page without its security header); the 500 fails
// closed and shows.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send.
  virtual Header& header() = 0;
  // Sets the status (500 instead when the header holds a refused field); the
  // first call wins, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends `data` to the body, setting status 200 first when none was set.
  // Fails, appending nothing, when the answer was refused for its header.
  [[nodiscard]] virtual Result<void> Write(std::string_view data) = 0;
};

// One request as a handler sees it.
struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded, "/v1/items/a b"
  // The path as sent, escapes kept ("/v1/items/a%2Fb"); empty when it is
  // `path` itself. Routes match its segments one by one, so an escaped "/"
  // stays inside its segment.
  std::string raw_path;
  std::string raw_query;  // undecoded, without the "?"
  Header header;
  std::string remote_address;  // "ip:port" of the peer
  // Ends when the server stops. Never null while a handler runs; not owned.
  const Context* context = nullptr;
  // The connection's TLS state, or null without TLS. Valid only while the
  // handler runs; not owned.
  SSL* tls = nullptr;

  // The value the matched route's `{name}` (or `{name...}`) wildcard took, or
  // the empty text when the route has no such wildcard.
  std::string PathValue(std::string_view name) const;

  // The whole body, read once: a second call answers the empty text. A body
  // of more than `limit` bytes fails with ErrRequestBodyTooLarge, holding no
  // more than limit+1 bytes; the connection is then closed after the answer,
  // since the rest of the body was not read.
  [[nodiscard]] Result<std::string> ReadBody(size_t limit);

  // Reads the form once: the fields of a URL-encoded body (a POST, PUT or
  // PATCH whose Content-Type is "application/x-www-form-urlencoded"; any
  // other body is left unread) into `post_form`, and those fields followed
  // by the query's into `form`, each name keeping its values in that order.
  // At most `limit` bytes of body are read (ErrRequestBodyTooLarge beyond).
  // Fails with the body's read error, the body's malformed pair or the
  // query's malformed pair, in that order of precedence; the pairs that did
  // parse are kept. Later calls answer the first call's result and read
  // nothing.
  [[nodiscard]] Result<void> ParseForm(size_t limit);
  // The first value of `name` among the body's fields, or the empty text
  // (also before ParseForm).
  std::string PostFormValue(std::string_view name) const;
  // The first value of `name` among the body's fields and then the query's,
  // or the empty text.
  std::string FormValue(std::string_view name) const;

  url::Values post_form;  // set by ParseForm
  url::Values form;       // set by ParseForm

  // Set by the Mux: the wildcard values of the matched route, in pattern
  // order.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Set by whoever builds the request: reads the body with a limit as
  // ReadBody promises. Empty: the body is empty.
  std::function<Result<std::string>(size_t limit)> body_reader;

 private:
  bool form_parsed_ = false;
  std::optional<Error> form_error_;
};

using Handler = std::function<void(ResponseWriter&, ServerRequest&)>;

// Routes requests by method and path pattern. A pattern is "[METHOD ]PATH":
//   "GET /healthz"             exactly that path, for GET and HEAD
//   "POST /v1/items/{id}"      one whole segment, read with PathValue("id")
//   "GET /files/{rest...}"     the rest of the path (may be empty), last only
//   "/static/"                 a trailing "/" matches every path below it
//   "GET /v1/{$}"              "{$}" ends a trailing-"/" pattern exactly there
// A pattern without a method matches every method. When several patterns
// match, the most specific wins: a literal segment beats a wildcard, a
// wildcard beats the rest of a path, and a pattern with a method beats one
// without. A path that no pattern matches answers 404 "404 page not found";
// a path that patterns match only for other methods answers 405 "Method Not
// Allowed" with "Allow" listing those methods (GET implies HEAD). A request
// path that is not clean ("//a", "/a/../b") is redirected (301) to its clean
// form, and "/a" to "/a/" when only the subtree pattern "/a/" would match.
class Mux {
 public:
  Mux();

  // Registers `handler` for `pattern`. A malformed pattern, or one already
  // registered, is a programming error and aborts.
  void Handle(std::string_view pattern, Handler handler);

  // Answers `r` through the matching handler (setting r.path_values) or with
  // the 301, 404 or 405 above.
  void Serve(ResponseWriter& w, ServerRequest& r) const;

  // A handler that serves through this mux's routes; it shares them, so
  // routes added later are seen.
  Handler AsHandler() const;

 private:
  struct Routes;
  std::shared_ptr<Routes> routes_;
};

// Answers `status` with `text` and a newline as plain text ("text/plain;
// charset=utf-8", with "X-Content-Type-Options: nosniff").
void WriteError(ResponseWriter& w, std::string_view text, int status);

// The reason phrase of a status ("Not Found"), or the empty text.
std::string_view StatusText(int status);

// Which client certificates a TLS server asks for and accepts.
enum class ClientAuth {
  kNone,              // none asked for
  kRequest,           // asked for; any certificate, or none, is accepted and
                      // the handler reads whether the chain verified
  kVerifyIfGiven,     // asked for; one given must verify against the CA file
  kRequireAndVerify,  // one must be given and verify against the CA file
};

struct ServerOptions {
  // The address to listen on and its port; 0 lets the system choose.
  std::string host = "127.0.0.1";
  int port = 0;
  // PEM files of the server certificate (with its chain) and its key. Both
  // empty: plain HTTP. TLS is 1.2 or later, with forward secret AEAD suites
  // only, chosen in the server's order of preference.
  std::string cert_file;
  std::string key_file;
  // PEM file of the certificate authorities client certificates are verified
  // against; required unless client_auth is kNone.
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::kNone;
  // How long a connection may wait on any one read or write of the peer.
  Duration read_timeout = Duration::kSecond * 30;
  Duration write_timeout = Duration::kSecond * 30;
  // Deadlines of a connection, each ending it when it runs out: the TLS
  // handshake counted from accept; a request's line and header counted from
  // its first byte (however the bytes trickle in); an announced body counted
  // from the end of the header; the wait for the next request on a
  // kept-alive connection (and for the first on a new one).
  Duration handshake_timeout = Duration::kSecond * 10;
  Duration header_timeout = Duration::kSecond * 10;
  Duration body_timeout = Duration::kSecond * 30;
  Duration idle_timeout = Duration::kSecond * 5;
  // The most connections served at once, each on its own worker thread
  // (started as connections come). Beyond it a connection waits for a
  // worker, and kept-alive connections that are idle give theirs up. A
  // worker left idle for the idle timeout ends, down to a few kept ready.
  size_t max_connections = 1024;
};

// One handler served on its own threads. A connection carries any number of
// requests until the peer ends it, a deadline above runs out, or a body was
// left unread (the connection then ends after its answer).
//
// Requests are framed as HTTP/1.1 frames them, and one the server cannot
// frame with certainty is answered 400 "400 Bad Request" and its connection
// ended: a bare CR or LF, a NUL, a folded field line, Content-Length beside
// Transfer-Encoding, differing Content-Length values, a Transfer-Encoding
// whose last coding is not chunked (another coding before chunked answers
// 501 instead), or Transfer-Encoding in HTTP/1.0. A request line over 8 KiB answers
// 414 and a header over 64 KiB answers 431, each ending the connection.
// Field values reach the handler as sent, never decoded. Range is not
// served: the whole answer goes out with its own status. Every accepted
// connection has TCP_NODELAY set, so that a small answer is not held back
// waiting for the peer's acknowledgement. Stop (or the destructor) ends the
// listener and every connection, ends the contexts of requests in flight
// and waits for them.
class Server {
 public:
  // The server for `handler`. Certificate and key files are loaded here; a
  // file that does not load fails with "http: load server certificate: ...".
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and begins serving; once it returns, clients may connect. An
  // address that cannot be bound fails with "http: listen on HOST:PORT:
  // bind: REASON".
  [[nodiscard]] Result<void> Start();
  // Ends serving; safe to call more than once. A stopped server is not
  // started again.
  void Stop();

  // The bound port (after Start).
  int port() const;
  // "http://host:port" + path, or "https://..." with TLS.
  std::string Url(std::string_view path = "") const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_SERVER_H_
