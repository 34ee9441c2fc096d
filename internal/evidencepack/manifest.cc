/*
 * Builds the manifest of an evidence pack in two steps: NewManifest fills the fields that are the
 * same for every pack plus the tenant, and JsonCodec maps the finished struct to its JSON keys
 * once the caller has added the rest.
 */
#include "internal/evidencepack/manifest.h"

#include "internal/evidencepack/records.h"
#include "internal/verifier/export.h"

namespace tevu::evidencepack {

const base::json::RecordCodec<Manifest>& JsonCodec(const Manifest*) {
  // Built on the first call and shared afterwards. A member added to Manifest is not encoded until
  // it has a row here.
  static const base::json::RecordCodec<Manifest> codec(
      "evidencepack.Manifest",
      {
          {"schema", &Manifest::schema},
          {"tenant_id", &Manifest::tenant_id},
          {"export_schema", &Manifest::export_schema},
          {"records_schema", &Manifest::records_schema},
          {"population", &Manifest::population},
          {"does_not_cover", &Manifest::does_not_cover},
          {"files", &Manifest::files},
          {"verifier_binary", &Manifest::verifier_binary},
          {"verifier_sha256", &Manifest::verifier_sha256, base::json::kOmitEmpty},
      });
  return codec;
}

std::vector<std::string> PackDoesNotCover() {
  return {"evals",
          "model_behavior",
          "certification",
          "unseen_calls",
          "pass_through_is_not_enforced",
          "independent_attestation_without_a_pinned_witness_or_tsa"};
}

// Copies the tenant and the constants into owned strings, so the result doesn't depend on the
// caller's view.
Manifest NewManifest(std::string_view tenant) {
  return Manifest{
      .schema = std::string(kPackSchema),
      .tenant_id = std::string(tenant),
      .export_schema = std::string(verifier::kExportSchema),
      .records_schema = std::string(kRecordsSchema),
      .population = std::string(kPackPopulation),
      .does_not_cover = PackDoesNotCover(),
  };
}

}  // namespace tevu::evidencepack
