// The package's own operations, shared by its adapters: one Google request,
// answer decoding, path and query escaping, the readers of the request's
// settings and plan-step guards, the Workspace directory operations, the
// membership reads and role checks, and the Gmail settings reads.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/adapter.h"
#include "internal/surface/bearer.h"
#include "internal/surface/google/client.h"
#include "internal/surface/google/licensing.h"
#include "internal/surface/internal_adapter.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"

namespace tevu::surface::google::internal_google {

// The base names every file of the package speaks unqualified, through
// its `using namespace internal_google`, and Answer (ProviderAnswer).
using namespace internal_adapter;  // NOLINT: the adapters' shared names

// How an adapter's refusals name the client it was not given.
inline constexpr std::string_view kClientName = "Google";

// The bearer token for `tenant_id` (BearerToken, the reference id
// "google/" + the tenant id by default).
[[nodiscard]] base::Result<std::string> Token(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id);

// One request of `method` at Root(api) + "/" + api.prefix + `path` (which
// begins with "/" and may carry a query), `body` (when not null) sent as
// compact JSON, with "Authorization: Bearer <token>" as the only header of
// its own. No "Idempotency-Key" is sent, so only GET and PUT are repeated.
// An error answer below 500 (not 408 or 429) is a GoogleError; any other
// failure of the exchange wraps surface::ErrProviderUnavailable(). The
// answer's body and header values come back with every form of the token
// replaced by "[redacted]".
Answer Call(const base::Context* ctx, const Client& c, std::string_view tenant_id, const API& api,
            std::string_view method, std::string_view path,
            const base::json::Value* body = nullptr);

// As Call, with a body already encoded as JSON (empty: none), for a body
// that carries JSON kept as read.
Answer CallEncoded(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                   const API& api, std::string_view method, std::string_view path,
                   std::string_view encoded);

// "METHOD /prefix" + the path without its query: how messages name a request.
std::string Label(std::string_view method, const API& api, std::string_view path);

// The GoogleError an error answer becomes; a body that does not read leaves
// the body's fields empty.
base::Error ParseGoogleError(std::string_view op, const retry::Result& result);

// One path segment escaped: letters, digits, "-._~" and "$&+:=@" as they
// are, every other byte as "%XX" (so "/", ";", ",", "?", " " and "%" are
// escaped). Not trimmed.
std::string PathSegment(std::string_view text);
// A query component escaped; a space becomes "+".
std::string QueryEscape(std::string_view text);

// A resource name from an answer ("groups/g1/memberships/m1") as a path:
// blanks and "/" trimmed at both ends, "/" before each segment, each segment
// escaped, so that a name can only ever address the resource it names.
std::string ResourcePath(std::string_view name);

// Spec readers. Values are trimmed and a blank value reads as absent.
template <typename Src>
[[nodiscard]] base::Result<std::string> RequireSpec(std::string_view surface_id, const Src& src,
                                                    std::string_view key) {
  return RequireSpecOf("Google", surface_id, src, key);
}
// True only for "true" in any letter case.
bool BoolValue(const std::optional<std::string>& v);
template <typename Src>
bool BoolSpec(const Src& src, std::string_view key) {
  return BoolValue(src.SpecValue(key));
}
// "owner", "manager" or "member" from spec "role" (lower-cased); "member"
// for anything else or nothing.
std::string MemberRoleOf(const std::optional<std::string>& role);
template <typename Src>
std::string MemberRole(const Src& src) {
  return MemberRoleOf(src.SpecValue("role"));
}
// The member a registered membership records: spec "member", else spec
// "principal"; empty when it records neither.
template <typename Src>
std::string SurfaceMember(const Src& s) {
  return FirstNonEmpty({s.SpecValue("member").value_or(""), s.SpecValue("principal").value_or("")});
}
// ErrBadRequest(): the surface records neither "member" nor "principal", so
// the adapter cannot say whose membership to `what` ("read", "remove", ...).
base::Error NoMember(std::string_view surface_id, std::string_view what);
// `space` trimmed, without a leading "spaces/" (exactly that case).
std::string SpaceIDPath(std::string_view space);
// Each kind's KindString, joined by ", ".
std::string KindNames(const std::vector<types::ResourceKind>& kinds);
// The entries trimmed, blanks and repeats dropped, ascending by byte.
std::vector<std::string> DedupeSorted(const std::vector<std::string>& list);

// Plan guard for Apply, beside RefuseForeignPlanSteps: a step the request's
// settings call for missing (ErrPlanRefused(); ids compared exactly).
[[nodiscard]] base::Result<void> RequirePlanStep(const ProvisioningPlan& plan, std::string_view id,
                                                 std::string_view action);

// An organizational unit path's last segment and its parent: surrounding
// white space and every leading and trailing "/" removed; "/Agents/Sales/"
// gives ("Sales", "/Agents"), "Agents" gives ("Agents", "/"), "/" gives
// ("/", "/").
std::pair<std::string, std::string> SplitOrgUnitPath(std::string_view path);
// A refused account creation that is about a password (a GoogleError of
// status 400 whose message names "password" in any case) reworded as what
// the operator must do, wrapping surface::ErrProviderRefused(); any other
// error unchanged.
base::Error PasswordRefusal(const base::Error& err, std::string_view upn);

// The step ids of the Workspace directory adapter's plans.
const std::set<std::string>& DirectoryPlanSteps();

// "/ (the root organizational unit)" for a blank path, else the path.
std::string OrgUnitLabel(std::string_view path);

// Directory records as the Admin SDK answers them.
struct UserName {
  std::string full_name;
  std::string given_name;
  std::string family_name;
};
struct WorkspaceUser {
  std::string id;
  std::string primary_email;
  std::string customer_id;
  std::string org_unit_path;
  bool suspended = false;
  bool is_mailbox_setup = false;
  UserName name;
  std::vector<std::string> aliases;
};
struct DirectoryGroup {
  std::string id;
  std::string email;
  std::string name;
  std::string description;
  std::string direct_members_count;
};
struct GroupMember {
  std::string id;
  std::string email;
  std::string role;
  std::string type;
  std::string status;
};
struct OrgUnit {
  std::string org_unit_id;
  std::string name;
  std::string org_unit_path;
  std::string parent_org_unit_path;
  std::string parent_org_unit_id;
  std::string description;
};
const base::json::RecordCodec<UserName>& JsonCodec(const UserName*);
const base::json::RecordCodec<WorkspaceUser>& JsonCodec(const WorkspaceUser*);
const base::json::RecordCodec<DirectoryGroup>& JsonCodec(const DirectoryGroup*);
const base::json::RecordCodec<GroupMember>& JsonCodec(const GroupMember*);
const base::json::RecordCodec<OrgUnit>& JsonCodec(const OrgUnit*);

// The Directory and licensing operations. Lookups give (record, found) and
// read a 404 as absent; every other operation returns a 404 as the
// GoogleError it is. Keys are sent untrimmed, escaped as one path segment.
template <typename T>
using Found = std::pair<T, bool>;
[[nodiscard]] base::Result<Found<WorkspaceUser>> LookupUser(const base::Context* ctx,
                                                            const Client& c,
                                                            std::string_view tenant_id,
                                                            std::string_view user_key);
[[nodiscard]] base::Result<WorkspaceUser> CreateUser(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     const base::json::Value& body);
[[nodiscard]] base::Result<WorkspaceUser> UpdateUser(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     std::string_view user_key,
                                                     const base::json::Value& body);
[[nodiscard]] base::Result<void> AddAlias(const base::Context* ctx, const Client& c,
                                          std::string_view tenant_id, std::string_view user_key,
                                          std::string_view alias);
[[nodiscard]] base::Result<Found<DirectoryGroup>> LookupGroup(const base::Context* ctx,
                                                              const Client& c,
                                                              std::string_view tenant_id,
                                                              std::string_view group_key);
[[nodiscard]] base::Result<DirectoryGroup> CreateGroup(const base::Context* ctx, const Client& c,
                                                       std::string_view tenant_id,
                                                       const base::json::Value& body);
[[nodiscard]] base::Result<Found<GroupMember>> LookupMember(const base::Context* ctx,
                                                            const Client& c,
                                                            std::string_view tenant_id,
                                                            std::string_view group_key,
                                                            std::string_view member_key);
[[nodiscard]] base::Result<GroupMember> AddMember(const base::Context* ctx, const Client& c,
                                                  std::string_view tenant_id,
                                                  std::string_view group_key,
                                                  const base::json::Value& body);
[[nodiscard]] base::Result<void> RemoveMember(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id,
                                              std::string_view group_key,
                                              std::string_view member_key);
[[nodiscard]] base::Result<std::vector<OrgUnit>> ListOrgUnits(const base::Context* ctx,
                                                              const Client& c,
                                                              std::string_view tenant_id,
                                                              std::string_view customer_id);
[[nodiscard]] base::Result<OrgUnit> CreateOrgUnit(const base::Context* ctx, const Client& c,
                                                  std::string_view tenant_id,
                                                  std::string_view customer_id,
                                                  const base::json::Value& body);
// The first unit whose path, trailing "/" removed, equals `path` (trimmed,
// trailing "/" removed) in any letter case.
[[nodiscard]] base::Result<Found<OrgUnit>> FindOrgUnit(const base::Context* ctx, const Client& c,
                                                       std::string_view tenant_id,
                                                       std::string_view customer_id,
                                                       std::string_view path);
[[nodiscard]] base::Result<Assignment> AssignLicense(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     const License& license,
                                                     std::string_view user_id);
[[nodiscard]] base::Result<void> RemoveLicense(const base::Context* ctx, const Client& c,
                                               std::string_view tenant_id, const License& license,
                                               std::string_view user_id);

// `license` parsed and labelled with `human_name`; the text trimmed when it
// does not parse.
std::string LicenceLabel(std::string_view raw, std::string_view human_name);
// Whether one of `aliases` equals `alias`, both trimmed, in any letter case.
bool HasAlias(const std::vector<std::string>& aliases, std::string_view alias);

// Role names: a plan role ("owner", "manager", "member") as Chat and as a
// Workspace or Cloud Identity group names it, and as plan texts word it.
std::string ChatRole(std::string_view plan_role);
std::string DirectoryRole(std::string_view plan_role);
std::string RoleLabel(std::string_view plan_role);
// Equality ignoring case; a blank `have` reads as ROLE_MEMBER / MEMBER.
// `want` is a Chat role for the first and a plan role for the second.
bool ChatRoleSatisfied(std::string_view have, std::string_view want);
bool DirectoryRoleSatisfied(std::string_view have, std::string_view want);
// ErrPlanRefused(): the member is already in the `kind` as `have`, not `want`.
base::Error RoleDriftErr(std::string_view kind, std::string_view member, std::string_view have,
                         std::string_view want);
// Whether a group membership is not as planned (decided), and the inspection
// that says so: for a member in another role suspended, found, `ref` as its
// provider reference; for a member not in the group Absent.
std::pair<Inspection, bool> DirectoryMemberInspection(std::string_view ref, std::string_view group,
                                                      std::string_view member,
                                                      std::string_view have, std::string_view want,
                                                      bool found);

// One Cloud Identity membership as the API answers it.
struct CIMemberKey {
  std::string id;
};
struct CIMembershipRole {
  std::string name;  // "OWNER", "MANAGER", "MEMBER"
};
struct CIMembership {
  std::string name;
  CIMemberKey preferred_member_key;
  std::vector<CIMembershipRole> roles;
};
const base::json::RecordCodec<CIMemberKey>& JsonCodec(const CIMemberKey*);
const base::json::RecordCodec<CIMembershipRole>& JsonCodec(const CIMembershipRole*);
const base::json::RecordCodec<CIMembership>& JsonCodec(const CIMembership*);
// Whether a role of `have`, trimmed, equals DirectoryRole(want) in any
// letter case; no roles satisfy nothing.
bool CIRolesSatisfied(const std::vector<CIMembershipRole>& have, std::string_view want);
// As DirectoryMemberInspection, for a Cloud Identity membership (the first
// role's name, or "no matching role", standing for its role).
std::pair<Inspection, bool> CIMemberInspection(std::string_view ref, std::string_view group,
                                               std::string_view member, const CIMembership& have,
                                               std::string_view want, bool found);

// One Chat membership as the Chat API answers it.
struct ChatUser {
  std::string name;
  std::string display_name;
  std::string type;
};
struct ChatMembership {
  std::string name;
  std::string state;
  std::string role;
  ChatUser member;
};
const base::json::RecordCodec<ChatUser>& JsonCodec(const ChatUser*);
const base::json::RecordCodec<ChatMembership>& JsonCodec(const ChatMembership*);
// `member` as a Chat user resource name: unchanged when it begins with
// "users/" (exactly), else "users/" + member.
std::string MemberResource(std::string_view member);
// Every membership of the space (invited ones too), following page tokens
// until none is given; the first failure is returned and nothing gathered.
[[nodiscard]] base::Result<std::vector<ChatMembership>> ListMemberships(const base::Context* ctx,
                                                                        const Client& c,
                                                                        std::string_view tenant_id,
                                                                        std::string_view space);
// One member of the space; a 404, or an answer naming neither a membership
// nor a member, is not found and no error.
[[nodiscard]] base::Result<Found<ChatMembership>> GetChatMembership(const base::Context* ctx,
                                                                    const Client& c,
                                                                    std::string_view tenant_id,
                                                                    std::string_view space,
                                                                    std::string_view member);

// The first membership whose member's name, trimmed, equals
// MemberResource(member) in any letter case.
Found<ChatMembership> FindMembership(const std::vector<ChatMembership>& memberships,
                                     std::string_view member);
// The member segment a membership is deleted under: the text after the last
// "/" of its name; else its name when the member has none; else the
// member's name without "users/".
std::string MemberID(const ChatMembership& m);

// A Chrome policy value as the operator declares it: a JSON document that
// begins with "{" or "[" after trimming; ErrBadRequest() otherwise.
[[nodiscard]] base::Result<base::json::Value> ParsePolicyValue(std::string_view text);
// Whether two JSON values have the same canonical form; never for a value
// that has none.
bool SameJSONValue(const base::json::Value& a, const base::json::Value& b);
// "policyValue.value." and each field name of the object `value`, sorted and
// joined by ","; ErrBadRequest() for anything but an object with at least
// one field, and for a blank field name.
[[nodiscard]] base::Result<std::string> ChromeUpdateMask(const base::json::Value& value);

// A group resource path: blanks and "/" trimmed at both ends, "groups/" put
// in front unless it is there already; empty stays empty.
std::string GroupIDPath(std::string_view name);

// A Gmail mailbox's own settings, as read.
struct AutoForwarding {
  bool enabled = false;
  std::string email_address;
  std::string disposition;
};
struct FilterAction {
  std::string forward;
};
struct GmailFilter {
  std::string id;
  FilterAction action;
};
struct GmailDelegate {
  std::string delegate_email;
  std::string verification_status;
};
const base::json::RecordCodec<AutoForwarding>& JsonCodec(const AutoForwarding*);
const base::json::RecordCodec<FilterAction>& JsonCodec(const FilterAction*);
const base::json::RecordCodec<GmailFilter>& JsonCodec(const GmailFilter*);
const base::json::RecordCodec<GmailDelegate>& JsonCodec(const GmailDelegate*);
struct MailboxSettings {
  AutoForwarding auto_forwarding;
  std::vector<GmailFilter> filters;
  std::vector<GmailDelegate> delegates;
};
// The forwarding setting, the filters and the delegates of `user_id`, read
// in that order; a 404 on any of them is ErrNotApplied() ("not readable
// yet"), every other failure is returned as it is.
[[nodiscard]] base::Result<MailboxSettings> ReadSettings(const base::Context* ctx, const Client& c,
                                                         std::string_view tenant_id,
                                                         std::string_view user_id);
// Why the mailbox may not be reported as provisioned: auto-forwarding on,
// else the filters that forward; empty when nothing forwards. Delegates
// never refuse.
std::string ForwardingRefusal(std::string_view upn, const MailboxSettings& settings);
// "; N delegate(s) can also read this mailbox: a, b", or empty for none.
std::string DelegateNote(const std::vector<GmailDelegate>& delegates);

}  // namespace tevu::surface::google::internal_google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_H_
