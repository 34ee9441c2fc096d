// Log ids and signed tree heads.
//
//   std::string id = hash::DeriveLogID("acme");   // "tevu/log-id/1/" + 64 hex digits
#ifndef TEVU_INTERNAL_HASH_LOGID_H_
#define TEVU_INTERNAL_HASH_LOGID_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json/bytes.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"

namespace tevu::hash {

inline constexpr std::string_view kLogIDPrefix = "tevu/log-id/1/";

// The log id of a tenant: kLogIDPrefix followed by SHA256Hex of kLogIDPrefix
// and the tenant id, 78 characters. The tenant id is not checked (the empty
// id has a log id too). Pure and thread-safe.
std::string DeriveLogID(std::string_view tenant_id);

// A signed tree head. Stored as {"log_id","index","root_hash","tree_size",
// "signed_at","signature"}, the signature as standard base64 and omitted
// when empty. The bytes a log key and witnesses sign are the canonical JSON
// of a head whose signature is empty. Heads are published to readers that
// match keys exactly, so the decoder takes exactly these keys and ignores any
// other spelling ("ROOT_HASH" beside "root_hash" carries nothing).
struct TreeHead {
  std::string log_id;
  uint64_t index = 0;  // sequence number of the last entry the tree covers
  std::string root_hash;
  uint64_t tree_size = 0;
  base::Time signed_at;
  base::Bytes signature;

  friend bool operator==(const TreeHead&, const TreeHead&) = default;
};

const base::json::RecordCodec<TreeHead>& JsonCodec(const TreeHead*);

}  // namespace tevu::hash

#endif  // TEVU_INTERNAL_HASH_LOGID_H_
