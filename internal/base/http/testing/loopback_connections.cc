#include "internal/base/http/testing/loopback_connections.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/sys/socket.h"
#include "internal/base/sys/socket_system.h"

namespace tevu::base::http::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Waits are cut into slices this long, so that a stop, or a connection
// waiting for a worker, is seen while a peer is silent.
constexpr std::chrono::milliseconds kSlice{100};
// Reads fill a buffer this large; the library reads a request line byte by
// byte.
constexpr size_t kReadBuffer = 16 << 10;
// At most this much goes to one send, so that the write timeout measures
// the peer's progress and not the length of the answer (Windows applies a
// send's timeout to the whole call and leaves the connection unusable).
constexpr size_t kWriteChunk = 64 << 10;
// What a close reads and discards of what the peer is still sending: up to
// this many bytes, for at most this long, and only while more keeps coming.
constexpr size_t kDrainBytes = 8 << 20;
constexpr std::chrono::seconds kDrainLimit{2};
constexpr std::chrono::milliseconds kDrainQuiet{250};
// Requests one connection carries before it is ended (the library states it
// in each answer's Keep-Alive field).
constexpr size_t kMaxRequests = 1000000;
// Connections the system holds for the accept loop.
constexpr int kBacklog = 1024;

TimePoint Now() { return SteadyClock::now(); }

// A limit as a span of the steady clock, no longer than ten years so that
// adding it to the time cannot overflow.
SteadyClock::duration Span(Duration d) {
  constexpr int64_t kLongest = int64_t{10} * 365 * 24 * 3600 * 1'000'000'000;
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::nanoseconds(std::clamp<int64_t>(d.Nanoseconds(), 0, kLongest)));
}

// Where CloseAfterAnswer leaves its request, while a connection's request
// is served on this thread.
thread_local bool* close_requested = nullptr;

// "ip" and port of a socket address.
void AddressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

}  // namespace

// Workers started as accepted connections need them, up to a bound; a
// connection beyond it waits in line for the first worker that is free.
class LoopbackConnections::Pool final : public httplib::TaskQueue {
 public:
  Pool(size_t max_workers, std::atomic<Pool*>& published)
      : max_(std::max<size_t>(max_workers, 1)), published_(published) {
    published_.store(this);
  }
  ~Pool() override { published_.store(nullptr); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
        ++idle_;  // counted until it takes its first job
      } catch (const std::system_error&) {
        // No thread to be had: the connection waits for a running worker.
      }
    }
    Recount();
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The accept loop has ended, so no thread is added any more.
    for (std::thread& t : threads_) t.join();
    // Without a worker (none could be started) each connection is still
    // closed.
    for (std::function<void()>& job : jobs_) job();
    jobs_.clear();
  }

  // True while an accepted connection waits with no worker free or coming.
  bool Crowded() const { return crowded_.load(); }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      Recount();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      ++idle_;
      Recount();
    }
  }

  void Recount() {  // mu_ held
    crowded_.store(jobs_.size() > idle_ && threads_.size() >= max_);
  }

  const size_t max_;
  std::atomic<Pool*>& published_;
  std::atomic<bool> crowded_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // workers not serving a connection; guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// One accepted connection as the library's stream: non-blocking I/O with
// every wait bounded by the current phase's deadline and the per-call
// timeout, plain or through TLS.
class LoopbackConnections::Connection final : public httplib::Stream {
 public:
  Connection(sys::SocketHandle s, const ServerOptions& limits,
             const std::atomic<socket_t>& listener, const std::atomic<Pool*>& pool)
      : s_(s), limits_(limits), listener_(listener), pool_(pool), buf_(kReadBuffer) {}
  ~Connection() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, within the handshake timeout from now.
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return false;
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_fd(ssl_, static_cast<int>(s_)) != 1) return false;
    const TimePoint limit = Now() + Span(limits_.handshake_timeout);
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      const int e = SSL_get_error(ssl_, rc);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;
      }
      if (!Wait(e == SSL_ERROR_WANT_WRITE, limit)) return false;
    }
  }

  // Waits for the first byte of the next request, at most the idle timeout.
  // False when the connection should end instead: the time ran out, the
  // server stops, or (once a request was served) another connection waits
  // for a worker.
  bool AwaitRequest(bool first) {
    if (off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
    const TimePoint limit = Now() + Span(limits_.idle_timeout);
    for (int wait_ms = 0;;) {
      // A request that has arrived is served before anything else is
      // weighed.
      int err = 0;
      const int rc = sys::WaitReady(s_, false, wait_ms, err);
      if (rc > 0) return true;
      if (rc < 0 && !sys::Interrupted(err)) return false;
      if (Stopping() || (!first && Crowded())) return false;
      const TimePoint now = Now();
      if (now >= limit) return false;
      wait_ms = SliceMs(limit - now);
    }
  }

  // The request's header, then its body, must arrive within their timeouts
  // from now.
  void BeginHeader() { deadline_ = Now() + Span(limits_.header_timeout); }
  void BeginBody() { deadline_ = Now() + Span(limits_.body_timeout); }

  // True once a read or a write gave up (an end, an error or a timeout): the
  // connection carries no further request.
  bool failed() const { return failed_; }
  SSL* ssl() const { return ssl_; }

  // Ends the connection. `graceful` sends TLS's close notice; `drain` reads
  // and discards what the peer still sends, so that the close does not
  // become a reset while the answer is unread.
  void Close(bool graceful, bool drain) {
    if (ssl_ != nullptr && graceful) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    sys::ShutdownWrite(s_);
    if (drain && !Stopping()) Drain();
    sys::CloseSocket(s_);
  }

  bool is_readable() const override { return !Stopping(); }
  bool is_writable() const override { return !failed_ && !Stopping(); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ == len_) {
      const ssize_t n = Fill();
      if (n <= 0) {
        failed_ = true;
        return n;
      }
    }
    const size_t n = std::min(size, len_ - off_);
    std::copy_n(buf_.data() + off_, n, ptr);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    size = std::min(size, kWriteChunk);
    const TimePoint limit = Now() + Span(limits_.write_timeout);
    for (;;) {
      bool want_write = true;
      const long n = RawWrite(ptr, size, want_write);
      if (n > 0) return n;
      if (n < 0 || !Wait(want_write, limit)) {
        failed_ = true;
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressOf(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressOf(ss, ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(s_); }

 private:
  bool Stopping() const { return listener_.load() == INVALID_SOCKET; }
  bool Crowded() const {
    const Pool* p = pool_.load();
    return p != nullptr && p->Crowded();
  }

  static int SliceMs(SteadyClock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    return static_cast<int>(std::clamp(ms, std::chrono::milliseconds(1), kSlice).count());
  }

  // Waits until the socket can be written (or read), at most until `limit`;
  // false when the time ran out, the wait failed or the server stops.
  bool Wait(bool write, TimePoint limit) const {
    for (;;) {
      if (Stopping()) return false;
      const TimePoint now = Now();
      if (now >= limit) return false;
      int err = 0;
      const int rc = sys::WaitReady(s_, write, SliceMs(limit - now), err);
      if (rc > 0) return true;
      if (rc < 0 && !sys::Interrupted(err)) return false;
    }
  }

  // Refills the buffer: the count, 0 at the peer's end, -1 on an error or
  // when the deadline or the read timeout ran out.
  ssize_t Fill() {
    off_ = len_ = 0;
    const TimePoint limit = std::min(deadline_, Now() + Span(limits_.read_timeout));
    for (;;) {
      bool want_write = false;
      bool retry = false;
      const long n = RawRead(buf_.data(), buf_.size(), want_write, retry);
      if (n > 0) {
        len_ = static_cast<size_t>(n);
        return n;
      }
      if (n == 0) return 0;
      if (!retry || !Wait(want_write, limit)) return -1;
    }
  }

  // One read: the count, 0 at the peer's end, or -1 with `retry` set when
  // the socket must first become readable (or, `want_write`, writable).
  long RawRead(char* buf, size_t size, bool& want_write, bool& retry) {
    if (ssl_ == nullptr) {
      int err = 0;
      const long n = sys::Receive(s_, buf, size, err);
      retry = n < 0 && (sys::WouldBlock(err) || sys::Interrupted(err));
      return n;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    retry = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    want_write = e == SSL_ERROR_WANT_WRITE;
    return -1;
  }

  // One write: the count, or 0 when the socket must first become writable
  // (or, `want_write` false, readable), or -1 on an error.
  long RawWrite(const char* buf, size_t size, bool& want_write) {
    if (ssl_ == nullptr) {
      int err = 0;
      const long n = sys::Send(s_, buf, size, err);
      if (n >= 0) return n > 0 ? n : -1;
      return sys::WouldBlock(err) || sys::Interrupted(err) ? 0 : -1;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_, buf, static_cast<int>(size));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
    want_write = e == SSL_ERROR_WANT_WRITE;
    return 0;
  }

  void Drain() {
    const TimePoint end = Now() + kDrainLimit;
    TimePoint quiet_until = Now() + kDrainQuiet;
    size_t total = 0;
    while (total < kDrainBytes && !Stopping()) {
      int err = 0;
      const long n = sys::Receive(s_, buf_.data(), buf_.size(), err);
      if (n == 0) return;
      if (n > 0) {
        total += static_cast<size_t>(n);
        quiet_until = Now() + kDrainQuiet;
        continue;
      }
      if (!sys::WouldBlock(err) && !sys::Interrupted(err)) return;
      const TimePoint limit = std::min(end, quiet_until);
      const TimePoint now = Now();
      if (now >= limit) return;
      if (sys::WaitReady(s_, false, SliceMs(limit - now), err) < 0 && !sys::Interrupted(err)) {
        return;
      }
    }
  }

  const sys::SocketHandle s_;
  const ServerOptions& limits_;
  const std::atomic<socket_t>& listener_;
  const std::atomic<Pool*>& pool_;
  SSL* ssl_ = nullptr;
  std::vector<char> buf_;
  size_t off_ = 0, len_ = 0;  // the unread part of buf_
  TimePoint deadline_ = TimePoint::max();
  bool failed_ = false;
};

LoopbackConnections::LoopbackConnections(const ServerOptions& limits, SSL_CTX* tls)
    : limits_(limits), tls_(tls) {
  new_task_queue = [this] { return new Pool(limits_.max_connections, pool_); };
  // Stated in every kept-alive answer's Keep-Alive field.
  set_keep_alive_max_count(kMaxRequests);
  const int64_t idle_s = (limits_.idle_timeout.Nanoseconds() + 999'999'999) / 1'000'000'000;
  set_keep_alive_timeout(static_cast<time_t>(std::max<int64_t>(idle_s, 1)));
}

LoopbackConnections::~LoopbackConnections() {
  // A server that listened but never ran its accept loop still holds the
  // socket.
  if (socket_t s = svr_sock_.exchange(INVALID_SOCKET); s != INVALID_SOCKET) {
    sys::CloseSocket(static_cast<sys::SocketHandle>(s));
  }
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

int LoopbackConnections::Listen(const std::string& host, int port, std::string& why) {
  const sys::SocketHandle s = sys::ListenTcp(host, port, kBacklog, why);
  if (s == sys::kInvalidSocket) return 0;
  svr_sock_ = static_cast<socket_t>(s);
  return sys::LocalPort(s);
}

void LoopbackConnections::CloseAfterAnswer() {
  if (close_requested != nullptr) *close_requested = true;
}

bool LoopbackConnections::process_and_close_socket(socket_t sock) {
  const auto s = static_cast<sys::SocketHandle>(sock);
  Connection conn(s, limits_, svr_sock_, pool_);
  bool ok = sys::PrepareAccepted(s) && (tls_ == nullptr || conn.Handshake(tls_));
  // Set while the close follows a request, whose peer may still be sending.
  bool drain = false;
  for (size_t served = 0; ok && served < kMaxRequests; ++served) {
    if (!conn.AwaitRequest(served == 0)) {
      drain = false;
      break;
    }
    conn.BeginHeader();
    bool close = false;
    bool routed = false;
    bool connection_closed = false;
    close_requested = &close;
    ok = process_request(conn, served + 1 == kMaxRequests, connection_closed,
                         [&](httplib::Request& req) {
                           req.ssl = conn.ssl();
                           routed = true;
                           conn.BeginBody();
                         });
    close_requested = nullptr;
    drain = true;
    // An answer the library made itself (a malformed request line or
    // header, or one cut off by its deadline) ends the connection as well:
    // what follows cannot be trusted to start a request.
    if (!routed || connection_closed || close || conn.failed()) break;
  }
  conn.Close(ok && !conn.failed(), drain);
  return ok;
}

}  // namespace tevu::base::http::testing
