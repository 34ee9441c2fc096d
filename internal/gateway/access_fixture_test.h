// A gateway wired for access requests, for the tests of planning, raising
// and the three routes: the fixture gateway with an approval register, an
// access register and a work store in one temporary directory, a token
// authenticator and a directory of two persons and three agents.
//
//   t1: p1 (person, reports to p2), p2 (person), p3 (person, no manager)
//       a1, a2, a3 (agents sponsored by p1), a4 (agent sponsored by p3)
//   capability "crm" 1.0.0: R2, internal data, resource "crm-db", actions
//   read, write, update; "tickets" 1.0.0: R3, write and delete; "report"
//   2.0.0: R0, public, no actions (invoke).
#ifndef TEVU_INTERNAL_GATEWAY_ACCESS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_GATEWAY_ACCESS_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/directory/test_util.h"
#include "internal/fsutil/file_system.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/testing/fixture.h"
#include "internal/work/file_store.h"

namespace tevu::gateway::testing {

inline constexpr char kAuthKey[] = "0123456789abcdef0123456789abcdef";

inline types::Capability Crm() {
  types::Capability c;
  c.capability_id = "crm";
  c.kind = types::CapabilityKind::kSkill;
  c.version = "1.0.0";
  c.owner = "ops@example.com";
  c.source = "registry";
  c.risk_tier = types::RiskTier::kR2;
  c.data_class = types::DataClassification::kInternal;
  c.resource_id = "crm-db";
  c.actions = base::List<types::Action>{types::Action::kRead, types::Action::kWrite,
                                        types::Action::kUpdate};
  return c;
}

inline types::Capability Tickets() {
  types::Capability c = Crm();
  c.capability_id = "tickets";
  c.risk_tier = types::RiskTier::kR3;
  c.resource_id = "tickets-db";
  c.actions = base::List<types::Action>{types::Action::kWrite, types::Action::kDelete};
  return c;
}

inline types::Capability Report() {
  types::Capability c;
  c.capability_id = "report";
  c.kind = types::CapabilityKind::kSkill;
  c.version = "2.0.0";
  c.owner = "ops@example.com";
  c.source = "registry";
  return c;
}

// Two approvals, both by persons.
inline types::ApprovalPolicy TwoPersons() {
  types::ApprovalPolicy p;
  p.required = 2;
  p.min_humans = 2;
  p.classes = base::List<types::ApproverClass>{types::ApproverClass::kHuman};
  return p;
}

// A body asking for crm write at R2 for an hour, bound to work w1.
inline AccessRequestBody CrmBody() {
  AccessRequestBody b;
  b.capability = "crm";
  b.actions = base::List<std::string>{"write"};
  b.tier = base::json::Raw{"\"R2\""};
  b.ttl_seconds = 3600;
  b.work_id = "w1";
  b.justification = "quarterly clean-up of stale accounts";
  return b;
}

// The catalogue as the gateway's source.
class CatalogueView final : public CatalogueSource {
 public:
  explicit CatalogueView(std::shared_ptr<Catalogue> c) : c_(std::move(c)) {}
  std::vector<CatalogueEntry> ListRequestable(std::string_view tenant_id) const override {
    return c_->ListRequestable(tenant_id);
  }
  std::optional<CatalogueEntry> Requestable(std::string_view tenant_id,
                                            std::string_view capability_id,
                                            std::string_view version) const override {
    return c_->Requestable(tenant_id, capability_id, version);
  }

 private:
  std::shared_ptr<Catalogue> c_;
};

class AccessEnv {
 public:
  AccessEnv() {
    using directory::testing::Person;
    using directory::testing::Register;
    using directory::testing::SponsoredAgent;
    types::ActorRef p1 = Person("p1");
    p1.reports_to = "p2";
    Register(*env.directory,
             {Person("p2"), p1, Person("p3"), SponsoredAgent("a1", "p1"),
              SponsoredAgent("a2", "p1"), SponsoredAgent("a3", "p1"), SponsoredAgent("a4", "p3")});
    for (const types::Capability& c : {Crm(), Tickets(), Report()}) {
      Result<void> ok = env.capabilities->Register(c);
      EXPECT_TRUE(ok) << ok.error().Message();
    }

    policies = std::make_shared<approval::PolicySet>();
    OpenApprovals();
    Result<std::unique_ptr<work::WorkStore>> w = work::NewFileStore(
        base::fs::Join(dir.path(), "work"), fsutil::RealFileSystem(), {.clock = &env.clock});
    EXPECT_TRUE(w) << w.error().Message();
    work = std::shared_ptr<work::WorkStore>(std::move(*w));
    work_reader = std::make_unique<access::StoreWorkReader>(*work);
    OpenAccess();
    PutWork("w1", types::WorkState::kOpen);

    Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(kAuthKey);
    EXPECT_TRUE(a);
    auth = std::make_shared<HMACTokenAuthenticator>(*std::move(a));

    env.deps.auth = auth;
    env.deps.approvals = approvals;
    env.deps.approval_policies = policies;
    env.deps.access = access;
    env.deps.work = work;
  }
  ~AccessEnv() { Close(); }

  template <typename T>
  using Result = base::Result<T>;

  std::shared_ptr<Gateway> Build() { return env.Build(); }

  // Closes both registers, as a process stopping does.
  void Close() {
    if (access) {
      EXPECT_TRUE(access->Close());
    }
    if (approvals) {
      EXPECT_TRUE(approvals->Close());
    }
  }

  // Opens the registers again from their files, as a restart does.
  void Reopen() {
    Close();
    access.reset();
    approval_reader.reset();
    approvals.reset();
    OpenApprovals();
    OpenAccess();
    env.deps.approvals = approvals;
    env.deps.access = access;
  }

  void PutWork(std::string id, types::WorkState state) {
    types::Work w;
    w.work_id = id;
    w.tenant_id = "t1";
    w.title = "clean-up";
    w.sponsor = "p1";
    w.budget_usd = 100;
    Result<types::Work> made = work->Create(w);
    ASSERT_TRUE(made) << made.error().Message();
    if (state == types::WorkState::kDraft) return;
    Result<types::Work> open = work->Transition("t1", id, types::WorkState::kOpen, "");
    ASSERT_TRUE(open) << open.error().Message();
    if (state == types::WorkState::kOpen) return;
    Result<types::Work> moved = work->Transition("t1", id, state, "done");
    ASSERT_TRUE(moved) << moved.error().Message();
  }

  // Team "tm" of t1: manager p1, lead a1, members a1 and a2.
  void AddTeam() {
    types::AgentTeam team;
    team.team_id = "tm";
    team.tenant_id = "t1";
    team.name = "crm crew";
    team.manager_id = "p1";
    team.lead_actor_id = "a1";
    team.member_ids = base::List<std::string>{"a1", "a2"};
    Result<void> ok = env.directory->UpsertTeam(team);
    ASSERT_TRUE(ok) << ok.error().Message();
  }

  // Nothing was written to either register.
  void ExpectNothingWritten() {
    Result<std::vector<access::Request>> requests = access->Requests("t1");
    ASSERT_TRUE(requests);
    EXPECT_TRUE(requests->empty());
    Result<std::vector<types::Approval>> pending = approvals->ListPending("t1");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
  }

  // A catalogue of the given registrations, wired into the next build.
  void UseCatalogue(std::vector<CatalogueEntry> entries) {
    Result<std::shared_ptr<Catalogue>> c = NewCatalogue(entries);
    ASSERT_TRUE(c) << c.error().Message();
    env.deps.catalogue = std::make_shared<CatalogueView>(*c);
  }

  std::string Token(std::string_view actor) const { return *auth->Token("t1", actor); }

  base::testing::TempDir dir;
  Env env;
  std::shared_ptr<approval::PolicySet> policies;
  std::shared_ptr<approval::FileStore> approvals;
  std::unique_ptr<access::RegisterApprovals> approval_reader;
  std::shared_ptr<work::WorkStore> work;
  std::unique_ptr<access::StoreWorkReader> work_reader;
  std::shared_ptr<access::AccessStore> access;
  std::shared_ptr<HMACTokenAuthenticator> auth;

 private:
  void OpenApprovals() {
    Result<std::unique_ptr<approval::FileStore>> a = approval::OpenFileStore(
        base::fs::Join(dir.path(), "approvals"), approval::Decider{nullptr, policies.get()},
        &env.clock, fsutil::RealFileSystem());
    ASSERT_TRUE(a) << a.error().Message();
    approvals = std::shared_ptr<approval::FileStore>(std::move(*a));
    approval_reader = std::make_unique<access::RegisterApprovals>(*approvals);
  }

  void OpenAccess() {
    Result<std::unique_ptr<access::AccessStore>> s = access::NewFileStore({
        .dir = base::fs::Join(dir.path(), "access"),
        .approvals = approval_reader.get(),
        .policies = policies.get(),
        .journal = env.journal.get(),
        .bundle_id = env.deps.policy->BundleID(),
        .work = work_reader.get(),
        .clock = &env.clock,
    });
    ASSERT_TRUE(s) << s.error().Message();
    access = std::shared_ptr<access::AccessStore>(std::move(*s));
  }
};

}  // namespace tevu::gateway::testing

#endif  // TEVU_INTERNAL_GATEWAY_ACCESS_FIXTURE_TEST_H_
