// A bootstrap import of 10,000 new people from a CSV export, run as the
// `identity import` command, beside the journal's raw Record+Seal of as many
// governance records of the same shape in the same run. The counter
// "x_raw" is the import's records per second over the raw rate (limit: at
// least 0.8), printed again beside its limit once the run is over: planning,
// staging and the register write ride on the sealing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/identity/identity.h"

namespace {

using namespace tevu;

constexpr int kPeople = 10000;
// The least "x_raw" the import may reach.
constexpr double kLimit = 0.8;
// The last "x_raw" measured; below zero when none was.
double measured_x_raw = -1;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Directory() {
  std::string csv = "subject,email,name,groups\n";
  for (int i = 0; i < kPeople; ++i) {
    const std::string id = "person-" + std::to_string(100000 + i);
    csv += id + "," + id + "@example.com,Person " + std::to_string(i) + ",ops|tevu-approvers\n";
  }
  return csv;
}

// A governance record as the import seals one.
journal::AuditRecord Governance(int i, base::Time at) {
  const std::string id = "person-" + std::to_string(100000 + i);
  journal::AuditRecord r;
  r.intent.intent_id = "operator/registration-create/" + id + "/" + std::to_string(at.UnixNano());
  r.intent.tenant_id = "t1";
  r.intent.actor_id = "root";
  r.intent.kind = "governance";
  r.intent.capability = "identity/registration";
  r.intent.action = "create";
  r.intent.correlation_id = "tevuctl-identity-import-1";
  r.intent.requested_at = at;
  r.decision.allowed = true;
  r.decision.matched_rule_id = "identity/role-gate/admin";
  r.decision.reason =
      "role=admin; subject=none; actor=root; correlation=tevuctl-identity-import-1;"
      " operation=identity/registration; verb=create; target=" +
      id + "; outcome=permitted; note=create actor " + id +
      " roles=approver groups=ops,tevu-approvers; bootstrap import into an empty "
      "register";
  r.policy_bundle_id = "pb_0123456789abcdef";
  return r;
}

void BM_ImportBootstrap(benchmark::State& state) {
  const std::string csv = Directory();
  std::chrono::steady_clock::duration import_time{}, raw_time{};
  int64_t records = 0;
  for (auto _ : state) {
    std::string dir = *base::fs::MkdirTemp("", "identity-bench-*");
    (void)base::fs::WriteFile(base::fs::Join(dir, "people.csv"), csv, 0600);

    auto a = std::chrono::steady_clock::now();
    {
      auto st = journal::NewFileStore(base::fs::Join(dir, "raw"), fsutil::RealFileSystem());
      if (!st) state.SkipWithError("raw journal");
      const base::Time at = base::Time::Unix(1767225600, 0);
      for (int i = 0; i < kPeople; ++i) {
        journal::AuditRecord r = Governance(i, at);
        const std::string id = r.intent.intent_id.str();
        if (!(*st)->Record(std::move(r))) state.SkipWithError("record failed");
        benchmark::DoNotOptimize((*st)->Seal(id));
      }
      (void)(*st)->Close();
    }
    auto b = std::chrono::steady_clock::now();
    std::istringstream in;
    std::ostringstream out, err;
    tevuctl::Io io{
        in, out, err, tevuctl::Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
    const std::vector<std::string> args = {"import",
                                           "--identity",
                                           base::fs::Join(dir, "identity.json"),
                                           "--tenant",
                                           "t1",
                                           "--operator",
                                           "root",
                                           "--csv",
                                           base::fs::Join(dir, "people.csv"),
                                           "--journal",
                                           base::fs::Join(dir, "journal"),
                                           "--map",
                                           "ops=approver",
                                           "--map",
                                           "tevu-approvers=approver"};
    if (tevuctl::identity::CmdIdentity(args, io) != 0) state.SkipWithError(err.str().c_str());
    auto c = std::chrono::steady_clock::now();
    raw_time += b - a;
    import_time += c - b;
    records += kPeople;
    (void)base::fs::RemoveAll(dir);
  }
  const double import_rate = records / Seconds(import_time);
  const double raw_rate = records / Seconds(raw_time);
  state.counters["import_records_per_s"] = import_rate;
  state.counters["raw_records_per_s"] = raw_rate;
  state.counters["x_raw"] = import_rate / raw_rate;
  measured_x_raw = import_rate / raw_rate;
}
BENCHMARK(BM_ImportBootstrap)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (measured_x_raw >= 0) {
    std::printf("\nidentity import over the raw Record+Seal (limit: at least %.1fx):\n  %.2fx %s\n",
                kLimit, measured_x_raw,
                measured_x_raw >= kLimit ? "(within the limit)" : "(BELOW the limit)");
  }
  return 0;
}
