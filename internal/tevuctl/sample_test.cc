// The auditor's sample in testdata/audit: tenant acme's journal, the signed
// export that publishes exactly that journal, the export's public key, and a
// work store holding one open work item. The README walks an auditor's road
// over it, so it must stay exactly what the project's own writers make: set
// TEVU_REGENERATE_TESTDATA=1 to rewrite it after a change to a stored format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/tevuctl/evidence_fixture_test.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::testing {
namespace {

std::string AuditSample() {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return base::fs::Join(dir != nullptr ? dir : "internal/tevuctl/testdata", "audit");
}

// The sample, written into `dir` by the journal store, the export writer and
// the work store.
void WriteSample(const std::string& dir) {
  std::vector<journal::AuditRecord> records;
  std::vector<journal::Receipt> receipts;
  gen::GenSpec spec;
  ASSERT_NO_FATAL_FAILURE(
      WriteBoundJournal(base::fs::Join(dir, "journal"), records, receipts, spec));
  Put(base::fs::Join(dir, "export.jsonl"), gen::BuildExport(spec));
  Put(base::fs::Join(dir, "ledger.pub"), gen::PublicKeyHex(spec.log_seed) + "\n");

  base::FakeClock clock(At(0));
  auto work =
      work::NewFileStore(base::fs::Join(dir, "work"), fsutil::RealFileSystem(), {.clock = &clock});
  ASSERT_TRUE(work) << work.error().Message();
  types::Work w;
  w.work_id = "w-vendor-review";
  w.tenant_id = "acme";
  w.title = "Quarterly vendor review";
  w.state = types::WorkState::kOpen;
  w.sponsor = "alice@example.com";
  w.budget_usd = 100;
  base::Result<types::Work> created = (*work)->Create(w);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE((*work)->Close());
}

// Every regular file below `root`, as paths relative to it, sorted.
std::vector<std::string> Files(const std::string& root, const std::string& under = "") {
  std::vector<std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries =
      base::fs::ReadDir(base::fs::Join(root, under));
  if (!entries) return out;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string rel = under.empty() ? e.name : under + "/" + e.name;
    if (e.is_dir) {
      std::vector<std::string> inner = Files(root, rel);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AuditSample, IsWhatTheWritersMake) {
  base::testing::TempDir made;
  ASSERT_NO_FATAL_FAILURE(WriteSample(made.path()));
  const std::string sample = AuditSample();
  const std::vector<std::string> want = Files(made.path());
  if (std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr) {
    for (const std::string& rel : want) {
      const std::string to = base::fs::Join(sample, rel);
      ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(to), 0755));
      Put(to, Read(base::fs::Join(made.path(), rel)));
    }
  }
  EXPECT_EQ(Files(sample), want);
  for (const std::string& rel : want) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(Read(base::fs::Join(sample, rel)), Read(base::fs::Join(made.path(), rel)));
  }
}

// The road the README walks: the sample's journal and export belong
// together, so the pack, its check and the bundle all pass, and nothing of
// the sample is changed by reading it.
TEST(AuditSample, CarriesAnAuditorsRoadToSuccess) {
  base::testing::TempDir out;
  const std::string sample = AuditSample();
  const std::string journal = base::fs::Join(sample, "journal");
  const std::string exp = base::fs::Join(sample, "export.jsonl");
  const std::string pub = base::fs::Join(sample, "ledger.pub");
  const std::vector<std::string> before = Files(sample);
  const std::string pack = out.Join("pack");
  struct Step {
    std::vector<std::string> args;
    std::string line;  // a line the output holds
  };
  const Step steps[] = {
      {{"verify", "--export", exp, "--pubkey", pub}, "\nresult:"},
      {{"prove", "--export", exp, "--seq", "2"}, "\nhead-check: OK\n"},
      {{"inspect", "--journal", journal, "--intent", "int-1"}, "int-1"},
      {{"evidence", "pack", "--journal", journal, "--export", exp, "--pubkey", pub, "--out", pack,
        "--tenant", "acme"},
       "wrote evidence pack " + pack},
      {{"evidence", "verify", "--pack", pack, "--pubkey", pub}, "\nsidecar:               OK\n"},
      {{"inspect", "--records", base::fs::Join(pack, "records.jsonl"), "--seq", "1"}, "int-1"},
      {{"action-bundle", "build", "--journal", journal, "--tenant", "acme", "--out",
        out.Join("bundle.tar.gz"), "--export", exp, "--pubkey", pub, "--revision", "sample"},
       "integrity: verified"},
      {{"report", "--export", exp, "--pubkey", pub}, "**Result: VERIFIED**"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    Ran r = RunEnv(s.args, {{"PATH", out.Join("empty")}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(s.line), std::string::npos) << r.out;
  }
  EXPECT_EQ(Files(sample), before);
}

}  // namespace
}  // namespace tevu::tevuctl::testing
