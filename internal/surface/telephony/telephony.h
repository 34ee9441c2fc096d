// The provider-neutral pieces of a telephone number surface: the E.164
// normaliser, the number classes, and the refusal text for a tenant that
// holds no suitable number.
//
//   base::Result<std::string> n = telephony::ParseE164(" +1 (206) 555-0100 ");
//   // *n == "+12065550100"; a failure wraps telephony::ErrNotE164().
//
// Everything here is a pure function of its arguments.
#ifndef TEVU_INTERNAL_SURFACE_TELEPHONY_TELEPHONY_H_
#define TEVU_INTERNAL_SURFACE_TELEPHONY_TELEPHONY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::telephony {

// The most digits an E.164 number carries, country code included.
inline constexpr int kMaxE164Digits = 15;

// "telephony: not an E.164 telephone number"
const base::Error& ErrNotE164();

// A class of telephone number.
enum class Class : int64_t {
  kLocal = 0,
  kNational = 1,
  kMobile = 2,
  kTollFree = 3,
  kVoIP = 4,
};
// "local", "national", "mobile", "toll_free", "voip"; "unknown(N)" otherwise.
std::string String(Class c);

// A request for a number. RefusalFor reads only the class and the country.
struct Request {
  std::string tenant_id;
  std::string surface_id;
  std::string country;  // ISO 3166 alpha-2, "XX" when unknown
  Class number_class = Class::kLocal;
  std::string area_code;
  std::string friendly_name;
  types::SecretRef secret_ref;
};

// The number in E.164 form: white space trimmed from both ends, then blanks,
// tabs, "-", ".", "(" and ")" dropped; a "+" may stand only first. Any other
// character, or a result that is not "+", a first digit 1 to 9 and 1 to 14
// more digits, fails wrapping ErrNotE164() with a message naming the input.
[[nodiscard]] base::Result<std::string> ParseE164(std::string_view raw);

// "no <class> number in <country> is available in <source>; ...": what to
// obtain when the tenant holds no suitable number. An empty `source` reads
// "the tenant's number inventory".
std::string RefusalFor(const Request& request, std::string_view source);

}  // namespace tevu::surface::telephony

#endif  // TEVU_INTERNAL_SURFACE_TELEPHONY_TELEPHONY_H_
