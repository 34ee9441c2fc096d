/*
 * Draws recovery codes, prints them in groups, and finds or drops their hashes. A loop turns each
 * raw draw into a printed code and stores it beside its hash. Printing, hashing and lookup all go
 * through one normal form, so a code typed in another case or spacing still finds its hash.
 * Nothing is kept between calls: a caller looks up a code's index, then passes that index to the
 * removal and keeps the list it returns.
 */
#include "internal/identity/recovery.h"

#include <array>
#include <set>

#include "internal/base/encoding/base32.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

namespace {

using base::text::Errorf;
namespace crypto = base::crypto;

// Ten bytes are 80 bits, which base32 writes as exactly 16 characters, so a code needs no padding
// and splits into four full groups.
constexpr size_t kRecoveryCodeBytes = 10;
constexpr size_t kRecoveryGroupSize = 4;
constexpr int64_t kMaxRecoveryCodeCount = 100;
// Two draws of 80 bits practically never repeat within a batch; a source that
// repeats this often is broken and is refused as if it had failed.
constexpr int kMaxRecoveryRedraws = 16;

}  // namespace

base::Result<RecoveryBatch> NewRecoveryBatch(int64_t count, crypto::RandomSource* source) {
  if (count <= 0) count = kDefaultRecoveryCodeCount;
  if (count > kMaxRecoveryCodeCount) {
    return Errorf("%w: a batch of %d exceeds the %d-code ceiling", ErrInvalid(), count,
                  kMaxRecoveryCodeCount);
  }
  RecoveryBatch batch;
  std::set<std::string> drawn;
  int redraws = 0;
  while (static_cast<int64_t>(batch.codes.size()) < count) {
    std::array<uint8_t, kRecoveryCodeBytes> raw{};
    base::Result<void> filled = source != nullptr ? source->Fill(raw) : crypto::FillRandom(raw);
    if (!filled) return Errorf("%w: read randomness: %v", ErrRecoveryExhausted(), filled.error());
    std::string code = FormatRecoveryCode(base::encoding::Base32Encode(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
        base::encoding::Base32::kRawStd));
    crypto::SecureZero(raw);
    std::string hash = HashRecoveryCode(code);
    if (!drawn.insert(hash).second) {
      // Repeats are counted over the whole batch, not per code: sixteen are tolerated and the
      // seventeenth refuses the batch.
      if (++redraws > kMaxRecoveryRedraws) {
        return Errorf("%w: read randomness: the source repeated a code %d times",
                      ErrRecoveryExhausted(), static_cast<int64_t>(redraws));
      }
      continue;
    }
    // Both lists grow together and only for a new code, so one index names a code and its hash.
    batch.codes.push_back(std::move(code));
    batch.hashes.push_back(std::move(hash));
  }
  return batch;
}

std::string NormalizeRecoveryCode(std::string_view code) {
  std::string upper = base::text::ToUpper(base::text::TrimSpace(code));
  std::string out;
  out.reserve(upper.size());
  for (char c : upper) {
    // Other characters stay, so a stray "=" changes the hash.
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c);
  }
  return out;
}

std::string FormatRecoveryCode(std::string_view code) {
  std::string normal = NormalizeRecoveryCode(code);
  if (normal.size() < kRecoveryGroupSize + 1) return normal;
  std::string out;
  for (size_t i = 0; i < normal.size(); i += kRecoveryGroupSize) {
    if (i > 0) out.push_back('-');
    // The last group may be short, as append stops at the end of the string: "ABCDE" becomes
    // "ABCD-E".
    out.append(normal, i, kRecoveryGroupSize);
  }
  return out;
}

std::string HashRecoveryCode(std::string_view code) {
  return base::encoding::HexEncode(crypto::Sha256(NormalizeRecoveryCode(code)));
}

int64_t RecoveryHashIndex(const std::vector<std::string>& hashes, std::string_view code) {
  const std::string want = HashRecoveryCode(code);
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == want) return static_cast<int64_t>(i);
  }
  return -1;
}

// An index that matches no entry, such as the -1 of a failed lookup, gives back a full copy.
std::vector<std::string> RemoveRecoveryHash(const std::vector<std::string>& hashes, int64_t index) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (static_cast<int64_t>(i) != index) out.push_back(hashes[i]);
  }
  return out;
}

}  // namespace tevu::identity
