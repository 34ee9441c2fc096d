// Reading a ~30 MiB OpenAPI document and a 50,000-record AWS export into
// candidates, each beside parsing the same bytes as plain JSON in the same
// run. The peer of the limit is base/json's ParseOne: a full parse of every
// byte into a json::Value tree (strings decoded, numbers kept as text), the
// reader the product itself must use. Where the build has simdjson, its DOM
// parse of the same bytes is printed beside it for scale, without a limit.
// The ratios printed at the end are what to watch: reading candidates should
// cost no more than 3x the raw parse.
//
// Memory: a ~3 MB description of 500 operations of a few kilobytes each (the
// shape of published descriptions) taken through the whole import pipeline
// (read, deduplicate, resolve, compare, the indented JSON report), measured
// as the peak of live heap bytes; the limit is 3x the document's size, the
// peer a plain JSON tree of the same bytes. Reported, never asserted.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#if defined(TEVU_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

#include "bench/figures.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/catalogimport/candidate.h"
#include "internal/catalogimport/compare.h"

// Live heap bytes and their peak, counted by the allocation functions below
// while a peak is measured (glibc only: the size of a block comes from
// malloc_usable_size). The timed runs are not counted, so that the counting
// weighs on neither side of a ratio.
namespace heap {
std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void Add(void* p) {
#if defined(__GLIBC__)
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
#else
  (void)p;
#endif
}

void Remove(void* p) {
#if defined(__GLIBC__)
  if (!counting.load(std::memory_order_relaxed)) return;
  if (p != nullptr) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
#else
  (void)p;
#endif
}

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Add(p);
  return p;
}

void Free(void* p) {
  Remove(p);
  std::free(p);
}
}  // namespace heap

void* operator new(size_t n) { return heap::Allocate(n); }
void* operator new[](size_t n) { return heap::Allocate(n); }
void operator delete(void* p) noexcept { heap::Free(p); }
void operator delete[](void* p) noexcept { heap::Free(p); }
void operator delete(void* p, size_t) noexcept { heap::Free(p); }
void operator delete[](void* p, size_t) noexcept { heap::Free(p); }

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

#if defined(TEVU_BENCH_SIMDJSON)
// simdjson's DOM parse of the same bytes, for scale: its parser keeps its
// buffers from one parse to the next, as it is meant to be used.
void SimdjsonDOM(benchmark::State& state, const std::string& doc) {
  const simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_SimdjsonDOM(benchmark::State& state) { SimdjsonDOM(state, LargeDocument()); }
void BM_SimdjsonDOMAWS(benchmark::State& state) { SimdjsonDOM(state, LargeAWSExport()); }
BENCHMARK(BM_SimdjsonDOM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDOMAWS)->Unit(benchmark::kMillisecond);
#endif

// A description of `operations` operations, each with about `bulk` bytes of
// prose, parameters and a response schema that the reader passes over.
std::string ManyOperationsDocument(size_t operations, size_t bulk) {
  std::string d = R"({"openapi": "3.0.3", "info": {"title": "Many", "version": "1"},)"
                  R"( "servers": [{"url": "https://api.example.com/v2"}], "paths": {)";
  const std::string prose(bulk / 2, 'p');
  std::string schema = R"({"type": "object", "properties": {)";
  for (size_t k = 0; schema.size() < bulk / 2; ++k) {
    if (k > 0) schema += ", ";
    schema += "\"field_" + std::to_string(k) +
              R"(": {"type": "string", "description": "one field of the answer"})";
  }
  schema += "}}";
  for (size_t i = 0; i < operations; ++i) {
    if (i > 0) d += ", ";
    const std::string n = std::to_string(i);
    d += "\"/incidents/" + n + "/{id}\": {\"" + (i % 2 == 0 ? "get" : "post") +
         "\": {\"operationId\": \"incident" + n + "\", \"summary\": \"Incident operation " + n +
         "\", \"description\": \"" + prose +
         R"(", "parameters": [{"name": "id", "in": "path", "required": true,)"
         R"( "schema": {"type": "string"}}], "responses": {"200": {"description": "ok",)"
         R"( "content": {"application/json": {"schema": )" +
         schema + "}}}}}}";
  }
  return d + "}}";
}

struct Peak {
  size_t doc = 0;
  int64_t pipeline = 0;  // the import pipeline, the document's own bytes included
  int64_t tree = 0;      // the document and its plain JSON tree
};

// The peak of live heap bytes while `run` runs, above what was live before.
// Only blocks taken while it runs are counted (a block taken before and
// freed while it runs would lower the count: the runs measured free none).
template <typename F>
int64_t PeakOf(F run) {
  const int64_t before = heap::live.load();
  heap::peak.store(before);
  heap::counting.store(true);
  run();
  heap::counting.store(false);
  return heap::peak.load() - before;
}

Peak MeasurePeaks() {
  Peak p;
  const std::string source = ManyOperationsDocument(500, 6000);
  p.doc = source.size();
  p.pipeline = PeakOf([&] {
    // As the import command runs: the bytes are read, parsed, let go, and
    // the candidates carried through to the printed report.
    std::string data = source;
    auto cands = tevu::catalogimport::Parse("openapi", data);
    std::string().swap(data);  // assigning an empty text would keep the buffer
    if (!cands) return;
    auto [kept, dups] = tevu::catalogimport::Deduplicate(*std::move(cands));
    std::vector<tevu::catalogimport::Candidate> resolved;
    resolved.reserve(kept.size());
    for (tevu::catalogimport::Candidate& c : kept) {
      resolved.push_back(std::move(c).Resolve({.owner = "alice", .data_class = "internal"}).first);
    }
    kept = {};
    std::vector<tevu::catalogimport::Comparison> report =
        tevu::catalogimport::Compare(std::move(resolved), {});
    auto encoded = tevu::base::json::Encode(report, {.indent = "  "});
    benchmark::DoNotOptimize(encoded);
  });
  p.tree = PeakOf([&] {
    std::string data = source;
    auto v = tevu::base::json::ParseOne(data);
    benchmark::DoNotOptimize(v);
  });
  return p;
}

// The display reporter's output plus, at the end, each reader's time as a multiple of
// the raw parse of the same bytes.
class RatioReporter : public tevu::bench::TimesReporter {
 public:
  explicit RatioReporter(std::FILE* figures) : figures_(figures) {}
  void Finalize() override {
    TimesReporter::Finalize();
    std::fprintf(
        figures_,
        "\ntime as a multiple of the raw JSON parse of the same bytes (peer: base/json ParseOne,\n"
        "  a full json::Value tree; limit: 3x):\n");
    const std::string openapi = "OpenAPI, " + std::to_string(LargeDocument().size() >> 20) + " MiB";
    Ratio(openapi, "BM_ParseOpenAPI", "BM_RawJSON");
    Ratio("AWS export, 50000 records", "BM_ParseAWS", "BM_RawJSONAWS");
#if defined(TEVU_BENCH_SIMDJSON)
    std::fprintf(figures_, "the same against simdjson's DOM parse, for scale (no limit):\n");
    Ratio(openapi, "BM_ParseOpenAPI", "BM_SimdjsonDOM", false);
    Ratio("AWS export, 50000 records", "BM_ParseAWS", "BM_SimdjsonDOMAWS", false);
#endif
#if defined(__GLIBC__)
    const Peak p = MeasurePeaks();
    const double doc = static_cast<double>(p.doc);
    const double x = static_cast<double>(p.pipeline) / doc;
    std::fprintf(figures_,
                 "\npeak heap of the import pipeline over a %.1f MB description of 500 operations\n"
                 "  (limit: 3x the document; peer: the document with its plain JSON tree):\n"
                 "  pipeline %5.2fx %s\n  plain tree %5.2fx\n",
                 doc / 1e6, x, x <= 3 ? "(within 3x)" : "(OVER 3x)",
                 static_cast<double>(p.tree) / doc);
#endif
  }

 private:
  void Ratio(const std::string& label, const std::string& reader, const std::string& raw,
             bool limited = true) {
    const auto r = times().find(reader);
    const auto p = times().find(raw);
    if (r == times().end() || p == times().end() || p->second <= 0) return;
    const double x = r->second / p->second;
    const char* verdict = !limited ? "" : x <= 3 ? "(within 3x)" : "(OVER 3x)";
    std::fprintf(figures_, "  %-28s %5.2fx %s\n", label.c_str(), x, verdict);
  }

  std::FILE* figures_;
};

}  // namespace

int main(int argc, char** argv) {
  std::FILE* figures = tevu::bench::FiguresStream(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The documents are made before anything is measured, so that a profile
  // of one benchmark holds its own work only.
  LargeDocument();
  LargeAWSExport();
  RatioReporter reporter(figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
