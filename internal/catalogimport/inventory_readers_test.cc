// The five inventory readers over fixtures (candidates compared with golden
// JSON), the document shapes each accepts and refuses, and what each takes
// from its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "internal/catalogimport/candidate.h"
#include "internal/catalogimport/internal_inventory.h"

namespace tevu::catalogimport {
namespace {

// Files are looked up under TEVU_TESTDATA when it is set, otherwise under "testdata" relative to
// the working directory. The null check matters because building a std::string from a null pointer
// is undefined.
std::string TestdataPath(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/" + std::string(name);
}

// A file that cannot be opened comes back as an empty string with no error, so callers have to
// notice emptiness themselves. Binary mode keeps line endings as stored, which the byte-for-byte
// golden comparison depends on.
std::string ReadTestdata(std::string_view name) {
  std::ifstream in(TestdataPath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An encoding failure is returned as text in place of the JSON, so it shows up as a readable
// mismatch in the comparison instead of a dereferenced error. The added newline is part of the
// golden format.
std::string Indented(const std::vector<Candidate>& cands) {
  base::json::WriteOptions o;
  o.indent = "  ";
  base::Result<std::string> s = base::json::Encode(cands, o);
  return s ? *s + "\n" : s.error().Message();
}

// With TEVU_UPDATE_GOLDEN set the golden file is written instead.
void ExpectGolden(const std::vector<Candidate>& cands, std::string_view name) {
  std::string got = Indented(cands);
  // Being set is enough; an empty value counts too. The early return means nothing is compared in
  // such a run, so only the other expectations of the calling test still check the candidates.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestdataPath(name), std::ios::binary | std::ios::trunc) << got;
    return;
  }
  std::string golden = ReadTestdata(name);
  // ASSERT leaves only this function, not the calling test, so the caller's loop goes on to its
  // next fixture. It also stops a missing file from producing a long and misleading diff against
  // an empty string.
  ASSERT_FALSE(golden.empty()) << "no golden file " << TestdataPath(name);
  EXPECT_EQ(got, golden) << name;
}

// A refusal is recorded as a test failure and an empty list is returned, since gtest's ASSERT
// macros cannot be used in a function that returns a value. Callers that index the result must
// check its size first.
std::vector<Candidate> MustParse(std::string_view source, std::string_view data) {
  base::Result<std::vector<Candidate>> r = Parse(source, data);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<Candidate>{};
}

// Both outcomes become one string, so a table can hold either in the same column: a successful
// parse of two records reads "accepted 2 candidate(s)", a refusal is the error message itself. An
// unexpected success therefore fails with its count visible.
std::string Refusal(std::string_view source, std::string_view data) {
  base::Result<std::vector<Candidate>> r = Parse(source, data);
  if (r) return "accepted " + std::to_string(r->size()) + " candidate(s)";
  return r.error().Message();
}

// A wrong count is reported but does not stop the test, so an empty list has to yield a default
// Candidate rather than reach cands[0]. With several candidates the first is returned after the
// failure is recorded.
Candidate One(const std::vector<Candidate>& cands) {
  EXPECT_EQ(cands.size(), 1u);
  return cands.empty() ? Candidate{} : cands[0];
}

// The result points into c.inferred, so the candidate must outlive it; passing a temporary would
// leave it dangling. The first finding for the field wins, and null means there is none.
const Finding* FindingFor(const Candidate& c, std::string_view field) {
  for (const Finding& f : c.inferred) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Order is kept, so comparing this list with the expected ids checks the readers' sorting as well
// as the ids.
std::vector<std::string> Ids(const std::vector<Candidate>& cands) {
  std::vector<std::string> out;
  for (const Candidate& c : cands) out.push_back(c.capability_id);
  return out;
}

TEST(InventoryReaders, FixturesMatchTheirGoldenCandidates) {
  // The ids are spelled out beside the golden file because they are compared even when golden
  // files are being rewritten, which catches a changed id that a rewrite would otherwise absorb.
  struct Case {
    std::string source, fixture, golden;
    std::vector<std::string> ids;
  } cases[] = {
      {"aws",
       "aws.json",
       "aws.candidates.json",
       {"aws_lambda_pay_run", "aws_s3_ledger", "invoice_queue"}},
      {"azure",
       "azure.json",
       "azure.candidates.json",
       {"azure_microsoft_sql_servers_ledger_sql", "azure_microsoft_web_sites_payroll_web"}},
      {"gcp",
       "gcp.json",
       "gcp.candidates.json",
       {"gcp_asset_batch_1", "gcp_storage_googleapis_com_bucket_reports_bucket"}},
      {"okta",
       "okta.json",
       "okta.candidates.json",
       {"okta_application_0oa2wiki", "okta_application_expenses"}},
      {"entra",
       "entra.json",
       "entra.candidates.json",
       {"entra_application_9d2e_object", "entra_application_payroll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string data = ReadTestdata(c.fixture);
    // Stops the whole test at an absent fixture, later cases included, before an empty document
    // could be mistaken for a reader's refusal.
    ASSERT_FALSE(data.empty());
    std::vector<Candidate> cands = MustParse(c.source, data);
    EXPECT_EQ(Ids(cands), c.ids);
    ExpectGolden(cands, c.golden);
  }
}

// Three outcomes are kept apart for a document with no candidates: text that does not decode, a
// decoded document without the list, and a list with no records. Each has its own message, and a
// null list counts as absent, not as empty.
TEST(InventoryReaders, DocumentShapes) {
  const std::string aws_record = R"({"ResourceARN": "arn:aws:s3:::b"})";
  const std::string azure_record = R"({"id": "/x/y", "name": "y"})";
  const std::string gcp_record = R"({"name": "//s/b"})";
  const std::string okta_record = R"({"id": "0oa", "label": "L"})";
  const std::string entra_record = R"({"displayName": "D"})";
  // Expected when the document decodes but holds no list under the known key. {"PaginationToken":
  // ""} gets this message, while [] gets the "lists no resources" one.
  const std::string aws_not_a_list =
      "catalogimport: the AWS export is not a resource list: want "
      "{\"ResourceTagMappingList\":[{\"ResourceARN\":...}]} or a bare array of those records "
      "(produce it with: aws resourcegroupstaggingapi get-resources --output json)";
  const std::string azure_not_a_list =
      "catalogimport: the Azure export is not a resource list: want a bare array of resources or "
      "{\"value\":[...]} (produce it with: az resource list --output json)";
  const std::string gcp_not_a_list =
      "catalogimport: the GCP export is not an asset list: want a bare array of assets or "
      "{\"assets\":[...]} (produce it with: gcloud asset search-all-resources --format=json)";
  const std::string okta_not_a_list =
      "catalogimport: the Okta export is not an application list: want a bare array of "
      "applications or {\"applications\":[...]} (produce it from GET /api/v1/apps)";
  const std::string entra_not_a_list =
      "catalogimport: the Entra export is not an application list: want a bare array of "
      "applications or {\"value\":[...]} (produce it with: az ad app list --output json)";
  // Each source is tried with a bare array and with its envelope object. The lower-case
  // resourcetagmappinglist row shows that the envelope key is matched without regard to case.
  struct Case {
    std::string source, doc, want;
  } cases[] = {
      {"aws", "[" + aws_record + "]", "accepted 1 candidate(s)"},
      {"aws", R"({"ResourceTagMappingList": [)" + aws_record + "]}", "accepted 1 candidate(s)"},
      {"aws", R"({"resourcetagmappinglist": [)" + aws_record + "]}", "accepted 1 candidate(s)"},
      {"aws", R"({"ResourceTagMappingList": []})",
       "catalogimport: the AWS export lists no resources, so there is nothing to suggest"},
      {"aws", "[]",
       "catalogimport: the AWS export lists no resources, so there is nothing to suggest"},
      {"aws", R"({"PaginationToken": ""})", aws_not_a_list},
      {"aws", R"({"ResourceTagMappingList": null})", aws_not_a_list},
      {"aws", "null", aws_not_a_list},
      {"aws", "{", "catalogimport: the AWS export is not valid JSON: "},
      // Both shapes fail: the message carries the envelope's error.
      {"aws", "42",
       "catalogimport: the AWS export is not valid JSON: the document is the number 42, where an "
       "object is expected (produce it with: aws resourcegroupstaggingapi get-resources --output "
       "json)"},
      {"azure", "[" + azure_record + "]", "accepted 1 candidate(s)"},
      {"azure", R"({"value": [)" + azure_record + "]}", "accepted 1 candidate(s)"},
      {"azure", R"({"value": []})",
       "catalogimport: the Azure export lists no resources, so there is nothing to suggest"},
      {"azure", R"({"nextLink": "x"})", azure_not_a_list},
      {"azure", "not json", "catalogimport: the Azure export is not valid JSON: "},
      {"azure", "true",
       "catalogimport: the Azure export is not valid JSON: the document is true or false, where an "
       "array of objects is expected (produce it with: az resource list --output json)"},
      {"gcp", "[" + gcp_record + "]", "accepted 1 candidate(s)"},
      {"gcp", R"({"assets": [)" + gcp_record + "]}", "accepted 1 candidate(s)"},
      {"gcp", "[]",
       "catalogimport: the GCP export lists no assets, so there is nothing to suggest"},
      {"gcp", R"({"results": []})", gcp_not_a_list},
      {"gcp", "[", "catalogimport: the GCP export is not valid JSON: "},
      {"okta", "[" + okta_record + "]", "accepted 1 candidate(s)"},
      {"okta", R"({"applications": [)" + okta_record + "]}", "accepted 1 candidate(s)"},
      {"okta", R"({"applications": []})",
       "catalogimport: the Okta export lists no applications, so there is nothing to suggest"},
      {"okta", R"({"apps": [1]})", okta_not_a_list},
      {"okta", "", "catalogimport: the Okta export is not valid JSON: "},
      {"entra", "[" + entra_record + "]", "accepted 1 candidate(s)"},
      {"entra", R"({"value": [)" + entra_record + "]}", "accepted 1 candidate(s)"},
      {"entra", R"({"value": []})",
       "catalogimport: the Entra export lists no application registrations, so there is nothing "
       "to suggest"},
      {"entra", R"({"@odata.context": "x"})", entra_not_a_list},
      {"entra", "{]", "catalogimport: the Entra export is not valid JSON: "},
      // A record of the wrong kind fails its shape whole; nothing is skipped.
      {"entra", R"([{"displayName": "D"}, 7])",
       "catalogimport: the Entra export is not valid JSON: [1] is the number 7, where an object is "
       "expected (produce it with: az ad app list --output json)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.doc);
    std::string got = Refusal(c.source, c.doc);
    // A prefix match lets the syntax-error rows end at "is not valid JSON: " and leave the
    // decoder's own wording open. The rows that spell out a full message are also matched only as
    // prefixes.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST(InventoryReaders, ALargeExportIsReadWholeOrRefusedAtItsFirstBadRecord) {
  // Enough records for the export's list to be decoded a slice at a time;
  // the refusal still names the first record of the wrong form.
  auto aws = [](const std::map<size_t, std::string>& changed) {
    // The map takes a record's zero-based index to the raw JSON that replaces it, so a test can
    // spoil chosen records and leave the rest valid. An empty map gives 6000 good records.
    std::string out = R"({"ResourceTagMappingList": [)";
    for (size_t k = 0; k < 6000; ++k) {
      if (k > 0) out += ",";
      auto it = changed.find(k);
      out += it != changed.end()
                 ? it->second
                 : R"({"ResourceARN": "arn:aws:s3:::bucket-)" + std::to_string(k) + R"("})";
    }
    return out + "]}";
  };
  // The ARN is valid and only Tags has the wrong kind, so the refusal has to name a path inside
  // the record, not just the record.
  const std::string bad_tags = R"({"ResourceARN": "arn:aws:s3:::x", "Tags": 5})";
  // Confirms that the generated document is acceptable as it stands, so the refusals below come
  // from the replaced records alone.
  EXPECT_EQ(Refusal("aws", aws({})), "accepted 6000 candidate(s)");
  // Two records are bad and the lower index must be reported: 4100 for its Tags, although record
  // 5500 is not even an object. A decoder that reported whichever slice failed first could name
  // 5500 instead.
  EXPECT_EQ(Refusal("aws", aws({{5500, "7"}, {4100, bad_tags}})),
            "catalogimport: the AWS export is not valid JSON: ResourceTagMappingList[4100].Tags is "
            "the number 5, where an array of objects is expected (produce it with: aws "
            "resourcegroupstaggingapi get-resources --output json)");
  // This last record decodes correctly but its ARN is blank, so the refusal comes from the check
  // on the record's content. That message gives the bare index 5999, not a path into the list.
  EXPECT_EQ(Refusal("aws", aws({{5999, R"({"ResourceARN": " "})"}})),
            "catalogimport: AWS resource 5999 declares no ResourceARN; the ARN is both the origin "
            "and the object's reference");
}

TEST(InventoryReaders, ANamelessRecordIsRefusedWithItsPosition) {
  // Positions count from zero. Values holding only spaces are treated as missing, and so is the
  // Azure id " / ", which has no path segment to take a name from. The records placed before the
  // nameless one show that one identifying field is enough: an Okta or Entra record with just an
  // id gets through.
  struct Case {
    std::string source, doc, want;
  } cases[] = {
      {"aws",
       R"([{"ResourceARN": "arn:aws:s3:::a"}, {"ResourceARN": "arn:aws:s3:::b"},
           {"ResourceARN": "  "}])",
       "catalogimport: AWS resource 2 declares no ResourceARN; the ARN is both the origin and the "
       "object's reference"},
      {"azure", R"([{"name": "a"}, {"id": " / ", "name": ""}])",
       "catalogimport: Azure resource 1 declares no name and no id, so no capability id could be "
       "derived"},
      {"gcp", R"([{"assetType": "x"}])",
       "catalogimport: GCP asset 0 declares no name; the asset name is both the origin and the "
       "object's reference"},
      {"okta", R"([{"id": "a"}, {"label": " ", "id": ""}])",
       "catalogimport: Okta application 1 declares no label and no id, so no capability id could "
       "be derived"},
      {"entra", R"([{"id": "a"}, {"id": "b"}, {"displayName": " ", "appId": ""}])",
       "catalogimport: Entra application 2 declares no displayName and no appId, so no capability "
       "id could be derived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Compared in full, unlike the document-shape table, so the index and the whole wording are
    // fixed.
    EXPECT_EQ(Refusal(c.source, c.doc), c.want);
  }
}

// An export long enough to be read on several threads gives what each of its
// records gives read alone, in the reader's order, and of several nameless
// records the refusal of the first.
TEST(InventoryReaders, ALongExportIsEachRecordReadAloneAndItsFirstRefusal) {
  constexpr int kRecords = 1500;
  auto n = [](int i) {
    char buf[8];
    // Zero padding makes text order agree with numeric order: "0002" sorts before "0010", whereas
    // "2" would sort after "10". Four digits and the terminator fit easily in the eight bytes for
    // indexes below 1500.
    std::snprintf(buf, sizeof(buf), "%04d", i);
    return std::string(buf);
  };
  struct Case {
    std::string source;
    // Builds the valid record for an index. The lambdas capture n by reference, which is sound
    // because the table and n live in the same test body.
    std::function<std::string(int)> record;
    std::string nameless;
    std::string want;  // for the nameless record 900
  } cases[] = {
      {"aws",
       [&](int i) {
         return R"({"ResourceARN": "arn:aws:s3:::bucket-)" + n(i) +
                R"(", "Tags": [{"Key": "team", "Value": "t)" + std::to_string(i % 5) + "\"}]}";
       },
       R"({"ResourceARN": " "})",
       "catalogimport: AWS resource 900 declares no ResourceARN; the ARN is both the origin and "
       "the object's reference"},
      {"azure",
       [&](int i) {
         return R"({"id": "/subscriptions/s/providers/Microsoft.Web/sites/site-)" + n(i) +
                R"(", "name": "site-)" + n(i) +
                R"(", "type": "Microsoft.Web/sites", "properties": {"defaultHostName": "s)" + n(i) +
                R"(.example.net"}})";
       },
       R"({"id": " / ", "name": ""})",
       "catalogimport: Azure resource 900 declares no name and no id, so no capability id could "
       "be derived"},
      {"gcp",
       [&](int i) {
         return R"({"name": "//storage.googleapis.com/b-)" + n(i) +
                R"(", "assetType": "storage.googleapis.com/Bucket", "project": "projects/p"})";
       },
       R"({"assetType": "x"})",
       "catalogimport: GCP asset 900 declares no name; the asset name is both the origin and the "
       "object's reference"},
      {"okta",
       [&](int i) {
         // Labels count down as the index rises, from "App 1500" at record 0 to "App 1" at record
         // 1499. The ids come from the labels, so input order is not id order and a reader that
         // skipped sorting would fail.
         return R"({"id": "0oa)" + n(i) + R"(", "label": "App )" + std::to_string(kRecords - i) +
                R"(", "signOnMode": "SAML_2_0"})";
       },
       R"({"label": " ", "id": ""})",
       "catalogimport: Okta application 900 declares no label and no id, so no capability id "
       "could be derived"},
      {"entra",
       [&](int i) {
         // Only forty display names are used, so records 3, 43 and 83 are all "App 3" and share a
         // capability id. Their appIds differ and appear in the origin, which makes the origin
         // tie-break decide their order.
         return R"({"id": "e)" + n(i) + R"(", "appId": "a)" + n(i) + R"(", "displayName": "App )" +
                std::to_string(i % 40) + "\"}";
       },
       R"({"displayName": " ", "appId": ""})",
       "catalogimport: Entra application 900 declares no displayName and no appId, so no "
       "capability id could be derived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string records;
    std::vector<Candidate> alone;
    for (int i = 0; i < kRecords; ++i) {
      if (i > 0) records += ",";
      records += c.record(i);
      // Parsing each record as a one-element list gives the reference result without any batching,
      // so the comparison below isolates what reading them together changes.
      std::vector<Candidate> one = MustParse(c.source, "[" + c.record(i) + "]");
      alone.insert(alone.end(), one.begin(), one.end());
    }
    // The readers' order: by capability id, then origin, records keeping
    // theirs where both are the same.
    std::stable_sort(alone.begin(), alone.end(), [](const Candidate& a, const Candidate& b) {
      // std::tie compares the references from left to right without copying the strings, so origin
      // is looked at only when the capability ids are equal.
      return std::tie(a.capability_id, a.origin) < std::tie(b.capability_id, b.origin);
    });
    EXPECT_EQ(MustParse(c.source, "[" + records + "]"), alone);

    std::string refused;
    for (int i = 0; i < kRecords; ++i) {
      if (i > 0) refused += ",";
      // Two records are nameless, 900 and 1300, far enough apart that separate threads may meet
      // them in either order. Only 900 may be reported, so the answer must not depend on which one
      // was found first.
      refused += i == 900 || i == 1300 ? c.nameless : c.record(i);
    }
    EXPECT_EQ(Refusal(c.source, "[" + refused + "]"), c.want);
  }
}

TEST(AWSReader, ARNIdentity) {
  // The name is the last piece after a slash or colon, so service/cluster/web:7 gives "7". A blank
  // service, or an ARN of fewer than six parts, gives "resource". When no name is left, as with
  // role/, the whole ARN is used with its punctuation folded: arn:aws:iam::1:role/ becomes
  // arn_aws_iam_1_role.
  struct Case {
    std::string arn, service, name;
  } cases[] = {
      {"arn:aws:s3:::ledger", "s3", "ledger"},
      {"arn:aws:lambda:eu-west-1:1:function:pay-run", "lambda", "pay-run"},
      {"arn:aws:ec2:eu-west-1:1:instance/i-0abc", "ec2", "i-0abc"},
      {"arn:aws:ecs:r:1:service/cluster/web:7", "ecs", "7"},
      {"arn:aws: :r:1:thing", "resource", "thing"},
      {"arn:aws:s3:ledger", "resource", "arn_aws_s3_ledger"},  // fewer than six parts
      {"arn:aws:iam::1:role/", "iam", "arn_aws_iam_1_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arn);
    auto [service, name] = internal::AWSARNIdentity(c.arn);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(name, c.name);
  }
  // The same short ARN through the full reader shows how the pieces join: "aws", the fallback
  // service "resource" and the folded ARN.
  EXPECT_EQ(One(MustParse("aws", R"([{"ResourceARN": "arn:aws:s3:ledger"}])")).capability_id,
            "aws_resource_arn_aws_s3_ledger");
}

TEST(AWSReader, TagsWhoseKeysTrimAlikeKeepTheLaterValue) {
  // Both keys become "tevu-tier" once trimmed, so they are one tag given twice and the second
  // value replaces the first without a conflict. The value is trimmed too, giving "R2" from " R2
  // ".
  Candidate c = One(MustParse("aws", R"([{"ResourceARN": "arn:aws:s3:::b", "Tags": [
      {"Key": "tevu-tier ", "Value": "R1"}, {"Key": " tevu-tier", "Value": " R2 "}]}])"));
  EXPECT_EQ(c.risk_tier, "R2");
}

TEST(AWSReader, ConflictingTagsRefuseTheExport) {
  // Here the tier is given under two different keys, R2 and R3, which is a conflict even though
  // the x-tevu object agrees with one of them. The valid first record does not survive either: the
  // export is refused as a whole.
  EXPECT_EQ(Refusal("aws", R"([{"ResourceARN": "arn:aws:s3:::ok"},
      {"ResourceARN": "arn:aws:s3:::b", "Tags": [{"Key": "tevu-tier", "Value": "R2"},
       {"Key": "x-tevu-risk-tier", "Value": "R3"}], "x-tevu": {"risk-tier": "R2"}}])"),
            "catalogimport: aws AWS resource arn:aws:s3:::b declares conflicting risk-tier "
            "annotations");
}

TEST(AzureReader, NameFromTheIdAndHostFromProperties) {
  // With no name, the last segment of the id is used, ignoring its trailing slash, and an empty
  // type adds nothing to the capability id. The fqdn value is an object, not a string, so the
  // reader moves on to hostName.
  std::vector<Candidate> cands = MustParse("azure", R"([{"id": "/s/rg/providers/T/sites/web-1/",
      "type": "", "properties": {"fqdn": {"x": 1}, "hostName": "web-1.example"}}])");
  Candidate c = One(cands);
  EXPECT_EQ(c.capability_id, "azure_web_1");
  EXPECT_EQ(c.origin, "Azure resource /s/rg/providers/T/sites/web-1/");
  EXPECT_EQ(c.egress_allowlist, std::vector<std::string>{"web-1.example"});
  // Surrounding spaces and trailing slashes are dropped before the last segment is taken, and text
  // without a slash is returned whole.
  EXPECT_EQ(internal::LastPathSegment(" a/b// "), "b");
  EXPECT_EQ(internal::LastPathSegment("plain"), "plain");
}

TEST(GCPReader, OriginNamesTheProject) {
  // Name and project are trimmed before use. With no assetType the id falls back to "asset",
  // followed by the last path segment of the name, giving gcp_asset_b.
  Candidate c =
      One(MustParse("gcp", R"([{"name": " //x/projects/p/buckets/b ", "project": " p1 "}])"));
  EXPECT_EQ(c.capability_id, "gcp_asset_b");
  EXPECT_EQ(c.origin, "GCP asset //x/projects/p/buckets/b in p1");
}

TEST(OktaReader, DestinationPathsInOrder) {
  // The rows fix a precedence: within signOn, sso_acs_url comes before ssoAcsUrl and both before
  // url, while app.url gives way to oauthClient.initiate_login_uri. Blank and non-string values
  // are passed over for the next path. Keys inside settings are case-sensitive, so SignOn finds
  // nothing. An empty endpoint means no path matched.
  struct Case {
    std::string settings, endpoint;
  } cases[] = {
      {R"({"signOn": {"url": "https://u.example", "sso_acs_url": "https://acs.example"}})",
       "https://acs.example"},
      {R"({"signOn": {"sso_acs_url": " ", "url": "https://u.example"}})", "https://u.example"},
      {R"({"signOn": {"url": 1, "destination": "https://d.example"}})", "https://d.example"},
      {R"({"signOn": {"recipient": "https://r.example"}})", "https://r.example"},
      {R"({"oauthClient": {"initiate_login_uri": "https://i.example"}})", "https://i.example"},
      // The apps API's own spellings, behind the ones read before them.
      {R"({"signOn": {"url": "https://u.example", "ssoAcsUrl": "https://acs.example"}})",
       "https://acs.example"},
      {R"({"signOn": {"ssoAcsUrl": "https://new.example", "sso_acs_url": "https://old.example"}})",
       "https://old.example"},
      {R"({"app": {"url": "https://a.example"}, "oauthClient": {"initiate_login_uri": "https://i.example"}})",
       "https://i.example"},
      {R"({"app": {"url": "https://a.example/start"}, "signOn": {}})", "https://a.example/start"},
      {R"({"app": {"url": ""}})", ""},
      {R"({"SignOn": {"url": "https://u.example"}})", ""},
      {R"({"signOn": "https://u.example"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Candidate got = One(
        MustParse("okta", R"([{"id": "0oa1", "label": "App", "settings": )" + c.settings + "}]"));
    EXPECT_EQ(got.endpoint, c.endpoint);
  }
}

TEST(OktaReader, AppsAPIExportGivesEveryApplicationItsDestination) {
  std::vector<Candidate> c = MustParse("okta", ReadTestdata("okta-apps-api.json"));
  // Must stop the test on a mismatch, because the loop below uses one index for both c and want.
  ASSERT_EQ(c.size(), 3u);
  // Rows are in the readers' output order, by capability id, not in the order of the fixture. The
  // basis text names the exact settings path, so it shows which path supplied the address and not
  // only that the address is right.
  struct Want {
    std::string origin, endpoint, basis;
  } want[] = {
      {"Okta application Expenses (SAML_2_0) id 0oa1samlexpenses",
       "https://expenses.example.com/saml/acs",
       "the application's settings.signOn.ssoAcsUrl, which the export names as an address"},
      {"Okta application Payroll (BROWSER_PLUGIN) id 0oa3swapayroll",
       "https://payroll.example.com/login",
       "the application's settings.app.url, which the export names as an address"},
      {"Okta application Team Wiki (BOOKMARK) id 0oa2bookmarkwiki",
       "https://wiki.example.com/start",
       "the application's settings.app.url, which the export names as an address"},
  };
  for (size_t k = 0; k < c.size(); ++k) {
    SCOPED_TRACE(c[k].origin);
    EXPECT_EQ(c[k].origin, want[k].origin);
    EXPECT_EQ(c[k].endpoint, want[k].endpoint);
    // Guards the dereference on the next line; a missing finding ends the test instead of crashing
    // it.
    ASSERT_NE(FindingFor(c[k], "endpoint"), nullptr);
    EXPECT_EQ(FindingFor(c[k], "endpoint")->basis, want[k].basis);
    // With a destination, an owner, a class and an operation, nothing blocks.
    EXPECT_TRUE(
        c[k].Resolve({.owner = "alice", .data_class = "internal", .method = "GET"}).second.empty());
  }
}

TEST(OktaReader, EachSignOnModeFindsItsOwnAddress) {
  std::vector<Candidate> c = MustParse("okta", ReadTestdata("okta-sign-on-modes.json"));
  struct Want {
    std::string name, endpoint, path;
  } want[] = {
      {"Timesheets", "https://timesheets.example.net/login", "signOn.loginUrl"},
      {"Intranet Portal", "https://portal.example.net", "app.siteURL"},
      {"Workday", "https://wd5.example-workday.net/acme", "app.siteURL"},
      {"Vendor Portal", "https://vendors.example.net/signin", "app.targetURL"},
      {"Field Reports", "https://reports.example.net", "oauthClient.client_uri"},
      // A field of another mode's settings is not this application's address.
      {"Stray Field", "", ""},
  };
  // Since each expected name is looked up separately, this count is what reveals an extra
  // application in the output.
  ASSERT_EQ(c.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const Candidate* got = nullptr;
    for (const Candidate& k : c) {
      // The " (" after the name keeps one application's name from matching another that merely
      // begins with it. The pointer refers into c, which is not modified while it is in use.
      if (k.origin.starts_with("Okta application " + w.name + " (")) got = &k;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->endpoint, w.endpoint);
    // Without an endpoint there is no address whose basis could be checked.
    if (w.endpoint.empty()) continue;
    ASSERT_NE(FindingFor(*got, "endpoint"), nullptr);
    EXPECT_EQ(FindingFor(*got, "endpoint")->basis,
              "the application's settings." + w.path + ", which the export names as an address");
  }
}

TEST(OktaReader, ModeAddressesComeAfterTheCommonOnes) {
  // Addresses tied to a sign-on mode are consulted only after the common paths fail:
  // BROWSER_PLUGIN takes app.url over app.targetURL. The mode is trimmed and compared without
  // regard to case, so " auto_login " reads loginUrl, whereas an empty mode does not. A numeric
  // loginUrl is ignored.
  struct Case {
    std::string mode, settings, endpoint;
  } cases[] = {
      {"OPENID_CONNECT",
       R"({"oauthClient": {"client_uri": "https://c.example", "initiate_login_uri": "https://i.example"}})",
       "https://i.example"},
      {"SAML_2_0",
       R"({"app": {"siteURL": "https://s.example"}, "signOn": {"ssoAcsUrl": "https://a.example"}})",
       "https://a.example"},
      {"BROWSER_PLUGIN",
       R"({"app": {"url": "https://u.example", "targetURL": "https://t.example"}})",
       "https://u.example"},
      {" auto_login ", R"({"signOn": {"loginUrl": "https://l.example"}})", "https://l.example"},
      {"", R"({"signOn": {"loginUrl": "https://l.example"}})", ""},
      {"AUTO_LOGIN", R"({"signOn": {"loginUrl": 7}})", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode + " " + k.settings);
    Candidate got = One(MustParse("okta", R"([{"id": "0oa1", "label": "App", "signOnMode": ")" +
                                              k.mode + R"(", "settings": )" + k.settings + "}]"));
    EXPECT_EQ(got.endpoint, k.endpoint);
  }
}

TEST(OktaReader, OnlyTheObjectDeclares) {
  // The tier in tags is neither used nor reported as conflicting, unlike AWS tags; only the x-tevu
  // object counts, so R2 stands. The blank label makes the trimmed id serve as the name, which is
  // why 0oa9 appears twice in the origin.
  Candidate c = One(MustParse("okta", R"([{"id": " 0oa9 ", "label": " ", "signOnMode": "BOOKMARK",
        "tags": {"tevu-tier": "R0"}, "x-tevu": {"risk-tier": "R2"}}])"));
  EXPECT_EQ(c.capability_id, "okta_application_0oa9");
  EXPECT_EQ(c.risk_tier, "R2");
  EXPECT_EQ(c.origin, "Okta application 0oa9 (BOOKMARK) id 0oa9");
  EXPECT_EQ(c.connector, "http");
}

TEST(EntraReader, NamesOriginsAndDestinations) {
  struct Case {
    std::string record, id, origin, endpoint;
  } cases[] = {
      {R"({"appId": "a-1", "displayName": "Payroll", "web": {"homePageUrl": "https://home.example"},
          "identifierUris": ["https://other.example"]})",
       "entra_application_payroll", "Entra application Payroll appId a-1", "https://home.example"},
      {R"({"appId": "a-2", "displayName": " ", "identifierUris": ["api://a-2", " https://x.example "]})",
       "entra_application_a_2", "Entra application a-2 appId a-2", "https://x.example"},
      {R"({"id": "o-3", "identifierUris": ["HTTPS://x.example"],
          "web": {"redirectUris": ["https://cb.example"]}})",
       "entra_application_o_3", "Entra application o-3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    Candidate got = One(MustParse("entra", "[" + c.record + "]"));
    EXPECT_EQ(got.capability_id, c.id);
    EXPECT_EQ(got.origin, c.origin);
    EXPECT_EQ(got.endpoint, c.endpoint);
  }
}

TEST(InventoryReaders, TheSameIdIsOrderedByOrigin) {
  // A capability-id declared in x-tevu replaces the derived one, so two resources can share it.
  // Both are kept rather than merged or refused, and alpha comes out first although zeta is first
  // in the input.
  std::vector<Candidate> cands = MustParse("aws", R"([
      {"ResourceARN": "arn:aws:s3:::zeta", "x-tevu": {"capability-id": "shared"}},
      {"ResourceARN": "arn:aws:s3:::alpha", "x-tevu": {"capability-id": "shared"}}])");
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].origin, "AWS resource arn:aws:s3:::alpha");
  EXPECT_EQ(cands[1].origin, "AWS resource arn:aws:s3:::zeta");
}

}  // namespace
}  // namespace tevu::catalogimport
