#include "internal/capability/entry.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/tier.h"

namespace tevu::capability {

using base::text::Errorf;
using types::Action;
using types::Capability;

const base::json::RecordCodec<CapabilityEntry>& JsonCodec(const CapabilityEntry*) {
  using E = CapabilityEntry;
  constexpr unsigned kOmit = base::json::kOmitEmpty;
  static const base::json::RecordCodec<E> codec(
      "tevuctl.capabilityEntry", {
                                     {"capability_id", &E::capability_id},
                                     {"version", &E::version},
                                     {"kind", &E::kind},
                                     {"risk_tier", &E::risk_tier},
                                     {"owner", &E::owner},
                                     {"source", &E::source, kOmit},
                                     {"data_class", &E::data_class, kOmit},
                                     {"cost_ceiling_usd", &E::cost_ceiling_usd, kOmit},
                                     {"egress_allowlist", &E::egress_allowlist},
                                     {"endpoint", &E::endpoint, kOmit},
                                     {"method", &E::method, kOmit},
                                     {"requires_review", &E::requires_review, kOmit},
                                     {"secret_ref_id", &E::secret_ref_id, kOmit},
                                     {"inject", &E::inject, kOmit},
                                     {"inject_name", &E::inject_name, kOmit},
                                     {"custody", &E::custody, kOmit},
                                     {"connector", &E::connector, kOmit},
                                     {"actions", &E::actions, kOmit},
                                     {"resource_id", &E::resource_id, kOmit},
                                     {"result_mode", &E::result_mode, kOmit},
                                     {"result_resource_id", &E::result_resource_id, kOmit},
                                     {"result_ack_owner", &E::result_ack_owner, kOmit},
                                     {"result_ack_reason", &E::result_ack_reason, kOmit},
                                     {"registered_at", &E::registered_at},
                                 });
  return codec;
}

const base::json::RecordCodec<ResourceEntry>& JsonCodec(const ResourceEntry*) {
  using E = ResourceEntry;
  static const base::json::RecordCodec<E> codec(
      "tevuctl.resourceEntry", {
                                   {"resource_id", &E::resource_id},
                                   {"kind", &E::kind},
                                   {"locator", &E::locator},
                                   {"data_class", &E::data_class},
                                   {"owner", &E::owner},
                                   {"residency", &E::residency, base::json::kOmitEmpty},
                               });
  return codec;
}

namespace {

// The vocabulary is matched after trimming and folding ASCII letters only, so
// that no other character can fold into a name.
std::string Normalise(std::string_view text) {
  std::string out(base::text::TrimSpace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr types::ConnectorKind kConnectors[] = {
    types::ConnectorKind::kHTTP,    types::ConnectorKind::kMCP,   types::ConnectorKind::kCLI,
    types::ConnectorKind::kSQL,     types::ConnectorKind::kEmail, types::ConnectorKind::kTelephony,
    types::ConnectorKind::kBrowser,
};

}  // namespace

base::Result<types::CapabilityKind> ParseCapabilityKind(std::string_view text) {
  const std::string s = Normalise(text);
  if (s == "tool") return types::CapabilityKind::kTool;
  if (s == "skill") return types::CapabilityKind::kSkill;
  return Errorf("kind %q is not tool or skill", text);
}

base::Result<types::DataClassification> ParseDataClass(std::string_view text) {
  const std::string s = Normalise(text);
  if (s.empty()) return types::DataClassification::kPublic;
  for (int64_t i = 0; i <= static_cast<int64_t>(types::DataClassification::kFinancial); ++i) {
    auto dc = static_cast<types::DataClassification>(i);
    if (s == types::String(dc)) return dc;
  }
  return Errorf("data class %q is not public, internal, pii, phi or financial", text);
}

base::Result<types::Injection> ParseInjection(std::string_view text) {
  const std::string s = Normalise(text);
  if (s.empty()) return types::Injection::kHeader;
  for (int64_t i = 0; i <= static_cast<int64_t>(types::Injection::kMCP); ++i) {
    auto in = static_cast<types::Injection>(i);
    if (s == types::String(in)) return in;
  }
  return Errorf("injection point %q is not header, query, body or mcp", text);
}

base::Result<types::ConnectorKind> ParseConnector(std::string_view text) {
  const std::string s = Normalise(text);
  for (types::ConnectorKind k : kConnectors) {
    if (s == types::String(k)) return k;
  }
  return Errorf("connector %q is not one of %s", text, ConnectorVocabulary());
}

base::Result<base::List<Action>> ParseActions(std::span<const std::string> values) {
  base::List<Action> out;
  for (const std::string& v : values) {
    if (base::text::TrimSpace(v).empty()) continue;
    std::optional<Action> a = types::ParseAction(v);
    if (!a) {
      return Errorf(
          "unknown action %q; TEVU refuses to name an action it does not define (want one of %s)",
          v, ActionVocabulary());
    }
    out.push_back(*a);
  }
  return out;
}

base::Result<types::ResultMode> ParseResultMode(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return types::ResultMode::kDigest;
  std::optional<types::ResultMode> mode = types::ParseResultMode(text);
  if (!mode) return Errorf("result mode %q is not one of %s", text, types::ResultModeVocabulary());
  return *mode;
}

base::Result<void> CheckCostCeiling(std::string_view name, double usd) {
  if (!std::isfinite(usd) || usd < 0) {
    return Errorf(
        "%s %v is not a cost ceiling; give a finite amount of USD, 0 or more (0 declares no "
        "ceiling)",
        name, usd);
  }
  return base::Ok();
}

std::string ResultModeString(types::ResultMode mode) {
  switch (mode) {
    case types::ResultMode::kDigest:
      return "";
    case types::ResultMode::kInlineBounded:
    case types::ResultMode::kRendezvous:
      return types::String(mode);
  }
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(mode));
}

std::string ConnectorVocabulary() {
  std::vector<std::string> names;
  for (types::ConnectorKind k : kConnectors) names.push_back(types::String(k));
  return base::text::Join(names, ", ");
}

std::string ActionVocabulary() {
  std::vector<std::string> names;
  for (Action a : types::ActionVocabulary()) names.push_back(types::String(a));
  return base::text::Join(names, ", ");
}

base::List<std::string> ActionStrings(std::span<const Action> actions) {
  base::List<std::string> out;
  for (Action a : actions) out.push_back(types::String(a));
  return out;
}

CapabilityEntry EntryFromCapability(const Capability& c) {
  return CapabilityEntry{
      .capability_id = c.capability_id,
      .version = c.version,
      .kind = types::String(c.kind),
      .risk_tier = types::String(c.risk_tier),
      .owner = c.owner,
      .source = c.source,
      .data_class = types::String(c.data_class),
      .cost_ceiling_usd = c.cost_ceiling_usd,
      .egress_allowlist = c.egress_allowlist,
      .endpoint = c.endpoint,
      .method = c.method,
      .requires_review = c.requires_review,
      .secret_ref_id = c.secret_ref_id,
      .inject = types::String(c.inject),
      .inject_name = c.inject_name,
      .custody = types::String(c.custody),
      .actions = ActionStrings(c.actions),
      .resource_id = c.resource_id,
      .result_mode = ResultModeString(c.result_mode),
      .result_resource_id = c.result_resource_id,
      .result_ack_owner = c.result_ack ? c.result_ack->owner : "",
      .result_ack_reason = c.result_ack ? c.result_ack->reason : "",
      .registered_at = c.registered_at.UTC(),
  };
}

base::Result<Capability> CapabilityFromEntry(const CapabilityEntry& e) {
  auto refuse = [&e](const base::Error& cause) {
    return Errorf("capability %q version %q: %w", e.capability_id, e.version, cause);
  };
  base::Result<types::CapabilityKind> kind = ParseCapabilityKind(e.kind);
  if (!kind) return refuse(kind.error());
  base::Result<types::RiskTier> tier = types::ParseRiskTier(e.risk_tier);
  if (!tier) return refuse(tier.error());
  base::Result<types::DataClassification> data_class = ParseDataClass(e.data_class);
  if (!data_class) return refuse(data_class.error());
  std::vector<std::string> action_texts(e.actions.begin(), e.actions.end());
  base::Result<base::List<Action>> actions = ParseActions(action_texts);
  if (!actions) return refuse(actions.error());
  base::Result<types::Injection> inject = ParseInjection(e.inject);
  if (!inject) return refuse(inject.error());
  base::Result<types::ResultMode> mode = ParseResultMode(e.result_mode);
  if (!mode) return refuse(mode.error());
  // The file is held to what `capability add` accepts: an entry edited, or
  // written by another tool, to a negative ceiling would lift the ceiling.
  if (base::Result<void> ok = CheckCostCeiling("cost_ceiling_usd", e.cost_ceiling_usd); !ok) {
    return refuse(ok.error());
  }
  if (!base::text::TrimSpace(e.connector).empty()) {
    if (base::Result<types::ConnectorKind> k = ParseConnector(e.connector); !k) {
      return refuse(k.error());
    }
  }
  types::CustodyKind custody = types::CustodyKind::kInline;
  if (!base::text::TrimSpace(e.custody).empty()) {
    std::optional<types::CustodyKind> k = types::ParseCustodyKind(e.custody);
    if (!k) {
      return Errorf("capability %q version %q: unknown custody model %q", e.capability_id,
                    e.version, e.custody);
    }
    custody = *k;
  }

  Capability c{
      .capability_id = e.capability_id,
      .kind = *kind,
      .version = e.version,
      .source = e.source,
      .risk_tier = *tier,
      .data_class = *data_class,
      .actions = *std::move(actions),
      .resource_id = std::string(base::text::TrimSpace(e.resource_id)),
      .cost_ceiling_usd = e.cost_ceiling_usd,
      .egress_allowlist = e.egress_allowlist,
      .endpoint = e.endpoint,
      .method = e.method,
      .requires_review = e.requires_review,
      .owner = e.owner,
      .secret_ref_id = e.secret_ref_id,
      .inject = *inject,
      .inject_name = e.inject_name,
      .custody = custody,
      .registered_at = e.registered_at,
      .result_mode = *mode,
      .result_resource_id = std::string(base::text::TrimSpace(e.result_resource_id)),
  };
  std::string_view ack_owner = base::text::TrimSpace(e.result_ack_owner);
  std::string_view ack_reason = base::text::TrimSpace(e.result_ack_reason);
  if (!ack_owner.empty() || !ack_reason.empty()) {
    c.result_ack = types::ResultAcknowledgement{std::string(ack_owner), std::string(ack_reason)};
  }
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  return c;
}

}  // namespace tevu::capability
