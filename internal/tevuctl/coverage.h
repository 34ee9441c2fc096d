// The coverage command's reader of rail evidence files, which the evidence
// pack uses as well.
#ifndef TEVU_INTERNAL_TEVUCTL_COVERAGE_H_
#define TEVU_INTERNAL_TEVUCTL_COVERAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/coverage/coverage.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl {

inline constexpr std::string_view kRailEvidenceSchema = "tevu/rail-evidence/1";

// One evidence object of a rail evidence file: "intent_id", "rail_effect_id",
// "confirmed_at" (RFC 3339, written in UTC) and "source", in that order.
struct RailEvidenceWire {
  std::string intent_id;
  std::string rail_effect_id;
  base::Time confirmed_at;
  std::string source;
};

const base::json::RecordCodec<RailEvidenceWire>& JsonCodec(const RailEvidenceWire*);

// The object form of a rail evidence file: "schema", then "evidence" (an
// empty list is written as []).
struct RailEvidenceFile {
  std::string schema;
  std::vector<RailEvidenceWire> evidence;
};

const base::json::RecordCodec<RailEvidenceFile>& JsonCodec(const RailEvidenceFile*);

// The bytes of a rail evidence file holding `evidence` in its order: the
// object form with the schema "tevu/rail-evidence/1", each confirmed_at in
// UTC, indented by two spaces, ending with one newline. LoadRailEvidence
// reads it back. Fails only when the encoder does.
[[nodiscard]] base::Result<std::string> MarshalRailEvidenceFile(
    const std::vector<coverage::RailEvidence>& evidence);

// Reads the rail evidence file at `path`, through `fs`: a bare JSON array of
// evidence objects, or an object with "schema" (empty or
// "tevu/rail-evidence/1") and "evidence". Entries keep their file order;
// confirmed_at is converted to UTC and an empty source becomes `path`. The
// file is refused whole at its first invalid entry. Failures: "read rail evidence: %w", "rail
// evidence %s is empty", "rail evidence %s %w" (an object of another kind, or one with neither
// the schema nor "evidence", as fsutil::CheckDocumentKind refuses it), "rail evidence %s is not a
// JSON array of evidence: %w", "rail evidence %s
// is not a JSON object with an evidence array: %w", "rail evidence %s has schema %q, want %q",
// "rail evidence %s entry %d has no intent_id", "rail evidence %s entry %d has no confirmed_at".
[[nodiscard]] base::Result<std::vector<coverage::RailEvidence>> LoadRailEvidence(
    std::string_view path, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_COVERAGE_H_
