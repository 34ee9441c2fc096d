/*
 * Validates references to secrets, tells whether one has expired, and defines their stored form.
 * Error messages carry the reference's name and never its handle.
 */
#include "internal/types/secret_ref.h"

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"

namespace tevu::types {

base::Result<void> SecretRef::Validate() const {
  if (secret_ref_id.empty() || tenant_id.empty() || name.empty()) {
    return base::text::Errorf("secret reference requires SecretRefID, TenantID and Name");
  }
  // Only the KMS location demands a handle; a reference with another location passes without one.
  if (location == Location::kKMS && handle.empty()) {
    return base::text::Errorf("secret %q is KMS-backed but carries no handle", name);
  }
  return base::Ok();
}

bool SecretRef::Expired(base::Time now) const {
  // A zero expires_at means no expiry, so the zero test comes first; without it, an unset time
  // would compare as long past and the reference would count as expired.
  return !expires_at.IsZero() && now.After(expires_at);
}

const base::json::RecordCodec<SecretRef>& JsonCodec(const SecretRef*) {
  static const base::json::RecordCodec<SecretRef> codec(
      "types.SecretRef", {
                             {"SecretRefID", &SecretRef::secret_ref_id},
                             {"TenantID", &SecretRef::tenant_id},
                             {"Name", &SecretRef::name},
                             {"Location", &SecretRef::location},
                             {"Handle", &SecretRef::handle},
                             {"ExpiresAt", &SecretRef::expires_at},
                             {"CreatedAt", &SecretRef::created_at},
                             {"RotatedAt", &SecretRef::rotated_at},
                         });
  return codec;
}

}  // namespace tevu::types
