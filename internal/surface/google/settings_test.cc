/*
 * Tests the helpers that the Google adapters share, without a server: they are called with plain
 * values and their results or exact message texts are compared. The scope tests follow a
 * declaration from raw text through the comparison to the precondition and refusal a plan would
 * carry. The others cover reading spec values, guarding a plan's steps before an apply,
 * translating and comparing roles, and matching organizational unit paths and aliases. Much of the
 * expected text is advice to an operator, so a change in wording fails here on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {
namespace {

using namespace internal_google;  // NOLINT: the package's own helpers

// Leaves the other fields empty, which is enough because the helpers under test look values up in
// the spec.
ProvisioningRequest WithSpec(Spec spec) {
  ProvisioningRequest r;
  r.spec = std::move(spec);
  return r;
}

// In ascending order these are kGroup, kUser, kLicensing. The expected lists below follow that
// order and not the order of declaration here.
const std::string kUser = ScopeURL("admin.directory.user");
const std::string kGroup = ScopeURL("admin.directory.group");
const std::string kLicensing = ScopeURL("apps.licensing");

// The expected set comes from the same parser, so this shows that the spellings agree with each
// other. Sets are compared, which is why "c b a a" equals "a,b,c" in spite of its order and its
// repeat. Text made of separators alone yields no scope, not an empty one.
TEST(ScopesTest, DeclarationsSplitAtAnyMixOfSeparators) {
  const ScopeSet want = ParseScopes("a,b,c");
  for (const std::string raw : {"a, b,c", " a\tb\n\nc ", "a,,b  ,\t c,", "c b a a"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(ParseScopes(raw).scopes, want.scopes);
  }
  EXPECT_TRUE(ParseScopes("").scopes.empty());
  EXPECT_TRUE(ParseScopes(" ,\t\n").scopes.empty());
}

// Two conditions must both hold for a check to pass: something was declared, and nothing required
// is missing from it. Extra declared scopes do no harm.
TEST(ScopesTest, ChecksRequiredAgainstDeclared) {
  struct Case {
    std::string name;
    Spec spec;
    std::vector<std::string> required;
    bool declared_ok;
    std::vector<std::string> missing;
  };
  // A blank declaration counts as none at all. The upper-case one counts as declared but still
  // leaves kUser missing, because scopes are compared exactly. In the last case kUser is covered,
  // and the other two come back sorted as kGroup, kLicensing although they were passed the other
  // way round.
  const Case cases[] = {
      {"nothing declared", {}, {kUser, kGroup}, false, {kGroup, kUser}},
      {"blank declaration", {{"scopes", "  "}}, {kUser}, false, {kUser}},
      {"all declared", {{"scopes", kUser + "\n" + kGroup + ",extra"}}, {kUser, kGroup}, true, {}},
      {"case differs", {{"scopes", base::text::ToUpper(kUser)}}, {kUser}, true, {kUser}},
      {"short", {{"scopes", kUser}}, {kLicensing, kUser, kGroup}, true, {kGroup, kLicensing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeCheck check = ScopeCheckFrom(WithSpec(c.spec), c.required);
    EXPECT_EQ(check.declared_ok, c.declared_ok);
    EXPECT_EQ(check.missing, c.missing);
    EXPECT_EQ(check.Satisfied(), c.declared_ok && c.missing.empty());
    Precondition p = check.Precondition("");
    EXPECT_EQ(p.kind, "api");
    EXPECT_TRUE(p.required);
    EXPECT_EQ(p.satisfied, check.Satisfied());
    // Callers add the refusal to a plan when it is not empty, so this text and the precondition's
    // satisfied flag must agree; otherwise a plan could show an unmet precondition and still be
    // applied.
    EXPECT_EQ(check.Refusal().empty(), check.Satisfied());
  }
}

// Trimming comes before duplicates are removed, so " b " and "b" become one entry, and the empty
// string is dropped. Six inputs leave a, b and c, which keeps the precondition's name the same
// however a caller orders its scopes.
TEST(ScopesTest, RequiredScopesAreNamedOnceInOrder) {
  ScopeCheck check = ScopeCheckFrom(WithSpec({}), {" b ", "a", "", "b", "c", "a"});
  EXPECT_EQ(check.required, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(check.Precondition("").name, "domain-wide delegation: a, b, c");
}

// There are separate refusals for nothing declared and for too little declared, because the
// operator's next step differs: pass the declaration, or grant the missing scope and plan again.
TEST(ScopesTest, PreconditionAndRefusalTexts) {
  const ScopeCheck none = ScopeCheckFrom(WithSpec({}), {"s2", "s1"});
  EXPECT_EQ(none.Precondition("").detail,
            "the service account must be authorized for these OAuth scopes; declare them with "
            "--spec scopes=<comma-separated scopes>, exactly as the Admin console lists them");
  // The scopes are joined here with a bare comma, unlike in the precondition's name, so that
  // scopes=s1,s2 can be copied into a command as one argument.
  EXPECT_EQ(none.Refusal(),
            "the Google API scopes this plan needs were not declared, so the plan cannot check the "
            "service account's domain-wide delegation and fails closed; pass --spec scopes=s1,s2 "
            "(the exact scope strings an administrator grants in the Admin console), or the first "
            "call will fail with a 403");

  // With s1 declared out of three, the text names the missing s2 and s3 first and then the full
  // list.
  const ScopeCheck shorter = ScopeCheckFrom(WithSpec({{"scopes", "s1"}}), {"s1", "s2", "s3"});
  EXPECT_EQ(shorter.Refusal(),
            "the declared domain-wide delegation does not include s2, s3; the calls this plan "
            "makes need s1, s2, s3, so grant the missing scope in the Admin console (Security > "
            "Access and data control > API controls > Domain-wide delegation) and re-plan");

  const ScopeCheck ok = ScopeCheckFrom(WithSpec({{"scopes", "s1"}}), {"s1"});
  // The clause about impersonation is added whether or not the scopes are satisfied. When they are
  // not, it goes before the advice to declare them.
  const std::string clause =
      " and the credential must impersonate admin@acme.example (Google's domain-wide delegation "
      "requires a subject); TEVU does not perform the OAuth exchange and does not claim to have "
      "verified that the delegation exists";
  EXPECT_EQ(ok.Precondition("  admin@acme.example ").detail,
            "the operator declares these scopes as granted" + clause);
  // A blank administrator is treated as none given, so the clause disappears instead of naming an
  // empty subject.
  EXPECT_EQ(ok.Precondition(" ").detail, "the operator declares these scopes as granted");
  EXPECT_EQ(none.Precondition("admin@acme.example").detail,
            "the service account must be authorized for these OAuth scopes" + clause +
                "; declare them with --spec scopes=<comma-separated scopes>, exactly as the "
                "Admin console lists them");
  EXPECT_EQ(ok.Refusal(), "");
}

// One value is read both as a flag and as a role. The flag accepts the word true in any case with
// outer blanks; "yes" and "1" are false, so a permission is not granted by a near miss. An unknown
// role such as "admin" falls back to member, the lowest of the three, and not to an error.
TEST(SpecReadersTest, ReadWhatTheyAreGiven) {
  struct Case {
    std::string value;
    bool as_bool;
    std::string as_role;
  };
  const Case cases[] = {
      {"true", true, "member"},      {"TRUE", true, "member"},   {"  true ", true, "member"},
      {"yes", false, "member"},      {"1", false, "member"},     {"OWNER", false, "owner"},
      {"Manager", false, "manager"}, {"admin", false, "member"}, {"", false, "member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ProvisioningRequest r = WithSpec({{"create_org_unit", c.value}, {"role", c.value}});
    EXPECT_EQ(BoolSpec(r, "create_org_unit"), c.as_bool);
    EXPECT_EQ(MemberRole(r), c.as_role);
  }
  EXPECT_EQ(MemberRole(WithSpec({})), "member");

  // A value of blanks is as good as a missing key. The surface id is passed in separately and goes
  // into the message, so the operator can tell which request lacks the value.
  base::Result<std::string> missing = RequireSpec("s-1", WithSpec({{"upn", " "}}), "upn");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrBadRequest()));
  EXPECT_EQ(missing.error().Message(),
            "surface: the provisioning request is not usable: surface \"s-1\" names no \"upn\"; a "
            "Google plan cannot be built without it");
}

// Outer blanks go first, then the prefix. "Spaces/AAA" stays whole because the prefix is matched
// by exact case, and "spaces/" leaves an empty id, which a caller has to handle.
TEST(SpecReadersTest, SpaceIDPathDropsOnlyTheLowerCasePrefix) {
  EXPECT_EQ(SpaceIDPath("  spaces/AAA "), "AAA");
  EXPECT_EQ(SpaceIDPath("AAA"), "AAA");
  EXPECT_EQ(SpaceIDPath("spaces/"), "");
  EXPECT_EQ(SpaceIDPath("Spaces/AAA"), "Spaces/AAA");
  EXPECT_EQ(KindNames({kKindMailbox, kKindChatHandle, kKindDesktop, kKindBrowserProfile}),
            "mailbox, chat_handle, desktop, browser_profile");
}

// The plan id is fixed because both guards quote it in their messages.
ProvisioningPlan PlanWithSteps(const std::vector<std::string>& ids) {
  ProvisioningPlan p;
  p.plan_id = "plan_0123456789abcdef";
  for (const std::string& id : ids) p.steps.push_back(Step{.id = id});
  return p;
}

// The two guards complement each other. The first rejects steps the adapter does not know but
// accepts a plan with no steps; the second demands a particular step. A foreign step is a bad
// request, while a missing one is a refused plan.
TEST(PlanGuardsTest, ForeignAndMissingSteps) {
  const std::set<std::string> known = {"x/a", "x/b"};
  EXPECT_TRUE(RefuseForeignPlanSteps(PlanWithSteps({}), known));
  EXPECT_TRUE(RefuseForeignPlanSteps(PlanWithSteps({"x/a", "x/b"}), known));
  // The message stops at the first unknown step, y/1, and does not mention y/2.
  base::Result<void> foreign = RefuseForeignPlanSteps(PlanWithSteps({"x/a", "y/1", "y/2"}), known);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrBadRequest()));
  EXPECT_EQ(foreign.error().Message(),
            "surface: the provisioning request is not usable: plan plan_0123456789abcdef names "
            "step \"y/1\", which this adapter does not carry");

  EXPECT_TRUE(RequirePlanStep(PlanWithSteps({"x/a"}), "x/a", "the alias"));
  // Step ids are compared by exact case, so "X/A" does not stand for "x/a".
  base::Result<void> missing = RequirePlanStep(PlanWithSteps({"X/A"}), "x/a", "the alias");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPlanRefused()));
  EXPECT_EQ(missing.error().Message(),
            "surface: the plan states a precondition that is not met: plan plan_0123456789abcdef "
            "declares the alias but carries no \"x/a\" step, so this adapter will not act outside "
            "the plan that was approved; re-plan rather than applying a plan whose steps were "
            "edited");
}

// Chat receives two roles here where the directory has three, so owner and manager both become
// ROLE_MANAGER and cannot be told apart afterwards. Unknown names map to the member role on both
// sides.
TEST(RolesTest, PlanRolesMapOntoEachProvider) {
  struct Case {
    std::string plan_role;
    std::string chat;
    std::string directory;
    std::string label;
  };
  const Case cases[] = {
      {"owner", "ROLE_MANAGER", "OWNER", "an owner"},
      {"manager", "ROLE_MANAGER", "MANAGER", "a manager"},
      {"member", "ROLE_MEMBER", "MEMBER", "a member"},
      {"Owner", "ROLE_MANAGER", "OWNER", "a member"},  // the label compares exactly
      {"admin", "ROLE_MEMBER", "MEMBER", "a member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan_role);
    EXPECT_EQ(ChatRole(c.plan_role), c.chat);
    EXPECT_EQ(DirectoryRole(c.plan_role), c.directory);
    EXPECT_EQ(RoleLabel(c.plan_role), c.label);
  }
}

// An empty role from the provider is read as plain member, so it satisfies member and not manager.
// A higher role does not satisfy a lower one: OWNER fails where member is wanted. The two
// vocabularies stay separate, which is why ROLE_MANAGER with owner passes for Chat and fails for
// the directory.
TEST(RolesTest, ComparisonsAreExactIgnoringCaseAndBlanks) {
  struct Case {
    std::string have;
    std::string want;
    bool chat;
    bool directory;
  };
  // `want` is a plan role; the Chat comparison is given its Chat role.
  const Case cases[] = {
      {"", "member", true, true},
      {"", "manager", false, false},
      {"ROLE_MANAGER", "owner", true, false},
      {"ROLE_MANAGER", "manager", true, false},
      {"ROLE_MANAGER", "member", false, false},
      {" role_member ", "member", true, false},
      {"OWNER", "member", false, false},
      {" owner", "owner", false, true},
      {"MANAGER", "owner", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.have + " / " + c.want);
    EXPECT_EQ(ChatRoleSatisfied(c.have, ChatRole(c.want)), c.chat);
    EXPECT_EQ(DirectoryRoleSatisfied(c.have, c.want), c.directory);
  }
}

// The arguments are the place, the principal, the role it has and the role the plan wants.
// Swapping the last two would still compile and would reverse the message.
TEST(RolesTest, DriftIsARefusalNamingBothRoles) {
  base::Error err = RoleDriftErr("Chat space", "users/123", "ROLE_MANAGER", "ROLE_MEMBER");
  EXPECT_TRUE(base::Is(err, ErrPlanRefused()));
  EXPECT_EQ(err.Message(),
            "surface: the plan states a precondition that is not met: users/123 is already in the "
            "Chat space as ROLE_MANAGER, not ROLE_MEMBER; changing a membership role is a "
            "modification, not a re-apply");
}

// The second value tells whether the membership settles the inspection. A present member with the
// right role leaves it open, so the caller carries on; a wrong role or an absence ends it with the
// returned inspection.
TEST(RolesTest, GroupMembershipInspection) {
  auto [ok, ok_decided] = DirectoryMemberInspection("ref", "g@x", "a@x", "", "member", true);
  EXPECT_FALSE(ok_decided);
  auto [other, other_decided] =
      DirectoryMemberInspection("ref", "g@x", "a@x", "OWNER", "member", true);
  EXPECT_TRUE(other_decided);
  EXPECT_EQ(other.state, State::kSuspended);
  EXPECT_TRUE(other.found);
  EXPECT_EQ(other.provider_ref, "ref");
  EXPECT_EQ(other.detail, "a@x is in g@x as OWNER, not MEMBER");
  // Differs from the first call in the last argument alone: absence decides the result even though
  // the empty role would have matched member.
  auto [gone, gone_decided] = DirectoryMemberInspection("ref", "g@x", "a@x", "", "member", false);
  EXPECT_TRUE(gone_decided);
  EXPECT_EQ(gone.detail, "a@x is not a member of g@x");
  // A membership that is not there is absent, not a present surface.
  EXPECT_FALSE(gone.found);
  EXPECT_EQ(gone.state, State::kDeprovisioned);
  EXPECT_EQ(gone.provider_ref, "");
}

// Blanks and outer slashes are removed, then the last segment becomes the name and the rest the
// parent with a leading slash. "//a/b/c//" becomes "c" under "/a/b", and a single segment has "/"
// as its parent. The root, also given as an empty path, is its own name and parent, so neither
// part comes back empty.
TEST(OrgUnitTest, SplitsPathsIntoNameAndParent) {
  struct Case {
    std::string path;
    std::string name;
    std::string parent;
  };
  const Case cases[] = {
      {"/Agents/Sales/", "Sales", "/Agents"},
      {" Agents ", "Agents", "/"},
      {"/", "/", "/"},
      {"", "/", "/"},
      {"//a/b/c//", "c", "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [name, parent] = SplitOrgUnitPath(c.path);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(parent, c.parent);
  }
  EXPECT_EQ(OrgUnitLabel(" "), "/ (the root organizational unit)");
  EXPECT_EQ(OrgUnitLabel("/Agents"), "/Agents");
}

// Blanks and case are ignored on both sides, in the stored alias as well as in the one looked for,
// so a difference in spelling does not make an existing alias look absent.
TEST(AliasTest, MatchesTrimmedInAnyCase) {
  const std::vector<std::string> aliases = {" Ops@Acme.example ", "x@acme.example"};
  EXPECT_TRUE(HasAlias(aliases, "ops@acme.example"));
  EXPECT_TRUE(HasAlias(aliases, "  X@ACME.EXAMPLE"));
  EXPECT_FALSE(HasAlias(aliases, "agent@acme.example"));
  EXPECT_FALSE(HasAlias({}, "a"));
}

}  // namespace
}  // namespace tevu::surface::google
