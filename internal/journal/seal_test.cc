// Seals and receipt entries written straight from the fields give the bytes
// and the refusals the general canonical writer gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/hash/canonical.h"
#include "internal/journal/internal.h"
#include "internal/journal/testing_records_test.h"

namespace tevu::journal {
namespace {

using testing::Executed;
using testing::Rec;

// The parse result is dereferenced without a check, so the tables must pass text that is valid RFC
// 3339.
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// Runs `fn` with the direct writing on, then off, and returns both answers.
template <typename Fn>
auto BothWays(const Fn& fn) {
  // `fn` runs twice on the same captures, so it must leave them as it found them; otherwise the
  // second answer would come from different input.
  internal::SetDirectCanonical(true);
  auto direct = fn();
  internal::SetDirectCanonical(false);
  auto general = fn();
  // Direct writing is left on whatever it was before the call, so the tests that follow do not
  // inherit the general path.
  internal::SetDirectCanonical(true);
  return std::make_pair(std::move(direct), std::move(general));
}

// One row of a table: a base value, edited.
template <typename T>
struct Case {
  const char* name;
  // Applied to a freshly built base value, so a row states just what differs from the fixture and
  // no row sees another's edits.
  std::function<void(T&)> edit;
};
using ReceiptCase = Case<Receipt>;
using RecordCase = Case<AuditRecord>;

const std::vector<ReceiptCase>& ReceiptCases() {
  static const std::vector<ReceiptCase> cases = {
      {"plain", [](Receipt&) {}},
      {"every field set",
       [](Receipt& r) {
         r.execution_state = "claimed";
         r.work_id = "w-1";
         r.approval_id = "ap-1";
         r.custody = "inline";
         r.grant_id = "g-1";
         r.effect_id = "eff-1";
         r.effect = "pay";
         r.record_hash = std::string(64, 'a');
         // With the grant id above, this class agrees with what the store asks of a "claimed"
         // receipt: a grant that is named and still unused.
         r.class_ = types::EffectClass::kMintedUnused;
         r.payload_returned = true;
         r.confirmed_at = At("2026-01-02T03:04:05.5+02:00");
         r.result_mode = "digest";
         r.result_bytes = 4096;
         r.result_content_type = "application/json";
         r.result_digest = "sha256:00";
         r.result_resource_id = "res-1";
         r.reported_by = "rail";
         // Nine fraction digits and a half-hour offset: the instant is 10:34:05.123456789 UTC, so
         // a writer that drops the offset's minutes or shortens the fraction gives different
         // bytes.
         r.reported_at = At("2026-01-02T03:04:05.123456789-07:30");
         r.observed_at = At("2026-01-02T03:04:05Z");
         r.reported_outcome = "ok";
         r.note = "n";
         r.policy_bundle_hash = std::string(64, 'b');
         r.input_hash = std::string(64, 'c');
         r.engine_version = "tevu-engine/2";
       }},
      {"unicode and escapes",
       [](Receipt& r) {
         // Mixes two-, three- and four-byte sequences with characters JSON must escape (quote,
         // backslash, controls) and ones that encoders treat differently (<, >, &, U+2028,
         // U+2029).
         r.note = "caf\xc3\xa9 \xf0\x9f\x98\x80 <a&b> \"q\" \\ \t\n\x01 \xe2\x80\xa8\xe2\x80\xa9";
       }},
      {"invalid UTF-8",
       [](Receipt& r) {
         // The literal is split because a hex escape takes every hex digit after it: "\xffb" would
         // read as one escape. The bytes cover a stray 0xff, a lead byte with no continuation, an
         // encoded surrogate and a sequence cut short at the end.
         r.note =
             "a\xff"
             "b\xc3(\xed\xa0\x80z\xf0\x9f\x98";
       }},
      {"large numbers",
       [](Receipt& r) {
         // 9223372036854775807 lies far above 2^53, so a writer that passed it through a double
         // would change its last digits.
         r.result_bytes = std::numeric_limits<int64_t>::max();
         r.class_ = static_cast<types::EffectClass>(-7);
       }},
      {"smallest number", [](Receipt& r) { r.result_bytes = std::numeric_limits<int64_t>::min(); }},
      {"negative bytes", [](Receipt& r) { r.result_bytes = -1; }},
      {"zero times", [](Receipt& r) { r.issued_at = base::Time(); }},
      {"time with fraction and offset",
       [](Receipt& r) { r.issued_at = At("1999-12-31T23:59:59.000000001+14:00"); }},
      {"time before the epoch", [](Receipt& r) { r.issued_at = At("0001-02-03T04:05:06.7Z"); }},
      {"year beyond 9999", [](Receipt& r) { r.issued_at = At("9999-12-31T23:00:00-05:00"); }},
      {"receipt hash kept aside", [](Receipt& r) { r.receipt_hash = std::string(64, 'f'); }},
  };
  return cases;
}

TEST(Seal, ReceiptEntryIsTheGeneralCanonicalForm) {
  for (const ReceiptCase& c : ReceiptCases()) {
    SCOPED_TRACE(c.name);
    Receipt r = Executed("rcpt-1", "int-1");
    c.edit(r);
    // Kept to show at the end of the loop that building an entry, or refusing to, leaves the
    // caller's receipt unchanged.
    const Receipt before = r;
    auto [direct, general] = BothWays([&r] { return internal::ReceiptEntry(r); });
    // Rows need agreement, not success. In "year beyond 9999", 23:00 at -05:00 is already 04:00 on
    // 10000-01-01 in UTC, and the test accepts either answer as long as both ways give it. The
    // check is fatal because the code below dereferences both results.
    ASSERT_EQ(direct.has_value(), general.has_value());
    if (direct) {
      EXPECT_EQ(*direct, *general);
      // The general form is the encoding read back, without the receipt hash.
      Receipt unhashed = r;
      // The receipt hash is computed over the entry, so it cannot be part of it. The row that
      // fills it with 'f' would fail here if the hash leaked into the bytes.
      unhashed.receipt_hash.clear();
      EXPECT_EQ(*direct, *hash::CanonicalJSON(hash::Generic(unhashed)));
    } else {
      EXPECT_EQ(direct.error().Message(), general.error().Message());
    }
    EXPECT_EQ(r, before);
  }
}

TEST(Seal, AReceiptLinkIsReDerivedFromTheLinkBeforeIt) {
  // An empty previous hash starts a tenant's chain; the second receipt is then sealed over the
  // first one's hash.
  const Receipt first = *internal::SealReceipt("", Executed("rcpt-1", "int-1"));
  const Receipt second =
      *internal::SealReceipt(first.receipt_hash.view(), Executed("rcpt-2", "int-2"));
  EXPECT_TRUE(VerifyReceiptLink(first, ""));
  EXPECT_TRUE(VerifyReceiptLink(second, first.receipt_hash.view()));
  const std::string edited =
      "journal: stored file failed integrity verification: receipt rcpt-2 (tenant tenant7): "
      "stored hash does not match the stored bytes";
  // Hides the file's `Case` template inside this test, since these rows also need the previous
  // hash and the expected message.
  struct Case {
    const char* name;
    std::function<void(Receipt&)> edit;
    std::string previous;
    std::string want;
  };
  // Each row breaks one thing. The first leaves the receipt alone and passes "" as the link before
  // it, which shows that the previous hash is part of what is hashed. The confirmation row negates
  // the flag, so it is an edit whichever value the fixture holds. A missing hash has its own
  // message because there is nothing to compare.
  const Case cases[] = {
      {"from another link", [](Receipt&) {}, "", edited},
      {"custody edited", [](Receipt& r) { r.custody = "broker"; }, first.receipt_hash.str(),
       edited},
      {"confirmation edited", [](Receipt& r) { r.rail_confirmed = !r.rail_confirmed; },
       first.receipt_hash.str(), edited},
      {"no receipt hash", [](Receipt& r) { r.receipt_hash.clear(); }, first.receipt_hash.str(),
       "journal: stored file failed integrity verification: receipt rcpt-2 (tenant tenant7) "
       "carries no receipt hash, so it cannot be told whether it was edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r = second;
    c.edit(r);
    base::Result<void> v = VerifyReceiptLink(r, c.previous);
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), ErrIntegrity()));
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(Seal, ReceiptsTheDirectWriterLeavesGetTheGeneralAnswer) {
  // A year the encoder refuses, and an offset it refuses: the direct writer
  // gives up, leaving its buffer as it was, and the refusal is the general
  // writer's.
  base::Time far = base::Time::Unix(253402300800, 0);  // 10000-01-01
  // The instant is the plain epoch, so the 25-hour offset alone can cause the refusal; RFC 3339
  // offsets stop at 23 hours.
  base::Time odd = base::Time::Unix(0, 0).In(25 * 3600);
  for (base::Time t : {far, odd}) {
    Receipt r = Executed("rcpt-1", "int-1");
    r.confirmed_at = t;
    // Starts non-empty so that both a half-written record and a cleared buffer would show.
    std::string out = "kept";
    EXPECT_FALSE(base::json::AppendCanonicalRecord(out, r));
    EXPECT_EQ(out, "kept");
    auto [direct, general] = BothWays([&r] { return internal::ReceiptEntry(r); });
    ASSERT_FALSE(direct);
    ASSERT_FALSE(general);
    EXPECT_EQ(direct.error().Message(), general.error().Message());
    // Pins the prefix that names the receipt; the cause after it is held just to being the same
    // both ways.
    EXPECT_NE(direct.error().Message().find("journal: canonically encode receipt rcpt-1: "),
              std::string::npos)
        << direct.error().Message();
  }
}

const std::vector<RecordCase>& RecordCases() {
  static const std::vector<RecordCase> cases = {
      {"plain", [](AuditRecord&) {}},
      {"every intent field",
       [](AuditRecord& r) {
         Intent& in = r.intent;
         in.kind = "action";
         in.model_provider = "p";
         in.model_family = "f";
         in.model = "m";
         in.model_source = "s";
         in.identity_source = "mtls";
         in.task_id = "t";
         in.work_id = "w";
         // 18446744073709551615 would come out as -1 from a signed conversion. The sequence below
         // is one less, so swapping the two fields would also show.
         in.work_revision = std::numeric_limits<uint64_t>::max();
         in.effect_key = "k";
         in.budget_grant_id = "bg";
         in.approval_id = "ap";
         in.approval_policy_id = "app";
         in.correlation_id = "c";
         in.parent_intent_id = "pi";
         in.contract_id = "ct";
         in.capability_version = "v2";
         in.action = "a";
         in.resource_id = "r";
         in.data_class = "d";
         in.tier = types::RiskTier::kR3;
         in.payload_hash = std::string(64, 'e');
         in.human_free_approval = true;
         in.human_free_approval_sponsor = "sp";
         in.human_free_approval_at = At("2026-03-04T05:06:07.25+01:00");
         in.observation_expires_at = At("2026-03-05T00:00:00-09:00");
         in.sequence = std::numeric_limits<uint64_t>::max() - 1;
         r.decision.requires_approval = true;
         r.decision.requires_dual_control = true;
         r.decision.requires_step_up = true;
         r.decision.matched_rule_id = "r1";
         // The smallest int64 has no positive counterpart, so a writer that negates before
         // printing digits would overflow.
         r.decision.grant_ttl = base::Duration::FromNanos(std::numeric_limits<int64_t>::min());
         r.policy_bundle_hash = std::string(64, 'b');
         r.evaluator_input = "{}";
         // Derived from the evaluator input set just above; change the two together.
         r.input_hash = hash::SHA256Hex("{}");
       }},
      {"amounts",
       [](AuditRecord& r) {
         // 0.1 has no exact binary form, so both ways must choose the same short digits; 1e21 is
         // where ECMAScript number formatting switches to an exponent.
         r.intent.amount_usd = 0.1;
         r.intent.amount_at_risk_usd = 1e21;
       }},
      {"small and negative amounts",
       [](AuditRecord& r) {
         // Negative zero compares equal to zero and differs in its sign bit alone; the other
         // amount is small enough for ECMAScript formatting to use a negative exponent.
         r.intent.amount_usd = -0.0;
         r.intent.amount_at_risk_usd = -1.5e-7;
       }},
      {"whole amount beyond 2^53",
       [](AuditRecord& r) { r.intent.amount_usd = 9007199254740993.0; }},
      {"unicode and invalid UTF-8",
       [](AuditRecord& r) {
         r.intent.actor_id = "\xe6\x97\xa5\xe6\x9c\xac <&> \xe2\x80\xa8";
         // 0xff and 0xfe occur nowhere in valid UTF-8, and 0xc0 0xaf is an overlong encoding of
         // "/".
         r.decision.reason = "x\xff\xfey\xc0\xaf";
       }},
      {"times with fractions and offsets",
       [](AuditRecord& r) {
         // In UTC this is 21:19:05.000000001 on the previous day, so a conversion must carry into
         // the date as well.
         r.intent.requested_at = At("2026-01-02T03:04:05.000000001+05:45");
         r.decision.decided_at = At("2026-01-02T03:04:05.1-12:00");
         r.sealed_at = At("0001-01-01T00:00:00Z");
       }},
      {"tombstone",
       [](AuditRecord& r) {
         Tombstone t;
         t.tombstone_id = "ts-1";
         t.tenant_id = r.intent.tenant_id;
         t.from_sequence = 1;
         t.to_sequence = 2;
         t.reason = "retention";
         t.removed_intent_ids = {"int-a"};
         t.removed_at = At("2026-01-02T03:04:05+02:00");
         r.intent.kind = "governance";
         r.intent.tombstone = t;
         // Replaces the 1 the test sets beforehand, placing the tombstone just after the range 1
         // to 2 that it covers.
         r.intent.sequence = 3;
       }},
      {"non-finite amount", [](AuditRecord& r) { r.intent.amount_usd = std::nan(""); }},
  };
  return cases;
}

TEST(Seal, SealsAreTheGeneralCanonicalForm) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    AuditRecord rec = Rec("int-1");
    // In the store, the write path assigns the sequence before sealing; here the test does it,
    // ahead of the edit so that a row can override it.
    rec.intent.sequence = 1;
    c.edit(rec);
    auto [direct, general] = BothWays([&rec] { return internal::SealRecord(rec); });
    ASSERT_EQ(direct.has_value(), general.has_value());
    if (!direct) {
      // A refused record has no hashes to compare, so the row ends once the messages match. JSON
      // has no form for NaN, which is why the last row is in the table.
      EXPECT_EQ(direct.error().Message(), general.error().Message());
      continue;
    }
    EXPECT_EQ(direct->intent_hash, general->intent_hash);
    EXPECT_EQ(direct->decision_hash, general->decision_hash);
    EXPECT_EQ(direct->record_hash, general->record_hash);
    // Each way verifies what the other sealed.
    const auto& sealed = general;  // clang 14 cannot capture a structured binding
    auto [checked_direct, checked_general] = BothWays([&sealed] {
      // A fresh copy for each run, so that nothing the first check does to its record can reach
      // the second.
      AuditRecord copy = *sealed;
      return internal::VerifyInPlace(copy).has_value();
    });
    EXPECT_TRUE(checked_direct);
    EXPECT_TRUE(checked_general);
  }
}

}  // namespace
}  // namespace tevu::journal
