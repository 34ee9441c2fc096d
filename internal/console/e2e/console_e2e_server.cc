// The console over real stores for the browser test: seeds a tenant in the
// directory named by its one argument, serves the console on 127.0.0.1 over
// plain HTTP and over TLS, a loopback fake of the sign-in provider and a
// page of a second origin whose form posts to the console, prints one JSON
// line naming them, and serves until its standard input closes.
//
//   console_e2e_server DIR
//   {"console":"http://127.0.0.1:PORT", "console_tls":"https://127.0.0.1:PORT", ...}
//
// Tenant "t1": the operator "ada" (admin, approver, owner and sponsor, with an
// active authenticator), "cy" (approver, with an authenticator, for the
// lockout), "dee" (approver, no second factor, for the TLS sign-in) and the
// agent "a1" sponsored by ada. Work "w1" has a pending approval; "w2" holds
// hostile markup in its title; access request "acc-seed" waits for a decision.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/access/aware.h"
#include "internal/approval/approval.h"
#include "internal/approval/directory_lookup.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/std_streams.h"
#include "internal/base/html/template.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/server.h"
#include "internal/base/http/testing/loopback_server.h"
#include "internal/base/http/testing/test_pki.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/console/console.h"
#include "internal/console/workos_login.h"
#include "internal/directory/mem_registry.h"
#include "internal/freeze/freeze.h"
#include "internal/identity/mfa.h"
#include "internal/identity/register.h"
#include "internal/identity/sessions.h"
#include "internal/identity/totp.h"
#include "internal/identity/workos.h"
#include "internal/journal/journal.h"
#include "internal/work/file_store.h"

namespace tevu::console::e2e {
namespace {

// The register, the stores and the sign-in all have to agree on this id. RegisterRoles finds no
// actor for any other tenant.
constexpr std::string_view kTenant = "t1";
constexpr std::string_view kBundle = "bundle-console";
const base::Duration kDay = base::Duration::kHour * 24;

// The title of the hostile work item: a script element, an element with an
// error handler and a script URL, each to be shown as text.
constexpr std::string_view kHostileTitle =
    "<script>document.title='owned'</script><img src=x onerror=\"document.title='owned'\">"
    "<a href=\"javascript:document.title='owned'\">javascript:document.title='owned'</a>";

// Setup either succeeds or ends the process with status 2, so the code after a call can use the
// value without checking it. The result is moved out, which lets it carry a unique_ptr. std::exit
// does not destroy the locals of Run, so the stores are not closed on this path.
template <typename T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) {
    // A string_view need not end in a null byte, so its length is passed along with its pointer.
    std::fprintf(stderr, "console e2e server: %.*s: %s\n", static_cast<int>(what.size()),
                 what.data(), r.error().Message().c_str());
    std::exit(2);
  }
  return std::move(*r);
}

// The counterpart of Must for calls that return no value, with the same message and exit status.
void MustOk(base::Result<void> r, std::string_view what) {
  if (!r) {
    std::fprintf(stderr, "console e2e server: %.*s: %s\n", static_cast<int>(what.size()),
                 what.data(), r.error().Message().c_str());
    std::exit(2);
  }
}

// The roles and activity of each operator, read from the register file on
// every call, so that the console sees the register as it stands on disk.
class RegisterRoles final : public RoleResolver, public ActorStatus {
 public:
  explicit RegisterRoles(std::string path) : path_(std::move(path)) {}

  // There are three outcomes: an error when the register cannot be loaded, an empty list for an
  // unknown actor or another tenant, and otherwise the stored roles. Whether the actor is active
  // plays no part here; ActorActive answers that separately.
  base::Result<std::vector<types::Role>> RolesFor(std::string_view tenant_id,
                                                  std::string_view actor_id) const override {
    base::Result<std::optional<identity::RegisterActor>> a = Find(tenant_id, actor_id);
    if (!a) return a.error();
    if (!*a) return std::vector<types::Role>{};
    return (*a)->roles;
  }
  // Gives a holder of the RoleResolver interface the activity check of this same object without a
  // cast.
  const ActorStatus* AsActorStatus() const override { return this; }
  bool ActorActive(std::string_view tenant_id, std::string_view actor_id) const override {
    base::Result<std::optional<identity::RegisterActor>> a = Find(tenant_id, actor_id);
    // A register that fails to load, a missing actor and an inactive one all give false, so an
    // error can never make an operator count as active.
    return a && *a && (*a)->active;
  }

 private:
  base::Result<std::optional<identity::RegisterActor>> Find(std::string_view tenant_id,
                                                            std::string_view actor_id) const {
    base::Result<std::unique_ptr<identity::Register>> reg =
        identity::LoadRegister(path_, base::SystemClockInstance(), fsutil::RealFileSystem());
    if (!reg) return reg.error();
    // A register belongs to one tenant, so the tenant is compared before the actor is looked up.
    // Otherwise an id from another tenant could match an operator of this one.
    if ((*reg)->TenantID() != tenant_id) return std::optional<identity::RegisterActor>();
    return (*reg)->Actor(actor_id);
  }

  const std::string path_;
};

// The console's view of the access register, read straight from the store.
class StoreEntitlements final : public EntitlementSource {
 public:
  // Only references are kept, so the store and the clock must outlive this object.
  StoreEntitlements(access::AccessStore& store, const base::Clock& clock)
      : store_(store), clock_(clock) {}
  base::Result<std::vector<access::Entitlement>> Entitlements(std::string_view t,
                                                              std::string_view a) override {
    // The time is read on every call, so the store judges the entitlements as of the request
    // rather than as of start-up.
    return store_.Entitlements(t, a, clock_.Now());
  }
  base::Result<std::vector<access::Request>> Requests(std::string_view t) override {
    return store_.Requests(t);
  }
  base::Result<void> Revoke(std::string_view t, std::string_view id, std::string_view by) override {
    // The store returns the revoked request, but this interface reports only success or failure,
    // so the request is dropped.
    base::Result<access::Request> done = store_.Revoke(t, id, by, "revoked from the console", {});
    if (!done) return done.error();
    return base::Ok();
  }

 private:
  access::AccessStore& store_;
  const base::Clock& clock_;
};

// Raises a request as a deployment does: the pending approval sealed to the
// agent's managers, then the pending request bound to it.
class StoreRaiser final : public AccessRequestRaiser {
 public:
  StoreRaiser(access::AccessStore& store, approval::Store& approvals,
              directory::Registry& directory, const base::Clock& clock)
      : store_(store), approvals_(approvals), directory_(directory), clock_(clock) {}

  // The order matters. The actor and the actions are checked before anything is written, then the
  // approval is raised, and the request is created last because it has to carry the approval's id.
  base::Result<access::Request> Raise(std::string_view tenant_id,
                                      const AccessRequestDraft& d) override {
    // The actor must be in the directory because its managers are copied into the approval below.
    std::optional<types::ActorRef> agent = directory_.Actor(tenant_id, d.actor_id);
    if (!agent) {
      return base::text::Errorf("%w: no actor %q in the directory", access::ErrInvalid(),
                                d.actor_id);
    }
    access::Request r;
    {
      // The lock covers only the counter, so concurrent calls get distinct ids without holding it
      // during store writes. The count starts anew in each process, so the first request is acc-1.
      std::lock_guard lock(mu_);
      r.request_id = "acc-" + std::to_string(++seq_);
    }
    r.tenant_id = std::string(tenant_id);
    r.actor_id = d.actor_id;
    r.capability = d.capability;
    for (const std::string& a : d.actions) {
      std::optional<types::Action> act = types::ParseAction(a);
      if (!act) return base::text::Errorf("%w: unknown action %q", access::ErrInvalid(), a);
      r.actions.push_back(*act);
    }
    // The tier is fixed for this server; the draft has no say in it.
    r.tier = types::RiskTier::kR1;
    r.budget_usd = d.budget_usd;
    r.ttl = base::Duration::kSecond * d.ttl_seconds;
    r.duration = d.duration;
    r.work_id = d.work_id;
    r.justification = d.justification;
    r.state = access::State::kPending;
    r.created_at = clock_.Now();
    types::Approval a;
    a.tenant_id = r.tenant_id;
    a.work_id = r.work_id;
    // The intent id is derived from the request id, which ties the approval to this one request.
    a.intent_id = access::IntentIDFor(r.request_id);
    a.requester = r.actor_id;
    // The digest is taken from the request as it stands here, so the fields above must be filled
    // in first. Only approval_id is set afterwards.
    a.payload_hash = access::ShownDigest(r);
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    // The managers are copied at the time of raising. For a1 they follow from its sponsor, ada.
    a.requester_managers = agent->EffectiveManagers();
    a.requester_managers_source = types::ManagerSource::kSet;
    base::Result<types::Approval> raised = approvals_.Request(a, kDay);
    if (!raised) return raised.error();
    r.approval_id = raised->approval_id;
    return store_.Create(r);
  }

 private:
  access::AccessStore& store_;
  approval::Store& approvals_;
  directory::Registry& directory_;
  const base::Clock& clock_;
  std::mutex mu_;
  int seq_ = 0;  // guarded by mu_
};

// The sign-in provider: its authorize page offers one link per seeded
// person, back to the redirect URI with the person's code and the state; the
// token endpoint answers the profile of the code.
class FakeProvider {
 public:
  // The handlers capture this, so the object must stay where it was built. They only read
  // subjects_, which is const, so requests running at once need no lock.
  explicit FakeProvider(std::map<std::string, std::string> subjects)
      : subjects_(std::move(subjects)) {
    server_.server().Get(
        "/sso/authorize", [this](const httplib::Request& req, httplib::Response& res) {
          const std::string redirect = req.get_param_value("redirect_uri");
          const std::string state = req.get_param_value("state");
          std::string links;
          for (const auto& [person, subject] : subjects_) {
            // Two layers of escaping apply in this order: the state is encoded for the query, then
            // the whole link for HTML. A state of a&b becomes a%26b, and the ampersand before
            // state= becomes an entity. Since the query is appended with a question mark, the
            // redirect URI must not already have one.
            const std::string href = redirect + "?code=code-" + person +
                                     "&state=" + httplib::detail::encode_query_param(state);
            links += "<li><a id=\"as-" + person + "\" href=\"" + base::html::EscapeText(href) +
                     "\">Sign in as " + person + "</a></li>";
          }
          res.set_content(
              "<!doctype html><title>Sign-in provider</title><h1>Sign-in provider</h1><ul>" +
                  links + "</ul>",
              "text/html; charset=utf-8");
        });
    server_.server().Post(
        "/sso/token", [this](const httplib::Request& req, httplib::Response& res) {
          // A body that does not parse, or whose code is missing or not a string, leaves code
          // empty. That matches no person and ends in the 400 answer below.
          base::Result<base::json::Value> body = base::json::ParseOne(req.body);
          std::string code;
          if (body) {
            const base::json::Value* c = body->Find("code");
            if (c != nullptr && c->is_string()) code = c->string_value();
          }
          for (const auto& [person, subject] : subjects_) {
            if (code == "code-" + person) {
              // Names and subjects are pasted into the JSON unescaped, so the seeded ones must
              // contain no quotes or backslashes.
              res.set_content(R"({"access_token":"at","profile":{"id":")" + subject +
                                  R"(","email":")" + person + R"(@example.test"}})",
                              "application/json");
              return;
            }
          }
          res.status = 400;
          res.set_content(R"({"error":"invalid_grant","error_description":"unknown code"})",
                          "application/json");
        });
    // Both routes are registered before the server starts taking requests.
    server_.Start();
  }

  std::string Url(std::string_view path) const { return server_.Url(path); }

 private:
  // Members are destroyed in reverse order, so server_ goes first, while the map its handlers read
  // still exists.
  const std::map<std::string, std::string> subjects_;
  base::http::testing::LoopbackServer server_;
};

// The page a second origin serves: a form that posts an approval decision
// to the console, as a hostile site would.
class CrossSitePage {
 public:
  // The form carries a valid decision and reason, but its csrf value is made up rather than taken
  // from a console page. The page text is complete before the server starts, so the handler only
  // reads it.
  CrossSitePage(std::string console_url, std::string approval_id) {
    const std::string action = console_url + "/approvals/" + approval_id + "/decide";
    page_ =
        "<!doctype html><title>Another site</title><h1>Another site</h1>"
        "<form method=\"post\" action=\"" +
        base::html::EscapeText(action) +
        "\"><input type=\"hidden\" name=\"decision\" value=\"grant\">"
        "<input type=\"hidden\" name=\"reason\" value=\"posted from another site\">"
        "<input type=\"hidden\" name=\"csrf\" value=\"guessed\">"
        "<button id=\"submit\" type=\"submit\">Win a prize</button></form>";
    server_.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Start();
  }
  // Browsers leave the port out when they decide whether two pages share a site. The port is
  // therefore published alone, and the host name is left to whoever opens the page.
  int port() const { return server_.port(); }

 private:
  std::string page_;
  base::http::testing::LoopbackServer server_;
};

// A handler whose target is set once the console it forwards to is built,
// so that the listener's port is known before the sign-in provider needs it.
struct Forward {
  // The handler given to the listener copies this pointer, not the function behind it. Assigning
  // through the pointer later is what the listener sees; replacing the pointer would leave it with
  // the old target.
  std::shared_ptr<base::http::Handler> target = std::make_shared<base::http::Handler>();
  base::http::Handler Handler() const {
    return
        [t = target](base::http::ResponseWriter& w, base::http::ServerRequest& r) { (*t)(w, r); };
  }
};

identity::RegisterActor Person(std::string id, std::vector<types::Role> roles) {
  identity::RegisterActor a;
  a.actor_id = id;
  a.kind = "human";
  // This spelling is repeated by hand where the factors are enrolled in Run, so the two must
  // change together.
  a.subject = "prof_" + id;
  a.email = id + "@example.test";
  a.name = id;
  a.roles = std::move(roles);
  a.active = true;
  return a;
}

// Leaves the factor active and returns its secret in text form, which Run prints so that the
// browser test can compute codes for itself.
std::string ConfirmFactor(identity::MFAStore& mfa, std::string_view subject, std::string_view actor,
                          const base::Clock& clock) {
  identity::MFAEnrollment e = Must(mfa.Enroll(kTenant, subject), "enrol a factor");
  std::string bytes = Must(identity::DecodeTOTPSecret(e.secret), "decode the secret");
  // The confirming code spends the step before the current one, so a sign-in
  // with the current code is no replay.
  const std::string code = Must(
      identity::HOTPAt(bytes, identity::TOTPCounter(clock.Now(), identity::kTOTPDefaultStep) - 1, 6,
                       "SHA1"),
      "compute a code");
  // The role describes whoever performs the seeding, so it is admin even for cy, who is only an
  // approver in the register.
  identity::MFAOperator op{.tenant_id = std::string(kTenant),
                           .actor_id = std::string(actor),
                           .role = types::Role::kAdmin,
                           .correlation_id = "seed"};
  Must(mfa.Confirm(op, kTenant, subject, code), "confirm the factor");
  return e.secret;
}

// The result includes the surrounding quotes, so it goes into a JSON text as it is.
std::string JSONString(std::string_view s) {
  return base::json::Write(base::json::Value::FromString(std::string(s)));
}

// Builds everything from the bottom up, because later objects hold plain pointers or references to
// earlier ones. Locals are destroyed in reverse, so that order also keeps each dependency alive
// long enough. The URLs are printed only once both consoles are in place and the data is seeded.
int Run(const std::string& root) {
  const base::Clock& clock = base::SystemClockInstance();
  auto join = [&](std::string_view name) { return root + "/" + std::string(name); };

  // The journal comes first because the access register, the freeze store and the factor store are
  // all handed a pointer to it.
  std::unique_ptr<journal::JournalStore> journal =
      Must(journal::NewFileStore(join("journal"), fsutil::RealFileSystem()), "open the journal");

  directory::MemRegistry dir(clock);
  // This one list feeds the directory, the operator register and the sign-in provider, so a person
  // added here can sign in with matching roles.
  const std::vector<identity::RegisterActor> people = {
      Person("ada", {types::Role::kApprover, types::Role::kOwner, types::Role::kSponsor,
                     types::Role::kAdmin}),
      Person("cy", {types::Role::kApprover}),
      Person("dee", {types::Role::kApprover}),
  };
  std::map<std::string, std::string> subjects;
  for (const identity::RegisterActor& p : people) {
    types::ActorRef ref{.actor_id = p.actor_id,
                        .kind = types::ActorKind::kHuman,
                        .tenant_id = std::string(kTenant),
                        .subject = p.subject};
    MustOk(dir.UpsertActor(ref, {}), "register a person");
    subjects[p.actor_id] = p.subject;
  }
  // The agent is in neither the operator register nor the provider's list, so it has no way to
  // sign in. Its sponsor makes ada the manager that its requests go to.
  types::ActorRef agent{.actor_id = "a1",
                        .kind = types::ActorKind::kAgent,
                        .tenant_id = std::string(kTenant),
                        .sponsor = "ada"};
  MustOk(dir.UpsertActor(agent, {}), "register the agent");

  const std::string register_path = join("identity.json");
  {
    // The register object is needed only to write the file. RegisterRoles loads that file on each
    // lookup, so it has to be saved before the first request.
    std::unique_ptr<identity::Register> reg =
        Must(identity::NewRegister(kTenant, nullptr, clock, fsutil::RealFileSystem()),
             "make the operator register");
    for (const identity::RegisterActor& p : people) MustOk(reg->Upsert(p), "add an operator");
    MustOk(reg->SaveTo(register_path), "save the operator register");
  }
  RegisterRoles roles(register_path);

  std::unique_ptr<work::WorkStore> work =
      Must(work::NewFileStore(join("work"), fsutil::RealFileSystem(), {.clock = &clock}),
           "open the work store");
  // The first element spells out the pair type so that the second can be a bare braced list.
  for (auto [id, title] :
       {std::pair<std::string_view, std::string_view>{"w1", "Quarterly vendor review"},
        {"w2", kHostileTitle}}) {
    types::Work w;
    w.work_id = std::string(id);
    w.tenant_id = std::string(kTenant);
    w.title = std::string(title);
    w.sponsor = "ada";
    w.state = types::WorkState::kOpen;
    w.budget_usd = 100;
    Must(work->Create(w), "create a work item");
  }
  // One executed action of the agent on w1, with identifiers and hashes of
  // their real lengths, so that the pages that list receipts are seen at
  // their real width.
  const std::string receipt_id = "rcpt_01JH7Q3M5X8K2V9W4R6T0YB1ZC";
  {
    // The intent id links the three journal steps: the decision is recorded, then sealed, and the
    // receipt that names the same intent follows.
    journal::AuditRecord rec;
    rec.intent.intent_id = "int_01JH7Q3M5X8K2V9W4R6T0YB1ZA";
    rec.intent.tenant_id = std::string(kTenant);
    rec.intent.actor_id = "a1";
    rec.intent.kind = "action";
    rec.intent.capability = "mail.send";
    rec.intent.action = "send";
    rec.intent.work_id = "w1";
    rec.decision.allowed = true;
    rec.decision.reason = "allowed by rule allow-mail.send";
    rec.decision.matched_rule_id = "allow-mail.send";
    rec.decision.decided_at = clock.Now().UTC();
    rec.policy_bundle_id = std::string(kBundle);
    MustOk(journal->Record(rec), "record the seeded action");
    Must(journal->Seal(rec.intent.intent_id), "seal the seeded action");
    journal::Receipt rc;
    rc.receipt_id = receipt_id;
    rc.intent_id = rec.intent.intent_id;
    rc.tenant_id = std::string(kTenant);
    rc.work_id = "w1";
    rc.custody = "inline";
    rc.class_ = types::EffectClass::kExecuted;
    rc.effect_id = "rail_eff_7f3e9a1c5b2d4e6f8a0b1c2d3e4f5a6b";
    rc.rail_confirmed = true;
    rc.issued_at = clock.Now().UTC();
    MustOk(journal->RecordReceipt(rc), "record the seeded receipt");
  }

  // The approval register gets only a raw pointer to this lookup, so the lookup is declared first
  // and outlives it.
  std::unique_ptr<approval::ActorLookup> humans = approval::HumanLookupFromDirectory(dir);
  std::unique_ptr<approval::FileStore> approvals =
      Must(approval::NewFileStoreWithClock(join("approvals"), humans.get(), clock),
           "open the approval register");
  // The approval is seeded straight into the register with ada as its manager, without an access
  // request behind it. The payload hash is a readable placeholder, such as ph-intent-w1-send.
  auto raise_approval = [&](std::string_view work_id, std::string_view intent) {
    types::Approval a;
    a.tenant_id = std::string(kTenant);
    a.work_id = std::string(work_id);
    a.intent_id = std::string(intent);
    a.requester = "a1";
    a.payload_hash = "ph-" + std::string(intent);
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    a.requester_managers = {types::ManagerEntry{"ada", types::ActorKind::kHuman,
                                                types::ManagerRole::kAccountable, true}};
    a.requester_managers_source = types::ManagerSource::kSet;
    return Must(approvals->Request(a, kDay), "raise an approval");
  };
  const types::Approval pending = raise_approval("w1", "intent-w1-send");
  // A second approval is kept apart as the target of the cross-site form, so the test can decide
  // the first one without disturbing it.
  const types::Approval guarded = raise_approval("w1", "intent-w1-guarded");

  access::RegisterApprovals reader(*approvals);
  access::Options ao;
  ao.dir = join("access");
  ao.approvals = &reader;
  ao.journal = journal.get();
  ao.bundle_id = std::string(kBundle);
  ao.clock = &clock;
  std::unique_ptr<access::AccessStore> access_store =
      Must(access::NewFileStore(ao), "open the access register");
  // The consoles receive this wrapper over both the approval and access registers, while the
  // seeding code and the raiser write to the plain approval register.
  access::AwareApprovals aware(*approvals, access_store.get(), kDay, &clock);
  StoreEntitlements entitlements(*access_store, clock);
  StoreRaiser raiser(*access_store, *approvals, dir, clock);

  std::unique_ptr<identity::Sessions> sessions =
      Must(identity::NewSessions({.dir = join("sessions")}), "open the sessions");
  std::unique_ptr<freeze::FileStore> freeze_store =
      Must(freeze::NewFileStore(
               {.dir = join("freeze"), .journal = journal.get(), .bundle_id = std::string(kBundle)},
               fsutil::RealFileSystem()),
           "open the freeze store");

  // The factor store is given the journal but no directory of its own, so the journal must already
  // be open.
  identity::MFAStore mfa({.journal = journal.get(),
                          .bundle_id = std::string(kBundle),
                          .issuer = "TEVU",
                          .clock = &clock});
  // Only ada and cy get a factor; dee is left without one on purpose, for the sign-in over TLS.
  const std::string ada_secret = ConfirmFactor(mfa, "prof_ada", "ada", clock);
  const std::string cy_secret = ConfirmFactor(mfa, "prof_cy", "cy", clock);

  // Bearer tokens are for programs; the browser signs in.
  AuthenticateFunc bearer([](std::string_view) -> base::Result<Caller> {
    // Every bearer token is refused, so the browser session is the only way in.
    return base::Error::New("console e2e server: no bearer tokens are issued");
  });

  FakeProvider provider(subjects);
  // The client keeps using the transport it is built on, so the transport is declared before it.
  std::unique_ptr<base::http::CurlTransport> transport =
      Must(base::http::CurlTransport::New({}), "make the client transport");
  base::http::Client client(*transport);

  // Valid for a day from now (and an hour before, for a clock behind), so
  // that a console left open to look at keeps serving a current certificate.
  base::http::testing::TestCertificate cert = base::http::testing::IssueCertificate(
      {.cn = "127.0.0.1", .ips = {"127.0.0.1"}, .not_after = kDay.Nanoseconds() / 1'000'000'000},
      nullptr);
  // Both files must exist before the TLS listener is made, because it is given their paths. Mode
  // 0600 limits them to the owner.
  MustOk(base::fs::WriteFile(join("cert.pem"), cert.cert_pem, 0600), "write the certificate");
  MustOk(base::fs::WriteFile(join("key.pem"), cert.key_pem, 0600), "write the key");

  // One console per listener, over the same stores: each names its own
  // callback to the provider.
  struct Listener {
    // The login object refers to workos, so it is declared after it and destroyed before it.
    Forward forward;
    std::unique_ptr<base::http::Server> server;
    std::unique_ptr<identity::WorkOS> workos;
    std::unique_ptr<WorkOSLogin> login;
    std::unique_ptr<Server> console;
  };
  Listener plain, tls;
  // The callback URI needs the port, the login needs the callback URI and the console needs the
  // login. Forward breaks that circle by letting the listener exist before its console.
  plain.server = Must(base::http::Server::New(plain.forward.Handler(), {}), "make the listener");
  tls.server = Must(base::http::Server::New(tls.forward.Handler(), {.cert_file = join("cert.pem"),
                                                                    .key_file = join("key.pem")}),
                    "make the TLS listener");
  // The pairs hold pointers so that the loop fills in plain and tls themselves, not copies.
  for (auto [l, scheme] :
       {std::pair<Listener*, std::string_view>{&plain, "http"}, {&tls, "https"}}) {
    // No port was asked for, so the port is read only after the listener has started.
    MustOk(l->server->Start(), "start a listener");
    const std::string origin =
        std::string(scheme) + "://127.0.0.1:" + std::to_string(l->server->port());
    l->workos = Must(identity::NewWorkOS({.client_id = "client_e2e",
                                          .api_key = "sk_test_e2e_0123456789",
                                          .base_url = provider.Url(""),
                                          .redirect_uri = origin + "/oidc/callback",
                                          .connection_id = "conn_e2e",
                                          .http_client = &client,
                                          .sessions = sessions.get()}),
                     "make the sign-in client");
    l->login = std::make_unique<WorkOSLogin>(*l->workos);
    // Both consoles get the same stores, sessions and roles; only the sign-in objects differ. The
    // fields are plain pointers, so everything named here must outlive both consoles.
    Deps d{.work = work.get(),
           .approvals = &aware,
           .journal = journal.get(),
           .directory = &dir,
           .entitlements = &entitlements,
           .access_requests = &raiser,
           .auth = &bearer,
           .sessions = sessions.get(),
           .login = l->workos.get(),
           .login_provider = l->login.get(),
           .login_tenant = std::string(kTenant),
           .mfa = &mfa,
           .roles = &roles,
           .policy_bundle_id = std::string(kBundle),
           .freeze = freeze_store.get(),
           .data_dir = root,
           .workspace_label = "Browser test",
           .clock = &clock};
    l->console = Must(New(d), "build the console");
    *l->forward.target = l->console->Handler();
  }

  const std::string console_url = plain.server->Url("");
  // The form targets the plain HTTP console and the guarded approval.
  CrossSitePage cross(console_url, guarded.approval_id);

  // An access request raised by the agent itself, waiting for a decision.
  AccessRequestDraft seed{.actor_id = "a1",
                          .capability = "mail.send",
                          .actions = {"read"},
                          .ttl_seconds = 3600,
                          .work_id = "w1",
                          .justification = "send the weekly report",
                          .requested_by = "a1"};
  // The seed goes through the same raiser as requests made in the console, so it gets a real
  // pending approval too. It is the first one raised, hence acc-1.
  access::Request seeded = Must(raiser.Raise(kTenant, seed), "raise the seeded access request");

  // The string arguments arrive already quoted by JSONString, so the format puts no quotes around
  // %s. The port is the one bare number.
  std::printf(
      "{\"console\":%s,\"console_tls\":%s,\"provider\":%s,\"cross_site_port\":%d,"
      "\"secrets\":{\"ada\":%s,\"cy\":%s},\"journal\":%s,\"approval\":%s,\"guarded_approval\":%s,"
      "\"access_request\":%s,\"receipt\":%s,\"tenant\":%s}\n",
      JSONString(console_url).c_str(), JSONString(tls.server->Url("")).c_str(),
      JSONString(provider.Url("")).c_str(), cross.port(), JSONString(ada_secret).c_str(),
      JSONString(cy_secret).c_str(),
      JSONString(journal::RecordPath(join("journal"), kTenant)).c_str(),
      JSONString(pending.approval_id).c_str(), JSONString(guarded.approval_id).c_str(),
      JSONString(seeded.request_id).c_str(), JSONString(receipt_id).c_str(),
      JSONString(kTenant).c_str());
  // Output to a pipe is buffered, so without the flush the starting process could wait forever for
  // this line.
  std::fflush(stdout);

  std::string line;
  // Requests are served on other threads while this one discards its input. End of input is the
  // signal to shut down.
  while (std::getline(std::cin, line)) {
  }
  // The listeners stop before the stores close, so no request can reach a closed store.
  plain.server->Stop();
  tls.server->Stop();
  MustOk(sessions->Close(), "close the sessions");
  MustOk(journal->Close(), "close the journal");
  return 0;
}

}  // namespace
}  // namespace tevu::console::e2e

// Status 2 covers a failed start of any kind, including wrong usage; 0 means that the input closed
// and the shutdown succeeded.
int main(int argc, char** argv) {
  // Its stores' files must never take the place of a stream the starter closed.
  if (tevu::base::fs::OpenMissingStandardStreams() != 0) return 2;
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_e2e_server DIR\n");
    return 2;
  }
  return tevu::console::e2e::Run(argv[1]);
}
