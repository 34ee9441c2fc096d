// Reading a ~30 MiB OpenAPI document and a 50,000-record AWS export into
// candidates, each beside parsing the same bytes as plain JSON (a whole
// json::Value tree) in the same run. The ratios printed at the end are what
// to watch: reading candidates should cost no more than 3x the raw parse.
// Reported, never asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/catalogimport/candidate.h"

namespace {

// An OpenAPI 3.0 document of about `target` bytes: many paths, each with a
// GET and a POST carrying the usual prose the reader skips.
const std::string& LargeDocument() {
  static const std::string doc = [] {
    const size_t target = size_t{30} << 20;
    std::string d = R"({"openapi": "3.0.3", "servers": [{"url": "https://api.example.com/v1"}], )"
                    R"("paths": {)";
    for (size_t i = 0; d.size() < target; ++i) {
      if (i > 0) d += ",";
      std::string n = std::to_string(i);
      d += "\"/things/" + n + "/{id}\": {\"get\": {\"operationId\": \"getThing" + n +
           "\", \"summary\": \"Read thing " + n + "\", \"description\": \"" +
           std::string(400, 'x') +
           "\", \"parameters\": [{\"name\": \"id\", \"in\": \"path\", \"required\": true}], "
           "\"responses\": {\"200\": {\"description\": \"ok\"}}}, \"post\": {\"operationId\": "
           "\"makeThing" +
           n +
           "\", \"x-tevu-data-class\": \"internal\", \"requestBody\": "
           "{\"content\": {\"application/json\": {\"schema\": {\"type\": \"object\"}}}}}}";
    }
    d += "}}";
    return d;
  }();
  return doc;
}

void BM_ParseOpenAPI(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  for (auto _ : state) {
    auto cands = tevu::catalogimport::Parse("openapi", doc);
    if (!cands) state.SkipWithError(cands.error().Message().c_str());
    benchmark::DoNotOptimize(cands);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseOpenAPI)->Unit(benchmark::kMillisecond);

void BM_RawJSON(benchmark::State& state) {
  const std::string& doc = LargeDocument();
  for (auto _ : state) {
    auto v = tevu::base::json::ParseOne(doc);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RawJSON)->Unit(benchmark::kMillisecond);

// An AWS resource listing of 50,000 tagged records.
const std::string& LargeAWSExport() {
  static const std::string doc = [] {
    std::string d = R"({"ResourceTagMappingList": [)";
    for (int i = 0; i < 50000; ++i) {
      if (i > 0) d += ",";
      std::string n = std::to_string(i);
      d += R"({"ResourceARN": "arn:aws:s3:::bucket-)" + n +
           R"(", "Tags": [{"Key": "team", "Value": "payroll"}, {"Key": "tevu-data-class", )"
           R"("Value": "internal"}, {"Key": "tevu-endpoint", "Value": "https://bucket-)" +
           n + R"(.s3.amazonaws.com"}]})";
    }
    d += "]}";
    return d;
  }();
  return doc;
}

void BM_ParseAWS(benchmark::State& state) {
  const std::string& doc = LargeAWSExport();
  for (auto _ : state) {
    auto cands = tevu::catalogimport::Parse("aws", doc);
    if (!cands) state.SkipWithError(cands.error().Message().c_str());
    benchmark::DoNotOptimize(cands);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseAWS)->Unit(benchmark::kMillisecond);

void BM_RawJSONAWS(benchmark::State& state) {
  const std::string& doc = LargeAWSExport();
  for (auto _ : state) {
    auto v = tevu::base::json::ParseOne(doc);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RawJSONAWS)->Unit(benchmark::kMillisecond);

// The console output plus, at the end, each reader's time as a multiple of
// the raw parse of the same bytes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\ntime as a multiple of the raw JSON parse of the same bytes (limit: 3x):\n");
    Ratio("OpenAPI, " + std::to_string(LargeDocument().size() >> 20) + " MiB", "BM_ParseOpenAPI",
          "BM_RawJSON");
    Ratio("AWS export, 50000 records", "BM_ParseAWS", "BM_RawJSONAWS");
  }

 private:
  void Ratio(const std::string& label, const std::string& reader, const std::string& raw) {
    const auto r = times_.find(reader);
    const auto p = times_.find(raw);
    if (r == times_.end() || p == times_.end() || p->second <= 0) return;
    const double x = r->second / p->second;
    std::printf("  %-28s %5.2fx %s\n", label.c_str(), x, x <= 3 ? "(within 3x)" : "(OVER 3x)");
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
