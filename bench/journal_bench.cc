// The journal's write path beside the machine's limit and a peer,
// measured in the same run:
//   - BM_RecordSeal/writers:1, /writers:8 and /writers:32: Record+Seal beside
//     the raw limit of a durable append (one write and one fdatasync of the
//     same line bytes per append, nothing else) and beside SQLite, its peer
//     for a durable log (WAL, synchronous=FULL, one row per record, each in
//     its own committed transaction), both with one connection per writer
//     ("sqlite") and with one connection all writers share ("sqlite_shared").
//     Counters: *_per_s, the p50 and p99 latency of one append in ms,
//     "x_sqlite" and "x_sqlite_shared" = journal rate / SQLite rate (targets:
//     at least 0.5 with one writer, at least 1 with eight), "x_raw" = journal
//     rate / raw rate, and "appends_per_batch" = the journal's appends over
//     the flushes of its records file (one per batch): with W writers a
//     batch should carry close to W of them.
//
// The journal and the peer write under $TEVU_BENCH_DIR when set, else under
// the system's temporary directory; flush costs differ between file systems.
// The verified open is measured in journal_open_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/journal_fixture.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"

namespace {

using namespace tevu;

using bench::Rec;
using bench::Seconds;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
  std::abort();
}

std::string BenchRoot() {
  const char* env = std::getenv("TEVU_BENCH_DIR");
  return env != nullptr && *env != '\0' ? std::string(env) : base::fs::TempDir();
}

std::string Scratch(const char* pattern) {
  auto made = base::fs::MkdirTemp(BenchRoot(), pattern);
  if (!made) Die(made.error().Message());
  return *made;
}

// One system under test: Append(writer, i) makes append i of `writer`
// durable.
struct Appender {
  const char* name;
  std::function<void(int writer, int i)> append;
  std::vector<double> latencies;  // seconds, one per append
  Clock::duration elapsed{};
};

// Runs `per_writer` appends on each of `writers` threads and adds their
// latencies and the wall time to `a`.
void RunAppends(Appender& a, int writers, int per_writer, int round) {
  std::vector<std::vector<double>> lat(writers);
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_writer; ++i) {
        const Clock::time_point s = Clock::now();
        a.append(w, round * per_writer + i);
        lat[w].push_back(Seconds(Clock::now() - s));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  a.elapsed += Clock::now() - t0;
  for (const auto& l : lat) a.latencies.insert(a.latencies.end(), l.begin(), l.end());
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string IntentID(int writer, int i) {
  return "int-" + std::to_string(writer) + "-" + std::to_string(i);
}

// The raw limit: the record's line bytes appended with one write and one
// fdatasync, on a file kept open (appends from many writers share it, as the
// journal's do).
class RawLog {
 public:
  explicit RawLog(const std::string& dir) {
    auto f = base::fs::File::Open(
        base::fs::Join(dir, "raw.jsonl"),
        base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kAppend,
        0600);
    if (!f) Die(f.error().Message());
    file_.emplace(*std::move(f));
  }
  void Append(const std::string& line) {
    if (!file_->WriteAll(line)) Die("raw write failed");
    if (fdatasync(file_->handle()) != 0) Die("raw fdatasync failed");
  }

 private:
  std::optional<base::fs::File> file_;
};

// The peer: SQLite in WAL mode with synchronous=FULL, one connection per
// writer, one row per record, each insert its own committed transaction.
class SqliteLog {
 public:
  SqliteLog(const std::string& dir, int writers) : path_(base::fs::Join(dir, "peer.db")) {
    for (int w = 0; w < writers; ++w) {
      sqlite3* db = nullptr;
      if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) Die("sqlite open failed");
      sqlite3_busy_timeout(db, 60000);
      Exec(db, "PRAGMA journal_mode=WAL");
      Exec(db, "PRAGMA synchronous=FULL");
      if (w == 0) Exec(db, "CREATE TABLE records (intent_id TEXT PRIMARY KEY, line TEXT NOT NULL)");
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "INSERT INTO records (intent_id, line) VALUES (?, ?)", -1, &st,
                             nullptr) != SQLITE_OK) {
        Die(sqlite3_errmsg(db));
      }
      conns_.push_back({db, st});
    }
  }
  ~SqliteLog() {
    for (auto& [db, st] : conns_) {
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
  }
  void Append(int writer, const std::string& id, const std::string& line) {
    sqlite3_stmt* st = conns_[writer].second;
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(conns_[writer].first));
    sqlite3_reset(st);
  }

 private:
  static void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "sqlite exec failed";
      sqlite3_free(err);
      Die(msg);
    }
  }

  std::string path_;
  std::vector<std::pair<sqlite3*, sqlite3_stmt*>> conns_;
};

// The real file system, counting the flushes of the journal's records files.
class CountingFileSystem {
 public:
  CountingFileSystem() {
    fs_.OnCall([this](const fsutil::testing::Call& c) {
      if (c.op == fsutil::testing::Op::kSync && c.path.ends_with(".records.jsonl")) ++record_syncs_;
    });
  }
  fsutil::FileSystem& fs() { return fs_; }
  int64_t record_syncs() const { return record_syncs_; }

 private:
  fsutil::testing::FaultFileSystem fs_;
  std::atomic<int64_t> record_syncs_{0};
};

// The same peer on one connection that every writer uses in turn.
class SharedSqliteLog {
 public:
  explicit SharedSqliteLog(const std::string& dir) : log_(dir, 1) {}
  void Append(const std::string& id, const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.Append(0, id, line);
  }

 private:
  std::mutex mu_;
  SqliteLog log_;
};

// Record+Seal with state.range(0) writers, beside the raw limit and SQLite,
// in rounds that take the three in turn so that a change in the machine's
// load falls on all of them alike.
void BM_RecordSeal(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const int per_writer = writers == 1 ? 50 : writers <= 8 ? 15 : 6;
  constexpr int kRounds = 4;
  const std::string dir = Scratch("journal-bench-*");
  const std::string raw_dir = Scratch("journal-raw-*");
  const std::string peer_dir = Scratch("journal-sqlite-*");
  const std::string shared_dir = Scratch("journal-sqlite-shared-*");
  CountingFileSystem fs;
  auto st = journal::NewFileStore(dir, fs.fs());
  if (!st) Die(st.error().Message());
  RawLog raw(raw_dir);
  SqliteLog peer(peer_dir, writers);
  SharedSqliteLog shared(shared_dir);
  Appender journal_append{"journal", [&](int w, int i) {
                            const std::string id = IntentID(w, i);
                            if (!(*st)->Record(Rec(id))) Die("record failed");
                            benchmark::DoNotOptimize((*st)->Seal(id));
                          }};
  Appender raw_append{
      "raw", [&](int w, int i) { raw.Append(*base::json::Encode(Rec(IntentID(w, i))) + "\n"); }};
  Appender peer_append{"sqlite", [&](int w, int i) {
                         const std::string id = IntentID(w, i);
                         peer.Append(w, id, *base::json::Encode(Rec(id)));
                       }};
  Appender shared_append{"sqlite_shared", [&](int w, int i) {
                           const std::string id = IntentID(w, i);
                           shared.Append(id, *base::json::Encode(Rec(id)));
                         }};
  const std::vector<Appender*> all = {&journal_append, &raw_append, &peer_append, &shared_append};
  const int64_t syncs_before = fs.record_syncs();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Appender* a : all) {
        RunAppends(*a, writers, per_writer, round);
      }
    }
  }
  auto rate = [&](const Appender& a) {
    return static_cast<double>(a.latencies.size()) / Seconds(a.elapsed);
  };
  for (const Appender* a : all) {
    const std::string n = a->name;
    state.counters[n + "_per_s"] = rate(*a);
    state.counters[n + "_p50_ms"] = 1e3 * Quantile(a->latencies, 0.50);
    state.counters[n + "_p99_ms"] = 1e3 * Quantile(a->latencies, 0.99);
  }
  state.counters["x_sqlite"] = rate(journal_append) / rate(peer_append);
  state.counters["x_sqlite_shared"] = rate(journal_append) / rate(shared_append);
  state.counters["x_raw"] = rate(journal_append) / rate(raw_append);
  state.counters["appends_per_batch"] =
      static_cast<double>(journal_append.latencies.size()) /
      static_cast<double>(std::max<int64_t>(1, fs.record_syncs() - syncs_before));
  (void)(*st)->Close();
  for (const std::string& d : {dir, raw_dir, peer_dir, shared_dir}) (void)base::fs::RemoveAll(d);
}
BENCHMARK(BM_RecordSeal)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
