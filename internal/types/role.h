// Operator roles: the vocabulary people who operate the system carry, the four
// permission questions it answers, its parsing, ordering and display, and the
// error that reports a refusal for want of a role.
//
//   ParseRole(" Admin ") -> Role::kAdmin
//   RolesDisplayText({Role::kOwner, Role::kSponsor}) == "owner,manager"
//   base::Error e = RoleRefusal(Role::kAdmin, carried, "importing the directory");
//   if (const RoleRefusalError* r = base::As<RoleRefusalError>(e)) ...
//
// Everything here is a pure function of its arguments, safe from any thread.
#ifndef TEVU_INTERNAL_TYPES_ROLE_H_
#define TEVU_INTERNAL_TYPES_ROLE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/text_enum.h"

namespace tevu::types {

// An operator role, stored as its text. The vocabulary order below is also the
// sort order. "sponsor" is shown to people as "manager".
struct RoleNames {
  static constexpr TextEnumConstant<RoleNames> kApprover{"approver"};
  static constexpr TextEnumConstant<RoleNames> kOwner{"owner"};
  static constexpr TextEnumConstant<RoleNames> kSponsor{"sponsor"};
  static constexpr TextEnumConstant<RoleNames> kAuditor{"auditor"};
  static constexpr TextEnumConstant<RoleNames> kAdmin{"admin"};
};
using Role = TextEnum<RoleNames>;

// The text.
std::string String(const Role& role);
// Exactly one of the five names (case-sensitive, no trimming).
bool Valid(const Role& role);
// approver, admin.
bool CanApprove(const Role& role);
// owner, approver, admin.
bool CanEndEntitlement(const Role& role);
// admin.
bool CanChangeIdentityPolicy(const Role& role);
// auditor.
bool ReadOnly(const Role& role);

// The five roles in vocabulary order.
std::vector<Role> Roles();

// Lower-cases and trims `s` and compares it with the five names. A failure
// reads `types: "manager" is not an operator role; the vocabulary is approver,
// owner, sponsor, auditor, admin` (quoting `s` as given).
[[nodiscard]] base::Result<Role> ParseRole(std::string_view s);

// Parses each value in order, stopping at the first failure; keeps the first
// occurrence of each role and returns them sorted by SortRoles.
[[nodiscard]] base::Result<std::vector<Role>> ParseRoleList(std::span<const std::string> values);

// Sorts in place, stably: the five roles in vocabulary order, then any other
// texts in bytewise order.
void SortRoles(std::span<Role> roles);

// "none" for an empty list; otherwise the texts in list order joined by ",".
std::string RolesText(std::span<const Role> roles);
// As RolesText, with "sponsor" shown as "manager".
std::string RolesDisplayText(std::span<const Role> roles);
// For a comma-separated role list kept in a text field: every element whose
// trimmed text is "sponsor" becomes "manager"; every other element is kept
// exactly (its spaces too). The empty text stays empty.
std::string RoleListDisplayText(std::string_view wire);

// The payload of a refusal for want of a role, found with
// base::As<RoleRefusalError>.
struct RoleRefusalError : base::ErrorPayload {
  Role role;                  // the role the operation requires
  std::vector<Role> carried;  // the roles the identity carries
  std::string operation;      // "importing the directory"

  // `types: importing the directory requires the "admin" role; the identity
  // carries approver,manager` ("manager" for a required sponsor; "none" when
  // nothing is carried).
  std::string Message() const;
};

// An error carrying a RoleRefusalError, whose message is its Message().
base::Error RoleRefusal(Role role, std::vector<Role> carried, std::string operation);

// Stored as a JSON string holding the text.
const base::json::TypeCodec<Role>& JsonCodec(const Role*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_ROLE_H_
