/*
 * Supplies the value list that a grant's signature covers, the test of whether a grant holds at a
 * given instant, and the grant's stored form. The three are separate: Valid reads neither the
 * material nor the signature.
 */
#include "internal/types/grant.h"

#include "internal/base/json/codec.h"

namespace tevu::types {

// Position carries the meaning here, since the list has no field names: reordering, adding or
// dropping a value changes the signed bytes, and signatures made over the old list no longer
// match.
hash::GenericList Grant::GrantMaterial() const {
  return {grant_id,  actor_id,   tenant_id,     capability,       String(tier),    task_id,
          issued_at, expires_at, spend_cap_usd, non_transferable, budget_grant_id, issuer};
}

// For a grant issued at 10:00 and expiring at 10:15, 10:00 passes and 10:15 does not.
bool Grant::Valid(base::Time t) const {
  return non_transferable && !grant_id.empty() && !actor_id.empty() && t.Before(expires_at) &&
         !t.Before(issued_at);
}

const base::json::RecordCodec<Grant>& JsonCodec(const Grant*) {
  static const base::json::RecordCodec<Grant> codec(
      "types.Grant", {
                         {"GrantID", &Grant::grant_id},
                         {"ActorID", &Grant::actor_id},
                         {"TenantID", &Grant::tenant_id},
                         {"Capability", &Grant::capability},
                         {"Tier", &Grant::tier},
                         {"TaskID", &Grant::task_id},
                         {"IssuedAt", &Grant::issued_at},
                         {"ExpiresAt", &Grant::expires_at},
                         {"SpendCapUSD", &Grant::spend_cap_usd},
                         {"NonTransferable", &Grant::non_transferable},
                         {"BudgetGrantID", &Grant::budget_grant_id},
                         {"Issuer", &Grant::issuer},
                         {"Signature", &Grant::signature},
                     });
  return codec;
}

}  // namespace tevu::types
