// The decision pipeline end to end, over a file journal that each test
// re-opens to read back what was sealed.
#include "internal/gateway/decide.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/approval/fixture_test.h"
#include "internal/base/context/context.h"
#include "internal/base/http/recorder.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/freeze/freeze.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/gateway/handler.h"
#include "internal/gateway/intent.h"
#include "internal/gateway/status.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"
#include "internal/work/work.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using base::Error;
using base::Result;
using types::Action;
using types::RiskTier;

// Has to agree with what Rig::Frozen engages: the operator, the reason and the time of the
// fixture's clock all appear in it, so changing one of them there breaks the tests that compare
// this text.
const std::string kFreezeText =
    "the fleet is frozen: operator ops-1 engaged the freeze at 2026-01-15T12:00:00Z because "
    "incident 7; every action is refused until a person lifts it";

// A journal that passes everything to a real one except the writes a test
// makes fail. It offers no ability beyond Store, so the gateway reads an
// authorizing record through ByIntent.
class FaultJournal final : public journal::Store {
 public:
  // The inner store is shared with the rig, which keeps reading the real journal while the gateway
  // writes through this one.
  explicit FaultJournal(std::shared_ptr<journal::Store> inner) : inner_(std::move(inner)) {}

  // The next `n` calls fail (-1: every call).
  int fail_record = 0;
  // Counted apart from fail_record, so a test can let the write-ahead through and fail the seal
  // alone.
  int fail_seal = 0;

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_->ByIntent(id);
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<uint64_t> Head(std::string_view t) override { return inner_->Head(t); }
  Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return inner_->Receipts(t);
  }
  // A failing call returns before it reaches the real store, so nothing is written for it.
  Result<void> Record(journal::AuditRecord rec) override {
    if (Take(fail_record)) return Error::New("journal: disk full");
    return inner_->Record(std::move(rec));
  }
  Result<void> RecordReceipt(journal::Receipt r) override {
    return inner_->RecordReceipt(std::move(r));
  }
  Result<std::vector<journal::AuditRecord>> Records(std::string_view t, uint64_t from) override {
    return inner_->Records(t, from);
  }
  // When this fails the record has already been written through Record and stays in the real store
  // unsealed.
  Result<journal::AuditRecord> Seal(std::string_view id) override {
    if (Take(fail_seal)) return Error::New("journal: seal failed");
    return inner_->Seal(id);
  }

 private:
  // Tells whether this call should fail and uses up one failure. With n at 1 the first call fails
  // and leaves 0, so the second passes; -1 is never counted down and fails each time.
  static bool Take(int& n) {
    if (n == 0) return false;
    if (n > 0) --n;
    return true;
  }
  std::shared_ptr<journal::Store> inner_;
};

// A broker whose Mint fails while `fail_mint` is positive (or -1).
class FaultBroker final : public credentials::Broker, public credentials::BrokerWrapper {
 public:
  // Transparent until a test sets fail_mint, which is why the rig can install it for all tests.
  explicit FaultBroker(std::shared_ptr<credentials::Broker> inner) : inner_(std::move(inner)) {}
  int fail_mint = 0;

  std::vector<credentials::Denial> Denials() const override { return inner_->Denials(); }
  credentials::Denial Deny(std::string_view a, std::string_view c, std::string_view r) override {
    return inner_->Deny(a, c, r);
  }
  std::optional<types::Grant> Lookup(std::string_view t, std::string_view g) const override {
    return inner_->Lookup(t, g);
  }
  // Counts as FaultJournal::Take does: a positive value is used up call by call, and -1 lasts. A
  // failing call never reaches the inner broker, so no grant exists afterwards.
  Result<types::Grant> Mint(types::Grant grant) override {
    if (fail_mint != 0) {
      if (fail_mint > 0) --fail_mint;
      return Error::New("credentials: signing key unavailable");
    }
    return inner_->Mint(std::move(grant));
  }
  std::vector<credentials::Revocation> Revocations() const override {
    return inner_->Revocations();
  }
  Result<void> Revoke(std::string_view t, std::string_view g, std::string_view r) override {
    return inner_->Revoke(t, g, r);
  }
  int RevokeActor(std::string_view t, std::string_view a, std::string_view r) override {
    return inner_->RevokeActor(t, a, r);
  }
  Result<types::Grant> Verify(std::string_view t, std::string_view g,
                              std::string_view p) const override {
    return inner_->Verify(t, g, p);
  }
  // Lends the inner broker without giving up its share of it, so the pointer is not to be kept
  // beyond this wrapper.
  credentials::Broker* WrappedBroker() const override { return inner_.get(); }

 private:
  std::shared_ptr<credentials::Broker> inner_;
};

// A freeze store whose record cannot be read.
class UnreadableFreeze final : public freeze::Store {
 public:
  Result<void> Close() override { return base::Ok(); }
  Result<freeze::Record> Engage(std::string_view, std::string_view, std::string_view,
                                base::Time) override {
    // Engage and Lift exist to complete the interface; the freeze step calls Get alone.
    return Error::New("unused");
  }
  // An error, which differs from an empty result: empty means no freeze, while this leaves the
  // question open and must refuse.
  Result<std::optional<freeze::Record>> Get(std::string_view) override {
    return Error::New("freeze: read /f/t1.json: input/output error");
  }
  Result<freeze::Record> Lift(std::string_view, std::string_view, std::string_view,
                              base::Time) override {
    return Error::New("unused");
  }
  Result<void> Ready() override { return base::Ok(); }
};

// One period budget grant for every lookup.
class OneGrant final : public BudgetSource {
 public:
  // The member initialiser below has already filled lookup_ when this body runs, so the id is the
  // one field changed here.
  explicit OneGrant(std::string id) { lookup_.grant.grant_id = std::move(id); }
  // The arguments are ignored, so two of these sources differ in nothing but the grant id. The
  // re-mint test relies on that to change the id alone.
  Result<BudgetLookup> BudgetFor(std::string_view, std::string_view, std::string_view,
                                 std::string_view, base::Time) const override {
    return lookup_;
  }

  BudgetLookup lookup_{
      .grant = {.tenant_id = "t1", .actor_id = "a1", .cap_usd = 1000, .issued_by = "p1"},
      .found = true};
};

// A capability that declares exactly one action. A ceiling left at 0 is what echo and pay are
// registered with; meter passes 7.
types::Capability Cap(std::string id, std::string version, RiskTier tier, Action action,
                      double ceiling = 0) {
  types::Capability c;
  c.capability_id = std::move(id);
  c.version = std::move(version);
  c.risk_tier = tier;
  c.actions = {action};
  c.cost_ceiling_usd = ceiling;
  c.owner = "ops@example.com";
  // Reads the member because id was moved from above.
  c.endpoint = "https://rail.example.com/v1/" + c.capability_id;
  c.method = "POST";
  // Names the same host as the endpoint.
  c.egress_allowlist = {"rail.example.com"};
  return c;
}

// A gateway over a file journal in a temporary directory, with person p1,
// agent a1 (scopes echo, pay and meter up to R3 and 100 USD) and the
// capabilities echo (invoke, R2), pay (pay, R3) and meter (invoke, R2,
// ceiling 7).
class Rig {
 public:
  // Leaves a gateway that allows echo as it stands: identity, scopes and capabilities are in
  // place, and there is no work store, approval store or freeze. A test adds what it needs to
  // env.deps before the first use of Gw.
  Rig() {
    auto j = journal::NewFileStore(JournalDir(), fsutil::RealFileSystem());
    EXPECT_TRUE(j.has_value()) << j.error().Message();
    journal = std::shared_ptr<journal::JournalStore>(std::move(*j));
    // Built here but not installed: the gateway writes to the real journal until a test assigns
    // faults to env.deps.journal.
    faults = std::make_shared<FaultJournal>(journal);
    env.deps.journal = journal;
    // Unlike the journal wrapper this one is installed at once, so a test has only to set
    // fail_mint.
    broker = std::make_shared<FaultBroker>(env.broker);
    env.deps.credentials = broker;

    types::ActorRef person{.actor_id = "p1", .tenant_id = "t1"};
    person.kind = types::ActorKind::kHuman;
    EXPECT_TRUE(env.directory->UpsertActor(person, {}).has_value());
    types::ActorRef agent{.actor_id = "a1", .tenant_id = "t1"};
    agent.kind = types::ActorKind::kAgent;
    // Names the person registered just above.
    agent.sponsor = "p1";
    agent.model = types::ModelRef{"prov", "fam", "m1", types::ModelSource::kRegistered};
    std::vector<types::Scope> scopes;
    // The scopes match the three capabilities registered below, with R3 as the highest tier, so
    // pay at R3 still fits.
    for (const char* id : {"echo", "pay", "meter"}) {
      types::Scope s;
      s.capability = id;
      s.max_tier = RiskTier::kR3;
      s.spend_cap_usd = 100;
      scopes.push_back(s);
    }
    Result<void> up = env.directory->UpsertActor(agent, scopes);
    EXPECT_TRUE(up.has_value()) << up.error().Message();
    // The same scopes go to the capability registry as well as to the directory, so both give one
    // picture of what a1 may do.
    EXPECT_TRUE(env.capabilities->BindScopes("t1", "a1", scopes).has_value());
    // The versions are all 1.0.0, which leaves room for a test to register a newer one beside
    // them.
    for (const types::Capability& c : {Cap("echo", "1.0.0", RiskTier::kR2, Action::kInvoke),
                                       Cap("pay", "1.0.0", RiskTier::kR3, Action::kPay),
                                       Cap("meter", "1.0.0", RiskTier::kR2, Action::kInvoke, 7)}) {
      Result<void> r = env.capabilities->Register(c);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    }
  }

  // A work store holding open item w1, assigned to a1 with a budget of 100.
  void WithWork(double budget = 100) {
    // Runs on the fixture's clock. Like every change to env.deps it belongs before the gateway is
    // built, or needs a Rebuild after it.
    work = std::make_shared<work::WorkStore>(std::make_unique<work::MemSink>(), &env.clock);
    types::Work w{.work_id = "w1",
                  .tenant_id = "t1",
                  .title = "ship",
                  .sponsor = "p1",
                  .assignee = "a1",
                  .budget_usd = budget};
    // Set after the braces because the aggregate above leaves the state out.
    w.state = types::WorkState::kOpen;
    Result<types::Work> made = work->Create(w);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    env.deps.work = work;
  }

  // The freeze engaged for t1 by ops-1, sealed into the journal.
  void Frozen() {
    // Seals into the real journal even when a test later installs the faulty one, so engaging the
    // freeze does not use up a failure meant for the decision.
    auto st = freeze::NewFileStore({.dir = dir.path() + "/freeze",
                                    .journal = journal.get(),
                                    .bundle_id = env.deps.policy->BundleID(),
                                    .clock = &env.clock},
                                   fsutil::RealFileSystem());
    // A failed ASSERT leaves this helper alone; the calling test goes on.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    freezes = std::shared_ptr<freeze::Store>(std::move(*st));
    Result<freeze::Record> on = freezes->Engage("t1", "ops-1", "incident 7", env.clock.Now());
    ASSERT_TRUE(on.has_value()) << on.error().Message();
    env.deps.freeze = freezes;
  }

  // Builds the gateway on first use.
  Gateway& Gw() {
    // The build happens once, so env.deps is read at the first call. A test that changes the
    // deployment afterwards calls Rebuild to have it noticed.
    if (gw == nullptr) gw = env.Build();
    return *gw;
  }
  // Forgets the built gateway, so that the next use builds it from `env`.
  void Rebuild() { gw = nullptr; }

  // The public path, which is never brokered. The null context carries no caller, which suffices
  // while no authenticator is wired.
  ActionAnswer Act(const ActionRequest& req, const base::Context* ctx = nullptr) {
    return Gw().Handle(ctx, req);
  }
  // The same decision with the brokered flag set, as the full outcome, so a test can look at the
  // sealed record too.
  DecisionOutcome Brokered(const ActionRequest& req) { return Gw().Decide(nullptr, req, true); }

  std::string JournalDir() const { return dir.path() + "/journal"; }

  // The tenant's records as a fresh read-only open of the directory finds them.
  std::vector<journal::AuditRecord> Reopened() {
    auto ro = journal::NewFileStoreReadOnly(JournalDir(), fsutil::RealFileSystem());
    EXPECT_TRUE(ro.has_value()) << ro.error().Message();
    if (!ro) return {};
    Result<std::vector<journal::AuditRecord>> all = (*ro)->Records("t1", 0);
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    // Keeps the action records. Engaging the freeze seals a record into the same journal, and
    // counting it would spoil the expected sizes.
    std::vector<journal::AuditRecord> actions;
    // The loop runs over the copy that value_or returns, so its records may be moved out.
    for (journal::AuditRecord& r : all.value_or(std::vector<journal::AuditRecord>{})) {
      if (r.intent.kind == "action") actions.push_back(std::move(r));
    }
    return actions;
  }
  // Gives nothing when no action record has this id, which is how a test notices a refusal that
  // was never written.
  std::optional<journal::AuditRecord> ReopenedRecord(std::string_view intent_id) {
    for (journal::AuditRecord& r : Reopened()) {
      if (r.intent.intent_id == intent_id) return std::move(r);
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last: the other members, which open files in the directory,
  // are gone before it is.
  base::testing::TempDir dir;
  testing::Env env;
  std::shared_ptr<journal::JournalStore> journal;
  std::shared_ptr<FaultJournal> faults;
  std::shared_ptr<FaultBroker> broker;
  std::shared_ptr<work::WorkStore> work;
  std::shared_ptr<freeze::Store> freezes;
  std::shared_ptr<Gateway> gw;
};

// A request the rig allows as it is: the tier equals the registered one and the amount of 1 is far
// below the cap of 100. For pay the caller must pass the action too, since invoke is not what pay
// declares.
ActionRequest Req(std::string capability = "echo", std::string action = "invoke") {
  ActionRequest r;
  r.tenant_id = "t1";
  r.actor_id = "a1";
  // Has to come before the next line, which moves capability away.
  r.tier = capability == "pay" ? RiskTier::kR3 : RiskTier::kR2;
  r.capability = std::move(capability);
  r.action = std::move(action);
  r.amount_usd = 1;
  return r;
}

// Naming the work is what brings in the budget and the effect key; without it a retry is answered
// by re-minting instead.
ActionRequest WorkReq(std::string capability = "echo") {
  ActionRequest r = Req(std::move(capability));
  r.work_id = "w1";
  return r;
}

// Derives the id by the same steps and functions as the gateway's validation, so no test spells an
// id out. The request must be one that validation accepts.
std::string DerivedID(const ActionRequest& r) {
  ActionRequest n = NormalizeCallerFields(r).value();
  return IntentIDFor(PayloadDigest(n.payload.bytes).value(), EffectKeyStep(n).value(), n).value();
}

// Maps an answer to the HTTP status it would be sent with, so tests can speak in statuses without
// a router.
int Status(const ActionAnswer& a) { return DecisionStatus(a.err, a.resp); }
int Status(const DecisionOutcome& o) { return DecisionStatus(o.err, o.resp); }

std::string ErrText(const std::optional<Error>& err) { return err ? err->Message() : "<none>"; }

// Follows one allowance through to what it leaves behind: the grant, the receipt, and the single
// record on disk that both must agree with.
TEST(DecideTest, AllowedDecisionIsSealedThenMinted) {
  Rig rig;
  // Written untidily on purpose. The record further down holds the action as "invoke", the
  // capability as "echo" and the version as the registered 1.0.0, not the 9 asked for.
  ActionRequest req = Req("echo@9", "  INVOKE ");
  ActionAnswer a = rig.Act(req);
  ASSERT_EQ(Status(a), 200) << a.resp.reason << " / " << ErrText(a.err);
  EXPECT_FALSE(a.err.has_value());
  EXPECT_EQ(a.resp.intent_id, DerivedID(req));
  EXPECT_TRUE(a.resp.grant.grant_id.starts_with("gr_echo_")) << a.resp.grant.grant_id;
  // The request asks for no lifetime, so the grant gets the longest one.
  EXPECT_EQ(a.resp.grant.TTL(), Duration::kMinute * 15);
  EXPECT_EQ(a.resp.grant.actor_id, "a1");
  EXPECT_EQ(a.resp.grant.tier, RiskTier::kR2);
  // The cap comes from the actor's scope and not from the requested amount, which is 1.
  EXPECT_EQ(a.resp.grant.spend_cap_usd, 100);
  // The receipt says authorized and not executed: at this point a grant exists and nothing has
  // been done with it.
  EXPECT_EQ(a.resp.receipt.class_, types::EffectClass::kAuthorized);
  EXPECT_EQ(a.resp.receipt.effect, "authorized");
  EXPECT_EQ(a.resp.receipt.grant_id, a.resp.grant.grant_id);
  EXPECT_TRUE(a.resp.receipt.receipt_id.starts_with("rcpt_"));

  std::vector<journal::AuditRecord> recs = rig.Reopened();
  ASSERT_EQ(recs.size(), 1u);
  const journal::AuditRecord& r = recs[0];
  EXPECT_EQ(r.intent.intent_id, a.resp.intent_id);
  EXPECT_TRUE(r.decision.allowed);
  // The receipt quotes the sealed record's hashes, so its holder can match it to the journal.
  EXPECT_EQ(r.record_hash, a.resp.receipt.record_hash);
  EXPECT_EQ(r.input_hash, a.resp.receipt.input_hash);
  // The record names the policy bundle it was decided under; a later retry under another bundle
  // fails, as the re-mint tests show.
  EXPECT_EQ(r.policy_bundle_hash, rig.env.deps.policy->BundleHash());
  EXPECT_EQ(r.policy_bundle_id, rig.env.deps.policy->BundleID());
  EXPECT_EQ(r.engine_version, "tevu-policy/1");
  EXPECT_EQ(r.intent.action, "invoke");
  EXPECT_EQ(r.intent.capability, "echo");
  EXPECT_EQ(r.intent.capability_version, "1.0.0");
  EXPECT_EQ(r.intent.model, "m1");
  EXPECT_EQ(r.intent.kind, "action");
  // "gr_echo_" has 8 characters and the record's sequence takes 16 hex digits, 24 together. What
  // follows them differs between grants and is not compared.
  EXPECT_EQ(a.resp.grant.grant_id.substr(0, 24),
            base::text::Sprintf("gr_echo_%016x", r.intent.sequence));
}

// The asked lifetime can shorten a grant but not extend it: 5 minutes stays 5, 20 becomes 15, and
// a zero duration counts as not asked and gives 15.
TEST(DecideTest, GrantLifetimeIsThePolicyTTLCappedAtFifteenMinutes) {
  struct Case {
    Duration asked, want;
  } cases[] = {
      {Duration(), Duration::kMinute * 15},
      {Duration::kMinute * 5, Duration::kMinute * 5},
      {Duration::kMinute * 20, Duration::kMinute * 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.String());
    // Each case needs a rig of its own. A second request with another lifetime would meet the
    // first one's sealed record and be refused.
    Rig rig;
    ActionRequest req = Req();
    req.grant_ttl = c.asked;
    ActionAnswer a = rig.Act(req);
    ASSERT_EQ(Status(a), 200) << a.resp.reason;
    EXPECT_EQ(a.resp.grant.TTL(), c.want);
  }
}

// Covers each refusal of the validation step. They have in common a 400, the same base error, and
// no trace of the action anywhere.
TEST(DecideTest, MalformedRequestsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    std::function<void(ActionRequest&)> change;
    int status;
    std::string reason;
    // Left empty when the text is not compared, as in the case of an infinite amount.
    std::string err;
  } cases[] = {
      {"no tenant", [](ActionRequest& r) { r.tenant_id.clear(); }, 400,
       "tenant_id and actor_id are required",
       "gateway: invalid action request: tenant_id and actor_id are required"},
      {"no actor", [](ActionRequest& r) { r.actor_id.clear(); }, 400,
       "tenant_id and actor_id are required",
       "gateway: invalid action request: tenant_id and actor_id are required"},
      {"tier", [](ActionRequest& r) { r.tier = static_cast<RiskTier>(7); }, 400,
       "tier is out of range", "gateway: invalid action request: tier 7 is out of range"},
      {"amount", [](ActionRequest& r) { r.amount_usd = -1.5; }, 400,
       "amount_usd cannot be negative",
       "gateway: invalid action request: amount_usd -1.5 is negative"},
      {"correlation", [](ActionRequest& r) { r.correlation_id = std::string(129, 'c'); }, 400,
       "gateway: invalid action request: correlation_id is 129 bytes, the bound is 128",
       "gateway: invalid action request: correlation_id is 129 bytes, the bound is 128"},
      {"contract", [](ActionRequest& r) { r.contract_id = "c\n1"; }, 400,
       "gateway: invalid action request: contract_id contains a control character",
       "gateway: invalid action request: contract_id contains a control character"},
      {"payload", [](ActionRequest& r) { r.payload.bytes = "{\"a\":"; }, 400,
       "payload is not canonicalisable JSON",
       "gateway: invalid action request: payload: gateway: invalid action request: payload is "
       "not valid JSON"},
      {"no step", [](ActionRequest& r) { r.capability.clear(); }, 400,
       "gateway: invalid action request: an effect key requires a step key and the request names "
       "no capability to default it from",
       "gateway: invalid action request: an effect key requires a step key and the request names "
       "no capability to default it from"},
      {"step tab", [](ActionRequest& r) { r.effect_key_step = "a\tb"; }, 400,
       "gateway: invalid action request: effect_key_step contains a control character",
       "gateway: invalid action request: effect_key_step contains a control character"},
      {"amount not finite",
       [](ActionRequest& r) { r.amount_usd = std::numeric_limits<double>::infinity(); }, 400,
       "the intent of this action cannot be derived", ""},
  };
  // One rig serves all cases, so the empty journal at the end speaks for every one of them.
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a request that would be allowed, so the one change made by the case is what gets
    // it refused.
    ActionRequest req = Req();
    c.change(req);
    ActionAnswer a = rig.Act(req);
    EXPECT_EQ(Status(a), c.status);
    EXPECT_EQ(a.resp.reason, c.reason);
    ASSERT_TRUE(a.err.has_value());
    EXPECT_TRUE(base::Is(*a.err, ErrInvalidRequest()));
    if (!c.err.empty()) {
      EXPECT_EQ(a.err->Message(), c.err);
    }
    // No id and no latency mark a refusal given before anything was decided.
    EXPECT_TRUE(a.resp.intent_id.empty());
    EXPECT_EQ(a.resp.latency_added, Duration());
  }
  // The request itself is fine and only the caller is gone. That is no fault of the request, hence
  // 503 and not 400.
  base::CancelContext gone;
  gone.Cancel();
  ActionAnswer a = rig.Act(Req(), &gone);
  EXPECT_EQ(Status(a), 503);
  EXPECT_EQ(a.resp.reason, "request context ended before the gateway acted");
  EXPECT_TRUE(ErrText(a.err).starts_with("gateway: refusing an action whose caller is gone: "));
  // Nothing above reached the journal, neither the malformed requests nor the cancelled one.
  EXPECT_TRUE(rig.Reopened().empty());
}

// Calls the gateway without HTTP, so the verified caller is put into the context by hand. This
// shows that the decision checks identity itself and does not leave it to the handler.
TEST(DecideTest, CallerMustBeTheClaimedIdentity) {
  Rig rig;
  auto auth = NewHMACTokenAuthenticator(std::string(32, 'k'));
  ASSERT_TRUE(auth.has_value());
  rig.env.deps.auth = std::make_shared<HMACTokenAuthenticator>(*auth);
  // Set together with the authenticator, so an unverified caller is no longer let through.
  rig.env.deps.allow_unauthenticated = false;

  // No context means no caller, and the answer is 401.
  ActionAnswer none = rig.Act(Req());
  EXPECT_EQ(Status(none), 401);
  EXPECT_EQ(none.resp.reason, "the caller is not authenticated; present a verified bearer token");
  EXPECT_EQ(ErrText(none.err),
            "gateway: caller is not authenticated: no verified caller reached the decision path");

  // A verified a2 sends a request that claims a1. The caller is known, so the answer is 403 and
  // not 401, and the error names both identities.
  CallerContext other = WithCaller(nullptr, Caller{"t1", "a2", "bearer"});
  ActionAnswer mismatch = rig.Act(Req(), &other);
  EXPECT_EQ(Status(mismatch), 403);
  EXPECT_EQ(mismatch.resp.reason, "authenticated caller does not match the claimed identity");
  EXPECT_TRUE(mismatch.err && base::Is(*mismatch.err, ErrIdentityMismatch()));
  EXPECT_EQ(ErrText(mismatch.err),
            "gateway: authenticated caller does not match the claimed identity: caller t1/a2 "
            "claimed t1/a1");
  EXPECT_TRUE(mismatch.resp.intent_id.empty());
  // Neither refusal is sealed: an unverified identity cannot put records into a tenant's journal.
  EXPECT_TRUE(rig.Reopened().empty());

  CallerContext self = WithCaller(nullptr, Caller{"t1", "a1", "bearer"});
  ActionAnswer ok = rig.Act(Req(), &self);
  ASSERT_EQ(Status(ok), 200) << ok.resp.reason;
  std::optional<journal::AuditRecord> r = rig.ReopenedRecord(ok.resp.intent_id);
  ASSERT_TRUE(r.has_value());
  // The way the caller was verified travels from the context into the sealed record.
  EXPECT_EQ(r->intent.identity_source, "bearer");
}

// Every step's refusal: its status, its text, and the record a fresh open of
// the journal holds for it.
TEST(DecideTest, RefusalsAreSealedUnderFreshIdsAndReadBack) {
  struct Case {
    const char* name;
    // Changes the deployment and runs before the gateway is built. It may be empty.
    std::function<void(Rig&)> setup;
    // Changes the request, starting from one that the unchanged rig allows. It may be empty.
    std::function<void(ActionRequest&)> change;
    int status;
    std::string reason;  // exact; a leading '~' asks only for the prefix after it
    std::string rule;    // the sealed decision's matched rule, when it names one
  } cases[] = {
      {"frozen", [](Rig& r) { r.Frozen(); }, nullptr, 403, kFreezeText, "ADR-014/freeze"},
      {"freeze unreadable",
       [](Rig& r) { r.env.deps.freeze = std::make_shared<UnreadableFreeze>(); }, nullptr, 403,
       "the freeze record for tenant t1 could not be read (freeze: read /f/t1.json: input/output "
       "error), so whether the fleet is frozen cannot be established; failing closed",
       "ADR-014/freeze"},
      {"unknown capability", nullptr, [](ActionRequest& q) { q.capability = "nope@2"; }, 403,
       "~capability \"nope@2\" is not usable: ", ""},
      {"declared tier below registered", nullptr, [](ActionRequest& q) { q.tier = RiskTier::kR1; },
       403,
       "declared tier R1 is below the registered tier R2 for capability \"echo\"; a caller cannot "
       "lower the tier of an action",
       ""},
      {"amount above the scope's cap", nullptr, [](ActionRequest& q) { q.amount_usd = 150; }, 403,
       "~", ""},
      {"undeclared action", nullptr, [](ActionRequest& q) { q.action = "read"; }, 403,
       "capability \"echo\" does not declare the action \"read\"; it declares invoke", ""},
      {"workless refused",
       [](Rig& r) {
         // The deployment now has a work store and the request still names no work, which is
         // refused once the flag is off.
         r.WithWork();
         r.env.deps.allow_workless = false;
       },
       nullptr, 403,
       "gateway: this action names no work and workless actions are refused: name a work_id, or "
       "the deployment must set AllowWorkless deliberately",
       ""},
      {"work budget", [](Rig& r) { r.WithWork(0.5); }, [](ActionRequest& q) { q.work_id = "w1"; },
       403, "~", ""},
      {"approval without a store", nullptr,
       [](ActionRequest& q) {
         // The three fields change together. With the action left at invoke, or the tier at R2, an
         // earlier step would refuse and the missing approval store would never be reached.
         q.capability = "pay";
         q.action = "pay";
         q.tier = RiskTier::kR3;
       },
       403,
       "~policy allows this action but approval by a person is required and no approval record "
       "is configured; failing closed (",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    ActionRequest req = Req();
    if (c.change) c.change(req);
    ActionAnswer a = rig.Act(req);
    EXPECT_EQ(Status(a), c.status) << a.resp.reason << " / " << ErrText(a.err);
    EXPECT_FALSE(a.resp.allowed);
    if (c.reason.starts_with("~")) {
      EXPECT_TRUE(a.resp.reason.starts_with(c.reason.substr(1))) << a.resp.reason;
    } else {
      EXPECT_EQ(a.resp.reason, c.reason);
    }
    // A refusal takes a fresh id. Sealing it under the derived id would occupy that id, and a
    // later allowance of the same action could not be recorded.
    EXPECT_TRUE(a.resp.intent_id.starts_with("int_")) << a.resp.intent_id;
    EXPECT_NE(a.resp.intent_id, DerivedID(req));
    // A refusal carries a receipt, of the denied class, and no grant.
    EXPECT_TRUE(a.resp.grant.grant_id.empty());
    EXPECT_EQ(a.resp.receipt.class_, types::EffectClass::kDenied);

    // Looks in the files and not in the answer: the caller's reason and hash must be the ones
    // sealed.
    std::optional<journal::AuditRecord> r = rig.ReopenedRecord(a.resp.intent_id);
    ASSERT_TRUE(r.has_value()) << "no sealed record " << a.resp.intent_id;
    EXPECT_FALSE(r->decision.allowed);
    EXPECT_EQ(r->decision.reason, a.resp.reason);
    EXPECT_EQ(r->record_hash, a.resp.receipt.record_hash);
    EXPECT_FALSE(r->record_hash.empty());
    // Exact equality works because the fixture's clock stands still during the call.
    EXPECT_EQ(r->decision.decided_at, rig.env.clock.Now());
    if (!c.rule.empty()) {
      EXPECT_EQ(r->decision.matched_rule_id, c.rule);
    }
    EXPECT_EQ(rig.Reopened().size(), 1u);

    // A retry is decided afresh and sealed under an id of its own.
    ActionAnswer again = rig.Act(req);
    EXPECT_EQ(again.resp.reason, a.resp.reason);
    EXPECT_NE(again.resp.intent_id, a.resp.intent_id);
    EXPECT_EQ(rig.Reopened().size(), 2u);
  }
}

// Takes one action through three calls: the first raises an approval, the second finds it still
// pending, and the third runs once a person has granted it.
TEST(DecideTest, IrreversibleActionWaitsForOnePendingApproval) {
  Rig rig;
  rig.WithWork();
  // The approval store judges deciders by a directory of its own, so p1 and a1 have to be made
  // known here as well.
  approval::testing::FakeDirectory actors;
  actors.AddPerson("t1", "p1");
  actors.AddAgent("t1", "a1", "p1", "fam");
  auto st =
      approval::OpenFileStore(rig.dir.path() + "/approvals", approval::Decider{&actors, nullptr},
                              &rig.env.clock, fsutil::RealFileSystem());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::shared_ptr<approval::FileStore> approvals(std::move(*st));
  rig.env.deps.approvals = approvals;

  ActionRequest req = WorkReq("pay");
  req.action = "pay";
  // The approval is filed under the derived id although the refusal is sealed under a fresh one.
  // That is how the identical retry finds it.
  const std::string intent = DerivedID(req);
  ActionAnswer raised = rig.Act(req);
  EXPECT_EQ(Status(raised), 403) << raised.resp.reason;
  Result<std::vector<types::Approval>> pending = approvals->ForIntent("t1", intent);
  ASSERT_TRUE(pending.has_value());
  // Exactly one was raised; its id is read here because the reason text quotes it.
  ASSERT_EQ(pending->size(), 1u);
  const std::string id = (*pending)[0].approval_id;
  EXPECT_NE(raised.resp.reason.find("raised approval " + id +
                                    ", which a registered person must "
                                    "grant; the same action may then run against this intent"),
            std::string::npos)
      << raised.resp.reason;

  // The retry must find the pending approval and not raise a second.
  ActionAnswer waiting = rig.Act(req);
  EXPECT_EQ(Status(waiting), 403);
  EXPECT_NE(waiting.resp.reason.find("approval " + id + " is pending"), std::string::npos)
      << waiting.resp.reason;
  EXPECT_EQ(approvals->ForIntent("t1", intent)->size(), 1u);
  // Waiting costs nothing: the budget is untouched until the action is allowed.
  EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 0);

  // Granted by p1, who is also a1's sponsor.
  ASSERT_TRUE(approvals->Decide("t1", id, "p1", true, "").has_value());
  ActionAnswer allowed = rig.Act(req);
  ASSERT_EQ(Status(allowed), 200) << allowed.resp.reason << " / " << ErrText(allowed.err);
  // Allowed at last, the action is recorded under the derived id, with the approval that let it
  // through.
  EXPECT_EQ(allowed.resp.intent_id, intent);
  std::optional<journal::AuditRecord> r = rig.ReopenedRecord(intent);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->intent.approval_id, id);
  // Three calls were made and the amount of 1 was charged once.
  EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
}

// Counts the sealed decisions it is told of.
class Counting final : public DecisionObserver {
 public:
  // Keeps a copy of each event, in the order told.
  void DecisionRecorded(const DecisionEvent& e) override { events.push_back(e); }
  std::vector<DecisionEvent> events;
};

// Three calls give two events. The observer follows sealed records, and a re-mint seals none.
TEST(DecideTest, ObserverHearsEverySealButNoReMint) {
  Rig rig;
  auto seen = std::make_shared<Counting>();
  rig.env.deps.observer = seen;
  ActionAnswer ok = rig.Act(Req());
  ASSERT_EQ(Status(ok), 200);
  ActionRequest bad = Req();
  // echo declares invoke alone, so this call is refused and sealed as such.
  bad.action = "read";
  ActionAnswer refused = rig.Act(bad);
  ASSERT_EQ(Status(refused), 403);
  ASSERT_EQ(Status(rig.Act(Req())), 200);  // a re-mint under the first record

  ASSERT_EQ(seen->events.size(), 2u);
  EXPECT_EQ(seen->events[0].intent_id, ok.resp.intent_id);
  EXPECT_TRUE(seen->events[0].allowed);
  EXPECT_EQ(seen->events[0].record_hash, ok.resp.receipt.record_hash);
  EXPECT_EQ(seen->events[0].capability_version, "1.0.0");
  // The event carries the refusal's own fresh id, the same one the caller is told.
  EXPECT_EQ(seen->events[1].intent_id, refused.resp.intent_id);
  EXPECT_FALSE(seen->events[1].allowed);
  EXPECT_EQ(seen->events[1].reason, refused.resp.reason);
}

// The first call commits 1 under the effect key of w1 and echo. The second names the same effect,
// so it is refused instead of being paid for twice, in contrast to a retry without work, which is
// re-minted.
TEST(DecideTest, SpendAlreadyCommittedForTheEffectAnswers409) {
  Rig rig;
  rig.WithWork();
  ActionAnswer first = rig.Act(WorkReq());
  ASSERT_EQ(Status(first), 200) << first.resp.reason << " / " << ErrText(first.err);
  ActionAnswer second = rig.Act(WorkReq());
  EXPECT_EQ(Status(second), 409) << second.resp.reason;
  ASSERT_TRUE(second.err.has_value());
  EXPECT_TRUE(base::Is(*second.err, ErrEffectAlreadyCommitted()));
  // The conflict is itself a decision and is sealed under its own id.
  EXPECT_TRUE(rig.ReopenedRecord(second.resp.intent_id).has_value());
}

// Breaks the write and the seal in turn, for an allowance and for a refusal. Whatever the action
// would have got, the answer is 503 with no grant and no record hash.
TEST(DecideTest, JournalFailuresFailClosed) {
  struct Case {
    const char* name;
    // How many calls of each kind fail, counted from the decision's first one.
    int fail_record, fail_seal;
    std::function<void(Rig&)> setup;
    std::string reason;
    std::string err_prefix;
    bool written;  // the journal holds the record afterwards
  } cases[] = {
      {"write-ahead", 1, 0, nullptr, "write-ahead journal unavailable; failing closed",
       "gateway: journal write failed, no grant minted: journal: disk full", false},
      {"seal", 0, 1, nullptr, "sealed record unavailable; failing closed", "gateway: record int_",
       true},
      {"refusal not written", 1, 0, [](Rig& r) { r.Frozen(); }, kFreezeText,
       "gateway: refusal for intent int_", false},
      {"refusal not sealed", 0, 1, [](Rig& r) { r.Frozen(); }, kFreezeText,
       "gateway: refusal for intent int_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig);
    // The real journal stays underneath, so Reopened shows what did get written.
    rig.env.deps.journal = rig.faults;
    rig.faults->fail_record = c.fail_record;
    rig.faults->fail_seal = c.fail_seal;
    DecisionOutcome out = rig.Gw().Decide(nullptr, Req(), false);
    EXPECT_EQ(Status(out), 503) << ErrText(out.err);
    EXPECT_FALSE(out.allowed);
    // A refusal that could not be recorded keeps its own reason; the journal's trouble shows in
    // the error and the status.
    EXPECT_EQ(out.resp.reason, c.reason);
    EXPECT_TRUE(ErrText(out.err).starts_with(c.err_prefix)) << ErrText(out.err);
    EXPECT_TRUE(out.resp.grant.grant_id.empty());
    // Without a sealed record there is no hash to quote, and the receipt must not suggest one.
    EXPECT_TRUE(out.resp.receipt.record_hash.empty());
    // A failed seal comes after the write, so that record is found on disk; a failed write leaves
    // nothing.
    EXPECT_EQ(rig.Reopened().size(), c.written ? 1u : 0u);
  }
  // A seal failure after the write-ahead names the record it wrote.
  Rig rig;
  rig.env.deps.journal = rig.faults;
  rig.faults->fail_seal = 1;
  DecisionOutcome out = rig.Gw().Decide(nullptr, Req(), false);
  // The outcome still tells which intent was written, so whoever picks this up can find the
  // record.
  EXPECT_EQ(out.sealed.intent.intent_id, DerivedID(Req()));
  EXPECT_EQ(ErrText(out.err), "gateway: record " + DerivedID(Req()) +
                                  " was written but cannot be sealed: journal: seal failed");
}

// The mint comes after the seal, so its failure cannot undo the record: the journal says allowed
// while the caller got no grant. An identical retry can be re-minted under that record.
TEST(DecideTest, MintFailureLeavesTheSealedAllowance) {
  Rig rig;
  rig.broker->fail_mint = 1;
  ActionAnswer a = rig.Act(Req());
  EXPECT_EQ(Status(a), 503);
  EXPECT_EQ(a.resp.reason, "grant mint failed; failing closed");
  EXPECT_EQ(ErrText(a.err), "gateway: mint grant for intent " + DerivedID(Req()) +
                                ": credentials: signing key unavailable");
  EXPECT_TRUE(a.resp.grant.grant_id.empty());
  std::optional<journal::AuditRecord> r = rig.ReopenedRecord(DerivedID(Req()));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->decision.allowed);
  EXPECT_FALSE(r->record_hash.empty());
}

// The action is already sealed as allowed and has spent no budget, so the retry gets a new grant
// under the old record and the journal does not grow.
TEST(RemintTest, WorklessRetryIsReMintedUnderTheSameRecord) {
  Rig rig;
  ActionAnswer first = rig.Act(Req());
  ASSERT_EQ(Status(first), 200) << first.resp.reason;
  ActionAnswer retry = rig.Act(Req());
  ASSERT_EQ(Status(retry), 200) << retry.resp.reason << " / " << ErrText(retry.err);
  EXPECT_EQ(retry.resp.intent_id, first.resp.intent_id);
  // The grant ids differ, which shows a second mint and not the first grant handed out again.
  EXPECT_NE(retry.resp.grant.grant_id, first.resp.grant.grant_id);
  EXPECT_EQ(retry.resp.receipt.record_hash, first.resp.receipt.record_hash);
  EXPECT_EQ(rig.Reopened().size(), 1u);
}

// What a retry meets when the deployment changed under a sealed allowance.
void OtherBundle(Rig& r) {
  // Also allows everything, so the rule itself would not refuse the retry; what differs is the
  // bundle that the sealed record names.
  policy::Rule rule{.rule_id = "allow-all-2", .capability = "*", .allow = true};
  r.env.deps.policy = std::make_shared<const policy::Bundle>(*policy::Compile({rule}));
}
void NewerEcho(Rig& r) {
  // echo now resolves to 1.1.0 with the same tier and action, so the version is the one difference
  // from what was sealed.
  Result<void> up =
      r.env.capabilities->Register(Cap("echo", "1.1.0", RiskTier::kR2, Action::kInvoke));
  ASSERT_TRUE(up.has_value()) << up.error().Message();
}

// These requests name no work. The retry no longer fits the sealed record, is decided as new, and
// then fails at the write-ahead because its intent is already in the journal. The caller gets 503
// and no second record appears.
TEST(RemintTest, LateRetryThatNoLongerMatchesFailsClosed) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> change_gateway;
    std::function<void(ActionRequest&)> change_request;
  } cases[] = {
      {"bundle", OtherBundle, nullptr},
      {"version", NewerEcho, nullptr},
      {"ttl", nullptr, [](ActionRequest& q) { q.grant_ttl = Duration::kMinute * 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(Status(rig.Act(Req())), 200);
    if (c.change_gateway) c.change_gateway(rig);
    // Has the next call build a gateway from the changed deployment.
    rig.Rebuild();
    ActionRequest req = Req();
    if (c.change_request) c.change_request(req);
    ActionAnswer retry = rig.Act(req);
    EXPECT_EQ(Status(retry), 503);
    EXPECT_EQ(retry.resp.reason, "write-ahead journal unavailable; failing closed");
    ASSERT_TRUE(retry.err.has_value());
    // Shows where it stopped: the journal refused a second record for the same intent.
    EXPECT_TRUE(base::Is(*retry.err, journal::ErrDuplicateIntent()));
    EXPECT_EQ(rig.Reopened().size(), 1u);
  }
}

// A record whose head commitment never became durable is written but not
// sealed: it authorises nothing, so a retry is not re-minted under it.
TEST(RemintTest, UnsealedRecordIsNeverReMinted) {
  // Runs both ways of finding an authorizing record: through the real store's own ability, and
  // through ByIntent when the wrapper hides that ability. Neither may return an unsealed record as
  // authority.
  for (bool through_ability : {true, false}) {
    SCOPED_TRACE(through_ability ? "AuthorizingByIntent" : "ByIntent");
    // Declared before the rig, which holds the store: the store's files go
    // through it until the store is closed.
    fsutil::testing::FaultFileSystem fs;
    Rig rig;
    // The store's mark and the first head are written.
    fs.Fail(fsutil::testing::Op::kRename, "", EIO, /*skip=*/2);
    // A directory of its own, because the rig has already opened a store in the usual one.
    auto j = journal::NewFileStore(rig.dir.path() + "/uncommitted", fs);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    std::shared_ptr<journal::Store> store = std::shared_ptr<journal::JournalStore>(std::move(*j));
    rig.env.deps.journal = through_ability ? store : std::make_shared<FaultJournal>(store);

    // The record reaches the file before the failing rename, so the call fails although the intent
    // is now written.
    ActionAnswer first = rig.Act(Req());
    EXPECT_EQ(Status(first), 503);
    EXPECT_EQ(first.resp.reason, "write-ahead journal unavailable; failing closed");
    // The same request again. The journal knows the intent, which must not be mistaken for an
    // allowance.
    ActionAnswer retry = rig.Act(Req());
    EXPECT_EQ(Status(retry), 503);
    EXPECT_EQ(retry.resp.reason, "write-ahead journal unavailable; failing closed");
    EXPECT_TRUE(retry.resp.grant.grant_id.empty());
    ASSERT_TRUE(retry.err.has_value());
    // A duplicate error proves that the first attempt left its record behind, so the retry really
    // met one.
    EXPECT_TRUE(base::Is(*retry.err, journal::ErrDuplicateIntent())) << retry.err->Message();
  }
}

// Work-bound: a decision that commits spend and then cannot record, seal or
// mint gives the step back, so the identical retry is not refused as spent.
TEST(RemintTest, WorkBoundRetryAfterAFailureIsAllowed) {
  // The gateway appends this to its reason when it gives the spend back. The key reads "echo"
  // because the step defaults to the capability.
  const std::string released =
      "the budget committed under effect key \"echo\" was released because the action did not "
      "happen";
  {
    SCOPED_TRACE("record");
    Rig rig;
    rig.WithWork();
    rig.env.deps.journal = rig.faults;
    // The spend is committed before the write-ahead, so a failure here has something to release.
    rig.faults->fail_record = 1;
    ActionAnswer failed = rig.Act(WorkReq());
    EXPECT_EQ(Status(failed), 503);
    EXPECT_EQ(failed.resp.reason, "write-ahead journal unavailable; failing closed; " + released);
    // The one failure is used up, so this call goes through. Had the spend stayed committed, it
    // would have been answered with 409.
    ActionAnswer retry = rig.Act(WorkReq());
    EXPECT_EQ(Status(retry), 200) << retry.resp.reason << " / " << ErrText(retry.err);
    // One unit and not two: the first commit was undone before the second was made.
    EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
  }
  {
    SCOPED_TRACE("mint");
    Rig rig;
    rig.WithWork();
    // This failure comes later than the one above, after the record was sealed.
    rig.broker->fail_mint = 1;
    ActionAnswer failed = rig.Act(WorkReq());
    EXPECT_EQ(Status(failed), 503);
    EXPECT_EQ(failed.resp.reason, "grant mint failed; failing closed; " + released);
    ActionAnswer retry = rig.Act(WorkReq());
    ASSERT_EQ(Status(retry), 200) << retry.resp.reason << " / " << ErrText(retry.err);
    // The allowance is already sealed under the derived id, so the retry continues from it.
    EXPECT_EQ(retry.resp.intent_id, DerivedID(WorkReq()));
    EXPECT_EQ(rig.Reopened().size(), 1u);  // re-minted under the sealed record
    EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
  }
}

// A brokered decision leaves its spend reserved for the intent. As nothing has executed under it,
// the retry gets a new grant under the same record and the same reservation, where a plain retry
// would be answered with 409.
TEST(RemintTest, BrokeredRetryOfANeverExecutedIntentIsReMinted) {
  Rig rig;
  rig.WithWork();
  DecisionOutcome first = rig.Brokered(WorkReq());
  ASSERT_TRUE(first.allowed) << first.resp.reason << " / " << ErrText(first.err);
  DecisionOutcome retry = rig.Brokered(WorkReq());
  ASSERT_TRUE(retry.allowed) << retry.resp.reason << " / " << ErrText(retry.err);
  EXPECT_EQ(retry.resp.intent_id, first.resp.intent_id);
  EXPECT_NE(retry.resp.grant.grant_id, first.resp.grant.grant_id);
  EXPECT_EQ(rig.Reopened().size(), 1u);
  // The reservation was reused: a second commit would make this 2.
  EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
}

// The counterpart of the late retry. A brokered request with work is compared with the sealed
// record before the write-ahead, so a mismatch ends as an ordinary 403 refusal with a record of
// its own and not as a journal error.
TEST(RemintTest, EarlyRetryThatNoLongerMatchesIsARecordedRefusal) {
  const std::string mismatch =
      "the sealed authorization for this intent does not match the current evaluation; failing "
      "closed";
  struct Case {
    const char* name;
    std::function<void(Rig&)> change_gateway;
    std::function<void(ActionRequest&)> change_request;
  } cases[] = {
      {"bundle", OtherBundle, nullptr},
      {"version", NewerEcho, nullptr},
      {"ttl", nullptr, [](ActionRequest& q) { q.grant_ttl = Duration::kMinute * 5; }},
      {"budget grant", [](Rig& r) { r.env.deps.budgets = std::make_shared<OneGrant>("bg-2"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.WithWork();
    // In force for the first decision. One case swaps it for a source that differs in the grant id
    // alone, which is enough for the sealed record not to match.
    rig.env.deps.budgets = std::make_shared<OneGrant>("bg-1");
    DecisionOutcome first = rig.Brokered(WorkReq());
    ASSERT_TRUE(first.allowed) << first.resp.reason << " / " << ErrText(first.err);
    if (c.change_gateway) c.change_gateway(rig);
    // Needed even in the cases that replace a dependency, since the built gateway was made from
    // the old ones.
    rig.Rebuild();
    ActionRequest req = WorkReq();
    if (c.change_request) c.change_request(req);
    DecisionOutcome retry = rig.Brokered(req);
    EXPECT_EQ(Status(retry), 403) << ErrText(retry.err);
    EXPECT_EQ(retry.resp.reason, mismatch);
    EXPECT_TRUE(rig.ReopenedRecord(retry.resp.intent_id).has_value());
    // The refusal has its own id, so the first allowance remains in the journal as it was.
    EXPECT_NE(retry.resp.intent_id, first.resp.intent_id);
  }
}

// Follows the committed amount on w1: 7 after the first decision, 0 when cancelled, 5 when
// replaced by hand, 0 again, and 7 once the last retry reserves it anew.
TEST(RemintTest, LiveReservationMustHoldTheAmountAtRisk) {
  Rig rig;
  rig.WithWork();
  ActionRequest req = WorkReq("meter");  // at risk: the ceiling of 7
  DecisionOutcome first = rig.Brokered(req);
  ASSERT_TRUE(first.allowed) << first.resp.reason << " / " << ErrText(first.err);
  // The effect is the work item together with the step, and the step defaults to the capability's
  // name.
  const types::EffectKey key{"w1", "meter"};
  ASSERT_TRUE(rig.work->CancelReservationForIntent("t1", "w1", key, first.resp.intent_id));
  // Still the same intent and the same key, with only the amount wrong: less is reserved than the
  // action may cost.
  ASSERT_TRUE(rig.work->CommitForIntent("t1", "w1", 5, key, first.resp.intent_id));

  DecisionOutcome retry = rig.Brokered(req);
  EXPECT_EQ(Status(retry), 403) << ErrText(retry.err);
  EXPECT_EQ(retry.resp.reason,
            "the live reservation for this effect is 5.00, not 7.00; failing closed");
  EXPECT_TRUE(rig.ReopenedRecord(retry.resp.intent_id).has_value());

  // Gone altogether, the reservation is taken again and the grant re-minted.
  ASSERT_TRUE(rig.work->CancelReservationForIntent("t1", "w1", key, first.resp.intent_id));
  DecisionOutcome again = rig.Brokered(req);
  ASSERT_TRUE(again.allowed) << again.resp.reason << " / " << ErrText(again.err);
  EXPECT_EQ(again.resp.intent_id, first.resp.intent_id);
  // Taken again in full, with nothing left over from the 5.
  EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 7);
}

// Shows that minting looks at the freeze for itself, so one engaged between the decision and the
// mint still stops the grant.
TEST(RemintTest, ReMintAfterAFreezeFailsClosed) {
  Rig rig;
  rig.WithWork();
  ASSERT_TRUE(rig.Brokered(WorkReq()).allowed);
  // The freeze is engaged between the decision and the retry; the freeze
  // step refuses first, so the re-mint check is reached only through a
  // re-mint called directly.
  auto [sealed, found] = rig.Gw().AuthorizingRecord(DerivedID(WorkReq()));
  // The allowance was sealed before the freeze, so the record alone would authorise a mint.
  ASSERT_TRUE(found);
  rig.Frozen();
  rig.Rebuild();
  // The intent id is the one fact filled in here.
  DecisionFacts facts;
  facts.intent_id = sealed.intent.intent_id;
  DecisionOutcome out = rig.Gw().MintAllowedGrant(rig.env.clock.Now(), false, WorkReq(), sealed,
                                                  facts, sealed.decision, types::Scope{});
  // 503 here, where the freeze step would answer 403: the action was already allowed and sealed,
  // and what fails is the mint.
  EXPECT_EQ(Status(out), 503);
  EXPECT_EQ(out.resp.reason, kFreezeText);
  EXPECT_EQ(ErrText(out.err), "gateway: freeze engaged before mint for intent " +
                                  sealed.intent.intent_id + ": " + kFreezeText);
}

// Counts the commit events in w1's history. The committed amount alone can hide a change: commit
// 1, cancel, commit 1 leaves 1 as a single commit does, while this count gives 2.
int Commits(work::WorkStore& st) {
  Result<std::vector<work::Event>> h = st.History("t1", "w1");
  EXPECT_TRUE(h.has_value());
  int n = 0;
  for (const work::Event& e : h.value_or(std::vector<work::Event>{})) n += e.kind == "commit";
  return n;
}

// A decision that committed its spend and then died before writing it ahead
// leaves its intent's reservation and no record of the intent; the identical
// retry takes that reservation over instead of meeting it as spent, brokered
// or plain.
TEST(AdoptTest, TheIdenticalRetryAdoptsTheReservationItsIntentLeft) {
  // Four runs: brokered and plain, each with room in the budget and with none.
  for (bool brokered : {true, false}) {
    for (double budget : {100.0, 1.0}) {  // 1: the left spend alone fills the item
      SCOPED_TRACE(::testing::Message() << (brokered ? "brokered " : "plain ") << budget);
      Rig rig;
      rig.WithWork(budget);
      const std::string id = DerivedID(WorkReq());
      // Stands for the attempt that died: its spend is there under the derived id, and the journal
      // knows nothing of it.
      ASSERT_TRUE(rig.work->CommitForIntent("t1", "w1", 1, {"w1", "echo"}, id).has_value());

      DecisionOutcome retry = rig.Gw().Decide(nullptr, WorkReq(), brokered);
      // With a budget of 1 this passes only if the left spend is not added to the request's own,
      // as 1 and 1 would exceed it.
      ASSERT_TRUE(retry.allowed) << retry.resp.reason << " / " << ErrText(retry.err);
      EXPECT_EQ(retry.resp.intent_id, id);
      EXPECT_FALSE(retry.resp.grant.grant_id.empty());
      EXPECT_EQ(rig.Reopened().size(), 1u);
      std::optional<journal::AuditRecord> rec = rig.ReopenedRecord(id);
      ASSERT_TRUE(rec.has_value());
      EXPECT_TRUE(rec->decision.allowed);
      EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
      // One commit in the history shows that the reservation was taken over, not cancelled and
      // made again.
      EXPECT_EQ(Commits(*rig.work), 1);

      // Recorded now, the intent's next retry is answered as any recorded
      // intent's is: a brokered one re-minted under that record, a plain one
      // refused by the spend it already counts (the full item's budget, else
      // its committed effect).
      DecisionOutcome again = rig.Gw().Decide(nullptr, WorkReq(), brokered);
      if (brokered) {
        ASSERT_TRUE(again.allowed) << again.resp.reason << " / " << ErrText(again.err);
        // The same record hash shows that the grant rests on the record the previous call sealed.
        EXPECT_EQ(again.resp.receipt.record_hash, retry.resp.receipt.record_hash);
      } else {
        EXPECT_FALSE(again.allowed);
        // With a budget of 100 another 1 would fit, so it is the effect check that refuses, with
        // 409. With a budget of 1 the item is full and the budget check refuses first, with 403.
        EXPECT_EQ(Status(again), budget == 1 ? 403 : 409) << again.resp.reason;
        ASSERT_TRUE(again.err.has_value());
        EXPECT_TRUE(
            base::Is(*again.err, budget == 1 ? ErrWorkBudget() : ErrEffectAlreadyCommitted()))
            << again.err->Message();
      }
      // Counts by id, because a refused plain retry adds a record under an id of its own.
      int records = 0;
      for (const journal::AuditRecord& r : rig.Reopened()) records += r.intent.intent_id == id;
      EXPECT_EQ(records, 1);
      EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, 1);
      EXPECT_EQ(Commits(*rig.work), 1);
    }
  }
}

// A plain decision commits its spend as its intent's own, and a failure
// after the commit cancels exactly that reservation: the identical retry
// then commits afresh.
TEST(AdoptTest, APlainDecisionOwnsItsSpendAndCancelsOnlyItOnFailure) {
  Rig rig;
  rig.WithWork();
  const std::string id = DerivedID(WorkReq());
  const types::EffectKey key{"w1", "echo"};
  ActionAnswer first = rig.Act(WorkReq());
  ASSERT_TRUE(first.resp.allowed) << first.resp.reason << " / " << ErrText(first.err);
  // Asks by intent, so this finds the spend only if the plain decision committed it in its
  // intent's name.
  Result<work::Reservation> own = rig.work->LiveReservationForIntent("t1", "w1", key, id);
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  EXPECT_TRUE(own->live);
  EXPECT_EQ(own->amount, 1);

  // A failed mint gives the spend back by intent, so the step is free.
  Rig failing;
  failing.WithWork();
  failing.broker->fail_mint = 1;
  ActionAnswer refused = failing.Act(WorkReq());
  EXPECT_FALSE(refused.resp.allowed);
  // The amount is given back, and the key below is free again; both are needed for a retry to
  // commit.
  EXPECT_EQ(failing.work->Get("t1", "w1")->committed_usd, 0);
  Result<bool> used = failing.work->EffectCommitted("t1", "w1", key);
  ASSERT_TRUE(used.has_value());
  EXPECT_FALSE(*used);
}

// Adoption needs the same key, the same intent and the same amount, with nothing executed. Each
// case breaks one of these and must end in 409 with the spend untouched.
TEST(AdoptTest, AnyOtherSpendOnTheKeyIsStillAlreadyCommitted) {
  const types::EffectKey key{"w1", "echo"};
  struct Case {
    const char* name;
    bool brokered;
    std::function<void(Rig&, const std::string& id)> left;  // what holds the key
    int records;  // of the intent, before and after the retry
  } cases[] = {
      {"another intent's reservation", true,
       [&](Rig& r, const std::string&) {
         // The key and the amount fit; the intent is another one.
         ASSERT_TRUE(r.work->CommitForIntent("t1", "w1", 1, key, "int_other").has_value());
       },
       0},
      {"a plain commit", true,
       [&](Rig& r, const std::string&) {
         // A commit that names no intent belongs to nobody, so it cannot be taken over.
         ASSERT_TRUE(r.work->Commit("t1", "w1", 1, key).has_value());
       },
       0},
      {"the intent's reservation for another amount", true,
       [&](Rig& r, const std::string& id) {
         // Held by the right intent, but 2 where the request puts 1 at risk.
         ASSERT_TRUE(r.work->CommitForIntent("t1", "w1", 2, key, id).has_value());
       },
       0},
      {"a plain decision's retry on a plain commit", false,
       [&](Rig& r, const std::string&) {
         // From here on three cases repeat the ones above for a plain decision, which has to be
         // just as strict.
         ASSERT_TRUE(r.work->Commit("t1", "w1", 1, key).has_value());
       },
       0},
      {"a plain decision's retry on another intent's reservation", false,
       [&](Rig& r, const std::string&) {
         ASSERT_TRUE(r.work->CommitForIntent("t1", "w1", 1, key, "int_other").has_value());
       },
       0},
      {"a plain decision's retry on its reservation for another amount", false,
       [&](Rig& r, const std::string& id) {
         ASSERT_TRUE(r.work->CommitForIntent("t1", "w1", 2, key, id).has_value());
       },
       0},
      {"the intent's executed record", true,
       [](Rig& r, const std::string& id) {
         // A real brokered decision comes first, so the intent has a sealed record and its own
         // reservation, and a further retry would normally be re-minted.
         DecisionOutcome first = r.Brokered(WorkReq());
         ASSERT_TRUE(first.allowed) << ErrText(first.err);
         // A claim on that grant says that execution has begun. From then on a new grant could run
         // the action twice.
         journal::Receipt claim;
         claim.receipt_id = "dispatch_1";
         claim.intent_id = id;
         claim.tenant_id = "t1";
         claim.work_id = "w1";
         claim.execution_state = "claimed";
         // The grant and the record hash tie the claim to the decision made above.
         claim.grant_id = first.resp.grant.grant_id;
         claim.record_hash = first.sealed.record_hash;
         claim.class_ = types::EffectClass::kMintedUnused;
         claim.issued_at = r.env.clock.Now();
         ASSERT_TRUE(r.journal->RecordReceipt(claim).has_value());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.WithWork();
    const std::string id = DerivedID(WorkReq());
    c.left(rig, id);
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    // Read after the setup, because the amount is 2 in some cases and 1 in the others.
    const double committed = rig.work->Get("t1", "w1")->committed_usd;
    rig.Rebuild();
    DecisionOutcome retry = rig.Gw().Decide(nullptr, WorkReq(), c.brokered);
    EXPECT_EQ(Status(retry), 409) << retry.resp.reason << " / " << ErrText(retry.err);
    ASSERT_TRUE(retry.err.has_value());
    EXPECT_TRUE(base::Is(*retry.err, ErrEffectAlreadyCommitted())) << retry.err->Message();
    EXPECT_FALSE(retry.allowed);
    EXPECT_EQ(rig.work->Get("t1", "w1")->committed_usd, committed);
    // The one commit is the one the setup left; the refused retry adds none.
    EXPECT_EQ(Commits(*rig.work), 1);
    // Counts the records of this intent alone, since the refusal is sealed under another id.
    int records = 0;
    for (const journal::AuditRecord& r : rig.Reopened()) records += r.intent.intent_id == id;
    EXPECT_EQ(records, c.records);
  }
}

// POST /v1/action over the in-process router.
struct Posted {
  int status = 0;
  std::string latency;  // the latency header, empty when absent
  ActionResponse resp;
};

// Sends one request through the gateway's own router and parses the answer. An empty token leaves
// the header out.
Posted Post(Gateway& g, std::string_view method, std::string body, std::string_view token = "") {
  base::http::ResponseRecorder w;
  base::http::ServerRequest r = base::http::NewTestRequest(method, "/v1/action", std::move(body));
  if (!token.empty()) r.header.Set("X-TEVU-Token", std::string(token));
  g.Handler()(w, r);
  Posted p{.status = w.status(), .latency = w.headers().Get(std::string(kLatencyHeader))};
  // A refused method has no action response to parse. Every other status must carry one, refusals
  // included.
  if (w.status() != 405) {
    Result<ActionResponse> resp = ParseActionResponse(w.body());
    EXPECT_TRUE(resp.has_value()) << w.body();
    if (resp) p.resp = *resp;
  }
  return p;
}

// The same action as Req(), so both reach the same intent id.
const std::string kEchoBody =
    R"({"tenant_id":"t1","actor_id":"a1","capability":"echo","tier":"R2","action":"invoke",)"
    R"("amount_usd":1})";

TEST(ActionRouteTest, DecidesThroughTheRouter) {
  Rig rig;
  // The route takes POST alone.
  EXPECT_EQ(Post(rig.Gw(), "GET", "").status, 405);

  Posted ok = Post(rig.Gw(), "POST", kEchoBody);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.resp.allowed);
  // The body's id equals the one derived from the struct, so parsing changed nothing that the
  // intent depends on.
  EXPECT_EQ(ok.resp.intent_id, DerivedID(Req()));
  EXPECT_FALSE(ok.resp.grant.grant_id.empty());
  EXPECT_EQ(ok.latency, "0.000");  // the fixture's clock stands still

  // An unknown member is refused by name and not ignored, so a misspelt field cannot silently lose
  // its effect. The body never becomes a decision, hence no latency header.
  Posted unknown = Post(rig.Gw(), "POST", R"({"tenant_id":"t1","actor_id":"a1","colour":"red"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.resp.reason.starts_with("request body is not a valid action request: "))
      << unknown.resp.reason;
  EXPECT_NE(unknown.resp.reason.find("colour"), std::string::npos) << unknown.resp.reason;
  EXPECT_TRUE(unknown.latency.empty());

  // Gives the tier as the number 2 where the first body had "R2"; parsing takes either, and the
  // request goes on to be refused for its capability.
  Posted refused = Post(rig.Gw(), "POST",
                        R"({"tenant_id":"t1","actor_id":"a1","capability":"nope","tier":2,)"
                        R"("action":"invoke"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.resp.intent_id.starts_with("int_"));
  // A refusal made by a decision is sealed, and the answer quotes that record.
  EXPECT_FALSE(refused.resp.receipt.record_hash.empty());

  // Parses as a request and is then refused by validation, so the reason comes from the decision
  // path and not from the body parser.
  Posted invalid = Post(rig.Gw(), "POST", R"({"tenant_id":"t1","actor_id":"a1"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.resp.reason,
            "gateway: invalid action request: an effect key requires a step key and the request "
            "names no capability to default it from");
}

TEST(ActionRouteTest, UnrecordedRefusalIs503WithoutAReceipt) {
  Rig rig;
  rig.env.deps.journal = rig.faults;
  // Lasting, so no write in this test can succeed.
  rig.faults->fail_record = -1;
  Posted p = Post(rig.Gw(), "POST", kEchoBody);
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.resp.reason, "write-ahead journal unavailable; failing closed");
  // The receipt is left out altogether, as there is no record it could stand for.
  EXPECT_TRUE(p.resp.receipt.receipt_id.empty());
  // A decision did run and took time, so the header is present, unlike for a body that could not
  // be parsed.
  EXPECT_FALSE(p.latency.empty());
}

// The same identity check as seen over HTTP, where the token and the body each name an identity
// and the two must agree.
TEST(ActionRouteTest, TheTokenMustNameTheBodysIdentity) {
  Rig rig;
  auto auth = NewHMACTokenAuthenticator(std::string(32, 'k'));
  ASSERT_TRUE(auth.has_value());
  rig.env.deps.auth = std::make_shared<HMACTokenAuthenticator>(*auth);
  rig.env.deps.allow_unauthenticated = false;

  Posted none = Post(rig.Gw(), "POST", kEchoBody);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.resp.reason, kUnauthenticatedHint);

  // A valid token for a2 around a body that claims a1.
  Posted other = Post(rig.Gw(), "POST", kEchoBody, *auth->Token("t1", "a2"));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.resp.reason, kIdentityMismatchReason);
  // No latency header and an empty journal: the request was turned away before a decision was
  // made.
  EXPECT_TRUE(other.latency.empty());
  EXPECT_TRUE(rig.Reopened().empty());

  Posted self = Post(rig.Gw(), "POST", kEchoBody, *auth->Token("t1", "a1"));
  EXPECT_EQ(self.status, 200) << self.resp.reason;
  EXPECT_TRUE(self.resp.allowed);
}

}  // namespace
}  // namespace tevu::gateway
