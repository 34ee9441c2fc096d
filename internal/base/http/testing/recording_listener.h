// A bare TCP listener on a loopback port that records every byte each
// connection sends, for tests that must show what reached the wire, or that
// nothing did. A connection is read up to the end of its request header
// ("\r\n\r\n"), answered "204 No Content" and closed; a request body is not
// read, so send none when the answer matters.
//
//   RecordingListener rail;
//   ... client.Do(request for rail.Url("/")) ...
//   RecordingListener::Seen seen = rail.Settle();
//   EXPECT_EQ(seen.connections, 0);
//   EXPECT_EQ(seen.bytes, "");
//
// Settle makes a probe connection of its own and waits until the listener has
// accepted it; connections are accepted in the order they were made, so every
// earlier connection has been accepted and read by then. The probe is not
// counted. Safe to call from any thread.
#ifndef TEVU_INTERNAL_BASE_HTTP_TESTING_RECORDING_LISTENER_H_
#define TEVU_INTERNAL_BASE_HTTP_TESTING_RECORDING_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tevu::base::http::testing {

class RecordingListener {
 public:
  struct Seen {
    int connections = 0;  // accepted, the probes of Settle not counted
    std::string bytes;    // everything they sent, in order of acceptance
  };

  RecordingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  ~RecordingListener() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }

  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // What the listener has seen once every connection made before this call
  // was accepted and read. Aborts when the probe is not accepted within a
  // minute: the listener is stuck.
  Seen Settle() {
    // Bound first, so that its port is known as a probe's before the listener
    // can accept it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = Loopback(0);
    socklen_t len = sizeof local;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      std::abort();
    }
    const int probe_port = ntohs(local.sin_port);
    {
      std::lock_guard<std::mutex> lock(mu_);
      probes_.insert(probe_port);
    }
    sockaddr_in addr = Loopback(port_);
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    close(probe);  // sends nothing; its read ends at once
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(1),
                      [&] { return accepted_probes_.count(probe_port) > 0; })) {
      std::abort();
    }
    return seen_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    return addr;
  }

  void Loop() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) continue;
      const int peer_port = ntohs(peer.sin_port);
      std::string got = ReadRequest(c);
      close(c);
      std::lock_guard<std::mutex> lock(mu_);
      if (probes_.count(peer_port) > 0) {
        accepted_probes_.insert(peer_port);
      } else {
        ++seen_.connections;
        seen_.bytes += got;
      }
      cv_.notify_all();
    }
  }

  // Reads up to the end of the header (or the peer's end, or ten idle
  // seconds) and answers once the header ended.
  static std::string ReadRequest(int c) {
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(c, kAnswer.data(), kAnswer.size());
    return got;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> probes_;           // guarded by mu_
  std::set<int> accepted_probes_;  // guarded by mu_
  Seen seen_;                      // guarded by mu_
};

}  // namespace tevu::base::http::testing

#endif  // TEVU_INTERNAL_BASE_HTTP_TESTING_RECORDING_LISTENER_H_
