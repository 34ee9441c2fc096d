/*
 * Pins the bytes, file mode and directory contents that custody file writes leave behind, and the
 * names the cleanup may remove. The tests work on real temporary directories; the local Write
 * helper runs the output check and then WriteFile, and Names lists the folder so that a stray
 * temporary file shows up as an extra entry. One test swaps in a fault-injecting file system to
 * make the rename fail.
 */
#include "internal/custodyfile/custodyfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::custodyfile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// WriteFile through the output check every command makes first.
base::Result<void> Write(std::string_view path, File file,
                         fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
  // The check and the write share one file system, so a fault set on it can reach either step.
  base::Result<fsutil::OutputFile> out =
      fsutil::CheckOutputFile(path, fsutil::DocumentKind::kDaemonCustody, fs);
  if (!out) return out.error();
  return WriteFile(*out, std::move(file), fs);
}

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
  // Neither this 7 nor the 0 used further down is the version written, so the 1 in both outputs
  // shows that it is forced.
  file.version = 7;
  // The first capability sets just the keys that are always written and the second adds some
  // optional ones, so the output shows both the omissions and the key order.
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
  ASSERT_TRUE(Write(path, file));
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
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(base::fs::Stat(path)->mode, 0600u);

  // Replacing it: no resources means no key, no capability list means null.
  ASSERT_TRUE(Write(path, File{.version = 0}));
  EXPECT_EQ(*base::fs::ReadFile(path), "{\n  \"version\": 1,\n  \"capabilities\": null\n}\n");
  // Checked after two writes, so neither the first write nor the replacement left a temporary
  // file.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"custody.json"});
}

TEST(WriteFile, BarePathWritesInTheWorkingDirectory) {
  base::testing::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. It is restored before the result is
  // asserted, since a failed ASSERT returns at once and would leave later tests in this folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  base::Result<void> wrote = Write("custody.json", File{});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"custody.json"});
}

TEST(WriteFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  base::testing::TempDir dir;
  base::Result<void> no_dir = Write(dir.Join("missing/custody.json"), File{});
  ASSERT_FALSE(no_dir);
  // WriteFile adds this prefix, so the missing folder got past the output check and was noticed on
  // creating the temporary file.
  EXPECT_THAT(no_dir.error().Message(), StartsWith("create temporary custody file: open "));
  EXPECT_TRUE(Names(dir.path()).empty());

  // A rename that fails (the folder taken away under the check's file
  // system) leaves no temporary file.
  const std::string target = dir.Join("custody.json");
  ASSERT_TRUE(base::fs::WriteFile(target, "{\"version\":1,\"capabilities\":null}\n"));
  fsutil::testing::FaultFileSystem faults;
  // Only the rename is set to fail, so the temporary file has been made by then and has to be
  // removed again.
  faults.Fail(fsutil::testing::Op::kRename, "", EACCES);
  base::Result<void> blocked = Write(target, File{}, faults);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("replace custody file " + target + ": "));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"custody.json"});
}

// Only the temporary names a writer of that very file draws are taken as
// its leftovers: another file's, a near miss and a user's file stay.
TEST(RemoveLeftovers, RemovesOnlyTheNamesItsWriterDraws) {
  base::testing::TempDir dir;
  // Only the first name fits custody.json. The second carries another file's name, the third has 4
  // digits instead of 16, and the fourth lacks the file name between the dots.
  for (const char* name :
       {".custody.json.tevu-custody-0123456789abcdef.tmp",
        ".other.json.tevu-custody-0123456789abcdef.tmp", ".custody.json.tevu-custody-0123.tmp",
        ".tevu-custody-0123456789abcdef.tmp", "notes.txt"}) {
    ASSERT_TRUE(base::fs::WriteFile(dir.Join(name), "x"));
  }
  // custody.json itself does not exist here; the cleanup needs only its folder and its name.
  ASSERT_TRUE(RemoveLeftovers(dir.Join("custody.json"), fsutil::RealFileSystem()));
  // The order matters in this comparison: the dot names come first, then "notes.txt".
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{".custody.json.tevu-custody-0123.tmp",
                                      ".other.json.tevu-custody-0123456789abcdef.tmp",
                                      ".tevu-custody-0123456789abcdef.tmp", "notes.txt"}));
}

}  // namespace
}  // namespace tevu::custodyfile
