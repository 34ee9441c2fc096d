// The memory a burst of hostile requests costs a server, measured in a child
// process that serves them: long paths and requests with thousands of
// ranges cost no more than ordinary ones, and the workers the burst started
// end once idle, giving their memory back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/testing/child_role.h"
#include "internal/base/fs/testing/progress_pipe.h"
#include "internal/base/http/server.h"
#include "internal/base/sys/testing/loopback.h"

namespace tevu::base::http {
namespace {

using sys::testing::LoopbackSocket;

// How long the child's workers wait idle before they end.
constexpr auto kWorkerIdle = Duration::kMillisecond * 500;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Serves "/memory" with its resident and peak resident KiB ("RSS HWM"), and
// every other path with a small 401, as a gateway answers a request without
// credentials. Reports its port, then serves until killed.
TEVU_CHILD_ROLE(ServeAndReportMemory) {
  (void)args;
  Handler h = [](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/memory") {
      (void)w.Write(std::to_string(StatusKiB("VmRSS")) + " " + std::to_string(StatusKiB("VmHWM")) +
                    " " + std::to_string(StatusKiB("Threads")));
      return;
    }
    WriteError(w, "unauthorized", 401);
  };
  ServerOptions options;
  options.idle_timeout = kWorkerIdle;
  Result<std::unique_ptr<Server>> s = Server::New(h, options);
  if (!s || !(*s)->Start()) return 3;
  fs::testing::ReportProgress(std::to_string((*s)->port()));
  fs::testing::WaitToBeKilled();
}

// One request on a new connection; the answer's body, or "" when none came.
std::string Ask(int port, const std::string& request) {
  LoopbackSocket c = LoopbackSocket::Connect(port);
  c.SetReadTimeout(10);
  if (!c.WriteAll(request)) return "";
  c.ShutdownWrite();
  const std::string got = c.ReadAll();
  const size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? "" : got.substr(body + 4);
}

// The child's resident and peak resident KiB.
std::pair<long, long> Memory(int port) {
  const std::string got = Ask(port, "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n");
  long rss = -1, hwm = -1;
  if (std::sscanf(got.c_str(), "%ld %ld", &rss, &hwm) != 2) return {-1, -1};
  return {rss, hwm};
}

TEST(ServerMemoryTest, LongPathsAndManyRangesCostLittleAndTheMemoryComesBack) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the child's memory from /proc";
#else
  // The allocator under the address sanitizer holds freed blocks back; the
  // child is told to give them back at once, as the system allocator does.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string kept = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS",
         (kept + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                 "allocator_release_to_os_interval_ms=50")
             .c_str(),
         1);
  fs::testing::ProgressPipe child("ServeAndReportMemory", {});
  if (asan != nullptr) {
    setenv("ASAN_OPTIONS", kept.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(child.Await()) << "the child server did not start";
  const int port = std::atoi(child.lines().back().c_str());
  ASSERT_GT(port, 0);

  // Warm: the first answers make what every later one reuses.
  for (int i = 0; i < 8; ++i) Memory(port);
  const auto [start, start_peak] = Memory(port);
  ASSERT_GT(start, 0) << "no memory figures";

  // 256 requests with an 8,000-byte path, all in flight at once, and 32
  // with 2,700 ranges whose senders never read.
  const std::string long_path =
      "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\nAuthorization: x\r\n\r\n";
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 2700; ++i) ranges += "," + std::to_string(i % 50) + "-";
  const std::string many_ranges = "GET /page HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n";
  std::vector<LoopbackSocket> conns;
  for (int i = 0; i < 256 + 32; ++i) {
    conns.push_back(LoopbackSocket::Connect(port));
    ASSERT_TRUE(conns.back().valid()) << i;
    conns.back().SetReadTimeout(10);
    ASSERT_TRUE(conns.back().WriteAll(i < 256 ? long_path : many_ranges)) << i;
  }
  for (int i = 0; i < 256; ++i) {
    const std::string got = conns[i].ReadSome();
    EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << got.substr(0, 80);
  }
  const auto [during, peak] = Memory(port);
  conns.clear();
  EXPECT_LT(peak - start_peak, 64 * 1024) << "peak grew from " << start_peak << " to " << peak
                                          << " KiB (resident " << during << ")";

  // Once the workers have been idle past their timeout they end; the
  // memory they held goes back.
  long now = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = Memory(port).first;
  } while (now > start + start / 10 && std::chrono::steady_clock::now() < give_up);
  EXPECT_LE(now, start + start / 10) << "resident " << start << " KiB at the start, " << now
                                     << " KiB after the burst went idle";
  child.Kill();
  (void)child.Wait();
#endif
}

}  // namespace
}  // namespace tevu::base::http
