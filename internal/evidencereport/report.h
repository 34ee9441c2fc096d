// The evidence report: the auditor's reading of one verified
// transparency-log export and, optionally, of one coverage attestation --
// what was checked, against which key, what the attestation states, and, as
// prominently as the result itself, what none of it establishes.
//
//   evidencereport::Report rep{.export_path = path, .result = &result};
//   std::string md = evidencereport::RenderMarkdown(&rep);
//   bool ok = evidencereport::Verified(&rep);
//
// The report never opens a file and never re-verifies the export; it never
// trusts the attestation either: its figures are quoted and its arithmetic
// re-checked. Every function accepts a null report, result or attestation,
// keeps no state and only reads its argument.
#ifndef TEVU_INTERNAL_EVIDENCEREPORT_REPORT_H_
#define TEVU_INTERNAL_EVIDENCEREPORT_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time/time.h"
#include "internal/verifier/verify.h"

namespace tevu::evidencereport {

// The report's reading of a coverage attestation document. Keys it does not
// list are ignored; an absent, null or zero-instant time is unset.
struct Attestation {
  std::string schema;
  std::string tenant_id;
  base::Time period_start;
  base::Time period_end;
  int64_t decisions = 0;
  int64_t denied = 0;
  int64_t authorized = 0;
  int64_t executed = 0;
  int64_t executed_unconfirmed = 0;
  int64_t rail_confirmed = 0;
  int64_t unclassified = 0;
  int64_t observed = 0;
  int64_t coverage_basis_points = 0;
  std::string coverage_definition;
  std::string population;
  std::string bucket_identity;
  int64_t governance_events = 0;
  std::vector<std::string> does_not_prove;
};
const base::json::RecordCodec<Attestation>& JsonCodec(const Attestation*);

// One row of the table of checks; verdict is "OK", "FAILED", "WARNING" or
// "NOT RUN".
struct Check {
  std::string name;
  std::string verdict;
  std::string detail;
  friend bool operator==(const Check&, const Check&) = default;
};

// Filled by the caller; the pointers are borrowed and may be null.
struct Report {
  std::string export_path;  // as the user named it; never opened here
  std::string key_path;     // the out-of-band public key file; empty when none
  const verifier::VerifyResult* result = nullptr;
  std::string attestation_path;  // how the attestation is named in the report
  const Attestation* attestation = nullptr;
};

// VERIFIED: a result that is OK with its chain, root and signature, no gap,
// and no attestation problem.
bool Verified(const Report* r);
std::vector<Check> Checks(const Report* r);
// The attestation's failed re-checks, in order; empty without one.
std::vector<std::string> AttestationProblems(const Report* r);
// The statements the report refuses to make, in order (three to eight).
std::vector<std::string> NotEstablished(const Report* r);
// Whether denied + unclassified + executed_unconfirmed + rail_confirmed =
// decisions, with the sum written out; (false, "no attestation") for null.
std::pair<bool, std::string> PartitionHolds(const Attestation* a);
// coverage_basis_points / 100; 0 for null.
double CoveragePercent(const Attestation* a);

// The report as Markdown, or as one self-contained HTML page (inline style
// sheet, no script, no external asset).
std::string RenderMarkdown(const Report* r);
std::string RenderHTML(const Report* r);

}  // namespace tevu::evidencereport

#endif  // TEVU_INTERNAL_EVIDENCEREPORT_REPORT_H_
