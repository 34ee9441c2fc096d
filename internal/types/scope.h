// Scopes: what an actor may do with one capability.
#ifndef TEVU_INTERNAL_TYPES_SCOPE_H_
#define TEVU_INTERNAL_TYPES_SCOPE_H_

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/action.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::types {

// Stored whole under its field names.
struct Scope {
  std::string capability;  // the capability id; required, not blank
  RiskTier max_tier = RiskTier::kR0;
  double spend_cap_usd = 0;  // finite, not negative; 0 reads as no ceiling where enforced
  bool requires_dual = false;
  base::List<Action> actions;                   // no action twice
  base::List<std::string> resource_ids;         // no blank id
  base::List<DataClassification> data_classes;  // each 0..4

  // The scope's rules, first failure decides. Messages begin "types: scope".
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// The stored form.
const base::json::RecordCodec<Scope>& JsonCodec(const Scope*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_SCOPE_H_
