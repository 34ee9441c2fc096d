// The agent onboarding record: who an agent is, who answers for it, what it
// may do and everything it holds that an offboarding must take back.
//
//   auto rec = lifecycle::ParseRecordDraft(document_bytes);
//   if (!rec) return rec.error();
//   rec->onboarded_by = operator_id;
//   if (auto v = rec->Validate(); !v) return v.error();
//   auto h = lifecycle::Hash(*rec);  // unchanged by sealing and storing
//
// Plain values and pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_LIFECYCLE_RECORD_H_
#define TEVU_INTERNAL_LIFECYCLE_RECORD_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/scope.h"

namespace tevu::lifecycle {

// What a holding is: one of the eight texts Kinds() returns.
using HoldingKind = std::string;

// "credential", "entitlement", "token", "mailbox", "number", "desktop",
// "browser_profile", "surface", in that order.
const std::vector<HoldingKind>& Kinds();
// True only for one of Kinds(), byte for byte.
bool Valid(std::string_view kind);

struct ModelIdentity {
  std::string provider;
  std::string family;
  std::string model;
  std::string source;  // "" or "registered"
  friend bool operator==(const ModelIdentity&, const ModelIdentity&) = default;
};

struct WorkRecord {
  std::string description;
  base::List<std::string> work_ids;
  friend bool operator==(const WorkRecord&, const WorkRecord&) = default;
};

// A capability scope with tier, actions and data classes written as names.
struct Scope {
  std::string capability;
  std::string max_tier;
  double spend_cap_usd = 0;
  bool requires_dual = false;
  base::List<std::string> actions;
  base::List<std::string> resource_ids;
  base::List<std::string> data_classes;

  // The shared scope; on failure the tier parser's, "%q is not an action TEVU
  // defines", "%q is not a data class TEVU defines" or the shared scope's own
  // validation error.
  [[nodiscard]] base::Result<types::Scope> ToTypes() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The manager's grant of automated approval.
struct HumanFree {
  std::string sponsor;
  base::Time granted_at;
  std::string note;
  friend bool operator==(const HumanFree&, const HumanFree&) = default;
};

// One thing the agent holds.
struct Holding {
  HoldingKind kind;
  std::string locator;
  std::string label;
  std::string tenant_id;  // empty: the agent's tenant
  base::Time expires_at;  // zero: never
  std::string revoker;
  std::string human_action;
  std::string detail;

  // A known kind, a locator, and a revoker or a person action.
  [[nodiscard]] base::Result<void> Validate() const;
  friend bool operator==(const Holding&, const Holding&) = default;
};

// The onboarding record, also the agent document's form.
struct Record {
  std::string agent_id;
  std::string tenant_id;
  std::string display_name;
  std::string manager;
  std::string manager_subject;
  ModelIdentity model;
  WorkRecord work;
  base::List<Scope> scopes;
  std::optional<HumanFree> human_free;
  base::List<Holding> holdings;
  base::Time onboarded_at;
  std::string onboarded_by;
  std::string policy_bundle_id;
  base::Time sealed_at;
  std::string record_hash;
  std::string journal_intent_id;

  // The first rule of identity, then model, work and scopes, then holdings
  // that the record breaks. Never changes the record.
  [[nodiscard]] base::Result<void> Validate() const;
  friend bool operator==(const Record&, const Record&) = default;
};

const base::json::RecordCodec<ModelIdentity>& JsonCodec(const ModelIdentity*);
const base::json::RecordCodec<WorkRecord>& JsonCodec(const WorkRecord*);
const base::json::RecordCodec<Scope>& JsonCodec(const Scope*);
const base::json::RecordCodec<HumanFree>& JsonCodec(const HumanFree*);
const base::json::RecordCodec<Holding>& JsonCodec(const Holding*);
const base::json::RecordCodec<Record>& JsonCodec(const Record*);

// Decodes one agent document (its first JSON value; keys that name no field
// are refused). Fails with "lifecycle: the agent document is not an
// onboarding record: %w" and an empty record. Does not validate.
[[nodiscard]] base::Result<Record> ParseRecordDraft(std::string_view raw);

// The content hash: HashObject of the record with sealed_at zero and
// record_hash and journal_intent_id empty.
[[nodiscard]] base::Result<std::string> Hash(const Record& rec);

// A moment as notes, blockers and summaries print it: UTC, whole seconds, "Z".
std::string FormatMoment(const base::Time& t);

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_RECORD_H_
