/*
 * Drives grant presentation and grant receipts through the gateway's HTTP handlers. A test usually
 * seals a record, mints a grant from it and sends requests as one of two agents, then checks the
 * response and the receipts left in the journal. The fixture's environment supplies the clock,
 * broker and journal, and the journal can be told to fail. The last test calls the id parser
 * directly.
 */
#include "internal/gateway/grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/credentials/broker.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_fixture_test.h"

namespace tevu::gateway {
namespace {

using testing::ReportsEnv;

class GrantsTest : public ::testing::Test {
 protected:
  // Two agents are needed so that one can present a grant held by the other. The environment is
  // filled before Build makes the gateway from it.
  void SetUp() override {
    e_.AddAgent("a1", {});
    e_.AddAgent("a2", {});
    gw_ = e_.Build();
    ASSERT_NE(gw_, nullptr);
  }

  // A grant of `actor` minted for the sealed record `rec`, its id naming the
  // record's sequence unless `id` is given.
  types::Grant Mint(const journal::AuditRecord& rec, std::string id = "",
                    types::RiskTier tier = types::RiskTier::kR1) {
    types::Grant g;
    // With no id given, the id is made from the record's actor, capability and sequence, which
    // lets a report find its record by sequence. Tests that want the search by holder and task
    // pass an id such as "g-lone".
    g.grant_id = id.empty() ? credentials::NewGrantID(rec.intent.actor_id, rec.intent.capability,
                                                      rec.intent.sequence)
                            : std::move(id);
    g.actor_id = rec.intent.actor_id;
    g.tenant_id = rec.intent.tenant_id;
    g.capability = rec.intent.capability;
    g.tier = tier;
    g.task_id = rec.intent.task_id;
    g.issued_at = e_.env.clock.Now();
    // Ten minutes of life, which the expiry check in the refusal test steps past by advancing the
    // clock eleven.
    g.expires_at = g.issued_at.Add(base::Duration::kMinute * 10);
    base::Result<types::Grant> minted = e_.env.broker->Mint(g);
    EXPECT_TRUE(minted) << minted.error().Message();
    // On a failed mint the test is already marked as failed; returning the unminted grant avoids
    // reading a value that isn't there.
    return minted ? *minted : g;
  }

  // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  base::http::ResponseRecorder Present(std::string_view grant_id, std::string_view actor = "a1") {
    return e_.Serve(&Gateway::HandlePresentGrant, *gw_, "POST", "/v1/grants/present",
                    R"({"grant_id":")" + std::string(grant_id) + "\"}", actor);
  }
  base::http::ResponseRecorder Report(std::string_view grant_id, bool executed, bool rail,
                                      std::string_view actor = "a1") {
    return e_.Serve(&Gateway::HandleGrantReceipt, *gw_, "POST", "/v1/grants/receipt",
                    R"({"grant_id":")" + std::string(grant_id) + R"(","executed":)" +
                        (executed ? "true" : "false") + R"(,"rail_confirmed":)" +
                        (rail ? "true" : "false") + "}",
                    actor);
  }

  // Reads the journal directly, not through a handler, and covers tenant "t1" alone. A failed read
  // is not handled here.
  std::vector<journal::Receipt> Receipts() { return *e_.env.journal->Receipts("t1"); }

  ReportsEnv e_;
  std::shared_ptr<Gateway> gw_;
};

TEST_F(GrantsTest, APresentedGrantShowsWhatItEntitles) {
  const journal::AuditRecord rec = e_.Seal("int-1", "a1", "crm", true, {}, "task-9");
  // kR3 in place of the default kR1, so the tier shown can't be right by accident.
  const types::Grant g = Mint(rec, "", types::RiskTier::kR3);
  auto w = Present(g.grant_id);
  ASSERT_EQ(w.status(), 200) << w.body();
  // Compares the exact bytes, so key order counts. The two times are Mint's ten minutes apart, the
  // tier appears as the number 3, and spend_cap_usd is missing because Mint leaves it at zero.
  EXPECT_EQ(w.body(), R"({"grant_id":")" + g.grant_id +
                          R"(","actor_id":"a1","tenant_id":"t1","capability":"crm","tier":3,)"
                          R"("task_id":"task-9","issued_at":"2026-01-15T12:00:00Z",)"
                          R"("expires_at":"2026-01-15T12:10:00Z"})"
                          "\n");
  EXPECT_TRUE(Receipts().empty());  // a presentation writes nothing
}

// Runs the refusals that need only a request from a table, then the two that need a changed
// environment: an expired grant and a gateway with no authenticator.
TEST_F(GrantsTest, PresentationRefusals) {
  const types::Grant g = Mint(e_.Seal("int-1", "a1", "crm", true));
  const types::Grant revoked = Mint(e_.Seal("int-2", "a1", "crm", true));
  // Revoked before the table runs; its case expects the same reason as an unknown id, so the
  // answer doesn't tell the two apart.
  ASSERT_TRUE(e_.env.broker->Revoke("t1", revoked.grant_id, "test"));
  struct Case {
    std::string name;
    std::string body;
    std::string actor;
    int want_status;
    std::string want_reason;
  } cases[] = {
      {"another actor's grant", R"({"grant_id":")" + g.grant_id + "\"}", "a2", 403,
       "credentials: grant presented by a different actor"},
      {"a revoked grant", R"({"grant_id":")" + revoked.grant_id + "\"}", "a1", 404,
       "credentials: grant is unknown, expired or revoked"},
      {"an unknown grant", R"({"grant_id":"gr_nothing"})", "a1", 404,
       "credentials: grant is unknown, expired or revoked"},
      {"no grant id", R"({"grant_id":""})", "a1", 400, "grant_id is required"},
      {"an unknown key", R"({"grant_id":"x","executed":true})", "a1", 400,
       "request body is not a valid grant present request: json: unknown field \"executed\""},
      {"no token", R"({"grant_id":"x"})", "", 401,
       "unauthenticated: present a bearer token in Authorization or X-TEVU-Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w =
        e_.Serve(&Gateway::HandlePresentGrant, *gw_, "POST", "/v1/grants/present", c.body, c.actor);
    EXPECT_EQ(w.status(), c.want_status) << w.body();
    EXPECT_EQ(testing::Reason(w), c.want_reason);
  }
  // Done after the table, because g must still be live when the "another actor's grant" case
  // expects 403 and not 404.
  e_.env.clock.Advance(base::Duration::kMinute * 11);
  auto w = Present(g.grant_id);
  EXPECT_EQ(w.status(), 404) << w.body();

  // Without an authenticator or a transport policy no presenter is bound.
  e_.env.deps.auth = nullptr;
  // Requests without a token are allowed in general here, yet a receipt must still be refused:
  // with no authenticated caller there is nobody to bind the grant to.
  e_.env.deps.allow_unauthenticated = true;
  auto open = e_.Build();
  w = e_.Serve(&Gateway::HandleGrantReceipt, *open, "POST", "/v1/grants/receipt",
               R"({"grant_id":"x"})", "a1");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(testing::Reason(w), "presenter binding requires an authenticated caller");
}

// Follows one grant reported as executed and then as unused, and another reported as unused twice.
// The first leaves one receipt and the second leaves two, three in all.
TEST_F(GrantsTest, AnExecutedReportIsFinalAndUnusedOnesAccumulate) {
  const journal::AuditRecord rec = e_.Seal("int-1", "a1", "crm", true);
  const types::Grant used = Mint(rec);
  e_.env.clock.Advance(base::Duration::kSecond);
  auto first = Report(used.grant_id, true, true);
  ASSERT_EQ(first.status(), 200) << first.body();
  // The clock moves on between the reports, so a receipt built afresh for the second would carry
  // different times and the bodies would not match.
  e_.env.clock.Advance(base::Duration::kSecond);
  auto second = Report(used.grant_id, false, false);
  ASSERT_EQ(second.status(), 200) << second.body();
  EXPECT_EQ(first.body(), second.body());
  std::vector<journal::Receipt> rs = Receipts();
  // The contradicting second report must not have written anything.
  ASSERT_EQ(rs.size(), 1u);
  const journal::Receipt& r = rs[0];
  EXPECT_EQ(testing::Body(second).Find("receipt")->Find("receipt_id")->string_value(),
            r.receipt_id);
  EXPECT_EQ(r.class_, types::EffectClass::kExecuted);
  EXPECT_EQ(r.effect, "executed");
  EXPECT_EQ(r.reported_outcome, "executed");
  EXPECT_TRUE(r.rail_confirmed);
  // Both times come from the same clock reading in the gateway, hence exact equality.
  EXPECT_EQ(r.confirmed_at, r.issued_at);
  EXPECT_EQ(r.reported_at, r.issued_at);
  EXPECT_EQ(r.reported_by, "a1");
  EXPECT_EQ(r.intent_id, "int-1");
  EXPECT_EQ(r.record_hash, rec.record_hash);
  EXPECT_EQ(r.engine_version, "tevu-policy/1");  // filled from the sealed record

  // A grant reported unused twice leaves two receipts; a rail confirmation
  // without execution counts for nothing.
  const types::Grant unused = Mint(e_.Seal("int-2", "a1", "crm", true));
  auto a = Report(unused.grant_id, false, true);
  auto b = Report(unused.grant_id, false, false);
  ASSERT_EQ(a.status(), 200) << a.body();
  ASSERT_EQ(b.status(), 200) << b.body();
  // Unused reports are not final, so the second gets a receipt of its own and not a repeat of the
  // first.
  EXPECT_NE(a.body(), b.body());
  rs = Receipts();
  ASSERT_EQ(rs.size(), 3u);
  // rs[0] is the executed receipt from above; the two that follow belong to the unused grant.
  for (const journal::Receipt& u : {rs[1], rs[2]}) {
    EXPECT_EQ(u.class_, types::EffectClass::kMintedUnused);
    EXPECT_EQ(u.effect, "minted_unused");
    EXPECT_FALSE(u.rail_confirmed);
    EXPECT_TRUE(u.confirmed_at.IsZero());
  }
  const base::json::Value view = testing::Body(a);
  // The response must show the outcome as recorded: the rail confirmation sent in this report
  // comes back as false.
  EXPECT_FALSE(view.Find("executed")->bool_value());
  EXPECT_FALSE(view.Find("rail_confirmed")->bool_value());
  EXPECT_EQ(view.Find("intent_id")->string_value(), "int-2");
}

// An executed receipt that did not come from a holder's report is just as final as one that did.
TEST_F(GrantsTest, ABrokerExecutedGrantAnswersTheBrokersReceipt) {
  const journal::AuditRecord rec = e_.Seal("int-1", "a1", "crm", true);
  const types::Grant g = Mint(rec);
  // Written straight to the journal. execution_state stays unset, which the gateway's search for
  // an executed receipt requires.
  journal::Receipt broker{.receipt_id = "rcpt_broker",
                          .intent_id = "int-1",
                          .tenant_id = "t1",
                          .custody = "inline",
                          .grant_id = g.grant_id,
                          .effect_id = "rail-7",
                          .effect = "executed",
                          .class_ = types::EffectClass::kExecuted,
                          .rail_confirmed = true};
  ASSERT_TRUE(e_.env.journal->RecordReceipt(broker));
  // The holder claims the grant went unused, but the stored receipt wins and executed comes back
  // true.
  auto w = Report(g.grant_id, false, false);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(testing::Body(w).Find("receipt")->Find("receipt_id")->string_value(), "rcpt_broker");
  EXPECT_TRUE(testing::Body(w).Find("executed")->bool_value());
  EXPECT_EQ(Receipts().size(), 1u);
}

// The steps build on each other: each sealed record adds to what later searches can match, so
// their order matters.
TEST_F(GrantsTest, AnIDNamingNoSequenceNeedsExactlyOneMatch) {
  e_.Seal("int-1", "a1", "crm", true, {}, "task-1");
  // Holder and capability fit int-1 too; the task alone narrows the search to int-2.
  const types::Grant lone = Mint(e_.Seal("int-2", "a1", "crm", true, {}, "task-2"), "g-lone");
  auto w = Report(lone.grant_id, false, false);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(testing::Body(w).Find("intent_id")->string_value(), "int-2");

  e_.Seal("int-3", "a1", "crm", true, {}, "task-2");
  // int-4 was not allowed, so it is no candidate. That leaves int-2 and int-3, both for task-2,
  // and the report is refused.
  const types::Grant twice = Mint(e_.Seal("int-4", "a1", "crm", false, {}, "task-2"), "g-twice");
  w = Report(twice.grant_id, false, false);
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(testing::Reason(w),
            "grant g-twice matches more than one sealed intent; refusing rather than guessing");

  // The sequence in a well-formed id picks one of several matches.
  const journal::AuditRecord rec = e_.Seal("int-5", "a1", "crm", true, {}, "task-2");
  // int-2, int-3 and int-5 now all fit the grant, and its generated id carries the sequence of
  // int-5.
  const types::Grant named = Mint(rec);
  w = Report(named.grant_id, false, false);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(testing::Body(w).Find("intent_id")->string_value(), "int-5");

  // A later report finds the record an earlier receipt was bound to.
  w = Report(lone.grant_id, true, false);
  ASSERT_EQ(w.status(), 200) << w.body();
  // A fresh search for "g-lone" would now find three matches and fail; the receipt from its first
  // report leads straight back to int-2.
  EXPECT_EQ(testing::Body(w).Find("intent_id")->string_value(), "int-2");

  // The only record a2 has was not allowed, so the search ends with no match at all.
  const types::Grant none = Mint(e_.Seal("int-6", "a2", "crm", false), "g-none");
  w = Report(none.grant_id, false, false, "a2");
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(testing::Reason(w), "no sealed intent in tenant \"t1\" authorises grant g-none");
}

// Makes the journal fail at one point after another. A report must be answered with 503 each time,
// and the reason must name the step that failed along with the journal's own error.
TEST_F(GrantsTest, AnUnreadableJournalFailsClosed) {
  const types::Grant g = Mint(e_.Seal("int-1", "a1", "crm", true));
  // This hits the search for an executed receipt. Going on regardless could write a second receipt
  // for a grant that already has a final one.
  e_.journal->fail_receipts = true;
  auto w = Report(g.grant_id, true, false);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(
      testing::Reason(w),
      "existing receipts could not be read; failing closed: journal: receipts are unreadable");
  e_.journal->fail_receipts = false;
  // Records and receipts are read as one snapshot, so unreadable records
  // stop the report at its first read of the journal.
  e_.journal->fail_records = true;
  w = Report(g.grant_id, true, false);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "existing receipts could not be read; failing closed: journal: records are unreadable");
  e_.journal->fail_records = false;
  // Reads work again, so the report gets through both lookups and fails only when the receipt is
  // stored.
  e_.journal->fail_record_receipt = true;
  w = Report(g.grant_id, true, false);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w), "the receipt for grant " + g.grant_id +
                                    " could not be recorded; failing closed: journal: the disk is "
                                    "full");
  // After three failed reports no receipt may be left behind.
  EXPECT_TRUE(Receipts().empty());
}

TEST(SequenceFromGrantIDTest, ReadsTheSequenceAfterTheCapability) {
  // The first two cases hold the same number, 15 * 16 + 15 = 255, once with extra characters after
  // the sixteen digits and once in capitals. The others fail on the length, a character that is no
  // hex digit, or the prefix.
  struct Case {
    std::string id;
    std::optional<uint64_t> want;
  } cases[] = {
      {"gr_crm_00000000000000ffdeadbeef", 255},
      {"gr_crm_00000000000000FF", 255},
      {"gr_crm_000000000000001", std::nullopt},  // fifteen digits
      {"gr_crm_00000000000000fg", std::nullopt},
      {"gr_pay_0000000000000001", std::nullopt},  // another capability
      {"g-lone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    types::Grant g;
    g.grant_id = c.id;
    // The same capability for each case, so an id made for "pay" must be turned away.
    g.capability = "crm";
    EXPECT_EQ(SequenceFromGrantID(g), c.want);
  }
}

}  // namespace
}  // namespace tevu::gateway
