// The sidecar's record and receipt lines written straight from the fields of
// the journal's records, in the bytes the record codec gives them: the
// journal's field tables (internal/journal/journal.cc, and
// internal/policy/decision.cc for the decision) in their order, with
// their omit-when-empty rules, strings HTML-safe, numbers and times in the
// encoder's forms. The generic encoder walks type-erased field tables and
// needs the line as a record of its own (a copy of the sealed record);
// these writers need neither. Private to the package.
#ifndef TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_LINES_H_
#define TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_LINES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/evidencepack/records.h"
#include "internal/journal/journal.h"

namespace tevu::evidencepack::internal {

// Writes one JSON object's members as the record codec writes them. A value
// it cannot write alike (a number or a time that has no JSON form, whose
// refusal is the codec's to give) marks the writer failed; the line is then
// left to the codec.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  void Begin(std::string_view key);  // `key`'s member holding an object
  void BeginTop();                   // the line's own object
  void End();
  void BeginList(std::string_view key);  // `key`'s member holding a list of objects
  void BeginElement();                   // the next object of the open list, ended by End
  void EndList();

  void String(std::string_view key, std::string_view s);
  void StringOmitEmpty(std::string_view key, std::string_view s) {
    if (!s.empty()) String(key, s);
  }
  void Bool(std::string_view key, bool b);
  void BoolOmitEmpty(std::string_view key, bool b) {
    if (b) Bool(key, b);
  }
  void Signed(std::string_view key, int64_t i);
  void SignedOmitEmpty(std::string_view key, int64_t i) {
    if (i != 0) Signed(key, i);
  }
  void Unsigned(std::string_view key, uint64_t u);
  void UnsignedOmitEmpty(std::string_view key, uint64_t u) {
    if (u != 0) Unsigned(key, u);
  }
  void Double(std::string_view key, double d);
  void DoubleOmitEmpty(std::string_view key, double d) {
    if (d != 0) Double(key, d);
  }
  void Duration(std::string_view key, base::Duration d) { Signed(key, d.Nanoseconds()); }
  void Time(std::string_view key, const base::Time& t);
  // A tombstone is rare: the codec writes it.
  void Tombstone(std::string_view key, const journal::Tombstone& t);

  bool failed() const { return failed_; }

 protected:
  // For writers built on this one.
  void Key(std::string_view key);
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
  bool failed_ = false;
  // The last time written and its quoted text.
  base::Time last_time_;
  size_t last_time_len_ = 0;
  char last_time_text_[40];
};

template <typename W>
void IntentFields(W& w, const journal::Intent& in) {
  w.String("intent_id", in.intent_id);
  w.String("tenant_id", in.tenant_id);
  w.String("actor_id", in.actor_id);
  w.StringOmitEmpty("kind", in.kind);
  w.StringOmitEmpty("model_provider", in.model_provider);
  w.StringOmitEmpty("model_family", in.model_family);
  w.StringOmitEmpty("model", in.model);
  w.StringOmitEmpty("model_source", in.model_source);
  w.StringOmitEmpty("identity_source", in.identity_source);
  w.StringOmitEmpty("task_id", in.task_id);
  w.StringOmitEmpty("work_id", in.work_id);
  w.UnsignedOmitEmpty("work_revision", in.work_revision);
  w.StringOmitEmpty("effect_key", in.effect_key);
  w.StringOmitEmpty("budget_grant_id", in.budget_grant_id);
  w.StringOmitEmpty("approval_id", in.approval_id);
  w.StringOmitEmpty("approval_policy_id", in.approval_policy_id);
  w.StringOmitEmpty("correlation_id", in.correlation_id);
  w.StringOmitEmpty("parent_intent_id", in.parent_intent_id);
  w.StringOmitEmpty("contract_id", in.contract_id);
  w.StringOmitEmpty("capability", in.capability);
  w.StringOmitEmpty("capability_version", in.capability_version);
  w.StringOmitEmpty("action", in.action);
  w.StringOmitEmpty("resource_id", in.resource_id);
  w.StringOmitEmpty("data_class", in.data_class);
  w.Signed("tier", static_cast<int64_t>(in.tier));
  w.DoubleOmitEmpty("amount_usd", in.amount_usd);
  w.DoubleOmitEmpty("amount_at_risk_usd", in.amount_at_risk_usd);
  w.StringOmitEmpty("payload_hash", in.payload_hash);
  w.Time("requested_at", in.requested_at);
  w.BoolOmitEmpty("human_free_approval", in.human_free_approval);
  w.StringOmitEmpty("human_free_approval_sponsor", in.human_free_approval_sponsor);
  w.Time("human_free_approval_at", in.human_free_approval_at);
  w.Time("observation_expires_at", in.observation_expires_at);
  if (in.tombstone) w.Tombstone("tombstone", *in.tombstone);
  w.Unsigned("sequence", in.sequence);
}

template <typename W>
void DecisionFields(W& w, const policy::Decision& d) {
  w.Bool("allowed", d.allowed);
  w.Bool("requires_approval", d.requires_approval);
  w.Bool("requires_dual_control", d.requires_dual_control);
  w.Bool("requires_step_up", d.requires_step_up);
  w.String("matched_rule_id", d.matched_rule_id);
  w.String("reason", d.reason);
  w.Duration("grant_ttl", d.grant_ttl);
  w.Time("decided_at", d.decided_at);
}

template <typename W>
void RecordFields(W& w, const journal::AuditRecord& rec) {
  w.Begin("intent");
  IntentFields(w, rec.intent);
  w.End();
  w.Begin("decision");
  DecisionFields(w, rec.decision);
  w.End();
  w.String("intent_hash", rec.intent_hash);
  w.String("decision_hash", rec.decision_hash);
  w.String("record_hash", rec.record_hash);
  w.String("policy_bundle_id", rec.policy_bundle_id);
  w.StringOmitEmpty("policy_bundle_hash", rec.policy_bundle_hash);
  w.StringOmitEmpty("evaluator_input", rec.evaluator_input);
  w.StringOmitEmpty("input_hash", rec.input_hash);
  w.String("engine_version", rec.engine_version);
  w.Time("sealed_at", rec.sealed_at);
}

template <typename W>
void ReceiptFields(W& w, const journal::Receipt& r) {
  w.String("receipt_id", r.receipt_id);
  w.StringOmitEmpty("execution_state", r.execution_state);
  w.String("intent_id", r.intent_id);
  w.String("tenant_id", r.tenant_id);
  w.StringOmitEmpty("work_id", r.work_id);
  w.StringOmitEmpty("approval_id", r.approval_id);
  w.StringOmitEmpty("custody", r.custody);
  w.StringOmitEmpty("grant_id", r.grant_id);
  w.StringOmitEmpty("effect_id", r.effect_id);
  w.StringOmitEmpty("effect", r.effect);
  w.String("record_hash", r.record_hash);
  w.Time("issued_at", r.issued_at);
  w.Signed("class", static_cast<int64_t>(r.class_));
  w.Bool("rail_confirmed", r.rail_confirmed);
  w.Time("confirmed_at", r.confirmed_at);
  w.StringOmitEmpty("result_mode", r.result_mode);
  w.BoolOmitEmpty("payload_returned", r.payload_returned);
  w.SignedOmitEmpty("result_bytes", r.result_bytes);
  w.StringOmitEmpty("result_content_type", r.result_content_type);
  w.StringOmitEmpty("result_digest", r.result_digest);
  w.StringOmitEmpty("result_resource_id", r.result_resource_id);
  w.StringOmitEmpty("reported_by", r.reported_by);
  w.Time("reported_at", r.reported_at);
  w.Time("observed_at", r.observed_at);
  w.StringOmitEmpty("reported_outcome", r.reported_outcome);
  w.StringOmitEmpty("note", r.note);
  w.StringOmitEmpty("policy_bundle_hash", r.policy_bundle_hash);
  w.StringOmitEmpty("input_hash", r.input_hash);
  w.StringOmitEmpty("engine_version", r.engine_version);
  w.StringOmitEmpty("receipt_hash", r.receipt_hash);
}

// Appends one sidecar line of `rec` and its LF to `out`: {"type": `kind`,
// the intent's sequence, the record hash, then the members `body` writes}
// in the bytes of base::json::Encode of the line record `line()` makes, or
// that encoding's refusal when the writer cannot write a field alike. On a
// refusal `out` is as it was.
template <typename W, typename Body, typename Line>
[[nodiscard]] base::Result<void> AppendLine(std::string& out, std::string_view kind,
                                            const journal::AuditRecord& rec, const Body& body,
                                            const Line& line) {
  const size_t start = out.size();
  W w(out);
  w.BeginTop();
  w.String("type", kind);
  w.Unsigned("sequence", rec.intent.sequence);
  w.String("record_hash", rec.record_hash);
  body(w);
  w.End();
  if (w.failed()) {
    out.resize(start);
    base::Result<std::string> encoded = base::json::Encode(line());
    if (!encoded) return std::move(encoded).error();
    out += *encoded;
  }
  out.push_back('\n');
  return base::Ok();
}

// The record line of `rec`: the RecordLine {"record", the intent's sequence,
// the record hash, rec}.
template <typename W = LineWriter>
[[nodiscard]] base::Result<void> AppendRecordLineWith(std::string& out,
                                                      const journal::AuditRecord& rec) {
  return AppendLine<W>(
      out, "record", rec,
      [&rec](W& w) {
        w.Begin("record");
        RecordFields(w, rec);
        w.End();
      },
      [&rec] {
        return RecordLine{.type = "record",
                          .sequence = rec.intent.sequence,
                          .record_hash = rec.record_hash.str(),
                          .record = rec};
      });
}

// The receipt line of `r`, which belongs to `rec`, the receipts `left_out`
// standing before it in the chain, and the run of both extending the link
// `previous`.
template <typename W = LineWriter>
[[nodiscard]] base::Result<void> AppendReceiptLineWith(
    std::string& out, const journal::AuditRecord& rec, const journal::Receipt& r,
    std::string_view previous, std::span<const journal::Receipt* const> left_out = {}) {
  auto line = [&rec, &r, previous, left_out] {
    ReceiptLine l{.type = "receipt",
                  .sequence = rec.intent.sequence,
                  .record_hash = rec.record_hash.str(),
                  .receipt = r,
                  .previous_receipt_hash = std::string(previous)};
    for (const journal::Receipt* o : left_out) l.left_out_receipts.push_back(*o);
    return l;
  };
  return AppendLine<W>(
      out, "receipt", rec,
      [&r, previous, left_out](W& w) {
        w.Begin("receipt");
        ReceiptFields(w, r);
        w.End();
        w.String("previous_receipt_hash", previous);
        if (left_out.empty()) return;
        w.BeginList("left_out_receipts");
        for (const journal::Receipt* o : left_out) {
          w.BeginElement();
          ReceiptFields(w, *o);
          w.End();
        }
        w.EndList();
      },
      line);
}

}  // namespace tevu::evidencepack::internal

#endif  // TEVU_INTERNAL_EVIDENCEPACK_INTERNAL_LINES_H_
