/*
 * Runs commands in process through RunArgs and compares the exit code and the two captured streams
 * with exact text. The usage tests treat UsageText() as data: Synopsis() parses it into entries,
 * and DefinedFlags() asks a command for its own flags through -h, so the help text and the flag
 * sets are held to each other. The command table is one per process and outlives a test, so a name
 * a test registers must differ from the tool's own names and from those of the other tests. A name
 * bound twice ends the process.
 */
#include "internal/tevuctl/main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/tevuctl/version_output.h"
#include "internal/version/version.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Ran;
using testing::RunArgs;

// Dispatch answers an empty argument list before it looks at the table. The usage goes to standard
// error with code 2 here, where the help forms print the same text to standard output with code 0.
TEST(RunTest, NoArgumentPrintsUsageToStderr) {
  Ran r = RunArgs({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, UsageText());
}

TEST(RunTest, HelpFormsPrintUsageToStdout) {
  for (const char* form : {"-h", "help", "--help"}) {
    SCOPED_TRACE(form);
    // CmdUsage does not look at its arguments, so neither a stray word nor a flag after the help
    // form changes the output or the code.
    Ran r = RunArgs({form, "ignored", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, UsageText());
    EXPECT_EQ(r.err, "");
  }
}

// A command that returns 0 after its JSON document could not be encoded
// (a time at an offset no document can carry) has not succeeded.
int CmdUnencodableDocument(std::span<const std::string>, Io& io) {
  // The offset is in seconds: 24 * 3600 is 24 hours, one past the largest hour the encoder
  // accepts. The date itself is valid, so dereferencing the result is sound and the failure comes
  // from the encoding alone.
  PrintJSON(io, *base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 24 * 3600));
  return 0;
}

TEST(RunTest, ACommandWhoseDocumentCouldNotBeWrittenDoesNotExitZero) {
  // The static initializer runs once per process, so running this test again in the same process
  // does not bind the name a second time, which would exit with code 2.
  static const bool registered = [] {
    Command("test-unencodable-document", CmdUnencodableDocument);
    return true;
  }();
  ASSERT_TRUE(registered);
  Ran r = RunArgs({"test-unencodable-document"});
  // The command returned 0. Run turns that into 2 because the output stream is in a failed state
  // after the flush.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // The first message comes from the failed encoding, the second from Run's check of the stream.
  // Run checks the stream only when the command returned 0, so the second line also shows that the
  // command itself reported success.
  EXPECT_EQ(r.err,
            "tevuctl: marshal JSON: json: error calling MarshalJSON for type time.Time: "
            "Time.MarshalJSON: timezone hour outside of range [0,23]\n"
            "tevuctl: write standard output failed\n");
}

// Names are matched exactly, with case: "HELP" and "Version" are unknown although "help" and
// "version" are registered, and "-help" is unknown beside "-h" and "--help". The tab and quote
// cases show that the echoed name is escaped, so it stays on one line.
TEST(RunTest, UnknownCommandIsQuotedThenUsage) {
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"frob", "tevuctl: unknown subcommand \"frob\"\n"},
      {"a\tb", "tevuctl: unknown subcommand \"a\\tb\"\n"},
      {"say\"hi\"", "tevuctl: unknown subcommand \"say\\\"hi\\\"\"\n"},
      {"-help", "tevuctl: unknown subcommand \"-help\"\n"},
      {"HELP", "tevuctl: unknown subcommand \"HELP\"\n"},
      {"Version", "tevuctl: unknown subcommand \"Version\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunArgs({c.name});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // Comparing the whole stream also shows that the filter Run puts around standard error lets
    // the usage text through unchanged.
    EXPECT_EQ(r.err, c.line + std::string(UsageText()));
  }
}

TEST(VersionTest, TextFormHasFourAlignedLines) {
  for (const char* form : {"version", "-version", "--version"}) {
    SCOPED_TRACE(form);
    Ran r = RunArgs({form});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    // Fatal, because the checks below index the four lines directly.
    ASSERT_EQ(got.size(), 4u) << r.out;
    // Each label is padded to ten characters, for example "commit:" with three spaces and
    // "compiler:" with one, so the values start in the same column.
    EXPECT_THAT(got[0], StartsWith("version:  "));
    EXPECT_THAT(got[1], StartsWith("commit:   "));
    EXPECT_THAT(got[2], StartsWith("built:    "));
    EXPECT_THAT(got[3], StartsWith("compiler: "));
    // Index 10 is the first character after the padded label. A space there would mean the value
    // is out of line with the others.
    for (const std::string& l : got) EXPECT_NE(l[10], ' ') << l;
  }
}

// The flag is taken with one dash or two, and with an explicit boolean value.
TEST(VersionTest, JsonFormIsOneCompactLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version", "--json"},
                                        {"--version", "--json"},
                                        {"version", "-json=true"}}) {
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 0);
    version::BuildFacts f = version::Facts();
    // The facts depend on the build, so the expected document is put together from
    // version::Facts() with each string encoded by the JSON codec. Only the key order and the
    // compact layout are fixed here.
    auto q = [](const std::string& s) { return *base::json::Encode(s); };
    EXPECT_EQ(r.out, "{\"version\":" + q(f.version) + ",\"commit\":" + q(f.commit) +
                         ",\"built_at\":" + q(f.built_at) + ",\"compiler\":" + q(f.toolchain) +
                         "}\n");
  }
  // An explicit false selects the text form, the same as leaving the flag out.
  Ran r = RunArgs({"version", "--json=false"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("version:  "));
}

TEST(VersionTest, RefusesExtraArgumentsAndBadFlags) {
  Ran extra = RunArgs({"version", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err, "tevuctl version: unexpected argument \"extra\"\n");

  // A valid flag in front does not make a trailing word acceptable.
  Ran after_json = RunArgs({"version", "--json", "extra"});
  EXPECT_EQ(after_json.code, 2);
  EXPECT_EQ(after_json.err, "tevuctl version: unexpected argument \"extra\"\n");

  // Asking for help is a success, code 0, yet the flag list goes to standard error.
  Ran help = RunArgs({"version", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("print the four build facts as one JSON object"));

  // The message names the flag with one dash, however many were typed.
  Ran undefined = RunArgs({"version", "--frob"});
  EXPECT_EQ(undefined.code, 2);
  EXPECT_THAT(undefined.err, StartsWith("flag provided but not defined: -frob\n"));
}

TEST(VersionOutputTest, WritesFactsUnescapedInOrder) {
  version::BuildFacts facts{"1.0 <rc>", "a&b", "unknown", "g++ 12.2.0"};
  base::Result<std::string> got = EncodeVersionOutput(facts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      R"({"version":"1.0 <rc>","commit":"a&b","built_at":"unknown","compiler":"g++ 12.2.0"})");
}

TEST(UsageTest, ShapeOfTheText) {
  std::string_view usage = UsageText();
  EXPECT_THAT(std::string(usage), StartsWith("tevuctl - TEVU operator CLI\n\nusage:\n"));
  EXPECT_TRUE(usage.ends_with(
      "\n\nexit codes: 0 success, 1 operation or verification failed, 2 usage or I/O error.\n"));
  int entries = 0;
  size_t pos = 0;
  // The pattern needs a line break, exactly two spaces and the tool's name, so a continuation
  // line, which is indented further, is not counted.
  while ((pos = usage.find("\n  tevuctl ", pos)) != std::string_view::npos) {
    ++entries;
    // Steps past the line break just matched. Without it the next search would find the same entry
    // again and the loop would not end.
    ++pos;
  }
  // An exact count: adding or removing a synopsis entry means changing this number too.
  EXPECT_EQ(entries, 56);
  // Paragraphs are separated by at most one blank line.
  EXPECT_EQ(usage.find("\n\n\n"), std::string_view::npos);
}

// One synopsis entry: its lines, and the command words that select it
// ("surface" with "add", ..., "budget check").
struct SynopsisEntry {
  // The entry's lines joined by line breaks, with none at the end, so the number of line breaks
  // equals the number of continuation lines.
  std::string text;
  // The first word after the tool's name, or empty when the entry starts straight with a flag or a
  // placeholder.
  std::string command;
  std::vector<std::string> verbs;
};

// Splits at runs of white space, so the extra spaces that align entries disappear and line breaks
// in a multi-line entry count as separators.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads the lines between "usage:" and the next blank line. A line that starts with the tool's
// name opens an entry, and any other line is added to the entry before it.
std::vector<SynopsisEntry> Synopsis() {
  std::vector<SynopsisEntry> out;
  std::istringstream in{std::string(UsageText())};
  bool in_synopsis = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "usage:") {
      in_synopsis = true;
      continue;
    }
    // Must come before the blank line check: the blank line between the title and "usage:" would
    // otherwise end the loop with nothing read.
    if (!in_synopsis) continue;
    if (line.empty()) break;
    if (line.starts_with("  tevuctl ")) {
      SynopsisEntry e{.text = line};
      // Ten is the length of the prefix just matched: two spaces, the seven letters of the tool's
      // name and one space.
      std::vector<std::string> words = Words(line.substr(10));
      std::vector<std::string> selecting;
      for (const std::string& w : words) {
        if (w.starts_with("-") || w.starts_with("[") || w.starts_with("(") || w.starts_with("<") ||
            w == "...") {
          break;
        }
        selecting.push_back(w);
      }
      e.command = selecting.empty() ? "" : selecting[0];
      if (selecting.size() > 1) {
        // Cuts the second word at its bars. For "approve|deny|return|escalate" the first bar is at
        // 7, giving "approve", and the next search starts at 8. When no bar is left, the substring
        // runs to the end and the break comes before bar + 1 could be computed from npos.
        for (size_t from = 0, bar;; from = bar + 1) {
          bar = selecting[1].find('|', from);
          e.verbs.push_back(selecting[1].substr(from, bar - from));
          if (bar == std::string::npos) break;
        }
        // Further words belong to the last alternative: "add|...|budget check" arrives as two
        // words, and the final verb becomes "budget check".
        for (size_t i = 2; i < selecting.size(); ++i) e.verbs.back() += " " + selecting[i];
      }
      out.push_back(std::move(e));
    } else {
      EXPECT_TRUE(line.starts_with("   ")) << "not an entry nor its continuation: " << line;
      // The guard matters because back() on an empty vector is undefined, and the expectation
      // above does not stop the function.
      if (!out.empty()) out.back().text += "\n" + line;
    }
  }
  return out;
}

// The flags a verb's flag set defines, as its -h lists them.
std::set<std::string> DefinedFlags(const std::string& command, const std::string& verb) {
  std::vector<std::string> args = {command};
  // A verb of two words, such as "budget check", becomes two arguments, and an empty verb adds
  // none.
  for (const std::string& w : Words(verb)) args.push_back(w);
  args.push_back("-h");
  Ran r = RunArgs(args);
  std::set<std::string> out;
  // Both streams are read, so it does not matter which one a command prints its -h text to.
  std::istringstream in(r.out + r.err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  -")) continue;
    // Drops the two spaces and the dash and keeps the first word, so a line starting "  -json"
    // yields "json". The names are stored without dashes, as the caller looks them up.
    out.insert(Words(line.substr(3))[0]);
  }
  return out;
}

TEST(UsageTest, EveryFlagAnEntryNamesIsOneItsCommandDefines) {
  std::vector<SynopsisEntry> entries = Synopsis();
  // A floor on the parse: if Synopsis() found little or nothing, the loop below would pass without
  // checking much.
  ASSERT_GE(entries.size(), 49u);
  for (const SynopsisEntry& e : entries) {
    SCOPED_TRACE(e.text);
    std::set<std::string> defined;
    if (e.verbs.empty()) {
      defined = DefinedFlags(e.command, "");
    } else {
      // An entry with several verbs shares one list of flags, and a flag may belong to just one of
      // them, so the entry is checked against the union. Each verb must still list some flag of
      // its own, which catches a verb the command does not know.
      for (const std::string& verb : e.verbs) {
        std::set<std::string> f = DefinedFlags(e.command, verb);
        EXPECT_FALSE(f.empty()) << "tevuctl " << e.command << " " << verb << " -h lists no flag";
        defined.insert(f.begin(), f.end());
      }
    }
    for (size_t at = e.text.find("--"); at != std::string::npos; at = e.text.find("--", at)) {
      // The name runs to the first character that is not a lower-case letter, digit or hyphen:
      // "[--json]" gives "json", and "--value-stdin" stays whole. When a flag ends the text, end
      // is npos: the substring takes the rest, and the next search from npos finds nothing, which
      // ends the loop.
      size_t end = e.text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
      std::string flag = e.text.substr(at + 2, end - at - 2);
      EXPECT_TRUE(defined.contains(flag)) << "--" << flag;
      at = end;
    }
  }
}

// The entries by their first lines, each with as many continuation lines as
// the list of the synopsis gives it. The identity entries other than import
// and review are printed one form a line, so they are not in this table.
TEST(UsageTest, EntriesAndTheirContinuationLines) {
  const struct {
    // The whole first line, compared character for character, so alignment spaces count.
    std::string_view first;
    // How many continuation lines follow the first one.
    size_t continued;
  } kCases[] = {
      {"  tevuctl verify  --export <file> [--pubkey <file>] [--tsa-roots <pem>] "
       "[--witness-trust <json>] [--require-independent] [--json]",
       0},
      {"  tevuctl prove   --export <file> --seq <n> [--json]", 0},
      {"  tevuctl inspect --export <file> [--json]", 0},
      {"  tevuctl inspect --journal <dir>|--records <file> --intent <id>|--seq <n> [--json]", 0},
      {"  tevuctl evidence pack|verify", 0},
      {"  tevuctl action-bundle build|verify", 0},
      {"  tevuctl keygen  --out <private-key-file> [--pub <public-key-file>]", 0},
      {"  tevuctl version [--json]", 0},
      {"  tevuctl capability add  --registry <file> --id <id> --version <v> --kind tool|skill", 4},
      {"  tevuctl capability list --registry <file> [--kind tool|skill] [--min-tier R0..R4]", 1},
      {"  tevuctl resource add  --registry <file> --tenant <id> --resource-id <id> --kind <kind>",
       2},
      {"  tevuctl resource list --registry <file> --tenant <id>", 0},
      {"  tevuctl bundle sign   --rules <file> --version <n> --out <file>", 2},
      {"  tevuctl surface add|list|show|plan|apply|revoke|inspect|budget check --store <file> "
       "--tenant <id> ...",
       0},
      {"  tevuctl provision plan|apply|revoke|inspect|list|show --store <file> --tenant <id> ...",
       6},
      {"  tevuctl bundle verify --bundle <file>", 2},
      {"  tevuctl bundle show   --bundle <file>", 2},
      {"  tevuctl retention plan  --journal <dir> --policy <file> [--tenant <id>] "
       "[--now <RFC3339>] [--json]",
       0},
      {"  tevuctl retention apply --journal <dir> --policy <file> [--tenant <id>] "
       "[--now <RFC3339>] [--apply] [--json]",
       0},
      {"  tevuctl identity import --identity <file> --tenant <id> --operator <actor>", 6},
      {"  tevuctl identity review --identity <file> --tenant <id> --reviewer <actor>", 2},
      {"  tevuctl secret put  --store <dir> --master-key <file> --tenant <id> --name <name> "
       "--value-stdin",
       1},
      {"  tevuctl secret list --store <dir> --master-key <file> --tenant <id> [--json]", 0},
      {"  tevuctl secret keygen --out <master-key-file>", 0},
      {"  tevuctl pack list --packs <dir>", 0},
      {"  tevuctl pack show <provider> --packs <dir>", 0},
      {"  tevuctl pack install <provider> --packs <dir> --registry <file> --tenant <id>", 1},
      {"  tevuctl estate init   --dir <dir> --tenant <id> --owner <person>", 0},
      {"  tevuctl estate ingest --registry <file> (--manifest <file> | --dir <dir>)", 1},
      {"  tevuctl import openapi|kong|mcp --from <file|url> [--connector <kind>] "
       "[--endpoint <url>]",
       5},
      {"  tevuctl inventory aws|azure|gcp|okta|entra --from <file> [--registry <file>]", 5},
      {"  tevuctl simulate --journal <dir|export.jsonl> --change <file>", 1},
      {"  tevuctl lifecycle onboard --agent <file> --store <dir>", 2},
      {"  tevuctl lifecycle offboard --agent <id> --store <dir>", 5},
      {"  tevuctl grant request --access <dir> --approvals <dir> --journal <dir>", 7},
      {"  tevuctl grant approve|deny|return|escalate --access <dir> --approvals <dir> "
       "--journal <dir> --tenant <id>",
       1},
      {"  tevuctl grant review  --access <dir> --journal <dir> --tenant <id> --request <id>", 1},
      {"  tevuctl grant list    --access <dir> --tenant <id> [--due] [--open-reviews] "
       "[--within <d>] [--json]",
       0},
      {"  tevuctl grant revoke  --access <dir> --journal <dir> --tenant <id> --request <id>", 1},
      {"  tevuctl freeze engage --freeze <dir> --journal <dir> --tenant <id>", 1},
      {"  tevuctl freeze lift   --freeze <dir> --journal <dir> --tenant <id>", 1},
      {"  tevuctl freeze status --freeze <dir> --tenant <id> [--journal <dir>] [--json]", 0},
      {"  tevuctl provision plan|apply|revoke|inspect|list|show --store <file> --tenant <id>", 5},
      {"  tevuctl store migrate --from <dir> --to <dsn> [--tenant <id>] [--dry-run] [--resume]", 0},
      {"  tevuctl coverage --journal <dir> --tenant <id> [--rail <file>] [--json]", 0},
      {"  tevuctl report --export <file> [--pubkey <file>] [--tsa-roots <pem>] "
       "[--witness-trust <json>] [--require-independent] [--attestation <file>] [--html]",
       0},
      {"  tevuctl demo --registry <file> --store <dir> --master-key <file> --journal <dir>", 1},
      {"  tevuctl demo-platform --registry <file> --store <dir> --master-key <file>", 2},
  };
  std::vector<SynopsisEntry> entries = Synopsis();
  size_t next = 0;  // the table is in the synopsis' order
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    // The search starts after the previous match, so entries missing from the table are passed
    // over, but a row out of order is not found. This also lets the two provision rows, whose
    // first lines differ only in the trailing "...", match separate entries.
    auto it = std::find_if(
        entries.begin() + static_cast<std::ptrdiff_t>(next), entries.end(),
        [&](const SynopsisEntry& e) { return e.text.substr(0, e.text.find('\n')) == c.first; });
    ASSERT_NE(it, entries.end());
    // One past the match, so that one entry cannot satisfy two rows.
    next = static_cast<size_t>(it - entries.begin()) + 1;
    EXPECT_EQ(static_cast<size_t>(std::count(it->text.begin(), it->text.end(), '\n')), c.continued);
  }
}

// The paragraphs in their order, each head in column 1 with its text from
// column 10 (after one space when the head is longer, or alone on its line
// for the four long heads), every other line indented nine spaces, and no
// line run on past the width of the page.
TEST(UsageTest, ParagraphsInOrderAlignedAndWithinTheWidth) {
  std::string_view usage = UsageText();
  // Each + 2 skips the blank line's two line breaks: title ends up at "usage:", and body at the
  // first paragraph after the synopsis.
  const size_t title = usage.find("\n\n") + 2;
  const size_t body = usage.find("\n\n", title) + 2;  // after the synopsis
  std::istringstream in{std::string(usage.substr(body))};
  std::vector<std::string> firsts;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    // These lines are passed over before the width check, so the exit code line is not measured or
    // taken for a head.
    if (line.empty() || line.starts_with("exit codes:")) continue;
    EXPECT_LE(line.size(), 100u);
    if (line.starts_with(" ")) {
      // Exactly nine spaces: the tenth character must already be text.
      EXPECT_TRUE(line.starts_with("         ") && line[9] != ' ');
      continue;
    }
    firsts.push_back(line);
  }
  // One head for each paragraph, in printed order. A new paragraph needs its head here at the same
  // place.
  const std::vector<std::string> heads = {"verify",
                                          "prove",
                                          "inspect",
                                          "keygen",
                                          "version",
                                          "capability add",
                                          "capability list",
                                          "resource add",
                                          "resource list",
                                          "bundle",
                                          "retention",
                                          "identity",
                                          "grant",
                                          "estate",
                                          "import",
                                          "inventory",
                                          "provision",
                                          "simulate",
                                          "lifecycle",
                                          "store",
                                          "pack",
                                          "secret put",
                                          "secret list",
                                          "secret rotate",
                                          "secret delete",
                                          "secret keygen",
                                          "coverage",
                                          "report",
                                          "evidence pack",
                                          "evidence verify",
                                          "action-bundle build",
                                          "action-bundle verify",
                                          "journal",
                                          "demo",
                                          "demo-platform"};
  // These heads fill the whole line, with their text starting on the next one. "retention" is as
  // long as three of them but is not in the set, so it carries its text after one space.
  const std::set<std::string> alone = {"inventory", "provision", "lifecycle", "demo-platform"};
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(firsts.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    const std::string& head = heads[i];
    const std::string& line = firsts[i];
    SCOPED_TRACE(line);
    if (alone.contains(head)) {
      EXPECT_EQ(line, head);
    } else if (head.size() < 9) {
      // A short head is padded to nine characters: "verify" takes three spaces, and its text
      // starts at index 9, which is column 10.
      EXPECT_EQ(line.substr(0, 9), head + std::string(9 - head.size(), ' '));
      EXPECT_NE(line[9], ' ');
    } else {
      // A head of nine characters or more is followed by a single space: "capability add" has 14,
      // so its text starts at index 15.
      EXPECT_EQ(line.substr(0, head.size() + 1), head + " ");
      EXPECT_NE(line[head.size() + 1], ' ');
    }
  }
  // The audit commands' paragraphs stand apart from the operator commands'.
  EXPECT_THAT(std::string(usage), HasSubstr("stamped them. --json prints the four facts as one "
                                            "JSON object.\n\ncapability add "));
}

// The demo entry, its values filled in, gets past the demo's own flags: what
// it then needs is the capability and its credential, which no flag gives.
TEST(UsageTest, DemoEntryAsPrintedNamesEveryFlagTheDemoRequires) {
  std::vector<SynopsisEntry> entries = Synopsis();
  auto demo = std::find_if(entries.begin(), entries.end(),
                           [](const SynopsisEntry& e) { return e.command == "demo"; });
  ASSERT_NE(demo, entries.end());
  base::testing::TempDir dir;
  std::vector<std::string> args = {"demo"};
  bool optional = false;
  // Tracks whether the current word is inside brackets. The opening test comes before the flag
  // test and the closing test after it, so a word such as "[--json]" is skipped and the state is
  // cleared for the next word.
  for (const std::string& w : Words(demo->text)) {
    if (w.starts_with("[")) optional = true;
    if (!optional && w.starts_with("--")) {
      args.push_back(w);
      // Each required flag gets a path in the temporary directory named after the flag, such as
      // "registry" for --registry. The placeholder words of the entry are dropped.
      args.push_back(dir.Join(w.substr(2)));
    }
    if (w.ends_with("]")) optional = false;
  }
  // The command name plus four flags with a value each, 1 + 4 * 2 = 9, the least the entry's first
  // line yields.
  ASSERT_GE(args.size(), 9u);
  // The custody directory is one the run reads, never makes.
  ASSERT_TRUE(base::fs::MkdirAll(dir.Join("store")));
  Ran r = RunArgs(args);
  // Code 1 is a failed operation, where a missing flag would be a usage error with code 2. The run
  // gets as far as the registry file, which was not created, and stops there.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("required")));
  EXPECT_THAT(r.err, HasSubstr("read registry"));
}

using CommandDeathTest = ::testing::Test;

// Returns 7, a value the usage text does not list as an exit code, so it could not be mistaken for
// one of the tool's own results.
int Noop(std::span<const std::string>, Io&) { return 7; }

TEST(CommandDeathTest, DuplicateNameStopsStartUp) {
  // The statement runs in a child process, so neither the exit nor the registered name reaches the
  // other tests. The message is matched on the child's real standard error, since Command writes
  // to std::cerr and has no Io.
  EXPECT_EXIT(
      {
        Command("zz-test-dup", Noop);
        Command("zz-test-dup", Noop);
      },
      ::testing::ExitedWithCode(2), "tevuctl: duplicate subcommand zz-test-dup\n");
}

TEST(CommandTest, RegisteredNamePassesExitCodeAndArguments) {
  // Static, so that the lambda can reach it without a capture.
  static std::vector<std::string> seen;
  Command("zz-test-registered", [](std::span<const std::string> args, Io&) {
    // Copies the arguments, because a span does not own them and they are compared after the run
    // has ended.
    seen.assign(args.begin(), args.end());
    return 7;
  });
  Ran r = RunArgs({"zz-test-registered", "a", "--b"});
  // Run passes a code other than 0 through unchanged; only a 0 is checked against the state of the
  // output.
  EXPECT_EQ(r.code, 7);
  // Dispatch removes the command's name and nothing else, so "--b" arrives as typed, for the
  // command itself to interpret.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "--b"}));
}

}  // namespace
}  // namespace tevu::tevuctl
