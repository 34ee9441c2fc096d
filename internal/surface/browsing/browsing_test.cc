/*
 * Exercises status parsing, session checks, list decoding and the surface provider against
 * in-memory session clients. DoubleClient answers from a map and logs its calls, and FindingClient
 * adds the list search, so the choice of double decides whether Apply can search. Provider tests
 * usually build a request, turn it into a plan through MustPlan and hand that to Apply; the revoke
 * and inspect tests start from a Surface instead. Many checks read the call log or the start
 * counter, because not starting a second session matters as much as the returned result.
 */
#include "internal/surface/browsing/browsing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/surface.h"

namespace tevu::surface::browsing {
namespace {

// A session client answering from what a test put in it, recording calls.
class DoubleClient : public SessionClient {
 public:
  // Keyed by session id. An id missing from the map is how a test says that the platform no longer
  // has the session.
  std::map<std::string, Session> sessions;
  // When set, Get returns this error whatever the map holds.
  std::optional<base::Error> get_error;
  // What Release answers. False sends Revoke on to Get, which then decides the outcome.
  bool confirm_release = true;
  // One entry per client call, in order, such as "get sess-1" or "start". An empty log proves that
  // the provider stopped before reaching the platform.
  std::vector<std::string> calls;
  int started = 0;

  base::Result<std::optional<Session>> Get(const base::Context*, const Request&,
                                           std::string_view id) override {
    calls.push_back("get " + std::string(id));
    if (get_error) return *get_error;
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return std::optional<Session>();
    return std::optional<Session>(it->second);
  }
  // Leaves the session map untouched, so a later Get reports exactly the state the test set up.
  base::Result<bool> Release(const base::Context*, const Request&, std::string_view id) override {
    calls.push_back("release " + std::string(id));
    return confirm_release;
  }
  // Keeps the request for inspection and always hands out "sess-new", which tells a fresh session
  // from a recorded "sess-1". The new session is not added to the map.
  base::Result<Session> Start(const base::Context*, const Request& r) override {
    calls.push_back("start");
    last_start = r;
    ++started;
    Session s{.id = "sess-new", .surface_id = r.surface_id, .status = Status::kRunning};
    return s;
  }
  Request last_start;
};

// Derives from both interfaces, so the dynamic_cast in Apply from SessionClient to SessionFinder
// succeeds here and yields null for a plain DoubleClient.
class FindingClient : public DoubleClient, public SessionFinder {
 public:
  base::Result<std::optional<Session>> list;
  // Begins as a successful search that found nothing. Tests replace it with a session or with an
  // error.
  FindingClient() : list(std::optional<Session>()) {}
  base::Result<std::optional<Session>> FindLive(const base::Context*, const Request&) override {
    calls.push_back("find");
    return list;
  }
};

// The tenant and surface ids set here come back in the expected idempotency keys,
// "session:tenant-7:web-1" and "handle:tenant-7:web-1", so changing them breaks those checks.
ProvisioningRequest BrowserRequest(Spec spec) {
  ProvisioningRequest r;
  r.tenant_id = "tenant-7";
  r.surface_id = "web-1";
  r.kind = types::ResourceKind::kBrowserProfile;
  r.provider = "browserbase";
  r.owner = "ops@example.com";
  r.principal = "agent-7";
  r.spec = std::move(spec);
  return r;
}

// Uses EXPECT because ASSERT macros need a function returning void. After a failed Plan the test
// therefore carries on with an empty plan.
ProvisioningPlan MustPlan(SurfaceProvider& p, const ProvisioningRequest& r) {
  base::Result<ProvisioningPlan> plan = p.Plan(nullptr, r);
  EXPECT_TRUE(plan) << plan.error().Message();
  return plan ? *plan : ProvisioningPlan{};
}

TEST(StatusTest, ParsesThePlatformWords) {
  EXPECT_EQ(ParseStatus(" timed_out "), Status::kCompleted);
  EXPECT_EQ(ParseStatus("LIVE"), Status::kRunning);
  EXPECT_EQ(ParseStatus("request_release"), Status::kReleased);
  EXPECT_EQ(ParseStatus("Created"), Status::kPending);
  EXPECT_EQ(ParseStatus("paused"), std::nullopt);
  EXPECT_EQ(String(Status::kCompleted), "completed");
  // Status has a fixed underlying type, so casting 9 to it is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(String(static_cast<Status>(9)), "unknown(9)");
}

TEST(SessionTest, ValidatesTheIdAndReadsItsLifetime) {
  // The empty id, the space, the line break and the JSON text are all refused by the handle check
  // behind Validate, and each refusal must arrive as ErrBadHandle().
  for (std::string id : {"", "a b", "line\nbreak", "{\"id\":1}"}) {
    Session s{.id = id};
    base::Result<void> ok = s.Validate();
    EXPECT_FALSE(ok) << id;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!ok) {
      EXPECT_TRUE(base::Is(ok.error(), ErrBadHandle())) << id;
    }
  }
  EXPECT_TRUE((Session{.id = "sess-1"}).Validate());
  base::Time now = *base::Parse(base::kRFC3339, "2026-01-02T03:00:00Z");
  // 04:00 at +01:00 is 03:00 UTC, which equals now, so the lifetime is zero. Ignoring the offset
  // would give an hour.
  EXPECT_EQ((Session{.expires_at = "2026-01-02T04:00:00+01:00"}).Lifetime(now), base::Duration());
  EXPECT_EQ((Session{.expires_at = "2026-01-02T03:01:00Z"}).Lifetime(now), base::Duration::kMinute);
  EXPECT_EQ((Session{.expires_at = "soon"}).Lifetime(now), base::Duration());
  // A lax spelling of 03:01 is no time either.
  EXPECT_EQ((Session{.expires_at = "2026-01-02T3:01:00Z"}).Lifetime(now), base::Duration());
}

TEST(DecodeSessionListTest, PicksTheFirstLiveTaggedSession) {
  Request req{.tenant_id = "tenant-7", .surface_id = "web-1"};
  // The tenant tag is padded with spaces on purpose: it matches "tenant-7" only because Tag trims
  // the stored value.
  const std::string tagged =
      R"("userMetadata":{"tevu_tenant":" tenant-7 ","tevu_surface":"web-1"})";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want_id;  // nullopt: not found
    const base::Error* want_err;
  };
  // In "wrapped", s0 is skipped for having no tags and s1 for having ended, so " s2 " wins and
  // comes back trimmed. In "bad id first", s6 would be usable, but the search has already failed
  // on "a b". An empty list means not found, while a null or absent "sessions" member means the
  // reply was refused.
  const Case cases[] = {
      {"wrapped",
       R"({"sessions":[{"id":"s0","status":"RUNNING"},{"id":"s1","status":"COMPLETED",)" + tagged +
           R"(},{"id":" s2 ","status":"RUNNING",)" + tagged + "}]}",
       "s2", nullptr},
      {"bare", R"([{"id":"s3","status":"PENDING",)" + tagged + "}]", "s3", nullptr},
      {"other surface",
       R"([{"id":"s4","status":"RUNNING","userMetadata":{"tevu_tenant":"tenant-7","tevu_surface":"web-2"}}])",
       std::nullopt, nullptr},
      {"only ended", R"([{"id":"s5","status":"TIMED_OUT",)" + tagged + "}]", std::nullopt, nullptr},
      {"empty wrapped", R"({"sessions":[]})", std::nullopt, nullptr},
      {"empty bare", "[]", std::nullopt, nullptr},
      {"bad id first",
       R"([{"id":"a b","status":"RUNNING",)" + tagged + R"(},{"id":"s6","status":"RUNNING",)" +
           tagged + "}]",
       std::nullopt, &ErrBadHandle()},
      {"sessions null", R"({"sessions":null})", std::nullopt, &ErrProviderRefused()},
      {"no member", R"({"data":[]})", std::nullopt, &ErrProviderRefused()},
      {"not json", "<html>", std::nullopt, &ErrProviderRefused()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<Session>> got = DecodeSessionList(c.body, req);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.want_err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Presence is compared first, so that the dereference below is reached only when a session was
    // both expected and found.
    ASSERT_EQ(got->has_value(), c.want_id.has_value());
    if (c.want_id) {
      EXPECT_EQ((*got)->id, *c.want_id);
      EXPECT_EQ((*got)->surface_id, "web-1");
    }
  }
  // An empty object is valid JSON but has no "sessions" member, so it gets the same message as an
  // unreadable body.
  base::Result<std::optional<Session>> refused = DecodeSessionList("{}", req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "browsing: the browser provider refused: the session list could not be read");
}

TEST(SurfaceProviderTest, APlanWithoutAProjectIsRefusedBeforeAnyCall) {
  DoubleClient client;
  SurfaceProvider p({.provider = &client});
  // Planning itself succeeds. The blank project, with no configured default to replace it, is
  // recorded in the plan as an unmet precondition and a refusal.
  ProvisioningPlan plan = MustPlan(p, BrowserRequest(Spec{{"project_id", "   "}}));
  ASSERT_EQ(plan.preconditions.size(), 1u);
  EXPECT_EQ(plan.preconditions[0].name, "project_id");
  EXPECT_FALSE(plan.preconditions[0].satisfied);
  ASSERT_EQ(plan.refusals.size(), 1u);
  EXPECT_EQ(plan.refusals[0],
            "surface \"web-1\" names no browser project; pass spec project_id=<project id>");
  // Apply turns the recorded refusal into ErrPlanRefused() before any client call. The null
  // context is harmless here because the doubles ignore it.
  base::Result<surface::Result> applied = p.Apply(nullptr, plan);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(base::Is(applied.error(), ErrPlanRefused()));
  EXPECT_TRUE(client.calls.empty());

  // Without a client even Plan fails, since Check runs before the request is looked at.
  SurfaceProvider none({});
  base::Result<ProvisioningPlan> unavailable = none.Plan(nullptr, BrowserRequest({}));
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(base::Is(unavailable.error(), ErrProviderUnavailable()));
}

TEST(SurfaceProviderTest, PlansTheStepsAndNotes) {
  DoubleClient client;
  SurfaceProvider bb({.provider = &client, .project_id = "proj-d"});
  // The spec names no project, so the configured "proj-d" must appear in the step text. The region
  // adds a third note to the two that are always present.
  ProvisioningPlan plan = MustPlan(bb, BrowserRequest(Spec{{"region", "eu-1"}}));
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].path, "/v1/sessions");
  EXPECT_EQ(plan.steps[0].detail,
            "start a browser session in project proj-d for agent-7 on browserbase");
  EXPECT_EQ(plan.steps[0].idempotency_key, "session:tenant-7:web-1");
  EXPECT_EQ(plan.steps[1].idempotency_key, "handle:tenant-7:web-1");
  // Recording the handle is not a platform request, so its step carries no HTTP method.
  EXPECT_EQ(plan.steps[1].method, "");
  ASSERT_EQ(plan.notes.size(), 3u);
  EXPECT_EQ(plan.notes[0],
            "the session handle recorded here is the platform's session id; connectUrl, "
            "seleniumRemoteUrl, signingKey are AUTHORITY and are dropped, never recorded");
  EXPECT_EQ(plan.notes[2], "the session runs in region eu-1");
  EXPECT_EQ(plan.api_versions[0], "browserbase v1 (the vendor's documented HTTP API)");
  // Refused() returns a result that is true when the plan carries no refusal, so this line asserts
  // that the plan may be applied.
  EXPECT_TRUE(plan.Refused());

  // The padded vendor name must be trimmed before it is compared, otherwise the path would stay
  // "/v1/sessions".
  SurfaceProvider bl({.provider = &client, .project_id = "p", .vendor = " browserless "});
  ProvisioningPlan blp = MustPlan(bl, BrowserRequest({}));
  EXPECT_EQ(blp.steps[0].path, "/session");
  EXPECT_EQ(blp.notes.size(), 2u);
  EXPECT_TRUE(client.calls.empty());
}

TEST(SurfaceProviderTest, SessionRequestReadsTheSpec) {
  struct Case {
    std::string keep_alive;  // "-": absent
    std::string timeout;     // "-": absent
    bool want_keep;
    int64_t want_timeout;
    bool want_refused;
  };
  // The provider's own default is keep_alive = true, so the rows expecting false show that a value
  // in the spec overrides it. Only "true" and "1" switch it on; "TRUE" and "yes" count as false.
  // An absent timeout and "0" both give 0, and "+7" gives 7.
  const Case cases[] = {
      {"1", "-", true, 0, false},     {"true", " 30 ", true, 30, false},
      {"TRUE", "0", false, 0, false}, {"yes", "+7", false, 7, false},
      {"-", "-", true, 0, false},     {"-", "-5", true, 0, true},
      {"-", "ten", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_alive + "/" + c.timeout);
    DoubleClient client;
    SurfaceProvider p({.provider = &client, .project_id = "proj", .keep_alive = true});
    Spec spec;
    if (c.keep_alive != "-") spec["keep_alive"] = c.keep_alive;
    if (c.timeout != "-") spec["timeout_seconds"] = c.timeout;
    // A bad timeout does not stop Plan. It surfaces in Apply, when the spec is turned into a
    // session request.
    base::Result<surface::Result> res = p.Apply(nullptr, MustPlan(p, BrowserRequest(spec)));
    if (c.want_refused) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrBadRequest()));
      EXPECT_EQ(res.error().Message(),
                "surface: the provisioning request is not usable: spec timeout_seconds=\"" +
                    std::string(base::text::TrimSpace(c.timeout)) +
                    "\" is not a non-negative timeout in seconds");
      // The spec is read in full before the client is used, so a refused timeout leaves nothing
      // running.
      EXPECT_EQ(client.started, 0);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(client.last_start.keep_alive, c.want_keep);
    EXPECT_EQ(client.last_start.timeout_seconds, c.want_timeout);
    EXPECT_EQ(client.last_start.project_id, "proj");
  }
}

TEST(SurfaceProviderTest, ApplyRefusesAnotherKind) {
  DoubleClient client;
  SurfaceProvider p({.provider = &client, .project_id = "proj"});
  ProvisioningRequest r = BrowserRequest({});
  // Plan does not check the kind, so this mailbox plan is built without complaint and the refusal
  // has to come from Apply.
  r.kind = types::ResourceKind::kMailbox;
  base::Result<surface::Result> res = p.Apply(nullptr, MustPlan(p, r));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrBadRequest()));
  EXPECT_NE(res.error().Message().find("not mailbox"), std::string::npos);
  EXPECT_TRUE(client.calls.empty());
}

TEST(SurfaceProviderTest, ReapplyReusesALiveSession) {
  struct Case {
    std::string name;
    std::optional<Status> recorded;  // nullopt: the platform no longer has it
    bool want_start;
  };
  // Only running and pending sessions are reused. A completed or missing one is replaced, and so
  // is one with an unknown status, because Live is false for it.
  const Case cases[] = {
      {"running", Status::kRunning, false},
      {"pending", Status::kPending, false},
      {"completed", Status::kCompleted, true},
      {"unknown", Status::kUnknown, true},
      {"gone", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finding client is used although its search must not run: with a plain DoubleClient the
    // "find" count below would be zero whatever Apply did.
    FindingClient client;
    // For "gone" the map stays empty, so Get succeeds with nullopt and Apply goes on to Start.
    if (c.recorded) client.sessions["sess-1"] = Session{.id = "sess-1", .status = *c.recorded};
    SurfaceProvider p({.provider = &client, .project_id = "proj"});
    base::Result<surface::Result> res =
        p.Apply(nullptr, MustPlan(p, BrowserRequest(Spec{{"session_id", "sess-1"}})));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->confirmed);
    EXPECT_EQ(client.started, c.want_start ? 1 : 0);
    // A recorded id is never looked up in the list.
    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "find"), 0);
    if (c.want_start) {
      EXPECT_EQ(res->outcome, Outcome::kApplied);
      EXPECT_EQ(res->provider_ref, "sess-new");
      // A fresh start reports two steps, starting the session and registering its handle. Reuse
      // reports a single step marked as not performed.
      EXPECT_EQ(res->steps.size(), 2u);
      continue;
    }
    EXPECT_EQ(res->outcome, Outcome::kUnchanged);
    EXPECT_EQ(res->provider_ref, "sess-1");
    EXPECT_EQ(res->detail,
              "session sess-1 is already " + String(*c.recorded) + "; nothing was started");
    ASSERT_EQ(res->steps.size(), 1u);
    EXPECT_FALSE(res->steps[0].performed);
    EXPECT_EQ(res->steps[0].detail, "already running");
  }
}

TEST(SurfaceProviderTest, ReapplyWithoutARecordedIdSearchesTheList) {
  SurfaceProvider::Config base_config{.project_id = "proj"};
  {
    FindingClient client;
    // No session id is recorded in the spec, so Apply must find "tagged" through FindLive and
    // return it without starting another.
    client.list = std::optional<Session>(Session{.id = "tagged", .status = Status::kRunning});
    SurfaceProvider::Config cfg = base_config;
    cfg.provider = &client;
    SurfaceProvider p(cfg);
    base::Result<surface::Result> res = p.Apply(nullptr, MustPlan(p, BrowserRequest({})));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->provider_ref, "tagged");
    EXPECT_EQ(client.started, 0);
  }
  {
    FindingClient client;
    // A failed search leaves open whether a live session exists, so Apply must refuse instead of
    // starting one.
    client.list = base::text::Errorf("%w: list failed", ErrProviderRefused());
    SurfaceProvider::Config cfg = base_config;
    cfg.provider = &client;
    SurfaceProvider p(cfg);
    base::Result<surface::Result> res = p.Apply(nullptr, MustPlan(p, BrowserRequest({})));
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrBadRequest()));
    // The search error is added as text rather than wrapped, so callers see ErrBadRequest() alone
    // and can no longer match the cause.
    EXPECT_FALSE(base::Is(res.error(), ErrProviderRefused()));
    EXPECT_EQ(res.error().Message(),
              "surface: the provisioning request is not usable: a live browserbase re-apply "
              "needs spec session_id of the existing session; starting a second session is "
              "refused: browsing: the browser provider refused: list failed");
    EXPECT_EQ(client.started, 0);
  }
  {
    DoubleClient client;  // lists nothing: starts straight away
    SurfaceProvider::Config cfg = base_config;
    cfg.provider = &client;
    SurfaceProvider p(cfg);
    base::Result<surface::Result> res = p.Apply(nullptr, MustPlan(p, BrowserRequest({})));
    ASSERT_TRUE(res);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"start"}));
  }
}

TEST(SurfaceProviderTest, ARecordedIdOnAPlatformWithoutAReadIsReusedUnconfirmed) {
  DoubleClient client;
  // ErrNoRead() is wrapped here, so the test also shows that Apply recognises it through base::Is
  // and not by its message.
  client.get_error = base::text::Errorf("%w: no read", ErrNoRead());
  SurfaceProvider p({.provider = &client, .project_id = "proj", .vendor = "browserless"});
  base::Result<surface::Result> res =
      p.Apply(nullptr, MustPlan(p, BrowserRequest(Spec{{"session_id", "sess-9"}})));
  ASSERT_TRUE(res) << res.error().Message();
  // Reusing the id is the best Apply can do without a read, so confirmed must be false even though
  // the call succeeded.
  EXPECT_FALSE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "sess-9");
  EXPECT_EQ(client.started, 0);
  ASSERT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(res->steps[0].detail, "no read is published; nothing was started");
}

TEST(SurfaceProviderTest, RevokeConfirmsOrRefuses) {
  Surface s{.surface_id = "web-1",
            .tenant_id = "tenant-7",
            .provider = "browserbase",
            .provider_ref = "sess-1"};
  {
    DoubleClient client;
    SurfaceProvider p({.provider = &client});
    // A handle made only of spaces counts as none. Revoke then reports success without a client
    // call.
    Surface blank = s;
    blank.provider_ref = " ";
    base::Result<surface::Result> res = p.Revoke(nullptr, blank);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->outcome, Outcome::kAlreadyGone);
    EXPECT_TRUE(res->confirmed);
    EXPECT_TRUE(client.calls.empty());
  }
  {
    DoubleClient client;
    SurfaceProvider p({.provider = &client});
    base::Result<surface::Result> res = p.Revoke(nullptr, s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->outcome, Outcome::kRevoked);
    EXPECT_EQ(res->detail, "the platform confirmed the release of session sess-1");
    EXPECT_EQ(res->steps.size(), 1u);
  }
  struct Case {
    std::string name;
    std::optional<Status> after;
    bool want_err;
  };
  // Each row is the state Get reports after Release returned false. An ended or missing session
  // counts as gone; a running or unknown one leaves the release unproven, so Revoke must fail with
  // ErrNotApplied().
  const Case cases[] = {{"ended", Status::kCompleted, false},
                        {"vanished", std::nullopt, false},
                        {"still running", Status::kRunning, true},
                        {"unknown", Status::kUnknown, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleClient client;
    client.confirm_release = false;
    if (c.after) client.sessions["sess-1"] = Session{.id = "sess-1", .status = *c.after};
    SurfaceProvider p({.provider = &client});
    base::Result<surface::Result> res = p.Revoke(nullptr, s);
    if (c.want_err) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(base::Is(res.error(), ErrNotApplied()));
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->outcome, Outcome::kAlreadyGone);
    EXPECT_TRUE(res->RevocationConfirmed());
    // Nothing was performed by this call, so no release step may be reported even though the
    // revocation counts as confirmed.
    EXPECT_TRUE(res->steps.empty());
  }
}

TEST(SurfaceProviderTest, InspectionMapsTheStatus) {
  Surface s{.surface_id = "web-1", .tenant_id = "tenant-7", .provider_ref = "sess-1"};
  struct Case {
    std::optional<Status> status;
    State want;
    bool want_found;
    std::string want_detail;
  };
  // The first row goes through ParseStatus to tie the platform's word to the final state:
  // TIMED_OUT becomes kCompleted and then kDeprovisioned. The last row stores no session, so found
  // must be false although the state is the same.
  const Case cases[] = {
      {ParseStatus("TIMED_OUT"), State::kDeprovisioned, true, "session sess-1 is completed"},
      {Status::kRunning, State::kActive, true, "session sess-1 is running"},
      {Status::kUnknown, State::kSuspended, true,
       "session sess-1 reported a status this build cannot name"},
      {std::nullopt, State::kDeprovisioned, false, "the platform no longer has session sess-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_detail);
    DoubleClient client;
    if (c.status) client.sessions["sess-1"] = Session{.id = "sess-1", .status = *c.status};
    SurfaceProvider p({.provider = &client});
    base::Result<Inspection> in = p.InspectDetail(nullptr, s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->state, c.want);
    EXPECT_EQ(in->found, c.want_found);
    EXPECT_EQ(in->detail, c.want_detail);
  }
}

}  // namespace
}  // namespace tevu::surface::browsing
