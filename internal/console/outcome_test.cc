/*
 * Checks the page served at /outcome/ followed by an intent id, from stored record to rendered
 * text. A test first puts records, receipts or capabilities into the fixture, then calls Build,
 * then requests the page with Get and compares its status and HTML. Receipts come from one helper
 * with predictable ids and times, and a second helper cuts a single timeline step out of the body
 * so that it can be compared whole. The cases cover tenant separation, the choice of the newest
 * receipt, the wording for absent facts, and how capability, verb and data class are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/console/operator_views_test_util.h"

namespace tevu::console {
namespace {

using base::Duration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class OutcomeTest : public OperatorViewsTest {
 protected:
  // Builds an executed receipt whose remaining values follow from the arguments, so a test can
  // predict the page text. For id "r-new" the effect id is "eff-r-new", which shows in the page
  // which receipt was summarised.
  journal::Receipt MakeReceipt(std::string id, std::string intent, base::Time issued,
                               bool confirmed) {
    journal::Receipt r;
    r.receipt_id = std::move(id);
    r.intent_id = std::move(intent);
    r.custody = "inline";
    r.effect_id = "eff-" + r.receipt_id;
    r.class_ = types::EffectClass::kExecuted;
    r.issued_at = issued;
    r.rail_confirmed = confirmed;
    // A receipt issued at 10:00 is confirmed at 10:01, so a test can tell the two times apart on
    // the page. Without confirmation the field keeps its default.
    if (confirmed) r.confirmed_at = issued.Add(Duration::kMinute);
    return r;
  }
  // The text of the timeline step `name`.
  static std::string StepText(const std::string& body, std::string_view name) {
    const std::string open = "<li data-step=\"" + std::string(name) + "\">";
    size_t at = body.find(open);
    // A missing step gives a marker text, so the comparison fails with a readable message instead
    // of substr throwing on a bad position.
    if (at == std::string::npos) return "<none>";
    at += open.size();
    // Should the closing tag be missing, find returns npos and the count becomes very large;
    // substr then stops at the end of the body.
    return body.substr(at, body.find("</li>", at) - at);
  }
};

TEST_F(OutcomeTest, AnotherTenantsIntentAnswersLikeAMissingOne) {
  Seal("i-t2", "q2", "crm.read", Now(), true, "t2");
  Build(Full());
  // An existing record of t2 and an id that was never stored must give the same status and
  // sentence, so the answer does not reveal that the other tenant holds the intent.
  for (const char* id : {"i-t2", "i-missing"}) {
    SCOPED_TRACE(id);
    base::http::ResponseRecorder w = Get(std::string("/outcome/") + id);
    EXPECT_EQ(w.status(), 404);
    EXPECT_THAT(w.body(), HasSubstr(std::string("No sealed record with intent id ") + id +
                                    " exists in this tenant."));
  }
}

TEST_F(OutcomeTest, OnlyTheNewestReceiptDecidesTheEffectStep) {
  const base::Time at = T("2026-02-28T10:00:00Z");
  Seal("i1", "a1", "crm.read", at);
  // Issue times run 10:00, 11:00, 10:01 in the order added, so the newest is neither the first nor
  // the last one stored. The confirmed receipt is the oldest, and its confirmation must not carry
  // over to the step.
  AddReceipt(MakeReceipt("r-old", "i1", at, true));
  AddReceipt(MakeReceipt("r-new", "i1", at.Add(Duration::kHour), false));
  AddReceipt(MakeReceipt("r-mid", "i1", at.Add(Duration::kMinute), false));
  Build(Full());
  base::http::ResponseRecorder w = Get("/outcome/i1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(StepText(w.body(), "Effect confirmed"),
            "Effect confirmed: not confirmed <span class=\"muted\">not confirmed: no receipt "
            "records the rail acknowledging an effect for this intent; the newest receipt was "
            "issued at 2026-02-28T11:00:00Z.</span>");
  EXPECT_THAT(w.body(), HasSubstr("3 receipts cover this intent; the newest is summarised here"));
  EXPECT_THAT(w.body(), HasSubstr("eff-r-new"));
  EXPECT_THAT(w.body(),
              HasSubstr("the rail has not acknowledged this effect, so TEVU does not claim it"));
  EXPECT_THAT(StepText(w.body(), "Sealed"), HasSubstr("record hash "));
}

TEST_F(OutcomeTest, ReceiptsOfOneInstantTakeTheSmallerIdAsNewest) {
  const base::Time at = T("2026-02-28T10:00:00Z");
  Seal("i1", "a1", "crm.read", at);
  // Both receipts carry 10:00 and the larger id goes in first, so insertion order cannot produce
  // the expected result. The 10:01 checked below is the confirmation time of r-a.
  AddReceipt(MakeReceipt("r-b", "i1", at, false));
  AddReceipt(MakeReceipt("r-a", "i1", at, true));
  Build(Full());
  base::http::ResponseRecorder w = Get("/outcome/i1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(StepText(w.body(), "Effect confirmed"), "Effect confirmed: 2026-02-28T10:01:00Z");
}

TEST_F(OutcomeTest, AnIntentWithoutReceiptsSaysWhatIsNotRecorded) {
  // The empty capability leads to the "no capability recorded" sentence checked below.
  Seal("i1", "a1", "", Now());
  Build(Full());
  base::http::ResponseRecorder w = Get("/outcome/i1");
  ASSERT_EQ(w.status(), 200) << w.body();
  for (const char* text : {"custody not recorded", "<span class=\"pill muted\">inventory</span>",
                           "no receipt: no receipt in this tenant names this intent",
                           "no rail effect: no effect was recorded against this intent.",
                           "no capability recorded: this record names none.",
                           "no approvers: no approval was raised for this intent.",
                           "no work: this record was not governed by a unit of work."}) {
    EXPECT_THAT(w.body(), HasSubstr(text));
  }
  EXPECT_EQ(StepText(w.body(), "Effect confirmed"),
            "Effect confirmed: not confirmed <span class=\"muted\">not confirmed: no receipt "
            "covers this intent.</span>");
  EXPECT_THAT(w.body(), Not(HasSubstr("Quorum")));
}

TEST_F(OutcomeTest, TheCapabilityIsLookedUpByItsLastAt) {
  Capability("crm@eu", "2", "p1");  // an id that itself holds "@"
  Capability("crm@eu", "3", "p1");
  Capability("mail", "7", "p1");
  struct Case {
    std::string capability;
    std::string shown;
  };
  const Case cases[] = {
      {"crm@eu@2", "crm@eu@2 version 2"},  // two "@": the id keeps all before the last
      {"crm@eu@", "crm@eu@ version 3"},    // an empty pin: the active version
      {"mail", "mail version 7"},
      {"crm@eu@9", "crm@eu@9 <span class=\"muted\">no active version of this capability"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capability);
    // The cases share one fixture, so each takes its own intent id, i0 to i3, and Build runs again
    // after each Seal.
    const std::string id = "i" + std::to_string(n++);
    Seal(id, "a1", c.capability, Now());
    Build(Full());
    base::http::ResponseRecorder w = Get("/outcome/" + id);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_THAT(w.body(), HasSubstr("Capability: " + c.shown));
  }
}

TEST_F(OutcomeTest, VerbDataClassAndResourceNotes) {
  journal::AuditRecord rec;
  rec.intent.intent_id = "i-send";
  rec.intent.tenant_id = "t1";
  rec.intent.actor_id = "a1";
  // Case and surrounding spaces do not matter for the verb: this is shown as "send" and gets that
  // verb's tier.
  rec.intent.action = "  SeNd ";
  rec.intent.data_class = "pii";
  rec.policy_bundle_id = "b";
  ASSERT_TRUE(env_.journal.Record(rec).has_value());
  ASSERT_TRUE(env_.journal.Seal("i-send").has_value());
  // The same record object is stored again under a new id; tenant, actor and policy bundle carry
  // over from the first.
  rec.intent.intent_id = "i-odd";
  rec.intent.action = "fly";
  // Data classes are matched with case, unlike verbs: "PII" is unrecognised, and so the note on
  // regulated classes must be absent too.
  rec.intent.data_class = "PII";
  ASSERT_TRUE(env_.journal.Record(rec).has_value());
  ASSERT_TRUE(env_.journal.Seal("i-odd").has_value());
  Build(Full());
  base::http::ResponseRecorder w = Get("/outcome/i-send");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("Verb: send <span class=\"muted\">minimum tier for this action: "
                                  "R3; irreversible: true</span>"));
  EXPECT_THAT(w.body(), HasSubstr("The record names a regulated data class with no resource"));
  w = Get("/outcome/i-odd");
  EXPECT_THAT(w.body(), HasSubstr("Verb: unrecognised"));
  EXPECT_THAT(w.body(), HasSubstr("Data class: unrecognised"));
  EXPECT_THAT(w.body(), Not(HasSubstr("regulated data class")));
}

TEST_F(OutcomeTest, AParentOfAnotherTenantIsNotLinked) {
  Seal("i-parent", "q2", "crm.read", Now(), true, "t2");
  journal::AuditRecord rec;
  rec.intent.intent_id = "i-child";
  rec.intent.tenant_id = "t1";
  rec.intent.actor_id = "a1";
  rec.intent.parent_intent_id = "i-parent";
  rec.policy_bundle_id = "b";
  ASSERT_TRUE(env_.journal.Record(rec).has_value());
  ASSERT_TRUE(env_.journal.Seal("i-child").has_value());
  Build(Full());
  base::http::ResponseRecorder w = Get("/outcome/i-child");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("Parent: i-parent <span class=\"muted\">the parent record is "
                                  "not held by this tenant&#39;s journal"));
  // The parent id may appear as plain text, since the child's own record names it, but not as a
  // link to a page that would answer 404 for this tenant.
  EXPECT_THAT(w.body(), Not(HasSubstr("href=\"/outcome/i-parent\"")));
}

}  // namespace
}  // namespace tevu::console
