// The built tevuctl's inventory command: its usage exits and a report read
// from a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;

// The expected texts are matched as substrings, so a case may give just the part that matters. The
// last case names a file that does not exist, yet the error is about --registry: the flags are
// checked before the export is read.
TEST(InventoryBinary, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inventory"}, "tevuctl inventory: expected one of aws, azure, gcp, okta, entra\n"},
      {{"inventory", "openapi"}, "is read by \"tevuctl import\", not by this command\n"},
      {{"inventory", "aws", "export.json"}, "takes no positional arguments"},
      {{"inventory", "aws", "--from", "/nonexistent/x.json", "--apply"},
       "--apply writes through the registry, so --registry is required\n"},
  };
  for (const Case& c : cases) {
    // The argument counts are 1, 2, 3 and 5, so the number alone tells which case failed.
    SCOPED_TRACE(c.args.size());
    Outcome o = RunBinary(TevuctlPath(), c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_EQ(o.out, "");
  }
}

TEST(InventoryBinary, ReportsAnExportFromAFile) {
  base::testing::TempDir dir;
  std::string from = dir.Join("apps.json");
  ASSERT_TRUE(base::fs::WriteFile(from, R"({"applications": [{"id": "0oa1", "label": "Expenses",
        "settings": {"signOn": {"sso_acs_url": "https://expenses.example.com/acs"}}}]})",
                                  0600));
  Outcome o = RunBinary(TevuctlPath(), {"inventory", "okta", "--from", from, "--json"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // The capability id is built from the label, not from the export's own id: "Expenses" becomes
  // okta_application_expenses. The endpoint is the address under sso_acs_url.
  EXPECT_THAT(o.out, HasSubstr("\"capability_id\": \"okta_application_expenses\""));
  EXPECT_THAT(o.out, HasSubstr("\"endpoint\": \"https://expenses.example.com/acs\""));
  EXPECT_THAT(o.out, HasSubstr("\"recipe\": \"deploy/recipes/forward-proxy.md\""));
}

}  // namespace
}  // namespace tevu::testing
