// Seeding the runtime actor directory from the register.
#include "internal/identity/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/directory/mem_registry.h"
#include "internal/directory/seal.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;

// A directory without the team interface that notes the order actors reach
// it; everything else is answered by an in-memory directory.
class NoTeamsDirectory final : public directory::Registry {
 public:
  // This and the overrides below hand their arguments unchanged to inner_, apart from UpsertActor,
  // which also takes a note. AsTeamRegistry is not among them, so the base class answers for it.
  std::optional<types::ActorRef> Actor(std::string_view t, std::string_view a) const override {
    return inner_.Actor(t, a);
  }
  base::Result<void> AssignTask(std::string_view t, const types::DelegationContract& c) override {
    return inner_.AssignTask(t, c);
  }
  base::Result<types::Scope> Authorize(std::string_view t, std::string_view a, std::string_view c,
                                       types::RiskTier tier, double amount) const override {
    return inner_.Authorize(t, a, c, tier, amount);
  }
  base::Result<void> CompleteTask(std::string_view t, std::string_view c, bool f,
                                  std::string_view n) override {
    return inner_.CompleteTask(t, c, f, n);
  }
  std::optional<directory::TaskCompletion> CompletionOf(std::string_view t,
                                                        std::string_view c) const override {
    return inner_.CompletionOf(t, c);
  }
  base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view t, std::string_view task) const override {
    return inner_.Contracts(t, task);
  }
  base::Result<void> RegisterContract(const types::DelegationContract& c) override {
    return inner_.RegisterContract(c);
  }
  base::Result<std::vector<types::Scope>> Scopes(std::string_view t,
                                                 std::string_view a) const override {
    return inner_.Scopes(t, a);
  }
  base::Result<int64_t> SponsorLoad(std::string_view t, std::string_view p) const override {
    return inner_.SponsorLoad(t, p);
  }
  base::Result<std::vector<types::DelegationContract>> TasksFor(std::string_view t,
                                                                std::string_view a) const override {
    return inner_.TasksFor(t, a);
  }
  base::Result<void> UpsertActor(const types::ActorRef& actor,
                                 std::span<const types::Scope> scopes) override {
    // Noted before the call is passed on, so an actor that inner_ refuses would appear here too.
    order.push_back(actor.actor_id);
    return inner_.UpsertActor(actor, scopes);
  }

  // Actor ids in the order UpsertActor was called, public so that a test can compare it directly.
  std::vector<std::string> order;

 private:
  directory::MemRegistry inner_;
};

std::unique_ptr<Register> Reg(const std::vector<RegisterActor>& rows,
                              const std::vector<types::AgentTeam>& teams = {}) {
  // Builds the register for "tenant-1", the tenant under which the tests look actors up. Rows are
  // added before teams, and a row or team the register refuses is reported as a test failure here.
  auto reg =
      NewRegister("tenant-1", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem());
  EXPECT_TRUE(reg);
  for (const RegisterActor& row : rows) EXPECT_TRUE((*reg)->Upsert(row)) << row.actor_id;
  for (const types::AgentTeam& team : teams) EXPECT_TRUE((*reg)->UpsertTeam(team));
  return *std::move(reg);
}

TEST(SeedDirectoryTest, PersonsComeFirstAndADirectoryWithoutTeamsSeedsActorsOnly) {
  // The rows arrive mixed, and "a-bot" sorts before its sponsor "z-person". Plain id order would
  // therefore seed the agent before the person it depends on.
  std::unique_ptr<Register> reg =
      Reg({Agent("a-bot", "z-person"), Person("b-person"), Agent("c-bot", "b-person"),
           Person("z-person")},
          {{.team_id = "t1", .manager_id = "b-person", .member_ids = {"a-bot"}}});
  NoTeamsDirectory dir;
  base::Result<void> seeded = SeedDirectory(&dir, reg.get());
  // The register holds a team that this directory has no place for, and seeding must still
  // succeed.
  ASSERT_TRUE(seeded) << seeded.error().Message();
  // People come first by id, then agents by id, whatever order the rows were given in.
  EXPECT_EQ(dir.order, (std::vector<std::string>{"b-person", "z-person", "a-bot", "c-bot"}));
}

TEST(SeedDirectoryTest, RowsBecomeActorsAsTheDirectoryExpects) {
  // The roles are given as admin, approver, while the role text expected below is
  // "approver,admin", so the text does not follow the input order.
  RegisterActor admin = Person("p1", {"ops"}, {"admin", "approver"});
  admin.subject = "p1@idp";
  admin.away = true;
  admin.successor = "p3";
  // Carries a role but is inactive, so the role must not reach the directory.
  RegisterActor idle = Person("p2", {}, {"owner"}, /*active=*/false);
  // The sponsor is left empty because the manager set assigned below stands in for it. The odd
  // case and spaces in the actions must be gone once they are parsed.
  RegisterActor managed = Agent(
      "a1", "",
      {{.capability = "crm", .max_tier = types::RiskTier::kR2, .actions = {" Read ", "WRITE"}}});
  managed.managers = {
      {.actor_id = "p1", .kind = types::ActorKind::kHuman, .primary = true},
      {.actor_id = "p3", .kind = types::ActorKind::kHuman, .role = types::ManagerRole::kInformed}};
  managed.team_id = "t1";
  // The padded sponsor is expected as plain "p1" in the directory. The scope is there to show that
  // an inactive agent gets none.
  RegisterActor sleeping = Agent("a2", " p1 ", {{.capability = "crm"}});
  sleeping.active = false;
  std::unique_ptr<Register> reg =
      Reg({admin, idle, Person("p3"), managed, sleeping},
          {{.team_id = "t1", .manager_id = "p1", .member_ids = {"a1"}}});

  directory::MemRegistry dir;
  base::Result<void> seeded = SeedDirectory(&dir, reg.get());
  ASSERT_TRUE(seeded) << seeded.error().Message();

  std::optional<types::ActorRef> p1 = dir.Actor("tenant-1", "p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->kind, types::ActorKind::kHuman);
  EXPECT_EQ(p1->role, "approver,admin");
  EXPECT_EQ(p1->trust_score, 1.0);
  EXPECT_EQ(p1->subject, "p1@idp");
  EXPECT_TRUE(p1->away);
  EXPECT_EQ(p1->successor, "p3");
  // Seeding sets no manager source for a person, so the value stays at kLegacy.
  EXPECT_EQ(p1->managers_source, types::ManagerSource::kLegacy);

  std::optional<types::ActorRef> p2 = dir.Actor("tenant-1", "p2");
  // An inactive person is present in the directory, so references to it still resolve, but it
  // holds no role.
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->roles.empty());
  EXPECT_EQ(p2->role, "");

  std::optional<types::ActorRef> a1 = dir.Actor("tenant-1", "a1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->kind, types::ActorKind::kAgent);
  EXPECT_EQ(a1->role, "agent");
  EXPECT_EQ(a1->trust_score, 0.9);
  EXPECT_EQ(a1->managers_source, types::ManagerSource::kSet);
  // Both entries are kept, the informed manager included.
  EXPECT_EQ(a1->managers.size(), 2u);
  EXPECT_EQ(a1->team_id, "t1");
  base::Result<std::vector<types::Scope>> scopes = dir.Scopes("tenant-1", "a1");
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  // Actions keep the order they have on the row, now as parsed values.
  EXPECT_EQ((*scopes)[0].actions,
            (base::List<types::Action>{types::Action::kRead, types::Action::kWrite}));
  EXPECT_EQ((*scopes)[0].max_tier, types::RiskTier::kR2);
  // The row gave no spending cap, and that comes through as 0.
  EXPECT_EQ((*scopes)[0].spend_cap_usd, 0);

  std::optional<types::ActorRef> a2 = dir.Actor("tenant-1", "a2");
  ASSERT_TRUE(a2);
  // Without a manager set, the sponsor becomes a set of one, marked as a human and as primary.
  EXPECT_EQ(a2->managers_source, types::ManagerSource::kSingle);
  ASSERT_EQ(a2->managers.size(), 1u);
  EXPECT_EQ(a2->managers[0].actor_id, "p1");
  EXPECT_EQ(a2->managers[0].kind, types::ActorKind::kHuman);
  EXPECT_TRUE(a2->managers[0].primary);
  // The lookup itself succeeds: the inactive agent is known and has an empty list of scopes.
  EXPECT_TRUE(dir.Scopes("tenant-1", "a2").value().empty());

  std::optional<types::AgentTeam> team = dir.Team("tenant-1", "t1");
  // Found in the directory, which shows that teams are seeded as well when the directory keeps
  // them.
  ASSERT_TRUE(team);
  EXPECT_EQ(team->manager_id, "p1");
}

// A team is kept on its roster, so a member's row names none; the member's
// team manager is still the one that decides its access requests.
TEST(SeedDirectoryTest, AnAgentOnOneRosterBelongsToThatTeam) {
  // This agent is listed by t1 while its own row names another team, which sets the two sources
  // against each other.
  RegisterActor own = Agent("a3", "p1");
  own.team_id = "t-own";
  // a2 is on the rosters of t1 and t2, so RosteredTeams drops it. Sponsor p1 and managers p2 and
  // p3 are different people, so the approver found below reveals which route was taken.
  std::unique_ptr<Register> reg =
      Reg({Person("p1"), Person("p2"), Person("p3"), Agent("a1", "p1"), Agent("a2", "p1"), own,
           Agent("a4", "p1")},
          {{.team_id = "t1", .manager_id = "p2", .member_ids = {"a1", "a2", "a3"}},
           {.team_id = "t2", .manager_id = "p3", .member_ids = {"a2"}},
           {.team_id = "t-own", .manager_id = "p3", .member_ids = {"a4"}}});
  directory::MemRegistry dir;
  base::Result<void> seeded = SeedDirectory(&dir, reg.get());
  ASSERT_TRUE(seeded) << seeded.error().Message();
  struct Case {
    std::string agent;
    std::string team;
    std::string approver;
  } cases[] = {
      {"a1", "t1", "p2"},     // on one roster
      {"a2", "", "p1"},       // on two: neither team's manager, its sponsor
      {"a3", "t-own", "p3"},  // its row's own team stands
      {"a4", "t-own", "p3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    std::optional<types::ActorRef> a = dir.Actor("tenant-1", c.agent);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->team_id, c.team);
    // Goes one step past team_id and asks who would decide an access request. With one approver
    // wanted, the sealed set must hold exactly the expected person.
    types::ManagerSet sealed = directory::SealAccessManagers(&dir, "tenant-1", c.agent, 1).first;
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].actor_id, c.approver);
  }
}

TEST(SeedDirectoryTest, ScopeActionsAreCheckedAgainstTheVocabulary) {
  struct Case {
    std::vector<std::string> actions;
    std::string want_prefix;
  };
  // The two cases fail at different points. "fly" does not parse and is refused by name; "read"
  // and " READ" both parse to the same action, and the scope's own validation then refuses the
  // repeat.
  const Case cases[] = {
      {{"read", "fly"},
       "identity: invalid: actor \"a1\" scope \"crm\" names action \"fly\", which is not in the "
       "vocabulary"},
      {{"read", " READ"}, "identity: actor \"a1\": types: scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    // A fresh register and directory for each case, so an actor seeded by one cannot satisfy the
    // checks of the next. The register itself accepts these action names; the refusal belongs to
    // seeding.
    std::unique_ptr<Register> reg =
        Reg({Person("p1"), Agent("a1", "p1", {{.capability = "crm", .actions = c.actions}})});
    directory::MemRegistry dir;
    base::Result<void> seeded = SeedDirectory(&dir, reg.get());
    ASSERT_FALSE(seeded);
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(seeded.error().Message().rfind(c.want_prefix, 0), 0u) << seeded.error().Message();
    // The person was stored before the agent's turn came, and the agent failed before its upsert,
    // so one is found and the other is not.
    EXPECT_TRUE(dir.Actor("tenant-1", "p1"));
    EXPECT_FALSE(dir.Actor("tenant-1", "a1"));
  }
}

TEST(SeedDirectoryTest, DirectoryRefusalStopsSeedingAndKeepsWhatWasSeeded) {
  // The agent's sponsor is no registered person, which the directory refuses.
  std::unique_ptr<Register> reg = Reg({Person("p1"), Person("p2"), Agent("a1", "ghost")});
  directory::MemRegistry dir;
  base::Result<void> seeded = SeedDirectory(&dir, reg.get());
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().Message().rfind("identity: seed actor \"a1\": ", 0), 0u)
      << seeded.error().Message();
  // Both people went in ahead of the agent and are not removed when it fails.
  EXPECT_TRUE(dir.Actor("tenant-1", "p1"));
  EXPECT_TRUE(dir.Actor("tenant-1", "p2"));
  EXPECT_FALSE(dir.Actor("tenant-1", "a1"));

  // A null directory is refused before the register is read.
  base::Result<void> none = SeedDirectory(nullptr, reg.get());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConfigured()));
  EXPECT_EQ(none.error().Message(),
            "identity: not configured: seeding a directory needs both a directory and a register");
  // The other missing argument gives the same kind of error.
  EXPECT_TRUE(base::Is(SeedDirectory(&dir, nullptr).error(), ErrNotConfigured()));
}

}  // namespace
}  // namespace tevu::identity
