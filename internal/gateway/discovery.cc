// Discovery of entitled capabilities and the disclosure record every
// disclosing read writes first.
#include "internal/gateway/discovery.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/base/text/format.h"
#include "internal/directory/directory.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_internal.h"
#include "internal/ids/ids.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::text::Errorf;

}  // namespace

// Keys are written in the order listed here, and a test compares a whole response body, so moving
// a line changes what clients receive. Fields without kOmitEmpty are written even when empty or
// false, as in "pinned":false. The codec is a function-local static, built once on the first call;
// the unnamed pointer parameter serves only to select the overload.
const json::RecordCodec<CapabilityEntry>& JsonCodec(const CapabilityEntry*) {
  static const json::RecordCodec<CapabilityEntry> codec(
      "gateway.capabilityEntry",
      {
          {"capability_id", &CapabilityEntry::capability_id},
          {"version", &CapabilityEntry::version},
          {"pinned", &CapabilityEntry::pinned},
          {"kind", &CapabilityEntry::kind, json::kOmitEmpty},
          {"owner", &CapabilityEntry::owner},
          {"risk_tier", &CapabilityEntry::risk_tier},
          {"actions", &CapabilityEntry::actions, json::kOmitEmpty},
          {"resource_id", &CapabilityEntry::resource_id, json::kOmitEmpty},
          {"data_class", &CapabilityEntry::data_class, json::kOmitEmpty},
          {"custody", &CapabilityEntry::custody, json::kOmitEmpty},
          {"enforcement", &CapabilityEntry::enforcement},
          {"result_mode", &CapabilityEntry::result_mode, json::kOmitEmpty},
          {"result_resource_id", &CapabilityEntry::result_resource_id, json::kOmitEmpty},
          {"result_ack_owner", &CapabilityEntry::result_ack_owner, json::kOmitEmpty},
          {"result_ack_reason", &CapabilityEntry::result_ack_reason, json::kOmitEmpty},
          {"work_id", &CapabilityEntry::work_id, json::kOmitEmpty},
          {"task_id", &CapabilityEntry::task_id, json::kOmitEmpty},
      });
  return codec;
}

// No field is omitted when empty, so an actor who holds nothing still gets a "capabilities" key,
// with [] as its value.
const json::RecordCodec<CapabilitiesResponse>& JsonCodec(const CapabilitiesResponse*) {
  static const json::RecordCodec<CapabilitiesResponse> codec(
      "gateway.capabilitiesResponse", {
                                          {"tenant_id", &CapabilitiesResponse::tenant_id},
                                          {"actor_id", &CapabilitiesResponse::actor_id},
                                          {"capabilities", &CapabilitiesResponse::capabilities},
                                      });
  return codec;
}

// The loop walks the capability's own actions, so the scope filters them but cannot add or reorder
// any. With read, create and write registered and a scope listing write and read, the result is
// read, write. An empty result means the two share no action, and EntryFor then lists nothing.
std::vector<std::string> EffectiveVerbs(const types::Capability& c, const types::Scope& scope) {
  std::vector<std::string> out;
  for (types::Action a : c.EffectiveActions()) {
    // An empty scope list means no restriction, so the emptiness test has to come first; without
    // it, such a scope would filter out every action.
    if (!scope.actions.empty() &&
        std::find(scope.actions.begin(), scope.actions.end(), a) == scope.actions.end()) {
      continue;
    }
    out.push_back(types::String(a));
  }
  return out;
}

// Scopes and entitlements are read once, and all candidates are judged against that one reading at
// the one instant `now`. A failure to read either, or to gather the candidates, fails the whole
// call, so a partial list is never passed off as complete. A failure on a single candidate only
// leaves that candidate out.
base::Result<std::vector<CapabilityEntry>> Gateway::EntitledSlice(const Caller& caller,
                                                                  base::Time now) const {
  base::Result<std::vector<types::Scope>> scopes =
      directory_->Scopes(caller.tenant_id, caller.actor_id);
  if (!scopes) {
    return Errorf(
        "the actor's registered scopes could not be read, so the entitled slice cannot be "
        "computed: %w",
        scopes.error());
  }
  base::Result<std::vector<Entitlement>> ents =
      ActorEntitlements(caller.tenant_id, caller.actor_id, now);
  if (!ents) return ents.error();
  base::Result<std::vector<std::string>> ids = CandidateCapabilities(*scopes, *ents);
  if (!ids) return ids.error();

  std::vector<CapabilityEntry> out;
  for (const std::string& id : *ids) {
    // A candidate is just a name taken from a scope, an entitlement or the registry, so it may not
    // resolve; the loop then goes on to the next.
    base::Result<types::Capability> c =
        ResolveCapabilityWith(caller.tenant_id, caller.actor_id, id, *ents, now);
    if (!c) continue;
    // Authority is asked for at the capability's registered tier and cost ceiling, not at those of
    // a concrete request. Under a scope of tier R2 with a cap of 50, a capability registered at R3
    // or with a ceiling of 80 is therefore not listed.
    base::Result<Authority> authority = AuthorityFrom(caller.tenant_id, caller.actor_id, *ents, *c,
                                                      c->risk_tier, c->cost_ceiling_usd, now);
    if (!authority) continue;
    if (std::optional<CapabilityEntry> e = EntryFor(caller.tenant_id, *c, authority->scope)) {
      out.push_back(*std::move(e));
    }
  }
  // Id and version are both compared as text, so "10.0.0" would sort before "2.0.0".
  std::sort(out.begin(), out.end(), [](const CapabilityEntry& a, const CapabilityEntry& b) {
    return std::tie(a.capability_id, a.version) < std::tie(b.capability_id, b.version);
  });
  return out;
}

base::Result<std::vector<std::string>> Gateway::CandidateCapabilities(
    const std::vector<types::Scope>& scopes, const std::vector<Entitlement>& entitlements) const {
  std::set<std::string> ids;
  bool wildcard = false;
  auto take = [&](std::string_view ref) {
    std::string_view id = SplitScopePin(ref).first;
    if (id == "*") {
      // The star is kept as a flag and never as an id, so several wildcards still cause only one
      // registry listing.
      wildcard = true;
    } else if (!id.empty()) {
      ids.emplace(id);
    }
  };
  for (const types::Scope& s : scopes) take(s.capability);
  for (const Entitlement& e : entitlements) take(e.capability);
  // The registry's ids join those already named. Two registered versions of one capability add its
  // id once. If the listing fails, the call fails too, rather than returning just the named ids.
  if (wildcard) {
    base::Result<std::vector<types::Capability>> all = capabilities_->List({});
    if (!all) {
      return Errorf(
          "a wildcard scope covers every registered capability and the registry could not be "
          "listed: %w",
          all.error());
    }
    for (const types::Capability& c : *all) ids.insert(c.capability_id);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// An empty optional means "do not list", not an error: either no action is left under the scope,
// or the resource check fails. `scope` must be the one that authority was found under, because the
// actions and the pinned flag are both derived from it.
std::optional<CapabilityEntry> Gateway::EntryFor(std::string_view tenant_id,
                                                 const types::Capability& c,
                                                 const types::Scope& scope) const {
  std::vector<std::string> verbs = EffectiveVerbs(c, scope);
  if (verbs.empty()) return std::nullopt;
  if (!reports_internal::ResourceCheckPasses(resources_.get(), tenant_id, c, scope))
    return std::nullopt;
  CapabilityEntry e{
      .capability_id = c.capability_id,
      .version = c.version,
      .pinned = !SplitScopePin(scope.capability).second.empty(),
      .kind = c.kind == types::CapabilityKind::kSkill ? "skill" : "tool",
      .owner = c.owner,
      .risk_tier = types::String(c.risk_tier),
      .actions = std::move(verbs),
      .resource_id = c.resource_id,
      .data_class = types::String(c.data_class),
      .custody = types::String(c.custody),
      .enforcement =
          types::String(types::EnforcementFor(c.custody, CapabilityLivePath(tenant_id, c))),
      .result_resource_id = c.result_resource_id,
  };
  // For the digest mode the string stays empty, and the codec then drops the key.
  if (c.result_mode != types::ResultMode::kDigest) e.result_mode = types::String(c.result_mode);
  if (c.result_ack) {
    e.result_ack_owner = c.result_ack->owner;
    e.result_ack_reason = c.result_ack->reason;
  }
  return e;
}

// True only when a binding exists for this exact version and the gateway serves the capability's
// custody kind. Either dependency may be unset, which counts as no live path, so both are tested
// before use. Only the binding's presence matters here; its content is not looked at.
bool Gateway::CapabilityLivePath(std::string_view tenant_id, const types::Capability& c) const {
  if (bindings_ == nullptr || !serves_custody_) return false;
  if (!bindings_->Binding(tenant_id, c.capability_id, c.version)) return false;
  return serves_custody_(c.custody);
}

// Builds a record that is already decided as allowed, so callers must have settled the actor's
// right to the read beforehand. Only the number of entries is passed in, which keeps the entries
// out of the journal.
base::Result<void> Gateway::RecordDisclosure(const Caller& caller, size_t count, base::Time now,
                                             const DisclosureRead& read) const {
  journal::AuditRecord rec;
  rec.intent.intent_id = ids::New(read.prefix);
  rec.intent.tenant_id = caller.tenant_id;
  rec.intent.actor_id = caller.actor_id;
  rec.intent.kind = "governance";
  rec.intent.identity_source = caller.identity_source;
  rec.intent.capability = std::string(read.subject);
  rec.intent.action = "read";
  rec.intent.tier = types::RiskTier::kR0;
  // The request, decision and seal times are all the caller's `now`, so the record shows a single
  // instant.
  rec.intent.requested_at = now;
  rec.decision.allowed = true;
  rec.decision.matched_rule_id = std::string(read.rule);
  rec.decision.reason = base::text::Sprintf(
      "%s: %d entries disclosed to this actor; the entries themselves are not recorded",
      read.description, count);
  rec.decision.decided_at = now;
  rec.policy_bundle_id = policy_->BundleID();
  rec.sealed_at = now;
  return reports_internal::WriteGovernanceRead(*journal_, policy_.get(), std::move(rec), caller,
                                               read.subject, read.label);
}

}  // namespace tevu::gateway
