/*
 * Tests the evidence report on hand-built inputs, with no real export or verifier run. Passing and
 * GoodAttestation return a result and an attestation with nothing wrong; the tests spoil chosen
 * fields of a copy, so a finding can be traced to its edit. Whole renderings go through Golden and
 * are compared with stored files, while check rows, attestation problems and refused statements
 * are compared as values. Report only borrows its pointers, so each test keeps the result and
 * attestation alive as locals.
 */
#include "internal/evidencereport/report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"

namespace tevu::evidencereport {
namespace {

// Times are offsets in seconds from one fixed instant, so the golden files do not depend on the
// clock.
base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::Unix(1772791200 + sec, nsec); }

// A verification result with every check passing: 5 entries, a supplied key,
// one anchor with an independent witness.
verifier::VerifyResult Passing() {
  verifier::VerifyResult r;
  r.path = "acme.jsonl";
  r.ok = true;
  r.schema = "tevu.export/v1";
  r.log_id = "tevu/log-id/1/5c1f";
  r.tenant_id = "acme";
  r.exported_at = At(3600).In(3600);
  r.entry_count = 5;
  r.declared_entry_count = 5;
  r.first_sequence = 1;
  r.last_sequence = 5;
  r.head_index = 5;
  r.head_tree_size = 5;
  r.head_root = "9f2c";
  r.head_signed_at = At(0, 250000000);
  r.recomputed_root = "9f2c";
  // Gapped and several cases below clear one of these flags. anchors_ok can stay true with a count
  // of zero, which the report shows as a WARNING, not OK.
  r.chain_ok = r.root_ok = r.signature_ok = r.anchors_ok = true;
  r.key_source = "supplied";
  r.public_key_hex = "d75a";
  r.anchor_count = 1;
  r.anchors_verified = 1;
  r.witnesses_verified = 1;
  r.independent_witnesses = 1;
  return r;
}

// An internally consistent export that is not complete, checked against its
// own embedded key and never anchored.
verifier::VerifyResult Gapped() {
  verifier::VerifyResult r = Passing();
  r.ok = false;
  r.key_source = "embedded";
  r.anchor_count = 0;
  r.anchors_verified = 0;
  r.witnesses_verified = 0;
  r.independent_witnesses = 0;
  r.gapped = true;
  r.gaps = {{.from_sequence = 5, .to_sequence = 7, .tombstone_sequence = 8}};
  // The pipe here and the line break in the error below would split a Markdown table row or list
  // item if copied raw, so the golden files pin how they are quoted.
  r.warnings = {"export embeds its own key | no out-of-band key"};
  r.errors = {"line 3: chain link mismatch\nexpected 01ab"};
  r.root_ok = false;
  r.recomputed_root = "77aa";
  return r;
}

// The figures agree with each other, so changing one usually breaks a re-check: 1 denied + 2
// unclassified + 1 unconfirmed + 3 confirmed = 7 decisions, 4 executed - 3 confirmed = 1
// unconfirmed, and 3 * 10000 / 7 is cut down to 4285. The tenant must stay the one Passing names.
Attestation GoodAttestation() {
  Attestation a;
  a.schema = "tevu/coverage-attestation/1";
  a.tenant_id = "acme";
  a.period_start = At(-86400);
  a.period_end = At(-3600, 500000000);
  a.decisions = 7;
  a.denied = 1;
  a.authorized = 6;
  a.executed = 4;
  a.executed_unconfirmed = 1;
  a.rail_confirmed = 3;
  a.unclassified = 2;
  a.observed = 1;
  a.coverage_basis_points = 4285;
  a.coverage_definition = "rail_confirmed / decisions";
  a.population = "action intents";
  a.bucket_identity = "denied + unclassified + (executed - rail_confirmed) + rail_confirmed";
  a.governance_events = 2;
  a.does_not_prove = {"it does not prove completeness", "it does not | authenticate the rail"};
  return a;
}

// Compares a rendering byte for byte with a stored file. When TEVU_REGENERATE_TESTDATA is set,
// even to an empty value, the file is first overwritten with got and then read back, so the
// comparison cannot fail on content and the new files need reading by eye. A failed ASSERT leaves
// only this helper; the calling test goes on.
void Golden(const std::string& name, const std::string& got) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::string path = base::fs::Join(dir != nullptr ? dir : "internal/evidencereport/testdata", name);
  if (std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(path, got, 0644));
  }
  base::Result<std::string> want = base::fs::ReadFile(path);
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(got, *want) << name;
}

TEST(RenderMarkdown, VerifiedExportWithAttestation) {
  verifier::VerifyResult v = Passing();
  Attestation a = GoodAttestation();
  Report rep{.export_path = "acme.jsonl",
             .key_path = "log.pub",
             .result = &v,
             .attestation_path = "coverage.json",
             .attestation = &a};
  ASSERT_TRUE(Verified(&rep));
  EXPECT_TRUE(AttestationProblems(&rep).empty());
  Golden("verified.md", RenderMarkdown(&rep));
  Golden("verified.html", RenderHTML(&rep));
}

// The path holds a pipe and a backquote, which would end a table cell and a code span in Markdown
// if copied raw.
TEST(RenderMarkdown, GappedExportWithoutAttestation) {
  verifier::VerifyResult v = Gapped();
  Report rep{.export_path = "dir|x/ac`me.jsonl", .result = &v};
  EXPECT_FALSE(Verified(&rep));
  Golden("gapped.md", RenderMarkdown(&rep));
  Golden("gapped.html", RenderHTML(&rep));
}

// Several contradictions at once: 5 confirmed against 4 executed, a partition that sums to 9
// instead of 7, and a coverage of 9000 where 5 * 10000 / 7 floors to 7142. The period also ends an
// hour before it starts.
TEST(RenderMarkdown, AttestationWhoseArithmeticDoesNotAddUp) {
  verifier::VerifyResult v = Passing();
  Attestation a = GoodAttestation();
  a.rail_confirmed = 5;  // more than were executed
  a.coverage_basis_points = 9000;
  a.tenant_id = "beta";
  a.period_end = At(-90000);
  a.population = "line one\nline two\nline three";
  a.does_not_prove.clear();
  Report rep{.export_path = "acme.jsonl",
             .key_path = "log.pub",
             .result = &v,
             .attestation_path = "coverage.json",
             .attestation = &a};
  EXPECT_FALSE(Verified(&rep));
  Golden("bad_attestation.md", RenderMarkdown(&rep));
}

// A null report still renders, and Checks gives one NOT RUN row instead of an empty table that
// could pass for a result without failures.
TEST(RenderMarkdown, NoReportAtAll) {
  Golden("no_report.md", RenderMarkdown(nullptr));
  EXPECT_EQ(NotEstablished(nullptr).size(), 3u);
  EXPECT_EQ(Checks(nullptr),
            (std::vector<Check>{{"export", "NOT RUN", "no verification result was available"}}));
}

// One rail-confirmed decision of three, stating `basis_points`.
Attestation OneOfThree(int64_t basis_points) {
  // The partition holds as 2 denied + 1 confirmed = 3, and 1 * 10000 / 3 floors to 3333, so
  // coverage is the one figure the argument can get wrong.
  return {.schema = "tevu/coverage-attestation/1",
          .decisions = 3,
          .denied = 2,
          .executed = 1,
          .rail_confirmed = 1,
          .coverage_basis_points = basis_points};
}

// Each case lists the exact messages in order, so an extra, lost or moved message fails. A case
// aimed at one rule also adjusts other figures where needed, so that only this rule breaks.
TEST(Report, AttestationArithmeticIsRechecked) {
  struct Case {
    const char* name;
    void (*edit)(Attestation&);
    std::vector<std::string> want;
  };
  // The case without decisions expects no problem, so zero decisions must not lead to a division.
  const Case cases[] = {
      {"floor passes", [](Attestation& a) { a = OneOfThree(3333); }, {}},
      {"one above the floor",
       [](Attestation& a) { a = OneOfThree(3334); },
       {"coverage_basis_points is 3334 but rail_confirmed(1)*10000/decisions(3) floors to 3333"}},
      {"no decisions", [](Attestation& a) { a = {.schema = "tevu/coverage-attestation/1"}; }, {}},
      {"rail confirmed above executed",
       [](Attestation& a) {
         // The other rules are kept satisfied: 4 - 5 = -1 unconfirmed, 1 + 2 - 1 + 5 = 7
         // decisions, and 5 * 10000 / 7 floors to 7142. The negative count draws no message of its
         // own.
         a.rail_confirmed = 5;
         a.executed_unconfirmed = -1;
         a.coverage_basis_points = 7142;
       },
       {"rail_confirmed (5) exceeds executed (4)"}},
      {"unconfirmed mismatch",
       [](Attestation& a) {
         // Unclassified drops by one to balance the raised count: 1 + 1 + 2 + 3 is still 7, so no
         // partition message appears.
         a.executed_unconfirmed = 2;
         a.unclassified = 1;
       },
       {"executed_unconfirmed is 2 but executed - rail_confirmed is 1"}},
      {"partition",
       [](Attestation& a) { a.denied = 2; },
       {"the partition does not hold: denied(2) + unclassified(2) + executed_unconfirmed(1) + "
        "rail_confirmed(3) = 8, but decisions is 7"}},
      {"empty tenant is no problem", [](Attestation& a) { a.tenant_id.clear(); }, {}},
      {"period with only a start", [](Attestation& a) { a.period_end = base::Time(); }, {}},
      {"equal ends", [](Attestation& a) { a.period_end = a.period_start; }, {}},
      {"everything at once",
       [](Attestation& a) {
         // Pins the message order. Setting unconfirmed to 0 breaks two rules, its own and the
         // partition, whose sum falls to 6. The 999 nanoseconds do not show in the expected text,
         // which stops at whole seconds.
         a.schema = "tevu/coverage/0";
         a.tenant_id = "beta";
         a.period_end = At(-90000, 999);
         a.executed_unconfirmed = 0;
         a.coverage_basis_points = 1;
       },
       {"attestation schema is \"tevu/coverage/0\", want \"tevu/coverage-attestation/1\"",
        "attestation names tenant \"beta\" and the export names tenant \"acme\"; the figures "
        "describe a different population than the one verified",
        "attestation period ends (2026-03-05T09:00:00Z) before it starts "
        "(2026-03-05T10:00:00Z)",
        "executed_unconfirmed is 0 but executed - rail_confirmed is 1",
        "the partition does not hold: denied(1) + unclassified(2) + executed_unconfirmed(0) + "
        "rail_confirmed(3) = 6, but decisions is 7",
        "coverage_basis_points is 1 but rail_confirmed(3)*10000/decisions(7) floors to 4285"}},
      {"figures too large to multiply",
       [](Attestation& a) {
         // Executed equals confirmed, so 0 unconfirmed is right and the sum just fits in int64_t.
         // Multiplying by 10000 would not fit, and signed overflow is undefined in C++, so the
         // re-check must report it before computing a floor.
         a = Attestation{.schema = "tevu/coverage-attestation/1",
                         .decisions = 1,
                         .executed = INT64_MAX,
                         .rail_confirmed = INT64_MAX,
                         .coverage_basis_points = 0};
       },
       {"the partition does not hold: denied(0) + unclassified(0) + executed_unconfirmed(0) + "
        "rail_confirmed(9223372036854775807) = 9223372036854775807, but decisions is 1",
        "coverage_basis_points is 0 but rail_confirmed(9223372036854775807)*10000/decisions(1) "
        "overflows"}},
  };
  verifier::VerifyResult v = Passing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attestation a = GoodAttestation();
    c.edit(a);
    Report rep{.result = &v, .attestation = &a};
    EXPECT_EQ(AttestationProblems(&rep), c.want);
    // The result itself passes, so Verified is false exactly when a problem is listed.
    EXPECT_EQ(Verified(&rep), c.want.empty());
  }
  Attestation other = GoodAttestation();
  other.tenant_id = "beta";
  // Tenants are compared only when both sides name one; here the export does not.
  verifier::VerifyResult untenanted = Passing();
  untenanted.tenant_id.clear();
  Report rep{.result = &untenanted, .attestation = &other};
  EXPECT_TRUE(AttestationProblems(&rep).empty());
  EXPECT_EQ(PartitionHolds(nullptr), (std::pair<bool, std::string>{false, "no attestation"}));
  EXPECT_EQ(CoveragePercent(nullptr), 0);
}

// The signature row is read at index 3 and the anchor row at index 5 of six, so adding or moving a
// row means changing these indexes.
TEST(Report, ChecksFollowTheResult) {
  verifier::VerifyResult v = Passing();
  struct Case {
    const char* name;
    void (*edit)(verifier::VerifyResult&);
    std::string key_path;
    std::string signature_detail;
    std::string anchor_verdict;
  };
  const Case cases[] = {
      {"supplied with a path", [](verifier::VerifyResult&) {}, "log.pub",
       "Ed25519 over the canonical head payload (supplied out of band from log.pub)", "OK"},
      {"supplied without a path", [](verifier::VerifyResult&) {}, "",
       "Ed25519 over the canonical head payload (supplied out of band)", "OK"},
      {"no key", [](verifier::VerifyResult& r) { r.key_source.clear(); }, "",
       "Ed25519 over the canonical head payload (no key was available)", "OK"},
      {"no anchors", [](verifier::VerifyResult& r) { r.anchor_count = 0; }, "",
       "Ed25519 over the canonical head payload (supplied out of band)", "WARNING"},
      {"failed anchor",
       [](verifier::VerifyResult& r) {
         r.anchors_ok = false;
         r.anchor_count = 3;
       },
       "", "Ed25519 over the canonical head payload (supplied out of band)", "FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifier::VerifyResult r = v;
    c.edit(r);
    Report rep{.key_path = c.key_path, .result = &r};
    std::vector<Check> checks = Checks(&rep);
    ASSERT_EQ(checks.size(), 6u);
    EXPECT_EQ(checks[3].detail, c.signature_detail);
    EXPECT_EQ(checks[5].verdict, c.anchor_verdict);
  }
  verifier::VerifyResult no_key = v;
  no_key.key_source.clear();
  no_key.anchor_count = 0;
  Report rep{.result = &no_key};
  std::vector<std::string> statements = NotEstablished(&rep);
  ASSERT_EQ(statements.size(), 7u);
  EXPECT_EQ(statements[1], "No public key was available, so no signature was checked at all.");
  EXPECT_EQ(statements[3],
            "The export carries no anchors: the head is signed but never externally timestamped "
            "or witnessed.");
  Attestation a = GoodAttestation();
  // An attestation without a result adds one statement to the three of a null report, while Checks
  // still gives a single row.
  Report with_attestation{.attestation = &a};
  EXPECT_EQ(NotEstablished(&with_attestation).size(), 4u);
  EXPECT_EQ(Checks(&with_attestation).size(), 1u);
}

// The path carries the five characters HTML text and attributes need escaped; both quote
// characters are expected as numeric entities.
TEST(Report, RenderingEscapesWhatItQuotes) {
  verifier::VerifyResult v = Passing();
  Report rep{.export_path = "a<b>&\"c'.jsonl", .result = &v};
  std::string html = RenderHTML(&rep);
  EXPECT_NE(html.find("<tr><th>Export</th><td><code>a&lt;b&gt;&amp;&#34;c&#39;.jsonl</code>"),
            std::string::npos);
  EXPECT_TRUE(html.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
  // Self-contained: nothing on the page can make the browser fetch anything.
  for (const char* ref : {"<script", "<link", "<img", "src=", "href=", "url(", "@import", "http"}) {
    EXPECT_EQ(html.find(ref), std::string::npos) << ref;
  }
  EXPECT_EQ(html.find("Why the result is FAILED"), std::string::npos);
  Attestation a = GoodAttestation();
  // The report borrows this attestation, so later edits show in the next rendering without setting
  // the pointer again. The figure contradicts 3 confirmed of 7, yet it is printed as stated: 1 /
  // 100 = 0.01%.
  a.coverage_basis_points = 1;
  rep.attestation = &a;
  rep.attestation_path = "c.json";
  EXPECT_NE(RenderMarkdown(&rep).find("- **Coverage:** 1 basis points (0.01%)\n"),
            std::string::npos);
  a.coverage_basis_points = 5000;
  EXPECT_NE(RenderHTML(&rep).find("<li><strong>Coverage:</strong> 5000 basis points (50.00%)"),
            std::string::npos);
  // An unset start is printed as the zero instant, not left blank.
  a.period_start = base::Time();
  EXPECT_NE(RenderMarkdown(&rep).find("- **Period:** 0001-01-01T00:00:00Z .. "), std::string::npos);
}

// The start is the zero instant as text and the end is null; both must read as unset. Attestation
// has no field for identity_sources, which must not make decoding fail.
TEST(Attestation, DecodesTheCoverageDocument) {
  const std::string doc =
      R"({"schema":"tevu/coverage-attestation/1","tenant_id":"acme","period_start":"0001-01-01T00:00:00Z",)"
      R"("period_end":null,"decisions":3,"rail_confirmed":1,"identity_sources":{"bearer":3},)"
      R"("does_not_prove":["a","b"],"coverage_basis_points":3333})";
  base::Result<Attestation> a = base::json::Decode<Attestation>(doc);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->period_start.IsZero());
  EXPECT_TRUE(a->period_end.IsZero());
  EXPECT_EQ(a->decisions, 3);
  EXPECT_EQ(a->does_not_prove, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tevu::evidencereport
