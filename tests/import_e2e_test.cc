// The built tevuctl's import and estate ingest on realistic documents: the
// peak memory of a large OpenAPI document, and a decK file with a route
// without methods, read as a plan, an apply and an apply of the ready slice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/run_binary.h"

namespace tevu::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadOr(const std::string& path) {
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

// Writes an OpenAPI document of one operation whose bulk, `size` bytes from
// `next` ended by `close`, sits inside a member the reader never looks at, and returns the
// document's size. The document is written in pieces so that this process
// never holds it: a child starts as a copy of it, and its peak would count
// what this process held.
size_t WriteOpenAPIWithBulk(const std::string& path, size_t size,
                            const std::function<std::string(size_t)>& next,
                            const std::string& close) {
  auto f = base::fs::File::Open(
      path,
      base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kTruncate,
      0600);
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return 0;
  size_t written = 0;
  auto put = [&](const std::string& s) {
    EXPECT_TRUE(f->WriteAll(s));
    written += s.size();
  };
  put(R"({"openapi": "3.0.3", "info": {"title": "Bulk", "version": "1", "x-bulk": )");
  const size_t bulk_start = written;
  std::string piece;
  for (size_t i = 0; written + piece.size() - bulk_start < size; ++i) {
    piece += next(i);
    if (piece.size() >= (size_t{1} << 20)) {
      put(piece);
      piece.clear();
    }
  }
  put(piece + close);
  put(R"(}, "servers": [{"url": "https://api.example.com/v1"}], )"
      R"("paths": {"/things": {"get": {"operationId": "listThings"}}}})");
  EXPECT_TRUE(f->Close());
  return written;
}

TEST(ImportBinary, LargeDocumentsPeakWithinThreeTimesTheirSize) {
  base::testing::TempDir dir;
  const size_t size = size_t{24} << 20;
  struct Case {
    std::string name;
    std::function<std::string(size_t)> next;  // the bulk's i-th piece
    std::string close;
  } cases[] = {
      // Numbers, short strings, literals and tiny containers: the values
      // that cost most as a tree, byte for byte.
      {"small ignored values",
       [](size_t i) -> std::string {
         static const char* const kValues[] = {"\"a\"", "true", "{\"k\":0}", "[null]"};
         std::string v = i == 0 ? "[" : ",";
         v += i % 5 == 0 ? std::to_string(i % 10) : kValues[i % 5 - 1];
         return v;
       },
       "]"},
      {"one long string",
       [](size_t i) -> std::string { return i == 0 ? "\"" : std::string(4096, 'x'); }, "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("doc.json");
    const size_t doc = WriteOpenAPIWithBulk(path, size, c.next, c.close);
    ASSERT_GT(doc, size);
    // What the program holds before it reads anything (a sanitized build
    // maps metadata of its own); the bound is on what reading adds to it.
    const long baseline_kb = RunBinary(TevuctlPath(), {"version"}).max_rss_kb;
    Outcome o = RunBinary(TevuctlPath(), {"import", "openapi", "--from", path, "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("\"capability_id\": \"listThings\""));
    const long doc_kb = static_cast<long>(doc / 1024);
    EXPECT_LE(o.max_rss_kb - baseline_kb, 3 * doc_kb)
        << "peak " << o.max_rss_kb << " KiB, baseline " << baseline_kb << " KiB, document "
        << doc_kb << " KiB";
  }
}

// Writes an OpenAPI document of `operations` operations, each carrying about
// `bulk` bytes of what a published description holds besides the operation
// (prose, parameters, response schemas), and returns the document's size.
size_t WriteOpenAPIWithOperations(const std::string& path, size_t operations, size_t bulk) {
  std::string d = R"({"openapi": "3.0.3", "info": {"title": "Many", "version": "1"},)"
                  R"( "servers": [{"url": "https://api.example.com/v2"}], "paths": {)";
  const std::string prose(bulk / 2, 'p');
  const std::string schema = [&] {
    std::string out = R"({"type": "object", "properties": {)";
    for (size_t k = 0; out.size() < bulk / 2; ++k) {
      if (k > 0) out += ", ";
      out += "\"field_" + std::to_string(k) +
             R"(": {"type": "string", "description": "one field of the answer"})";
    }
    return out + "}}";
  }();
  for (size_t i = 0; i < operations; ++i) {
    if (i > 0) d += ", ";
    const std::string n = std::to_string(i);
    d += "\"/incidents/" + n + "/{id}\": {\"" + (i % 2 == 0 ? "get" : "post") +
         "\": {\"operationId\": \"incident" + n + "\", \"summary\": \"Incident operation " + n +
         "\", \"description\": \"" + prose +
         R"(", "parameters": [{"name": "id", "in": "path", "required": true,)"
         R"( "schema": {"type": "string"}}], "responses": {"200": {"description": "ok",)"
         R"( "content": {"application/json": {"schema": )" +
         schema + "}}}}}}";
  }
  d += "}}";
  EXPECT_TRUE(base::fs::WriteFile(path, d, 0600));
  return d.size();
}

TEST(ImportBinary, DocumentsWithManyOperationsPeakWithinThreeTimesTheirSize) {
  // Published descriptions hold a few kilobytes per operation (one of 2.8 MB
  // has 465); each operation's candidate and its part of the report must
  // cost less than the operation's own bytes.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's red zones and its quarantine of freed blocks make many
  // small allocations cost several times their size, so the bound is read
  // only in an unsanitized build (the catalogue import benchmark reports the
  // same figure in process).
  constexpr bool kBounded = false;
#else
  constexpr bool kBounded = true;
#endif
  base::testing::TempDir dir;
  struct Case {
    size_t operations, bulk;
  } cases[] = {{500, 6000}, {250, 4500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.operations) + " operations");
    const std::string path = dir.Join("many.json");
    const size_t doc = WriteOpenAPIWithOperations(path, c.operations, c.bulk);
    // The baseline is the same import of one operation: the code and tables
    // the import itself brings in cost the same for a document of any size,
    // and the bound is on what the document's operations add to them.
    const std::string one = dir.Join("one.json");
    (void)WriteOpenAPIWithOperations(one, 1, c.bulk);
    for (bool json : {true, false}) {
      SCOPED_TRACE(json ? "--json" : "text");
      auto args = [json](const std::string& from) {
        std::vector<std::string> a = {"import", "openapi", "--from", from};
        if (json) a.push_back("--json");
        return a;
      };
      const Outcome base = RunBinary(TevuctlPath(), args(one));
      ASSERT_EQ(base.exit_code, 0) << base.err;
      const long baseline_kb = base.max_rss_kb;
      Outcome o = RunBinary(TevuctlPath(), args(path));
      ASSERT_EQ(o.exit_code, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr("incident" + std::to_string(c.operations - 1)));
      const long doc_kb = static_cast<long>(doc / 1024);
      if (!kBounded) continue;
      EXPECT_LE(o.max_rss_kb - baseline_kb, 3 * doc_kb)
          << "peak " << o.max_rss_kb << " KiB, baseline " << baseline_kb << " KiB, document "
          << doc_kb << " KiB";
    }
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
  base::testing::TempDir dir;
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
  EXPECT_THAT(apply.err, HasSubstr("nothing was written to " + reg));
  EXPECT_FALSE(base::fs::Stat(reg));
}

TEST(ImportBinary, KongFileWithAnUndeclaredServiceIsRefusedWhole) {
  base::testing::TempDir dir;
  const std::string deck = dir.Join("kong.json");
  ASSERT_TRUE(base::fs::WriteFile(deck, R"({"services": [{"name": "orders",
      "url": "https://orders.example", "routes": [{"name": "a", "methods": ["GET"]}]}],
      "routes": [{"name": "b", "service": {"name": "invoices"}, "methods": ["GET"]}]})",
                                  0600));
  Outcome o = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(
      o.err,
      "tevuctl import: " + deck +
          ": catalogimport: top-level route 0 (\"b\") names service \"invoices\", "
          "which the configuration does not declare; the whole configuration is refused rather "
          "than read in part\n");
}

TEST(ImportBinary, ARegistryInAMissingDirectoryIsReportedWithOnePrefix) {
  base::testing::TempDir dir;
  const std::string deck = dir.Join("kong.json");
  ASSERT_TRUE(base::fs::WriteFile(deck, R"({"services": [{"name": "orders",
      "url": "https://orders.example", "tags": ["tevu-data-class:internal"],
      "routes": [{"name": "a", "methods": ["GET"]}]}]})",
                                  0600));
  const std::string missing = dir.Join("missing");
  Outcome o = RunBinary(TevuctlPath(), {"import", "kong", "--from", deck, "--owner", "alice",
                                        "--registry", missing + "/reg.json", "--apply"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_THAT(o.err, HasSubstr("tevuctl import: open store lock " + missing + "/store.lock: "));
  EXPECT_THAT(o.err, Not(HasSubstr("tevuctl import: tevuctl:")));
}

TEST(EstateIngestBinary, ApplyReadyRegistersAllButTheRouteWithoutMethods) {
  base::testing::TempDir tmp;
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
