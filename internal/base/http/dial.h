// Name resolution and TCP connection set-up, the pieces a transport dials
// through. Kept apart so that a caller can wrap them (to pin the addresses a
// connection may use, or to count the attempts in a test).
//
//   Result<std::vector<std::string>> ips = LookupIP("localhost");  // {"127.0.0.1", "::1"}
//   Result<Socket> s = DialAddress("127.0.0.1", "8080", Deadline(Duration::kSecond));
//
// Every function is safe from any thread.
#ifndef TEVU_INTERNAL_BASE_HTTP_DIAL_H_
#define TEVU_INTERNAL_BASE_HTTP_DIAL_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/sys/socket.h"

namespace tevu::base::http {

// An owned, connected socket (a descriptor; a SOCKET on Windows); closed on
// destruction unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(sys::SocketHandle fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, sys::kInvalidSocket)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  sys::SocketHandle fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  sys::SocketHandle Release() { return std::exchange(fd_, sys::kInvalidSocket); }
  // The peer's "ip:port" ("[::1]:8080" for IPv6), or the empty text.
  std::string RemoteAddress() const;

 private:
  sys::SocketHandle fd_ = sys::kInvalidSocket;
};

// "host:port" with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Splits "host:port" (IPv6 in brackets) into its parts; failures read as
// "address %s: missing port in address" and the like.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// True when `host` is an IPv4 or IPv6 address literal (no brackets).
bool IsIPLiteral(std::string_view host);

// The system resolver's addresses of `host`, both families, in the order it
// gave them, without duplicates. A failure wraps ErrResolve and reads
// "lookup HOST: reason".
[[nodiscard]] Result<std::vector<std::string>> LookupIP(std::string_view host);

// Connects to the IP literal `ip` at `port`, giving up at `deadline`; the
// socket is handed back connected and in non-blocking mode. A failure
// wraps ErrDial and reads "dial tcp IP:PORT: connect: connection refused" (or
// ": i/o timeout" when the deadline passed first).
[[nodiscard]] Result<Socket> DialAddress(std::string_view ip, std::string_view port,
                                         std::optional<TimePoint> deadline);

// Connects to "host:port": an IP literal directly, a name through LookupIP,
// trying each address in order and returning the first connection; when every
// attempt fails, the first attempt's error.
using DialFunc =
    std::function<Result<Socket>(std::string_view hostport, std::optional<TimePoint> deadline)>;
[[nodiscard]] Result<Socket> Dial(std::string_view hostport, std::optional<TimePoint> deadline);

}  // namespace tevu::base::http

#endif  // TEVU_INTERNAL_BASE_HTTP_DIAL_H_
