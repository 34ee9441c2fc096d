// The sidecar's lines written straight from the fields give the bytes, and
// the refusals, of the record codec.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/write.h"
#include "internal/base/text/floats.h"
#include "internal/evidencepack/internal_lines.h"
#include "internal/evidencepack/records.h"

namespace tevu::evidencepack {
namespace {

using internal::LineWriter;

// Dereferences the parse result unchecked, so every literal passed here must be valid RFC 3339.
// The cases also count on the offset in the text staying with the parsed time.
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// Escapes, HTML characters, the line and paragraph separators, non-ASCII
// text and bytes that are not UTF-8: everything the encoder rewrites.
const std::string kAwkward =
    "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 <a&b> \"q\" \\ / \t\n\r\b\f\x01\x1f\x7f "
    "\xe2\x80\xa8\xe2\x80\xa9 \xff\xfe \xc3( \xed\xa0\x80 \xc0\xaf \xf0\x9f\x98";

// The record that each case edits. Every caller gets a new one, so an edit made for one case can't
// reach the next. Fields not set here keep their defaults, which lets the plain case show how
// unset fields are written.
journal::AuditRecord BaseRecord() {
  journal::AuditRecord r;
  r.intent.intent_id = "int-1";
  r.intent.tenant_id = "tenant7";
  r.intent.actor_id = "agent-1";
  r.intent.capability = "pay";
  r.intent.amount_usd = 3.25;
  r.intent.requested_at = At("2026-01-02T03:04:05.5Z");
  r.intent.sequence = 1;
  r.decision.allowed = true;
  r.decision.reason = "allowed by rule r1";
  r.decision.decided_at = At("2026-01-02T03:04:05.6Z");
  // The three hashes differ in their digit, so a writer that put one under another's key would
  // give different bytes.
  r.intent_hash = std::string(64, '1');
  r.decision_hash = std::string(64, '2');
  r.record_hash = std::string(64, '3');
  r.policy_bundle_id = "pb_0123456789abcdef";
  r.engine_version = "tevu-policy/1";
  r.sealed_at = At("2026-01-02T03:04:06Z");
  return r;
}

// Carries the intent id and record hash of BaseRecord, so the two belong together without further
// edits.
journal::Receipt BaseReceipt() {
  journal::Receipt r;
  r.receipt_id = "rcpt-1";
  r.intent_id = "int-1";
  r.tenant_id = "tenant7";
  r.grant_id = "g-1";
  r.record_hash = std::string(64, '3');
  r.issued_at = At("2026-01-02T03:04:07Z");
  r.class_ = types::EffectClass::kExecuted;
  r.rail_confirmed = true;
  r.receipt_hash = std::string(64, '4');
  return r;
}

// Assigns through a list of member pointers, so a string field added to the intent is covered only
// once it is listed here. The tombstone's strings are not touched and have a case of their own.
void EveryIntentString(journal::Intent& in, const std::string& s) {
  for (base::text::CompactString* f : {&in.intent_id,
                                       &in.tenant_id,
                                       &in.actor_id,
                                       &in.kind,
                                       &in.model_provider,
                                       &in.model_family,
                                       &in.model,
                                       &in.model_source,
                                       &in.identity_source,
                                       &in.task_id,
                                       &in.work_id,
                                       &in.effect_key,
                                       &in.budget_grant_id,
                                       &in.approval_id,
                                       &in.approval_policy_id,
                                       &in.correlation_id,
                                       &in.parent_intent_id,
                                       &in.contract_id,
                                       &in.capability,
                                       &in.capability_version,
                                       &in.action,
                                       &in.resource_id,
                                       &in.data_class,
                                       &in.payload_hash,
                                       &in.human_free_approval_sponsor}) {
    *f = s;
  }
}

// Covers the nested intent and decision as well as the record's own strings. Numbers, flags and
// times keep what the caller set, so a mismatch points at string handling.
void EveryRecordString(journal::AuditRecord& r, const std::string& s) {
  EveryIntentString(r.intent, s);
  r.decision.matched_rule_id = s;
  r.decision.reason = s;
  for (base::text::CompactString* f :
       {&r.intent_hash, &r.decision_hash, &r.record_hash, &r.policy_bundle_id,
        &r.policy_bundle_hash, &r.evaluator_input, &r.input_hash, &r.engine_version}) {
    *f = s;
  }
}

void EveryReceiptString(journal::Receipt& r, const std::string& s) {
  for (base::text::CompactString* f : {&r.receipt_id,
                                       &r.execution_state,
                                       &r.intent_id,
                                       &r.tenant_id,
                                       &r.work_id,
                                       &r.approval_id,
                                       &r.custody,
                                       &r.grant_id,
                                       &r.effect_id,
                                       &r.effect,
                                       &r.record_hash,
                                       &r.result_mode,
                                       &r.result_content_type,
                                       &r.result_digest,
                                       &r.result_resource_id,
                                       &r.reported_by,
                                       &r.reported_outcome,
                                       &r.note,
                                       &r.policy_bundle_hash,
                                       &r.input_hash,
                                       &r.engine_version,
                                       &r.receipt_hash}) {
    *f = s;
  }
}

// Counts and lists agree: two removed intents for sequences 1 to 2, and one removed receipt. The
// reason holds angle brackets, so HTML escaping is exercised inside the nested object too. The
// +02:00 offset makes a conversion to UTC visible, as 03:04:05 would turn into 01:04:05.
journal::Tombstone FullTombstone() {
  journal::Tombstone t;
  t.tombstone_id = "ts-1";
  t.tenant_id = "tenant7";
  t.from_sequence = 1;
  t.to_sequence = 2;
  t.reason = "retention <90d>";
  t.authorised_by = "ops";
  t.policy_id = "p-1";
  t.record_count = 2;
  t.receipt_count = 1;
  t.removed_intent_ids = {"int-a", "int-b"};
  t.removed_receipts = {{.receipt_id = "r-a", .intent_id = "int-a", .receipt_hash = "h"}};
  t.receipt_cuts = {{.removed_count = 1, .removed_head_hash = "h"}};
  t.removed_at = At("2026-01-02T03:04:05+02:00");
  return t;
}

// Times the encoder refuses: a year past 9999, a year before 0 and an
// offset of a whole day.
const base::Time kYear10000 = base::Time::Unix(253402300800, 0);
// Year 0 begins at -62167219200 seconds, and this instant lies 366 days before that, so it is out
// of range whichever offset it is read in.
const base::Time kYearMinus1 = base::Time::Unix(-62198755200 - 86400, 0);
// The instant is the epoch, whose year is fine, so the offset alone causes the refusal: 86400
// seconds is hour 24, one more than the largest hour allowed.
const base::Time kDayOffset = base::Time::Unix(0, 0).In(24 * 3600);

// One row of a table: `edit` changes a fresh base value in place, and `name` identifies the row in
// failure traces and in the list that Mismatches returns.
template <typename T>
struct Case {
  const char* name;
  std::function<void(T&)> edit;
};

// Built once and shared by the tests. The second row must stay "every field set", because
// TheTablesRefuseAndSetEveryField picks it by index 1; add new rows after it.
const std::vector<Case<journal::AuditRecord>>& RecordCases() {
  static const std::vector<Case<journal::AuditRecord>> cases = {
      {"plain", [](journal::AuditRecord&) {}},
      {"every field set",
       [](journal::AuditRecord& r) {
         // Each value set here is neither empty nor zero, so that a key left out when empty still
         // appears. A field added to the intent, decision or record needs a line here, or the key
         // check further down fails.
         journal::Intent& in = r.intent;
         in.kind = "action";
         in.model_provider = "p";
         in.model_family = "f";
         in.model = "m";
         in.model_source = "s";
         in.identity_source = "mtls";
         in.task_id = "t";
         in.work_id = "w";
         in.work_revision = 7;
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
         in.amount_at_risk_usd = 12.5;
         in.payload_hash = std::string(64, 'e');
         in.human_free_approval = true;
         in.human_free_approval_sponsor = "sp";
         in.human_free_approval_at = At("2026-03-04T05:06:07.25+01:00");
         in.observation_expires_at = At("2026-03-05T00:00:00-09:00");
         in.tombstone = FullTombstone();
         in.sequence = 3;
         r.decision.requires_approval = true;
         r.decision.requires_dual_control = true;
         r.decision.requires_step_up = true;
         r.decision.matched_rule_id = "r1";
         // One hour in nanoseconds.
         r.decision.grant_ttl = base::Duration::FromNanos(3600000000000);
         r.policy_bundle_hash = std::string(64, 'b');
         // The value is itself JSON text, so its quotes show how this field is embedded in the
         // line.
         r.evaluator_input = R"({"tenant_id":"tenant7","amount_usd":3.25})";
         r.input_hash = std::string(64, 'c');
       }},
      {"every string empty",
       [](journal::AuditRecord& r) {
         // Sequence, times and hashes' neighbours of other types keep their base values, so this
         // row isolates which empty strings are written as "" and which lose their key. EmptyKept
         // differs from the codec on such keys.
         EveryRecordString(r, "");
         r.intent.amount_usd = 0;
         r.decision.allowed = false;
       }},
      {"every value zero", [](journal::AuditRecord& r) { r = journal::AuditRecord(); }},
      {"escapes and non-ASCII in every string",
       [](journal::AuditRecord& r) { EveryRecordString(r, kAwkward); }},
      {"escapes in the tombstone",
       [](journal::AuditRecord& r) {
         // Edits a copy and then assigns it, since the base record has no tombstone to change in
         // place.
         journal::Tombstone t = FullTombstone();
         t.reason = kAwkward;
         t.removed_intent_ids = {kAwkward};
         r.intent.tombstone = t;
       }},
      {"tombstone with its lists nil or empty and no policy",
       [](journal::AuditRecord& r) {
         journal::Tombstone t = FullTombstone();
         t.policy_id.clear();
         t.record_count = 0;
         // Both ways to hold no elements are covered: two lists are default-made and the third
         // comes from Empty(). The writer has to treat each as the codec does.
         t.removed_intent_ids = base::List<std::string>();
         t.removed_receipts = base::List<journal::RemovedReceipt>::Empty();
         t.receipt_cuts = base::List<journal::ReceiptCut>();
         r.intent.tombstone = t;
       }},
      {"largest numbers",
       [](journal::AuditRecord& r) {
         // 18446744073709551615 has no exact double, so a writer that passed integers through
         // floating point would print other digits.
         r.intent.sequence = std::numeric_limits<uint64_t>::max();
         r.intent.work_revision = std::numeric_limits<uint64_t>::max();
         // No named tier has this value; the writer must still do with it whatever the codec does.
         r.intent.tier = static_cast<types::RiskTier>(std::numeric_limits<int64_t>::max());
         r.decision.grant_ttl = base::Duration::FromNanos(std::numeric_limits<int64_t>::max());
       }},
      {"smallest numbers",
       [](journal::AuditRecord& r) {
         // The smallest int64_t has no positive counterpart, so code that negated it before
         // printing digits would overflow.
         r.intent.tier = static_cast<types::RiskTier>(std::numeric_limits<int64_t>::min());
         r.decision.grant_ttl = base::Duration::FromNanos(std::numeric_limits<int64_t>::min());
       }},
      {"amounts with fractions",
       [](journal::AuditRecord& r) {
         // Neither amount is exact in binary, so a different choice of digits shows up here.
         r.intent.amount_usd = 0.1;
         r.intent.amount_at_risk_usd = 123456.789;
       }},
      {"amounts at the exponent bounds",
       [](journal::AuditRecord& r) {
         // Together with the next row this pins where plain digits give way to exponent form, at
         // the large end and at the small end.
         r.intent.amount_usd = 1e21;
         r.intent.amount_at_risk_usd = 1e-7;
       }},
      {"amounts just inside the exponent bounds",
       [](journal::AuditRecord& r) {
         // This literal parses to the largest double below 1e21: doubles are 131072 apart here,
         // and 999999999999999868928 is the nearest to it.
         r.intent.amount_usd = 999999999999999900000.0;
         r.intent.amount_at_risk_usd = 0.000001;
       }},
      {"negative zero and negative amounts",
       [](journal::AuditRecord& r) {
         // -0.0 compares equal to 0 but keeps its sign, so a shortcut that printed whole amounts
         // as integers would lose the minus.
         r.intent.amount_usd = -0.0;
         r.intent.amount_at_risk_usd = -1.5e-7;
       }},
      {"negative whole amount", [](journal::AuditRecord& r) { r.intent.amount_usd = -3; }},
      {"whole amounts at and beyond 2^53",
       [](journal::AuditRecord& r) {
         // 9007199254740992 is 2^53, up to which every whole number has an exact double. The other
         // amount is one less, so an integer shortcut bounded at 2^53 is tried on both sides of
         // its limit.
         r.intent.amount_usd = 9007199254740992.0;
         r.intent.amount_at_risk_usd = 9007199254740991.0;
       }},
      {"whole amount far beyond 2^53", [](journal::AuditRecord& r) { r.intent.amount_usd = 1e20; }},
      {"extreme amounts",
       [](journal::AuditRecord& r) {
         // The largest finite double and the smallest positive one, which is subnormal and must
         // not be taken for zero.
         r.intent.amount_usd = std::numeric_limits<double>::max();
         r.intent.amount_at_risk_usd = std::numeric_limits<double>::denorm_min();
       }},
      {"zero times",
       [](journal::AuditRecord& r) {
         r.intent.requested_at = base::Time();
         r.decision.decided_at = base::Time();
         r.sealed_at = base::Time();
       }},
      {"fractions and offsets",
       [](journal::AuditRecord& r) {
         // A single nanosecond needs all nine fraction digits with their leading zeros, and +05:45
         // needs an offset whose minutes are not zero.
         r.intent.requested_at = At("2026-01-02T03:04:05.000000001+05:45");
         r.intent.human_free_approval_at = At("1999-12-31T23:59:59.999999999+14:00");
         // The time value can't tell .120 from .12, so the digits written follow from the value
         // and not from this literal.
         r.intent.observation_expires_at = At("2026-01-02T03:04:05.120-12:00");
         r.decision.decided_at = At("2026-01-02T03:04:05.1+00:00");
         // The offset's hour part is zero, so a sign taken from the hours alone would be lost.
         r.sealed_at = At("1970-01-01T00:00:00-00:30");
       }},
      {"one instant repeated, then in another offset, then in UTC",
       [](journal::AuditRecord& r) {
         // 03:04:05.25+02:00 and 01:04:05.25Z are one instant. A writer that reused the text of
         // the previous time would have to compare offsets as well as instants, or it would repeat
         // the wrong text here.
         r.intent.requested_at = At("2026-01-02T03:04:05.25+02:00");
         r.intent.human_free_approval_at = At("2026-01-02T03:04:05.25+02:00");
         r.intent.observation_expires_at = At("2026-01-02T01:04:05.25Z");
         r.decision.decided_at = At("2026-01-02T03:04:05.25+02:00");
         r.sealed_at = At("2026-01-02T01:04:05.250Z");
       }},
      {"the zero instant in an offset",
       [](journal::AuditRecord& r) {
         // The same instant as the zero time but an hour off UTC, so a shortcut for zero times
         // that ignored the offset would be caught.
         r.intent.requested_at = base::Time().In(3600);
         r.sealed_at = base::Time();
       }},
      {"times at the ends of the years written",
       [](journal::AuditRecord& r) {
         r.intent.requested_at = At("0000-01-01T00:00:00Z");
         r.intent.human_free_approval_at = At("9999-12-31T23:59:59.999999999Z");
         // In UTC this is 01:00 on the first day of year 10000, while its own offset still reads
         // 9999. A range check made on the UTC year would therefore give another answer than one
         // made on the local year.
         r.intent.observation_expires_at = At("9999-12-31T20:00:00-05:00");
         // 86340 seconds is 23:59, the largest offset in whole minutes that stays under a day.
         r.sealed_at = base::Time::Unix(0, 0).In(24 * 3600 - 60);
       }},
      {"year past 9999", [](journal::AuditRecord& r) { r.sealed_at = kYear10000; }},
      {"year before 0", [](journal::AuditRecord& r) { r.intent.requested_at = kYearMinus1; }},
      {"offset of a day", [](journal::AuditRecord& r) { r.decision.decided_at = kDayOffset; }},
      {"negative offset of a day",
       [](journal::AuditRecord& r) { r.decision.decided_at = base::Time::Unix(0, 0).In(-86400); }},
      {"tombstone time past 9999",
       [](journal::AuditRecord& r) {
         // The bad time sits inside a nested object, so the refusal comes after part of the line
         // has been built.
         journal::Tombstone t = FullTombstone();
         t.removed_at = kYear10000;
         r.intent.tombstone = t;
       }},
      {"NaN amount", [](journal::AuditRecord& r) { r.intent.amount_usd = std::nan(""); }},
      {"infinite amount at risk",
       [](journal::AuditRecord& r) {
         r.intent.amount_at_risk_usd = -std::numeric_limits<double>::infinity();
       }},
  };
  return cases;
}

// Follows the same rule as RecordCases: the row at index 1 must remain "every field set".
const std::vector<Case<journal::Receipt>>& ReceiptCases() {
  static const std::vector<Case<journal::Receipt>> cases = {
      {"plain", [](journal::Receipt&) {}},
      {"every field set",
       [](journal::Receipt& r) {
         r.execution_state = "not_dispatched";
         r.work_id = "w-1";
         r.approval_id = "ap-1";
         r.custody = "inline";
         r.effect_id = "eff-1";
         r.effect = "pay";
         // Differs from the class in BaseReceipt, so a writer that ignored the field or fixed its
         // value would not match.
         r.class_ = types::EffectClass::kMintedUnused;
         r.payload_returned = true;
         r.confirmed_at = At("2026-01-02T03:04:05.5+02:00");
         r.result_mode = "digest";
         r.result_bytes = 4096;
         r.result_content_type = "application/json";
         r.result_digest = "sha256:00";
         r.result_resource_id = "res-1";
         r.reported_by = "rail";
         r.reported_at = At("2026-01-02T03:04:05.123456789-07:30");
         r.observed_at = At("2026-01-02T03:04:05Z");
         r.reported_outcome = "ok";
         r.note = "n";
         r.policy_bundle_hash = std::string(64, 'b');
         r.input_hash = std::string(64, 'c');
         r.engine_version = "tevu-policy/1";
       }},
      {"every string empty", [](journal::Receipt& r) { EveryReceiptString(r, ""); }},
      {"every value zero", [](journal::Receipt& r) { r = journal::Receipt(); }},
      {"escapes and non-ASCII in every string",
       [](journal::Receipt& r) { EveryReceiptString(r, kAwkward); }},
      {"largest numbers",
       [](journal::Receipt& r) {
         r.result_bytes = std::numeric_limits<int64_t>::max();
         r.class_ = static_cast<types::EffectClass>(std::numeric_limits<int64_t>::max());
       }},
      {"smallest numbers",
       [](journal::Receipt& r) {
         r.result_bytes = std::numeric_limits<int64_t>::min();
         // A negative class that no enumerator is known by here, so the sign has to come through
         // as the codec writes it.
         r.class_ = static_cast<types::EffectClass>(-7);
       }},
      {"zero times",
       [](journal::Receipt& r) {
         r.issued_at = base::Time();
         r.confirmed_at = base::Time();
       }},
      {"fractions and offsets",
       [](journal::Receipt& r) {
         r.issued_at = At("1999-12-31T23:59:59.000000001+14:00");
         r.confirmed_at = At("0001-02-03T04:05:06.7Z");
         // As in the record table, the local year is 9999 while UTC is already in year 10000, at
         // 04:00.
         r.reported_at = At("9999-12-31T23:00:00-05:00");
         // Combines an offset of one minute, whose hour part is zero, with a fraction that ends in
         // zeros.
         r.observed_at = At("2026-06-01T00:00:00.000100-00:01");
       }},
      {"year past 9999", [](journal::Receipt& r) { r.observed_at = kYear10000; }},
      {"year before 0", [](journal::Receipt& r) { r.issued_at = kYearMinus1; }},
      {"offset of a day", [](journal::Receipt& r) { r.reported_at = kDayOffset; }},
  };
  return cases;
}

// What the codec writes for the lines: the bytes and their LF, or the
// refusal's text.
std::string CodecRecordLine(const journal::AuditRecord& rec) {
  // Turning a refusal into text lets one string comparison check both outcomes. An encoded line is
  // a JSON object and starts with a brace, so it can't equal a text that starts with "refused: ".
  base::Result<std::string> line =
      base::json::Encode(RecordLine{.type = "record",
                                    .sequence = rec.intent.sequence,
                                    .record_hash = rec.record_hash.str(),
                                    .record = rec});
  return line ? *line + "\n" : "refused: " + line.error().Message();
}

// The previous hash of 64 fives must be the same as the one WriterReceiptLine passes, or every
// receipt case would differ.
std::string CodecReceiptLine(const journal::AuditRecord& rec, const journal::Receipt& r,
                             std::vector<journal::Receipt> left_out = {}) {
  base::Result<std::string> line =
      base::json::Encode(ReceiptLine{.type = "receipt",
                                     .sequence = rec.intent.sequence,
                                     .record_hash = rec.record_hash.str(),
                                     .receipt = r,
                                     .previous_receipt_hash = std::string(64, '5'),
                                     .left_out_receipts = std::move(left_out)});
  return line ? *line + "\n" : "refused: " + line.error().Message();
}

// The same through the writer W, appended after text already in the buffer,
// which a refusal must leave as it was.
template <typename Append>
std::string AppendedAfterText(const Append& append) {
  // The seven bytes of "before\n" are what substr(7) strips on success. If a refusal leaves
  // anything more in the buffer, or the prefix is damaged, the returned text begins with words
  // that no codec result has, so the caller's comparison fails.
  std::string out = "before\n";
  base::Result<void> w = append(out);
  if (!w) return out == "before\n" ? "refused: " + w.error().Message() : "refusal left " + out;
  return out.starts_with("before\n") ? out.substr(7) : "overwrote " + out;
}

template <typename W>
std::string WriterRecordLine(const journal::AuditRecord& rec) {
  return AppendedAfterText(
      [&](std::string& out) { return internal::AppendRecordLineWith<W>(out, rec); });
}

template <typename W>
std::string WriterReceiptLine(const journal::AuditRecord& rec, const journal::Receipt& r,
                              const std::vector<journal::Receipt>& left_out = {}) {
  // The writer takes pointers, and these point into `left_out`, so that vector must stay alive
  // until the append has returned.
  std::vector<const journal::Receipt*> held;
  for (const journal::Receipt& o : left_out) held.push_back(&o);
  return AppendedAfterText([&](std::string& out) {
    return internal::AppendReceiptLineWith<W>(out, rec, r, std::string(64, '5'), held);
  });
}

// The cases of both tables on which W and the codec differ.
template <typename W>
std::vector<std::string> Mismatches() {
  // An empty result means that W agreed with the codec on every row, refusals included. Receipts
  // are compared here without any left-out ones.
  std::vector<std::string> differ;
  for (const auto& c : RecordCases()) {
    journal::AuditRecord rec = BaseRecord();
    c.edit(rec);
    if (WriterRecordLine<W>(rec) != CodecRecordLine(rec)) {
      differ.push_back(std::string("record: ") + c.name);
    }
  }
  for (const auto& c : ReceiptCases()) {
    journal::AuditRecord rec = BaseRecord();
    journal::Receipt r = BaseReceipt();
    c.edit(r);
    if (WriterReceiptLine<W>(rec, r) != CodecReceiptLine(rec, r)) {
      differ.push_back(std::string("receipt: ") + c.name);
    }
  }
  return differ;
}

// The trace names the row, since the failing line alone would be the same for all of them.
TEST(SidecarLines, RecordLinesAreTheCodecsBytesAndRefusals) {
  for (const auto& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    journal::AuditRecord rec = BaseRecord();
    c.edit(rec);
    EXPECT_EQ(WriterRecordLine<LineWriter>(rec), CodecRecordLine(rec));
  }
}

// Each edited receipt is tried twice: as the line's own receipt, and inside the left-out list of a
// line whose own receipt is the unedited base. The second use also makes the refusing rows fail
// from within the list, where the buffer must be restored too.
TEST(SidecarLines, ReceiptLinesAreTheCodecsBytesAndRefusals) {
  for (const auto& c : ReceiptCases()) {
    SCOPED_TRACE(c.name);
    journal::AuditRecord rec = BaseRecord();
    journal::Receipt r = BaseReceipt();
    c.edit(r);
    EXPECT_EQ(WriterReceiptLine<LineWriter>(rec, r), CodecReceiptLine(rec, r));
    // The same receipt among those the line carries as left out before it.
    journal::Receipt claim = BaseReceipt();
    // Placed ahead of the edited receipt, so the list has two elements and its separator and order
    // are compared as well.
    claim.receipt_id = "claim-1";
    claim.execution_state = "claimed";
    const std::vector<journal::Receipt> left_out = {claim, r};
    EXPECT_EQ(WriterReceiptLine<LineWriter>(rec, BaseReceipt(), left_out),
              CodecReceiptLine(rec, BaseReceipt(), left_out));
  }
  // The line's sequence and record hash are the record's, not the receipt's.
  journal::AuditRecord rec = BaseRecord();
  // Both values differ from those of BaseReceipt and BaseRecord, and the hash holds HTML
  // characters, so it has to be escaped where it stands on the line itself as well as inside the
  // record.
  rec.intent.sequence = 42;
  rec.record_hash = "rh<&>";
  journal::Receipt r = BaseReceipt();
  EXPECT_EQ(WriterReceiptLine<LineWriter>(rec, r), CodecReceiptLine(rec, r));
}

// The messages are spelled out because comparing the writer with the codec only proves that they
// agree, not that either one refuses.
TEST(SidecarLines, TheTablesRefuseAndSetEveryField) {
  // Refusals are among the cases, with the codec's messages.
  journal::AuditRecord nan = BaseRecord();
  nan.intent.amount_usd = std::nan("");
  EXPECT_EQ(WriterRecordLine<LineWriter>(nan), "refused: json: unsupported value: NaN");
  journal::AuditRecord far = BaseRecord();
  far.sealed_at = kYear10000;
  EXPECT_EQ(WriterRecordLine<LineWriter>(far),
            "refused: json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
            "outside of range [0,9999]");
  // The "every field set" cases name every key of the journal's tables, so
  // a field added there and not to the writer shows as a mismatch.
  journal::AuditRecord rec = BaseRecord();
  // Index 1 is "every field set" in both tables.
  RecordCases()[1].edit(rec);
  journal::Receipt receipt = BaseReceipt();
  ReceiptCases()[1].edit(receipt);
  // Looks for each of the codec's keys, in quotes and followed by a colon, in the text the codec
  // itself encodes. A key missing there was left out as empty, so the row doesn't set that field.
  // The search covers nested objects too, which is why the intent and the decision are also
  // encoded alone.
  auto every_key = [](const base::json::RecordDesc& codec, const std::string& text) {
    for (const auto& f : codec.fields()) {
      EXPECT_NE(text.find("\"" + f.key + "\":"), std::string::npos) << codec.name() << "." << f.key;
    }
  };
  // The null pointer is there for its type, which selects the JsonCodec overload.
  every_key(journal::JsonCodec(static_cast<const journal::Intent*>(nullptr)),
            *base::json::Encode(rec.intent));
  every_key(policy::JsonCodec(static_cast<const policy::Decision*>(nullptr)),
            *base::json::Encode(rec.decision));
  every_key(journal::JsonCodec(static_cast<const journal::AuditRecord*>(nullptr)),
            *base::json::Encode(rec));
  every_key(journal::JsonCodec(static_cast<const journal::Receipt*>(nullptr)),
            *base::json::Encode(receipt));
}

// Writers with one plausible fault each; the tables must catch every one.
class UTCTimes : public LineWriter {
 public:
  using LineWriter::LineWriter;
  // Keeps the instant but drops the offset: 03:04:05+02:00 comes out as 01:04:05Z. Rows whose
  // times are all in UTC can't reveal this.
  void Time(std::string_view key, const base::Time& t) { LineWriter::Time(key, t.UTC()); }
};

// Leaves <, > and & as they are. StringOmitEmpty is redefined as well, so that strings written
// through it reach the faulty String.
class HTMLKept : public LineWriter {
 public:
  using LineWriter::LineWriter;
  void String(std::string_view key, std::string_view s) {
    Key(key);
    base::json::AppendQuoted(out(), s, /*escape_html=*/false);
  }
  void StringOmitEmpty(std::string_view key, std::string_view s) {
    if (!s.empty()) String(key, s);
  }
};

// Writes a key with "" where LineWriter would leave the key out.
class EmptyKept : public LineWriter {
 public:
  using LineWriter::LineWriter;
  void StringOmitEmpty(std::string_view key, std::string_view s) { String(key, s); }
};

// The 'g' style switches to exponent form at other magnitudes than the codec does. NaN and
// infinities still go to LineWriter, so refusals stay equal and only the text of finite amounts
// differs.
class ShortestAmounts : public LineWriter {
 public:
  using LineWriter::LineWriter;
  void Double(std::string_view key, double d) {
    if (!std::isfinite(d)) return LineWriter::Double(key, d);
    Key(key);
    out() += base::text::FormatFloat(d, 'g', -1, 64);
  }
  void DoubleOmitEmpty(std::string_view key, double d) {
    // -0.0 is left out here too, since it compares equal to 0.
    if (d != 0) Double(key, d);
  }
};

// The first check is the control: with LineWriter the list is empty, so a list that isn't empty
// for another writer comes from its fault. One differing row is enough to pass.
TEST(SidecarLines, EveryFaultyWriterFailsTheTables) {
  EXPECT_EQ(Mismatches<LineWriter>(), std::vector<std::string>());
  EXPECT_NE(Mismatches<UTCTimes>(), std::vector<std::string>());
  EXPECT_NE(Mismatches<HTMLKept>(), std::vector<std::string>());
  EXPECT_NE(Mismatches<EmptyKept>(), std::vector<std::string>());
  EXPECT_NE(Mismatches<ShortestAmounts>(), std::vector<std::string>());
}

// Goes through WriteRecords, so batching and the pairing of receipts with records take part,
// unlike in the single-line tests.
TEST(SidecarLines, ARefusedLineStopsTheSidecarAfterTheLinesBeforeIt) {
  journal::AuditRecord first = BaseRecord();
  journal::AuditRecord second = BaseRecord();
  second.intent.sequence = 2;
  // Needs to differ from the first record's hash, because records are looked up by hash and two
  // equal ones would count as one record.
  second.record_hash = std::string(64, '5');
  journal::Receipt refused = BaseReceipt();
  // Ties the receipt to the second record. Its own line is then the last of the sidecar, and
  // everything before it should already be in the stream.
  refused.record_hash = second.record_hash;
  refused.confirmed_at = kDayOffset;
  const std::vector<journal::AuditRecord> recs = {first, second};
  const std::vector<journal::Receipt> receipts = {refused};
  std::ostringstream out;
  // The default header has an entry count of 0, which WrittenHeader replaces with the number of
  // records, here 2.
  base::Result<void> w = WriteRecords(out, {}, recs, receipts);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour "
            "outside of range [0,23]");
  // The header, the first record and the second record, whose receipt
  // line is the one refused.
  EXPECT_EQ(out.str(), *base::json::Encode(WrittenHeader({}, 2)) + "\n" + CodecRecordLine(first) +
                           CodecRecordLine(second));
}

}  // namespace
}  // namespace tevu::evidencepack
