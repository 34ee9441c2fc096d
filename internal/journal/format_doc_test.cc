// The worked example of docs/journal-format.md, held against the journal
// that writes it. The page's stored lines and head are the bytes a store
// writes for its records and receipts; every block of hashed bytes on the
// page is rebuilt from the stored lines as the page tells a reader to, and
// its SHA-256, taken here with the plain digest and not the journal's
// sealing code, is the seal the line carries and the page names. So the page
// and the journal cannot drift apart.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"

namespace tevu::journal {
namespace {

using base::json::Value;
using hash::Generic;
using hash::GenericList;

#ifndef TEVU_JOURNAL_FORMAT_DOC
#define TEVU_JOURNAL_FORMAT_DOC "docs/journal-format.md"
#endif

constexpr std::string_view kDir = "/journal";

// Precondition: the text is valid RFC 3339, since the result is dereferenced unchecked. Instant
// sends times read from stored lines through here, so those have to parse too.
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// The example's journal: two decisions of tenant7 and a receipt for each.
struct Files {
  std::string records, receipts, head;
};

// Writes the example through a real store over an in-memory file system and returns the files'
// bytes. The input times and amounts are literals, so the page can quote the result exactly;
// changing one means changing the page. It returns a value, so it uses EXPECT with an early
// return, as gtest's ASSERT macros need a void function.
Files WriteExample() {
  AuditRecord allowed;
  allowed.intent.intent_id = "intent-1";
  allowed.intent.tenant_id = "tenant7";
  allowed.intent.actor_id = "agent-1";
  allowed.intent.task_id = "task-9";
  allowed.intent.capability = "pay";
  allowed.intent.tier = types::RiskTier::kR2;
  allowed.intent.amount_usd = 12.5;
  allowed.intent.requested_at = At("2026-01-01T09:00:00Z");
  allowed.decision.allowed = true;
  allowed.decision.matched_rule_id = "r1";
  allowed.decision.reason = "allowed by rule r1";
  allowed.decision.grant_ttl = base::Duration::kMinute * 5;
  allowed.decision.decided_at = At("2026-01-01T09:00:00.25Z");
  allowed.policy_bundle_id = "pb_0123456789abcdef";
  allowed.sealed_at = At("2026-01-01T09:00:00.5Z");
  // Repeats the intent's tenant, actor, task, capability, tier and amount, and the decision's
  // five-minute lifetime, by position. BindReplay turns it into the evaluator input stored on the
  // line.
  const policy::Request req{"tenant7",
                            "agent-1",
                            "task-9",
                            "pay",
                            types::RiskTier::kR2,
                            12.5,
                            base::Duration::kMinute * 5};
  // Only this record is bound, so only it carries an evaluator input and an input hash. That gives
  // it four hashed blocks on the page, where the denied record has three.
  EXPECT_TRUE(BindReplay(allowed, hash::SHA256Hex("bundle pb_0123456789abcdef"), req));

  // Sets no task id and no replay fields, so the example also covers keys missing from a stored
  // line: task_id is not written when empty, yet the intent layout still holds an empty text in
  // its slot.
  AuditRecord denied;
  denied.intent.intent_id = "intent-2";
  denied.intent.tenant_id = "tenant7";
  denied.intent.actor_id = "agent-1";
  denied.intent.capability = "wire";
  denied.intent.tier = types::RiskTier::kR3;
  denied.intent.amount_usd = 250000;
  denied.intent.requested_at = At("2026-01-01T09:05:00Z");
  denied.decision.matched_rule_id = "r2";
  denied.decision.reason = "amount > limit";
  denied.decision.decided_at = At("2026-01-01T09:05:00Z");
  denied.policy_bundle_id = "pb_0123456789abcdef";
  denied.sealed_at = At("2026-01-01T09:05:00Z");

  Receipt executed;
  executed.receipt_id = "rcpt-1";
  executed.intent_id = "intent-1";
  executed.tenant_id = "tenant7";
  executed.custody = "inline";
  executed.class_ = types::EffectClass::kExecuted;
  executed.rail_confirmed = true;
  executed.issued_at = At("2026-01-01T09:00:01Z");

  Receipt refused;
  refused.receipt_id = "rcpt-2";
  refused.intent_id = "intent-2";
  refused.tenant_id = "tenant7";
  refused.class_ = types::EffectClass::kDenied;
  refused.issued_at = At("2026-01-01T09:05:01Z");

  fsutil::testing::MemoryFileSystem fs;
  {
    // The inner scope ends the store's life, after Close, before the files are read below. If the
    // store cannot be made, the empty result gives ExpectedBlocks no lines and SetUp fails.
    auto st = NewFileStore(kDir, fs);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {};
    for (const AuditRecord& r : {allowed, denied}) {
      base::Result<void> w = (*st)->Record(r);
      EXPECT_TRUE(w) << w.error().Message();
    }
    // The order is part of the example: each receipt's link covers the hash of the one before it,
    // so swapping the two would change both hashes.
    for (const Receipt& r : {executed, refused}) {
      base::Result<void> w = (*st)->RecordReceipt(r);
      EXPECT_TRUE(w) << w.error().Message();
    }
    EXPECT_TRUE((*st)->Close());
  }
  return {fs.Contents(RecordPath(kDir, "tenant7")).value_or(""),
          fs.Contents(ReceiptPath(kDir, "tenant7")).value_or(""),
          fs.Contents(HeadPath(kDir, "tenant7")).value_or("")};
}

// One fenced block of the page's worked example and the hash the page gives
// after it (empty when it gives none before the next block).
struct Block {
  std::string text;  // its lines, each with its line feed
  std::string named_hash;
};

bool IsHexHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The first `…` span of 64 hex digits in `prose`, or "".
std::string FirstNamedHash(std::string_view prose) {
  for (size_t at = prose.find('`'); at != std::string_view::npos; at = prose.find('`', at)) {
    const size_t end = prose.find('`', at + 1);
    if (end == std::string_view::npos) break;
    std::string_view span = prose.substr(at + 1, end - at - 1);
    if (IsHexHash(span)) return std::string(span);
    // Resuming past the closing backtick keeps the pairs in step. If a short span stands before
    // the hash, starting on its closing backtick would read the prose between the two as a span.
    at = end + 1;
  }
  return "";
}

// The fenced blocks of the section "## Worked example" of the page.
std::vector<Block> ExampleBlocks() {
  base::Result<std::string> page = base::fs::ReadFile(TEVU_JOURNAL_FORMAT_DOC);
  EXPECT_TRUE(page) << page.error().Message();
  if (!page) return {};
  std::string_view text = *page;
  // The leading line feed ties the heading to the start of a line, so a mention of it within a
  // sentence does not match.
  const size_t start = text.find("\n## Worked example\n");
  EXPECT_NE(start, std::string_view::npos) << "the page has no worked example";
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start + 1);
  // The text now begins at the section's own heading, without the line feed before it, so this
  // finds the next second-level heading. A third-level one has another hash sign where the space
  // is sought, so it stays in the section.
  if (size_t next = text.find("\n## "); next != std::string_view::npos) text = text.substr(0, next);

  std::vector<Block> blocks;
  std::string prose;
  bool inside = false;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack a line feed: eol is then npos, substr takes the rest and the whole
    // text is dropped, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.starts_with("```")) {
      if (!inside) {
        // When a block opens, prose holds the text since the block before it, so a hash found
        // there belongs to that earlier block. Text before the first block belongs to none and is
        // dropped.
        if (!blocks.empty()) blocks.back().named_hash = FirstNamedHash(prose);
        blocks.emplace_back();
        prose.clear();
      }
      inside = !inside;
      continue;
    }
    if (inside) {
      blocks.back().text.append(line).push_back('\n');
    } else {
      prose.append(line).push_back('\n');
    }
  }
  EXPECT_FALSE(inside) << "the worked example ends inside a block";
  // No fence follows the last block's prose, so its hash is taken here.
  if (!blocks.empty()) blocks.back().named_hash = FirstNamedHash(prose);
  return blocks;
}

// Splits at line feeds and drops them. A final line feed adds no empty entry, so a file of two
// stored lines gives a size of 2.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    out.emplace_back(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  }
  return out;
}

Value Parsed(std::string_view line) {
  base::Result<Value> v = base::json::ParseOne(line);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *std::move(v) : Value::EmptyObject();
}

// The items of a layout read from a stored object as the page tells: a key
// the line leaves out stands for the empty value of its kind, numbers keep
// their exact value and times are brought to UTC.
Generic Text(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v == nullptr ? Generic("") : Generic(v->string_value());
}
// Carries the number as its stored text and not through a double, so an amount such as 12.5 or a
// long integer reaches the canonical writer with no rounding here.
Generic Number(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v == nullptr ? Generic(0) : Generic(base::json::Number{v->number_text()});
}
Generic Flag(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v != nullptr && v->bool_value();
}
Generic Instant(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  return v == nullptr ? Generic(base::Time()) : Generic(At(v->string_value()));
}
// For layout items that carry their name: an empty identity source becomes a list of that name and
// an empty text, not a bare value.
Generic Pair(std::string_view name, Generic v) { return GenericList{Generic(name), std::move(v)}; }

std::string Canonical(const Generic& v) {
  base::Result<std::string> c = hash::CanonicalJSON(v);
  EXPECT_TRUE(c) << c.error().Message();
  return c.value_or("");
}

// Rebuilds the bytes intent_hash covers: a list that starts with the layout's name and then holds
// values mostly by position. A key the line leaves out still fills its slot, so no value slides
// into a neighbour's place. The order is that of the hashed bytes, not of the stored keys.
std::string IntentLayout(const Value& in) {
  GenericList l = {"tevu/intent/2"};
  for (const char* key : {"intent_id", "tenant_id", "actor_id", "kind", "model_provider",
                          "model_family", "model", "model_source", "task_id", "work_id"}) {
    l.push_back(Text(in, key));
  }
  l.push_back(Number(in, "work_revision"));
  for (const char* key : {"effect_key", "approval_id", "correlation_id", "parent_intent_id",
                          "contract_id", "capability", "action", "resource_id", "data_class"}) {
    l.push_back(Text(in, key));
  }
  l.push_back(Number(in, "tier"));
  l.push_back(Number(in, "amount_usd"));
  l.push_back(Number(in, "amount_at_risk_usd"));
  l.push_back(Text(in, "payload_hash"));
  l.push_back(Instant(in, "requested_at"));
  l.push_back(Instant(in, "observation_expires_at"));
  const Value* tombstone = in.Find("tombstone");
  // Without a tombstone a default Generic keeps the slot; with one, the stored object goes in
  // whole.
  l.push_back(tombstone == nullptr ? Generic() : Generic(*tombstone));
  l.push_back(Number(in, "sequence"));
  for (const char* key :
       {"identity_source", "capability_version", "approval_policy_id", "budget_grant_id"}) {
    l.push_back(Pair(key, Text(in, key)));
  }
  l.push_back(Pair("human_free_approval", Flag(in, "human_free_approval")));
  l.push_back(Pair("human_free_approval_sponsor", Text(in, "human_free_approval_sponsor")));
  l.push_back(Pair("human_free_approval_at", Instant(in, "human_free_approval_at")));
  return Canonical(l);
}

std::string DecisionLayout(const Value& d) {
  return Canonical(GenericList{"tevu/decision/1", Flag(d, "allowed"), Flag(d, "requires_approval"),
                               Flag(d, "requires_dual_control"), Flag(d, "requires_step_up"),
                               Text(d, "matched_rule_id"), Text(d, "reason"),
                               Number(d, "grant_ttl"), Instant(d, "decided_at")});
}

// Intent and decision enter through their hashes, and the evaluator input only as input_hash, so a
// change to one of them shows here once its own hash is taken again. Tenant and sequence come from
// the nested intent.
std::string RecordLayout(const Value& rec) {
  const Value& in = *rec.Find("intent");
  return Canonical(GenericList{"tevu/record/2", Text(rec, "intent_hash"),
                               Text(rec, "decision_hash"), Text(rec, "policy_bundle_id"),
                               Text(rec, "engine_version"), Text(in, "tenant_id"),
                               Number(in, "sequence"), Instant(rec, "sealed_at"),
                               Text(rec, "policy_bundle_hash"), Text(rec, "input_hash")});
}

// The receipt's stored object without its receipt_hash, canonically.
std::string ReceiptEntry(const Value& r) {
  Value::Object kept;
  for (const Value::Member& m : r.object()) {
    // A hash cannot cover itself, so this one key is dropped; everything else on the line stays
    // in, also keys this test does not name.
    if (m.key != "receipt_hash") kept.push_back(m);
  }
  return Canonical(Value::FromObject(std::move(kept)));
}

std::string Sha256Hex(std::string_view bytes) {
  return base::encoding::HexEncode(base::crypto::Sha256(bytes));
}

// What each block of the example is, in the page's order: the three files,
// then the bytes of each seal. A hashed block is one line; its hash is that of
// `prefix` and the line, without its line feed.
struct Expected {
  std::string what;
  bool hashed;
  std::string bytes;   // the block's lines
  std::string prefix;  // hashed before the block's bytes
  std::string seal;    // the hash the stored line carries
};

// Lists the blocks in the page's order, as the tests match the two by index. Three files, four
// blocks for the bound record, three for the other and two receipt entries make the 12 that SetUp
// demands.
std::vector<Expected> ExpectedBlocks(const Files& f) {
  const std::vector<std::string> records = Lines(f.records);
  const std::vector<std::string> receipts = Lines(f.receipts);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(receipts.size(), 2u);
  if (records.size() != 2 || receipts.size() != 2) return {};
  std::vector<Expected> out = {
      {"records file", false, f.records, "", ""},
      {"receipts file", false, f.receipts, "", ""},
      {"head file", false, f.head, "", ""},
  };
  for (const std::string& line : records) {
    const Value rec = Parsed(line);
    const Value& in = *rec.Find("intent");
    const std::string id = in.Find("intent_id")->string_value();
    // The key asked for must be on the line. The intent, decision and record hashes are written
    // even when empty, and input_hash is asked for only beside an evaluator input, which
    // BindReplay sets together with it.
    auto seal = [&rec](const char* key) { return rec.Find(key)->string_value(); };
    out.push_back({id + " intent layout", true, IntentLayout(in) + "\n", "", seal("intent_hash")});
    out.push_back({id + " decision layout", true, DecisionLayout(*rec.Find("decision")) + "\n", "",
                   seal("decision_hash")});
    if (const Value* input = rec.Find("evaluator_input")) {
      out.push_back(
          {id + " evaluator input", true, input->string_value() + "\n", "", seal("input_hash")});
    }
    out.push_back({id + " record layout", true, RecordLayout(rec) + "\n", "", seal("record_hash")});
  }
  std::string previous = "tevu/genesis";
  for (const std::string& line : receipts) {
    const Value r = Parsed(line);
    const std::string link = r.Find("receipt_hash")->string_value();
    // The link hashes the previous link, a NUL byte and the entry. For rcpt-1 the previous link is
    // the fixed text tevu/genesis; for rcpt-2 it is the receipt_hash of rcpt-1.
    out.push_back({r.Find("receipt_id")->string_value() + " entry", true, ReceiptEntry(r) + "\n",
                   previous + '\0', link});
    previous = link;
  }
  return out;
}

class FormatDocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = WriteExample();
    want_ = ExpectedBlocks(files_);
    page_ = ExampleBlocks();
    // A fatal failure here keeps the test bodies from running, so they can index want_ and page_
    // without checking sizes again.
    ASSERT_EQ(want_.size(), 12u);
    ASSERT_EQ(page_.size(), want_.size())
        << "the worked example's blocks are the three files and nine blocks of hashed bytes";
  }

  Files files_;
  std::vector<Expected> want_;
  std::vector<Block> page_;
};

TEST_F(FormatDocTest, PageBlocksAreTheFilesAndTheBytesTheirSealsCover) {
  for (size_t i = 0; i < want_.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "block " << i + 1 << ": " << want_[i].what);
    EXPECT_EQ(page_[i].text, want_[i].bytes);
  }
}

TEST_F(FormatDocTest, EverySealIsTheSha256OfTheBytesThePageGives) {
  for (size_t i = 0; i < want_.size(); ++i) {
    if (!want_[i].hashed) continue;
    SCOPED_TRACE(testing::Message() << "block " << i + 1 << ": " << want_[i].what);
    // Starts from the page's bytes and not the expected ones, so the digest is one a reader of the
    // page would get.
    std::string bytes = page_[i].text;
    ASSERT_TRUE(bytes.ends_with("\n")) << "a block ends with its line feed";
    bytes.pop_back();
    ASSERT_EQ(bytes.find('\n'), std::string::npos) << "hashed bytes are one line";
    const std::string digest = Sha256Hex(want_[i].prefix + bytes);
    EXPECT_EQ(digest, want_[i].seal) << "the seal the journal stored";
    EXPECT_EQ(page_[i].named_hash, digest) << "the hash the page names after the block";
  }
}

TEST_F(FormatDocTest, HeadNamesTheLastSealOfEachFile) {
  // Blocks 0, 1 and 2 are the records, receipts and head files, as ExpectedBlocks lists them.
  // Counts are compared as text, so the head has to say 2 and not 2.0.
  const Value head = Parsed(page_[2].text);
  const std::vector<std::string> records = Lines(page_[0].text);
  const std::vector<std::string> receipts = Lines(page_[1].text);
  ASSERT_FALSE(records.empty());
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(head.Find("record_count")->number_text(), std::to_string(records.size()));
  EXPECT_EQ(head.Find("record_hash")->string_value(),
            Parsed(records.back()).Find("record_hash")->string_value());
  EXPECT_EQ(head.Find("receipt_count")->number_text(), std::to_string(receipts.size()));
  EXPECT_EQ(head.Find("receipt_hash")->string_value(),
            Parsed(receipts.back()).Find("receipt_hash")->string_value());
}

// The page's three files, put in a directory, are a journal an open accepts
// whole: every seal and link verifies and the head matches.
TEST_F(FormatDocTest, PageFilesOpenAsAJournal) {
  // A fresh file system holds the page's bytes alone, so nothing the example store wrote can help
  // the open succeed.
  fsutil::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll(kDir, 0700));
  const std::pair<std::string, const std::string*> files[] = {
      {RecordPath(kDir, "tenant7"), &page_[0].text},
      {ReceiptPath(kDir, "tenant7"), &page_[1].text},
      {HeadPath(kDir, "tenant7"), &page_[2].text},
  };
  for (const auto& [path, text] : files) {
    auto f = fs.Open(path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(*text));
    ASSERT_TRUE((*f)->Close());
  }
  auto st = NewFileStoreReadOnly(kDir, fs);
  ASSERT_TRUE(st) << st.error().Message();
  auto [rec, found] = (*st)->AuthorizingByIntent("intent-1");
  EXPECT_TRUE(found);
  base::Result<std::vector<Receipt>> receipts = (*st)->Receipts("tenant7");
  ASSERT_TRUE(receipts) << receipts.error().Message();
  EXPECT_EQ(receipts->size(), 2u);
  EXPECT_TRUE((*st)->Close());
}

}  // namespace
}  // namespace tevu::journal
