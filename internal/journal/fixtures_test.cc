// The open cases of a journal directory, each a fixture directory under
// testdata/open with the files as they stand on disk and an "expect" file:
//
//   readonly: ok | needs-recovery | error: <text the error contains>
//   writable: ...
//   after: ...        (a read-only open after the writable one)
//
// The fixtures are built from a journal this package writes, then edited as
// each case describes. TEVU_JOURNAL_WRITE_FIXTURES=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/journal/journal.h"
#include "internal/journal/line_decode.h"

namespace tevu::journal {
namespace {

using base::testing::TempDir;

#ifndef TEVU_JOURNAL_TESTDATA
// A relative fallback, so a build that does not define the macro finds the fixtures only when the
// tests run from the directory that holds internal/.
#define TEVU_JOURNAL_TESTDATA "internal/journal/testdata"
#endif

std::string Testdata() { return std::string(TEVU_JOURNAL_TESTDATA) + "/open"; }

// Builds a record whose times all derive from one fixed base, so nothing here reads the clock.
// Minute 1 gives 1767225660, and requested, decided and sealed times are equal.
AuditRecord FixtureRecord(std::string id, uint64_t minute) {
  AuditRecord r;
  r.intent.intent_id = std::move(id);
  r.intent.tenant_id = "tenant7";
  r.intent.actor_id = "agent-1";
  r.intent.capability = "pay";
  r.intent.amount_usd = 3.25;
  r.intent.requested_at = base::Time::Unix(1767225600 + 60 * minute, 0);
  r.decision.allowed = true;
  r.decision.reason = "allowed by rule r1";
  r.decision.decided_at = r.intent.requested_at;
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.sealed_at = r.intent.requested_at;
  // The request repeats the tenant, actor, capability and amount set on the intent above. Change
  // them together, since the replay binding is made from both.
  policy::Request req{"tenant7", "agent-1", "", "pay", types::RiskTier::kR1, 3.25, {}};
  EXPECT_TRUE(BindReplay(r, "b1f0", req));
  return r;
}

Receipt FixtureReceipt(std::string id, std::string intent, uint64_t minute) {
  Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = std::move(intent);
  r.tenant_id = "tenant7";
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.custody = "inline";
  r.issued_at = base::Time::Unix(1767225600 + 60 * minute, 0);
  return r;
}

// Splits on line feeds and drops them. A final line without one is still returned, a closing line
// feed adds no empty entry, and a carriage return stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Puts `end` after every entry, the last included, so it restores text that Lines split if that
// text ended in a line feed. An empty entry becomes a blank line.
std::string Unlines(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

// Whole file contents, not paths. An empty string stands for a file the case does not have,
// because WriteCase skips it.
struct Files {
  std::string records, receipts, head;
};

// Writes three records and three receipts through the real store and returns the files as text.
// With `tombstone` a fourth record follows, which accounts for the first two.
Files Base(bool tombstone = false) {
  TempDir dir;
  {
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    EXPECT_TRUE(st);
    EXPECT_TRUE((*st)->Record(FixtureRecord("int-a", 1)));
    EXPECT_TRUE((*st)->Record(FixtureRecord("int-b", 2)));
    EXPECT_TRUE((*st)->Record(FixtureRecord("int-c", 3)));
    EXPECT_TRUE((*st)->RecordReceipt(FixtureReceipt("rcpt-1", "int-a", 4)));
    EXPECT_TRUE((*st)->RecordReceipt(FixtureReceipt("rcpt-2", "int-b", 5)));
    EXPECT_TRUE((*st)->RecordReceipt(FixtureReceipt("rcpt-3", "int-c", 6)));
    if (tombstone) {
      AuditRecord t = FixtureRecord("int-retention", 7);
      t.intent.kind = "governance";
      Tombstone ts;
      ts.tombstone_id = "ts_fixture";
      ts.tenant_id = "tenant7";
      // Sequences count from 1, so 1 to 2 covers int-a and int-b. The range, record_count and
      // removed_intent_ids all have to describe those same two records.
      ts.from_sequence = 1;
      ts.to_sequence = 2;
      ts.reason = "retention";
      ts.authorised_by = "operator-1";
      ts.record_count = 2;
      ts.removed_intent_ids = {"int-a", "int-b"};
      // 420 seconds is minute 7, the same moment as the record that carries the tombstone.
      ts.removed_at = base::Time::Unix(1767225600 + 420, 0);
      t.intent.tombstone = ts;
      auto r = (*st)->Record(t);
      EXPECT_TRUE(r) << r.error().Message();
    }
    // The store is closed and its scope ended before the files are read back, so the text is what
    // a finished journal leaves on disk.
    EXPECT_TRUE((*st)->Close());
  }
  Files f;
  f.records = *base::fs::ReadFile(dir.Join("tenant7.records.jsonl"));
  f.receipts = *base::fs::ReadFile(dir.Join("tenant7.receipts.jsonl"));
  f.head = *base::fs::ReadFile(dir.Join("tenant7.head.json"));
  return f;
}

// Writes a head by hand, so a case can commit to counts and hashes the store would not have
// written. An empty hash leaves its key out altogether.
std::string HeadText(uint64_t records, const std::string& record_hash, uint64_t receipts,
                     const std::string& receipt_hash) {
  std::string h =
      "{\"version\":1,\"tenant_id\":\"tenant7\",\"record_count\":" + std::to_string(records);
  if (!record_hash.empty()) h += ",\"record_hash\":\"" + record_hash + "\"";
  h += ",\"receipt_count\":" + std::to_string(receipts);
  if (!receipt_hash.empty()) h += ",\"receipt_hash\":\"" + receipt_hash + "\"";
  return h + "}\n";
}

// Takes the 64 characters after the last occurrence of the key, so an earlier field of the same
// name is passed over. The line must contain the key.
std::string HashOf(const std::string& line, const char* key) {
  std::string k = std::string("\"") + key + "\":\"";
  size_t p = line.rfind(k);
  return line.substr(p + k.size(), 64);
}

void WriteCase(const std::string& name, const Files& f, const std::string& expect) {
  std::string dir = Testdata() + "/" + name;
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0755));
  const std::pair<const char*, const std::string*> files[] = {
      {"/tenant7.records.jsonl", &f.records},
      {"/tenant7.receipts.jsonl", &f.receipts},
      {"/tenant7.head.json", &f.head},
  };
  for (const auto& [file, text] : files) {
    // An empty text writes no file at all, which is how missing_head gets no head and only_blank
    // no receipts.
    if (!text->empty()) {
      ASSERT_TRUE(base::fs::WriteFile(dir + file, *text, 0644));
    }
  }
  ASSERT_TRUE(base::fs::WriteFile(dir + "/expect", expect, 0644));
}

// Each case starts from a fresh copy of the base files and changes only what its name says; what
// is not reset carries over to the next WriteCase.
TEST(Fixtures, Regenerate) {
  if (std::getenv("TEVU_JOURNAL_WRITE_FIXTURES") == nullptr) GTEST_SKIP();
  const Files base = Base();
  std::vector<std::string> recs = Lines(base.records), rcps = Lines(base.receipts);
  const std::string ok = "readonly: ok\nwritable: ok\nafter: ok\n";
  const std::string repaired = "readonly: needs-recovery\nwritable: ok\nafter: ok\n";
  auto refused = [](const std::string& text) {
    return "readonly: error: " + text + "\nwritable: error: " + text + "\nafter: error: " + text +
           "\n";
  };
  WriteCase("clean", base, ok);
  Files f = base;
  f.records.pop_back();  // the last line has no line feed
  WriteCase("torn_tail", f, ok);
  f = base;
  f.records = Unlines(recs);
  // The 40 bytes include the line feed, so the third record loses the last 39 bytes of its JSON
  // while the head still counts three.
  f.records.resize(f.records.size() - 40);
  WriteCase("torn_tail_partial", f, refused("tenant7.records.jsonl line 3 is not a record"));
  f = base;
  f.records = Unlines(recs, "\r\n");
  f.receipts = Unlines(rcps, "\r\n");
  WriteCase("crlf", f, ok);
  f = base;
  f.records = Unlines({recs[0], "", recs[1], recs[2]});
  // A blank line counts towards record_count: three records and one blank make 4.
  f.head = HeadText(4, HashOf(recs[2], "record_hash"), 3, HashOf(rcps[2], "receipt_hash"));
  WriteCase("blank_middle", f, ok);
  // With a count of 2 the committed position falls on the blank line, while the hash belongs to
  // the last record, so the two cannot agree.
  f.head = HeadText(2, HashOf(recs[2], "record_hash"), 3, HashOf(rcps[2], "receipt_hash"));
  WriteCase("blank_middle_head_short", f, refused("the committed line was rewritten"));
  f = base;
  f.records = Unlines({recs[0], recs[1], recs[2], ""});
  WriteCase("blank_trailing", f, ok);
  // The head commits to two records and three are present. A read-only open may only report this;
  // the writable open brings the head up to date.
  f.head = HeadText(2, HashOf(recs[1], "record_hash"), 3, HashOf(rcps[2], "receipt_hash"));
  WriteCase("blank_trailing_head_lags", f, repaired);
  f = base;
  // Two blank lines agree with the head's count of 2, so the refusal rests on there being no
  // record among them.
  f.records = "\n\n";
  f.receipts.clear();
  f.head = HeadText(2, "x", 0, "");
  WriteCase("only_blank", f, refused("holds 2 line(s) and none of them is a record"));
  f = base;
  f.head = HeadText(2, HashOf(recs[1], "record_hash"), 3, HashOf(rcps[2], "receipt_hash"));
  WriteCase("head_lags", f, repaired);
  f = base;
  f.head.clear();
  WriteCase("missing_head", f, refused("no head commitment exists for tenant \"tenant7\""));
  f = base;
  {
    std::string mid = recs[1];
    size_t p = mid.find("agent-1");
    // The replacement has the same length and leaves valid JSON, so only the stored hash of int-b
    // can reveal the edit.
    mid.replace(p, 7, "agent-9");
    f.records = Unlines({recs[0], mid, recs[2]});
  }
  WriteCase("rewritten_middle", f, refused("int-b: stored hashes do not match the stored bytes"));
  f = base;
  f.records = Unlines({recs[0], recs[1]});
  f.receipts = Unlines({rcps[0], rcps[1]});
  WriteCase("cut_tail", f,
            refused("holds 2 lines and the head commitment for tenant \"tenant7\" commits to 3; "
                    "1 records line(s) were removed from the tail and no tombstone accounts"));
  f = base;
  // rcpt-3 is unchanged, yet it is the one refused, because the receipt before it is gone.
  f.receipts = Unlines({rcps[0], rcps[2]});
  WriteCase(
      "receipt_chain_cut", f,
      refused("receipt rcpt-3 (tenant tenant7): stored hash does not match the stored bytes"));
  const Files ts = Base(true);
  std::vector<std::string> trecs = Lines(ts.records);
  f = ts;
  // Leaves int-c and the tombstone. The missing sequences 1 and 2 are the ones it names, so the
  // writable open accepts the cut.
  f.records = Unlines({trecs[2], trecs[3]});
  WriteCase("cut_tail_tombstone", f, repaired);
  f = ts;
  // The tombstone goes as well, so nothing explains the missing sequences.
  f.records = Unlines({trecs[2]});
  WriteCase("cut_tombstone_removed", f,
            refused("tenant tenant7: sequence 1 is missing from the store and no tombstone names "
                    "it"));
  f = base;
  f.records = Unlines({recs[0], recs[1]});
  f.receipts = Unlines({rcps[0], rcps[1]});
  // The hash matches the last line left, so only the count, 3 against 2 lines, shows the loss.
  f.head = HeadText(3, HashOf(recs[1], "record_hash"), 3, HashOf(rcps[2], "receipt_hash"));
  WriteCase("cut_tail_no_tombstone_same_hash", f, refused("no tombstone accounts for them"));
}

std::string Outcome(const base::Result<std::unique_ptr<JournalStore>>& r) {
  if (r) return "ok";
  if (base::Is(r.error(), ErrNeedsRecovery())) return "needs-recovery";
  return "error: " + r.error().Message();
}

// An expected error matches as a substring once its 7-character prefix is cut off, so fixtures
// need not hold the full message. Other outcomes must be equal.
bool Matches(const std::string& got, const std::string& want) {
  if (want.starts_with("error: ")) {
    return got.starts_with("error: ") && got.find(want.substr(7)) != std::string::npos;
  }
  return got == want;
}

// Copies the files of fixture case `name` into `dir`.
void CopyCase(const std::string& name, const TempDir& dir) {
  std::string src = Testdata() + "/" + name;
  const std::vector<base::fs::DirEntry> files = *base::fs::ReadDir(src);
  for (const base::fs::DirEntry& f : files) {
    // The expect file belongs to the test, so the store sees only journal files.
    if (f.name == "expect") continue;
    ASSERT_TRUE(
        base::fs::WriteFile(dir.Join(f.name), *base::fs::ReadFile(src + "/" + f.name), 0600));
  }
}

TEST(Fixtures, EveryOpenCaseHasItsOutcome) {
  std::vector<base::fs::DirEntry> cases = *base::fs::ReadDir(Testdata());
  ASSERT_FALSE(cases.empty());
  for (const base::fs::DirEntry& c : cases) {
    if (!c.is_dir) continue;
    SCOPED_TRACE(c.name);
    std::string src = Testdata() + "/" + c.name;
    // The opens work on a copy, since the writable one changes files and the fixtures must stay as
    // written.
    TempDir dir;
    CopyCase(c.name, dir);
    std::map<std::string, std::string> want;
    std::vector<std::string> expect = Lines(*base::fs::ReadFile(src + "/expect"));
    for (const std::string& l : expect) {
      // Splits at the first separator only, so "readonly: error: x" yields the key readonly and
      // the value "error: x".
      size_t p = l.find(": ");
      want[l.substr(0, p)] = l.substr(p + 2);
    }
    std::string head_before = base::fs::ReadFile(dir.Join("tenant7.head.json")).value_or("");
    std::string got = Outcome(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
    EXPECT_TRUE(Matches(got, want["readonly"])) << got;
    // A read-only open must leave the head alone even when it reports needs-recovery. A missing
    // head reads as empty both times.
    EXPECT_EQ(base::fs::ReadFile(dir.Join("tenant7.head.json")).value_or(""), head_before);
    {
      auto w = NewFileStore(dir.path(), fsutil::RealFileSystem());
      got = Outcome(w);
      EXPECT_TRUE(Matches(got, want["writable"])) << got;
      // A refused open skips the append, but the last open below still runs and must be refused
      // again.
      if (w) {
        // A store that opened takes a further append and still reopens clean,
        // unless its records file ends without a line feed.
        auto r = (*w)->Record(FixtureRecord("int-later", 30));
        if (c.name != "torn_tail") {
          EXPECT_TRUE(r) << r.error().Message();
        }
        EXPECT_TRUE((*w)->Close());
      }
    }
    got = Outcome(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
    EXPECT_TRUE(Matches(got, want["after"])) << got;
  }
}

// The fast line scan and the exact decoder alone give every case the same
// outcome, message for message.
TEST(Fixtures, FastScanAndExactDecoderRefuseAlike) {
  std::vector<base::fs::DirEntry> cases = *base::fs::ReadDir(Testdata());
  for (const base::fs::DirEntry& c : cases) {
    if (!c.is_dir) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyCase(c.name, dir);
    internal::SetLineScan(false);
    // Both opens use the same directory, so a path within a message cannot make the outcomes
    // differ. The scan is switched back on before the second one and stays on for later cases.
    const std::string exact = Outcome(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem()));
    internal::SetLineScan(true);
    EXPECT_EQ(Outcome(NewFileStoreReadOnly(dir.path(), fsutil::RealFileSystem())), exact);
  }
}

}  // namespace
}  // namespace tevu::journal
