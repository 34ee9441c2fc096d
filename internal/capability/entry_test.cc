/*
 * Exercises the text vocabulary of the registry file, the conversion between entries and
 * capabilities, and the loading of a whole file. The parser tests compare complete error texts,
 * because operators read those texts. The entry tests start from the valid entry that Entry()
 * builds and edit it, so a refusal can be traced to the edit. The last two tests write JSON into a
 * temporary directory and follow it through RegistryFromFile into the in-memory registry, where
 * duplicates and version order are decided.
 */
#include "internal/capability/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/capability/registry.h"
#include "internal/capability/registry_file.h"

namespace tevu::capability {
namespace {

using ::testing::HasSubstr;
using types::Action;

// The parsed value's name, or the parser's error.
template <typename T>
base::Result<std::string> Named(const base::Result<T>& parsed) {
  // The error has to be passed on before the dereference below, since a failed result holds no
  // value. Reducing each parser's own type to a name lets one table hold cases for all of them.
  if (!parsed) return parsed.error();
  return types::String(*parsed);
}

// Each parser over its accepted forms and its refusals; `want` is the
// parsed value's name, or empty when the input is refused with `error`.
TEST(VocabularyTest, Parsers) {
  struct Case {
    std::string parser, input, want, error;
  };
  // A parser name other than the four tested here falls through to ParseResultMode, so a new
  // parser needs its own branch, or its rows would run against result modes instead.
  auto parse = [](const std::string& parser, const std::string& in) -> base::Result<std::string> {
    if (parser == "kind") return Named(ParseCapabilityKind(in));
    if (parser == "data") return Named(ParseDataClass(in));
    if (parser == "inject") return Named(ParseInjection(in));
    if (parser == "connector") return Named(ParseConnector(in));
    return Named(ParseResultMode(in));
  };
  // Blank input divides the parsers: data class, injection point and result mode map it to a
  // default, while kind and connector refuse it. Both sides are listed so that a default added to
  // the wrong parser fails here.
  const Case cases[] = {
      {"kind", "tool", "tool", ""},
      {"kind", " Skill ", "skill", ""},
      {"kind", "", "", "kind \"\" is not tool or skill"},
      {"kind", "agent", "", "kind \"agent\" is not tool or skill"},
      {"data", "", "public", ""},
      {"data", "  Public ", "public", ""},
      {"data", "PII", "pii", ""},
      {"data", "financial", "financial", ""},
      {"data", "restricted", "",
       "data class \"restricted\" is not public, internal, pii, phi or financial"},
      {"inject", "", "header", ""},
      {"inject", "Query", "query", ""},
      {"inject", "mcp", "mcp", ""},
      {"inject", "cookie", "", "injection point \"cookie\" is not header, query, body or mcp"},
      {"connector", "HTTP", "http", ""},
      {"connector", " browser", "browser", ""},
      {"connector", "grpc", "",
       "connector \"grpc\" is not one of http, mcp, cli, sql, email, telephony, browser"},
      {"connector", "", "",
       "connector \"\" is not one of http, mcp, cli, sql, email, telephony, browser"},
      {"result", "   ", "digest", ""},
      {"result", "Inline_Bounded", "inline_bounded", ""},
      {"result", "rendezvous", "rendezvous", ""},
      {"result", "inline", "",
       "result mode \"inline\" is not one of digest, inline_bounded, rendezvous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parser + " " + c.input);
    base::Result<std::string> got = parse(c.parser, c.input);
    // An empty error marks a row as accepted, so a row meant to be refused must spell out its
    // text. The ASSERT in each branch guards the dereference after it, and a failing one ends the
    // test with the later rows unrun.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(VocabularyTest, ParseActionsSkipsBlanksKeepsOrderAndRepeats) {
  // Two blanks are dropped and three values remain: "Read" is folded to read, and the final "read"
  // stays as a repeat. Keeping it matters because Validate can refuse a repeated action only if
  // the parser has not already merged it.
  std::vector<std::string> in = {"", " ", "Read", "pay", "read"};
  base::Result<base::List<Action>> got = ParseActions(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->vector(), (std::vector<Action>{Action::kRead, Action::kPay, Action::kRead}));

  // Input made up of blanks gives the absent list, not a present list of length zero. The two are
  // told apart by is_nil, and a size check would miss the difference.
  std::vector<std::string> blanks = {"", "  "};
  EXPECT_TRUE(ParseActions(blanks)->is_nil());

  // The valid "read" before "fly" shows that one unknown value refuses the whole list and that no
  // partial result comes back.
  std::vector<std::string> bad = {"read", "fly"};
  base::Result<base::List<Action>> refused = ParseActions(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "unknown action \"fly\"; TEVU refuses to name an action it does not define (want one "
            "of read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, "
            "share, transfer)");
}

TEST(VocabularyTest, ConnectorVocabulary) {
  EXPECT_EQ(ConnectorVocabulary(), "http, mcp, cli, sql, email, telephony, browser");
}

TEST(ResultModeTest, Strings) {
  // Digest is written as empty text, which ParseResultMode reads back as digest, so the default
  // needs no word of its own in the file.
  EXPECT_EQ(ResultModeString(types::ResultMode::kDigest), "");
  EXPECT_EQ(ResultModeString(types::ResultMode::kRendezvous), "rendezvous");
  // A number outside the named modes still gets a printable form, yet that form is not one the
  // parser accepts.
  EXPECT_EQ(ResultModeString(types::ResultMode{7}), "unknown(7)");
}

// An entry that CapabilityFromEntry accepts as it stands, with the remaining fields blank or zero.
// Tests rely on both properties: the refusals need a valid start, and the default checks need the
// blanks.
CapabilityEntry Entry() {
  CapabilityEntry e;
  e.capability_id = "pay";
  e.version = "1.0.0";
  e.kind = "tool";
  e.risk_tier = "R0";
  e.owner = "fin";
  return e;
}

TEST(EntryTest, NormalisesOnTheWayIn) {
  // The edits cover folding ("Tool") and trimming (" bucket-1 "); the other expectations below
  // come from fields left blank.
  CapabilityEntry e = Entry();
  e.kind = "Tool";
  e.resource_id = " bucket-1 ";
  base::Result<types::Capability> c = CapabilityFromEntry(e);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->kind, types::CapabilityKind::kTool);
  EXPECT_EQ(c->data_class, types::DataClassification::kPublic);
  EXPECT_EQ(c->inject, types::Injection::kHeader);
  EXPECT_EQ(c->custody, types::CustodyKind::kInline);
  EXPECT_EQ(c->result_mode, types::ResultMode::kDigest);
  EXPECT_EQ(c->resource_id, "bucket-1");
  EXPECT_TRUE(c->actions.is_nil());
  EXPECT_TRUE(c->egress_allowlist.is_nil());

  // On the way back most defaults are spelled out: blank data class, inject and custody return as
  // "public", "header" and "inline". Result mode is the exception and stays empty, and the absent
  // action list stays absent.
  CapabilityEntry back = EntryFromCapability(*c);
  EXPECT_EQ(back.kind, "tool");
  EXPECT_EQ(back.data_class, "public");
  EXPECT_EQ(back.inject, "header");
  EXPECT_EQ(back.custody, "inline");
  EXPECT_EQ(back.result_mode, "");
  EXPECT_TRUE(back.actions.is_nil());
}

TEST(EntryTest, Refusals) {
  struct Case {
    std::string name;
    // A lambda without captures converts to this plain function pointer, so an edit can work only
    // on the entry it is handed.
    void (*edit)(CapabilityEntry&);
    std::string message;
  };
  // The tier and custody rows pin down that these two values are matched exactly: "r0", "Inline"
  // and " inline" are refused, although kind would accept such case and spacing. The -0.01 row
  // shows that the ceiling check looks at the sign of the exact amount and not at whole dollars.
  const Case cases[] = {
      {"kind", [](CapabilityEntry& e) { e.kind = ""; },
       "capability \"pay\" version \"1.0.0\": kind \"\" is not tool or skill"},
      {"tier", [](CapabilityEntry& e) { e.risk_tier = "r0"; },
       "capability \"pay\" version \"1.0.0\": types: invalid risk tier \"r0\""},
      {"action",
       [](CapabilityEntry& e) {
         e.actions = {"read", "fly"};
       },
       "capability \"pay\" version \"1.0.0\": unknown action \"fly\";"},
      {"connector", [](CapabilityEntry& e) { e.connector = "grpc"; },
       "capability \"pay\" version \"1.0.0\": connector \"grpc\" is not one of"},
      {"custody with a space", [](CapabilityEntry& e) { e.custody = " inline"; },
       "capability \"pay\" version \"1.0.0\": unknown custody model \" inline\""},
      {"custody case", [](CapabilityEntry& e) { e.custody = "Inline"; },
       "unknown custody model \"Inline\""},
      // Validate's own text comes back without the entry prefix.
      {"acknowledgement without reason", [](CapabilityEntry& e) { e.result_ack_owner = "cfo"; },
       "capability \"pay\" carries a result acknowledgement with no reason;"},
      {"negative cost ceiling", [](CapabilityEntry& e) { e.cost_ceiling_usd = -1; },
       "capability \"pay\" version \"1.0.0\": cost_ceiling_usd -1 is not a cost ceiling; give a "
       "finite amount of USD, 0 or more (0 declares no ceiling)"},
      {"cost ceiling a cent below zero", [](CapabilityEntry& e) { e.cost_ceiling_usd = -0.01; },
       "capability \"pay\" version \"1.0.0\": cost_ceiling_usd -0.01 is not a cost ceiling"},
      {"repeated action",
       [](CapabilityEntry& e) {
         // ParseActions lets the repeat through, so this refusal comes from Validate, after all
         // the parsing has succeeded.
         e.actions = {"read", "read"};
       },
       "capability \"pay\" names the action \"read\" twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each row keeps one edit from leaking into the next.
    CapabilityEntry e = Entry();
    c.edit(e);
    base::Result<types::Capability> got = CapabilityFromEntry(e);
    ASSERT_FALSE(got.has_value());
    // Matching a part of the message lets rows stop before a long vocabulary list or explanation.
    EXPECT_THAT(got.error().Message(), HasSubstr(c.message));
  }
}

TEST(EntryTest, EveryFieldSurvivesTheRoundTrip) {
  // The values differ from the defaults on purpose, because a field dropped in either direction
  // would otherwise come back as its default and go unnoticed.
  CapabilityEntry e = Entry();
  e.risk_tier = "R3";
  e.source = "signed:pack/finance";
  e.data_class = "financial";
  e.cost_ceiling_usd = 12.5;
  e.egress_allowlist = {"api.example.com"};
  e.endpoint = "https://api.example.com/pay";
  e.method = "POST";
  e.requires_review = true;
  e.secret_ref_id = "sr_1";
  e.inject = "query";
  e.inject_name = "key";
  e.custody = "customer_vault";
  e.connector = "http";
  e.actions = {"pay", "read"};
  e.resource_id = "ledger";
  e.result_mode = "inline_bounded";
  e.result_ack_owner = "cfo";
  e.result_ack_reason = "amounts only";
  // The offset and the half second are both deliberate: 03:04:05.5 at +02:00 is 01:04:05.5 in UTC,
  // so a lost conversion or a lost fraction changes the text checked at the end.
  base::Result<base::Time> at =
      base::Time::Parse(base::kRFC3339Nano, "2026-01-02T03:04:05.5+02:00");
  ASSERT_TRUE(at.has_value());
  e.registered_at = *at;

  base::Result<types::Capability> c = CapabilityFromEntry(e);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  CapabilityEntry back = EntryFromCapability(*c);
  back.connector = e.connector;  // kept in the entry only
  e.registered_at = at->UTC();   // written in UTC
  // Comparing the encoded text covers the written fields in one step and shows a differing key in
  // the failure output.
  base::Result<std::string> want = base::json::Encode(e);
  base::Result<std::string> got = base::json::Encode(back);
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(*got, *want);
  EXPECT_THAT(*got, HasSubstr(R"("registered_at":"2026-01-02T01:04:05.5Z")"));
}

// Fixes the exact line for a nearly blank entry. Cost ceiling, review flag, connector and result
// mode vanish when zero or empty, while the allowlist appears as null and the unset time as year
// 1.
TEST(EntryTest, DigestEntryIsWrittenWithoutResultMode) {
  base::Result<types::Capability> c = CapabilityFromEntry(Entry());
  ASSERT_TRUE(c.has_value());
  base::Result<std::string> line = base::json::Encode(EntryFromCapability(*c));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"capability_id":"pay","version":"1.0.0","kind":"tool","risk_tier":"R0",)"
            R"("owner":"fin","data_class":"public","egress_allowlist":null,"inject":"header",)"
            R"("custody":"inline","registered_at":"0001-01-01T00:00:00Z"})");
}

TEST(RegistryFromFileTest, DuplicateEntriesLoadButDoNotRegister) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("registry.json");
  // The optional keys are missing here, so the load also depends on their defaults being valid.
  const std::string entry =
      R"({"capability_id":"pay","version":"1.0.0","kind":"tool","risk_tier":"R0","owner":"fin"})";
  ASSERT_TRUE(
      base::fs::WriteFile(path, R"({"capabilities":[)" + entry + "," + entry + "]}").has_value());
  base::Result<FileRegistry> reg = RegistryFromFile(path, fsutil::RealFileSystem());
  ASSERT_FALSE(reg.has_value());
  // The kind of error is tested apart from its text: Is must find ErrDuplicate beneath the file
  // path that the loader puts in front.
  EXPECT_TRUE(base::Is(reg.error(), ErrDuplicate()));
  EXPECT_EQ(reg.error().Message(), "registry " + path +
                                       ": capability: duplicate capability version: pay@1.0.0 is "
                                       "already registered");
}

TEST(RegistryFromFileTest, ListsEveryVersionBestFirst) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("registry.json");
  auto entry = [](const std::string& v) {
    return R"({"capability_id":"pay","version":")" + v +
           R"(","kind":"tool","risk_tier":"R0","owner":"fin"})";
  };
  // The order in the file is neither ascending nor descending by version, so the expected order
  // can only come from sorting.
  ASSERT_TRUE(base::fs::WriteFile(path, R"({"capabilities":[)" + entry("1.10.0") + "," +
                                            entry("1.9.0") + "," + entry("2.0.0-rc.1") + "]}")
                  .has_value());
  base::Result<FileRegistry> reg = RegistryFromFile(path, fsutil::RealFileSystem());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  std::vector<std::string> versions;
  for (const types::Capability& c : reg->capabilities) versions.push_back(c.version);
  // Numeric comparison puts 1.10.0 ahead of 1.9.0, where plain text would reverse them, and the
  // pre-release of 2.0.0 outranks both because its major number is higher.
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0-rc.1", "1.10.0", "1.9.0"}));
  // Latest does not pass over pre-releases, and it agrees with the head of the list.
  EXPECT_EQ(reg->registry->Latest("pay")->version, "2.0.0-rc.1");
}

}  // namespace
}  // namespace tevu::capability
