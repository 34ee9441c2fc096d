// The pieces every person act shares: the recorded instant and the operator
// register's check of the person.
#include "internal/tevuctl/person_act.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl {
namespace {

TEST(ActInstantTest, ParsesRfc3339IntoUtcAndRefusesADate) {
  const base::FakeClock clock(*base::Parse(base::kRFC3339, "2031-05-06T07:08:09+03:00"));
  base::Result<base::Time> t = ActInstant(" 2030-01-02T03:04:05+02:00 ", clock);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Format(base::kRFC3339), "2030-01-02T01:04:05Z");
  base::Result<base::Time> date = ActInstant("2030-01-02", clock);
  ASSERT_FALSE(date);
  EXPECT_THAT(date.error().Message(), ::testing::StartsWith("--now must be RFC3339: "));
  // A blank text is the clock's instant, in UTC.
  base::Result<base::Time> blank = ActInstant("  ", clock);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->IsZero());
  EXPECT_EQ(blank->Format(base::kRFC3339), "2031-05-06T04:08:09Z");
}

constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "alice", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "active": false}
  ]
}
)";

TEST(OperatorRegisterTest, OnlyAnActivePersonActs) {
  base::testing::TempDir dir;
  std::string path = dir.Join("identity.json");
  ASSERT_TRUE(base::fs::WriteFile(path, kRegister, 0600));
  fsutil::FileSystem& fs = fsutil::RealFileSystem();
  const base::Clock& clock = base::SystemClockInstance();
  base::Result<OperatorRegister> id = LoadOperatorRegister(path, "t1", fs, clock);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(RequireActiveOperator(*id->reg, "t1", "alice"));
  EXPECT_TRUE(id->lookup->IsHuman("t1", "alice"));
  struct Case {
    std::string op;
    std::string err;
  } cases[] = {
      {"a1", "actor \"a1\" is registered as \"agent\"; a review or a decision is a person act"},
      {"bob",
       "operator \"bob\" is inactive in the register for tenant \"t1\"; engage, lift, approve, "
       "review and decide are acts of an active operator only -- reactivate the person before "
       "recording the act in their name"},
      {" zed ", "actor \" zed \" is not in the operator register for tenant \"t1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    base::Result<void> ok = RequireActiveOperator(*id->reg, "t1", c.op);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.err);
  }

  base::Result<OperatorRegister> other = LoadOperatorRegister(path, "t2", fs, clock);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "register " + path + " is for tenant \"t1\", not \"t2\"");
  base::Result<OperatorRegister> blank = LoadOperatorRegister(" ", "t1", fs, clock);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().Message(), ::testing::StartsWith("--identity is required: "));
}

}  // namespace
}  // namespace tevu::tevuctl
