/*
 * Checks the plain facts of one provider result in a fixed order and returns the first failure,
 * wrapped around the caller's error, so callers with different outcome types can share the rules.
 */
#include "internal/types/provider_result.h"

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {

using base::text::Errorf;

base::Result<void> CheckProviderResult(const ProviderResultFacts& r,
                                       const base::Error& bad_request) {
  if (base::text::TrimSpace(r.id).empty()) {
    return Errorf("%w: a provider result names no %s", bad_request, r.subject);
  }
  if (!r.known_outcome) {
    return Errorf("%w: provider result for %s %q has an unknown outcome %d", bad_request, r.subject,
                  r.id, r.outcome);
  }
  // A confirmed revocation passes, and so does an unconfirmed result that claims no revocation;
  // only the claim without its confirmation stops here.
  if (r.revoked && !r.confirmed) {
    return Errorf(
        "%w: provider result for %s %q claims a revocation it did not confirm; a revocation the "
        "provider did not confirm is not a revocation",
        bad_request, r.subject, r.id);
  }
  if (r.unconfirmed && r.confirmed) {
    return Errorf("%w: provider result for %s %q is marked unconfirmed and confirmed at once",
                  bad_request, r.subject, r.id);
  }
  return base::Ok();
}

}  // namespace tevu::types
