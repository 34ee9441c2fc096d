#include "internal/base/sys/testing/loopback.h"

#include <cstdlib>

#include "internal/base/sys/socket_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace tevu::base::sys::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The same call works on both systems and writes the address in network order, as htons does for
  // the port.
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return addr;
}

// A blocking TCP socket, not inherited by child processes.
SocketHandle NewSocket() {
  if (StartSockets() != 0) std::abort();
#ifdef _WIN32
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) std::abort();
  return static_cast<SocketHandle>(s);
#else
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) std::abort();
  return s;
#endif
}

void BindLoopback(SocketHandle s) {
  // Port 0 lets the system choose a free one, so tests running side by side do not collide.
  sockaddr_in addr = Loopback(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
}

int PortOf(SocketHandle s, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  const int rc = peer ? getpeername(s, a, &len) : getsockname(s, a, &len);
  // 0 stands for failure, for example when the peer's port is asked of a socket that is not
  // connected.
  return rc == 0 ? ntohs(addr.sin_port) : 0;
}

}  // namespace

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  // Assigning an object to itself would otherwise close its handle and then lose it. Clearing
  // `other` leaves one owner, so the handle is not closed twice.
  if (this != &other) {
    Close();
    s_ = other.s_;
    other.s_ = kInvalidSocket;
  }
  return *this;
}

LoopbackSocket LoopbackSocket::Listen(int backlog) {
  LoopbackSocket s(NewSocket());
  BindLoopback(s.s_);
  if (listen(s.s_, backlog) != 0) std::abort();
  return s;
}

// Holds a port without listening on it, so connects to that port are refused while the object
// keeps it from being given away.
LoopbackSocket LoopbackSocket::Bound() {
  LoopbackSocket s(NewSocket());
  BindLoopback(s.s_);
  return s;
}

LoopbackSocket LoopbackSocket::Connect(int port) {
  LoopbackSocket s(NewSocket());
  // A failed connect is returned as a closed socket; the reason is not kept.
  if (!s.ConnectTo(port)) s.Close();
  return s;
}

bool LoopbackSocket::ConnectTo(int port) {
  sockaddr_in addr = Loopback(port);
  return connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackSocket LoopbackSocket::Accept(int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(s_), POLLRDNORM, 0};
  // A timeout and a failed wait both give a default-constructed socket, as does a failed accept. A
  // negative timeout waits without limit.
  if (WSAPoll(&p, 1, timeout_ms) <= 0) return LoopbackSocket();
  SOCKET c = accept(static_cast<SOCKET>(s_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return LoopbackSocket();
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return LoopbackSocket(static_cast<SocketHandle>(c));
#else
  pollfd p{s_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return LoopbackSocket();
  int c = accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? LoopbackSocket() : LoopbackSocket(c);
#endif
}

void LoopbackSocket::SetReadTimeout(int seconds) {
#ifdef _WIN32
  // Windows takes the timeout as milliseconds in a DWORD, Linux as a timeval: 2 seconds are 2000
  // here and {2, 0} there. On both, 0 means no timeout.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(static_cast<SOCKET>(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
             sizeof ms);
#else
  timeval tv{seconds, 0};
  setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

long LoopbackSocket::Read(char* buf, size_t size) {
#ifdef _WIN32
  return recv(static_cast<SOCKET>(s_), buf, static_cast<int>(size), 0);
#else
  return static_cast<long>(recv(s_, buf, size, 0));
#endif
}

std::string LoopbackSocket::ReadSome() {
  char buf[4096];
  const long n = Read(buf, sizeof buf);
  // The peer's end, an error and a read timeout all give an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string LoopbackSocket::ReadAll() {
  std::string got;
  char buf[4096];
  // Runs until the peer ends its side. If it keeps the connection open, this blocks unless
  // SetReadTimeout was called; what arrived before a timeout or error is still returned.
  for (long n; (n = Read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

bool LoopbackSocket::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const long n = send(static_cast<SOCKET>(s_), bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    const long n = static_cast<long>(send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
#endif
    if (n <= 0) return false;
    // send may take only part: if 4 of 10 bytes go out, the next round sends the other 6. After a
    // false result some bytes may already have been sent. Empty input succeeds without a call.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackSocket::ShutdownWrite() {
#ifdef _WIN32
  shutdown(static_cast<SOCKET>(s_), SD_SEND);
#else
  shutdown(s_, SHUT_WR);
#endif
}

int LoopbackSocket::port() const { return PortOf(s_, false); }
int LoopbackSocket::peer_port() const { return PortOf(s_, true); }

void LoopbackSocket::Close() {
  // CloseSocket ignores kInvalidSocket, so closing twice, or assigning to an empty object, does
  // nothing.
  CloseSocket(s_);
  s_ = kInvalidSocket;
}

}  // namespace tevu::base::sys::testing
