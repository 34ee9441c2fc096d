/*
 * Turns a capability's result mode into its list label: " Rendezvous " with the resource id " b1 "
 * gives "rendezvous -> b1", while blank or unknown modes give "digest".
 */
#include "internal/tevuctl/result_mode.h"

#include <string_view>

#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"

namespace tevu::tevuctl {

std::string ResultLabel(const tevu::capability::CapabilityEntry& entry) {
  const std::string mode = base::text::ToLower(base::text::TrimSpace(entry.result_mode));
  if (mode == "inline_bounded") return mode;
  if (mode == "rendezvous") {
    std::string_view where = base::text::TrimSpace(entry.result_resource_id);
    return where.empty() ? mode : mode + " -> " + std::string(where);
  }
  return "digest";
}

}  // namespace tevu::tevuctl
