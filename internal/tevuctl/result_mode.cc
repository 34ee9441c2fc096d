#include "internal/tevuctl/result_mode.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/capability_entry.h"

namespace tevu::tevuctl {

using base::text::Errorf;
using types::ResultMode;

base::Result<ResultMode> ParseResultMode(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return ResultMode::kDigest;
  std::optional<ResultMode> mode = types::ParseResultMode(text);
  if (!mode) return Errorf("result mode %q is not one of %s", text, types::ResultModeVocabulary());
  return *mode;
}

std::string ResultModeString(ResultMode mode) {
  switch (mode) {
    case ResultMode::kDigest:
      return "";
    case ResultMode::kInlineBounded:
    case ResultMode::kRendezvous:
      return types::String(mode);
  }
  return base::text::Sprintf("unknown(%d)", static_cast<int64_t>(mode));
}

std::string ResultLabel(const CapabilityEntry& entry) {
  const std::string mode = base::text::ToLower(base::text::TrimSpace(entry.result_mode));
  if (mode == "inline_bounded") return mode;
  if (mode == "rendezvous") {
    std::string_view where = base::text::TrimSpace(entry.result_resource_id);
    return where.empty() ? mode : mode + " -> " + std::string(where);
  }
  return "digest";
}

}  // namespace tevu::tevuctl
