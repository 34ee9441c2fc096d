// `identity show`, `identity team` and `identity away` in-process: the
// printed register in text and JSON, the team and away refusals with their
// exit codes, and the guard that keeps a later save from overwriting an
// earlier one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/file.h"
#include "internal/flock/flock.h"
#include "internal/identity/errors.h"
#include "internal/tevuctl/identity/fixture_test.h"

namespace tevu::tevuctl::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// These tests write a register file, run a command through RunIdentity, and compare its exit code
// and output, and where it matters the bytes left in the file. Each table of refusals runs before
// the first successful change in its test, so one comparison with kRegister afterwards shows that
// none of them wrote anything. The last test also opens the register directly, playing a second
// writer against the command. This constant is the smallest input used: no mapping, null actors
// and no teams key.
constexpr std::string_view kEmptyRegister =
    R"({"version": 1, "tenant_id": "t1", "updated_at": "2026-01-01T00:00:00Z",
        "role_mapping": {}, "actors": null})";

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class IdentityShowTest : public IdentityCommandTest {};

// Null actors and absent teams must both come out as [] in JSON. In text, an empty actor list
// leaves its heading bare, while teams and the group mapping say that there are none.
TEST_F(IdentityShowTest, AnEmptyRegisterInTextAndJSON) {
  Write("identity.json", kEmptyRegister);
  Ran r = RunIdentity({"show", "--identity", Path("identity.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "register " + Path("identity.json") +
                       " for tenant t1: 0 actor(s)\n"
                       "group mapping:\n"
                       "  (none: every imported group will be refused by name)\n"
                       "actors:\n"
                       "teams:\n"
                       "  (none)\n");
  Ran j = RunIdentity({"show", "--identity", Path("identity.json"), "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "{\n  \"tenant\": \"t1\",\n  \"register\": \"" + Path("identity.json") +
                       "\",\n  \"role_mapping\": {},\n  \"actors\": [],\n  \"teams\": []\n}\n");
}

// The stored role sponsor reads as manager on an actor's line but stays sponsor in the group
// mapping. The mapping is stored here as sponsor, approver and expected as approver,sponsor, so
// its printed order is not the stored one.
TEST_F(IdentityShowTest, TheRegisterShowsManagerForSponsorAmongActorsOnly) {
  std::string reg(kRegister);
  // The 19 and the 21 below are the lengths of the texts searched for, so each whole list is
  // swapped. If kRegister stops containing either text, find returns npos and replace throws
  // std::out_of_range.
  reg.replace(reg.find(R"("ops": ["approver"])"), 19, R"("ops": ["sponsor", "approver"])");
  reg.replace(reg.find(R"("roles": ["approver"])"), 21, R"("roles": ["approver", "sponsor"])");
  Write("identity.json", reg);
  Ran r = RunIdentity({"show", "--identity", Path("identity.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  // The comparison covers padding as well: each actor line is split right after the 20-wide
  // subject column, so a changed width in the format string fails here.
  EXPECT_EQ(
      r.out,
      "register " + Path("identity.json") +
          " for tenant t1: 3 actor(s)\n"
          "group mapping:\n"
          "  admins                           admin\n"
          "  ops                              approver,sponsor\n"
          "actors:\n"
          "  a1                           kind=agent active=true subject=                    "
          " roles=none               groups=none                     scopes=crm<=R2\n"
          "  bob                          kind=person active=true subject=bob                 "
          " roles=approver,manager   groups=ops                      scopes=\n"
          "    away successor=root\n"
          "  root                         kind=person active=true subject=root                "
          " roles=admin              groups=admins                   scopes=\n"
          "teams:\n"
          "  tm1                          manager=root lead= members=a1\n");
}

// Tiers are numbers in JSON, so the scope printed as crm<=R2 in text has MaxTier 2. An actor's own
// empty lists print as null, unlike the top-level actors and teams lists, which print as [].
TEST_F(IdentityShowTest, JSONUsesFieldNamesNumbersAndNullForEmptyLists) {
  WriteRegister();
  Ran j = RunIdentity({"show", "--identity", Path("identity.json"), "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  // Indentation inside the raw string is part of the match, and so is the closing "},", which
  // requires another actor to follow a1.
  EXPECT_THAT(j.out, HasSubstr(R"(    {
      "ActorID": "a1",
      "Kind": "agent",
      "Subject": "",
      "Email": "",
      "Name": "",
      "Sponsor": "root",
      "Managers": null,
      "Groups": null,
      "Roles": null,
      "Scopes": [
        {
          "Capability": "crm",
          "MaxTier": 2,
          "Actions": null
        }
      ],
      "Active": true,
      "Source": "manual",
      "UpdatedAt": "2026-01-01T00:00:00Z",
      "ReportsTo": "",
      "TeamID": "",
      "Away": false,
      "Successor": ""
    },)"));
  // Covers a person who is away, whose successor is filled in; the a1 block above shows the same
  // fields at rest.
  EXPECT_THAT(j.out, HasSubstr(R"("ReportsTo": "root",
      "TeamID": "",
      "Away": true,
      "Successor": "root")"));
  EXPECT_THAT(j.out, HasSubstr(R"("teams": [
    {
      "TeamID": "tm1",
      "TenantID": "t1",
      "Name": "Crew",
      "ManagerID": "root",
      "LeadActorID": "",
      "MemberIDs": [
        "a1"
      ]
    }
  ])"));
}

// A missing flag has a fixed message and is compared whole. For a missing file only the command's
// prefix is checked, as the rest is the loader's text, and nothing may reach the normal output.
TEST_F(IdentityShowTest, ShowRefusals) {
  Ran none = RunIdentity({"show"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "tevuctl identity show: -identity is required\n");
  Ran missing = RunIdentity({"show", "--identity", Path("nope.json")});
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, StartsWith("tevuctl identity show: "));
  EXPECT_EQ(missing.out, "");
}

TEST_F(IdentityShowTest, TeamUpsertAndShow) {
  WriteRegister();
  const std::string reg = Path("identity.json");
  // err is matched as a substring, so a case can give just the telling part of a longer message.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Bad flags give 2 and the register's refusals give 1. In the "a1,root" case root is a person as
  // well as the manager, and the expected message is the one about the manager, so that check has
  // to come before the one on member kinds.
  const Case refusals[] = {
      {{"team", "upsert", "--identity", reg, "--team", "tm2", "--name", "N", "--manager", "root"},
       2,
       "tevuctl identity team upsert: -members is required\n"},
      {{"team", "upsert", "--identity", reg, "--team", "tm2", "--name", "N", "--manager", "root",
        "--members", " , ,"},
       2,
       "tevuctl identity team upsert: -members names no agent\n"},
      {{"team", "upsert", "--identity", reg, "--team", "tm2", "--name", "N", "--manager", "root",
        "--members", "bob"},
       1,
       "names member \"bob\" as \"human\"; only an agent belongs on the roster"},
      {{"team", "upsert", "--identity", reg, "--team", "tm2", "--name", "N", "--manager", "root",
        "--members", "a1,root"},
       1,
       "names its manager \"root\" as a member"},
      {{"team", "upsert", "--identity", reg, "--team", "tm2", "--name", "N", "--manager", "a1",
        "--members", "a1"},
       1,
       "types: team \"tm2\" names its manager \"a1\" as a member"},
      {{"team", "show", "--identity", reg, "--team", "zz"},
       1,
       "tevuctl identity team show: team \"zz\" is not in the register\n"},
  };
  // The trace carries the expected message, which tells the cases apart when one fails.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.err);
    Ran r = RunIdentity(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Read("identity.json"), kRegister);

  // The blanks around tm1 must be trimmed for this to hit the existing team and replace it instead
  // of adding a second one.
  Ran ok = RunIdentity({"team", "upsert", "--identity", reg, "--team", " tm1 ", "--name", "Crew 2",
                        "--manager", "bob", "--members", "a1", "--lead", "a1"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "team tm1 recorded: manager bob, 1 member(s)\n");
  // Without --team every team is listed, so a single line of output proves that tm1 was replaced.
  Ran shown = RunIdentity({"team", "show", "--identity", reg});
  EXPECT_EQ(shown.out, "team tm1 name=Crew 2 manager=bob lead=a1 members=a1\n");

  // A separate file is used because the main register now holds a team.
  Write("empty.json", kEmptyRegister);
  Ran none = RunIdentity({"team", "show", "--identity", Path("empty.json")});
  EXPECT_EQ(none.out, "no agent teams in the register\n");
  Ran none_json = RunIdentity({"team", "show", "--identity", Path("empty.json"), "--json"});
  EXPECT_EQ(none_json.out, "[]\n");
}

TEST_F(IdentityShowTest, AwayMarksAndClears) {
  WriteRegister();
  const std::string reg = Path("identity.json");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The first two cases fail on flags alone and give 2. The third omits --away, which defaults to
  // true, so the register asks for a successor; it and the cases after it are the register's own
  // refusals and give 1.
  const Case refusals[] = {
      {{"away", "--identity", reg},
       2,
       "tevuctl identity away: -identity and -actor are required\n"},
      {{"away", "--identity", reg, "--actor", "root", "--away", "yes"},
       2,
       "tevuctl identity away: -away must be true or false\n"},
      {{"away", "--identity", reg, "--actor", "root"}, 1, "away requires a successor"},
      {{"away", "--identity", reg, "--actor", "root", "--successor", "root"},
       1,
       "a person cannot succeed themselves"},
      {{"away", "--identity", reg, "--actor", "a1", "--successor", "root"},
       1,
       "only a named person may be away"},
      {{"away", "--identity", reg, "--actor", "root", "--successor", "a1"},
       1,
       "successor \"a1\" is not a named person in the register"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.err);
    Ran r = RunIdentity(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_EQ(Read("identity.json"), kRegister);

  // In the starting register bob is away with root as successor. Clearing the mark must also empty
  // the successor, and this uses the short word F and a padded id on the way.
  Ran cleared = RunIdentity({"away", "--identity", reg, "--actor", " bob ", "--away=F"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "actor bob is no longer away\n");
  EXPECT_EQ(Loaded()->Actor("bob")->successor, "");
  // No --away here, so the default marks root as away.
  Ran marked = RunIdentity({"away", "--identity", reg, "--actor", "root", "--successor", "bob"});
  ASSERT_EQ(marked.code, 0) << marked.err;
  EXPECT_EQ(marked.out, "actor root is away; successor bob may decide\n");
  EXPECT_TRUE(Loaded()->Actor("root")->away);
}

TEST_F(IdentityShowTest, OfTwoConcurrentSavesTheLaterIsRefused) {
  WriteRegister();
  const std::string reg = Path("identity.json");
  // A writer that read the register before the command changed it.
  auto earlier = identity::LoadRegister(reg, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(earlier);
  // This save changes the file after `earlier` was read, which leaves that copy out of date.
  Ran r = RunIdentity({"away", "--identity", reg, "--actor", "bob", "--away=false"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string after_command = Read("identity.json");
  // Changing the stale copy still succeeds, because the revision is compared only when it is
  // saved.
  ASSERT_TRUE((*earlier)->SetAway("root", true, "bob"));
  auto saved = (*earlier)->Save();
  ASSERT_FALSE(saved);
  // Checks the kind of error and not just that saving failed, so a failure for another reason does
  // not pass.
  EXPECT_TRUE(base::Is(saved.error(), identity::ErrRoleRevision()));
  // The refused save must leave the command's result byte for byte as it was.
  EXPECT_EQ(Read("identity.json"), after_command);

  // And a command that finds the register's lock held is refused with 2.
  auto lock = base::fs::File::Open(
      reg + ".lock",
      base::fs::OpenFlag::kRead | base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
  ASSERT_TRUE(lock) << lock.error().Message();
  // The lock belongs to this separately opened file, so it conflicts with the command's own
  // attempt although both run in one process. The name has to be the register's path plus ".lock",
  // and `lock` must stay in scope until the command has run.
  ASSERT_TRUE(flock::LockExclusive(*lock));
  // The same arguments succeed in AwayMarksAndClears, so the refusal here comes from the lock and
  // not from the request.
  Ran held = RunIdentity({"away", "--identity", reg, "--actor", "root", "--successor", "bob"});
  EXPECT_EQ(held.code, 2);
  EXPECT_THAT(held.err, HasSubstr("identity register is owned by another writer"));
  EXPECT_EQ(Read("identity.json"), after_command);
}

}  // namespace
}  // namespace tevu::tevuctl::identity
