// Feeds arbitrary bytes to the entra reader. No input may crash it, and it
// returns either a refusal or at least one candidate, each of which passes
// the structural check: never a part of a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/catalogimport/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto cands = tevu::catalogimport::Parse("entra", doc);
  if (!cands) return 0;
  if (cands->empty()) std::abort();
  for (const tevu::catalogimport::Candidate& c : *cands) {
    if (!c.Validate()) std::abort();
  }
  return 0;
}
