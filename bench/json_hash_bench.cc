// Canonical encoding, object hashing and parsing of a typical 1 KiB record,
// each set beside raw SHA-256 of the same bytes measured in the same run.
// The ratios printed at the end are what to watch: parsing plus canonical
// hashing should cost no more than ten times the raw digest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/hash/canonical.h"

namespace {

namespace json = tevu::base::json;
namespace hash = tevu::hash;
using tevu::base::List;
using tevu::base::Map;
using tevu::base::Time;

// Times raw SHA-256, parsing, encoding, canonical encoding, object hashing and parse-plus-hash
// over one fixed grant, so that the costs can be compared as ratios. The grant and its encoded
// JSON are each built once and shared by the benchmarks, which either take the object itself or
// its bytes. Each benchmark reports throughput against the length of that one encoding. After the
// run the reporter divides the collected times by the raw SHA-256 time, so the table needs that
// benchmark to have run in the same process.
struct Scope {
  std::string resource;
  List<std::string> actions;
  int64_t limit = 0;
};

// The pointer parameter is unnamed and never read: its type alone selects the overload. The codec
// is a function-local static, so it is built on the first call and the returned reference stays
// valid for later ones.
const json::RecordCodec<Scope>& JsonCodec(const Scope*) {
  static const json::RecordCodec<Scope> codec("bench.Scope", {
                                                                 {"resource", &Scope::resource},
                                                                 {"actions", &Scope::actions},
                                                                 {"limit", &Scope::limit},
                                                             });
  return codec;
}

struct Grant {
  std::string id;
  std::string tenant;
  std::string actor;
  std::string capability;
  List<Scope> scopes;
  Map<std::string, std::string> labels;
  int64_t spend_cap_cents = 0;
  double risk = 0;
  bool dual_control = false;
  Time issued_at;
  Time expires_at;
  std::string reason;
  std::string approved_by;
  std::string signature;
};

// Signature is the one member registered with kOmitEmpty. The fixture fills it with 172
// characters, so the benchmarks do not exercise its empty case.
const json::RecordCodec<Grant>& JsonCodec(const Grant*) {
  static const json::RecordCodec<Grant> codec(
      "bench.Grant", {
                         {"ID", &Grant::id},
                         {"Tenant", &Grant::tenant},
                         {"Actor", &Grant::actor},
                         {"Capability", &Grant::capability},
                         {"Scopes", &Grant::scopes},
                         {"Labels", &Grant::labels},
                         {"SpendCapCents", &Grant::spend_cap_cents},
                         {"Risk", &Grant::risk},
                         {"DualControl", &Grant::dual_control},
                         {"IssuedAt", &Grant::issued_at},
                         {"ExpiresAt", &Grant::expires_at},
                         {"Reason", &Grant::reason},
                         {"ApprovedBy", &Grant::approved_by},
                         {"Signature", &Grant::signature, json::kOmitEmpty},
                     });
  return codec;
}

// Every value is a literal or derived from the loop index, so each run measures the same content.
// Editing any field can change the record's size, and with it the ratios between fixed and
// per-byte costs.
Grant TypicalGrant() {
  Grant g;
  g.id = "gr_01HZX3K9V7Q4M2T8N6P5R3W1Y0";
  g.tenant = "acme-corp";
  g.actor = "agent:invoice-reconciler@acme-corp";
  g.capability = "cap.erp.payments.create@v3";
  // Four nested objects with a list in each: k = 0 gives "eu-0" with limit 250000, and k = 3 gives
  // "eu-3" with limit 250003.
  for (int k = 0; k < 4; ++k) {
    Scope s;
    s.resource = "erp://acme-corp/ledgers/eu-" + std::to_string(k) + "/payables";
    s.actions = {"read", "create", "approve"};
    s.limit = 250000 + k;
    g.scopes.push_back(s);
  }
  g.labels = {{"cost-centre", "finance-ops"},
              {"env", "production"},
              {"owner", "j.doe"},
              {"ticket", "FIN-4821"}};
  g.spend_cap_cents = 1250000;
  g.risk = 0.35;
  g.dual_control = true;
  // One time carries nine fractional digits and the other falls on a whole second, so both shapes
  // of timestamp are in the record.
  g.issued_at = *tevu::base::Parse(tevu::base::kRFC3339, "2026-03-01T09:30:00.123456789Z");
  g.expires_at = *tevu::base::Parse(tevu::base::kRFC3339, "2026-03-31T23:59:59Z");
  // The angle brackets and the ampersand are characters that some JSON encoders escape, so this
  // text is more than plain filler.
  g.reason = "Quarter-end reconciliation of supplier invoices <EU region> & matching payments";
  g.approved_by = "person:finance-controller@acme-corp, person:cfo@acme-corp";
  g.signature = std::string(172, 'Q');
  return g;
}

const Grant& Record() {
  static const Grant g = TypicalGrant();
  return g;
}

// Encoded on first use and kept, so the benchmarks that bind it before their loop leave this
// encoding out of their timing.
const std::string& RecordJson() {
  static const std::string s = *json::Encode(Record());
  return s;
}

void BM_RawSha256(benchmark::State& state) {
  const std::string& bytes = RecordJson();
  for (auto _ : state) benchmark::DoNotOptimize(tevu::base::crypto::Sha256(bytes));
  // The library divides this total by the elapsed time: 1,000 iterations over 1,000 bytes would
  // count as 1,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// Registration uses the function's name, and Finalize looks up "BM_RawSha256" and
// "BM_ParseAndHash" as strings, so renaming either function means changing the lookup too.
BENCHMARK(BM_RawSha256);

void BM_Parse(benchmark::State& state) {
  const std::string& bytes = RecordJson();
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseOne(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Parse);

void BM_Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Encode(Record()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordJson().size()));
}
BENCHMARK(BM_Encode);

void BM_CanonicalJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash::CanonicalJSON(Record()));
  // The size counted is that of the plain encoding, not of the canonical output, which gives all
  // the benchmarks the same denominator.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordJson().size()));
}
BENCHMARK(BM_CanonicalJSON);

void BM_HashObject(benchmark::State& state) {
  // Hashes the typed grant directly, whereas BM_ParseAndHash hashes a parsed json::Value.
  for (auto _ : state) benchmark::DoNotOptimize(hash::HashObject(Record()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RecordJson().size()));
}
BENCHMARK(BM_HashObject);

// What re-verification does per stored line: read it, then hash its value.
void BM_ParseAndHash(benchmark::State& state) {
  const std::string& bytes = RecordJson();
  for (auto _ : state) {
    // The parsed value lives for one iteration, so building and destroying it are both part of the
    // measured time.
    tevu::base::Result<json::Value> v = json::ParseOne(bytes);
    benchmark::DoNotOptimize(hash::HashObject(*v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseAndHash);

// The display reporter's output plus, at the end, each benchmark's time per record as
// a multiple of the raw SHA-256 time.
class RatioReporter : public tevu::bench::TimesReporter {
 public:
  // The stream is borrowed: the reporter writes to it but never closes it, so it must stay open
  // until Finalize has run.
  explicit RatioReporter(std::FILE* figures) : figures_(figures) {}
  // The base class finishes first, so its own closing work comes before the ratio table.
  void Finalize() override {
    TimesReporter::Finalize();
    const auto raw = times().find("BM_RawSha256");
    // A benchmark filter can leave the raw digest out of the run. Without a positive time for it
    // there is nothing to divide by, so the table is skipped.
    if (raw == times().end() || raw->second <= 0) return;
    std::fprintf(figures_,
                 "\nrecord of %zu bytes; time as a multiple of raw SHA-256 of the same bytes:\n",
                 RecordJson().size());
    // With a raw time of 500 and a time of 4,000 in the same unit, the line shows 8.00x. The raw
    // digest is listed as well, at 1.00x.
    for (const auto& [name, t] : times()) {
      std::fprintf(figures_, "  %-20s %6.2fx\n", name.c_str(), t / raw->second);
    }
    const auto target = times().find("BM_ParseAndHash");
    if (target != times().end()) {
      std::fprintf(figures_, "parse + canonical hash: %.2fx (target: at most 10x)\n",
                   target->second / raw->second);
    }
  }

 private:
  std::FILE* figures_;
};

}  // namespace

int main(int argc, char** argv) {
  // Called before Initialize, which removes the flags it recognises from argv, so the stream is
  // chosen from the complete command line.
  std::FILE* figures = tevu::bench::FiguresStream(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(figures);
  // Passing a reporter replaces the library's default display reporter. The library calls its
  // Finalize once the benchmarks are done, which prints the ratios.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
