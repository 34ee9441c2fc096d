/*
 * Sends requests to the console's review routes and checks the status, the notice text and how
 * many records were sealed under a given name. Where a test needs rows with chosen decision and
 * expiry times, it fills a FakeEntitlements, points Deps at it and calls Build again to replace
 * the console made in SetUp. Reads go to the register in Deps::entitlements while the review write
 * goes to the separate ReviewSource in Deps::access_reviews, so a test can swap or remove either
 * one. The roles of p1 in tenant t1 decide what a request may do, and the dates written out in
 * expectations rest on a fixture clock that reads 2026-03-01T10:00:00Z.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/console/access_fixture_test.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kDay;
using ::testing::Not;

// The deployment's review write as a thin layer over the real store.
class StoreReviews final : public ReviewSource {
 public:
  // Keeps references only, so the store and the clock must outlive this object.
  StoreReviews(access::AccessStore& store, const base::Clock& clock)
      : store_(store), clock_(clock) {}
  // Stamps the review with the test clock and drops the updated request the store returns, since
  // the interface reports only success or an error.
  base::Result<void> Review(std::string_view t, std::string_view id, std::string_view by,
                            std::string_view note) override {
    // Checked before the store is touched, so a refused review leaves the register as it was.
    if (refuse) return *refuse;
    base::Result<access::Request> done = store_.Review(t, id, by, note, clock_.Now());
    if (!done) return done.error();
    return base::Ok();
  }
  // While set, this error answers each review; it stays in force until a test resets it.
  std::optional<base::Error> refuse;

 private:
  access::AccessStore& store_;
  const base::Clock& clock_;
};

// Rows of a CSV text read independently of the writer: fields split at
// commas outside quotes, doubled quotes undone, lines ended by CRLF.
std::vector<std::vector<std::string>> ReadCSV(std::string_view text, bool* crlf) {
  // A row reaches this list only at its CRLF, so a last line without one would be missing from the
  // result and show up as a wrong row count.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // Inside quotes, commas and line breaks are data. A bare newline there belongs to the field and
  // does not clear *crlf.
  bool quoted = false;
  *crlf = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The doubled quote has to be tried before the closing one, or the first of the pair would
      // end the field. For example, the input "a ""b""" in its outer quotes reads as a "b".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        // Steps over the second quote of the pair, which would otherwise be read as a closing
        // quote.
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      // Consumes the newline of the pair; left in place, it would reach the bare-newline branch
      // and set *crlf to false.
      ++i;
    } else if (c == '\n') {
      *crlf = false;
    } else {
      field += c;
    }
  }
  return rows;
}

class ReviewTest : public testing::AccessStoreTest {
 protected:
  // Dereferences store_ during construction, so the base class must have created the store in its
  // own constructor and not in SetUp.
  ReviewTest() : reviews_(*store_, env_.clock) {}
  void SetUp() override {
    Build(ReviewDeps());
    // The starting role for each test. A later Set for p1 replaces it, which is how tests move to
    // auditor, admin or owner.
    env_.roles.Set("t1", "p1", {types::Role::kApprover});
  }
  // Hands back a Deps value that a test can alter field by field before passing it to Build.
  Deps ReviewDeps() {
    Deps deps = BaseDeps();
    deps.access_reviews = &reviews_;
    return deps;
  }
  // A granted request as the register holds it, in a fake register, for the
  // cases the real store would not let a test build directly.
  access::Request Granted(std::string id, std::string shape, base::Time decided,
                          base::Time expires) {
    access::Request r;
    r.request_id = std::move(id);
    r.tenant_id = "t1";
    r.actor_id = "a1";
    r.capability = "mail.send";
    r.duration = types::AccessDuration(shape);
    r.state = access::State::kGranted;
    // Raised and decided at the same instant, so one argument fixes the age of the grant.
    r.created_at = decided;
    r.decided_at = decided;
    r.decided_by = base::List<std::string>{"p1"};
    r.expires_at = expires;
    // Only the break_glass shape carries a post-hoc obligation; the other shape used with this
    // helper, standing, is judged by its expiry.
    r.review_required = shape == "break_glass";
    return r;
  }
  // Builds the console over `fake` instead of the real register.
  void OverFake(testing::FakeEntitlements& fake) {
    // The console holds a pointer to the fake, so the fake must outlive its use. Writes still go
    // through reviews_ to the real store, which does not hold the fake's rows, so a test that
    // needs a successful write supplies another ReviewSource.
    Deps deps = ReviewDeps();
    deps.entitlements = &fake;
    Build(deps);
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void; if parsing fails,
  // the caller gets a default Value.
  base::json::Value Reminders() {
    ResponseRecorder w = Get("/api/reviews/reminders");
    EXPECT_EQ(w.status(), 200) << w.body();
    base::Result<base::json::Value> v = base::json::ParseOne(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : base::json::Value();
  }

  StoreReviews reviews_;
};

// The outcome in the redirect depends on the row's shape and expiry, not on anything the write
// returns, because the write reports plain success for each id.
TEST_F(ReviewTest, OutcomesFollowTheRow) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  // Five days before expiry lies inside the 7-day window in which a standing grant may be
  // re-attested.
  fake.AddRequest(Granted("r-live", "standing", now.Add(-kDay * 85), now.Add(kDay * 5)));
  // Expired a day ago: the review is still recorded, but the outcome is lapsed instead of
  // reattested.
  fake.AddRequest(Granted("r-lapsed", "standing", now.Add(-kDay * 91), now.Add(-kDay)));
  fake.AddRequest(Granted("r-obl", "break_glass", now.Add(-base::Duration::kHour), now.Add(kDay)));
  // Eight days before expiry is one day too early, so this row is refused with 409.
  fake.AddRequest(Granted("r-far", "standing", now.Add(-kDay * 82), now.Add(kDay * 8)));
  struct Case {
    std::string id;
    int status;
    std::string location;
  } cases[] = {
      {"r-live", 303, "/access/reviews?outcome=reattested"},
      {"r-lapsed", 303, "/access/reviews?outcome=lapsed"},
      {"r-obl", 303, "/access/reviews?outcome=closed"},
      {"r-far", 409, ""},
  };
  // The fake register holds these rows; the review write is told to succeed.
  class Accepting final : public ReviewSource {
   public:
    base::Result<void> Review(std::string_view, std::string_view id, std::string_view,
                              std::string_view) override {
      // Records which ids got as far as the write.
      ids.emplace_back(id);
      return base::Ok();
    }
    std::vector<std::string> ids;
  } accepting;
  Deps deps = ReviewDeps();
  deps.entitlements = &fake;
  deps.access_reviews = &accepting;
  Build(deps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ResponseRecorder w = Post("/access/" + c.id + "/review", "note=looked");
    EXPECT_EQ(w.status(), c.status) << ErrorNotice(w.body());
    // A refusal does not redirect, so Location is compared for the 303 cases only.
    if (c.status == 303) {
      EXPECT_EQ(w.header().Get("Location"), c.location);
    }
  }
  // r-far is absent, which shows that the console turned it away before calling the write.
  EXPECT_THAT(accepting.ids, ElementsAre("r-live", "r-lapsed", "r-obl"));
  // Four posts but three seals: only the reviews passed on to the write are counted.
  EXPECT_EQ(Sealed("console/entitlement"), 3u);
  EXPECT_THAT(Unescaped(Get("/access/reviews?outcome=lapsed").body()),
              HasSubstr("a lapsed grant is not resurrected by looking at it."));
}

TEST_F(ReviewTest, AJustInTimeGrantOwesNoReview) {
  Raise("r1");
  ResponseRecorder w = Post("/access/inbox/r1/decide", "decision=grant");
  // Must stop here on failure, because an undecided request could also draw a 409 below, for a
  // different reason.
  ASSERT_EQ(w.status(), 303) << ErrorNotice(w.body());
  // A just-in-time grant owes no review.
  w = Post("/access/r1/review", "note=fine");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorNotice(w.body()),
            "That request has no review to record: it carries no open post-hoc obligation and it "
            "is not a standing grant whose review is due. Nothing was reviewed.");
  // Neither the grant made through the inbox nor the refused review counts under this name.
  EXPECT_EQ(Sealed("console/entitlement"), 0u);
}

// Covers two kinds of refusal: those the console makes itself, which seal nothing, and those the
// write returns, which are sealed and mapped to a status by the kind of error.
TEST_F(ReviewTest, RefusalsOfTheWrite) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  fake.AddRequest(Granted("r-obl", "break_glass", now.Add(-base::Duration::kHour), now.Add(kDay)));
  OverFake(fake);
  ResponseRecorder w = Post("/access/missing/review");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(ErrorNotice(w.body()),
            "No access request with id missing exists in this tenant, so there is nothing to "
            "review. Nothing was reviewed.");
  // One byte over the limit of 4096.
  w = Post("/access/r-obl/review", "note=" + std::string(4097, 'n'));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(ErrorNotice(w.body()),
            "The review note is longer than 4096 bytes, so nothing was reviewed.");
  EXPECT_EQ(Sealed("console/entitlement"), 0u);

  // ErrInvalid is wrapped with extra text and must still map to 400, so the console has to match
  // the wrapped error and not its message. An error of no known kind becomes 500.
  struct Case {
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {access::ErrNotFound(), 404,
       "No access request with id r-obl exists in this tenant, so there was nothing to review. "
       "Nothing was reviewed."},
      {access::ErrAlreadyReviewed(), 409,
       "The register refused the review because that request has no review to record. Nothing "
       "was reviewed: access: the post-hoc review obligation is already closed"},
      {access::ErrNotReviewable(), 409,
       "The register refused the review because that request has no review to record. Nothing "
       "was reviewed: access: the access request has no review to record"},
      {base::text::Errorf("%w: blank reviewer", access::ErrInvalid()), 400,
       "The register refused the review. Nothing was reviewed: access: invalid access request: "
       "blank reviewer"},
      {base::Error::New("disk full"), 500,
       "The review could not be recorded, so nothing was reviewed and the grant is unchanged: "
       "disk full"},
  };
  size_t n = 0;
  // In form encoding a plus sign is a space, so each posted note decodes to 4098 bytes and trims
  // to exactly 4096, the longest note allowed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reviews_.refuse = c.err;
    // Surrounding spaces do not count against the note's limit.
    w = Post("/access/r-obl/review", "note=+" + std::string(4096, 'n') + "+");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
    // The record is sealed even though the write fails, so the count climbs by one per case, from
    // 1 to 5.
    EXPECT_EQ(Sealed("console/entitlement"), ++n);
  }
  // An auditor may not record a review, even for a row that exists.
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  EXPECT_EQ(Post("/access/r-obl/review").status(), 403);
  // The JSON twin.
  env_.roles.Set("t1", "p1", {types::Role::kOwner});
  reviews_.refuse = std::nullopt;
  // The real store has no r-obl, so a successful write needs a source that accepts any id.
  class Accepting final : public ReviewSource {
   public:
    base::Result<void> Review(std::string_view, std::string_view, std::string_view,
                              std::string_view) override {
      return base::Ok();
    }
  } accepting;
  Deps deps = ReviewDeps();
  deps.entitlements = &fake;
  deps.access_reviews = &accepting;
  Build(deps);
  // The same outcome word as in the page's redirect, here as a JSON body ending in a newline.
  EXPECT_EQ(Post("/api/workflows/access/r-obl/review").body(), "{\"outcome\":\"closed\"}\n");
}

// An obligation is due from the moment of its decision and a standing grant at its expiry. Sorted
// by that time, the rows lie at -2 days, -25 hours, -23 hours and +5 days.
TEST_F(ReviewTest, RemindersBandAndEscalate) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  const base::Duration h = base::Duration::kHour;
  // These two obligations straddle the 1 day band: 25 hours owed escalates, 23 hours does not.
  fake.AddRequest(Granted("r-25h", "break_glass", now.Add(-h * 25), now.Add(kDay)));
  fake.AddRequest(Granted("r-23h", "break_glass", now.Add(-h * 23), now.Add(kDay)));
  fake.AddRequest(Granted("r-soon", "standing", now.Add(-kDay * 85), now.Add(kDay * 5)));
  fake.AddRequest(Granted("r-over", "standing", now.Add(-kDay * 92), now.Add(-kDay * 2)));
  // Thirty days from expiry is outside the 7-day window, so five rows give four reminders.
  fake.AddRequest(Granted("r-none", "standing", now.Add(-kDay), now.Add(kDay * 30)));
  OverFake(fake);
  base::json::Value doc = Reminders();
  EXPECT_TRUE(doc.Find("register_wired")->bool_value());
  EXPECT_EQ(doc.Find("escalation_band")->string_value(), "1 day");
  // Refers into doc, which has to stay alive while list is used.
  const auto& list = doc.Find("reminders")->array();
  ASSERT_EQ(list.size(), 4u);
  // By due time: the overdue standing grant, the two obligations (by their
  // decision), then the one due soon.
  std::vector<std::string> ids, bands;
  for (const base::json::Value& rem : list) {
    ids.push_back(rem.Find("request_id")->string_value());
    bands.push_back(rem.Find("band")->string_value());
  }
  EXPECT_THAT(ids, ElementsAre("r-over", "r-25h", "r-23h", "r-soon"));
  EXPECT_THAT(bands, ElementsAre("standing_overdue", "obligation_open", "obligation_open",
                                 "standing_due_soon"));
  const base::json::Value& esc = list[1];
  EXPECT_TRUE(esc.Find("escalate")->bool_value());
  // p1 decided and is also a1's manager (its sponsor): listed once.
  ASSERT_EQ(esc.Find("escalate_to")->array().size(), 1u);
  EXPECT_EQ(esc.Find("escalate_to")->array()[0].string_value(), "p1");
  // Ten o'clock on 1 March less 25 hours is nine o'clock on 28 February.
  EXPECT_EQ(esc.Find("escalation_basis")->string_value(),
            "owed since 2026-02-28T09:00:00Z, past the 1 day escalation band");
  EXPECT_FALSE(list[2].Find("escalate")->bool_value());
  // The key is present with a null value when nothing escalates, not an empty array.
  EXPECT_TRUE(list[2].Find("escalate_to")->is_null());
  EXPECT_TRUE(list[0].Find("escalate")->bool_value());   // overdue two days
  EXPECT_FALSE(list[3].Find("escalate")->bool_value());  // due soon: never
  const base::json::Value* summary = doc.Find("summary");
  EXPECT_EQ(summary->Find("open_obligations")->number_text(), "2");
  EXPECT_EQ(summary->Find("overdue_standing")->number_text(), "1");
  EXPECT_EQ(summary->Find("due_soon_standing")->number_text(), "1");
  // Counts r-over and r-25h, so overdue grants and obligations share one total.
  EXPECT_EQ(summary->Find("escalations")->number_text(), "2");
  EXPECT_EQ(doc.Find("does_not_prove")->array().size(), 3u);
}

// A missing register is reported inside a 200 answer: the list is empty, the totals are zero and
// the escalation band is left out altogether.
TEST_F(ReviewTest, WithoutARegisterTheReminderDocumentSaysSo) {
  Deps deps = ReviewDeps();
  deps.entitlements = nullptr;
  Build(deps);
  ResponseRecorder w = Get("/api/reviews/reminders");
  ASSERT_EQ(w.status(), 200);
  base::json::Value doc = *base::json::ParseOne(w.body());
  EXPECT_FALSE(doc.Find("register_wired")->bool_value());
  EXPECT_EQ(doc.Find("escalation_band"), nullptr);
  EXPECT_TRUE(doc.Find("reminders")->array().empty());
  EXPECT_EQ(doc.Find("summary")->Find("escalations")->number_text(), "0");
  ASSERT_EQ(doc.Find("does_not_prove")->array().size(), 1u);
}

// The window includes its edge: 3, 5 and 7 days ahead are listed and 8 is not, which with the
// already reviewed row left out gives the 3 in the summary.
TEST_F(ReviewTest, TheQueuePageSortsAndSummarises) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  fake.AddRequest(Granted("r-soon", "standing", now.Add(-kDay * 85), now.Add(kDay * 5)));
  fake.AddRequest(Granted("r-sooner", "standing", now.Add(-kDay * 87), now.Add(kDay * 3)));
  fake.AddRequest(Granted("r-7d", "standing", now.Add(-kDay * 83), now.Add(kDay * 7)));
  fake.AddRequest(Granted("r-8d", "standing", now.Add(-kDay * 82), now.Add(kDay * 8)));
  access::Request reviewed_late = Granted("r-rev", "standing", now.Add(-kDay * 85), now.Add(kDay));
  reviewed_late.reviewed_at = now.Add(kDay * 2);  // at or after its expiry: not due
  reviewed_late.reviewed_by = "p1";
  fake.AddRequest(reviewed_late);
  OverFake(fake);
  std::string body = Get("/access/reviews").body();
  EXPECT_THAT(body, HasSubstr("0 post-hoc review obligation(s) open, 3 standing grant(s) due for "
                              "review"));
  // The angle brackets matter, since a bare r-soon would also match inside r-sooner.
  EXPECT_LT(body.find(">r-sooner<"), body.find(">r-soon<"));
  EXPECT_LT(body.find(">r-soon<"), body.find(">r-7d<"));
  EXPECT_THAT(body, Not(HasSubstr(">r-8d<")));
  // Viewing the queue is itself sealed, once, under its own name.
  EXPECT_EQ(Sealed("console/access-reviews"), 1u);
}

TEST_F(ReviewTest, TheExportIsCSVForAnAdminOnly) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  access::Request a = Granted("r-a", "standing", now.Add(-kDay * 85), now.Add(kDay * 5));
  // The export goes by whether a review was recorded, so a grant that is no longer live still
  // appears.
  a.state = access::State::kRevoked;  // reviewed, later revoked
  a.reviewed_at = now.Add(-kDay);
  a.reviewed_by = "p1";
  a.review_note = " keeps, \"for now\"";
  a.decided_by = base::List<std::string>{"p1", "p2"};
  fake.AddRequest(a);
  access::Request b = Granted("r-b", "break_glass", now.Add(-kDay * 3), now.Add(kDay));
  // A zero time must come out as 0001-01-01T00:00:00Z and not as an empty cell.
  b.decided_at = base::Time();
  b.reviewed_at = now.Add(-kDay * 2);
  b.reviewed_by = "p1";
  b.review_note = "line one\nline two";
  fake.AddRequest(b);
  // Has no review recorded, so it must stay out of the file.
  fake.AddRequest(Granted("r-never", "standing", now.Add(-kDay), now.Add(kDay * 30)));
  OverFake(fake);
  // p1 is still an approver here, which is not enough for the export.
  EXPECT_EQ(Get("/api/reviews/export").status(), 403);
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  ResponseRecorder w = Get("/api/reviews/export");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.header().Get("Content-Disposition"),
            "attachment; filename=completed-reviews-20260301.csv");
  bool crlf = false;
  std::vector<std::vector<std::string>> rows = ReadCSV(w.body(), &crlf);
  EXPECT_TRUE(crlf);
  // The header and two reviews. r-b comes first although it was added second, because it was
  // reviewed a day earlier.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0],
              ElementsAre("request_id", "actor_id", "capability", "shape", "state", "decided_by",
                          "decided_at", "expires_at", "reviewed_by", "reviewed_at", "review_note"));
  EXPECT_THAT(rows[1], ElementsAre("r-b", "a1", "mail.send", "break_glass", "granted", "p1",
                                   "0001-01-01T00:00:00Z", "2026-03-02T10:00:00Z", "p1",
                                   "2026-02-27T10:00:00Z", "line one\nline two"));
  EXPECT_THAT(rows[2], ElementsAre("r-a", "a1", "mail.send", "standing", "revoked", "p1; p2",
                                   "2025-12-06T10:00:00Z", "2026-03-06T10:00:00Z", "p1",
                                   "2026-02-28T10:00:00Z", " keeps, \"for now\""));
  // Checks the raw bytes as well, since ReadCSV undoes the quoting and would hide how the cell was
  // written.
  EXPECT_THAT(w.body(), HasSubstr("\" keeps, \"\"for now\"\"\"\r\n"));
}

// A cell a spreadsheet would run as a formula opens as text: a leading "'"
// inside its quotes. Every other cell is written as before, byte for byte.
TEST_F(ReviewTest, TheExportNeutralisesFormulaCells) {
  testing::FakeEntitlements fake;
  const base::Time now = env_.clock.Now();
  struct Row {
    std::string id;
    std::string actor;
    std::string note;
  };
  // The rows vary the first character of the actor and note cells, as both columns are free text.
  // In r-08 the signs stand only past the first character, r-09 starts with a space and r-10 is
  // empty.
  const Row rows[] = {
      {"r-01", "a1", "=1+1"},
      {"r-02", "+", "plain"},
      {"r-03", "a1", "-"},
      {"r-04", "@SUM(A1)", "@SUM(A1)"},
      {"r-05", "a1", "\tcmd"},
      {"r-06", "a1", "\rcmd"},
      {"r-07", "a1", "=HYPERLINK(\"http://x.test\",\"a, b\")"},
      {"r-08", "a-1", "a=b, +c"},
      {"r-09", "a1", " lead"},
      {"r-10", "a1", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    access::Request r = Granted(row.id, "standing", now.Add(-kDay * 85), now.Add(kDay * 5));
    r.actor_id = row.actor;
    r.review_note = row.note;
    r.reviewed_by = "p1";
    // Gives each review its own minute, from 10:01 for r-01 to 10:10 for r-10, so that ordering by
    // review time is settled.
    r.reviewed_at = now.Add(-kDay).Add(base::Duration::kMinute * ++n);
    fake.AddRequest(r);
  }
  OverFake(fake);
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  ResponseRecorder w = Get("/api/reviews/export");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Without the variable the path is relative, so the test then has to run from the directory that
  // contains internal.
  const char* dir = std::getenv("TEVU_TESTDATA");
  base::Result<std::string> golden = base::fs::ReadFile(base::fs::Join(
      dir != nullptr ? dir : "internal/console/testdata", "completed-reviews-formulas.csv"));
  ASSERT_TRUE(golden.has_value()) << golden.error().Message();
  // Compares every byte, so the golden file must keep its line endings and matches only while the
  // fixture clock and the rows above stay the same.
  EXPECT_EQ(w.body(), *golden);
}

TEST_F(ReviewTest, WithoutTheSeamsNothingIsReviewed) {
  Deps deps = ReviewDeps();
  deps.access_reviews = nullptr;
  Build(deps);
  // No request r1 was raised in this test, so 503 instead of 404 shows that the wiring is checked
  // before the row is looked up.
  ResponseRecorder w = Post("/access/r1/review");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This deployment has no review write wired to the console, so no review can be "
            "recorded here. Nothing was reviewed.");
  // The write is still missing from the same deps, so the notice below also shows that the absent
  // register is reported ahead of the absent write.
  deps.entitlements = nullptr;
  Build(deps);
  w = Post("/access/r1/review");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This deployment has no access register wired to the console, so no review can be "
            "recorded here. Nothing was reviewed.");
  EXPECT_THAT(Get("/access/reviews").body(), HasSubstr("no access register wired"));
  // The export needs an admin; as an approver p1 would be expected to get 403 rather than the 503
  // tested here.
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  w = Get("/api/reviews/export");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This deployment has no access register wired to the console, so there are no "
            "completed reviews to export. Nothing was exported.");
  EXPECT_EQ(Sealed("console/entitlement"), 0u);
}

}  // namespace
}  // namespace tevu::console
