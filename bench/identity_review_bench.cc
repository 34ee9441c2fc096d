// `identity review` of 10,000 people, each holding one granted access
// request, run as the command, beside the reads of the two stores it
// reviews in the same run: the access register's verified open and the
// operator register's load, which any answer to who holds what must make.
// On top of them the review asks for every actor's entitlements, builds and
// seals one review and prints a row per actor; each ask finds the actor's
// requests through the register's index by actor, so the review grows with
// the people and the requests, not with their product (limit: the review
// within 2x of the reads), printed once the run is over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/figures.h"
#include "internal/access/access.h"
#include "internal/base/fs/fs.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/register.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/identity/identity.h"

namespace {

using namespace tevu;

constexpr int kPeople = 10000;
// The most the review may take, as a multiple of the reads.
constexpr double kLimit = 2.0;

double reads_seconds = -1, review_seconds = -1;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The real file system with every flush left out: the stores are made once,
// before anything is measured, and nothing needs them to outlive a power
// loss.
class UnflushedFile final : public fsutil::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  base::Result<void> Sync() override { return base::Ok(); }
};
class UnflushedFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  UnflushedFileSystem() : ForwardingFileSystem(fsutil::RealFileSystem()) {}
  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override {
    base::Result<std::unique_ptr<fsutil::File>> f = ForwardingFileSystem::Open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fsutil::File>(std::make_unique<UnflushedFile>(*std::move(f)));
  }
};

// Pending approvals by id, as the raising side leaves them.
class RaisedApprovals final : public access::Approvals {
 public:
  void Raise(const access::Request& r) {
    types::Approval a;
    a.approval_id = r.approval_id;
    a.tenant_id = r.tenant_id;
    a.work_id = r.work_id;
    a.intent_id = access::IntentIDFor(r.request_id);
    a.requester = r.actor_id;
    a.state = types::ApprovalState::kPending;
    a.payload_hash = access::ShownDigest(r);
    a.expires_at = r.created_at.Add(base::Duration::kHour * 24);
    by_id_[a.approval_id] = std::move(a);
  }
  base::Result<types::Approval> Get(std::string_view, std::string_view id) const override {
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return base::Error::New("approval: approval not found");
    return it->second;
  }

 private:
  std::map<std::string, types::Approval> by_id_;
};

std::string Person(int i) { return "person-" + std::to_string(100000 + i); }

struct Stores {
  std::string dir;
  std::string identity() const { return base::fs::Join(dir, "identity.json"); }
  std::string access() const { return base::fs::Join(dir, "access"); }
  std::string journal() const { return base::fs::Join(dir, "journal"); }
};

// The register (the people, imported as auditors by root) and a
// granted standing request for each person, written once.
const Stores& MadeStores() {
  static const Stores stores = [] {
    Stores s{*base::fs::MkdirTemp("", "identity-review-bench-*")};
    UnflushedFileSystem fs;
    std::string csv = "subject,email,name,groups\n";
    for (int i = 0; i < kPeople; ++i) {
      csv += Person(i) + "," + Person(i) + "@example.com,Person " + std::to_string(i) + ",ops\n";
    }
    const std::string csv_path = base::fs::Join(s.dir, "people.csv");
    (void)base::fs::WriteFile(csv_path, csv, 0600);
    std::istringstream in;
    std::ostringstream out, err;
    tevuctl::Io io{in, out, err, tevuctl::Env(), fs, base::SystemClockInstance()};
    const std::vector<std::string> import = {
        "import", "--identity", s.identity(), "--tenant",  "t1",    "--operator", "root",
        "--csv",  csv_path,     "--journal",  s.journal(), "--map", "ops=auditor"};
    if (tevuctl::identity::CmdIdentity(import, io) != 0) {
      std::fprintf(stderr, "identity_review_bench: %s", err.str().c_str());
      std::exit(1);
    }

    std::unique_ptr<journal::Store> sealed = journal::NewMemStore();
    RaisedApprovals approvals;
    access::Options o;
    o.dir = s.access();
    o.approvals = &approvals;
    o.journal = sealed.get();
    o.bundle_id = "pb_0123456789abcdef";
    o.fs = &fs;
    base::Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
    if (!st) {
      std::fprintf(stderr, "identity_review_bench: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    const base::Time at = base::SystemClockInstance().Now().UTC();
    for (int i = 0; i < kPeople; ++i) {
      access::Request r;
      r.request_id = "req-" + std::to_string(100000 + i);
      r.tenant_id = "t1";
      r.actor_id = Person(i);
      r.capability = "mail.send";
      r.actions = base::List<types::Action>{types::Action::kRead};
      r.data_class = types::DataClassification::kInternal;
      r.tier = types::RiskTier::kR2;
      r.duration = types::AccessDuration::kStanding;
      r.review_ttl = base::Duration::kHour * (24 * 90);
      r.work_id = "w1";
      r.approval_id = "apr-" + r.request_id;
      r.state = access::State::kPending;
      r.created_at = at;
      approvals.Raise(r);
      base::Result<access::Request> made = (*st)->Create(r);
      base::Result<std::pair<access::Request, bool>> granted =
          made ? (*st)->ApplyDecision("t1", r.approval_id, true, "approver-1", "ok", at)
               : base::Result<std::pair<access::Request, bool>>(made.error());
      if (!granted) {
        std::fprintf(stderr, "identity_review_bench: %s\n", granted.error().Message().c_str());
        std::exit(1);
      }
    }
    (void)(*st)->Close();
    return s;
  }();
  return stores;
}

void BM_ReadStores(benchmark::State& state) {
  const Stores& s = MadeStores();
  std::chrono::steady_clock::duration total{};
  int64_t runs = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<identity::Register>> reg =
        identity::LoadRegister(s.identity(), base::SystemClockInstance(), fsutil::RealFileSystem());
    if (!reg) {
      state.SkipWithError("register load failed");
      return;
    }
    std::unique_ptr<journal::Store> unused = journal::NewMemStore();
    access::Options o;
    o.dir = s.access();
    o.journal = unused.get();
    o.bundle_id = "pb_0123456789abcdef";
    o.read_only = true;
    base::Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
    if (!st) {
      state.SkipWithError("access register open failed");
      return;
    }
    benchmark::DoNotOptimize(reg);
    benchmark::DoNotOptimize(st);
    total += std::chrono::steady_clock::now() - a;
    ++runs;
  }
  reads_seconds = Seconds(total) / static_cast<double>(runs);
}
BENCHMARK(BM_ReadStores)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Review(benchmark::State& state) {
  const Stores& s = MadeStores();
  std::chrono::steady_clock::duration total{};
  int64_t runs = 0;
  const std::vector<std::string> args = {
      "review",     "--identity", s.identity(),         "--tenant", "t1",
      "--reviewer", Person(0),    "--access",           s.access(), "--journal",
      s.journal(),  "--bundle",   "pb_0123456789abcdef"};
  for (auto _ : state) {
    std::istringstream in;
    std::ostringstream out, err;
    tevuctl::Io io{
        in, out, err, tevuctl::Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
    auto a = std::chrono::steady_clock::now();
    if (tevuctl::identity::CmdIdentity(args, io) != 0) {
      state.SkipWithError(err.str().c_str());
      return;
    }
    total += std::chrono::steady_clock::now() - a;
    ++runs;
  }
  review_seconds = Seconds(total) / static_cast<double>(runs);
}
BENCHMARK(BM_Review)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::FILE* figures = bench::FiguresStream(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MadeStores();  // made before anything is measured
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (reads_seconds > 0 && review_seconds >= 0) {
    bench::PrintAtMost(figures,
                       "identity review of " + std::to_string(kPeople) +
                           " people with a request each, over the reads of the access register "
                           "and the operator register",
                       review_seconds / reads_seconds, kLimit);
  }
  (void)base::fs::RemoveAll(MadeStores().dir);
  return 0;
}
