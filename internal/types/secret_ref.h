// References to secrets held in custody. A reference never holds the secret's
// value; capabilities and registries carry it instead of credential material.
#ifndef TEVU_INTERNAL_TYPES_SECRET_REF_H_
#define TEVU_INTERNAL_TYPES_SECRET_REF_H_

#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/vocabulary.h"

namespace tevu::types {

// One secret in custody. Stored whole under its field names.
struct SecretRef {
  std::string secret_ref_id;  // the key capabilities and bindings name
  std::string tenant_id;
  std::string name;
  Location location = Location::kInline;
  std::string handle;     // the material's handle at its location; required for kms
  base::Time expires_at;  // zero: never expires
  base::Time created_at;
  base::Time rotated_at;

  // Ids and name present (not trimmed); a kms reference carries a handle.
  [[nodiscard]] base::Result<void> Validate() const;

  // False when expires_at is zero; otherwise whether `now` is strictly after it.
  bool Expired(base::Time now) const;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// The stored form.
const base::json::RecordCodec<SecretRef>& JsonCodec(const SecretRef*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_SECRET_REF_H_
