// Operator evidence: what a person did or read through an operator surface,
// sealed into the tenant's journal as one "governance" record before the act
// takes effect. When the record cannot be sealed, the act must be refused.
//
//   OperatorAction act{.tenant_id = "t1", .actor_id = "p1", .role = Role::kAdmin,
//                      .correlation_id = "req-7", .operation = "console/agents",
//                      .verb = "update", .target_id = "agent-3"};
//   act.intent_id = NewOperatorIntentID(act.verb, act.target_id, base::Time());
//   Result<journal::AuditRecord> sealed = RecordOperatorWrite(&journal, bundle_id, act);
//   if (!sealed) return refuse(sealed.error());
//
// The record: intent kind "governance", tier R0, the operation as capability
// and the verb as action, an allowed decision whose rule is
// "identity/role-gate/" + the role and whose reason is ReasonText (one line of
// "key=value" parts joined by "; ", at most 4096 bytes). Readers walk the
// reason's keys in their fixed order, so that order is part of the stored
// form. No state and no locks of its own; the journal serialises writes.
#ifndef TEVU_INTERNAL_IDENTITY_EVIDENCE_H_
#define TEVU_INTERNAL_IDENTITY_EVIDENCE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"
#include "internal/types/role.h"

namespace tevu::identity {

// The longest reason text, in bytes.
inline constexpr size_t kMaxEvidenceReasonBytes = 4096;

// The prefix of the matched rule id of every operator-evidence record.
inline constexpr std::string_view kRoleGateRulePrefix = "identity/role-gate/";

// One act of an operator.
struct OperatorAction {
  std::string intent_id;  // normally NewOperatorIntentID's
  std::string tenant_id;
  std::string actor_id;  // the operator's register id
  std::string subject;   // the operator's subject at the identity provider; may be empty
  types::Role role;      // the role the act was permitted under
  std::string correlation_id;
  std::string operation;  // path-like: "console/agents", "identity/registration"
  std::string verb;       // "read" for a page read
  std::string target_id;  // may be empty
  std::string reason;     // free note; may be empty
  base::Time at;          // the zero time means now

  // The first failure, each wrapping ErrInvalid: a blank intent id, tenant,
  // actor, operation, verb or correlation id; a role that is not exactly one
  // of the five names; a ";" in any field but role and reason.
  [[nodiscard]] base::Result<void> Validate() const;

  // "role=..; subject=..; actor=..; correlation=..; operation=..; verb=..;
  // target=..; outcome=permitted" and, for a non-empty reason, "; note=..".
  // Subject, target and note have line breaks turned into spaces and are
  // trimmed; an empty subject or target reads "none". Cut to 4082 bytes and
  // "...[truncated]" when longer than 4096 bytes.
  std::string ReasonText() const;
  // Whether ReasonText keeps the whole text, uncut.
  bool ReasonFits() const;
};

// Carried by the error of a record whose seal failed after it was written,
// found with base::As<UnsealedRecord>: the record as it was built.
struct UnsealedRecord : base::ErrorPayload {
  explicit UnsealedRecord(journal::AuditRecord r) : record(std::move(r)) {}
  journal::AuditRecord record;
};

// "operator/" + SanitizeID(verb) + "/" + SanitizeID(target_id) + "/" + the
// nanoseconds since the Unix epoch of `at` (the clock's time when zero).
// Within one process the time part never repeats for one sanitised verb and
// target: when the instant is at or before the last one issued for them (two
// acts in one clock tick), it is one nanosecond after that last one. Safe
// from any number of threads.
std::string NewOperatorIntentID(std::string_view verb, std::string_view target_id, base::Time at,
                                const base::Clock& clock = base::SystemClockInstance());

// A text safe inside an identifier: trimmed ("none" when empty), then byte
// by byte ASCII letters, digits, "-", "_" and "." kept and every other byte
// "-", at most 128 bytes. Nothing is collapsed.
std::string SanitizeID(std::string_view s);

// Every carriage return and line feed a space, then trimmed.
std::string OneLine(std::string_view s);

// `text` when it fits kMaxEvidenceReasonBytes, else its first 4082 bytes and
// "...[truncated]".
std::string TruncateReason(std::string text);

// Validates `action`, records it in `store` under `bundle_id` (passed on
// untrimmed), seals it and returns the sealed record as the journal holds it.
// Refused before anything is written: no store (ErrNotConfigured), the
// action's own refusals, a blank bundle id (ErrInvalid). A failed record
// reads "identity: seal the operator action for %s: %w" (a duplicate intent
// arrives this way); a failed seal "identity: the operator action for %s was
// recorded but could not be read back: %w", carrying the unsealed record as
// UnsealedRecord. Nothing is retried.
[[nodiscard]] base::Result<journal::AuditRecord> RecordOperatorWrite(
    journal::Store* store, std::string_view bundle_id, const OperatorAction& action,
    const base::Clock& clock = base::SystemClockInstance());

// As RecordOperatorWrite, with a blank verb read as "read".
[[nodiscard]] base::Result<journal::AuditRecord> RecordOperatorRead(
    journal::Store* store, std::string_view bundle_id, OperatorAction action,
    const base::Clock& clock = base::SystemClockInstance());

// The role a stored record's rule id names after "identity/role-gate/"
// (parsed leniently: "Admin" reads as admin), or the empty role and false.
std::pair<types::Role, bool> RoleFromRecord(const journal::AuditRecord& record);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_EVIDENCE_H_
