// Grants: the short-lived, non-transferable, signed permission the gateway
// mints for one allowed action, and the ordered material its signature covers.
//
//   Grant g{...};
//   g.TTL() <= kMaxGrantTTL;        // the minting side refuses anything longer
//   g.Valid(clock.Now());
//   Result<std::string> signed_bytes = hash::CanonicalJSON(g.GrantMaterial());
#ifndef TEVU_INTERNAL_TYPES_GRANT_H_
#define TEVU_INTERNAL_TYPES_GRANT_H_

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/json/bytes.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"

namespace tevu::types {

// No grant may live longer than 15 minutes.
inline constexpr base::Duration kMaxGrantTTL = base::Duration::FromNanos(900'000'000'000);

// Stored whole under its field names; the signature as padded standard base64.
struct Grant {
  std::string grant_id;  // required for validity
  std::string actor_id;  // required for validity
  std::string tenant_id;
  std::string capability;
  RiskTier tier = RiskTier::kR0;  // the capability's tier at decision time
  std::string task_id;
  base::Time issued_at;   // first instant of validity
  base::Time expires_at;  // first instant at which the grant is no longer valid
  double spend_cap_usd = 0;
  bool non_transferable = false;  // must be true for the grant to be valid
  std::string budget_grant_id;    // the period budget grant charged, if any
  std::string issuer;             // key id of the signing key
  base::Bytes signature;          // over the grant material; not part of it

  // The twelve values the signature covers, in order: grant id, actor id,
  // tenant id, capability, the tier's name ("R2"), task id, issued at and
  // expires at (instants, written in UTC by the canonical writer), spend cap,
  // the non-transferable flag, budget grant id and issuer. The signed bytes
  // are hash::CanonicalJSON of this list; the signature is not part of it.
  hash::GenericList GrantMaterial() const;

  // expires_at minus issued_at.
  base::Duration TTL() const { return expires_at.Sub(issued_at); }
  // non_transferable, both ids set, and issued_at <= t < expires_at. Ignores
  // TTL, the signature and the issuer.
  bool Valid(base::Time t) const;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// The stored form.
const base::json::RecordCodec<Grant>& JsonCodec(const Grant*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_GRANT_H_
