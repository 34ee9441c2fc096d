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

#include "internal/base/fs/testing/child_role.h"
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
TEVU_CHILD_ROLE(AcceptWithoutDescriptors) {
  (void)args;
  rlimit limit{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  Result<std::unique_ptr<Server>> s =
      Server::New([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, {});
  if (!s || !(*s)->Start()) return 11;
  LoopbackSocket c = LoopbackSocket::Connect((*s)->port());
  if (!c.valid()) return 12;
  c.SetReadTimeout(10);
  // Every descriptor left is taken, so the server's accept fails.
  std::vector<int> taken;
  for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
  if (!c.WriteAll("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return 13;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : taken) close(fd);
  taken.clear();
  const std::string got = c.ReadSome();
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) return 14;
  // The server may close only descriptors it owns.
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 15;
  c.Close();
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
  EXPECT_EQ(fs::testing::RunChildRole("AcceptWithoutDescriptors", {}), 0);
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
