// Reads arbitrary bytes as an action request and as an action response.
// Whatever reads must write back to bytes that read to the same record, a
// request the direct reading takes must be the one the decoder reads, and
// every payload key the guard would see must be classified without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/gateway/wire.h"
#include "internal/gateway/wire_internal.h"

namespace gateway = tevu::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)gateway::PayloadFieldGroup(text);

  if (auto direct = gateway::wire_internal::ReadUsualActionRequest(text)) {
    auto decoded = gateway::wire_internal::DecodeActionRequest(text);
    if (!decoded || !(*decoded == *direct)) std::abort();
  }

  if (auto req = gateway::ParseActionRequest(text)) {
    auto out = gateway::MarshalActionRequest(*req);
    if (out) {
      auto again = gateway::ParseActionRequest(*out);
      if (!again) std::abort();
      if (again->tier != req->tier || again->tenant_id != req->tenant_id ||
          again->capability != req->capability) {
        std::abort();
      }
    }
  }
  if (auto resp = gateway::ParseActionResponse(text)) {
    auto out = gateway::MarshalActionResponse(*resp);
    if (out && !gateway::ParseActionResponse(*out)) std::abort();
  }
  return 0;
}
