/*
 * Drives the records API of the console through its HTTP handler and checks the JSON that comes
 * back. The fixture builds a fresh server over a test environment. Tests put work items straight
 * into the environment's store, then send bearer-token GET requests and read fields out of the
 * parsed body as text. The paging tests feed the cursor of one answer into the next request, so
 * the order of their requests matters. The last test leaves the server out and calls PageRecords
 * directly, to reach cursor offsets that ordinary paging does not hand out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/core_pages.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using base::http::ServerRequest;
using base::json::Value;
using testing::Env;
using ::testing::HasSubstr;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so tests may use server_ without a
    // null check.
    base::Result<std::unique_ptr<Server>> s = New(env_.Required());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  ResponseRecorder Get(std::string_view target, std::string_view token = "tok-p1") {
    ServerRequest r = testing::Request("GET", target);
    testing::WithBearer(r, token);
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }

  // Checks the status against want before parsing, so a bare call with the result dropped is still
  // a test of status 200. It uses EXPECT because the ASSERT macros only work in functions that
  // return void; a body that does not parse is recorded as a failure and gives a default Value.
  Value Doc(std::string_view target, int want = 200) {
    ResponseRecorder w = Get(target);
    EXPECT_EQ(w.status(), want) << w.body();
    base::Result<Value> v = base::json::ParseOne(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : Value();
  }

  void AddWork(std::string id, std::string tenant = "t1", std::string title = "") {
    types::Work w;
    w.work_id = std::move(id);
    w.tenant_id = std::move(tenant);
    // Reads w.work_id and not id, which was moved from two lines up. With no title given, "w05" is
    // stored as "Title w05", and searches see that text.
    w.title = title.empty() ? "Title " + w.work_id : title;
    w.sponsor = "p1";
    w.state = types::WorkState::kOpen;
    // ASSERT leaves only this helper on failure; the calling test carries on with the row absent.
    ASSERT_TRUE(env_.work->Create(w).has_value());
  }

  // Turns a field into text so that numbers, flags and strings compare alike: 25 becomes "25" and
  // false becomes "false". An absent field gives "<absent>", which keeps it apart from a field
  // that is present but empty, such as next_cursor on the last page.
  static std::string Str(const Value& v, std::string_view key) {
    const Value* f = v.Find(key);
    if (f == nullptr) return "<absent>";
    if (f->is_number()) return f->number_text();
    if (f->kind() == Value::Kind::kBool) return f->bool_value() ? "true" : "false";
    return f->string_value();
  }

  static std::string Message(const Value& v) { return Str(v, "message"); }

  // Declared before server_, so it is destroyed after it and outlives the server built from it.
  Env env_;
  std::unique_ptr<Server> server_;
};

TEST_F(RecordsTest, WalkingTwentyFiveRowsTenAtATime) {
  // The zero padding makes text order equal creation order, so w10 is the eleventh row whichever
  // of the two the listing follows.
  for (int i = 0; i < 25; ++i) AddWork(base::text::Sprintf("w%02d", i));
  Value first = Doc("/api/records?limit=10");
  // A reference into first, which therefore has to stay alive as long as p1 is read, down to the
  // last line of the test.
  const Value& p1 = *first.Find("page");
  EXPECT_EQ(Str(p1, "offset"), "0");
  EXPECT_EQ(Str(p1, "returned"), "10");
  EXPECT_EQ(Str(p1, "total"), "25");
  EXPECT_EQ(Str(p1, "total_available"), "25");
  EXPECT_EQ(Str(p1, "has_previous"), "false");
  EXPECT_EQ(Str(p1, "previous_cursor"), "");
  ASSERT_NE(Str(p1, "next_cursor"), "");
  EXPECT_EQ(Str(first, "scope"), "work records in the verified operator workspace");
  EXPECT_EQ(Str(first.Find("records")->array()[0], "id"), "w00");
  EXPECT_EQ(Str(first.Find("records")->array()[0], "receipts"), "0");

  Value second = Doc("/api/records?limit=10&cursor=" + Str(p1, "next_cursor"));
  const Value& p2 = *second.Find("page");
  EXPECT_EQ(Str(p2, "offset"), "10");
  EXPECT_EQ(Str(p2, "has_previous"), "true");
  EXPECT_EQ(Str(p2, "previous_cursor"), "");  // the previous page is the first
  EXPECT_EQ(Str(second.Find("records")->array()[0], "id"), "w10");

  Value third = Doc("/api/records?limit=10&cursor=" + Str(p2, "next_cursor"));
  const Value& p3 = *third.Find("page");
  EXPECT_EQ(Str(p3, "offset"), "20");
  EXPECT_EQ(Str(p3, "returned"), "5");
  EXPECT_EQ(Str(p3, "next_cursor"), "");
  ASSERT_NE(Str(p3, "previous_cursor"), "");
  // Going back from offset 20 with a page size of 10 lands on 10, the second page, which does
  // carry a usable cursor.
  Value back = Doc("/api/records?limit=10&cursor=" + Str(p3, "previous_cursor"));
  EXPECT_EQ(Str(*back.Find("page"), "offset"), "10");
  // Nothing was added while walking, so the first and last page report the same snapshot.
  EXPECT_EQ(Str(p1, "snapshot"), Str(p3, "snapshot"));
}

TEST_F(RecordsTest, AWorkItemAddedBetweenPagesChangesTheSnapshot) {
  // Twelve rows against a page size of 10 leave two over, which is what makes the first answer
  // carry a next_cursor.
  for (int i = 0; i < 12; ++i) AddWork(base::text::Sprintf("w%02d", i));
  Value first = Doc("/api/records?limit=10");
  AddWork("w05a");
  Value changed =
      Doc("/api/records?limit=10&cursor=" + Str(*first.Find("page"), "next_cursor"), 409);
  EXPECT_EQ(Str(changed, "error"), "conflict");
  EXPECT_EQ(Message(changed),
            "The matching evidence changed. Return to the first page to read a fresh snapshot.");
}

TEST_F(RecordsTest, ACursorIsRefusedAcrossFiltersTenantsAndEndpoints) {
  for (int i = 0; i < 12; ++i) AddWork(base::text::Sprintf("w%02d", i));
  // The same id under a second tenant has to be accepted.
  AddWork("w00", "t2");
  // The parsed document is a temporary that ends with this statement; Str returns its own string,
  // so the cursor survives it.
  const std::string cursor = Str(*Doc("/api/records?limit=10").Find("page"), "next_cursor");
  const std::string mismatch = "The evidence cursor does not match this workspace and filter.";
  // Each case changes one thing about the request that produced the cursor. The rows were all
  // created open with titles like "Title w00", so state=open and q=w would still match them; the
  // cursor is tied to the query itself and not just to the rows it selects.
  struct Case {
    const char* name;
    std::string target;
    std::string token;
  } cases[] = {
      {"another filter", "/api/records?limit=10&state=open&cursor=" + cursor, "tok-p1"},
      {"another search", "/api/records?limit=10&q=w&cursor=" + cursor, "tok-p1"},
      {"another page size", "/api/records?limit=11&cursor=" + cursor, "tok-p1"},
      {"another tenant", "/api/records?limit=10&cursor=" + cursor, "tok-q2"},
      {"another endpoint", "/api/records/w00?limit=10&cursor=" + cursor, "tok-p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Get(c.target, c.token);
    // A cursor used in the wrong place is 400, unlike the 409 given when the data changed under a
    // matching cursor.
    EXPECT_EQ(w.status(), 400);
    EXPECT_THAT(w.body(), HasSubstr(mismatch)) << w.body();
  }
  // %21%21 decodes to "!!", which is outside the Base64 alphabet, so this gets the message for an
  // unreadable cursor and not the mismatch one.
  ResponseRecorder garbled = Get("/api/records?limit=10&cursor=%21%21");
  EXPECT_THAT(garbled.body(), HasSubstr("The evidence cursor is invalid."));
}

TEST_F(RecordsTest, QueryRefusals) {
  // Queries are percent-encoded: %2B-5 arrives as "+-5" and %2010 as " 10", and neither counts as
  // a number. Names are matched by case, so "Open" is refused where "open" is accepted.
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"limit=0", "Page size must be between 1 and 100."},
      {"limit=101", "Page size must be between 1 and 100."},
      {"limit=-1", "Page size must be between 1 and 100."},
      {"limit=ten", "Page size must be between 1 and 100."},
      {"limit=%2B-5", "Page size must be between 1 and 100."},
      {"limit=%2010", "Page size must be between 1 and 100."},
      {"q=" + std::string(201, 'x'), "The evidence filter or cursor exceeds its size limit."},
      {"state=Open", "Choose a supported work state."},
      {"tone=green", "Choose a supported enforcement tone."},
      {"status=late", "Choose a supported outcome review status."},
      {"class=all", "Choose a supported receipt class."},
      {"cursor=abc", "A cursor requires an explicit page size."},
  };
  for (const Case& c : cases) {
    // Shortens the trace, since one query holds 201 filler bytes.
    SCOPED_TRACE(c.query.substr(0, 20));
    Value v = Doc("/api/records?" + c.query, 400);
    EXPECT_EQ(Message(v), c.message);
  }
  // Both ends of the range are allowed, and a leading plus sign is too: %2B7 is "+7".
  Doc("/api/records?limit=1");
  Doc("/api/records?limit=100");
  Doc("/api/records?limit=%2B7");
  // Three blanks either side of 199 bytes: trimmed, then within the bound.
  Doc("/api/records?q=%20%20%20" + std::string(199, 'x') + "%20%20%20");
}

TEST_F(RecordsTest, FiltersByStateToneAndSearch) {
  AddWork("w1", "t1", "Quarterly Close");
  AddWork("w2", "t1", "Other");
  ASSERT_TRUE(env_.work->Transition("t1", "w2", types::WorkState::kBlocked, "").has_value());
  auto ids = [&](std::string_view q) {
    // Collects the ids in the order the answer lists them, so the comparisons below check order as
    // well as membership.
    std::vector<std::string> out;
    const Value doc = Doc(std::string("/api/records?") + std::string(q));
    for (const Value& row : doc.Find("records")->array()) {
      out.push_back(Str(row, "id"));
    }
    return out;
  };
  EXPECT_EQ(ids("state=blocked"), std::vector<std::string>{"w2"});
  // A supported state that matches nothing gives an empty list and status 200, not a refusal.
  EXPECT_EQ(ids("state=__missing__"), std::vector<std::string>{});
  EXPECT_EQ(ids("q=QUARTERLY"), std::vector<std::string>{"w1"});
  EXPECT_EQ(ids("tone=all"), (std::vector<std::string>{"w1", "w2"}));
  // Without receipts the enforcement tone is none of ok, warn and bad.
  EXPECT_EQ(ids("tone=neutral"), (std::vector<std::string>{"w1", "w2"}));
  Value v = Doc("/api/records?state=blocked");
  // total_available counts both rows before the filter. The request named no limit, and the
  // reported limit is 1, with one row matching.
  EXPECT_EQ(Str(*v.Find("page"), "total_available"), "2");
  EXPECT_EQ(Str(*v.Find("page"), "limit"), "1");
}

TEST_F(RecordsTest, OneRecordsEvidenceWholePagedOrDownloaded) {
  AddWork("w1");
  Value whole = Doc("/api/records/w1");
  EXPECT_EQ(Str(*whole.Find("work"), "id"), "w1");
  EXPECT_EQ(whole.Find("does_not_prove")->array().size(), 8u);
  EXPECT_EQ(whole.Find("receipt_page"), nullptr);
  EXPECT_EQ(whole.Find("execution_controls"), nullptr);
  // Asking for a receipt class switches the answer to paged form, with 25 as the page size when
  // none is given.
  Value paged = Doc("/api/records/w1?class=executed");
  EXPECT_EQ(Str(*paged.Find("receipt_page"), "limit"), "25");
  EXPECT_EQ(Str(paged, "excluded_total"), "0");

  // Neither value turns the answer into a download, while "1" below does.
  for (const char* v : {"true", "yes"}) {
    ResponseRecorder w = Get(std::string("/api/records/w1?download=") + v);
    EXPECT_EQ(w.header().Get("Content-Disposition"), "");
  }
  ResponseRecorder d = Get("/api/records/w1?download=1");
  ASSERT_EQ(d.status(), 200);
  // The first six bytes of SHA-256("w1").
  EXPECT_EQ(d.header().Get("Content-Disposition"),
            "attachment; filename=\"tevu-work-" + RecordDigest("w1").substr(0, 12) + ".json\"");
  EXPECT_THAT(d.body(), HasSubstr("\"execution_controls\":[]"));

  Value missing = Doc("/api/records/w-none", 404);
  EXPECT_EQ(Message(missing),
            "No work with id w-none exists in this tenant, so there is no evidence to show.");
}

TEST(PageRecordsTest, CursorBoundsOfTheSnapshot) {
  std::vector<base::json::Raw> rows;
  // Each row is ready-made JSON, here the bare numbers 0 to 24.
  for (int i = 0; i < 25; ++i) rows.push_back({std::to_string(i)});
  RecordQuery q;
  q.limit = 10;
  base::Result<PagedRows> first = PageRecords("t1", "records", rows, 25, q);
  ASSERT_TRUE(first.has_value());
  // A cursor is the page's own: rebuild one at 25 and at 26 from the first
  // page's scope and snapshot.
  base::Result<std::string> raw =
      base::encoding::Base64Decode(first->page.next_cursor, base::encoding::Base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  auto at = [&](int offset) {
    std::string c = *raw;
    // Needs the first "10" in the decoded cursor to be the offset. Everything else stays as
    // issued, so scope and snapshot still match and the offset alone decides the result.
    c.replace(c.find("10"), 2, std::to_string(offset));
    RecordQuery with = q;
    with.cursor = base::encoding::Base64Encode(c, base::encoding::Base64::kRawURL);
    return PageRecords("t1", "records", rows, 25, with);
  };
  // An offset equal to the row count is the inclusive upper bound: it is valid and gives an empty
  // page. One more, 26, is refused.
  base::Result<PagedRows> end = at(25);
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(end->page.returned, 0);
  base::Result<PagedRows> beyond = at(26);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().Message(), "The evidence cursor is outside this snapshot.");
}

}  // namespace
}  // namespace tevu::console
