// The connection layer under the project's HTTP servers. cpp-httplib parses
// each request and writes each answer; accepting, the workers that serve
// connections, every wait on a peer, the deadlines, TLS and the close are
// ours, so that slow, silent or idle peers cannot hold the server.
//
//   ConnectionServer s(ConnectionLimits{}, nullptr);
//   s.Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   std::string why;
//   int port = s.Listen("127.0.0.1", 0, why);
//   std::thread t([&] { s.listen_after_bind(); });
//   ...
//   s.stop();
//   t.join();
#ifndef TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_
#define TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "internal/base/time/duration.h"

namespace tevu::base::http::internal {

// How long a peer may take over each part of a connection's life. Every
// wait also ends as soon as the server stops.
struct ConnectionLimits {
  // From accept to the end of the TLS handshake.
  Duration handshake_timeout = Duration::kSecond * 10;
  // From the first byte of a request to the end of its header.
  Duration header_timeout = Duration::kSecond * 10;
  // From the end of a request's header to the last byte of its announced
  // body.
  Duration body_timeout = Duration::kSecond * 30;
  // Before the first request and between requests on a kept-alive
  // connection. An idle connection that already served a request is ended
  // at once when every worker is taken and an accepted connection waits.
  Duration idle_timeout = Duration::kSecond * 5;
  // The longest wait on any one read, and on any one write.
  Duration read_timeout = Duration::kSecond * 30;
  Duration write_timeout = Duration::kSecond * 30;
  // The most connections served at once; each holds a worker thread from
  // accept to close. Workers are started as connections need them.
  size_t max_workers = 1024;
};

// An httplib server whose connections run on the loop above. A connection
// carries any number of requests; it ends when the peer ends it or asks
// for it to end, when a limit runs out, after an answer the library made
// itself (a malformed request), or after CloseAfterAnswer. Its close
// first ends the sending side and reads what the peer is still sending
// (up to a bound), so that unread bytes never turn the close into a reset
// that destroys the answer before the peer reads it.
class ConnectionServer : public httplib::Server {
 public:
  // Serves plain HTTP, or TLS under `tls` when it is not null (owned, freed
  // with the server).
  ConnectionServer(ConnectionLimits limits, SSL_CTX* tls);
  ~ConnectionServer() override;

  // Binds and listens on `host`:`port` (0: a port the system chooses). The
  // bound port, or 0 with `why` set ("bind: address already in use").
  int Listen(const std::string& host, int port, std::string& why);

  // Ends the connection of the request a handler is answering on the
  // calling thread once that answer is written: the rest of its body, if
  // any, is never read as a request. Does nothing outside a handler call.
  static void CloseAfterAnswer();

 private:
  class Pool;
  class Connection;

  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  SSL_CTX* const tls_;
  // The running accept loop's workers (owned by the loop); null before.
  std::atomic<Pool*> pool_{nullptr};
};

}  // namespace tevu::base::http::internal

#endif  // TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_
