#include "internal/hash/chain.h"

#include "internal/base/crypto/crypto.h"
#include "internal/hash/canonical.h"

namespace tevu::hash {

std::string Chain(std::string_view prev_hash, std::string_view entry) {
  std::string material;
  const std::string_view prev = prev_hash.empty() ? kGenesis : prev_hash;
  material.reserve(prev.size() + 1 + entry.size());
  material += prev;
  material.push_back('\0');
  material += entry;
  return SHA256Hex(material);
}

}  // namespace tevu::hash
