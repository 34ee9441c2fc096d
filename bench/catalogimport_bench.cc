// Reading a ~30 MiB OpenAPI document and a 50,000-record AWS export into
// candidates, each beside parsing the same bytes as plain JSON in the same run
// (aim: within 5x). Reported, never asserted.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
