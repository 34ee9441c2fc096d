// Sealed journal records and the export entries that publish them, for the
// tests of everything that reads a records sidecar.
#ifndef TEVU_INTERNAL_EVIDENCEPACK_TESTING_SEALED_H_
#define TEVU_INTERNAL_EVIDENCEPACK_TESTING_SEALED_H_

#include <string>
#include <vector>

#include "internal/journal/journal.h"
#include "internal/verifier/export.h"

namespace tevu::evidencepack::testing {

struct Sealed {
  std::vector<journal::AuditRecord> records;  // journal order, sealed
  std::vector<journal::Receipt> receipts;     // journal order, sealed
};

// `n` records of tenant `tenant` sealed by an in-memory journal, intents
// "int-1".."int-n" with amounts 10.25 * i; record i has one outcome receipt
// with grant "g-i" when i is odd.
Sealed SealRecords(const std::string& tenant, int n);

// The export of `s` as the ledger service would publish it: one entry per
// record with its receipt's grant id, log id "log-" + tenant.
verifier::ExportFile ExportOf(const Sealed& s, const std::string& tenant);

// The export's text (header and entry lines; no anchors, no head).
std::string ExportText(const verifier::ExportFile& exp);

}  // namespace tevu::evidencepack::testing

#endif  // TEVU_INTERNAL_EVIDENCEPACK_TESTING_SEALED_H_
