// The group-to-role mapping of one register: which operator roles each
// directory group grants.
//
//   auto m = NewRoleMapping({{"ops", {"Admin", "approver"}}});   // file form
//   (*m)->SetGroupRoles(" Ops ", {Role::kApprover});             // stored as "Ops"
//   Result<std::vector<Role>> roles = (*m)->RolesFor({"ops", "Ops"});
//
// Group names are trimmed, 1 to 512 bytes, free of control bytes, and
// compared exactly (case matters). A mapped group always grants at least one
// role; each group's roles are kept once each, in vocabulary order (approver,
// owner, sponsor, auditor, admin). Every refusal wraps ErrInvalid except
// RolesFor's, which wraps ErrUnmappedGroup.
//
// Thread safety: one reader-writer lock guards the map; RolesFor and Snapshot
// read under it, SetGroupRoles writes under it after validating outside it.
#ifndef TEVU_INTERNAL_IDENTITY_ROLE_MAPPING_H_
#define TEVU_INTERNAL_IDENTITY_ROLE_MAPPING_H_

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/role.h"

namespace tevu::identity {

// The longest group name, in bytes.
inline constexpr size_t kMaxGroupNameBytes = 512;

// Group name to roles.
using RoleMap = std::map<std::string, std::vector<types::Role>>;

class RoleMapping {
 public:
  // An empty mapping.
  RoleMapping() = default;
  RoleMapping(const RoleMapping&) = delete;
  RoleMapping& operator=(const RoleMapping&) = delete;

  // Sets one group's roles, replacing any earlier list. Refusals, first
  // failure wins: "%w: a role mapping names an empty group", "%w: group name
  // is %d bytes, the bound is %d", "%w: group name %q contains a control
  // character", "%w: group %q maps to no role; a mapped group that grants
  // nothing reads as configured and is not", "%w: group %q maps to %q, which
  // is not an operator role" (roles are matched exactly, no case folding).
  [[nodiscard]] base::Result<void> SetGroupRoles(std::string_view group,
                                                 std::span<const types::Role> roles);

  // The union of the roles the named groups grant, each once, in vocabulary
  // order. Blank names are skipped; a name the mapping does not hold (after
  // trimming) is refused with "%w: %q is not in the role mapping; map it to a
  // role or remove it from the directory" wrapping ErrUnmappedGroup.
  [[nodiscard]] base::Result<std::vector<types::Role>> RolesFor(
      std::span<const std::string> groups) const;

  // A copy of the whole map.
  RoleMap Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  RoleMap groups_;  // guarded by mu_
};

// A mapping from the register file's form, group to role names. Each group's
// names are parsed case-insensitively (types::ParseRoleList); a failure reads
// "identity: role mapping for group %q: %w" wrapping the parse error. Then
// every group is set as NewRoleMappingFromRoles does.
[[nodiscard]] base::Result<std::unique_ptr<RoleMapping>> NewRoleMapping(
    const std::map<std::string, std::vector<std::string>>& entries);

// A mapping holding every entry, set through SetGroupRoles; the first refusal
// is returned unchanged and no mapping is made.
[[nodiscard]] base::Result<std::unique_ptr<RoleMapping>> NewRoleMappingFromRoles(
    const RoleMap& entries);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_ROLE_MAPPING_H_
