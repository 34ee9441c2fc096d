// The risk scale of capabilities, scopes, grants and policy rules.
//
//   String(RiskTier::kR3) == "R3"; String(RiskTier{7}) == "R?7"
//   ParseRiskTier("R2") -> RiskTier::kR2; ParseRiskTier("r2") fails
#ifndef TEVU_INTERNAL_TYPES_TIER_H_
#define TEVU_INTERNAL_TYPES_TIER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::types {

// A risk tier, stored as its number. Values outside 0..4 can be held (a
// decoded record may carry one) and print as "R?" followed by the number.
enum class RiskTier : int64_t {
  kUnspecified = -1,
  kR0 = 0,
  kR1 = 1,
  kR2 = 2,
  kR3 = 3,
  kR4 = 4,
};

// The highest tier.
inline constexpr RiskTier kMaxRiskTier = RiskTier::kR4;

// "R0".."R4"; "R?" and the decimal number for any other value ("R?-1").
std::string String(RiskTier tier);

// Exactly "R0".."R4": letter case and spaces are significant. A failure reads
// `types: invalid risk tier "r2"` and stands for RiskTier::kUnspecified.
[[nodiscard]] base::Result<RiskTier> ParseRiskTier(std::string_view s);

// True for R0, R1 and R2, the tiers that may run without a person; false for
// R3, R4 and every out-of-range value.
bool AutoExecutable(RiskTier tier);

// True for 0..4.
bool ValidRiskTier(RiskTier tier);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_TIER_H_
