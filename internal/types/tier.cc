/*
 * Turns risk tiers into text and back, and picks the tiers that run unattended.
 */
#include "internal/types/tier.h"

#include "internal/base/text/format.h"

namespace tevu::types {

std::string String(RiskTier tier) {
  if (ValidRiskTier(tier)) return "R" + std::to_string(static_cast<int64_t>(tier));
  return "R?" + std::to_string(static_cast<int64_t>(tier));
}

base::Result<RiskTier> ParseRiskTier(std::string_view s) {
  // The length test runs first, so neither index can pass the end; '3' - '0' then gives tier 3.
  if (s.size() == 2 && s[0] == 'R' && s[1] >= '0' && s[1] <= '4') {
    return static_cast<RiskTier>(s[1] - '0');
  }
  return base::text::Errorf("types: invalid risk tier %q", s);
}

bool AutoExecutable(RiskTier tier) {
  return tier == RiskTier::kR0 || tier == RiskTier::kR1 || tier == RiskTier::kR2;
}

bool ValidRiskTier(RiskTier tier) { return tier >= RiskTier::kR0 && tier <= kMaxRiskTier; }

}  // namespace tevu::types
