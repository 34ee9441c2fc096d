// The built tevuctl's estate and pack commands: a starter directory, an
// ingest applied into a registry with its daemon custody file, the
// conversion, and a pack installed into the same registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;

// Walks two ways of filling a registry, from an API description and from a capability pack, each
// test in its own temporary directory. In both, a command that must write nothing runs first, and
// the missing registry is checked before the same command is repeated with the flag that lets it
// write. ReadOr turns a failed read into a fixed placeholder, so a missing file shows up as a
// plain text mismatch and not as a dereferenced error.
std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

TEST(EstateBinary, InitIngestApplyConvert) {
  base::testing::TempDir tmp;
  std::string dir = tmp.Join("estate");
  std::string reg = tmp.Join("reg.json");
  Outcome init = RunBinary(TevuctlPath(), {"estate", "init", "--dir", dir, "--tenant", "t1",
                                           "--owner", "alice", "--registry", reg});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  base::Result<base::fs::FileInfo> st = base::fs::Stat(dir + "/estate.json");
  ASSERT_TRUE(st);
  // The mask drops the file type and special bits and leaves the permissions, which must let the
  // owner alone read and write.
  EXPECT_EQ(st->mode & 0777, 0600u);
  // One path with one operation keeps the later counts at one capability and one resource. Its
  // operationId and server host come back in the ingest output.
  ASSERT_TRUE(base::fs::WriteFile(dir + "/openapi/billing.json", R"({"openapi": "3.0.3",
    "info": {"title": "Billing", "version": "1.0.0"},
    "servers": [{"url": "https://billing.example/v1"}],
    "paths": {"/invoices": {"get": {"operationId": "listInvoices"}}}})",
                                  0600));
  Outcome dry = RunBinary(TevuctlPath(), {"estate", "ingest", "--dir", dir, "--registry", reg});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // listInvoices is the operationId written above, and res-billing-example corresponds to the host
  // billing.example with its dot turned into a hyphen.
  EXPECT_THAT(dry.out,
              HasSubstr("ready:      listInvoices (http R0 internal res-billing-example)\n"));
  // Without --apply the ingest reports what is ready and leaves no registry behind, so the write
  // seen next belongs to the applying run.
  EXPECT_FALSE(base::fs::Stat(reg));

  Outcome applied =
      RunBinary(TevuctlPath(), {"estate", "ingest", "--dir", dir, "--registry", reg, "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("wrote:      1 capability, 1 resource\n"));
  EXPECT_THAT(ReadOr(reg + ".custody.json"), HasSubstr("\"custody\": \"pass_through\""));

  // Repeating the apply on unchanged input must succeed and not fail on entries that already
  // exist.
  Outcome again =
      RunBinary(TevuctlPath(), {"estate", "ingest", "--dir", dir, "--registry", reg, "--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("applied:    nothing left to apply"));

  std::string out = tmp.Join("custody.json");
  Outcome conv =
      RunBinary(TevuctlPath(), {"estate", "convert", "--registry", reg, "--custody-out", out});
  ASSERT_EQ(conv.exit_code, 0) << conv.err;
  // Conversion must reproduce the custody file that the apply wrote, byte for byte. Two missing
  // files would also compare equal, but the apply's custody text was already found in the second
  // one.
  EXPECT_EQ(ReadOr(out), ReadOr(reg + ".custody.json"));
}

TEST(PackBinary, InstallThroughTheOperatorDispatcher) {
  base::testing::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Join("packs"), 0700));
  // The owner is a placeholder on purpose for this test: the first install passes no --owner and
  // is refused, the second names ann and goes through.
  ASSERT_TRUE(base::fs::WriteFile(tmp.Join("packs/notes.json"), R"({
    "schema": "tevu/capability-pack/1", "provider": "notes", "version": "1",
    "description": "a notes service",
    "credential": {"secret_ref_id": "notes-key", "custody": "pass_through", "inject_name": "X-Key"},
    "capabilities": [{"capability_id": "notes.read", "version": "1", "kind": "tool",
      "risk_tier": "R1", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN", "connector": "http",
      "actions": ["read"]}]})",
                                  0600));
  std::string reg = tmp.Join("reg.json");
  Outcome refused =
      RunBinary(TevuctlPath(), {"pack", "install", "notes", "--packs", tmp.Join("packs"),
                                "--registry", reg, "--tenant", "t"});
  EXPECT_EQ(refused.exit_code, 2);
  // The refusal must come before the registry is created, so the count of 1 capability below
  // describes a first write.
  EXPECT_FALSE(base::fs::Stat(reg));
  Outcome ok = RunBinary(TevuctlPath(), {"pack", "install", "notes", "--packs", tmp.Join("packs"),
                                         "--registry", reg, "--tenant", "t", "--owner", "ann"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("wrote:        " + reg + " (1 capability, 0 resources)\n"));
}

}  // namespace
}  // namespace tevu::testing
