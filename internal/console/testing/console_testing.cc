/*
 * Implements the doubles that stand in for the console's stores, role model and authenticators,
 * and the helpers that drive a console with them. Env builds the stores on one fake clock, and
 * Required or WithRoles lends them to a console as raw pointers, so an Env has to outlive whatever
 * uses its Deps. Most doubles keep their state in maps or vectors under a mutex and can be told to
 * fail, while RegisterRolePolicy reloads a real register file on every call. Requests can be built
 * in memory or sent through Loopback over a socket. Setup that fails aborts the process with a
 * message on stderr.
 */
#include "internal/console/testing/console_testing.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/identity/errors.h"
#include "internal/identity/register.h"
#include "internal/types/actor.h"

namespace tevu::console::testing {

using base::http::ServerRequest;

const base::Error& FakeJournal::ErrRefused() {
  static const base::Error e = base::Error::New("fake journal: told to refuse the record");
  return e;
}

base::Result<void> FakeJournal::Record(journal::AuditRecord rec) {
  // The refusal comes before the inner store is touched, so a refused record leaves nothing behind
  // in it. Receipts go through RecordReceipt, which does not look at this flag.
  if (refuse_) return ErrRefused();
  return inner_->Record(std::move(rec));
}

// Reads the tenant's records from sequence 1 and keeps those whose intent is a governance one. A
// failed read gives an empty vector, so an empty answer alone does not prove that nothing was
// recorded.
std::vector<journal::AuditRecord> FakeJournal::Governance(std::string_view tenant_id) {
  std::vector<journal::AuditRecord> out;
  base::Result<std::vector<journal::AuditRecord>> all = inner_->Records(tenant_id, 1);
  if (!all) return out;
  for (journal::AuditRecord& r : *all) {
    // Moving is fine here because the result of Records is a local value that is dropped on
    // return.
    if (journal::IsGovernance(r.intent)) out.push_back(std::move(r));
  }
  return out;
}

// Replaces the actor's whole role list; it does not add to what an earlier call set.
void FakeRoleResolver::Set(std::string_view tenant_id, std::string_view actor_id,
                           std::vector<types::Role> roles) {
  std::lock_guard<std::mutex> lock(mu_);
  roles_[{std::string(tenant_id), std::string(actor_id)}] = std::move(roles);
}

// Leaves the roles in place: RolesFor still returns them, and only ActorActive changes its answer.
void FakeRoleResolver::Deactivate(std::string_view tenant_id, std::string_view actor_id) {
  std::lock_guard<std::mutex> lock(mu_);
  inactive_[{std::string(tenant_id), std::string(actor_id)}] = true;
}

// Passing nullopt ends the failure. Only RolesFor consults it; ActorActive goes on answering.
void FakeRoleResolver::FailWith(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

base::Result<std::vector<types::Role>> FakeRoleResolver::RolesFor(std::string_view tenant_id,
                                                                  std::string_view actor_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  auto it = roles_.find({std::string(tenant_id), std::string(actor_id)});
  // An unknown actor is a successful look-up with no roles, not an error.
  if (it == roles_.end()) return std::vector<types::Role>{};
  return it->second;
}

// Active is the default: a pair that was never deactivated counts as active, even one that no call
// to Set has named.
bool FakeRoleResolver::ActorActive(std::string_view tenant_id, std::string_view actor_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !inactive_.contains({std::string(tenant_id), std::string(actor_id)});
}

namespace {

// Decides who counts towards the last-administrator rule in ChangeLocked. An agent holding kAdmin,
// or a deactivated human holding it, does not count.
bool ActiveAdministrator(const identity::RegisterActor& a) {
  if (a.kind != "human" || !a.active) return false;
  for (const types::Role& role : a.roles) {
    if (role == types::Role::kAdmin) return true;
  }
  return false;
}

}  // namespace

// The hook later runs with mu_ held, so it must not call back into this policy's BeforeChange,
// SetActorRoles or SetActorRolesAtRevision, which lock the same non-recursive mutex. To imitate a
// competing change, it can alter the register file by another route.
void RegisterRolePolicy::BeforeChange(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  before_change_ = std::move(hook);
}

std::map<std::string, std::vector<std::string>> RegisterRolePolicy::RoleMappingSnapshot() const {
  base::Result<std::unique_ptr<identity::Register>> reg =
      identity::LoadRegister(path_, clock_, fsutil::RealFileSystem());
  // A register that cannot be loaded looks the same as one with no mappings, since the return type
  // has no room for an error.
  if (!reg) return {};
  return (*reg)->RoleMappingSnapshot();
}

// The unconditional form: nullopt skips the revision comparison, and the hook does not run. The
// last-administrator rule still applies.
base::Result<void> RegisterRolePolicy::SetActorRoles(std::string_view actor_id,
                                                     std::vector<types::Role> roles) {
  std::lock_guard<std::mutex> lock(mu_);
  return ChangeLocked(actor_id, std::move(roles), std::nullopt);
}

base::Result<RoleAdminState> RegisterRolePolicy::RoleAdminSnapshot(std::string_view tenant_id) {
  if (tenant_id != tenant_id_) {
    return base::text::Errorf("fake role policy: no register for tenant %q", tenant_id);
  }
  base::Result<std::unique_ptr<identity::Register>> reg =
      identity::LoadRegister(path_, clock_, fsutil::RealFileSystem());
  if (!reg) return reg.error();
  // The caller hands this digest back to SetActorRolesAtRevision, which compares it with the
  // digest of the file as it is then.
  RoleAdminState state{.revision = (*reg)->DiskDigest(), .durable = true};
  for (const identity::RegisterActor& a : (*reg)->Actors()) {
    if (a.kind != "human") continue;
    state.actors.push_back({.actor_id = a.actor_id, .roles = a.roles, .active = a.active});
  }
  return state;
}

base::Result<void> RegisterRolePolicy::SetActorRolesAtRevision(std::string_view tenant_id,
                                                               std::string_view actor_id,
                                                               std::vector<types::Role> roles,
                                                               std::string_view revision) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs before the register is loaded, so a change the hook makes to the file is seen by this
  // very call. For example, a caller holds revision A and the hook saves a register with digest B;
  // ChangeLocked then loads B, finds A != B and returns ErrRoleRevision.
  if (before_change_) before_change_();
  if (tenant_id != tenant_id_) {
    return base::text::Errorf("fake role policy: no register for tenant %q", tenant_id);
  }
  return ChangeLocked(actor_id, std::move(roles), revision);
}

// Requires mu_ to be held by the caller. It loads the register, checks the revision, finds the
// actor, applies the last-administrator rule, and only then upserts and saves. Each refusal
// happens before Save, so a refused change leaves the file as it was.
base::Result<void> RegisterRolePolicy::ChangeLocked(std::string_view actor_id,
                                                    std::vector<types::Role> roles,
                                                    std::optional<std::string_view> revision) {
  base::Result<std::unique_ptr<identity::Register>> reg =
      identity::LoadRegister(path_, clock_, fsutil::RealFileSystem());
  if (!reg) return reg.error();
  if (revision && *revision != (*reg)->DiskDigest()) {
    return base::text::Errorf("%w: the register is no longer at revision %s",
                              identity::ErrRoleRevision(), *revision);
  }
  // A separate copy of the row, so assigning new roles to it below does not alter the register
  // until Upsert.
  std::optional<identity::RegisterActor> row = (*reg)->Actor(actor_id);
  if (!row) return base::text::Errorf("fake role policy: no actor %q", actor_id);
  int before = 0;
  int after = 0;
  // Counts active administrators as they are and as they would be. The target is left out of
  // "after" in the loop and added back once its new roles are set. With p1 as the sole
  // administrator losing kAdmin, before is 1 and after is 0, so the change is refused; with a
  // second administrator, before is 2 and after is 1, so it passes.
  for (const identity::RegisterActor& a : (*reg)->Actors()) {
    before += ActiveAdministrator(a) ? 1 : 0;
    if (a.actor_id == row->actor_id) continue;
    after += ActiveAdministrator(a) ? 1 : 0;
  }
  row->roles = std::move(roles);
  after += ActiveAdministrator(*row) ? 1 : 0;
  // The test on "before" lets a register that already has no active administrator be edited,
  // including to appoint its first one.
  if (before > 0 && after == 0) return identity::ErrLastAdministrator();
  if (base::Result<void> up = (*reg)->Upsert(*row); !up) return up;
  return (*reg)->Save();
}

// Adding a token again replaces its caller. The caller is not checked against any directory, which
// lets a test map a token to an actor that does not exist.
void FakeAuthenticator::Add(std::string token, Caller caller) {
  std::lock_guard<std::mutex> lock(mu_);
  callers_[std::move(token)] = std::move(caller);
}

base::Result<Caller> FakeAuthenticator::Authenticate(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = callers_.find(token);
  if (it == callers_.end()) return base::Error::New("fake authenticator: unknown token");
  return it->second;
}

// Wraps ErrCredential with %w, so code that tests for that error recognises the refusal as a
// credential failure.
base::Result<identity::AssertedIdentity> RefusingLogin::Authenticate(const base::Context*,
                                                                     std::string_view) {
  return base::text::Errorf("%w: the test login accepts no credential", identity::ErrCredential());
}

namespace {

// Registers the actor with no scopes. A failure aborts, so a test cannot go on with a half-filled
// directory.
void MustUpsert(directory::MemRegistry& dir, const types::ActorRef& actor) {
  if (base::Result<void> r = dir.UpsertActor(actor, {}); !r) {
    std::fprintf(stderr, "console testing: register %s: %s\n", actor.actor_id.c_str(),
                 r.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

void AddPerson(directory::MemRegistry& dir, std::string_view tenant_id, std::string_view actor_id) {
  types::ActorRef person;
  person.actor_id = std::string(actor_id);
  person.kind = types::ActorKind::kHuman;
  person.tenant_id = std::string(tenant_id);
  // SessionOf builds its subject by the same pattern, "subject-p1" for "p1"; change both together
  // or sessions will no longer carry the registered subject.
  person.subject = "subject-" + std::string(actor_id);
  MustUpsert(dir, person);
}

void AddAgent(directory::MemRegistry& dir, std::string_view tenant_id, std::string_view actor_id,
              std::string_view sponsor) {
  types::ActorRef agent;
  agent.actor_id = std::string(actor_id);
  agent.kind = types::ActorKind::kAgent;
  agent.tenant_id = std::string(tenant_id);
  agent.sponsor = std::string(sponsor);
  MustUpsert(dir, agent);
}

namespace {

base::Time Start() {
  base::Result<base::Time> t = base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z");
  if (!t) std::abort();
  return *t;
}

// Unwraps a Result during setup, or prints `what` with the error and aborts. Taking the Result by
// value and moving out of it lets this work for move-only values such as unique_ptr.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "console testing: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

// The clock is declared before the directory and so is constructed first, which the directory's
// constructor argument relies on. The work store, the approval store and the sessions are given
// the same clock, so a test that moves it moves time for all of them.
Env::Env() : clock(Start()), directory(clock) {
  AddPerson(directory, "t1", "p1");
  AddAgent(directory, "t1", "a1", "p1");
  AddPerson(directory, "t2", "q2");
  auth.Add("tok-p1", {"t1", "p1"});
  auth.Add("tok-a1", {"t1", "a1"});
  auth.Add("tok-q2", {"t2", "q2"});
  // This token and the next authenticate successfully, yet the directory has no such actor in
  // "t1". They exercise the step after authentication, where the caller is looked up.
  auth.Add("tok-ghost", {"t1", "ghost"});
  auth.Add("tok-q2-in-t1", {"t1", "q2"});
  work = std::make_unique<work::WorkStore>(std::make_unique<work::MemSink>(), &clock);
  approvals = Must(approval::NewFileStoreWithClock(dir_.Join("approvals"), nullptr, clock),
                   "open the approval store");
  sessions = Must(identity::NewSessions({.clock = &clock}), "open the session store");
}

Deps Env::Required() {
  return Deps{.work = work.get(),
              .approvals = approvals.get(),
              .journal = &journal,
              .directory = &directory,
              .auth = &auth};
}

// The role model starts empty, so "p1" holds no role until the test calls roles.Set("t1", "p1",
// ...).
Deps Env::WithRoles() {
  Deps d = Required();
  d.sessions = sessions.get();
  d.login = &login;
  d.login_tenant = "t1";
  d.roles = &roles;
  d.policy_bundle_id = "bundle-console";
  d.clock = &clock;
  return d;
}

// The tenant is fixed at "t1" and the directory is not consulted: SessionOf("q2") issues a session
// for q2 in "t1", although q2 is registered in "t2".
identity::Session Env::SessionOf(std::string_view actor_id) {
  return Must(sessions->Issue(nullptr, "t1", "subject-" + std::string(actor_id), actor_id, {}),
              "issue a session");
}

ServerRequest Request(std::string_view method, std::string_view target, std::string body) {
  ServerRequest r = base::http::NewTestRequest(method, target, std::move(body));
  r.header.Set("Host", "console.test");
  return r;
}

// The body is sent as given, so the caller must already have percent-encoded the names and values.
ServerRequest FormPost(std::string_view target, std::string body) {
  ServerRequest r = Request("POST", target, std::move(body));
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

void WithBearer(ServerRequest& r, std::string_view token) {
  r.header.Set("Authorization", "Bearer " + std::string(token));
}

// Both cookies travel in one Cookie header, as in "tevu_session=abc; tevu_csrf=xyz". An empty
// string for `csrf_cookie` still sends the cookie with an empty value; only nullopt omits it. The
// values are not escaped.
void WithSessionCookie(ServerRequest& r, std::string_view token,
                       std::optional<std::string> csrf_cookie) {
  std::string cookie = "tevu_session=" + std::string(token);
  if (csrf_cookie) cookie += "; tevu_csrf=" + *csrf_cookie;
  r.header.Set("Cookie", std::move(cookie));
}

// The server is already running when the constructor returns, so Url and Authority can use its
// port at once. The client borrows the transport, which is why transport_ is declared before
// client_ and destroyed after it.
Loopback::Loopback(base::http::Handler handler) {
  server_ = Must(base::http::Server::New(std::move(handler), {}), "make the loopback server");
  if (base::Result<void> started = server_->Start(); !started) {
    std::fprintf(stderr, "console testing: start: %s\n", started.error().Message().c_str());
    std::abort();
  }
  transport_ = Must(base::http::CurlTransport::New({}), "make the client transport");
  client_ = std::make_unique<base::http::Client>(*transport_);
}

Loopback::~Loopback() { server_->Stop(); }

std::string Loopback::Authority() const { return "127.0.0.1:" + std::to_string(server_->port()); }

// Any status that arrives is returned in the Answer without being judged; an error means the
// request could not be built, sent or read.
base::Result<Answer> Loopback::Send(std::string_view method, std::string_view path,
                                    const base::http::Header& header, std::string body) const {
  base::Result<base::http::Request> req =
      base::http::NewRequest(method, Url(path), std::move(body));
  if (!req) return req.error();
  // Adds each value separately, so a header name with several values keeps all of them.
  for (const auto& [name, values] : header) {
    for (const std::string& v : values) req->header.Add(name, v);
  }
  // Bounds the exchange at 60 seconds so that a handler that never answers cannot hang the test
  // run.
  req->deadline = base::http::Deadline(base::Duration::kSecond * 60);
  base::Result<base::http::Response> resp = client_->Do(*req);
  if (!resp) return resp.error();
  // The read limit is 1 << 22 bytes, which is 4,194,304 or 4 MiB.
  base::Result<std::string> text = base::http::ReadAll(*resp->body, 1 << 22);
  if (!text) return text.error();
  return Answer{resp->status, std::move(resp->header), std::move(*text)};
}

}  // namespace tevu::console::testing

namespace tevu::console::testing {

// The version added last becomes the active one, whatever its number: adding "2" and then "1"
// makes Latest answer "1". Adding the same id and version again replaces the stored capability.
void FakeCapabilities::Add(types::Capability c) {
  std::lock_guard<std::mutex> lock(mu_);
  active_[c.capability_id] = c.version;
  // The key is built from `c` before its contents are moved, because std::move is only a cast and
  // the move happens in the assignment itself.
  versions_[{c.capability_id, c.version}] = std::move(c);
}

// The version is not checked against those added; naming one that is absent makes Latest answer
// nothing.
void FakeCapabilities::SetActive(std::string_view capability_id, std::string_view version) {
  std::lock_guard<std::mutex> lock(mu_);
  active_[std::string(capability_id)] = std::string(version);
}

// The active entry is left alone, so Latest does not fall back to an older version. With "1" and
// "2" added and "2" retired, Latest answers nothing while Get still finds "1".
void FakeCapabilities::Retire(std::string_view capability_id, std::string_view version) {
  std::lock_guard<std::mutex> lock(mu_);
  versions_.erase({std::string(capability_id), std::string(version)});
}

std::optional<types::Capability> FakeCapabilities::Get(std::string_view capability_id,
                                                       std::string_view version) const {
  if (fail_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = versions_.find({std::string(capability_id), std::string(version)});
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

std::optional<types::Capability> FakeCapabilities::Latest(std::string_view capability_id) const {
  if (fail_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto a = active_.find(capability_id);
  if (a == active_.end()) return std::nullopt;
  // Two steps: active_ gives the version and versions_ gives the capability. The second can miss
  // after Retire or SetActive.
  auto it = versions_.find({a->first, a->second});
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

void FakeCatalog::Add(types::Capability c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Duplicates are kept, and nothing added here reaches FakeCapabilities; a test that needs both
  // must fill both.
  caps_.push_back(std::move(c));
}

void FakeCatalog::FailWith(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

base::Result<std::vector<types::Capability>> FakeCatalog::Capabilities() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  return caps_;
}

void FakeResources::Add(types::Resource r) {
  std::lock_guard<std::mutex> lock(mu_);
  resources_[{r.tenant_id, r.resource_id}] = std::move(r);
}

void FakeResources::FailWith(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

std::optional<types::Resource> FakeResources::Get(std::string_view tenant_id,
                                                  std::string_view resource_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An optional cannot carry the error, so a told failure looks like a missing resource here,
  // while List reports it.
  if (fail_) return std::nullopt;
  auto it = resources_.find({std::string(tenant_id), std::string(resource_id)});
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::vector<types::Resource>> FakeResources::List(std::string_view tenant_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  std::vector<types::Resource> out;
  // Filters the whole map by tenant. As the map is ordered by (tenant, resource id), the result
  // comes out sorted by resource id and not in the order added.
  for (const auto& [key, r] : resources_) {
    if (key.first == tenant_id) out.push_back(r);
  }
  return out;
}

// Wiring the same triple again replaces the binding. Look-up needs an exact version, so wiring
// version "1" says nothing about version "2".
void FakeBindings::Wire(std::string_view tenant_id, std::string_view capability_id,
                        std::string_view version, types::CapabilityBinding b) {
  std::lock_guard<std::mutex> lock(mu_);
  bindings_[{std::string(tenant_id), std::string(capability_id), std::string(version)}] = b;
}

std::optional<types::CapabilityBinding> FakeBindings::Binding(std::string_view tenant_id,
                                                              std::string_view capability_id,
                                                              std::string_view version) const {
  if (fail_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it =
      bindings_.find({std::string(tenant_id), std::string(capability_id), std::string(version)});
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

void FakeEntitlements::AddRequest(access::Request r) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(r));
}

void FakeEntitlements::AddEntitlement(access::Entitlement e) {
  std::lock_guard<std::mutex> lock(mu_);
  entitlements_.push_back(std::move(e));
}

void FakeEntitlements::FailWith(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

std::vector<std::tuple<std::string, std::string, std::string>> FakeEntitlements::Revocations()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return revoked_;
}

base::Result<std::vector<access::Entitlement>> FakeEntitlements::Entitlements(
    std::string_view tenant_id, std::string_view actor_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  std::vector<access::Entitlement> out;
  // Matches on tenant and actor only. Revoke does not change this list, so an entitlement is still
  // returned after a revocation.
  for (const access::Entitlement& e : entitlements_) {
    if (e.tenant_id == tenant_id && e.actor_id == actor_id) out.push_back(e);
  }
  return out;
}

base::Result<std::vector<access::Request>> FakeEntitlements::Requests(std::string_view tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  std::vector<access::Request> out;
  for (const access::Request& r : requests_) {
    if (r.tenant_id == tenant_id) out.push_back(r);
  }
  return out;
}

// Only records the call, and only for a request known in that tenant; the same request id under
// another tenant gives ErrNotFound. Requests and entitlements stay as they were, and revoking
// twice records two rows.
base::Result<void> FakeEntitlements::Revoke(std::string_view tenant_id, std::string_view request_id,
                                            std::string_view operator_actor) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) return *fail_;
  for (const access::Request& r : requests_) {
    if (r.tenant_id == tenant_id && r.request_id == request_id) {
      // emplace_back builds the strings in place from the views, a conversion that std::string
      // allows only explicitly.
      revoked_.emplace_back(tenant_id, request_id, operator_actor);
      return base::Ok();
    }
  }
  return base::text::Errorf("%w: %s", access::ErrNotFound(), request_id);
}

}  // namespace tevu::console::testing
