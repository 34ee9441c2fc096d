/*
 * Pins the byte form of a record line, the seal over it and the refusals of VerifyRecord and
 * ToWork. The record cases start from CreateRecord, change a few fields and look at the encoded
 * text, because the hash covers those bytes and any drift in key order, escaping or number format
 * would break lines already stored. The snapshot case works on types::Work directly and needs no
 * record.
 */
#include "internal/work/record.h"

#include <gtest/gtest.h>

#include "internal/base/json/codec.h"
#include "internal/hash/canonical.h"
#include "internal/work/work.h"

namespace tevu::work {
namespace {

// The baseline create record, unsealed: hash and prev_hash stay empty, as for a tenant's first
// record. The title holds <, > and & so that the encoding has something to escape.
DiskRecord CreateRecord() {
  DiskRecord rec;
  rec.version = 1;
  rec.tenant_id = "t1";
  rec.seq = 1;
  rec.op = "create";
  rec.at = "2026-01-01T00:00:00Z";
  rec.work.work_id = "w1";
  rec.work.tenant_id = "t1";
  rec.work.title = "Refund <order> & more";
  rec.work.state = 1;
  rec.work.sponsor = "mgr";
  rec.work.budget_usd = 100;
  rec.work.created_at = "2026-01-01T00:00:00Z";
  rec.work.updated_at = "2026-01-01T00:00:00Z";
  rec.work.revision = 1;
  return rec;
}

TEST(WorkRecord, LineBytesAndSeal) {
  auto sealed = SealRecord(CreateRecord());
  ASSERT_TRUE(sealed);
  // The full line as it is hashed, with the hash key empty. Keys such as parent_id, assignee and
  // deadline are absent because they are empty, while committed_usd stays although it is 0 and
  // prev_hash stays although it is empty.
  const std::string unsealed =
      R"({"version":1,"tenant_id":"t1","seq":1,"op":"create","at":"2026-01-01T00:00:00Z",)"
      R"("prev_hash":"","work":{"work_id":"w1","tenant_id":"t1",)"
      R"("title":"Refund \u003corder\u003e \u0026 more","state":1,"sponsor":"mgr",)"
      R"("budget_usd":100,"committed_usd":0,"created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z","revision":1},"hash":""})";
  EXPECT_EQ(sealed->hash, hash::SHA256Hex(unsealed));
  auto line = EncodeRecord(*sealed);
  ASSERT_TRUE(line);
  std::string want = unsealed;
  // The unsealed text ends in two quotes and a brace, three characters; swapping them for the
  // quoted hash and the brace gives the sealed line, so nothing but the hash value may differ.
  want.replace(want.size() - 3, 3, "\"" + sealed->hash + "\"}");
  EXPECT_EQ(*line, want);

  auto decoded = base::json::Decode<DiskRecord>(*line);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *sealed);
  EXPECT_TRUE(VerifyRecord(*decoded));
  // Encoding the decoded record must give the same bytes back; VerifyRecord depends on that, as it
  // has just the decoded fields to hash.
  EXPECT_EQ(*EncodeRecord(*decoded), *line);
}

TEST(WorkRecord, OpFieldsAndAmounts) {
  struct Case {
    double amount;
    std::string text;  // "" when the key is left out
  };
  // The values straddle the points where the number text changes form: 0.000001 is still plain but
  // 1e-7 takes an exponent, and 1e21 is written with a signed one. A zero amount drops the key.
  const Case cases[] = {{0, ""},        {100, "100"},    {12.5, "12.5"},        {0.1, "0.1"},
                        {1e-7, "1e-7"}, {1e21, "1e+21"}, {0.000001, "0.000001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DiskRecord rec = CreateRecord();
    rec.op = "commit";
    rec.effect_key = "charge";
    rec.amount_usd = c.amount;
    auto line = EncodeRecord(rec);
    ASSERT_TRUE(line);
    const std::string key = "\"amount_usd\":";
    if (c.text.empty()) {
      EXPECT_EQ(line->find(key), std::string::npos) << *line;
    } else {
      EXPECT_NE(line->find("\"effect_key\":\"charge\"," + key + c.text + ",\"hash\""),
                std::string::npos)
          << *line;
    }
  }
  DiskRecord rec = CreateRecord();
  rec.work.deadline = "";
  auto line = EncodeRecord(rec);
  EXPECT_EQ(line->find("deadline"), std::string::npos);
  rec.work.deadline = "2026-02-01T00:00:00Z";
  rec.work.required_approvals = {"apr_1"};
  rec.op = "claim";
  rec.actor_id = "agent";
  rec.claim_until = "2026-01-01T00:05:00.5Z";
  line = EncodeRecord(rec);
  EXPECT_NE(
      line->find(
          R"("committed_usd":0,"deadline":"2026-02-01T00:00:00Z","required_approvals":["apr_1"],"created_at")"),
      std::string::npos)
      << *line;
  EXPECT_NE(line->find(R"("actor_id":"agent","claim_until":"2026-01-01T00:05:00.5Z","hash")"),
            std::string::npos)
      << *line;
}

TEST(WorkRecord, VerifyRefusesAChangedOrMissingSeal) {
  auto sealed = SealRecord(CreateRecord());
  ASSERT_TRUE(sealed);
  DiskRecord changed = *sealed;
  changed.work.budget_usd = 1000;
  auto r = VerifyRecord(changed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrIntegrity()));
  EXPECT_EQ(r.error().Message(),
            "work: stored work file failed integrity verification: tenant \"t1\" sequence 1: "
            "stored hash does not match the stored bytes");
  changed = *sealed;
  changed.hash.clear();
  EXPECT_EQ(VerifyRecord(changed).error().Message(),
            "work: stored work file failed integrity verification: tenant \"t1\" sequence 1 "
            "carries no hash");
  // Key order and letter case of keys are not part of the seal.
  auto relaxed = base::json::Decode<DiskRecord>(
      R"({"HASH":")" + sealed->hash +
      R"(","Version":1,"tenant_id":"t1","seq":1,"op":"create","at":"2026-01-01T00:00:00Z",)"
      R"("prev_hash":"","work":{"work_id":"w1","tenant_id":"t1","title":"Refund <order> & more",)"
      R"("state":1,"sponsor":"mgr","budget_usd":100,"committed_usd":0,)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","revision":1},)"
      R"("unknown":true})");
  // The plain <, > and & of the title and the unknown key make no difference either: the hash is
  // taken over the re-encoded record, not over the text that was read.
  ASSERT_TRUE(relaxed);
  EXPECT_TRUE(VerifyRecord(*relaxed));
}

TEST(WorkRecord, SnapshotRoundTripAndRefusals) {
  types::Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = types::WorkState::kBlocked;
  w.sponsor = "mgr";
  w.budget_usd = 5;
  w.deadline = base::Time::Unix(1767312000, 5);
  w.human_free_approval = true;
  w.human_free_approval_sponsor = "mgr";
  w.human_free_approval_at = base::Time::Unix(1767225600, 0);
  w.created_at = base::Time::Unix(1767225600, 0);
  w.updated_at = base::Time::Unix(1767225601, 0);
  w.revision = 3;
  auto back = ToWork(ToWorkJSON(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);

  struct Case {
    void (*edit)(WorkJSON&);
    std::string message;
  };
  // An empty created_at is not a parse error; it reads as the zero time and is then refused as
  // missing, while text that is no time fails under its own field name.
  const Case cases[] = {
      {[](WorkJSON& j) { j.state = 7; }, "state 7 is not a known work state"},
      {[](WorkJSON& j) { j.state = -1; }, "state -1 is not a known work state"},
      {[](WorkJSON& j) { j.created_at = ""; }, "created_at and updated_at are required"},
      {[](WorkJSON& j) { j.updated_at = "yesterday"; },
       "updated_at: parsing time \"yesterday\" as \"2006-01-02T15:04:05.999999999Z07:00\": cannot "
       "parse \"yesterday\" as \"2006\""},
  };
  for (const Case& c : cases) {
    WorkJSON j = ToWorkJSON(w);
    c.edit(j);
    auto r = ToWork(j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tevu::work
