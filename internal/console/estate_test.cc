#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/console/operator_views.h"
#include "internal/console/operator_views_test_util.h"

namespace tevu::console {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EstateTest : public OperatorViewsTest {
 protected:
  types::Capability Cap(std::string id, std::string version, types::CustodyKind custody,
                        std::string endpoint = "", std::vector<std::string> allow = {}) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = std::move(version);
    c.custody = custody;
    c.endpoint = std::move(endpoint);
    for (std::string& a : allow) c.egress_allowlist.push_back(std::move(a));
    catalog_.Add(c);
    return c;
  }
  base::json::Value Document() {
    base::http::ResponseRecorder w = Get("/estate.json");
    EXPECT_EQ(w.status(), 200) << w.body();
    base::Result<base::json::Value> v = base::json::ParseOne(w.body());
    EXPECT_TRUE(v.has_value()) << w.body();
    return v ? *v : base::json::Value();
  }
};

TEST_F(EstateTest, DestinationsAreHostsLowerCasedWithoutRepeats) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> allow;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://API.Example.COM:8443/v1", {"  api.example.com:8443  "}, {"api.example.com:8443"}},
      {"mailto:Ops@Example.com", {}, {"ops@example.com"}},
      {"/just/a/path", {"b.example", "a.example", "A.EXAMPLE", " "}, {"a.example", "b.example"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    types::Capability cap;
    cap.endpoint = c.endpoint;
    for (const std::string& a : c.allow) cap.egress_allowlist.push_back(a);
    EXPECT_EQ(CapabilityDestinations(cap), c.want);
  }
}

TEST_F(EstateTest, EachCapabilityIsBlockedByOneThing) {
  Cap("done", "1", types::CustodyKind::kInline, "https://done.example/x");
  bindings_.Wire("t1", "done", "1");
  Cap("vault", "1", types::CustodyKind::kCustomerVault, "https://API.Example.COM:8443/v1",
      {"  api.example.com:8443  "});
  Cap("nowhere", "1", types::CustodyKind::kCustomerVault);
  Cap("pass", "1", types::CustodyKind::kPassThrough, "https://pass.example/");
  bindings_.Wire("t1", "pass", "1");
  Cap("odd", "1", static_cast<types::CustodyKind>(42), "https://api.example.com:8443/");
  Build(Full());
  base::Result<EstatePage> page =
      EstateFor(views::Sources{.bindings = &bindings_, .catalog = &catalog_}, "t1");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  std::vector<std::string> blocked;
  for (const EstateCapabilityView& c : page->capabilities) {
    blocked.push_back(c.capability_id + "=" + c.blocked_by);
  }
  EXPECT_THAT(blocked, ElementsAre("done=nothing", "nowhere=destination", "odd=custody",
                                   "pass=custody", "vault=egress"));
  EXPECT_EQ(page->summary, "5 registered capability versions: 1 enforced, 1 observed, 3 inventory");
  EXPECT_EQ(page->needs_egress_block + page->needs_custody_change + page->no_destination, 4);
  ASSERT_EQ(page->destinations.size(), 2u);  // done.example is enforced, so not reachable
  EXPECT_EQ(page->destinations[0].host, "api.example.com:8443");
  EXPECT_THAT(page->destinations[0].capabilities, ElementsAre("odd", "vault"));
  EXPECT_EQ(page->destinations[0].requires_egress_block, 1);
  EXPECT_EQ(page->destinations[0].requires_custody_change, 1);
  EXPECT_EQ(page->capabilities.back().next_step,
            "block direct egress to api.example.com:8443 and wire the path; the registration's "
            "own custody model then makes a refusal stop the call");

  base::json::Value doc = Document();
  EXPECT_EQ(doc.Find("schema")->string_value(), "tevu/estate-wiring/1");
  const base::json::Value& rows = *doc.Find("rows");
  ASSERT_EQ(rows.array().size(), 5u);
  EXPECT_TRUE(rows.array()[1].Find("destinations")->is_null());  // "nowhere"
  EXPECT_EQ(doc.Find("does_not_prove")->array().size(), 4u);
}

TEST_F(EstateTest, ElevenDestinationsPrintTenAndTheDocumentCarriesAll) {
  for (int i = 0; i < 11; ++i) {
    Cap("c" + std::to_string(i), "1", types::CustodyKind::kInline,
        "https://h" + std::to_string(i) + ".example/");
  }
  Cap("c0", "10", types::CustodyKind::kInline, "https://h0.example/");
  Cap("c0", "9", types::CustodyKind::kInline, "https://h0.example/");
  Build(Full());
  base::http::ResponseRecorder w = Get("/estate");
  ASSERT_EQ(w.status(), 200) << w.body();
  std::vector<std::string> hosts = AttrValues(w.body(), "data-host");
  ASSERT_EQ(hosts.size(), 10u);
  EXPECT_EQ(hosts.front(), "h0.example");  // three versions reach it
  EXPECT_EQ(hosts[1], "h1.example");       // then by host
  std::vector<std::string> c0;
  for (const std::string& v : AttrValues(w.body(), "data-capability")) {
    if (v.starts_with("c0@")) c0.push_back(v);
  }
  EXPECT_THAT(c0, ElementsAre("c0@1", "c0@10", "c0@9"));
  base::json::Value doc = Document();
  EXPECT_EQ(doc.Find("direct_destinations")->array().size(), 11u);
  EXPECT_EQ(doc.Find("direct_destinations")->array()[0].Find("count")->number_text(), "3");
  EXPECT_EQ(doc.Find("notes")->array()[0].string_value(),
            "11 destinations are reachable directly; the page prints the top 10 and the JSON "
            "document carries every one");
}

TEST_F(EstateTest, WithoutACatalogueNothingIsCounted) {
  Deps deps = Full();
  deps.catalog = nullptr;
  Build(deps);
  base::json::Value doc = Document();
  EXPECT_FALSE(doc.Find("catalogue_wired")->bool_value());
  EXPECT_EQ(doc.Find("capabilities")->Find("registered")->number_text(), "0");
  EXPECT_TRUE(doc.Find("direct_destinations")->array().empty());
  EXPECT_TRUE(doc.Find("rows")->array().empty());
  ASSERT_EQ(doc.Find("notes")->array().size(), 1u);
  EXPECT_THAT(doc.Find("notes")->array()[0].string_value(),
              StartsWith("no capability catalogue is wired to this console"));
  EXPECT_THAT(Get("/estate").body(), HasSubstr("No capability catalogue is wired"));
}

TEST_F(EstateTest, AnUnreadableCatalogueAnswers500) {
  catalog_.FailWith(base::Error::New("registry down"));
  Build(Full());
  base::http::ResponseRecorder w = Get("/estate");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("The estate wiring view could not be computed: capability "
                                  "catalog: registry down"));
  w = Get("/estate.json");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(w.body(), HasSubstr("\"server_error\""));
  EXPECT_THAT(w.body(), HasSubstr("The estate wiring document could not be computed: capability "
                                  "catalog: registry down"));
}

}  // namespace
}  // namespace tevu::console
