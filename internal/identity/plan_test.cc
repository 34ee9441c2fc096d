// The directory import plan and who may apply it.
#include "internal/identity/plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/identity/errors.h"
#include "internal/identity/test_util.h"
#include "internal/types/role.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;
using Roles = std::vector<types::Role>;
using Strings = std::vector<std::string>;

RegisterActor Named(RegisterActor row, std::string subject, std::string email = "",
                    std::string name = "") {
  row.subject = std::move(subject);
  row.email = std::move(email);
  row.name = std::move(name);
  return row;
}

// A register mapping "ops" to approver, "admins" to admin and "audit" to
// auditor, holding the given rows.
std::unique_ptr<Register> Reg(std::vector<RegisterActor> rows) {
  auto mapping =
      NewRoleMapping({{"ops", {"approver"}}, {"admins", {"admin"}}, {"audit", {"auditor"}}});
  EXPECT_TRUE(mapping);
  auto reg = NewRegister("tenant-1", mapping->get(), base::SystemClockInstance(),
                         fsutil::RealFileSystem());
  EXPECT_TRUE(reg);
  for (const RegisterActor& row : rows) EXPECT_TRUE((*reg)->Upsert(row)) << row.actor_id;
  return *std::move(reg);
}

Human H(std::string subject, Strings groups = {}, bool active = true, std::string actor_id = "") {
  return Human{.subject = std::move(subject),
               .actor_id = std::move(actor_id),
               .groups = std::move(groups),
               .active = active};
}

TEST(PlanImportTest, ClassifiesEveryPersonWithGoldenChanges) {
  auto reg = Reg({
      Named(Person("alice", {"ops"}, Roles{"approver"}), "alice", "a@x.io", "Alice"),
      Named(Person("bob", {"ops"}, Roles{"approver"}, false), "bob"),
      Named(Person("carol", {"ops"}, Roles{"approver"}), "carol"),
      Named(Person("dave", {}, {}, false), "dave"),
      Named(Person("erin", {"audit"}, Roles{"auditor"}), "erin"),
      Named(Person("zed", {}, {}), "zed"),
      Agent("bot", "alice"),
  });
  const std::vector<Human> people = {
      // alice: new e-mail and name, joins admins.
      Human{.subject = " alice ",
            .email = "alice@x.io",
            .name = "Alice A",
            .groups = {"ops", " admins "},
            .active = true},
      H("bob", {"ops"}, true),     // reactivated
      H("carol", {"ops"}, false),  // reported inactive
      H("dave", {}, false),        // inactive both sides: unchanged
      H("frank", {"ops"}, true),   // new
      H("gina", {"ops"}, false),   // new but inactive: skipped
                                   // erin is absent; zed is absent; the agent is never touched.
  };
  const std::vector<Human> before = people;
  auto plan = PlanImport(reg.get(), people, PlanOptions{.source = "people.csv"});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(people, before);
  EXPECT_EQ(plan->tenant_id, "tenant-1");
  EXPECT_EQ(plan->source, "people.csv");
  EXPECT_EQ(plan->role_mapping.at("admins"), Strings{"admin"});

  ASSERT_EQ(plan->updated.size(), 2u);
  EXPECT_EQ(plan->updated[0].actor_id, "alice");
  EXPECT_EQ(plan->updated[0].subject, "alice");
  EXPECT_EQ(plan->updated[0].roles, (Roles{"approver", "admin"}));
  EXPECT_EQ(plan->updated[0].changes,
            (Strings{"email \"a@x.io\" -> \"alice@x.io\"", "name \"Alice\" -> \"Alice A\"",
                     "groups +[admins] -[]", "roles +[admin] -[]"}));
  EXPECT_EQ(plan->updated[1].actor_id, "bob");
  EXPECT_EQ(plan->updated[1].changes, Strings{"reactivate"});

  ASSERT_EQ(plan->created.size(), 1u);
  EXPECT_EQ(plan->created[0], (PlannedActor{.actor_id = "frank",
                                            .subject = "frank",
                                            .groups = {"ops"},
                                            .roles = {"approver"},
                                            .active = true,
                                            .changes = {"register"}}));
  ASSERT_EQ(plan->skipped.size(), 1u);
  EXPECT_EQ(plan->skipped[0].changes,
            Strings{"not registered, and the directory reports the account inactive"});
  EXPECT_EQ(plan->unchanged, Strings{"dave"});

  ASSERT_EQ(plan->deactivated.size(), 3u);
  EXPECT_EQ(plan->deactivated[0].actor_id, "carol");
  EXPECT_EQ(plan->deactivated[0].changes, Strings{"the directory reports the account inactive"});
  EXPECT_EQ(plan->deactivated[1],
            (PlannedActor{.actor_id = "erin",
                          .subject = "erin",
                          .groups = {"audit"},
                          .roles = {"auditor"},
                          .active = false,
                          .changes = {"absent from the directory snapshot"}}));
  EXPECT_EQ(plan->deactivated[2].actor_id, "zed");
  EXPECT_FALSE(plan->Empty());
  EXPECT_EQ(plan->Summary(), "create=1 update=2 deactivate=3 unchanged=1 skipped=1");
}

TEST(PlanImportTest, EmptySnapshotDeactivatesEveryActivePersonAndNoAgent) {
  RegisterActor manual = Named(Person("m1"), "m1");
  manual.source = "manual";
  auto reg = Reg({manual, Named(Person("p2"), "p2"), Named(Person("p3", {}, {}, false), "p3"),
                  Agent("bot", "m1")});
  auto plan = PlanImport(reg.get(), {}, PlanOptions{});
  ASSERT_TRUE(plan);
  Strings ids;
  for (const PlannedActor& p : plan->deactivated) {
    ids.push_back(p.actor_id);
    EXPECT_EQ(p.changes, Strings{"absent from the directory snapshot"});
  }
  EXPECT_EQ(ids, (Strings{"m1", "p2"}));
  EXPECT_EQ(plan->Summary(), "create=0 update=0 deactivate=2 unchanged=0 skipped=0");
}

TEST(PlanImportTest, EmptyCountsOnlyChanges) {
  auto reg = Reg({Named(Person("p1", {"ops"}, Roles{"approver"}), "p1")});
  auto plan = PlanImport(reg.get(), std::vector<Human>{H("p1", {"ops"}), H("new", {}, false)},
                         PlanOptions{});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Empty());
  EXPECT_EQ(plan->Summary(), "create=0 update=0 deactivate=0 unchanged=1 skipped=1");
  EXPECT_EQ(ImportPlan{}.Summary(), "create=0 update=0 deactivate=0 unchanged=0 skipped=0");
}

TEST(PlanImportTest, ActorIDsAndMemberships) {
  auto reg = Reg({});
  // No actor id and no function: filed under the subject.
  auto plain = PlanImport(reg.get(), std::vector<Human>{H("sub-1")}, PlanOptions{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->created.at(0).actor_id, "sub-1");

  // The function names the id; a blank answer falls back to the subject.
  PlanOptions opts{.actor_id_for_subject = [](std::string_view s) {
    return s == "sub-1" ? std::string(" user:1 ") : std::string("  ");
  }};
  auto named = PlanImport(reg.get(), std::vector<Human>{H("sub-1"), H("sub-2")}, opts);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->created.at(0).actor_id, "user:1");
  EXPECT_EQ(named->created.at(1).actor_id, "sub-2");

  // A group member named by actor id counts for that person's subject.
  const std::vector<Human> people = {H("ann@x", {}, true, "u-1"), H("ben@x")};
  const std::vector<Group> groups = {
      {.id = "g1", .name = " ops ", .members = {"u-1", " ben@x "}},
      {.id = " admins ", .name = "", .members = {"u-1", ""}},
      {.id = "", .name = " ", .members = {"u-1"}},
  };
  auto memberships = MembershipByGroup(groups, people);
  EXPECT_EQ(memberships,
            (std::map<std::string, Strings>{{"ann@x", {"admins", "ops"}}, {"ben@x", {"ops"}}}));
  auto plan = PlanImport(reg.get(), people, PlanOptions{.memberships = memberships});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->created.at(0).actor_id, "u-1");
  EXPECT_EQ(plan->created.at(0).roles, (Roles{"approver", "admin"}));
}

TEST(PlanImportTest, RefusalsLeaveNoPlan) {
  auto reg = Reg({Named(Person("p1"), "p1"), Agent("bot", "p1")});
  struct Case {
    std::vector<Human> people;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {{H("ok", {"ops"}), H("x", {}, true, "bot")},
       ErrInvalid(),
       "identity: invalid: import of person \"x\" would replace existing agent actor \"bot\""},
      {{H("ok", {"ops"}), H("zoe", {"ops", "night-shift"})},
       ErrUnmappedGroup(),
       "identity: group has no role mapping: \"night-shift\" is not in the role mapping; map it "
       "to a role or remove it from the directory (person \"zoe\")"},
      {{H("  ")}, ErrInvalid(), "identity: invalid: a directory person carries no subject"},
  };
  for (const Case& c : cases) {
    auto plan = PlanImport(reg.get(), c.people, PlanOptions{});
    ASSERT_FALSE(plan) << c.want;
    EXPECT_TRUE(base::Is(plan.error(), c.sentinel)) << plan.error().Message();
    EXPECT_EQ(plan.error().Message(), c.want);
  }
  auto none = PlanImport(nullptr, {}, PlanOptions{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConfigured()));
  EXPECT_EQ(none.error().Message(), "identity: not configured: no register to plan against");
}

TEST(PlanImportTest, GroupAndRoleChangesListBothSidesInOrder) {
  // Groups bytewise, roles in vocabulary order (auditor before admin).
  auto reg = Reg({Named(Person("p1", {"admins", "audit"}, Roles{"auditor", "admin"}), "p1")});
  auto plan = PlanImport(reg.get(), std::vector<Human>{H("p1", {"ops"})}, PlanOptions{});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->updated.size(), 1u);
  EXPECT_EQ(plan->updated[0].changes,
            (Strings{"groups +[ops] -[admins audit]", "roles +[approver] -[auditor admin]"}));
}

TEST(PlanImportTest, TheManagerADirectoryNamesIsComparedAndCarried) {
  RegisterActor reports = Named(Person("p1", {"ops"}, Roles{"approver"}), "p1");
  reports.reports_to = "root";
  struct Case {
    std::string name;
    std::string held;     // the register row's reports_to
    std::string given;    // the directory's manager
    Strings changes;      // empty: unchanged
    std::string planned;  // what the plan carries
  } cases[] = {
      {"the same manager", "root", " root ", {}, "root"},
      {"a new manager", "root", "carol", {"reports_to \"root\" -> \"carol\""}, "carol"},
      {"a first manager", "", "carol", {"reports_to \"\" -> \"carol\""}, "carol"},
      {"no manager named keeps the register's", "root", " ", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.reports_to = c.held;
    auto reg = Reg({reports});
    Human person = H("p1", {"ops"});
    person.reports_to = c.given;
    auto plan = PlanImport(reg.get(), std::vector<Human>{person}, PlanOptions{});
    ASSERT_TRUE(plan) << plan.error().Message();
    if (c.changes.empty()) {
      EXPECT_EQ(plan->unchanged, Strings{"p1"});
    } else {
      ASSERT_EQ(plan->updated.size(), 1u);
      EXPECT_EQ(plan->updated[0].changes, c.changes);
      EXPECT_EQ(plan->updated[0].reports_to, c.planned);
    }
  }
  // A person the register does not hold yet is created with their manager.
  Human joiner = H("p2", {"ops"});
  joiner.reports_to = "p1";
  auto plan = PlanImport(Reg({reports}).get(), std::vector<Human>{joiner}, PlanOptions{});
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->created.size(), 1u);
  EXPECT_EQ(plan->created[0].reports_to, "p1");
}

TEST(ImportOperatorRoleTest, WhoMayApply) {
  auto empty = Reg({});
  auto boot = ImportOperatorRole(*empty, "anyone");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->role, types::Role::kAdmin);
  EXPECT_TRUE(boot->bootstrap);

  auto reg = Reg({Person("root", {"admins"}, Roles{"admin"}),
                  Person("appr", {"ops"}, Roles{"approver", "sponsor"}),
                  Person("gone", {"admins"}, Roles{"admin"}, false)});
  auto admin = ImportOperatorRole(*reg, " root ");
  ASSERT_TRUE(admin);
  EXPECT_FALSE(admin->bootstrap);

  auto refused = ImportOperatorRole(*reg, "appr");
  ASSERT_FALSE(refused);
  ASSERT_NE(base::As<types::RoleRefusalError>(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(),
            "types: importing the directory requires the \"admin\" role; the identity carries "
            "approver,manager");
  struct Case {
    std::string id, want;
  };
  for (const Case& c : {Case{"nobody",
                             "identity: invalid: operator \"nobody\" is not registered; "
                             "an import must be applied by a registered admin"},
                        Case{"gone", "identity: invalid: operator \"gone\" is inactive"}}) {
    auto r = ImportOperatorRole(*reg, c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tevu::identity
