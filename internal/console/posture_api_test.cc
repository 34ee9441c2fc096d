/*
 * Requests /api/integrations and /api/deployment from a console built on the shared fixture and
 * checks the JSON answers. A test first fills the inherited catalog and binding table or edits a
 * Deps value, then calls Build, then Get, and reads the recorded response. Edits to a Deps value
 * have to come before Build, which takes it. Bodies are compared as raw text where key order
 * matters, and are parsed and picked apart by the small helpers elsewhere. Many sentences are
 * compared word for word, so rewording one in the handlers breaks a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/unicode.h"
#include "internal/console/operator_views_test_util.h"
#include "internal/version/version.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// EXPECT_TRUE records a failure without leaving the function, so a body that does not parse is
// printed in the failure message and the caller still gets a default-constructed value back.
base::json::Value JSON(const std::string& body) {
  base::Result<base::json::Value> v = base::json::ParseOne(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? *v : base::json::Value();
}

// A member as text: "null" for null, "<absent>" when missing.
std::string Text(const base::json::Value& v, std::string_view key) {
  // The missing key is tested before null so that a test can tell a member left out from one sent
  // as null. Numbers come back as their number text; other kinds go to string_value, so the helper
  // suits strings, numbers and nulls.
  const base::json::Value* f = v.Find(key);
  if (f == nullptr) return "<absent>";
  if (f->is_null()) return "null";
  if (f->is_number()) return f->number_text();
  return f->string_value();
}

std::vector<std::string> Texts(const base::json::Value* list) {
  std::vector<std::string> out;
  for (const base::json::Value& v : list->array()) out.push_back(v.string_value());
  return out;
}

// The two setup steps are independent: Register without Bind is how a test makes a capability with
// no wired path, and Bind does not touch the catalog.
class PostureAPITest : public OperatorViewsTest {
 protected:
  void Register(std::string id, std::string version,
                types::CapabilityKind kind = types::CapabilityKind::kTool) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = std::move(version);
    c.kind = kind;
    catalog_.Add(c);
  }
  // The tenant defaults to t1, the one whose posture the requests here show; another tenant is
  // passed to check that its bindings stay out of the answer.
  void Bind(std::string_view id, std::string_view version, types::ConnectorKind kind,
            std::string_view tenant = "t1") {
    types::CapabilityBinding b;
    b.connector = kind;
    bindings_.Wire(tenant, id, version, b);
  }
  // The connector rows of the document, "id: capabilities".
  static std::vector<std::string> Connectors(const base::json::Value& doc) {
    // Document order and repeats are kept, so a comparison with ElementsAre checks both. A row
    // without capabilities ends at the colon, as in "mcp:".
    std::vector<std::string> out;
    for (const base::json::Value& c : doc.Find("data")->Find("connectors")->array()) {
      std::string row = Text(c, "id") + ":";
      for (const std::string& id : Texts(c.Find("capabilities"))) row += " " + id;
      out.push_back(row);
    }
    return out;
  }
};

// ---- Integrations -----------------------------------------------------------

TEST_F(PostureAPITest, ConnectorsListTheBoundVersionsAndGapsTheUnboundIds) {
  // The ids are registered out of alphabetical order, zeta before alpha before other, so that the
  // sorted gap list below cannot come from registration order.
  Register("crm.update", "1");
  Register("crm.update", "2");  // unbound, but version 1 is: no gap
  Register("mail.send", "1");
  Register("mail.send", "2");  // both bound: listed twice
  Register("zeta.skill", "1", types::CapabilityKind::kSkill);
  Register("alpha.tool", "1");
  Register("alpha.tool", "2", types::CapabilityKind::kSkill);  // the last version describes it
  Register("other.tenant", "1");
  Bind("crm.update", "1", types::ConnectorKind::kHTTP);
  Bind("mail.send", "1", types::ConnectorKind::kEmail);
  Bind("mail.send", "2", types::ConnectorKind::kEmail);
  // Wired for t2 alone, so t1 must still see a gap; a lookup that ignored the tenant would lose
  // it.
  Bind("other.tenant", "1", types::ConnectorKind::kHTTP, "t2");
  Build(Full());
  ResponseRecorder w = Get("/api/integrations");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
  base::json::Value doc = JSON(w.body());
  EXPECT_EQ(Text(*doc.Find("meta"), "state"), "complete");
  EXPECT_EQ(Text(*doc.Find("meta"), "observed_at"), "2026-03-01T10:00:00Z");
  EXPECT_TRUE(doc.Find("meta")->Find("reasons")->array().empty());
  // The seven connectors are listed in a fixed order even when nothing is bound to them.
  // crm.update appears once because rows come from bound versions and version 2 has no binding.
  EXPECT_THAT(Connectors(doc), ElementsAre("http: crm.update", "mcp:", "cli:", "sql:",
                                           "email: mail.send mail.send", "telephony:", "browser:"));
  std::vector<std::string> gaps;
  for (const base::json::Value& g : doc.Find("data")->Find("gaps")->array()) {
    EXPECT_EQ(Text(g, "capability"), Text(g, "id"));
    EXPECT_EQ(Text(g, "operator_impact"),
              "Actions through this capability are reachable only as observed or inventory "
              "permissions; TEVU records what it is shown and does not attest to coverage.");
    gaps.push_back(Text(g, "id") + ": " + Text(g, "reason"));
  }
  // A gap is counted per id, not per version: alpha.tool has two unbound versions and one row,
  // worded as skill after version 2, while crm.update has none because one of its versions is
  // bound.
  EXPECT_THAT(gaps,
              ElementsAre("alpha.tool: Registered as skill with no wired connector path for this "
                          "tenant.",
                          "other.tenant: Registered as tool with no wired connector path for this "
                          "tenant.",
                          "zeta.skill: Registered as skill with no wired connector path for this "
                          "tenant."));
  EXPECT_EQ(Text(*doc.Find("data"), "rail_evidence_provenance"), "client-reported");
}

TEST_F(PostureAPITest, TheInventoryStatesWhatEachConnectorIsTestedFor) {
  Build(Full());
  // The rows are matched in the raw body because that also fixes key order and shows an unexpected
  // extra key. The closing braces in the expected text pin the end of the row.
  const std::string body = Get("/api/integrations").body();
  // The HTTP row, whole: a test scope and no interface.
  EXPECT_THAT(body,
              HasSubstr("{\"id\":\"http\",\"name\":\"HTTP\",\"capabilities\":[],\"coverage\":{"
                        "\"kind\":\"local_vendor_format_tested\",\"test_scope\":\"The native "
                        "executor in this binary issues the HTTP request itself and refuses "
                        "non-http(s) schemes and non-standard ports. Tested against the "
                        "vendor-neutral request format; no vendor-specific certification is "
                        "claimed.\",\"limitations\":[\"Vendor-neutral format tests do not "
                        "establish live vendor compatibility or end-to-end enforcement.\"]}}"));
  // The MCP row, whole: an interface and what is missing, no test scope.
  EXPECT_THAT(body,
              HasSubstr("{\"id\":\"mcp\",\"name\":\"MCP\",\"capabilities\":[],\"coverage\":{"
                        "\"kind\":\"interface_only\",\"interface_name\":\"JSON-RPC caller\","
                        "\"missing_implementation\":\"No MCP transport ships in this binary; the "
                        "deployment must wire a JSON-RPC caller for a live path.\","
                        "\"limitations\":[\"Until a caller is wired, MCP capabilities are "
                        "reachable only as observed or inventory permissions.\"]}}"));
  base::json::Value doc = JSON(body);
  std::vector<std::string> names, interfaces;
  for (const base::json::Value& c : doc.Find("data")->Find("connectors")->array()) {
    names.push_back(Text(c, "name"));
    interfaces.push_back(Text(*c.Find("coverage"), "interface_name"));
    // Find gives nullptr for a key that is not there, so these two checks require the keys to be
    // left out; a null value would fail.
    EXPECT_EQ(c.Find("coverage")->Find("adapter_version"), nullptr);
    EXPECT_EQ(c.Find("coverage")->Find("tested_at"), nullptr);
  }
  EXPECT_THAT(names, ElementsAre("HTTP", "MCP", "CLI", "SQL", "Email", "Telephony", "Browser"));
  EXPECT_THAT(interfaces,
              ElementsAre("<absent>", "JSON-RPC caller", "process runner", "database handle",
                          "sender", "telephony provider", "page driver"));
  const std::vector<std::string> dnp = Texts(doc.Find("data")->Find("does_not_prove"));
  // The size is asserted rather than expected because the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(dnp.size(), 4u);
  EXPECT_EQ(dnp[0],
            "A native connector proves the execution path for its own actions only; it is not a "
            "claim about other routes to the same system.");
  EXPECT_THAT(dnp[3], ::testing::StartsWith("rail confirmation is client-reported: the evidence "
                                            "is supplied to the reconciler from outside TEVU"));
}

// One capability stays registered and bound through the three cases, so the empty rows and gaps
// expected below come from the input taken away and not from a lack of data.
TEST_F(PostureAPITest, AMissingInputMakesThePartialDocumentWithItsReason) {
  Register("crm.update", "1");
  Bind("crm.update", "1", types::ConnectorKind::kHTTP);
  struct Case {
    std::string name;
    bool catalog;
    bool bindings;
    bool catalog_fails;
    std::string reason;
  };
  const Case cases[] = {
      {"no catalog", false, true, false,
       "The capability catalog is not wired to this console, so connector capability lists and "
       "unwired capabilities cannot be enumerated."},
      {"an unreadable catalog", true, true, true,
       "The capability catalog could not be read, so connector capability lists and unwired "
       "capabilities cannot be enumerated."},
      {"no binding table", true, false, false,
       "The binding table is not wired to this console, so which capabilities have a wired path "
       "cannot be determined."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, not just the failing one: the loop shares one fixture, and passing nullopt
    // clears the error of the second case before the third runs with its catalog wired.
    catalog_.FailWith(c.catalog_fails ? std::optional(base::Error::New("disk gone"))
                                      : std::nullopt);
    Deps d = Full();
    if (!c.catalog) d.catalog = nullptr;
    if (!c.bindings) d.bindings = nullptr;
    Build(d);
    ResponseRecorder w = Get("/api/integrations");
    // A missing input does not fail the request: the answer is still 200, and the partial state
    // with its reason tells the client what it lacks.
    ASSERT_EQ(w.status(), 200);
    base::json::Value doc = JSON(w.body());
    EXPECT_EQ(Text(*doc.Find("meta"), "state"), "partial");
    EXPECT_THAT(Texts(doc.Find("meta")->Find("reasons")), ElementsAre(c.reason));
    EXPECT_THAT(Connectors(doc),
                ElementsAre("http:", "mcp:", "cli:", "sql:", "email:", "telephony:", "browser:"));
    // Without both inputs it cannot be said which capabilities lack a path, so the list is empty
    // rather than naming crm.update as a gap.
    EXPECT_TRUE(doc.Find("data")->Find("gaps")->array().empty());
    EXPECT_EQ(doc.Find("data")->Find("does_not_prove")->array().size(), 4u);
  }
}

// ---- Deployment -------------------------------------------------------------

TEST_F(PostureAPITest, WithoutDeploymentFactsOnlyTheBinarysOwnAreReported) {
  Build(Full());
  ResponseRecorder w = Get("/api/deployment");
  ASSERT_EQ(w.status(), 200);
  // The whole body is compared byte for byte, so key order, explicit nulls and the closing newline
  // are fixed here. The version is taken from the build and encoded as JSON before splicing, so
  // that a character needing an escape still matches.
  EXPECT_EQ(
      w.body(),
      "{\"meta\":{\"state\":\"partial\",\"observed_at\":\"2026-03-01T10:00:00Z\",\"reasons\":["
      "\"The daemon did not supply deployment posture to the console, so only facts knowable "
      "from this binary are reported.\"]},\"data\":{\"daemon\":{\"id\":null,\"version\":" +
          base::json::Encode(version::Facts().version).value() +
          ",\"started_at\":null},\"engine\":{\"version\":\"tevu-policy/1\"},\"mode\":"
          "\"unknown\",\"mode_statement\":\"The deployment mode was not supplied to the console, "
          "so no topology claim is made.\",\"storage\":{\"id\":\"storage-mode\",\"subject\":"
          "\"Storage mode\",\"value\":null,\"state\":\"unknown\",\"statement\":\"The storage "
          "mode was not supplied to the console, so no durability claim is made.\"},"
          "\"key_custody\":{\"id\":\"key-custody\",\"subject\":\"Installation key custody\","
          "\"value\":null,\"state\":\"unknown\",\"statement\":\"The console is not told where "
          "signing or custody keys live, so no key custody claim is made.\"},\"network\":{"
          "\"id\":\"console-listen\",\"subject\":\"Console listen address\",\"value\":null,"
          "\"state\":\"unknown\",\"statement\":\"The listen address was not supplied to the "
          "console, so its exposure class cannot be stated.\"},\"health\":[],"
          "\"does_not_prove\":[\"A loopback listen address limits network exposure of this "
          "console; it says nothing about the API listener.\",\"Version and build facts "
          "identify the binary; they do not prove the configuration is hardened.\",\"Health "
          "endpoint paths are reported, not probed; an unknown state is not a failure.\"]}}\n");
}

TEST_F(PostureAPITest, SuppliedFactsAreReportedTrimmed) {
  Deps d = Full();
  d.deployment.daemon_id = "  tevud-7 ";
  // The offset and the fraction are there to be lost: 08:30:00.75 at +02:00 is reported in UTC at
  // whole seconds, as 06:30:00Z.
  d.deployment.started_at = T("2026-02-28T08:30:00.75+02:00");
  d.deployment.mode = " kubernetes\t";
  d.deployment.storage_mode = " file ";
  d.deployment.health_paths = {"/healthz", "/v1/ready/"};
  Build(d);
  base::json::Value doc = JSON(Get("/api/deployment").body());
  EXPECT_EQ(Text(*doc.Find("meta"), "state"), "complete");
  const base::json::Value& data = *doc.Find("data");
  EXPECT_EQ(Text(*data.Find("daemon"), "id"), "tevud-7");
  EXPECT_EQ(Text(*data.Find("daemon"), "started_at"), "2026-02-28T06:30:00Z");
  EXPECT_EQ(Text(data, "mode"), "kubernetes");
  EXPECT_EQ(Text(data, "mode_statement"),
            "The daemon reports the deployment mode as \"kubernetes\".");
  EXPECT_EQ(Text(*data.Find("storage"), "value"), "file");
  EXPECT_EQ(Text(*data.Find("storage"), "state"), "reported");
  EXPECT_EQ(Text(*data.Find("storage"), "statement"),
            "The daemon reports its journal and registry storage as \"file\".");
  std::vector<std::string> health;
  for (const base::json::Value& h : data.Find("health")->array()) {
    EXPECT_EQ(Text(h, "state"), "unknown");
    EXPECT_EQ(Text(h, "http_status"), "null");
    EXPECT_EQ(Text(h, "observed_at"), "null");
    EXPECT_EQ(Text(h, "note"),
              "The console does not probe this endpoint; the path is reported, not observed.");
    health.push_back(Text(h, "id") + " " + Text(h, "path"));
  }
  // The id is made from the path by dropping the outer slashes and turning inner ones into
  // hyphens, so /v1/ready/ becomes health-v1-ready, while the path itself keeps its trailing
  // slash.
  EXPECT_THAT(health, ElementsAre("health-healthz /healthz", "health-v1-ready /v1/ready/"));
}

// The third accepted name, kubernetes, is covered by the trimming test above. A supplied statement
// is trimmed and replaces the built sentence when the mode is known.
TEST_F(PostureAPITest, TheModeIsOneOfThreeNamesExactly) {
  struct Case {
    std::string mode;
    std::string statement;
    std::string want_mode;
    std::string want_statement;
  };
  // Kubernetes with a capital is not recognised, so case counts. With the unknown mode k8s the
  // supplied statement "ours" is dropped too; otherwise the answer would pair an unknown mode with
  // a claim about it.
  const Case cases[] = {
      {"single_vm", "", "single_vm", "The daemon reports the deployment mode as \"single_vm\"."},
      {"air_gapped", "  One host, no uplink. ", "air_gapped", "One host, no uplink."},
      {"Kubernetes", "", "unknown",
       "The deployment mode was not supplied to the console, so no topology claim is made."},
      {"k8s", "ours", "unknown",
       "The deployment mode was not supplied to the console, so no topology claim is made."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Deps d = Full();
    d.deployment.mode = c.mode;
    d.deployment.mode_statement = c.statement;
    Build(d);
    base::json::Value doc = JSON(Get("/api/deployment").body());
    EXPECT_EQ(Text(*doc.Find("data"), "mode"), c.want_mode);
    EXPECT_EQ(Text(*doc.Find("data"), "mode_statement"), c.want_statement);
    // A mode text counts as supplied whether or not it is known.
    EXPECT_EQ(Text(*doc.Find("meta"), "state"), "complete");
  }
}

TEST_F(PostureAPITest, TheListenAddressIsClassedByItsHost) {
  struct Case {
    std::string addr;
    std::string statement;
  };
  // Four outcomes are covered: loopback, all interfaces, another IP address, and a name that
  // cannot be classed and so counts as exposed. localhost matches in any letter case but as a
  // whole host: localhost.evil.example merely begins with it. A bare ::1 without brackets or port
  // is understood, and an empty host as in :8443 means all interfaces.
  const Case cases[] = {
      {"127.0.0.1:8443",
       "The console listens on the loopback interface (127.0.0.1:8443); only this host can reach "
       "it."},
      {"localhost:8443",
       "The console listens on the loopback interface (localhost:8443); only this host can reach "
       "it."},
      {" LocalHost:8443 ",
       "The console listens on the loopback interface (LocalHost:8443); only this host can reach "
       "it."},
      {"[::1]:8443",
       "The console listens on the loopback interface ([::1]:8443); only this host can reach "
       "it."},
      {"::1", "The console listens on the loopback interface (::1); only this host can reach it."},
      {":8443",
       "The console listens on all interfaces of this host (:8443); it is exposed to any network "
       "the host joins."},
      {"0.0.0.0:8443",
       "The console listens on all interfaces of this host (0.0.0.0:8443); it is exposed to any "
       "network the host joins."},
      {"[::]:8443",
       "The console listens on all interfaces of this host ([::]:8443); it is exposed to any "
       "network the host joins."},
      {"10.0.0.5:8443",
       "The console listens on 10.0.0.5:8443, a non-loopback interface; it is exposed to the "
       "network that interface joins."},
      {"ops-console:8443",
       "The console listens on ops-console:8443, which does not parse as a loopback address; it "
       "is treated as exposed."},
      {"localhost.evil.example:8443",
       "The console listens on localhost.evil.example:8443, which does not parse as a loopback "
       "address; it is treated as exposed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Deps d = Full();
    d.deployment.listen_addr = c.addr;
    Build(d);
    base::json::Value doc = JSON(Get("/api/deployment").body());
    const base::json::Value& net = *doc.Find("data")->Find("network");
    // The value is trimmed but keeps its letter case, so " LocalHost:8443 " is reported as
    // LocalHost:8443 even though it is classed as loopback.
    EXPECT_EQ(Text(net, "value"), std::string(base::text::TrimSpace(c.addr)));
    EXPECT_EQ(Text(net, "state"), "reported");
    EXPECT_EQ(Text(net, "statement"), c.statement);
  }
}

// One supplied fact is enough for the complete state: here the mode, storage and network members
// stay unknown, yet the reason given without any facts is gone.
TEST_F(PostureAPITest, AHealthPathAloneCountsAsSupplied) {
  Deps d = Full();
  d.deployment.health_paths = {"/healthz"};
  Build(d);
  base::json::Value doc = JSON(Get("/api/deployment").body());
  EXPECT_EQ(Text(*doc.Find("meta"), "state"), "complete");
  EXPECT_TRUE(doc.Find("meta")->Find("reasons")->array().empty());
  const base::json::Value& data = *doc.Find("data");
  EXPECT_EQ(Text(data, "mode"), "unknown");
  EXPECT_EQ(Text(*data.Find("storage"), "state"), "unknown");
  EXPECT_EQ(Text(*data.Find("network"), "state"), "unknown");
  EXPECT_EQ(Text(*data.Find("network"), "value"), "null");
}

}  // namespace
}  // namespace tevu::console
