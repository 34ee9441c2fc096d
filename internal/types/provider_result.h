// What every provider result must hold, whatever it provisions: the checks a
// grant's result and a surface's result share, each naming its subject.
//
//   auto ok = types::CheckProviderResult({"surface", surface_id, Valid(outcome),
//                                         static_cast<int64_t>(outcome),
//                                         outcome == Outcome::kRevoked, false, confirmed},
//                                        ErrBadRequest());
#ifndef TEVU_INTERNAL_TYPES_PROVIDER_RESULT_H_
#define TEVU_INTERNAL_TYPES_PROVIDER_RESULT_H_

#include <cstdint>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::types {

// The facts of one provider result the shared checks read.
struct ProviderResultFacts {
  std::string_view subject;  // what the result is for: "grant", "surface"
  std::string_view id;       // the subject's id
  bool known_outcome = false;
  int64_t outcome = 0;       // the outcome's number, as an unknown one is named
  bool revoked = false;      // the outcome claims a revocation
  bool unconfirmed = false;  // the outcome says the provider could not confirm it
  bool confirmed = false;    // the provider confirmed the outcome
};

// Checks, in this order, each failure wrapping `bad_request`: a blank id
// ("%w: a provider result names no SUBJECT"), an unknown outcome ("%w:
// provider result for SUBJECT %q has an unknown outcome %d"), a revocation
// not confirmed ("%w: provider result for SUBJECT %q claims a revocation it
// did not confirm; a revocation the provider did not confirm is not a
// revocation") and an unconfirmed outcome marked confirmed ("%w: provider
// result for SUBJECT %q is marked unconfirmed and confirmed at once").
[[nodiscard]] base::Result<void> CheckProviderResult(const ProviderResultFacts& r,
                                                     const base::Error& bad_request);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_PROVIDER_RESULT_H_
