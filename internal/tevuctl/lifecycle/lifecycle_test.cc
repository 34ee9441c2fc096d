/*
 * Drives the lifecycle commands through RunArgs with the arguments a user would type, then checks
 * the exit code, both output streams and the files left behind. The fixture builds documents,
 * registers and command lines in a directory of its own, and results are read back through the
 * packages' own stores rather than trusted from the output. Later tests leave a half-finished act
 * behind, by staging one by hand or killing a child process at successive file system steps, and
 * require a rerun to end with one seal. Writers opened by a test must be closed before a command
 * needs the same journal or register.
 */
#include "internal/tevuctl/lifecycle/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/canonical_path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/seal.h"
#include "internal/lifecycle/store.h"
#include "internal/secret/secret.h"
#include "internal/surface/file_store.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::lifecycle {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// The document leaves out onboarded_at, onboarded_by and policy_bundle_id, so the command has to
// fill them. Two holdings name a revoker and the third a person's action, so a run with both
// revokers wired gives two confirmed and one unconfirmed. Tests change the document by searching
// for literal pieces of this text, so its spacing and the order of its keys matter to them.
constexpr std::string_view kDoc = R"({
  "agent_id": "agent:invoice-bot",
  "tenant_id": "acme",
  "display_name": "Invoice bot",
  "manager": "human:alice",
  "model": {"provider": "anthropic", "family": "claude", "model": "claude-x",
            "source": "registered"},
  "work": {"description": "reconciles invoices"},
  "scopes": [{"capability": "billing.invoice", "max_tier": "R2", "actions": ["read", "write"]}],
  "holdings": [
    {"kind": "credential", "locator": "sec_1", "revoker": "secret-store"},
    {"kind": "surface", "locator": "srf-1", "revoker": "surface-registry"},
    {"kind": "mailbox", "locator": "mbx-1", "human_action": "disable the mailbox"}
  ]
}
)";

// Onboarding happens at this instant and the fixture's offboarding a month later, which is what
// the expiry cases are measured against. A char array converts to std::string inside the argument
// lists, where a string_view would not.
constexpr char kNow[] = "2026-01-01T00:00:00Z";

// A read that fails gives a marker instead of failing the test, so an absent file differs from an
// empty one and shows up plainly in a comparison. Two failed reads compare equal, so a
// before-and-after check needs other evidence that the file was there.
std::string ReadAll(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  return data ? *data : "<missing>";
}

// The expected texts come from the directory named by TEVU_TESTDATA. When it is unset the test is
// marked failed and the current directory is used, so no null pointer reaches Join.
std::string Golden(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  EXPECT_NE(dir, nullptr);
  return ReadAll(base::fs::Join(dir != nullptr ? dir : ".", name));
}

// True for a directory as well as a file; a Stat that fails for any reason counts as absent.
bool Exists(const std::string& path) { return base::fs::Stat(path).has_value(); }

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty search text matches at every position, so without this return the loop would insert
  // or spin without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again: "A" to "AA" in "A" gives "AA" and stops.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `doc` with the text `from` replaced by `to` once.
std::string Edit(std::string doc, std::string_view from, std::string_view to) {
  size_t at = doc.find(from);
  // A search text that is no longer in the document fails the test here. Otherwise a change to
  // kDoc could leave a case running on the unedited document and passing for another reason.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Holds the paths and argument lists the tests share. The helpers that assert return void, as the
// ASSERT macros require, and a failed assertion in one leaves that helper, not the test that
// called it.
class LifecycleCmdTest : public ::testing::Test {
 protected:
  // The default name means a second call overwrites the first document. A test that needs the
  // earlier one again, for a rerun, passes another name for the second, such as "other.json".
  std::string Doc(std::string_view text = kDoc, std::string name = "agent.json") {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(base::fs::WriteFile(path, text, 0600));
    return path;
  }
  // Tests rely on the positions: element 5 is the register path and some replace it. The extra
  // flags go last because the last value of a repeated flag wins, which lets a case override --now
  // or --operator. The spaces around op-1 show that the operator is trimmed.
  std::vector<std::string> Onboard(const std::string& doc, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"lifecycle",  "onboard", "--agent",  doc,
                                  "--store",    store(),   "--now",    kNow,
                                  "--operator", " op-1 ",  "--bundle", "pb_test"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The fixed part fills elements 0 to 7, so the first extra flag is element 8. It is a dry run
  // unless the extras hold --apply, and it names no tenant, so the command has to find the agent's
  // tenant by itself.
  std::vector<std::string> Offboard(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"lifecycle", "offboard", "--agent", "agent:invoice-bot",
                                  "--store",   store(),    "--now",   "2026-02-01T00:00:00Z"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  void Onboarded(std::string_view doc = kDoc) {
    Ran r = RunArgs(Onboard(Doc(doc)));
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Only the path; nothing is created here, so refusal tests can check that the directory never
  // came to be.
  std::string store() const { return dir_.Join("agents"); }
  // The file name joins tenant and agent id with two underscores and writes the colon of the id as
  // one: acme and agent:invoice-bot give acme__agent_invoice-bot.json. That flattening is why two
  // ids can claim the same file.
  std::string OffboardingFile() const {
    return base::fs::Join(store(), "offboardings/acme__agent_invoice-bot.json");
  }
  // Opens the journal read-only and returns the records of tenant acme. A journal that does not
  // open fails the test and gives an empty list, so the pointer is not followed; a failed read of
  // the records gives an empty list without a failure of its own.
  std::vector<journal::AuditRecord> Records(const std::string& dir) {
    auto j = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return {};
    auto recs = (*j)->Records("acme", 0);
    return recs ? *recs : std::vector<journal::AuditRecord>{};
  }
  // A custody store holding sec_1 for acme and the key file it opens with.
  void Custody() {
    // The same bytes go into the key file and into the store, so a command given that file can
    // open the custody directory. The parentheses matter: braces would pick the initializer-list
    // constructor and make a two-character string.
    const std::string key(secret::kMasterKeyLen, 'k');
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("master.key"), key, 0600));
    auto c = secret::NewFileStore(dir_.Join("custody"), key, fsutil::RealFileSystem());
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Put({.secret_ref_id = "sec_1", .tenant_id = "acme", .name = "api"}, "m"));
  }
  // A surface register holding srf-1 for acme, active.
  void Surfaces() {
    // Goes through the real store rather than writing the file by hand, so the command reads the
    // format the package itself writes. The local register object ends with this function, before
    // a command opens the same path.
    auto reg = surface::NewFileStore(dir_.Join("surfaces.jsonl"), fsutil::RealFileSystem());
    ASSERT_TRUE(reg) << reg.error().Message();
    // Earlier than both the onboarding and the offboarding instants, so the surface's history runs
    // forward when it is deprovisioned.
    base::Time t = *base::Parse(base::kRFC3339, "2025-12-01T00:00:00Z");
    ASSERT_TRUE((*reg)->Register({.surface_id = "srf-1",
                                  .tenant_id = "acme",
                                  .kind = surface::kKindMailbox,
                                  .provider = "m365",
                                  .provider_ref = "ref-1",
                                  .data_class = types::DataClassification::kInternal,
                                  .owner = "alice",
                                  .state = surface::State::kActive,
                                  .created_at = t,
                                  .updated_at = t}));
  }
  // The paths are those Custody and Surfaces create, and both must have run first: a named store
  // that does not exist is refused with exit code 2.
  std::vector<std::string> Wired() {
    return {"--secret-store",        dir_.Join("custody"), "--master-key",
            dir_.Join("master.key"), "--surfaces",         dir_.Join("surfaces.jsonl")};
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's registers or
  // journals.
  base::testing::TempDir dir_;
};

// Pins the exact words and streams of the dispatcher. The family's help goes to standard output
// with exit 0, while a missing action, an unknown one and missing flags go to standard error with
// exit 2. A --store of two spaces counts as not given.
TEST_F(LifecycleCmdTest, DispatcherForms) {
  const std::string usage(LifecycleUsageText());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"lifecycle"}, 2, "", "tevuctl lifecycle: expected onboard or offboard\n"},
      {{"lifecycle", "help"}, 0, usage, ""},
      {{"lifecycle", "-h"}, 0, usage, ""},
      {{"lifecycle", "retire"}, 2, "", "tevuctl lifecycle: unknown subcommand \"retire\"\n"},
      {{"lifecycle", "onboard", "--store", "x"},
       2,
       "",
       "tevuctl lifecycle onboard: --agent and --store are required\n"},
      {{"lifecycle", "offboard", "--agent", "a", "--store", "  "},
       2,
       "",
       "tevuctl lifecycle offboard: --agent and --store are required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A verb's help is the family's text and then the verb's own flags.
  for (const auto& [verb, flag] :
       {std::pair{"onboard", "  -dry-run\n"}, std::pair{"offboard", "  -master-key string\n"}}) {
    SCOPED_TRACE(verb);
    // Unlike the family's help, a verb's help is written to standard error, still with exit 0, and
    // the flags are listed with a single dash.
    Ran help = RunArgs({"lifecycle", verb, "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_THAT(help.err, StartsWith(usage + "\nflags of tevuctl lifecycle " + verb + ":\n"));
    EXPECT_THAT(help.err, HasSubstr(flag));
  }
  // An undefined flag prints its error first and then the same text --help gives, so the two
  // differ in the first line and the exit code.
  Ran bad = RunArgs({"lifecycle", "offboard", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -bogus\n" + usage +
                                  "\nflags of tevuctl lifecycle offboard:\n"));
}

TEST_F(LifecycleCmdTest, UsageMatchesGoldenAndItsExampleIsARecord) {
  const std::string usage(LifecycleUsageText());
  EXPECT_EQ(usage, Golden("lifecycle_usage.txt"));
  // The first line holding just "  {" opens the example and the first holding just "  }" closes
  // it; nested braces sit deeper and do not match.
  size_t from = usage.find("\n  {\n");
  size_t to = usage.find("\n  }\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // from is the newline before the opening brace and to the one before the closing brace. With
  // from 10 and to 50 the cut starts at 11 and takes 44 characters, ending with the newline at 54,
  // just after the closing brace.
  const std::string example = usage.substr(from + 1, to + 4 - from);
  // The example is meant to be copied, so it must carry neither a mail address nor a link.
  EXPECT_THAT(example, Not(HasSubstr("@")));
  EXPECT_THAT(example, Not(HasSubstr("http")));
  base::Result<lifecycle::Record> rec = lifecycle::ParseRecordDraft(example);
  ASSERT_TRUE(rec) << rec.error().Message();
  // The example has no onboarded_at, which the command takes from --now or the clock before it
  // validates; the test does that step itself.
  rec->onboarded_at = *base::Parse(base::kRFC3339, kNow);
  EXPECT_TRUE(rec->Validate()) << rec->Validate().error().Message();
}

// The document gives no moment, operator or bundle, so the stored record must show the three flag
// values, with the operator trimmed from " op-1 " to "op-1".
TEST_F(LifecycleCmdTest, OnboardFillsDefaultsAndStoresAHashedRecord) {
  Ran r = RunArgs(Onboard(Doc()));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = Golden("onboarding.txt");
  // The golden text holds placeholders for what changes between runs, the temporary path and the
  // hash. The hash can be filled in only after the record is read back from the register.
  ReplaceAll(want, "STORE", store());
  auto reg = lifecycle::OpenStore(store(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  auto stored = reg->Get("acme", "agent:invoice-bot");  // verifies the hash
  ASSERT_TRUE(stored) << stored.error().Message();
  ReplaceAll(want, "RECORD_HASH", stored->record_hash);
  EXPECT_EQ(r.out, want);
  // Recomputing over the stored record, whose hash field is filled by now, gives the same value,
  // which holds only if the hash does not cover its own field.
  EXPECT_EQ(stored->record_hash, *lifecycle::Hash(*stored));
  EXPECT_EQ(lifecycle::FormatMoment(stored->onboarded_at), kNow);
  EXPECT_EQ(stored->sealed_at, stored->onboarded_at);
  EXPECT_EQ(stored->onboarded_by, "op-1");
  EXPECT_EQ(stored->policy_bundle_id, "pb_test");
  // Without --journal nothing is sealed there, so the record must not name an intent.
  EXPECT_EQ(stored->journal_intent_id, "");
}

// The opposite of the defaults test: what the document states wins over --now, --operator and
// --bundle, which Onboard still passes.
TEST_F(LifecycleCmdTest, OnboardKeepsWhatTheDocumentGives) {
  std::string doc = Edit(std::string(kDoc), "\"holdings\"",
                         "\"onboarded_at\": \"2025-06-01T12:00:00+02:00\", \"onboarded_by\": "
                         "\"op-doc\", \"policy_bundle_id\": \"pb_doc\", \"holdings\"");
  Ran r = RunArgs(Onboard(Doc(doc), {"--json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  auto stored =
      lifecycle::OpenStore(store(), fsutil::RealFileSystem())->Get("acme", "agent:invoice-bot");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->onboarded_by, "op-doc");
  EXPECT_EQ(stored->policy_bundle_id, "pb_doc");
  // The offset is applied and the moment shown in UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(lifecycle::FormatMoment(stored->onboarded_at), "2025-06-01T10:00:00Z");
  EXPECT_THAT(r.out, HasSubstr("\"record_hash\": \"" + stored->record_hash + "\""));
}

// Each case breaks one rule of the document or the flags. They exit 2 like a usage error, and the
// checks below show that the refusal comes before either the register or the journal is created.
TEST_F(LifecycleCmdTest, OnboardRefusalsWriteNothing) {
  // The edits work on kDoc. Taking the human_action out leaves the mailbox, third in the list,
  // with neither way to release it, and the message counts from zero, hence holding[2].
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> more;
    std::string err;  // a prefix after "tevuctl lifecycle onboard: "
  } cases[] = {
      {"unknown key",
       Edit(std::string(kDoc), "\"work\"", "\"salary\": 1, \"work\""),
       {},
       "lifecycle: the agent document is not an onboarding record: "},
      {"no operator anywhere",
       std::string(kDoc),
       {"--operator", "  "},
       "lifecycle: agent \"agent:invoice-bot\" is onboarded without "},
      {"holding with neither revoker nor person action",
       Edit(std::string(kDoc), ", \"human_action\": \"disable the mailbox\"", ""),
       {},
       "lifecycle: agent \"agent:invoice-bot\" holding[2]: "},
      {"unregistered model source",
       Edit(std::string(kDoc), "\"registered\"", "\"verified\""),
       {},
       "lifecycle: the model identity names source \"verified\""},
      {"bad now", std::string(kDoc), {"--now", "soon"}, "--now: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal is named although no case reaches it; otherwise its absence afterwards would prove
    // nothing.
    std::vector<std::string> args = Onboard(Doc(c.doc), {"--journal", dir_.Join("journal")});
    // Appended after the fixture's flags, so a blank --operator or a --now of "soon" replaces the
    // value given earlier.
    args.insert(args.end(), c.more.begin(), c.more.end());
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("tevuctl lifecycle onboard: " + c.err));
    EXPECT_FALSE(Exists(store()));
    EXPECT_FALSE(Exists(dir_.Join("journal")));
  }
  // A document that cannot be opened is reported with the step that failed, not as a fault in its
  // contents.
  Ran missing = RunArgs(Onboard(dir_.Join("nope.json")));
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, StartsWith("tevuctl lifecycle onboard: read agent document: open "));
}

// A dry run completes the record exactly as a real one would, moments included, and stops before
// storing. The hash belongs to the stored record, so neither the JSON nor the text form may show
// one.
TEST_F(LifecycleCmdTest, DryRunPrintsTheCompletedRecordAndCreatesNothing) {
  Ran r = RunArgs(Onboard(Doc(), {"--dry-run", "--json", "--journal", dir_.Join("journal")}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"onboarded_at\": \"2026-01-01T00:00:00Z\""));
  EXPECT_THAT(r.out, HasSubstr("\"sealed_at\": \"2026-01-01T00:00:00Z\""));
  EXPECT_THAT(r.out, Not(HasSubstr("record_hash")));
  EXPECT_FALSE(Exists(store()));
  EXPECT_FALSE(Exists(dir_.Join("journal")));
  Ran text = RunArgs(Onboard(Doc(), {"--dry-run"}));
  EXPECT_THAT(text.out, EndsWith("dry run: --dry-run was given, so nothing was written\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("record hash:")));
}

TEST_F(LifecycleCmdTest, WithAJournalTheIntentIsSealedBeforeTheRegisterIsWritten) {
  Ran r = RunArgs(Onboard(Doc(), {"--journal", dir_.Join("journal")}));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<journal::AuditRecord> recs = Records(dir_.Join("journal"));
  // One onboarding makes exactly one journal record, and the checks below tie it to the register
  // in both directions: the output names its id and hash, and the stored record names the same
  // intent.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0].intent.intent_id.str(), StartsWith("onb_"));
  EXPECT_EQ(recs[0].intent.capability, "lifecycle.onboard");
  EXPECT_EQ(recs[0].policy_bundle_id, "pb_test");
  EXPECT_THAT(r.out, EndsWith("sealed as governance record " + recs[0].intent.intent_id +
                              " (record hash " + recs[0].record_hash + ")\n"));
  auto stored =
      lifecycle::OpenStore(store(), fsutil::RealFileSystem())->Get("acme", "agent:invoice-bot");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->journal_intent_id, recs[0].intent.intent_id);

  // A register that cannot be made is refused before anything is sealed,
  // or even opened.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("blocked"), "", 0600));
  std::vector<std::string> args = Onboard(Doc(), {"--journal", dir_.Join("journal2")});
  // Puts the register below a regular file, where no directory can be made. The command must find
  // that out before it opens the journal, or a seal could exist for a record that can never be
  // stored.
  args[5] = base::fs::Join(dir_.Join("blocked"), "agents");
  Ran blocked = RunArgs(args);
  EXPECT_EQ(blocked.code, 2);
  EXPECT_THAT(blocked.err, StartsWith("tevuctl lifecycle onboard: lifecycle: create register "
                                      "directory: "));
  EXPECT_FALSE(Exists(dir_.Join("journal2")));

  // A journal held by another writer.
  auto held = journal::NewFileStore(dir_.Join("journal"), fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  Ran busy = RunArgs(Onboard(Doc(), {"--journal", dir_.Join("journal")}));
  EXPECT_EQ(busy.code, 2);
  EXPECT_THAT(busy.err, StartsWith("tevuctl lifecycle onboard: open journal: journal: "));
}

TEST_F(LifecycleCmdTest, AgentsWhoseIdsShareAFileAreRefused) {
  Onboarded();
  // The second document has the same id, so writing over its own file is a replacement, not a
  // clash.
  Ran again = RunArgs(Onboard(Doc()));
  EXPECT_EQ(again.code, 0) << again.err;  // the same agent replaces its file
  Ran clash =
      RunArgs(Onboard(Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent/invoice-bot"))));
  // agent:invoice-bot and agent/invoice-bot both flatten to acme__agent_invoice-bot.json. Storing
  // the second would destroy the first agent's record, so it is refused with exit code 1.
  EXPECT_EQ(clash.code, 1);
  EXPECT_THAT(clash.err, HasSubstr("two agents whose ids differ only in punctuation"));
}

TEST_F(LifecycleCmdTest, OffboardDryRunPlanGolden) {
  Onboarded();
  Custody();
  // Custody is wired and the surface register is not, so the plan shows a holding that can be
  // revoked, one whose revoker is not wired and one left to a person. The golden text is compared
  // without substitutions, so the plan may print nothing that varies between runs, such as a
  // temporary path.
  Ran r = RunArgs(
      Offboard({"--secret-store", dir_.Join("custody"), "--master-key", dir_.Join("master.key")}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Golden("offboard_plan.txt"));
  EXPECT_FALSE(Exists(OffboardingFile()));
}

TEST_F(LifecycleCmdTest, OffboardEdgeCases) {
  Onboarded();
  // A regular file where a directory is expected: the source exists but cannot be read as an
  // approval register.
  const std::string approvals_file = dir_.Join("approvals-file");
  ASSERT_TRUE(base::fs::WriteFile(approvals_file, "", 0600));
  // This directory does exist, so its case gets past the check for a missing directory and reaches
  // the refusal over the policy bundle.
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("empty-access"), 0700));
  // A dry run exits 0 when nothing blocks and 1 when something does or cannot be read; mistakes in
  // flags exit 2. With --force the dry run exits 0 in spite of the unreadable source, and a
  // missing reason shows as an empty text after "yes:". The key and custody flags are checked as a
  // pair, so the lone "k" is refused without being looked for as a file.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out;  // substrings of standard output
    std::string err;               // substring of standard error ("" for none)
  } cases[] = {
      {"dry run with no stores",
       Offboard(),
       0,
       {"  no external store was read; the plan rests on the onboarding record alone\n",
        "dry run: --apply was not given, so nothing was revoked\n"},
       ""},
      {"credential is manual without the secret store",
       Offboard(),
       0,
       {"  MANUAL  credential       sec_1                        the revoker \"secret-store\" is "
        "not wired in this run; wire it, or release sec_1 by hand and record it\n"},
       ""},
      {"unopenable approvals are a blocker",
       Offboard({"--approvals", approvals_file}),
       1,
       {"  COULD NOT READ: approval store " + approvals_file, "REFUSED:"},
       "tevuctl lifecycle offboard: refused: could not confirm there is no blocker: approval "
       "store " +
           approvals_file},
      {"missing approvals directory is a blocker",
       Offboard({"--approvals", dir_.Join("new-approvals")}),
       1,
       {"  COULD NOT READ: approval store " + dir_.Join("new-approvals") +
        ": approval: open approval directory: "},
       "tevuctl lifecycle offboard: refused: could not confirm there is no blocker: approval "
       "store " +
           dir_.Join("new-approvals")},
      {"missing access directory is a blocker",
       Offboard({"--access", dir_.Join("new-access")}),
       1,
       {"  COULD NOT READ: access store " + dir_.Join("new-access") +
        ": access: open access directory: "},
       "tevuctl lifecycle offboard: refused: could not confirm there is no blocker: access store " +
           dir_.Join("new-access")},
      {"missing access directory refuses an apply",
       Offboard({"--apply", "--operator", "op-2", "--access", dir_.Join("new-access")}),
       1,
       {},
       "tevuctl lifecycle offboard: refused: could not confirm there is no blocker: access store " +
           dir_.Join("new-access")},
      {"access store opened without a bundle is a blocker",
       Offboard({"--access", dir_.Join("empty-access"), "--bundle", ""}),
       1,
       {"  COULD NOT READ: access store " + dir_.Join("empty-access") +
        ": access: a policy bundle"},
       "refused: could not confirm there is no blocker: access store"},
      {"force without a reason",
       Offboard({"--force", "--approvals", approvals_file}),
       0,
       {"FORCED:                  yes: \n"},
       ""},
      {"unknown agent",
       Offboard({"--agent", "agent:ghost"}),
       2,
       {},
       "lifecycle: the register holds no agent \"agent:ghost\"; pass --tenant"},
      {"bad now", Offboard({"--now", "later"}), 2, {}, "tevuctl lifecycle offboard: --now: "},
      {"master key alone",
       Offboard({"--master-key", "k"}),
       2,
       {},
       "lifecycle: --master-key was given without --secret-store"},
      {"secret store alone",
       Offboard({"--secret-store", dir_.Join("custody")}),
       2,
       {},
       "lifecycle: --secret-store requires --master-key"},
      {"apply without an operator",
       Offboard({"--apply", "--operator", " "}),
       2,
       {},
       "--operator is required with --apply; an offboarding nobody signed is not evidence"},
      {"refused apply",
       Offboard({"--apply", "--operator", "op-2", "--approvals", approvals_file}),
       1,
       {},
       "tevuctl lifecycle offboard: refused: could not confirm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& s : c.out) EXPECT_THAT(r.out, HasSubstr(s));
    // An empty err demands an empty standard error rather than skipping the check, because
    // HasSubstr with an empty text would match anything.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    // Holds for the --apply cases too: they are refused before an offboarding is stored.
    EXPECT_FALSE(Exists(OffboardingFile()));
    // A source named but missing is never made, by a dry run or an apply.
    EXPECT_FALSE(Exists(dir_.Join("new-approvals")));
    EXPECT_FALSE(Exists(dir_.Join("new-access")));
  }
}

TEST_F(LifecycleCmdTest, OffboardFindsTheAgentAcrossTenantsOnlyWhenUnique) {
  Onboarded();
  // The tenant is part of the file name, so the same agent id under globex gets a file of its own
  // and does not clash with acme's.
  Onboarded(Edit(std::string(kDoc), "\"acme\"", "\"globex\""));
  // Picking one of two tenants would risk offboarding the wrong agent, so the command asks for
  // --tenant and exits 2.
  Ran two = RunArgs(Offboard());
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err,
            "tevuctl lifecycle offboard: lifecycle: agent \"agent:invoice-bot\" exists in 2 "
            "tenants; pass --tenant to say which one\n");
  // The tenant is given with spaces around it and must be trimmed before the lookup.
  Ran named = RunArgs(Offboard({"--tenant", " globex "}));
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr("tenant:                  globex\n"));
  // A register that does not exist must be an error. Creating it would turn a mistyped path into
  // "no such agent" and leave an empty directory behind.
  Ran gone = RunArgs(Offboard({"--store", dir_.Join("no-register")}));
  EXPECT_EQ(gone.code, 2);
  EXPECT_THAT(gone.err, StartsWith("tevuctl lifecycle offboard: stat "));
  EXPECT_FALSE(Exists(dir_.Join("no-register")));
}

TEST_F(LifecycleCmdTest, EntitlementHoldingsBlockUntilTheyExpire) {
  // Measured at the fixture's offboarding instant, 2026-02-01: an expiry on 1 March is still ahead
  // and blocks, one on 15 January has passed and does not. An entitlement without an expiry never
  // runs out by itself, so it blocks as well.
  struct Case {
    std::string expiry;  // "" for none
    int code;
  } cases[] = {{"", 1},
               {", \"expires_at\": \"2026-03-01T00:00:00Z\"", 1},
               {", \"expires_at\": \"2026-01-15T00:00:00Z\"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    // Puts the entitlement in front of the mailbox and onboards again, which replaces the agent's
    // record from the previous round. No --access is given below, so the blocker comes from the
    // onboarding record alone.
    Onboarded(Edit(std::string(kDoc), "{\"kind\": \"mailbox\"",
                   "{\"kind\": \"entitlement\", \"locator\": \"acc_1\", \"human_action\": "
                   "\"revoke it\"" +
                       c.expiry + "}, {\"kind\": \"mailbox\""));
    Ran r = RunArgs(Offboard());
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 1) {
      EXPECT_THAT(r.err, HasSubstr("refused: the onboarding record holds unexpired entitlement "
                                   "acc_1"));
    }
  }
}

// Every live grant blocks, whatever its shape; only a revoked or expired one
// does not. A work-bound grant blocks because offboarding reads no work
// register that could show its work ended, and a scheduled grant blocks
// outside its hours because its next window opens it again.
TEST_F(LifecycleCmdTest, EveryGrantNotShownUnusableBlocks) {
  Onboarded();
  const std::string identity = dir_.Join("identity.json");
  // The agent is sponsored by alice, and alice gets the approver role through the group ops. That
  // lets the test raise a request as the agent and have a different, human actor approve it.
  ASSERT_TRUE(base::fs::WriteFile(identity, R"({"version": 1, "tenant_id": "acme",
    "role_mapping": {"ops": ["approver"]},
    "actors": [{"actor_id": "agent:invoice-bot", "kind": "agent", "sponsor": "alice",
                "active": true},
               {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true}]})",
                                  0600));
  // The grant commands here take no --now and run on the real clock, so the plan's moments must be
  // derived from it too. Whole seconds keep those moments free of a fraction when they are printed
  // for --now.
  const base::Time now = base::SystemClockInstance().Now().UTC().Truncate(base::Duration::kSecond);
  {
    // The inner scope closes the work store before the grant commands open the same directory.
    auto wk = work::NewFileStore(dir_.Join("work"), fsutil::RealFileSystem());
    ASSERT_TRUE(wk) << wk.error().Message();
    types::Work w;
    w.work_id = "w1";
    w.tenant_id = "acme";
    w.state = types::WorkState::kOpen;
    w.sponsor = "alice";
    // Two days, longer than the longest grant below, which runs 24 hours, so the deadline of the
    // work does not cut a grant short.
    w.deadline = now.Add(base::Duration::kHour * 48);
    ASSERT_TRUE((*wk)->Create(w));
    ASSERT_TRUE((*wk)->Close());
  }
  // A window that does not hold the moment the plan is made.
  const int hour = now.Hour();
  // The window is put in the other half of the day. At 11:59 the plan is made at 12:04 and the
  // window opens at 20:00; at 23:59 it is made at 00:04 and the window opens at 02:00. So the plan
  // never falls inside it, whenever the test runs.
  const std::string start = hour < 12 ? "20:00" : "02:00";
  const std::string end = hour < 12 ? "21:00" : "03:00";
  // Three live grants of different shapes must block and two ended ones must not. Revoked is
  // checked at five minutes, within the hour the grant would have run, so revocation alone
  // explains its result; expired is checked at two hours.
  struct Case {
    std::string name;
    std::vector<std::string> shape;
    bool revoke;
    std::string at;  // when the plan is made
    bool blocks;
  } cases[] = {
      {"just in time", {"--ttl", "1h"}, false, "+5m", true},
      {"work bound",
       {"--duration", "work_bound", "--ttl", "1h", "--work-store", dir_.Join("work")},
       false,
       "+5m",
       true},
      {"scheduled, outside its hours",
       {"--duration", "scheduled_window", "--ttl", "24h", "--window-start", start, "--window-end",
        end, "--window-timezone", "UTC"},
       false,
       "+5m",
       true},
      {"revoked", {"--ttl", "1h"}, true, "+5m", false},
      {"expired", {"--ttl", "1h"}, false, "+2h", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the pointer difference is its index: access-0 to
    // access-4. Each case has registers of its own, since a grant left live by an earlier one
    // would block the later ones.
    const std::string access = dir_.Join("access-" + std::to_string(&c - cases));
    const std::vector<std::string> stores = {
        "--access", access, "--approvals", access + "-approvals", "--journal", access + "-journal"};
    std::vector<std::string> req = {
        "grant",        "request", "--tenant",   "acme",   "--actor",         "agent:invoice-bot",
        "--capability", "pay",     "--actions",  "read",   "--justification", "close the quarter",
        "--work",       "w1",      "--identity", identity, "--json"};
    req.insert(req.end(), stores.begin(), stores.end());
    req.insert(req.end(), c.shape.begin(), c.shape.end());
    Ran raised = RunArgs(req);
    ASSERT_EQ(raised.code, 0) << raised.err;
    // The searched text is 15 characters long, so the id starts at at + 15 and ends before the
    // next quote. With at 100 and the closing quote at 127 the id is the 12 characters from 115.
    const size_t at = raised.out.find("\"request_id\": \"");
    ASSERT_NE(at, std::string::npos) << raised.out;
    const std::string id = raised.out.substr(at + 15, raised.out.find('"', at + 15) - at - 15);
    std::vector<std::string> approve = {"grant",      "approve", "--tenant",     "acme",
                                        "--request",  id,        "--operator",   "alice",
                                        "--identity", identity,  "--work-store", dir_.Join("work")};
    approve.insert(approve.end(), stores.begin(), stores.end());
    // The request must be approved before it becomes a grant; a request left pending would block
    // for a different reason than the one tested.
    Ran approved = RunArgs(approve);
    ASSERT_EQ(approved.code, 0) << approved.err;
    if (c.revoke) {
      Ran revoked = RunArgs({"grant", "revoke", "--access", access, "--journal",
                             access + "-journal", "--tenant", "acme", "--request", id, "--operator",
                             "alice", "--reason", "done", "--identity", identity});
      ASSERT_EQ(revoked.code, 0) << revoked.err;
    }
    // Anything other than "+5m" means two hours. A one-hour grant is live at the first moment and
    // over at the second.
    const base::Time plan_at =
        now.Add(c.at == "+5m" ? base::Duration::kMinute * 5 : base::Duration::kHour * 2);
    // This --now follows the fixture's own and replaces it, because the grants were made around
    // the real present.
    Ran r = RunArgs(Offboard({"--access", access, "--now", plan_at.Format(base::kRFC3339)}));
    // Checked for the cases that do not block as well: their empty blocker list must come from a
    // register that was read, not from one that was skipped.
    EXPECT_THAT(r.out, HasSubstr("  read: access store " + access + "\n"));
    if (c.blocks) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_THAT(r.out, HasSubstr("  - entitlement " + id + " (pay) is unexpired until "));
      EXPECT_THAT(r.err, HasSubstr("refused: entitlement " + id + " (pay) is unexpired until "));
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("blockers")));
    }
  }
}

TEST_F(LifecycleCmdTest, ADryRunOverEverySourceWritesNothing) {
  Onboarded();
  Custody();
  // A register file nothing has written to yet has no lock file beside it.
  const std::string surfaces = dir_.Join("surfaces.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(surfaces, "", 0600));
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("approvals"), 0700));
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("access"), 0700));
  // Maps each path below the test directory to its contents, with a marker for directories. The
  // map is sorted, so the order in which the directory is walked does not matter. Times and
  // permissions are not compared.
  auto tree = [this] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      out[e.path().string()] = e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
    }
    return out;
  };
  const std::map<std::string, std::string> before = tree();
  // Names every source the command can read. srf-1 appears as revocable although the register file
  // is empty, because a plan wires that revoker by name and does not open its file.
  Ran r = RunArgs(Offboard({"--secret-store", dir_.Join("custody"), "--master-key",
                            dir_.Join("master.key"), "--surfaces", surfaces, "--approvals",
                            dir_.Join("approvals"), "--access", dir_.Join("access")}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  REVOKE  surface          srf-1                        via "
                               "surface-registry\n"));
  EXPECT_THAT(r.out, HasSubstr("  read: access store " + dir_.Join("access") + "\n"));
  // A lock file, a new directory or a changed byte would each show as a difference here.
  EXPECT_EQ(tree(), before);
}

TEST_F(LifecycleCmdTest, MissingCustodyOrSurfaceStoreIsRefusedAndNotCreated) {
  Onboarded();
  // Needed for the key file it writes: with the key present, the refusal can only be about the
  // custody directory.
  Custody();
  const std::string no_custody = dir_.Join("no-custody");
  // The parent directory is absent too, so the test also sees whether the command would make
  // directories on the way to the file.
  const std::string no_surfaces = base::fs::Join(dir_.Join("no-dir"), "surfaces.jsonl");
  // The dry run and the apply must refuse alike. The operator is given in both, since an apply
  // without one would stop earlier with another message.
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    std::vector<std::string> extra = {"--operator", "op-2"};
    if (apply) extra.push_back("--apply");
    std::vector<std::string> a = Offboard(extra);
    a.insert(a.end(), {"--secret-store", no_custody, "--master-key", dir_.Join("master.key")});
    Ran r = RunArgs(a);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, StartsWith("tevuctl lifecycle offboard: lifecycle: --secret-store " +
                                  no_custody + ": stat "));
    std::vector<std::string> b = Offboard(extra);
    b.insert(b.end(), {"--surfaces", no_surfaces});
    Ran s = RunArgs(b);
    EXPECT_EQ(s.code, 2);
    EXPECT_THAT(s.err, HasSubstr("lifecycle: --surfaces " + no_surfaces + ": stat "));
  }
  // A store created empty on the spot would let a revoker confirm as released what it never held,
  // so both paths must still be absent.
  EXPECT_FALSE(Exists(no_custody));
  EXPECT_FALSE(Exists(dir_.Join("no-dir")));
  EXPECT_FALSE(Exists(OffboardingFile()));
}

TEST_F(LifecycleCmdTest, ApplyRevokesConfirmsSealsAndStores) {
  Onboarded();
  Custody();
  Surfaces();
  // The order of the extras matters further down, where the journal flag and its value are removed
  // by position.
  std::vector<std::string> args =
      Offboard({"--apply", "--operator", "op-2", "--journal", dir_.Join("journal")});
  std::vector<std::string> wired = Wired();
  args.insert(args.end(), wired.begin(), wired.end());
  Ran r = RunArgs(args);
  // A holding left to a person is expected to be open at this point, so it is counted as
  // unconfirmed without changing the exit code. Exit code 1 is for a revoker that failed or did
  // not confirm.
  ASSERT_EQ(r.code, 0) << r.err;  // the manual mailbox does not fail the run
  EXPECT_EQ(r.err, "");

  base::Result<std::string> raw = base::fs::ReadFile(OffboardingFile());
  ASSERT_TRUE(raw) << raw.error().Message();
  auto off = base::json::Decode<lifecycle::Offboarding>(*raw);
  ASSERT_TRUE(off) << off.error().Message();
  // The counts are stored beside the lists they count, so a reader can check one against the
  // other. Here the credential and the surface are confirmed, and the mailbox is the one
  // unconfirmed.
  EXPECT_EQ(off->confirmed_count, static_cast<int64_t>(off->confirmed.size()));
  EXPECT_EQ(off->unconfirmed_count, static_cast<int64_t>(off->unconfirmed.size()));
  EXPECT_EQ(off->confirmed_count, 2);
  EXPECT_EQ(off->unconfirmed_count, 1);
  EXPECT_EQ(off->record_hash, *lifecycle::Hash(*off));

  // The id, the hashes and the path differ from run to run and are filled in from the stored
  // record. The path goes last, so no later replacement can touch the text it brings in.
  std::string want = Golden("offboarding.txt");
  ReplaceAll(want, "OFF_ID", off->offboarding_id);
  ReplaceAll(want, "PLAN_HASH", off->plan_hash);
  ReplaceAll(want, "RECORD_HASH", off->record_hash);
  ReplaceAll(want, "PATH", OffboardingFile());
  EXPECT_EQ(r.out, want);

  // The credential is gone from custody and the surface is deprovisioned.
  Ran listed = RunArgs({"secret", "list", "--store", dir_.Join("custody"), "--master-key",
                        dir_.Join("master.key"), "--tenant", "acme"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, Not(HasSubstr("sec_1")));
  auto reg = surface::NewFileStore(dir_.Join("surfaces.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  auto srf = (*reg)->Get("acme", "srf-1");
  ASSERT_TRUE(srf);
  // Releasing a surface changes its state and keeps its entry, whereas the secret no longer
  // appears in the custody listing.
  EXPECT_EQ(srf->state, surface::State::kDeprovisioned);

  std::vector<journal::AuditRecord> recs = Records(dir_.Join("journal"));
  ASSERT_EQ(recs.size(), 1u);
  // The offboarding's own id serves as the journal intent id, so either side leads to the other.
  EXPECT_EQ(recs[0].intent.intent_id, off->offboarding_id);
  EXPECT_EQ(recs[0].intent.capability, "lifecycle.offboard");
  EXPECT_EQ(off->journal_intent_id, off->offboarding_id);

  // Run again, with the journal or without: the offboarding stands, and it
  // is the answer; nothing is revoked or sealed a second time.
  const std::string stored = ReadAll(OffboardingFile());
  for (bool with_journal : {true, false}) {
    SCOPED_TRACE(with_journal ? "with the journal" : "without a journal");
    std::vector<std::string> rerun = args;
    // Elements 0 to 7 come from Offboard, then --apply, --operator and op-2 fill 8 to 10, so 11
    // and 12 are --journal and its directory. The end of the range, 13, is not erased.
    if (!with_journal) rerun.erase(rerun.begin() + 11, rerun.begin() + 13);
    Ran again = RunArgs(rerun);
    ASSERT_EQ(again.code, 0) << again.err;
    // The rerun prints the same report as the first run and explains itself on standard error, so
    // a script that reads standard output sees one answer however often it asks.
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(again.err,
              "tevuctl lifecycle offboard: agent agent:invoice-bot of tenant acme was "
              "offboarded already (" +
                  off->offboarding_id +
                  ", sealed at 2026-02-01T00:00:00Z); that offboarding is shown, and "
                  "nothing was revoked or sealed again\n");
    // Byte for byte the same file and still one journal record: the rerun may not even rewrite
    // what it answers with.
    EXPECT_EQ(ReadAll(OffboardingFile()), stored);
    EXPECT_EQ(Records(dir_.Join("journal")).size(), 1u);
  }
}

TEST_F(LifecycleCmdTest, ASealBoundToFailRevokesNothing) {
  Onboarded();
  Custody();
  Surfaces();
  // A blank --bundle with a journal is bound to fail at the seal, the last stage. The command must
  // notice before the first revocation, or credentials would be gone with no sealed record to
  // account for it.
  std::vector<std::string> args = Offboard(
      {"--apply", "--operator", "op-2", "--journal", dir_.Join("journal"), "--bundle", "  "});
  std::vector<std::string> wired = Wired();
  args.insert(args.end(), wired.begin(), wired.end());
  Ran r = RunArgs(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl lifecycle offboard: lifecycle: sealing an offboarding requires the policy "
            "bundle in force; a record that guessed would not say what governed the "
            "offboarding\n");
  EXPECT_FALSE(Exists(OffboardingFile()));
  // The journal directory is not even created, so the check comes before the journal is opened.
  EXPECT_FALSE(Exists(dir_.Join("journal")));
  Ran listed = RunArgs({"secret", "list", "--store", dir_.Join("custody"), "--master-key",
                        dir_.Join("master.key"), "--tenant", "acme"});
  EXPECT_THAT(listed.out, HasSubstr("sec_1"));
  auto srf = (*surface::NewFileStore(dir_.Join("surfaces.jsonl"), fsutil::RealFileSystem()))
                 ->Get("acme", "srf-1");
  ASSERT_TRUE(srf);
  EXPECT_EQ(srf->state, surface::State::kActive);
}

// An offboarding staged for a seal in another journal waits for that
// journal: an offboarding without it, or with another, is refused before
// anything is revoked, and the staged one is left as it was.
TEST_F(LifecycleCmdTest, AnOffboardingWaitingForItsJournalRefusesOthersBeforeRevoking) {
  Onboarded();
  Custody();
  Surfaces();
  // Just the ids a staged offboarding needs to be recognised; the intent id is the seal it waits
  // for.
  lifecycle::Offboarding waiting;
  waiting.offboarding_id = "off_waiting";
  waiting.agent_id = "agent:invoice-bot";
  waiting.tenant_id = "acme";
  waiting.journal_intent_id = "off_waiting";
  lifecycle::Store reg(store(), fsutil::RealFileSystem());
  // The mark names the journal by its path alone, a directory the test never makes, so neither run
  // below can show that it holds the journal in question.
  ASSERT_TRUE(reg.StageOffboarding(waiting, lifecycle::JournalMark{.dir = "/elsewhere/journal"}));
  const std::string staged = ReadAll(OffboardingFile() + ".pending");
  // One run without a journal and one with a different journal: neither can tell whether the seal
  // was made, so neither may replace the staged file or start another offboarding.
  for (const std::vector<std::string>& journal :
       {std::vector<std::string>{}, std::vector<std::string>{"--journal", dir_.Join("journal")}}) {
    SCOPED_TRACE(journal.empty() ? "no journal" : "another journal");
    std::vector<std::string> args = Offboard({"--apply", "--operator", "op-2"});
    args.insert(args.end(), journal.begin(), journal.end());
    std::vector<std::string> wired = Wired();
    args.insert(args.end(), wired.begin(), wired.end());
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("staged for the seal off_waiting in the journal "
                                 "/elsewhere/journal"));
    // The staged file is the only trace of the other act, so its bytes must come through the
    // refusal unchanged.
    EXPECT_EQ(ReadAll(OffboardingFile() + ".pending"), staged);
    EXPECT_FALSE(Exists(OffboardingFile()));
    Ran listed = RunArgs({"secret", "list", "--store", dir_.Join("custody"), "--master-key",
                          dir_.Join("master.key"), "--tenant", "acme"});
    EXPECT_THAT(listed.out, HasSubstr("sec_1"));
  }
  // Whether the refused run opened its journal is left open; if the directory exists, it must hold
  // no record.
  if (Exists(dir_.Join("journal"))) {
    EXPECT_TRUE(Records(dir_.Join("journal")).empty());
  }
}

TEST_F(LifecycleCmdTest, AFailedRevocationExitsOneNamingIt) {
  Onboarded();
  Surfaces();
  fsutil::testing::FaultFileSystem fs;
  // The fault is set after Surfaces has filled the register on the real file system, so the
  // register opens with srf-1 in it and fails when the revocation is written.
  fs.Fail(fsutil::testing::Op::kWrite, dir_.Join("surfaces.jsonl"), EIO);
  Ran r = RunArgs(
      Offboard({"--apply", "--operator", "op-2", "--surfaces", dir_.Join("surfaces.jsonl")}), "",
      fs);
  EXPECT_EQ(r.code, 1);
  // Just the surface revoker is wired. The credential has no revoker in this run, the surface
  // fails and the mailbox is a person's task, which makes three unconfirmed.
  EXPECT_THAT(r.out, HasSubstr("counts:                0 confirmed revoked, 3 UNCONFIRMED\n"));
  EXPECT_THAT(r.out, HasSubstr("journal record:        none: this offboarding is sealed by "
                               "content hash only\n"));
  // The credential comes first among the holdings, yet the errors start with the surface: a
  // holding whose revoker was not wired is not reported as a failed revocation.
  EXPECT_THAT(r.err, StartsWith("tevuctl lifecycle offboard: surface srf-1 was not confirmed: "
                                "the revocation FAILED and must not be read as done: "));
  EXPECT_TRUE(Exists(OffboardingFile()));  // the record says what failed
}

TEST_F(LifecycleCmdTest, ALocatorCustodyNeverHeldIsNotConfirmed) {
  // The last character changes from the digit one to the letter l, a typing slip that is easy to
  // miss. Custody holds sec_1, so the document names a reference it never had.
  Onboarded(Edit(std::string(kDoc), R"("locator": "sec_1")", R"("locator": "sec_l")"));
  Custody();
  Surfaces();
  std::vector<std::string> args = Offboard({"--apply", "--operator", "op-2"});
  std::vector<std::string> wired = Wired();
  args.insert(args.end(), wired.begin(), wired.end());
  Ran r = RunArgs(args);
  // Absence alone is not proof of release. Treating an unknown reference as already revoked would
  // confirm the holding while the real credential stayed in use.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tevuctl lifecycle offboard: credential sec_l was not confirmed: the revoker did not "
            "confirm the revocation: the custody store never held the secret reference "
            "\"sec_l\", so nothing was revoked; the credential this holding was meant to name "
            "may still be in custody under another reference\n");
  // The surface is confirmed; the credential and the mailbox are not. One failed holding does not
  // keep the others from being worked through.
  EXPECT_THAT(r.out, HasSubstr("counts:                1 confirmed revoked, 2 UNCONFIRMED\n"));
  // The record says why, and the real secret stays in custody.
  base::Result<std::string> raw = base::fs::ReadFile(OffboardingFile());
  ASSERT_TRUE(raw) << raw.error().Message();
  auto off = base::json::Decode<lifecycle::Offboarding>(*raw);
  ASSERT_TRUE(off) << off.error().Message();
  ASSERT_FALSE(off->unconfirmed.empty());
  // The list keeps the order of the holdings, so the credential comes before the mailbox.
  EXPECT_EQ(off->unconfirmed[0].locator, "sec_l");
  EXPECT_THAT(off->unconfirmed[0].detail, HasSubstr("never held the secret reference"));
  Ran listed = RunArgs({"secret", "list", "--store", dir_.Join("custody"), "--master-key",
                        dir_.Join("master.key"), "--tenant", "acme"});
  EXPECT_THAT(listed.out, HasSubstr("sec_1"));
}

TEST_F(LifecycleCmdTest, ForcedApplyRecordsTheOverriddenBlockers) {
  Onboarded();
  const std::string approvals_file = dir_.Join("approvals-file");
  ASSERT_TRUE(base::fs::WriteFile(approvals_file, "", 0600));
  // The unreadable approvals file would refuse this run without --force. No revoker is wired, so
  // none can fail, and the run exits 0.
  Ran r = RunArgs(Offboard({"--apply", "--force", "--reason", "contract ended", "--operator",
                            "op-2", "--approvals", approvals_file}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("FORCED:                yes: contract ended\n"));
  // Forcing does not hide the blocker: it is listed in the report together with the reason given.
  EXPECT_THAT(r.out, HasSubstr("\nblockers overridden by force (1)\n  - could not confirm there is "
                               "no blocker: approval store " +
                               approvals_file));
  EXPECT_TRUE(Exists(OffboardingFile()));
}

// An onboarding and an applied offboarding on a file system held in memory
// read the agent document from it and write the register and the journal
// there alone, stamped by the command's clock.
TEST(LifecycleMemoryTest, OnboardAndOffboardWriteOnlyTheCommandsFileSystem) {
#ifdef _WIN32
  // The skip is needed because these paths would gain a drive letter there and no longer match the
  // ones created in memory.
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/mem-life", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/mem-life/agent.json", kDoc, 0600, mem));
  // Neither command below gets --now, so each moment in the records must be this clock's.
  // Advancing it by an hour in between separates 10:00 for the onboarding from 11:00 for the
  // offboarding.
  base::FakeClock clock(*base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"));
  Ran onboarded = RunArgs(
      {"lifecycle", "onboard", "--agent", "/mem-life/agent.json", "--store", "/mem-life/agents",
       "--journal", "/mem-life/journal", "--operator", "op-1", "--bundle", "pb_test"},
      "", mem, clock);
  ASSERT_EQ(onboarded.code, 0) << onboarded.err;
  clock.Advance(base::Duration::kHour);
  Ran offboarded = RunArgs({"lifecycle", "offboard", "--agent", "agent:invoice-bot", "--store",
                            "/mem-life/agents", "--apply", "--operator", "op-2", "--journal",
                            "/mem-life/journal", "--bundle", "pb_test", "--json"},
                           "", mem, clock);
  ASSERT_EQ(offboarded.code, 0) << offboarded.err;

  // Asks the real file system: had a command bypassed the one it was handed, the directory would
  // be there.
  EXPECT_FALSE(base::fs::Lstat("/mem-life"));
  auto reg = lifecycle::OpenStore("/mem-life/agents", mem);
  ASSERT_TRUE(reg) << reg.error().Message();
  auto stored = reg->Get("acme", "agent:invoice-bot");  // verifies the hash
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(lifecycle::FormatMoment(stored->onboarded_at), "2026-03-01T10:00:00Z");
  std::optional<std::string> raw =
      mem.Contents("/mem-life/agents/offboardings/acme__agent_invoice-bot.json");
  ASSERT_TRUE(raw);
  auto off = base::json::Decode<lifecycle::Offboarding>(*raw);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(lifecycle::FormatMoment(off->sealed_at), "2026-03-01T11:00:00Z");
  EXPECT_EQ(off->operator_id, "op-2");
  auto j = journal::NewFileStoreReadOnly("/mem-life/journal", mem);
  ASSERT_TRUE(j) << j.error().Message();
  auto recs = (*j)->Records("acme", 0);
  ASSERT_TRUE(recs);
  // The records come in the order they were sealed, the onboarding and then the offboarding, and
  // each stored document names its own.
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].intent.intent_id.str(), stored->journal_intent_id);
  EXPECT_EQ((*recs)[1].intent.intent_id.str(), off->journal_intent_id);
}

// Refused before anything is sealed: an agent whose id shares a file with
// an onboarded one, and a register that is a regular file. The journal
// holds what it held.
TEST_F(LifecycleCmdTest, ARefusedOnboardSealsNothing) {
  const std::string journal = dir_.Join("journal");
  // Seals one legitimate onboarding first, so the checks below compare against a journal with one
  // record rather than an absent one. Its id flattens to the same file name as agent:a:b in the
  // first case.
  Ran first = RunArgs(Onboard(Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent:a/b")),
                              {"--journal", journal}));
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("notadir"), "", 0600));
  struct Case {
    std::string name;
    std::string agent_id;
    std::string store;
    int code;
    std::string err;
  } cases[] = {
      {"one file for two ids", "agent:a:b", store(), 1,
       "two agents whose ids differ only in punctuation cannot share a file"},
      {"a register that is a file", "agent:c", dir_.Join("notadir"), 2,
       "lifecycle: create register directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = Onboard(
        Doc(Edit(std::string(kDoc), "agent:invoice-bot", c.agent_id)), {"--journal", journal});
    // Element 5 is the register path. For the first case it is the same path again; for the second
    // it becomes a regular file.
    args[5] = c.store;
    Ran r = RunArgs(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
    // Still the first record alone. A seal made before the refusal would count an onboarding that
    // no register holds.
    EXPECT_EQ(Records(journal).size(), 1u);
  }
  EXPECT_EQ(ReadAll(dir_.Join("notadir")), "");
}

// An agent document whose stored record is several pages long: forty
// holdings with a paragraph each.
std::string LongDoc() {
  std::string holdings;
  // Forty holdings on top of the three of kDoc make 43, the number the offboarding test counts.
  // The detail texts alone come to 40 times 120, or 4800 characters, which makes the stored record
  // long enough for a write torn in half to matter.
  for (int i = 0; i < 40; ++i) {
    holdings += base::text::Sprintf(
        ",\n    {\"kind\": \"mailbox\", \"locator\": \"mbx-%02d\", \"human_action\": \"disable "
        "mailbox %02d and forward what it receives to the manager\", \"detail\": \"%s\"}",
        i, i, std::string(120, 'd'));
  }
  // Each added holding starts with a comma, so the text joins on behind the mailbox entry and
  // leaves no trailing comma before the closing bracket.
  return Edit(std::string(kDoc), "\"human_action\": \"disable the mailbox\"}",
              "\"human_action\": \"disable the mailbox\"}" + holdings);
}

// The names left in `dir` and its offboardings that are staged records.
std::vector<std::string> Staged(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& d : {dir, base::fs::Join(dir, "offboardings")}) {
    auto entries = base::fs::ReadDir(d);
    // A directory that cannot be listed is skipped, since the register or its offboardings may not
    // exist yet when a run was stopped early. An absent register therefore gives an empty list.
    if (!entries) continue;
    for (const base::fs::DirEntry& e : *entries) {
      if (e.name.ends_with(".pending")) out.push_back(e.name);
    }
  }
  return out;
}

// The journal records of `dir` whose capability is `capability`.
std::vector<journal::AuditRecord> Sealed(const std::string& dir, std::string_view capability) {
  std::vector<journal::AuditRecord> out;
  auto j = journal::NewFileStoreReadOnly(dir, fsutil::RealFileSystem());
  // Unlike Records, this does not fail the test when the journal does not open, but returns an
  // empty list; callers assert the number they expect.
  if (!j) return out;
  auto recs = (*j)->Records("acme", 0);
  if (!recs) return out;
  for (const journal::AuditRecord& r : *recs) {
    if (r.intent.capability == capability) out.push_back(r);
  }
  return out;
}

// The onboarding of `doc` staged in the register `agents` for journal
// `journal_dir` (marked as it stands), and sealed there when `seal`: what a
// writer stopped before storing it leaves. `now` empty takes the moment
// from `clock`. Answers the seal's intent id.
std::string StageOnboarded(const std::string& doc, const std::string& agents,
                           const std::string& journal_dir, bool seal, std::string_view now,
                           const base::Clock& clock = base::SystemClockInstance()) {
  // Uses the command's own parser and the same operator and bundle, so the staged record matches
  // what a real run with these inputs would have built.
  auto rec = ParseOnboardingRecord(doc, now, " op-1 ", "pb_test", fsutil::RealFileSystem(), clock);
  EXPECT_TRUE(rec) << rec.error().Message();
  if (!rec) return "";
  auto reg = lifecycle::OpenStore(agents, fsutil::RealFileSystem());
  auto j = journal::NewFileStore(journal_dir, fsutil::RealFileSystem());
  EXPECT_TRUE(j) << j.error().Message();
  if (!j) return "";
  // The mark stores the journal's canonical path, so the same directory reached by another
  // spelling is still recognised.
  auto canonical =
      fsutil::CanonicalPath(journal_dir, fsutil::RealFileSystem(), fsutil::DanglingLink::kRefuse);
  // Must be taken before the seal below, because it describes the journal as it stood when the act
  // was staged.
  auto mark = lifecycle::MarkJournal(**j, *canonical, rec->tenant_id);
  EXPECT_TRUE(mark) << mark.error().Message();
  // The count makes the id predictable: onb_staged_0 for a journal with no record of the tenant,
  // onb_staged_1 after one.
  const std::string id = "onb_staged_" + std::to_string(mark->count);
  // Set before staging, so the staged file already names the seal it waits for. That is how a
  // later writer can look the seal up in the journal.
  rec->journal_intent_id = id;
  auto staged = reg->StageOnboarding(*rec, *mark);
  EXPECT_TRUE(staged) << staged.error().Message();
  // Without the seal the result is a writer stopped one step earlier: a staged file whose intent
  // the journal never received.
  if (seal) {
    EXPECT_TRUE(lifecycle::SealOnboardingAs(**j, "pb_test", *staged, id));
  }
  // The journal takes one writer at a time, so it has to be released before a command can open it.
  EXPECT_TRUE((*j)->Close());
  return id;
}

// A stopped onboarding another writer stored (its moment from the clock, so
// the rerun's is another) is answered by the rerun, not sealed again.
TEST_F(LifecycleCmdTest, ARerunAnswersAnOnboardingAnotherWriterStored) {
  const std::string doc = Doc();
  const std::string journal = dir_.Join("journal");
  // The staged record gets its moment from this clock and the rerun below from one an hour later.
  // The two documents would differ in that field, so the rerun cannot recognise its act by
  // comparing whole records.
  base::FakeClock first(*base::Parse(base::kRFC3339, "2026-01-01T09:00:00Z"));
  const std::string id = StageOnboarded(doc, store(), journal, /*seal=*/true, "", first);
  // Another writer with that journal stores it on its way.
  Ran other = RunArgs(
      Onboard(Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent:other"), "other.json"),
              {"--journal", journal}));
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_THAT(other.err, HasSubstr("stored " + lifecycle::Store(store(), fsutil::RealFileSystem())
                                                   .RecordPath("acme", "agent:invoice-bot")));

  base::FakeClock later(*base::Parse(base::kRFC3339, "2026-01-01T10:00:00Z"));
  Ran rerun = RunArgs({"lifecycle", "onboard", "--agent", doc, "--store", store(), "--operator",
                       " op-1 ", "--bundle", "pb_test", "--journal", journal},
                      "", fsutil::RealFileSystem(), later);
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  // The answer carries the first writer's seal and its 09:00 moment, not the 10:00 of the rerun.
  EXPECT_THAT(rerun.out, HasSubstr("sealed as governance record " + id + " "));
  EXPECT_THAT(rerun.out, HasSubstr("2026-01-01T09:00:00Z"));
  EXPECT_EQ(Sealed(journal, "lifecycle.onboard").size(), 2u);  // the agent's and the other's
}

// An offboarding stopped once it was stored but before its staged file was
// gone, put right by another writer, is answered by its rerun.
TEST_F(LifecycleCmdTest, ARerunAnswersAnOffboardingAnotherWriterStored) {
  Onboarded();
  const std::string journal = dir_.Join("journal");
  fsutil::testing::FaultFileSystem fs;
  // Removing the staged file fails, so the command exits 1 and the file stays, as if the process
  // had stopped at that step.
  fs.Fail(fsutil::testing::Op::kRemove, OffboardingFile() + ".pending", EIO, 0, 1);
  const std::vector<std::string> args =
      Offboard({"--apply", "--operator", "op-2", "--journal", journal});
  Ran stopped = RunArgs(args, "", fs);
  ASSERT_EQ(stopped.code, 1) << stopped.err;
  ASSERT_TRUE(Exists(OffboardingFile() + ".pending"));
  Ran other = RunArgs(
      Onboard(Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent:other"), "other.json"),
              {"--journal", journal}));
  ASSERT_EQ(other.code, 0) << other.err;
  // The other onboarding deals with a different agent, but a writer with this journal settles what
  // it finds staged in the register, offboardings included.
  EXPECT_THAT(other.err, HasSubstr("stored " + OffboardingFile()));

  Ran rerun = RunArgs(args);
  // The first attempt exited 1, yet its offboarding counts: the rerun exits 0 and adds no second
  // seal.
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_THAT(rerun.err, HasSubstr("was offboarded already"));
  EXPECT_EQ(Sealed(journal, "lifecycle.offboard").size(), 1u);
}

// An onboarding sealed and still staged is stored by the offboarding that
// names its journal, which then offboards the agent.
TEST_F(LifecycleCmdTest, AnOffboardingStoresTheStagedOnboardingFirst) {
  const std::string journal = dir_.Join("journal");
  const std::string id = StageOnboarded(Doc(), store(), journal, /*seal=*/true, kNow);
  for (bool with_tenant : {false, true}) {
    SCOPED_TRACE(with_tenant ? "--tenant" : "no --tenant");
    if (with_tenant) {
      // The first round has stored and offboarded the agent, so both directories are rebuilt. The
      // journal is empty again when the act is staged, which gives the same intent id, and id
      // stays valid for both rounds.
      ASSERT_TRUE(base::fs::RemoveAll(store()));
      ASSERT_TRUE(base::fs::RemoveAll(journal));
      StageOnboarded(Doc(), store(), journal, /*seal=*/true, kNow);
    }
    std::vector<std::string> more = {"--apply", "--operator", "op-2", "--journal", journal};
    if (with_tenant) more.insert(more.end(), {"--tenant", "acme"});
    Ran r = RunArgs(Offboard(more));
    ASSERT_EQ(r.code, 0) << r.err;
    // The onboarding has to be stored first: until then the register holds no record of the agent
    // and there would be nothing to offboard from.
    EXPECT_THAT(r.err, HasSubstr(", sealed as " + id +
                                 " by a writer that stopped before "
                                 "storing it\n"));
    EXPECT_TRUE(Exists(OffboardingFile()));
    EXPECT_EQ(Sealed(journal, "lifecycle.offboard").size(), 1u);
    EXPECT_EQ(Staged(store()), std::vector<std::string>{});
  }
  // Without the journal nothing staged is judged, and there is no agent.
  ASSERT_TRUE(base::fs::RemoveAll(store()));
  ASSERT_TRUE(base::fs::RemoveAll(journal));
  StageOnboarded(Doc(), store(), journal, /*seal=*/true, kNow);
  // The seal exists, but without --journal the command has no way to see it, so it must not take
  // the staged file for a stored record.
  Ran alone = RunArgs(Offboard({"--apply", "--operator", "op-2"}));
  EXPECT_EQ(alone.code, 2);
  EXPECT_THAT(alone.err, HasSubstr("the register holds no agent"));
}

// A register and its journal moved together under another path: a staged
// act is known by what the journal held of the tenant, so the journal at its
// new path installs it when sealed and discards it when not, and the next
// act goes on. A staged act that named its journal by a path alone (the
// tenant had no record yet) is left and named, and waits for that path.
TEST_F(LifecycleCmdTest, AMovedRegisterAndJournalPutTheirStagedActsRight) {
  struct Case {
    std::string name;
    bool first_record;  // the tenant has a record in the journal before the act
    bool seal;
    std::string want;  // on standard error of the rerun
    int code;
  } cases[] = {
      {"sealed", true, true, "stored ", 0},
      {"never sealed", true, false, "discarded ", 0},
      {"never sealed, marked by its path alone", false, false, "left ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its own directory for each case, since the whole tree is renamed.
    base::testing::TempDir run;
    const std::string doc = Doc();
    // With this record the journal already holds something of the tenant, which the mark can refer
    // to later. Without it, the path is the mark's only hold.
    if (c.first_record) {
      Ran other =
          RunArgs({"lifecycle", "onboard", "--agent",
                   Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent:other"), "other.json"),
                   "--store", run.Join("a/agents"), "--now", kNow, "--operator", "op-1", "--bundle",
                   "pb_test", "--journal", run.Join("a/journal")});
      ASSERT_EQ(other.code, 0) << other.err;
    }
    const std::string id =
        StageOnboarded(doc, run.Join("a/agents"), run.Join("a/journal"), c.seal, kNow);
    // Register and journal lie under the same parent, so one rename moves both and the old path no
    // longer exists.
    std::filesystem::rename(run.Join("a"), run.Join("b"));

    Ran r = RunArgs({"lifecycle", "onboard", "--agent", doc, "--store", run.Join("b/agents"),
                     "--now", kNow, "--operator", " op-1 ", "--bundle", "pb_test", "--journal",
                     run.Join("b/journal")});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.want + run.Join("b/agents/acme__agent_invoice-bot.json")));
    const size_t seals = Sealed(run.Join("b/journal"), "lifecycle.onboard").size();
    // Sealed: the other agent's record plus the staged act's seal, 2. Never sealed: the other's
    // plus the one this run makes after discarding, 2. Marked by path alone: no earlier record, no
    // seal and a refusal, 0.
    EXPECT_EQ(seals, (c.first_record ? 1u : 0u) + (c.seal || c.code == 0 ? 1u : 0u));
    if (c.code == 0) {
      auto stored = lifecycle::Store(run.Join("b/agents"), fsutil::RealFileSystem())
                        .Get("acme", "agent:invoice-bot");
      ASSERT_TRUE(stored) << stored.error().Message();
      // A sealed act keeps the intent it was staged with. A discarded one is replaced by this
      // run's own onboarding, which has a new id.
      if (c.seal) {
        EXPECT_EQ(stored->journal_intent_id, id);
      }
    } else {
      // The staged act names its journal by its canonical path, which on
      // Windows writes the platform's own separators.
      std::string named = r.err;
      std::replace(named.begin(), named.end(), '\\', '/');
      // The message must give the old path, since that is where the act still expects its journal.
      EXPECT_THAT(named, HasSubstr("the journal at " + run.Join("a/journal")));
      EXPECT_THAT(named, HasSubstr("staged for the seal " + id + " in the journal " +
                                   run.Join("a/journal")));
    }
  }
}

// A staged onboarding whose journal then had its records removed by
// retention, up to the one the act was marked at (and, once sealed, its seal
// with them): the tombstone that accounts for the marked record shows the
// journal is the one the act waits for, so the next onboard discards the
// act never sealed, or stores the one whose seal retention removed, and goes
// on; every later onboard answers the stored record.
TEST_F(LifecycleCmdTest, AStagedOnboardingIsSettledAfterRetentionRemovedItsMark) {
  struct Case {
    std::string name;
    bool seal;
    std::string want;  // on standard error of the next onboard
    size_t removed;    // records retention removes
  } cases[] = {
      {"never sealed", false, "discarded ", 1},
      {"sealed, its seal removed too", true, "stored ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir run;
    const std::string agents = run.Join("agents"), journal = run.Join("journal");
    const std::string doc = Doc();
    Ran other = RunArgs(
        {"lifecycle", "onboard", "--agent",
         Doc(Edit(std::string(kDoc), "agent:invoice-bot", "agent:other"), "other.json"), "--store",
         agents, "--now", kNow, "--operator", "op-1", "--bundle", "pb_test", "--journal", journal});
    ASSERT_EQ(other.code, 0) << other.err;
    const std::string id = StageOnboarded(doc, agents, journal, c.seal, kNow);
    // Confirms that the journal held one record when the act was staged, the record retention is
    // about to remove.
    ASSERT_EQ(id, "onb_staged_1");
    ASSERT_EQ(Records(journal).size(), c.seal ? 2u : 1u);

    const std::string policy = run.Join("policy.json");
    // Keeps records for a day. Applied as of 1 March, it removes the other agent's record and, in
    // the sealed case, the act's seal as well.
    ASSERT_TRUE(base::fs::WriteFile(policy, R"({"policy_id": "keep-a-day", "tenant_id": "acme",
      "max_age": "24h", "reason": "contract ends", "authorised_by": "dpo@acme.example"})",
                                    0600));
    Ran retained = RunArgs({"retention", "apply", "--journal", journal, "--policy", policy, "--now",
                            "2026-03-01T00:00:00Z", "--apply"});
    ASSERT_EQ(retained.code, 0) << retained.err;
    EXPECT_THAT(retained.out, HasSubstr(base::text::Sprintf("removed %d record(s)", c.removed)));
    // What remains is one tombstone. Sequence numbers are not used again, so it stands at 2 after
    // one removed record and at 3 after two.
    const std::vector<journal::AuditRecord> left = Records(journal);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].intent.tombstone.has_value());
    EXPECT_EQ(left[0].intent.sequence, c.removed + 1);
    // Retention works on the journal alone; the staged file in the register is still waiting.
    EXPECT_EQ(Staged(agents), std::vector<std::string>{"acme__agent_invoice-bot.json.pending"});

    const std::vector<std::string> onboard = {
        "lifecycle", "onboard",    "--agent", doc,        "--store", agents,      "--now",
        kNow,        "--operator", " op-1 ",  "--bundle", "pb_test", "--journal", journal};
    Ran next = RunArgs(onboard);
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_THAT(next.err, StartsWith("tevuctl lifecycle onboard: " + c.want +
                                     base::fs::Join(agents, "acme__agent_invoice-bot.json")));
    EXPECT_THAT(next.err, Not(HasSubstr("cannot be shown")));
    EXPECT_EQ(Staged(agents), std::vector<std::string>{});
    auto stored =
        lifecycle::Store(agents, fsutil::RealFileSystem()).Get("acme", "agent:invoice-bot");
    ASSERT_TRUE(stored) << stored.error().Message();
    // The act whose seal retention removed is the one stored; the act never
    // sealed gave way to this run's own, sealed once.
    const std::vector<journal::AuditRecord> seals = Sealed(journal, "lifecycle.onboard");
    // In the sealed case the stored record names an intent whose seal has been removed, so the
    // journal shows no onboarding at all, and the command must not make up for that with a new
    // seal. In the other case the one seal is this run's.
    if (c.seal) {
      EXPECT_EQ(stored->journal_intent_id, id);
      EXPECT_EQ(seals.size(), 0u);
    } else {
      ASSERT_EQ(seals.size(), 1u);
      EXPECT_EQ(stored->journal_intent_id, seals[0].intent.intent_id);
    }
    Ran again = RunArgs(onboard);
    ASSERT_EQ(again.code, 0) << again.err;
    // Nothing is staged any more, so the next run has nothing to report and adds no seal.
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(Sealed(journal, "lifecycle.onboard").size(), seals.size());
  }
}

// The blockers of an applied offboarding are read under the locks of the
// approval and access registers, held until the offboarding is stored: a
// writer that would raise an approval for the agent while the offboarding
// is being sealed is refused, so the record's "no blocker" holds.
TEST_F(LifecycleCmdTest, BlockersAreJudgedUnderTheLocksTheOffboardingSealsAgainst) {
  Onboarded();
  {
    // Creates the approval register and closes it again, because an offboarding refuses a source
    // that does not exist and would find a register still held by this test in use.
    auto ap = approval::NewFileStore(dir_.Join("approvals"), nullptr, fsutil::RealFileSystem());
    ASSERT_TRUE(ap) << ap.error().Message();
    ASSERT_TRUE((*ap)->Close());
  }
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("access"), 0700));
  fsutil::testing::FaultFileSystem fs;
  // One answer is expected for each register, approvals first, so the size is checked before the
  // elements are.
  std::vector<std::string> raised;  // what the paused writer's attempts answered
  bool paused = false;
  fs.OnCall([&](const fsutil::testing::Call& call) {
    // Picks the first open of a staged file below offboardings/. By then the blockers have been
    // judged, so this is the gap in which a late approval would make the record untrue. The flag
    // keeps later opens from trying again.
    if (paused || call.op != fsutil::testing::Op::kOpen ||
        call.path.find("offboardings/") == std::string_view::npos ||
        call.path.find(".pending") == std::string_view::npos) {
      return;
    }
    paused = true;  // the offboarding is about to be staged and sealed
    // Goes through the real file system, not fs, so these calls do not come back into this hook.
    auto ap = approval::NewFileStore(dir_.Join("approvals"), nullptr, fsutil::RealFileSystem());
    if (!ap) {
      raised.push_back(ap.error().Message());
    } else {
      // Reached only if the register opened. A request that went through would be recorded as
      // "raised" and fail the comparison below.
      types::Approval a;
      a.tenant_id = "acme";
      a.work_id = "w1";
      a.intent_id = "access:acc_late";
      a.requester = "agent:invoice-bot";
      a.payload_hash = "digest";
      auto made = (*ap)->Request(a, base::Duration::kHour);
      raised.push_back(made ? "raised" : made.error().Message());
      (void)(*ap)->Close();
    }
    // The access store takes a journal in its options; one held in memory keeps this attempt out
    // of the journal the command is writing.
    std::unique_ptr<journal::JournalStore> sink = journal::NewMemStore();
    access::Options o{.dir = dir_.Join("access"), .journal = sink.get(), .bundle_id = "pb"};
    auto ac = access::NewFileStore(o);
    raised.push_back(ac ? "access opened" : ac.error().Message());
    if (ac) (void)(*ac)->Close();
  });
  Ran r =
      RunArgs(Offboard({"--apply", "--operator", "op-2", "--journal", dir_.Join("journal"),
                        "--approvals", dir_.Join("approvals"), "--access", dir_.Join("access")}),
              "", fs);
  ASSERT_EQ(r.code, 0) << r.err;
  // Without this, a hook that never matched would leave the test with nothing tried.
  ASSERT_TRUE(paused);
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_THAT(raised[0], HasSubstr("is already open by another writer"));
  EXPECT_THAT(raised[1], HasSubstr("is already open by another writer"));
  auto pending = approval::OpenFileStoreReadOnly(dir_.Join("approvals"), approval::Decider{},
                                                 nullptr, fsutil::RealFileSystem());
  ASSERT_TRUE(pending) << pending.error().Message();
  // The register confirms from the outside that no approval got in while the offboarding was being
  // sealed.
  EXPECT_TRUE((*pending)->ListPending("acme")->empty());
}

// Runs the lifecycle command `args[1..]` on a file system that, at its
// counted operation `args[0]` (from 0), reports "kill" and waits to be
// killed, the write of that step torn in half first: exits 0 when the
// command finished first, 3 when it failed by itself.
TEVU_CHILD_ROLE(LifecycleKilledAt) {
  // args[0] counts from 0 and the file system is given one more, so 0 stops at step 1. Half of a
  // write at that step has then reached the disk, which leaves a truncated file for the rerun to
  // deal with.
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[0]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  Ran r = RunArgs(std::vector<std::string>(args.begin() + 1, args.end()), "", fs);
  // Folds every failing code into 3, so the parent can tell a command that failed by itself from
  // one that finished.
  return r.code == 0 ? 0 : 3;
}

// Runs `command(run)` in a child killed at each counted step in turn, then
// `check(run, killed)` after each, in a fresh directory made by `setup`,
// until the child finishes; answers how many runs were killed.
int KillAtEachStep(
    const std::function<void(const base::testing::TempDir&)>& setup,
    const std::function<std::vector<std::string>(const base::testing::TempDir&)>& command,
    const std::function<void(const base::testing::TempDir&)>& check) {
  int kills = 0;
  // The bound ends the test if the command keeps finding steps to be stopped at; normally the loop
  // leaves earlier, on the run that is not killed.
  for (int kill_at = 0; kill_at < 400; ++kill_at) {
    SCOPED_TRACE(kill_at);
    base::testing::TempDir run;
    // Runs in this process on the ordinary file system, so its steps are neither counted nor
    // killed.
    setup(run);
    std::vector<std::string> child_args = command(run);
    child_args.insert(child_args.begin(), std::to_string(kill_at));
    base::testing::ProgressPipe child("LifecycleKilledAt", child_args);
    // True means the child reached step kill_at and is waiting there; otherwise it ended without
    // reaching it, so every step has been covered.
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      // Makes sure the child died from the kill; one that ended by itself would not have left the
      // state being tested.
      EXPECT_TRUE(exit.killed) << "ended by itself: " << exit.exit_code;
      ++kills;
      check(run);
      // Stops at the first step that fails, since the later ones would mostly repeat the same
      // report. An assertion that fails inside check leaves just that callback, so the failure has
      // to be asked for here.
      if (::testing::Test::HasFailure()) return kills;
      continue;
    }
    const base::sys::ChildExit exit = child.Wait();
    EXPECT_EQ(exit.exit_code, 0) << "failed without a kill";
    // The run that was never stopped must pass the same checks, which also covers a rerun after a
    // complete command.
    check(run);
    return kills;
  }
  ADD_FAILURE() << "the command never finished";
  return kills;
}

// An onboarding stopped between any two of its steps (the journal's, the
// staged record's, the seal, the record's) and run again is sealed once and
// stored with that seal: the rerun stores a record staged and sealed before
// the stop, or discards one never sealed, and answers this very onboarding
// when it is already stored. A third run seals nothing either.
TEST_F(LifecycleCmdTest, AnOnboardingStoppedAtAnyStepIsSealedOnceAndStored) {
  // The document lies in the fixture's directory and is shared by the runs; registers and journals
  // are made anew for each kill.
  const std::string doc = Doc(LongDoc());
  auto args = [&](const base::testing::TempDir& run) {
    return std::vector<std::string>{"lifecycle",  "onboard",
                                    "--agent",    doc,
                                    "--store",    run.Join("agents"),
                                    "--now",      kNow,
                                    "--operator", "op-1",
                                    "--bundle",   "pb_test",
                                    "--journal",  run.Join("journal")};
  };
  int completed_from_stage = 0;
  const int kills = KillAtEachStep(
      [](const base::testing::TempDir&) {}, args,
      [&](const base::testing::TempDir& run) {
        // Has to be read before the reruns, which clear the staged file away.
        const bool staged_before = !Staged(run.Join("agents")).empty();
        // The first rerun repairs what the stop left; the second must find everything done. The
        // single seal asserted below covers both.
        for (int again = 0; again < 2; ++again) {
          Ran r = RunArgs(args(run));
          ASSERT_EQ(r.code, 0) << r.err;
          // Counts the stops that fell between seal and store, where the first rerun finishes the
          // earlier act instead of starting over.
          if (again == 0 && staged_before && r.err.find("stored ") != std::string::npos) {
            ++completed_from_stage;
          }
        }
        const std::vector<journal::AuditRecord> seals =
            Sealed(run.Join("journal"), "lifecycle.onboard");
        ASSERT_EQ(seals.size(), 1u);
        auto stored = lifecycle::OpenStore(run.Join("agents"), fsutil::RealFileSystem())
                          ->Get("acme", "agent:invoice-bot");
        ASSERT_TRUE(stored) << stored.error().Message();
        EXPECT_EQ(stored->journal_intent_id, seals[0].intent.intent_id);
        // Checks that the record is longer than 8192 bytes, so a write torn in half really loses
        // part of it.
        EXPECT_GT(ReadAll(lifecycle::OpenStore(run.Join("agents"), fsutil::RealFileSystem())
                              ->RecordPath("acme", "agent:invoice-bot"))
                      .size(),
                  size_t{8192});
        EXPECT_EQ(Staged(run.Join("agents")), std::vector<std::string>{});
      });
  // Guards the sweep itself: if the kills stopped taking effect, the first child would finish and
  // the checks would pass without testing a stop.
  EXPECT_GT(kills, 10);
  // Stops landed between the seal and the store.
  EXPECT_GT(completed_from_stage, 0);
}

// An applied offboarding stopped between any two of its steps and run again
// is sealed once: the rerun stores an offboarding sealed before the stop and
// answers it, or answers the one already stored, rather than sealing a
// second one.
TEST_F(LifecycleCmdTest, AnOffboardingStoppedAtAnyStepIsSealedOnceAndStored) {
  const std::string doc = Doc(LongDoc());
  auto args = [&](const base::testing::TempDir& run) {
    return std::vector<std::string>{
        "lifecycle",        "offboard",         "--agent", "agent:invoice-bot",
        "--store",          run.Join("agents"), "--now",   "2026-02-01T00:00:00Z",
        "--apply",          "--operator",       "op-2",    "--journal",
        run.Join("journal")};
  };
  int completed_from_stage = 0;
  const int kills = KillAtEachStep(
      [&](const base::testing::TempDir& run) {
        // The onboarding is done in full before the child starts, so the kills fall on the
        // offboarding's steps alone.
        Ran r = RunArgs({"lifecycle", "onboard", "--agent", doc, "--store", run.Join("agents"),
                         "--now", kNow, "--operator", "op-1", "--bundle", "pb_test", "--journal",
                         run.Join("journal")});
        ASSERT_EQ(r.code, 0) << r.err;
      },
      args,
      [&](const base::testing::TempDir& run) {
        lifecycle::Store reg(run.Join("agents"), fsutil::RealFileSystem());
        const bool staged_before = !Staged(run.Join("agents")).empty();
        Ran r = RunArgs(args(run));
        ASSERT_EQ(r.code, 0) << r.err;
        // A stop after the seal leaves a staged offboarding that the rerun stores and then answers
        // with.
        if (staged_before && r.err.find("stored ") != std::string::npos) ++completed_from_stage;
        const std::vector<journal::AuditRecord> seals =
            Sealed(run.Join("journal"), "lifecycle.offboard");
        // Counted by capability, so the onboarding's own record in the same journal does not
        // disturb the number.
        ASSERT_EQ(seals.size(), 1u);
        auto off = reg.GetOffboarding("acme", "agent:invoice-bot");
        ASSERT_TRUE(off) << off.error().Message();
        EXPECT_EQ(off->journal_intent_id, seals.back().intent.intent_id);
        // The three holdings of kDoc and the forty of LongDoc. No revoker is wired, so none can be
        // confirmed, and the run still exits 0 because none has failed.
        EXPECT_EQ(off->unconfirmed_count, 43);
        EXPECT_EQ(Staged(run.Join("agents")), std::vector<std::string>{});
      });
  EXPECT_GT(kills, 10);
  // At least one stop must have landed between seal and store, or the case the staged file exists
  // for was never reached.
  EXPECT_GT(completed_from_stage, 0);
}

}  // namespace
}  // namespace tevu::tevuctl::lifecycle
