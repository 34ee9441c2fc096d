/*
 * Reads tier and list flags and prints lists back as text. SplitList does the work for VerbFlag,
 * whose values build up over repeated Set calls.
 */
#include "internal/tevuctl/vocabulary.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::tevuctl {

using base::text::Errorf;

base::Result<types::RiskTier> ParseTierFlag(std::string_view text) {
  base::Result<types::RiskTier> tier = types::ParseRiskTier(text);
  if (!tier) return Errorf("%w; a tier is one of R0, R1, R2, R3 and R4", tier.error());
  return tier;
}

base::List<std::string> SplitList(std::string_view text) {
  base::List<std::string> out;
  if (base::text::TrimSpace(text).empty()) return out;
  for (const std::string& piece : base::text::Split(text, ",")) {
    std::string_view p = base::text::TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// Joined without spaces, in the form Set reads; JoinActions uses ", " instead.
std::string VerbFlag::String() const { return base::text::Join(values_, ","); }

base::Result<void> VerbFlag::Set(std::string_view text) {
  // Values are appended in order and duplicates stay, so "read,read" gives two entries.
  for (const std::string& v : SplitList(text)) values_.push_back(v);
  return base::Ok();
}

std::string JoinActions(std::span<const types::Action> actions) {
  std::vector<std::string> names;
  for (types::Action a : actions) names.push_back(types::String(a));
  return base::text::Join(names, ", ");
}

}  // namespace tevu::tevuctl
