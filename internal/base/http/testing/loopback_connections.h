// The tests' loopback server, which stands in for the outside services HTTP
// clients talk to: cpp-httplib parses each request, routes it and writes
// each answer, so that a test's fake speaks HTTP through a library other
// than the product's own server, while the connections run on the
// product's connection layer (its accept loop, workers, deadlines, TLS and
// close), so that tests stay quick on every system.
//
//   LoopbackConnections s(ServerOptions{}, nullptr);
//   s.Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   std::string why;
//   int port = s.Listen("127.0.0.1", 0, why);
//   std::thread t([&] { s.Run(); });
//   ...
//   s.Stop();
//   t.join();
#ifndef TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_CONNECTIONS_H_
#define TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_CONNECTIONS_H_

#include <httplib.h>

#include <string>

#include "internal/base/http/internal_connections.h"
#include "internal/base/http/server.h"

namespace tevu::base::http::testing {

// An httplib server whose connections are served by the product's
// connection layer. A connection carries any number of requests; it ends
// when the peer ends it or asks for it to end, when a limit runs out, after
// an answer the library made itself (a malformed request), or after
// CloseAfterAnswer. Its close first ends the sending side and reads what
// the peer is still sending (up to a bound), so that unread bytes never
// turn the close into a reset that destroys the answer before the peer
// reads it. Only Listen, Run and Stop start and end it (not the library's
// own listen and stop).
class LoopbackConnections : public httplib::Server {
 public:
  // Serves plain HTTP, or TLS under `tls` when it is not null (owned, freed
  // with the server), within the timeouts and the connection bound of
  // `limits` (the rest of it is not read here). Every wait also ends as soon
  // as the server stops.
  LoopbackConnections(const ServerOptions& limits, SSL_CTX* tls);
  ~LoopbackConnections() override;

  // Binds and listens on `host`:`port` (0: a port the system chooses). The
  // bound port, or 0 with `why` set ("bind: address already in use").
  int Listen(const std::string& host, int port, std::string& why);

  // Serves connections until Stop; the listener is closed when it returns.
  void Run();
  // Makes Run end; safe from any thread, before Run too, and more than once.
  void Stop();

  // Ends the connection of the request a handler is answering on the
  // calling thread once that answer is written: the rest of its body, if
  // any, is never read as a request. Does nothing outside a handler call.
  static void CloseAfterAnswer();

 private:
  // Serves the requests of one connection; whether the peer may still be
  // sending when it ends.
  bool ServeConnection(internal::Connection& conn);

  const ServerOptions limits_;
  internal::ConnectionServer connections_;
};

}  // namespace tevu::base::http::testing

#endif  // TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_CONNECTIONS_H_
