// The manifest of an examiner's evidence pack, "MANIFEST.json": what the pack
// is, what it does not cover, and which files it holds (each hashed in the
// pack's "SHA256SUMS").
//
//   evidencepack::Manifest m = evidencepack::NewManifest("acme");
//   m.files = {"export.jsonl", "ledger.pub", ...};
//   Result<std::string> doc = json::Encode(m, {.indent = "  "});
#ifndef TEVU_INTERNAL_EVIDENCEPACK_MANIFEST_H_
#define TEVU_INTERNAL_EVIDENCEPACK_MANIFEST_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json/codec.h"

namespace tevu::evidencepack {

inline constexpr std::string_view kPackSchema = "tevu.evidence-pack/1";
inline constexpr std::string_view kPackPopulation =
    "journaled decisions for brokered+enforced tool calls in the supplied period. Calls that "
    "never hit the gateway, pass_through observation, evals, model behaviour and certification "
    "are out of this population.";

struct Manifest {
  std::string schema;
  std::string tenant_id;
  std::string export_schema;
  std::string records_schema;
  std::string population;
  std::vector<std::string> does_not_cover;
  std::vector<std::string> files;  // the order of "SHA256SUMS"
  std::string verifier_binary;     // "verifier/tevuverify" when copied, else "tevuverify"
  std::string verifier_sha256;     // left out when empty
};
const base::json::RecordCodec<Manifest>& JsonCodec(const Manifest*);

// What a pack never covers, in its fixed order.
std::vector<std::string> PackDoesNotCover();

// A manifest of `tenant` with every fixed field filled; files and the
// verifier fields are the caller's.
Manifest NewManifest(std::string_view tenant);

}  // namespace tevu::evidencepack

#endif  // TEVU_INTERNAL_EVIDENCEPACK_MANIFEST_H_
