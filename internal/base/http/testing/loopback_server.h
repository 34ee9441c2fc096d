// A cpp-httplib server on a loopback port chosen by the system, for tests of
// HTTP clients. Register handlers on `server()` before Start; Stop (or the
// destructor) ends it and joins its thread. Its connections are bounded by
// the default limits of the product's servers.
//
//   LoopbackServer rail;
//   rail.server().Get("/v1/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("ok", "text/plain");
//   });
//   rail.Start();
//   std::string url = rail.Url("/v1/x");  // "http://127.0.0.1:PORT/v1/x"
#ifndef TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_SERVER_H_
#define TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_SERVER_H_

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/http/testing/loopback_connections.h"

namespace tevu::base::http::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  void Start() {
    std::string why;
    port_ = server_.Listen("127.0.0.1", 0, why);
    if (port_ <= 0) std::abort();
    // The socket already listens, so clients may connect before the accept
    // loop starts; a stop before it runs ends it at once.
    thread_ = std::thread([this] { server_.Run(); });
  }

  // Ends the server: from then on a connect to its port is refused.
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path) const {
    return "http://" + Authority() + std::string(path);
  }

 private:
  LoopbackConnections server_{ServerOptions{}, nullptr};
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tevu::base::http::testing

#endif  // TEVU_INTERNAL_BASE_HTTP_TESTING_LOOPBACK_SERVER_H_
