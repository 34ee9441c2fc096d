/*
 * Checks the binding of a records sidecar to an export: Bind over a file held in memory,
 * BindWritten over what the writer was given, and BindPaths over two files on disk. Most tests are
 * tables: a case starts from a matching export and sidecar, edits one or both, and names the
 * failure it expects, an empty `want` meaning that the pair still binds. Sidecars are laid out by
 * hand in SidecarOf, or by WriteRecords and read back where left-out receipts matter. Edits that
 * must get past the hash checks seal their receipts again through Resealed, so that a later check
 * is the one that refuses them.
 */
#include "internal/evidencepack/bind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/testing/sealed.h"
#include "internal/hash/canonical.h"
#include "internal/hash/chain.h"

namespace tevu::evidencepack {
namespace {

// A sidecar as WriteRecords would lay it out for `s`.
File SidecarOf(const testing::Sealed& s, const std::string& tenant) {
  File f;
  // The count is set here because no writer fills it in; with no records it is 0, which matches an
  // export of no entries.
  f.header = {.type = "header",
              .schema = std::string(kRecordsSchema),
              .binds = std::string(kBindsSchema),
              .log_id = "log-" + tenant,
              .tenant_id = tenant,
              .entry_count = s.records.size()};
  for (const journal::AuditRecord& r : s.records) {
    f.records.push_back({"record", r.intent.sequence, r.record_hash.str(), r});
    std::string previous;  // the link before each receipt of the chain
    // The scan runs over the whole chain for each record, and `previous` moves on past other
    // records' receipts too: with receipts for records 1 and 3, the line of record 3 names the
    // hash of rcpt-1. No left-out receipts are set, so this suits chains with one receipt a
    // record, in record order.
    for (const journal::Receipt& rc : s.receipts) {
      if (rc.record_hash == r.record_hash) {
        f.receipts.push_back({"receipt", r.intent.sequence, r.record_hash.str(), rc, previous});
      }
      previous = rc.receipt_hash.str();
    }
  }
  return f;
}

// `r` sealed anew as the link after `previous`, as the journal seals a
// receipt.
journal::Receipt Resealed(journal::Receipt r, std::string_view previous) {
  // The old hash is cleared before the receipt is serialized, so that the new one covers the
  // receipt without its own hash. `r` is a copy, and the caller's receipt keeps its old seal.
  r.receipt_hash.clear();
  r.receipt_hash = hash::Chain(previous, *hash::CanonicalJSON(hash::Generic(r)));
  return r;
}

// Spelled out rather than taken from ErrBind(), so that a change of the published wording fails
// the tests. The trailing ": " is what Fail puts between the sentinel and the detail.
const std::string kPrefix = "evidencepack: records sidecar does not bind to the export: ";

TEST(Bind, ExactSidecarBinds) {
  testing::Sealed s = testing::SealRecords("acme", 4);
  verifier::ExportFile exp = testing::ExportOf(s, "acme");
  File f = SidecarOf(s, "acme");
  base::Result<void> b = Bind(&exp, &f);
  EXPECT_TRUE(b) << b.error().Message();

  // Nothing bound to nothing holds: both counts are 0, no line or entry is left to check, and no
  // record stays unpublished.
  testing::Sealed none;
  verifier::ExportFile empty = testing::ExportOf(none, "acme");
  File empty_sidecar = SidecarOf(none, "acme");
  EXPECT_TRUE(Bind(&empty, &empty_sidecar));
}

// The cases run in the order Bind checks: headers and counts, then record lines, receipt lines,
// and last the export's entries. Many edits break more than one rule, and the exact message shows
// which check comes first.
TEST(Bind, RefusesTheFirstMismatch) {
  testing::Sealed s = testing::SealRecords("acme", 3);
  const std::string h1 = s.records[0].record_hash.str();
  const std::string h3 = s.records[2].record_hash.str();
  struct Case {
    const char* name;
    std::function<void(verifier::ExportFile&, File&)> edit;
    // The detail alone; kPrefix is put before it when the messages are compared.
    std::string want;
  };
  // Some wants rest on the order of checks. The extra record line is a duplicate as well, but the
  // count is compared first. The edited actor_id also differs from the export, but the seal is
  // checked before any entry. The receipt with another link fails on its own hash before its place
  // in the chain is looked at. The entry whose sequence becomes 9 is reported as "sequence 9",
  // since an entry's failure is named by the export's number, not the record's.
  const Case cases[] = {
      {"export schema", [](auto& e, auto&) { e.header.schema = "tevu.export/v0"; },
       "export schema \"tevu.export/v0\", want \"tevu.export/v1\""},
      {"sidecar schema", [](auto&, auto& f) { f.header.schema = "tevu.records/v0"; },
       "sidecar schema \"tevu.records/v0\" binds \"tevu.export/v1\""},
      {"other tenant with its own log id",
       [](auto&, auto& f) {
         // Both ids differ here, and the log id is the one reported because it is compared first.
         // The next case leaves the log id alone to reach the tenant check.
         f.header.tenant_id = "beta";
         f.header.log_id = "log-beta";
       },
       "log_id \"log-beta\" does not match export \"log-acme\""},
      {"other tenant under the export's log id",
       [](auto&, auto& f) { f.header.tenant_id = "beta"; },
       "tenant_id \"beta\" does not match export \"acme\""},
      {"entry count", [](auto& e, auto&) { e.entries.pop_back(); },
       "sidecar entry_count 3, export header 3, entries 2"},
      {"one record line more", [](auto&, auto& f) { f.records.push_back(f.records.back()); },
       "sidecar has 4 record lines, header declares 3"},
      {"line without hash", [](auto&, auto& f) { f.records[1].record_hash.clear(); },
       "sidecar record sequence 2 has no record_hash"},
      {"line hash disagrees", [](auto&, auto& f) { f.records[1].record_hash = "ff"; },
       "sidecar line hash \"ff\" disagrees with nested record \"" + s.records[1].record_hash +
           "\""},
      {"line sequence disagrees", [](auto&, auto& f) { f.records[1].sequence = 7; },
       "sidecar sequence 7 disagrees with nested intent sequence 2"},
      {"duplicate record", [](auto&, auto& f) { f.records[2] = f.records[0]; },
       "duplicate sidecar record_hash " + h1},
      {"edited after sealing",
       [](auto&, auto& f) { f.records[2].record.intent.actor_id = "agent-8"; },
       "re-seal of sequence 3: journal: stored file failed integrity verification: intent int-3: "
       "stored hashes do not match the stored bytes"},
      {"receipt without hash", [](auto&, auto& f) { f.receipts[0].record_hash.clear(); },
       "receipt line sequence 1 has no record_hash"},
      {"receipt of no record", [](auto&, auto& f) { f.receipts[0].record_hash = "ab"; },
       "receipt ab has no matching sidecar record"},
      {"receipt nested hash", [](auto&, auto& f) { f.receipts[0].receipt.record_hash = "cd"; },
       "receipt nested record_hash \"cd\" disagrees with line \"" + h1 + "\""},
      {"receipt custody edited, its hash left",
       [](auto&, auto& f) { f.receipts[1].receipt.custody = "broker"; },
       "receipt of sequence 3: journal: stored file failed integrity verification: receipt "
       "rcpt-3 (tenant acme): stored hash does not match the stored bytes"},
      {"receipt confirmation edited, its hash left",
       [](auto&, auto& f) { f.receipts[0].receipt.rail_confirmed = false; },
       "receipt of sequence 1: journal: stored file failed integrity verification: receipt "
       "rcpt-1 (tenant acme): stored hash does not match the stored bytes"},
      {"receipt linked from another hash",
       [](auto&, auto& f) { f.receipts[1].previous_receipt_hash = std::string(64, '0'); },
       "receipt of sequence 3: journal: stored file failed integrity verification: receipt "
       "rcpt-3 (tenant acme): stored hash does not match the stored bytes"},
      {"receipt hash cleared", [](auto&, auto& f) { f.receipts[0].receipt.receipt_hash.clear(); },
       "receipt of sequence 1: journal: stored file failed integrity verification: receipt "
       "rcpt-1 (tenant acme) carries no receipt hash, so it cannot be told whether it was "
       "edited"},
      {"receipt line without its link",
       [](auto&, auto& f) { f.receipts[1].previous_receipt_hash.reset(); },
       "receipt line sequence 3 names no previous_receipt_hash, so its receipt hash cannot be "
       "re-derived; write the sidecar again from the journal"},
      {"entry names no record", [](auto& e, auto&) { e.entries[2].record_hash = "ee"; },
       "export sequence 3 record_hash ee has no sidecar record"},
      {"tenant", [](auto& e, auto&) { e.entries[0].tenant_id = "beta"; },
       "sequence 1: tenant_id: export \"beta\" sidecar \"acme\""},
      {"sequence", [](auto& e, auto&) { e.entries[0].sequence = 9; },
       "sequence 9: sequence: export 9 sidecar 1"},
      {"intent", [](auto& e, auto&) { e.entries[0].intent_id = "x"; },
       "sequence 1: intent_id: export \"x\" sidecar \"int-1\""},
      {"actor", [](auto& e, auto&) { e.entries[0].actor_id = "x"; },
       "sequence 1: actor_id: export \"x\" sidecar \"agent-7\""},
      {"capability", [](auto& e, auto&) { e.entries[0].capability = "x"; },
       "sequence 1: capability: export \"x\" sidecar \"payments.send\""},
      {"tier", [](auto& e, auto&) { e.entries[0].tier = 4; },
       "sequence 1: tier: export R4 sidecar R2"},
      {"allowed", [](auto& e, auto&) { e.entries[1].allowed = true; },
       "sequence 2: allowed: export true sidecar false"},
      {"amount in the last place",
       [](auto& e, auto&) { e.entries[0].amount_usd = std::nextafter(10.25, 11.0); },
       "sequence 1: amount_usd: export 10.250000000000002 sidecar 10.25"},
      {"amount NaN", [](auto& e, auto&) { e.entries[0].amount_usd = std::nan(""); },
       "sequence 1: amount_usd: export NaN sidecar 10.25"},
      {"grant without receipt line", [](auto& e, auto&) { e.entries[1].grant_id = "g-2"; },
       "sequence 2: grant_id: export \"g-2\" sidecar receipt \"\""},
      {"a second receipt line of one record, sealed as well",
       [](auto&, auto& f) {
         // The added line must pass each earlier check to be refused as a second receipt: it
         // extends the last receipt's hash, so the chain goes on, and it is sealed again over that
         // link, so its changed grant_id does not break its hash.
         ReceiptLine later = f.receipts[0];
         later.receipt.grant_id = "g-other";
         later.previous_receipt_hash = f.receipts.back().receipt.receipt_hash.str();
         later.receipt = Resealed(later.receipt, *later.previous_receipt_hash);
         f.receipts.push_back(later);
       },
       "receipt line sequence 1 is a second receipt of record " + h1},
      {"two entries name one record",
       [&](auto& e, auto&) {
         e.entries[2].record_hash = h1;
         // With entry 1 copied whole, each entry agrees with the record it names and the count
         // stays 3. Only the closing pass over unmatched records can tell that record 3 was never
         // published.
         e.entries[2] = e.entries[0];
       },
       "sidecar record_hash " + h3 + " has no matching v1 entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are built anew for each case, so no edit reaches the next one.
    verifier::ExportFile exp = testing::ExportOf(s, "acme");
    File f = SidecarOf(s, "acme");
    c.edit(exp, f);
    base::Result<void> b = Bind(&exp, &f);
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrBind()));
    EXPECT_EQ(b.error().Message(), kPrefix + c.want);
  }
  // The null check comes before either argument is read, so a sound export does not help.
  verifier::ExportFile exp = testing::ExportOf(s, "acme");
  base::Result<void> missing = Bind(&exp, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kPrefix + "export and records sidecar are both required");
}

// Turns a plain vector into the chain type BindWritten takes. The log is local, so the snapshot
// has to stay usable after the log is gone.
template <typename T>
journal::Chain<T> ChainOf(std::vector<T> values) {
  journal::ChainLog<T> log;
  log.Adopt(std::move(values));
  return log.Snapshot();
}

// Binding what the writer is given answers exactly as binding the file it
// writes: the header it fills in, the receipt it picks for each record, the
// first mismatch and the unpublished record named first.
TEST(BindWritten, AnswersAsBindOverTheWrittenFile) {
  testing::Sealed s = testing::SealRecords("acme", 3);
  const std::string h1 = s.records[0].record_hash.str();
  const std::string h2 = s.records[1].record_hash.str();
  const std::string h3 = s.records[2].record_hash.str();
  struct Case {
    const char* name;
    std::function<void(verifier::ExportFile&, Header&, std::vector<journal::AuditRecord>&,
                       std::vector<journal::Receipt>&)>
        edit;
    std::string want;  // empty: binds
  };
  // A header count of 0 is filled in from the records, so that case binds, while any other count
  // stands as given: 2 over three records is refused as "3 record lines, header declares 2". Where
  // records 2 and 3 are both unpublished, the one named has the smaller hash in bytewise order,
  // not the lower sequence, hence std::min in the want.
  const Case cases[] = {
      {"as sealed", [](auto&, auto&, auto&, auto&) {}, ""},
      {"entry count from the records", [](auto&, auto& h, auto&, auto&) { h.entry_count = 0; }, ""},
      {"export of fewer entries",
       [](auto& e, auto& h, auto&, auto&) {
         e.entries.pop_back();
         // The export's header and the sidecar's must both say 2, along with the two entries left,
         // or the entry_count comparison would fail before the record lines are counted.
         e.header.entry_count = h.entry_count = 2;
       },
       "sidecar has 3 record lines, header declares 2"},
      {"other log", [](auto&, auto& h, auto&, auto&) { h.log_id = "log-beta"; },
       "log_id \"log-beta\" does not match export \"log-acme\""},
      {"duplicate record", [](auto&, auto&, auto& r, auto&) { r[2] = r[0]; },
       "duplicate sidecar record_hash " + h1},
      {"the last receipt of a record",
       [](auto&, auto&, auto&, auto& rc) {
         // Sealed onto the end of the chain, this becomes record 1's last outcome, so its line
         // carries g-other while the export still publishes g-1. Without the new seal, Bind over
         // the file would stop at the receipt's hash and never reach the entry.
         journal::Receipt later = rc[0];
         later.grant_id = "g-other";
         rc.push_back(Resealed(later, rc.back().receipt_hash.view()));
       },
       "sequence 1: grant_id: export \"g-1\" sidecar receipt \"g-other\""},
      {"execution-control receipt left out",
       [](auto&, auto&, auto&, auto& rc) {
         // Marked as running, the copy is no outcome, so record 1 stays bound to rcpt-1. It keeps
         // the hash copied from rcpt-1, and the file is still expected to bind: a trailing control
         // receipt takes no part in the result.
         journal::Receipt control = rc[0];
         control.grant_id = "g-other";
         control.execution_state = "running";
         rc.push_back(control);
       },
       ""},
      {"receipt of no record left out",
       [](auto&, auto&, auto&, auto& rc) {
         // No record has this hash, so the receipt is attached to nothing, and both ways of
         // binding are expected to pass it over.
         journal::Receipt stray = rc[0];
         stray.record_hash = "ab";
         rc.push_back(stray);
       },
       ""},
      {"entry names no record",
       [](auto& e, auto&, auto&, auto&) { e.entries[2].record_hash = "ee"; },
       "export sequence 3 record_hash ee has no sidecar record"},
      {"amount", [](auto& e, auto&, auto&, auto&) { e.entries[0].amount_usd = 1; },
       "sequence 1: amount_usd: export 1 sidecar 10.25"},
      {"two records unpublished",
       [](auto& e, auto&, auto&, auto&) { e.entries[1] = e.entries[2] = e.entries[0]; },
       "sidecar record_hash " + std::min(h2, h3) + " has no matching v1 entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifier::ExportFile exp = testing::ExportOf(s, "acme");
    Header header{.log_id = "log-acme", .tenant_id = "acme", .entry_count = 3};
    std::vector<journal::AuditRecord> records = s.records;
    std::vector<journal::Receipt> receipts = s.receipts;
    c.edit(exp, header, records, receipts);
    std::stringstream written;
    // The file is written and read back before BindWritten runs, because that call moves the two
    // vectors away.
    ASSERT_TRUE(WriteRecords(written, header, records, receipts));
    base::Result<File> file = LoadRecordsReader(written);
    ASSERT_TRUE(file) << file.error().Message();
    base::Result<void> from_file = Bind(&exp, &*file);
    base::Result<void> b =
        BindWritten(exp, header, ChainOf(std::move(records)), ChainOf(std::move(receipts)));
    if (c.want.empty()) {
      EXPECT_TRUE(from_file) << from_file.error().Message();
      EXPECT_TRUE(b) << b.error().Message();
      continue;
    }
    ASSERT_FALSE(from_file);
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrBind()));
    // Both messages are held to the same text, so the two paths cannot drift apart in what they
    // check first or in how they word it.
    EXPECT_EQ(from_file.error().Message(), kPrefix + c.want);
    EXPECT_EQ(b.error().Message(), kPrefix + c.want);
  }
}

// A chain whose order is not the records': claim-3, rcpt-3, claim-1,
// rcpt-1, each sealed after the one before, over records 1 to 4.
struct ClaimedChain {
  // Its receipts are replaced by `chain`, so an export or sidecar made from `s` sees the claims
  // too.
  testing::Sealed s;
  std::vector<journal::Receipt> chain;
};
ClaimedChain ClaimedOutOfRecordOrder() {
  ClaimedChain c{testing::SealRecords("acme", 4), {}};
  // Makes the claim that stands before an outcome: "rcpt-3" becomes "claim-3", and the state
  // "claimed" is what marks it as a receipt no line may carry. The hash it copies is stale until
  // the loop below seals it again.
  auto claim_of = [](journal::Receipt r) {
    r.receipt_id = "claim-" + r.receipt_id.str().substr(std::string_view("rcpt-").size());
    r.execution_state = "claimed";
    return r;
  };
  // Of four records, 1 and 3 have receipts, so index 1 is the receipt of record 3. They are copied
  // out because the vector is overwritten at the end.
  const journal::Receipt one = c.s.receipts[0], three = c.s.receipts[1];
  std::string previous;
  // Each receipt is sealed over the hash of the one just appended, the first over an empty link.
  // The order matters: a receipt's hash depends on all those before it.
  for (const journal::Receipt& r : {claim_of(three), three, claim_of(one), one}) {
    c.chain.push_back(Resealed(r, previous));
    previous = c.chain.back().receipt_hash.str();
  }
  c.s.receipts = c.chain;
  return c;
}

// Receipt lines come in chain order, after their records, each carrying the
// claim the sidecar leaves out before it; and the chain is checked across
// lines, so that a line moved, dropped, or edited without every later
// receipt rewritten is refused, while an edit with every later receipt
// rewritten binds: nothing but the chain covers a receipt's outcome.
TEST(Bind, ReceiptChainIsCheckedAcrossLines) {
  const ClaimedChain c = ClaimedOutOfRecordOrder();
  const verifier::ExportFile exp = testing::ExportOf(c.s, "acme");
  std::ostringstream out;
  // entry_count is left at 0 for the writer to fill in from the four records.
  ASSERT_TRUE(WriteRecords(out, {.log_id = "log-acme", .tenant_id = "acme"}, c.s.records, c.chain));
  std::istringstream in(out.str());
  base::Result<File> written = LoadRecordsReader(in);
  ASSERT_TRUE(written) << written.error().Message();
  const File& w = *written;
  ASSERT_EQ(w.receipts.size(), 2u);
  EXPECT_EQ(w.receipts[0].receipt, c.chain[1]);
  EXPECT_EQ(w.receipts[0].left_out_receipts, std::vector<journal::Receipt>{c.chain[0]});
  // The first line starts its tenant's chain, so its link is empty. The second starts where the
  // first ended, at rcpt-3's hash, and not at the claim left out in between.
  EXPECT_EQ(w.receipts[0].previous_receipt_hash, "");
  EXPECT_EQ(w.receipts[1].receipt, c.chain[3]);
  EXPECT_EQ(w.receipts[1].left_out_receipts, std::vector<journal::Receipt>{c.chain[2]});
  EXPECT_EQ(w.receipts[1].previous_receipt_hash, c.chain[1].receipt_hash.str());
  // Both receipt lines follow record 3, the first record line chain order allows.
  std::vector<std::string> kinds;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // A line begins with {"type":" which is 9 characters, so the kind runs from index 9 to the
    // next quote: in a header line that quote is at 15, giving 6 characters, "header".
    kinds.push_back(line.substr(9, line.find('"', 9) - 9));
  }
  // Record 1's receipt has to wait: rcpt-3 comes before it in the chain and itself follows record
  // 3. Record 4 has no receipt and closes the file.
  EXPECT_EQ(kinds, (std::vector<std::string>{"header", "record", "record", "record", "receipt",
                                             "receipt", "record"}));
  base::Result<void> sound = Bind(&exp, &w);
  ASSERT_TRUE(sound) << sound.error().Message();

  const std::string h3 = c.chain[1].receipt_hash.str();
  const std::string claim1 = c.chain[2].receipt_hash.str();
  // `extends` is the link the line names; `at` is the hash the receipt line before it ended on,
  // empty at the start of the chain.
  auto not_following = [](int seq, const std::string& extends, const std::string& at) {
    return base::text::Sprintf(
        "receipt line sequence %d does not follow the receipt line before it: it extends %q, "
        "where the sidecar's chain stands at %q",
        seq, extends, at);
  };
  // The outcome of record 3 told otherwise, its own hash derived again.
  auto edit_three = [](File& f) {
    // The new hash is derived over claim-3, the receipt just before it in this line's run. The
    // line is then sound in itself, and only the link named by the next line shows the change.
    ReceiptLine& l = f.receipts[0];
    l.receipt.rail_confirmed = false;
    l.receipt = Resealed(l.receipt, l.left_out_receipts[0].receipt_hash.view());
  };
  struct Case {
    const char* name;
    std::function<void(File&)> edit;
    std::string want;  // empty: binds
  };
  // Swapping or removing lines leaves each line's own hashes intact, so only the comparison across
  // lines refuses them: record 1's line extends rcpt-3's hash while the chain still stands at the
  // empty start. Dropping or editing claim-3 is caught earlier, within the line: without it rcpt-3
  // is derived from the empty link, and with an edited note the claim's own hash fails.
  const Case cases[] = {
      {"lines swapped", [](File& f) { std::swap(f.receipts[0], f.receipts[1]); },
       not_following(1, h3, "")},
      {"a line removed", [](File& f) { f.receipts.erase(f.receipts.begin()); },
       not_following(1, h3, "")},
      {"an outcome edited, its hash derived again", edit_three,
       "receipt line sequence 1 does not follow the receipt line before it: it extends \"" + h3 +
           "\", where the sidecar's chain stands at \""},
      {"the same edit with every later receipt rewritten",
       [&](File& f) {
         edit_three(f);
         ReceiptLine& l = f.receipts[1];
         // The rewrite has to go in chain order: the link to the edited receipt, then claim-1 over
         // that link, then rcpt-1 over the new claim. Any other order would seal over a hash that
         // is about to change.
         l.previous_receipt_hash = f.receipts[0].receipt.receipt_hash.str();
         l.left_out_receipts[0] = Resealed(l.left_out_receipts[0], *l.previous_receipt_hash);
         l.receipt = Resealed(l.receipt, l.left_out_receipts[0].receipt_hash.view());
       },
       ""},
      {"a left-out claim dropped", [](File& f) { f.receipts[0].left_out_receipts.clear(); },
       "receipt of sequence 3: journal: stored file failed integrity verification: receipt rcpt-3 "
       "(tenant acme): stored hash does not match the stored bytes"},
      {"a left-out claim edited",
       [](File& f) { f.receipts[0].left_out_receipts[0].note = "not dispatched after all"; },
       "receipt of sequence 3: journal: stored file failed integrity verification: receipt "
       "claim-3 (tenant acme): stored hash does not match the stored bytes"},
      {"a link past the claim left out before it",
       [&](File& f) {
         f.receipts[1].left_out_receipts.clear();
         // rcpt-1 was sealed right after claim-1, so its hash still holds from this link. The
         // chain, though, ended at rcpt-3, and the gap where the claim stood is what gets refused.
         f.receipts[1].previous_receipt_hash = claim1;
       },
       not_following(1, claim1, h3)},
      {"claims left out with nothing carried for them",
       [](File& f) {
         for (ReceiptLine& l : f.receipts) {
           // The hash is read before the claims are cleared. Each line is again sound by itself,
           // and the very first one is refused because a chain must start from the empty link.
           l.previous_receipt_hash = l.left_out_receipts[0].receipt_hash.str();
           l.left_out_receipts.clear();
         }
       },
       not_following(3, c.chain[0].receipt_hash.str(), "")},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    File f = w;
    cs.edit(f);
    base::Result<void> b = Bind(&exp, &f);
    if (cs.want.empty()) {
      EXPECT_TRUE(b) << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrBind()));
    // Only the start is compared, because the edited-outcome case ends its want at the opening
    // quote of a hash that is derived inside the edit.
    EXPECT_TRUE(b.error().Message().starts_with(kPrefix + cs.want)) << b.error().Message();
  }
}

// Records 1 to 5 (receipts for 1, 3 and 5) with their receipts sealed in
// `order`, and the sidecar the writer lays out for them.
struct Laid {
  testing::Sealed s;
  File file;
};
Laid LaidOut(std::vector<journal::Receipt> order) {
  // The receipts in `order` come from the caller's own SealRecords call, so they attach to these
  // records only because sealing the same tenant and count gives the same record hashes each time.
  Laid l{testing::SealRecords("acme", 5), {}};
  std::string previous;
  for (journal::Receipt& r : order) {
    // Sealing happens here for the whole chain, so callers may pass receipts with stale hashes and
    // in any order.
    r = Resealed(r, previous);
    previous = r.receipt_hash.str();
  }
  l.s.receipts = std::move(order);
  std::ostringstream out;
  // EXPECT is used because ASSERT needs a function returning void. If loading fails, the test is
  // already marked failed and `file` stays empty.
  EXPECT_TRUE(
      WriteRecords(out, {.log_id = "log-acme", .tenant_id = "acme"}, l.s.records, l.s.receipts));
  std::istringstream in(out.str());
  base::Result<File> f = LoadRecordsReader(in);
  EXPECT_TRUE(f) << f.error().Message();
  if (f) l.file = *std::move(f);
  return l;
}

// The receipt line of the record of sequence `seq`.
ReceiptLine& LineOf(File& f, uint64_t seq) {
  // The reference points into f.receipts, so an edit that erases lines must do so after its last
  // use.
  for (ReceiptLine& l : f.receipts) {
    if (l.sequence == seq) return l;
  }
  ADD_FAILURE() << "no receipt line of sequence " << seq;
  return f.receipts.front();
}

// A receipt moved from one line into another's left-out ones keeps the chain
// whole and changes no receipt's bytes, so each record is bound to its last
// outcome: its line carries that one, never a claim, and an outcome left out
// is one its record's line could not carry, an earlier one.
TEST(Bind, EachRecordBindsToItsLastOutcome) {
  const testing::Sealed base = testing::SealRecords("acme", 5);
  const journal::Receipt one = base.receipts[0], three = base.receipts[1], five = base.receipts[2];
  // Both copies keep record 1's record_hash, which is what makes them receipts of the same record;
  // the ids are changed so that messages can tell them apart.
  journal::Receipt failed = one;  // record 1's later outcome
  failed.receipt_id = "rcpt-1-retry";
  failed.effect = "failed";
  failed.rail_confirmed = false;
  journal::Receipt claim = one;
  claim.receipt_id = "claim-1";
  claim.execution_state = "claimed";
  const std::string h1 = base.records[0].record_hash.str();
  auto hash_of = [](const journal::Receipt& r) { return r.receipt_hash.str(); };
  // The record is fixed to h1 because each case that expects this message misplaces an outcome of
  // record 1. `seq` is the line that leaves it out, not the record's own.
  auto leaves_out = [&](int seq, const char* receipt) {
    return base::text::Sprintf(
        "receipt line sequence %d leaves out the outcome receipt %s of record %s, whose own line "
        "carries no later one: a record binds to its last outcome receipt, which its own line "
        "carries",
        seq, receipt, h1);
  };
  struct Case {
    const char* name;
    std::vector<journal::Receipt> order;
    std::function<void(File&)> edit;  // null: the sidecar as written
    std::string want;                 // empty: binds
  };
  // Places count all receipts in file order, left-out ones included. As written, {one, failed,
  // three, five} carries record 1's outcome at place 1 with rcpt-1 left out at 0, which is
  // earlier, so it binds. With `failed` moved into record 3's line, record 1 carries place 0 and
  // the left-out one is at 1, so it is refused. In the order {one, three, failed, five}, rcpt-1 is
  // left out at 0 in record 3's line and record 1 carries place 2, which binds.
  const Case cases[] = {
      {"two outcomes in a row, as written", {one, failed, three, five}, nullptr, ""},
      {"the last outcome moved into the next line's left-outs, the earlier one carried",
       {one, failed, three, five},
       [&](File& f) {
         ReceiptLine& l1 = LineOf(f, 1);
         ReceiptLine& l3 = LineOf(f, 3);
         // Copied, since it is needed after l1's own receipt and left-out list are overwritten.
         // The chain order one, failed, three is kept throughout, so each hash and link still
         // holds and only the last-outcome rule can refuse the file.
         const journal::Receipt earlier = l1.left_out_receipts.at(0);
         l3.left_out_receipts = {l1.receipt};
         l3.previous_receipt_hash = hash_of(earlier);
         l1.receipt = earlier;
         l1.left_out_receipts.clear();
       },
       leaves_out(3, "rcpt-1-retry")},
      {"both outcomes moved into the next line's left-outs, the record's line dropped",
       {one, failed, three, five},
       [&](File& f) {
         ReceiptLine& l1 = LineOf(f, 1);
         ReceiptLine& l3 = LineOf(f, 3);
         l3.left_out_receipts = {l1.left_out_receipts.at(0), l1.receipt};
         l3.previous_receipt_hash = "";
         // Erased last, because l1 and l3 refer into this vector. With its line gone, record 1 is
         // carried nowhere, so the first of its left-out outcomes, rcpt-1, is already refused.
         f.receipts.erase(f.receipts.begin());
       },
       leaves_out(3, "rcpt-1")},
      {"an earlier outcome left out in another record's line, as written",
       {one, three, failed, five},
       nullptr,
       ""},
      {"the last outcome left out two lines on, the earlier one carried",
       {one, three, failed, five},
       [&](File& f) {
         // As written: 3 {one; three}, 1 {failed}, 5 {five}.
         ReceiptLine l1 = LineOf(f, 1), l3 = LineOf(f, 3), l5 = LineOf(f, 5);
         // Here the lines are copies, since their order changes too. The new order 1 {one}, 3
         // {three}, 5 {failed; five} keeps the chain: record 1 carries place 0 while its later
         // outcome is left out at place 2.
         const journal::Receipt earlier = l3.left_out_receipts.at(0);
         l5.left_out_receipts = {l1.receipt};
         l5.previous_receipt_hash = hash_of(l3.receipt);
         l1.receipt = earlier;
         l1.previous_receipt_hash = "";
         l3.left_out_receipts.clear();
         l3.previous_receipt_hash = hash_of(earlier);
         f.receipts = {l1, l3, l5};
       },
       leaves_out(5, "rcpt-1-retry")},
      {"a dispatch claim carried, the outcome after it left out",
       {claim, one, three, five},
       [&](File& f) {
         ReceiptLine& l1 = LineOf(f, 1);
         ReceiptLine& l3 = LineOf(f, 3);
         // The outcome is taken from l1 before the claim replaces it, and the claim's hash is read
         // before the left-out list is cleared. Record 1's line comes first in the file, so its
         // claim is reported before the outcome left out in record 3's line.
         l3.left_out_receipts = {l1.receipt};
         l3.previous_receipt_hash = hash_of(l1.left_out_receipts.at(0));
         l1.receipt = l1.left_out_receipts.at(0);
         l1.left_out_receipts.clear();
       },
       "receipt line sequence 1 carries the execution-control receipt claim-1, which a record's "
       "line never carries: a record binds to its last outcome receipt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Laid l = LaidOut(c.order);
    if (c.edit) c.edit(l.file);
    // Built from the receipts as laid out, before the edit. The refusals expected here come from
    // receipt lines, which are checked before any export entry.
    const verifier::ExportFile exp = testing::ExportOf(l.s, "acme");
    base::Result<void> b = Bind(&exp, &l.file);
    if (c.want.empty()) {
      EXPECT_TRUE(b) << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrBind()));
    EXPECT_EQ(b.error().Message(), kPrefix + c.want);
  }
}

TEST(Bind, PathsLoadBothFiles) {
  base::testing::TempDir dir;
  testing::Sealed s = testing::SealRecords("acme", 3);
  const std::string export_path = dir.Join("acme.jsonl");
  const std::string records_path = dir.Join("acme.records.jsonl");
  ASSERT_TRUE(
      base::fs::WriteFile(export_path, testing::ExportText(testing::ExportOf(s, "acme")), 0644));
  ASSERT_TRUE(WriteRecordsFile(records_path, {.log_id = "log-acme", .tenant_id = "acme"}, s.records,
                               s.receipts, fsutil::RealFileSystem()));
  base::Result<void> b = BindPaths(export_path, records_path, fsutil::RealFileSystem());
  EXPECT_TRUE(b) << b.error().Message();

  // A sidecar of the wrong export, and one with a changed record.
  testing::Sealed other = testing::SealRecords("acme", 4);
  // The same path is written over with a sidecar of four records. Its ids match the export, so the
  // counts are the first thing to differ.
  ASSERT_TRUE(WriteRecordsFile(records_path, {.log_id = "log-acme", .tenant_id = "acme"},
                               other.records, other.receipts, fsutil::RealFileSystem()));
  b = BindPaths(export_path, records_path, fsutil::RealFileSystem());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), kPrefix + "sidecar entry_count 4, export header 3, entries 3");

  std::vector<journal::AuditRecord> changed = s.records;
  // The record keeps its old seal. The amount also no longer matches the export, but seals are
  // checked before entries, so the re-seal is what fails.
  changed[1].intent.amount_usd = 99;
  ASSERT_TRUE(WriteRecordsFile(records_path, {.log_id = "log-acme", .tenant_id = "acme"}, changed,
                               s.receipts, fsutil::RealFileSystem()));
  b = BindPaths(export_path, records_path, fsutil::RealFileSystem());
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrBind()));
  // Only the start of the detail is looked for, as the rest is the journal's wording.
  EXPECT_NE(b.error().Message().find("re-seal of sequence 2: "), std::string::npos);

  // The export is loaded first, so the sidecar is not read at all. A loader's error comes back
  // without ErrBind, which lets a caller tell a file that cannot be read from a pair that does not
  // bind.
  base::Result<void> no_export =
      BindPaths(dir.Join("none.jsonl"), records_path, fsutil::RealFileSystem());
  ASSERT_FALSE(no_export);
  EXPECT_FALSE(base::Is(no_export.error(), ErrBind()));
  EXPECT_EQ(no_export.error().Message(), "verifier: open export: open " + dir.Join("none.jsonl") +
                                             ": no such file or directory");
}

}  // namespace
}  // namespace tevu::evidencepack
