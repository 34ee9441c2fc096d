/*
 * Checks address parsing, a real loopback connect and the error texts, with the same expectations
 * on both systems. The connect test needs no thread to accept: the system completes the handshake
 * for a listening socket by itself, so Listener only has to stay open while ConnectLoopback runs.
 * Set-up failures show as port 0 or a result of -1, which the tests assert on before they compare
 * anything else.
 */
#include "internal/base/sys/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/sys/socket_system.h"

namespace tevu::base::sys {
namespace {

TEST(ParseIPTest, ReadsBothFamiliesAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::vector<uint8_t> want;
  };
  const std::vector<uint8_t> loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv4-mapped address stays an IPv6 one of 16 bytes; it is not shortened to the 4 bytes of
  // 127.0.0.9.
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9};
  const Case cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}},
      {"10.20.30.40", {10, 20, 30, 40}},
      {"::1", loop6},
      {"::ffff:127.0.0.9", mapped},
      {"", {}},
      {"localhost", {}},
      {"[::1]", {}},
      {"127.0.0.1 ", {}},
      {"256.0.0.1", {}},
      {"1.2.3", {}},
  };
  for (const Case& c : cases) {
    // Names the failing row by its text, since the loop runs the same check for each.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIP(c.text), c.want);
  }
}

// A listening loopback socket on an ephemeral port, opened with the calls
// this package wraps.
class Listener {
 public:
  Listener() {
    int err = 0;
    s_ = OpenTcpSocket(AF_INET, err);
    if (s_ == kInvalidSocket) return;
    // The zeroed address leaves the port at 0, so the system picks a free one. getsockname then
    // overwrites `a` with the address actually bound, which is where port_ comes from. A failure
    // on the way leaves port_ at 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s_, 4) != 0 ||
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { CloseSocket(s_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  // Stops listening: a connect to the port is refused from then on.
  void Close() {
    CloseSocket(s_);
    // Without this the destructor would close the same number again, which by then may belong to
    // another socket.
    s_ = kInvalidSocket;
  }

 private:
  SocketHandle s_ = kInvalidSocket;
  uint16_t port_ = 0;
};

// Starts a non-blocking connect to 127.0.0.1:port and waits for it; the
// pending error of the finished attempt, or -1 when it never finished.
int ConnectLoopback(uint16_t port) {
  int err = 0;
  SocketHandle s = OpenTcpSocket(AF_INET, err);
  if (s == kInvalidSocket) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int result = 0;
  // A connect that succeeds at once skips the block and leaves `result` at 0. An error other than
  // "in progress" is final and is returned as it is.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int code = LastSocketError();
    if (!ConnectInProgress(code)) {
      result = code;
    } else {
      int ready = 0;
      // Repeats the wait only after an interruption; each round starts the full 30 seconds anew.
      do {
        ready = WaitWritable(s, 30000, err);
      } while (ready < 0 && Interrupted(err));
      // Writable alone does not mean connected, so the pending error decides. A timeout or failed
      // wait gives -1, which cannot be confused with a system code, as those are positive.
      result = ready == 1 ? PendingError(s) : -1;
    }
  }
  CloseSocket(s);
  return result;
}

TEST(SocketTest, NonBlockingConnectSucceedsOrIsRefusedWithTheSameText) {
  ASSERT_EQ(StartSockets(), 0);
  Listener open;
  ASSERT_NE(open.port(), 0);
  EXPECT_EQ(ConnectLoopback(open.port()), 0);

  Listener closed;
  ASSERT_NE(closed.port(), 0);
  const uint16_t port = closed.port();
  // Taking the port from a listener that was just closed gives a number that was free to bind and
  // now has nobody listening.
  closed.Close();
  const int refused = ConnectLoopback(port);
  // Rules out both 0, a connect that succeeded, and -1, one that never finished, before the text
  // is compared.
  ASSERT_GT(refused, 0);
  EXPECT_EQ(SocketErrorText(refused), "connection refused");
}

TEST(SocketTest, ErrorTextsAreLowerCaseReasons) {
#ifdef _WIN32
  const int codes[] = {WSAECONNREFUSED, WSAENETUNREACH,   WSAEHOSTUNREACH,
                       WSAETIMEDOUT,    WSAEADDRNOTAVAIL, WSAECONNRESET};
  // A code without a fixed text, so that the system's own wording is tested too: it must not start
  // with a capital or end in a full stop.
  const int unnamed = WSAENOTSOCK;
  const int no_host = WSAHOST_NOT_FOUND;
#else
  const int codes[] = {ECONNREFUSED, ENETUNREACH,   EHOSTUNREACH,
                       ETIMEDOUT,    EADDRNOTAVAIL, ECONNRESET};
  const int unnamed = ENOTSOCK;
  const int no_host = EAI_NONAME;
#endif
  const char* want[] = {
      "connection refused",   "network is unreachable",          "no route to host",
      "connection timed out", "cannot assign requested address", "connection reset by peer"};
  // Codes and texts are paired by position, so both arrays must keep the same order.
  for (size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(SocketErrorText(codes[i]), want[i]);
  const std::string other = SocketErrorText(unnamed);
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(other[0] < 'A' || other[0] > 'Z') << other;
  EXPECT_NE(other.back(), '.') << other;
  EXPECT_EQ(LookupErrorText(no_host), "no such host");
}

}  // namespace
}  // namespace tevu::base::sys
