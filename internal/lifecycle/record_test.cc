/*
 * Pins down the onboarding record's JSON form, its validation messages and what its hash covers.
 * Most cases start from the fixture's ValidRecord, change one thing and check the outcome, so a
 * failure points at a single rule. The expected messages are written out in full or as a prefix,
 * which means that rewording an error in record.cc has to be matched here. The fixture's own
 * values matter as well: the table relies on agent agent-7, manager alice, tenant acme and the
 * order of the holdings.
 */
#include "internal/lifecycle/record.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json/codec.h"
#include "internal/lifecycle/fixture_test.h"

namespace tevu::lifecycle {
namespace {

using testing::T;
using testing::ValidRecord;

// Encodes with two-space indentation and adds the newline that the golden file ends with. A failed
// encoding is recorded as a test failure and gives "", so the caller's comparison fails too
// instead of reading a missing value.
std::string Indented(const Record& r) {
  auto text = base::json::Encode(r, {.indent = "  "});
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text + "\n" : "";
}

TEST(RecordTest, GoldenDocumentRoundTripsByteForByte) {
  const std::string golden = testing::ReadTestdata("onboarding.json");
  // Stops the test on failure, since the lines below read through rec.
  auto rec = ParseRecordDraft(golden);
  ASSERT_TRUE(rec) << rec.error().Message();
  // The angle brackets and the ampersand are characters some JSON encoders escape, so this name
  // makes the round trip below sensitive to how they are written.
  EXPECT_EQ(rec->display_name, "Invoice <bot> & co");
  ASSERT_TRUE(rec->human_free);
  // The half second must survive decoding. Formatting with whole seconds would hide its loss,
  // hence the nanosecond layout.
  EXPECT_EQ(rec->human_free->granted_at.UTC().Format(base::kRFC3339Nano), "2026-03-04T03:06:07.5Z");
  EXPECT_TRUE(rec->holdings[0].expires_at.IsZero());
  EXPECT_TRUE(rec->sealed_at.IsZero());
  // A byte comparison, so it also catches changes in key order, indentation and omitted fields
  // that comparing decoded records would miss.
  EXPECT_EQ(Indented(*rec), golden);
  EXPECT_TRUE(rec->Validate()) << rec->Validate().error().Message();
}

TEST(RecordTest, ParseRefusesAnUnknownKeyAndTakesAKeyInAnotherCase) {
  // agent_id is a known key, so the refusal can come only from "nickname".
  auto bad = ParseRecordDraft(R"({"agent_id":"a","nickname":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "lifecycle: the agent document is not an onboarding record: json: unknown field "
            "\"nickname\"");
  // Two allowances in one document: the key's case differs from the field's, and the text after
  // the closing brace is not JSON at all, yet decoding succeeds.
  auto folded = ParseRecordDraft(R"({"Agent_ID":"a"}  trailing bytes not examined)");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(folded->agent_id, "a");
  // A string where a list belongs. Only the start of the message is compared, which leaves the
  // codec free to word the rest.
  auto wrong = ParseRecordDraft(R"({"scopes":"x"})");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with(
      "lifecycle: the agent document is not an onboarding record: json: cannot unmarshal"));
}

TEST(RecordTest, ValidateRules) {
  // Spelled out by hand instead of joined from Kinds(), so that adding, dropping or reordering a
  // kind breaks the expected message.
  const std::string kinds =
      "credential, entitlement, token, mailbox, number, desktop, browser_profile, surface";
  struct Case {
    std::string name;
    std::function<void(Record&)> edit;
    std::string want;  // empty: valid
  };
  // Each edit breaks or bends one rule of an otherwise valid record. The fixture has a single
  // scope, so the one pushed by the lower-case tier case becomes scope[1], and that case expects
  // just the prefix because the tier parser words the rest. The third holding relies on its
  // human_action alone, so clearing that is enough to leave it with nobody to release it.
  const std::vector<Case> cases = {
      {"valid", [](Record&) {}, ""},
      {"agent blank", [](Record& r) { r.agent_id = " "; },
       "lifecycle: an agent onboarding requires an agent_id"},
      {"tenant blank", [](Record& r) { r.tenant_id = "\t"; },
       "lifecycle: agent \"agent-7\" is onboarded without a tenant"},
      {"display name blank", [](Record& r) { r.display_name = ""; },
       "lifecycle: agent \"agent-7\" is onboarded without a display name"},
      {"manager blank", [](Record& r) { r.manager = ""; },
       "lifecycle: agent \"agent-7\" is onboarded without a manager; an agent with no accountable "
       "person is not an employee, it is an orphan"},
      {"own manager once trimmed", [](Record& r) { r.manager = " agent-7 "; },
       "lifecycle: agent \"agent-7\" names itself as its own manager; an agent cannot be its own "
       "accountable person"},
      {"onboarded by blank", [](Record& r) { r.onboarded_by = ""; },
       "lifecycle: agent \"agent-7\" is onboarded without recording who onboarded it"},
      {"bundle blank", [](Record& r) { r.policy_bundle_id = ""; },
       "lifecycle: agent \"agent-7\" is onboarded without the policy bundle it was onboarded "
       "under"},
      {"model family blank", [](Record& r) { r.model.family = " "; },
       "lifecycle: the model identity must name a provider, a family and a model; an agent whose "
       "model TEVU cannot name cannot be governed as an employee"},
      {"source registered with blanks", [](Record& r) { r.model.source = " registered "; }, ""},
      {"source verified", [](Record& r) { r.model.source = "verified"; },
       "lifecycle: the model identity names source \"verified\"; an onboarding records the "
       "identity TEVU was TOLD (\"registered\"), never a verification TEVU cannot make"},
      {"no work", [](Record& r) { r.work.description = ""; },
       "lifecycle: agent \"agent-7\" is onboarded without the work it will do; a record that "
       "cannot say what the agent is for cannot be reviewed"},
      {"no scopes", [](Record& r) { r.scopes = {}; },
       "lifecycle: agent \"agent-7\" is onboarded with no scopes; the record would authorise "
       "nothing and review nothing"},
      {"tier in lower case",
       [](Record& r) { r.scopes.push_back({.capability = "c", .max_tier = "r1"}); },
       "lifecycle: agent \"agent-7\" scope[1]: "},
      {"action in capitals", [](Record& r) { r.scopes[0].actions = {"WRITE"}; }, ""},
      {"unknown action", [](Record& r) { r.scopes[0].actions = {"fly"}; },
       "lifecycle: agent \"agent-7\" scope[0]: \"fly\" is not an action TEVU defines"},
      {"data class in capitals with a blank",
       [](Record& r) { r.scopes[0].data_classes = {"PII "}; }, ""},
      {"unknown data class", [](Record& r) { r.scopes[0].data_classes = {"secret"}; },
       "lifecycle: agent \"agent-7\" scope[0]: \"secret\" is not a data class TEVU defines"},
      {"human free without time", [](Record& r) { r.human_free = HumanFree{.sponsor = "alice"}; },
       "lifecycle: agent \"agent-7\" records an automated approval with no sponsor or no time; "
       "autonomy must name the accountable person and when they granted it"},
      {"human free from manager with a blank",
       [](Record& r) {
         // The trailing blank is the point: the sponsor is not trimmed before it is compared with
         // the manager.
         r.human_free = HumanFree{.sponsor = "alice ", .granted_at = T("2026-01-01T00:00:00Z")};
       },
       "lifecycle: agent \"agent-7\" records an automated approval from \"alice \", but its "
       "manager is \"alice\"; the approval for autonomy must come from the agent's own "
       "accountable person"},
      {"human free from manager",
       [](Record& r) {
         // Counterpart of the case above, with the same time and the blank removed, which shows
         // that the blank alone caused the refusal.
         r.human_free = HumanFree{.sponsor = "alice", .granted_at = T("2026-01-01T00:00:00Z")};
       },
       ""},
      {"no holdings", [](Record& r) { r.holdings = {}; },
       "lifecycle: agent \"agent-7\" is onboarded with no holdings; a record that enumerates "
       "nothing cannot be offboarded with proof"},
      {"kind with capital", [](Record& r) { r.holdings[1].kind = "Credential"; },
       "lifecycle: agent \"agent-7\" holding[1]: lifecycle: holding \"mbx-1\" has kind "
       "\"Credential\", which is not one of the kinds this build enumerates (" +
           kinds + ")"},
      {"no locator", [](Record& r) { r.holdings[0].locator = " "; },
       "lifecycle: agent \"agent-7\" holding[0]: lifecycle: a credential holding names no "
       "locator; an offboarding cannot revoke what it cannot name"},
      {"no revoker and no person", [](Record& r) { r.holdings[2].human_action = ""; },
       "lifecycle: agent \"agent-7\" holding[2]: lifecycle: the mailbox holding "
       "\"bot@acme.example\" names no revoker and no person action; an offboarding that cannot "
       "say who releases it would report a plan it cannot carry out"},
      {"unknown revoker name", [](Record& r) { r.holdings[0].revoker = "vault"; }, ""},
      {"holding of own tenant", [](Record& r) { r.holdings[0].tenant_id = " acme "; }, ""},
      {"holding of another tenant", [](Record& r) { r.holdings[0].tenant_id = " other "; },
       "lifecycle: agent \"agent-7\" holding \"sec_1\" names tenant \"other\"; holdings are "
       "scoped to the agent's tenant \"acme\" and a mismatch is refused rather than revoked "
       "across tenants"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since every case fails at the same few lines.
    SCOPED_TRACE(c.name);
    Record r = ValidRecord();
    c.edit(r);
    // Kept to show that Validate leaves the record as it was, blanks included, even where it trims
    // for a comparison.
    const Record before = r;
    auto v = r.Validate();
    EXPECT_EQ(r, before);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      // A fatal failure leaves the whole test, so the cases after this one do not run. It is
      // needed because the next line reads the error.
      ASSERT_FALSE(v);
      // A prefix match, so an expected text may stop early, as in the lower-case tier case.
      EXPECT_TRUE(v.error().Message().starts_with(c.want)) << v.error().Message();
    }
  }
}

TEST(RecordTest, HashIgnoresSealingAndStoringAndCoversEverythingElse) {
  const Record base_rec = ValidRecord();
  auto h0 = Hash(base_rec);
  ASSERT_TRUE(h0);
  // The three fields that Hash resets. Each is set on its own, so a reset that goes missing is
  // caught by its own edit.
  const std::vector<std::function<void(Record&)>> same = {
      [](Record& r) { r.sealed_at = T("2026-04-01T00:00:00Z"); },
      [](Record& r) { r.record_hash = "ff"; },
      [](Record& r) { r.journal_intent_id = "onb_1"; },
  };
  for (const auto& edit : same) {
    // A fresh copy each time, so edits do not add up and hide one another.
    Record r = base_rec;
    edit(r);
    EXPECT_EQ(*Hash(r), *h0);
  }
  // A sample of fields the hash must cover, among them a time, nested values and fields that are
  // omitted from the JSON when empty.
  const std::vector<std::function<void(Record&)>> differ = {
      [](Record& r) { r.onboarded_at = T("2026-03-04T05:06:08Z"); },
      [](Record& r) { r.display_name += "!"; },
      [](Record& r) { r.manager_subject = "alice@idp"; },
      [](Record& r) { r.holdings[0].label = "api key"; },
      [](Record& r) { r.work.work_ids = {"w1"}; },
  };
  for (size_t i = 0; i < differ.size(); ++i) {
    // These edits have no names, so the index, counted from 0, identifies the one that failed.
    SCOPED_TRACE(i);
    Record r = base_rec;
    differ[i](r);
    EXPECT_NE(*Hash(r), *h0);
  }
  // JSON has no way to write infinity, so Hash must report an error here instead of returning a
  // hash.
  Record inf = base_rec;
  inf.scopes[0].spend_cap_usd = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Hash(inf));
}

TEST(RecordTest, KindsInOrder) {
  EXPECT_EQ(Kinds().size(), 8u);
  EXPECT_EQ(Kinds().front(), "credential");
  EXPECT_EQ(Kinds().back(), "surface");
  EXPECT_TRUE(Valid("browser_profile"));
  // The leading blank is enough to fail, since kinds are matched without trimming.
  EXPECT_FALSE(Valid(" surface"));
}

}  // namespace
}  // namespace tevu::lifecycle
