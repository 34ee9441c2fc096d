// The fixture the read-only operator views are tested with: the console's
// environment with a capability registry, a wired-path table, a resource
// inventory and an access register, and helpers that seal records and
// receipts.
#ifndef TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_TEST_UTIL_H_
#define TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/http/recorder.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {

// A journal that counts the reads of records and receipts.
class CountingJournal final : public journal::Store {
 public:
  // The wrapped journal is held by reference, not owned, so it must outlive this object. Each
  // override forwards to it and hands back its result unchanged.
  explicit CountingJournal(journal::Store& inner) : inner_(inner) {}
  int reads() const { return reads_; }
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    // Counted before the call, so a read that fails counts too.
    ++reads_;
    return inner_.Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    return inner_.Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_.RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    ++reads_;
    return inner_.Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_.Seal(id); }

 private:
  // Shared with whoever else uses the journal, so records sealed through it directly are visible
  // here as well.
  journal::Store& inner_;
  // Atomic, so reads made on several threads are not lost from the count.
  std::atomic<int> reads_{0};
};

// A test fills the fakes through the helpers, passes Full() or a trimmed copy of it to Build, then
// calls Get. The helpers write to tenant "t1" unless the test names another one.
class OperatorViewsTest : public ::testing::Test {
 protected:
  static base::Time T(std::string_view rfc3339) {
    // The parse result is dereferenced without a check, so the text must be a valid RFC 3339 time.
    return *base::Time::Parse(base::kRFC3339Nano, rfc3339);
  }
  // The clock of every test: 2026-03-01T10:00:00Z.
  base::Time Now() const { return T("2026-03-01T10:00:00Z"); }

  // Every optional source wired, with the role model.
  Deps Full() {
    // The result points at members of this fixture and must not be used after it. To test a page
    // with a source left unwired, a test resets that one pointer before calling Build.
    Deps d = env_.WithRoles();
    d.capabilities = &caps_;
    d.bindings = &bindings_;
    d.resources = &resources_;
    d.entitlements = &entitlements_;
    d.catalog = &catalog_;
    return d;
  }
  void Build(const Deps& deps) {
    base::Result<std::unique_ptr<Server>> s = New(deps);
    // A failed assertion returns from Build only, not from the test that called it, and leaves
    // server_ as it was: null on a first call.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  base::http::ResponseRecorder Get(std::string_view target, std::string_view token = "tok-p1") {
    base::http::ServerRequest r = testing::Request("GET", target);
    testing::WithBearer(r, token);
    base::http::ResponseRecorder w;
    // Calls the handler directly, with no network in between. Build must have succeeded first, as
    // server_ is dereferenced here.
    server_->Handler()(w, r);
    return w;
  }
  // A person with a bearer token "tok-" + id and the given roles.
  void Person(std::string id, std::vector<types::Role> roles) {
    testing::AddPerson(env_.directory, "t1", id);
    // Person("p2", ...) is reached with the token "tok-p2"; the default token of Get belongs to
    // the person "p1".
    env_.auth.Add("tok-" + id, {"t1", id});
    env_.roles.Set("t1", id, std::move(roles));
  }
  void Agent(types::ActorRef a, std::vector<types::Scope> scopes = {}) {
    // An empty tenant becomes "t1", while the kind is overwritten whatever the caller set.
    a.tenant_id = a.tenant_id.empty() ? "t1" : a.tenant_id;
    a.kind = types::ActorKind::kAgent;
    base::Result<void> ok = env_.directory.UpsertActor(a, scopes);
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  void Capability(std::string id, std::string version, std::string owner,
                  types::CustodyKind custody = types::CustodyKind::kInline) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = std::move(version);
    c.owner = std::move(owner);
    c.custody = custody;
    // Added to both the registry and the catalogue, so that views reading either one agree. A test
    // that needs them to differ adds to one fake directly.
    caps_.Add(c);
    catalog_.Add(c);
  }
  // Seals one action record of `actor` decided at `at`.
  journal::AuditRecord Seal(std::string intent, std::string actor, std::string capability,
                            base::Time at, bool allowed = true, std::string tenant = "t1") {
    journal::AuditRecord rec;
    rec.intent.intent_id = std::move(intent);
    rec.intent.tenant_id = std::move(tenant);
    rec.intent.actor_id = std::move(actor);
    rec.intent.capability = std::move(capability);
    rec.intent.action = "read";
    // The request and the decision share one instant, so a time window that holds one holds the
    // other.
    rec.intent.requested_at = at;
    rec.decision.allowed = allowed;
    rec.decision.reason = allowed ? "ok" : "no";
    rec.decision.decided_at = at;
    rec.policy_bundle_id = "bundle-1";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The record has to be in the journal before it is sealed by its id.
    EXPECT_TRUE(env_.journal.Record(rec).has_value());
    base::Result<journal::AuditRecord> sealed = env_.journal.Seal(rec.intent.intent_id);
    EXPECT_TRUE(sealed.has_value());
    // When sealing fails the test is already marked failed, and the unsealed record is returned so
    // that the caller can go on.
    return sealed ? *sealed : rec;
  }
  void AddReceipt(journal::Receipt r) {
    if (r.tenant_id.empty()) r.tenant_id = "t1";
    base::Result<void> ok = env_.journal.RecordReceipt(std::move(r));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  }
  access::Request Pending(std::string id, std::string actor, std::string capability,
                          base::Time created) {
    access::Request r;
    r.request_id = std::move(id);
    r.tenant_id = "t1";
    r.actor_id = std::move(actor);
    r.capability = std::move(capability);
    r.state = access::State::kPending;
    r.created_at = created;
    // The register gets its entry first, then the caller receives the same request to compare a
    // page against.
    entitlements_.AddRequest(r);
    return r;
  }
  void Entitle(std::string request, std::string actor, std::string capability, base::Time expires) {
    access::Entitlement e;
    e.tenant_id = "t1";
    e.actor_id = std::move(actor);
    e.capability = std::move(capability);
    e.request_id = std::move(request);
    e.expires_at = expires;
    // The granter is fixed as "p1"; the request id ties the entitlement to the request it came
    // from, but that request is not created here.
    e.granted_by = "p1";
    entitlements_.AddEntitlement(e);
  }

  testing::Env env_;
  testing::FakeCapabilities caps_;
  testing::FakeCatalog catalog_;
  testing::FakeBindings bindings_;
  testing::FakeResources resources_;
  testing::FakeEntitlements entitlements_;
  // Declared last and therefore destroyed first, while the fakes that its dependencies point to
  // still exist. Keep new fakes above it.
  std::unique_ptr<Server> server_;
};

// Every value of attribute `attr` in the page, in order.
inline std::vector<std::string> AttrValues(const std::string& body, std::string_view attr) {
  // With attr "href" and the text href="/x", the search finds href=" and the value /x is taken up
  // to the next quote. Values are returned as written in the page, with entities not decoded.
  std::vector<std::string> out;
  const std::string open = std::string(attr) + "=\"";
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
    // Moving past the opening quote gives the start of the value and also makes the next search
    // advance, so the loop ends.
    at += open.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_OPERATOR_VIEWS_TEST_UTIL_H_
