// The stored forms of the records that are written whole: the exact bytes of
// their ordinary JSON with every optional field set and with none set, and the
// decode-then-encode round trip that hash re-verification relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"
#include "internal/types/actor.h"
#include "internal/types/approval.h"
#include "internal/types/approval_policy.h"
#include "internal/types/capability.h"
#include "internal/types/delegation.h"
#include "internal/types/grant.h"
#include "internal/types/manager.h"
#include "internal/types/model.h"
#include "internal/types/resource.h"
#include "internal/types/scope.h"
#include "internal/types/secret_ref.h"
#include "internal/types/team.h"
#include "internal/types/work.h"

namespace tevu::types {
namespace {

namespace json = base::json;

// `offset` is in seconds east of UTC, so 2 * 3600 gives +02:00, and `ns` is whole nanoseconds, so
// 1000 prints as .000001 and 500000000 as .5. The result is unwrapped without a check here, so
// pass only calendar fields that form a real date.
base::Time T(int y, int mo, int d, int h, int mi, int s, int ns, int offset = 0) {
  return base::Time::Date(y, mo, d, h, mi, s, ns, offset).value();
}

// `value` encodes to `golden`; `golden` decodes to a record equal to `value`
// that encodes to `golden` again.
template <typename R>
void ExpectStoredForm(const R& value, const std::string& golden) {
  // The comparison is on bytes, so key order, escapes and number formatting count as much as the
  // values. A failed ASSERT returns from this helper only; the calling test goes on to its next
  // record.
  base::Result<std::string> encoded = json::Encode(value);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  EXPECT_EQ(*encoded, golden);
  // Decoding starts from the golden text, not from the bytes just encoded, so an encoder and a
  // decoder that are wrong in the same way cannot hide each other.
  base::Result<R> decoded = json::Decode<R>(golden);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // This uses the record's own operator==. A failure reports just false, so look at the encoded
  // forms to find the field that differs.
  EXPECT_TRUE(*decoded == value);
  // Encoding the decoded copy shows that the bytes survive a read and a write. A hash recomputed
  // from a record that was read back matches only if they do.
  base::Result<std::string> again = json::Encode(*decoded);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, golden);
}

// What a default base::Time encodes to: the first instant of year 1 in UTC, not the 1970 epoch. An
// unset time is written out as this text, not as null and not left out.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// A default record still writes its numeric, text and boolean fields, with unset lists as null.
// The three result fields are the exception: the golden ends at RegisteredAt, so their keys appear
// only once they are set.
TEST(StoredFormTest, CapabilityNoneSet) {
  ExpectStoredForm(
      Capability{},
      std::string(R"({"CapabilityID":"","Kind":0,"Version":"","Source":"","RiskTier":0,)") +
          R"("DataClass":0,"Actions":null,"ResourceID":"","CostCeilingUSD":0,)" +
          R"("EgressAllowlist":null,"Endpoint":"","Method":"","RequiresReview":false,"Owner":"",)" +
          R"("SecretRefID":"","Inject":0,"InjectName":"","Custody":0,"RegisteredAt":")" +
          kZeroTime + R"("})");
}

// The enumerations here are stored as numbers: kSkill is 1, kR3 is 3, kPII is 2, and the actions
// kRead and kPay are 0 and 7. Renumbering an enumerator would change the meaning of records
// already written.
TEST(StoredFormTest, CapabilityAllSet) {
  Capability c;
  c.capability_id = "c1";
  c.kind = CapabilityKind::kSkill;
  c.version = "1.2.0";
  c.source = "pack:payments";
  c.risk_tier = RiskTier::kR3;
  c.data_class = DataClassification::kPII;
  c.actions = {Action::kRead, Action::kPay};
  c.resource_id = "r1";
  c.cost_ceiling_usd = 0.25;
  c.egress_allowlist = {"api.example.com:8443"};
  c.endpoint = "https://api.example.com:8443/pay?a=1&b=2";
  c.method = "POST";
  c.requires_review = true;
  c.owner = "owner@example.com";
  c.secret_ref_id = "s1";
  c.inject = Injection::kQuery;
  c.inject_name = "key";
  c.custody = CustodyKind::kCustomerVault;
  // All nine fractional digits must survive; a clock value cut to microseconds would lose the
  // final 789.
  c.registered_at = T(2026, 1, 2, 3, 4, 5, 123456789);
  // The result fields come after RegisteredAt and use lower-case keys with underscores, unlike the
  // keys before them. The acknowledgement is a nested object with its own lower-case keys.
  c.result_mode = ResultMode::kInlineBounded;
  c.result_resource_id = "rr1";
  c.result_ack = ResultAcknowledgement{"dpo", "why <a&b>"};
  ExpectStoredForm(
      c,
      std::string(R"({"CapabilityID":"c1","Kind":1,"Version":"1.2.0","Source":"pack:payments",)") +
          R"("RiskTier":3,"DataClass":2,"Actions":[0,7],"ResourceID":"r1",)" +
          R"("CostCeilingUSD":0.25,"EgressAllowlist":["api.example.com:8443"],)" +
          R"("Endpoint":"https://api.example.com:8443/pay?a=1\u0026b=2","Method":"POST",)" +
          R"("RequiresReview":true,"Owner":"owner@example.com","SecretRefID":"s1","Inject":1,)" +
          R"("InjectName":"key","Custody":1,"RegisteredAt":"2026-01-02T03:04:05.123456789Z",)" +
          R"("result_mode":1,"result_resource_id":"rr1",)" +
          R"("result_ack":{"owner":"dpo","reason":"why \u003ca\u0026b\u003e"}})");
}

// An absent list is null and a present list without elements is []. Both have no entries, so a
// size check cannot separate them; is_nil() can, and the stored form has to keep the difference.
TEST(StoredFormTest, CapabilityAllowlistAbsentAndEmptyStayApart) {
  Capability empty_list;
  // A default list is nil and would encode as null, so the present but empty list has to be made
  // explicitly with Empty().
  empty_list.egress_allowlist = base::List<std::string>::Empty();
  base::Result<std::string> encoded = json::Encode(empty_list);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_THAT(*encoded, testing::HasSubstr(R"("EgressAllowlist":[],)"));
  base::Result<Capability> back = json::Decode<Capability>(*encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->egress_allowlist.is_nil());

  // On reading, an explicit null and a missing key give the same result, a nil list. Neither turns
  // into the empty list.
  base::Result<Capability> absent = json::Decode<Capability>(R"({"EgressAllowlist":null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->egress_allowlist.is_nil());
  // A record with a single key decodes without error, and the fields it doesn't mention keep their
  // defaults.
  base::Result<Capability> missing = json::Decode<Capability>(R"({"CapabilityID":"c"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->egress_allowlist.is_nil());
}

// The stored form keeps the offset a time was given instead of converting it to UTC. The signed
// grant list, tested further down, does convert.
TEST(StoredFormTest, ResourceKeepsItsTimeOffset) {
  ExpectStoredForm(Resource{},
                   std::string(R"({"ResourceID":"","TenantID":"","Kind":0,"Locator":"",)") +
                       R"("DataClass":0,"Owner":"","Residency":"","CreatedAt":")" + kZeroTime +
                       R"("})");
  Resource r;
  r.resource_id = "r1";
  r.tenant_id = "t1";
  r.kind = ResourceKind::kDesktop;
  r.locator = "cloudpc://desk-1";
  r.data_class = DataClassification::kFinancial;
  r.owner = "o";
  r.residency = "eu-west";
  // 7200 seconds of offset is written as +02:00 with the local clock reading 03:04:05 unchanged;
  // in UTC the same instant would read 01:04:05. The half second loses its trailing zeros and
  // becomes .5.
  r.created_at = T(2026, 1, 2, 3, 4, 5, 500000000, 2 * 3600);
  ExpectStoredForm(r,
                   R"({"ResourceID":"r1","TenantID":"t1","Kind":12,"Locator":"cloudpc://desk-1",)"
                   R"("DataClass":4,"Owner":"o","Residency":"eu-west",)"
                   R"("CreatedAt":"2026-01-02T03:04:05.5+02:00"})");
}

TEST(StoredFormTest, Work) {
  // No key of a default Work is left out: unset times are written as year 1, the approvals list as
  // null and the revision as 0.
  ExpectStoredForm(
      Work{},
      std::string(
          R"({"WorkID":"","TenantID":"","ParentID":"","Title":"","State":0,"Sponsor":"",)") +
          R"("Assignee":"","BudgetUSD":0,"CommittedUSD":0,"HumanFreeApproval":false,)" +
          R"("HumanFreeApprovalSponsor":"","HumanFreeApprovalAt":"0001-01-01T00:00:00Z",)" +
          R"("Deadline":"0001-01-01T00:00:00Z","Depth":0,"RequiredApprovals":null,)" +
          R"("CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"0001-01-01T00:00:00Z","Revision":0})");
  Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.parent_id = "w0";
  w.title = "Pay invoice #12";
  w.state = WorkState::kClaimed;
  w.sponsor = "mgr";
  w.assignee = "a1";
  // The two amounts pin the number format at both ends: 1e21 is written with an exponent, as
  // 1e+21, while 0.000001 stays in plain decimal notation. The canonical form used for hashing
  // writes the same 1e21 digit by digit, so the two encoders are not interchangeable.
  w.budget_usd = 1e21;
  w.committed_usd = 0.000001;
  w.human_free_approval = true;
  w.human_free_approval_sponsor = "mgr";
  w.human_free_approval_at = T(2026, 2, 1, 0, 0, 0, 0);
  w.deadline = T(2026, 3, 1, 17, 0, 0, 0);
  w.depth = 2;
  w.required_approvals = {"finance", "legal"};
  // 1000 nanoseconds is one microsecond, so the fraction needs its leading zeros: .000001, not .1.
  w.created_at = T(2026, 1, 1, 0, 0, 0, 1000);
  w.updated_at = T(2026, 1, 1, 0, 0, 1, 0);
  // The largest uint64_t, 18446744073709551615, has more digits than a double can hold. Passing it
  // through floating point on either side would round it up by one to 18446744073709551616 and
  // break the round trip.
  w.revision = std::numeric_limits<uint64_t>::max();
  ExpectStoredForm(
      w,
      std::string(R"({"WorkID":"w1","TenantID":"t1","ParentID":"w0","Title":"Pay invoice #12",)") +
          R"("State":2,"Sponsor":"mgr","Assignee":"a1","BudgetUSD":1e+21,)" +
          R"("CommittedUSD":0.000001,"HumanFreeApproval":true,)" +
          R"("HumanFreeApprovalSponsor":"mgr","HumanFreeApprovalAt":"2026-02-01T00:00:00Z",)" +
          R"("Deadline":"2026-03-01T17:00:00Z","Depth":2,)" +
          R"("RequiredApprovals":["finance","legal"],"CreatedAt":"2026-01-01T00:00:00.000001Z",)" +
          R"("UpdatedAt":"2026-01-01T00:00:01Z","Revision":18446744073709551615})");
}

TEST(StoredFormTest, SecretRefModelRefAndDelegationContract) {
  // Encoding asks nothing of a record's validity: this one has no ids and no name, which
  // Validate() requires, and still has a stored form. Its zero ExpiresAt, meaning that it never
  // expires, is written as the year 1 time.
  ExpectStoredForm(SecretRef{},
                   R"({"SecretRefID":"","TenantID":"","Name":"","Location":0,"Handle":"",)"
                   R"("ExpiresAt":"0001-01-01T00:00:00Z","CreatedAt":"0001-01-01T00:00:00Z",)"
                   R"("RotatedAt":"0001-01-01T00:00:00Z"})");
  SecretRef s;
  s.secret_ref_id = "s1";
  s.tenant_id = "t1";
  s.name = "stripe";
  s.location = Location::kKMS;
  s.handle = "arn:aws:kms:eu-west-1:1:key/2";
  s.expires_at = T(2027, 1, 1, 0, 0, 0, 0);
  s.created_at = T(2026, 1, 1, 0, 0, 0, 0);
  s.rotated_at = T(2026, 6, 1, 0, 0, 0, 0);
  ExpectStoredForm(s,
                   R"({"SecretRefID":"s1","TenantID":"t1","Name":"stripe","Location":1,)"
                   R"("Handle":"arn:aws:kms:eu-west-1:1:key/2","ExpiresAt":"2027-01-01T00:00:00Z",)"
                   R"("CreatedAt":"2026-01-01T00:00:00Z","RotatedAt":"2026-06-01T00:00:00Z"})");

  // The model source is a text enumeration, so it is stored as its word, "registered", and as an
  // empty string when unset, where Location above is stored as a number.
  ExpectStoredForm(ModelRef{}, R"({"Provider":"","Family":"","Model":"","Source":""})");
  ExpectStoredForm(ModelRef{"anthropic", "claude", "claude-x", ModelSource::kRegistered},
                   R"({"Provider":"anthropic","Family":"claude","Model":"claude-x",)"
                   R"("Source":"registered"})");

  ExpectStoredForm(DelegationContract{},
                   R"({"ContractID":"","TenantID":"","FromActor":"","ToActor":"","TaskID":"",)"
                   R"("InputSchema":"","OutputSchema":"","BudgetUSD":0,)"
                   R"("Deadline":"0001-01-01T00:00:00Z","Sponsor":"","Depth":0})");
  DelegationContract d;
  d.contract_id = "dc1";
  d.tenant_id = "t1";
  d.from_actor = "a1";
  d.to_actor = "a2";
  d.task_id = "task";
  // The schema is plain text even when it happens to be JSON. It is stored as a string with its
  // quotes escaped, not as a nested object, so its bytes come back unchanged.
  d.input_schema = R"({"type":"object"})";
  d.output_schema = "schema://out";
  d.budget_usd = 12.5;
  d.deadline = T(2026, 4, 1, 9, 30, 0, 0);
  d.sponsor = "mgr";
  d.depth = 1;
  ExpectStoredForm(d, R"({"ContractID":"dc1","TenantID":"t1","FromActor":"a1","ToActor":"a2",)"
                      R"("TaskID":"task","InputSchema":"{\"type\":\"object\"}",)"
                      R"("OutputSchema":"schema://out","BudgetUSD":12.5,)"
                      R"("Deadline":"2026-04-01T09:30:00Z","Sponsor":"mgr","Depth":1})");
}

TEST(StoredFormTest, ActorRefWithItsManagerSet) {
  // The nested model is written in full even when it is empty, while the unset groups, roles and
  // managers are null.
  ExpectStoredForm(
      ActorRef{},
      std::string(R"({"ActorID":"","Kind":0,"Role":"","TenantID":"","Sponsor":"",)") +
          R"("TrustScore":0,"Subject":"","Groups":null,"Roles":null,)" +
          R"("Model":{"Provider":"","Family":"","Model":"","Source":""},"Managers":null,)" +
          R"("ManagersSource":0,"ReportsTo":"","TeamID":"","Away":false,"Successor":""})");
  ActorRef a;
  a.actor_id = "a1";
  a.kind = ActorKind::kHuman;
  a.role = "finance lead";
  a.tenant_id = "t1";
  a.sponsor = "p0";
  a.trust_score = 0.75;
  a.subject = "okta|123";
  a.groups = {"eng", "ops"};
  // An actor's roles are texts and are stored as words. The Role inside a manager entry is a
  // different enumeration, stored as a number, although both use the key "Role" or "Roles".
  a.roles = {Role::kApprover, Role::kSponsor};
  a.model = ModelRef{"prov", "fam", "m1", ModelSource::kRegistered};
  // Entries keep the order they are given in. kAccountable is stored as 0 and kApprover as 1, and
  // the actor kinds as 1 for a human and 0 for an agent.
  a.managers = {ManagerEntry{"p1", ActorKind::kHuman, ManagerRole::kAccountable, true},
                ManagerEntry{"a2", ActorKind::kAgent, ManagerRole::kApprover, false}};
  a.managers_source = ManagerSource::kSet;
  a.reports_to = "p9";
  a.team_id = "team-1";
  a.away = true;
  a.successor = "p8";
  ExpectStoredForm(
      a, std::string(R"({"ActorID":"a1","Kind":1,"Role":"finance lead","TenantID":"t1",)") +
             R"("Sponsor":"p0","TrustScore":0.75,"Subject":"okta|123","Groups":["eng","ops"],)" +
             R"("Roles":["approver","sponsor"],)" +
             R"("Model":{"Provider":"prov","Family":"fam","Model":"m1","Source":"registered"},)" +
             R"("Managers":[{"ActorID":"p1","Kind":1,"Role":0,"Primary":true},)" +
             R"({"ActorID":"a2","Kind":0,"Role":1,"Primary":false}],)" +
             R"("ManagersSource":2,"ReportsTo":"p9","TeamID":"team-1","Away":true,)" +
             R"("Successor":"p8"})");
}

TEST(StoredFormTest, ScopeGrantAndAgentTeam) {
  // The three lists of a default scope are written as null, so a reader can still tell an unset
  // restriction from a list that is present and empty.
  ExpectStoredForm(Scope{}, R"({"Capability":"","MaxTier":0,"SpendCapUSD":0,"RequiresDual":false,)"
                            R"("Actions":null,"ResourceIDs":null,"DataClasses":null})");
  Scope s;
  s.capability = "c1";
  s.max_tier = RiskTier::kR4;
  // A whole amount held as a double is written without a decimal point: 100, not 100.0.
  s.spend_cap_usd = 100;
  s.requires_dual = true;
  s.actions = {Action::kTransfer};
  s.resource_ids = {"r1"};
  // The stored form keeps the given order: kPHI then kPublic gives [3,0], with no sorting by
  // number.
  s.data_classes = {DataClassification::kPHI, DataClassification::kPublic};
  ExpectStoredForm(s, R"({"Capability":"c1","MaxTier":4,"SpendCapUSD":100,"RequiresDual":true,)"
                      R"("Actions":[12],"ResourceIDs":["r1"],"DataClasses":[3,0]})");

  ExpectStoredForm(
      Grant{},
      std::string(R"({"GrantID":"","ActorID":"","TenantID":"","Capability":"","Tier":0,)") +
          R"("TaskID":"","IssuedAt":"0001-01-01T00:00:00Z","ExpiresAt":"0001-01-01T00:00:00Z",)" +
          R"("SpendCapUSD":0,"NonTransferable":false,"BudgetGrantID":"","Issuer":"",)" +
          R"("Signature":null})");
  Grant g;
  g.grant_id = "gr1";
  g.actor_id = "a1";
  g.tenant_id = "t1";
  g.capability = "c1";
  g.tier = RiskTier::kR2;
  g.task_id = "task";
  g.issued_at = T(2026, 1, 2, 3, 4, 5, 0);
  g.expires_at = T(2026, 1, 2, 3, 19, 5, 0);
  g.spend_cap_usd = 2.5;
  g.non_transferable = true;
  g.budget_grant_id = "bg1";
  g.issuer = "k1";
  // The explicit length of 4 is needed because the first byte is zero; without it the string would
  // end there and be empty. The bytes 00 01 fe ff become AAH+/w==, which shows the standard base64
  // alphabet, with + and /, and its padding.
  g.signature = base::Bytes(std::string("\x00\x01\xfe\xff", 4));
  ExpectStoredForm(
      g, std::string(R"({"GrantID":"gr1","ActorID":"a1","TenantID":"t1","Capability":"c1",)") +
             R"("Tier":2,"TaskID":"task","IssuedAt":"2026-01-02T03:04:05Z",)" +
             R"("ExpiresAt":"2026-01-02T03:19:05Z","SpendCapUSD":2.5,"NonTransferable":true,)" +
             R"("BudgetGrantID":"bg1","Issuer":"k1","Signature":"AAH+/w=="})");

  ExpectStoredForm(AgentTeam{}, R"({"TeamID":"","TenantID":"","Name":"","ManagerID":"",)"
                                R"("LeadActorID":"","MemberIDs":null})");
  AgentTeam t;
  t.team_id = "team-1";
  t.tenant_id = "t1";
  t.name = "Payments";
  t.manager_id = "mgr";
  t.lead_actor_id = "a1";
  t.member_ids = {"a1", "a2"};
  ExpectStoredForm(t, R"({"TeamID":"team-1","TenantID":"t1","Name":"Payments","ManagerID":"mgr",)"
                      R"("LeadActorID":"a1","MemberIDs":["a1","a2"]})");
}

// The fields up to CreatedAt are written even when empty. Those from ApproverKind onwards are left
// out when they hold their zero value, so an approval without them has the short form shown first.
TEST(StoredFormTest, ApprovalLeavesOutItsEmptyOptionalFields) {
  ExpectStoredForm(
      Approval{},
      std::string(R"({"ApprovalID":"","TenantID":"","WorkID":"","IntentID":"","Approver":"",)") +
          R"("State":0,"Reason":"","PayloadHash":"","BundleHash":"","EngineVersion":"",)" +
          R"("ExpiresAt":"0001-01-01T00:00:00Z","DecidedAt":"0001-01-01T00:00:00Z",)" +
          R"("CreatedAt":"0001-01-01T00:00:00Z"})");
  Approval a;
  a.approval_id = "ap1";
  a.tenant_id = "t1";
  a.work_id = "w1";
  a.intent_id = "int1";
  a.approver = "a9";
  // The state is always written as a number, 2 for kGranted. It belongs to a different enumeration
  // from the authority's kGranted, which is 0 and therefore left out, as the next test shows.
  a.state = ApprovalState::kGranted;
  a.reason = "ok";
  a.payload_hash = "ph";
  a.bundle_hash = "bh";
  a.engine_version = "engine/2";
  a.expires_at = T(2026, 1, 3, 0, 0, 0, 0);
  a.decided_at = T(2026, 1, 2, 0, 0, 0, 0);
  a.created_at = T(2026, 1, 1, 0, 0, 0, 0);
  a.approver_kind = ApproverClass::kAgent;
  a.approver_authority = ApprovalAuthority::kRecommended;
  a.approver_sponsor = "p1";
  a.approver_model_provider = "prov";
  a.approver_model_family = "fam";
  a.approver_model = "m1";
  a.approver_model_source = "registered";
  a.requester = "a1";
  a.requester_sponsor = "p2";
  a.requester_model_provider = "prov2";
  a.requester_model_family = "fam2";
  a.requester_model = "m2";
  a.sponsor = "p3";
  // Giving the set one entry brings its key into the output, as an array of full manager entries.
  // The source kSingle is 1, so its key is written as well.
  a.requester_managers = {ManagerEntry{"p2", ActorKind::kHuman, ManagerRole::kAccountable, true}};
  a.requester_managers_source = ManagerSource::kSingle;
  a.action = "pay";
  a.approval_policy_id = "pol1";
  ExpectStoredForm(
      a, std::string(R"({"ApprovalID":"ap1","TenantID":"t1","WorkID":"w1","IntentID":"int1",)") +
             R"("Approver":"a9","State":2,"Reason":"ok","PayloadHash":"ph","BundleHash":"bh",)" +
             R"("EngineVersion":"engine/2","ExpiresAt":"2026-01-03T00:00:00Z",)" +
             R"("DecidedAt":"2026-01-02T00:00:00Z","CreatedAt":"2026-01-01T00:00:00Z",)" +
             R"("ApproverKind":1,"ApproverAuthority":1,"ApproverSponsor":"p1",)" +
             R"("ApproverModelProvider":"prov","ApproverModelFamily":"fam","ApproverModel":"m1",)" +
             R"("ApproverModelSource":"registered","Requester":"a1","RequesterSponsor":"p2",)" +
             R"("RequesterModelProvider":"prov2","RequesterModelFamily":"fam2",)" +
             R"("RequesterModel":"m2","Sponsor":"p3",)" +
             R"("RequesterManagers":[{"ActorID":"p2","Kind":1,"Role":0,"Primary":true}],)" +
             R"("RequesterManagersSource":1,"Action":"pay","ApprovalPolicyID":"pol1"})");
}

// kHuman and the authority kGranted are the zero values of their enumerations, so setting them
// explicitly gives the same bytes as leaving them alone. Reading must supply them again when the
// keys are missing.
TEST(StoredFormTest, PersonApproverWithDecisiveAuthorityWritesNeitherKey) {
  Approval a;
  a.approval_id = "ap1";
  a.approver_kind = ApproverClass::kHuman;
  a.approver_authority = ApprovalAuthority::kGranted;
  a.requester_managers = ManagerSet::Empty();  // an empty set is left out too
  base::Result<std::string> encoded = json::Encode(a);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_THAT(*encoded, testing::Not(testing::HasSubstr("ApproverKind")));
  EXPECT_THAT(*encoded, testing::Not(testing::HasSubstr("ApproverAuthority")));
  // This text is also the start of RequesterManagersSource, so the check rules out both keys.
  // Unlike a capability's allowlist, an approval's stored bytes cannot tell an empty manager set
  // from an absent one.
  EXPECT_THAT(*encoded, testing::Not(testing::HasSubstr("RequesterManagers")));
  base::Result<Approval> back = json::Decode<Approval>(*encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->approver_kind, ApproverClass::kHuman);
  EXPECT_EQ(back->approver_authority, ApprovalAuthority::kGranted);
}

TEST(StoredFormTest, ApprovalPolicyLeavesOutAZeroGateAndQuorum) {
  // Only the gate and the quorum drop out at zero; the other fields are written as 0, false or
  // null. The stored form shows the raw values, not the defaults that the canonical encoding fills
  // in.
  ExpectStoredForm(ApprovalPolicy{},
                   R"({"Required":0,"Classes":null,"MinHumans":0,"DistinctPrincipals":false,)"
                   R"("IndependentOf":null,"Authority":0})");
  ApprovalPolicy p;
  p.required = 2;
  // Service before human is stored as [2,0], in the order given. The canonical encoding used for
  // hashing reorders the classes.
  p.classes = {ApproverClass::kService, ApproverClass::kHuman};
  p.min_humans = 1;
  p.distinct_principals = true;
  p.independent_of = {"sponsor"};
  p.authority = ApprovalAuthority::kRecommended;
  p.manager_gate = ManagerGate::kQuorum;
  p.manager_quorum = 2;
  ExpectStoredForm(p, R"({"Required":2,"Classes":[2,0],"MinHumans":1,"DistinctPrincipals":true,)"
                      R"("IndependentOf":["sponsor"],"Authority":1,"ManagerGate":3,)"
                      R"("ManagerQuorum":2})");
}

TEST(StoredFormTest, LenientDecodingOfTextEnumerationsAndKeys) {
  // Key matching ignores case, so "actorid" and "roles" reach their fields, and the unknown key
  // "Extra" is skipped without an error. Role texts get no such treatment: "Admin" keeps its
  // capital letter.
  base::Result<ActorRef> a = json::Decode<ActorRef>(
      R"({"actorid":"a1","roles":["Admin","owner"],"model":{"source":"unknown"},"Extra":1})");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->actor_id, "a1");
  ASSERT_EQ(a->roles.size(), 2u);
  EXPECT_EQ(a->roles[0], Role("Admin"));  // kept exactly; Validate judges it
  EXPECT_EQ(a->model.source, ModelSource::kUnknown);

  // Leniency ends at the JSON type: a number where a role's text belongs fails the whole decode.
  // The message is compared exactly, so the record, field and type names in it are part of what
  // the codec promises.
  base::Result<ActorRef> wrong = json::Decode<ActorRef>(R"({"Roles":[1]})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal number into Go struct field ActorRef.Roles of type types.Role");
}

// The canonical encoding fills in defaults before hashing: a zero policy's Required and MinHumans
// go from 0 to 1, and its null Classes becomes [0], one human. IndependentOf stays null, the gate
// and quorum are left out, and the keys are in alphabetical order.
TEST(HashTest, ApprovalPolicyHashesAreFixed) {
  ApprovalPolicy zero;
  base::Result<std::string> zero_bytes = hash::CanonicalJSON(zero.CanonicalEncoding());
  ASSERT_TRUE(zero_bytes.has_value()) << zero_bytes.error().Message();
  EXPECT_EQ(*zero_bytes,
            R"({"Authority":0,"Classes":[0],"DistinctPrincipals":false,"IndependentOf":null,)"
            R"("MinHumans":1,"Required":1})");
  // The digest is pinned as well as the bytes, so a change in the hashing step alone also fails
  // here. A new value would mean that policy hashes recorded earlier no longer match.
  base::Result<std::string> zero_hash = hash::HashObject(zero.CanonicalEncoding());
  ASSERT_TRUE(zero_hash.has_value());
  EXPECT_EQ(*zero_hash, "5ecfdbbe6505b7596c5119ebbc898f4e5e96c6e2c5a42e42ab19e1de87e1f86e");
  // The zero policy and an explicit default have one byte form.
  EXPECT_EQ(hash::HashObject(DefaultApprovalPolicy().CanonicalEncoding()).value(), *zero_hash);

  ApprovalPolicy full;
  full.required = 2;
  full.classes = {ApproverClass::kService, ApproverClass::kHuman, ApproverClass::kAgent};
  full.min_humans = 1;
  full.distinct_principals = true;
  full.independent_of = {"sponsor", "requester", "sponsor"};
  full.authority = ApprovalAuthority::kRecommended;
  full.manager_gate = ManagerGate::kQuorum;
  full.manager_quorum = 2;
  // The repeat alone makes this policy invalid; with two distinct names it passes just below.
  // ASSERT is used because the hashes that follow are meant for a policy that validates.
  ASSERT_FALSE(full.Validate().has_value());  // "sponsor" twice
  full.independent_of = {"sponsor", "requester"};
  ASSERT_TRUE(full.Validate().has_value());
  base::Result<std::string> full_bytes = hash::CanonicalJSON(full.CanonicalEncoding());
  ASSERT_TRUE(full_bytes.has_value());
  // Service, human, agent comes out as [1,0,2], which is agent, human, service: the alphabetical
  // order of the names, not the order of the numbers. The independence roles are sorted too, so
  // requester comes before sponsor.
  EXPECT_EQ(*full_bytes,
            R"({"Authority":1,"Classes":[1,0,2],"DistinctPrincipals":true,)"
            R"("IndependentOf":["requester","sponsor"],"ManagerGate":3,"ManagerQuorum":2,)"
            R"("MinHumans":1,"Required":2})");
  EXPECT_EQ(hash::HashObject(full.CanonicalEncoding()).value(),
            "f026e49d8d7bbbc8ec9739621acb3ef195e7b0f037eb964dfce79459c1c69ba7");

  // Order and repetition of classes and roles do not change the hash.
  ApprovalPolicy reordered = full;
  // With kAgent listed twice and the rest shuffled, the canonical classes are still [1,0,2]. The
  // encoding drops repeats itself and does not rely on Validate() having run.
  reordered.classes = {ApproverClass::kAgent, ApproverClass::kService, ApproverClass::kHuman,
                       ApproverClass::kAgent};
  reordered.independent_of = {"requester", "sponsor", "requester"};
  EXPECT_EQ(hash::HashObject(reordered.CanonicalEncoding()).value(),
            hash::HashObject(full.CanonicalEncoding()).value());
}

// The signed material is an array without keys, so a value's position is its only label.
// Inserting, removing or moving an element changes the signed bytes of every grant.
TEST(HashTest, GrantMaterialIsTheOrderedSignedList) {
  Grant g;
  g.grant_id = "gr1";
  g.actor_id = "a1";
  g.tenant_id = "t1";
  g.capability = "c<1>";
  // The tier is signed as the text "R2", while the grant's stored form holds the number 2.
  g.tier = RiskTier::kR2;
  g.task_id = "task";
  // Signed times are converted to UTC: 05:04:05.5 at +02:00 becomes 03:04:05.5Z. Two grants that
  // name the same instant with different offsets therefore give the same material.
  g.issued_at = T(2026, 1, 2, 5, 4, 5, 500000000, 2 * 3600);
  g.expires_at = T(2026, 1, 2, 5, 19, 5, 0, 2 * 3600);
  // Here 1e21 is written out in full, where the ordinary stored form would give 1e+21.
  g.spend_cap_usd = 1e21;
  g.non_transferable = true;
  // An empty budget id keeps its place in the list as "". Leaving it out would move the issuer
  // into its position.
  g.budget_grant_id = "";
  g.issuer = "k1";
  g.signature = base::Bytes(std::string("sig"));
  base::Result<std::string> bytes = hash::CanonicalJSON(g.GrantMaterial());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"(["gr1","a1","t1","c\u003c1\u003e","R2","task","2026-01-02T03:04:05.5Z",)"
                    R"("2026-01-02T03:19:05Z",1000000000000000000000,true,"","k1"])");

  // The signature is not covered; every other field is.
  Grant resigned = g;
  resigned.signature = base::Bytes(std::string("other"));
  EXPECT_EQ(hash::CanonicalJSON(resigned.GrantMaterial()).value(), *bytes);
  // Even a zero grant yields all twelve elements, with tier 0 as "R0" and unset times as the year
  // 1 text.
  Grant zero;
  EXPECT_EQ(hash::CanonicalJSON(zero.GrantMaterial()).value(),
            R"(["","","","","R0","","0001-01-01T00:00:00Z","0001-01-01T00:00:00Z",0,false,"",)"
            R"(""])");
  // NaN has no JSON form, so the encoding fails instead of writing a replacement, and such a grant
  // has no bytes to sign.
  Grant nan = g;
  nan.spend_cap_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(hash::CanonicalJSON(nan.GrantMaterial()).has_value());
}

}  // namespace
}  // namespace tevu::types
