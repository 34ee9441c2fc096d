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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/sys/testing/loopback.h"

namespace tevu::base::http::testing {

class RecordingListener {
 public:
  struct Seen {
    int connections = 0;  // accepted, the probes of Settle not counted
    std::string bytes;    // everything they sent, in order of acceptance
  };

  RecordingListener() : listener_(sys::testing::LoopbackSocket::Listen()) {
    port_ = listener_.port();
    thread_ = std::thread([this] { Loop(); });
  }

  ~RecordingListener() {
    stop_.store(true);
    thread_.join();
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
    sys::testing::LoopbackSocket probe = sys::testing::LoopbackSocket::Bound();
    const int probe_port = probe.port();
    {
      std::lock_guard<std::mutex> lock(mu_);
      probes_.insert(probe_port);
    }
    if (!probe.ConnectTo(port_)) std::abort();
    probe.Close();  // sends nothing; its read ends at once
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(1),
                      [&] { return accepted_probes_.count(probe_port) > 0; })) {
      std::abort();
    }
    return seen_;
  }

 private:
  void Loop() {
    while (!stop_.load()) {
      sys::testing::LoopbackSocket c = listener_.Accept(20);
      if (!c.valid()) continue;
      const int peer_port = c.peer_port();
      std::string got = ReadRequest(c);
      c.Close();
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
  static std::string ReadRequest(sys::testing::LoopbackSocket& c) {
    c.SetReadTimeout(10);
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string more = c.ReadSome();
      if (more.empty()) return got;
      got += more;
    }
    c.WriteAll("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return got;
  }

  sys::testing::LoopbackSocket listener_;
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
