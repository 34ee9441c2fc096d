#include "internal/base/http/testing/loopback_connections.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tevu::base::http::testing {
namespace {

// Each read asks the connection for at most this much; the library reads a
// request line byte by byte.
constexpr size_t kReadBuffer = 16 << 10;
// Requests one connection carries before it is ended (the library states it
// in each answer's Keep-Alive field).
constexpr size_t kMaxRequests = 1000000;

// Where CloseAfterAnswer leaves its request, while a connection's request
// is served on this thread.
thread_local bool* close_requested = nullptr;

// "ip" and port of an "ip:port" text ("[::1]:443" for IPv6).
void SplitAddress(std::string_view address, std::string& ip, int& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  ip = std::string(host);
  port = 0;
  for (char c : address.substr(colon + 1)) port = port * 10 + (c - '0');
}

// A connection as the library's stream: reads come out of the connection's
// buffer, refilled within the phase's deadline; writes go out whole within
// the write timeout of each send.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(internal::Connection& conn) : conn_(conn) {}

  bool is_readable() const override { return !conn_.Stopping(); }
  bool is_writable() const override { return !conn_.failed() && !conn_.Stopping(); }

  // The count; 0 at the peer's end; -1 on an error or when the deadline or
  // the read timeout ran out.
  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (conn_.Buffered().empty() && !conn_.Fill(kReadBuffer)) return conn_.ended() ? 0 : -1;
    const std::string_view b = conn_.Buffered();
    const size_t n = std::min(size, b.size());
    std::copy_n(b.data(), n, ptr);
    conn_.Consume(n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    return conn_.WriteAll({ptr, size}) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    SplitAddress(conn_.RemoteAddress(), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    SplitAddress(conn_.LocalAddress(), ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(conn_.socket()); }

 private:
  internal::Connection& conn_;
};

}  // namespace

LoopbackConnections::LoopbackConnections(const ServerOptions& limits, SSL_CTX* tls)
    : limits_(limits),
      connections_(limits_, tls, [this](internal::Connection& c) { return ServeConnection(c); }) {
  // Stated in every kept-alive answer's Keep-Alive field.
  set_keep_alive_max_count(kMaxRequests);
  const int64_t idle_s = (limits_.idle_timeout.Nanoseconds() + 999'999'999) / 1'000'000'000;
  set_keep_alive_timeout(static_cast<time_t>(std::max<int64_t>(idle_s, 1)));
}

LoopbackConnections::~LoopbackConnections() = default;

int LoopbackConnections::Listen(const std::string& host, int port, std::string& why) {
  return connections_.Listen(host, port, why);
}

void LoopbackConnections::Run() { connections_.Run(); }

void LoopbackConnections::Stop() { connections_.Stop(); }

void LoopbackConnections::CloseAfterAnswer() {
  if (close_requested != nullptr) *close_requested = true;
}

bool LoopbackConnections::ServeConnection(internal::Connection& conn) {
  ConnectionStream stream(conn);
  for (size_t served = 0; served < kMaxRequests; ++served) {
    if (!conn.AwaitRequest(served == 0)) return false;
    conn.BeginHeader();
    bool close = false;
    bool routed = false;
    bool connection_closed = false;
    close_requested = &close;
    const bool ok = process_request(stream, served + 1 == kMaxRequests, connection_closed,
                                    [&](httplib::Request& req) {
                                      req.ssl = conn.ssl();
                                      routed = true;
                                      conn.BeginBody();
                                    });
    close_requested = nullptr;
    // An answer the library made itself (a malformed request line or
    // header, or one cut off by its deadline) ends the connection as well:
    // what follows cannot be trusted to start a request.
    if (!ok || !routed || connection_closed || close || conn.failed()) return true;
  }
  return true;
}

}  // namespace tevu::base::http::testing
