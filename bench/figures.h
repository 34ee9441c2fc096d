// Where a bench prints the figures it measured beside its peer once the run
// is over, and a display reporter that keeps the times they are made from.
#ifndef TEVU_BENCH_FIGURES_H_
#define TEVU_BENCH_FIGURES_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::bench {

// The stream for a bench's closing figures: standard output while the
// library displays its console format, standard error under any other
// (--benchmark_format=json or csv), so that the document on standard output
// stays one document. Reads the format as the library does, from
// BENCHMARK_FORMAT and then the flag, so call it before
// benchmark::Initialize takes the library's flags out of argv.
inline std::FILE* FiguresStream(int argc, char** argv) {
  std::string_view format = "console";
  if (const char* env = std::getenv("BENCHMARK_FORMAT"); env != nullptr) format = env;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg.starts_with("-benchmark_format=")) format = arg.substr(18);
  }
  return format == "console" ? stdout : stderr;
}

// Shows every run as the library's display reporter for --benchmark_format
// does, and keeps each benchmark's adjusted real time by name for the
// figures printed once the run is over. Make it after benchmark::Initialize.
class TimesReporter : public benchmark::BenchmarkReporter {
 public:
  // The library owns its default display reporter.
  TimesReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override {
    display_->SetOutputStream(&GetOutputStream());
    display_->SetErrorStream(&GetErrorStream());
    return display_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

 protected:
  const std::map<std::string, double>& times() const { return times_; }

 private:
  benchmark::BenchmarkReporter* display_;
  std::map<std::string, double> times_;
};

// Prints one closing figure, a ratio measured in the run beside its upper
// limit: "\nWHAT (limit: at most LIMITx):\n  Xx (within the limit)", or
// "(OVER the limit)".
inline void PrintAtMost(std::FILE* figures, const std::string& what, double x, double limit) {
  std::fprintf(figures, "\n%s (limit: at most %.1fx):\n  %.2fx %s\n", what.c_str(), limit, x,
               x <= limit ? "(within the limit)" : "(OVER the limit)");
}

}  // namespace tevu::bench

#endif  // TEVU_BENCH_FIGURES_H_
