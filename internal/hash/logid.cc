/*
 * Derives a tenant's log id by hashing and supplies the field table that JSON encoding of tree
 * heads uses.
 */
#include "internal/hash/logid.h"

#include "internal/hash/canonical.h"

namespace tevu::hash {

std::string DeriveLogID(std::string_view tenant_id) {
  std::string material;
  material.reserve(kLogIDPrefix.size() + tenant_id.size());
  material += kLogIDPrefix;
  material += tenant_id;
  // The prefix is used twice, inside the hashed material and in front of the digest, giving 14 +
  // 64 = 78 characters.
  std::string id(kLogIDPrefix);
  id += SHA256Hex(material);
  return id;
}

const base::json::RecordCodec<TreeHead>& JsonCodec(const TreeHead*) {
  static const base::json::RecordCodec<TreeHead> codec(
      "hash.TreeHead",
      {
          {"log_id", &TreeHead::log_id},
          {"index", &TreeHead::index},
          {"root_hash", &TreeHead::root_hash},
          {"tree_size", &TreeHead::tree_size},
          {"signed_at", &TreeHead::signed_at},
          {"signature", &TreeHead::signature, base::json::kOmitEmpty},
      },
      base::json::KeyMatch::kExact);
  return codec;
}

}  // namespace tevu::hash
