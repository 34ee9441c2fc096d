/*
 * Turns a "host:port" text into a connected TCP socket. Dial splits the text, sends an IP literal
 * straight to DialAddress and any other host through LookupIP first, then tries the addresses one
 * after another until one connects. DialAddress starts a connect and, if it does not finish at
 * once, waits for it within the caller's deadline. The deadline is a point in time, not a length,
 * so all attempts of one Dial share it.
 */
#include "internal/base/http/dial.h"

#include <algorithm>
#include <chrono>

#include "internal/base/sys/socket.h"
#include "internal/base/sys/socket_system.h"
#include "internal/base/text/format.h"

namespace tevu::base::http {
namespace {

using sys::SocketErrorText;

Error DialError(std::string_view address, std::string_view reason) {
  return Error::Wrap(text::Sprintf("dial tcp %s: %s", address, reason), {ErrDial()});
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return JoinHostPort(ip, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return JoinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

}  // namespace

Socket::~Socket() { sys::CloseSocket(fd_); }

// Without the self check, a self-move would close the descriptor and then store the closed value
// back in fd_.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    sys::CloseSocket(fd_);
    fd_ = std::exchange(other.fd_, sys::kInvalidSocket);
  }
  return *this;
}

std::string Socket::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ == sys::kInvalidSocket || getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return SockaddrText(ss);
}

// Any colon in the host marks it as IPv6, so the host must come without brackets: "::1" and "80"
// give "[::1]:80", but "[::1]" would be bracketed twice.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return text::Sprintf("[%s]:%s", host, port);
  }
  return text::Sprintf("%s:%s", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return text::Errorf("address %s: %s", hostport, why); };
  // The last colon separates the port. In "[::1]:80" it is at 5 and the bracket at 4, so the host
  // is the three characters from 1, "::1". In "[::1]" the last colon is at 2, inside the brackets,
  // and the port is reported missing.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 != colon) return fail("missing port in address");
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    // A bare "::1:80" is refused, since nothing tells where the address ends and the port begins.
    // An empty host or port passes: ":80" gives "" and "80".
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(colon + 1)));
}

bool IsIPLiteral(std::string_view host) { return !sys::ParseIP(host).empty(); }

Result<std::vector<std::string>> LookupIP(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type; the
  // search before emplace_back drops duplicates that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (int err = sys::StartSockets(); err != 0) {
    return Error::Wrap(text::Sprintf("lookup %s: %s", host, SocketErrorText(err)), {ErrResolve()});
  }
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Error::Wrap(text::Sprintf("lookup %s: %s", host, sys::LookupErrorText(rc)),
                       {ErrResolve()});
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.emplace_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

Result<Socket> DialAddress(std::string_view ip, std::string_view port,
                           std::optional<TimePoint> deadline) {
  std::string address = JoinHostPort(ip, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string ip_text(ip);
  char* end = nullptr;
  std::string port_text(port);
  long port_number = std::strtol(port_text.c_str(), &end, 10);
  // strtol must consume the whole text, so "80x" and service names such as "http" fail here. The
  // empty text needs its own test because strtol would yield 0 with `end` on the terminator.
  if (port_text.empty() || *end != '\0' || port_number < 0 || port_number > 65535) {
    return DialError(address, "unknown port");
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip_text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip_text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port_number));
    len = sizeof(sockaddr_in6);
  } else {
    return DialError(address, "no suitable address");
  }
  int open_err = 0;
  // The Socket owns the descriptor from here on, so each error return below closes it.
  Socket s(sys::OpenTcpSocket(ss.ss_family, open_err));
  if (s.fd() == sys::kInvalidSocket)
    return DialError(address, "socket: " + SocketErrorText(open_err));
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int connect_err = sys::LastSocketError();
    if (!sys::ConnectInProgress(connect_err)) {
      return DialError(address, "connect: " + SocketErrorText(connect_err));
    }
    while (true) {
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than a full millisecond left already counts as a timeout.
        if (left.count() <= 0) return DialError(address, "i/o timeout");
        // One millisecond is added to make up for the truncation: 2.7 ms left becomes 2, then a
        // wait of 3, which ends after the deadline instead of just before it. The cap keeps the
        // value within int.
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      int wait_err = 0;
      const int rc = sys::WaitWritable(s.fd(), wait_ms, wait_err);
      if (rc < 0 && sys::Interrupted(wait_err)) continue;
      if (rc < 0) return DialError(address, "poll: " + SocketErrorText(wait_err));
      if (rc == 0) continue;  // the deadline check above ends the wait
      // A socket also turns writable when its connect fails, so the pending error decides whether
      // the connection stands.
      if (int err = sys::PendingError(s.fd()); err != 0) {
        return DialError(address, "connect: " + SocketErrorText(err));
      }
      break;
    }
  }
  return s;
}

Result<Socket> Dial(std::string_view hostport, std::optional<TimePoint> deadline) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  if (IsIPLiteral(host)) return DialAddress(host, port, deadline);
  Result<std::vector<std::string>> ips = LookupIP(host);
  // Wrapping the lookup's error keeps ErrResolve in the chain, so callers can tell a failed lookup
  // from a failed connect, which carries ErrDial.
  if (!ips) return Error::Wrap(text::Sprintf("dial tcp: %s", ips.error().Message()), {ips.error()});
  std::optional<Error> first;
  for (const std::string& ip : *ips) {
    Result<Socket> s = DialAddress(ip, port, deadline);
    if (s) return s;
    if (!first) first = s.error();
  }
  // Reached without an error when the lookup succeeded but listed no IPv4 or IPv6 address.
  if (!first) return DialError(hostport, "no suitable address found");
  return *first;
}

}  // namespace tevu::base::http
