// Blocking TCP sockets on 127.0.0.1 for tests that speak to a server, or act
// as one, byte by byte: one spelling for Linux and Windows (Winsock is started
// on first use).
//
//   LoopbackSocket listener = LoopbackSocket::Listen();
//   LoopbackSocket client = LoopbackSocket::Connect(listener.port());
//   LoopbackSocket conn = listener.Accept(10'000);
//   client.WriteAll("ping");
//   std::string got = conn.ReadSome();
//
// A failed set-up call aborts the test program: these sockets serve tests
// only, where a loopback socket that cannot be made is the machine's fault.
#ifndef TEVU_INTERNAL_BASE_SYS_TESTING_LOOPBACK_H_
#define TEVU_INTERNAL_BASE_SYS_TESTING_LOOPBACK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/sys/socket.h"

namespace tevu::base::sys::testing {

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(LoopbackSocket&& other) noexcept : s_(other.s_) { other.s_ = kInvalidSocket; }
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // A socket listening on 127.0.0.1 at a port the system chooses.
  static LoopbackSocket Listen(int backlog = 64);
  // A socket bound to 127.0.0.1 at a port the system chooses, not yet
  // connected: its local port is known before ConnectTo.
  static LoopbackSocket Bound();
  // A socket connected to 127.0.0.1:`port`; invalid when the connect failed.
  static LoopbackSocket Connect(int port);

  // Connects this socket to 127.0.0.1:`port`; false when that failed.
  bool ConnectTo(int port);

  // The next connection, waiting at most `timeout_ms` milliseconds
  // (negative: without limit); invalid when none came.
  LoopbackSocket Accept(int timeout_ms);

  // Makes a read give up after `seconds` without data.
  void SetReadTimeout(int seconds);

  // Up to `size` bytes into `buf`: the count, 0 at the peer's end, negative
  // on an error or a read timeout.
  long Read(char* buf, size_t size);
  // What one read returns (empty at the end, on an error or a timeout).
  std::string ReadSome();
  // Reads until the peer's end, an error or a timeout.
  std::string ReadAll();
  // Writes every byte; false when a write failed.
  bool WriteAll(std::string_view bytes);
  // Ends the sending side (the peer reads its end); the socket stays open.
  void ShutdownWrite();

  // The local and the peer's port; 0 when unknown.
  int port() const;
  int peer_port() const;

  bool valid() const { return s_ != kInvalidSocket; }
  SocketHandle handle() const { return s_; }
  // The handle as OpenSSL's SSL_set_fd takes it.
  int ssl_fd() const { return static_cast<int>(s_); }
  void Close();

 private:
  explicit LoopbackSocket(SocketHandle s) : s_(s) {}
  SocketHandle s_ = kInvalidSocket;
};

}  // namespace tevu::base::sys::testing

#endif  // TEVU_INTERNAL_BASE_SYS_TESTING_LOOPBACK_H_
