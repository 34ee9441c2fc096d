// The entries of the capability registry file and the vocabulary they are
// written in: every value as text an operator can read, parsed into the domain
// vocabulary with the same accepted forms and error texts wherever a command
// reads them, and registry entries turned into capabilities and back.
//
//   Result<types::DataClassification> dc = ParseDataClass(" PII ");  // pii
//   Result<types::Capability> c = CapabilityFromEntry(entry);         // checked
//   CapabilityEntry back = EntryFromCapability(*c);
//
// Every parser returns the value or an error that quotes the input as it was
// given, before trimming. Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_CAPABILITY_ENTRY_H_
#define TEVU_INTERNAL_CAPABILITY_ENTRY_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/vocabulary.h"

namespace tevu::capability {

// One capability version as the registry file stores it: every value as text
// the operator can read, with the connector the gateway routes through.
struct CapabilityEntry {
  std::string capability_id;
  std::string version;
  std::string kind;       // "tool" or "skill"
  std::string risk_tier;  // "R0".."R4"
  std::string owner;
  std::string source;
  std::string data_class;
  double cost_ceiling_usd = 0;
  base::List<std::string> egress_allowlist;  // null when absent, [] when present and empty
  std::string endpoint;
  std::string method;
  bool requires_review = false;
  std::string secret_ref_id;
  std::string inject;
  std::string inject_name;
  std::string custody;
  std::string connector;
  base::List<std::string> actions;
  std::string resource_id;
  std::string result_mode;  // empty for digest
  std::string result_resource_id;
  std::string result_ack_owner;
  std::string result_ack_reason;
  base::Time registered_at;
};

// One resource of the file's tenant; the file names no tenant.
struct ResourceEntry {
  std::string resource_id;
  std::string kind;  // the kind's name
  std::string locator;
  std::string data_class;  // the class's name
  std::string owner;
  std::string residency;  // left out of the file when empty
};

// Stored as "capability_id", "version", ... in the order of the fields, the
// optional ones left out when empty; "egress_allowlist" and "registered_at"
// are always written.
const base::json::RecordCodec<CapabilityEntry>& JsonCodec(const CapabilityEntry*);
// Stored as "resource_id", "kind", "locator", "data_class", "owner" and
// "residency" (left out when empty).
const base::json::RecordCodec<ResourceEntry>& JsonCodec(const ResourceEntry*);

// Trim, fold ASCII to lower case: "tool" or "skill"; anything else, the empty
// text included, is refused with "kind %q is not tool or skill".
[[nodiscard]] base::Result<types::CapabilityKind> ParseCapabilityKind(std::string_view text);
// Trim, lower-case: the five class names; blank is public. Otherwise "data
// class %q is not public, internal, pii, phi or financial".
[[nodiscard]] base::Result<types::DataClassification> ParseDataClass(std::string_view text);
// Trim, lower-case: header, query, body, mcp; blank is header. Otherwise
// "injection point %q is not header, query, body or mcp".
[[nodiscard]] base::Result<types::Injection> ParseInjection(std::string_view text);
// Trim, lower-case: the seven connector names; anything else, blank included,
// "connector %q is not one of %s" with ConnectorVocabulary().
[[nodiscard]] base::Result<types::ConnectorKind> ParseConnector(std::string_view text);
// Each value in order: blank values skipped, the others through
// types::ParseAction. Order and repeats are kept (Validate of the capability
// refuses a repeat); no actions is an absent list. The first unknown value:
// "unknown action %q; TEVU refuses to name an action it does not define (want
// one of %s)" with ActionVocabulary().
[[nodiscard]] base::Result<base::List<types::Action>> ParseActions(
    std::span<const std::string> values);
// Blank is digest; otherwise types::ParseResultMode (trim, lower-case), a
// failure reading "result mode %q is not one of digest, inline_bounded,
// rendezvous".
[[nodiscard]] base::Result<types::ResultMode> ParseResultMode(std::string_view text);

// A per-call cost ceiling in USD as an operator gives it and the file
// stores it: a finite amount, 0 or more, where 0 declares no ceiling. A
// negative one would read as no ceiling wherever the ceiling is enforced, so
// it is refused as "%s %v is not a cost ceiling; give a finite amount of USD,
// 0 or more (0 declares no ceiling)" with `name`, the flag or key it came
// from, first.
[[nodiscard]] base::Result<void> CheckCostCeiling(std::string_view name, double usd);

// The registry file's form of a result mode: the empty text for digest,
// "inline_bounded", "rendezvous", "unknown(N)" for any other number.
std::string ResultModeString(types::ResultMode mode);

// "http, mcp, cli, sql, email, telephony, browser".
std::string ConnectorVocabulary();
// The thirteen action names in their order, joined by ", ".
std::string ActionVocabulary();

// The action names in order; an absent list for no actions.
base::List<std::string> ActionStrings(std::span<const types::Action> actions);

// The registry file entry of `c`, key by key; the connector is left empty for
// the caller to set, and the registration time is converted to UTC.
CapabilityEntry EntryFromCapability(const types::Capability& c);

// The capability an entry registers, checked: the vocabulary parsers and
// CheckCostCeiling of "cost_ceiling_usd" ("capability %q version %q: %w"), the custody kind exactly
// as written (blank is inline; otherwise "capability %q version %q: unknown custody model %q"),
// then Validate of the capability, whose error is returned unchanged. Texts are taken as written
// except the resource ids and the acknowledgement, which are trimmed.
[[nodiscard]] base::Result<types::Capability> CapabilityFromEntry(const CapabilityEntry& e);

}  // namespace tevu::capability

#endif  // TEVU_INTERNAL_CAPABILITY_ENTRY_H_
