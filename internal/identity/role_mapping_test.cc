// The group-to-role mapping, the register-wide change of one group's roles
// and marking people away.
#include "internal/identity/role_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time/clock.h"
#include "internal/identity/register.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;
using testing::T;
using Roles = std::vector<types::Role>;

// Covers what is stored for accepted input, then the exact message of each refusal, and last that
// the refusals left nothing behind.
TEST(RoleMappingTest, SetGroupRolesTrimsDedupesAndRefusesBadInput) {
  RoleMapping m;
  // The name loses its blanks but keeps its capital. The second "admin" is dropped, and sorting
  // then puts approver ahead of admin.
  ASSERT_TRUE(m.SetGroupRoles(" Ops ", Roles{"admin", "approver", "admin"}));
  EXPECT_EQ(m.Snapshot(), (RoleMap{{"Ops", Roles{"approver", "admin"}}}));
  // Exactly at the length bound; the table below holds the 513-byte neighbour that is refused.
  ASSERT_TRUE(m.SetGroupRoles(std::string(512, 'g'), Roles{"owner"}));
  // The first letter is encoded as bytes above 0x7f, which must not be taken for control
  // characters.
  ASSERT_TRUE(m.SetGroupRoles("équipe", Roles{"owner"}));

  struct Case {
    std::string group;
    Roles roles;
    std::string want;
  };
  // Each row breaks a single rule, so its message can come from one check only. Tab stands for the
  // range below 0x20, while 0x7f is tested apart because the code compares it separately. "Admin"
  // is refused here because this path matches roles exactly.
  const Case cases[] = {
      {"  ", {"admin"}, "identity: invalid: a role mapping names an empty group"},
      {std::string(513, 'g'),
       {"admin"},
       "identity: invalid: group name is 513 bytes, the bound is 512"},
      {"a\tb", {"admin"}, "identity: invalid: group name \"a\\tb\" contains a control character"},
      {"a\x7f", {"admin"}, "identity: invalid: group name \"a\\x7f\" contains a control character"},
      {"ops",
       {},
       "identity: invalid: group \"ops\" maps to no role; a mapped group that grants nothing reads "
       "as configured and is not"},
      {"ops",
       {"Admin"},
       "identity: invalid: group \"ops\" maps to \"Admin\", which is not an operator role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<void> r = m.SetGroupRoles(c.group, c.roles);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The three groups are "Ops", the 512-byte name and "équipe". A larger count would mean that a
  // refused row had been stored.
  EXPECT_EQ(m.Snapshot().size(), 3u);
}

TEST(RoleMappingTest, RolesForUnitesMappedGroupsAndRefusesUnmappedOnes) {
  // The key " Ops " goes through SetGroupRoles and is stored as "Ops", which the lookups below
  // depend on.
  auto m = NewRoleMappingFromRoles(
      {{"a", Roles{"admin"}}, {"b", Roles{"admin", "approver"}}, {" Ops ", Roles{"auditor"}}});
  ASSERT_TRUE(m);
  // The blank name is skipped. "a" gives admin and "b" gives admin and approver, so the union
  // holds two roles, with approver first after sorting.
  base::Result<Roles> roles = (*m)->RolesFor(std::vector<std::string>{"a", "  ", "b"});
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (Roles{"approver", "admin"}));
  // No groups at all is a success with no roles, unlike an unknown group, which is an error.
  EXPECT_TRUE((*m)->RolesFor(std::vector<std::string>{}).value().empty());
  EXPECT_EQ((*m)->RolesFor(std::vector<std::string>{" Ops "}).value(), Roles{"auditor"});

  // Trimming turns " ops " into "ops", which still differs from the stored "Ops" by case. "a" is
  // mapped, yet its admin role is not returned.
  base::Result<Roles> unmapped = (*m)->RolesFor(std::vector<std::string>{"a", " ops "});
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(base::Is(unmapped.error(), ErrUnmappedGroup()));
  EXPECT_EQ(unmapped.error().Message(),
            "identity: group has no role mapping: \"ops\" is not in the role mapping; map it to a "
            "role or remove it from the directory");
}

// The file form accepts blanks and any letter case in role names, where SetGroupRoles called
// directly refuses "Admin".
TEST(RoleMappingTest, FileFormParsesRoleNamesLeniently) {
  auto m = NewRoleMapping({{"ops", {" Admin", "APPROVER"}}});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Snapshot().at("ops"), (Roles{"approver", "admin"}));

  auto bad = NewRoleMapping({{"ops", {"root"}}});
  ASSERT_FALSE(bad);
  // A role name that cannot be parsed fails before SetGroupRoles runs, so the error does not carry
  // ErrInvalid as the mapping's own refusals do.
  EXPECT_FALSE(base::Is(bad.error(), ErrInvalid()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // parser's own wording after "types: " is left open.
  EXPECT_EQ(bad.error().Message().rfind("identity: role mapping for group \"ops\": types: ", 0), 0u)
      << bad.error().Message();
  EXPECT_TRUE(base::Is(NewRoleMapping({{"ops", {}}}).error(), ErrInvalid()));
}

// A register of the given rows and mapping, stamped by `clock`.
std::unique_ptr<Register> Reg(const RoleMap& mapping, const std::vector<RegisterActor>& rows,
                              const base::Clock& clock) {
  auto m = NewRoleMappingFromRoles(mapping);
  EXPECT_TRUE(m);
  auto reg = NewRegister("tenant-1", m->get(), clock, fsutil::RealFileSystem());
  EXPECT_TRUE(reg);
  // A row may hold roles that its groups do not grant, as "gone" does in the next test. That makes
  // a recomputed list distinguishable from the one put in here.
  for (const RegisterActor& row : rows) EXPECT_TRUE((*reg)->Upsert(row)) << row.actor_id;
  return *std::move(reg);
}

// Changing one group affects each person in it, active or not. People outside the group and agents
// keep what they had.
TEST(RegisterMappingTest, ChangeRecomputesEveryPersonAndReportsWhoseRolesChanged) {
  base::FakeClock clock(T("2026-01-01T00:00:00Z"));
  auto reg = Reg({{"ops", Roles{"admin"}}, {"support", Roles{"approver"}}},
                 {Person("root", {"ops"}, {"admin"}), Person("zed", {"support"}, {"approver"}),
                  Person("gone", {"support"}, {"owner"}, /*active=*/false),
                  Person("keeps", {"support"}, {"approver"}), Agent("bot", "root")},
                 clock);
  // Moving the clock after the rows are in place lets updated_at show which rows the change
  // touched: zed gets the February time and root keeps January.
  clock.Set(T("2026-02-01T00:00:00Z"));
  base::Result<std::vector<std::string>> changed =
      reg->SetGroupRoles("support", Roles{"auditor", "approver"});
  ASSERT_TRUE(changed) << changed.error().Message();
  // The ids come back in text order, not in the order of insertion, which was zed, gone, keeps.
  // "root" is missing because its roles come from "ops" and stay the same.
  EXPECT_EQ(*changed, (std::vector<std::string>{"gone", "keeps", "zed"}));
  // The earlier owner role is gone: roles are replaced by what the groups grant, not added to.
  EXPECT_EQ(reg->Actor("gone")->roles, (Roles{"approver", "auditor"}));
  EXPECT_EQ(reg->Actor("zed")->updated_at, T("2026-02-01T00:00:00Z"));
  EXPECT_EQ(reg->Actor("root")->updated_at, T("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(reg->Actor("bot")->roles.empty());
  EXPECT_EQ(reg->RoleMappingSnapshot().at("support"),
            (std::vector<std::string>{"approver", "auditor"}));

  // The snapshot sorts names as text; the register keeps vocabulary order.
  ASSERT_TRUE(reg->SetGroupRoles("ops", Roles{"admin", "approver"}));
  EXPECT_EQ(reg->RoleMappingSnapshot().at("ops"), (std::vector<std::string>{"admin", "approver"}));
  EXPECT_EQ(reg->Mapping()->Snapshot().at("ops"), (Roles{"approver", "admin"}));
}

// "root" is the only administrator and holds that role through "ops", so mapping "ops" to approver
// alone would leave none. "zed" starts with owner although "support" grants approver, so a
// recompute that was partly kept would show up when the rows are compared.
TEST(RegisterMappingTest, LastActiveAdministratorIsKeptAndNothingChanges) {
  base::FakeClock clock(T("2026-01-01T00:00:00Z"));
  auto reg =
      Reg({{"ops", Roles{"admin"}}, {"support", Roles{"approver"}}},
          {Person("root", {"ops"}, {"admin"}), Person("zed", {"support"}, {"owner"})}, clock);
  const std::vector<RegisterActor> before = reg->Actors();
  base::Result<std::vector<std::string>> r = reg->SetGroupRoles("ops", Roles{"approver"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLastAdministrator()));
  EXPECT_EQ(r.error().Message(), "identity: cannot remove the final active administrator");
  EXPECT_EQ(reg->Actors(), before);
  // The mapping must stay as it was too; otherwise it would disagree with the unchanged rows.
  EXPECT_EQ(reg->Mapping()->Snapshot().at("ops"), Roles{"admin"});

  // An inactive administrator does not count: the same change is accepted.
  auto idle =
      Reg({{"ops", Roles{"admin"}}}, {Person("root", {"ops"}, {"admin"}, /*active=*/false)}, clock);
  ASSERT_TRUE(idle->SetGroupRoles("ops", Roles{"approver"}));
  EXPECT_EQ(idle->Actor("root")->roles, Roles{"approver"});
}

// "new" is also in "sales", which has no mapping. The change concerns "ops" only, but recomputing
// that person's roles still meets the unmapped group. The new list keeps admin, so the refusal
// cannot come from the last administrator rule.
TEST(RegisterMappingTest, PersonWithAnUnmappedGroupBlocksEveryChange) {
  base::FakeClock clock;
  auto reg = Reg({{"ops", Roles{"admin"}}},
                 {Person("root", {"ops"}, {"admin"}), Person("new", {"ops", "sales"})}, clock);
  const std::vector<RegisterActor> before = reg->Actors();
  base::Result<std::vector<std::string>> r = reg->SetGroupRoles("ops", Roles{"admin", "owner"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnmappedGroup()));
  EXPECT_EQ(reg->Actors(), before);
  EXPECT_FALSE(reg->SetGroupRoles("", Roles{"admin"}));
}

TEST(RegisterAwayTest, AwayNeedsARegisteredPersonAsSuccessor) {
  base::FakeClock clock(T("2026-05-05T05:05:05Z"));
  auto reg =
      Reg({}, {Person("p1"), Person("p2", {}, {}, /*active=*/false), Agent("a1", "p1")}, clock);
  struct Case {
    std::string id;
    std::string successor;
    std::string want;
  };
  // The first two rows name a usable successor, so the refusal must come from the id; the others
  // use the valid person "p1", so it must come from the successor. " p1 " shows that ids are
  // trimmed before they are compared.
  const Case cases[] = {
      {"nobody", "p2", "identity: invalid: no actor \"nobody\" in the register"},
      {"a1", "p2",
       "identity: invalid: actor \"a1\" is registered as \"agent\"; only a named person may be "
       "away"},
      {"p1", " ",
       "identity: invalid: away requires a successor; otherwise the sealed set would be empty and "
       "the ask would sit pending with nobody who can decide"},
      {"p1", " p1 ", "identity: invalid: a person cannot succeed themselves"},
      {"p1", "a1", "identity: invalid: successor \"a1\" is not a named person in the register"},
      {"p1", "p9", "identity: invalid: successor \"p9\" is not a named person in the register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Result<void> r = reg->SetAway(c.id, true, c.successor);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  ASSERT_TRUE(reg->SetAway(" p1 ", true, " p2 "));  // an inactive successor may stand in
  EXPECT_TRUE(reg->Actor("p1")->away);
  // The successor is stored without the blanks it was passed with.
  EXPECT_EQ(reg->Actor("p1")->successor, "p2");
  EXPECT_EQ(reg->Actor("p1")->updated_at, T("2026-05-05T05:05:05Z"));
  // Coming back clears the successor even though the call names one.
  ASSERT_TRUE(reg->SetAway("p1", false, "p2"));
  EXPECT_FALSE(reg->Actor("p1")->away);
  EXPECT_EQ(reg->Actor("p1")->successor, "");
}

}  // namespace
}  // namespace tevu::identity
