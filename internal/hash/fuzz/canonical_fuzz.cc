// Reads arbitrary bytes as JSON and writes the canonical form. The form must
// be a fixed point (its own canonical form), must agree with the raw-value
// path, and a value that parses may fail only on an out-of-bounds number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json/parse.h"
#include "internal/hash/canonical.h"

namespace json = tevu::base::json;
namespace hash = tevu::hash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tevu::base::Result<json::Value> v = json::ParseOne(text);
  tevu::base::Result<std::string> from_raw = hash::CanonicalJSON(json::Raw{std::string(text)});
  if (!v) {
    if (from_raw) {
      // Only a streaming read may accept what a whole-document read refuses
      // when the rest is a second value; that is refused as trailing JSON.
      std::abort();
    }
    return 0;
  }
  tevu::base::Result<std::string> c = hash::CanonicalJSON(*v);
  if (!c) {
    if (c.error().Message().rfind("hash: JSON number ", 0) != 0) std::abort();
    return 0;
  }
  if (!from_raw || *from_raw != *c) std::abort();
  tevu::base::Result<json::Value> reread = json::ParseOne(*c);
  if (!reread) std::abort();
  tevu::base::Result<std::string> again = hash::CanonicalJSON(*reread);
  if (!again || *again != *c) std::abort();
  if (hash::LegacyCanonicalJSON(*v)) {
    // The legacy form of a value is a fixed point of the canonical form.
    tevu::base::Result<std::string> legacy = hash::LegacyCanonicalJSON(*v);
    tevu::base::Result<json::Value> lv = json::ParseOne(*legacy);
    if (!lv || *hash::CanonicalJSON(*lv) != *legacy) std::abort();
  }
  return 0;
}
