// Declarations read from tags, labels and the "x-tevu" object, destinations,
// and the candidate every inventory reader forms from one object.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/catalogimport/internal_builder.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport::internal {
namespace {

std::vector<std::string> Fields(const std::vector<Decision>& ds) {
  std::vector<std::string> out;
  for (const Decision& d : ds) out.push_back(d.field);
  return out;
}

const Finding* FindingFor(const Candidate& c, std::string_view field) {
  for (const Finding& f : c.inferred) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

TEST(InventorySources, VocabularyAndExactMatch) {
  EXPECT_EQ(InventorySourceVocabulary(), "aws, azure, gcp, okta, entra");
  EXPECT_TRUE(IsInventorySource("gcp"));
  for (std::string_view s : {"AWS", " aws", "openapi", "kong", ""}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(IsInventorySource(s));
  }
}

TEST(Declarations, TagKeysPrefixesAndValues) {
  struct Case {
    std::string key, value;
    bool is_declaration;
    std::string field, got;
  } cases[] = {
      {"tevu-risk-tier", "R2", true, "risk-tier", "R2"},
      {"x-tevu-risk-tier", "R2", true, "risk-tier", "R2"},
      {"  TEVU-Risk-Tier ", " r3 ", true, "risk-tier", "r3"},  // keys fold, values keep case
      {"X-TEVU-Data-Class", "PII", true, "data-class", "PII"},
      {"tevu-tier", "   ", false, "", ""},  // a blank value declares nothing
      {"tevu-tier", "", false, "", ""},
      {"tier", "R1", false, "", ""},
      {"xtevu-tier", "R1", false, "", ""},
      {"tevu- tier", "R1", true, " tier", "R1"},  // the rest is not trimmed again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::optional<DeclaredTag> t = DeclarationTag(c.key, c.value);
    ASSERT_EQ(t.has_value(), c.is_declaration);
    if (!t) continue;
    EXPECT_EQ(t->field, c.field);
    EXPECT_EQ(t->value, c.got);
  }
}

TEST(Declarations, KeysAreJudgedAsTheirLowerCasedForm) {
  // DeclarationKey passes an ASCII key over without lower-casing it; it must
  // agree with the lower-cased form for every key, ASCII or not.
  auto lowered = [](std::string_view key) {
    std::string k = base::text::ToLower(base::text::TrimSpace(key));
    return k.starts_with("x-tevu-") || k.starts_with("tevu-");
  };
  const std::string keys[] = {
      "",
      "tevu-",
      "tevu",
      "TEVU-Risk-Tier",
      " \tx-TEVU-data-class\n",
      "X-Tevu-",
      "x-tevu",
      "x_tevu-tier",
      "tevu_tier",
      "team",
      "Tevu-\xc3\xa9",
      "\xc2\xa0tevu-tier",  // a no-break space is trimmed
      "\xe2\x84\xaa"
      "-tevu-",            // the Kelvin sign lower-cases to k
      "T\xc3\x89VU-tier",  // É is no E
      "\xc4\xb0tevu-",     // İ lower-cases to i
      std::string("tevu-\0", 6),
      "@evu-tier",
      "[evu-tier",
  };
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(DeclarationKey(k), lowered(k));
    // A key that is none never declares, whatever the value.
    if (!lowered(k)) {
      EXPECT_FALSE(DeclarationTag(k, "R2"));
    }
  }
  for (int a = 0; a < 0x80; ++a) {
    const std::string k = std::string(1, static_cast<char>(a)) + "EVU-tier";
    ASSERT_EQ(DeclarationKey(k), lowered(k)) << a;
  }
  std::optional<DeclaredTag> t = DeclarationTag(" TEVU-Risk-Tier ", " r3 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->field, "risk-tier");
  EXPECT_EQ(t->value, "r3");
}

TEST(Declarations, TagViewsDeclareAsTheirMapDoes) {
  // AWS tags go to DeclarationTags as ordered views instead of a map of
  // copies; the declaration must be the map's for every list of tags, with
  // keys given twice (the last one standing, a blank one included) and keys
  // in any order.
  using Tags = std::vector<TagView>;
  const Tags cases[] = {
      {},
      {{"team", "payroll"}},
      {{"tevu-tier", "R2"}, {"tevu-tier", "R3"}},
      {{"tevu-tier", "R2"}, {"tevu-tier", ""}},
      {{"tevu-tier", ""}, {"tevu-tier", "R3"}},
      {{"x-tevu-risk-tier", "R3"}, {"tevu-tier", "R2"}},
      {{"tevu-tier", "R2"}, {"x-tevu-risk-tier", "R3"}},
      {{"TEVU-Tier", "R1"}, {"tevu-tier", "R2"}, {"Tevu-tier", "R3"}},
      {{"tevu-actions", "read"}, {"tevu-action", "write"}, {"tevu-actions", "send"}},
      {{"tevu-endpoint", "https://b.example"},
       {"team", "x"},
       {"tevu-data-class", "pii"},
       {"tevu-endpoint", "a.example"},
       {"tevu-allowlist", "z.example,y.example"}},
      {{"tevu-resource", "b"},
       {"tevu-resource-id", "a"},
       {"tevu-capability-id", "c d"},
       {"tevu-resource", "b"}},
  };
  for (const Tags& c : cases) {
    SCOPED_TRACE(c.size());
    TagMap map;
    for (const auto& [k, v] : c) map[std::string(k)] = v;
    std::vector<TagView> ordered;
    DeclaringTags(c, ordered);
    EXPECT_EQ(DeclarationTags(ordered), DeclarationTags(map));
    for (const TagView& t : ordered) EXPECT_TRUE(DeclarationKey(t.first));
  }
}

TEST(Declarations, CanonicalNamesAndAliases) {
  struct Case {
    std::string written, canonical;
  } cases[] = {
      {"capability-id", "capability-id"},
      {"capability_id", "capability-id"},
      {"risk-tier", "risk-tier"},
      {"risk_tier", "risk-tier"},
      {"tier", "risk-tier"},
      {"actions", "actions"},
      {"action", "actions"},
      {"data-class", "data-class"},
      {"data_class", "data-class"},
      {"resource", "resource"},
      {"resource-id", "resource"},
      {"resource_id", "resource"},
      {"allowlist", "allowlist"},
      {"egress", "allowlist"},
      {"egress-allowlist", "allowlist"},
      {"endpoint", "endpoint"},
      {"egress_allowlist", ""},
      {"risk tier", ""},
      {" tier", ""},
      {"owner", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(DeclarationCanonical(c.written), c.canonical);
  }
}

TEST(Declarations, ListsSplitAtCommaSemicolonAndSpace) {
  EXPECT_EQ(SplitDeclarationList("read, write;send"),
            (std::vector<std::string>{"read", "write", "send"}));
  EXPECT_EQ(SplitDeclarationList(" ,; a,,b ;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitDeclarationList(",; ").empty());
}

TEST(Declarations, TagMapsConflictOnlyOnDifferingScalars) {
  struct Case {
    std::string name;
    TagMap tags;
    std::string conflict, tier;
  } cases[] = {
      {"tier alias against risk-tier",
       {{"tevu-tier", "R2"}, {"x-tevu-risk-tier", "R3"}},
       "risk-tier",
       "R3"},
      {"both R2", {{"tevu-tier", "R2"}, {"x-tevu-risk-tier", "R2"}}, "", "R2"},
      // Values compare byte for byte; names in byte order put risk_tier first.
      {"case differs in the value",
       {{"tevu-tier", "R2"}, {"tevu-risk_tier", "r2"}},
       "risk-tier",
       "R2"},
      // Sorted by name: capability-id conflicts first and is kept.
      {"first conflict kept",
       {{"tevu-capability-id", "a"},
        {"tevu-capability_id", "b"},
        {"tevu-tier", "R1"},
        {"x-tevu-tier", "R2"}},
       "capability-id",
       "R2"},
      {"a blank value is no conflict", {{"tevu-tier", "R2"}, {"x-tevu-tier", " "}}, "", "R2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XtevuDeclaration d = DeclarationTags(c.tags);
    EXPECT_EQ(d.conflict, c.conflict);
    EXPECT_EQ(d.risk_tier, c.tier);
  }
  // Lists never conflict: both tags add their items, in name order.
  XtevuDeclaration d = DeclarationTags(
      {{"tevu-actions", "read write"}, {"x-tevu-action", "send"}, {"tevu-egress", "a.example;b"}});
  EXPECT_EQ(d.actions, (std::vector<std::string>{"read", "write", "send"}));
  EXPECT_EQ(d.allowlist, (std::vector<std::string>{"a.example", "b"}));
  EXPECT_EQ(d.conflict, "");
}

TEST(Declarations, TagListsCutAtTheFirstColon) {
  std::vector<std::string> tags = {"tevu-data-class:pii", " TEVU-Tier : R1 ", "tevu-resource=res_a",
                                   "HideApp", "tevu-endpoint:https://app.example:8443/x"};
  XtevuDeclaration d = DeclarationTagList(tags);
  EXPECT_EQ(d.data_class, "pii");
  EXPECT_EQ(d.risk_tier, "R1");
  EXPECT_EQ(d.resource, "");  // "=" is no separator
  EXPECT_EQ(d.endpoint, "https://app.example:8443/x");
  EXPECT_EQ(DeclarationTagList(std::vector<std::string>{"tevu-tier:R1", "tevu-tier:R2"}).conflict,
            "risk-tier");
}

TEST(Declarations, TheObjectWinsWithoutAConflict) {
  XtevuDeclaration tags = DeclarationTags({{"tevu-tier", "R3"}, {"tevu-actions", "read"}});
  XtevuObject object{.risk_tier = " R1 ", .actions = {}, .data_class = "  "};
  XtevuDeclaration d = tags.Merged(object);
  EXPECT_EQ(d.risk_tier, "R1");
  EXPECT_EQ(d.conflict, "");
  EXPECT_EQ(d.actions, std::vector<std::string>{"read"});  // an empty list replaces nothing
  EXPECT_EQ(d.data_class, "");

  XtevuObject lists{.actions = {"write", "send"}, .allowlist = {"x.example"}};
  EXPECT_EQ(tags.Merged(lists).actions, (std::vector<std::string>{"write", "send"}));
  EXPECT_EQ(tags.Merged(lists).allowlist, std::vector<std::string>{"x.example"});
  EXPECT_EQ(tags.Merged(std::nullopt), tags);

  // A conflict among the tags stays even where the object names the field.
  XtevuDeclaration conflicting = DeclarationTags({{"tevu-tier", "R2"}, {"x-tevu-risk-tier", "R3"}});
  EXPECT_EQ(conflicting.Merged(XtevuObject{.risk_tier = "R1"}).conflict, "risk-tier");
}

TEST(Destinations, URLHostOrNeither) {
  struct Case {
    std::string raw, endpoint, host;
  } cases[] = {
      {" https://api.example.com:8443/v1 ", "https://api.example.com:8443/v1", ""},
      {"https://", "", ""},  // a URL without a host
      {"mailto://", "", ""},
      {"db.example.net", "", "db.example.net"},
      {" db.example.net:5432 ", "", "db.example.net:5432"},
      {"db.example.net/path", "", ""},
      {"two words", "", ""},
      {"tab\there", "", ""},
      {"https://user:pw@h.example:1/p?q#f", "https://user:pw@h.example:1/p?q#f", ""},
      {"https://[::1]:8443", "https://[::1]:8443", ""},
      {"https://h%C3%A9.example/", "https://h%C3%A9.example/", ""},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SplitDestination s = SplitInventoryDestination(c.raw);
    EXPECT_EQ(s.endpoint, c.endpoint);
    EXPECT_EQ(s.host, c.host);
    // The authority that comes with an endpoint is the one the builder would
    // have taken from it.
    EXPECT_EQ(s.authority, s.endpoint.empty() ? "" : AuthorityOf(s.endpoint));
  }
}

TEST(JsonPath, StringsOnlyThroughObjects) {
  base::Result<base::json::Value> v = base::json::ParseOne(
      R"({"signOn": {"url": " https://a.example ", "n": 3, "deep": {"x": "y"}},
          "top": "t", "dup": {"k": "first"}})");
  ASSERT_TRUE(v);
  ValueMap m = ValueMap::Empty();
  for (const base::json::Value::Member& mem : v->object()) m.map()[mem.key] = mem.value;
  struct Case {
    std::initializer_list<std::string_view> path;
    std::string want;
  } cases[] = {
      {{"signOn", "url"}, "https://a.example"},
      {{"signOn", "n"}, ""},
      {{"signOn", "deep"}, ""},
      {{"signOn", "deep", "x"}, "y"},
      {{"signOn", "URL"}, ""},  // member names match exactly
      {{"top"}, "t"},
      {{"top", "x"}, ""},
      {{"missing", "url"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path.begin());
    EXPECT_EQ(JsonPathString(m, c.path), c.want);
  }
}

InventoryItem Bucket(XtevuDeclaration declared = {}) {
  return {.provider = "aws",
          .service = "s3",
          .name = "my-bucket",
          .reference = "arn:aws:s3:::my-bucket",
          .origin = "AWS resource arn:aws:s3:::my-bucket",
          .declared = std::move(declared)};
}

TEST(InventoryCandidate, AnUndeclaredObjectIsInvokeAtR4Guessed) {
  base::Result<Candidate> c = InventoryCandidate(Source::kAWS, "cli", Bucket());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->capability_id, "aws_s3_my_bucket");
  EXPECT_EQ(c->source, "aws");
  EXPECT_EQ(c->connector, "cli");
  EXPECT_EQ(c->kind, "tool");
  EXPECT_EQ(c->version, "1.0.0");
  EXPECT_EQ(c->risk_tier, "R4");
  EXPECT_EQ(c->actions, std::vector<std::string>{"invoke"});
  EXPECT_EQ(c->data_class, "unknown");
  EXPECT_EQ(c->endpoint, "");
  EXPECT_EQ(c->method, "");
  EXPECT_TRUE(c->egress_allowlist.empty());
  const Finding* endpoint = FindingFor(*c, "endpoint");
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->value, "");
  EXPECT_EQ(endpoint->basis,
            "the export names no destination for this object, so no destination could be "
            "inferred");
  EXPECT_EQ(Fields(c->must_decide),
            (std::vector<std::string>{"owner", "data_class", "tier", "resource", "allowlist",
                                      "capability_id", "method", "resource"}));
  EXPECT_NE(c->must_decide[2].reason.find("GUESS"), std::string::npos);
  EXPECT_EQ(c->must_decide[5].reason,
            "the export lists the object \"arn:aws:s3:::my-bucket\"; an inventory records what "
            "EXISTS, not what an agent may do with it, so a person must decide whether access to "
            "this object is a capability the estate governs, and which operation and verbs it "
            "names");
  EXPECT_EQ(c->must_decide[7].reason,
            "the export names the object \"arn:aws:s3:::my-bucket\" as s3; a person must register "
            "a resource for it (tevuctl resource add --resource-id <id> --locator "
            "\"arn:aws:s3:::my-bucket\") and bind this capability to that id, because the importer "
            "does not turn a provider identifier into an TEVU resource id");
  EXPECT_TRUE(c->Validate());
}

TEST(InventoryCandidate, DeclarationsRefineTheSuggestion) {
  base::Result<Candidate> c = InventoryCandidate(Source::kAWS, "cli",
                                                 Bucket({.capability_id = "billing api",
                                                         .risk_tier = "r1",
                                                         .actions = {"read", "write"},
                                                         .data_class = "PII",
                                                         .resource = "res_bucket"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->capability_id, "billing_api");
  EXPECT_EQ(c->risk_tier, "R1");
  EXPECT_EQ(c->actions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(c->data_class, "pii");
  EXPECT_EQ(c->resource_id, "res_bucket");
  // A declared tier is no guess.
  EXPECT_EQ(c->must_decide[2].reason.find("GUESS"), std::string::npos);

  base::Result<Candidate> clean =
      InventoryCandidate(Source::kAWS, "cli", Bucket({.capability_id = "Billing.API-v2_x"}));
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->capability_id, "Billing.API-v2_x");
}

TEST(InventoryCandidate, DeclaredHostIsCarriedAsAnEgressAuthority) {
  for (std::string host : {"db.example.net", "db.example.net:5432"}) {
    SCOPED_TRACE(host);
    base::Result<Candidate> c =
        InventoryCandidate(Source::kAWS, "cli", Bucket({.endpoint = " " + host}));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->endpoint, "");
    EXPECT_EQ(c->egress_allowlist, std::vector<std::string>{host});
    const Finding* f = FindingFor(*c, "endpoint");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->value, "");
    EXPECT_EQ(f->basis,
              "declared by the export in an tevu-endpoint annotation; TEVU registers a destination "
              "as a URL, so the export's host is carried as an egress authority and the endpoint "
              "stays an operator decision");
    EXPECT_EQ(Fields(c->must_decide),
              (std::vector<std::string>{"owner", "data_class", "tier", "resource", "allowlist",
                                        "endpoint", "capability_id", "method", "resource"}));
    EXPECT_EQ(c->must_decide[5].reason,
              "the export names the host \"" + host +
                  "\"; pass --endpoint <url> with the scheme and port the capability actually "
                  "uses, because TEVU registers a destination as a URL and the importer will not "
                  "guess one");
  }
  // A declared allowlist is kept instead of the host.
  base::Result<Candidate> c = InventoryCandidate(
      Source::kAWS, "cli", Bucket({.allowlist = {"proxy.example"}, .endpoint = "db.example.net"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->egress_allowlist, std::vector<std::string>{"proxy.example"});
}

TEST(InventoryCandidate, DeclaredURLBecomesTheEndpoint) {
  base::Result<Candidate> c = InventoryCandidate(
      Source::kAWS, "cli", Bucket({.endpoint = "https://api.example.com:8443/v1"}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->endpoint, "https://api.example.com:8443/v1");
  EXPECT_EQ(c->egress_allowlist, std::vector<std::string>{"api.example.com:8443"});
  ASSERT_FALSE(c->must_decide.empty());
  EXPECT_EQ(c->must_decide.back().field, "endpoint");
  EXPECT_EQ(c->must_decide.back().reason,
            "the export names the destination \"https://api.example.com:8443/v1\"; a person must "
            "confirm it is the only destination this capability may reach, and that the "
            "registered operation is the one that reaches it");

  base::Result<Candidate> declared = InventoryCandidate(
      Source::kAWS, "cli",
      Bucket({.allowlist = {"a.example", "b.example"}, .endpoint = "https://api.example.com"}));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->egress_allowlist, (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(InventoryCandidate, NotesReadAsTheirFormats) {
  // The notes are put together without the formatter; each must read as its
  // format does, with references and destinations that %q escapes.
  struct Case {
    std::string reference, name, service, endpoint;
  } cases[] = {
      {"arn:aws:s3:::my-bucket", "my-bucket", "s3", ""},
      {"", "only \"name\"", "s3", "https://h.example/a b"},
      {"  ", "tab\there", "", "host.example:99"},
      {"ref \\ \x01\xff\xe2\x98\xba\xc2\xa0\n", "n", "svc \"x\"", "https://h.example/\xe2\x98\xba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + "|" + c.name);
    InventoryItem item = Bucket({.endpoint = c.endpoint});
    item.reference = c.reference;
    item.name = c.name;
    item.service = c.service;
    base::Result<Candidate> got = InventoryCandidate(Source::kAWS, "cli", item);
    ASSERT_TRUE(got) << got.error().Message();
    const std::string reference = base::text::TrimSpace(c.reference).empty() ? c.name : c.reference;
    std::vector<std::string> want;
    SplitDestination split = SplitInventoryDestination(c.endpoint);
    if (!split.host.empty()) {
      want.push_back(base::text::Sprintf(
          "the export names the host %q; pass --endpoint <url> with the scheme and port the "
          "capability actually uses, because TEVU registers a destination as a URL and the "
          "importer will not guess one",
          split.host));
    }
    want.push_back(base::text::Sprintf(
        "the export lists the object %q; an inventory records what EXISTS, not what an agent may "
        "do with it, so a person must decide whether access to this object is a capability the "
        "estate governs, and which operation and verbs it names",
        reference));
    want.push_back(
        "an inventory export names no operation, so a person must declare the registered "
        "operation (one printable token with no whitespace; for the cli connector, the command "
        "name this capability runs), because a registration at R2+ without one is refused");
    want.push_back(base::text::Sprintf(
        "the export names the object %q as %s; a person must register a resource for it "
        "(tevuctl resource add --resource-id <id> --locator %q) and bind this capability to that "
        "id, because the importer does not turn a provider identifier into an TEVU resource id",
        reference, c.service, reference));
    if (!split.endpoint.empty()) {
      want.push_back(base::text::Sprintf(
          "the export names the destination %q; a person must confirm it is the only destination "
          "this capability may reach, and that the registered operation is the one that reaches "
          "it",
          split.endpoint));
    }
    ASSERT_EQ(got->must_decide.size(), 5 + want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got->must_decide[5 + i].reason, want[i]);
  }
}

TEST(InventoryCandidate, TheItemsDestinationAndNeither) {
  InventoryItem item = Bucket();
  item.destination = "https://x.example/a";
  item.destination_basis = "the record's own address";
  base::Result<Candidate> c = InventoryCandidate(Source::kAzure, "cli", item);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpoint, "https://x.example/a");
  EXPECT_EQ(FindingFor(*c, "endpoint")->basis, "the record's own address");

  // A declared endpoint wins over the item's destination.
  item.declared.endpoint = "https://declared.example";
  c = InventoryCandidate(Source::kAzure, "cli", item);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpoint, "https://declared.example");

  item = Bucket();
  item.destination = "x.example/a b";
  item.destination_basis = "the record's own address";
  c = InventoryCandidate(Source::kAzure, "cli", item);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->endpoint, "");
  EXPECT_TRUE(c->egress_allowlist.empty());
  EXPECT_EQ(FindingFor(*c, "endpoint")->basis,
            "the record's own address; the value \"x.example/a b\" is neither a URL nor a bare "
            "host, so it was NOT carried as a destination");
}

TEST(InventoryCandidate, Refusals) {
  InventoryItem nameless{.provider = "", .service = "", .name = "", .origin = "record 3"};
  struct Case {
    std::string name;
    InventoryItem item;
    std::string want;
  } cases[] = {
      {"conflict", Bucket(DeclarationTags({{"tevu-tier", "R2"}, {"x-tevu-risk-tier", "R3"}})),
       "catalogimport: aws AWS resource arn:aws:s3:::my-bucket declares conflicting risk-tier "
       "annotations"},
      {"no name", nameless,
       "catalogimport: the aws export records an object with no name (record 3), so no "
       "capability id could be derived"},
      {"tier", Bucket({.risk_tier = "R9"}),
       "catalogimport: aws AWS resource arn:aws:s3:::my-bucket: the source declares risk tier "
       "\"R9\", which TEVU cannot name; it must be one of R0, R1, R2, R3 or R4"},
      {"action", Bucket({.actions = {"fly"}}),
       "catalogimport: aws AWS resource arn:aws:s3:::my-bucket: the source declares the action "
       "\"fly\", which TEVU does not define"},
      {"class", Bucket({.data_class = "secret"}),
       "catalogimport: aws AWS resource arn:aws:s3:::my-bucket: the source declares data class "
       "\"secret\", which TEVU cannot name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Candidate> got = InventoryCandidate(Source::kAWS, "cli", c.item);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

TEST(SortCandidates, ByIdThenOrigin) {
  std::vector<Candidate> cs = {{.capability_id = "b", .origin = "1"},
                               {.capability_id = "a", .origin = "z"},
                               {.capability_id = "a", .origin = "y"},
                               {.capability_id = "B", .origin = "0"}};
  SortCandidates(cs);
  std::vector<std::string> got;
  for (const Candidate& c : cs) got.push_back(c.capability_id + c.origin);
  EXPECT_EQ(got, (std::vector<std::string>{"B0", "ay", "az", "b1"}));
}

TEST(SortCandidates, OrdersAsTheStableSortOfTheCandidates) {
  // The candidates are put in order in place; the result must be the stable
  // sort's, candidates of one id and origin keeping their order (told apart
  // here by their version).
  for (size_t n : {0u, 1u, 2u, 7u, 64u, 257u}) {
    SCOPED_TRACE(n);
    std::vector<Candidate> cs;
    for (size_t i = 0; i < n; ++i) {
      cs.push_back({.capability_id = std::string(1, static_cast<char>('a' + (i * 5) % 7)),
                    .version = std::to_string(i),
                    .origin = std::to_string((i * 3) % 4),
                    .egress_allowlist = {std::to_string(i)}});
    }
    std::vector<Candidate> want = cs;
    std::stable_sort(want.begin(), want.end(), [](const Candidate& a, const Candidate& b) {
      if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
      return a.origin < b.origin;
    });
    SortCandidates(cs);
    EXPECT_EQ(cs, want);
  }
}

}  // namespace
}  // namespace tevu::catalogimport::internal
