#include "internal/base/http/internal_connections.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/sys/socket_system.h"

namespace tevu::base::http::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Waits are cut into slices this long, so that a stop, or a connection
// waiting for a worker, is seen while a peer is silent.
constexpr std::chrono::milliseconds kSlice{100};
// Each read asks for at most this much; the buffer keeps this much once a
// request that needed more is done.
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
// Connections the system holds for the accept loop.
constexpr int kBacklog = 1024;
// Workers kept when idle; the rest end after the idle timeout.
constexpr size_t kCoreWorkers = 4;
// The pause after a failed accept: the first, and the longest it grows to
// while accepts keep failing.
constexpr std::chrono::milliseconds kAcceptPause{5};
constexpr std::chrono::milliseconds kAcceptPauseMost{1000};

TimePoint Now() { return SteadyClock::now(); }

// A limit as a span of the steady clock, no longer than ten years so that
// adding it to the time cannot overflow.
SteadyClock::duration Span(Duration d) {
  constexpr int64_t kLongest = int64_t{10} * 365 * 24 * 3600 * 1'000'000'000;
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::nanoseconds(std::clamp<int64_t>(d.Nanoseconds(), 0, kLongest)));
}

int SliceMs(SteadyClock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return static_cast<int>(std::clamp(ms, std::chrono::milliseconds(1), kSlice).count());
}

std::string JoinHostPort(const std::string& host, int port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

// "ip:port" of a socket address, or the empty text for another family.
std::string AddressText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  } else {
    return {};
  }
  return JoinHostPort(text, port);
}

}  // namespace

// Workers started as accepted connections need them, up to a bound; a
// connection beyond it waits in line for the first worker that is free. A
// worker that finds nothing to do for the idle timeout ends while more
// than a few are left; each ending worker joins the one that ended before
// it, and Shutdown joins the rest, so that no thread is left unjoined.
class Pool {
 public:
  Pool(size_t max_workers, Duration idle, std::function<void(sys::SocketHandle)> serve)
      : max_(std::max<size_t>(max_workers, 1)), idle_for_(Span(idle)), serve_(std::move(serve)) {}

  void Enqueue(sys::SocketHandle s) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(s);
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { Work(self); });
        ++idle_;  // counted until it takes its first job
      } catch (const std::system_error&) {
        // No thread to be had: the connection waits for a running worker.
        threads_.pop_back();
      }
    }
    Recount();
    cv_.notify_one();
  }

  void Shutdown() {
    std::list<std::thread> threads;
    std::thread last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      threads = std::move(threads_);
      threads_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = std::move(last_ended_);
    }
    if (last.joinable()) last.join();
    // Connections no worker took are closed unserved.
    for (sys::SocketHandle s : jobs_) sys::CloseSocket(s);
    jobs_.clear();
  }

  // True while an accepted connection waits with no worker free or coming.
  bool Crowded() const { return crowded_.load(); }

  size_t Workers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
  }

 private:
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const TimePoint until = Now() + idle_for_;
      const bool woken =
          cv_.wait_until(lock, until, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        --idle_;
        return;  // Shutdown joins it
      }
      if (!woken) {
        if (threads_.size() <= kCoreWorkers) continue;
        --idle_;
        std::thread before = std::move(last_ended_);
        last_ended_ = std::move(*self);
        threads_.erase(self);
        Recount();
        lock.unlock();
        if (before.joinable()) before.join();
        return;
      }
      --idle_;
      const sys::SocketHandle s = jobs_.front();
      jobs_.pop_front();
      Recount();
      lock.unlock();
      serve_(s);
      lock.lock();
      ++idle_;
      Recount();
    }
  }

  void Recount() {  // mu_ held
    crowded_.store(jobs_.size() > idle_ && threads_.size() >= max_);
  }

  const size_t max_;
  const SteadyClock::duration idle_for_;
  const std::function<void(sys::SocketHandle)> serve_;
  std::atomic<bool> crowded_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<sys::SocketHandle> jobs_;  // guarded by mu_
  std::list<std::thread> threads_;      // guarded by mu_
  std::thread last_ended_;              // the last worker that ended idle; guarded by mu_
  size_t idle_ = 0;                     // workers not serving a connection; guarded by mu_
  bool stopping_ = false;               // guarded by mu_
};

Connection::Connection(sys::SocketHandle s, const ServerOptions& limits,
                       const std::atomic<bool>& stopping, const Pool* pool)
    : s_(s), limits_(limits), stopping_(stopping), pool_(pool), buf_(kReadBuffer) {}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (!closed_) sys::CloseSocket(s_);
}

bool Connection::Handshake(SSL_CTX* ctx) {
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

bool Connection::AwaitRequest(bool first) {
  if (off_ < len_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
  const TimePoint start = Now();
  const TimePoint limit = start + Span(limits_.idle_timeout);
  // A request that has arrived is served before anything else is weighed.
  // While nothing would end the wait, the first one is already a slice
  // long: a look first would cost every kept-alive request a system call.
  const auto ending = [&] {
    return Stopping() || (!first && pool_ != nullptr && pool_->Crowded());
  };
  int wait_ms = ending() || start >= limit ? 0 : SliceMs(limit - start);
  for (;;) {
    int err = 0;
    const int rc = sys::WaitReady(s_, false, wait_ms, err);
    if (rc > 0) return true;
    if (rc < 0 && !sys::Interrupted(err)) return false;
    if (ending()) return false;
    const TimePoint now = Now();
    if (now >= limit) return false;
    wait_ms = SliceMs(limit - now);
  }
}

void Connection::BeginHeader() {
  // A request that needed a large buffer does not keep it.
  if (buf_.size() > kReadBuffer && len_ - off_ <= kReadBuffer) {
    std::vector<char> small(kReadBuffer);
    std::copy(buf_.begin() + static_cast<ptrdiff_t>(off_),
              buf_.begin() + static_cast<ptrdiff_t>(len_), small.begin());
    len_ -= off_;
    off_ = 0;
    buf_.swap(small);
  }
  deadline_ = Now() + Span(limits_.header_timeout);
}

void Connection::BeginBody() { deadline_ = Now() + Span(limits_.body_timeout); }

bool Connection::Fill(size_t most) {
  if (failed_) return false;
  if (off_ > 0) {
    std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
    len_ -= off_;
    off_ = 0;
  }
  if (len_ >= most) return false;
  const size_t want = std::min(most - len_, kReadBuffer);
  if (buf_.size() < len_ + want) buf_.resize(len_ + want);
  const TimePoint limit = std::min(deadline_, Now() + Span(limits_.read_timeout));
  for (;;) {
    // The deadline ends the phase even while bytes keep coming.
    if (Stopping() || Now() >= limit) break;
    bool want_write = false;
    bool retry = false;
    const long n = RawRead(buf_.data() + len_, want, want_write, retry);
    if (n > 0) {
      len_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    if (!retry || !Wait(want_write, limit)) break;
  }
  failed_ = true;
  return false;
}

bool Connection::WriteAll(std::string_view data) {
  // A read that gave up leaves the sending side as it was: the answer to
  // a body cut off by its deadline still goes out. A stop only cuts the
  // waits short.
  while (!data.empty()) {
    if (write_failed_) return false;
    const size_t size = std::min(data.size(), kWriteChunk);
    const TimePoint limit = Now() + Span(limits_.write_timeout);
    for (;;) {
      bool want_write = true;
      const long n = RawWrite(data.data(), size, want_write);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        break;
      }
      if (n < 0 || !Wait(want_write, limit)) {
        failed_ = write_failed_ = true;
        return false;
      }
    }
  }
  return true;
}

std::string Connection::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddressText(ss);
}

std::string Connection::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddressText(ss);
}

void Connection::Close(bool graceful, bool drain) {
  if (closed_) return;
  if (ssl_ != nullptr && graceful) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  sys::ShutdownWrite(s_);
  if (drain && !Stopping()) Drain();
  sys::CloseSocket(s_);
  closed_ = true;
}

bool Connection::Wait(bool write, TimePoint limit) const {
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

long Connection::RawRead(char* buf, size_t size, bool& want_write, bool& retry) {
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

long Connection::RawWrite(const char* buf, size_t size, bool& want_write) {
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

void Connection::Drain() {
  const TimePoint end = Now() + kDrainLimit;
  TimePoint quiet_until = Now() + kDrainQuiet;
  size_t total = 0;
  std::vector<char> sink(kReadBuffer);
  while (total < kDrainBytes && !Stopping()) {
    int err = 0;
    const long n = sys::Receive(s_, sink.data(), sink.size(), err);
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

ConnectionServer::ConnectionServer(const ServerOptions& limits, SSL_CTX* tls, Serve serve)
    : limits_(limits), tls_(tls), serve_(std::move(serve)) {
  pool_ = std::make_unique<Pool>(
      limits_.max_connections, limits_.idle_timeout, [this](sys::SocketHandle s) {
        Connection conn(s, limits_, stopping_, pool_.get());
        bool ok = sys::PrepareAccepted(s) && (tls_ == nullptr || conn.Handshake(tls_));
        const bool drain = ok && serve_(conn);
        ok = ok && !conn.failed();
        conn.Close(ok, drain);
      });
}

ConnectionServer::~ConnectionServer() {
  Stop();
  pool_->Shutdown();
  sys::CloseSocket(listener_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

int ConnectionServer::Listen(const std::string& host, int port, std::string& why) {
  const sys::SocketHandle s = sys::ListenTcp(host, port, kBacklog, why);
  if (s == sys::kInvalidSocket) return 0;
  if (!sys::MakeListenerNonBlocking(s)) {
    why = "listen: " + sys::SocketErrorText(sys::LastSocketError());
    sys::CloseSocket(s);
    return 0;
  }
  listener_ = s;
  return sys::LocalPort(s);
}

void ConnectionServer::Run() {
  std::chrono::milliseconds pause{0};
  while (!stopping_.load()) {
    int err = 0;
    const int rc = sys::WaitReady(listener_, false, static_cast<int>(kSlice.count()), err);
    if (rc == 0 || (rc < 0 && sys::Interrupted(err))) continue;
    sys::SocketHandle s = sys::kInvalidSocket;
    if (rc > 0) s = sys::Accept(listener_, err);
    if (s != sys::kInvalidSocket) {
      pause = std::chrono::milliseconds{0};
      pool_->Enqueue(s);
      continue;
    }
    if (rc > 0 && (sys::WouldBlock(err) || sys::Interrupted(err))) continue;
    if (rc > 0 && !sys::TransientAcceptError(err)) break;  // the listener itself is broken
    // A passing shortage (no descriptors, no buffers) or a failed wait:
    // pause, longer while it lasts, and try again.
    pause = std::clamp(pause * 2, kAcceptPause, kAcceptPauseMost);
    for (auto waited = std::chrono::milliseconds{0}; waited < pause && !stopping_.load();
         waited += kAcceptPause) {
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
  sys::CloseSocket(listener_);
  listener_ = sys::kInvalidSocket;
  pool_->Shutdown();
}

void ConnectionServer::Stop() { stopping_.store(true); }

size_t ConnectionServer::Workers() const { return pool_->Workers(); }

}  // namespace tevu::base::http::internal
