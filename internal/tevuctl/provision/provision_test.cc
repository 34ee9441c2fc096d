/*
 * Runs the provision commands in-process against a scripted or stateful fake of Microsoft Graph,
 * and checks exit codes, printed text, the grant register and the evidence file together. The
 * fixture holds a temporary directory, a fixed clock and the fake, and its helpers build command
 * lines that agree on one grant: id g-1, tenant acme, group g1. A test scripts the replies, runs a
 * command, then reopens the register or counts the requests to see what really happened. The
 * register takes one writer at a time, so a helper that opens it has to let go before the next
 * command runs. The plain tests call ProvisionFlags and GrantMatchesRegistered directly.
 */
#include "internal/tevuctl/provision/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/http/client.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/surface/microsoft/testing/fake_graph.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::provision {
namespace {

namespace graph = tevu::surface::microsoft::testing;
using base::text::Sprintf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunArgs;

// The whole content of the credential file. The grant cycle test searches the register, the
// evidence and all printed output for it, so it must be text that would not turn up there by
// chance.
constexpr std::string_view kToken = "graph-secret-token-7Qx2";
// The fake matches path and query together. Planning, applying and reading back all send this same
// request, so the tests tell those reads apart by the order of the replies.
constexpr std::string_view kGroupRead =
    "/v1.0/groups/g1/members?$select=id,displayName,userPrincipalName,mail";
// Appears as agent%40contoso.com in the user lookup path, where the at sign is escaped.
constexpr std::string_view kAgent = "agent@contoso.com";
constexpr std::string_view kAddRef = "/v1.0/groups/g1/members/$ref";
// A removal addresses the directory object id, not the principal name, so this path holds the id
// WithAgent gives the agent.
constexpr std::string_view kRemoveRef = "/v1.0/groups/g1/members/agent-obj/$ref";

// Builds one member as Graph returns it. The same name fills userPrincipalName and mail, so a
// match on either field finds the principal.
std::string GroupMember(std::string_view id, std::string_view upn) {
  return Sprintf(R"({"@odata.type":"#microsoft.graph.user","id":%q,"displayName":"Member %s",)"
                 R"("userPrincipalName":%q,"mail":%q})",
                 id, id, upn, upn);
}
// Two bystanders who must survive each grant and revoke. Inspect counts them as "others on the
// list 2".
const std::vector<std::string> kOthers = {GroupMember("other-1", "other1@contoso.com"),
                                          GroupMember("other-2", "other2@contoso.com")};
// The group as it looks once the agent has been added: the same two bystanders, then the agent at
// the end.
std::vector<std::string> WithAgent() {
  std::vector<std::string> v = kOthers;
  v.push_back(GroupMember("agent-obj", kAgent));
  return v;
}

// Splits printed text so that a final newline adds no empty element: "a\nb\n" gives a and b. That
// makes back() the last line printed. An empty line in the middle is kept.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text. start then moves past the end and
    // the loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every test runs on a fixed clock, with the Graph client aimed at an
// in-process fake.
class ProvisionCommandTest : public ::testing::Test {
 protected:
  // With the clock fixed, the tests can compare creation times and evidence timestamps exactly.
  ProvisionCommandTest() : clock_(*base::Parse(base::kRFC3339, "2025-03-01T09:30:00Z")) {
    cred_ = dir_.Join("graph.token");
    // The mode matters: the commands refuse a credential file that group or others can read.
    EXPECT_TRUE(base::fs::WriteFile(cred_, kToken, 0600));
  }

  // The reg directory is not made by the fixture. Applying creates it, while a test that merely
  // reads an unwritten register has to make it first.
  std::string Store() const { return dir_.Join("reg/grants.jsonl"); }
  std::string Evidence() const { return dir_.Join("evidence.jsonl"); }

  // Goes through the top-level command line, so the family dispatch, flag parsing and exit codes
  // are all part of what is tested.
  testing::Ran Provision(std::vector<std::string> args) {
    args.insert(args.begin(), "provision");
    testing::Ran r = RunArgs(args, "", *run_fs_, clock_, &outside_);
    // Both streams are kept over the whole test, so that one search at the end can cover the
    // output of every run.
    printed_ += r.out + r.err;
    return r;
  }

  // The flags of a microsoft_365 grant of role member on group g1.
  std::vector<std::string> GroupGrant(std::string_view action,
                                      std::string_view principal = kAgent) {
    // Callers rely on the order. Flags appended after these override them, since the last value of
    // a repeated flag wins, and one test cuts out the credential pair by its distance from the
    // end.
    return {std::string(action),
            "--store",
            Store(),
            "--tenant",
            "acme",
            "--grant-id",
            "g-1",
            "--provider",
            "microsoft_365",
            "--target-kind",
            "entra_group",
            "--target-id",
            "g1",
            "--principal",
            std::string(principal),
            "--role",
            "member",
            "--owner",
            "manager@contoso.com",
            "--credential-file",
            cred_,
            "--record",
            Evidence()};
  }
  // Names the grant by id alone. Provider, target and principal are absent, so revoke and inspect
  // have to take them from the register.
  std::vector<std::string> ByID(std::string_view action, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {std::string(action), "--store", Store(), "--tenant", "acme",
                                     "--grant-id",        "g-1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Applies the group grant through the fake Graph: read, read, add, read back.
  void ApplyGroupGrant() {
    // The replies are used in order: the plan's read, the read just before the add, and the
    // read-back. The agent on the third page is what makes the result confirmed.
    graph_.On("GET", kGroupRead,
              {graph::Page(kOthers), graph::Page(kOthers), graph::Page(WithAgent())});
    // The add needs the agent's object id, which this lookup supplies for the principal name.
    graph_.On("GET", "/v1.0/users/agent%40contoso.com?$select=id",
              graph::Json(200, R"({"id":"agent-obj"})"));
    graph_.On("POST", kAddRef, graph::Status(204));
    std::vector<std::string> args = GroupGrant("apply");
    args.push_back("--apply");
    testing::Ran r = Provision(args);
    // A failed ASSERT in a helper returns from the helper alone, so the test that called it goes
    // on.
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Registers a grant directly, as a live adapter of another build would have.
  void Seed(provision::Grant g) {
    // Writes to the real file system whatever run_fs_ points at.
    auto reg = provision::NewFileStore(Store(), fsutil::RealFileSystem());
    ASSERT_TRUE(reg) << reg.error().Message();
    ASSERT_TRUE((*reg)->Register(g));
    // Closed at once, because a command run next would otherwise be refused as a second writer.
    ASSERT_TRUE((*reg)->Close());
  }
  provision::Grant Registered() {
    // Opens the register as a writer, so this also shows that the command before it released the
    // register.
    auto reg = provision::NewFileStore(Store(), fsutil::RealFileSystem());
    EXPECT_TRUE(reg) << reg.error().Message();
    auto g = (*reg)->Get("acme", "g-1");
    EXPECT_TRUE(g) << g.error().Message();
    return *g;
  }
  std::vector<std::string> EvidenceLines() {
    auto text = base::fs::ReadFile(Evidence());
    // A missing file gives an empty list, so zero lines covers both an empty file and one that was
    // never made.
    if (!text) return {};
    return Lines(*text);
  }
  size_t Writes() const {
    size_t n = 0;
    // Each comparison adds 1 for a request that is not a GET. The count runs from the start of the
    // test, so tests that loop compare against an earlier value.
    for (const graph::Received& r : graph_.Requests()) n += r.method != "GET";
    return n;
  }

  base::testing::TempDir dir_;
  // A pointer, so a test can swap in a file system held in memory before it runs a command.
  fsutil::FileSystem* run_fs_ = &fsutil::RealFileSystem();  // what the commands run on
  base::FakeClock clock_;
  graph::FakeGraph graph_;
  // The client refers to the fake above it, and outside_ below points at the client. Members are
  // initialized in the order they are declared, so these three must keep this order.
  base::http::Client http_{graph_};
  Outside outside_{.http_client = &http_};
  std::string cred_;
  std::string printed_;  // every output of every run
};

// Matches the identity GroupGrant asks for apart from provider and kind, so ByID finds it and it
// compares equal to a microsoft_365 group request.
provision::Grant GrantOf(std::string_view provider, std::string_view kind,
                         provision::State state = provision::State::kGranted) {
  provision::Grant g;
  g.grant_id = "g-1";
  g.tenant_id = "acme";
  g.provider = std::string(provider);
  g.target_kind = std::string(kind);
  g.target_id = "g1";
  g.principal = std::string(kAgent);
  g.role = "member";
  g.owner = "manager@contoso.com";
  g.state = state;
  // Earlier than the fixture's clock, as for a grant registered by some previous run.
  g.created_at = *base::Parse(base::kRFC3339, "2025-02-01T00:00:00Z");
  g.updated_at = g.created_at;
  return g;
}

// Covers what is settled before any provider is built: the action word, flag errors and the three
// required flags.
TEST_F(ProvisionCommandTest, ActionWordAndRequiredFlags) {
  // An empty register is one not written yet in a directory that exists; a
  // missing directory is refused (the read-only edges of every command).
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("reg"), 0700));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // substrings; "" checks nothing
  };
  // The first line is enough to show which stream the usage went to.
  const std::string usage_head =
      "tevuctl provision - give an agent access in the client's own systems";
  // No action and an explicit help both print the usage, but the first is a mistake on standard
  // error with 2 and the second an answer on standard output with 0. The required flags are then
  // supplied one by one, so each row reaches the next message.
  const Case cases[] = {
      {{}, 2, "", usage_head},
      {{"help"}, 0, usage_head, ""},
      {{"--help"}, 0, usage_head, ""},
      {{"Plan"}, 2, "", "tevuctl provision: unknown subcommand \"Plan\"\n\n" + usage_head},
      {{"plan", "--bogus"}, 2, "", ""},
      {{"plan", "-h"}, 0, "", ""},
      {{"show"}, 2, "", "tevuctl provision: --tenant is required; every grant is tenant-scoped\n"},
      {{"list", "--tenant", "acme"},
       2,
       "",
       "tevuctl provision: --store is required: the grant register is a file, and a grant "
       "registered nowhere is not registered\n"},
      {{"show", "--tenant", "acme", "--store", Store()},
       2,
       "",
       "tevuctl provision: --grant-id is required, because the plan a manager approves and the "
       "register both name it\n"},
      {{"list", "--tenant", "acme", "--store", Store()}, 0, "GRANT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::text::Join(c.args, " "));
    testing::Ran r = Provision(c.args);
    EXPECT_EQ(r.code, c.code);
    // An empty expected string is found in any output, so a blank cell checks nothing.
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // With both missing only the tenant is named.
  testing::Ran r = Provision({"show"});
  EXPECT_THAT(r.err, Not(HasSubstr("--store")));
}

// Fills the record by hand instead of parsing, so the values reach RequestFromFlags with their
// spaces still on.
TEST(ProvisionFlagsTest, RequestFromFlagsTrimsAndBindsTheSecretRefToTheTenant) {
  ProvisionFlags f;
  f.tenant = " acme ";
  f.grant_id = " g-1 ";
  f.provider = " saas_share ";
  // Binding would have put grant here. A blank mode must stay blank in the request, with
  // ModeOrDefault supplying the word.
  f.mode = "";
  f.secret_ref = " tok ";
  provision::GrantRequest req = f.RequestFromFlags();
  EXPECT_EQ(req.tenant_id, "acme");
  EXPECT_EQ(req.grant_id, "g-1");
  EXPECT_EQ(req.provider, "saas_share");
  EXPECT_EQ(req.mode, "");
  EXPECT_EQ(req.ModeOrDefault(), "grant");
  // No --spec was set, yet the spec is an empty one and not nil.
  EXPECT_FALSE(req.spec.is_nil());
  EXPECT_EQ(req.secret_ref.secret_ref_id, "tok");
  // The reference takes the trimmed tenant, not " acme ".
  EXPECT_EQ(req.secret_ref.tenant_id, "acme");
  EXPECT_TRUE(ProvisionFlags().RequestFromFlags().secret_ref.secret_ref_id.empty());
}

// Checks the choice of adapter without running an action.
TEST(ProvisionFlagsTest, ProviderForTakesOnlyTheProvidersOwnAdapter) {
  struct Case {
    std::string provider, adapter;
    std::string chosen;  // "" when refused
    bool live;
    std::string err;
  };
  // A blank provider passes when a fake is named outright, but two blanks are refused because
  // nothing is left to choose from. "box" ends in the same message as two blanks, since an unknown
  // provider defaults to no adapter.
  const Case cases[] = {
      {"microsoft_365", "", "membership", true, ""},
      {" microsoft_365 ", " membership ", "membership", true, ""},
      {"google_workspace", "", "google_group_fake", false, ""},
      {"saas_share", "", "saas_share_fake", false, ""},
      {"", "saas_share_fake", "saas_share_fake", false, ""},
      {"google_workspace", "membership", "", false,
       "adapter \"membership\" serves microsoft_365, not \"google_workspace\""},
      {"microsoft_365", "google_group_fake", "", false,
       "adapter \"google_group_fake\" serves google_workspace, not \"microsoft_365\""},
      {"saas_share", "google_group_fake", "", false,
       "adapter \"google_group_fake\" serves google_workspace, not \"saas_share\""},
      {"", "", "", false, "adapter \"\" is not one this build knows"},
      {"box", "", "", false, "adapter \"\" is not one this build knows"},
      {"microsoft_365", "fake", "", false, "adapter \"fake\" is not one this build knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.adapter);
    ProvisionFlags f;
    f.provider = c.provider;
    f.adapter = c.adapter;
    // No credential source and a default Outside: building an adapter must need neither, since the
    // first call comes later.
    base::Result<BuiltProvider> got = f.ProviderFor(nullptr, Outside{});
    if (c.chosen.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.err));
      // A refused case has no provider to look at.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->adapter, c.chosen);
    EXPECT_EQ(got->live, c.live);
    EXPECT_NE(got->provider, nullptr);
  }
}

// Changes one field of a copy at a time, so a failure names the field that was or was not
// compared.
TEST(GrantMatchesRegisteredTest, ComparesIdentityOnly) {
  const provision::Grant base = GrantOf("microsoft_365", "entra_group");
  struct Case {
    std::string name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(provision::Grant&);
    bool match;
  };
  // The first row changes four fields at once and must still match. The principal row differs only
  // in the case of one letter and must not.
  const Case cases[] = {
      {"owner, state, handle, spec",
       [](provision::Grant& g) {
         g.owner = "other";
         g.state = provision::State::kRevoked;
         g.provider_ref = "x";
         g.spec.insert_or_assign("k", "v");
       },
       true},
      {"provider", [](provision::Grant& g) { g.provider = "google_workspace"; }, false},
      {"target kind", [](provision::Grant& g) { g.target_kind = "teams_team"; }, false},
      {"target id", [](provision::Grant& g) { g.target_id = "g2"; }, false},
      {"principal", [](provision::Grant& g) { g.principal = "Agent@contoso.com"; }, false},
      {"role", [](provision::Grant& g) { g.role = "owner"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provision::Grant cand = base;
    c.change(cand);
    base::Result<void> got = GrantMatchesRegistered(base, cand);
    EXPECT_EQ(static_cast<bool>(got), c.match);
    if (!got) {
      // One text fits all the mismatches, because it describes the registered grant and not the
      // candidate.
      EXPECT_EQ(got.error().Message(),
                "grant \"g-1\" is already registered for entra_group g1 as agent@contoso.com with "
                "role \"member\"; refusing to treat a different principal, target or role as the "
                "same grant");
    }
  }
}

// Tests the overload apply can use before it has a Grant to compare.
TEST(GrantMatchesRegisteredTest, ARequestIsComparedOnTheSameFields) {
  const provision::Grant base = GrantOf("microsoft_365", "entra_group");
  provision::GrantRequest same;
  same.grant_id = base.grant_id;
  same.tenant_id = base.tenant_id;
  same.provider = base.provider;
  same.target_kind = base.target_kind;
  same.target_id = base.target_id;
  same.principal = base.principal;
  same.role = base.role;
  // A different owner is set on purpose, and the request must still match.
  same.owner = "someone else";
  EXPECT_TRUE(GrantMatchesRegistered(base, same));
  struct Case {
    std::string name;
    void (*change)(provision::GrantRequest&);
  };
  const Case cases[] = {
      {"provider", [](provision::GrantRequest& r) { r.provider = "google_workspace"; }},
      {"target kind", [](provision::GrantRequest& r) { r.target_kind = "teams_team"; }},
      {"target id", [](provision::GrantRequest& r) { r.target_id = "g2"; }},
      {"principal", [](provision::GrantRequest& r) { r.principal = "other@contoso.com"; }},
      {"role", [](provision::GrantRequest& r) { r.role = "owner"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the matching request, so each case differs in one field.
    provision::GrantRequest req = same;
    c.change(req);
    base::Result<void> got = GrantMatchesRegistered(base, req);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("refusing to treat a different principal"));
  }
}

// Two seeded principals show that --fake-shared-with adds up rather than replacing.
TEST_F(ProvisionCommandTest, PlanAgainstASeededShareCreatesNothing) {
  testing::Ran r = Provision({"plan",       "--store",
                              Store(),      "--tenant",
                              "acme",       "--grant-id",
                              "g-1",        "--provider",
                              "saas_share", "--target-kind",
                              "saas_share", "--target-id",
                              "s1",         "--principal",
                              "bot-7",      "--role",
                              "editor",     "--owner",
                              "mgr",        "--fake-shared-with",
                              "p1",         "--fake-shared-with",
                              "p2",         "--fake-versions-acl",
                              "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // MatchesRegex has to match the whole line. The " +" stands for column padding, whose width
  // depends on the other rows.
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::MatchesRegex("already has access +p1 \\(owner\\)")));
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::MatchesRegex("already has access +p2 \\(owner\\)")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex("access +saas_share s1")));
  EXPECT_THAT(lines,
              ::testing::Contains(::testing::MatchesRegex("agent +bot-7 \\(role editor\\)")));
  // Plan takes --apply and still only plans: its last line names the verb that applies.
  EXPECT_EQ(lines.back(),
            "dry run: nothing was changed; plan never applies. Run tevuctl provision apply with "
            "the same flags and --apply to carry this plan out.");
  // Even with --apply on the command line, no register file was made.
  EXPECT_FALSE(base::fs::Stat(Store()));
}

// The principal holds angle brackets to show how the JSON writer escapes them.
TEST_F(ProvisionCommandTest, PlanJsonIsFollowedByTheDryRunLine) {
  testing::Ran r = Provision({"plan",
                              "--store",
                              Store(),
                              "--tenant",
                              "acme",
                              "--grant-id",
                              "g-1",
                              "--provider",
                              "google_workspace",
                              "--target-kind",
                              "google_group",
                              "--target-id",
                              "team@acme.example",
                              "--principal",
                              "bot<7>@acme.example",
                              "--role",
                              "MEMBER",
                              "--owner",
                              "mgr",
                              "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string dry =
      "dry run: nothing was changed; plan never applies. Run tevuctl provision apply with the "
      "same flags and --apply to carry this plan out.\n";
  // Standard output carries the document and then a plain text line, so a program reading it has
  // to stop where the object ends.
  ASSERT_TRUE(r.out.ends_with("}\n" + dry)) << r.out;
  // Cuts the trailing line off by its length, leaving the document with its own newline.
  const std::string doc = r.out.substr(0, r.out.size() - dry.size());
  EXPECT_TRUE(doc.starts_with("{\n  \"digest\": \"")) << doc;
  EXPECT_THAT(doc, HasSubstr("\n  \"plan\": {\n    \"PlanID\": \"grantplan_"));
  EXPECT_THAT(doc, HasSubstr("bot\\u003c7\\u003e@acme.example"));
  EXPECT_TRUE(doc.ends_with("\n  \"refusals\": null\n}\n")) << doc;
  // Parsing the whole document catches a broken structure that the substring checks would miss.
  auto parsed = base::json::Parse(doc);
  EXPECT_TRUE(parsed) << parsed.error().Message();
}

// Tells two outcomes apart: a plan that was made but carries a refusal, and a request for which no
// plan could be made.
TEST_F(ProvisionCommandTest, PlanRefusalsAndPlanningFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> more;
    std::string err;
  };
  // In the first row the fake lists bot-7 as MEMBER while the request asks for OWNER, and the plan
  // will not change an existing role. The other rows fail in planning, on the mode or on the blank
  // principal.
  const Case cases[] = {
      // The agent already holds another role: the plan carries a refusal.
      {"role conflict",
       {"--fake-shared-with", "bot-7", "--role", "OWNER"},
       "tevuctl provision ACTION: REFUSED: "},
      {"replace", {"--mode", "replace"}, "tevuctl provision ACTION: planning failed: "},
      {"unknown mode", {"--mode", "swap"}, "tevuctl provision ACTION: planning failed: "},
      {"no principal", {"--principal", ""}, "tevuctl provision ACTION: planning failed: "},
  };
  for (const Case& c : cases) {
    // Both verbs must refuse alike, differing only in the verb the message names.
    for (std::string action : {"plan", "apply"}) {
      SCOPED_TRACE(c.name + " " + action);
      std::vector<std::string> args = {action,          "--store",      Store(),
                                       "--tenant",      "acme",         "--grant-id",
                                       "g-1",           "--provider",   "google_workspace",
                                       "--target-kind", "google_group", "--target-id",
                                       "grp",           "--principal",  "bot-7",
                                       "--role",        "MEMBER",       "--owner",
                                       "mgr",           "--apply"};
      // Appended last, so the row's --role OWNER overrides the MEMBER given above.
      args.insert(args.end(), c.more.begin(), c.more.end());
      testing::Ran r = Provision(args);
      EXPECT_EQ(r.code, 1);
      std::string want = c.err;
      want.replace(want.find("ACTION"), 6, action);
      EXPECT_THAT(r.err, HasSubstr(want));
      // A refused plan must not also print the line that invites the user to apply it.
      EXPECT_THAT(r.out, Not(HasSubstr("dry run")));
      // The one case that has a plan to print, so the refusal shows on standard output as well as
      // in the error.
      if (c.name == "role conflict") {
        EXPECT_THAT(Lines(r.out).back(), ::testing::StartsWith("REFUSED"));
      }
      // Apply ran with --apply here too, and still no register was created.
      EXPECT_FALSE(base::fs::Stat(Store()));
    }
  }
}

// The refusals must come before any side effect, so each case checks for no write, no register and
// no evidence file.
TEST_F(ProvisionCommandTest, ApplyRefusesWhatCannotBeRegisteredBeforeAnyProviderCall) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<std::string> no_cred = GroupGrant("apply");
  // GroupGrant ends with the credential flag, its path, the record flag and its path. Erasing from
  // four to two before the end removes the first pair and keeps --record.
  no_cred.erase(no_cred.end() - 4, no_cred.end() - 2);  // --credential-file
  const Case cases[] = {
      {"fake adapter",
       {"apply",      "--store",     Store(),      "--tenant",    "acme",
        "--grant-id", "g-1",         "--provider", "saas_share",  "--target-kind",
        "saas_share", "--target-id", "s1",         "--principal", "bot-7",
        "--role",     "editor",      "--owner",    "mgr",         "--fake-versions-acl",
        "--apply"},
       "tevuctl provision: this build has no live adapter for that provider: no live adapter "
       "for \"saas_share\" is built in, and the adapter \"saas_share_fake\" is an in-memory "
       "fake, so applying it would register a grant in a system TEVU never touched. Plan with "
       "it; apply reaches a live provider only through the membership adapter (--provider "
       "microsoft_365)\n"},
      {"no credential", no_cred,
       "tevuctl provision: a live provider resolves the credential once per call and there is "
       "none"},
      {"mode revoke",
       [&] {
         std::vector<std::string> a = GroupGrant("apply");
         a.insert(a.end(), {"--mode", "revoke"});
         return a;
       }(),
       "tevuctl provision revoke"},
  };
  // The group read is scripted even though no case should use it. A command that went too far
  // would get a normal answer and show up in the request count.
  graph_.On("GET", kGroupRead, graph::Page(WithAgent()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--apply");
    testing::Ran r = Provision(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(Writes(), 0u);
    EXPECT_FALSE(base::fs::Stat(Store()));
    EXPECT_FALSE(base::fs::Stat(Evidence()));
  }
  // A removal through apply makes no call at all, not even the planning read.
  EXPECT_EQ(graph_.Requests().size(), 0u);
}

// Mode 0640 adds read access for the group alone, the smallest opening that must be refused.
TEST_F(ProvisionCommandTest, ACredentialFileOpenToGroupIsRefused) {
  ASSERT_TRUE(base::fs::Chmod(cred_, 0640));
  testing::Ran r = Provision(GroupGrant("plan"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tevuctl provision: the credential file " + cred_ +
                       " is readable by group or other (0640); a credential file is 0600\n");
  // The refusal comes before the credential is sent, even for a plan.
  EXPECT_TRUE(graph_.Requests().empty());
}

// Follows one grant through its life. The steps build on each other: the request count, the
// evidence lines and the register state carry over from one to the next.
TEST_F(ProvisionCommandTest, AGroupGrantCycle) {
  ApplyGroupGrant();
  // One add, carrying the file's bytes exactly as the bearer token.
  ASSERT_EQ(Writes(), 1u);
  // Reads carry the token as well as the add. The exact comparison would catch a changed or added
  // byte.
  for (const graph::Received& req : graph_.Requests()) {
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer " + std::string(kToken));
  }
  provision::Grant g = Registered();
  EXPECT_EQ(g.state, provision::State::kGranted);
  EXPECT_EQ(g.principal, kAgent);
  EXPECT_EQ(g.owner, "manager@contoso.com");
  // The creation time comes from the command's clock, not from the machine's.
  EXPECT_EQ(g.created_at, clock_.Now());

  // The same grant again: the provider reports it unchanged and the earlier
  // registration stands.
  graph_.On("GET", kGroupRead, graph::Page(WithAgent()));
  // The list now shows the agent already, so the second apply has nothing to add.
  std::vector<std::string> again = GroupGrant("apply");
  again.push_back("--apply");
  testing::Ran r = Provision(again);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("outcome"));
  EXPECT_THAT(r.out, HasSubstr("unchanged"));
  EXPECT_THAT(r.out, HasSubstr("registered g-1: agent@contoso.com holds role \"member\" on "
                               "entra_group g1, and the provider confirmed it\n"));
  // Still the single add of the first apply.
  EXPECT_EQ(Writes(), 1u);

  // Two applies, two whole lines, in a file only its owner can read.
  std::vector<std::string> lines = EvidenceLines();
  // An unchanged result was confirmed by the provider too, so it gets an evidence line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"Action":"apply","GrantID":"g-1",)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("OutcomeName":"applied","Confirmed":true)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("OutcomeName":"unchanged","Confirmed":true)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("At":"2025-03-01T09:30:00Z"})"));
  auto info = base::fs::Stat(Evidence());
  ASSERT_TRUE(info);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(info->mode & 0777, 0600u);

  // Another principal under the registered id is refused before the provider
  // is asked to add anyone.
  graph_.On("GET", kGroupRead, graph::Page(kOthers));
  // Same id, other principal. Taking it for the same grant would give a second agent access while
  // the register went on naming the first.
  std::vector<std::string> other = GroupGrant("apply", "other-bot@contoso.com");
  other.push_back("--apply");
  r = Provision(other);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("grant \"g-1\" is already registered for entra_group g1 as "
                               "agent@contoso.com with role \"member\""));
  EXPECT_EQ(Writes(), 1u);
  // A refusal is no provider result, so it leaves no evidence.
  EXPECT_EQ(EvidenceLines().size(), 2u);

  // A dry-run revoke calls nothing.
  const size_t before = graph_.Requests().size();
  // Without --apply the revoke works from the register alone.
  r = Provision(ByID("revoke", {"--credential-file", cred_}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "dry run: g-1 would ask microsoft_365 to remove agent@contoso.com from entra_group g1. "
            "Re-run with --apply.\n");
  EXPECT_EQ(graph_.Requests().size(), before);

  // Inspect agrees with the register.
  graph_.On("GET", kGroupRead, graph::Page(WithAgent()));
  r = Provision(ByID("inspect", {"--credential-file", cred_}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::MatchesRegex("on the list now +yes")));

  // The provider still lists the agent after the removal: unconfirmed.
  graph_.On("GET", kGroupRead, graph::Page(WithAgent()));
  // The removal is answered with success, but the group read goes on listing the agent. The
  // read-back decides, so this counts as unconfirmed.
  graph_.On("DELETE", kRemoveRef, graph::Status(204));
  r = Provision(ByID("revoke", {"--credential-file", cred_, "--apply", "--record", Evidence()}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("UNCONFIRMED: the provider did not confirm the removal"));
  // The register must go on saying granted, because the agent may still have access.
  EXPECT_EQ(Registered().state, provision::State::kGranted);
  lines = EvidenceLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], HasSubstr(R"("Action":"revoke")"));
  // A revoke is not made from a plan, so its evidence has an empty digest.
  EXPECT_THAT(lines[2], HasSubstr(R"("PlanDigest":"")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("OutcomeName":"unconfirmed","Confirmed":false)"));

  // Confirmed: the read-back no longer shows the agent.
  graph_.On("GET", kGroupRead, {graph::Page(WithAgent()), graph::Page(kOthers)});
  // The first read shows an entry to remove and the second, after the removal, does not. The
  // changed second page is the whole difference from the unconfirmed run.
  r = Provision(
      ByID("revoke", {"--credential-file", cred_, "--apply", "--record", Evidence(), "--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  // The start and the end of the document are checked separately, because the grant between them
  // is long.
  EXPECT_TRUE(r.out.starts_with("{\n  \"confirmed\": true,\n  \"grant\": {")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"revoked\": true\n}\n")) << r.out;
  EXPECT_EQ(Registered().state, provision::State::kRevoked);
  lines = EvidenceLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr(R"("OutcomeName":"revoked","Confirmed":true)"));

  // Applying the revoked id again would leave new access recorded as gone.
  graph_.On("GET", kGroupRead, graph::Page(kOthers));
  // again still holds the original apply flags, so this is the very command that succeeded
  // earlier.
  r = Provision(again);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("grant \"g-1\" is registered as revoked"));

  // The credential reached the provider and nothing else.
  auto reg = base::fs::ReadFile(Store());
  ASSERT_TRUE(reg);
  auto evidence = base::fs::ReadFile(Evidence());
  ASSERT_TRUE(evidence);
  // Looks for the token as plain text, in two base64 forms and in hex, since an encoded copy would
  // give it away just as well.
  for (const std::string& form :
       {std::string(kToken), base::encoding::Base64Encode(kToken),
        base::encoding::Base64Encode(kToken, base::encoding::Base64::kRawURL),
        base::encoding::HexEncode(kToken)}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(*reg, Not(HasSubstr(form)));
    EXPECT_THAT(*evidence, Not(HasSubstr(form)));
    // printed_ covers each run of this test, the failed ones included.
    EXPECT_THAT(printed_, Not(HasSubstr(form)));
  }
}

// Every file of a run goes through the command's file system: on one held in
// memory the credential is read, the grant register, its lock and the
// evidence line are written, and show reads the grant back, there alone.
TEST_F(ProvisionCommandTest, ApplyOnAnInMemoryFileSystemWritesOnlyThere) {
  fsutil::testing::MemoryFileSystem mem;
  // A directory that must not exist on the real disk, because the test ends its first half by
  // checking that it still does not.
  const std::string store = "/mem-provision/reg/grants.jsonl";
  const std::string evidence = "/mem-provision/evidence.jsonl";
  const std::string cred = "/mem-provision/graph.token";
  ASSERT_TRUE(mem.MkdirAll("/mem-provision", 0700));
  // The credential goes into memory with the same strict mode the real one has.
  ASSERT_TRUE(fsutil::WriteFile(cred, kToken, 0600, mem));
  // From here on Provision runs its commands on the memory file system.
  run_fs_ = &mem;
  // The fixture's helpers put real paths into their command lines. This replaces the three known
  // paths where an argument equals one exactly and leaves the rest alone.
  auto in_memory = [&](std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == Store()) a = store;
      if (a == Evidence()) a = evidence;
      if (a == cred_) a = cred;
    }
    return args;
  };
  // The same order of replies as ApplyGroupGrant. That helper is not used here because it would
  // run with the real paths.
  graph_.On("GET", kGroupRead,
            {graph::Page(kOthers), graph::Page(kOthers), graph::Page(WithAgent())});
  graph_.On("GET", "/v1.0/users/agent%40contoso.com?$select=id",
            graph::Json(200, R"({"id":"agent-obj"})"));
  graph_.On("POST", kAddRef, graph::Status(204));
  std::vector<std::string> apply = in_memory(GroupGrant("apply"));
  apply.push_back("--apply");
  testing::Ran r = Provision(apply);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("registered g-1: agent@contoso.com holds role \"member\" on "
                               "entra_group g1, and the provider confirmed it\n"));
  std::optional<std::string> reg = mem.Contents(store);
  ASSERT_TRUE(reg);
  EXPECT_THAT(*reg, ::testing::StartsWith(
                        R"({"version":1,"op":"register","tenant_id":"acme","grant_id":"g-1",)"));
  // One registration is one line.
  EXPECT_EQ(Lines(*reg).size(), 1u);
  // The writer's lock file sits beside the register, so it too must be found in memory.
  EXPECT_TRUE(mem.Contents("/mem-provision/reg/store.lock"));
  std::optional<std::string> lines = mem.Contents(evidence);
  ASSERT_TRUE(lines);
  EXPECT_THAT(*lines, ::testing::StartsWith(R"({"Action":"apply","GrantID":"g-1",)"));
  // The closing newline is part of the check: a line without one would run into the next record.
  EXPECT_THAT(*lines, ::testing::EndsWith(R"("At":"2025-03-01T09:30:00Z"})"
                                          "\n"));
  // Asks the real file system, which must have seen nothing.
  EXPECT_FALSE(base::fs::Lstat("/mem-provision"));

  // The reading commands must follow the same file system, or they would find no register.
  r = Provision(in_memory(ByID("show")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("state            granted\n"));
  r = Provision({"list", "--store", store, "--tenant", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\ng-1    agent@contoso.com  member  entra_group g1  granted"));
}

// Uses the fake's stateful group instead of scripted pages, so adds and removals really change
// what later reads return.
TEST_F(ProvisionCommandTest, AGroupOfManyPagesIsGrantedAndRevoked) {
  // Graph lists a group's members 100 to a page; the agent, once added, is
  // the last member of the last page.
  for (int size : {99, 100, 101, 350}) {
    // The sizes sit around the page limit. With the agent added, 99 becomes 100 and fills one
    // page, 100 becomes 101 and puts the agent alone on a second page, and 350 becomes 351, with
    // the agent on the fourth.
    SCOPED_TRACE(Sprintf("%d members", size));
    // The previous round left g-1 revoked, and a revoked id cannot be applied again.
    ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
    std::vector<graph::GroupUser> members;
    for (int i = 0; i < size; ++i) {
      members.push_back({Sprintf("other-%d", i), Sprintf("other%d@contoso.com", i)});
    }
    // The last argument lists users who exist but are not members yet, so that the agent can be
    // added.
    graph_.ServeGroup("g1", members, {{"agent-obj", std::string(kAgent)}});
    graph_.On("GET", "/v1.0/users/agent%40contoso.com?$select=id",
              graph::Json(200, R"({"id":"agent-obj"})"));
    // Requests pile up over the rounds, so each round counts from here.
    const size_t writes = Writes();
    std::vector<std::string> apply = GroupGrant("apply");
    apply.push_back("--apply");

    testing::Ran r = Provision(GroupGrant("plan"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("add"));
    // The plan has read all the pages and changed nothing.
    EXPECT_EQ(Writes(), writes);

    r = Provision(apply);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("applied"));
    EXPECT_EQ(Writes(), writes + 1);
    std::vector<std::string> ids = graph_.GroupMemberIDs("g1");
    ASSERT_EQ(ids.size(), static_cast<size_t>(size) + 1);
    // On the last page, the agent is found only by a read that follows the pages to the end.
    EXPECT_EQ(ids.back(), "agent-obj");
    EXPECT_EQ(Registered().state, provision::State::kGranted);

    r = Provision(apply);
    ASSERT_EQ(r.code, 0) << r.err;
    // A read that stopped at the first page would miss the agent and try to add it again.
    EXPECT_THAT(r.out, HasSubstr("unchanged"));
    EXPECT_EQ(Writes(), writes + 1);

    r = Provision(ByID("inspect", {"--credential-file", cred_}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::MatchesRegex("on the list now +yes")));
    EXPECT_THAT(
        Lines(r.out),
        ::testing::Contains(::testing::MatchesRegex(Sprintf("others on the list +%d", size))));

    r = Provision(ByID("revoke", {"--credential-file", cred_, "--apply"}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("revoked"));
    EXPECT_EQ(Writes(), writes + 2);
    // The others are all still there, so the removal took one entry.
    EXPECT_EQ(graph_.GroupMemberIDs("g1").size(), static_cast<size_t>(size));
    EXPECT_EQ(Registered().state, provision::State::kRevoked);

    r = Provision(ByID("revoke", {"--credential-file", cred_, "--apply"}));
    ASSERT_EQ(r.code, 0) << r.err;
    // A second revoke finds no entry, which counts as confirmed and sends no removal.
    EXPECT_THAT(r.out, HasSubstr("already_gone"));
    EXPECT_EQ(Writes(), writes + 2);
    EXPECT_EQ(Registered().state, provision::State::kRevoked);
  }
}

// Three separate applies: one unconfirmed, one with an evidence path that cannot be used, and one
// printed as JSON.
TEST_F(ProvisionCommandTest, EveryValidatedApplyResultIsEvidence) {
  // The add is answered but the read-back does not show the agent: the
  // result is unconfirmed, recorded, and not registered.
  graph_.On("GET", kGroupRead, graph::Page(kOthers));
  // One page without the agent answers the planning read, the read before the add and the
  // read-back alike.
  graph_.On("GET", "/v1.0/users/agent%40contoso.com?$select=id",
            graph::Json(200, R"({"id":"agent-obj"})"));
  graph_.On("POST", kAddRef, graph::Status(204));
  std::vector<std::string> args = GroupGrant("apply");
  args.push_back("--apply");
  testing::Ran r = Provision(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("unconfirmed"));
  EXPECT_THAT(r.err, HasSubstr("is not a grant; only a call the provider confirmed is registered"));
  std::vector<std::string> lines = EvidenceLines();
  // The call did reach the provider, so it is recorded although nothing was registered.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("OutcomeName":"unconfirmed","Confirmed":false)"));
  auto reg = provision::NewFileStore(Store(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  // The register can be opened, but it holds no grant for the tenant.
  EXPECT_TRUE((*reg)->List("acme")->empty());
  // Closed before the next command, which has to open the register as its writer.
  ASSERT_TRUE((*reg)->Close());

  // The evidence file cannot be written: refused before the register is
  // opened or the provider asked, so nothing is granted or registered.
  graph_.On("GET", kGroupRead, graph::Page(kOthers));
  // A directory stands in for the evidence file, so it can never be appended to.
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("evidence-dir"), 0700));
  args = GroupGrant("apply");
  // This second --record overrides the one GroupGrant has already put in.
  args.insert(args.end(), {"--apply", "--record", dir_.Join("evidence-dir"), "--json"});
  r = Provision(args);
  // Exits 2 and not 1, because the fault lies in a flag value.
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("tevuctl provision: --record: refuse to write "));
  reg = provision::NewFileStore(Store(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  EXPECT_TRUE((*reg)->List("acme")->empty());
  ASSERT_TRUE((*reg)->Close());

  // Applied with --json: the plan document, then the applied document.
  graph_.On("GET", kGroupRead, graph::Page(WithAgent()));
  // The agent is on the list already, so the provider reports no change. The grant is still
  // registered, since the id is new to this register.
  args = GroupGrant("apply");
  args.insert(args.end(), {"--apply", "--json"});
  r = Provision(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // The pattern spans the end of the plan document and the start of the applied one, which shows
  // their order and that nothing is printed between them.
  EXPECT_THAT(r.out,
              HasSubstr("\n  \"refusals\": null\n}\n{\n  \"grant\": {\n    \"GrantID\": \"g-1\""));
  EXPECT_THAT(r.out, HasSubstr("\n  \"plan_digest\": \""));
  EXPECT_TRUE(r.out.ends_with("\n    \"Confirmed\": true\n  }\n}\n")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("dry run")));
}

// The expected code is 1 exactly when the state and the list disagree.
TEST_F(ProvisionCommandTest, InspectReportsDriftBothWays) {
  struct Case {
    provision::State state;
    bool listed;
    int code;
  };
  const Case cases[] = {
      {provision::State::kGranted, true, 0},
      {provision::State::kGranted, false, 1},
      {provision::State::kRevoked, true, 1},
      {provision::State::kRevoked, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%s listed=%t", provision::String(c.state), c.listed));
    // Each state is seeded under the same id, so the register has to start empty.
    ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
    Seed(GrantOf("microsoft_365", "entra_group", c.state));
    // One scripted page answers both inspect runs below.
    graph_.On("GET", kGroupRead, graph::Page(c.listed ? WithAgent() : kOthers));
    testing::Ran r = Provision(ByID("inspect", {"--credential-file", cred_}));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::MatchesRegex(
                                  Sprintf("register +%s", provision::String(c.state)))));
    // Two in all four cases, so the agent is never counted among the others.
    EXPECT_THAT(Lines(r.out),
                ::testing::Contains(::testing::MatchesRegex("others on the list +2")));
    // Compares two truths: the DRIFT line must be there on drift and missing otherwise.
    EXPECT_EQ(r.err.find("DRIFT: the register and the provider disagree") != std::string::npos,
              c.code == 1);
    testing::Ran j = Provision(ByID("inspect", {"--credential-file", cred_, "--json"}));
    EXPECT_EQ(j.code, c.code);
    EXPECT_THAT(j.out, HasSubstr(Sprintf("\"drift\": %t", c.code == 1)));
    // With --json, drift is told by the document and the exit code, and standard error stays
    // empty.
    EXPECT_EQ(j.err, "");
  }
  // A target the provider does not find reads as absent: drift for a granted grant.
  ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
  Seed(GrantOf("microsoft_365", "entra_group"));
  // A missing group is an answer, not a failed call: nobody can be on its list.
  graph_.On("GET", kGroupRead, graph::GraphErrorReply(404, "Request_ResourceNotFound", "gone"));
  testing::Ran r = Provision(ByID("inspect", {"--credential-file", cred_}));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::MatchesRegex("on the list now +no")));
}

// An entry that is gone before the revoke starts gives the same end state as a removal, whether
// the register says granted or already revoked.
TEST_F(ProvisionCommandTest, RevokeOfAnEntryAlreadyGoneIsConfirmed) {
  for (provision::State state : {provision::State::kGranted, provision::State::kRevoked}) {
    SCOPED_TRACE(provision::String(state));
    ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
    // Cleared so that the single evidence line below belongs to this round.
    ASSERT_TRUE(base::fs::RemoveAll(Evidence()));
    Seed(GrantOf("microsoft_365", "entra_group", state));
    graph_.On("GET", kGroupRead, graph::Page(kOthers));
    testing::Ran r =
        Provision(ByID("revoke", {"--credential-file", cred_, "--apply", "--record", Evidence()}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("already_gone"));
    EXPECT_THAT(r.out, HasSubstr("the provider confirmed agent@contoso.com no longer holds access "
                                 "to entra_group g1; the register records the grant revoked\n"));
    // For the granted seed this is a change, for the revoked one it stays as it was.
    EXPECT_EQ(Registered().state, provision::State::kRevoked);
    std::vector<std::string> lines = EvidenceLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(R"("OutcomeName":"already_gone","Confirmed":true)"));
  }
  // Neither round sent a removal.
  EXPECT_EQ(Writes(), 0u);
}

// A fake's list says nothing about the client's real system, so acting on it would mark as revoked
// a grant that may still stand.
TEST_F(ProvisionCommandTest, AFakeNeverRevokesOrInspectsARegistration) {
  struct Case {
    std::string provider, kind;
    std::vector<std::string> more;
    std::string err;
  };
  // The first two rows choose a fake through the registered provider. The third names a fake for a
  // provider that has a live adapter and fails on the mismatch. VERB is filled in for each
  // command.
  const Case cases[] = {
      {"google_workspace", "google_group", {}, "adapter fake cannot VERB a google_workspace"},
      {"saas_share", "saas_share", {}, "adapter fake cannot VERB a saas_share"},
      {"microsoft_365",
       "entra_group",
       {"--adapter", "google_group_fake"},
       "adapter \"google_group_fake\" serves google_workspace, not \"microsoft_365\""},
  };
  for (const Case& c : cases) {
    for (std::string verb : {"revoke", "inspect"}) {
      SCOPED_TRACE(c.provider + " " + verb);
      ASSERT_TRUE(base::fs::RemoveAll(dir_.Join("reg")));
      Seed(GrantOf(c.provider, c.kind));
      std::vector<std::string> more = c.more;
      // Given so that a revoke cannot pass by being a dry run. Inspect accepts the flag too.
      more.push_back("--apply");
      testing::Ran r = Provision(ByID(verb, more));
      EXPECT_EQ(r.code, 1);
      std::string want = c.err;
      // The third row has no VERB, and replacing at npos would throw.
      if (size_t at = want.find("VERB"); at != std::string::npos) want.replace(at, 4, verb);
      EXPECT_THAT(r.err, HasSubstr(want));
      // Reopened after each verb, so a failure points at the command that changed the register.
      EXPECT_EQ(Registered().state, provision::State::kGranted);
    }
  }
  EXPECT_TRUE(graph_.Requests().empty());
}

// Takes the failures in turn: an id not registered, no credential, and a register held by someone
// else.
TEST_F(ProvisionCommandTest, RevokeFailuresLeaveTheRegister) {
  // Not registered.
  testing::Ran r = Provision(ByID("revoke", {"--credential-file", cred_, "--apply"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no grant is registered under that id"));

  // Live adapter, no credential.
  Seed(GrantOf("microsoft_365", "entra_group"));
  // The grant is there now, so the run gets as far as the live adapter and stops for want of a
  // credential.
  r = Provision(ByID("revoke", {"--apply"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("a live provider resolves the credential once per call"));

  // A second writer is refused while another holds the register.
  {
    // Holds the writer's place until the end of this block.
    auto held = provision::NewFileStore(Store(), fsutil::RealFileSystem());
    ASSERT_TRUE(held);
    // These replies would let a revoke succeed. A command that got past the held register would
    // therefore show up as requests, and the count below must be zero.
    graph_.On("GET", kGroupRead, {graph::Page(WithAgent()), graph::Page(kOthers)});
    graph_.On("DELETE", kRemoveRef, graph::Status(204));
    // Inspect is refused as well, so it opens the register as a writer even though it changes no
    // grant.
    for (std::string verb : {"revoke", "inspect"}) {
      SCOPED_TRACE(verb);
      r = Provision(ByID(verb, {"--credential-file", cred_, "--apply"}));
      EXPECT_EQ(r.code, 1);
      EXPECT_THAT(r.err, HasSubstr("is already open by another writer"));
    }
    // A read takes no lock: it serves what the register holds beside the writer.
    for (std::string verb : {"list", "show"}) {
      SCOPED_TRACE(verb);
      r = Provision(ByID(verb, {}));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("g-1"));
    }
    // The register is opened before the provider is called. A removal made first could not be
    // recorded.
    EXPECT_TRUE(graph_.Requests().empty());
  }
  // Outside the block, because Registered needs the writer's place that held had taken.
  EXPECT_EQ(Registered().state, provision::State::kGranted);
}

// Compares whole outputs, so the column layout and the order of lines are part of what is fixed
// here.
TEST_F(ProvisionCommandTest, ListAndShow) {
  // An empty register is one not written yet in a directory that exists; a
  // missing directory is refused (the read-only edges of every command).
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("reg"), 0700));
  // Nothing registered: the header alone, and the register file is not made.
  testing::Ran r = Provision({"list", "--store", Store(), "--tenant", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "GRANT  AGENT  ROLE  TARGET  STATE  MANAGER\n");
  // A list on an unwritten register must not bring the file into being.
  EXPECT_FALSE(base::fs::Stat(Store()));
  r = Provision({"list", "--store", Store(), "--tenant", "acme", "--json"});
  ASSERT_EQ(r.code, 0);
  // An empty result is an empty array and not null, so a reader can loop over it.
  EXPECT_EQ(r.out, "{\n  \"count\": 0,\n  \"grants\": [],\n  \"tenant\": \"acme\"\n}\n");

  provision::Grant a = GrantOf("microsoft_365", "entra_group");
  Seed(a);
  provision::Grant b = GrantOf("google_workspace", "google_group", provision::State::kRevoked);
  // Registered second but listed first below, which shows that the rows are ordered by id and not
  // by time.
  b.grant_id = "g-0";
  b.provider_ref = "member-9";
  // Written z before a, while show prints a first.
  b.spec = provision::Spec{{"z", "2"}, {"a", "1"}};
  Seed(b);
  r = Provision({"list", "--store", Store(), "--tenant", "acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each column is as wide as its longest cell plus two spaces, and the last one has no padding.
  EXPECT_EQ(r.out,
            "GRANT  AGENT              ROLE    TARGET           STATE    MANAGER\n"
            "g-0    agent@contoso.com  member  google_group g1  revoked  manager@contoso.com\n"
            "g-1    agent@contoso.com  member  entra_group g1   granted  manager@contoso.com\n");
  // The tenant is matched as typed by list, trimmed by show.
  r = Provision({"list", "--store", Store(), "--tenant", " acme ", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"count\": 0"));

  r = Provision({"show", "--store", Store(), "--tenant", " acme ", "--grant-id", "g-0"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The padded tenant still finds the grant here, though list counted none for it.
  EXPECT_EQ(r.out,
            "grant            g-0\n"
            "agent            agent@contoso.com\n"
            "role             member\n"
            "access           google_group g1\n"
            "provider         google_workspace\n"
            "state            revoked\n"
            "manager          manager@contoso.com\n"
            "provider handle  member-9\n"
            "spec a           1\n"
            "spec z           2\n"
            "a grant record holds registration data only: the access, the role, the manager and "
            "the provider's handle. Never a credential, and never the contents of the resource.\n");
  r = Provision({"show", "--store", Store(), "--tenant", "acme", "--grant-id", "g-1"});
  // An empty handle is left out entirely instead of being printed as a blank row. The same goes
  // for the spec.
  EXPECT_THAT(r.out, Not(HasSubstr("provider handle")));
  EXPECT_THAT(r.out, Not(HasSubstr("spec ")));
  r = Provision({"show", "--store", Store(), "--tenant", "acme", "--grant-id", "g-1", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("{\n  \"grant\": {\n    \"GrantID\": \"g-1\",")) << r.out;
  // JSON gives the state as a number, 0 for granted, where the text form prints the word.
  EXPECT_THAT(r.out, HasSubstr("\"State\": 0"));
  // This grant was seeded without a spec, which stays null and does not turn into an empty object.
  EXPECT_THAT(r.out, HasSubstr("\"Spec\": null"));
  r = Provision({"show", "--store", Store(), "--tenant", "acme", "--grant-id", "nope"});
  EXPECT_EQ(r.code, 1);
  // The word appears twice because the command adds its prefix to an error that already carries
  // one.
  EXPECT_THAT(r.err, HasSubstr("tevuctl provision: provision: no grant is registered"));
}

}  // namespace
}  // namespace tevu::tevuctl::provision
