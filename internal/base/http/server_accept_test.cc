// A server whose accept fails for want of descriptors keeps listening and
// serves the connection once one is free, and its end closes only what it
// owns; a stopped server no longer listens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "internal/base/testing/child_role.h"
#include "internal/base/http/server.h"
#include "internal/base/sys/testing/loopback.h"

namespace tevu::base::http {
namespace {

#ifndef _WIN32
using sys::testing::LoopbackSocket;

// In a process of its own, since it takes every descriptor: a connection
// comes while none is free, then one is given back. Exit 0 when the
// connection was served and a file opened after the failures outlived the
// server; another code says which step failed.
//
// Two requests are served on a first connection before the descriptors go,
// and it stays open to the end: the server has then run a whole request
// with descriptors to spare (the second answer comes only once the first
// request is done with; the sanitizers' checks of a type seen for the first
// time need a descriptor, and would otherwise report a fault that is not
// there), and no connection the server closes on its own gives a descriptor
// back too soon. The second client's
// socket takes the last descriptor, so the server cannot accept it before
// they are given back.
TEVU_CHILD_ROLE(AcceptWithoutDescriptors) {
  (void)args;
  rlimit limit{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  Result<std::unique_ptr<Server>> s =
      Server::New([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, {});
  if (!s || !(*s)->Start()) return 11;
  LoopbackSocket first = LoopbackSocket::Connect((*s)->port());
  if (!first.valid()) return 12;
  first.SetReadTimeout(10);
  for (int i = 0; i < 2; ++i) {
    if (!first.WriteAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return 13;
    if (first.ReadSome().rfind("HTTP/1.1 200 ", 0) != 0) return 14;
  }
  // Every descriptor is taken but one, which the second client's socket
  // takes, so the server's accept fails.
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  if (taken.empty()) return 17;
  close(taken.back());
  taken.pop_back();
  LoopbackSocket c = LoopbackSocket::Connect((*s)->port());
  if (!c.valid()) return 12;
  c.SetReadTimeout(10);
  if (!c.WriteAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return 13;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : taken) close(fd);
  taken.clear();
  if (c.ReadSome().rfind("HTTP/1.1 200 ", 0) != 0) return 14;
  // The server may close only descriptors it owns.
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 15;
  c.Close();
  first.Close();
  s->reset();
  if (fcntl(file, F_GETFD) == -1) return 16;
  close(file);
  return 0;
}
#endif

TEST(ServerAcceptTest, NoDescriptorToAcceptWithIsWaitedOutAndTheEndClosesOnlyWhatTheServerOwns) {
#ifdef _WIN32
  GTEST_SKIP() << "takes every descriptor of a process, which Windows does not bound so";
#else
  EXPECT_EQ(base::testing::RunChildRole("AcceptWithoutDescriptors", {}), 0);
#endif
}

// Clients of a stopped server, the tests' loopback stand-ins among them,
// see a refused connection rather than one that is never answered.
TEST(ServerAcceptTest, AStoppedServerRefusesConnections) {
  Result<std::unique_ptr<Server>> s =
      Server::New([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, {});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start().has_value());
  const int port = (*s)->port();
  (*s)->Stop();
  EXPECT_FALSE(sys::testing::LoopbackSocket::Connect(port).valid());
}

}  // namespace
}  // namespace tevu::base::http
