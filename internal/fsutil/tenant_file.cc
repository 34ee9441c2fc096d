/*
 * Turns a tenant id into a file name: IsPlainTenant decides whether TenantSlug returns the id
 * unchanged or builds a name from TenantLabel and a digest of the whole id. The label alone may be
 * the same for different ids, so the digest is what tells them apart.
 */
#include "internal/fsutil/tenant_file.h"

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"

namespace tevu::fsutil {
namespace {

constexpr size_t kMaxPlainBytes = 64;
constexpr size_t kLabelBytes = 24;
constexpr size_t kHashDigits = 32;

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsPlainTenant(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlainBytes || !LowerOrDigit(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!(LowerOrDigit(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return !id.starts_with("t_");
}

}  // namespace

std::string TenantLabel(std::string_view tenant_id) {
  std::string label;
  for (unsigned char c : tenant_id) {
    if (label.size() >= kLabelBytes) break;
    // Bytes are judged singly, so a two-byte UTF-8 letter becomes two underscores: "caf\xc3\xa9"
    // gives "caf__".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    label.push_back(keep ? static_cast<char>(c) : '_');
  }
  return label.empty() ? "t" : label;
}

std::string TenantSlug(std::string_view tenant_id) {
  if (IsPlainTenant(tenant_id)) return std::string(tenant_id);
  const std::string digest = base::encoding::HexEncode(base::crypto::Sha256(tenant_id));
  return "t_" + TenantLabel(tenant_id) + "_" + digest.substr(0, kHashDigits);
}

}  // namespace tevu::fsutil
