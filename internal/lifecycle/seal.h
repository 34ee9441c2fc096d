// Sealing of onboardings and offboardings: each is written into the journal
// as one governance record and read back from it.
#ifndef TEVU_INTERNAL_LIFECYCLE_SEAL_H_
#define TEVU_INTERNAL_LIFECYCLE_SEAL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/record.h"

namespace tevu::lifecycle {

// The governance record texts.
std::string OnboardingSummary(const Record& rec);
std::string OffboardingSummary(const Offboarding& off);

// Validates `rec`, requires a bundle id and a non-zero sealed_at (both before
// anything is written), records a "lifecycle.onboard" governance record under
// a new "onb" intent id and reads it back with Seal. Returns the record with
// journal_intent_id set. A failed write returns an empty record; a failed
// read-back returns its error with the record unchanged.
[[nodiscard]] base::Result<Record> SealOnboarding(journal::Store& journal,
                                                  std::string_view bundle_id, const Record& rec);
// The same, under the intent id `intent_id` drawn beforehand (an "onb" id),
// for an onboarding staged in the register before it is sealed.
[[nodiscard]] base::Result<Record> SealOnboardingAs(journal::Store& journal,
                                                    std::string_view bundle_id, const Record& rec,
                                                    std::string_view intent_id);

// Records the "lifecycle.offboard" governance record of `off` under its
// offboarding id and returns it as read back with Seal.
[[nodiscard]] base::Result<journal::AuditRecord> SealOffboarding(journal::Store& journal,
                                                                 std::string_view bundle_id,
                                                                 const Offboarding& off);

}  // namespace tevu::lifecycle

#endif  // TEVU_INTERNAL_LIFECYCLE_SEAL_H_
