// A gateway for the tests of the report and read routes: the fixture gateway
// with a token authenticator, a capability registry that resolves through the
// directory's scopes, a journal whose operations a test can make fail, and
// helpers that serve one route for an actor and seal records.
//
//   ReportsEnv e;
//   e.AddAgent("a1", {Wildcard(RiskTier::kR4)});
//   auto gw = e.Build();
//   base::http::ResponseRecorder w = e.Serve(&Gateway::HandleCapabilities, *gw, "GET",
//                                            "/v1/capabilities", "", "a1");
#ifndef TEVU_INTERNAL_GATEWAY_REPORTS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_GATEWAY_REPORTS_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/http/recorder.h"
#include "internal/base/json/parse.h"
#include "internal/capability/registry.h"
#include "internal/directory/test_util.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/journal/journal.h"

namespace tevu::gateway::testing {

// The ReportsEnv constructor builds its authenticator from this key, and Token() issues from that
// same authenticator, so the gateway and the test agree on it.
inline constexpr char kReportsKey[] = "0123456789abcdef0123456789abcdef";

// The directory answers the registry's scope questions, as in a deployment.
class DirectoryScopeSource : public capability::ScopeSource {
 public:
  // Shares ownership of the directory, which therefore lives at least as long as this source.
  explicit DirectoryScopeSource(std::shared_ptr<directory::MemRegistry> dir)
      : dir_(std::move(dir)) {}
  base::Result<std::vector<types::Scope>> Scopes(std::string_view tenant,
                                                 std::string_view actor) const override {
    // Nothing is cached here, so an actor added after the registry was built is found on the next
    // call.
    return dir_->Scopes(tenant, actor);
  }

 private:
  std::shared_ptr<directory::MemRegistry> dir_;
};

// A journal that passes everything to a real one, except the operations a
// test tells it to fail.
class FailingJournal final : public journal::Store, public journal::ReceiptSealer {
 public:
  // Only the wrapped store holds data. An injected failure returns before that store is called, so
  // a failed write leaves it unchanged.
  explicit FailingJournal(std::shared_ptr<journal::JournalStore> inner)
      : inner_(std::move(inner)) {}

  // The switches are read on each call, so a test can let one request pass and fail the next by
  // flipping a flag between them. ByIntent, Close, Head and Seal have no switch and always reach
  // the inner store.
  bool fail_record = false;
  bool fail_receipts = false;
  bool fail_records = false;
  bool fail_record_receipt = false;

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_->ByIntent(id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_->Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    if (fail_receipts) return base::Error::New("journal: receipts are unreadable");
    return inner_->Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    if (fail_record) return base::Error::New("journal: the disk is full");
    return inner_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    if (fail_record_receipt) return base::Error::New("journal: the disk is full");
    return inner_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    if (fail_records) return base::Error::New("journal: records are unreadable");
    return inner_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override { return inner_->Seal(id); }
  // Shares its switch with RecordReceipt, so setting fail_record_receipt stops both ways of
  // writing a receipt.
  base::Result<journal::Receipt> RecordReceiptSealed(journal::Receipt r) override {
    if (fail_record_receipt) return base::Error::New("journal: the disk is full");
    return inner_->RecordReceiptSealed(std::move(r));
  }

 private:
  std::shared_ptr<journal::JournalStore> inner_;
};

// Entitlements a test hands the gateway directly.
class FakeEntitlementSource : public EntitlementSource {
 public:
  // The tenant, the actor and the time are ignored: whoever asks gets the same list, with expired
  // entries still in it. A test of expiry or of tenant separation has to account for that.
  base::Result<std::vector<Entitlement>> Entitlements(std::string_view, std::string_view,
                                                      base::Time) const override {
    if (fail) return base::Error::New("access: register is unreadable");
    return list;
  }
  std::vector<Entitlement> list;
  bool fail = false;
};

// A usable entitlement of `capability` (an id, optionally "@" a pin) up to
// `tier`, expiring at `expires_at`.
inline Entitlement EntitlementOf(std::string capability, types::RiskTier tier,
                                 base::Time expires_at) {
  Entitlement e;
  e.capability = std::move(capability);
  e.request_id = "req-" + e.capability;
  e.tier = tier;
  e.expires_at = expires_at;
  e.scope.capability = e.capability;
  e.scope.max_tier = tier;
  return e;
}

// Sets three fields and leaves the rest of the scope at its defaults; a spend cap that is not
// given is stored as 0.
inline types::Scope ScopeFor(std::string capability, types::RiskTier max_tier,
                             double spend_cap_usd = 0) {
  types::Scope s;
  s.capability = std::move(capability);
  s.max_tier = max_tier;
  s.spend_cap_usd = spend_cap_usd;
  return s;
}

inline types::Capability CapabilityOf(std::string id, std::string version,
                                      types::RiskTier tier = types::RiskTier::kR1) {
  types::Capability c;
  c.capability_id = std::move(id);
  c.version = std::move(version);
  c.owner = "ops@example.com";
  c.source = "registry";
  c.risk_tier = tier;
  // The id is read from the field because the parameter was moved from above; it becomes the last
  // path segment of the endpoint. The host must stay the same as the one in egress_allowlist
  // below, so that the capability allows its own endpoint.
  c.endpoint = "https://api.example.com/" + c.capability_id;
  c.method = "POST";
  c.egress_allowlist = base::List<std::string>{"api.example.com"};
  return c;
}

// Two journals are in play. The gateway is given the failing wrapper, while Seal and RecordsOfKind
// use the real store beneath it, so a test can still prepare and inspect records while a failure
// is switched on.
class ReportsEnv {
 public:
  ReportsEnv() {
    // The factory's owning pointer is released straight into the shared_ptr, which becomes the
    // sole owner. The test keeps this handle to register capabilities in the registry the gateway
    // is given.
    capabilities = std::shared_ptr<capability::MemRegistry>(
        capability::NewMemRegistryWithScopes(std::make_shared<DirectoryScopeSource>(env.directory))
            .release());
    journal = std::make_shared<FailingJournal>(env.journal);
    base::Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(kReportsKey);
    EXPECT_TRUE(a);
    auth = std::make_shared<HMACTokenAuthenticator>(*std::move(a));
    // The dependencies are replaced in the constructor so that they are in place before Build() is
    // called.
    env.deps.capabilities = capabilities;
    env.deps.journal = journal;
    env.deps.auth = auth;
    // AddAgent names "p1" as the sponsor of its agents, so this person is registered before any
    // agent can be added.
    directory::testing::Register(*env.directory, {directory::testing::Person("p1")});
  }

  std::shared_ptr<Gateway> Build() { return env.Build(); }

  // ASSERT_TRUE returns from the enclosing function, which is why this helper is void. It ends the
  // helper only: the test goes on after a failure.
  void AddAgent(std::string id, std::vector<types::Scope> scopes, std::string tenant = "t1") {
    types::ActorRef a = directory::testing::SponsoredAgent(std::move(id), "p1", std::move(tenant));
    base::Result<void> ok = env.directory->UpsertActor(a, scopes);
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  // Registers in the same object that env.deps holds, not in a copy.
  void AddCapability(const types::Capability& c) {
    base::Result<void> ok = capabilities->Register(c);
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  // The default tenant is the one AddAgent uses, so a plain AddAgent("a1", ...) and Token("a1")
  // refer to the same actor.
  std::string Token(std::string_view actor, std::string_view tenant = "t1") const {
    return *auth->Token(tenant, actor);
  }

  // Serves `route` of `gw` for `actor` (no token when empty).
  using Route = void (Gateway::*)(base::http::ResponseWriter&, base::http::ServerRequest&) const;
  // Calls the handler directly through the member pointer, so the method and target only shape the
  // request and do not choose the route. The token is made for tenant "t1"; an agent added under
  // another tenant needs a request built by hand with Token(actor, tenant).
  base::http::ResponseRecorder Serve(Route route, const Gateway& gw, std::string_view method,
                                     std::string_view target, std::string body,
                                     std::string_view actor) const {
    base::http::ServerRequest r = base::http::NewTestRequest(method, target, std::move(body));
    if (!actor.empty()) r.header.Set("Authorization", "Bearer " + Token(actor));
    base::http::ResponseRecorder w;
    (gw.*route)(w, r);
    return w;
  }

  // Records and seals an action decision of `actor` for `capability`.
  journal::AuditRecord Seal(std::string intent_id, std::string actor, std::string capability,
                            bool allowed, base::Time observation_deadline = {},
                            std::string task_id = "", std::string tenant = "t1") {
    journal::AuditRecord rec;
    rec.intent.intent_id = std::move(intent_id);
    rec.intent.tenant_id = std::move(tenant);
    rec.intent.actor_id = std::move(actor);
    rec.intent.kind = "action";
    rec.intent.capability = std::move(capability);
    rec.intent.capability_version = "1.0.0";
    rec.intent.task_id = std::move(task_id);
    rec.intent.work_id = "w1";
    // Both times come from the fixture's clock, so a test that compares them with a deadline
    // should use that clock and not the system's.
    rec.intent.requested_at = env.clock.Now();
    rec.intent.observation_expires_at = observation_deadline;
    rec.decision.allowed = allowed;
    rec.decision.reason = allowed ? "allowed by rule allow-all" : "refused";
    rec.decision.decided_at = env.clock.Now();
    rec.policy_bundle_id = env.deps.policy->BundleID();
    // The record is passed as a copy because its intent id is needed for the Seal call that
    // follows. Both calls go to the real store, so fail_record has no effect on them.
    base::Result<void> ok = env.journal->Record(rec);
    EXPECT_TRUE(ok) << ok.error().Message();
    base::Result<journal::AuditRecord> sealed = env.journal->Seal(rec.intent.intent_id);
    EXPECT_TRUE(sealed) << sealed.error().Message();
    // If sealing failed, the EXPECT above has already failed the test, and the unsealed record is
    // returned so that the caller still has something to read.
    return sealed ? *sealed : rec;
  }

  // The records of the tenant of one kind ("governance" or "action").
  std::vector<journal::AuditRecord> RecordsOfKind(std::string_view kind,
                                                  std::string_view tenant = "t1") {
    std::vector<journal::AuditRecord> out;
    // Reads the real store from position 0, so fail_records does not hide what was written.
    base::Result<std::vector<journal::AuditRecord>> all = env.journal->Records(tenant, 0);
    EXPECT_TRUE(all);
    // EXPECT_TRUE does not stop the function, so this return keeps the loop from dereferencing a
    // failed result.
    if (!all) return out;
    for (const journal::AuditRecord& r : *all) {
      if (r.intent.kind == kind) out.push_back(r);
    }
    return out;
  }

  Env env;
  std::shared_ptr<capability::MemRegistry> capabilities;
  // This is the wrapper with the switches; env.journal is the store it passes calls on to.
  std::shared_ptr<FailingJournal> journal;
  std::shared_ptr<HMACTokenAuthenticator> auth;
};

// The answer's JSON document; fails the test when it is not one.
inline base::json::Value Body(const base::http::ResponseRecorder& w) {
  base::Result<base::json::Value> v = base::json::ParseOne(w.body());
  EXPECT_TRUE(v) << w.body();
  // A body that does not parse gives a null value instead of ending the test, so callers must
  // check the type before looking up a key.
  return v ? *v : base::json::Value::Null();
}

// The "reason" of a refusal.
inline std::string Reason(const base::http::ResponseRecorder& w) {
  base::json::Value v = Body(w);
  const base::json::Value* r = v.is_object() ? v.Find("reason") : nullptr;
  // A missing or non-string reason returns a marker followed by the whole body, so a failed
  // comparison shows what was really answered. For example, a "reason" of 5 gives "<no reason> "
  // and the document, not an empty string.
  return r != nullptr && r->is_string() ? r->string_value() : "<no reason> " + w.body();
}

}  // namespace tevu::gateway::testing

#endif  // TEVU_INTERNAL_GATEWAY_REPORTS_FIXTURE_TEST_H_
