// Delegation contracts: one actor handing a task to another within a budget, a
// deadline and a depth cap, with a manager who stays accountable.
#ifndef TEVU_INTERNAL_TYPES_DELEGATION_H_
#define TEVU_INTERNAL_TYPES_DELEGATION_H_

#include <cstdint>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"

namespace tevu::types {

// One hand-off. Stored whole under its field names.
struct DelegationContract {
  std::string contract_id;
  std::string tenant_id;
  std::string from_actor;  // who delegates
  std::string to_actor;    // who does the work
  std::string task_id;
  std::string input_schema;
  std::string output_schema;
  double budget_usd = 0;  // finite, not negative
  base::Time deadline;
  std::string sponsor;  // the accountable manager; never to_actor
  int64_t depth = 0;    // 0..kDefaultMaxDelegationDepth

  // The contract's rules, first failure decides; ids compared as stored.
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const DelegationContract&, const DelegationContract&) = default;
};

// The stored form.
const base::json::RecordCodec<DelegationContract>& JsonCodec(const DelegationContract*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_DELEGATION_H_
