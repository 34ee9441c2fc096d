// Sealing one value bound to its secret reference: the per-tenant key, the
// associated data and AES-256-GCM. Shared by the store and its tests; the
// constants here fix the stored form, so they never change once custody
// directories exist (docs/custody.md writes them down).
#ifndef TEVU_INTERNAL_SECRET_INTERNAL_SEAL_H_
#define TEVU_INTERNAL_SECRET_INTERNAL_SEAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/types/secret_ref.h"

namespace tevu::secret::internal {

// The HKDF-SHA256 salt of every tenant key: 25 ASCII bytes, the same for
// every tenant and every custody directory. The info input is the tenant id.
inline constexpr std::string_view kTenantKeySalt = "tevu/custody/tenant-key/1";
static_assert(kTenantKeySalt.size() == 25);

// The first piece of every binding, written without a length prefix.
inline constexpr std::string_view kBindingTag = "tevu/secret/v1";

inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// The associated data of a seal: the tag, then SecretRefID, TenantID, Name,
// the location's name, Handle, ExpiresAt, CreatedAt and RotatedAt, each
// preceded by its byte length as an 8-byte big-endian integer. Times are UTC
// RFC 3339 with up to nine fraction digits; the zero time is
// "0001-01-01T00:00:00Z".
std::string Binding(const types::SecretRef& ref);

// The 32-byte key of `tenant_id` under `master` (HKDF-SHA256, salt
// kTenantKeySalt, info the tenant id). Fails as "secret: derive tenant key: ...".
[[nodiscard]] base::Result<std::string> DeriveTenantKey(std::string_view master,
                                                        std::string_view tenant_id);

struct Sealed {
  std::string nonce;       // kNonceLen bytes
  std::string ciphertext;  // the material's length plus kTagLen
};

// Seals `material` bound to `ref` under the tenant key that `master` derives
// for ref.tenant_id, with a fresh nonce from the random source ("secret: draw
// nonce: ..." when it fails).
[[nodiscard]] base::Result<Sealed> Seal(std::string_view master, const types::SecretRef& ref,
                                        std::string_view material);

// Opens a value sealed for `ref` under the tenant key `key`. A nonce of the
// wrong length and a ciphertext that does not authenticate are ErrBadKey.
[[nodiscard]] base::Result<std::string> OpenSealed(std::string_view key,
                                                   const types::SecretRef& ref,
                                                   std::string_view nonce,
                                                   std::string_view ciphertext);

}  // namespace tevu::secret::internal

#endif  // TEVU_INTERNAL_SECRET_INTERNAL_SEAL_H_
