/*
 * Pins the behaviour of operator roles from permissions through parsing, sorting and display to
 * the refusal error. Exact strings are compared, so a change of wording, of vocabulary order or of
 * the sponsor display name fails here.
 */
#include "internal/types/role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::types {
namespace {

// Written out by hand rather than taken from the code under test, so that a reordered or renamed
// vocabulary shows up as a failure.
const char kVocabulary[] = "approver, owner, sponsor, auditor, admin";

TEST(RoleTest, PermissionTable) {
  struct Row {
    Role role;
    bool approve, end, identity, read_only;
  };
  // The last two rows carry text outside the vocabulary. "Admin" differs from the real role only
  // by case and "manager" is merely the display name of sponsor, and neither may gain a
  // permission.
  const Row rows[] = {
      {Role::kApprover, true, true, false, false},   {Role::kOwner, false, true, false, false},
      {Role::kSponsor, false, false, false, false},  {Role::kAuditor, false, false, false, true},
      {Role::kAdmin, true, true, true, false},       {Role("Admin"), false, false, false, false},
      {Role("manager"), false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.role.text());
    EXPECT_EQ(CanApprove(r.role), r.approve);
    EXPECT_EQ(CanEndEntitlement(r.role), r.end);
    EXPECT_EQ(CanChangeIdentityPolicy(r.role), r.identity);
    EXPECT_EQ(ReadOnly(r.role), r.read_only);
  }
  EXPECT_TRUE(Valid(Role::kSponsor));
  EXPECT_FALSE(Valid(Role("Admin")));
  EXPECT_FALSE(Valid(Role(" admin")));
  EXPECT_EQ(String(Role::kSponsor), "sponsor");
}

TEST(RoleTest, ParseLowerCasesAndTrims) {
  EXPECT_EQ(ParseRole(" Admin ").value(), Role::kAdmin);
  EXPECT_EQ(ParseRole("SPONSOR").value(), Role::kSponsor);
  // The display name does not parse back to sponsor, empty text is no role, and trimming leaves
  // the inner space of "ad min" alone.
  for (std::string bad : {"manager", "", "ad min"}) {
    SCOPED_TRACE(bad);
    base::Result<Role> r = ParseRole(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "types: \"" + bad + "\" is not an operator role; the vocabulary is " + kVocabulary);
  }
}

TEST(RoleTest, ParseListDropsRepeatsSortsAndStopsAtTheFirstFailure) {
  std::vector<std::string> in = {"admin", "approver", "admin"};
  base::Result<std::vector<Role>> roles = ParseRoleList(in);
  ASSERT_TRUE(roles.has_value());
  EXPECT_EQ(*roles, (std::vector<Role>{Role::kApprover, Role::kAdmin}));

  // Both "boss" and "chief" are bad, so a message naming "boss" shows that parsing stopped at the
  // first of them.
  std::vector<std::string> bad = {"owner", "boss", "chief"};
  base::Result<std::vector<Role>> refused = ParseRoleList(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().Message(),
      std::string("types: \"boss\" is not an operator role; the vocabulary is ") + kVocabulary);

  base::Result<std::vector<Role>> empty = ParseRoleList({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RoleTest, SortPutsTheVocabularyFirstThenOthersBytewise) {
  // The known roles rank 0, 2 and 4 and come out in that order. The two unknown texts share one
  // rank after them, so "alpha" precedes "zeta" by text although it was given later.
  std::vector<Role> roles = {Role::kAdmin, Role("zeta"), Role::kApprover, Role("alpha"),
                             Role::kSponsor};
  SortRoles(roles);
  EXPECT_EQ(roles, (std::vector<Role>{Role::kApprover, Role::kSponsor, Role::kAdmin, Role("alpha"),
                                      Role("zeta")}));
  EXPECT_EQ(Roles(), (std::vector<Role>{Role::kApprover, Role::kOwner, Role::kSponsor,
                                        Role::kAuditor, Role::kAdmin}));
}

TEST(RoleTest, TextAndDisplay) {
  std::vector<Role> none;
  std::vector<Role> two = {Role::kOwner, Role::kSponsor};
  EXPECT_EQ(RolesText(none), "none");
  EXPECT_EQ(RolesDisplayText(none), "none");
  EXPECT_EQ(RolesText(two), "owner,sponsor");
  EXPECT_EQ(RolesDisplayText(two), "owner,manager");
  EXPECT_EQ(RoleListDisplayText(""), "");
  // The space before the replaced element disappears, while in the next case the space before the
  // untouched "owner" stays.
  EXPECT_EQ(RoleListDisplayText("approver, sponsor"), "approver,manager");
  EXPECT_EQ(RoleListDisplayText("sponsor, owner"), "manager, owner");
  // Neither element equals "sponsor" exactly: one differs by case, the other is longer, so a
  // substring match would fail here.
  EXPECT_EQ(RoleListDisplayText("Sponsor,sponsors"), "Sponsor,sponsors");
}

TEST(RoleRefusalTest, MessageAndPayload) {
  base::Error e =
      RoleRefusal(Role::kAdmin, {Role::kApprover, Role::kSponsor}, "importing the directory");
  EXPECT_EQ(e.Message(),
            "types: importing the directory requires the \"admin\" role; the identity carries "
            "approver,manager");
  // The payload keeps the roles themselves, so code can read them without parsing the message. The
  // assertion on null must come before the reads below.
  const RoleRefusalError* refusal = base::As<RoleRefusalError>(e);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->role, Role::kAdmin);
  EXPECT_EQ(refusal->operation, "importing the directory");
  EXPECT_EQ(refusal->carried.size(), 2u);

  // Covers the two special cases of the text at once: a required sponsor is shown as manager, and
  // an empty carried list reads as none.
  EXPECT_EQ(RoleRefusal(Role::kSponsor, {}, "performing an access review").Message(),
            "types: performing an access review requires the \"manager\" role; the identity "
            "carries none");
}

}  // namespace
}  // namespace tevu::types
