// The file name every per-tenant store gives a tenant's files: the tenant id
// itself when it is plain (lower-case letters and digits, then also ".", "_"
// and "-", at most 64 bytes, not beginning with "t_"), otherwise "t_", a
// readable label, "_" and 32 hex digits of the id's SHA-256. A plain slug
// never begins with "t_", so the two forms never meet.
//
//   TenantSlug("tenant-1")    == "tenant-1"
//   TenantSlug("Tenant One")  == "t_Tenant_One_" + 32 hex digits
//
// Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_FSUTIL_TENANT_FILE_H_
#define TEVU_INTERNAL_FSUTIL_TENANT_FILE_H_

#include <string>
#include <string_view>

namespace tevu::fsutil {

// The slug of `tenant_id` (see above).
std::string TenantSlug(std::string_view tenant_id);

// The readable part of a hashed slug: the id byte by byte, ASCII letters,
// digits, "-" and "_" kept and every other byte "_", cut at 24 bytes; "t"
// when that leaves nothing.
std::string TenantLabel(std::string_view tenant_id);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_TENANT_FILE_H_
