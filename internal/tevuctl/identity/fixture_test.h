// What the identity command tests share: a small register on disk, a way to
// run one identity command with its own standard input and environment, and
// readers of the journal and the register the commands wrote.
#ifndef TEVU_INTERNAL_TEVUCTL_IDENTITY_FIXTURE_TEST_H_
#define TEVU_INTERNAL_TEVUCTL_IDENTITY_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/register.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/identity/identity.h"
#include "internal/tevuctl/outside.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::identity {

// root administers; bob approves, reports to root and is away with root as
// successor; a1 is an agent on root's team tm1.
inline constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "updated_at": "2026-01-01T00:00:00Z",
  "role_mapping": {"admins": ["admin"], "ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "root", "active": true,
     "scopes": [{"capability": "crm", "max_tier": 2}], "updated_at": "2026-01-01T00:00:00Z"},
    {"actor_id": "bob", "kind": "human", "subject": "bob", "email": "bob@old", "name": "Bob B",
     "groups": ["ops"], "roles": ["approver"], "active": true, "reports_to": "root",
     "away": true, "successor": "root", "updated_at": "2026-01-01T00:00:00Z"},
    {"actor_id": "root", "kind": "human", "subject": "root", "email": "root@x", "name": "Ro Ot",
     "groups": ["admins"], "roles": ["admin"], "active": true,
     "updated_at": "2026-01-01T00:00:00Z"}
  ],
  "teams": [{"team_id": "tm1", "name": "Crew", "manager_id": "root", "member_ids": ["a1"]}]
}
)";

using testing::Ran;

// Runs one identity command on `fs` and `clock`, reaching `outside` (null:
// the real services).
inline Ran RunIdentity(const std::vector<std::string>& args, const std::string& stdin_text = "",
                       std::map<std::string, std::string, std::less<>> env = {},
                       fsutil::FileSystem& fs = fsutil::RealFileSystem(),
                       const base::Clock& clock = base::SystemClockInstance(),
                       const Outside* outside = nullptr) {
  return testing::RunCommand(&CmdIdentity, args, stdin_text, Env(std::move(env)), fs, clock,
                             outside);
}

class IdentityCommandTest : public ::testing::Test {
 protected:
  // One identity command on the fixture's file system, clock and outside
  // services.
  Ran RunIdentity(const std::vector<std::string>& args, const std::string& stdin_text = "",
                  std::map<std::string, std::string, std::less<>> env = {}) {
    return tevuctl::identity::RunIdentity(args, stdin_text, std::move(env), *run_fs_, *run_clock_,
                                          &outside_);
  }

  std::string Path(std::string_view name) const { return dir_.Join(name); }
  void Write(std::string_view name, std::string_view data, uint32_t mode = 0600) {
    ASSERT_TRUE(base::fs::WriteFile(Path(name), data, mode));
    ASSERT_TRUE(base::fs::Chmod(Path(name), mode));
  }
  std::string Read(std::string_view name) const {
    auto data = base::fs::ReadFile(Path(name));
    return data ? *data : std::string("<missing>");
  }
  bool Exists(std::string_view name) const { return base::fs::Lstat(Path(name)).has_value(); }
  void WriteRegister() { Write("identity.json", kRegister); }

  // Every sealed record of tenant t1 in the journal directory "journal".
  std::vector<journal::AuditRecord> Records() const {
    auto st = journal::NewFileStoreReadOnly(Path("journal"), fsutil::RealFileSystem());
    if (!st) return {};
    auto recs = (*st)->Records("t1", 0);
    (void)(*st)->Close();
    return recs ? *recs : std::vector<journal::AuditRecord>{};
  }
  std::unique_ptr<identity::Register> Loaded() const {
    auto reg = identity::LoadRegister(Path("identity.json"), base::SystemClockInstance(),
                                      fsutil::RealFileSystem());
    EXPECT_TRUE(reg) << reg.error().Message();
    return reg ? *std::move(reg) : nullptr;
  }

  base::testing::TempDir dir_;
  // What the commands run on: the real file system and clock unless a test
  // hands in its own, and its outside services.
  fsutil::FileSystem* run_fs_ = &fsutil::RealFileSystem();
  const base::Clock* run_clock_ = &base::SystemClockInstance();
  Outside outside_;
};

}  // namespace tevu::tevuctl::identity

#endif  // TEVU_INTERNAL_TEVUCTL_IDENTITY_FIXTURE_TEST_H_
