/*
 * Validates a scope and defines its stored form. The checks run from the single fields to the
 * lists, and the first failure is returned with the capability named, except when the capability
 * itself is blank. Empty lists pass the resource and data class loops, which judge only the
 * entries present.
 */
#include "internal/types/scope.h"

#include <cmath>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/internal_vocabulary.h"

namespace tevu::types {

base::Result<void> Scope::Validate() const {
  using base::text::Errorf;
  if (base::text::TrimSpace(capability).empty())
    return Errorf("types: scope requires a capability");
  if (!ValidRiskTier(max_tier)) {
    return Errorf("types: scope %q has an invalid tier %d", capability,
                  static_cast<int64_t>(max_tier));
  }
  // This must come before the sign test: NaN < 0 is false, so a NaN cap would slip past that test.
  // Both infinities are refused here as well, while 0 passes both tests.
  if (!std::isfinite(spend_cap_usd)) {
    return Errorf(
        "types: scope %q has a non-finite spend cap %v, which compares false against every bound "
        "and would read as unlimited",
        capability, spend_cap_usd);
  }
  if (spend_cap_usd < 0) {
    return Errorf(
        "types: scope %q has a negative spend cap %.2f; a negative cap is not a budget, and "
        "treating it as unlimited is the opposite of what it looks like",
        capability, spend_cap_usd);
  }
  // The prefix handed over names this scope, so a failure in the shared action check can say which
  // scope it concerns. That failure is returned unchanged.
  if (base::Result<void> ok =
          internal_types::CheckActions(base::text::Sprintf("types: scope %q", capability), actions);
      !ok) {
    return ok;
  }
  // The index is reported because a blank id has no text to find it by: {"r1", " "} fails at index
  // 1.
  for (size_t i = 0; i < resource_ids.size(); ++i) {
    if (base::text::TrimSpace(resource_ids[i]).empty()) {
      return Errorf(
          "types: scope %q names an empty resource id at index %d; an empty resource id "
          "restricts nothing while reading as if it did",
          capability, i);
    }
  }
  for (size_t i = 0; i < data_classes.size(); ++i) {
    if (!Valid(data_classes[i])) {
      return Errorf(
          "types: scope %q names an unknown data classification %d at index %d; a "
          "classification TEVU cannot name is not one it may record as public",
          capability, static_cast<int64_t>(data_classes[i]), i);
    }
  }
  return base::Ok();
}

// The quoted names are the keys of the stored record, so renaming one changes the stored form even
// if the C++ field keeps its name.
const base::json::RecordCodec<Scope>& JsonCodec(const Scope*) {
  static const base::json::RecordCodec<Scope> codec("types.Scope",
                                                    {
                                                        {"Capability", &Scope::capability},
                                                        {"MaxTier", &Scope::max_tier},
                                                        {"SpendCapUSD", &Scope::spend_cap_usd},
                                                        {"RequiresDual", &Scope::requires_dual},
                                                        {"Actions", &Scope::actions},
                                                        {"ResourceIDs", &Scope::resource_ids},
                                                        {"DataClasses", &Scope::data_classes},
                                                    });
  return codec;
}

}  // namespace tevu::types
