// The command line's own vocabulary, shared by every command family: the risk
// tier a flag names, comma-separated list flags, and the action names as the
// commands print them. What the capability registry file stores is read by
// the capability package's parsers (internal/capability/entry.h).
//
//   Result<types::RiskTier> t = ParseTierFlag("R2");
//   base::List<std::string> hosts = SplitList("a, b,,c ,");  // a, b, c
//
// Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_TEVUCTL_VOCABULARY_H_
#define TEVU_INTERNAL_TEVUCTL_VOCABULARY_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/list_map.h"
#include "internal/types/action.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl {

// A risk tier a flag names: exactly R0..R4, as ParseRiskTier reads it; a
// refusal keeps ParseRiskTier's text and names the tiers accepted.
[[nodiscard]] base::Result<types::RiskTier> ParseTierFlag(std::string_view text);

// The pieces of a comma-separated list, each trimmed, empty ones dropped; an
// absent list when nothing is left (a blank text included).
base::List<std::string> SplitList(std::string_view text);

// A repeatable flag whose every value is a comma-separated list:
// "--actions read,write --actions pay" collects read, write, pay.
class VerbFlag final : public base::flags::Value {
 public:
  std::string String() const override;
  // Appends SplitList(text); never fails.
  [[nodiscard]] base::Result<void> Set(std::string_view text) override;
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// The action names joined by ", ".
std::string JoinActions(std::span<const types::Action> actions);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_VOCABULARY_H_
