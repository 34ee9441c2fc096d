// Checks shared by the surface model, the provider contract, the budget
// grants and the register. Not part of the package's public surface.
#ifndef TEVU_INTERNAL_SURFACE_INTERNAL_H_
#define TEVU_INTERNAL_SURFACE_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/text/format.h"
#include "internal/surface/surface.h"

namespace tevu::surface::internal {

// A longest run of base64 characters this long or longer reads as key material.
inline constexpr size_t kKeyRunBound = 40;

// The formatted sentence wrapped in ErrInvalid(): "surface: not registrable: ...".
template <typename... A>
base::Error Refuse(std::string_view format, const A&... args) {
  return base::text::Errorf(std::string("%w: ").append(format), ErrInvalid(), args...);
}

// Equal to its trimmed form, no white space or control character anywhere,
// at most `max` bytes. The empty text passes (callers check emptiness first).
bool UsableIdentifier(std::string_view v, size_t max);
// Non-empty, at most 128 bytes, and ASCII letters and digits with "-", ".",
// "@" and "_" anywhere but first.
bool ValidOwnerShape(std::string_view v);
// A code point below 32 or equal to 127 (invalid UTF-8 decodes as U+FFFD,
// which is not one).
bool HasControl(std::string_view v);
// Registration text: white space at either end, then the length, then a
// control character, then the credential check, each refused under `field`.
[[nodiscard]] base::Result<void> CheckText(std::string_view field, std::string_view v, size_t max);
// The credential refusal under `field` when `v` looks like a credential.
[[nodiscard]] base::Result<void> CheckNoCredential(std::string_view field, std::string_view v);
// Whether the trimmed value has the shape of a token, key, signed URL or
// armoured key.
bool LooksLikeCredential(std::string_view v);
// "[redacted]", or the first four bytes and "…[redacted]".
std::string Redact(std::string_view v);
// Every entry of `spec`: key not blank, no control character in key or
// value (ErrBadRequest()), value not credential-shaped (ErrInvalid()).
[[nodiscard]] base::Result<void> CheckSpec(std::string_view what, const Spec& spec);
// A detail sentence: at most kMaxDetailBytes, no control character
// (ErrBadRequest()), not credential-shaped.
[[nodiscard]] base::Result<void> CheckDetail(std::string_view field, std::string_view v);

}  // namespace tevu::surface::internal

#endif  // TEVU_INTERNAL_SURFACE_INTERNAL_H_
