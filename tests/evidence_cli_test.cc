// An auditor's road through the built binary: reconcile a journal with rail
// evidence, inspect one of its records, and report on an export with the
// attestation the coverage command printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "internal/verifier/testing/fixtures.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Prepares a small journal in process, then lets the built binary read it the way an outside
// reader would. Two allowed records, one denied record and a single confirmed receipt give
// coverage figures that can be worked out by hand. The JSON from the coverage command is saved
// unchanged and becomes the attestation for the report, so the coverage steps have to precede the
// report steps.
Outcome Tevuctl(const std::vector<std::string>& args) { return RunBinary(TevuctlPath(), args); }

// Builds a record with fixed times one second apart for request, decision and sealing, starting at
// 2026-03-01T10:00:00Z, so nothing depends on the clock.
journal::AuditRecord Record(const std::string& intent, bool allowed) {
  journal::AuditRecord r;
  r.intent.intent_id = intent;
  r.intent.tenant_id = "acme";
  r.intent.actor_id = "agent-7";
  r.intent.identity_source = "bearer";
  r.intent.capability = "payments.send";
  r.intent.requested_at = base::Time::Unix(1772359200, 0);
  r.decision.allowed = allowed;
  r.decision.reason = allowed ? "allowed by rule r1" : "denied by rule r0";
  r.decision.decided_at = base::Time::Unix(1772359201, 0);
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = base::Time::Unix(1772359202, 0);
  // The request repeats the tenant, actor and capability of the intent, and binding comes last,
  // once the other fields are filled. A failure is reported with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  policy::Request req{.tenant_id = "acme", .actor_id = "agent-7", .capability = "payments.send"};
  EXPECT_TRUE(journal::BindReplay(r, "bundlehash", req));
  return r;
}

TEST(EvidenceCliTest, CoverageInspectAndReport) {
  base::testing::TempDir dir;
  const std::string jdir = dir.Join("journal");
  {
    auto st = journal::NewFileStore(jdir, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Record(Record("i-1", true)));
    ASSERT_TRUE((*st)->Record(Record("i-2", true)));
    ASSERT_TRUE((*st)->Record(Record("i-3", false)));
    // The receipt names intent i-1 and effect E-1, the same pair as the rail evidence below.
    // Intent i-2 is allowed but gets neither a receipt nor a rail row, so it stays unconfirmed.
    journal::Receipt rc;
    rc.receipt_id = "r-1";
    rc.intent_id = "i-1";
    rc.tenant_id = "acme";
    rc.custody = "customer_vault";
    rc.effect_id = "E-1";
    rc.class_ = types::EffectClass::kExecuted;
    rc.rail_confirmed = true;
    rc.issued_at = base::Time::Unix(1772359300, 0);
    ASSERT_TRUE((*st)->RecordReceipt(rc));
    ASSERT_TRUE((*st)->Close());
  }
  const std::string rail = dir.Join("rail.json");
  ASSERT_TRUE(base::fs::WriteFile(
      rail, R"([{"intent_id":"i-1","rail_effect_id":"E-1","confirmed_at":"2026-03-01T10:02:00Z"}])",
      0644));

  Outcome cov = Tevuctl({"coverage", "--journal", jdir, "--tenant", "acme", "--rail", rail});
  ASSERT_EQ(cov.exit_code, 0) << cov.err;
  // One confirmed effect over the three journalled records is 0.3333, printed as 3333 basis
  // points. Dividing by the two allowed records would give 5000, so the figure also shows that the
  // denied record counts in the denominator.
  EXPECT_THAT(cov.out, HasSubstr("\ncoverage:                  3333 basis points (33.33%)\n"));
  Outcome att =
      Tevuctl({"coverage", "--journal", jdir, "--tenant", "acme", "--rail", rail, "--json"});
  ASSERT_EQ(att.exit_code, 0) << att.err;
  // The two authorized are i-1 and i-2; i-3 was denied.
  EXPECT_THAT(att.out, StartsWith("{\"authorized\":2,"));
  const std::string att_path = dir.Join("coverage.json");
  // Standard output is stored as it came, so with --json the command must print the document and
  // nothing around it.
  ASSERT_TRUE(base::fs::WriteFile(att_path, att.out, 0644));

  Outcome rec = Tevuctl({"inspect", "--journal", jdir, "--intent", "i-3"});
  ASSERT_EQ(rec.exit_code, 0) << rec.err;
  EXPECT_THAT(rec.out, HasSubstr("decision:        allowed=false denied by rule r0\n"));
  // An unknown intent ends with exit code 2 and an empty standard output, so a script cannot
  // mistake a message for a record.
  Outcome unknown = Tevuctl({"inspect", "--journal", jdir, "--intent", "i-9"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");

  // The fixture export belongs to tenant acme too, so the attestation's
  // figures are quoted and re-checked, and the report verifies.
  const std::string exp = dir.Join("valid.jsonl");
  const std::string key = dir.Join("log.pub");
  ASSERT_TRUE(base::fs::WriteFile(exp, verifier::testing::FixtureContent("valid.jsonl"), 0644));
  ASSERT_TRUE(base::fs::WriteFile(key, verifier::testing::FixtureContent("log.pub"), 0644));
  Outcome md = Tevuctl({"report", "--export", exp, "--pubkey", key, "--attestation", att_path});
  ASSERT_EQ(md.exit_code, 0) << md.err << md.out;
  EXPECT_THAT(md.out, HasSubstr("- **Coverage:** 3333 basis points (33.33%)\n"));
  // The HTML form is asked for without --pubkey, and the report must still be produced with exit
  // code 0.
  Outcome html = Tevuctl({"report", "--export", exp, "--attestation", att_path, "--html"});
  ASSERT_EQ(html.exit_code, 0) << html.err;
  EXPECT_THAT(html.out, StartsWith("<!doctype html>\n"));
}

}  // namespace
}  // namespace tevu::testing
