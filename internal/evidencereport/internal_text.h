// Texts that the report's checks and both of its renderings share.
#ifndef TEVU_INTERNAL_EVIDENCEREPORT_INTERNAL_TEXT_H_
#define TEVU_INTERNAL_EVIDENCEREPORT_INTERNAL_TEXT_H_

#include <string>
#include <string_view>

#include "internal/base/time/time.h"
#include "internal/verifier/verify.h"

namespace tevu::evidencereport::internal {

// How the head's key was obtained, in the report's words.
std::string KeySourceText(std::string_view source, std::string_view key_path);
// Whether the result names a retention gap.
bool Gapped(const verifier::VerifyResult& r);
std::string CompletenessDetail(const verifier::VerifyResult& r);
// "OK" or "FAILED".
std::string Verdict(bool ok);
// UTC RFC 3339 with the fraction's trailing zeros dropped; the zero time is
// 0001-01-01T00:00:00Z.
std::string TimeText(const base::Time& t);

}  // namespace tevu::evidencereport::internal

#endif  // TEVU_INTERNAL_EVIDENCEREPORT_INTERNAL_TEXT_H_
