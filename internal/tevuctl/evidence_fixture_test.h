// A tenant's journal with the signed export that publishes it, and the key
// and trust files beside them, for the tests of the evidence pack and the
// action bundle.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_FIXTURE_TEST_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/verifier/testing/export_writer.h"

namespace tevu::tevuctl::testing {

namespace gen = verifier::testing;

// Runs tevuctl in-process with the environment `vars`, on `fs`.
inline Ran RunEnv(std::vector<std::string> args, std::map<std::string, std::string> vars = {},
                  fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
  RegisterCommands();
  return RunCommand(&Run, args, "", Env({vars.begin(), vars.end()}), fs);
}

// Writes `content` to `path` with mode `mode`, failing the test otherwise.
inline void Put(const std::string& path, std::string_view content, uint32_t mode = 0644) {
  ASSERT_TRUE(base::fs::WriteFile(path, content, mode)) << path;
  ASSERT_TRUE(base::fs::Chmod(path, mode)) << path;
}

// Writes the files of `tree` (names relative to `root`, "/" between them)
// under `root` on `fs`.
inline void PutTreeOn(fsutil::FileSystem& fs, const std::string& root,
                      const std::map<std::string, std::string>& tree) {
  for (const auto& [name, data] : tree) {
    const std::string path = base::fs::Join(root, name);
    ASSERT_TRUE(fs.MkdirAll(base::fs::Dir(path), 0755)) << path;
    ASSERT_TRUE(fsutil::WriteFile(path, data, 0644, fs)) << path;
  }
}

inline std::string Read(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  EXPECT_TRUE(s) << path << ": " << (s ? "" : s.error().Message());
  return s ? *s : "";
}

// Two decisions of tenant "acme" (int-1 allowed, int-2 denied), each with a
// receipt, written into the new journal directory `dir`; `records` and
// `receipts` get them as stored, and `spec` the export that publishes them
// signed by the log key.
inline void WriteBoundJournal(const std::string& dir, std::vector<journal::AuditRecord>& records,
                              std::vector<journal::Receipt>& receipts, gen::GenSpec& spec) {
  WriteJournal(
      dir, {{.intent = "int-1"}, {.intent = "int-2", .allowed = false, .decided = 60}},
      {MakeReceipt("r-1", "int-1", "inline", true), MakeReceipt("r-2", "int-2", "inline", false)});
  auto st = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  records = *(*st)->Records("acme", 0);
  receipts = *(*st)->Receipts("acme");
  ASSERT_TRUE((*st)->Close());
  spec.log_seed = gen::Seed('L');
  spec.embed_key = false;
  spec.anchors = {gen::GenAnchor{.tree_size = 2}};
  for (const journal::AuditRecord& r : records) {
    gen::GenEntry e{.sequence = r.intent.sequence, .allowed = r.decision.allowed};
    e.intent_id = r.intent.intent_id;
    e.record_hash = r.record_hash;
    e.grant_id = "g-" + r.intent.intent_id;
    spec.entries.push_back(e);
  }
}

// The journal of WriteBoundJournal in `dir`/journal and the export that
// publishes it in `dir`/export.jsonl; the key in `dir`/ledger.pub.
class EvidenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = dir_.Join("journal");
    ASSERT_NO_FATAL_FAILURE(WriteBoundJournal(journal_, records_, receipts_, spec_));
    export_ = dir_.Join("export.jsonl");
    Put(export_, gen::BuildExport(spec_));
    pubkey_ = dir_.Join("ledger.pub");
    Put(pubkey_, gen::PublicKeyHex(spec_.log_seed) + "\n");
  }

  // Rewrites the export with `spec_` as changed by the test.
  void Rewrite() { Put(export_, gen::BuildExport(spec_)); }

  base::testing::TempDir dir_;
  std::string journal_, export_, pubkey_;
  gen::GenSpec spec_;
  std::vector<journal::AuditRecord> records_;
  std::vector<journal::Receipt> receipts_;
};

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_FIXTURE_TEST_H_
