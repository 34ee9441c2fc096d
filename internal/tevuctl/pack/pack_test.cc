// Capability pack files and the pack command: reading and refusing pack
// files, resolving them through the registry validators, and list, show and
// install run in-process against a temporary packs directory and registry.
#include "internal/tevuctl/pack/pack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/pack/internal_pack.h"
#include "internal/tevuctl/resource/resource.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::pack {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A valid slack pack; `caps` and `extra` replace its capability list and
// add top-level keys.
std::string SlackPack(std::string_view caps = "", std::string_view extra = "") {
  // An empty argument selects the default list, so this helper cannot build a pack whose
  // capability list is empty. The load case for "declares no capabilities" spells out its JSON by
  // hand for that reason.
  std::string c(caps);
  if (c.empty()) {
    // The defaults carry traits that later tests lean on. Both entries have the owner placeholder
    // that install refuses, slack.post names the resource slack-ws, which the pack does not
    // declare by itself, and slack.read leaves out data class, allowlist and resource.
    c = R"({"capability_id": "slack.post", "version": "1.0.0", "kind": "tool",
            "risk_tier": "R3", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN", "data_class": "internal",
            "egress_allowlist": ["slack.com"], "endpoint": "https://slack.com/api/chat.postMessage",
            "method": "POST", "connector": "http", "actions": ["send"], "resource_id": "slack-ws"},
           {"capability_id": "slack.read", "version": "1.0.0", "kind": "tool",
            "risk_tier": "R1", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN", "connector": "http",
            "actions": ["read"], "description": "reads channel history"})";
  }
  // The capability list is pasted between the brackets and `extra` goes after the closing one, so
  // `extra` must begin with a comma to keep the object well formed. The provider is the first
  // place where the quoted word "slack" occurs, and tests that replace it by searching depend on
  // that.
  return std::string(R"({"schema": "tevu/capability-pack/1", "provider": "slack",
  "version": "2024.1", "description": "Slack workspace messaging",
  "credential": {"secret_ref_id": "slack-bot", "custody": "customer_vault",
                 "inject": "header", "inject_name": "Authorization"},
  "capabilities": [)") +
         c + "]" + std::string(extra) + "}\n";
}

constexpr std::string_view kSlackResource =
    R"(, "resources": [{"resource_id": " slack-ws ", "kind": "channel", "locator": "acme.slack.com",
        "data_class": "Internal", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN"}])";

void Write(const std::string& path, std::string_view text) {
  // A fatal assertion needs a function that returns void, and it leaves only this helper. The
  // calling test carries on after a failed write, so its later failures may be a consequence of
  // this one.
  ASSERT_TRUE(base::fs::WriteFile(path, text, 0600)) << path;
}

std::string ReadOr(const std::string& path) {
  // A file that cannot be read gives a fixed text instead of an error, so contents taken before
  // and after a command can be compared directly, without unwrapping a result each time.
  base::Result<std::string> s = base::fs::ReadFile(path);
  return s ? *s : "<missing>";
}

TEST(PackFile, LoadRefusals) {
  // Each case writes one file under its own name and compares the whole message. The file name is
  // part of the input because a pack is tied to the provider it declares: the same valid text
  // loads as slack.json and is refused as Slack.json, so the match is case-sensitive.
  struct Case {
    std::string name;  // file name in dir
    std::string text;
    std::string want;  // the whole message, with PATH for the file's path; "" for success
  } cases[] = {
      {"slack.json", "", "pack PATH is empty"},
      {"slack.json", " \n\t ", "pack PATH is empty"},
      {"slack.json", SlackPack() + SlackPack(), "pack PATH carries more than one JSON value"},
      {"slack.json", SlackPack() + "trailing words", "pack PATH carries more than one JSON value"},
      {"slack.json", "[1, 2]",
       "pack PATH is not a capability pack: json: cannot unmarshal array into Go value of type "
       "tevuctl.packFile"},
      {"slack.json", SlackPack("", R"(, "homepage": "x")"),
       "pack PATH is not a capability pack: json: unknown field \"homepage\""},
      {"slack.json",
       SlackPack(R"({"capability_id": "a", "version": "1", "connector": "http", "scopes": []})"),
       "pack PATH is not a capability pack: json: unknown field \"scopes\""},
      {"slack.json",
       R"({"schema": "tevu/capability-pack/1", "credential": {"secret_ref_id": "s", "vault": "v"}})",
       "pack PATH is not a capability pack: json: unknown field \"vault\""},
      // Key names match ignoring case, as the JSON reader does.
      {"slack.json", SlackPack("", R"(, "NOTES": "case-folded key")"), ""},
      // A key named twice, or in two letter cases, is another pack to another
      // reader: the one installed would not be the one reviewed.
      {"slack.json", SlackPack("", R"(, "provider": "github")"),
       "pack PATH is not a capability pack: json: key \"provider\" appears twice; each key may "
       "appear only once"},
      {"slack.json", SlackPack("", R"(, "Provider": "github")"),
       "pack PATH is not a capability pack: json: keys \"provider\" and \"Provider\" fill one "
       "field; each key may appear only once"},
      {"slack.json",
       [] {
         // The doubled backslash puts the two characters \t into the file, which the JSON reader
         // turns into a tab. The schema therefore arrives with two leading spaces and a trailing
         // tab, and it must still be accepted. The 22 is the length of the schema text being
         // replaced.
         std::string s = SlackPack();
         s.replace(s.find("tevu/capability-pack/1"), 22, "  tevu/capability-pack/1\\t");
         return s;
       }(),
       ""},
      {"slack.json",
       [] {
         // Only the final digit changes, so the rest is still a complete, well-formed pack. This
         // shows that the schema alone decides the refusal.
         std::string s = SlackPack();
         s.replace(s.find("tevu/capability-pack/1"), 22, "tevu/capability-pack/2");
         return s;
       }(),
       "pack PATH has schema \"tevu/capability-pack/2\", want \"tevu/capability-pack/1\"; a pack "
       "format this binary does not know is refused rather than half-read"},
      {"Slack.json", SlackPack(),
       "pack PATH declares provider \"slack\"; the file must be named after the provider it "
       "declares (slack.json)"},
      // The stem ends at the last dot: "slack.v2" is not "slack".
      {"slack.v2.json", SlackPack(),
       "pack PATH declares provider \"slack\"; the file must be named after the provider it "
       "declares (slack.json)"},
      {"slack.json",
       [] {
         // The quotes are part of the search text, so the match is the whole value of 7 characters
         // and not the start of "slack-bot" or "slack.post".
         std::string s = SlackPack();
         s.replace(s.find("\"slack\""), 7, "\"\"");
         return s;
       }(),
       "pack PATH names no provider"},
      {"slack.json",
       [] {
         // A version made of one space counts as missing, just as an empty one would. The check
         // looks at the trimmed value.
         std::string s = SlackPack();
         s.replace(s.find("\"2024.1\""), 8, "\" \"");
         return s;
       }(),
       "pack PATH names no pack version"},
      {"slack.json",
       [] {
         std::string s = SlackPack();
         s.replace(s.find("\"Slack workspace messaging\""), 27, "\"\"");
         return s;
       }(),
       "pack PATH has no description; a pack an operator cannot read is not reviewable"},
      {"slack.json", R"({"schema": "tevu/capability-pack/1", "provider": "slack", "version": "1",
         "description": "d", "credential": {"secret_ref_id": "s", "custody": "inline",
         "inject_name": "X"}, "capabilities": []})",
       "pack PATH declares no capabilities, so enabling it would register nothing"},
      {"slack.json",
       [] {
         // Two spaces are refused as no reference at all. Without trimming, a blank reference
         // would pass as a name.
         std::string s = SlackPack();
         s.replace(s.find("\"slack-bot\""), 11, "\"  \"");
         return s;
       }(),
       "pack PATH declares no credential reference; every pack names the reference the client "
       "supplies"},
      {"slack.json",
       [] {
         // Custody names are matched by exact letter case: "inline" is in the list the message
         // prints, yet "Inline" is unknown. Compare the capability's kind and connector, which
         // resolve in mixed case.
         std::string s = SlackPack();
         s.replace(s.find("\"customer_vault\""), 16, "\"Inline\"");
         return s;
       }(),
       "pack PATH credential: unknown custody model \"Inline\" (want one of inline, "
       "customer_vault, identity_federation, pass_through, customer_broker)"},
      {"slack.json",
       [] {
         // An empty custody gets a message of its own, separate from the one for an unknown name,
         // so the two cases must be told apart before the name is looked up.
         std::string s = SlackPack();
         s.replace(s.find("\"customer_vault\""), 16, "\"\"");
         return s;
       }(),
       "pack PATH credential: no custody model declared; say where the credential lives (one of "
       "inline, customer_vault, identity_federation, pass_through, customer_broker)"},
      {"slack.json",
       [] {
         // Spaces round a known custody name are tolerated, although its letter case is not. The
         // empty `want` marks this as a pack that loads.
         std::string s = SlackPack();
         s.replace(s.find("\"customer_vault\""), 16, "\" pass_through \"");
         return s;
       }(),
       ""},
      {"slack.json",
       [] {
         // The injection point may be left blank, and the pack still loads. A value that is
         // present but not one of the four known points is refused, as the next case shows with
         // "cookie".
         std::string s = SlackPack();
         s.replace(s.find("\"header\""), 8, "\"\"");
         return s;
       }(),
       ""},
      {"slack.json",
       [] {
         std::string s = SlackPack();
         s.replace(s.find("\"header\""), 8, "\"cookie\"");
         return s;
       }(),
       "pack PATH credential: injection point \"cookie\" is not header, query, body or mcp"},
      {"slack.json",
       [] {
         // The name to inject under is required even though the point itself may be blank. The two
         // fields follow different rules, which these last three cases pin down together.
         std::string s = SlackPack();
         s.replace(s.find("\"Authorization\""), 15, "\"\"");
         return s;
       }(),
       "pack PATH credential names no injection point"},
  };
  // Every case gets a fresh directory, so a file left by an earlier case, possibly under another
  // name, cannot affect the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.want);
    base::testing::TempDir sub;
    std::string path = sub.Join(c.name);
    Write(path, c.text);
    base::Result<PackFile> got = LoadPack(path, fsutil::RealFileSystem());
    // An empty `want` means success. The `continue` is needed because the checks below take the
    // error out of the result, and a loaded pack has none.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.want;
    // Only the first PATH is replaced, so a message can hold the path once. Each refusal in the
    // table must contain the word: if it were absent, find would return npos and replace would
    // throw out_of_range.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(PackFile, ProviderIsTrimmedAndStoredBack) {
  base::testing::TempDir dir;
  std::string s = SlackPack();
  // The declared provider is " slack " while the file is slack.json. Loading succeeds only if the
  // value is trimmed before it is compared with the file name, and the trimmed form must be what
  // the caller gets, since later output is built from it.
  s.replace(s.find("\"slack\""), 7, "\" slack \"");
  Write(dir.Join("slack.json"), s);
  base::Result<PackFile> p = LoadPack(dir.Join("slack.json"), fsutil::RealFileSystem());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->provider, "slack");
}

TEST(PackFile, EveryCredentialPrefixIsRefusedInAnyCaseBeforeDecoding) {
  base::testing::TempDir dir;
  std::string path = dir.Join("slack.json");
  // The loop runs over the table that the loader's check is expected to honour, so a prefix added
  // there is covered here without a change to this test.
  for (std::string_view prefix : kCredentialMaterialPrefixes) {
    for (std::string shown :
         {std::string(prefix), base::text::ToLower(prefix), base::text::ToUpper(prefix)}) {
      SCOPED_TRACE(shown);
      // The message quotes the prefix as the table spells it, whatever letter case the file used.
      // For that reason `want` is built from `prefix`, and `shown` appears only in the file text.
      std::string want = "pack " + path +
                         ": this file contains what looks like credential material (\"" +
                         std::string(prefix) +
                         "\"); a pack carries a secret REFERENCE and never a value, because a "
                         "file that gets committed, mailed and reviewed is not custody";
      // Inside a description of an otherwise valid pack.
      std::string s = SlackPack();
      // The five characters replaced are the word "reads", so a prefix such as xoxb- gives the
      // description "see xoxb-0000 channel history". The text sits in an ordinary field, which
      // shows that the search covers more than the credential block.
      s.replace(s.find("reads channel history"), 5, "see " + shown + "0000");
      Write(path, s);
      base::Result<PackFile> got = LoadPack(path, fsutil::RealFileSystem());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), want);
      // In a file that is not even JSON: the check runs before decoding.
      Write(path, "not json " + shown);
      // The same message is expected as for the valid pack. If decoding came first, this text
      // would give a JSON error instead.
      got = LoadPack(path, fsutil::RealFileSystem());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), want);
    }
  }
}

TEST(PackFile, TheFirstTableEntryFoundIsNamed) {
  // Both a GitHub and a Slack prefix: the table's order decides, not the text's.
  base::Result<void> r = RefuseSecretMaterial("ghp_abc then xoxb-123");
  // The text puts the GitHub prefix first and the Slack one second, yet the Slack prefix must be
  // the one reported. A search that stopped at the earliest position in the text would name the
  // other.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("(\"xoxb-\")"));
  // Talking about a reference must pass, because every loadable pack contains the key
  // secret_ref_id. A check that reacted to the word "secret" would refuse them all.
  EXPECT_TRUE(RefuseSecretMaterial("a secret_ref_id names the reference only"));
}

// Loads and then resolves in one step, always as slack.json, so the text must declare the provider
// slack. Errors of both stages come back through the same result, and a caller sees which stage
// refused only from the message. An empty owner leaves the owners written in the pack in force.
base::Result<ResolvedPack> ResolveText(const base::testing::TempDir& dir, const std::string& s,
                                       std::string_view owner = "") {
  std::string path = dir.Join("slack.json");
  Write(path, s);
  base::Result<PackFile> p = LoadPack(path, fsutil::RealFileSystem());
  if (!p) return std::move(p).error();
  return ResolvePack(*p, path, "pack-review", owner);
}

TEST(PackFile, ResolveMapsEntriesThroughTheCredential) {
  base::testing::TempDir dir;
  // The first entry says nothing about credentials and has to inherit the pack's. The second sets
  // all four credential fields itself and has to keep them. Padding, mixed case and empty lists
  // are mixed in to show which values are normalised and which are carried over unchanged.
  std::string s = SlackPack(
      R"({"capability_id": " slack.post ", "version": " 1.0.0 ", "kind": "Tool", "risk_tier": "R2",
          "owner": "ann", "egress_allowlist": ["slack.com"], "endpoint": "https://slack.com/api/x",
          "method": "POST", "connector": "HTTP", "actions": [], "resource_id": " slack-ws ",
          "cost_ceiling_usd": 2.5, "requires_review": true},
         {"capability_id": "slack.files", "version": "1", "kind": "tool", "risk_tier": "R1",
          "owner": "ann", "connector": "http", "egress_allowlist": [], "custody": " inline ",
          "secret_ref_id": "files-token", "inject": "query", "inject_name": "token"})",
      kSlackResource);
  base::Result<ResolvedPack> r = ResolveText(dir, s, "bob");
  ASSERT_TRUE(r) << r.error().Message();
  // This has to be a fatal check, because the entries are indexed below.
  ASSERT_EQ(r->entries.size(), 2u);
  const capability::CapabilityEntry& a = r->entries[0];
  EXPECT_EQ(a.capability_id, "slack.post");
  EXPECT_EQ(a.version, "1.0.0");
  EXPECT_EQ(a.kind, "Tool");  // stored as written
  EXPECT_EQ(a.connector, "HTTP");
  // The entry says "ann" and the call passes "bob". An owner argument replaces an owner that is
  // already present; it does not merely fill a blank one.
  EXPECT_EQ(a.owner, "bob");
  // The source is put together from the provider and the pack's own version, 2024.1, and not from
  // the capability's version, 1.0.0. It lets a registration be traced back to the pack it came
  // from.
  EXPECT_EQ(a.source, "pack:slack@2024.1");
  // These four fields are absent from the entry, so they show the pack's credential being copied
  // down to the capability.
  EXPECT_EQ(a.custody, "customer_vault");
  EXPECT_EQ(a.secret_ref_id, "slack-bot");
  EXPECT_EQ(a.inject, "header");
  EXPECT_EQ(a.inject_name, "Authorization");
  EXPECT_EQ(a.resource_id, "slack-ws");
  // The entry wrote an empty list, and it is expected as nil. Absent and empty therefore look
  // alike after resolving.
  EXPECT_TRUE(a.actions.is_nil());
  EXPECT_DOUBLE_EQ(a.cost_ceiling_usd, 2.5);
  EXPECT_TRUE(a.requires_review);
  // Resolving does not stamp a time. Install sets it later from the command's clock, which keeps
  // resolving independent of when it runs.
  EXPECT_TRUE(a.registered_at.IsZero());
  const capability::CapabilityEntry& b = r->entries[1];
  // " inline " has been trimmed, and the entry's own credential fields have won over the pack's
  // customer_vault and slack-bot.
  EXPECT_EQ(b.custody, "inline");
  EXPECT_EQ(b.secret_ref_id, "files-token");
  EXPECT_EQ(b.inject, "query");
  EXPECT_EQ(b.inject_name, "token");
  EXPECT_TRUE(b.egress_allowlist.is_nil());  // an empty list is carried as absent
  ASSERT_EQ(r->resource_entries.size(), 1u);
  EXPECT_EQ(r->resource_entries[0].resource_id, "slack-ws");
  EXPECT_EQ(r->resource_entries[0].owner, "bob");
  EXPECT_EQ(r->resource_entries[0].data_class, "internal");  // canonical name
}

TEST(PackFile, ResolveRefusals) {
  // A smallest capability that resolves by itself. Cases put it in front of a bad entry, or pair
  // it with bad resources, so that just one thing is wrong in each.
  const std::string ok =
      R"({"capability_id": "a", "version": "1", "kind": "tool", "risk_tier": "R1", "owner": "o",
          "connector": "http"})";
  // `want` is appended straight after the path, so it starts with its own space or colon. Entry
  // numbers count from 0: a blank id in the second entry is "entry 1". Duplicates are judged on
  // trimmed identity alone, so a@1 repeats even with another kind, tier and connector, and "r1 "
  // repeats "r1". The owner is empty in each case, so the blank resource owner stays blank and is
  // refused.
  struct Case {
    std::string caps;
    std::string extra;
    std::string owner;
    std::string want;  // after "pack PATH"
  } cases[] = {
      {ok + R"(, {"capability_id": " ", "version": "1", "connector": "http"})", "", "",
       " capability entry 1 names no capability_id or version"},
      {R"({"capability_id": "a", "version": "", "connector": "http"})", "", "",
       " capability entry 0 names no capability_id or version"},
      {R"({"capability_id": "a", "version": "1", "kind": "tool", "risk_tier": "R1", "owner": "o"})",
       "", "",
       " capability \"a\" declares no connector; every pack capability names the surface it is "
       "reached through (one of http, mcp, cli, sql, email, telephony, browser)"},
      {ok + R"(, {"capability_id": "a", "version": "1", "kind": "skill", "risk_tier": "R0",
                  "owner": "x", "connector": "cli"})",
       "", "",
       " declares a@1 twice; a duplicated capability tells a reviewer the entry was checked when "
       "it was copied"},
      {R"({"capability_id": "t", "version": "1", "kind": "tool", "risk_tier": "R3", "owner": "o",
           "connector": "http", "egress_allowlist": [], "endpoint": "https://x.example/a",
           "method": "POST", "actions": ["write"]})",
       "", "",
       ": tool \"t\" reaches R3+ without an egress allowlist; empty is not the same as "
       "unrestricted"},
      {ok, R"(, "resources": [{"resource_id": "r1", "kind": "table", "locator": "db.t",
               "data_class": "internal", "owner": " "}])",
       "",
       ": resource \"r1\" requires ResourceID, TenantID and Owner; an unowned or "
       "unattributable resource is not a registration"},
      {ok, R"(, "resources": [{"resource_id": "r1", "kind": "table", "locator": "l", "owner": "o"},
                              {"resource_id": " ", "kind": "table", "locator": "l", "owner": "o"}])",
       "", " resource entry 1 names no resource_id"},
      {ok, R"(, "resources": [{"resource_id": "r1", "kind": "table", "locator": "l", "owner": "o"},
                              {"resource_id": "r1 ", "kind": "queue", "locator": "m", "owner": "o"}])",
       "", " declares resource \"r1\" twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::testing::TempDir dir;
    base::Result<ResolvedPack> r = ResolveText(dir, SlackPack(c.caps, c.extra), c.owner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "pack " + dir.Join("slack.json") + c.want);
  }
  // One id at two versions is two registrations, and an owner argument
  // stands in for a blank resource owner.
  base::testing::TempDir dir;
  // The capability entries share the id "a" but differ in version, so neither is a duplicate. The
  // resource has an empty owner, which was refused in the table above and is filled by "carol"
  // here.
  base::Result<ResolvedPack> two = ResolveText(
      dir,
      SlackPack(ok + R"(, {"capability_id": "a", "version": "2", "kind": "tool", "risk_tier": "R1",
                          "owner": "o", "connector": "http"})",
                R"(, "resources": [{"resource_id": "r1", "kind": "table", "locator": "db.t",
                   "owner": ""}])"),
      "carol");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->entries.size(), 2u);
  EXPECT_EQ(two->resource_entries[0].owner, "carol");
}

TEST(PackFile, UnresolvedResourceNamesBothIds) {
  base::testing::TempDir dir;
  // slack.post names slack-ws and nothing declares it, yet resolving succeeds. The pack alone
  // cannot settle the question, because the registry may hold the resource, so a separate call
  // decides it.
  base::Result<ResolvedPack> r = ResolveText(dir, SlackPack(), "ann");
  ASSERT_TRUE(r) << r.error().Message();
  // The argument is the set of resource ids the registry already holds. With none there and none
  // in the pack, the reference is left hanging and the error names both the capability and the
  // resource.
  base::Result<void> u = r->UnresolvedResourceError({});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(),
            "capability \"slack.post\" names resource \"slack-ws\", which this pack does not "
            "declare and the registry does not hold; a capability that touches a resource nobody "
            "registered cannot be reviewed");
  // Either source is enough: here the registry supplies the id, and in the check below the pack
  // declares it while the registry is empty.
  EXPECT_TRUE(r->UnresolvedResourceError({"slack-ws"}));
  base::Result<ResolvedPack> own = ResolveText(dir, SlackPack("", kSlackResource), "ann");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(own->UnresolvedResourceError({}));
}

TEST(PackFile, FindAndLoadDir) {
  base::testing::TempDir dir;
  // An empty directory is an error and not an empty list, so a caller that gets a result has at
  // least one pack to work with.
  base::Result<std::vector<std::pair<std::string, PackFile>>> none =
      LoadPackDir(dir.path(), fsutil::RealFileSystem());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no capability packs found in " + dir.path() +
                                        "; pass --packs with the directory that holds them");
  // A directory that does not exist fails as well, so a mistyped path is not taken for a place
  // without packs.
  EXPECT_FALSE(LoadPackDir(dir.Join("missing"), fsutil::RealFileSystem()));

  // File names sort "b.json" before "z.json", providers the other way: the
  // answer is in provider order.
  std::string b = SlackPack();
  // The provider has to change along with the file name, since a pack that declared slack inside
  // zeta.json would be refused. zeta is written first and alpha second, so the order of writing
  // cannot produce the expected answer by chance.
  b.replace(b.find("\"slack\""), 7, "\"zeta\"");
  Write(dir.Join("zeta.json"), b);
  std::string a = SlackPack();
  a.replace(a.find("\"slack\""), 7, "\"alpha\"");
  Write(dir.Join("alpha.json"), a);
  // A file without the .json ending is skipped and not treated as a broken pack. Otherwise its
  // text would fail to load and take the whole directory with it.
  Write(dir.Join("notes.txt"), "ignored");
  base::Result<std::vector<std::pair<std::string, PackFile>>> all =
      LoadPackDir(dir.path(), fsutil::RealFileSystem());
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].second.provider, "alpha");
  EXPECT_EQ((*all)[0].first, dir.Join("alpha.json"));
  EXPECT_EQ((*all)[1].second.provider, "zeta");

  // A bare name becomes a file in the packs directory: "alpha" gives alpha.json there. The line
  // below passes a full path ending in .json, for which the directory argument is ignored, so even
  // /elsewhere does no harm.
  EXPECT_EQ(*FindPack(dir.path(), "alpha", fsutil::RealFileSystem()), dir.Join("alpha.json"));
  EXPECT_EQ(*FindPack("/elsewhere", dir.Join("zeta.json"), fsutil::RealFileSystem()),
            dir.Join("zeta.json"));
  base::Result<std::string> miss = FindPack(dir.path(), "github", fsutil::RealFileSystem());
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "unknown pack \"github\": " + dir.Join("github.json") +
                                        " does not exist (list them with tevuctl pack list "
                                        "--packs " +
                                        dir.path() + ")");
  // A name ending in .json is a path of its own, not looked up in the dir.
  base::Result<std::string> rel = FindPack(dir.path(), "alpha.json", fsutil::RealFileSystem());
  // alpha.json does exist in the packs directory, but the lookup goes to the working directory and
  // fails there. The error comes from stat and is not the "unknown pack" one.
  ASSERT_FALSE(rel);
  EXPECT_THAT(rel.error().Message(), StartsWith("pack alpha.json: stat alpha.json: "));
  EXPECT_EQ(FindPack(dir.path(), "", fsutil::RealFileSystem()).error().Message(), "name a pack");
}

TEST(PackFile, HighestTier) {
  PackFile p;
  // The second half of the pair says whether a tier was found at all. A pack without capabilities
  // has no highest tier, and the first half should not be relied on then.
  EXPECT_FALSE(PackHighestTier(p).second);
  // R3 stands last and the unreadable "r4" in the middle, so the answer needs a comparison over
  // the whole list, with entries that do not parse passed over instead of ending the search.
  p.capabilities = base::List<PackCapability>({PackCapability{.risk_tier = "R1"},
                                               PackCapability{.risk_tier = "r4"},
                                               PackCapability{.risk_tier = "R3"}});
  auto [tier, found] = PackHighestTier(p);
  EXPECT_TRUE(found);
  EXPECT_EQ(tier, types::RiskTier::kR3);  // "r4" does not parse
}

// --- The command ---------------------------------------------------------

using PackRun = testing::Ran;

// Calls the pack command directly, so `args` begin with the action, such as "install".
// testing::RunArgs goes through the dispatcher and needs "pack" in front. The clock is fixed, so a
// registration made here gets a known time: the default is 2026-01-01T00:00:00Z.
PackRun Pack(std::vector<std::string> args, base::Time at = base::Time::Unix(1767225600, 0)) {
  base::FakeClock clock(at);
  return testing::RunCommand(&CmdPack, args, "", Env(), fsutil::RealFileSystem(), clock);
}

TEST(PackCommand, UsageRefusals) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack());
  // Codes differ by kind of failure: 2 when the command line is at fault, which includes naming an
  // unknown pack, and 1 when the arguments were fine but the packs could not be loaded. The case
  // "slack --packs DIR github" shows that names on both sides of a flag are counted together,
  // making two.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"pack"}, 2, "tevuctl pack: expected list, show or install\n"},
      {{"pack", "remove"},
       2,
       "tevuctl pack: unknown action \"remove\" (expected list, show or install)\n"},
      {{"pack", "list", "--packs", dir.path(), "slack"},
       2,
       "tevuctl pack list: unexpected argument \"slack\": takes no arguments\n"},
      {{"pack", "show", "--packs", dir.path()},
       2,
       "tevuctl pack show: name one pack, e.g. tevuctl pack show slack\n"},
      {{"pack", "show", "slack", "--packs", dir.path(), "github"},
       2,
       "tevuctl pack show: name one pack, e.g. tevuctl pack show slack\n"},
      {{"pack", "show", "github", "--packs", dir.path()},
       2,
       "tevuctl pack show: unknown pack \"github\": " + dir.Join("github.json") +
           " does not exist (list them with tevuctl pack list --packs " + dir.path() + ")\n"},
      {{"pack", "install", "slack", "--packs", dir.path(), "--registry", dir.Join("r.json")},
       2,
       "tevuctl pack install: name one pack and pass --registry and --tenant\n"},
      {{"pack", "list", "--packs", dir.Join("none")},
       1,
       "tevuctl pack list: no capability packs found in " + dir.Join("none") +
           "; pass --packs with the directory that holds them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    testing::Ran r = testing::RunArgs(c.args);  // through the operator dispatcher
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // Refusals go to the error stream alone, so output piped to another program stays empty.
    EXPECT_EQ(r.out, "");
  }
  // Asking for help is a success and an unknown flag is a usage error, though both stop the
  // command before it lists anything.
  EXPECT_EQ(testing::RunArgs({"pack", "list", "--help"}).code, 0);
  EXPECT_EQ(testing::RunArgs({"pack", "list", "--bogus"}).code, 2);
}

// The family's help shows the pack file with an example, and that example
// is a pack that installs once an owner is named.
TEST(PackCommand, HelpDescribesThePackFileWithAnExampleThatInstalls) {
  testing::Ran help = testing::RunArgs({"pack", "help"});
  EXPECT_EQ(help.code, 0);
  // "pack help" was asked for as output and prints the text on the output stream. The -h flag of
  // an action, checked below, prints the same text on the error stream, followed by the flags of
  // that action.
  EXPECT_EQ(help.out, internal_pack::PackUsageText());
  for (const char* verb : {"list", "show", "install"}) {
    SCOPED_TRACE(verb);
    testing::Ran h = testing::RunArgs({"pack", verb, "-h"});
    EXPECT_EQ(h.code, 0);
    EXPECT_THAT(h.err, StartsWith(std::string(internal_pack::PackUsageText())));
    EXPECT_THAT(h.err, HasSubstr("\nflags of tevuctl pack " + std::string(verb) + ":\n"));
  }
  const std::string_view usage = internal_pack::PackUsageText();
  // The example is cut out of the help text by its first and last characters. If its layout
  // changes so that these markers no longer match, the two assertions below stop the test before a
  // wrong slice is used.
  const size_t from = usage.find("  {\"schema\"");
  const size_t to = usage.find("}]}\n", from);
  ASSERT_NE(from, std::string_view::npos);
  ASSERT_NE(to, std::string_view::npos);
  base::testing::TempDir dir;
  // `to` points at the start of the closing marker, and adding 4 keeps the marker's four
  // characters, the newline included. The file is called ticketing.json, so the example must
  // declare that provider or loading would refuse it.
  Write(dir.Join("ticketing.json"), usage.substr(from, to + 4 - from));
  const std::vector<std::string> install = {
      "pack",       "install",          "ticketing", "--packs", dir.path(),
      "--registry", dir.Join("r.json"), "--tenant",  "acme"};
  // Run as printed, the example must fail with 2. Apart from the owner, the second run is the
  // same, so its success shows that an owner was all that was lacking.
  testing::Ran placeholder = testing::RunArgs(install);
  EXPECT_EQ(placeholder.code, 2) << placeholder.err;
  std::vector<std::string> owned = install;
  owned.insert(owned.end(), {"--owner", "ops@example.com"});
  testing::Ran r = testing::RunArgs(owned);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("wrote:        " + dir.Join("r.json") + " (1 capability, 1 resource)\n"));
}

// The pack page lists the resource kinds an install takes: every kind the
// vocabulary holds, and each of them installs.
TEST(PackCommand, InstallTakesEveryResourceKindThePackPageLists) {
  // The directory comes from a build-time macro, joined to the file name as adjacent string
  // literals. The test reads the documentation page itself, so editing that page can make it fail.
  base::Result<std::string> doc = base::fs::ReadFile(TEVU_DOCS_DIR "/capability-pack.md");
  ASSERT_TRUE(doc) << doc.error().Message();
  // The search is tied to `bucket` being the first kind listed. The slice ends before the next
  // closing bracket, so the list itself must not contain one.
  const size_t from = doc->find("`kind` (`bucket`");
  ASSERT_NE(from, std::string::npos);
  const std::string listed = doc->substr(from, doc->find(')', from) - from);
  std::vector<std::string> kinds;
  // Starting at 7 steps over the backticks round `kind`, which sit at 0 and 5. The first hit is at
  // 8, its partner at 15, and the 6 characters between them are "bucket".
  for (size_t at = listed.find('`', 7); at != std::string::npos; at = listed.find('`', at + 1)) {
    const size_t end = listed.find('`', at + 1);
    kinds.push_back(listed.substr(at + 1, end - at - 1));
    // Moving to the closing backtick makes the loop's next search begin after it. Without this
    // step the closing mark would be taken for the opening of another name.
    at = end;
  }
  std::string joined;
  for (const std::string& k : kinds) joined += (joined.empty() ? "" : ", ") + k;
  // The joined text is compared, so the page has to list the kinds in the vocabulary's order, with
  // none missing and none extra.
  EXPECT_EQ(joined, resource::ResourceKindVocabulary());

  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    base::testing::TempDir dir;
    // The capability is a low-tier skill that names no resource, so the resource kind is the only
    // thing that varies from one round to the next, and a failure points to that kind.
    Write(dir.Join("slack.json"),
          SlackPack(R"({"capability_id": "x", "version": "1", "kind": "skill",
            "risk_tier": "R0", "owner": "o", "connector": "cli"})",
                    R"(, "resources": [{"resource_id": "r1", "kind": ")" + kind +
                        R"(", "locator": "l", "data_class": "internal", "owner": "o"}])"));
    PackRun r = Pack({"install", "slack", "--packs", dir.path(), "--registry", dir.Join("r.json"),
                      "--tenant", "t1", "--owner", "dana"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

TEST(PackCommand, ListAndShow) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack("", kSlackResource));
  // This pack fills the optional notes and leaves out `inject` and the data class, so the output
  // below shows how present and absent fields print. It declares no resources, and its show output
  // has no resources section.
  std::string gh = R"({"schema": "tevu/capability-pack/1", "provider": "github", "version": "3",
    "description": "GitHub repositories", "notes": "fine-grained tokens only",
    "credential": {"secret_ref_id": "gh-app", "custody": "pass_through", "inject_name": "Authorization",
                   "note": "an installation token"},
    "capabilities": [{"capability_id": "gh.merge", "version": "1", "kind": "tool", "risk_tier": "R3",
      "owner": "ops", "egress_allowlist": ["api.github.com"], "endpoint": "https://api.github.com/merge",
      "method": "PUT", "connector": "http", "actions": ["write", "deploy"]}]})";
  Write(dir.Join("github.json"), gh);
  PackRun l = Pack({"list", "--packs", dir.path()});
  ASSERT_EQ(l.code, 0) << l.err;
  // github comes before slack although it was written second. The totals add up over the packs: 1
  // and 2 capabilities make 3, and 0 and 1 resources make 1.
  EXPECT_EQ(l.out,
            "PROVIDER  VERSION  CAPABILITIES  HIGHEST TIER  DESCRIPTION\n"
            "github    3        1             R3            GitHub repositories\n"
            "slack     2024.1   2             R3            Slack workspace messaging\n"
            "packs: 2 in " +
                dir.path() + " (3 capabilities, 1 resources); highest tier across packs: R3\n");

  PackRun s = Pack({"show", "--packs", dir.path(), "github"});
  ASSERT_EQ(s.code, 0) << s.err;
  // The whole text is compared, column spacing included. The two spaces in "injected at
  // Authorization" come from the blank injection point, the wide gap before CONNECTOR's value is
  // the empty data class, and a missing resource prints as a dash.
  EXPECT_EQ(s.out,
            "provider:     github\n"
            "pack:         " +
                dir.Join("github.json") +
                " (tevu/capability-pack/1, pack version 3)\n"
                "description:  GitHub repositories\n"
                "notes:        fine-grained tokens only\n"
                "credential:   gh-app (pass_through, injected at  Authorization)\n"
                "              reference only: the value belongs in the client's secret manager, "
                "never here\n"
                "              an installation token\n"
                "capabilities: 1\n"
                "CAPABILITY_ID  VERSION  KIND  TIER  ACTIONS       CUSTODY       DATA CLASS  "
                "CONNECTOR  ENDPOINT                          RESOURCE  OWNER\n"
                "gh.merge       1        tool  R3    write,deploy  pass_through              "
                "http       PUT https://api.github.com/merge  -         ops\n"
                "review:       a person must review this pack against the endpoints, scopes and "
                "data classes above before enabling it\n");

  PackRun sr = Pack({"show", "slack", "--packs", dir.path()});
  ASSERT_EQ(sr.code, 0) << sr.err;
  // slack.read states no custody of its own, so customer_vault here shows that show prints
  // resolved values and not the bare text of the pack.
  EXPECT_THAT(sr.out, HasSubstr("slack.read     1.0.0    tool  R1    read     customer_vault  "
                                "            http       -     "));
  EXPECT_THAT(sr.out, HasSubstr("resources:    1\nRESOURCE_ID  KIND     DATA CLASS  OWNER"));

  // One bad pack fails the whole listing before any table.
  Write(dir.Join("bad.json"), "{}");
  // An empty object fails on its schema first, even though it also lacks a provider and everything
  // else. The output stays empty because the packs are loaded before the table is printed, so two
  // good packs do not give a partial list.
  PackRun bad = Pack({"list", "--packs", dir.path()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err,
              StartsWith("tevuctl pack list: pack " + dir.Join("bad.json") + " has schema"));
}

TEST(PackCommand, InstallDryRunPrintsWhatTheInstallWrites) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack("", kSlackResource));
  std::string reg = dir.Join("reg.json");
  // An existing registration sorts between the pack's own.
  Write(reg, R"({"schema": "tevu/capability-registry-file/1", "capabilities": [
    {"capability_id": "slack.p", "version": "1", "kind": "skill", "risk_tier": "R0", "owner": "o",
     "egress_allowlist": null, "registered_at": "2025-01-01T00:00:00Z"}]})");
  // Kept so that the dry run can be shown to leave the file byte for byte as it was.
  const std::string before = ReadOr(reg);
  // The owner is passed with spaces round it, and the summary below must print it as plain "dana".
  std::vector<std::string> args = {"install", "--packs",  dir.path(), "slack",   "--registry",
                                   reg,       "--tenant", "t1",       "--owner", " dana "};
  std::vector<std::string> dry_args = args;
  dry_args.push_back("--dry-run");
  // The 5 nanoseconds make this run's stamp recognisable. The install further down uses the same
  // reading, because a different time would change registered_at and break the comparison with the
  // dry run.
  PackRun dry = Pack(dry_args, base::Time::Unix(1767225600, 5));
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(ReadOr(reg), before);
  // The marker divides the output: before it stands the summary for people, after it the exact
  // text of the registry file that an install would write.
  const std::string marker = "--- would write " + reg + " ---\n";
  ASSERT_THAT(dry.out, HasSubstr(marker));
  std::string printed = dry.out.substr(dry.out.find(marker) + marker.size());
  EXPECT_EQ(dry.out.substr(0, dry.out.find(marker)),
            "registry:     " + reg +
                "\n"
                "pack:         slack pack version 2024.1 (2 capabilities, 1 resource)\n"
                "capability:   slack.post@1.0.0 (tool, R3, send, internal, owner dana)\n"
                "capability:   slack.read@1.0.0 (tool, R1, read, , owner dana)\n"
                "resource:     slack-ws (channel, internal, owner dana)\n"
                "credential:   slack-bot (customer_vault, injected at header Authorization) -- "
                "reference only, no value written\n"
                "dry run:      nothing written to " +
                reg + "\n");

  PackRun real = Pack(args, base::Time::Unix(1767225600, 5));
  ASSERT_EQ(real.code, 0) << real.err;
  // The counts describe the registry after the write and not the pack: one capability was there
  // before and two were added, which makes 3. The summary of the dry run counts the pack's own 2.
  EXPECT_THAT(real.out, HasSubstr("wrote:        " + reg + " (3 capabilities, 1 resource)\n"));
  // Equality of the complete text is the promise a dry run makes. Any difference in order, spacing
  // or time stamp between the two paths fails here.
  EXPECT_EQ(ReadOr(reg), printed);
  // Sorted by id, the old entry unchanged, the pack's stamped with the run's time.
  EXPECT_LT(printed.find("\"slack.p\""), printed.find("\"slack.post\""));
  EXPECT_THAT(printed, HasSubstr("\"registered_at\": \"2025-01-01T00:00:00Z\""));
  EXPECT_THAT(printed, HasSubstr("\"registered_at\": \"2026-01-01T00:00:00.000000005Z\""));
  EXPECT_THAT(printed, HasSubstr("\"source\": \"pack:slack@2024.1\""));
  // The owner argument must have replaced the placeholder in each capability and in the resource,
  // since one leftover anywhere in the file fails this check.
  EXPECT_THAT(printed, Not(HasSubstr("REPLACE-WITH")));

  // A second install refuses the first registered capability.
  const std::string after = ReadOr(reg);
  // The same arguments now collide with the pack's own entries. The code is 1, not 2, because the
  // command line is fine and the state of the registry is what stands in the way.
  PackRun again = Pack(args);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "tevuctl pack install: capability slack.post@1.0.0 is already registered "
            "in " +
                reg +
                "; a pack install refuses to overwrite an existing "
                "registration, and a change must be reviewed as a change\n");
  EXPECT_EQ(ReadOr(reg), after);
}

TEST(PackCommand, InstallRefusesThePlaceholderAndWritesNothing) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack("", kSlackResource));
  std::string reg = dir.Join("reg.json");
  PackRun r =
      Pack({"install", "slack", "--packs", dir.path(), "--registry", reg, "--tenant", "t1"});
  // No --owner was given, so the fault lies in the arguments and the code is 2. The capabilities
  // and the resource carry the placeholder, but the message names slack.post, the first of them.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "tevuctl pack install: pack slack declares the owner placeholder "
            "\"REPLACE-WITH-ACCOUNTABLE-HUMAN\" for slack.post; install with --owner <person>, "
            "because an unowned registration is not a registration\n");
  EXPECT_EQ(r.out, "");
  // The registry did not exist before the run. A refused install must not leave even an empty file
  // behind.
  EXPECT_FALSE(base::fs::Stat(reg));
}

TEST(PackCommand, InstallResourceHeldOnlyByTheRegistry) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack());  // slack.post names slack-ws, undeclared
  std::string reg = dir.Join("reg.json");
  std::vector<std::string> args = {"install", "slack",    "--packs", dir.path(), "--registry",
                                   reg,       "--tenant", "t1",      "--owner",  "dana"};
  PackRun missing = Pack(args);
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("capability \"slack.post\" names resource \"slack-ws\""));
  // The check for unresolved resources has to come before the write, so the failed run leaves no
  // registry.
  EXPECT_FALSE(base::fs::Stat(reg));

  // The stored id has a leading space and must still satisfy "slack-ws", so ids from the registry
  // are trimmed before they are matched. The file also has no schema and no tenant, and the
  // install accepts it.
  Write(reg, R"({"capabilities": [], "resources": [{"resource_id": " slack-ws", "kind": "channel",
    "locator": "acme.slack.com", "data_class": "internal", "owner": "o"}]})");
  PackRun ok = Pack(args);
  ASSERT_EQ(ok.code, 0) << ok.err;
  // The pack declares no resource, so the 1 is the one the registry already held. It must survive
  // the install and be counted in the result.
  EXPECT_THAT(ok.out, HasSubstr("(2 capabilities, 1 resource)\n"));
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->capabilities.size(), 2u);

  // A pack resource the registry already holds is refused.
  base::testing::TempDir d2;
  // This capability names no resource, so no lookup problem can arise and the only possible
  // conflict is the pack declaring slack-ws while the registry already has it.
  Write(d2.Join("slack.json"), SlackPack(R"({"capability_id": "x", "version": "1", "kind": "skill",
    "risk_tier": "R0", "owner": "o", "connector": "cli"})",
                                         kSlackResource));
  std::string reg2 = d2.Join("reg.json");
  Write(reg2, R"({"resources": [{"resource_id": "slack-ws", "kind": "channel", "locator": "l",
    "data_class": "internal", "owner": "o"}]})");
  PackRun dup = Pack({"install", "slack", "--packs", d2.path(), "--registry", reg2, "--tenant",
                      "t1", "--owner", "dana"});
  // Declaring a resource and merely naming one lead to opposite results: a registered id helps the
  // earlier pack and blocks this one, because installing would overwrite the entry.
  EXPECT_EQ(dup.code, 1);
  EXPECT_EQ(dup.err, "tevuctl pack install: resource \"slack-ws\" is already registered in " +
                         reg2 + "; a pack install refuses to overwrite an existing registration\n");
}

TEST(PackCommand, InstallRefusesResourcesIntoAnotherTenantsRegistry) {
  base::testing::TempDir dir;
  Write(dir.Join("slack.json"), SlackPack("", kSlackResource));
  std::string reg = dir.Join("reg.json");
  // The registry belongs to "acme" and holds a resource with a different id from the pack's, so a
  // refusal cannot come from a duplicate and must come from the tenant.
  Write(reg, R"({"tenant_id": "acme", "resources": [{"resource_id": "ledger", "kind": "table",
    "locator": "db.ledger", "data_class": "internal", "owner": "o"}]})");
  base::Result<std::string> before = base::fs::ReadFile(reg);
  ASSERT_TRUE(before);
  auto install = [&](const std::string& tenant) {
    return Pack({"install", "slack", "--packs", dir.path(), "--registry", reg, "--tenant", tenant,
                 "--owner", "dana"});
  };
  PackRun other = install("other");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "tevuctl pack install: registry " + reg +
                           " holds the resources of tenant \"acme\", not \"other\"; a registry "
                           "is one tenant's register, so another tenant's resources belong in a "
                           "registry of their own\n");
  // A failed read becomes an empty text, which cannot equal the earlier contents, so both a
  // changed and a vanished registry fail this check.
  EXPECT_EQ(base::fs::ReadFile(reg).value_or(""), *before);
  // The same install with the matching tenant goes through, which shows that the tenant was the
  // only obstacle.
  PackRun mine = install("acme");
  ASSERT_EQ(mine.code, 0) << mine.err;
  base::Result<capability::CapabilityFile> f =
      capability::LoadCapabilityFile(reg, false, fsutil::RealFileSystem());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->tenant_id, "acme");
  // The ledger that was there and the pack's slack-ws make two. An install adds to the resources
  // and does not replace them.
  EXPECT_EQ(f->resources.size(), 2u);
}

// An install reads the packs and writes the registry through the command's
// file system, and stamps with its clock: on one held in memory the registry
// is written there and nothing reaches the disk.
TEST(PackCommand, InstallRunsWhollyOnTheCommandsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  const base::Time at = base::Time::Unix(1767225600, 5);
  base::FakeClock clock(at);
  // Pack and registry paths share one root directory, so a single look for that root on the disk
  // at the end covers them both.
  const std::string packs = "/mem-packs/packs";
  const std::string reg = "/mem-packs/reg.json";
  ASSERT_TRUE(mem.MkdirAll(packs, 0755));
  ASSERT_TRUE(fsutil::WriteFile(packs + "/slack.json", SlackPack("", kSlackResource), 0644, mem));
  // The command line goes through the dispatcher with this file system and clock handed in.
  // Listing first shows that reading packs uses them too, before anything is written.
  testing::Ran listed = testing::RunArgs({"pack", "list", "--packs", packs}, "", mem, clock);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("slack"));

  testing::Ran r = testing::RunArgs({"pack", "install", "slack", "--packs", packs, "--registry",
                                     reg, "--tenant", "t1", "--owner", "dana"},
                                    "", mem, clock);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("wrote:        " + reg + " (2 capabilities, 1 resource)\n"));
  // The registry is read back from memory. Had the install written to the disk, this load would
  // fail.
  base::Result<capability::CapabilityFile> f = capability::LoadCapabilityFile(reg, false, mem);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->capabilities.size(), 2u);
  // The comparison includes the 5 nanoseconds, so the time must survive being written to the
  // registry as text and parsed again without loss.
  for (const capability::CapabilityEntry& c : f->capabilities) EXPECT_EQ(c.registered_at, at);
  EXPECT_FALSE(base::fs::Lstat("/mem-packs"));
}

}  // namespace
}  // namespace tevu::tevuctl::pack
