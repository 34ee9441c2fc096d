// A bootstrap import of 10,000 new people from a CSV export, run as the
// `identity import` command, beside the journal's raw Record+Seal of as many
// governance records of the same shape in the same run. The counter
// "x_raw" is the import's records per second over the raw rate (limit: at
// least 0.8), printed again beside its limit once the run is over: planning,
// staging and the register write ride on the sealing.
//
// Then the rerun of that import after its register was lost (every change
// sealed, none stored), beside the first import in the same run: the rerun
// takes each sealed change for its own and seals nothing, so it is no slower
// than the import that sealed them (limit: "x_first" at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figures.h"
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
// The most the rerun may take, as a multiple of the first import's time.
constexpr double kRerunLimit = 1.0;
// The last rerun's time over the first import's; below zero when none was.
double measured_x_first = -1;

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

// Runs the bootstrap import of people.csv in `dir` into its register and
// journal; false when the command fails, its stderr printed.
bool Import(const std::string& dir) {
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
  if (tevuctl::identity::CmdIdentity(args, io) == 0) return true;
  std::fprintf(stderr, "identity_import_bench: %s", err.str().c_str());
  return false;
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
    if (!Import(dir)) state.SkipWithError("identity import failed");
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

void BM_RerunAfterRegisterLost(benchmark::State& state) {
  const std::string csv = Directory();
  std::chrono::steady_clock::duration first_time{}, rerun_time{};
  for (auto _ : state) {
    std::string dir = *base::fs::MkdirTemp("", "identity-bench-*");
    (void)base::fs::WriteFile(base::fs::Join(dir, "people.csv"), csv, 0600);
    auto a = std::chrono::steady_clock::now();
    if (!Import(dir)) state.SkipWithError("identity import failed");
    auto b = std::chrono::steady_clock::now();
    // The register is lost: every change is sealed and none is stored.
    (void)base::fs::Remove(base::fs::Join(dir, "identity.json"));
    auto c = std::chrono::steady_clock::now();
    if (!Import(dir)) state.SkipWithError("identity import rerun failed");
    auto d = std::chrono::steady_clock::now();
    first_time += b - a;
    rerun_time += d - c;
    (void)base::fs::RemoveAll(dir);
  }
  state.counters["first_s"] = Seconds(first_time);
  state.counters["rerun_s"] = Seconds(rerun_time);
  state.counters["x_first"] = Seconds(rerun_time) / Seconds(first_time);
  measured_x_first = Seconds(rerun_time) / Seconds(first_time);
}
BENCHMARK(BM_RerunAfterRegisterLost)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::FILE* figures = bench::FiguresStream(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (measured_x_raw >= 0) {
    std::fprintf(
        figures,
        "\nidentity import over the raw Record+Seal (limit: at least %.1fx):\n  %.2fx %s\n", kLimit,
        measured_x_raw, measured_x_raw >= kLimit ? "(within the limit)" : "(BELOW the limit)");
  }
  if (measured_x_first >= 0) {
    bench::PrintAtMost(figures,
                       "rerun of the import after its register was lost, over the first import",
                       measured_x_first, kRerunLimit);
  }
  return 0;
}
