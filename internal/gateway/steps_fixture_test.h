// What the gateway tests share: a gateway over in-memory sources whose
// directory answers the capability registry's scope questions, a real work
// store behind a wrapper that can fail or drop its abilities, and a run for
// one request at the fixture's instant.
#ifndef TEVU_INTERNAL_GATEWAY_STEPS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_GATEWAY_STEPS_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/text/unicode.h"
#include "internal/capability/registry.h"
#include "internal/directory/mem_registry.h"
#include "internal/gateway/decision.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/resource/resource.h"
#include "internal/work/work.h"

namespace tevu::gateway::steps_testing {

using base::Result;

// The directory answers the registry's scope questions, as in a deployment.
class DirectoryScopes : public capability::ScopeSource {
 public:
  // Shares ownership of the directory, so it stays alive as long as this source does.
  explicit DirectoryScopes(std::shared_ptr<directory::MemRegistry> dir) : dir_(std::move(dir)) {}
  Result<std::vector<types::Scope>> Scopes(std::string_view tenant,
                                           std::string_view actor) const override {
    // Asks the directory on each call and caches nothing, so scopes registered after the gateway
    // is built take effect on the next resolution.
    return dir_->Scopes(tenant, actor);
  }

 private:
  std::shared_ptr<directory::MemRegistry> dir_;
};

// Gives the same list whoever asks and for whatever time. With `fail` set the list is not
// consulted.
class FakeEntitlements : public EntitlementSource {
 public:
  Result<std::vector<Entitlement>> Entitlements(std::string_view, std::string_view,
                                                base::Time) const override {
    if (fail) return base::Error::New("access: register is unreadable");
    return list;
  }
  std::vector<Entitlement> list;
  bool fail = false;
};

// A work store offering only the operations every store has, over a real
// one; its abilities are added by the subclasses below.
class PlainWork : public work::Store {
 public:
  // Takes the concrete store rather than the interface, because FullWork also needs the lease and
  // reservation calls that work::Store does not declare.
  explicit PlainWork(std::shared_ptr<work::WorkStore> real) : real_(std::move(real)) {}
  Result<types::Work> Claim(std::string_view t, std::string_view w, std::string_view a,
                            base::Duration lease) override {
    return real_->Claim(t, w, a, lease);
  }
  Result<types::Work> Commit(std::string_view t, std::string_view w, double amount,
                             const types::EffectKey& key) override {
    return real_->Commit(t, w, amount, key);
  }
  Result<types::Work> Create(const types::Work& w) override { return real_->Create(w); }
  Result<bool> EffectCommitted(std::string_view t, std::string_view w,
                               const types::EffectKey& key) override {
    return real_->EffectCommitted(t, w, key);
  }
  Result<types::Work> Get(std::string_view t, std::string_view w) override {
    // Any text set here makes reads fail before the real store is asked; clearing the optional
    // restores them.
    if (get_error) return base::Error::New(*get_error);
    return real_->Get(t, w);
  }
  Result<std::vector<types::Work>> List(std::string_view t, const work::Filter& f) override {
    return real_->List(t, f);
  }
  Result<types::Work> Release(std::string_view t, std::string_view w,
                              const types::EffectKey& key) override {
    // Counted before forwarding, so an attempt the real store turns down counts as well.
    ++releases;
    return real_->Release(t, w, key);
  }
  Result<types::Work> Transition(std::string_view t, std::string_view w, types::WorkState s,
                                 std::string_view note) override {
    return real_->Transition(t, w, s, note);
  }
  Result<types::Work> Unclaim(std::string_view t, std::string_view w, std::string_view a) override {
    return real_->Unclaim(t, w, a);
  }

  std::optional<std::string> get_error;
  int releases = 0;

 protected:
  // Protected so that FullWork can forward its extra abilities to the same store.
  std::shared_ptr<work::WorkStore> real_;
};

// Every ability, each of which can be made to fail. Lease reads can also be
// slowed and counted, to watch two commits overlap or not.
class FullWork : public PlainWork,
                 public work::LeaseReader,
                 public work::ReservationReader,
                 public work::IntentReserver,
                 public work::IntentReservationReader,
                 public work::ReservationCanceller,
                 public work::IntentReservationCanceller {
 public:
  using PlainWork::PlainWork;
  Result<work::LeaseAnswer> Lease(std::string_view t, std::string_view w) override {
    // Returns before counting, since a failed read has no commit after it that would lower inside_
    // again.
    if (lease_error) return base::Error::New(*lease_error);
    // The reader takes its number from the increment, then lifts the maximum to it if needed. A
    // failed exchange reloads `seen` and tests again, so a higher value from another thread is not
    // overwritten: readers numbered 1 and 2 leave the maximum at 2 in either order.
    const int inside = ++inside_;
    int seen = max_inside_.load();
    while (inside > seen && !max_inside_.compare_exchange_weak(seen, inside)) {
    }
    // Sleeping after the count and before the real read widens the gap in which a second reader
    // can enter. If callers hold a lock from lease to commit, the maximum stays at 1.
    if (lease_pause.count() > 0) std::this_thread::sleep_for(lease_pause);
    return real_->Lease(t, w);
  }
  // Lowers the count only once the real commit has returned, whether or not it succeeded, so the
  // whole commit lies within the watched span. The count is meaningful only when a lease read is
  // followed by one commit.
  Result<types::Work> Commit(std::string_view t, std::string_view w, double amount,
                             const types::EffectKey& key) override {
    Result<types::Work> r = PlainWork::Commit(t, w, amount, key);
    --inside_;
    return r;
  }
  Result<work::Reservation> LiveReservation(std::string_view t, std::string_view w,
                                            const types::EffectKey& key) override {
    return real_->LiveReservation(t, w, key);
  }
  Result<types::Work> CommitForIntent(std::string_view t, std::string_view w, double amount,
                                      const types::EffectKey& key,
                                      std::string_view intent) override {
    // Lowered first, so an injected failure also closes the span opened by the lease read.
    --inside_;
    if (commit_for_intent_error) return base::Error::New(*commit_for_intent_error);
    return real_->CommitForIntent(t, w, amount, key, intent);
  }
  Result<work::Reservation> LiveReservationForIntent(std::string_view t, std::string_view w,
                                                     const types::EffectKey& key,
                                                     std::string_view intent) override {
    return real_->LiveReservationForIntent(t, w, key, intent);
  }
  Result<types::Work> CancelReservation(std::string_view t, std::string_view w,
                                        const types::EffectKey& key) override {
    // Counts attempts, not successes, and is kept apart from intent_cancels so that a test can
    // tell which of the two cancel calls was used.
    ++cancels;
    return real_->CancelReservation(t, w, key);
  }
  Result<types::Work> CancelReservationForIntent(std::string_view t, std::string_view w,
                                                 const types::EffectKey& key,
                                                 std::string_view intent) override {
    ++intent_cancels;
    return real_->CancelReservationForIntent(t, w, key, intent);
  }

  // The most lease reads seen between a lease read and its commit at once.
  int MaxInside() const { return max_inside_.load(); }

  std::optional<std::string> lease_error;
  // Fails only the commit tied to an intent; the plain Commit is unaffected.
  std::optional<std::string> commit_for_intent_error;
  // Zero means no pause. Set it before other threads start, as it is not atomic, unlike the
  // counters below.
  std::chrono::milliseconds lease_pause{0};
  int cancels = 0;
  int intent_cancels = 0;

 private:
  // Atomic because lease reads and commits may run on several threads at once.
  std::atomic<int> inside_{0};
  std::atomic<int> max_inside_{0};
};

// The period grant handed out, or a failure.
class FakeBudgets : public BudgetSource {
 public:
  Result<BudgetLookup> BudgetFor(std::string_view, std::string_view, std::string_view,
                                 std::string_view, base::Time) const override {
    // Counted before the failure check, so failed lookups are included.
    ++calls;
    if (fail) return base::Error::New("budgets: the grant register is unreadable");
    return lookup;
  }
  // Handed out unchanged whatever tenant, actor or time is asked for.
  BudgetLookup lookup;
  bool fail = false;
  // Mutable because BudgetFor is const, and atomic so that concurrent decisions can count without
  // a race.
  mutable std::atomic<int> calls{0};
};

// Leaves the risk tier, actions and cost ceiling at their defaults; tests set those they need
// before calling Register.
inline types::Capability Cap(std::string id, std::string version) {
  types::Capability c;
  c.capability_id = std::move(id);
  c.version = std::move(version);
  c.owner = "ops@example.com";
  // Built from the stored id because the parameter has been moved from. The host has to stay in
  // step with the allowlist entry below.
  c.endpoint = "https://api.example.com/" + c.capability_id;
  c.method = "POST";
  c.egress_allowlist = {"api.example.com"};
  return c;
}

inline types::Scope ScopeFor(std::string capability, types::RiskTier max = types::RiskTier::kR4) {
  types::Scope s;
  s.capability = std::move(capability);
  s.max_tier = max;
  s.spend_cap_usd = 100;
  return s;
}

// Prepares one tenant, t1, with person p1 and the registries a gateway reads. A test then adds an
// agent, capabilities and perhaps work, builds the gateway through Gw() and hands it a run made by
// Run().
class StepTest : public ::testing::Test {
 protected:
  StepTest() {
    // The environment's own directory, so actors registered here are the ones the gateway looks
    // up. The capability registry reads its scopes from it as well.
    dir_ = env_.directory;
    caps_ = std::shared_ptr<capability::MemRegistry>(
        capability::NewMemRegistryWithScopes(std::make_shared<DirectoryScopes>(dir_)).release());
    env_.deps.capabilities = caps_;
    real_work_ = std::make_shared<work::WorkStore>(std::make_unique<work::MemSink>(), &env_.clock);
    // Wraps the same store, so an item created through either one can be read through the other.
    work_ = std::make_shared<FullWork>(real_work_);
    // Registered up front because Agent and OpenWork name p1 as sponsor.
    types::ActorRef person;
    person.actor_id = "p1";
    person.kind = types::ActorKind::kHuman;
    person.tenant_id = "t1";
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function with a value
    // and cannot stand in a constructor.
    EXPECT_TRUE(dir_->UpsertActor(person, {}).has_value());
  }

  // Registers agent a1 (sponsor p1, model prov/fam/m1) with `scopes`.
  void Agent(std::vector<types::Scope> scopes, types::ModelRef model = {"prov", "fam", "m1", {}}) {
    types::ActorRef agent;
    agent.actor_id = "a1";
    agent.kind = types::ActorKind::kAgent;
    agent.tenant_id = "t1";
    agent.sponsor = "p1";
    agent.model = std::move(model);
    // May be called again in the same test: a1 then gets the new scopes and model, which is how
    // tests move a version pin.
    Result<void> up = dir_->UpsertActor(agent, std::move(scopes));
    ASSERT_TRUE(up.has_value()) << up.error().Message();
  }

  // A failed assertion leaves only this helper; the test itself carries on.
  void Register(const types::Capability& c) {
    Result<void> r = caps_->Register(c);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // An open item of t1 assigned to a1, sponsored by p1.
  types::Work OpenWork(std::string id, double budget = 10) {
    types::Work w;
    w.work_id = std::move(id);
    w.tenant_id = "t1";
    w.title = "Refund order";
    w.state = types::WorkState::kOpen;
    w.sponsor = "p1";
    w.assignee = "a1";
    w.budget_usd = budget;
    // Goes through the real store, so failures injected into work_ do not affect the setup.
    Result<types::Work> made = real_work_->Create(w);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    // A failed creation has already been reported above; the default item only gives the caller
    // something to hold.
    return made ? *made : types::Work{};
  }

  // Builds the gateway once and returns the same one afterwards. Set env_.deps and ents_ before
  // the first call, because replacing those pointers later does not reach it; changing the fakes
  // behind them does.
  std::shared_ptr<Gateway> Gw() {
    if (gw_ == nullptr) {
      gw_ = env_.Build();
      // Entitlements are installed after the build, and only if a test supplied a source.
      if (ents_ != nullptr) GatewayTestAccess::SetEntitlements(*gw_, ents_);
    }
    return gw_;
  }

  // A run of `req` at the fixture's instant, as the pipeline starts one.
  DecisionRun Run(ActionRequest req, bool brokered = false) {
    DecisionRun run;
    run.req = std::move(req);
    run.brokered = brokered;
    // One clock reading serves both, so start and now are the same instant.
    run.start = run.now = env_.clock.Now();
    run.facts.intent_id = "int_fixture";
    run.facts.record_id = "int_fresh";
    // Starts at the declared tier; the capability step replaces it with the registered one once a
    // version resolves.
    run.facts.cap_tier = run.req.tier;
    run.facts.brokered = brokered;
    // Trimmed, so a work id made of spaces counts as none.
    run.facts.work_id = std::string(base::text::TrimSpace(run.req.work_id));
    run.step = std::string(BaseCapability(run.req.capability));
    if (!run.req.effect_key_step.empty()) run.step = run.req.effect_key_step;
    return run;
  }

  static ActionRequest Req(std::string capability, std::string work_id = "") {
    ActionRequest r;
    r.tenant_id = "t1";
    r.actor_id = "a1";
    r.capability = std::move(capability);
    r.work_id = std::move(work_id);
    // Declares R4, so the tier check passes for a capability registered at R4 or below and tests
    // of other checks are not stopped by it.
    r.tier = types::RiskTier::kR4;
    return r;
  }

  // Declared first and so destroyed last among the members, because real_work_ holds a pointer to
  // its clock.
  testing::Env env_;
  std::shared_ptr<directory::MemRegistry> dir_;
  std::shared_ptr<capability::MemRegistry> caps_;
  std::shared_ptr<work::WorkStore> real_work_;
  std::shared_ptr<FullWork> work_;
  // Null unless a test sets it, in which case Gw() installs it.
  std::shared_ptr<FakeEntitlements> ents_;
  std::shared_ptr<Gateway> gw_;
};

}  // namespace tevu::gateway::steps_testing

#endif  // TEVU_INTERNAL_GATEWAY_STEPS_FIXTURE_TEST_H_
