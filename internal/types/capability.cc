/*
 * Decides whether a capability registration may be accepted, and answers the smaller questions
 * about its endpoint, actions and egress list that this decision rests on. Validate returns at the
 * first broken rule, so the order of its blocks fixes which message a caller sees, and later
 * blocks rely on values that earlier ones have already checked. For a tool at R2 or above it ends
 * by passing the authority from EndpointAuthority to EgressAllowed. The codecs at the end set the
 * key names under which records are stored.
 */
#include "internal/types/capability.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/types/internal_vocabulary.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

// A registered operation is 1 to 64 visible ASCII characters.
bool UsableMethod(std::string_view method) {
  if (method.empty() || method.size() > 64) return false;
  for (char c : method) {
    // The cast makes a byte such as 0xC3 compare as 195 whether or not plain char is signed. Space
    // (0x20) and DEL (0x7F) sit just outside the range, so "GET /x" is refused.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

}  // namespace

base::Result<void> Capability::Validate() const {
  const std::string& id = capability_id;
  // Comes first because the messages that follow identify the record by its id.
  if (capability_id.empty() || version.empty()) {
    return Errorf("capability requires CapabilityID and Version");
  }
  if (owner.empty()) return Errorf("capability %q requires an accountable owner", id);
  // Has to precede the floor comparison: an out-of-range RiskTier{9} would compare higher than a
  // floor of R3 and pass it.
  if (!ValidRiskTier(risk_tier)) return Errorf("capability %q has an invalid risk tier", id);
  if (!Valid(data_class)) {
    // The number is printed because String gives plain "unknown" for a value outside the table,
    // which would not tell a reader what was stored.
    return Errorf(
        "capability %q has an unknown data classification %d; a classification TEVU cannot "
        "name is not a classification it may record as public",
        id, static_cast<int64_t>(data_class));
  }
  // The label is passed in so that the returned error already names the capability and can go out
  // unchanged. An unknown or repeated action stops here, before MinTier is asked about it.
  if (base::Result<void> listed =
          internal_types::CheckActions("capability " + base::text::Quote(id), actions);
      !listed) {
    return listed.error();
  }
  // Whitespace alone counts as no resource. The stored text itself is not trimmed.
  if (Regulated(data_class) && base::text::TrimSpace(resource_id).empty()) {
    return Errorf(
        "capability %q is registered for %s data and names no resource; a capability that "
        "touches PII, PHI or financial data must name the resource it touches, because the "
        "decision records the resource and class it was taken against",
        id, data_class);
  }

  // The tier floor: the first declared action with the highest minimum tier
  // carries the floor (the declared list, not EffectiveActions).
  if (!actions.empty()) {
    Action carrier = actions.front();
    RiskTier floor = MinTier(carrier);
    for (Action a : actions) {
      // The comparison is strict, so on a tie the earlier action stays the carrier. For [read,
      // pay], read sets the starting floor and pay lifts it to R3, so a registration at R2 is
      // refused in the name of pay.
      if (MinTier(a) > floor) {
        floor = MinTier(a);
        carrier = a;
      }
    }
    if (risk_tier < floor) {
      return Errorf(
          "capability %q declares the action %q whose minimum tier is %s but is registered at "
          "%s; a tier may be raised above the minimum tier for a declared action and never set "
          "below it",
          id, carrier, floor, risk_tier);
    }
  }

  // Membership is tested by a round trip through the text form: CustodyKind{7} becomes
  // "unknown(7)", which the parser does not recognise.
  if (!ParseCustodyKind(String(custody)).has_value()) {
    return Errorf("capability %q names an unknown custody model %q", id, custody);
  }

  // The result path.
  if (!Valid(result_mode)) {
    // With unknown modes refused here, the default branch of the switch below is reached by digest
    // alone.
    return Errorf(
        "capability %q names an unknown result mode %s; TEVU refuses to name a result path it "
        "does not define (want one of %s)",
        id, result_mode, ResultModeVocabulary());
  }
  if (result_ack.has_value()) {
    // The acknowledgement's own content is judged before its fit with the mode, so a blank owner
    // beside rendezvous is reported as a missing owner.
    if (base::text::TrimSpace(result_ack->owner).empty()) {
      return Errorf(
          "capability %q carries a result acknowledgement with no owner; an acknowledgement is "
          "a person accepting a risk, and one with nobody named is not accountable",
          id);
    }
    if (base::text::TrimSpace(result_ack->reason).empty()) {
      return Errorf(
          "capability %q carries a result acknowledgement with no reason; the acknowledgement "
          "is the record of WHY regulated content is returned inline, and a blank reason "
          "records nothing",
          id);
    }
    if (result_mode != ResultMode::kInlineBounded) {
      return Errorf(
          "capability %q declares result mode %s and carries an acknowledgement, which exists "
          "only for inline_bounded; an acknowledgement beside a mode that returns no content "
          "reads as an approval for something that does not happen",
          id, result_mode);
    }
  }
  // The rules and messages below use the trimmed text: " bucket-1 " is quoted as "bucket-1", and
  // blanks count as no location.
  std::string_view result_resource = base::text::TrimSpace(result_resource_id);
  switch (result_mode) {
    case ResultMode::kInlineBounded:
      if (!result_resource.empty()) {
        return Errorf(
            "capability %q declares result mode inline_bounded and names result_resource_id %q; "
            "a result location belongs to rendezvous, and carrying one here reads as a governed "
            "handoff that never happens",
            id, result_resource);
      }
      // An acknowledgement is required for regulated classes only; over other data it may be
      // present or absent.
      if (Regulated(data_class) && !result_ack.has_value()) {
        return Errorf(
            "capability %q is registered for %s data and declares result mode inline_bounded "
            "without an acknowledgement; returning regulated content inline puts TEVU in the "
            "data path and hands the caller bytes the class was registered to keep in place, so "
            "it is refused unless the registration names the accountable owner and the reason "
            "in result_ack_owner and result_ack_reason",
            id, data_class);
      }
      break;
    case ResultMode::kRendezvous:
      if (result_resource.empty()) {
        return Errorf(
            "capability %q declares result mode rendezvous and names no result_resource_id; a "
            "rendezvous returns a LOCATION instead of a payload, and a registration that names "
            "none has no location to return",
            id);
      }
      break;
    default:
      if (!result_resource.empty()) {
        return Errorf(
            "capability %q declares result mode %s and names result_resource_id %q; the "
            "location is meaningful only for rendezvous, and carrying one for a mode that "
            "returns no location is configuration TEVU would silently ignore",
            id, result_mode, result_resource);
      }
      break;
  }

  // Tool wiring. A skill is held only to the injection-point rule.
  const bool tool = kind == CapabilityKind::kTool;
  // Tests for an absent list, not an empty one. A present but empty list gets past this rule and
  // is refused by the membership check at the end.
  if (tool && risk_tier >= RiskTier::kR3 && egress_allowlist.is_nil()) {
    return Errorf(
        "tool %q reaches R3+ without an egress allowlist; empty is not the same as unrestricted",
        id);
  }
  if (!secret_ref_id.empty() && inject_name.empty()) {
    return Errorf("capability %q has a secret but no injection point", id);
  }
  // Skills, and tools at R0 or R1, are accepted without their endpoint or method being looked at.
  if (tool && risk_tier >= RiskTier::kR2) {
    if (endpoint.empty()) {
      return Errorf(
          "tool %q reaches R2+ without an endpoint; the destination must be registered, never "
          "supplied by a caller",
          id);
    }
    if (!UsableMethod(method)) {
      return Errorf("tool %q has an endpoint but no usable registered operation, got %q", id,
                    method);
    }
    base::Result<std::string> authority = EndpointAuthority();
    if (!authority) return authority.error();
    // An absent list matches nothing, so an R2 tool needs one as well: it passes the R3 rule above
    // without a list and is refused here.
    if (!EgressAllowed(*authority)) {
      return Errorf("tool %q endpoint authority %q is not in its own egress allowlist %v", id,
                    *authority, egress_allowlist);
    }
  }
  return base::Ok();
}

std::vector<Action> Capability::EffectiveActions() const {
  if (actions.empty()) return {Action::kInvoke};
  return std::vector<Action>(actions.begin(), actions.end());
}

std::string Capability::ResultAcknowledgementOwner() const {
  return result_ack.has_value() ? result_ack->owner : std::string();
}

base::Result<std::string> Capability::EndpointAuthority() const {
  const std::string& id = capability_id;
  if (endpoint.empty()) return Errorf("capability %q has no endpoint", id);
  base::Result<base::url::Url> u = base::url::Parse(endpoint);
  // Wrapping with %w keeps the parser's error reachable as the cause.
  if (!u) return Errorf("capability %q has an unparseable endpoint: %w", id, u.error());
  if (u->scheme.empty()) {
    return Errorf(
        "capability %q endpoint is not absolute (no scheme); the registered destination must "
        "name a scheme and a host",
        id);
  }
  if (u->user.has_value()) {
    return Errorf(
        "capability %q endpoint carries credentials in its authority; the credential belongs in "
        "custody, not in the registered URL",
        id);
  }
  if (u->host.empty()) return Errorf("capability %q endpoint has no host", id);
  return u->host;
}

bool Capability::EgressAllowed(std::string_view authority) const {
  // The port takes part in the comparison: the entry "api.example.com" does not admit
  // "api.example.com:8443".
  for (const std::string& entry : egress_allowlist) {
    if (ASCIIEqualFold(entry, authority)) return true;
  }
  return false;
}

// The unnamed pointer only selects the overload by type. The codec is built on the first call and
// shared afterwards.
const base::json::RecordCodec<ResultAcknowledgement>& JsonCodec(const ResultAcknowledgement*) {
  static const base::json::RecordCodec<ResultAcknowledgement> codec(
      "types.ResultAcknowledgement", {
                                         {"owner", &ResultAcknowledgement::owner},
                                         {"reason", &ResultAcknowledgement::reason},
                                     });
  return codec;
}

// These keys are the stored format, so changing one would stop existing records from matching it.
// The result fields alone use lower-case keys and are left out when empty.
const base::json::RecordCodec<Capability>& JsonCodec(const Capability*) {
  static const base::json::RecordCodec<Capability> codec(
      "types.Capability",
      {
          {"CapabilityID", &Capability::capability_id},
          {"Kind", &Capability::kind},
          {"Version", &Capability::version},
          {"Source", &Capability::source},
          {"RiskTier", &Capability::risk_tier},
          {"DataClass", &Capability::data_class},
          {"Actions", &Capability::actions},
          {"ResourceID", &Capability::resource_id},
          {"CostCeilingUSD", &Capability::cost_ceiling_usd},
          {"EgressAllowlist", &Capability::egress_allowlist},
          {"Endpoint", &Capability::endpoint},
          {"Method", &Capability::method},
          {"RequiresReview", &Capability::requires_review},
          {"Owner", &Capability::owner},
          {"SecretRefID", &Capability::secret_ref_id},
          {"Inject", &Capability::inject},
          {"InjectName", &Capability::inject_name},
          {"Custody", &Capability::custody},
          {"RegisteredAt", &Capability::registered_at},
          {"result_mode", &Capability::result_mode, base::json::kOmitEmpty},
          {"result_resource_id", &Capability::result_resource_id, base::json::kOmitEmpty},
          {"result_ack", &Capability::result_ack, base::json::kOmitEmpty},
      });
  return codec;
}

}  // namespace tevu::types
