#include "internal/custodyfile/custodyfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/file_system.h"

namespace tevu::custodyfile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  const std::vector<base::fs::DirEntry> entries = *base::fs::ReadDir(dir);
  for (const base::fs::DirEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(WriteFile, WritesTheDocumentExactly) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("custody.json");
  File file;
  file.version = 7;
  file.capabilities = base::List<Capability>(
      {Capability{.capability_id = "crm.read",
                  .version = "1",
                  .kind = "tool",
                  .risk_tier = "R1",
                  .owner = "ann"},
       Capability{.capability_id = "pay.send",
                  .version = "2",
                  .kind = "tool",
                  .risk_tier = "R3",
                  .owner = "bo",
                  .actions = base::List<std::string>({"pay"}),
                  .egress_allowlist = base::List<std::string>({"api.pay.example:443"}),
                  .custody = "inline",
                  .secret_ref_id = "sec_9",
                  .requires_review = true}});
  file.resources = base::List<Resource>(
      {Resource{.resource_id = "r1", .kind = "api", .locator = "https://x", .owner = "ann"}});
  ASSERT_TRUE(WriteFile(path, file, fsutil::RealFileSystem()));
  EXPECT_EQ(*base::fs::ReadFile(path), R"({
  "version": 1,
  "capabilities": [
    {
      "capability_id": "crm.read",
      "version": "1",
      "kind": "tool",
      "risk_tier": "R1",
      "owner": "ann"
    },
    {
      "capability_id": "pay.send",
      "version": "2",
      "kind": "tool",
      "risk_tier": "R3",
      "owner": "bo",
      "actions": [
        "pay"
      ],
      "egress_allowlist": [
        "api.pay.example:443"
      ],
      "custody": "inline",
      "secret_ref_id": "sec_9",
      "requires_review": true
    }
  ],
  "resources": [
    {
      "resource_id": "r1",
      "kind": "api",
      "locator": "https://x",
      "owner": "ann"
    }
  ]
}
)");
  EXPECT_EQ(base::fs::Stat(path)->mode, 0600u);

  // Replacing it: no resources means no key, no capability list means null.
  ASSERT_TRUE(WriteFile(path, File{.version = 0}, fsutil::RealFileSystem()));
  EXPECT_EQ(*base::fs::ReadFile(path), "{\n  \"version\": 1,\n  \"capabilities\": null\n}\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"custody.json"});
}

TEST(WriteFile, BarePathWritesInTheWorkingDirectory) {
  base::testing::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  base::Result<void> wrote = WriteFile("custody.json", File{}, fsutil::RealFileSystem());
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"custody.json"});
}

TEST(WriteFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  base::testing::TempDir dir;
  base::Result<void> no_dir =
      WriteFile(dir.Join("missing/custody.json"), File{}, fsutil::RealFileSystem());
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().Message(), StartsWith("create temporary custody file: open "));
  EXPECT_TRUE(Names(dir.path()).empty());

  // A non-empty directory in the way cannot be replaced.
  const std::string target = dir.Join("taken");
  ASSERT_TRUE(base::fs::Mkdir(target));
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("taken/keep"), "x"));
  base::Result<void> blocked = WriteFile(target, File{}, fsutil::RealFileSystem());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("replace custody file " + target + ": "));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(*base::fs::ReadFile(dir.Join("taken/keep")), "x");
}

}  // namespace
}  // namespace tevu::custodyfile
