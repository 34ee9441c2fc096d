/*
 * Checks how an action's result mode is chosen from its receipts, and how the dashboard and its
 * records page present that choice. Two builders make receipts for both halves: the table test
 * passes them straight to ClassifyAction, while the fixture tests seal intents, add receipts, call
 * Build and then read the pages over HTTP. A receipt counts for an action through its intent_id,
 * so the two ids must agree in the page tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/console/operator_views.h"
#include "internal/console/operator_views_test_util.h"

namespace tevu::console {
namespace {

using base::Duration;
using ::testing::HasSubstr;

// The custody carries padding and capitals, yet the table expects this receipt to count as
// federated. The intent id is copied rather than moved because the note below needs it again.
journal::Receipt Marker(std::string id, std::string intent) {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = intent;
  r.custody = " Identity_Federation ";
  // The id is spliced into the JSON without escaping, so callers must pass one that needs none,
  // such as i-fed.
  r.note = R"({"schema":"tevu/federation-marker/1","federation_id":"fed_1","intent_id":")" +
           intent +
           R"(","actions":["read"],"scope_key":"sk","expires_at":"2026-03-02T00:00:00Z",)"
           R"("payload_seen":false,"payload_returned":false})";
  return r;
}

// The intent id is fixed to the one the table test uses. A test that seals another intent must
// overwrite it, as the digest receipt further down does.
journal::Receipt Mode(std::string id, std::string mode, bool returned = false) {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = "i";
  r.custody = "inline";
  r.result_mode = std::move(mode);
  r.payload_returned = returned;
  r.result_bytes = 12;
  r.result_content_type = "text/plain";
  // The quotes in the resource id show up escaped in the rendezvous reason, which pins how that
  // text is quoted.
  r.result_resource_id = "bucket \"a\"";
  return r;
}

TEST(ClassifyActionTest, TheFirstRuleThatMatchesDecides) {
  journal::AuditRecord rec;
  rec.intent.intent_id = "i";
  // Custody alone, with no note, so there is no marker to read. It drives the row where federation
  // is claimed but not proven.
  journal::Receipt bare_fed;
  bare_fed.receipt_id = "r-fed";
  bare_fed.custody = "identity_federation";
  journal::Receipt reported;
  reported.receipt_id = "r-obs";
  reported.reported_by = "agent-7";
  // The half second is dropped in the expected reason, which prints 10:00:00Z.
  reported.reported_at = *base::Time::Parse(base::kRFC3339Nano, "2026-02-28T10:00:00.5Z");
  journal::AuditRecord window = rec;
  window.intent.observation_expires_at =
      *base::Time::Parse(base::kRFC3339Nano, "2026-03-01T00:00:00Z");
  struct Case {
    std::string name;
    journal::AuditRecord rec;
    std::vector<journal::Receipt> receipts;
    std::string mode;
    std::string why;
  };
  // Several rows hold two receipts that point to different answers, with the losing one placed
  // first. In the observation row a digest receipt precedes the reported one and the result is
  // still observed, so the rule's rank decides and not the receipt's position. The row with "
  // DIGEST " also shows that a mode is matched without regard to case or padding.
  const Case cases[] = {
      {"one marker outweighs bare federation receipts",
       rec,
       {bare_fed, Marker("r-m", "i")},
       "federated",
       "sealed marker receipt r-m: grant fed_1 for scope sk, expires 2026-03-02T00:00:00Z, "
       "payload_seen=false, payload_returned=false"},
      {"federation custody without a marker",
       rec,
       {Mode("r-d", "digest"), bare_fed},
       "unclassified",
       "receipt r-fed records identity-federation custody and carries no valid marker of schema "
       "tevu/federation-marker/1, so the record does not state that no payload was seen"},
      {"observation",
       rec,
       {Mode("r-d", "digest"), reported},
       "observed",
       "receipt r-obs was reported by agent-7 at 2026-02-28T10:00:00Z; the actor's word, not rail "
       "confirmation"},
      {"observation window",
       window,
       {},
       "observed",
       "the intent was issued under observational custody with a report window closing "
       "2026-03-01T00:00:00Z"},
      {"unknown modes are passed over",
       rec,
       {Mode("r-x", "zip"), Mode("r-d", " DIGEST ")},
       "digest",
       "receipt r-d records result_mode=digest; the body was read once, digested and discarded"},
      {"bounded with payload",
       rec,
       {Mode("r-b", "inline_bounded", true)},
       "bounded_passthrough",
       "receipt r-b records result_mode=inline_bounded with payload_returned=true (12 bytes, "
       "text/plain); content touched TEVU"},
      {"bounded without payload",
       rec,
       {Mode("r-b", "inline_bounded")},
       "bounded_no_payload",
       "receipt r-b records result_mode=inline_bounded with payload_returned=false; the "
       "capability permits content and none was delivered"},
      {"rendezvous",
       rec,
       {Mode("r-z", "rendezvous")},
       "rendezvous",
       "receipt r-z records result_mode=rendezvous at resource \"bucket \\\"a\\\"\"; the payload "
       "is at the resource, not here"},
      {"a receipt that states nothing",
       rec,
       {Mode("r-n", "")},
       "unclassified",
       "the sealed receipt records neither a federation marker, nor observation, nor a result "
       "mode, so the mode is not established"},
      {"no receipt",
       rec,
       {},
       "unclassified",
       "no sealed receipt names this intent, so the mode is not established"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointers refer into the table row, which outlives the call.
    std::vector<const journal::Receipt*> receipts;
    for (const journal::Receipt& r : c.receipts) receipts.push_back(&r);
    auto [mode, why] = ClassifyAction(c.rec, receipts);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(why, c.why);
  }
}

class FederationTest : public OperatorViewsTest {};

// Three actions are sealed: one with a marker, one with only a claim, one with a digest. The claim
// also says digest, so counting it would move that action out of unclassified.
TEST_F(FederationTest, ADispatchClaimTakesNoPartAndTheDocumentListsSevenModes) {
  const base::Time at = Now().Add(-Duration::kHour);
  Seal("i-fed", "a1", "crm.read", at);
  AddReceipt(Marker("r-m", "i-fed"));
  Seal("i-claimed", "a1", "crm.read", at);
  journal::Receipt claim;
  claim.receipt_id = "r-claim";
  claim.intent_id = "i-claimed";
  claim.execution_state = "claimed";
  claim.result_mode = "digest";
  claim.class_ = types::EffectClass::kMintedUnused;
  claim.grant_id = "g1";
  AddReceipt(claim);
  Seal("i-digest", "a1", "crm.read", at);
  journal::Receipt digest = Mode("r-d", "digest");
  digest.intent_id = "i-digest";
  AddReceipt(digest);
  Build(Full());
  base::http::ResponseRecorder w = Get("/federation.json?days=7");
  ASSERT_EQ(w.status(), 200) << w.body();
  base::Result<base::json::Value> doc = base::json::ParseOne(w.body());
  ASSERT_TRUE(doc.has_value()) << w.body();
  EXPECT_EQ(doc->Find("schema")->string_value(), "tevu/federation-dashboard/1");
  EXPECT_EQ(doc->Find("population_size")->number_text(), "3");
  // One federated action out of three gives 33.3%.
  EXPECT_EQ(doc->Find("federated_share_of_population")->string_value(), "33.3%");
  const auto& modes = doc->Find("modes")->array();
  ASSERT_EQ(modes.size(), 7u);
  // The three sealed actions fall in three different rows, so each of these positions counts one.
  EXPECT_EQ(modes[0].Find("count")->number_text(), "1");
  EXPECT_EQ(modes[4].Find("count")->number_text(), "1");
  EXPECT_EQ(modes[6].Find("count")->number_text(), "1");
  EXPECT_TRUE(modes[1].Find("payload_seen")->is_null());
  // This looks at the raw body, where the JSON encoder has written the ampersand as a
  // six-character escape. The parsed document would show a plain ampersand.
  EXPECT_THAT(w.body(), HasSubstr("/federation/records?mode=federated\\u0026days=7"));

  w = Get("/federation/records?mode=unclassified");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("no sealed receipt names this intent"));
  // Exact equality proves that the claimed action is listed and that neither of the other two is.
  EXPECT_EQ(AttrValues(w.body(), "data-intent"), std::vector<std::string>{"i-claimed"});
}

TEST_F(FederationTest, TheRecordsPageListsAtMost500) {
  const base::Time at = Now().Add(-Duration::kHour);
  // 501 is one more than the page lists. The heading must still give the full count of 501 while
  // only 500 rows appear.
  for (int i = 0; i < 501; ++i) {
    const std::string id = "i" + std::to_string(i);
    Seal(id, "a1", "crm.read", at);
    AddReceipt(Marker("r" + std::to_string(i), id));
  }
  Build(Full());
  base::http::ResponseRecorder w = Get("/federation/records?mode=federated");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(AttrValues(w.body(), "data-intent").size(), 500u);
  EXPECT_THAT(w.body(), HasSubstr("501 action(s) in this population"));
  EXPECT_THAT(w.body(), HasSubstr("The first 500 are listed."));
}

TEST_F(FederationTest, AModeOutsideTheDashboardIsRefused) {
  Build(Full());
  // A missing mode, a capitalised one and an unknown one are all refused. Unlike the modes in
  // receipts, the query value has to match exactly.
  for (const char* q : {"", "?mode=Federated", "?mode=everything"}) {
    SCOPED_TRACE(q);
    base::http::ResponseRecorder w = Get(std::string("/federation/records") + q);
    EXPECT_EQ(w.status(), 400);
    EXPECT_THAT(w.body(), HasSubstr("The records page needs a result mode from this dashboard"));
  }
}

}  // namespace
}  // namespace tevu::console
