// Helpers of the types package shared between its files; not for other
// packages.
#ifndef TEVU_INTERNAL_TYPES_INTERNAL_VOCABULARY_H_
#define TEVU_INTERNAL_TYPES_INTERNAL_VOCABULARY_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/types/action.h"

namespace tevu::types::internal_types {

// The thirteen action names in value order joined by ", ".
std::string ActionVocabularyText();

// The five operator-role names in vocabulary order joined by ", ".
std::string RoleVocabulary();

// The list check of capability and scope validation: every action known and
// none twice. `what` begins each message (`capability "c1"`).
[[nodiscard]] base::Result<void> CheckActions(std::string_view what,
                                              std::span<const Action> actions);

}  // namespace tevu::types::internal_types

#endif  // TEVU_INTERNAL_TYPES_INTERNAL_VOCABULARY_H_
