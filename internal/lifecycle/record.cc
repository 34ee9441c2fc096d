/*
 * Turns an onboarding document into a checked, hashable value. Raw text is decoded strictly into a
 * Record, and Record::Validate then runs the identity, work and holdings checks in that order,
 * stopping at the first broken rule. Decoding does not validate, so a parsed draft still has to
 * pass Validate before its contents are relied on. The codec tables near the end fix the JSON keys
 * for both decoding and encoding. Hash works on a copy with the sealing fields reset, so it gives
 * the same result before and after sealing.
 */
#include "internal/lifecycle/record.h"

#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"
#include "internal/types/action.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::lifecycle {
namespace {

using base::json::kOmitEmpty;
using base::text::Errorf;
using base::text::TrimSpace;

// Text of nothing but white space counts as missing: "\t" trims to "" and is refused like an empty
// field. The field itself keeps its blanks.
bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Built from Kinds() on each call, so the refusal in Holding::Validate follows that list and its
// order.
std::string KindList() { return base::text::Join(Kinds(), ", "); }

// Trims and lower-cases before comparing, so "PII " becomes "pii" and yields kPII. An unknown or
// empty name gives nullopt, and Scope::ToTypes words the error. A new data class needs a line here
// before a scope can name it.
std::optional<types::DataClassification> ParseDataClass(std::string_view name) {
  const std::string n = base::text::ToLower(TrimSpace(name));
  if (n == "public") return types::DataClassification::kPublic;
  if (n == "internal") return types::DataClassification::kInternal;
  if (n == "pii") return types::DataClassification::kPII;
  if (n == "phi") return types::DataClassification::kPHI;
  if (n == "financial") return types::DataClassification::kFinancial;
  return std::nullopt;
}

// Sees the model alone, so its messages cannot say which agent is concerned.
base::Result<void> ValidateModel(const ModelIdentity& m) {
  if (Blank(m.provider) || Blank(m.family) || Blank(m.model)) {
    return base::Error::New(
        "lifecycle: the model identity must name a provider, a family and a model; an agent whose "
        "model TEVU cannot name cannot be governed as an employee");
  }
  // A blank source passes, and so does " registered " once trimmed. Case counts, so "Registered"
  // is refused just like "verified".
  if (!Blank(m.source) && TrimSpace(m.source) != "registered") {
    return Errorf(
        "lifecycle: the model identity names source %q; an onboarding records the identity TEVU "
        "was TOLD (%q), never a verification TEVU cannot make",
        m.source, "registered");
  }
  return base::Ok();
}

base::Result<void> ValidateIdentity(const Record& r) {
  // Checked first because the messages below quote agent_id.
  if (Blank(r.agent_id))
    return base::Error::New("lifecycle: an agent onboarding requires an agent_id");
  if (Blank(r.tenant_id))
    return Errorf("lifecycle: agent %q is onboarded without a tenant", r.agent_id);
  if (Blank(r.display_name)) {
    return Errorf("lifecycle: agent %q is onboarded without a display name", r.agent_id);
  }
  if (Blank(r.manager)) {
    return Errorf(
        "lifecycle: agent %q is onboarded without a manager; an agent with no accountable person "
        "is not an employee, it is an orphan",
        r.agent_id);
  }
  // Both sides are trimmed, so a manager of " agent-7 " is still recognised as agent-7 itself. The
  // blank checks above have already run, so two empty fields cannot meet here.
  if (TrimSpace(r.manager) == TrimSpace(r.agent_id)) {
    return Errorf(
        "lifecycle: agent %q names itself as its own manager; an agent cannot be its own "
        "accountable person",
        r.agent_id);
  }
  if (Blank(r.onboarded_by)) {
    return Errorf("lifecycle: agent %q is onboarded without recording who onboarded it",
                  r.agent_id);
  }
  if (Blank(r.policy_bundle_id)) {
    return Errorf(
        "lifecycle: agent %q is onboarded without the policy bundle it was onboarded under",
        r.agent_id);
  }
  return base::Ok();
}

base::Result<void> ValidateWork(const Record& r) {
  if (auto m = ValidateModel(r.model); !m) return m;
  if (Blank(r.work.description)) {
    return Errorf(
        "lifecycle: agent %q is onboarded without the work it will do; a record that cannot say "
        "what the agent is for cannot be reviewed",
        r.agent_id);
  }
  if (r.scopes.empty()) {
    return Errorf(
        "lifecycle: agent %q is onboarded with no scopes; the record would authorise nothing and "
        "review nothing",
        r.agent_id);
  }
  // The conversion is the check: each scope is turned into the shared type and the result is
  // dropped. Positions count from 0, so a bad second scope is reported as scope[1].
  for (size_t i = 0; i < r.scopes.size(); ++i) {
    if (auto s = r.scopes[i].ToTypes(); !s) {
      return Errorf("lifecycle: agent %q scope[%d]: %w", r.agent_id, i, s.error());
    }
  }
  // A record without human_free is valid. Once the grant is present it must be complete, though
  // its note may stay empty.
  if (r.human_free) {
    const HumanFree& hf = *r.human_free;
    if (Blank(hf.sponsor) || hf.granted_at.IsZero()) {
      return Errorf(
          "lifecycle: agent %q records an automated approval with no sponsor or no time; autonomy "
          "must name the accountable person and when they granted it",
          r.agent_id);
    }
    // Compared byte for byte, unlike the trimmed comparison of manager and agent_id. A sponsor of
    // "alice " is not blank, yet it is refused when the manager is "alice".
    if (hf.sponsor != r.manager) {
      return Errorf(
          "lifecycle: agent %q records an automated approval from %q, but its manager is %q; the "
          "approval for autonomy must come from the agent's own accountable person",
          r.agent_id, hf.sponsor, r.manager);
    }
  }
  return base::Ok();
}

base::Result<void> ValidateHoldings(const Record& r) {
  if (r.holdings.empty()) {
    return Errorf(
        "lifecycle: agent %q is onboarded with no holdings; a record that enumerates nothing "
        "cannot be offboarded with proof",
        r.agent_id);
  }
  for (size_t i = 0; i < r.holdings.size(); ++i) {
    const Holding& h = r.holdings[i];
    // Holding::Validate knows nothing of the agent, so its error is wrapped here with the agent_id
    // and the position counted from 0.
    if (auto v = h.Validate(); !v) {
      return Errorf("lifecycle: agent %q holding[%d]: %w", r.agent_id, i, v.error());
    }
    const std::string_view tenant = TrimSpace(h.tenant_id);
    // A blank tenant is let through and stands for the agent's own. For an agent of tenant "acme",
    // " acme " trims to a match, while " other " is refused and quoted without its blanks.
    if (!tenant.empty() && tenant != r.tenant_id) {
      return Errorf(
          "lifecycle: agent %q holding %q names tenant %q; holdings are scoped to the agent's "
          "tenant %q and a mismatch is refused rather than revoked across tenants",
          r.agent_id, h.locator, tenant, r.tenant_id);
    }
  }
  return base::Ok();
}

}  // namespace

const std::vector<HoldingKind>& Kinds() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // good. The order shows up in error messages, so a new kind changes their text.
  static const std::vector<HoldingKind> kinds = {"credential",      "entitlement", "token",
                                                 "mailbox",         "number",      "desktop",
                                                 "browser_profile", "surface"};
  return kinds;
}

bool Valid(std::string_view kind) {
  for (const HoldingKind& k : Kinds()) {
    if (k == kind) return true;
  }
  return false;
}

// Converts names to enum values field by field and stops at the first that fails, so a caller gets
// either a complete, validated scope or an error, never half a scope.
base::Result<types::Scope> Scope::ToTypes() const {
  types::Scope out;
  // Blanks around the tier are dropped, but its case is left alone: "r1" is refused.
  auto tier = types::ParseRiskTier(TrimSpace(max_tier));
  if (!tier) return tier.error();
  out.max_tier = *tier;
  out.actions = base::List<types::Action>(std::vector<types::Action>{});
  for (const std::string& name : actions) {
    // The name is passed on as written, without trimming here. Capitals are accepted, as in
    // "WRITE".
    std::optional<types::Action> a = types::ParseAction(name);
    if (!a) return Errorf("%q is not an action TEVU defines", name);
    out.actions.push_back(*a);
  }
  out.data_classes =
      base::List<types::DataClassification>(std::vector<types::DataClassification>{});
  for (const std::string& name : data_classes) {
    std::optional<types::DataClassification> d = ParseDataClass(name);
    if (!d) return Errorf("%q is not a data class TEVU defines", name);
    out.data_classes.push_back(*d);
  }
  out.resource_ids = resource_ids;
  out.capability = capability;
  out.spend_cap_usd = spend_cap_usd;
  out.requires_dual = requires_dual;
  // Runs last because it judges the finished scope, including the fields copied above without a
  // check of their own.
  if (auto v = out.Validate(); !v) return v.error();
  return out;
}

base::Result<void> Holding::Validate() const {
  // The kind is checked first so that the messages below, which print it, show a known one.
  // Nothing is trimmed or folded, so "Credential" is refused.
  if (!lifecycle::Valid(kind)) {
    return Errorf(
        "lifecycle: holding %q has kind %q, which is not one of the kinds this build enumerates "
        "(%s)",
        locator, kind, KindList());
  }
  if (Blank(locator)) {
    return Errorf(
        "lifecycle: a %s holding names no locator; an offboarding cannot revoke what it cannot "
        "name",
        kind);
  }
  // One of the two is enough. The revoker's name is not looked up here, so "vault" passes whether
  // or not a revoker goes by that name.
  if (Blank(revoker) && Blank(human_action)) {
    return Errorf(
        "lifecycle: the %s holding %q names no revoker and no person action; an offboarding that "
        "cannot say who releases it would report a plan it cannot carry out",
        kind, locator);
  }
  return base::Ok();
}

// Identity goes first, which gives the later messages a non-blank agent_id to quote. A record that
// lacks both a manager and holdings is reported for the manager alone.
base::Result<void> Record::Validate() const {
  if (auto r = ValidateIdentity(*this); !r) return r;
  if (auto r = ValidateWork(*this); !r) return r;
  return ValidateHoldings(*this);
}

// The pointer parameter is unnamed and never read: its type alone picks the overload, so a null
// pointer of the right type will do. The table is a function-local static, built once even when
// several threads make the first call together.
const base::json::RecordCodec<ModelIdentity>& JsonCodec(const ModelIdentity*) {
  static const base::json::RecordCodec<ModelIdentity> codec(
      "lifecycle.ModelIdentity", {
                                     {"provider", &ModelIdentity::provider},
                                     {"family", &ModelIdentity::family},
                                     {"model", &ModelIdentity::model},
                                     {"source", &ModelIdentity::source},
                                 });
  return codec;
}

const base::json::RecordCodec<WorkRecord>& JsonCodec(const WorkRecord*) {
  static const base::json::RecordCodec<WorkRecord> codec(
      "lifecycle.WorkRecord", {
                                  {"description", &WorkRecord::description},
                                  {"work_ids", &WorkRecord::work_ids, kOmitEmpty},
                              });
  return codec;
}

// The fields marked kOmitEmpty are left out at their zero value, so a spend cap of 0 and one that
// was never given look the same in the output.
const base::json::RecordCodec<Scope>& JsonCodec(const Scope*) {
  static const base::json::RecordCodec<Scope> codec(
      "lifecycle.Scope", {
                             {"capability", &Scope::capability},
                             {"max_tier", &Scope::max_tier},
                             {"spend_cap_usd", &Scope::spend_cap_usd, kOmitEmpty},
                             {"requires_dual", &Scope::requires_dual, kOmitEmpty},
                             {"actions", &Scope::actions, kOmitEmpty},
                             {"resource_ids", &Scope::resource_ids, kOmitEmpty},
                             {"data_classes", &Scope::data_classes, kOmitEmpty},
                         });
  return codec;
}

const base::json::RecordCodec<HumanFree>& JsonCodec(const HumanFree*) {
  static const base::json::RecordCodec<HumanFree> codec("lifecycle.HumanFree",
                                                        {
                                                            {"sponsor", &HumanFree::sponsor},
                                                            {"granted_at", &HumanFree::granted_at},
                                                            {"note", &HumanFree::note, kOmitEmpty},
                                                        });
  return codec;
}

// expires_at carries no omit flag, so a holding that never expires still has its zero time written
// out.
const base::json::RecordCodec<Holding>& JsonCodec(const Holding*) {
  static const base::json::RecordCodec<Holding> codec(
      "lifecycle.Holding", {
                               {"kind", &Holding::kind},
                               {"locator", &Holding::locator},
                               {"label", &Holding::label, kOmitEmpty},
                               {"tenant_id", &Holding::tenant_id, kOmitEmpty},
                               {"expires_at", &Holding::expires_at},
                               {"revoker", &Holding::revoker, kOmitEmpty},
                               {"human_action", &Holding::human_action, kOmitEmpty},
                               {"detail", &Holding::detail, kOmitEmpty},
                           });
  return codec;
}

// sealed_at is written even while it is zero, whereas record_hash and journal_intent_id are left
// out until they are set. The golden test compares encoded text byte for byte, so a change to this
// table can show up there.
const base::json::RecordCodec<Record>& JsonCodec(const Record*) {
  static const base::json::RecordCodec<Record> codec(
      "lifecycle.Record", {
                              {"agent_id", &Record::agent_id},
                              {"tenant_id", &Record::tenant_id},
                              {"display_name", &Record::display_name},
                              {"manager", &Record::manager},
                              {"manager_subject", &Record::manager_subject, kOmitEmpty},
                              {"model", &Record::model},
                              {"work", &Record::work},
                              {"scopes", &Record::scopes},
                              {"human_free", &Record::human_free, kOmitEmpty},
                              {"holdings", &Record::holdings},
                              {"onboarded_at", &Record::onboarded_at},
                              {"onboarded_by", &Record::onboarded_by},
                              {"policy_bundle_id", &Record::policy_bundle_id},
                              {"sealed_at", &Record::sealed_at},
                              {"record_hash", &Record::record_hash, kOmitEmpty},
                              {"journal_intent_id", &Record::journal_intent_id, kOmitEmpty},
                          });
  return codec;
}

base::Result<Record> ParseRecordDraft(std::string_view raw) {
  // Strict mode turns a misspelt key into an error instead of silently leaving its field empty.
  // Case in keys is forgiven: "Agent_ID" fills agent_id.
  auto rec = base::json::Decode<Record>(raw, base::json::DecodeMode::kStrict);
  if (!rec)
    return Errorf("lifecycle: the agent document is not an onboarding record: %w", rec.error());
  return rec;
}

base::Result<std::string> Hash(const Record& rec) {
  // The caller's record is const, so the fields are reset on a copy. A hash cannot cover the field
  // that stores it, and the other two are set by sealing and storing. A new field filled in at
  // that stage must be reset here too, or the hash would change once the record is stored.
  Record copy = rec;
  copy.sealed_at = base::Time();
  copy.record_hash.clear();
  copy.journal_intent_id.clear();
  return hash::HashObject(copy);
}

// Converts to UTC before formatting, so 05:06:07 at +02:00 prints as 03:06:07Z.
std::string FormatMoment(const base::Time& t) { return t.UTC().Format(base::kRFC3339); }

}  // namespace tevu::lifecycle
