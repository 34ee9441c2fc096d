// In-process doubles for the console's tests: a journal that can be told to
// refuse, a role model, a bearer-token authenticator, a whole environment of
// in-memory stores, request builders, a loopback server with a real client,
// and ServerTestPeer, through which a test reaches the Server's own
// operations and mounts a route of its own behind the middleware.
//
//   console::testing::Env env;                  // tenant "t1": person "p1", agent "a1"
//   auto s = console::New(env.WithRoles());
//   ServerRequest r = Request("GET", "/");
//   WithBearer(r, "tok-p1");
//   ResponseRecorder w;
//   (*s)->Handler()(w, r);
//
// Every double is safe to call from several threads.
#ifndef TEVU_INTERNAL_CONSOLE_TESTING_CONSOLE_TESTING_H_
#define TEVU_INTERNAL_CONSOLE_TESTING_CONSOLE_TESTING_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"
#include "internal/base/time/clock.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/directory/mem_registry.h"
#include "internal/identity/sessions.h"
#include "internal/journal/journal.h"
#include "internal/work/work.h"

namespace tevu::console {

// The Server's own operations, for the package's tests.
class ServerTestPeer {
 public:
  explicit ServerTestPeer(Server& s) : s_(s) {}

  // Mounts `handler` on the protected router, behind the middleware.
  void Handle(std::string_view pattern, base::http::Handler handler) {
    s_.protected_.Handle(pattern, std::move(handler));
  }
  void ServeSPA(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                std::span<const SPAFile> tree, std::string_view prefix) {
    s_.ServeSPA(w, r, tree, prefix);
  }
  base::http::Handler WorkflowWrite(base::http::Handler inner) {
    return s_.WorkflowWrite(std::move(inner));
  }
  std::optional<types::Role> RequirePermission(base::http::ResponseWriter& w,
                                               base::http::ServerRequest& r,
                                               std::string_view operation, const types::Role& named,
                                               const std::function<bool(const types::Role&)>& ok) {
    return s_.RequirePermission(w, r, operation, named, ok);
  }
  bool RecordOperatorWrite(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                           const types::Role& role, std::string_view operation,
                           std::string_view verb, std::string_view target,
                           std::string_view reason) {
    return s_.RecordOperatorWrite(w, r, role, operation, verb, target, reason);
  }
  bool RecordOperatorRead(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                          std::string_view operation, std::string_view target,
                          std::string_view reason) {
    return s_.RecordOperatorRead(w, r, operation, target, reason);
  }
  std::string CorrelationID(const base::http::ServerRequest& r) { return s_.CorrelationID(r); }
  void Render(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
              std::string_view name, const base::html::Value& model) {
    s_.Render(w, r, status, name, model);
  }
  void Fail(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
            std::string_view message) {
    s_.Fail(w, r, status, message);
  }
  void FailJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
                std::string_view message) {
    s_.FailJSON(w, r, status, message);
  }
  template <typename Build>
  void WriteComputedJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                         std::string_view compute_fail, std::string_view encode_fail, Build build) {
    s_.WriteComputedJSON(w, r, compute_fail, encode_fail, std::move(build));
  }
  Chrome ChromeFor(const base::http::ServerRequest& r, std::string_view title) {
    return s_.ChromeFor(r, title);
  }
  const Deps& deps() const { return s_.deps_; }
  int64_t pending_access_cap() const { return s_.pending_access_cap_; }
  base::Time Now() const { return s_.Now(); }
  const base::html::Set& templates() const { return s_.tmpl_; }
  const directory::ActorLister* actor_lister() const { return s_.actor_lister_; }
  const directory::ManagerReader* manager_reader() const { return s_.manager_reader_; }

 private:
  Server& s_;
};

namespace testing {

// A journal in memory that can be told to refuse every record.
class FakeJournal final : public journal::Store {
 public:
  FakeJournal() : inner_(journal::NewMemStore()) {}

  // "fake journal: told to refuse the record"
  static const base::Error& ErrRefused();
  void Refuse(bool on) { refuse_ = on; }
  // The tenant's governance records, in journal order.
  std::vector<journal::AuditRecord> Governance(std::string_view tenant_id);

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view intent_id) override {
    return inner_->ByIntent(intent_id);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<uint64_t> Head(std::string_view tenant_id) override {
    return inner_->Head(tenant_id);
  }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view tenant_id) override {
    return inner_->Receipts(tenant_id);
  }
  base::Result<void> Record(journal::AuditRecord rec) override;
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view tenant_id,
                                                          uint64_t from_seq) override {
    return inner_->Records(tenant_id, from_seq);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view intent_id) override {
    return inner_->Seal(intent_id);
  }

 private:
  std::unique_ptr<journal::JournalStore> inner_;
  std::atomic<bool> refuse_{false};
};

// The role model: roles set per (tenant, actor), an optional deactivation,
// and an optional failure of every look-up.
class FakeRoleResolver final : public RoleResolver, public ActorStatus {
 public:
  void Set(std::string_view tenant_id, std::string_view actor_id, std::vector<types::Role> roles);
  void Deactivate(std::string_view tenant_id, std::string_view actor_id);
  void FailWith(std::optional<base::Error> err);
  // Off: the resolver does not offer ActorStatus.
  void OfferStatus(bool on) { offer_status_ = on; }

  base::Result<std::vector<types::Role>> RolesFor(std::string_view tenant_id,
                                                  std::string_view actor_id) const override;
  const ActorStatus* AsActorStatus() const override { return offer_status_ ? this : nullptr; }
  bool ActorActive(std::string_view tenant_id, std::string_view actor_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<types::Role>> roles_;  // guarded by mu_
  std::map<std::pair<std::string, std::string>, bool> inactive_;                   // guarded by mu_
  std::optional<base::Error> fail_;                                                // guarded by mu_
  std::atomic<bool> offer_status_{true};
};

// Bearer tokens mapped to callers; any other token is refused.
class FakeAuthenticator final : public BearerAuthenticator {
 public:
  void Add(std::string token, Caller caller);
  base::Result<Caller> Authenticate(std::string_view token) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Caller, std::less<>> callers_;  // guarded by mu_
};

// A sign-in authenticator that refuses every credential.
class RefusingLogin final : public identity::CredentialAuthenticator {
 public:
  base::Result<identity::AssertedIdentity> Authenticate(const base::Context*,
                                                        std::string_view) override;
};

// A directory that answers as `inner` does but offers none of the optional
// abilities (no actor listing, no manager reading, no teams).
class PlainDirectory final : public directory::Registry {
 public:
  explicit PlainDirectory(directory::Registry& inner) : inner_(inner) {}
  std::optional<types::ActorRef> Actor(std::string_view tenant_id,
                                       std::string_view actor_id) const override {
    return inner_.Actor(tenant_id, actor_id);
  }
  base::Result<void> AssignTask(std::string_view tenant_id,
                                const types::DelegationContract& c) override {
    return inner_.AssignTask(tenant_id, c);
  }
  base::Result<types::Scope> Authorize(std::string_view tenant_id, std::string_view actor_id,
                                       std::string_view capability, types::RiskTier tier,
                                       double amount_usd) const override {
    return inner_.Authorize(tenant_id, actor_id, capability, tier, amount_usd);
  }
  base::Result<void> CompleteTask(std::string_view tenant_id, std::string_view contract_id,
                                  bool fulfilled, std::string_view note) override {
    return inner_.CompleteTask(tenant_id, contract_id, fulfilled, note);
  }
  std::optional<directory::TaskCompletion> CompletionOf(
      std::string_view tenant_id, std::string_view contract_id) const override {
    return inner_.CompletionOf(tenant_id, contract_id);
  }
  base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view tenant_id, std::string_view task_id) const override {
    return inner_.Contracts(tenant_id, task_id);
  }
  base::Result<void> RegisterContract(const types::DelegationContract& c) override {
    return inner_.RegisterContract(c);
  }
  base::Result<std::vector<types::Scope>> Scopes(std::string_view tenant_id,
                                                 std::string_view actor_id) const override {
    return inner_.Scopes(tenant_id, actor_id);
  }
  base::Result<int64_t> SponsorLoad(std::string_view tenant_id,
                                    std::string_view person_id) const override {
    return inner_.SponsorLoad(tenant_id, person_id);
  }
  base::Result<std::vector<types::DelegationContract>> TasksFor(
      std::string_view tenant_id, std::string_view actor_id) const override {
    return inner_.TasksFor(tenant_id, actor_id);
  }
  base::Result<void> UpsertActor(const types::ActorRef& actor,
                                 std::span<const types::Scope> scopes) override {
    return inner_.UpsertActor(actor, scopes);
  }

 private:
  directory::Registry& inner_;
};

// The capability registry: versions added per id, the latest added (or the
// one named by SetActive) answering Latest. Fail(true) makes every look-up
// answer nothing.
class FakeCapabilities final : public CapabilitySource {
 public:
  void Add(types::Capability c);
  // Makes `version` the active version of `capability_id`; "" retires every
  // version from Latest while Get still finds them.
  void SetActive(std::string_view capability_id, std::string_view version);
  // Removes one version from both Get and Latest.
  void Retire(std::string_view capability_id, std::string_view version);
  void Fail(bool on) { fail_ = on; }

  std::optional<types::Capability> Get(std::string_view capability_id,
                                       std::string_view version) const override;
  std::optional<types::Capability> Latest(std::string_view capability_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, types::Capability> versions_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> active_;                     // guarded by mu_
  std::atomic<bool> fail_{false};
};

// The registry's full catalogue, in the order added; FailWith makes
// Capabilities fail.
class FakeCatalog final : public CapabilityCatalog {
 public:
  void Add(types::Capability c);
  void FailWith(std::optional<base::Error> err);
  base::Result<std::vector<types::Capability>> Capabilities() const override;

 private:
  mutable std::mutex mu_;
  std::vector<types::Capability> caps_;  // guarded by mu_
  std::optional<base::Error> fail_;      // guarded by mu_
};

// The resource inventory per tenant; FailWith makes List fail and Get answer
// nothing.
class FakeResources final : public ResourceSource {
 public:
  void Add(types::Resource r);  // under r.tenant_id
  void FailWith(std::optional<base::Error> err);
  std::optional<types::Resource> Get(std::string_view tenant_id,
                                     std::string_view resource_id) const override;
  base::Result<std::vector<types::Resource>> List(std::string_view tenant_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, types::Resource> resources_;  // guarded by mu_
  std::optional<base::Error> fail_;                                           // guarded by mu_
};

// Wired paths per (tenant, capability id, version); Fail(true) answers none.
class FakeBindings final : public BindingSource {
 public:
  void Wire(std::string_view tenant_id, std::string_view capability_id, std::string_view version,
            types::CapabilityBinding b = {});
  void Fail(bool on) { fail_ = on; }
  std::optional<types::CapabilityBinding> Binding(std::string_view tenant_id,
                                                  std::string_view capability_id,
                                                  std::string_view version) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, types::CapabilityBinding>
      bindings_;  // guarded by mu_
  std::atomic<bool> fail_{false};
};

// The access register's read side: requests and entitlements as added, and
// revocations recorded. FailWith makes every call fail.
class FakeEntitlements final : public EntitlementSource {
 public:
  void AddRequest(access::Request r);          // under r.tenant_id
  void AddEntitlement(access::Entitlement e);  // under e.tenant_id and e.actor_id
  void FailWith(std::optional<base::Error> err);
  // The (tenant, request id, operator) of every revocation, in order.
  std::vector<std::tuple<std::string, std::string, std::string>> Revocations() const;

  base::Result<std::vector<access::Entitlement>> Entitlements(std::string_view tenant_id,
                                                              std::string_view actor_id) override;
  base::Result<std::vector<access::Request>> Requests(std::string_view tenant_id) override;
  base::Result<void> Revoke(std::string_view tenant_id, std::string_view request_id,
                            std::string_view operator_actor) override;

 private:
  mutable std::mutex mu_;
  std::vector<access::Request> requests_;                                   // guarded by mu_
  std::vector<access::Entitlement> entitlements_;                           // guarded by mu_
  std::vector<std::tuple<std::string, std::string, std::string>> revoked_;  // guarded by mu_
  std::optional<base::Error> fail_;                                         // guarded by mu_
};

// The role policy over an operator register file. Every read loads the file
// afresh and names its disk digest as the revision, so each save moves it.
// A change refuses a register that moved (ErrRoleRevision) and one that would
// leave no active administrator (ErrLastAdministrator, unwrapped), then saves
// through the register, which refuses a file changed since it was read.
class RegisterRolePolicy final : public RolePolicy, public WorkflowRolePolicy {
 public:
  // `path` holds a saved register of `tenant_id`.
  RegisterRolePolicy(std::string path, std::string tenant_id, const base::Clock& clock)
      : path_(std::move(path)), tenant_id_(std::move(tenant_id)), clock_(clock) {}
  // Off: the policy offers no revisioned administration.
  void OfferRevisions(bool on) { revisions_ = on; }
  // Runs as a revisioned change begins, before the register is read.
  void BeforeChange(std::function<void()> hook);

  std::map<std::string, std::vector<std::string>> RoleMappingSnapshot() const override;
  base::Result<void> SetActorRoles(std::string_view actor_id,
                                   std::vector<types::Role> roles) override;
  std::string TenantID() const override { return tenant_id_; }
  WorkflowRolePolicy* AsWorkflowRolePolicy() override { return revisions_ ? this : nullptr; }
  base::Result<RoleAdminState> RoleAdminSnapshot(std::string_view tenant_id) override;
  base::Result<void> SetActorRolesAtRevision(std::string_view tenant_id, std::string_view actor_id,
                                             std::vector<types::Role> roles,
                                             std::string_view revision) override;

 private:
  base::Result<void> ChangeLocked(std::string_view actor_id, std::vector<types::Role> roles,
                                  std::optional<std::string_view> revision);

  const std::string path_;
  const std::string tenant_id_;
  const base::Clock& clock_;
  std::atomic<bool> revisions_{true};
  std::mutex mu_;
  std::function<void()> before_change_;  // guarded by mu_
};

// Registers a person or an agent (sponsored by `sponsor`) in `dir`.
void AddPerson(directory::MemRegistry& dir, std::string_view tenant_id, std::string_view actor_id);
void AddAgent(directory::MemRegistry& dir, std::string_view tenant_id, std::string_view actor_id,
              std::string_view sponsor);

// In-memory stores and doubles for one console. Tenant "t1" holds the person
// "p1" (bearer token "tok-p1") and the agent "a1" ("tok-a1"); tenant "t2"
// holds the person "q2" ("tok-q2", and "tok-q2-in-t1", which claims "t1");
// "tok-ghost" names "ghost" in "t1", who is not registered. The clock stands at
// 2026-03-01T10:00:00Z.
class Env {
 public:
  Env();

  // The five required members only.
  Deps Required();
  // Required, with the role model (bundle "bundle-console"), sessions with a
  // refusing login for tenant "t1", and the clock.
  Deps WithRoles();

  // A session of "p1" in "t1" issued by `sessions`.
  identity::Session SessionOf(std::string_view actor_id = "p1");

  base::FakeClock clock;
  directory::MemRegistry directory;
  std::unique_ptr<work::WorkStore> work;
  std::unique_ptr<approval::FileStore> approvals;
  FakeJournal journal;
  FakeAuthenticator auth;
  FakeRoleResolver roles;
  std::unique_ptr<identity::Sessions> sessions;
  RefusingLogin login;

 private:
  base::testing::TempDir dir_;
};

// A request as NewTestRequest builds it, with Host "console.test".
base::http::ServerRequest Request(std::string_view method, std::string_view target,
                                  std::string body = {});
// A POST of a URL-encoded form body.
base::http::ServerRequest FormPost(std::string_view target, std::string body);
void WithBearer(base::http::ServerRequest& r, std::string_view token);
// The session cookie, and the CSRF cookie when `csrf_cookie` is given.
void WithSessionCookie(base::http::ServerRequest& r, std::string_view token,
                       std::optional<std::string> csrf_cookie = std::nullopt);

// One answer as the real client received it.
struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

// A handler served on a loopback port and a real client for it.
class Loopback {
 public:
  explicit Loopback(base::http::Handler handler);
  ~Loopback();

  std::string Url(std::string_view path) const { return server_->Url(path); }
  // The request's Host as the client sends it ("127.0.0.1:PORT").
  std::string Authority() const;
  // Sends one request; a transport failure fails the test's expectation.
  base::Result<Answer> Send(std::string_view method, std::string_view path,
                            const base::http::Header& header = {}, std::string body = {}) const;

 private:
  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<base::http::CurlTransport> transport_;
  std::unique_ptr<base::http::Client> client_;
};

}  // namespace testing
}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_TESTING_CONSOLE_TESTING_H_
