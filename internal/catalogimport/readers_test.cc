// The OpenAPI, Kong and MCP readers over fixtures (candidates compared with
// golden JSON) and the edge cases of each, refusals included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/catalogimport/candidate.h"

namespace tevu::catalogimport {
namespace {

// The directory comes from TEVU_TESTDATA; without that variable "kong.json" becomes
// "testdata/kong.json", relative to the working directory, so the test then has to run from the
// directory that holds testdata.
std::string TestdataPath(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/" + std::string(name);
}

// Reads the whole file as bytes. A file that cannot be opened is not reported here: it comes back
// as an empty string, which is why callers that need the content check for empty first. Binary
// mode keeps line endings as stored, since golden files are compared byte for byte.
std::string ReadTestdata(std::string_view name) {
  std::ifstream in(TestdataPath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Renders candidates the way golden files store them: two-space indent and a final newline. If
// encoding fails, the error text takes the place of the JSON, so the comparison that follows fails
// and shows the reason.
std::string Indented(const std::vector<Candidate>& cands) {
  base::json::WriteOptions o;
  o.indent = "  ";
  base::Result<std::string> s = base::json::Encode(cands, o);
  return s ? *s + "\n" : s.error().Message();
}

// With TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(const std::vector<Candidate>& cands, std::string_view name) {
  std::string got = Indented(cands);
  // Update mode returns before any comparison, so such a run checks nothing against the golden
  // files. Where two fixtures share one golden name the later write replaces the earlier one, and
  // only a run without the variable shows whether both still agree.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestdataPath(name), std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::string golden = ReadTestdata(name);
  // Tells an absent golden file apart from a real mismatch. ASSERT leaves only this helper, not
  // the test that called it, so the remaining cases still run.
  ASSERT_FALSE(golden.empty()) << "no golden file " << TestdataPath(name);
  EXPECT_EQ(got, golden) << name;
}

// Parses input that is meant to be accepted. EXPECT is used because the ASSERT macros need a
// function returning void; after a refusal the failure is recorded with its message and the caller
// goes on with an empty list.
std::vector<Candidate> MustParse(std::string_view source, std::string_view data) {
  base::Result<std::vector<Candidate>> r = Parse(source, data);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<Candidate>{};
}

// Parses input that is meant to be refused and returns the message. Accepted input gives a text
// such as "accepted 2 candidate(s)" instead, so a comparison with the wanted message fails and
// says how many candidates came out.
std::string Refusal(std::string_view source, std::string_view data) {
  base::Result<std::vector<Candidate>> r = Parse(source, data);
  if (r) return "accepted " + std::to_string(r->size()) + " candidate(s)";
  return r.error().Message();
}

// Keeps order and duplicates, so comparing the result with a list checks the walk order and the
// number of candidates as well as the ids.
std::vector<std::string> Ids(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const Candidate& c : cands) out.push_back(c.capability_id);
  return out;
}

// Returns the first inferred finding for the field, or null when there is none. The pointer refers
// into the candidate's own list, so the candidate must outlive it; call this on a named vector's
// element, not on a temporary.
const Finding* FindingFor(const Candidate& c, std::string_view field) {
  for (const Finding& f : c.inferred) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Both MCP fixtures name the same golden file, so the bare form and the form wrapped in a result
// must produce identical candidates.
TEST(Readers, FixturesMatchTheirGoldenCandidates) {
  struct Case {
    std::string source, fixture, golden;
  } cases[] = {
      {"openapi", "petstore-3.0.json", "petstore-3.0.candidates.json"},
      {"openapi", "petstore-3.1.json", "petstore-3.1.candidates.json"},
      {"kong", "kong.json", "kong.candidates.json"},
      {"mcp", "mcp-bare.json", "mcp.candidates.json"},
      {"mcp", "mcp-result.json", "mcp.candidates.json"},
  };
  for (const Case& c : cases) {
    // Adds the fixture name to failures raised inside the helpers too, whose own location would
    // not tell which case was running.
    SCOPED_TRACE(c.fixture);
    std::string data = ReadTestdata(c.fixture);
    // An unreadable fixture ends the whole test here; otherwise it would be parsed as an empty
    // document and look like a reader refusal.
    ASSERT_FALSE(data.empty());
    ExpectGolden(MustParse(c.source, data), c.golden);
  }
}

TEST(Readers, FixtureRefusals) {
  struct Case {
    std::string source, fixture, want;
  } cases[] = {
      {"openapi", "swagger-2.0.json",
       "catalogimport: this is a Swagger 2.0 document; this importer reads OpenAPI 3.x, so "
       "convert it first (a 2.0 document has a different host/basePath/schemes shape and "
       "half-reading it would guess destinations)"},
      {"openapi", "ref-path.json",
       "catalogimport: path \"/b\" is a $ref (#/components/pathItems/b) and this importer does "
       "not resolve references; import a document with the path items inlined rather than "
       "silently skipping an operation"},
      {"openapi", "ref-operation.json",
       "catalogimport: operation POST /a is a $ref (#/components/ops/createA) and this importer "
       "does not resolve references; import a document with the operations inlined rather than "
       "silently skipping an operation"},
      {"mcp", "mcp-error.json",
       "catalogimport: the tools/list response is a JSON-RPC error (-32601: Method not found), "
       "not a tool list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Compares the complete message, so a change of wording breaks the test as much as a change of
    // behaviour. An unreadable fixture is passed on as an empty document and shows up as a
    // different message.
    EXPECT_EQ(Refusal(c.source, ReadTestdata(c.fixture)), c.want);
  }
}

// The version must have a minor part: "3" is refused while "3.0.0" gets past the check. Absent and
// empty "paths" give one and the same refusal. A null "get" is no operation, yet its path still
// counts, which makes 2 paths for "/a" and "/b". Declared tiers, actions and data classes outside
// the known sets refuse the document instead of being ignored, and the message names the
// operation, with its summary when it has one.
TEST(OpenAPI, DocumentRefusals) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"{", "catalogimport: the document is not valid JSON: "},
      {R"({"openapi": 3})", "catalogimport: the document is not valid JSON: "},
      {R"({"openapi": "2.0", "paths": {"/a": {"get": {}}}})",
       "catalogimport: the document declares openapi \"2.0\"; this importer reads OpenAPI 3.x"},
      {R"({"openapi": "3", "paths": {"/a": {"get": {}}}})",
       "catalogimport: the document declares openapi \"3\"; this importer reads OpenAPI 3.x"},
      {R"({"paths": {"/a": {"get": {}}}})",
       "catalogimport: the document declares openapi \"\"; this importer reads OpenAPI 3.x"},
      {R"({"openapi": "3.0.0", "paths": {}})",
       "catalogimport: the document declares no paths, so there is nothing to suggest"},
      {R"({"openapi": "3.0.0"})",
       "catalogimport: the document declares no paths, so there is nothing to suggest"},
      {R"({"openapi": "3.0.0", "paths": {"/a": {"get": null}, "/b": {"summary": "x"}}})",
       "catalogimport: the document declares 2 path(s) and no operation on any of them"},
      {R"({"openapi": "3.0.0", "paths": {"/pets": {"get": {"summary": "List pets",
           "x-tevu-risk-tier": "R9"}}}})",
       "catalogimport: operation GET /pets (List pets): the source declares risk tier \"R9\", "
       "which TEVU cannot name; it must be one of R0, R1, R2, R3 or R4"},
      {R"({"openapi": "3.0.0", "paths": {"/a": {"get": {"x-tevu-actions": ["fly"]}}}})",
       "catalogimport: operation GET /a: the source declares the action \"fly\", which TEVU does "
       "not define (want one of read, write, create, update, delete, send, execute, pay, deploy, "
       "invoke, approve, share, transfer)"},
      {R"({"openapi": "3.0.0", "paths": {"/a": {"get": {"x-tevu-data-class": "secret"}}}})",
       "catalogimport: operation GET /a: the source declares data class \"secret\", which TEVU "
       "cannot name (want one of public, internal, pii, phi, financial)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = Refusal("openapi", c.doc);
    // Only the start is compared, because the invalid JSON cases continue with details from the
    // decoder; the other cases give their full text.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// A "swagger" key alone does not cause the Swagger 2.0 refusal when "openapi" is there too. Spaces
// around the version are dropped, and an operation without an operationId gets its id from method
// and path: GET /a becomes "get_a".
TEST(OpenAPI, SwaggerKeyBesideOpenAPIIsRead) {
  std::vector<Candidate> c = MustParse(
      "openapi", R"({"swagger": "2.0", "openapi": " 3.0.1 ", "paths": {"/a": {"get": {}}}})");
  EXPECT_EQ(Ids(c), std::vector<std::string>{"get_a"});
}

TEST(OpenAPI, TheVersionKeyLastInTheDocumentIsTheOneRead) {
  // Twins in letter case are read in document order, a repeated key included.
  std::vector<Candidate> c = MustParse(
      "openapi",
      R"({"openapi":"3.0.3","OpenAPI":"2.0","openapi":"3.0.3","paths":{"/a":{"get":{}}}})");
  // Of the three spellings the last one holds 3.0.3, so the 2.0 in the middle has no effect.
  EXPECT_EQ(Ids(c), std::vector<std::string>{"get_a"});
  // The mirror case: the first key says 3.0.3, but the last one read says 2.0, so the document is
  // refused.
  EXPECT_EQ(
      Refusal("openapi",
              R"({"OpenAPI":"3.0.3","openapi":"2.0","OpenAPI":"2.0","paths":{"/a":{"get":{}}}})"),
      "catalogimport: the document declares openapi \"2.0\"; this importer reads OpenAPI 3.x");
}

// The document lists "/b" before "/a" and the methods of "/a" shuffled, yet "/a" comes out first
// and its methods follow a fixed order from get to trace. The order of keys in the document
// therefore has no influence on the order of candidates, which the golden files also depend on.
TEST(OpenAPI, WalkOrderIsPathsThenMethodTable) {
  std::vector<Candidate> c = MustParse("openapi", R"({"openapi": "3.1.0", "paths": {
      "/b": {"get": {}},
      "/a": {"trace": {}, "patch": {}, "head": {}, "options": {}, "delete": {}, "post": {},
             "put": {}, "get": {}}}})");
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"get_a", "put_a", "post_a", "delete_a", "options_a",
                                              "head_a", "patch_a", "trace_a", "get_b"}));
}

// The nearest server list wins: the operation's, then the path item's, then the document's. PUT /a
// has none of its own and takes the item's, while /b falls through to the document's, whose
// trailing slash is not doubled when the path is joined on.
TEST(OpenAPI, ServerChoiceAndTheFirstEntryOnly) {
  std::vector<Candidate> c = MustParse("openapi", R"({"openapi": "3.0.0",
      "servers": [{"url": "https://doc.example/"}],
      "paths": {
        "/a": {"servers": [{"url": "https://item.example"}],
               "get": {"servers": [{"url": "https://op.example"}]}, "put": {}},
        "/b": {"get": {}},
        "/c": {"get": {"servers": [{"url": " "}, {"url": "https://second.example"}]}}}})");
  // Ends the test before the indexing below if the walk gave another number of candidates.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].endpoint, "https://op.example/a");
  EXPECT_EQ(c[1].endpoint, "https://item.example/a");
  EXPECT_EQ(c[2].endpoint, "https://doc.example/b");
  // The operation's own list is chosen because it is present, and only its first entry is looked
  // at. That entry is blank, so the endpoint stays empty: neither the second entry nor the
  // document's server steps in.
  EXPECT_EQ(c[3].endpoint, "");
  // A destination that could not be inferred still has its finding, with an empty value and a
  // basis that explains it.
  const Finding* none = FindingFor(c[3], "endpoint");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->value, "");
  EXPECT_EQ(none->basis, "the document declares no server, so no destination could be inferred");
}

// An operationId is trimmed and then made into an id: letters, digits, dots and hyphens stay as in
// "Orders.List-v2", while the space in "update order" becomes an underscore. A blank
// x-tevu-resource on the operation counts as absent and lets the path item's value through; a real
// one overrides it.
TEST(OpenAPI, OperationIdsAndResources) {
  std::vector<Candidate> c = MustParse("openapi", R"({"openapi": "3.0.0", "paths": {
      "/a": {"x-tevu-resource": "item-res",
             "get": {"operationId": " Orders.List-v2 ", "x-tevu-resource": " "},
             "put": {"operationId": "update order", "x-tevu-resource": "op-res"}}}})");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].capability_id, "Orders.List-v2");
  EXPECT_EQ(c[0].resource_id, "item-res");
  // The basis has to name the path item, since that is where the value was found after the
  // operation's blank one was passed over.
  EXPECT_EQ(FindingFor(c[0], "resource")->basis,
            "declared by the source in x-tevu-resource on the path item");
  EXPECT_EQ(c[1].capability_id, "update_order");
  EXPECT_EQ(c[1].resource_id, "op-res");
}

TEST(OpenAPI, DeprecatedOperationCarriesANotedDecision) {
  std::vector<Candidate> c = MustParse(
      "openapi", R"({"openapi": "3.0.0", "paths": {"/a": {"get": {"deprecated": true}}}})");
  // Guards the index 5 below; the decision about the deprecated operation is expected last of the
  // six.
  ASSERT_EQ(c[0].must_decide.size(), 6u);
  EXPECT_EQ(c[0].must_decide[5].field, "capability_id");
}

// A route with several paths and methods gives one candidate for each pair, with paths in the
// outer loop and methods in the inner one: "admin" yields get_a, post_a, get_b, post_b. Its id
// then carries method and path, whereas "list" keeps the bare route name.
TEST(Kong, RoutesPathsAndMethods) {
  std::vector<Candidate> c = MustParse("kong", ReadTestdata("kong.json"));
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"list", "admin_get_a", "admin_post_a", "admin_get_b",
                                              "admin_post_b", "billing", "nowhere"}));
  // Route x-tevu-risk-tier beats a route tag; a route tag beats a service tag.
  EXPECT_EQ(c[0].risk_tier, "R1");
  EXPECT_EQ(c[1].risk_tier, "R3");
  EXPECT_EQ(c[1].actions, (std::vector<std::string>{"read", "create"}));
  EXPECT_EQ(c[0].data_class, "pii");
  EXPECT_EQ(c[0].resource_id, "user-db");
  // The url loses all its trailing slashes; strip_path false joins the path.
  EXPECT_EQ(c[0].endpoint, "https://users.internal.example/api");
  // The same service destination as above with the route's path "/a" joined on, because this route
  // keeps its path when forwarding.
  EXPECT_EQ(c[1].endpoint, "https://users.internal.example/api/a");
  // The origin still shows the route's path "/users" although the endpoint does not, so the reader
  // can trace the candidate back to the route.
  EXPECT_EQ(c[0].origin, "service users route list GET /users");
  EXPECT_EQ(c[5].endpoint, "https://billing.example:8443/v2/invoices");
  // The entry holds host and port without scheme or path. It is the same host and port as in the
  // endpoint, so the value alone cannot show where the list came from; the flag on the next line
  // is checked for that.
  EXPECT_EQ(c[5].egress_allowlist, std::vector<std::string>{"billing.example:8443"});
  EXPECT_FALSE(c[5].allowlist_from_endpoint);
  // No url and no host: no endpoint, and the finding says why.
  EXPECT_EQ(c[6].endpoint, "");
  EXPECT_EQ(FindingFor(c[6], "endpoint")->basis,
            "the Kong service declares neither a URL nor a host, so no destination could be "
            "inferred");
}

TEST(Kong, ServiceDestination) {
  struct Case {
    std::string service, want;
  } cases[] = {
      {R"("host": "h.example")", "http://h.example"},
      {R"("host": "h.example", "port": 0, "protocol": " ")", "http://h.example"},
      {R"("host": "h.example", "port": 81, "protocol": "https", "path": "v1/")",
       "https://h.example:81/v1/"},
      {R"("url": "https://u.example///", "host": "ignored", "port": 9, "path": "/x")",
       "https://u.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // The single empty route has no paths, so the candidate's endpoint is the service destination
    // itself and nothing from a route is mixed in.
    std::vector<Candidate> got =
        MustParse("kong", R"({"services": [{"name": "s", )" + c.service + R"(, "routes": [{}]}]})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].endpoint, c.want);
  }
}

// A route that lacks paths or methods is not dropped: each of the three gives exactly one
// candidate. Ids that come out equal are neither merged nor refused, so callers cannot take a
// capability id as unique within the result.
TEST(Kong, NoPathsNoMethods) {
  std::vector<Candidate> c = MustParse("kong", R"({"services": [{"name": "svc",
      "url": "https://h.example/base", "routes": [
        {"paths": ["/p"]},
        {"methods": ["GET"], "strip_path": false},
        {"paths": ["/q"]}]}]})");
  ASSERT_EQ(c.size(), 3u);
  // One path, no method: the highest-tier guess, no method; the unnamed
  // routes take the service name and so share an id.
  EXPECT_EQ(c[0].capability_id, "svc");
  EXPECT_EQ(c[0].method, "");
  EXPECT_EQ(c[0].risk_tier, "R4");
  EXPECT_EQ(c[0].origin, "service svc /p");
  // No path: the service destination, even with strip_path false.
  EXPECT_EQ(c[1].endpoint, "https://h.example/base");
  EXPECT_EQ(c[2].capability_id, "svc");
}

// A tag declares something only when it has the exact lower-case prefix, a known key, a colon and
// a value that is not blank. Spaces around the value are trimmed, so "tevu-risk-tier: R1 " gives
// R1. Tags that do not fit the form are passed over without a refusal.
TEST(Kong, DeclarationTags) {
  struct Case {
    std::string tag, tier;
  } cases[] = {
      {"tevu-risk-tier: R1 ", "R1"}, {"TEVU-risk-tier:R1", "R0"},
      {"tevu-risk-tier R1", "R0"},   {"tevu-:R1", "R0"},
      {"tevu-risk-tier: ", "R0"},    {"tevu-other-key:R1", "R0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::vector<Candidate> got = MustParse(
        "kong", R"({"services": [{"name": "s", "routes": [{"methods": ["get"], "tags": [")" +
                    c.tag + R"("]}]}]})");
    // R0 is what this route gets from its GET method alone, so R0 here means the tag was ignored.
    // The method is written in lower case and is still recognised.
    EXPECT_EQ(got[0].risk_tier, c.tier);
  }
  // A comma is part of the value: one action name, refused.
  EXPECT_EQ(Refusal("kong", R"({"services": [{"name": "s", "routes": [{},
      {"tags": ["tevu-actions:read,write"]}]}]})"),
            "catalogimport: service \"s\" route 1: the source declares the action \"read,write\", "
            "which TEVU does not define (want one of read, write, create, update, delete, send, "
            "execute, pay, deploy, invoke, approve, share, transfer)");
}

// Services are numbered from zero, so the blank name in the second entry is reported as service 1.
// Having services without any route is refused just like having no services. A "strip_path" given
// as text fails the decoding of the whole configuration and is not read as false.
TEST(Kong, ConfigurationRefusals) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"services:\n  - name: x\n", "catalogimport: the Kong configuration is not valid JSON: "},
      {R"({"_format_version": "1.1", "services": []})",
       "catalogimport: the Kong configuration declares no services, so there is nothing to "
       "suggest"},
      {R"({"services": [{"name": "a", "routes": []}, {"name": " ", "routes": [{}]}]})",
       "catalogimport: service 1 declares no name; the name is what a capability id is derived "
       "from"},
      {R"({"services": [{"name": "a"}, {"name": "b"}]})",
       "catalogimport: the Kong configuration declares 2 service(s) and no routes, so there is "
       "nothing to suggest"},
      {R"({"services": [{"name": "a", "routes": [{"strip_path": "no"}]}]})",
       "catalogimport: the Kong configuration is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = Refusal("kong", c.doc);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  // The hint about YAML stands at the end of the message, after the decoder's own detail, so it is
  // checked separately from the start.
  std::string yaml = Refusal("kong", "services: []");
  EXPECT_TRUE(yaml.ends_with(
      "(a YAML configuration must be converted first, e.g. kong config db_export -o json)"))
      << yaml;
}

// Lists the fields that still block a candidate once an owner and a data class have been supplied.
// What remains comes from the candidate itself, so an empty list means it can be registered as it
// is.
std::vector<std::string> BlockerFields(const Candidate& c) {
  std::vector<std::string> out;
  for (const Decision& d : c.Resolve({.owner = "alice", .data_class = "internal"}).second) {
    out.push_back(d.field);
  }
  return out;
}

TEST(Kong, DeckFileReadsNestedAndTopLevelRoutes) {
  std::vector<Candidate> c = MustParse("kong", ReadTestdata("deck-routes.json"));
  // Every route is a candidate: the two nested under orders, then the
  // top-level one under the service it names.
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"orders-list", "orders-any", "stock-read"}));
  // The comparison of ids above lets the test continue after a failure, so the size is asserted
  // before elements are indexed.
  ASSERT_EQ(c.size(), 3u);
  // The port stays in the endpoint even though 443 is the default for https.
  EXPECT_EQ(c[0].endpoint, "https://orders.internal.example:443/v1");
  EXPECT_EQ(c[2].origin, "service stock route stock-read GET /stock");
  EXPECT_EQ(c[2].endpoint, "https://stock.internal.example/api");
  EXPECT_EQ(c[2].data_class, "public");

  // The route without methods carries the method blocker and only it; the
  // others are ready once owner and class are decided.
  EXPECT_EQ(c[1].method, "");
  EXPECT_EQ(BlockerFields(c[1]), std::vector<std::string>{"method"});
  // The data class is left undecided in this call, so the method blocker may not stand alone; its
  // reason is taken from the last entry, where it is expected.
  EXPECT_EQ(c[1].Resolve({.owner = "alice"}).second.back().reason,
            "the Kong route declares no \"methods\", so the candidate has no HTTP method to "
            "register, and a tool at R4 must register the operation it runs; list the route's "
            "methods in the configuration (each becomes its own candidate)");
  EXPECT_EQ(BlockerFields(c[0]), std::vector<std::string>{});
  EXPECT_EQ(BlockerFields(c[2]), std::vector<std::string>{});
  // Below R2 no operation is required.
  EXPECT_EQ(c[1].Resolve({.owner = "alice", .data_class = "internal", .tier = "R1"}).second.size(),
            0u);
}

// Services are walked in file order, and within each one the nested routes come before the
// top-level routes that name it. In the first case t1 stands first in the file but belongs to "b",
// so it ends up behind n, t2 and t3, which all belong to "a".
TEST(Kong, TopLevelRoutes) {
  const std::string services =
      R"("services": [{"name": "a", "id": "9b1c", "url": "https://a.example",)"
      R"( "routes": [{"name": "n", "methods": ["GET"]}]}, {"name": "b", "host": "b.example"}])";
  struct Case {
    std::string routes;
    std::vector<std::string> ids;
  } cases[] = {
      // By name, by id, and in file order within each service.
      {R"([{"name": "t1", "service": {"name": "b"}, "methods": ["GET"]},)"
       R"( {"name": "t2", "service": {"id": "9b1c"}, "methods": ["POST"]},)"
       R"( {"name": "t3", "service": {"name": "a"}, "methods": ["GET"]}])",
       {"n", "t2", "t3", "t1"}},
      // The plain-text form Kong's own template writes: a name, else an id.
      {R"([{"name": "p1", "service": "b", "methods": ["GET"]},)"
       R"( {"name": "p2", "service": " 9b1c ", "methods": ["GET"]}])",
       {"n", "p2", "p1"}},
      // Both forms side by side, in file order.
      {R"([{"name": "t1", "service": {"name": "b"}, "methods": ["GET"]},)"
       R"( {"name": "p1", "service": "b", "methods": ["GET"]}])",
       {"n", "t1", "p1"}},
      {"[]", {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routes);
    // Service "a" can be reached by its name or by its id "9b1c", and spaces around a plain-text
    // reference are trimmed, so " 9b1c " still finds it.
    EXPECT_EQ(Ids(MustParse("kong", "{" + services + R"(, "routes": )" + c.routes + "}")), c.ids);
  }
  // A plain text is a name before it is an id: "a" names service "a" even
  // when another service's id is "a".
  std::vector<Candidate> named =
      MustParse("kong", R"({"services": [{"name": "x", "id": "a", "url": "https://x.example"},)"
                        R"( {"name": "a", "url": "https://a.example"}],)"
                        R"( "routes": [{"name": "r", "service": "a", "methods": ["GET"]}]})");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].endpoint, "https://a.example");
  // The origin names the service the route was matched to, and it has no path part because the
  // route declares none.
  EXPECT_EQ(named[0].origin, "service a route r GET");
  // A file whose only route is top-level is read, not refused.
  std::vector<Candidate> only = MustParse(
      "kong", R"({"services": [{"name": "s", "url": "https://s.example"}], "routes": [)"
              R"({"name": "r", "service": {"name": "s"}, "paths": ["/x"], "methods": ["GET"]}]})");
  ASSERT_EQ(only.size(), 1u);
  // The route sets no "strip_path", and the endpoint comes out without "/x": by default the path
  // is stripped.
  EXPECT_EQ(only[0].endpoint, "https://s.example");
}

// One top-level route that cannot be matched refuses everything, even when a valid one stands
// before it, as "ok" does in the first case. The number in the message is the position in the
// top-level list, counted from zero. A reference whose name is blank is reported as naming no
// service, not as naming an unknown one.
TEST(Kong, TopLevelRouteRefusals) {
  struct Case {
    std::string routes, want;
  } cases[] = {
      {R"([{"name": "ok", "service": {"name": "s"}}, {"name": "stray", "service": {"name": "x"}}])",
       "catalogimport: top-level route 1 (\"stray\") names service \"x\", which the configuration "
       "does not declare; the whole configuration is refused rather than read in part"},
      {R"([{"name": "loose"}])",
       "catalogimport: top-level route 0 (\"loose\") names no service; a route is read as the "
       "routes of the service it names, and one without a service has no destination"},
      {R"([{"name": "blank", "service": {"name": " "}}])",
       "catalogimport: top-level route 0 (\"blank\") names no service; a route is read as the "
       "routes of the service it names, and one without a service has no destination"},
      {R"([{"name": "plain", "service": "billing"}])",
       "catalogimport: top-level route 0 (\"plain\") names service \"billing\", which the "
       "configuration does not declare; the whole configuration is refused rather than read in "
       "part"},
      {R"([{"name": "blank", "service": ""}])",
       "catalogimport: top-level route 0 (\"blank\") names no service; a route is read as the "
       "routes of the service it names, and one without a service has no destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routes);
    // The service has a nested route of its own, so the refusal cannot be the one for a
    // configuration without routes.
    EXPECT_EQ(Refusal("kong", R"({"services": [{"name": "s", "routes": [{}]}], "routes": )" +
                                  c.routes + "}"),
              c.want);
  }
  // The same refusal for a configuration read from a fixture file.
  EXPECT_EQ(Refusal("kong", ReadTestdata("deck-unknown-service.json")),
            "catalogimport: top-level route 0 (\"stray\") names service \"invoices\", which the "
            "configuration does not declare; the whole configuration is refused rather than read "
            "in part");
}

TEST(MCP, ShapesAndServers) {
  // Top-level tools win over result; an empty top-level list reads the result.
  std::vector<Candidate> top =
      MustParse("mcp", R"({"tools": [{"name": "a"}], "result": {"tools": [{"name": "b"}]}})");
  EXPECT_EQ(Ids(top), std::vector<std::string>{"a"});
  std::vector<Candidate> res =
      MustParse("mcp", R"({"tools": [], "result": {"tools": [{"name": "b"}]}})");
  EXPECT_EQ(Ids(res), std::vector<std::string>{"b"});

  // The endpoint on a tool beats the document's values. At document level a blank x-tevu-endpoint
  // counts as absent, so tool "a" falls back to server_url.
  std::vector<Candidate> c = MustParse("mcp", R"({"x-tevu-endpoint": " ",
      "server_url": "https://srv.example/mcp",
      "tools": [{"name": "a"}, {"name": "b", "x-tevu-endpoint": "https://own.example/mcp"}]})");
  EXPECT_EQ(c[0].endpoint, "https://srv.example/mcp");
  // The basis tells the sources apart: here the address was declared for the whole export, while
  // further down it comes from the tool itself.
  EXPECT_EQ(FindingFor(c[0], "endpoint")->basis,
            "declared by the source export as the server this tool list came from");
  EXPECT_EQ(c[1].endpoint, "https://own.example/mcp");
  EXPECT_EQ(FindingFor(c[1], "endpoint")->basis,
            "declared by the source in x-tevu-endpoint on the tool");
  // With both document-level keys filled in, x-tevu-endpoint is taken before server_url.
  std::vector<Candidate> doc_wins = MustParse(
      "mcp", R"({"x-tevu-endpoint": "https://decl.example", "server_url": "https://srv.example",
                 "tools": [{"name": "a"}]})");
  EXPECT_EQ(doc_wins[0].endpoint, "https://decl.example");

  std::vector<Candidate> none = MustParse("mcp", R"({"tools": [{"name": "a"}]})");
  EXPECT_EQ(none[0].endpoint, "");
  EXPECT_EQ(FindingFor(none[0], "endpoint")->basis,
            "tools/list carries no server URL, so no destination could be inferred");
}

// The name is trimmed first. The capability id then replaces the slash with an underscore, while
// method and origin keep "files/read", since that is the name under which the server knows the
// tool.
TEST(MCP, NamesIdsAndMethods) {
  std::vector<Candidate> c = MustParse("mcp", R"({"tools": [{"name": " files/read "}]})");
  EXPECT_EQ(c[0].capability_id, "files_read");
  EXPECT_EQ(c[0].method, "files/read");
  EXPECT_EQ(c[0].origin, "MCP tool files/read");
  EXPECT_EQ(c[0].connector, "mcp");
}

// A JSON-RPC error is reported with its code and message and not as an empty list. Tools are
// numbered from zero, and one bad tool refuses the whole answer although tool "a" before it is
// fine. A nameless tool can only be reported by its number; a named one is reported by name.
TEST(MCP, AnswerRefusals) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"[]", "catalogimport: the tools/list response is not valid JSON: "},
      {R"({"error": {"code": 7, "message": "boom"}})",
       "catalogimport: the tools/list response is a JSON-RPC error (7: boom), not a tool list"},
      {R"({"tools": []})",
       "catalogimport: the response declares no tools, so there is nothing to suggest"},
      {R"({"result": {}})",
       "catalogimport: the response declares no tools, so there is nothing to suggest"},
      {R"({"tools": [{"name": "a"}, {"name": " "}]})",
       "catalogimport: tool 1 declares no name; the name is both the capability id and the "
       "connector operation"},
      {R"({"tools": [{"name": "a"}, {"name": "b", "x-tevu-risk-tier": "R7"}]})",
       "catalogimport: tool \"b\": the source declares risk tier \"R7\", which TEVU cannot name; "
       "it must be one of R0, R1, R2, R3 or R4"},
      {R"({"tools": [{"name": "a", "annotations": {"readOnlyHint": "yes"}}]})",
       "catalogimport: the tools/list response is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = Refusal("mcp", c.doc);
    // Compares the start only, as the decoding failures go on with the place in the document.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// A document long enough to be read on several threads gives what each of
// its operations gives read alone, in the document's order, and of several
// refusals the first in that order, whether an operation's or a $ref's.
TEST(OpenAPI, ALongDocumentIsEachOperationReadAloneInOrderAndItsFirstRefusal) {
  // Two operations for each path, so the whole document holds 3000 candidates.
  constexpr int kPaths = 1500;
  // Path i's item; `get` and `post` are its operations' bodies.
  auto item = [](int i, std::string_view get, std::string_view post) {
    char path[16];
    // The zero padding matters because paths are walked in sorted order: "/p0002" sorts before
    // "/p0010", whereas "/p10" would sort before "/p2". Four digits suffice up to path 1499, so
    // sorted order, document order and the loop index agree.
    std::snprintf(path, sizeof(path), "/p%04d", i);
    return "\"" + std::string(path) + "\": {\"get\": " + std::string(get) +
           ", \"post\": " + std::string(post) + "}";
  };
  // Id and resource depend on the path number, so a result placed at the wrong path shows up in
  // the comparison. Path 8, for example, gets id "op8" and resource "r1".
  auto body = [](int i, std::string_view extra) {
    return "{\"operationId\": \"op" + std::to_string(i) + "\", \"x-tevu-resource\": \"r" +
           std::to_string(i % 7) + "\"" + std::string(extra) + "}";
  };
  // The same version and server surround one item or all of them, so a candidate read alone can
  // equal the one from the long document in full, endpoint included.
  auto document = [](const std::string& items) {
    return R"({"openapi": "3.0.3", "servers": [{"url": "https://api.example.com"}], "paths": {)" +
           items + "}}";
  };
  // Both operations of a path share one operationId; the summary is given to the POST only.
  auto plain = [&](int i) { return item(i, body(i, ""), body(i, R"(, "summary": "make")")); };
  std::string items;
  std::vector<Candidate> alone;
  for (int i = 0; i < kPaths; ++i) {
    if (i > 0) items += ",";
    items += plain(i);
    // Each path goes through a document of its own, and the results are collected in path order.
    // This list is what the long document must reproduce.
    for (Candidate& c : MustParse("openapi", document(plain(i)))) alone.push_back(std::move(c));
  }
  std::vector<Candidate> whole = MustParse("openapi", document(items));
  // Settles the count first, so that a lost or repeated operation is reported as a number before
  // 3000 candidates are compared.
  ASSERT_EQ(whole.size(), 2u * kPaths);
  EXPECT_EQ(whole, alone);

  // The document with path i's item replaced by `replacement`.
  auto with = [&](std::vector<std::pair<int, std::string>> replaced) {
    std::string out;
    for (int i = 0; i < kPaths; ++i) {
      if (i > 0) out += ",";
      std::string one = plain(i);
      for (const auto& [at, text] : replaced) {
        if (at == i) one = text;
      }
      out += one;
    }
    return document(out);
  };
  // The GET of this path stays valid, so the refusal has to come from the path's second operation.
  const std::string bad_tier =
      item(1100, body(1100, ""), body(1100, R"(, "x-tevu-risk-tier": "R9")"));
  const std::string bad_class = item(1400, body(1400, R"(, "x-tevu-data-class": "secret")"), "{}");
  // Stands in for the complete item, so that the path itself is the reference; op_ref below puts
  // the reference inside a GET instead.
  const std::string path_ref = "\"/p1300\": {\"$ref\": \"#/x\"}";
  const std::string early_path_ref = "\"/p0900\": {\"$ref\": \"#/y\"}";
  const std::string op_ref = item(1200, R"({"$ref": "#/z"})", "{}");
  const std::string tier_error =
      "catalogimport: operation POST /p1100: the source declares risk tier \"R9\", which TEVU "
      "cannot name; it must be one of R0, R1, R2, R3 or R4";
  // Each case places two refusals of different kinds or places in one document, and the wanted
  // text belongs to the lower path number. Path 1100 wins over 1200, 1300 and 1400, but loses to
  // the reference at 900. Work on a later part of the document that finishes earlier must not
  // change the message.
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> replaced;
    std::string want;
  } cases[] = {
      {"two refused operations", {{1400, bad_class}, {1100, bad_tier}}, tier_error},
      {"an operation refused before a path $ref", {{1300, path_ref}, {1100, bad_tier}}, tier_error},
      {"an operation refused before an operation $ref",
       {{1200, op_ref}, {1100, bad_tier}},
       tier_error},
      {"a path $ref before a refused operation",
       {{900, early_path_ref}, {1100, bad_tier}},
       "catalogimport: path \"/p0900\" is a $ref (#/y) and this importer does not resolve "
       "references; import a document with the path items inlined rather than silently skipping "
       "an operation"},
      {"an operation $ref before a refused operation",
       {{1200, op_ref}, {1400, bad_class}},
       "catalogimport: operation GET /p1200 is a $ref (#/z) and this importer does not resolve "
       "references; import a document with the operations inlined rather than silently skipping "
       "an operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal("openapi", with(c.replaced)), c.want);
  }
}

// The same property for MCP: 2000 tools read together must equal the tools read one by one, in
// list order.
TEST(MCP, ALongListIsEachToolReadAloneInOrderAndItsFirstRefusal) {
  constexpr int kTools = 2000;
  auto tool = [](int i) {
    // Every third tool carries the read-only hint, so neighbouring tools differ in more than their
    // names.
    return "{\"name\": \"tool_" + std::to_string(i) + "\", \"description\": \"d\"" +
           (i % 3 == 0 ? std::string(R"(, "annotations": {"readOnlyHint": true})") : "") + "}";
  };
  auto answer = [](const std::string& tools) {
    return R"({"endpoint": "https://mcp.example.com", "tools": [)" + tools + "]}";
  };
  std::string tools;
  std::vector<Candidate> alone;
  for (int i = 0; i < kTools; ++i) {
    if (i > 0) tools += ",";
    tools += tool(i);
    std::vector<Candidate> one = MustParse("mcp", answer(tool(i)));
    alone.insert(alone.end(), one.begin(), one.end());
  }
  EXPECT_EQ(MustParse("mcp", answer(tools)), alone);

  std::string refused;
  for (int i = 0; i < kTools; ++i) {
    if (i > 0) refused += ",";
    // Two faults in one list: a blank name at 1500 and an unknown tier at 1700. The earlier one
    // must be reported, whichever of them is found first.
    refused += i == 1500   ? R"({"name": " "})"
               : i == 1700 ? R"({"name": "late", "x-tevu-risk-tier": "R7"})"
                           : tool(i);
  }
  EXPECT_EQ(Refusal("mcp", answer(refused)),
            "catalogimport: tool 1500 declares no name; the name is both the capability id and "
            "the connector operation");
}

// A cursor means that further tools exist, so the page is refused, wherever the list that is read
// stands. In the last case the page has no tools either, and the cursor message still comes before
// the one about declaring no tools.
TEST(MCP, OnePageOfALongerListIsRefused) {
  struct Case {
    std::string doc, cursor;
  } cases[] = {
      {R"({"jsonrpc": "2.0", "id": 1, "result": {"tools": [{"name": "a"}], "nextCursor": "c2"}})",
       "c2"},
      {R"({"tools": [{"name": "a"}], "nextCursor": "page-2"})", "page-2"},
      {R"({"result": {"tools": [], "nextCursor": "c2"}})", "c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(Refusal("mcp", c.doc),
              "catalogimport: the tools/list response carries nextCursor \"" + c.cursor +
                  "\", so it is one page of a longer list; save every page's tools into one "
                  "answer without nextCursor and import that, rather than part of the server's "
                  "tools");
  }
  // The last page, and a blank cursor, end the list.
  EXPECT_EQ(Ids(MustParse("mcp", R"({"result": {"tools": [{"name": "a"}], "nextCursor": " "}})")),
            std::vector<std::string>{"a"});
  // A null cursor is treated like an absent one, not as a value of the wrong type.
  EXPECT_EQ(Ids(MustParse("mcp", R"({"result": {"tools": [{"name": "a"}], "nextCursor": null}})")),
            std::vector<std::string>{"a"});
  // Only the list that is read counts: a cursor beside ignored result tools
  // is the result's own.
  EXPECT_EQ(Ids(MustParse("mcp", R"({"tools": [{"name": "a"}],
      "result": {"tools": [{"name": "b"}], "nextCursor": "c2"}})")),
            std::vector<std::string>{"a"});
}

// Checks how a decoding failure names its place: keys are joined by dots, array positions count
// from zero, and a key that is not a plain word is quoted in brackets, as in
// paths["/pets/{id}"].get.deprecated. A number is shown with its value, other values by their kind
// only. The Okta reader is covered here as well.
TEST(Readers, DecodeRefusalsNameThePlaceInTheDocument) {
  struct Case {
    std::string source, doc, want;
  } cases[] = {
      {"kong", R"({"services": [{"name": "s"}], "routes": [{"name": "r", "service": 5}]})",
       "catalogimport: the Kong configuration is not valid JSON: routes[0].service is the number "
       "5, where a service name or id, or an object whose \"name\" or \"id\" is a string is "
       "expected (a YAML configuration must be converted first, e.g. kong config db_export -o "
       "json)"},
      {"kong", R"({"services": [{"name": "a", "routes": [{}, {"strip_path": "no"}]}]})",
       "catalogimport: the Kong configuration is not valid JSON: services[0].routes[1].strip_path "
       "is a string, where true or false is expected (a YAML configuration must be converted "
       "first, e.g. kong config db_export -o json)"},
      {"kong", R"({"services": {"name": "a"}})",
       "catalogimport: the Kong configuration is not valid JSON: services is an object, where an "
       "array of objects is expected (a YAML configuration must be converted first, e.g. kong "
       "config db_export -o json)"},
      {"openapi", R"({"openapi": 3})",
       "catalogimport: the document is not valid JSON: openapi is the number 3, where a string is "
       "expected"},
      {"openapi",
       R"({"openapi": "3.0.0", "paths": {"/pets/{id}": {"get": {"deprecated": "yes"}}}})",
       "catalogimport: the document is not valid JSON: paths[\"/pets/{id}\"].get.deprecated is a "
       "string, where true or false is expected"},
      {"mcp", R"({"tools": [{"name": "a", "annotations": {"readOnlyHint": "yes"}}]})",
       "catalogimport: the tools/list response is not valid JSON: "
       "tools[0].annotations.readOnlyHint is a string, where true or false is expected"},
      {"mcp", R"({"result": {"tools": [{"name": ["a"]}]}})",
       "catalogimport: the tools/list response is not valid JSON: result.tools[0].name is an "
       "array, where a string is expected"},
      {"okta", R"([{"id": "a"}, {"id": 5}])",
       "catalogimport: the Okta export is not valid JSON: [1].id is the number 5, where a string "
       "is expected (produce it from GET /api/v1/apps)"},
      {"okta", R"([{"id": "a", "settings": []}])",
       "catalogimport: the Okta export is not valid JSON: [0].settings is an array, where an "
       "object is expected (produce it from GET /api/v1/apps)"},
      // An envelope that fails reports the bare list's refusal, as the
      // export's rule says, now in the document's terms.
      {"okta", R"({"applications": [{"id": "a", "settings": []}]})",
       "catalogimport: the Okta export is not valid JSON: the document is an object, where an "
       "array of objects is expected (produce it from GET /api/v1/apps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.doc);
    // The whole message is compared here, since the place and the closing hint are what this test
    // is about.
    EXPECT_EQ(Refusal(c.source, c.doc), c.want);
  }
}

// The filled array and the empty one get the same message: the type of the outermost value
// decides, before any tool is looked at. The text also tells the user how to wrap the list.
TEST(MCP, APublishedBareArrayOfToolsIsRefusedSayingWhatIsRead) {
  // A tool list published on its own is none of the three answer shapes.
  for (std::string doc : {R"([{"name": "search", "inputSchema": {"type": "object"}}])", "[]"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(Refusal("mcp", doc),
              "catalogimport: the tools/list response is not valid JSON: the document is an "
              "array, where an object is expected: a tools/list answer is an object whose "
              "\"tools\" holds the tools, or a JSON-RPC answer whose \"result\" does; put a bare "
              "list of tools under \"tools\"");
  }
}

}  // namespace
}  // namespace tevu::catalogimport
