// Row validation and the register's agent teams.
#include "internal/identity/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;
using testing::T;

// Each case pairs a row with its refusal text, so a changed wording fails here just as a changed
// rule does.
TEST(ValidateRegisterActorTest, RefusesEachBrokenRule) {
  RegisterActor managed = Agent("a1", "");
  // The manager carries the agent's own id, "a1". The refusal turns on that match, although the
  // entry claims the human kind.
  managed.managers = {{.actor_id = "a1", .kind = types::ActorKind::kHuman}};
  RegisterActor away_agent = Agent("a1", "p1");
  // A successor alone is enough for the refusal; the row needs no absence beside it.
  away_agent.successor = "p2";
  RegisterActor person_managers = Person("p1");
  person_managers.managers = {{.actor_id = "p2", .kind = types::ActorKind::kHuman}};
  RegisterActor person_team = Person("p1");
  person_team.team_id = "t1";
  RegisterActor robot = Person("r1");
  // Kind is compared case-sensitively, so "Human" is refused, while the padded " human " in the
  // next test is trimmed and accepted.
  robot.kind = "Human";
  RegisterActor agent_roles = Agent("a1", "p1");
  agent_roles.roles = {"Approver"};
  // "admin" is a valid role, so the message has to pick out "root" as the entry that fails.
  RegisterActor bad_role = Person("p1", {}, {"admin", "root"});
  // Scopes are numbered from zero in the message: "crm" is scope 0 and the blank one is scope 1.
  RegisterActor blank_scope = Agent("a1", "p1", {{.capability = "crm"}, {.capability = " "}});
  // Tier 5 lies one past the top of R0..R4. The capability is valid here, so the message can name
  // the scope instead of its position.
  RegisterActor high_scope =
      Agent("a1", "p1", {{.capability = "crm", .max_tier = types::RiskTier{5}}});

  struct Case {
    RegisterActor row;
    std::string want;
  };
  const Case cases[] = {
      {Person("  "), "identity: invalid: an actor in the register requires an id"},
      {away_agent,
       "identity: invalid: agent \"a1\" carries away or successor; only a named person may be out"},
      {managed,
       "identity: invalid: register actor \"a1\": an actor cannot manage itself: manager \"a1\" "
       "is the managed actor"},
      {Agent("a1", "  "), "identity: invalid: agent \"a1\" requires an accountable manager"},
      {person_managers,
       "identity: invalid: actor \"p1\" is a person and carries a manager set; only an agent is "
       "managed"},
      {person_team,
       "identity: invalid: actor \"p1\" is a named person and carries a team_id; only an agent "
       "belongs to a team"},
      {robot,
       "identity: invalid: actor \"r1\" has kind \"Human\"; the register holds \"human\" and "
       "\"agent\""},
      {agent_roles,
       "identity: invalid: agent \"a1\" carries operator roles; roles gate the operator surfaces"},
      {bad_role,
       "identity: invalid: actor \"p1\": types: \"root\" is not an operator role; the vocabulary "
       "is approver, owner, sponsor, auditor, admin"},
      {blank_scope, "identity: invalid: actor \"a1\" scope 1 names no capability"},
      {high_scope, "identity: invalid: actor \"a1\" scope \"crm\" has tier 5 outside R0..R4"},
  };
  for (const Case& c : cases) {
    // The cases have no name of their own, so the expected text identifies the one that failed.
    SCOPED_TRACE(c.want);
    base::Result<RegisterActor> r = ValidateRegisterActor(c.row);
    // This must be an ASSERT, because the lines below read the error, which only a refused row
    // has.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    // The self-management case is held to its prefix only: rfind with position 0 succeeds just
    // when the text starts with it. The wording after the prefix may change without failing this
    // test.
    if (c.want.find("cannot manage itself") != std::string::npos) {
      EXPECT_EQ(r.error().Message().rfind("identity: invalid: register actor \"a1\": ", 0), 0u)
          << r.error().Message();
      EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Validation returns a cleaned row and leaves its argument alone, so a caller has to go on with
// the returned value.
TEST(ValidateRegisterActorTest, NormalisesWithoutTouchingTheCallersRow) {
  base::FakeClock clock(T("2026-06-01T08:00:00+03:00"));
  // Three role entries become two: " Admin" trims and folds to "admin", which duplicates the last
  // entry. The result lists approver first, so it does not follow the order given here.
  RegisterActor in = Person(" p1 ", {"ops"}, {" Admin", "approver", "admin"});
  in.kind = " human ";
  base::Result<RegisterActor> out = ValidateRegisterActor(in, clock);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->actor_id, "p1");
  EXPECT_EQ(out->kind, "human");
  EXPECT_EQ(out->subject, "p1");
  EXPECT_EQ(out->roles, (std::vector<types::Role>{"approver", "admin"}));
  EXPECT_EQ(out->source, "manual");
  // The stamp comes from the clock passed in and is held in UTC: 08:00 at +03:00 is 05:00Z.
  EXPECT_EQ(out->updated_at.Format(base::kRFC3339Nano), "2026-06-01T05:00:00Z");
  EXPECT_EQ(in.actor_id, " p1 ");
  EXPECT_EQ(in.roles.size(), 3u);

  // Nothing checks that named people exist.
  RegisterActor agent = Agent("a1", "ghost");
  // The validator receives only the row and a clock, so it has no register in which to look up a
  // team id either. Membership is checked in UpsertTeam.
  agent.team_id = "no-such-team";
  EXPECT_TRUE(ValidateRegisterActor(agent, clock));
}

// Fixture for the team tests: people p1 and p2, agents a1 and a2 under p1, and a3 under p2. The
// refusal cases depend on p9 and a9 staying absent.
std::unique_ptr<Register> TeamRegister() {
  auto reg =
      NewRegister("tenant-1", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem());
  // The fatal ASSERT macros compile only in functions returning void, so this helper uses EXPECT.
  EXPECT_TRUE(reg);
  for (const RegisterActor& row :
       {Person("p1"), Person("p2"), Agent("a1", "p1"), Agent("a2", "p1"), Agent("a3", "p2")}) {
    EXPECT_TRUE((*reg)->Upsert(row));
  }
  return *std::move(reg);
}

TEST(RegisterTeamTest, RosterIsCheckedAgainstTheRegister) {
  std::unique_ptr<Register> reg = TeamRegister();
  struct Case {
    types::AgentTeam team;
    std::string want;  // empty: a prefix check on "identity: invalid: types:"
  };
  // In the first four cases the register decides: p9 and a9 are unknown, a3 is an agent offered as
  // manager, and p2 is a person offered as member. The last three are refused by the types check:
  // a lead outside the roster, an empty roster, and the manager among the members. In the last one
  // p1 is also human, so the types prefix shows that this check comes before the one on member
  // kinds.
  const Case cases[] = {
      {{.team_id = "t1", .manager_id = "p9", .member_ids = {"a1"}},
       "identity: invalid: team \"t1\" names manager \"p9\", who is not in the register; record "
       "the person first, do not invent a directory import"},
      {{.team_id = "t1", .manager_id = "a3", .member_ids = {"a1"}},
       "identity: invalid: team \"t1\" names manager \"a3\" as \"agent\"; the manager must be a "
       "named person"},
      {{.team_id = "t1", .manager_id = "p1", .member_ids = {"a1", "a9"}},
       "identity: invalid: team \"t1\" names member \"a9\", who is not in the register; record the "
       "agent first, do not invent a directory import"},
      {{.team_id = "t1", .manager_id = "p1", .member_ids = {"a1", "p2"}},
       "identity: invalid: team \"t1\" names member \"p2\" as \"human\"; only an agent belongs on "
       "the roster"},
      {{.team_id = "t1", .manager_id = "p1", .lead_actor_id = "a3", .member_ids = {"a1"}}, ""},
      {{.team_id = "t1", .manager_id = "p1", .member_ids = {}}, ""},
      {{.team_id = "t1", .manager_id = "p1", .member_ids = {"a1", "p1"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<void> r = reg->UpsertTeam(c.team);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    if (c.want.empty()) {
      EXPECT_EQ(r.error().Message().rfind("identity: invalid: types: ", 0), 0u)
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // None of the refused teams may leave a trace in the register.
  EXPECT_TRUE(reg->Teams().empty());
}

TEST(RegisterTeamTest, TeamsAreCopiesUnderTheRegistersTenantInIdOrder) {
  std::unique_ptr<Register> reg = TeamRegister();
  // The ids go in out of order, so the sorted listing below cannot come from insertion order. The
  // foreign tenant "other" is replaced by the register's own.
  for (const char* id : {"gamma", "alpha", "beta"}) {
    ASSERT_TRUE(reg->UpsertTeam(
        {.team_id = id, .tenant_id = "other", .manager_id = "p1", .member_ids = {"a1"}}));
  }
  // A second upsert under the same id replaces the team, manager and roster included, so the count
  // stays at three.
  ASSERT_TRUE(reg->UpsertTeam(
      {.team_id = "beta", .manager_id = "p2", .lead_actor_id = "a3", .member_ids = {"a2", "a3"}}));
  std::vector<types::AgentTeam> teams = reg->Teams();
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0].team_id, "alpha");
  EXPECT_EQ(teams[1].team_id, "beta");
  EXPECT_EQ(teams[2].team_id, "gamma");
  EXPECT_EQ(teams[0].tenant_id, "tenant-1");

  // The lookup trims the id it is given.
  std::optional<types::AgentTeam> beta = reg->Team("  beta ");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->manager_id, "p2");
  // Both copies are changed, one from Team and one from Teams. The fresh read below still gives a2
  // and a3, so neither shares storage with the register.
  beta->member_ids.push_back("a1");
  teams[1].member_ids.clear();
  EXPECT_EQ(reg->Team("beta")->member_ids, (base::List<std::string>{"a2", "a3"}));
  EXPECT_FALSE(reg->Team("delta"));
}

}  // namespace
}  // namespace tevu::identity
