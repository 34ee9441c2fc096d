#include "internal/gateway/reports_internal.h"

#include <string>

#include "internal/base/json/write.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/handler.h"

namespace tevu::gateway::reports_internal {

void WriteReason(base::http::ResponseWriter& w, int status, std::string_view reason) {
  base::json::Value v = base::json::Value::EmptyObject();
  v.Set("reason", base::json::Value::FromString(std::string(reason)));
  WriteJSON(w, status, v);
}

}  // namespace tevu::gateway::reports_internal
