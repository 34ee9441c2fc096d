// Plain allowed decisions over loopback HTTP (POST /v1/action through the
// gateway's Handler on a base/http Server) beside the same decision made by a
// direct Gateway::Handle call, in the same run, on 1 and 8 clients. Each
// client keeps its connection alive and alternates one HTTP decision and one
// direct call. The argument picks the journal: 0 an in-memory one (the HTTP
// path's own cost stands out), 1 a file journal (a decision as deployed).
//
// A second row, on one client and the in-memory journal, sends through a
// lean client of raw socket calls (the request written whole, the answer read
// to its Content-Length) in place of cpp-httplib's, whose own work would
// otherwise be most of what the HTTP figure adds to the server's.
//
// Counters, each the mean over the clients of that client's own figure:
// "http_p50_us", "http_p99_us", "direct_p50_us" and "direct_p99_us" the
// latencies; "ratio_p50" and "ratio_p99" HTTP over direct (goal with the
// in-memory journal: at most 2 for both); "connections" the distinct client
// connections the server saw during the run (goal: one per client, as a
// kept-alive connection carries every request).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/http/dial.h"
#include "internal/base/http/server.h"
#include "internal/base/sys/socket.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/gateway/wire.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;
using Clock = std::chrono::steady_clock;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "http_decision_bench: %s\n", what.c_str());
    std::abort();
  }
}

// One gateway served on loopback; shared by every client of every run over
// the same journal kind.
struct Served {
  explicit Served(bool file_journal) {
    if (file_journal) {
      dir = *base::fs::MkdirTemp("", "http-decision-bench-*");
      auto st = journal::NewFileStore(dir, fsutil::RealFileSystem());
      Check(st.has_value(), "open journal");
      env.deps.journal = std::shared_ptr<journal::JournalStore>(std::move(*st));
    }
    types::Capability c;
    c.capability_id = "echo";
    c.version = "1.0.0";
    c.owner = "ops@example.com";
    Check(env.capabilities->Register(c).has_value(), "capability");
    types::Scope scope{.capability = "*", .max_tier = types::RiskTier::kR4, .spend_cap_usd = 1e9};
    Check(env.directory
              ->UpsertActor({.actor_id = "p1", .kind = types::ActorKind::kHuman, .tenant_id = "t1"},
                            {})
              .has_value(),
          "person");
    Check(env.directory
              ->UpsertActor({.actor_id = "a1", .tenant_id = "t1", .sponsor = "p1"},
                            std::vector<types::Scope>{scope})
              .has_value(),
          "agent");
    Check(env.capabilities->BindScopes("t1", "a1", {scope}).has_value(), "scopes");
    gw = env.Build();
    Check(gw != nullptr, "gateway");
    // Notes each request's peer, so a run can tell how many connections
    // its clients used.
    base::http::Handler serve = gw->Handler();
    auto counted = [this, serve](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        peers.insert(r.remote_address);
      }
      serve(w, r);
    };
    auto s = base::http::Server::New(counted, {});
    Check(s.has_value(), "server");
    server = std::move(*s);
    Check(server->Start().has_value(), "start");
  }

  gateway::testing::Env env;
  std::string dir;
  std::shared_ptr<gateway::Gateway> gw;
  std::unique_ptr<base::http::Server> server;
  std::atomic<int64_t> next{0};

  std::mutex mu;
  std::set<std::string> peers;  // guarded by mu
};

// The gateways of the runs, made by the first run that needs one and ended
// by main once every run is done (an exit handler would run after the
// library's own statics are gone).
std::unique_ptr<Served> memory_served, file_served;

Served& Shared(bool file_journal) {
  std::unique_ptr<Served>& s = file_journal ? file_served : memory_served;
  if (s == nullptr) s = std::make_unique<Served>(file_journal);
  return *s;
}

// The `q` quantile (0.5, 0.99) of `v` in microseconds.
double QuantileMicros(std::vector<Clock::duration>& v, double q) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return std::chrono::duration<double, std::micro>(v[at]).count();
}

// cpp-httplib's client on a kept-alive connection.
class LibraryClient {
 public:
  explicit LibraryClient(int port) : client_("127.0.0.1", port) {
    client_.set_keep_alive(true);
    client_.set_tcp_nodelay(true);  // as the product's own client dials
  }
  // The answer's status, or 0 when none came.
  int Post(const std::string& body) {
    httplib::Result res = client_.Post("/v1/action", body, "application/json");
    return res ? res->status : 0;
  }

 private:
  httplib::Client client_;
};

// A kept-alive connection of raw socket calls: the request is written whole,
// then the answer read to the end of its Content-Length.
class RawClient {
 public:
  explicit RawClient(int port) {
    base::Result<base::http::Socket> s =
        base::http::DialAddress("127.0.0.1", std::to_string(port), std::nullopt);
    Check(s.has_value(), "dial");
    socket_ = std::move(*s);
  }
  int Post(const std::string& body) {
    out_ =
        "POST /v1/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    out_ += body;
    std::string_view rest = out_;
    int err = 0;
    while (!rest.empty()) {
      const long n = base::sys::Send(socket_.fd(), rest.data(), rest.size(), err);
      if (n > 0) {
        rest.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && !base::sys::WouldBlock(err)) {
        return 0;
      } else if (base::sys::WaitReady(socket_.fd(), true, -1, err) < 0) {
        return 0;
      }
    }
    in_.clear();
    size_t head = std::string::npos, want = 0;
    for (;;) {
      if (head == std::string::npos && (head = in_.find("\r\n\r\n")) != std::string::npos) {
        head += 4;
        const size_t at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > head) return 0;
        want = head + std::stoul(in_.substr(at + 16));
      }
      if (head != std::string::npos && in_.size() >= want) break;
      if (base::sys::WaitReady(socket_.fd(), false, -1, err) < 0) return 0;
      char buf[4096];
      const long n = base::sys::Receive(socket_.fd(), buf, sizeof buf, err);
      if (n == 0 || (n < 0 && !base::sys::WouldBlock(err))) return 0;
      if (n > 0) in_.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    return in_.size() > 12 ? std::atoi(in_.c_str() + 9) : 0;
  }

 private:
  base::http::Socket socket_;
  std::string out_, in_;
};

template <typename Client>
void BM_DecisionBesideDirect(benchmark::State& state) {
  Served& s = Shared(state.range(0) == 1);
  Client client(s.server->port());
  gateway::ActionRequest req{.tenant_id = "t1",
                             .actor_id = "a1",
                             .capability = "echo",
                             .tier = types::RiskTier::kR2,
                             .action = "invoke",
                             .amount_usd = 1};
  if (state.thread_index() == 0) {
    // The clients send only inside the timed loop, which every thread
    // enters together, so the count starts clean.
    std::lock_guard<std::mutex> lock(s.mu);
    s.peers.clear();
  }
  std::vector<Clock::duration> http_times, direct_times;
  http_times.reserve(state.max_iterations);
  direct_times.reserve(state.max_iterations);
  for (auto _ : state) {
    // Distinct payloads give distinct intents, so neither path meets a duplicate.
    const int64_t i = s.next.fetch_add(1);
    req.payload.bytes = "{\"http\":" + std::to_string(i) + "}";
    base::Result<std::string> body = gateway::MarshalActionRequest(req);
    req.payload.bytes = "{\"direct\":" + std::to_string(i) + "}";
    auto t0 = Clock::now();
    const int status = client.Post(*body);
    auto t1 = Clock::now();
    gateway::ActionAnswer a = s.gw->Handle(nullptr, req);
    auto t2 = Clock::now();
    if (status != 200) {
      state.SkipWithError("an HTTP decision was not allowed");
      break;
    }
    if (!a.resp.allowed) {
      state.SkipWithError(a.resp.reason.c_str());
      break;
    }
    http_times.push_back(t1 - t0);
    direct_times.push_back(t2 - t1);
  }
  const double http_p50 = QuantileMicros(http_times, 0.5);
  const double http_p99 = QuantileMicros(http_times, 0.99);
  const double direct_p50 = QuantileMicros(direct_times, 0.5);
  const double direct_p99 = QuantileMicros(direct_times, 0.99);
  size_t connections = 0;
  {
    // Every client has left the timed loop by now.
    std::lock_guard<std::mutex> lock(s.mu);
    connections = s.peers.size();
  }
  using benchmark::Counter;
  state.counters["http_p50_us"] = Counter(http_p50, Counter::kAvgThreads);
  state.counters["http_p99_us"] = Counter(http_p99, Counter::kAvgThreads);
  state.counters["direct_p50_us"] = Counter(direct_p50, Counter::kAvgThreads);
  state.counters["direct_p99_us"] = Counter(direct_p99, Counter::kAvgThreads);
  state.counters["ratio_p50"] =
      Counter(direct_p50 > 0 ? http_p50 / direct_p50 : 0, Counter::kAvgThreads);
  state.counters["ratio_p99"] =
      Counter(direct_p99 > 0 ? http_p99 / direct_p99 : 0, Counter::kAvgThreads);
  state.counters["connections"] = Counter(static_cast<double>(connections), Counter::kAvgThreads);
}
void BM_DecisionHttpBesideDirect(benchmark::State& state) {
  BM_DecisionBesideDirect<LibraryClient>(state);
}
BENCHMARK(BM_DecisionHttpBesideDirect)
    ->ArgName("file_journal")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Iterations(400)
    ->Threads(1)
    ->Threads(8);

void BM_DecisionRawHttpBesideDirect(benchmark::State& state) {
  BM_DecisionBesideDirect<RawClient>(state);
}
BENCHMARK(BM_DecisionRawHttpBesideDirect)
    ->ArgName("file_journal")
    ->Arg(0)
    ->UseRealTime()
    ->Iterations(400)
    ->Threads(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Servers stop before their gateways and journals go; the file journal's
  // folder is removed last.
  memory_served.reset();
  std::string dir;
  if (file_served != nullptr) dir = file_served->dir;
  file_served.reset();
  if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  return 0;
}
