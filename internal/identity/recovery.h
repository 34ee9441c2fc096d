// Recovery codes: single-use codes that pass the second factor for a person
// who lost their authenticator. A batch is shown once; only the hashes of its
// codes are kept.
//
//   Result<RecoveryBatch> b = NewRecoveryBatch(0, nullptr);  // ten codes
//   b->codes[0];   // "ABCD-EFGH-IJKL-MNOP", shown once
//   b->hashes[0];  // HashRecoveryCode(b->codes[0]), kept
#ifndef TEVU_INTERNAL_IDENTITY_RECOVERY_H_
#define TEVU_INTERNAL_IDENTITY_RECOVERY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"

namespace tevu::identity {

inline constexpr int kDefaultRecoveryCodeCount = 10;

struct RecoveryBatch {
  std::vector<std::string> codes;   // printed form, in the order drawn
  std::vector<std::string> hashes;  // hash of each code, same order, all distinct
};

// `count` codes (10 when zero or less, at most 100) drawn from `source` (the
// current random source when null). All or nothing: a failing source, or one
// that keeps repeating codes, refuses with ErrRecoveryExhausted.
[[nodiscard]] base::Result<RecoveryBatch> NewRecoveryBatch(int64_t count,
                                                           base::crypto::RandomSource* source);

// Trims, upper-cases and drops tabs, line breaks, blanks, "-" and "_".
std::string NormalizeRecoveryCode(std::string_view code);
// The normal form in groups of four joined by "-" (unchanged under 5 bytes).
std::string FormatRecoveryCode(std::string_view code);
// Lower-case hex SHA-256 of the normal form.
std::string HashRecoveryCode(std::string_view code);

// The position of the first hash in `hashes` that `code` matches, or -1.
int64_t RecoveryHashIndex(const std::vector<std::string>& hashes, std::string_view code);
// A copy of `hashes` without the entry at `index`.
std::vector<std::string> RemoveRecoveryHash(const std::vector<std::string>& hashes, int64_t index);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_RECOVERY_H_
