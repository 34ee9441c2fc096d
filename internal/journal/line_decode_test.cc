// The fast scan of stored lines against the exact decoder: every line gets
// the same value or the same refusal, whichever of the two reads it.
#include "internal/journal/line_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"

namespace tevu::journal {
namespace {

// Joins the in-place decoders' out-parameter and status into one result, so that Answer can turn
// either outcome into text. T is AuditRecord or Receipt; the else branch binds `out` to a
// Receipt&, so another type does not compile.
template <typename T>
base::Result<T> Decoded(std::string_view line) {
  // The decoders require a value-initialised target, hence the braces. After a refusal `out` may
  // be half filled, so it is dropped and only the error is returned.
  T out{};
  base::Result<void> r;
  if constexpr (std::is_same_v<T, AuditRecord>) {
    r = internal::DecodeRecordLine(line, out);
  } else {
    r = internal::DecodeReceiptLine(line, out);
  }
  if (!r) return base::Unexpected(std::move(r).error());
  return out;
}

// A record with every field the scan reads set to something other than its
// zero value, texts that need escaping included.
AuditRecord FullRecord() {
  AuditRecord r;
  Intent& in = r.intent;
  in.intent_id = "int-\"1\"";
  in.tenant_id = "tenant7";
  in.actor_id = "agent-\u00e9";
  in.kind = "action";
  in.model_provider = "prov";
  in.model_family = "fam";
  in.model = "m<1>&";
  in.model_source = "src";
  in.identity_source = "mtls";
  in.task_id = "task\\1";
  in.work_id = "w1";
  // 2^64 - 1, the largest value the field holds: a reader that went through a signed integer or a
  // double would not give it back exactly.
  in.work_revision = 18446744073709551615u;
  in.effect_key = "ek";
  in.budget_grant_id = "bg";
  in.approval_id = "ap";
  in.approval_policy_id = "app";
  in.correlation_id = "corr\u2028";
  in.parent_intent_id = "par";
  in.contract_id = "con";
  in.capability = "pay";
  in.capability_version = "v2";
  in.action = "send";
  in.resource_id = "res/1";
  in.data_class = "pii";
  in.tier = types::RiskTier::kR3;
  // Neither 0.1 nor the 1e-7 below has an exact binary form, so the equality checks hold only if
  // the text written for each reads back to the very same double.
  in.amount_usd = 0.1;
  in.amount_at_risk_usd = 1e-7;
  in.payload_hash = "ph";
  // Nine fractional digits and an offset other than Z. The "bad time" case searches the encoded
  // line for "2026-01-02T03", so a change to this date or hour has to be made there too.
  in.requested_at = *base::Parse(base::kRFC3339, "2026-01-02T03:04:05.123456789+02:00");
  in.human_free_approval = true;
  in.human_free_approval_sponsor = "sp";
  in.human_free_approval_at = base::Time::Unix(1767225600, 5);
  in.observation_expires_at = base::Time::Unix(1767229200, 0);
  in.sequence = 42;
  r.decision.allowed = true;
  r.decision.requires_approval = true;
  r.decision.requires_dual_control = true;
  r.decision.requires_step_up = true;
  r.decision.matched_rule_id = "r1";
  r.decision.reason = "allowed by rule r1";
  r.decision.grant_ttl = base::Duration::FromNanos(-90);
  r.decision.decided_at = base::Time::Unix(1767225601, 0);
  r.intent_hash = "ih";
  r.decision_hash = "dh";
  r.record_hash = "rh";
  r.policy_bundle_id = "pb_1";
  r.policy_bundle_hash = "pbh";
  // JSON text held as a string: its quotes are escaped again in the encoded line, so an edit that
  // looks for "tenant7" between plain quotes does not match in here.
  r.evaluator_input = "{\"tenant\":\"tenant7\"}";
  r.input_hash = "inh";
  r.engine_version = "tevu-policy/1";
  r.sealed_at = base::Time::Unix(1767225602, 0);
  return r;
}

// The receipt counterpart of FullRecord. Its encoded line is the base that the receipt, time and
// control byte tests edit, so a member they name has to stay in the encoding.
Receipt FullReceipt() {
  Receipt r;
  r.receipt_id = "rcpt-1";
  r.execution_state = "claimed";
  r.intent_id = "int-1";
  r.tenant_id = "tenant7";
  r.work_id = "w1";
  r.approval_id = "ap";
  r.custody = "inline";
  r.grant_id = "g1";
  r.effect_id = "eff-1";
  r.effect = "paid";
  r.record_hash = "rh";
  r.issued_at = base::Time::Unix(1767225600, 0);
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.confirmed_at = base::Time::Unix(1767225601, 0);
  r.result_mode = "digest";
  r.payload_returned = true;
  // Negative on purpose: the count is signed, and a scan that took digits alone would fail on it.
  r.result_bytes = -7;
  r.result_content_type = "application/json";
  r.result_digest = "sha256:ab";
  r.result_resource_id = "res";
  r.reported_by = "rail";
  r.reported_at = base::Time::Unix(1767225602, 0);
  r.observed_at = base::Time::Unix(1767225603, 0);
  r.reported_outcome = "ok";
  r.note = "n\u00e9";
  r.policy_bundle_hash = "pbh";
  r.input_hash = "inh";
  r.engine_version = "tevu-policy/1";
  r.receipt_hash = "rch";
  return r;
}

// The answer of `decode` as text: the encoded value, or the refusal.
template <typename T>
std::string Answer(const base::Result<T>& r) {
  // The prefix keeps a refusal from being equal to any encoded value, and the whole message is
  // compared, so two refusals worded differently count as a mismatch.
  if (!r) return "error: " + r.error().Message();
  return *base::json::Encode(*r);
}

// Compares three ways: the scan with the exact decoder, and the scan with the value first encoded.
// A field added to either type but left at its zero value in FullRecord or FullReceipt would not
// be exercised here.
TEST(LineDecode, ScanTakesEveryFieldAsTheEncoderWritesIt) {
  const AuditRecord rec = FullRecord();
  const std::string line = *base::json::Encode(rec);
  std::optional<AuditRecord> scanned = internal::ScanRecordLine(line);
  // ASSERT rather than EXPECT, because the next lines dereference the optional; the line is
  // printed to show what the scan left.
  ASSERT_TRUE(scanned) << line;
  EXPECT_EQ(*scanned, *base::json::Decode<AuditRecord>(line));
  EXPECT_EQ(*scanned, rec);

  const Receipt rcpt = FullReceipt();
  const std::string rline = *base::json::Encode(rcpt);
  std::optional<Receipt> rscanned = internal::ScanReceiptLine(rline);
  ASSERT_TRUE(rscanned) << rline;
  EXPECT_EQ(*rscanned, *base::json::Decode<Receipt>(rline));
  EXPECT_EQ(*rscanned, rcpt);
}

// Replaces the first `from` in `s` by `to`.
std::string Edit(std::string s, std::string_view from, std::string_view to) {
  size_t p = s.find(from);
  // EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. When `from` is
  // absent the test is marked failed and the text comes back unedited.
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Replaces the value of the first member `key` in `s` (a value holding no
// comma or brace) by `to`.
std::string SetValue(std::string s, std::string_view key, std::string_view to) {
  // The opening quote and the colon are part of the search, so "sequence" does not match inside
  // "from_sequence", nor a string value that merely holds the word.
  const std::string k = "\"" + std::string(key) + "\":";
  size_t p = s.find(k);
  EXPECT_NE(p, std::string::npos) << key;
  if (p == std::string::npos) return s;
  p += k.size();
  // The old value runs up to the next comma or closing brace: in "sequence":7, the search starts
  // at the 7 and stops at the comma, so one character is replaced. Quotes around a text value are
  // replaced with it, so `to` must bring its own.
  s.replace(p, s.find_first_of(",}", p) - p, to);
  return s;
}

struct Case {
  const char* name;
  std::string line;
  bool scanned;  // whether the fast scan takes it
};

// The scan takes the line or leaves it as the case says, and the answer is
// the exact decoder's either way.
template <typename T>
void ExpectAlike(const Case& c) {
  SCOPED_TRACE(c.name);
  std::optional<T> scanned;
  if constexpr (std::is_same_v<T, AuditRecord>) {
    scanned = internal::ScanRecordLine(c.line);
  } else {
    scanned = internal::ScanReceiptLine(c.line);
  }
  // Checked apart from the answers: a scan that left every line to the exact decoder would still
  // give equal answers below, and only this would show it.
  EXPECT_EQ(scanned.has_value(), c.scanned);
  if (scanned) {
    EXPECT_EQ(*scanned, *base::json::Decode<T>(c.line));
  }
  // The switch outlives the call, so it is turned on again before the second decode; otherwise
  // both answers would come from the exact decoder and the comparison would prove nothing.
  internal::SetLineScan(false);
  const std::string exact = Answer(Decoded<T>(c.line));
  internal::SetLineScan(true);
  EXPECT_EQ(Answer(Decoded<T>(c.line)), exact);
}

TEST(LineDecode, EveryLineGetsTheExactDecodersAnswer) {
  AuditRecord plain = FullRecord();
  // The edits below search for these values as text: "sequence":7 in the tombstone case and 3.25
  // in the amount cases. Changing either one means changing those searches.
  plain.intent.sequence = 7;
  plain.intent.amount_usd = 3.25;
  const std::string line = *base::json::Encode(plain);
  // Limits come in pairs: 18446744073709551615 is taken and 18446744073709551616, one more, is
  // left. Where a member's value is swapped for null or a number, the old value is kept under a
  // key "x", so the line stays well-formed JSON and only the intended oddity is tested.
  const Case cases[] = {
      {"as written", line, true},
      {"empty object", "{}", true},
      {"largest sequence", SetValue(line, "sequence", "18446744073709551615"), true},
      {"long amount", Edit(line, "3.25", "123456789012345678901234567890.5e-3"), true},
      {"smallest amount", Edit(line, "3.25", "4.9e-324"), true},
      {"escapes", Edit(line, "\"tenant7\"", "\"ten\\u0061nt\\/7\\n\\ud83d\\ude00\""), true},
      {"white space around", " " + line + " ", true},
      {"key in another case", Edit(line, "\"actor_id\"", "\"Actor_ID\""), false},
      {"key escaped", Edit(line, "\"actor_id\"", "\"actor\\u005fid\""), true},
      {"repeated key", Edit(line, "{\"intent_id\"", "{\"actor_id\":\"x\",\"intent_id\""), false},
      {"unknown key", Edit(line, "{\"intent_id\"", "{\"extra\":[1,{}],\"intent_id\""), false},
      {"null string", SetValue(line, "actor_id", "null"), false},
      {"null record", Edit(line, "\"decision\":{", "\"decision\":null,\"x\":{"), false},
      {"sequence 7.0", SetValue(line, "sequence", "7.0"), false},
      {"sequence 7e0", SetValue(line, "sequence", "7e0"), false},
      {"sequence -7", SetValue(line, "sequence", "-7"), false},
      {"sequence beyond 64 bits", SetValue(line, "sequence", "18446744073709551616"), false},
      {"sequence as text", SetValue(line, "sequence", "\"7\""), false},
      {"amount beyond a double", Edit(line, "3.25", "1e400"), false},
      {"tier as text", SetValue(line, "tier", "\"R3\""), false},
      {"bad time", Edit(line, "2026-01-02T03", "2026-13-02T03"), false},
      {"time as number", Edit(line, "\"sealed_at\":\"", "\"sealed_at\":1,\"x\":\""), false},
      {"invalid UTF-8", Edit(line, "agent-", "agent-\xff"), false},
      {"lone surrogate", Edit(line, "agent-", "agent-\\ud800"), false},
      {"raw tab in a string", Edit(line, "agent-", "agent-\t"), false},
      {"tab between tokens", Edit(line, "{\"intent_id\"", "{\t\"intent_id\""), false},
      {"trailing text", line + " x", false},
      {"two values", line + line, false},
      {"cut short", line.substr(0, line.size() - 9), false},
      {"missing comma", Edit(line, ",\"decision\"", "\"decision\""), false},
      {"array", "[" + line + "]", false},
      {"text", "\"record\"", false},
      {"empty line", "", false},
      {"tombstone",
       Edit(line, "\"sequence\":7",
            "\"tombstone\":{\"tombstone_id\":\"t\",\"from_sequence\":1,\"to_sequence\":2},"
            "\"sequence\":7"),
       false},
  };
  for (const Case& c : cases) ExpectAlike<AuditRecord>(c);
}

// A stored line is hashed: one that names a key twice, or in two letter
// cases, is refused naming the key, with the scan on or off, so that no
// reader keeps a value the hash did not cover.
TEST(LineDecode, RepeatedKeysAreRefusedNamingTheKey) {
  const std::string record = *base::json::Encode(FullRecord());
  const std::string receipt = *base::json::Encode(FullReceipt());
  const std::string once = "; each key may appear only once";
  // `want` is the message without the "error: " that Answer puts before it. Where two spellings
  // clash, the one that comes first in the line is named first: TENANT_ID is inserted ahead of
  // tenant_id and so leads.
  struct Line {
    std::string name, line, want;
    bool is_receipt = false;
  } cases[] = {
      {"decision flag twice",
       Edit(record, "\"allowed\":true", "\"allowed\":false,\"allowed\":true"),
       "json: key \"allowed\" appears twice" + once},
      {"decision flag in two cases",
       Edit(record, "\"allowed\":true", "\"allowed\":true,\"Allowed\":false"),
       "json: keys \"allowed\" and \"Allowed\" fill one field" + once},
      // The scan reads a key with its escapes resolved, as the exact decoder does.
      {"decision flag twice, once escaped",
       Edit(record, "\"allowed\":true", "\"allowed\":true,\"\\u0061llowed\":false"),
       "json: key \"allowed\" appears twice" + once},
      {"decision flag in two cases, one escaped",
       Edit(record, "\"allowed\":true", "\"allowed\":true,\"\\u0041llowed\":false"),
       "json: keys \"allowed\" and \"Allowed\" fill one field" + once},
      {"record key twice", Edit(record, "\"intent_hash\"", "\"intent_hash\":\"x\",\"intent_hash\""),
       "json: key \"intent_hash\" appears twice" + once},
      {"intent key in two cases",
       Edit(record, "\"tenant_id\"", "\"TENANT_ID\":\"x\",\"tenant_id\""),
       "json: keys \"TENANT_ID\" and \"tenant_id\" fill one field" + once},
      {"receipt key twice", receipt.substr(0, receipt.size() - 1) + ",\"receipt_hash\":\"x\"}",
       "json: key \"receipt_hash\" appears twice" + once, true},
  };
  for (const Line& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scan : {true, false}) {
      // Both settings are held to a literal message, not just to each other, so a change of
      // wording in the exact decoder fails here as well.
      internal::SetLineScan(scan);
      const std::string got =
          c.is_receipt ? Answer(Decoded<Receipt>(c.line)) : Answer(Decoded<AuditRecord>(c.line));
      EXPECT_EQ(got, "error: " + c.want);
    }
    // The last pass leaves the scan off; tests that run later in the process expect the default.
    internal::SetLineScan(true);
  }
}

// A byte below 0x20 anywhere in a line, white space between tokens or raw in
// a string, leaves the line to the exact decoder, whatever its place among
// the runs the scan checks at once.
TEST(LineDecode, ControlBytesAnywhereGoToTheExactDecoder) {
  const std::string line = *base::json::Encode(FullReceipt());
  // Tab is legal JSON white space between tokens, while 0x01 is not legal raw anywhere; 0x1f is
  // the last value below 0x20, so it catches a bound that is one too low.
  for (const char control : {'\t', '\x01', '\x1f'}) {
    // `at` runs up to and including the size, so the byte is also put after the closing brace.
    // Each pass edits a fresh copy, which therefore holds exactly one control byte.
    for (size_t at = 0; at <= line.size(); ++at) {
      std::string edited = line;
      edited.insert(at, 1, control);
      // Cast to int so that the trace shows the byte's number instead of an unprintable character.
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(control) << " at " << at);
      ExpectAlike<Receipt>({"control byte", edited, false});
    }
  }
}

TEST(LineDecode, ReceiptLinesGetTheExactDecodersAnswer) {
  const std::string line = *base::json::Encode(FullReceipt());
  // A class of 99 is still taken, so the scan does not check a number against the enumerators.
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and is left.
  const Case cases[] = {
      {"as written", line, true},
      {"result bytes -0", SetValue(line, "result_bytes", "-0"), true},
      {"class out of the set", SetValue(line, "class", "99"), true},
      {"class beyond 64 bits", SetValue(line, "class", "9223372036854775808"), false},
      {"class 1.5", SetValue(line, "class", "1.5"), false},
      {"flag as number", SetValue(line, "rail_confirmed", "1"), false},
      {"key in another case", Edit(line, "\"receipt_hash\"", "\"RECEIPT_HASH\""), false},
      {"trailing text", line + "}", false},
  };
  for (const Case& c : cases) ExpectAlike<Receipt>(c);
}

// Times the scan reads itself and times it leaves to base::ParseRFC3339: each gets
// the exact decoder's reading, or its refusal.
TEST(LineDecode, TimesGetTheExactDecodersReading) {
  const std::string line = *base::json::Encode(FullReceipt());
  // The February entries cover the leap year rule: 2024 and 2000 have a 29th, 2023 does not, and
  // neither does 2100, a century not divisible by 400.
  const char* times[] = {
      "2026-01-01T00:00:00Z",
      "0001-01-01T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
      "2026-01-02T03:04:05.5Z",
      "2026-01-02T03:04:05.000000001Z",
      "2026-01-02T03:04:05.1234567891Z",
      "2024-02-29T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2100-02-29T12:00:00Z",
      "2000-02-29T12:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:60Z",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00,5Z",
      "2026-01-01T3:00:00Z",
      "2026-01-01T00:00:00+00:60",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00-23:59",
      "2026-01-01t00:00:00Z",
      "2026-01-01T00:00:00z",
      "2026-01-01T00:00:00+02:00",
      "2026-01-01T00:00:00.25-07:30",
      "2026-1-01T00:00:00Z",
      "+026-01-01T00:00:00Z",
      "2026-01-01T00:00:00",
      "2026-01-01 00:00:00Z",
      "",
  };
  for (const char* t : times) {
    // The expectation is computed, not listed: the scan must take the line exactly when
    // base::ParseRFC3339 reads the time. A new entry needs only its text.
    const bool parses = base::ParseRFC3339(t).has_value();
    const std::string edited = SetValue(line, "issued_at", "\"" + std::string(t) + "\"");
    ExpectAlike<Receipt>({t, edited, parses});
  }
}

}  // namespace
}  // namespace tevu::journal
