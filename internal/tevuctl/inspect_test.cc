/*
 * Drives the inspect command through RunArgs against real files in a temporary directory and
 * compares exit codes, standard output and error text. The fixture seals two records and one
 * receipt in a journal, closes it, and writes a records sidecar from what the store reads back;
 * the tests then use the kept paths and hashes as expected values. Some tests first change a head,
 * a sidecar or an export on disk, so that the command meets a state the writers would not leave.
 * In the cases asserted here, 0 means something was printed, 1 that stored data failed its checks,
 * and 2 that the request could not be met.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/records.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/tevuctl/journal_fixture_test.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/testing/fixtures.h"

namespace tevu::tevuctl {
namespace {

using ::testing::HasSubstr;
using testing::RunArgs;

// Each test gets a new fixture object and runs SetUp again, so a test may rewrite the head or the
// sidecar without disturbing the next one.
class InspectTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can rely on both files and
  // both vectors being filled.
  void SetUp() override {
    journal_ = dir_.Join("journal");
    auto st = journal::NewFileStore(journal_, fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    // The empty identity source is deliberate input: JournalRecordByIntent expects the "none
    // recorded" wording in the text and an empty string in the JSON.
    journal::AuditRecord plain = testing::MakeRecord({.intent = "int-1", .identity_source = ""});
    journal::AuditRecord rich =
        testing::MakeRecord({.intent = "int-2", .allowed = false, .decided = 60});
    // The second record fills the optional fields that the first leaves alone. With decided = 60
    // its output shows a request at 10:00:59Z, and At(30) shows as 10:00:30Z, so both offsets
    // count seconds from 10:00:00Z.
    rich.intent.kind = "action";
    rich.intent.identity_source = "mtls";
    rich.intent.capability_version = "1.4.0";
    rich.intent.approval_policy_id = "ap_0123456789abcdef";
    rich.intent.human_free_approval = true;
    rich.intent.human_free_approval_sponsor = "mgr-1";
    rich.intent.human_free_approval_at = testing::At(30);
    rich.intent.resource_id = "acct-9";
    rich.intent.work_id = "w-3";
    rich.intent.work_revision = 4;
    rich.intent.approval_id = "apr-5";
    rich.intent.effect_key = "ek-6";
    rich.intent.correlation_id = "corr-7";
    // The order fixes the sequence numbers: int-1 becomes sequence 1 and int-2 sequence 2, which
    // the --seq tests and the indexes into records_ depend on.
    for (const journal::AuditRecord& r : {plain, rich}) ASSERT_TRUE((*st)->Record(r));
    ASSERT_TRUE((*st)->RecordReceipt(testing::MakeReceipt("r-1", "int-1", "inline", true)));
    // Expected hashes are taken from what the store gives back, not from the local plain and rich
    // values that were passed in.
    records_ = *(*st)->Records("acme", 0);
    receipts_ = *(*st)->Receipts("acme");
    // The store is closed before any command runs, so the tests start from a journal that no
    // writer holds. ReadsBesideAWriterAtWork opens a writer of its own.
    ASSERT_TRUE((*st)->Close());
    sidecar_ = dir_.Join("acme.records.jsonl");
    ASSERT_TRUE(evidencepack::WriteRecordsFile(sidecar_, {.tenant_id = "acme"}, records_, receipts_,
                                               fsutil::RealFileSystem()));
  }
  base::testing::TempDir dir_;
  std::string journal_;
  std::string sidecar_;
  // In sequence order, so index 0 is int-1 and index 1 is int-2.
  std::vector<journal::AuditRecord> records_;
  std::vector<journal::Receipt> receipts_;
};

// Pins the output byte for byte: without --json the command prints the text block, a blank line,
// and then exactly the JSON that --json prints alone.
TEST_F(InspectTest, JournalRecordByIntent) {
  testing::Ran r = RunArgs({"inspect", "--journal", journal_, "--intent", "int-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const journal::AuditRecord& rec = records_[0];
  std::string text = base::text::Sprintf(
      "journal:         %s\n"
      "record:          int-1\n"
      "tenant:          acme\n"
      "actor:           agent-7\n"
      "identity source: (none recorded; reads as bearer)\n"
      "kind:            action\n"
      "capability:      payments.send\n"
      "action:          pay\n"
      "tier:            R2\n"
      "requested at:    2026-03-01T09:59:59Z\n"
      "decision:        allowed=true allowed by rule r1\n"
      "bundle:          pb_0123456789abcdef\n"
      "intent hash:     %s\n"
      "record hash:     %s\n"
      "sealed at:       2026-03-01T10:00:01Z\n"
      "\n",
      journal_, rec.intent_hash, rec.record_hash);
  // The zero time of human_free_approval_at is printed even though this record has no such
  // approval, while members such as work_revision, which int-2 does print, are absent.
  // decision_hash appears only here, not in the text block. %q supplies the quotes around the path
  // and the hashes.
  std::string json = base::text::Sprintf(
      "{\n"
      "  \"journal\": %q,\n"
      "  \"intent_id\": \"int-1\",\n"
      "  \"tenant_id\": \"acme\",\n"
      "  \"actor_id\": \"agent-7\",\n"
      "  \"identity_source\": \"\",\n"
      "  \"kind\": \"action\",\n"
      "  \"capability\": \"payments.send\",\n"
      "  \"human_free_approval_at\": \"0001-01-01T00:00:00Z\",\n"
      "  \"action\": \"pay\",\n"
      "  \"tier\": \"R2\",\n"
      "  \"requested_at\": \"2026-03-01T09:59:59Z\",\n"
      "  \"allowed\": true,\n"
      "  \"reason\": \"allowed by rule r1\",\n"
      "  \"matched_rule_id\": \"r1\",\n"
      "  \"policy_bundle_id\": \"pb_0123456789abcdef\",\n"
      "  \"intent_hash\": %q,\n"
      "  \"decision_hash\": %q,\n"
      "  \"record_hash\": %q,\n"
      "  \"sealed_at\": \"2026-03-01T10:00:01Z\"\n"
      "}\n",
      journal_, rec.intent_hash, rec.decision_hash, rec.record_hash);
  EXPECT_EQ(r.out, text + json);
  testing::Ran j = RunArgs({"inspect", "--journal", journal_, "--intent", "int-1", "--json"});
  EXPECT_EQ(j.out, json);
}

// Runs `tevuctl` with the arguments given, the address space limited to what
// the process has mapped plus 1 GiB: exits 40 where no such limit can be
// set, otherwise 50 plus the command's exit code, so that a process the
// limit ended reads as neither.
TEVU_CHILD_ROLE(TevuctlUnderAMemoryLimit) {
  if (!base::sys::LimitAddressSpace(uint64_t{1} << 30)) return 40;
  return 50 + RunArgs(std::vector<std::string>(args.begin(), args.end())).code;
}

// A head whose count is far beyond what its file holds is refused as
// tampering by every command that opens the journal, under a memory limit as
// without one.
TEST_F(InspectTest, ATamperedHeadCountIsRefusedUnderAMemoryLimit) {
  const std::string head_path = journal::HeadPath(journal_, "acme");
  std::string head = *base::fs::ReadFile(head_path);
  // The trailing comma makes the match end with the number, so a count that merely starts with 2
  // would not be found.
  const std::string was = "\"record_count\":2,";
  ASSERT_NE(head.find(was), std::string::npos) << head;
  // The new count is 2^31, one more than a signed 32-bit integer can hold. The file still has two
  // record lines, so the message must speak of 2147483648 - 2 = 2147483646 missing ones.
  head.replace(head.find(was), was.size(), "\"record_count\":2147483648,");
  ASSERT_TRUE(base::fs::WriteFile(head_path, head, 0600));
  // One command that reads the journal and one that repairs it: recovery must not accept the false
  // count either.
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", "--journal", journal_, "--intent", "int-1"},
      {"journal", "recover", "--journal", journal_},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    testing::Ran plain = RunArgs(args);
    EXPECT_EQ(plain.code, 1) << plain.err;
    EXPECT_THAT(plain.err, HasSubstr("commits to 2147483648; 2147483646 records line(s) were "
                                     "removed from the tail and no tombstone accounts for them"));
    // The limit applies to a whole process, so the command is repeated in a child and this process
    // keeps its own address space.
    const int code = base::testing::RunChildRole("TevuctlUnderAMemoryLimit", args);
    if (code == 40) GTEST_SKIP() << "this system cannot limit a process's address space";
    // A refusal with code 1 must come back as 51. A child that died while reserving memory for the
    // claimed count would give some other value.
    EXPECT_EQ(code, 50 + plain.code);
  }
  // The refused recovery must leave the head as it was found, not rewrite it to fit the two lines.
  EXPECT_EQ(*base::fs::ReadFile(head_path), head);
}

// Beside a writer paused between its append and its head replacement, the
// journal reads as its head commits to it; only once no writer holds it is
// the same state one to recover.
TEST_F(InspectTest, ReadsBesideAWriterAtWork) {
  const std::string head_path = journal::HeadPath(journal_, "acme");
  fsutil::testing::FaultFileSystem fs;
  // Holds the writer at the rename that puts a new head in place. The writer has to be opened on
  // this same file system object for the pause to reach it.
  fsutil::testing::RenamePause at_head(fs, head_path);
  auto writer = journal::NewFileStore(journal_, fs);
  ASSERT_TRUE(writer) << writer.error().Message();
  // Saved before the append, so this head commits to int-1 and int-2 only. It is put back further
  // down.
  const std::string committed_head = *base::fs::ReadFile(head_path);
  // Armed only once the store is open and the old head is saved, so the pause falls within the
  // Record call for int-3.
  at_head.Arm();
  // Record blocks at the paused rename until Resume is called, so it needs a thread of its own.
  std::thread appending(
      [&] { EXPECT_TRUE((*writer)->Record(testing::MakeRecord({.intent = "int-3"}))); });
  at_head.WaitUntilPaused();
  // Both commands run while the writer is held, but their results are checked only after the join.
  // A fatal assertion in between would return and destroy a joinable std::thread, which terminates
  // the process.
  testing::Ran committed = RunArgs({"inspect", "--journal", journal_, "--intent", "int-1"});
  testing::Ran pending = RunArgs({"inspect", "--journal", journal_, "--intent", "int-3"});
  at_head.Resume();
  appending.join();
  ASSERT_TRUE((*writer)->Close());
  EXPECT_EQ(committed.code, 0) << committed.err;
  EXPECT_THAT(committed.out, HasSubstr("\"intent_id\": \"int-1\""));
  // The line for int-3 is already appended, but the head does not cover it yet, so it reads as a
  // record that is not there, not as damage.
  EXPECT_EQ(pending.code, 2) << pending.out;
  EXPECT_EQ(pending.err, "tevuctl inspect: the journal " + journal_ +
                             " holds no sealed record for intent int-3\n");

  // With the writer closed, restoring the old head recreates the interrupted state: three records
  // appended, two committed. Now that no writer can finish the job, the same command must ask for
  // recovery.
  ASSERT_TRUE(base::fs::WriteFile(head_path, committed_head, 0600));
  testing::Ran stale = RunArgs({"inspect", "--journal", journal_, "--intent", "int-1"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_THAT(stale.err, HasSubstr("journal needs recovery"));
  EXPECT_THAT(stale.err, HasSubstr("repair it with: tevuctl journal recover --journal"));
}

TEST_F(InspectTest, OptionalLinesAppearOnlyWithTheirValues) {
  testing::Ran r = RunArgs({"inspect", "--journal", journal_, "--intent", "int-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One contiguous block, so it also pins the order of the optional lines and that nothing else is
  // printed between them.
  EXPECT_THAT(r.out, HasSubstr("identity source: mtls\n"
                               "kind:            action\n"
                               "capability:      payments.send\n"
                               "action:          pay\n"
                               "tier:            R2\n"
                               "capability ver:  1.4.0\n"
                               "approval policy: ap_0123456789abcdef\n"
                               "automated:      yes (manager mgr-1 approved at "
                               "2026-03-01T10:00:30Z)\n"
                               "resource:        acct-9 ()\n"
                               "work:            w-3 (revision 4)\n"
                               "approval:        apr-5\n"
                               "effect key:      ek-6\n"
                               "requested at:    2026-03-01T10:00:59Z\n"
                               "decision:        allowed=false denied by rule r0\n"));
  EXPECT_THAT(r.out, HasSubstr("  \"human_free_approval\": true,\n"));
  EXPECT_THAT(r.out, HasSubstr("  \"work_revision\": 4,\n"));
  EXPECT_THAT(r.out, HasSubstr("  \"correlation_id\": \"corr-7\",\n"));
  // The correlation id has a JSON member but no line in the text. data_class, which SetUp does not
  // set, must not appear at all, not even as an empty member.
  EXPECT_EQ(r.out.find("correlation:"), std::string::npos);
  EXPECT_EQ(r.out.find("data_class"), std::string::npos);
}

TEST_F(InspectTest, SidecarRecordBySequenceOrIntent) {
  testing::Ran by_seq = RunArgs({"inspect", "--records", sidecar_, "--seq", "2", "--json"});
  ASSERT_EQ(by_seq.code, 0) << by_seq.err;
  // The JSON member is called "journal" even when the record came from a sidecar; its value is
  // then the sidecar path.
  EXPECT_THAT(by_seq.out, HasSubstr("\"journal\": \"" + sidecar_ + "\""));
  EXPECT_THAT(by_seq.out, HasSubstr("\"intent_id\": \"int-2\""));
  // The first line matching either selector wins; the journal is never opened.
  testing::Ran first = RunArgs({"inspect", "--records", sidecar_, "--seq", "1", "--intent", "int-2",
                                "--journal", dir_.Join("absent"), "--json"});
  // Sequence 1 is int-1 and comes before int-2 in the file, so it wins although --intent names the
  // other record. The journal path does not exist, so trying to open it would show up as a
  // failure.
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("\"intent_id\": \"int-1\""));
  // The same record prints the same way from the journal and from the sidecar.
  testing::Ran from_journal = RunArgs({"inspect", "--journal", journal_, "--intent", "int-2"});
  testing::Ran from_sidecar = RunArgs({"inspect", "--records", sidecar_, "--intent", "int-2"});
  // Each names where the record came from in its own words.
  EXPECT_TRUE(from_journal.out.starts_with("journal:         " + journal_ + "\n"));
  EXPECT_TRUE(from_sidecar.out.starts_with("records sidecar: " + sidecar_ + "\n"))
      << from_sidecar.out;
  std::string a = from_journal.out, b = from_sidecar.out;
  // Both labels are 17 characters wide, so swapping one for the other keeps the column aligned.
  b.replace(0, std::string("records sidecar: ").size(), "journal:         ");
  // The path occurs twice in each output, once in the first text line and once in the JSON, so
  // each string needs two replacements. The placeholder does not contain the path, so the second
  // find moves on to the next occurrence.
  a.replace(a.find(journal_), journal_.size(), "SRC");
  a.replace(a.find(journal_), journal_.size(), "SRC");
  b.replace(b.find(sidecar_), sidecar_.size(), "SRC");
  b.replace(b.find(sidecar_), sidecar_.size(), "SRC");
  EXPECT_EQ(a, b);
}

TEST_F(InspectTest, SidecarRecordThatNoLongerReseals) {
  std::string text = *base::fs::ReadFile(sidecar_);
  const std::string hash = records_[1].record_hash.str();
  // The line's own record_hash comes first, then the nested record's.
  size_t nested = text.find("\"record_hash\":\"" + hash + "\"", text.find("\"sequence\":2,"));
  // Searching from nested + 1 steps past the line's own hash to the copy inside the record, which
  // is the one to damage.
  nested = text.find("\"record_hash\":\"" + hash + "\"", nested + 1);
  ASSERT_NE(nested, std::string::npos);
  // The key with its quotes and colon, "record_hash":", is 15 characters long, so this is the
  // first character of the hash. Choosing b when it is already a guarantees that the byte changes.
  text[nested + 15] = text[nested + 15] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(base::fs::WriteFile(sidecar_, text, 0600));
  testing::Ran r = RunArgs({"inspect", "--records", sidecar_, "--seq", "2"});
  EXPECT_EQ(r.code, 1);
  // The check comes before printing, so a record that fails it leaves no partial output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl inspect: sidecar record failed re-seal: journal: stored file failed integrity "
            "verification: intent int-2: stored hashes do not match the stored bytes\n");
}

TEST_F(InspectTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers selectors that match nothing, files that do not exist and flag combinations that name
  // no record. A sidecar without a selector falls through to the export form, hence the message
  // about --export.
  const Case cases[] = {
      {{"inspect", "--journal", journal_, "--intent", "int-404"},
       "tevuctl inspect: the journal " + journal_ + " holds no sealed record for intent int-404\n"},
      {{"inspect", "--intent", "int-1"}, "tevuctl inspect: --journal is required with --intent\n"},
      {{"inspect", "--journal", dir_.Join("absent"), "--intent", "int-1"},
       "tevuctl inspect: open journal: journal: open journal directory: stat " +
           dir_.Join("absent") + ": no such file or directory\n"},
      {{"inspect", "--records", sidecar_, "--seq", "9"},
       "tevuctl inspect: the records sidecar " + sidecar_ +
           " holds no sealed record for that selector\n"},
      {{"inspect", "--records", sidecar_},
       "tevuctl inspect: --export is required (or --journal/--records with --intent to print one "
       "sealed record)\n"},
      // A journal is read by intent: the message says so, rather than asking for an export.
      {{"inspect", "--journal", journal_, "--seq", "1"},
       "tevuctl inspect: a journal is inspected by --intent, not by --seq (--seq selects a record "
       "of a --records sidecar): pass --intent <id> with --journal\n"},
      {{"inspect", "--journal", journal_},
       "tevuctl inspect: a journal is inspected by --intent: pass --intent <id> with --journal\n"},
      {{"inspect", "--records", dir_.Join("none.jsonl"), "--seq", "1"},
       "tevuctl inspect: open " + dir_.Join("none.jsonl") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the expected message identifies the one that failed.
    SCOPED_TRACE(c.err);
    testing::Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(RunArgs({"inspect", "--help"}).code, 0);
}

TEST_F(InspectTest, ExportSummaryAsTheFileStatesIt) {
  namespace gen = verifier::testing;
  const std::string path = dir_.Join("valid.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(path, gen::FixtureContent("valid.jsonl"), 0644));
  testing::Ran r = RunArgs({"inspect", "--export", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("export:          " + path + "\nschema:          tevu.export/v1\n"));
  EXPECT_THAT(r.out, HasSubstr("\nanchor range:    "));
  EXPECT_THAT(r.out, HasSubstr(" (sha256 of the embedded Ed25519 public key)\n\n{\n"));
  EXPECT_THAT(r.out, HasSubstr("\"key_fingerprint\": \""));
  EXPECT_THAT(r.out, HasSubstr("\"has_embedded_key\": true\n}\n"));

  // No anchors, a key that does not parse, a declared count the lines do not
  // have: printed without comment.
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(3)};
  std::string text = gen::BuildExport(spec);
  size_t key = text.find("\"public_key\":\"");
  ASSERT_NE(key, std::string::npos);
  // The offset 14 is the length of "public_key":" with its quotes and colon, so zz lands at the
  // start of the key value and stops it from parsing.
  text.insert(key + 14, "zz");
  size_t count = text.find("\"entry_count\":3");
  ASSERT_NE(count, std::string::npos);
  // The pattern is 15 characters long. Only the header's claim changes, to 5; the file still holds
  // three entries.
  text.replace(count, 15, "\"entry_count\":5");
  const std::string odd = dir_.Join("odd.jsonl");
  ASSERT_TRUE(base::fs::WriteFile(odd, text, 0644));
  testing::Ran o = RunArgs({"inspect", "--export", odd});
  // Still exit 0: inspect reports what the file says and does not judge whether it is consistent.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("entries:         3 (header declares 5)\n"
                               "first sequence:  1\n"
                               "last sequence:   3\n"));
  // The two spaces after the label are where the fingerprint would stand; the line is kept with an
  // empty value.
  EXPECT_THAT(o.out, HasSubstr("anchors:         0\n"
                               "key fingerprint:  (sha256 of the embedded Ed25519 public key)\n"));
  // Without anchors or a readable key, the anchor range line and the JSON members for the
  // fingerprint and anchor size are left out. has_embedded_key stays true, because a key is
  // present even if it cannot be parsed.
  EXPECT_EQ(o.out.find("anchor range"), std::string::npos);
  EXPECT_EQ(o.out.find("key_fingerprint"), std::string::npos);
  EXPECT_EQ(o.out.find("anchor_size"), std::string::npos);
  EXPECT_THAT(o.out, HasSubstr("\"has_embedded_key\": true"));

  testing::Ran missing = RunArgs({"inspect", "--export", dir_.Join("none.jsonl")});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tevuctl inspect: verifier: open export: open " + dir_.Join("none.jsonl") +
                             ": no such file or directory\n");
}

}  // namespace
}  // namespace tevu::tevuctl
