/*
 * Derives the intent id under which a repeated request is recognised, and prepares the values that
 * feed it. PayloadDigest and EffectKeyStep each turn part of a request into a string, and
 * IntentIDFor hashes both together with fields of the same request. CallerField trims before it
 * measures, so surrounding blanks never count against the bound. Refused input wraps
 * ErrInvalidRequest, while a failed id hash wraps the hash's own error. No state is kept between
 * calls.
 */
#include "internal/gateway/intent.h"

#include <cstdint>
#include <optional>

#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/status.h"
#include "internal/hash/canonical.h"
#include "internal/types/actor.h"

namespace tevu::gateway {
namespace {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would count
    // as below 0x20 and accented text would be refused.
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

Result<std::string> CallerField(std::string_view name, std::string_view value) {
  const std::string_view v = TrimSpace(value);
  if (v.size() > kMaxCallerFieldBytes) {
    return Errorf("%w: %s is %d bytes, the bound is %d", ErrInvalidRequest(), name, v.size(),
                  kMaxCallerFieldBytes);
  }
  if (HasControlByte(v)) {
    return Errorf("%w: %s contains a control character", ErrInvalidRequest(), name);
  }
  return std::string(v);
}

Result<ActionRequest> NormalizeCallerFields(ActionRequest req) {
  struct Field {
    std::string_view name;
    std::string* value;
  };
  for (const Field& f :
       {Field{"action", &req.action}, Field{"correlation_id", &req.correlation_id},
        Field{"parent_intent_id", &req.parent_intent_id}, Field{"contract_id", &req.contract_id}}) {
    Result<std::string> v = CallerField(f.name, *f.value);
    if (!v) return v.error();
    *f.value = std::move(*v);
  }
  req.action = base::text::ToLower(req.action);
  return req;
}

Result<std::string> PayloadDigest(std::string_view payload) {
  if (TrimSpace(payload).empty()) return std::string();
  // Parsing only decides acceptance: the parsed value is dropped and the raw bytes are hashed.
  if (!base::json::ParseOne(payload)) {
    return Errorf("%w: payload is not valid JSON", ErrInvalidRequest());
  }
  std::string material(kPayloadDomain);
  // The zero byte marks where the domain ends and the payload begins.
  material.push_back('\0');
  material.append(payload);
  return hash::SHA256Hex(material);
}

Result<std::string> EffectKeyStep(const ActionRequest& req) {
  std::string step(TrimSpace(req.effect_key_step));
  if (step.empty()) step = std::string(SplitScopePin(TrimSpace(req.capability)).first);
  // Still empty when the capability is blank or only a pin, such as "@1".
  if (step.empty()) {
    return Errorf(
        "%w: an effect key requires a step key and the request names no capability to default "
        "it from",
        ErrInvalidRequest());
  }
  if (step.size() > kMaxCallerFieldBytes) {
    return Errorf("%w: effect_key_step is %d bytes, the bound is %d", ErrInvalidRequest(),
                  step.size(), kMaxCallerFieldBytes);
  }
  // This check and the bound also cover a step defaulted from the capability.
  if (HasControlByte(step)) {
    return Errorf("%w: effect_key_step contains a control character", ErrInvalidRequest());
  }
  return step;
}

Result<std::string> IntentIDFor(std::string_view payload_digest, std::string_view step,
                                const ActionRequest& req) {
  // Order and count are part of the id: moving, adding or dropping an element changes every id.
  const hash::GenericList parts{
      kIntentDomain,
      req.tenant_id,
      req.actor_id,
      TrimSpace(req.work_id),
      step,
      SplitScopePin(req.capability).first,
      base::text::ToLower(TrimSpace(req.action)),
      req.amount_usd,
      payload_digest,
  };
  Result<std::string> h = hash::HashObject(parts);
  if (!h) return Errorf("gateway: derive intent id: %w", h.error());
  return "int_" + *h;
}

types::ModelRef RegisteredModel(const directory::Registry* directory, std::string_view tenant_id,
                                std::string_view actor_id) {
  if (directory != nullptr) {
    std::optional<types::ActorRef> a = directory->Actor(tenant_id, actor_id);
    // A known actor without a complete model falls through to the unknown reference.
    if (a && a->model.Known()) return a->model;
  }
  types::ModelRef unknown;
  unknown.source = types::ModelSource::kUnknown;
  return unknown;
}

}  // namespace tevu::gateway
