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

#if defined(__SANITIZE_ADDRESS__)
#define TEVU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEVU_ASAN 1
#endif
#endif
#ifdef TEVU_ASAN
// The sanitizer runtime's own call (GCC ships no header for it).
extern "C" void __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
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
#if !defined(TEVU_ASAN) && defined(__GLIBC__)
  // glibc makes up to eight heaps a core as threads first allocate, and
  // each keeps the free top of its memory up to its trim threshold: a
  // burst's figure would grow with the machine's cores rather than with
  // what the server holds. Eight heaps make it the same on every machine.
  mallopt(M_ARENA_MAX, 8);
#endif
  Handler h = [](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/memory") {
#ifdef TEVU_ASAN
      // The sanitizer's allocator keeps freed blocks in its quarantine and
      // per-thread caches, where the system allocator would reuse or return
      // them; it is asked to give them back before the figure is read.
      __sanitizer_purge_allocator();
#endif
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
  base::testing::ReportProgress(std::to_string((*s)->port()));
  base::testing::WaitToBeKilled();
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

// The connections of each burst: 256 with a long path and 32 with many
// ranges.
constexpr int kBurst = 256 + 32;

// The child's resident and peak resident KiB and its thread count.
struct Figures {
  long rss = -1, hwm = -1, threads = -1;
};
Figures Measure(int port) {
  const std::string got = Ask(port, "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n");
  Figures f;
  if (std::sscanf(got.c_str(), "%ld %ld %ld", &f.rss, &f.hwm, &f.threads) != 3) return {};
  return f;
}
std::pair<long, long> Memory(int port) {
  const Figures f = Measure(port);
  return {f.rss, f.hwm};
}

// Waits until the child runs no more threads than an idle server (its main
// thread, the accept loop and the workers kept ready); false after 30 s.
bool WorkersEnd(int port) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    const long threads = Measure(port).threads;
    if (threads > 0 && threads <= 6) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ServerMemoryTest, LongPathsAndManyRangesCostLittleAndTheMemoryComesBack) {
  base::testing::ProgressPipe child("ServeAndReportMemory", {});
  ASSERT_TRUE(child.Await()) << "the child server did not start";
  const int port = std::atoi(child.lines().back().c_str());
  ASSERT_GT(port, 0);

  const long initial = Memory(port).first;
  ASSERT_GT(initial, 0) << "no memory figures";
  // Warm: a first burst of as many ordinary requests at once makes what
  // every later burst reuses (glibc's malloc makes up to eight arenas a core
  // as threads first allocate, and keeps each for the life of the process),
  // and its workers are left to end. The hostile burst must then cost
  // little more, and give back what it took.
  {
    std::vector<LoopbackSocket> warm;
    for (int i = 0; i < kBurst; ++i) {
      warm.push_back(LoopbackSocket::Connect(port));
      warm.back().SetReadTimeout(10);
      ASSERT_TRUE(warm.back().WriteAll("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (LoopbackSocket& c : warm) EXPECT_FALSE(c.ReadSome().empty());
  }
  ASSERT_TRUE(WorkersEnd(port)) << "the warming burst's workers did not end";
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
  for (int i = 0; i < kBurst; ++i) {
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
  // Under the sanitizer every worker also carries its shadow memory, its
  // allocator caches and its redzones, so the bound is doubled there.
#ifdef TEVU_ASAN
  constexpr long kPeakGrowthKiB = 128 * 1024;
#else
  constexpr long kPeakGrowthKiB = 64 * 1024;
#endif
  EXPECT_LT(peak - initial, kPeakGrowthKiB)
      << "peak grew from " << initial << " to " << peak << " KiB (resident " << during << ")";
  (void)start_peak;

  // Once the workers have been idle past their timeout they end; the
  // memory they held goes back.
  EXPECT_TRUE(WorkersEnd(port)) << "the burst's workers did not end";
  const long now = Memory(port).first;
  // The sanitizer's allocator keeps the regions it mapped for each size of
  // block (the long paths' sizes among them), purged or not; a quarter is
  // allowed there.
#ifdef TEVU_ASAN
  const long allowed = start / 4;
#else
  const long allowed = start / 10;
#endif
  EXPECT_LE(now, start + allowed) << "resident " << start << " KiB at the start, " << now
                                  << " KiB after the burst went idle";
  child.Kill();
  (void)child.Wait();
}

}  // namespace
}  // namespace tevu::base::http
