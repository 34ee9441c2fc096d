/*
 * Parses, orders, displays and checks operator roles, which are held as text and so may carry
 * words outside the vocabulary. The kRoles table is the source for validity, parsing, sort order
 * and the list shown in parse errors. Parsing a list goes through ParseRole for each value, then
 * drops repeats and sorts. A refusal keeps the roles as data and builds its message with the
 * display names, where sponsor reads as manager.
 */
#include "internal/types/role.h"

#include <algorithm>
#include <array>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/internal_json.h"
#include "internal/types/internal_vocabulary.h"

namespace tevu::types {
namespace {

// The order here sets the sort order and the order in the parse error text, so moving an entry
// changes both.
constexpr std::array<std::string_view, 5> kRoles = {Role::kApprover, Role::kOwner, Role::kSponsor,
                                                    Role::kAuditor, Role::kAdmin};

// The role's place in the vocabulary, or kRoles.size() for any other text.
size_t Rank(const Role& role) {
  // For example, approver gives 0 and admin 4, while "Admin" matches nothing and gives 5, the
  // table's size, which Valid reads as not a role and SortRoles places last.
  auto it = std::find(kRoles.begin(), kRoles.end(), role.text());
  return static_cast<size_t>(it - kRoles.begin());
}

std::string DisplayName(const Role& role) {
  return role == Role::kSponsor ? "manager" : role.text();
}

}  // namespace

std::string String(const Role& role) { return role.text(); }

bool Valid(const Role& role) { return Rank(role) < kRoles.size(); }

bool CanApprove(const Role& role) { return role == Role::kApprover || role == Role::kAdmin; }

bool CanEndEntitlement(const Role& role) {
  return role == Role::kOwner || role == Role::kApprover || role == Role::kAdmin;
}

bool CanChangeIdentityPolicy(const Role& role) { return role == Role::kAdmin; }

bool ReadOnly(const Role& role) { return role == Role::kAuditor; }

std::vector<Role> Roles() { return {kRoles.begin(), kRoles.end()}; }

base::Result<Role> ParseRole(std::string_view s) {
  std::string lowered = base::text::ToLower(s);
  // This view points into lowered, which must therefore stay alive and unchanged until the loop is
  // done.
  std::string_view want = base::text::TrimSpace(lowered);
  for (std::string_view name : kRoles) {
    if (name == want) return Role(name);
  }
  return base::text::Errorf("types: %q is not an operator role; the vocabulary is %s", s,
                            internal_types::RoleVocabulary());
}

base::Result<std::vector<Role>> ParseRoleList(std::span<const std::string> values) {
  std::vector<Role> out;
  for (const std::string& value : values) {
    base::Result<Role> role = ParseRole(value);
    // One bad value discards the roles parsed so far; the caller gets either the full list or the
    // error.
    if (!role) return role.error();
    if (std::find(out.begin(), out.end(), *role) == out.end()) out.push_back(*role);
  }
  SortRoles(out);
  return out;
}

void SortRoles(std::span<Role> roles) {
  std::stable_sort(roles.begin(), roles.end(), [](const Role& a, const Role& b) {
    size_t ra = Rank(a);
    size_t rb = Rank(b);
    if (ra != rb) return ra < rb;
    // Two vocabulary roles with equal rank have the same text, so neither sorts before the other.
    // Past this line both ranks are 5, and the text decides.
    if (ra < kRoles.size()) return false;
    return a.text() < b.text();
  });
}

std::string RolesText(std::span<const Role> roles) {
  if (roles.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ',';
    out += roles[i].text();
  }
  return out;
}

std::string RolesDisplayText(std::span<const Role> roles) {
  if (roles.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ',';
    out += DisplayName(roles[i]);
  }
  return out;
}

std::string RoleListDisplayText(std::string_view wire) {
  if (wire.empty()) return "";
  std::vector<std::string> parts = base::text::Split(wire, ",");
  for (std::string& part : parts) {
    // The whole element is replaced, so spaces around a matched sponsor go too: "approver,
    // sponsor" becomes "approver,manager". The match is case-sensitive, so "Sponsor" stays as it
    // is.
    if (base::text::TrimSpace(part) == Role::kSponsor) part = "manager";
  }
  return base::text::Join(parts, ",");
}

std::string RoleRefusalError::Message() const {
  return base::text::Sprintf("types: %s requires the %q role; the identity carries %s", operation,
                             DisplayName(role), RolesDisplayText(carried));
}

base::Error RoleRefusal(Role role, std::vector<Role> carried, std::string operation) {
  RoleRefusalError refusal;
  refusal.role = std::move(role);
  refusal.carried = std::move(carried);
  refusal.operation = std::move(operation);
  // The message must be built before the next line moves the refusal away, since it reads the
  // role, the carried list and the operation.
  std::string message = refusal.Message();
  return base::Error::Typed(std::move(message), std::move(refusal));
}

namespace internal_types {

std::string RoleVocabulary() {
  std::string out;
  for (std::string_view name : kRoles) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace internal_types

const base::json::TypeCodec<Role>& JsonCodec(const Role*) {
  static const base::json::TypeCodec<Role> codec =
      internal_types::TextEnumCodec<Role>("types.Role");
  return codec;
}

}  // namespace tevu::types
