// The system's socket layer behind one spelling for Linux and Windows: the
// handle type, start-up, close, non-blocking TCP sockets, the wait for a
// connect, and error texts. The system's address types and functions
// (sockaddr_in, inet_ntop, getaddrinfo, ...) come from socket_system.h;
// this header includes no system header, so that the handle type can sit
// in widely included headers.
//
//   if (int err = StartSockets(); err != 0) return "socket: " + SocketErrorText(err);
//   int err = 0;
//   SocketHandle s = OpenTcpSocket(AF_INET, err);
//   if (s == kInvalidSocket) return "socket: " + SocketErrorText(err);
//
// Error codes are errno values on Linux and Winsock codes (WSAGetLastError)
// on Windows; pass them only to the functions here. Every function is safe
// from any thread.
#ifndef TEVU_INTERNAL_BASE_SYS_SOCKET_H_
#define TEVU_INTERNAL_BASE_SYS_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::base::sys {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kInvalidSocket = static_cast<SocketHandle>(-1);

// Starts the socket layer once per process (Winsock 2.2 on Windows, where
// it stays started until exit; nothing to do on Linux). Returns 0, or the
// start-up's error code on every call after a failed start.
[[nodiscard]] int StartSockets();

// Closes `s` (closesocket on Windows); kInvalidSocket is ignored.
void CloseSocket(SocketHandle s);

// The calling thread's error code of its last failed socket call.
int LastSocketError();

// True when `code`, from a connect on a non-blocking socket, means the
// connection is under way (EINPROGRESS; WSAEWOULDBLOCK on Windows).
bool ConnectInProgress(int code);

// True when `code` means the call was interrupted and may be repeated.
bool Interrupted(int code);

// The lower-case reason for a socket error code. The usual connection
// failures read alike on both systems ("connection refused", "network is
// unreachable", "no route to host", "connection timed out", "cannot assign
// requested address", "connection reset by peer"); others read as the
// system words them.
std::string SocketErrorText(int code);

// The lower-case reason for a failed getaddrinfo's return code: "no such
// host" for a name without addresses, otherwise the resolver's text.
std::string LookupErrorText(int code);

// A new TCP socket of `family` (AF_INET or AF_INET6): non-blocking, not
// inherited by child processes, TCP_NODELAY set. On failure returns
// kInvalidSocket and sets `err`. Starts the socket layer when needed.
[[nodiscard]] SocketHandle OpenTcpSocket(int family, int& err);

// Waits until the connecting socket `s` is writable or has failed, for at
// most `timeout_ms` milliseconds (negative: without limit). Returns 1 when
// it is (read PendingError for the outcome), 0 when the time ran out, -1
// with `err` set when the wait itself failed.
[[nodiscard]] int WaitWritable(SocketHandle s, int timeout_ms, int& err);

// The pending error of `s` (SO_ERROR): 0 when a connect succeeded.
int PendingError(SocketHandle s);

// A blocking TCP socket listening on `host` (an address or a name the
// resolver knows; its first address is used) at `port` (0: one the system
// chooses), with room for `backlog` connections not yet accepted; not
// inherited by child processes. On Linux the address may be bound again
// while old connections linger; on Windows no other socket may share it.
// On failure returns kInvalidSocket and sets `why` to the failed step and
// its reason ("bind: address already in use").
[[nodiscard]] SocketHandle ListenTcp(const std::string& host, int port, int backlog,
                                     std::string& why);

// The local port of a bound socket, or 0.
int LocalPort(SocketHandle s);

// Makes the accepted socket `s` non-blocking and sets TCP_NODELAY on it, so
// that a small answer is not held back waiting for the peer's
// acknowledgement; false when that failed.
bool PrepareAccepted(SocketHandle s);

// Makes the listening socket `s` non-blocking, so that Accept returns at
// once when the connection it was woken for has gone; false when that failed.
bool MakeListenerNonBlocking(SocketHandle s);

// Accepts one connection on the non-blocking listener `s`: the new socket
// (not inherited by child processes), or kInvalidSocket with `err` set.
[[nodiscard]] SocketHandle Accept(SocketHandle s, int& err);

// True when `code`, from Accept, concerns only the one connection or a
// passing shortage of the system (a connection aborted before it was
// accepted, a protocol error, no buffers, no descriptors, no memory, an
// interruption, nothing to accept yet), so that the listener is still good
// and the accept may be tried again after a short pause.
bool TransientAcceptError(int code);

// Waits until `s` can be read (`write` false: data, the peer's end or an
// error is pending) or written, for at most `timeout_ms` milliseconds
// (negative: without limit). Returns 1 when it can, 0 when the time ran
// out, -1 with `err` set when the wait itself failed.
[[nodiscard]] int WaitReady(SocketHandle s, bool write, int timeout_ms, int& err);

// One receive into `buf`: the count, 0 at the peer's end, -1 with `err` set.
[[nodiscard]] long Receive(SocketHandle s, char* buf, size_t size, int& err);
// One send from `buf`, never raising SIGPIPE: the count, or -1 with `err`.
[[nodiscard]] long Send(SocketHandle s, const char* buf, size_t size, int& err);

// True when `code`, from Receive or Send on a non-blocking socket, means
// nothing could be moved yet (EAGAIN; WSAEWOULDBLOCK on Windows).
bool WouldBlock(int code);

// Ends the sending side of `s`: the peer reads its end once what was sent
// has arrived. The socket stays open for reading.
void ShutdownWrite(SocketHandle s);

// The bytes of an IPv4 (4 bytes, network order) or IPv6 (16 bytes) address
// literal without brackets or zone; empty when `text` is neither.
std::vector<uint8_t> ParseIP(std::string_view text);

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_SOCKET_H_
