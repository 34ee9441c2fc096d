// What operator evidence and access reviews share: the governance record
// both seal and the record-then-seal step. Private to this package.
#ifndef TEVU_INTERNAL_IDENTITY_INTERNAL_H_
#define TEVU_INTERNAL_IDENTITY_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/journal/journal.h"
#include "internal/types/role.h"

namespace tevu::identity::internal {

struct GovernanceFacts {
  std::string intent_id;
  std::string tenant_id;
  std::string actor_id;
  std::string capability;
  std::string action;
  std::string correlation_id;
  types::Role role;
  std::string reason;
  std::string bundle_id;
  base::Time at;  // UTC: requested, decided and sealed
};

// A governance record at tier R0, allowed under "identity/role-gate/" + role;
// every field not named stays empty or zero.
journal::AuditRecord GovernanceRecord(const GovernanceFacts& facts);

// Records `rec` (write ahead) and seals it by its intent id. A failed record
// reads `record_failure` + ": " + the journal's error, wrapping it; a failed
// seal `seal_failure` + ": " + the journal's error, wrapping it and carrying
// the unsealed record as UnsealedRecord.
[[nodiscard]] base::Result<journal::AuditRecord> RecordAndSeal(journal::Store& store,
                                                               const journal::AuditRecord& rec,
                                                               std::string_view record_failure,
                                                               std::string_view seal_failure);

}  // namespace tevu::identity::internal

#endif  // TEVU_INTERNAL_IDENTITY_INTERNAL_H_
