// Allowed workless decisions through Gateway::Handle on a file journal,
// beside the raw Record+Seal of that same journal, measured in the same run
// on 1 and 8 threads. Each thread alternates one decision and one raw
// Record+Seal; the counter "ratio_to_raw" is raw time / decision time
// (target: at least 0.7), "decisions_per_s" and "raw_per_s" the rates summed
// over the threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/capability/registry.h"
#include "internal/credentials/broker.h"
#include "internal/credentials/hmac_key_store.h"
#include "internal/directory/mem_registry.h"
#include "internal/gateway/decide.h"
#include "internal/gateway/gateway.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"

namespace {

using namespace tevu;

// Fractional seconds, so 250 ms gives 0.25 where a cast to whole seconds would give 0.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Setup calls such as Register and BindScopes sit inside this function's argument, so they run in
// every build; an assert would drop them under NDEBUG. A failed step ends the process before any
// figure is printed.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "gateway_bench: %s\n", what.c_str());
    std::abort();
  }
}

// One gateway over one file journal, shared by every thread of every run.
struct Bench {
  Bench() {
    dir = *base::fs::MkdirTemp("", "gateway-bench-*");
    auto st = journal::NewFileStore(dir, fsutil::RealFileSystem());
    Check(st.has_value(), "open journal");
    // Shared ownership lets the gateway and the raw path write to the very same store, which is
    // what makes their times comparable.
    journal = std::shared_ptr<journal::JournalStore>(std::move(*st));

    auto dir_reg = std::shared_ptr<directory::MemRegistry>(directory::NewMemRegistry().release());
    types::ActorRef person{.actor_id = "p1", .tenant_id = "t1"};
    person.kind = types::ActorKind::kHuman;
    Check(dir_reg->UpsertActor(person, {}).has_value(), "person");
    types::ActorRef agent{.actor_id = "a1", .tenant_id = "t1"};
    agent.kind = types::ActorKind::kAgent;
    agent.sponsor = "p1";
    types::Scope scope;
    scope.capability = "echo";
    scope.max_tier = types::RiskTier::kR2;
    // Each timed request asks for 1 at tier kR2, within this cap of 100 and equal to the tier
    // limit above.
    scope.spend_cap_usd = 100;
    const std::vector<types::Scope> scopes{scope};
    Check(dir_reg->UpsertActor(agent, scopes).has_value(), "agent");

    auto caps = std::shared_ptr<capability::MemRegistry>(capability::NewMemRegistry().release());
    types::Capability c;
    c.capability_id = "echo";
    c.version = "1.0.0";
    c.risk_tier = types::RiskTier::kR2;
    c.actions = {types::Action::kInvoke};
    c.owner = "ops@example.com";
    c.endpoint = "https://rail.example.com/v1/echo";
    c.method = "POST";
    c.egress_allowlist = {"rail.example.com"};
    Check(caps->Register(c).has_value(), "capability");
    Check(caps->BindScopes("t1", "a1", scopes).has_value(), "scopes");

    keys = credentials::NewHMACKeyStore();
    Check(keys->Generate("default").has_value(), "key");
    // Raw() repeats this rule id in its decision reason; keep the two in step.
    policy::Rule rule{.rule_id = "allow-all", .capability = "*", .allow = true};
    gateway::Deps deps;
    deps.journal = journal;
    deps.policy = std::make_shared<const policy::Bundle>(*policy::Compile({rule}));
    deps.directory = dir_reg;
    deps.credentials = credentials::NewMemBroker(keys.get());
    deps.capabilities = caps;
    deps.allow_unauthenticated = true;
    // The timed requests carry no work id.
    deps.allow_workless = true;
    auto g = gateway::New(std::move(deps));
    Check(g.has_value(), "gateway");
    gw = *g;
  }

  // A sealable record of its own id, as the gateway writes one.
  journal::AuditRecord Raw(const std::string& id) const {
    journal::AuditRecord r;
    r.intent.intent_id = id;
    r.intent.tenant_id = "t1";
    r.intent.actor_id = "a1";
    r.intent.kind = "action";
    r.intent.capability = "echo";
    r.intent.amount_usd = 1;
    r.intent.requested_at = base::Time::Unix(1767225600, 0);
    r.decision.allowed = true;
    r.decision.reason = "allowed by rule allow-all";
    r.policy_bundle_id = "pb_0123456789abcdef";
    // Mirrors the tenant, actor, capability and amount set on the intent above, so the replay data
    // bound to the record describes the same request.
    policy::Request req{"t1", "a1", "", "echo", types::RiskTier::kR2, 1, {}};
    (void)journal::BindReplay(r, "b1f0", req);
    return r;
  }

  std::string dir;
  std::shared_ptr<journal::JournalStore> journal;
  // The broker is built on a bare pointer to this store, so it has to outlive gw; declared
  // earlier, it would also be destroyed later.
  std::unique_ptr<credentials::HMACKeyStore> keys;
  std::shared_ptr<gateway::Gateway> gw;
  // Runs on over all threads and both runs, because they share one journal; restarting it would
  // repeat payloads and raw ids.
  std::atomic<int64_t> next{0};
};

// Static initialisation makes threads that arrive together wait for one Bench. The exit handler
// captures nothing, as atexit takes a plain function pointer, and so finds the directory by
// calling Shared() again, when b is already set.
Bench& Shared() {
  static Bench* b = new Bench();  // lives for the process; its directory is removed at exit
  static const int cleanup = std::atexit([] { (void)base::fs::RemoveAll(Shared().dir); });
  (void)cleanup;
  return *b;
}

void BM_HandleAllowed(benchmark::State& state) {
  // Fetched ahead of the loop, so building the gateway counts in neither time.
  Bench& b = Shared();
  gateway::ActionRequest req;
  req.tenant_id = "t1";
  req.actor_id = "a1";
  req.capability = "echo";
  req.tier = types::RiskTier::kR2;
  req.action = "invoke";
  req.amount_usd = 1;
  std::chrono::steady_clock::duration decide_time{}, raw_time{};
  int64_t n = 0;
  for (auto _ : state) {
    const int64_t i = b.next.fetch_add(1);
    req.payload.bytes = "{\"n\":" + std::to_string(i) + "}";  // a new intent every time
    auto t0 = std::chrono::steady_clock::now();
    gateway::ActionAnswer a = b.gw->Handle(nullptr, req);
    auto t1 = std::chrono::steady_clock::now();
    if (!a.resp.allowed) state.SkipWithError(a.resp.reason.c_str());
    // The raw interval has begun at t1, so it covers building the id and the record as well as
    // Record and Seal.
    const std::string id = "int_raw" + std::to_string(i);
    if (!b.journal->Record(b.Raw(id))) state.SkipWithError("raw record failed");
    benchmark::DoNotOptimize(b.journal->Seal(id));
    auto t2 = std::chrono::steady_clock::now();
    decide_time += t1 - t0;
    raw_time += t2 - t1;
    ++n;
  }
  // Plain counters are summed over the threads: 200 decisions in 0.5 s is 400 per second on one
  // thread, and eight such threads show 3200.
  state.counters["decisions_per_s"] = n / Seconds(decide_time);
  state.counters["raw_per_s"] = n / Seconds(raw_time);
  // A ratio must be averaged instead: 0.4 s raw over 0.5 s deciding is 0.8, which eight threads
  // would otherwise sum to 6.4.
  state.counters["ratio_to_raw"] =
      benchmark::Counter(Seconds(raw_time) / Seconds(decide_time), benchmark::Counter::kAvgThreads);
}
// The iteration count is per thread, so the second run makes 1600 decisions and as many raw
// records.
BENCHMARK(BM_HandleAllowed)->UseRealTime()->Iterations(200)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
