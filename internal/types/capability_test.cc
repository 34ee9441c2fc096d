/*
 * Pins the registration rules of capabilities and resources, the endpoint and egress helpers, and
 * the text forms of the shared vocabularies. Rule cases start from a record that passes (Skill,
 * Tool or GoodResource), break one thing, or two to show which rule answers first, and compare the
 * message with the expected text. A change to the wording or order of the rules therefore has to
 * be made here too. RunCases drives the two large capability tables, while the smaller tests loop
 * over their own.
 */
#include "internal/types/capability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/url/url.h"
#include "internal/types/resource.h"
#include "internal/types/vocabulary.h"

namespace tevu::types {
namespace {

// A skill at R0 over public data passes every rule; each case below changes it
// until exactly one rule is broken (or, for ordering cases, two).
Capability Skill() {
  // The fields left alone keep defaults that pass: R0, public data, no actions, inline custody and
  // digest results. Being a skill also keeps the record clear of the tool wiring rules.
  Capability c;
  c.capability_id = "c1";
  c.kind = CapabilityKind::kSkill;
  c.version = "1.0.0";
  c.owner = "owner@example.com";
  return c;
}

// A valid R3 tool with endpoint, method and its own authority in the list.
Capability Tool() {
  // At R3 both the allowlist rule and the endpoint rules apply. The list entry is in lower case
  // while the endpoint is not, so this baseline passes only because authorities are compared
  // without regard to ASCII case.
  Capability c = Skill();
  c.kind = CapabilityKind::kTool;
  c.risk_tier = RiskTier::kR3;
  c.actions = {Action::kSend};
  c.endpoint = "https://Api.Example.com:8443/v1/send";
  c.method = "POST";
  c.egress_allowlist = {"api.example.com:8443"};
  return c;
}

// A case carries a factory instead of a finished record, so each one changes its own copy. Skill
// and Tool fit the same slot and serve directly as the baseline cases.
struct ValidateCase {
  std::string name;
  std::function<Capability()> make;
  std::string message;  // empty: passes
};

void RunCases(const std::vector<ValidateCase>& cases) {
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is a temporary that lives until the end of this statement, and the result is kept
    // for the checks below.
    base::Result<void> r = c.make().Validate();
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // ASSERT guards the error() call on the next line. It returns from RunCases, so one
      // unexpected pass also skips the remaining cases of that table.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// The tail of the message for an action outside the vocabulary. It spells out the thirteen action
// names, so a new action changes this text as well.
const char kUnknown13[] =
    "unknown action 13; TEVU refuses to name an action it does not define (want one of read, "
    "write, create, update, delete, send, execute, pay, deploy, invoke, approve, share, transfer)";

// The rule numbers in the case names follow the order of the blocks in Validate. Where a case
// breaks a second, later rule, the expected message proves that the earlier one answers.
TEST(CapabilityValidateTest, RegistrationRulesInOrder) {
  RunCases({
      {"baseline skill", Skill, ""},
      {"baseline tool", Tool, ""},
      {"rule 1: no id",
       [] {
         Capability c = Skill();
         c.capability_id.clear();
         c.owner.clear();  // rule 2 would also fail; rule 1 wins
         return c;
       },
       "capability requires CapabilityID and Version"},
      {"rule 1: no version",
       [] {
         // The version alone is missing here, showing that either half of the identity is enough
         // to refuse, with the same message for both.
         Capability c = Skill();
         c.version.clear();
         return c;
       },
       "capability requires CapabilityID and Version"},
      {"rule 2: no owner",
       [] {
         Capability c = Skill();
         c.owner.clear();
         c.risk_tier = RiskTier{9};  // rule 3 also broken
         return c;
       },
       "capability \"c1\" requires an accountable owner"},
      {"rule 3: tier out of range",
       [] {
         // The value 5 lies just past R4. The data class is invalid too, so the tier has to be
         // judged before the class.
         Capability c = Skill();
         c.risk_tier = RiskTier{5};
         c.data_class = DataClassification{7};
         return c;
       },
       "capability \"c1\" has an invalid risk tier"},
      {"rule 3: negative tier",
       [] {
         // Covers the lower end of the range: kUnspecified is a named enumerator but not a tier
         // that can be registered.
         Capability c = Skill();
         c.risk_tier = RiskTier::kUnspecified;
         return c;
       },
       "capability \"c1\" has an invalid risk tier"},
      {"rule 4: data class",
       [] {
         // Action 13 would also be refused, which places the class check ahead of the action list.
         Capability c = Skill();
         c.data_class = DataClassification{7};
         c.actions = {Action{13}};
         return c;
       },
       "capability \"c1\" has an unknown data classification 7; a classification TEVU cannot "
       "name is not a classification it may record as public"},
      {"rule 5: unusable action",
       [] {
         // The usable action comes first, so the check has to go beyond the first entry to find
         // the bad one.
         Capability c = Skill();
         c.actions = {Action::kRead, Action{13}};
         return c;
       },
       std::string("capability \"c1\" names an unusable action: ") + kUnknown13},
      {"rule 5: duplicate action",
       [] {
         // Read is a usable action by itself; only the repetition is refused. With no resource
         // named, the PII class would fail next.
         Capability c = Skill();
         c.actions = {Action::kRead, Action::kRead};
         c.data_class = DataClassification::kPII;  // rule 6 also broken
         return c;
       },
       "capability \"c1\" names the action \"read\" twice; a duplicated action tells a reader the "
       "list was reviewed when it was not"},
      {"rule 6: regulated data needs a resource (blank counts as none)",
       [] {
         // Three spaces are treated like an empty resource. Pay at R0 also lies below its R3
         // minimum, yet the resource rule is reported because it runs first.
         Capability c = Skill();
         c.data_class = DataClassification::kPII;
         c.resource_id = "   ";
         c.actions = {Action::kPay};  // rule 7 also broken
         return c;
       },
       "capability \"c1\" is registered for pii data and names no resource; a capability that "
       "touches PII, PHI or financial data must name the resource it touches, because the "
       "decision records the resource and class it was taken against"},
      {"rule 6: financial",
       [] {
         // The resource is left empty instead of blank, and the message takes the name of the
         // class from the record.
         Capability c = Skill();
         c.data_class = DataClassification::kFinancial;
         return c;
       },
       "capability \"c1\" is registered for financial data and names no resource; a capability "
       "that touches PII, PHI or financial data must name the resource it touches, because the "
       "decision records the resource and class it was taken against"},
      {"rule 6: internal data needs no resource",
       [] {
         // Internal data is not regulated, so the empty resource from the baseline is acceptable.
         Capability c = Skill();
         c.data_class = DataClassification::kInternal;
         return c;
       },
       ""},
      {"rule 7: floor above the tier",
       [] {
         // Read opens the list with a lower minimum, so the floor of R3 has to come from pay in
         // second place. R2 is below R3 and the record is refused.
         Capability c = Skill();
         c.risk_tier = RiskTier::kR2;
         c.actions = {Action::kRead, Action::kPay};
         c.custody = CustodyKind{7};  // rule 8 also broken
         return c;
       },
       "capability \"c1\" declares the action \"pay\" whose minimum tier is R3 but is "
       "registered at R2; a tier may be raised above the minimum tier for a declared action and "
       "never set below it"},
      {"rule 7: carrier is the first action with the highest floor",
       [] {
         // Later actions replace the carrier only with a strictly higher minimum, so the message
         // must name send and not delete.
         Capability c = Skill();
         c.risk_tier = RiskTier::kR2;
         c.actions = {Action::kSend, Action::kDelete, Action::kRead};
         return c;
       },
       "capability \"c1\" declares the action \"send\" whose minimum tier is R3 but is "
       "registered at R2; a tier may be raised above the minimum tier for a declared action and "
       "never set below it"},
      {"rule 7: raising above the floor is allowed",
       [] {
         // The same actions as in the refused R2 case; at R4 the tier is above the R3 floor and
         // passes.
         Capability c = Skill();
         c.risk_tier = RiskTier::kR4;
         c.actions = {Action::kRead, Action::kPay};
         return c;
       },
       ""},
      {"rule 7: an empty list skips the floor",
       [] {
         // EffectiveActions would answer [invoke] for this record, but the floor is taken from the
         // declared list, so there is nothing to compare.
         Capability c = Skill();
         c.risk_tier = RiskTier::kR0;
         return c;
       },
       ""},
      {"rule 8: unknown custody",
       [] {
         // The value 7 has no name and prints as "unknown(7)". Result mode 5 is invalid as well
         // and would be reported next.
         Capability c = Skill();
         c.custody = CustodyKind{7};
         c.result_mode = ResultMode{5};
         return c;
       },
       "capability \"c1\" names an unknown custody model \"unknown(7)\""},
      {"rule 9.1: unknown result mode",
       [] {
         // The blank acknowledgement would fail too, so this shows that the mode is checked before
         // anything attached to it.
         Capability c = Skill();
         c.result_mode = ResultMode{5};
         c.result_ack = ResultAcknowledgement{"", ""};
         return c;
       },
       "capability \"c1\" names an unknown result mode unknown(5); TEVU refuses to name a result "
       "path it does not define (want one of digest, inline_bounded, rendezvous)"},
      {"rule 9.2: acknowledgement without owner",
       [] {
         // Owner and reason are both missing, and the owner is reported. Its two spaces show that
         // the text is trimmed before the test.
         Capability c = Skill();
         c.result_mode = ResultMode::kInlineBounded;
         c.result_ack = ResultAcknowledgement{"  ", ""};
         return c;
       },
       "capability \"c1\" carries a result acknowledgement with no owner; an acknowledgement is "
       "a person accepting a risk, and one with nobody named is not accountable"},
      {"rule 9.2: acknowledgement without reason",
       [] {
         // A lone tab counts as no reason, while the owner is present so that the check gets this
         // far.
         Capability c = Skill();
         c.result_mode = ResultMode::kInlineBounded;
         c.result_ack = ResultAcknowledgement{"dpo", "\t"};
         return c;
       },
       "capability \"c1\" carries a result acknowledgement with no reason; the acknowledgement "
       "is the record of WHY regulated content is returned inline, and a blank reason records "
       "nothing"},
      {"rule 9.2: acknowledgement beside another mode",
       [] {
         // The acknowledgement is complete, so its mismatch with the mode is what fails. The
         // missing rendezvous location is a later rule and stays unreported.
         Capability c = Skill();
         c.result_mode = ResultMode::kRendezvous;
         c.result_ack = ResultAcknowledgement{"dpo", "needed"};
         return c;
       },
       "capability \"c1\" declares result mode rendezvous and carries an acknowledgement, which "
       "exists only for inline_bounded; an acknowledgement beside a mode that returns no content "
       "reads as an approval for something that does not happen"},
      {"rule 9.3: inline_bounded with a result resource",
       [] {
         // The padding around the name is there to show that the message quotes the trimmed text.
         Capability c = Skill();
         c.result_mode = ResultMode::kInlineBounded;
         c.result_resource_id = " bucket-1 ";
         return c;
       },
       "capability \"c1\" declares result mode inline_bounded and names result_resource_id "
       "\"bucket-1\"; a result location belongs to rendezvous, and carrying one here reads as a "
       "governed handoff that never happens"},
      {"rule 9.3: inline_bounded over regulated data without acknowledgement",
       [] {
         // The resource is filled in so that the earlier rule on regulated data passes and the
         // acknowledgement rule is reached.
         Capability c = Skill();
         c.data_class = DataClassification::kPHI;
         c.resource_id = "records";
         c.result_mode = ResultMode::kInlineBounded;
         return c;
       },
       "capability \"c1\" is registered for phi data and declares result mode inline_bounded "
       "without an acknowledgement; returning regulated content inline puts TEVU in the data "
       "path and hands the caller bytes the class was registered to keep in place, so it is "
       "refused unless the registration names the accountable owner and the reason in "
       "result_ack_owner and result_ack_reason"},
      {"rule 9.3: inline_bounded over regulated data with acknowledgement",
       [] {
         // The same record as in the case before plus a complete acknowledgement, which is the one
         // thing that turns the refusal into a pass.
         Capability c = Skill();
         c.data_class = DataClassification::kPHI;
         c.resource_id = "records";
         c.result_mode = ResultMode::kInlineBounded;
         c.result_ack = ResultAcknowledgement{"dpo", "clinician needs the text"};
         return c;
       },
       ""},
      {"rule 9.3: rendezvous without a result resource",
       [] {
         // Blanks are not a location, just as they are not a resource for regulated data.
         Capability c = Skill();
         c.result_mode = ResultMode::kRendezvous;
         c.result_resource_id = "  ";
         return c;
       },
       "capability \"c1\" declares result mode rendezvous and names no result_resource_id; a "
       "rendezvous returns a LOCATION instead of a payload, and a registration that names none "
       "has no location to return"},
      {"rule 9.3: digest with a result resource",
       [] {
         // Skill already has digest as its mode, so setting the location is enough to reach the
         // default branch of the switch.
         Capability c = Skill();
         c.result_resource_id = "bucket-1";
         return c;
       },
       "capability \"c1\" declares result mode digest and names result_resource_id "
       "\"bucket-1\"; the location is meaningful only for rendezvous, and carrying one for a "
       "mode that returns no location is configuration TEVU would silently ignore"},
      {"rule 10.2: a secret with no injection point, even for a skill",
       [] {
         // Skill leaves the injection name empty, so the secret reference alone breaks the rule.
         Capability c = Skill();
         c.secret_ref_id = "sec-1";
         return c;
       },
       "capability \"c1\" has a secret but no injection point"},
      {"skill at R4 with no endpoint and no allowlist",
       [] {
         // The highest named tier still triggers no endpoint or allowlist rule, because those look
         // at the kind first.
         Capability c = Skill();
         c.risk_tier = RiskTier::kR4;
         return c;
       },
       ""},
  });
}

// These cases start from Tool, since the rules on allowlist, endpoint and method do not apply to a
// skill.
TEST(CapabilityValidateTest, ToolWiringRules) {
  RunCases({
      {"rule 10.1: R3 tool with an absent allowlist",
       [] {
         // Reset puts the list into the absent state, which this rule distinguishes from a list
         // that is present and empty.
         Capability c = Tool();
         c.egress_allowlist.Reset();
         c.secret_ref_id = "sec-1";  // rule 10.2 also broken
         return c;
       },
       "tool \"c1\" reaches R3+ without an egress allowlist; empty is not the same as "
       "unrestricted"},
      {"rule 10.1 passes a present empty list, which then fails membership",
       [] {
         Capability c = Tool();
         // Empty() gives a list that is present with no entries. The rule on absence lets it
         // through, the search finds no match, and the message prints it as [].
         c.egress_allowlist = base::List<std::string>::Empty();
         return c;
       },
       "tool \"c1\" endpoint authority \"Api.Example.com:8443\" is not in its own egress "
       "allowlist []"},
      {"rule 10.2 before the endpoint rules",
       [] {
         Capability c = Tool();
         c.secret_ref_id = "sec-1";
         // Without an endpoint the next rule would fail too, so the secret rule must come before
         // it.
         c.endpoint.clear();
         return c;
       },
       "capability \"c1\" has a secret but no injection point"},
      {"rule 10.3: R2 tool without endpoint",
       [] {
         Capability c = Tool();
         c.risk_tier = RiskTier::kR2;
         // Send has a minimum tier of R3 and would fail the floor rule at R2, so it is swapped for
         // invoke to let the check reach the endpoint.
         c.actions = {Action::kInvoke};
         c.egress_allowlist.Reset();  // not needed below R3
         c.endpoint.clear();
         return c;
       },
       "tool \"c1\" reaches R2+ without an endpoint; the destination must be registered, never "
       "supplied by a caller"},
      {"rule 10.3: R1 tool needs no endpoint",
       [] {
         Capability c = Tool();
         c.risk_tier = RiskTier::kR1;
         // Read fits an R1 registration. With the tier below R2, the missing list, endpoint and
         // method are not examined.
         c.actions = {Action::kRead};
         c.egress_allowlist.Reset();
         c.endpoint.clear();
         c.method.clear();
         return c;
       },
       ""},
      {"rule 10.3: endpoint before method",
       [] {
         Capability c = Tool();
         c.endpoint.clear();
         // The empty method is a second fault, and the endpoint is the one reported.
         c.method.clear();
         return c;
       },
       "tool \"c1\" reaches R2+ without an endpoint; the destination must be registered, never "
       "supplied by a caller"},
      {"rule 10.3: method before authority",
       [] {
         Capability c = Tool();
         // The space makes the method unusable. The endpoint below lacks a scheme and would be
         // refused by EndpointAuthority, which runs after the method check.
         c.method = "GET /x";
         c.endpoint = "no-scheme.example.com/x";
         return c;
       },
       "tool \"c1\" has an endpoint but no usable registered operation, got \"GET /x\""},
      {"rule 10.3: the authority's own error is returned as it is",
       [] {
         Capability c = Tool();
         // The expected text begins with "capability" and not "tool", since Validate passes the
         // helper's error on without wrapping it.
         c.endpoint = "https://user@api.example.com:8443/";
         return c;
       },
       "capability \"c1\" endpoint carries credentials in its authority; the credential belongs "
       "in custody, not in the registered URL"},
      {"rule 10.3: authority outside the list, printed as items",
       [] {
         Capability c = Tool();
         // Each entry is a near miss: the first lacks the port and the second lacks the leading
         // label. Neither equals the whole authority, so the list is refused.
         c.egress_allowlist = {"api.example.com", "example.com:8443"};
         return c;
       },
       "tool \"c1\" endpoint authority \"Api.Example.com:8443\" is not in its own egress "
       "allowlist [api.example.com example.com:8443]"},
  });
}

// Goes through Validate because the method check itself is local to the implementation file.
// Lengths 64 and 65 mark the upper limit, and the slash in "tools/call" is an allowed character.
TEST(CapabilityValidateTest, MethodMustBeOneTo64VisibleASCIICharacters) {
  struct Case {
    std::string method;
    bool ok;
  };
  const Case cases[] = {
      {"POST", true},
      {"tools/call", true},
      {std::string(64, 'A'), true},
      {std::string(65, 'A'), false},
      {"", false},
      {"GET /x", false},
      {"GET\t", false},
      {"GET\x7f", false},
      {"P\xc3\x96ST", false},  // non-ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Capability cap = Tool();
    cap.method = c.method;
    base::Result<void> r = cap.Validate();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // Only the start is compared because the rest of the message quotes the method, which
      // differs from case to case.
      EXPECT_THAT(r.error().Message(),
                  testing::StartsWith("tool \"c1\" has an endpoint but no usable registered"));
    }
  }
}

// The cases follow the order of the checks: empty, unparseable, no scheme, credentials, no host.
// An empty user before the "@" counts as credentials too.
TEST(EndpointAuthorityTest, RefusalsInOrder) {
  struct Case {
    std::string endpoint;
    std::string message;
  };
  const Case cases[] = {
      {"", "capability \"c1\" has no endpoint"},
      {"https://[::1",
       "capability \"c1\" has an unparseable endpoint: parse \"https://[::1\": "
       "missing ']' in host"},
      {"api.example.com/v1",
       "capability \"c1\" endpoint is not absolute (no scheme); the registered destination must "
       "name a scheme and a host"},
      {"https://user@api.example.com/",
       "capability \"c1\" endpoint carries credentials in its authority; the credential belongs "
       "in custody, not in the registered URL"},
      {"https://user:pw@api.example.com/",
       "capability \"c1\" endpoint carries credentials in its authority; the credential belongs "
       "in custody, not in the registered URL"},
      {"https://@api.example.com/",
       "capability \"c1\" endpoint carries credentials in its authority; the credential belongs "
       "in custody, not in the registered URL"},
      {"file:///etc/passwd", "capability \"c1\" endpoint has no host"},
      {"mailto:ops@example.com", "capability \"c1\" endpoint has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // A skill is enough here, because EndpointAuthority reads the id and the endpoint and ignores
    // kind and tier.
    Capability cap = Skill();
    cap.endpoint = c.endpoint;
    base::Result<std::string> a = cap.EndpointAuthority();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), c.message);
  }
}

TEST(EndpointAuthorityTest, UnparseableEndpointKeepsTheParserErrorAsCause) {
  Capability cap = Skill();
  cap.endpoint = "https://[::1";
  base::Result<std::string> a = cap.EndpointAuthority();
  ASSERT_FALSE(a.has_value());
  // Exactly one cause is expected, and As must find it by type, so callers can tell a parser
  // failure from the other refusals without reading the text.
  ASSERT_EQ(a.error().Unwrapped().size(), 1u);
  EXPECT_NE(base::As<base::url::UrlError>(a.error()), nullptr);
}

// Nothing is normalised: letter case, brackets and a missing port come back as they were written.
// Path and query are dropped, even where the query follows the host directly.
TEST(EndpointAuthorityTest, AuthorityIsTheHostAndPortExactlyAsWritten) {
  struct Case {
    std::string endpoint;
    std::string authority;
  };
  const Case cases[] = {
      {"https://Api.Example.com:8443/v1?q=1", "Api.Example.com:8443"},
      {"https://api.example.com/v1", "api.example.com"},  // no default port added
      {"http://[::1]:8080/", "[::1]:8080"},
      {"https://api.example.com?token=abc", "api.example.com"},  // queries not examined
      {"HTTPS://API.EXAMPLE.COM", "API.EXAMPLE.COM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Capability cap = Skill();
    cap.endpoint = c.endpoint;
    base::Result<std::string> a = cap.EndpointAuthority();
    // Stops before the dereference below if the endpoint was refused.
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(*a, c.authority);
  }
}

TEST(EgressAllowedTest, EqualLengthAndASCIICaseOnly) {
  Capability cap = Skill();
  // Skill sets no list, so this is the absent state. It admits nothing, the same answer as for an
  // empty list.
  EXPECT_FALSE(cap.EgressAllowed("api.example.com"));  // absent list
  cap.egress_allowlist = base::List<std::string>::Empty();
  EXPECT_FALSE(cap.EgressAllowed("api.example.com"));  // present, empty
  // With two entries in the list, the second match below shows that the search goes past the
  // first.
  cap.egress_allowlist = {"api.example.com:8443", "other.example.org"};
  EXPECT_TRUE(cap.EgressAllowed("Api.Example.COM:8443"));
  EXPECT_TRUE(cap.EgressAllowed("OTHER.example.org"));
  EXPECT_FALSE(cap.EgressAllowed("api.example.com"));  // port is part of it
  EXPECT_FALSE(cap.EgressAllowed("api.example.com:443"));
  EXPECT_FALSE(cap.EgressAllowed("example.com:8443"));     // no suffix match
  EXPECT_FALSE(cap.EgressAllowed("x.other.example.org"));  // no subdomain match
  EXPECT_FALSE(cap.EgressAllowed(" other.example.org"));   // no trimming
  cap.egress_allowlist = {"*.example.com"};
  EXPECT_FALSE(cap.EgressAllowed("api.example.com"));  // no wildcard
}

TEST(EgressAllowedTest, ValidateMatchesHostAndPortAsWritten) {
  Capability cap = Tool();
  cap.egress_allowlist = {"api.example.com:8443"};
  EXPECT_TRUE(cap.Validate().has_value());
  cap.egress_allowlist = {"api.example.com"};
  EXPECT_FALSE(cap.Validate().has_value());
  cap.egress_allowlist = {"example.com:8443"};
  EXPECT_FALSE(cap.Validate().has_value());
}

TEST(ASCIIEqualFoldTest, FoldsOnlyASCIILetters) {
  EXPECT_TRUE(ASCIIEqualFold("Host.Example", "host.example"));
  EXPECT_TRUE(ASCIIEqualFold("", ""));
  // A prefix is not a match, so the lengths have to agree.
  EXPECT_FALSE(ASCIIEqualFold("a", "ab"));
  // The two encodings differ only by 0x20 in the last byte (0x96 and 0xB6), the same distance as
  // between ASCII upper and lower case. Folding bytes without checking for a letter would make
  // them equal.
  EXPECT_FALSE(ASCIIEqualFold("\xc3\x96", "\xc3\xb6"));  // Ö and ö are not folded
  EXPECT_FALSE(ASCIIEqualFold("K", "\xe2\x84\xaa"));     // nor the Kelvin sign
  // These also lie 0x20 apart (0x5B and 0x7B) without being letters, which guards against the same
  // shortcut inside ASCII.
  EXPECT_FALSE(ASCIIEqualFold("[", "{"));
}

// Checks the small accessors on both sides of their conditions, reusing one record that is filled
// in step by step.
TEST(CapabilityTest, DerivedAnswers) {
  Capability cap = Skill();
  EXPECT_EQ(cap.EffectiveActions(), std::vector<Action>{Action::kInvoke});
  cap.actions = {Action::kRead, Action::kWrite};
  // A declared list comes back in its own order, and invoke is not added to it.
  EXPECT_EQ(cap.EffectiveActions(), (std::vector<Action>{Action::kRead, Action::kWrite}));
  EXPECT_FALSE(cap.IsCredentialed());
  cap.secret_ref_id = " ";
  EXPECT_TRUE(cap.IsCredentialed());
  // With no acknowledgement the answer is empty text, so a caller need not check for one first.
  EXPECT_EQ(cap.ResultAcknowledgementOwner(), "");
  cap.result_ack = ResultAcknowledgement{"dpo", "why"};
  EXPECT_EQ(cap.ResultAcknowledgementOwner(), "dpo");
}

// The fallback for an unlisted value differs by type: a capability kind falls back to "tool", some
// types give plain "unknown", and others include the number. Messages that depend on these texts
// change if a fallback does.
TEST(VocabularyTest, StringsInsideAndOutsideTheirTables) {
  EXPECT_EQ(String(CapabilityKind::kTool), "tool");
  EXPECT_EQ(String(CapabilityKind::kSkill), "skill");
  EXPECT_EQ(String(CapabilityKind{5}), "tool");
  EXPECT_EQ(String(CapabilityKind{-1}), "tool");
  EXPECT_EQ(String(DataClassification::kFinancial), "financial");
  EXPECT_EQ(String(DataClassification{5}), "unknown");
  EXPECT_EQ(String(CustodyKind::kIdentityFederation), "identity_federation");
  EXPECT_EQ(String(CustodyKind{7}), "unknown(7)");
  EXPECT_EQ(String(ConnectorKind::kTelephony), "telephony");
  EXPECT_EQ(String(ConnectorKind{7}), "unknown(7)");
  EXPECT_EQ(String(Injection::kMCP), "mcp");
  EXPECT_EQ(String(Injection{7}), "unknown");
  EXPECT_EQ(String(Location::kIdP), "idp");
  EXPECT_EQ(String(Location{-1}), "unknown");
  EXPECT_EQ(String(ResultMode::kInlineBounded), "inline_bounded");
  EXPECT_EQ(String(ResultMode{3}), "unknown(3)");
  EXPECT_EQ(String(EffectClass::kMintedUnused), "minted_unused");
  EXPECT_EQ(String(EffectClass{4}), "unknown(4)");
  EXPECT_EQ(String(Enforcement::kInventory), "inventory");
  EXPECT_EQ(String(Enforcement{-2}), "unknown(-2)");
  EXPECT_EQ(String(ResourceKind::kBrowserProfile), "browser_profile");
  // The vocabulary has thirteen kinds, so 13 is the first value past its end.
  EXPECT_EQ(String(ResourceKind{13}), "unknown(13)");
  // kUnspecified is -1 and has no name of its own, so it prints like any unlisted number.
  EXPECT_EQ(String(ResourceKind::kUnspecified), "unknown(-1)");
}

// The parsers are not equally strict. Custody must match exactly, while resource kinds and result
// modes ignore surrounding blanks and letter case.
TEST(VocabularyTest, ParsersTrimmingAndCaseRules) {
  EXPECT_EQ(ParseCustodyKind("pass_through"), CustodyKind::kPassThrough);
  EXPECT_EQ(ParseCustodyKind("Inline"), std::nullopt);
  EXPECT_EQ(ParseCustodyKind(" inline"), std::nullopt);
  // Empty text gives no value rather than a default custody.
  EXPECT_EQ(ParseCustodyKind(""), std::nullopt);
  EXPECT_EQ(ParseResourceKind(" Mailbox "), ResourceKind::kMailbox);
  EXPECT_EQ(ParseResourceKind("MCP_SERVER"), ResourceKind::kMCPServer);
  EXPECT_EQ(ParseResourceKind("mailboxes"), std::nullopt);
  EXPECT_EQ(ParseResultMode(" Inline_Bounded "), ResultMode::kInlineBounded);
  EXPECT_EQ(ParseResultMode("bogus"), std::nullopt);
  EXPECT_EQ(ResultModeVocabulary(), "digest, inline_bounded, rendezvous");
  // The counts pin the size of each vocabulary, so adding a member means updating them together
  // with the lists quoted in messages.
  EXPECT_EQ(CustodyKinds().size(), 5u);
  EXPECT_EQ(ResourceKindVocabulary().size(), 13u);
  EXPECT_EQ(ResourceKindVocabulary().back(), ResourceKind::kDesktop);
  EXPECT_EQ(ResultModes().size(), 3u);
  EXPECT_TRUE(Valid(DataClassification::kFinancial));
  // The value 5 is the first one past kFinancial in these checks, and -1 below covers the other
  // end for result modes.
  EXPECT_FALSE(Valid(DataClassification{5}));
  EXPECT_TRUE(Valid(ResultMode::kRendezvous));
  EXPECT_FALSE(Valid(ResultMode{-1}));
}

// Pass-through custody gives observed whichever flag is passed. For the other kinds tried here,
// the flag decides between enforced and inventory.
TEST(VocabularyTest, EnforcementAndCoverage) {
  EXPECT_EQ(EnforcementFor(CustodyKind::kPassThrough, true), Enforcement::kObserved);
  EXPECT_EQ(EnforcementFor(CustodyKind::kPassThrough, false), Enforcement::kObserved);
  EXPECT_EQ(EnforcementFor(CustodyKind::kInline, true), Enforcement::kEnforced);
  EXPECT_EQ(EnforcementFor(CustodyKind::kCustomerBroker, true), Enforcement::kEnforced);
  EXPECT_EQ(EnforcementFor(CustodyKind::kCustomerVault, false), Enforcement::kInventory);
  // An unknown custody falls to inventory even with the flag set.
  EXPECT_EQ(EnforcementFor(CustodyKind{9}, true), Enforcement::kInventory);
  // The same unknown value answers true here, so this function and EnforcementFor cannot stand in
  // for each other.
  EXPECT_TRUE(IsEnforcement(CustodyKind{9}));
  EXPECT_FALSE(IsEnforcement(CustodyKind::kPassThrough));
  EXPECT_TRUE(IsEnforcement(CustodyKind::kInline));
  // Of the three effect classes tried here, an executed effect counts; one merely authorized, or
  // minted and unused, does not.
  EXPECT_TRUE(CountsTowardCoverage(EffectClass::kExecuted));
  EXPECT_FALSE(CountsTowardCoverage(EffectClass::kAuthorized));
  EXPECT_FALSE(CountsTowardCoverage(EffectClass::kMintedUnused));
}

Resource GoodResource() {
  // The data class is not set and keeps its default, which the "valid" case below expects to pass.
  Resource r;
  r.resource_id = "r1";
  r.tenant_id = "t1";
  r.kind = ResourceKind::kMailbox;
  r.locator = "mailbox://ops";
  r.owner = "owner@example.com";
  return r;
}

TEST(ResourceValidateTest, RulesInOrder) {
  // A case edits a good resource in place, so it states just the fields it breaks.
  struct Case {
    std::string name;
    std::function<void(Resource&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](Resource&) {}, ""},
      {"blank tenant",
       [](Resource& r) {
         // The tenant is blank and the kind is outside the vocabulary; the message about required
         // fields shows which check runs first.
         r.tenant_id = "  ";
         r.kind = ResourceKind{13};
       },
       "resource \"r1\" requires ResourceID, TenantID and Owner; an unowned or unattributable "
       "resource is not a registration"},
      {"blank owner", [](Resource& r) { r.owner = "\t"; },
       "resource \"r1\" requires ResourceID, TenantID and Owner; an unowned or unattributable "
       "resource is not a registration"},
      {"blank id quoted as stored", [](Resource& r) { r.resource_id = " "; },
       "resource \" \" requires ResourceID, TenantID and Owner; an unowned or unattributable "
       "resource is not a registration"},
      {"unknown kind",
       [](Resource& r) {
         // The empty locator is a second fault, so the kind has to be judged before it. The
         // message gives the bare number 13.
         r.kind = ResourceKind{13};
         r.locator = "";
       },
       "resource \"r1\" names an unknown kind 13; TEVU refuses to govern a thing it cannot name"},
      {"blank locator",
       [](Resource& r) {
         // The data class is invalid too, which places the locator check ahead of the class check.
         r.locator = "   ";
         r.data_class = DataClassification{5};
       },
       "resource \"r1\" has no locator; the locator is what the owner reviews and what tells a "
       "reader where the data lives"},
      {"unknown data class", [](Resource& r) { r.data_class = DataClassification{5}; },
       "resource \"r1\" has an unknown data classification 5; a classification TEVU cannot name "
       "is not one it may record as public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew on each pass, so a fault from one case does not carry over into the next.
    Resource r = GoodResource();
    c.change(r);
    base::Result<void> v = r.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().Message();
    } else {
      // Ends the whole test on an unexpected pass, because the next line needs an error to read.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tevu::types
