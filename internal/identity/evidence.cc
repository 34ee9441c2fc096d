/*
 * Turns an operator's act into a governance record and writes it to the journal in two steps,
 * record then seal. Both public entry points go through one routine that checks the store, the
 * action and the bundle id before anything is written, then builds the record and hands it over.
 * The reason text and the rule id are stored formats: the first is a fixed sequence of keys, and
 * the second is parsed back into a role when a record is read. Intent ids come from a table shared
 * by the whole process, the one piece of mutable state here, guarded by its own mutex.
 */
#include "internal/identity/evidence.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"
#include "internal/identity/internal.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

constexpr size_t kMaxSanitizedIDBytes = 128;
// These 14 bytes count towards the reason's bound, so a cut text keeps 4096 - 14 = 4082 bytes of
// its own.
constexpr std::string_view kTruncationMark = "...[truncated]";

bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

std::string OrNone(std::string s) { return s.empty() ? "none" : s; }

// The time parts of the intent ids this process issued, per verb and target,
// so that acts on one target within one clock tick (a coarse clock, or one
// frozen for a test) never share an id: a time part the clock repeats is
// moved on past the last one issued. Once the table grows, the entries far
// behind the newest value issued are dropped; a caller never reuses an
// instant that old. A sweep that leaves the table as large as it was (an
// import issues one id for each of thousands of targets at one instant) is
// not run again until the table has doubled, so that issuing stays cheap
// however many recent entries it keeps: an entry kept past its sweep only
// makes an id move on further, never repeat.
class IntentTimes {
 public:
  // For one key, the calls 100, 100, 50, 200 return 100, 101, 102, 200: a repeated or earlier
  // instant becomes the last value plus one, and a later one is used as it is.
  int64_t Next(const std::string& key, int64_t nanos) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = last_.try_emplace(key, nanos);
    if (!fresh) {
      // The test against the maximum keeps the addition below from overflowing a signed integer,
      // which would be undefined behaviour.
      if (it->second >= nanos && it->second < std::numeric_limits<int64_t>::max()) {
        nanos = it->second + 1;
      }
      it->second = nanos;
    }
    if (nanos > newest_) newest_ = nanos;
    if (last_.size() > prune_above_) {
      Prune();
      // The next sweep waits for twice what this one left, but never for less than 4096 entries:
      // 5000 survivors put it above 10000, while 100 survivors put it back at 4096.
      prune_above_ = std::max(kPruneAbove, 2 * last_.size());
    }
    // The local value is returned, not it->second, because Prune may just have erased the entry
    // that `it` points to.
    return nanos;
  }

 private:
  static constexpr size_t kPruneAbove = 4096;
  // One hour. The int64_t operand makes the whole product 64-bit; 3.6e12 would not fit in a 32-bit
  // int.
  static constexpr int64_t kKeepNanos = int64_t{3600} * 1000 * 1000 * 1000;

  void Prune() {
    // Without this return, the subtraction below would overflow when newest_ lies within an hour
    // of the smallest value.
    if (newest_ < std::numeric_limits<int64_t>::min() + kKeepNanos) return;
    const int64_t floor = newest_ - kKeepNanos;
    // Age is measured against the newest value issued for any key, not against a clock. An entry
    // exactly one hour behind stays.
    std::erase_if(last_, [floor](const auto& entry) { return entry.second < floor; });
  }

  std::mutex mu_;
  std::map<std::string, int64_t> last_;                   // guarded by mu_
  int64_t newest_ = std::numeric_limits<int64_t>::min();  // guarded by mu_
  size_t prune_above_ = kPruneAbove;                      // guarded by mu_
};

// One table for the process, so callers in different threads draw from the same sequences. Another
// process has its own table and knows nothing of these.
IntentTimes& ProcessIntentTimes() {
  static IntentTimes times;
  return times;
}

}  // namespace

// " a/b c " becomes "a-b-c". Different inputs can give one result ("a/b" and "a b" both give
// "a-b"), and a character of several UTF-8 bytes gives one "-" for each byte.
std::string SanitizeID(std::string_view s) {
  const std::string_view trimmed = base::text::TrimSpace(s);
  if (trimmed.empty()) return "none";
  std::string out;
  for (char c : trimmed) {
    if (out.size() >= kMaxSanitizedIDBytes) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out += keep ? c : '-';
  }
  return out;
}

// Breaks are replaced before trimming, so those at either end disappear. Inside the text each byte
// becomes its own space: "a\r\nb" keeps two spaces between a and b.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(base::text::TrimSpace(out));
}

std::string TruncateReason(std::string text) {
  if (text.size() <= kMaxEvidenceReasonBytes) return text;
  text.resize(kMaxEvidenceReasonBytes - kTruncationMark.size());
  text += kTruncationMark;
  return text;
}

std::string NewOperatorIntentID(std::string_view verb, std::string_view target_id, base::Time at,
                                const base::Clock& clock) {
  if (at.IsZero()) at = clock.Now();
  const std::string prefix = "operator/" + SanitizeID(verb) + "/" + SanitizeID(target_id) + "/";
  // The key is the sanitised prefix, not the raw verb and target, so targets that sanitise alike
  // share one sequence and still get different ids. SanitizeID lets no "/" through, so the parts
  // of the prefix cannot run into each other.
  return prefix + std::to_string(ProcessIntentTimes().Next(prefix, at.UnixNano()));
}

base::Result<void> OperatorAction::Validate() const {
  if (Blank(intent_id)) {
    return Errorf("%w: an operator action requires an intent id", ErrInvalid());
  }
  if (Blank(tenant_id)) return Errorf("%w: an operator action requires a tenant", ErrInvalid());
  if (Blank(actor_id)) {
    return Errorf("%w: an operator action requires the actor that made it", ErrInvalid());
  }
  if (!types::Valid(role)) {
    return Errorf("%w: operator action carries role %q, which is not in the vocabulary",
                  ErrInvalid(), role.text());
  }
  if (Blank(operation)) {
    return Errorf("%w: an operator action requires an operation", ErrInvalid());
  }
  if (Blank(verb)) {
    return Errorf("%w: an operator action requires the action that was performed", ErrInvalid());
  }
  if (Blank(correlation_id)) {
    return Errorf("%w: an operator action requires the request's correlation id", ErrInvalid());
  }
  // ";" separates the parts of the reason text, so an actor id such as "p1; verb=x" would read as
  // an extra part. Subject and target_id may be empty but are still checked here. The free note is
  // exempt because it comes last.
  for (const std::string* field : {&intent_id, &tenant_id, &actor_id, &subject, &correlation_id,
                                   &operation, &verb, &target_id}) {
    if (field->find(';') != std::string::npos) {
      return Errorf("%w: operator-action evidence cannot contain ';'", ErrInvalid());
    }
  }
  return base::Ok();
}

namespace {

// The reason text before it is cut to its bound.
std::string FullReasonText(const OperatorAction& a) {
  // Readers depend on this order, so a new key must not shift the existing ones. OneLine runs
  // before OrNone, so a subject made only of white space also reads "none".
  std::vector<std::string> parts = {
      "role=" + a.role.text(),
      "subject=" + OrNone(OneLine(a.subject)),
      "actor=" + a.actor_id,
      "correlation=" + a.correlation_id,
      "operation=" + a.operation,
      "verb=" + a.verb,
      "target=" + OrNone(OneLine(a.target_id)),
      "outcome=permitted",
  };
  // Kept last, so a ";" inside the note has no later key to disturb, and a cut at the end takes
  // from the note first.
  if (std::string note = OneLine(a.reason); !note.empty()) parts.push_back("note=" + note);
  return base::text::Join(parts, "; ");
}

}  // namespace

std::string OperatorAction::ReasonText() const { return TruncateReason(FullReasonText(*this)); }

bool OperatorAction::ReasonFits() const {
  // Measures the uncut text; ReasonText's own result is already cut and would always fit.
  return FullReasonText(*this).size() <= kMaxEvidenceReasonBytes;
}

namespace internal {

// Only fills in the record and does not touch the journal. The request, decision and seal times
// are all the same instant, and the decision is always an allowed one.
journal::AuditRecord GovernanceRecord(const GovernanceFacts& facts) {
  journal::AuditRecord rec;
  rec.intent.intent_id = facts.intent_id;
  rec.intent.tenant_id = facts.tenant_id;
  rec.intent.actor_id = facts.actor_id;
  rec.intent.kind = "governance";
  rec.intent.capability = facts.capability;
  rec.intent.action = facts.action;
  rec.intent.correlation_id = facts.correlation_id;
  rec.intent.tier = types::RiskTier::kR0;
  rec.intent.requested_at = facts.at;
  rec.decision.allowed = true;
  // RoleFromRecord removes this same prefix to recover the role, so changing it would leave
  // records already stored unreadable to that function.
  rec.decision.matched_rule_id = std::string(kRoleGateRulePrefix) + facts.role.text();
  rec.decision.reason = facts.reason;
  rec.decision.decided_at = facts.at;
  rec.policy_bundle_id = facts.bundle_id;
  rec.sealed_at = facts.at;
  return rec;
}

base::Result<journal::AuditRecord> RecordAndSeal(journal::Store& store,
                                                 const journal::AuditRecord& rec,
                                                 std::string_view record_failure,
                                                 std::string_view seal_failure) {
  if (base::Result<void> r = store.Record(rec); !r) {
    return Errorf("%s: %w", record_failure, r.error());
  }
  base::Result<journal::AuditRecord> sealed = store.Seal(rec.intent.intent_id);
  // The record is already written at this point. The typed error therefore carries it as
  // UnsealedRecord and keeps the journal's error as its cause, so a caller can tell this from a
  // failed write, where no such payload exists.
  if (!sealed) {
    return base::Error::Typed(std::string(seal_failure) + ": " + sealed.error().Message(),
                              UnsealedRecord(rec), {sealed.error()});
  }
  return sealed;
}

}  // namespace internal

namespace {

base::Result<journal::AuditRecord> RecordOperatorEvidence(journal::Store* store,
                                                          std::string_view bundle_id,
                                                          const OperatorAction& action,
                                                          const base::Clock& clock) {
  if (store == nullptr) {
    return Errorf(
        "%w: no journal is wired, so an operator action cannot be recorded and must be refused",
        ErrNotConfigured());
  }
  if (base::Result<void> ok = action.Validate(); !ok) return ok.error();
  if (Blank(bundle_id)) {
    return Errorf(
        "%w: an operator action must name the policy bundle in force; the journal refuses a "
        "record without one, and a record that guessed would not say what governed it",
        ErrInvalid());
  }
  // The clock is consulted only when the action has no time of its own. Both branches convert to
  // UTC, so the record's times do not depend on the caller's zone.
  const base::Time at = action.at.IsZero() ? clock.Now().UTC() : action.at.UTC();
  const journal::AuditRecord rec = internal::GovernanceRecord({
      .intent_id = action.intent_id,
      .tenant_id = action.tenant_id,
      .actor_id = action.actor_id,
      .capability = action.operation,
      .action = action.verb,
      .correlation_id = action.correlation_id,
      .role = action.role,
      .reason = action.ReasonText(),
      .bundle_id = std::string(bundle_id),
      .at = at,
  });
  return internal::RecordAndSeal(
      *store, rec, Sprintf("identity: seal the operator action for %s", action.actor_id),
      Sprintf("identity: the operator action for %s was recorded but could not be read back",
              action.actor_id));
}

}  // namespace

base::Result<journal::AuditRecord> RecordOperatorWrite(journal::Store* store,
                                                       std::string_view bundle_id,
                                                       const OperatorAction& action,
                                                       const base::Clock& clock) {
  return RecordOperatorEvidence(store, bundle_id, action, clock);
}

base::Result<journal::AuditRecord> RecordOperatorRead(journal::Store* store,
                                                      std::string_view bundle_id,
                                                      OperatorAction action,
                                                      const base::Clock& clock) {
  // Must happen before the shared routine validates the action, which refuses a blank verb. The
  // action is taken by value, so the caller's object keeps its blank verb.
  if (Blank(action.verb)) action.verb = "read";
  return RecordOperatorEvidence(store, bundle_id, action, clock);
}

std::pair<types::Role, bool> RoleFromRecord(const journal::AuditRecord& record) {
  const std::string& rule = record.decision.matched_rule_id;
  // This test must come before substr, which throws when its start lies beyond the end of the
  // string. "identity/role-gate/admin" passes and leaves "admin" to parse; a rule id without the
  // prefix gives the empty role and false.
  if (!base::text::HasPrefix(rule, kRoleGateRulePrefix)) return {types::Role(), false};
  base::Result<types::Role> role = types::ParseRole(rule.substr(kRoleGateRulePrefix.size()));
  if (!role) return {types::Role(), false};
  return {*role, true};
}

}  // namespace tevu::identity
