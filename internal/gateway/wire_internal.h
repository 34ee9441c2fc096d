// The two readings of an action request behind ParseActionRequest, for its
// tests: the direct one that takes the usual body, and the record decoder
// that takes every other body and words every refusal.
#ifndef TEVU_INTERNAL_GATEWAY_WIRE_INTERNAL_H_
#define TEVU_INTERNAL_GATEWAY_WIRE_INTERNAL_H_

#include <optional>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/gateway/wire.h"

namespace tevu::gateway::wire_internal {

// The usual body read straight into the record (see wire.cc), or nullopt
// for a body left to DecodeActionRequest.
std::optional<ActionRequest> ReadUsualActionRequest(std::string_view bytes);

// The body read through the record decoder, as ParseActionRequest promises.
[[nodiscard]] base::Result<ActionRequest> DecodeActionRequest(std::string_view bytes);

}  // namespace tevu::gateway::wire_internal

#endif  // TEVU_INTERNAL_GATEWAY_WIRE_INTERNAL_H_
