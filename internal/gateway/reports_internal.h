// Small steps the report and read routes share: the keyed-lock guard and the
// JSON answers. Private to the gateway.
#ifndef TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_
#define TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/http/server.h"
#include "internal/gateway/auth.h"
#include "internal/gateway/keyed_mutex.h"
#include "internal/journal/journal.h"
#include "internal/policy/bundle.h"
#include "internal/resource/resource.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"

namespace tevu::gateway::reports_internal {

using ::tevu::gateway::KeyedLockGuard;

// Answers `status` with {"reason": reason}.
void WriteReason(base::http::ResponseWriter& w, int status, std::string_view reason);

}  // namespace tevu::gateway::reports_internal

#endif  // TEVU_INTERNAL_GATEWAY_REPORTS_INTERNAL_H_
