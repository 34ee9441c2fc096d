// The report command's reader of coverage attestation files.
#ifndef TEVU_INTERNAL_TEVUCTL_REPORT_H_
#define TEVU_INTERNAL_TEVUCTL_REPORT_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/evidencereport/report.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl {

// Reads the first JSON value of the file at `path`, through `fs`, as a
// coverage attestation; unknown keys are ignored and what follows the value
// is not read. Schema and figures are not judged here (the report re-checks
// them). Failures: "read attestation: %w", "attestation %s is empty", "attestation
// %s is not a coverage attestation document: %w".
[[nodiscard]] base::Result<evidencereport::Attestation> LoadAttestation(std::string_view path,
                                                                        fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_REPORT_H_
