// The connection layer under the project's HTTP servers: the listener and
// its accept loop, the workers that serve connections, every wait on a
// peer, the deadlines, TLS and the close, so that slow, silent or idle
// peers cannot hold the server. What a connection carries is the caller's:
// the server hands each accepted connection, its handshake done, to one
// function on a worker thread.
//
//   ConnectionServer s(options, nullptr, [](Connection& c) {
//     ... read requests from c.Buffered() / c.Fill(), answer with c.WriteAll ...
//     return true;  // the peer may still be sending: drain before the close
//   });
//   std::string why;
//   int port = s.Listen("127.0.0.1", 0, why);
//   std::thread t([&] { s.Run(); });
//   ...
//   s.Stop();
//   t.join();
#ifndef TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_
#define TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http/server.h"
#include "internal/base/sys/socket.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tevu::base::http::internal {

class Pool;

// One accepted connection: non-blocking I/O through a read buffer, with
// every wait bounded by the current phase's deadline and the per-call
// timeout, plain or through TLS.
class Connection {
 public:
  Connection(sys::SocketHandle s, const ServerOptions& limits, const std::atomic<bool>& stopping,
             const Pool* pool);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, within the handshake timeout from now.
  bool Handshake(SSL_CTX* ctx);

  // Waits for the first byte of the next request, at most the idle timeout.
  // False when the connection should end instead: the time ran out, the
  // server stops, or (once a request was served) another connection waits
  // for a worker.
  bool AwaitRequest(bool first);

  // The request's header, then its body, must arrive within their timeouts
  // from now.
  void BeginHeader();
  void BeginBody();

  // The bytes read and not yet consumed.
  std::string_view Buffered() const { return {buf_.data() + off_, len_ - off_}; }
  void Consume(size_t n) { off_ += n; }
  // Reads once more, appending to Buffered(), which is first moved to the
  // front of the buffer; never lets Buffered() grow past `most` bytes. False
  // at the peer's end, on an error, when the phase's deadline or the read
  // timeout ran out (the deadline is checked before every read, however
  // fast the bytes come), or when Buffered() already holds `most` bytes.
  bool Fill(size_t most);

  // Sends all of `data` within the write timeout of each send; false when
  // it could not.
  bool WriteAll(std::string_view data);

  // True once a read or a write gave up: the connection carries no further
  // request.
  bool failed() const { return failed_; }
  // True once a read found the peer's end of its stream (failed() is then
  // true as well).
  bool ended() const { return ended_; }
  // True once the server stops: every wait then ends at once.
  bool Stopping() const { return stopping_.load(); }
  SSL* ssl() const { return ssl_; }
  // The connection's socket, owned by the connection.
  sys::SocketHandle socket() const { return s_; }
  // "ip:port" of the peer, or of this end, or the empty text.
  std::string RemoteAddress() const;
  std::string LocalAddress() const;

  // Ends the connection. `graceful` sends TLS's close notice; `drain` reads
  // and discards what the peer still sends, so that the close does not
  // become a reset while the answer is unread.
  void Close(bool graceful, bool drain);

 private:
  bool Wait(bool write, std::chrono::steady_clock::time_point limit) const;
  long RawRead(char* buf, size_t size, bool& want_write, bool& retry);
  long RawWrite(const char* buf, size_t size, bool& want_write);
  void Drain();

  const sys::SocketHandle s_;
  const ServerOptions& limits_;
  const std::atomic<bool>& stopping_;
  const Pool* const pool_;
  SSL* ssl_ = nullptr;
  std::vector<char> buf_;
  size_t off_ = 0, len_ = 0;  // the unread part of buf_
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool failed_ = false;        // a read or a write gave up
  bool ended_ = false;         // a read found the peer's end
  bool write_failed_ = false;  // a write gave up
  bool closed_ = false;
};

// A listener whose accepted connections are served on the workers of a
// pool: at most `max_connections` at once, started as connections come;
// a worker idle for the idle timeout ends (down to a few kept ready), so
// that a burst's threads and their memory are given back.
class ConnectionServer {
 public:
  // Serves one connection; answers whether the peer may still be sending
  // (the close then drains what it sends).
  using Serve = std::function<bool(Connection&)>;

  // Serves plain HTTP, or TLS under `tls` when it is not null (owned, freed
  // with the server), within the timeouts and the connection bound of
  // `limits`, which must outlive the server.
  ConnectionServer(const ServerOptions& limits, SSL_CTX* tls, Serve serve);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Binds and listens on `host`:`port` (0: a port the system chooses). The
  // bound port, or 0 with `why` set ("bind: address already in use").
  int Listen(const std::string& host, int port, std::string& why);

  // Accepts connections until Stop, then closes the listener (a connect is
  // refused from then on), ends every connection and waits for the
  // workers. An accept that fails for a passing reason is tried
  // again after a short pause, growing while it keeps failing.
  void Run();
  // Makes Run end; safe from any thread and more than once.
  void Stop();

  // Workers alive now (for tests).
  size_t Workers() const;

 private:
  const ServerOptions& limits_;
  SSL_CTX* const tls_;
  Serve serve_;
  std::atomic<bool> stopping_{false};
  // Closed once, when Run ends or else by the destructor.
  sys::SocketHandle listener_ = sys::kInvalidSocket;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tevu::base::http::internal

#endif  // TEVU_INTERNAL_BASE_HTTP_INTERNAL_CONNECTIONS_H_
