/*
 * Keeps a map from group name to granted roles behind one lock and answers which roles a set of
 * groups grants together. Both factories build their result through SetGroupRoles, the one writer
 * of the map, so no entry skips the name and role checks. RolesFor can therefore rely on stored
 * names being trimmed and trims its own input to match. Readers get copies made under the shared
 * lock, not references into the map.
 */
#include "internal/identity/role_mapping.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"

namespace tevu::identity {

using base::text::Errorf;

namespace {

// Expects a trimmed name: "  " counts as empty only because SetGroupRoles trims it first. The
// bound is inclusive, so 512 bytes pass and 513 are refused.
base::Result<void> ValidateGroupName(std::string_view group) {
  if (group.empty()) return Errorf("%w: a role mapping names an empty group", ErrInvalid());
  if (group.size() > kMaxGroupNameBytes) {
    return Errorf("%w: group name is %d bytes, the bound is %d", ErrInvalid(),
                  static_cast<int64_t>(group.size()), static_cast<int64_t>(kMaxGroupNameBytes));
  }
  // The bytes are read as unsigned because a signed char would make UTF-8 bytes such as 0xC3
  // negative, and so below 0x20.
  for (unsigned char c : group) {
    if (c < 0x20 || c == 0x7f) {
      return Errorf("%w: group name %q contains a control character", ErrInvalid(), group);
    }
  }
  return base::Ok();
}

// The group's roles as they are stored: validated, each once (the first
// kept), in vocabulary order.
base::Result<std::vector<types::Role>> NormaliseGroupRoles(std::string_view group,
                                                           std::span<const types::Role> roles) {
  if (roles.empty()) {
    return Errorf(
        "%w: group %q maps to no role; a mapped group that grants nothing reads as configured "
        "and is not",
        ErrInvalid(), group);
  }
  std::vector<types::Role> out;
  for (const types::Role& role : roles) {
    if (!types::Valid(role)) {
      return Errorf("%w: group %q maps to %q, which is not an operator role", ErrInvalid(), group,
                    role.text());
    }
    if (std::find(out.begin(), out.end(), role) == out.end()) out.push_back(role);
  }
  types::SortRoles(out);
  return out;
}

}  // namespace

base::Result<void> RoleMapping::SetGroupRoles(std::string_view group,
                                              std::span<const types::Role> roles) {
  const std::string_view name = base::text::TrimSpace(group);
  if (base::Result<void> ok = ValidateGroupName(name); !ok) return ok;
  base::Result<std::vector<types::Role>> stored = NormaliseGroupRoles(name, roles);
  if (!stored) return stored.error();
  // Each refusal returns before this point, so a failed call leaves the group's earlier list in
  // place.
  std::unique_lock lock(mu_);
  groups_.insert_or_assign(std::string(name), *std::move(stored));
  return base::Ok();
}

base::Result<std::vector<types::Role>> RoleMapping::RolesFor(
    std::span<const std::string> groups) const {
  std::shared_lock lock(mu_);
  std::vector<types::Role> out;
  for (const std::string& group : groups) {
    const std::string_view name = base::text::TrimSpace(group);
    if (name.empty()) continue;
    auto it = groups_.find(std::string(name));
    // One unknown group fails the whole call; roles already collected from earlier groups are
    // dropped, not returned as a partial answer.
    if (it == groups_.end()) {
      return Errorf(
          "%w: %q is not in the role mapping; map it to a role or remove it from the "
          "directory",
          ErrUnmappedGroup(), name);
    }
    for (const types::Role& role : it->second) {
      if (std::find(out.begin(), out.end(), role) == out.end()) out.push_back(role);
    }
  }
  // Each stored list is sorted, but their union need not be: {admin} followed by {approver, admin}
  // collects admin, approver.
  types::SortRoles(out);
  return out;
}

RoleMap RoleMapping::Snapshot() const {
  std::shared_lock lock(mu_);
  return groups_;
}

base::Result<std::unique_ptr<RoleMapping>> NewRoleMapping(
    const std::map<std::string, std::vector<std::string>>& entries) {
  RoleMap parsed;
  for (const auto& [group, names] : entries) {
    base::Result<std::vector<types::Role>> roles = types::ParseRoleList(names);
    if (!roles) return Errorf("identity: role mapping for group %q: %w", group, roles.error());
    parsed.emplace(group, *std::move(roles));
  }
  return NewRoleMappingFromRoles(parsed);
}

base::Result<std::unique_ptr<RoleMapping>> NewRoleMappingFromRoles(const RoleMap& entries) {
  auto mapping = std::make_unique<RoleMapping>();
  // Keys that differ only in outer blanks end up as one group, and the later key in map order
  // wins: " ops" sorts before "ops", so the list under "ops" stays.
  for (const auto& [group, roles] : entries) {
    if (base::Result<void> set = mapping->SetGroupRoles(group, roles); !set) return set.error();
  }
  return mapping;
}

}  // namespace tevu::identity
