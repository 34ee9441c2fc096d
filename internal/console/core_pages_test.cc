/*
 * Drives the operator console's core pages and their JSON counterparts in process, and checks
 * status codes, notices, figures and the records left in the journal. The fixture owns an Env of
 * stores, a temporary directory for the approval register and one Server. A test usually fills the
 * stores, builds the server from a Deps value, sends a request and reads the recorded response.
 * The stores stay reachable beside the server, so a test can also check what a request wrote.
 * Small wrapper classes replace one store at a time to force a missing history, a recommendation
 * or a failed read.
 */
#include "internal/console/core_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/approval/directory_lookup.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::Duration;
using base::http::ResponseRecorder;
using base::http::ServerRequest;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the parse result unchecked, so it is meant for well-formed literals written in the
// tests.
base::Time T(std::string_view rfc3339) { return *base::Time::Parse(base::kRFC3339Nano, rfc3339); }

// Returns the inner markup of the first bad notice, or an empty string when the page has none. The
// text ends at the next closing div, so a div nested in the notice would cut it short. Entities
// stay escaped, because the body is searched as raw HTML.
std::string Notice(const std::string& body) {
  constexpr std::string_view kOpen = "<div class=\"notice bad\">";
  size_t at = body.find(kOpen);
  if (at == std::string::npos) return "";
  at += kOpen.size();
  return body.substr(at, body.find("</div>", at) - at);
}

// A file of this package's testdata, whole.
std::string ReadTestdata(std::string_view name) {
  // Without the variable the path is relative to the working directory, so the test then has to
  // run from the root of the source tree.
  const char* dir = std::getenv("TEVU_TESTDATA");
  base::Result<std::string> text = base::fs::ReadFile(
      base::fs::Join(dir != nullptr ? dir : "internal/console/testdata", std::string(name)));
  // A function that returns a value cannot use ASSERT, so a failed read is recorded here and the
  // caller goes on with an empty string.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text ? *text : "";
}

// A body that does not parse marks the test as failed and yields a default value, so the caller's
// later lookups run against that instead of a document.
base::json::Value JSON(const std::string& body) {
  base::Result<base::json::Value> v = base::json::ParseOne(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? *v : base::json::Value();
}

// Gives a field as text so that numbers and strings compare the same way: a JSON 2500 is matched
// by "2500" with no floating-point step. A missing key gives "<absent>", which keeps it apart from
// a field that is present but empty.
std::string Text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.Find(key);
  return f == nullptr ? "<absent>" : (f->is_number() ? f->number_text() : f->string_value());
}

// A work store that keeps no transition log of its own: everything but the
// history ability, answered by a real store.
class NoHistoryStore final : public work::Store {
 public:
  // Takes the real store by reference and does not own it. Writes go through to that store, so a
  // test may change the data either here or through env_.work and see the same records.
  explicit NoHistoryStore(work::Store& inner) : inner_(inner) {}
  base::Result<types::Work> Claim(std::string_view t, std::string_view w, std::string_view a,
                                  Duration d) override {
    return inner_.Claim(t, w, a, d);
  }
  base::Result<types::Work> Commit(std::string_view t, std::string_view w, double amount,
                                   const types::EffectKey& k) override {
    return inner_.Commit(t, w, amount, k);
  }
  base::Result<types::Work> Create(const types::Work& w) override { return inner_.Create(w); }
  base::Result<bool> EffectCommitted(std::string_view t, std::string_view w,
                                     const types::EffectKey& k) override {
    return inner_.EffectCommitted(t, w, k);
  }
  base::Result<types::Work> Get(std::string_view t, std::string_view w) override {
    return inner_.Get(t, w);
  }
  base::Result<std::vector<types::Work>> List(std::string_view t, const work::Filter& f) override {
    return inner_.List(t, f);
  }
  base::Result<types::Work> Release(std::string_view t, std::string_view w,
                                    const types::EffectKey& k) override {
    return inner_.Release(t, w, k);
  }
  base::Result<types::Work> Transition(std::string_view t, std::string_view w, types::WorkState s,
                                       std::string_view n) override {
    return inner_.Transition(t, w, s, n);
  }
  base::Result<types::Work> Unclaim(std::string_view t, std::string_view w,
                                    std::string_view a) override {
    return inner_.Unclaim(t, w, a);
  }

 private:
  // The wrapped store has to outlive this object. The wrapper in turn has to exist for as long as
  // a server built on it is asked for pages.
  work::Store& inner_;
};

// Shared fixture of the page tests. The protected helpers write straight to the stores, while Get
// and Post go through the server's handler, so a test can set up state without depending on the
// pages it checks.
class CorePagesTest : public ::testing::Test {
 protected:
  // The lookup is made before the store because the store is handed a raw pointer to it. The
  // register lives in a directory of its own under dir_, which lets a test move or inspect it on
  // disk. It takes its time from env_.clock, so advancing that clock also ages the approvals.
  CorePagesTest() {
    humans_ = approval::HumanLookupFromDirectory(env_.directory);
    base::Result<std::unique_ptr<approval::FileStore>> st =
        approval::NewFileStoreWithClock(dir_.Join("approvals"), humans_.get(), env_.clock);
    // A constructor cannot use the fatal ASSERT macros, which return from the function, so this
    // check is an EXPECT.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    env_.approvals = std::move(*st);
  }

  // Takes the dependencies by value, so anything a test sets on its Deps has to be set before this
  // call. Calling it again replaces the server and keeps the data in env_, which is how one test
  // can view the same tenant through two different stores.
  void Build(Deps deps) {
    base::Result<std::unique_ptr<Server>> s = New(deps);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // Runs the handler directly on a recorder, with no socket involved. The default token is the one
  // whose decisions are recorded under operator p1, so role changes made for p1 apply to these
  // requests.
  ResponseRecorder Get(std::string_view target, std::string_view token = "tok-p1") {
    ServerRequest r = testing::Request("GET", target);
    testing::WithBearer(r, token);
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }

  // Sends a form body, for the JSON endpoint as well as for the pages. The body must already be
  // form encoded: a plus sign in it arrives as a space.
  ResponseRecorder Post(std::string_view target, std::string body) {
    ServerRequest r = testing::FormPost(target, std::move(body));
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }

  // Creates a work record of tenant t1 sponsored by p1. It returns the record as it was submitted
  // and not the store's answer, so anything the store fills in has to be read back from env_.work.
  types::Work AddWork(std::string id, types::WorkState state = types::WorkState::kOpen,
                      double budget = 100) {
    types::Work w;
    w.work_id = std::move(id);
    w.tenant_id = "t1";
    w.title = "Title " + w.work_id;
    w.sponsor = "p1";
    w.state = state;
    w.budget_usd = budget;
    base::Result<types::Work> made = env_.work->Create(w);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return w;
  }

  // Raises an approval on work w1 with a lifetime of one hour from the fixture clock. A test that
  // needs it pending must not advance the clock that far. Approvals raised without advancing the
  // clock share a creation time.
  types::Approval Raise(std::string id, std::string intent, base::Time created = {}) {
    types::Approval a;
    a.approval_id = std::move(id);
    a.tenant_id = "t1";
    a.work_id = "w1";
    a.intent_id = std::move(intent);
    a.requester = "a1";
    a.payload_hash = "ph";
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    (void)created;
    base::Result<types::Approval> got = env_.approvals->Request(a, Duration::kHour);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : a;
  }

  // Seals one action record.
  void Decide(std::string intent, bool allowed, base::Time at, std::string work = "",
              std::string rule = "") {
    // The intent's kind is left unset, which is what separates this action record from the
    // governance record KnownMix builds by hand.
    journal::AuditRecord rec;
    rec.intent.intent_id = intent;
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = "a1";
    rec.intent.capability = "crm.read";
    rec.intent.action = "read";
    rec.intent.work_id = std::move(work);
    rec.decision.allowed = allowed;
    rec.decision.reason = allowed ? "ok" : "no";
    rec.decision.decided_at = at;
    // The matched rule decides how an allowed record is counted: KnownMix passes the
    // access-request rule here to get an access-register transition, which the coverage figures
    // leave out of the decisions.
    rec.decision.matched_rule_id = std::move(rule);
    rec.policy_bundle_id = "bundle-1";
    // Recording comes first and sealing second, since sealing names the intent of a record the
    // journal already holds. The pages link to an intent only after this second step.
    ASSERT_TRUE(env_.journal.Record(rec).has_value());
    ASSERT_TRUE(env_.journal.Seal(intent).has_value());
  }

  // Builds two kinds of receipt from one flag. An empty state gives an executed receipt. A
  // non-empty one gives an execution-control receipt, with the minted-unused class and a grant id
  // made from the intent id.
  void Receipt(std::string id, std::string intent, std::string custody, bool rail, base::Time at,
               std::string state = "") {
    journal::Receipt r;
    r.receipt_id = std::move(id);
    r.intent_id = std::move(intent);
    r.tenant_id = "t1";
    r.custody = std::move(custody);
    r.execution_state = std::move(state);
    r.class_ = r.execution_state.empty() ? types::EffectClass::kExecuted
                                         : types::EffectClass::kMintedUnused;
    // The effect id follows from the receipt id, so "r-confirmed" gives "eff-r-confirmed". The
    // rail evidence in KnownMix spells out these derived ids, so changing the prefix here would
    // break the match.
    r.effect_id = "eff-" + r.receipt_id;
    if (!r.execution_state.empty()) r.grant_id = "g-" + r.intent_id;
    r.rail_confirmed = rail;
    r.issued_at = at;
    base::Result<void> done = env_.journal.RecordReceipt(r);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  // The mix every page is checked against (clock at 2026-03-01T10:00:00Z):
  // a denial; an execution the rail confirmed; one it did not; a
  // pass-through observation with rail evidence; a governance record; an
  // access-register transition; and an execution-control receipt.
  void KnownMix(Deps& deps) {
    // Nine days and one hour before the fixture clock, so the whole mix falls inside a 30 day
    // period. All records and receipts share this instant, which leaves the receipt id to settle
    // their order.
    const base::Time at = T("2026-02-20T09:00:00Z");
    // These four are the denominator of the coverage figure. One is denied and three are
    // authorized. Of those three, two have executed receipts under inline custody and one has only
    // a pass-through receipt, which makes it the unclassified one: 1 + 2 + 1 = 4.
    Decide("i-denied", false, at, "w1");
    Decide("i-confirmed", true, at, "w1");
    Decide("i-unconfirmed", true, at, "w1");
    Decide("i-observed", true, at, "w1");
    // Allowed and sealed like an action, but it names no work and carries the access-request rule,
    // so it must raise the count of access-register transitions and leave the four decisions as
    // they are.
    Decide("i-access", true, at, "", "ADR-010/access-request");
    // Written out here because Decide has no parameter for the kind. The kind "governance" is what
    // puts the record outside the action decisions.
    journal::AuditRecord gov;
    gov.intent.intent_id = "i-gov";
    gov.intent.tenant_id = "t1";
    gov.intent.kind = "governance";
    gov.intent.actor_id = "p1";
    gov.decision.allowed = true;
    gov.decision.decided_at = at;
    gov.policy_bundle_id = "bundle-1";
    ASSERT_TRUE(env_.journal.Record(gov).has_value());
    ASSERT_TRUE(env_.journal.Seal("i-gov").has_value());
    // Shares its intent with r-unconfirmed below. The executed count must still be 2 and the row
    // of w1 must still count 3 receipts, so this one checks that an execution-control receipt is
    // not taken for an execution.
    Receipt("r-claim", "i-unconfirmed", "inline", false, at, "claimed");
    Receipt("r-confirmed", "i-confirmed", "inline", true, at);
    Receipt("r-unconfirmed", "i-unconfirmed", "inline", false, at);
    // This receipt is flagged as rail confirmed and has matching rail evidence, yet its
    // pass-through custody must keep it out of the numerator. If it were counted, coverage would
    // read 5000 basis points instead of 2500.
    Receipt("r-observed", "i-observed", "pass_through", true, at);
    // Captures the time by value because the callback is stored in deps and runs after this
    // function has returned. It has no entry for r-unconfirmed, and it gives the same evidence for
    // whatever tenant is asked. KnownMix has to run before Build, or the server's copy of deps
    // lacks this callback.
    deps.rail_evidence = [at](std::string_view) {
      return std::vector<coverage::RailEvidence>{{"i-confirmed", "eff-r-confirmed", at, "rail"},
                                                 {"i-observed", "eff-r-observed", at, "rail"}};
    };
  }

  // Members are destroyed in reverse order, so server_, declared last, goes first, while the
  // stores its dependencies refer to still exist. Keep it last when adding members.
  Env env_;
  base::testing::TempDir dir_;
  std::unique_ptr<approval::HumanLookup> humans_;
  std::unique_ptr<Server> server_;
};

// ---- Overview and work pages -----------------------------------------------

TEST_F(CorePagesTest, TheOverviewShowsTheKnownMixWithHandComputedCoverage) {
  Deps deps = env_.Required();
  deps.clock = &env_.clock;
  KnownMix(deps);
  AddWork("w1");
  Build(deps);
  ResponseRecorder w = Get("/");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Four action decisions (the access-register record and the governance
  // record are not), one of them rail-confirmed: 2500 basis points.
  EXPECT_THAT(w.body(), HasSubstr("25.00%"));
  EXPECT_THAT(w.body(), HasSubstr("2500 bp"));
  // Each number traces to KnownMix: i-denied is the rejection, i-confirmed and i-unconfirmed are
  // the executions, i-confirmed alone is confirmed by the rail, and i-observed is unclassified.
  EXPECT_THAT(w.body(), HasSubstr("decisions 4, rejected 1, authorized 3, executed 2, "
                                  "rail-confirmed 1, unclassified 1"));
  // The observational receipt is r-observed. The page has to say that it was left out, not just
  // omit it from the sum.
  EXPECT_THAT(w.body(), HasSubstr("1 observational receipt(s) were excluded"));
  EXPECT_THAT(w.body(), HasSubstr("1 access-register transition(s) were excluded"));
}

// Uses more than ten rows of each kind, so that the totals and the cut lists differ and a total
// taken from the cut list would show.
TEST_F(CorePagesTest, TheOverviewCountsEverythingAndShowsTenRowsOfEach) {
  Build(env_.Required());
  // Creates w10 to w21. With the draft and the completed record below that makes 14 records, 13 of
  // them not completed.
  for (int i = 0; i < 12; ++i) AddWork("w" + std::to_string(10 + i));
  AddWork("w00-draft", types::WorkState::kDraft);
  AddWork("w01-done", types::WorkState::kOpen);
  ASSERT_TRUE(
      env_.work->Transition("t1", "w01-done", types::WorkState::kCompleted, "").has_value());
  for (int i = 0; i < 15; ++i) {
    Raise("ap-" + std::to_string(10 + i), "i-" + std::to_string(i));
    // Gives each approval its own creation time, so "the ten oldest" has one answer: ap-10 to
    // ap-19 out of ap-10 to ap-24. Fifteen seconds in all is far below the one hour lifetime, so
    // all of them are still pending.
    env_.clock.Advance(Duration::kSecond);
  }
  ResponseRecorder w = Get("/");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("data-pending=\"15\""));
  EXPECT_THAT(w.body(), HasSubstr("data-open=\"13\""));  // the draft counts as open
  EXPECT_THAT(w.body(), HasSubstr("14 record(s) total"));
  EXPECT_THAT(w.body(), HasSubstr("ap-19"));
  EXPECT_THAT(w.body(), Not(HasSubstr("ap-20")));  // the ten oldest only
  EXPECT_THAT(w.body(), HasSubstr(">w00-draft<"));
  // By id the ten open records are w00-draft and then w10 to w18, so w19 is the eleventh. The
  // angle brackets make the match cover an element's whole text, so a title such as "Title w19"
  // cannot satisfy or spoil it.
  EXPECT_THAT(w.body(), HasSubstr(">w18<"));
  EXPECT_THAT(w.body(), Not(HasSubstr(">w19<")));  // the first ten open records by id
  EXPECT_THAT(w.body(), Not(HasSubstr(">w01-done<")));
}

// A pending approval names the intent its retried action is sealed under;
// until then nothing is sealed under that id, and a link to it would lead to
// the outcome page's 404.
TEST_F(CorePagesTest, APendingApprovalLinksItsIntentOnlyOnceItIsSealed) {
  AddWork("w1");
  // Both approvals are pending and differ only in whether a record is sealed under their intent,
  // so the link has to depend on the journal and not on the approval's state.
  Raise("apr-1", "i-retried");
  Raise("apr-2", "i-sealed");
  Decide("i-sealed", true, T("2026-02-20T09:00:00Z"), "w1");
  Build(env_.Required());
  for (const char* page : {"/", "/approvals"}) {
    SCOPED_TRACE(page);
    ResponseRecorder w = Get(page);
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_THAT(w.body(), Not(HasSubstr("href=\"/outcome/i-retried\"")));
    // The unsealed intent must still be named as text; dropping it from the page would also
    // satisfy the check above.
    EXPECT_THAT(w.body(), HasSubstr("i-retried"));
    EXPECT_THAT(w.body(), HasSubstr("href=\"/outcome/i-sealed\""));
  }
}

TEST_F(CorePagesTest, TheOverviewAnswersOnlyTheRootPath) {
  Build(env_.Required());
  // Guards against the root route acting as a catch-all, which would answer mistyped paths with
  // the overview and status 200.
  EXPECT_EQ(Get("/overview").status(), 404);
  EXPECT_EQ(Get("/").status(), 200);
}

TEST_F(CorePagesTest, WorkDetailShowsEffectsHistoryAndReachLinks) {
  Build(env_.Required());
  AddWork("w1");
  // Commits and then releases the same effect key. The page must show both pills, so the release
  // adds to what is shown and does not erase the commit.
  ASSERT_TRUE(env_.work->Commit("t1", "w1", 12.5, {"w1", "charge"}).has_value());
  ASSERT_TRUE(env_.work->Release("t1", "w1", {"w1", "charge"}).has_value());
  ResponseRecorder w = Get("/work/w1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("<title>Work w1 - TEVU operator console</title>"));
  EXPECT_THAT(w.body(), HasSubstr("<span class=\"pill\">released</span>"));
  EXPECT_THAT(w.body(), HasSubstr("<span class=\"pill ok\">committed</span>"));
  EXPECT_THAT(w.body(), HasSubstr("<td>create</td>"));
  EXPECT_THAT(w.body(), HasSubstr("<a href=\"/reach/p1\">p1</a>"));
  EXPECT_THAT(w.body(), HasSubstr("unclaimed"));
  EXPECT_THAT(w.body(), HasSubstr("No receipts name this work."));
  EXPECT_THAT(w.body(), HasSubstr("href=\"/evidence/w1\""));
}

TEST_F(CorePagesTest, WorkDetailOverAStoreWithoutHistoryShowsItAbsentNotEmpty) {
  NoHistoryStore plain(*env_.work);
  // The server gets the wrapper, while AddWork and Commit below still write to env_.work. The
  // history therefore exists in the real store, and it is the wrapper alone that hides it.
  Deps deps = env_.Required();
  deps.work = &plain;
  Build(deps);
  AddWork("w1");
  ASSERT_TRUE(env_.work->Commit("t1", "w1", 5, {"w1", "charge"}).has_value());
  ResponseRecorder w = Get("/work/w1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("The configured work store does not expose the additive "
                                  "transition log, so only the current revision is shown."));
  // An empty log and a store that has no log are different facts. Saying that there are no
  // recorded transitions would claim something the page cannot know.
  EXPECT_THAT(w.body(), Not(HasSubstr("No recorded transitions.")));
  EXPECT_THAT(w.body(), HasSubstr("Nothing committed against this work."));
}

TEST_F(CorePagesTest, AnUnknownSponsorIsPlainText) {
  Build(env_.Required());
  types::Work item = AddWork("w1");
  (void)item;
  // Built by hand because AddWork fixes the sponsor to p1, which the directory knows and the page
  // links to.
  types::Work other;
  other.work_id = "w2";
  other.tenant_id = "t1";
  other.title = "Other";
  other.sponsor = "nobody";
  other.state = types::WorkState::kOpen;
  ASSERT_TRUE(env_.work->Create(other).has_value());
  ResponseRecorder w = Get("/work/w2");
  EXPECT_THAT(w.body(), HasSubstr("<td>nobody</td>"));
  EXPECT_THAT(w.body(), Not(HasSubstr("/reach/nobody")));
}

TEST_F(CorePagesTest, AMissingWorkIsTheOnly404) {
  Build(env_.Required());
  ResponseRecorder w = Get("/work/w-none");
  EXPECT_EQ(w.status(), 404);
  // Notice is compared as a whole here, so any extra text or a changed id in the message fails the
  // test.
  EXPECT_EQ(Notice(w.body()), "No work with id w-none exists in this tenant.");
}

TEST_F(CorePagesTest, TheWorkListShowsEveryRecordWithItsEnforcement) {
  Build(env_.Required());
  // Asks for the empty list first, then adds records under the same server. The second request
  // must show them, so the list has to be read from the store per request.
  ResponseRecorder empty = Get("/work");
  EXPECT_THAT(empty.body(), HasSubstr("No work records."));
  AddWork("w1");
  AddWork("w2", types::WorkState::kDraft);
  ResponseRecorder w = Get("/work");
  EXPECT_THAT(w.body(), HasSubstr("<a href=\"/work/w1\">w1</a>"));
  EXPECT_THAT(w.body(), HasSubstr("<a href=\"/work/w2\">w2</a>"));
}

// ---- Approval decisions ------------------------------------------------------

class DecisionTest : public CorePagesTest {
 protected:
  // Runs after the base constructor, so the approval store is already in env_. The role is set
  // after Build and still counts, and a later test swaps it between requests, so roles have to be
  // looked up when a request arrives.
  void SetUp() override {
    Build(env_.WithRoles());
    env_.roles.Set("t1", "p1", {types::Role::kApprover});
    AddWork("w1");
    Raise("ap-1", "i-1");
  }
  // Reads the store directly, past the pages. The result is dereferenced unchecked, so the id has
  // to exist.
  types::ApprovalState StateOf(std::string_view id) { return env_.approvals->Get("t1", id)->state; }
  // Counts the sealed decision attempts. Filtering by capability keeps governance records of other
  // kinds, such as sealed evidence reads, out of the number.
  size_t Sealed() {
    size_t n = 0;
    for (const journal::AuditRecord& r : env_.journal.Governance("t1")) {
      if (r.intent.capability == "console/approval") ++n;
    }
    return n;
  }
};

TEST_F(DecisionTest, AGrantIsSealedThenDecidedAndRedirects) {
  ResponseRecorder w = Post("/approvals/ap-1/decide", "decision=grant&reason=looks+fine&name=x");
  ASSERT_EQ(w.status(), 303) << w.body();
  EXPECT_EQ(w.header().Get("Location"), "/approvals?outcome=grant");
  EXPECT_EQ(StateOf("ap-1"), types::ApprovalState::kGranted);
  // The form also sent name=x. The approver must come from the authenticated operator, so the
  // field has no effect on who is recorded.
  EXPECT_EQ(env_.approvals->Get("t1", "ap-1")->approver, "p1");
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.capability, "console/approval");
  // The plus sign in the posted reason decodes to a space, so "looks+fine" is sealed as "looks
  // fine".
  EXPECT_THAT(sealed[0].decision.reason,
              HasSubstr("note=decision=grant on approval ap-1, operator reason: looks fine"));
  ResponseRecorder page = Get("/approvals?outcome=grant");
  EXPECT_THAT(page.body(), HasSubstr("The approval is recorded as granted, attributed to the "
                                     "operator shown above."));
  EXPECT_THAT(page.body(), HasSubstr("No pending approvals."));
}

TEST_F(DecisionTest, FormRefusalsSealNothing) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"decision=Grant", "The decision must be exactly grant or reject. Nothing was recorded."},
      {"decision=+grant", "The decision must be exactly grant or reject. Nothing was recorded."},
      {"decision=", "The decision must be exactly grant or reject. Nothing was recorded."},
      {"decision=reject&reason=" + std::string(4097, 'x'),
       "The reason is 4097 bytes; the limit is 4096. Nothing was recorded."},
  };
  // The cases cover a wrong letter case, a leading space (the encoded plus), an empty value and a
  // reason one byte over the limit. The first two show that the decision is compared exactly, with
  // no trimming or case folding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    ResponseRecorder w = Post("/approvals/ap-1/decide", c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(Notice(w.body()), c.message);
  }
  EXPECT_EQ(Sealed(), 0u);
  EXPECT_EQ(StateOf("ap-1"), types::ApprovalState::kPending);
  // The limit is inclusive: 4096 bytes pass where 4097 were refused. This has to come last,
  // because it succeeds and the approval is no longer pending afterwards.
  ResponseRecorder longest =
      Post("/approvals/ap-1/decide", "decision=reject&reason=" + std::string(4096, 'x'));
  EXPECT_EQ(longest.status(), 303) << Notice(longest.body());
}

TEST_F(DecisionTest, AnOperatorWithoutTheApproverRoleIsRefusedBeforeTheForm) {
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  // The body is malformed on purpose. Were the form read first, the answer would be 400, so a 403
  // proves that the role is checked before the decision is parsed.
  ResponseRecorder w = Post("/approvals/ap-1/decide", "decision=Grant");
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(Sealed(), 0u);
}

TEST_F(DecisionTest, ARefusingJournalAnswers500AndTheApprovalStaysPending) {
  env_.journal.Refuse(true);
  ResponseRecorder w = Post("/approvals/ap-1/decide", "decision=grant");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(Notice(w.body()),
              HasSubstr("The write was refused because its evidence could not be sealed: "));
  EXPECT_THAT(Notice(w.body()), HasSubstr("fake journal: told to refuse the record"));
  // The journal is written before the approval is decided. If the order were reversed, a refusing
  // journal would leave a granted approval with no evidence behind it.
  EXPECT_EQ(StateOf("ap-1"), types::ApprovalState::kPending);
}

TEST_F(DecisionTest, EveryAttemptLeavesOneRecordAndALateDecisionIs409) {
  ASSERT_EQ(Post("/approvals/ap-1/decide", "decision=grant").status(), 303);
  // Moves the clock so that the next attempt does not share an instant with the one before; the
  // same is done before the third attempt.
  env_.clock.Advance(Duration::kSecond);
  ResponseRecorder again = Post("/approvals/ap-1/decide", "decision=reject&reason=no");
  EXPECT_EQ(again.status(), 409);
  EXPECT_THAT(Notice(again.body()),
              HasSubstr("The approval is no longer decidable, so this decision was refused and "
                        "the record is unchanged: approval: approval was already decided"));
  env_.clock.Advance(Duration::kSecond);
  ResponseRecorder missing = Post("/approvals/ap-none/decide", "decision=grant");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(Notice(missing.body()),
            "No approval with id ap-none exists in this tenant. Nothing was recorded.");
  // Three attempts, answered 303, 409 and 404, leave three records. The attempt is sealed before
  // its outcome is known, so refused decisions and unknown ids leave a trace too.
  EXPECT_EQ(Sealed(), 3u);
}

// A decision made while the register's directory is moved aside and a copy
// of another store stands at its path is refused with an error, and nothing
// lands in that copy; with the register put back the same decision is
// recorded in it.
TEST_F(DecisionTest, ADecisionWhileTheRegisterIsMovedAsideWritesNothingAndGoesOnOnceItIsBack) {
  const std::string dir = dir_.Join("approvals");
  const std::string aside = dir_.Join("approvals.aside");
  ASSERT_TRUE(base::fs::Rename(dir, aside));
  // What a journal's copy holds: its lock, a tenant's head and records.
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "store.lock"), "", 0600));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "t1.head.json"), "{}\n", 0600));
  ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "t1.records.jsonl"), "", 0600));
  // Taken after the three files are written and before the request, so the comparison further down
  // catches a file that is added, removed or changed by the refused decision.
  const auto copy = base::testing::ReadTreeEntries(dir);

  ResponseRecorder refused = Post("/approvals/ap-1/decide", "decision=grant&reason=ok");
  EXPECT_EQ(refused.status(), 500);
  EXPECT_THAT(Notice(refused.body()),
              HasSubstr("The decision could not be recorded, so it was refused and the record "
                        "is unchanged"));
  EXPECT_EQ(base::testing::ReadTreeEntries(dir), copy);
  EXPECT_EQ(StateOf("ap-1"), types::ApprovalState::kPending);

  // The copy has to go before the rename, so that the register returns to a free path under its
  // old name.
  ASSERT_TRUE(base::fs::RemoveAll(dir));
  ASSERT_TRUE(base::fs::Rename(aside, dir));
  env_.clock.Advance(Duration::kSecond);
  ResponseRecorder decided = Post("/approvals/ap-1/decide", "decision=grant&reason=ok");
  ASSERT_EQ(decided.status(), 303) << Notice(decided.body());
  // Opens the register anew from disk in read-only mode, so the granted state is proved by the
  // files and not by the store object that took the decision.
  base::Result<std::unique_ptr<approval::FileStore>> reread =
      approval::OpenFileStoreReadOnly(dir, {}, &env_.clock, fsutil::RealFileSystem());
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ((*reread)->Get("t1", "ap-1")->state, types::ApprovalState::kGranted);
}

// A clock that moves one nanosecond at every reading, so that two operator
// acts never share an instant.
class TickingClock final : public base::Clock {
 public:
  explicit TickingClock(base::Time start) : start_(start) {}
  base::Time Now() const override {
    // fetch_add returns the value before the addition, so the first reading is start plus 1 ns,
    // the second start plus 2 ns. The addition is atomic, so two threads reading at once still get
    // different times.
    return start_.Add(Duration::FromNanos(ticks_.fetch_add(1) + 1));
  }

 private:
  base::Time start_;
  // Mutable because Now is const yet has to advance the count.
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(CorePagesTest, TwoConcurrentDecisionsOneWinsBothAreSealed) {
  // Only the server gets this clock. The approval store keeps env_.clock, which stands still here,
  // so the approval cannot expire during the race.
  TickingClock clock(env_.clock.Now());
  Deps deps = env_.WithRoles();
  deps.clock = &clock;
  Build(deps);
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  AddWork("w1");
  Raise("ap-1", "i-1");
  // Sized before the threads start, and each thread writes its own element, so the writes need no
  // lock and the vector does not reallocate under them.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([this, i, &statuses] {
      statuses[static_cast<size_t>(i)] =
          Post("/approvals/ap-1/decide", i == 0 ? "decision=grant" : "decision=reject&reason=r")
              .status();
    });
  }
  // Joining before the vector is read makes both writes visible to this thread. It also keeps the
  // fixture and the local clock alive until both requests are done.
  for (std::thread& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before the comparison. The test fixes that
  // there is one winner and one conflict, not which is which.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{303, 409}));
  EXPECT_EQ(env_.journal.Governance("t1").size(), 2u);
}

TEST_F(DecisionTest, TheJSONTwinListsAndDecides) {
  ResponseRecorder list = Get("/api/approvals");
  ASSERT_EQ(list.status(), 200);
  base::json::Value doc = JSON(list.body());
  ASSERT_TRUE(doc.Find("approvals") != nullptr);
  ASSERT_EQ(doc.Find("approvals")->array().size(), 1u);
  EXPECT_EQ(Text(doc.Find("approvals")->array()[0], "quorum_state"), "not met");
  ResponseRecorder w = Post("/api/approvals/ap-1/decide", "decision=grant&reason=");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"outcome\":\"grant\"}\n");
  // With an empty reason the sealed text stops right after the colon, with no trailing space. The
  // store likewise keeps an empty reason and no placeholder.
  EXPECT_TRUE(env_.journal.Governance("t1")[0].decision.reason.ends_with("operator reason:"));
  EXPECT_EQ(env_.approvals->Get("t1", "ap-1")->reason, "");
}

// An approval store whose decisions come back as recommendations.
class RecommendingStore final : public approval::Store {
 public:
  explicit RecommendingStore(approval::Store& inner) : inner_(inner) {}
  base::Result<types::Approval> Request(types::Approval a, Duration ttl) override {
    return inner_.Request(std::move(a), ttl);
  }
  base::Result<types::Approval> Decide(std::string_view t, std::string_view id,
                                       std::string_view approver, bool grant,
                                       std::string_view reason) override {
    // The real store takes the decision as usual and just the returned value is altered, so a
    // later Get still shows what the inner store kept. A refusal passes through unchanged.
    base::Result<types::Approval> a = inner_.Decide(t, id, approver, grant, reason);
    if (a) a->approver_authority = types::ApprovalAuthority::kRecommended;
    return a;
  }
  std::pair<int64_t, base::Result<void>> Expire(base::Time now) override {
    return inner_.Expire(now);
  }
  base::Result<types::Approval> Get(std::string_view t, std::string_view id) const override {
    return inner_.Get(t, id);
  }
  base::Result<std::vector<types::Approval>> ForIntent(std::string_view t,
                                                       std::string_view i) const override {
    return inner_.ForIntent(t, i);
  }
  base::Result<std::vector<types::Approval>> ListPending(std::string_view t) const override {
    return inner_.ListPending(t);
  }
  std::pair<types::Approval, bool> Satisfied(std::string_view t, std::string_view i,
                                             base::Time now) const override {
    return inner_.Satisfied(t, i, now);
  }

 private:
  // Not owned. The test wraps the fixture's own store, so Raise and the server work on the same
  // approvals.
  approval::Store& inner_;
};

TEST_F(CorePagesTest, ARecommendationAuthorityAnswersRecommended) {
  RecommendingStore store(*env_.approvals);
  Deps deps = env_.WithRoles();
  deps.approvals = &store;
  Build(deps);
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  AddWork("w1");
  Raise("ap-1", "i-1");
  ResponseRecorder w = Post("/approvals/ap-1/decide", "decision=grant");
  ASSERT_EQ(w.status(), 303) << w.body();
  // The request said grant, but the outcome comes from the authority on the store's answer.
  // Redirecting with "grant" would tell the operator that the approval took effect.
  EXPECT_EQ(w.header().Get("Location"), "/approvals?outcome=recommended");
  EXPECT_THAT(Get("/approvals?outcome=recommended").body(),
              HasSubstr("The decision is recorded as a recommendation."));
  // "granted" is not an outcome the console sends; the redirect uses "grant". An unrecognised
  // value in the query must not produce a success notice.
  EXPECT_THAT(Get("/approvals?outcome=granted").body(), Not(HasSubstr("class=\"notice ok\"")));
}

// With no role model configured there is neither a role check nor a sealed record: p1 is given no
// role here, the decision succeeds, and the governance list stays empty.
TEST_F(CorePagesTest, WithoutARoleModelADecisionGoesStraightToTheStore) {
  Build(env_.Required());
  AddWork("w1");
  Raise("ap-1", "i-1");
  EXPECT_EQ(Post("/approvals/ap-1/decide", "decision=grant").status(), 303);
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
}

// ---- Evidence page -----------------------------------------------------------

TEST_F(CorePagesTest, TheEvidencePageShowsTheWorksReceiptsAndTheTenantsExclusions) {
  Deps deps = env_.WithRoles();
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  KnownMix(deps);
  Build(deps);
  AddWork("w1");
  AddWork("w2");
  ResponseRecorder w = Get("/evidence/w1");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_THAT(w.body(), HasSubstr("2500 bp"));
  EXPECT_THAT(w.body(), HasSubstr("<td>r-confirmed</td>"));
  EXPECT_THAT(w.body(), HasSubstr("Excluded from the numerator"));
  EXPECT_THAT(w.body(), HasSubstr("1 access-register transition(s) were set apart"));
  EXPECT_THAT(w.body(), HasSubstr("it does not cover decisions, tenants or time outside the "
                                  "period named above"));
  // Another work without receipts: the tenant's exclusions are still listed.
  ResponseRecorder other = Get("/evidence/w2");
  EXPECT_THAT(other.body(), HasSubstr("No receipts name this work."));
  EXPECT_THAT(other.body(), HasSubstr("<td>r-observed</td>"));
  size_t reads = 0;
  // KnownMix has already put a governance record of its own in the journal, so the list is
  // filtered by capability. Two page views have to give two sealed reads.
  for (const journal::AuditRecord& r : env_.journal.Governance("t1")) {
    if (r.intent.capability == "console/evidence") ++reads;
  }
  EXPECT_EQ(reads, 2u);
}

TEST_F(CorePagesTest, AnUnknownWorkAnswers404AfterTheReadWasSealed) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  ResponseRecorder w = Get("/evidence/w-none");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(Notice(w.body()),
            "No work with id w-none exists in this tenant, so there is no evidence to show.");
  // The read is sealed before the work is looked up, so asking for an id that does not exist still
  // leaves one record.
  ASSERT_EQ(env_.journal.Governance("t1").size(), 1u);
  EXPECT_EQ(env_.journal.Governance("t1")[0].intent.capability, "console/evidence");
}

// ---- Adoption ------------------------------------------------------------------

TEST_F(CorePagesTest, TheAdoptionDocumentOfTheKnownMix) {
  Deps deps = env_.Required();
  deps.clock = &env_.clock;
  KnownMix(deps);
  Build(deps);
  ResponseRecorder w = Get("/adoption.json?days=30");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  base::json::Value doc = JSON(w.body());
  const base::json::Value& d = *doc.Find("decisions");
  // denied 1 + unclassified 1 + (executed 2 - rail-confirmed 1) + 1 == 4.
  EXPECT_EQ(Text(d, "total"), "4");
  EXPECT_EQ(Text(d, "denied"), "1");
  EXPECT_EQ(Text(d, "unclassified"), "1");
  EXPECT_EQ(Text(d, "executed_unconfirmed"), "1");
  EXPECT_EQ(Text(d, "rail_confirmed"), "1");
  EXPECT_EQ(Text(d, "observed"), "1");
  EXPECT_EQ(Text(d, "governance_events"), "1");
  EXPECT_EQ(Text(d, "coverage_basis_points"), "2500");
  // The link carries the same period as the document, so the records behind it are those that make
  // up the number.
  EXPECT_EQ(Text(d, "records"), "/adoption/records?metric=decisions&days=30");
  EXPECT_EQ(doc.Find("does_not_prove")->array().size(), 12u);
}

// Whole seconds throughout, "candidates" an empty list, no activity note.
TEST_F(CorePagesTest, TheAdoptionDocumentGolden) {
  // Half a second past the minute, so a time written with a fraction anywhere in the document
  // would differ from the golden file.
  env_.clock.Set(T("2026-03-01T10:00:00.5Z"));
  Deps deps = env_.Required();
  deps.clock = &env_.clock;
  Build(deps);
  // A period that is not a number is not refused: the answer is 200 with a document that still has
  // to match the golden file.
  ResponseRecorder w = Get("/adoption.json?days=abc");
  ASSERT_EQ(w.status(), 200) << w.body();
  if (std::getenv("TEVU_REGENERATE_TESTDATA") != nullptr) {
    // This path is relative to the working directory and ignores TEVU_TESTDATA. Regenerate from
    // the root of the source tree, or the comparison below reads a different file from the one
    // just written.
    ASSERT_TRUE(base::fs::WriteFile("internal/console/testdata/adoption_empty.json", w.body(), 0644)
                    .has_value());
  }
  EXPECT_EQ(w.body(), ReadTestdata("adoption_empty.json"));
}

TEST_F(CorePagesTest, AnAgentsManagerWhomNoRecordNamesResolves) {
  // The sealed record below names only the agent a9. Its manager m9 can therefore be resolved
  // through the directory alone, which is the case under test.
  testing::AddPerson(env_.directory, "t1", "m9");
  testing::AddAgent(env_.directory, "t1", "a9", "m9");
  journal::AuditRecord rec;
  rec.intent.intent_id = "i-a9";
  rec.intent.tenant_id = "t1";
  rec.intent.actor_id = "a9";
  rec.intent.capability = "crm.read";
  rec.decision.allowed = true;
  rec.decision.decided_at = T("2026-02-25T00:00:00Z");
  rec.policy_bundle_id = "bundle-1";
  ASSERT_TRUE(env_.journal.Record(rec).has_value());
  ASSERT_TRUE(env_.journal.Seal("i-a9").has_value());
  Deps deps = env_.Required();
  deps.clock = &env_.clock;
  Build(deps);
  base::json::Value doc = JSON(Get("/adoption.json").body());
  const base::json::Value& act = *doc.Find("activity");
  EXPECT_EQ(Text(act, "agents"), "1");
  EXPECT_EQ(act.Find("manager_ids")->array().size(), 1u);
  EXPECT_TRUE(act.Find("unknown_sponsors")->array().empty());
  EXPECT_EQ(act.Find("note"), nullptr);
  EXPECT_THAT(Get("/adoption").body(), Not(HasSubstr("does not resolve to a registered person")));
}

TEST_F(CorePagesTest, TheAdoptionRecordsPage) {
  Build(env_.Required());
  struct Case {
    std::string target;
    int status;
    std::string text;
  } cases[] = {
      {"/adoption/records", 400,
       "The records page needs a metric: /adoption/records?metric=decisions&amp;days=30. The "
       "adoption page links to each one."},
      {"/adoption/records?metric=%20%20", 400, "The records page needs a metric"},
      {"/adoption/records?metric=Decisions", 404,
       "No metric named Decisions exists in this dashboard."},
      {"/adoption/records?metric=%20decisions%20&days=7", 200,
       "No record is behind this number in this period."},
  };
  // A missing metric and one made of spaces both give 400. An unknown name gives 404, and since
  // "Decisions" is unknown the names are case sensitive. Spaces around a valid name are trimmed,
  // so the last case gives 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = Get(c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.text));
  }
  EXPECT_THAT(Get("/adoption/records?metric=decisions&days=7").body(), HasSubstr("0 record(s)."));
  // A period of 1000 days is cut to 365, and the links have to carry the cut value so that they
  // match the figures on the page.
  EXPECT_THAT(Get("/adoption?days=1000").body(),
              HasSubstr("/adoption/records?metric=decisions&amp;days=365"));
}

// ---- Spend -----------------------------------------------------------------------

TEST_F(CorePagesTest, SpendOfOneWorkItemProjectsItsBreach) {
  Deps deps = env_.Required();
  deps.clock = &env_.clock;
  Build(deps);
  AddWork("w1", types::WorkState::kOpen, 100);
  // Spends 40 of the budget of 100. Over a 30 day period that is 40/30 a day, so the remaining 60
  // last 45 days.
  ASSERT_TRUE(env_.work->Commit("t1", "w1", 40, {"w1", "s1"}).has_value());
  // Puts the commit one second before the time of the request. The projection starts from that
  // later time: 2026-03-01T10:00:01Z plus 45 days is 2026-04-15T10:00:01Z.
  env_.clock.Advance(Duration::kSecond);
  ResponseRecorder w = Get("/api/spend");
  ASSERT_EQ(w.status(), 200) << w.body();
  base::json::Value doc = JSON(w.body());
  EXPECT_EQ(Text(doc, "currency"), "USD");
  const base::json::Value& p = doc.Find("projections")->array()[0];
  EXPECT_EQ(Text(p, "burn_in_window"), "40");
  EXPECT_EQ(Text(p, "projected_breach_at"), "2026-04-15T10:00:01Z");
  EXPECT_EQ(Text(p, "projection_note"),
            "projected from this period's average rate; a change in the rate moves it");
  // No decision names the key, so its 40 are unattributed.
  EXPECT_EQ(Text(doc, "unattributed_keys"), "1");
  ResponseRecorder page = Get("/spend");
  ASSERT_EQ(page.status(), 200) << page.body();
  EXPECT_THAT(page.body(), HasSubstr("data-committed=\"USD 40.00\""));
}

TEST_F(CorePagesTest, SpendWithoutWorkOrHistory) {
  Build(env_.Required());
  base::json::Value doc = JSON(Get("/api/spend").body());
  // With nothing to rank the field is null and not an empty list, so a client has to handle both
  // forms.
  EXPECT_TRUE(doc.Find("top")->is_null());
  ResponseRecorder page = Get("/spend?days=400");
  EXPECT_THAT(page.body(), HasSubstr("No work records in this tenant, so there is nothing to "
                                     "spend against."));
  EXPECT_THAT(page.body(), HasSubstr("Nothing to rank."));
  EXPECT_THAT(page.body(), HasSubstr("not declared"));

  NoHistoryStore plain(*env_.work);
  Deps deps = env_.Required();
  deps.work = &plain;
  // Replaces the first server. The work added next goes to env_.work, and the new server reads it
  // through the wrapper without its history.
  Build(deps);
  AddWork("w1");
  ASSERT_TRUE(env_.work->Commit("t1", "w1", 25, {"w1", "s1"}).has_value());
  base::json::Value without = JSON(Get("/api/spend").body());
  // Without a transition log the 25 cannot be traced to effect keys, so the whole work is counted
  // as unattributed and its amount is still reported, not dropped.
  EXPECT_EQ(Text(without, "unattributed_works"), "1");
  EXPECT_EQ(Text(*without.Find("unattributed"), "value"), "25");
  EXPECT_THAT(Get("/spend").body(), HasSubstr("Unattributed: USD 25.00"));
}

// Every core page of the known mix renders whole. With TEVU_PAGE_SNAPSHOTS
// naming a directory, the pages are also written there to be looked at in a
// browser.
TEST_F(CorePagesTest, EveryCorePageOfTheKnownMixRenders) {
  Deps deps = env_.WithRoles();
  env_.roles.Set("t1", "p1", {types::Role::kAdmin});
  KnownMix(deps);
  Build(deps);
  AddWork("w1");
  ASSERT_TRUE(env_.work->Commit("t1", "w1", 12.5, {"w1", "charge"}).has_value());
  Raise("ap-1", "i-1");
  env_.clock.Advance(Duration::kSecond);
  const char* dir = std::getenv("TEVU_PAGE_SNAPSHOTS");
  struct Page {
    const char* path;
    const char* file;
  } pages[] = {{"/", "overview"},           {"/work/w1", "work"},
               {"/approvals", "approvals"}, {"/evidence/w1", "evidence"},
               {"/adoption", "adoption"},   {"/spend", "spend"}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.path);
    ResponseRecorder w = Get(p.path);
    ASSERT_EQ(w.status(), 200) << w.body();
    // The closing tag is the last thing a page writes, so this catches a template that stops part
    // way. On failure the last 200 bytes show where it stopped.
    EXPECT_TRUE(w.body().ends_with("</html>\n")) << w.body().substr(w.body().size() - 200);
    if (dir != nullptr) {
      ASSERT_TRUE(
          base::fs::WriteFile(base::fs::Join(dir, std::string(p.file) + ".html"), w.body(), 0644)
              .has_value());
    }
  }
}

// A journal whose sealed records cannot be read back.
class UnreadableJournal final : public journal::Store {
 public:
  explicit UnreadableJournal(journal::Store& inner) : inner_(inner) {}
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return inner_.Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    return inner_.Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_.RecordReceipt(std::move(r));
  }
  // The one call that fails. Head, Receipts and the writes still work, so the tests below see what
  // a page does when just the sealed records are out of reach.
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view, uint64_t) override {
    return base::Error::New("disk on fire");
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_.Seal(id); }

 private:
  journal::Store& inner_;
};

TEST_F(CorePagesTest, AnUnreadableJournalFailsEveryFigureWhole) {
  UnreadableJournal journal(env_.journal);
  Deps deps = env_.Required();
  deps.journal = &journal;
  Build(deps);
  AddWork("w1");
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"/", "Coverage could not be reconciled: journal records: disk on fire"},
      {"/spend", "The cost view could not be computed: journal records: disk on fire"},
      {"/adoption", "The adoption dashboard could not be computed: journal records: disk on fire"},
      // The receipts are read with the records, as one snapshot.
      {"/evidence/w1", "The evidence could not be read: receipts: journal receipts: disk on fire"},
  };
  // The message is compared whole. It names the figure that failed and carries the cause through,
  // and the status is 500, so no page may show partial or zero figures in place of the error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResponseRecorder w = Get(c.path);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(Notice(w.body()), c.message);
  }
  ResponseRecorder doc = Get("/api/spend");
  EXPECT_EQ(doc.status(), 500);
  // The JSON endpoint gives the same sentence as the page under "message", while "error" holds a
  // short code such as the one checked for the adoption document.
  EXPECT_EQ(Text(JSON(doc.body()), "message"),
            "The cost view could not be computed: journal records: disk on fire");
  ResponseRecorder adoption = Get("/adoption.json");
  EXPECT_EQ(adoption.status(), 500);
  EXPECT_EQ(Text(JSON(adoption.body()), "error"), "server_error");
}

TEST_F(CorePagesTest, ARecordRowCountsItsReceiptsAndKeepsTheLastRecordHash) {
  Deps deps = env_.Required();
  KnownMix(deps);
  Build(deps);
  AddWork("w1");
  base::json::Value doc = JSON(Get("/api/records").body());
  const base::json::Value& row = doc.Find("records")->array()[0];
  EXPECT_EQ(Text(row, "id"), "w1");
  // Four receipts belong to intents of w1, and r-claim is an execution-control receipt that is not
  // counted, which leaves three.
  EXPECT_EQ(Text(row, "receipts"), "3");
  // The three receipts share an instant, so their order is by receipt id.
  EXPECT_EQ(Text(row, "last_record_hash"),
            env_.journal.ByIntent("i-unconfirmed").first.record_hash);
  EXPECT_EQ(Text(row, "enforcement_tone"), "warn");
}

TEST_F(CorePagesTest, AnUnreadableAccessRegisterFailsTheAdoptionDocument) {
  testing::FakeEntitlements register_;
  // The journal is readable in this test and only the register fails. The document must still fail
  // as a whole, with the register's own error in the message, and not come out with the access
  // figures missing.
  register_.FailWith(base::Error::New("register offline"));
  Deps deps = env_.Required();
  deps.entitlements = &register_;
  Build(deps);
  ResponseRecorder w = Get("/adoption.json");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Text(JSON(w.body()), "message"),
            "The adoption dashboard could not be computed: the access register could not be "
            "read: register offline");
}

}  // namespace
}  // namespace tevu::console
