/*
 * Implements one set of socket calls twice, once over Winsock and once over the Linux calls, with
 * the two listen and address-parsing functions at the end shared by both. Calls that fail hand the
 * system's own code back through `err` or a return value, and the predicates and text functions of
 * the same branch interpret it, so codes from the two systems never mix. An outgoing connection
 * goes from OpenTcpSocket through the caller's own connect to WaitWritable and then PendingError.
 * An incoming one goes from ListenTcp, optionally made non-blocking, through WaitReady and Accept
 * to PrepareAccepted. Apart from the remembered result of the Winsock start, no state is kept
 * between calls.
 */
#include "internal/base/sys/socket.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/sys/internal.h"
#include "internal/base/sys/socket_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace tevu::base::sys {
namespace {

// The family field decides which address layout the storage is read as. Ports are held in network
// byte order, so 8080 lies in memory as the bytes 0x1f 0x90 and ntohs turns it back. Any other
// family gives 0, the same value LocalPort returns on failure.
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

}  // namespace

#ifdef _WIN32

int StartSockets() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. The result is stored, not just a flag, so a failed start is not tried
  // again and later callers get the same code.
  static const int started = [] {
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before the start
    // has succeeded.
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) closesocket(static_cast<SOCKET>(s));
}

int LastSocketError() { return WSAGetLastError(); }

// A non-blocking connect reports WSAEWOULDBLOCK here, the code WouldBlock also accepts for a send
// or receive. What the code means therefore depends on the call that failed, and the caller has to
// pick the matching predicate.
bool ConnectInProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

bool Interrupted(int code) { return code == WSAEINTR; }

std::string SocketErrorText(int code) {
  // These reasons are fixed strings so that they match the Linux branch word for word; the
  // system's own message is used only for the rest.
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAECONNRESET:
      return "connection reset by peer";
    default:
      return internal::SystemMessage(static_cast<uint32_t>(code));
  }
}

std::string LookupErrorText(int code) {
  // WSANO_DATA means the name exists but has no address of the wanted kind, which a caller cannot
  // use either. The resolver's other failures are ordinary Winsock codes here, so they can go on
  // to SocketErrorText.
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
  return SocketErrorText(code);
}

SocketHandle OpenTcpSocket(int family, int& err) {
  if (int started = StartSockets(); started != 0) {
    err = started;
    return kInvalidSocket;
  }
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return kInvalidSocket;
  }
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    // The code is read before closesocket, which may replace the thread's last error.
    err = WSAGetLastError();
    closesocket(s);
    return kInvalidSocket;
  }
  BOOL one = TRUE;
  // The result is ignored: without TCP_NODELAY the socket still works, only small writes may be
  // delayed.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<SocketHandle>(s);
}

int WaitWritable(SocketHandle s, int timeout_ms, int& err) {
  // select rather than WSAPoll: WSAPoll does not report a refused
  // connection on older Windows releases. A failed connect shows in the
  // exception set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(s), &writable);
  FD_SET(static_cast<SOCKET>(s), &failed);
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. A negative
  // timeout also passes through this line, but select then gets a null pointer and the value is
  // not used.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Winsock ignores the first argument, so 0 serves. A failed connect counts in `rc` as a success
  // does, and both return 1; PendingError tells them apart.
  const int rc = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &tv);
  if (rc == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

// Reading SO_ERROR also clears it, so the outcome of a connect has to be kept from the first call.
// When the query itself fails, that failure's code is returned in its place, so a nonzero result
// still means the socket is not usable.
int PendingError(SocketHandle s) {
  int code = 0;
  int len = sizeof code;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code),
                 &len) != 0) {
    return WSAGetLastError();
  }
  return code;
}

int LocalPort(SocketHandle s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return PortOf(ss);
}

bool PrepareAccepted(SocketHandle s) {
  u_long nonblocking = 1;
  if (ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonblocking) != 0) return false;
  BOOL one = TRUE;
  return setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY,
                    reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool MakeListenerNonBlocking(SocketHandle s) {
  u_long nonblocking = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonblocking) == 0;
}

SocketHandle Accept(SocketHandle s, int& err) {
  SOCKET c = ::accept(static_cast<SOCKET>(s), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    err = WSAGetLastError();
    return kInvalidSocket;
  }
  // accept has no flag to keep the new handle from child processes, so inheritance is switched off
  // afterwards.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(c);
}

// A code outside this list, such as WSAENOTSOCK, says something about the listener itself, and
// trying again would only repeat it.
bool TransientAcceptError(int code) {
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOBUFS:
    case WSAEMFILE:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAENETDOWN:
      return true;
    default:
      return false;
  }
}

int WaitReady(SocketHandle s, bool write, int timeout_ms, int& err) {
  WSAPOLLFD p{static_cast<SOCKET>(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  const int rc = WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  // Hang-ups and errors also count as ready, so 1 does not promise data or room. The Receive or
  // Send that follows reports what happened.
  return rc > 0 ? 1 : 0;
}

long Receive(SocketHandle s, char* buf, size_t size, int& err) {
  const int n =
      recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return n;
}

long Send(SocketHandle s, const char* buf, size_t size, int& err) {
  const int n =
      send(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return n;
}

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK; }

void ShutdownWrite(SocketHandle s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

#else

int StartSockets() { return 0; }

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

int LastSocketError() { return errno; }

bool ConnectInProgress(int code) { return code == EINPROGRESS; }

bool Interrupted(int code) { return code == EINTR; }

std::string SocketErrorText(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connection timed out";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ECONNRESET:
      return "connection reset by peer";
    default:
      return internal::ErrnoReason(code);
  }
}

std::string LookupErrorText(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  // EAI_ codes are numbered apart from errno values, so they must not go to SocketErrorText.
  // EAI_SYSTEM is the exception: it says that the real reason is in errno, which has to be read
  // before another call changes it.
  if (code == EAI_SYSTEM) return SocketErrorText(errno);
  return gai_strerror(code);
}

SocketHandle OpenTcpSocket(int family, int& err) {
  // Both flags are applied as the socket is created, so there is no moment at which a child
  // process started by another thread could inherit it.
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    err = errno;
    return kInvalidSocket;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

int WaitWritable(SocketHandle s, int timeout_ms, int& err) {
  pollfd p{s, POLLOUT, 0};
  // A signal ends the wait with -1 and EINTR in `err`; the caller checks Interrupted and waits
  // again. Negative timeouts are all passed as -1, poll's value for no limit.
  const int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc < 0) {
    err = errno;
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

int PendingError(SocketHandle s) {
  int code = 0;
  socklen_t len = sizeof code;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return errno;
  return code;
}

int LocalPort(SocketHandle s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return PortOf(ss);
}

bool PrepareAccepted(SocketHandle s) {
  const int flags = fcntl(s, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and
  // O_NONBLOCK is added to them.
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int one = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool MakeListenerNonBlocking(SocketHandle s) {
  const int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

SocketHandle Accept(SocketHandle s, int& err) {
  // On Linux the new socket does not take over the listener's O_NONBLOCK. It starts out blocking
  // until PrepareAccepted changes that.
  const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) err = errno;
  // A failed accept4 returns -1, which is kInvalidSocket here, so no translation is needed.
  return c;
}

// Linux also reports network errors already pending on the new connection through accept, which is
// why codes such as EHOSTUNREACH and ETIMEDOUT appear here: they end that one connection and leave
// the listener working.
bool TransientAcceptError(int code) {
  switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENOBUFS:
    case ENFILE:
    case EMFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int WaitReady(SocketHandle s, bool write, int timeout_ms, int& err) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc < 0) {
    err = errno;
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

long Receive(SocketHandle s, char* buf, size_t size, int& err) {
  const ssize_t n = ::recv(s, buf, size, 0);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

long Send(SocketHandle s, const char* buf, size_t size, int& err) {
  // With MSG_NOSIGNAL a send to a closed connection fails with EPIPE in `err`; the default signal
  // would end the process.
  const ssize_t n = ::send(s, buf, size, MSG_NOSIGNAL);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

void ShutdownWrite(SocketHandle s) { ::shutdown(s, SHUT_WR); }

#endif

SocketHandle ListenTcp(const std::string& host, int port, int backlog, std::string& why) {
  if (int err = StartSockets(); err != 0) {
    why = "socket: " + SocketErrorText(err);
    return kInvalidSocket;
  }
  addrinfo hints{};
  // Either family is accepted, so the first result decides whether the socket is IPv4 or IPv6.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    why = "lookup " + host + ": " + LookupErrorText(rc);
    return kInvalidSocket;
  }
  // Frees the address list on each return below. It is set up only after the lookup succeeded, and
  // the list must outlive bind, which reads the address from it.
  struct Free {
    addrinfo* a;
    ~Free() { freeaddrinfo(a); }
  } free_found{found};
#ifdef _WIN32
  SOCKET s = WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    why = "socket: " + SocketErrorText(WSAGetLastError());
    return kInvalidSocket;
  }
  BOOL one = TRUE;
  // On Windows SO_REUSEADDR would let another socket bind a port that is in use, so the opposite
  // option is set. Either option has to come before bind to have an effect.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  const int addr_len = static_cast<int>(found->ai_addrlen);
#else
  const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    why = "socket: " + SocketErrorText(errno);
    return kInvalidSocket;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const socklen_t addr_len = found->ai_addrlen;
#endif
  if (bind(s, found->ai_addr, addr_len) != 0) {
    // The reason is taken before CloseSocket, which could overwrite the error code.
    why = "bind: " + SocketErrorText(LastSocketError());
    CloseSocket(static_cast<SocketHandle>(s));
    return kInvalidSocket;
  }
  if (listen(s, backlog) != 0) {
    why = "listen: " + SocketErrorText(LastSocketError());
    CloseSocket(static_cast<SocketHandle>(s));
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

std::vector<uint8_t> ParseIP(std::string_view text) {
  if (StartSockets() != 0) return {};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string t(text);
  in_addr v4;
  // IPv4 is tried first; the two notations do not overlap, so the length of the result, 4 or 16,
  // tells the family. inet_pton already writes network order, and the bytes are copied as they
  // lie.
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(b, b + 4);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v6);
    return std::vector<uint8_t>(b, b + 16);
  }
  return {};
}

}  // namespace tevu::base::sys
