// The access pages' test fixture: a console over a real access register and
// the access-aware approvals, so that a decision really moves the request.
#ifndef TEVU_INTERNAL_CONSOLE_ACCESS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_CONSOLE_ACCESS_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/access/aware.h"
#include "internal/approval/directory_lookup.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/recorder.h"
#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console::testing {

// The window both raisers give a pending approval; the fixture also hands it to AwareApprovals.
inline const base::Duration kDay = base::Duration::kHour * 24;

// The console's view of the register, read straight from the access store.
class StoreEntitlements final : public EntitlementSource {
 public:
  // Both arguments are kept by reference, so the store and the clock must outlive this object.
  StoreEntitlements(access::AccessStore& store, const base::Clock& clock)
      : store_(store), clock_(clock) {}
  base::Result<std::vector<access::Entitlement>> Entitlements(std::string_view t,
                                                              std::string_view a) override {
    // The instant comes from the injected clock, so entitlements are read as of the test's time,
    // not the wall clock.
    return store_.Entitlements(t, a, clock_.Now());
  }
  base::Result<std::vector<access::Request>> Requests(std::string_view t) override {
    return store_.Requests(t);
  }
  base::Result<void> Revoke(std::string_view t, std::string_view id, std::string_view by) override {
    base::Result<access::Request> done = store_.Revoke(t, id, by, "revoked from the console", {});
    if (!done) return done.error();
    return base::Ok();
  }

 private:
  access::AccessStore& store_;
  const base::Clock& clock_;
};

// The deployment's raiser as a thin layer over the real stores: the pending
// approval sealed to the agent's managers, then the pending request. Safe
// from several threads, as the stores are.
class StoreRaiser final : public AccessRequestRaiser {
 public:
  StoreRaiser(access::AccessStore& store, approval::Store& approvals,
              directory::Registry& directory, const base::Clock& clock)
      : store_(store), approvals_(approvals), directory_(directory), clock_(clock) {}

  // Builds the request from the draft, asks for its approval, then creates the request with the
  // approval's id in it. The approval has to come first because its id is known only once Request
  // has returned; if Request fails, no access request is stored.
  base::Result<access::Request> Raise(std::string_view tenant_id,
                                      const AccessRequestDraft& d) override {
    access::Request r;
    {
      // The lock covers the draft log, the refusal and the counter, and is released before the
      // stores are called. The draft is logged before the refusal is looked at, so a refused raise
      // still shows in drafts but uses up no request id.
      std::lock_guard<std::mutex> lock(mu_);
      drafts.push_back(d);
      if (refuse) return *refuse;
      r.request_id = "req-" + std::to_string(++seq_);
    }
    r.tenant_id = std::string(tenant_id);
    r.actor_id = d.actor_id;
    r.capability = d.capability;
    // An unknown action stops the raise before either store is written. The id is already taken by
    // then, so if it was req-1 the next raise gets req-2.
    for (const std::string& a : d.actions) {
      std::optional<types::Action> act = types::ParseAction(a);
      if (!act) return base::text::Errorf("%w: unknown action %q", access::ErrInvalid(), a);
      r.actions.push_back(*act);
    }
    r.tier = types::RiskTier::kR1;
    r.budget_usd = d.budget_usd;
    r.ttl = base::Duration::kSecond * d.ttl_seconds;
    r.duration = d.duration;
    // Zero review days means 90 for a standing grant, giving 24 * 90 = 2160 hours. With another
    // duration a zero stays zero, and a nonzero value is used as given.
    const int64_t days =
        d.review_days == 0 && d.duration == types::AccessDuration::kStanding ? 90 : d.review_days;
    r.review_ttl = base::Duration::kHour * (24 * days);
    r.work_id = d.work_id;
    r.justification = d.justification;
    r.state = access::State::kPending;
    r.created_at = clock_.Now();
    types::Approval a;
    a.tenant_id = r.tenant_id;
    a.work_id = r.work_id;
    // HandleInboxDecide derives the same id from the request id to find this approval, so both
    // sides must go through IntentIDFor.
    a.intent_id = access::IntentIDFor(r.request_id);
    a.requester = r.actor_id;
    a.payload_hash = access::ShownDigest(r);
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    a.requester_managers = directory_.Actor(tenant_id, d.actor_id)->EffectiveManagers();
    a.requester_managers_source = types::ManagerSource::kSet;
    base::Result<types::Approval> raised = approvals_.Request(a, kDay);
    if (!raised) return raised.error();
    r.approval_id = raised->approval_id;
    return store_.Create(r);
  }

  // Read or set only while no raise runs.
  std::vector<AccessRequestDraft> drafts;  // guarded by mu_ while raises run
  std::optional<base::Error> refuse;       // guarded by mu_ while raises run

 private:
  access::AccessStore& store_;
  approval::Store& approvals_;
  directory::Registry& directory_;
  const base::Clock& clock_;
  std::mutex mu_;
  int seq_ = 0;  // guarded by mu_
};

class AccessStoreTest : public ::testing::Test {
 protected:
  // Each step feeds the next: the human lookup goes into the file store, the file store into the
  // reader, the reader into the register's options, and both stores into the access-aware layer.
  // They are joined by raw pointers and references, so this order cannot be shuffled.
  AccessStoreTest() {
    humans_ = approval::HumanLookupFromDirectory(env_.directory);
    base::Result<std::unique_ptr<approval::FileStore>> ap =
        approval::NewFileStoreWithClock(dir_.Join("approvals"), humans_.get(), env_.clock);
    EXPECT_TRUE(ap.has_value()) << ap.error().Message();
    env_.approvals = std::move(*ap);
    reader_ = std::make_unique<access::RegisterApprovals>(*env_.approvals);
    access::Options o;
    o.approvals = reader_.get();
    o.journal = &env_.journal;
    o.bundle_id = "bundle-console";
    o.clock = &env_.clock;
    auto st = access::NewMemStore(o);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    store_ = std::move(*st);
    aware_ =
        std::make_unique<access::AwareApprovals>(*env_.approvals, store_.get(), kDay, &env_.clock);
    entitlements_ = std::make_unique<StoreEntitlements>(*store_, env_.clock);
  }

  // The console gets the access-aware layer, while env_.approvals stays the plain file store
  // beneath it. A test that decides on env_.approvals directly therefore bypasses that layer.
  Deps BaseDeps() {
    Deps deps = env_.WithRoles();
    deps.approvals = aware_.get();
    deps.entitlements = entitlements_.get();
    return deps;
  }
  // A second call replaces the server, which is how a test swaps in other dependencies after
  // SetUp. It returns void because ASSERT_TRUE needs that.
  void Build(const Deps& deps) {
    base::Result<std::unique_ptr<Server>> s = New(deps);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // A pending just-in-time request of `actor`, with the approval that
  // governs it sealed to `managers`.
  access::Request Raise(std::string id, std::vector<std::string> managers = {"p1"},
                        std::string actor = "a1") {
    access::Request r;
    r.request_id = std::move(id);
    r.tenant_id = "t1";
    r.actor_id = actor;
    r.capability = "mail.send";
    r.actions = base::List<types::Action>{types::Action::kRead};
    r.tier = types::RiskTier::kR1;
    r.ttl = base::Duration::kHour;
    r.work_id = "w1";
    r.justification = "send the weekly report";
    r.state = access::State::kPending;
    r.created_at = env_.clock.Now();
    types::Approval a;
    a.tenant_id = "t1";
    a.work_id = "w1";
    a.intent_id = access::IntentIDFor(r.request_id);
    a.requester = actor;
    // Taken after the request's other fields are set; approval_id is filled in only once the
    // approval exists.
    a.payload_hash = access::ShownDigest(r);
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    // Only the first manager listed gets true in its entry: {"p1", "p2"} gives p1 true and p2
    // false.
    bool first = true;
    for (const std::string& m : managers) {
      a.requester_managers.push_back(types::ManagerEntry{m, types::ActorKind::kHuman,
                                                         types::ManagerRole::kAccountable, first});
      first = false;
    }
    a.requester_managers_source = types::ManagerSource::kSet;
    base::Result<types::Approval> raised = env_.approvals->Request(a, kDay);
    EXPECT_TRUE(raised.has_value()) << raised.error().Message();
    if (raised) r.approval_id = raised->approval_id;
    base::Result<access::Request> created = store_->Create(r);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return created ? *created : r;
  }

  access::Request Stored(std::string_view id) {
    base::Result<access::Request> r = store_->Get("t1", id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : access::Request();
  }

  base::http::ResponseRecorder Get(std::string_view target, std::string_view token = "tok-p1") {
    base::http::ServerRequest r = Request("GET", target);
    WithBearer(r, token);
    return Serve(r);
  }
  base::http::ResponseRecorder Post(std::string_view target, std::string body = "",
                                    std::string_view token = "tok-p1") {
    base::http::ServerRequest r = FormPost(target, std::move(body));
    WithBearer(r, token);
    return Serve(r);
  }
  base::http::ResponseRecorder Serve(base::http::ServerRequest& r) {
    base::http::ResponseRecorder w;
    server_->Handler()(w, r);
    // The step comes after the response, so every served request, a GET included, ages what is
    // stored by one second.
    env_.clock.Advance(base::Duration::kSecond);  // each sealed act gets its own intent id
    return w;
  }

  // Counts over the whole journal of t1, so the number grows through a test and is not reset
  // between posts.
  size_t Sealed(std::string_view operation) {
    size_t n = 0;
    for (const journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.capability == operation) ++n;
    }
    return n;
  }

  // The page's text with the escapes the templates write undone.
  static std::string Unescaped(std::string text) {
    // The ampersand escape must come last. Undone first, "&amp;lt;" would become "&lt;" and then
    // "<", removing two layers of escaping in place of one.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&#39;", "'"},
                            {"&#34;", "\""},
                            {"&quot;", "\""},
                            {"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&amp;", "&"}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Moving past the replacement keeps it from being scanned again, so "&amp;amp;" ends as
        // "&amp;".
        at += to.size();
      }
    }
    return text;
  }
  // Returns the text up to the first closing div tag, or an empty string when the page has no
  // error notice.
  static std::string ErrorNotice(const std::string& body) {
    constexpr std::string_view kOpen = "<div class=\"notice bad\">";
    size_t at = body.find(kOpen);
    if (at == std::string::npos) return "";
    at += kOpen.size();
    return Unescaped(body.substr(at, body.find("</div>", at) - at));
  }

  // Members are destroyed in reverse order, so the server goes first and each layer goes before
  // the stores it points to. Keep a new member below whatever it refers to.
  Env env_;
  base::testing::TempDir dir_;
  std::unique_ptr<approval::HumanLookup> humans_;
  std::unique_ptr<access::RegisterApprovals> reader_;
  std::unique_ptr<access::AccessStore> store_;
  std::unique_ptr<access::AwareApprovals> aware_;
  std::unique_ptr<StoreEntitlements> entitlements_;
  std::unique_ptr<Server> server_;
};

}  // namespace tevu::console::testing

#endif  // TEVU_INTERNAL_CONSOLE_ACCESS_FIXTURE_TEST_H_
