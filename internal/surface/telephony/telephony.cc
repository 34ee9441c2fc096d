#include "internal/surface/telephony/telephony.h"

#include <re2/re2.h>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::surface::telephony {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;

namespace {

// A plus, a first digit 1 to 9, then 1 to 14 digits: 2 to 15 digits in all.
const re2::RE2& E164() {
  static const re2::RE2 re("^\\+[1-9][0-9]{1,14}$");
  return re;
}

bool Dropped(char ch) {
  return ch == ' ' || ch == '\t' || ch == '-' || ch == '.' || ch == '(' || ch == ')';
}

}  // namespace

const Error& ErrNotE164() {
  static const Error e = Error::New("telephony: not an E.164 telephone number");
  return e;
}

std::string String(Class c) {
  switch (c) {
    case Class::kLocal:
      return "local";
    case Class::kNational:
      return "national";
    case Class::kMobile:
      return "mobile";
    case Class::kTollFree:
      return "toll_free";
    case Class::kVoIP:
      return "voip";
  }
  return Sprintf("unknown(%d)", static_cast<int64_t>(c));
}

base::Result<std::string> ParseE164(std::string_view raw) {
  const std::string_view s = base::text::TrimSpace(raw);
  if (s.empty()) return Errorf("%w: the value is empty", ErrNotE164());
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::text::DecodedRune r = base::text::DecodeRune(s.substr(i));
    const size_t n = r.size == 0 ? 1 : static_cast<size_t>(r.size);
    const char ch = s[i];
    if (n == 1 && ((ch >= '0' && ch <= '9') || (ch == '+' && i == 0))) {
      out.push_back(ch);
    } else if (n != 1 || !Dropped(ch)) {
      return Errorf(
          "%w: %q contains %q, which is not part of a telephone number; use the E.164 spelling, "
          "for example +12065550100",
          ErrNotE164(), raw, s.substr(i, n));
    }
    i += n;
  }
  if (!re2::RE2::FullMatch(out, E164())) {
    return Errorf(
        "%w: %q normalises to %q, which is not E.164; E.164 is a leading plus, a country code "
        "that does not begin with zero, and at most %d digits",
        ErrNotE164(), raw, out, kMaxE164Digits);
  }
  return out;
}

std::string RefusalFor(const Request& request, std::string_view source) {
  const std::string_view place = source.empty() ? "the tenant's number inventory" : source;
  return Sprintf(
      "no %s number in %s is available in %s; obtain one there (or buy it from the carrier) "
      "before planning this surface",
      String(request.number_class), request.country, place);
}

}  // namespace tevu::surface::telephony
