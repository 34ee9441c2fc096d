/*
 * Computes chain links, the returning form calling the writing one on a fresh string.
 */
#include "internal/hash/chain.h"

#include "internal/base/crypto/crypto.h"
#include "internal/hash/canonical.h"

namespace tevu::hash {

void ChainTo(std::string_view prev_hash, std::string_view entry, std::string& out) {
  const std::string_view prev = prev_hash.empty() ? kGenesis : prev_hash;
  // The explicit length is needed, as "\0" alone would make an empty view.
  SHA256HexTo({prev, std::string_view("\0", 1), entry}, out);
}

std::string Chain(std::string_view prev_hash, std::string_view entry) {
  std::string out;
  ChainTo(prev_hash, entry, out);
  return out;
}

}  // namespace tevu::hash
