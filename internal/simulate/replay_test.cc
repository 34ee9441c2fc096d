/*
 * Tests the replay from its small parts up: outcome classification and basis-point rounding, then
 * whole replays of sources built in memory, the JSON text of a plan and a row, and last a run over
 * a journal on disk. The in-memory tests hand MakeRecord records and a parsed scenario straight to
 * Replay, so no fingerprint is taken there. Several tests share kTighten and count on the
 * fixture's default record being an allowed payments.send decision above R1; changing that default
 * shifts the expected counts.
 */
#include "internal/simulate/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/simulate/fixture_test.h"

namespace tevu::simulate {
namespace {

using testing::Decision;
using testing::MakeRecord;

// The recorded flag matters for allowed to gated: without it the earlier approval requirement is
// unknown, so no new requirement is claimed. Leaving denied counts as newly_allowed even when the
// result is gated, with or without the flag.
TEST(ClassifyTest, EveryPair) {
  struct Case {
    std::string before, after;
    bool recorded;
    std::string want;
  };
  const Case cases[] = {
      {"denied", "denied", true, "still_denied"},
      {"allowed", "allowed", true, "unchanged"},
      {"gated", "gated", true, "unchanged"},
      {"allowed", "denied", true, "newly_denied"},
      {"gated", "denied", true, "newly_denied"},
      {"allowed", "gated", true, "newly_needs_approval"},
      {"allowed", "gated", false, "requires_approval_before_unrecorded"},
      {"gated", "allowed", true, "approval_removed"},
      {"denied", "allowed", true, "newly_allowed"},
      {"denied", "gated", true, "newly_allowed"},
      {"denied", "gated", false, "newly_allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.after);
    EXPECT_EQ(Classify(c.before, c.after, c.recorded), c.want);
  }
}

// 1 of 3 is 3333.3 and goes down, while 2 of 3 is 6666.7 and 1 of 6 is 1666.7, which both go up. A
// total of 0 must give 0 and not divide.
TEST(BpsTest, RoundsHalfUp) {
  EXPECT_EQ(Bps(1, 3), 3333);
  EXPECT_EQ(Bps(2, 3), 6667);
  EXPECT_EQ(Bps(1, 6), 1667);
  EXPECT_EQ(Bps(3, 3), 10000);
  EXPECT_EQ(Bps(5, 0), 0);
}

// Goes through ParseScenario, so a test document has to meet the same rules as a real one, among
// them a scenario_id and at least one change.
Scenario Parse(const std::string& doc) {
  base::Result<Scenario> sc = ParseScenario(doc);
  EXPECT_TRUE(sc) << sc.error().Message();
  return *sc;
}

// Denies payments above R1; everything else allowed.
const std::string kTighten = R"({"scenario_id":"tighten","note":"cap payments","change":{
  "policy_bundle":{"rules":[{"rule_id":"pay-r1","capability":"payments.send","max_tier":"R1","allow":true},
                            {"rule_id":"rest","capability":"*","allow":true}]}}})";

// Rows come out by tenant and then by sequence, whatever the source order. Before the change a-2,
// a-3 and b-1 are allowed, 3 of 4 or 7500 basis points; after it only the crm decision a-3 is, so
// 3 of 4 are denied.
TEST(ReplayTest, SortsCountsAndFloorsFalseDenials) {
  Source src;
  src.kind = "journal";
  src.path = "/j";
  // Tenant b first in the source: the plan still lists tenant a first.
  src.records = {
      MakeRecord({.intent = "b-1", .tenant = "b"}, 1),
      MakeRecord({.intent = "a-2", .tenant = "a", .approval_id = "ap-9"}, 2),
      MakeRecord({.intent = "a-1", .tenant = "a", .allowed = false}, 1),
      MakeRecord({.intent = "a-3", .tenant = "a", .capability = "crm"}, 3),
  };
  base::Result<Plan> plan = Replay(src, Parse(kTighten), {});
  ASSERT_TRUE(plan) << plan.error().Message();
  std::vector<std::string> order;
  for (const DecisionRow& r : plan->decisions) order.push_back(r.intent_id + ":" + r.change);
  EXPECT_EQ(order, (std::vector<std::string>{"a-1:still_denied", "a-2:newly_denied",
                                             "a-3:unchanged", "b-1:newly_denied"}));
  const Summary& s = plan->summary;
  EXPECT_EQ(s.decisions, 4);
  EXPECT_EQ(s.allowed_before, 3);
  EXPECT_EQ(s.allowed_after, 1);
  EXPECT_EQ(s.bps_allowed_before, 7500);
  EXPECT_EQ(s.bps_denied_after, 7500);
  EXPECT_EQ(s.newly_denied, 2);
  // Still-denied decisions are counted apart from unchanged ones: 2 changed, 1 unchanged and 1
  // still denied add up to the 4 decisions.
  EXPECT_EQ(s.changed, 2);
  EXPECT_EQ(s.unchanged, 1);
  EXPECT_EQ(s.still_denied, 1);
  // Only a-2 carries an approval id, so of the two newly denied decisions it alone counts as a
  // false denial.
  EXPECT_EQ(s.false_denials, 1);
  EXPECT_EQ(s.false_denial_basis,
            "of 2 decisions the candidate would newly deny, 1 recorded an approval granted by a "
            "person bound to that intent (intent.approval_id); the rest were never granted by a "
            "person, so this count is a floor on false denials, not a rate");
  // Capability rows are ordered by name. The payments.send row covers both tenants: b-1 and a-2
  // were allowed before, a-1 was not.
  ASSERT_EQ(plan->by_capability.size(), 2u);
  EXPECT_EQ(plan->by_capability[0].capability, "crm");
  EXPECT_EQ(plan->by_capability[1].capability, "payments.send");
  EXPECT_EQ(plan->by_capability[1].decisions, 3);
  EXPECT_EQ(plan->by_capability[1].allowed_before, 2);
  EXPECT_EQ(plan->by_capability[1].newly_denied, 2);
  EXPECT_EQ(plan->inputs.records_in_source, 4);
  EXPECT_EQ(plan->inputs.source_path, "/j");
  EXPECT_TRUE(plan->inputs.candidate_bundle_id.starts_with("pb_"));
  EXPECT_EQ(plan->limits.size(), 6u);
  EXPECT_EQ(plan->decisions[1].rule_id, "pay-r1");
}

// Enough decisions to be replayed on several threads: each row is its own
// record's, in the plan's order whether or not the source came sorted.
TEST(ReplayTest, ManyDecisionsKeepTheirOwnRowsInOrder) {
  constexpr uint64_t kRecords = 3000;
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "sorted");
    Source src;
    src.kind = "journal";
    for (uint64_t i = 0; i < kRecords; ++i) {
      // Reversed, the sequences run from 3000 down to 1, otherwise from 1 up to 3000; both must
      // give the same plan. Capability follows the parity of the sequence, so a row paired with
      // another record's result shows up as a wrong change.
      const uint64_t seq = reversed ? kRecords - i : i + 1;
      src.records.push_back(MakeRecord(
          {.intent = "i-" + std::to_string(seq), .capability = seq % 2 ? "payments.send" : "crm"},
          seq));
    }
    base::Result<Plan> plan = Replay(src, Parse(kTighten), {});
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_EQ(plan->decisions.size(), kRecords);
    for (uint64_t i = 0; i < kRecords; ++i) {
      const DecisionRow& row = plan->decisions[i];
      ASSERT_EQ(row.sequence, i + 1);
      ASSERT_EQ(row.intent_id, "i-" + std::to_string(i + 1));
      ASSERT_EQ(row.change, row.sequence % 2 ? "newly_denied" : "unchanged") << i;
    }
    // The odd sequences are the payments, 1500 of the 3000.
    EXPECT_EQ(plan->summary.newly_denied, static_cast<int64_t>(kRecords / 2));
  }
}

// An export does not say whether a decision already needed approval, so a rule that now demands it
// can't be reported as a new demand.
TEST(ReplayTest, ExportSourceCannotDateApproval) {
  Source src;
  src.kind = "export";
  Record gated = MakeRecord({.intent = "e-1", .action = ""}, 1);
  Record kept = MakeRecord({.intent = "e-2", .capability = "crm", .action = ""}, 2);
  // Marks on both records the fields an export lacks; MakeRecord alone does not make a record look
  // exported.
  for (Record* r : {&gated, &kept}) {
    for (const std::string& f : ExportFieldsNotRecorded()) r->fields_not_recorded.push_back(f);
  }
  src.records = {gated, kept};
  Scenario sc = Parse(R"({"scenario_id":"x","tenant_id":"acme","change":{"policy_bundle":{"rules":[
      {"rule_id":"pay","capability":"payments.send","allow":true,"require_human_approval_above_usd":1},
      {"rule_id":"rest","capability":"*","allow":true}]}}})");
  base::Result<Plan> plan = Replay(src, sc, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->decisions.size(), 2u);
  EXPECT_EQ(plan->decisions[0].change, "requires_approval_before_unrecorded");
  // The unknown case has its own counter and is kept out of both changed and unchanged: 1 unknown,
  // 0 changed, 1 unchanged for two decisions.
  EXPECT_EQ(plan->summary.approval_unknown, 1);
  EXPECT_EQ(plan->summary.changed, 0);
  EXPECT_EQ(plan->summary.unchanged, 1);
  // The note appears on the crm row too, although its outcome did not change.
  const std::vector<std::string>& notes = plan->decisions[1].notes;
  EXPECT_EQ(notes.back(),
            "the source does not record whether this decision already required approval; no "
            "approval change is claimed");
  EXPECT_NE(
      std::find(plan->decisions[1].not_replayed.begin(), plan->decisions[1].not_replayed.end(),
                "custody: the source does not record the custody model"),
      plan->decisions[1].not_replayed.end());
  // Six limits stand in a plain journal plan, as asserted above; the export source and the tenant
  // filter append one each, in that order.
  ASSERT_EQ(plan->limits.size(), 8u);
  EXPECT_TRUE(plan->limits[6].starts_with("the source is an export: "));
  EXPECT_EQ(plan->limits[7],
            "a tenant filter is applied: only records of tenant acme are replayed");
}

TEST(ReplayTest, NothingSelectedStillWritesEveryKey) {
  Source src;
  src.kind = "journal";
  src.records = {MakeRecord({.intent = "i-1"}, 1)};
  // An actor with an empty scope list still counts as a change, so ParseScenario accepts this
  // document. The tenant matches no record, which leaves nothing to replay.
  Scenario sc = Parse(R"({"scenario_id":"x","tenant_id":"other","change":{"scopes":{"a":[]}}})");
  base::Result<Plan> plan = Replay(src, sc, {});
  ASSERT_TRUE(plan);
  // Counts the whole source, before the tenant filter.
  EXPECT_EQ(plan->inputs.records_in_source, 1);
  base::Result<std::string> js = base::json::Encode(*plan);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find(R"("by_capability":[],"decisions":[])"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("bps_allowed_before":0)"), std::string::npos);
  EXPECT_NE(js->find("of 0 decisions the candidate would newly deny, 0 recorded"),
            std::string::npos);
}

// Empty strings such as tenant_id and a zero sequence are still written, and a zero time appears
// as year 1. Fields like version, notes and not_replayed vanish when empty. The exact text also
// fixes the key order.
TEST(ReplayTest, RowWithoutNotesOrGatesOmitsThem) {
  DecisionRow row{.intent_id = "i",
                  .tier = "R2",
                  .outcome_before = "allowed",
                  .outcome_after = "allowed",
                  .change = "unchanged"};
  base::Result<std::string> js = base::json::Encode(row);
  ASSERT_TRUE(js);
  EXPECT_EQ(
      *js,
      R"({"intent_id":"i","sequence":0,"tenant_id":"","actor_id":"","at":"0001-01-01T00:00:00Z","capability":"","tier":"R2","outcome_before":"allowed","outcome_after":"allowed","change":"unchanged"})");
}

TEST(RunTest, FingerprintsAJournalBeforeAndAfter) {
  base::testing::TempDir dir;
  const std::string journal = dir.Join("j");
  testing::WriteJournal(journal,
                        {{.intent = "i-1"}, {.intent = "i-2", .tier = types::RiskTier::kR1}});
  Options opts;
  opts.inputs.change_hash = "ch";
  base::Result<Plan> plan = simulate::Run(journal, Parse(kTighten), opts, fsutil::RealFileSystem());
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->inputs.source_kind, "journal");
  EXPECT_EQ(plan->inputs.change_hash, "ch");
  EXPECT_EQ(plan->inputs.fingerprint_before, plan->inputs.fingerprint_after);
  // The recorded value must equal a fingerprint taken separately, so two equal but wrong values
  // would not pass.
  EXPECT_EQ(plan->inputs.fingerprint_before, *Fingerprint(journal, fsutil::RealFileSystem()));
  ASSERT_EQ(plan->decisions.size(), 2u);
  // The rule caps payments at R1: the default record lies above it and is denied, while i-2 at
  // exactly R1 stays allowed, so the cap is inclusive.
  EXPECT_EQ(plan->decisions[0].change, "newly_denied");
  EXPECT_EQ(plan->decisions[1].change, "unchanged");

  base::Result<Plan> missing =
      simulate::Run(dir.Join("none"), Parse(kTighten), opts, fsutil::RealFileSystem());
  // Fingerprinting is the first step of Run, so a path that does not exist fails there and not in
  // loading.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("simulate: fingerprint "));
}

}  // namespace
}  // namespace tevu::simulate
