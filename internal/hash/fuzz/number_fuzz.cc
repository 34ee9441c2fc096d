// Feeds arbitrary text to the exact-number canonicaliser. It must accept
// exactly the JSON number grammar (less the bounded expansions), produce a
// valid number that is its own canonical form, and keep the value: where
// both read as finite doubles they read as the same double.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json/value.h"
#include "internal/hash/canonical_number.h"

namespace json = tevu::base::json;
namespace hash = tevu::hash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  tevu::base::Result<void> r = hash::AppendCanonicalNumber(out, text);
  if (!r) {
    if (!out.empty()) std::abort();
    const std::string& m = r.error().Message();
    const bool bounded = m.find("exponent exceeds") != std::string::npos ||
                         m.find("expands beyond") != std::string::npos;
    if (json::IsValidNumber(text) && !bounded) std::abort();
    return 0;
  }
  if (!json::IsValidNumber(text) || !json::IsValidNumber(out)) std::abort();
  if (out.find_first_of("eE") != std::string::npos) std::abort();
  std::string again;
  if (!hash::AppendCanonicalNumber(again, out) || again != out) std::abort();
  tevu::base::Result<double> a = json::ParseFloat(text, 64);
  tevu::base::Result<double> b = json::ParseFloat(out, 64);
  if (a.has_value() != b.has_value()) std::abort();
  if (a && *a != *b && !(*a == 0 && *b == 0)) std::abort();
  return 0;
}
