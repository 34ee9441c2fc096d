// The records of the sign-in and directory seams.
#include "internal/identity/ports.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

TEST(AssertedIdentityTest, Validate) {
  EXPECT_TRUE((AssertedIdentity{.subject = std::string(512, 's')}.Validate()));
  EXPECT_TRUE((AssertedIdentity{.subject = "s", .groups = {"a", "b"}}.Validate()));
  struct Case {
    AssertedIdentity id;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {{.subject = "   "},
       ErrCredential(),
       "identity: credential refused: an asserted identity carries no subject"},
      {{.subject = std::string(513, 's')},
       ErrInvalid(),
       "identity: invalid: subject is 513 bytes, the bound is 512"},
      {{.subject = "s", .groups = {"a", " ", ""}},
       ErrInvalid(),
       "identity: invalid: group at index 1 is empty"},
  };
  for (const Case& c : cases) {
    base::Result<void> r = c.id.Validate();
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(base::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(HumanTest, CloneSharesNoList) {
  Human h{.subject = "s", .groups = {"ops"}};
  Human c = h.Clone();
  c.groups.push_back("eng");
  EXPECT_EQ(h.groups, std::vector<std::string>{"ops"});
}

}  // namespace
}  // namespace tevu::identity
