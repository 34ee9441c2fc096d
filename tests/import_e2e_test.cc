// The built tevuctl's import and estate ingest on realistic documents: the
// peak memory of a large OpenAPI document, and a decK file with a route
// without methods, read as a plan, an apply and an apply of the ready slice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

// An OpenAPI document of one operation whose bulk, about `size` bytes, sits
// in `bulk`'s place inside a member the reader never looks at.
std::string OpenAPIWithBulk(const std::string& bulk) {
  return R"({"openapi": "3.0.3", "info": {"title": "Bulk", "version": "1", "x-bulk": )" + bulk +
         R"(}, "servers": [{"url": "https://api.example.com/v1"}], )"
         R"("paths": {"/things": {"get": {"operationId": "listThings"}}}})";
}

std::string SmallValues(size_t size) {
  std::string s = "[";
  s.reserve(size + 64);
  for (size_t i = 0; s.size() < size; ++i) {
    if (i > 0) s += ',';
    // Numbers, short strings, literals and tiny containers: the values that
    // cost most as a tree, byte for byte.
    switch (i % 5) {
      case 0:
        s += std::to_string(i % 10);
        break;
      case 1:
        s += "\"a\"";
        break;
      case 2:
        s += "true";
        break;
      case 3:
        s += "{\"k\":0}";
        break;
      default:
        s += "[null]";
    }
  }
  s += ']';
  return s;
}

TEST(ImportBinary, LargeDocumentsPeakWithinThreeTimesTheirSize) {
  base::fs::testing::TempDir dir;
  const size_t size = size_t{24} << 20;
  // What the program holds before it reads anything (a sanitized build maps
  // metadata of its own); the bound is on what reading the document adds.
  const long baseline_kb = RunBinary(TevuctlPath(), {"version"}).max_rss_kb;
  struct Case {
    std::string name, doc;
  } cases[] = {
      {"small ignored values", OpenAPIWithBulk(SmallValues(size))},
      {"one long string", OpenAPIWithBulk("\"" + std::string(size, 'x') + "\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("doc.json");
    ASSERT_TRUE(base::fs::WriteFile(path, c.doc, 0600));
    Outcome o = RunBinary(TevuctlPath(), {"import", "openapi", "--from", path, "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("\"capability_id\": \"listThings\""));
    const long doc_kb = static_cast<long>(c.doc.size() / 1024);
    EXPECT_LE(o.max_rss_kb - baseline_kb, 3 * doc_kb)
        << "peak " << o.max_rss_kb << " KiB, baseline " << baseline_kb << " KiB, document "
        << doc_kb << " KiB";
  }
}

// A decK file as decK writes it: one route with methods, one without (Kong
// matches every method there), and a top-level route naming its service.
constexpr std::string_view kDeck = R"({
  "_format_version": "3.0",
  "services": [
    {"name": "orders", "url": "https://orders.internal.example/v1",
     "tags": ["tevu-data-class:internal"],
     "routes": [
       {"name": "orders-list", "paths": ["/orders"], "methods": ["GET"], "strip_path": true},
       {"name": "orders-any", "paths": ["/orders/admin"], "protocols": ["https"]}
     ]},
    {"name": "stock", "url": "https://stock.internal.example/api",
     "tags": ["tevu-data-class:internal"]}
  ],
  "routes": [
    {"name": "stock-read", "service": {"name": "stock"}, "paths": ["/stock"], "methods": ["GET"]}
  ]
})";

constexpr std::string_view kMethodBlocker =
    "orders-any method: the Kong route declares no \"methods\", so the candidate has no HTTP "
    "method to register, and a tool at R4 must register the operation it runs";

TEST(ImportBinary, KongRouteWithoutMethodsIsBlockedInThePlanAndRefusedOnApply) {
  base::fs::testing::TempDir dir;
  const std::string deck = dir.Join("kong.json");
  ASSERT_TRUE(base::fs::WriteFile(deck, std::string(kDeck), 0600));
  const std::string reg = dir.Join("reg.json");

  Outcome plan = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck, "--owner", "alice"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  // Every route is a candidate; only the one without methods is refused.
  for (const char* id : {"orders-list", "orders-any", "stock-read"}) {
    EXPECT_THAT(plan.out, HasSubstr(id));
  }
  EXPECT_THAT(plan.out, HasSubstr(std::string("refused:     ") + std::string(kMethodBlocker)));
  EXPECT_THAT(plan.out, Not(HasSubstr("refused:     orders-list")));
  EXPECT_THAT(plan.out, Not(HasSubstr("refused:     stock-read")));

  Outcome apply = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck, "--owner", "alice",
                                            "--registry", reg, "--apply"});
  EXPECT_EQ(apply.exit_code, 1);
  EXPECT_THAT(apply.out, HasSubstr("refused:     orders-any: the Kong route declares no"));
  EXPECT_THAT(apply.err, HasSubstr("tevuctl import: refused 1 candidate(s); nothing was written"));
  EXPECT_FALSE(base::fs::Stat(reg));
}

TEST(ImportBinary, KongFileWithAnUndeclaredServiceIsRefusedWhole) {
  base::fs::testing::TempDir dir;
  const std::string deck = dir.Join("kong.json");
  ASSERT_TRUE(base::fs::WriteFile(deck, R"({"services": [{"name": "orders",
      "url": "https://orders.example", "routes": [{"name": "a", "methods": ["GET"]}]}],
      "routes": [{"name": "b", "service": {"name": "invoices"}, "methods": ["GET"]}]})",
                                  0600));
  Outcome o = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tevuctl import: catalogimport: top-level route 0 (\"b\") names service \"invoices\", "
            "which the configuration does not declare; the whole configuration is refused rather "
            "than read in part\n");
}

TEST(ImportBinary, ARegistryInAMissingDirectoryIsReportedWithOnePrefix) {
  base::fs::testing::TempDir dir;
  const std::string deck = dir.Join("kong.json");
  ASSERT_TRUE(base::fs::WriteFile(deck, std::string(kDeck), 0600));
  Outcome o = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck, "--owner", "alice",
                                        "--registry", dir.Join("missing/reg.json"), "--apply"});
  EXPECT_NE(o.exit_code, 0);
  EXPECT_THAT(o.err, HasSubstr("tevuctl import: "));
  EXPECT_THAT(o.err, Not(HasSubstr("tevuctl import: tevuctl:")));
}

TEST(EstateIngestBinary, ApplyReadyRegistersAllButTheRouteWithoutMethods) {
  base::fs::testing::TempDir tmp;
  const std::string dir = tmp.Join("estate");
  const std::string reg = tmp.Join("reg.json");
  Outcome init = RunBinary(TevuctlPath(), {"estate", "init", "--dir", dir, "--tenant", "t1",
                                           "--owner", "alice", "--registry", reg});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_TRUE(base::fs::WriteFile(dir + "/kong/deck.json", std::string(kDeck), 0600));

  Outcome o = RunBinary(TevuctlPath(),
                        {"estate", "ingest", "--dir", dir, "--registry", reg, "--apply-ready"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("ready 2  blocked 1"));
  EXPECT_THAT(o.out, HasSubstr("blocked:    orders-any\n"));
  EXPECT_THAT(o.out, HasSubstr("method: the Kong route declares no \"methods\""));
  const std::string written = ReadOr(reg);
  EXPECT_THAT(written, HasSubstr("\"orders-list\""));
  EXPECT_THAT(written, HasSubstr("\"stock-read\""));
  EXPECT_THAT(written, Not(HasSubstr("\"orders-any\"")));
}

}  // namespace
}  // namespace tevu::testing
