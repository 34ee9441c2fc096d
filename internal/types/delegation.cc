/*
 * Checks a delegation contract before it is relied on and defines the form in which it is stored.
 * Validation is a straight run of tests over the contract's own fields, returning at the first
 * failure, and later tests lean on what earlier ones have ruled out. The codec is independent of
 * it and does not call Validate, so code that decodes a contract has to validate it separately.
 */
#include "internal/types/delegation.h"

#include <cmath>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/types/work.h"

namespace tevu::types {

base::Result<void> DelegationContract::Validate() const {
  using base::text::Errorf;
  if (contract_id.empty() || from_actor.empty() || to_actor.empty()) {
    return Errorf("types: contract requires ContractID, FromActor and ToActor");
  }
  // Tested after the ids, so the message can always name a contract.
  if (tenant_id.empty()) {
    return Errorf(
        "types: contract %q requires a TenantID; an unscoped contract is not attributable",
        contract_id);
  }
  if (sponsor.empty()) {
    return Errorf("types: contract %q requires a manager who remains accountable", contract_id);
  }
  if (depth < 0) {
    return Errorf(
        "types: contract %q has a negative delegation depth %d; depth is what caps a hand-off "
        "chain",
        contract_id, depth);
  }
  // Both ends of the range are allowed: 0 passes, and so does kDefaultMaxDelegationDepth itself.
  if (depth > kDefaultMaxDelegationDepth) {
    return Errorf("types: delegation depth %d exceeds cap %d", depth, kDefaultMaxDelegationDepth);
  }
  // Must stay alongside the sign test below: NaN < 0 is false, so a NaN budget would pass that
  // one. Negative infinity is reported here too, as non-finite.
  if (!std::isfinite(budget_usd)) {
    return Errorf(
        "types: contract %q has a non-finite budget %v; a budget that cannot be compared to a "
        "bound is not a bound",
        contract_id, budget_usd);
  }
  if (budget_usd < 0) {
    return Errorf("types: contract %q has a negative budget %.2f", contract_id, budget_usd);
  }
  // Both ids are known to be non-empty here, so a match is a real clash and not two blanks.
  if (to_actor == sponsor) {
    return Errorf(
        "types: contract %q names %q as both the accountable manager and the actor who does the "
        "work; an actor cannot manage itself",
        contract_id, sponsor);
  }
  return base::Ok();
}

// The pointer only selects the overload and is never read.
const base::json::RecordCodec<DelegationContract>& JsonCodec(const DelegationContract*) {
  static const base::json::RecordCodec<DelegationContract> codec(
      "types.DelegationContract", {
                                      {"ContractID", &DelegationContract::contract_id},
                                      {"TenantID", &DelegationContract::tenant_id},
                                      {"FromActor", &DelegationContract::from_actor},
                                      {"ToActor", &DelegationContract::to_actor},
                                      {"TaskID", &DelegationContract::task_id},
                                      {"InputSchema", &DelegationContract::input_schema},
                                      {"OutputSchema", &DelegationContract::output_schema},
                                      {"BudgetUSD", &DelegationContract::budget_usd},
                                      {"Deadline", &DelegationContract::deadline},
                                      {"Sponsor", &DelegationContract::sponsor},
                                      {"Depth", &DelegationContract::depth},
                                  });
  return codec;
}

}  // namespace tevu::types
