// The identity of an action: the digest of its payload, the step of its
// effect key, and the intent id an identical retry derives again. Also the
// bound on the caller's free-text fields and the model a decision is
// attributed to.
//
//   Result<std::string> digest = PayloadDigest(req.payload.bytes);  // "" for no payload
//   Result<std::string> step = EffectKeyStep(req);                  // "echo" for "echo@2"
//   Result<std::string> id = IntentIDFor(*digest, *step, req);       // "int_" + 64 hex digits
//
// The grant TTL, task, tier, model and the correlation, parent and contract
// ids never enter the intent id, and neither does a capability's version pin:
// a retry that changes only those names the same intent. All functions are
// pure and thread-safe.
#ifndef TEVU_INTERNAL_GATEWAY_INTENT_H_
#define TEVU_INTERNAL_GATEWAY_INTENT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/directory/directory.h"
#include "internal/gateway/wire.h"
#include "internal/types/model.h"

namespace tevu::gateway {

// The domain texts of the two hashes.
inline constexpr std::string_view kPayloadDomain = "tevu/gateway/payload/1";
inline constexpr std::string_view kIntentDomain = "tevu/gateway/intent/1";

// The longest caller field and effect-key step, in bytes, after trimming.
inline constexpr size_t kMaxCallerFieldBytes = 128;

// `value` without surrounding white space, refused (wrapping
// ErrInvalidRequest) when longer than 128 bytes ("%w: %s is %d bytes, the
// bound is %d") or holding a byte below 0x20 or 0x7F ("%w: %s contains a
// control character"); `name` is the field's JSON key.
[[nodiscard]] base::Result<std::string> CallerField(std::string_view name, std::string_view value);

// The request with action, correlation_id, parent_intent_id and
// contract_id checked by CallerField in that order (the first refusal wins)
// and replaced by their trimmed values, the action also lower-cased.
[[nodiscard]] base::Result<ActionRequest> NormalizeCallerFields(ActionRequest req);

// The lower-case hex SHA-256 of "tevu/gateway/payload/1", one zero byte and
// the payload exactly as received, so two spellings of one JSON value differ.
// A payload that is empty or only white space has no digest (""); one that is
// not a single JSON value is refused with "%w: payload is not valid JSON"
// (ErrInvalidRequest).
[[nodiscard]] base::Result<std::string> PayloadDigest(std::string_view payload);

// The step of the request's effect key: effect_key_step trimmed, or, when
// that is empty, the trimmed capability without its version pin. Refused
// (ErrInvalidRequest) when empty, longer than 128 bytes or holding a control
// byte.
[[nodiscard]] base::Result<std::string> EffectKeyStep(const ActionRequest& req);

// "int_" and the lower-case hex HashObject of the nine-element list: the
// intent domain, tenant and actor as received, the trimmed work id, `step`,
// the capability cut before its last "@" (not trimmed), the trimmed and
// lower-cased action, the amount as a JSON number and `payload_digest`. An
// amount that is not finite fails with "gateway: derive intent id: %w".
[[nodiscard]] base::Result<std::string> IntentIDFor(std::string_view payload_digest,
                                                    std::string_view step,
                                                    const ActionRequest& req);

// The actor's registered model when the directory knows the actor and its
// model is complete; otherwise a reference whose only field is source
// "unknown". A null directory knows no actor.
types::ModelRef RegisteredModel(const directory::Registry* directory, std::string_view tenant_id,
                                std::string_view actor_id);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_INTENT_H_
