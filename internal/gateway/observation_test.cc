/*
 * Posts observation reports to a Gateway over a journal and a settable clock, then checks both the
 * answer and what the journal holds afterwards. The fixture registers agents a1 and a2 and builds
 * the gateway; a test seals an intent first, since a report needs a sealed record to refer to.
 * Refusals, the stored receipt, concurrent reports and journal failures are covered through the
 * HTTP handler, while one direct call to Observe and the scrubbing test look at the errors
 * themselves.
 */
#include "internal/gateway/observation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/json/write.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_fixture_test.h"
#include "internal/gateway/status.h"

namespace tevu::gateway {
namespace {

using testing::ReportsEnv;

const base::Duration kWindow = base::Duration::kHour * 24;

// A report body for `intent` with `extra` members appended.
std::string Report(std::string_view intent, std::string_view extra = "") {
  // Both arguments are pasted in unescaped, so `extra` must already be JSON members without an
  // outer comma: int-1 with "note":"x" gives {"intent_id":"int-1","note":"x"}.
  std::string body = R"({"intent_id":")" + std::string(intent) + "\"";
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

class ObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.AddAgent("a1", {});
    e_.AddAgent("a2", {});
    // The agents are added before the gateway is built. A null gateway ends SetUp at the
    // assertion, since Post dereferences gw_.
    gw_ = e_.Build();
    ASSERT_NE(gw_, nullptr);
  }

  // A sealed pass-through intent of a1 whose window closes a day from now.
  journal::AuditRecord PassThrough(std::string id, std::string tenant = "t1") {
    // The deadline is taken from the clock at the time of the call, so a test that moves the clock
    // first also moves the window.
    return e_.Seal(std::move(id), "a1", "crm", true, e_.env.clock.Now().Add(kWindow), "",
                   std::move(tenant));
  }

  base::http::ResponseRecorder Post(std::string body, std::string_view actor = "a1") {
    return e_.Serve(&Gateway::HandleObserve, *gw_, "POST", "/v1/observe", std::move(body), actor);
  }

  ReportsEnv e_;
  std::shared_ptr<Gateway> gw_;
};

// The rows share one journal. Many of them name int-note, which works because each of those is
// refused: it stays unreported, and no row meets a 409 by accident.
TEST_F(ObservationTest, ReportsAreRefusedOrRecordedAsTheTableSays) {
  const base::Time start = e_.env.clock.Now();
  PassThrough("int-early");
  PassThrough("int-late");
  PassThrough("int-other", "t2");
  PassThrough("int-note");
  // Differs from a PassThrough intent only in not being allowed, so the refusal can come from
  // nothing else.
  e_.Seal("int-refused", "a1", "crm", false, start.Add(kWindow));
  // Sealed without a deadline, which gives an intent that has no observation window.
  e_.Seal("int-custodied", "a1", "crm", true);
  const std::string closes = start.Add(kWindow).UTC().Format(base::kRFC3339);
  struct Case {
    std::string name;
    std::string body;
    std::string actor;
    base::Duration at;  // after the start
    int want_status;
    std::string want_reason;  // empty: recorded
  } cases[] = {
      {"at the deadline", Report("int-late"), "a1", kWindow, 403,
       "the observation window for intent int-late closed at " + closes +
           "; a report after the window is refused rather than recorded late"},
      {"one nanosecond before the deadline", Report("int-early"), "a1",
       kWindow - base::Duration::FromNanos(1), 200, ""},
      {"another tenant's intent",
       Report("int-other"),
       "a1",
       {},
       404,
       "intent \"int-other\" is not in tenant \"t1\"; a report names a sealed record this journal "
       "holds"},
      {"an unknown intent",
       Report("int-none"),
       "a1",
       {},
       404,
       "intent \"int-none\" is not in tenant \"t1\"; a report names a sealed record this journal "
       "holds"},
      {"another actor",
       Report("int-note"),
       "a2",
       {},
       403,
       "intent int-note was issued to actor \"a1\"; only that actor may report its effect, and a "
       "report from anyone else would attribute an effect to the wrong principal"},
      {"a refused intent",
       Report("int-refused"),
       "a1",
       {},
       403,
       "intent int-refused was refused, so there is no authorisation to report an effect "
       "against"},
      {"a custodied intent",
       Report("int-custodied"),
       "a1",
       {},
       403,
       "intent int-custodied was not issued under pass_through custody, so its outcome comes from "
       "the connector that executed it and never from the actor's report"},
      {"a blank intent id",
       Report("  "),
       "a1",
       {},
       400,
       "intent_id is required: a report names the intent it is about"},
      {"an intent id over its bound",
       Report(std::string(129, 'i')),
       "a1",
       {},
       400,
       "intent_id is 129 bytes, the bound is 128"},
      {"a note of 2049 bytes",
       Report("int-note", R"("note":")" + std::string(2049, 'n') + "\""),
       "a1",
       {},
       400,
       "note is 2049 bytes, the bound is 2048"},
      {"an outcome over its bound",
       Report("int-note", R"("outcome":")" + std::string(257, 'o') + "\""),
       "a1",
       {},
       400,
       "outcome is 257 bytes, the bound is 256"},
      {"a body naming a tenant",
       Report("int-note", R"("tenant_id":"t1")"),
       "a1",
       {},
       400,
       "request body is not a valid observation report: json: unknown field \"tenant_id\""},
      {"a body over 65536 bytes",
       Report("int-note", R"("effect_id":")" + std::string(65536, 'e') + "\""),
       "a1",
       {},
       400,
       "request body is not a valid observation report: http: request body too large"},
      {"no token",
       Report("int-note"),
       "",
       {},
       401,
       "unauthenticated: present a bearer token in Authorization or X-TEVU-Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from `start` and not advanced, so rows do not add up: the first row stands at the
    // deadline, the second goes back one nanosecond before it, and the later ones return to the
    // start.
    e_.env.clock.Set(start.Add(c.at));
    auto w = Post(c.body, c.actor);
    EXPECT_EQ(w.status(), c.want_status) << w.body();
    if (!c.want_reason.empty()) {
      EXPECT_EQ(testing::Reason(w), c.want_reason);
    }
  }
  // Only the one report inside its window reached the journal.
  base::Result<std::vector<journal::Receipt>> receipts = e_.env.journal->Receipts("t1");
  ASSERT_TRUE(receipts);
  // A row that was refused but still wrote a receipt would show here, even though its status and
  // reason had matched.
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ((*receipts)[0].intent_id, "int-early");
}

TEST_F(ObservationTest, ARecordedReportIsAnObservationalReceipt) {
  const journal::AuditRecord rec = PassThrough("int-1");
  e_.env.clock.Advance(base::Duration::kMinute);
  // The bound counts bytes, not characters: 2046 letters and a two-byte "é" make 2048, exactly
  // kMaxReportedNoteBytes, so this is the longest note accepted.
  const std::string note = std::string(2046, 'n') + "é";  // 2048 bytes
  // In a raw string the escapes reach the JSON decoder as written and become control bytes only
  // there, so scrubbing is seen to work on decoded text. The tab, the newline and the 0x7F each
  // turn into "?", and the spaces around fx-1 are trimmed.
  auto w = Post(Report("int-1", R"("effect_id":" fx-1 ","outcome":"sent\tto\nbank\u007f",)"
                                R"("note":")" +
                                    note + "\""));
  ASSERT_EQ(w.status(), 200) << w.body();
  const base::json::Value body = testing::Body(w);
  EXPECT_EQ(body.Find("intent_id")->string_value(), "int-1");
  EXPECT_EQ(body.Find("label")->string_value(), "observational");
  EXPECT_EQ(body.Find("enforcement")->string_value(), "observed");
  EXPECT_FALSE(body.Find("counts_toward_coverage")->bool_value());

  base::Result<std::vector<journal::Receipt>> receipts = e_.env.journal->Receipts("t1");
  ASSERT_TRUE(receipts);
  ASSERT_EQ(receipts->size(), 1u);
  const journal::Receipt& r = (*receipts)[0];
  EXPECT_EQ(r.receipt_id.rfind("rcpt_", 0), 0u) << r.receipt_id;
  // The answer must show the receipt as stored, with the id it has in the journal.
  EXPECT_EQ(body.Find("receipt")->Find("receipt_id")->string_value(), r.receipt_id);
  EXPECT_FALSE(r.receipt_hash.empty());
  EXPECT_EQ(r.custody, "pass_through");
  EXPECT_EQ(r.effect, "executed");
  EXPECT_EQ(r.class_, types::EffectClass::kExecuted);
  EXPECT_EQ(r.effect_id, "fx-1");
  EXPECT_EQ(r.reported_outcome, "sent?to?bank?");
  EXPECT_EQ(r.note, note);
  EXPECT_EQ(r.reported_by, "a1");
  EXPECT_EQ(r.work_id, "w1");
  EXPECT_EQ(r.record_hash, rec.record_hash);
  // The clock has not moved since the post, so its present time is the time of the report.
  EXPECT_EQ(r.reported_at, e_.env.clock.Now().UTC());
  EXPECT_EQ(r.issued_at, r.reported_at);
  // The body gave no observed_at, and the receipt leaves it zero instead of filling in the time of
  // the report.
  EXPECT_TRUE(r.observed_at.IsZero());
  EXPECT_FALSE(journal::CountsTowardCoverage(r));

  // The second report names the first.
  e_.env.clock.Advance(base::Duration::kMinute);
  // Sent one minute after the first, yet the refusal must quote the first report's time, which
  // shows that it is read from the stored receipt.
  w = Post(Report("int-1"));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(testing::Reason(w),
            "intent int-1 was already reported by a1 at " + r.reported_at.Format(base::kRFC3339) +
                "; a second report would rewrite what the record says happened");
}

TEST_F(ObservationTest, ObservedAtIsKeptInUTC) {
  PassThrough("int-1");
  auto w = Post(Report("int-1", R"("observed_at":"2026-01-15T13:30:00+02:00")"));
  ASSERT_EQ(w.status(), 200) << w.body();
  // 13:30 at +02:00 is 11:30 UTC, which is 1768476600, or 1800 seconds before 12:00 UTC on that
  // day.
  EXPECT_EQ((*e_.env.journal->Receipts("t1"))[0].observed_at,
            base::Time::Unix(1768476600, 0).UTC());
}

TEST_F(ObservationTest, TwoConcurrentReportsGiveOneReceiptAndOneConflict) {
  // Repeated with a fresh intent each round, because one round might happen to run the two threads
  // one after the other.
  for (int round = 0; round < 5; ++round) {
    const std::string id = "int-race-" + std::to_string(round);
    PassThrough(id);
    int statuses[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // `t` is captured by value since the loop changes it; each thread then writes its own
      // element of `statuses`, which is read only after both joins.
      threads.emplace_back([&, t] { statuses[t] = Post(Report(id)).status(); });
    }
    for (std::thread& t : threads) t.join();
    // Either thread may win, so the smaller and the larger status are compared instead of fixed
    // positions.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
  }
  // One receipt for each of the five rounds; a lost race would leave more.
  EXPECT_EQ(e_.env.journal->Receipts("t1")->size(), 5u);
}

TEST_F(ObservationTest, AJournalThatFailsRefusesTheReport) {
  PassThrough("int-1");
  // Breaks the duplicate check, which comes before the write, so the report is refused without an
  // attempt to store it.
  e_.journal->fail_receipts = true;
  auto w = Post(Report("int-1"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "the intent's existing receipts could not be read (journal: receipts are unreadable), "
            "so a duplicate report cannot be excluded; failing closed");
  // With reading restored, the same report passes the duplicate check and fails at the write. It
  // gets 503 and not 409, because the first attempt left no receipt behind.
  e_.journal->fail_receipts = false;
  e_.journal->fail_record_receipt = true;
  w = Post(Report("int-1"));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "the observational receipt for intent int-1 could not be recorded durably (journal: "
            "the disk is full); the report is refused rather than acknowledged");
  e_.journal->fail_record_receipt = false;
  EXPECT_TRUE(e_.env.journal->Receipts("t1")->empty());

  // Calls Observe without the HTTP layer to see the error itself. The empty intent id is refused
  // first, so the journal plays no part.
  base::Result<ObserveResponse> r = gw_->Observe(Caller{"t1", "a1", ""}, ObserveRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrObservationInvalid()));
  EXPECT_EQ(ObservationStatus(r.error()), 400);
}

TEST(ScrubReportedTest, ReplacesControlBytesAndKeepsOthers) {
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the "d" would become part of it. The two bytes of "é" are both above 0x7F and stay as they
  // are.
  EXPECT_EQ(*ScrubReported("note",
                           "  a\tb\nc\x7f"
                           "d\x01 é ",
                           100),
            "a?b?c?d? é");
  // Thirteen bytes before trimming and ten after, so a bound of 10 is met exactly; the next value
  // has eleven and is refused.
  EXPECT_EQ(*ScrubReported("note", std::string(10, 'x') + "   ", 10), std::string(10, 'x'));
  base::Result<std::string> over = ScrubReported("effect_id", std::string(11, 'x'), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "effect_id is 11 bytes, the bound is 10");
  EXPECT_TRUE(base::Is(over.error(), ErrObservationInvalid()));
}

}  // namespace
}  // namespace tevu::gateway
