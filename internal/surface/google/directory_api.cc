// The Admin SDK Directory operations on users, groups, members and
// organizational units, and the Enterprise License Manager reads and writes,
// that the Workspace adapters compose into their plans and applies.
#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/licensing.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

// The pointer parameter is unnamed and never read; its type alone selects the overload, so a
// caller can pass a null pointer of the record type. The codec is a function-local static, built
// once on first use and returned by reference from then on. The quoted keys are Google's JSON
// names and must keep their exact spelling, while the C++ fields can be renamed freely.
const base::json::RecordCodec<Assignment>& JsonCodec(const Assignment*) {
  static const base::json::RecordCodec<Assignment> codec("google.licenseAssignment",
                                                         {
                                                             {"productId", &Assignment::product_id},
                                                             {"skuId", &Assignment::sku_id},
                                                             {"skuName", &Assignment::sku_name},
                                                             {"userId", &Assignment::user_id},
                                                         });
  return codec;
}

namespace {

// The JSON envelope of a licence listing. It exists only so that the answer can be decoded, and
// AssignedLicenses moves the vector out of it at once.
struct AssignmentList {
  std::vector<Assignment> items;
};
// The same kind of envelope for a unit listing, unwrapped by ListOrgUnits.
struct OrgUnitList {
  std::vector<OrgUnit> organization_units;
};

const base::json::RecordCodec<AssignmentList>& JsonCodec(const AssignmentList*) {
  static const base::json::RecordCodec<AssignmentList> codec("google.licenseAssignmentList",
                                                             {{"items", &AssignmentList::items}});
  return codec;
}
const base::json::RecordCodec<OrgUnitList>& JsonCodec(const OrgUnitList*) {
  static const base::json::RecordCodec<OrgUnitList> codec(
      "google.orgUnits", {{"organizationUnits", &OrgUnitList::organization_units}});
  return codec;
}

// The path of one licence SKU, its ids escaped.
std::string SkuPath(const License& l) {
  // Both ids are escaped separately, so a slash inside one cannot add a path level. Callers append
  // the rest, such as "/user", so the result ends without a slash.
  return "/product/" + PathSegment(l.product_id) + "/sku/" + PathSegment(l.sku_id);
}

// A lookup: the record and true, or an empty record and false for a 404.
template <typename T>
base::Result<Found<T>> Lookup(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                              const API& api, const std::string& path, std::string_view op) {
  // Lookup passes no body. The op string plays no part in the request and goes only to
  // DecodeAnswer, so changing the endpoint means changing path, and op along with it.
  Answer a = Call(ctx, c, tenant_id, api, "GET", path);
  if (a.error) {
    // Absence is an ordinary outcome for a lookup, so a 404 becomes a successful result whose flag
    // is false. Every other error is passed on, so that a failed read is not mistaken for a
    // missing record, which could lead a caller to create a duplicate.
    if (IsNotFound(*a.error)) return Found<T>(T{}, false);
    return *a.error;
  }
  // A record that cannot be decoded is an error and not "absent": Google did answer for this key.
  base::Result<T> rec = DecodeAnswer<T>(op, a.result);
  if (!rec) return rec.error();
  return Found<T>(*std::move(rec), true);
}

// A write whose answer is read as a T.
template <typename T>
base::Result<T> Write(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                      const API& api, std::string_view method, const std::string& path,
                      const Value* body, std::string_view op) {
  // The listing calls also come through here, with GET and a null body. Unlike Lookup, this gives
  // a 404 no special meaning, so it returns to the caller as an error.
  Answer a = Call(ctx, c, tenant_id, api, method, path, body);
  if (a.error) return *a.error;
  return DecodeAnswer<T>(op, a.result);
}

// A write whose answer is not read.
base::Result<void> Send(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                        const API& api, std::string_view method, const std::string& path,
                        const Value* body) {
  Answer a = Call(ctx, c, tenant_id, api, method, path, body);
  // Success means only that Call reported no error. The answer is dropped, so a caller that needs
  // proof of the new state has to read it back, for example through LookupUser or LookupMember.
  if (a.error) return *a.error;
  return {};
}

// The result is a view into the caller's text, so it must not outlive it. "/Agents//" becomes
// "/Agents", and the root "/" becomes empty, which is why both sides of a comparison must go
// through here.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

namespace internal_google {

const base::json::RecordCodec<UserName>& JsonCodec(const UserName*) {
  static const base::json::RecordCodec<UserName> codec("google.userName",
                                                       {
                                                           {"fullName", &UserName::full_name},
                                                           {"givenName", &UserName::given_name},
                                                           {"familyName", &UserName::family_name},
                                                       });
  return codec;
}
const base::json::RecordCodec<WorkspaceUser>& JsonCodec(const WorkspaceUser*) {
  static const base::json::RecordCodec<WorkspaceUser> codec(
      "google.user", {
                         {"id", &WorkspaceUser::id},
                         {"primaryEmail", &WorkspaceUser::primary_email},
                         {"customerId", &WorkspaceUser::customer_id},
                         {"orgUnitPath", &WorkspaceUser::org_unit_path},
                         {"suspended", &WorkspaceUser::suspended},
                         {"isMailboxSetup", &WorkspaceUser::is_mailbox_setup},
                         {"name", &WorkspaceUser::name},
                         {"aliases", &WorkspaceUser::aliases},
                     });
  return codec;
}
const base::json::RecordCodec<DirectoryGroup>& JsonCodec(const DirectoryGroup*) {
  static const base::json::RecordCodec<DirectoryGroup> codec(
      "google.group", {
                          {"id", &DirectoryGroup::id},
                          {"email", &DirectoryGroup::email},
                          {"name", &DirectoryGroup::name},
                          {"description", &DirectoryGroup::description},
                          {"directMembersCount", &DirectoryGroup::direct_members_count},
                      });
  return codec;
}
const base::json::RecordCodec<GroupMember>& JsonCodec(const GroupMember*) {
  static const base::json::RecordCodec<GroupMember> codec("google.member",
                                                          {
                                                              {"id", &GroupMember::id},
                                                              {"email", &GroupMember::email},
                                                              {"role", &GroupMember::role},
                                                              {"type", &GroupMember::type},
                                                              {"status", &GroupMember::status},
                                                          });
  return codec;
}
const base::json::RecordCodec<OrgUnit>& JsonCodec(const OrgUnit*) {
  static const base::json::RecordCodec<OrgUnit> codec(
      "google.orgUnit", {
                            {"orgUnitId", &OrgUnit::org_unit_id},
                            {"name", &OrgUnit::name},
                            {"orgUnitPath", &OrgUnit::org_unit_path},
                            {"parentOrgUnitPath", &OrgUnit::parent_org_unit_path},
                            {"parentOrgUnitId", &OrgUnit::parent_org_unit_id},
                            {"description", &OrgUnit::description},
                        });
  return codec;
}

base::Result<Found<WorkspaceUser>> LookupUser(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id,
                                              std::string_view user_key) {
  // A blank key would leave the path at "/users/", which names no account, so it is refused before
  // any call. The trim serves only this test; the key is put into the path as it was given.
  if (TrimSpace(user_key).empty()) {
    return Errorf("%w: a Workspace surface needs the agent account's primary email",
                  ErrBadRequest());
  }
  return Lookup<WorkspaceUser>(ctx, c, tenant_id, kAPIDirectory, "/users/" + PathSegment(user_key),
                               "GET /admin/directory/v1/users/{userKey}");
}

base::Result<WorkspaceUser> CreateUser(const base::Context* ctx, const Client& c,
                                       std::string_view tenant_id, const Value& body) {
  // The caller builds the whole body; nothing is checked or filled in here. The decoded answer is
  // the account as Google reports it after the write, including the id it assigned.
  return Write<WorkspaceUser>(ctx, c, tenant_id, kAPIDirectory, "POST", "/users", &body,
                              "POST /admin/directory/v1/users");
}

base::Result<WorkspaceUser> UpdateUser(const base::Context* ctx, const Client& c,
                                       std::string_view tenant_id, std::string_view user_key,
                                       const Value& body) {
  // Returning the decoded answer lets a caller confirm a change, such as the suspended flag, from
  // the same call instead of issuing another GET.
  return Write<WorkspaceUser>(ctx, c, tenant_id, kAPIDirectory, "PUT",
                              "/users/" + PathSegment(user_key), &body,
                              "PUT /admin/directory/v1/users/{userKey}");
}

base::Result<void> AddAlias(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                            std::string_view user_key, std::string_view alias) {
  Value body = Value::EmptyObject();
  body.Set("alias", Value::FromString(std::string(alias)));
  // The alias travels in the body and only the account key in the path. An alias Google rejects,
  // for instance because it is already taken, comes back as an error; HasAlias is the way to test
  // for it beforehand.
  return Send(ctx, c, tenant_id, kAPIDirectory, "POST",
              "/users/" + PathSegment(user_key) + "/aliases", &body);
}

base::Result<Found<DirectoryGroup>> LookupGroup(const base::Context* ctx, const Client& c,
                                                std::string_view tenant_id,
                                                std::string_view group_key) {
  // The same guard as in LookupUser: without a key the path would be "/groups/" and would not name
  // one group.
  if (TrimSpace(group_key).empty()) {
    return Errorf("%w: a group surface needs the group's email address", ErrBadRequest());
  }
  return Lookup<DirectoryGroup>(ctx, c, tenant_id, kAPIDirectory,
                                "/groups/" + PathSegment(group_key),
                                "GET /admin/directory/v1/groups/{groupKey}");
}

base::Result<DirectoryGroup> CreateGroup(const base::Context* ctx, const Client& c,
                                         std::string_view tenant_id, const Value& body) {
  // The answer is decoded as the new group. This does not look for an existing one first, so a
  // caller that wants "create when absent" calls LookupGroup before it.
  return Write<DirectoryGroup>(ctx, c, tenant_id, kAPIDirectory, "POST", "/groups", &body,
                               "POST /admin/directory/v1/groups");
}

base::Result<Found<GroupMember>> LookupMember(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id,
                                              std::string_view group_key,
                                              std::string_view member_key) {
  // Any 404 gives false, so a group that does not exist and a member that is not in it look the
  // same here. A caller that needs to tell them apart asks LookupGroup first.
  return Lookup<GroupMember>(
      ctx, c, tenant_id, kAPIDirectory,
      "/groups/" + PathSegment(group_key) + "/members/" + PathSegment(member_key),
      "GET /admin/directory/v1/groups/{groupKey}/members/{memberKey}");
}

base::Result<GroupMember> AddMember(const base::Context* ctx, const Client& c,
                                    std::string_view tenant_id, std::string_view group_key,
                                    const Value& body) {
  // The member's address and role come from the caller's body, and the decoded answer carries the
  // role Google recorded.
  return Write<GroupMember>(ctx, c, tenant_id, kAPIDirectory, "POST",
                            "/groups/" + PathSegment(group_key) + "/members", &body,
                            "POST /admin/directory/v1/groups/{groupKey}/members");
}

base::Result<void> RemoveMember(const base::Context* ctx, const Client& c,
                                std::string_view tenant_id, std::string_view group_key,
                                std::string_view member_key) {
  // A DELETE has no body, hence the null pointer. If the membership is already gone, the 404 comes
  // back as an error and not as success, so a repeated removal has to allow for that.
  return Send(ctx, c, tenant_id, kAPIDirectory, "DELETE",
              "/groups/" + PathSegment(group_key) + "/members/" + PathSegment(member_key), nullptr);
}

base::Result<std::vector<OrgUnit>> ListOrgUnits(const base::Context* ctx, const Client& c,
                                                std::string_view tenant_id,
                                                std::string_view customer_id) {
  // "type=all" asks for the whole tree below the root and not just its direct children.
  // FindOrgUnit depends on this: without it, a nested unit such as "/Agents/Support" would be
  // reported as absent.
  base::Result<OrgUnitList> list =
      Write<OrgUnitList>(ctx, c, tenant_id, kAPIDirectory, "GET",
                         "/customer/" + PathSegment(customer_id) + "/orgunits?type=all", nullptr,
                         "GET /admin/directory/v1/customer/{customerId}/orgunits");
  if (!list) return list.error();
  // The list is a local that is about to go away, so its vector is moved out and not copied.
  return std::move(list->organization_units);
}

base::Result<OrgUnit> CreateOrgUnit(const base::Context* ctx, const Client& c,
                                    std::string_view tenant_id, std::string_view customer_id,
                                    const Value& body) {
  // The decoded answer is the new unit, with the path and ids Google gave it. The parent has to be
  // named in the caller's body.
  return Write<OrgUnit>(ctx, c, tenant_id, kAPIDirectory, "POST",
                        "/customer/" + PathSegment(customer_id) + "/orgunits", &body,
                        "POST /admin/directory/v1/customer/{customerId}/orgunits");
}

base::Result<Found<OrgUnit>> FindOrgUnit(const base::Context* ctx, const Client& c,
                                         std::string_view tenant_id, std::string_view customer_id,
                                         std::string_view path) {
  // The unit is found by scanning the full listing, so each call costs one listing request. A
  // failed listing is returned as an error and never as "not found", since the caller could
  // otherwise create or refuse a unit on a false basis.
  base::Result<std::vector<OrgUnit>> units = ListOrgUnits(ctx, c, tenant_id, customer_id);
  if (!units) return units.error();
  const std::string_view want = TrimTrailingSlashes(TrimSpace(path));
  for (OrgUnit& u : *units) {
    // Paths are compared without regard to case or trailing slashes, so a request for " /agents/ "
    // matches a unit at "/Agents". The leading slash still counts: "Agents" does not match.
    if (base::text::EqualFold(TrimTrailingSlashes(u.org_unit_path), want)) {
      // Moving the unit out of the list is fine because the function returns at once and the
      // emptied entry is not read again. The record keeps Google's own spelling of the path, not
      // the caller's.
      return Found<OrgUnit>(std::move(u), true);
    }
  }
  return Found<OrgUnit>(OrgUnit{}, false);
}

base::Result<Assignment> AssignLicense(const base::Context* ctx, const Client& c,
                                       std::string_view tenant_id, const License& license,
                                       std::string_view user_id) {
  Value body = Value::EmptyObject();
  body.Set("userId", Value::FromString(std::string(user_id)));
  // The licence is identified by the path and the user by the body; RemoveLicense and UserLicense
  // put the user in the path instead.
  return Write<Assignment>(ctx, c, tenant_id, kAPILicensing, "POST", SkuPath(license) + "/user",
                           &body, "POST /apps/licensing/v1/product/{productId}/sku/{skuId}/user");
}

base::Result<void> RemoveLicense(const base::Context* ctx, const Client& c,
                                 std::string_view tenant_id, const License& license,
                                 std::string_view user_id) {
  // As with RemoveMember, a 404 for an assignment that no longer exists is returned as an error.
  return Send(ctx, c, tenant_id, kAPILicensing, "DELETE",
              SkuPath(license) + "/user/" + PathSegment(user_id), nullptr);
}

std::string LicenceLabel(std::string_view raw, std::string_view human_name) {
  base::Result<License> l = ParseLicense(raw);
  // This is for display only, so text that does not parse is shown trimmed and not reported;
  // human_name is then ignored. For text that parses, the SKU name is empty, so a blank human_name
  // leaves just the "product/sku" key.
  if (!l) return std::string(TrimSpace(raw));
  return l->Label(human_name);
}

bool HasAlias(const std::vector<std::string>& aliases, std::string_view alias) {
  const std::string_view want = TrimSpace(alias);
  return std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) {
    return base::text::EqualFold(TrimSpace(a), want);
  });
}

}  // namespace internal_google

// The spelling ParseLicense reads, so the text can be pasted back as a "license" spec, as the hint
// in LicenseCheck::Refusal does.
std::string License::String() const { return product_id + "/" + sku_id; }

std::string License::Label(std::string_view human_name) const {
  std::string_view name = TrimSpace(human_name);
  // The caller's name wins over Google's own SKU name, and the key stands alone when both are
  // blank. With the name "Starter" and the ids "P" and "S" the label is "Starter (P/S)".
  if (name.empty()) name = TrimSpace(sku_name);
  const std::string key = String();
  if (name.empty()) return key;
  // A key of just "/" means that both ids are empty, so only the name is worth showing.
  if (key == "/") return std::string(name);
  return Sprintf("%s (%s)", name, key);
}

base::Result<License> ParseLicense(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  // The split is at the first slash, and each half is trimmed: " P / S " gives "P" and "S", while
  // "P/S/T" gives "P" and "S/T". A later slash in the SKU is escaped when SkuPath builds the path.
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view product = TrimSpace(text.substr(0, slash));
    const std::string_view sku = TrimSpace(text.substr(slash + 1));
    // Both halves are required, so "P/", "/S" and "P" all fall through to the error below. The SKU
    // name stays empty because the text carries none; CheckLicense can fill it in from the
    // tenant's inventory.
    if (!product.empty() && !sku.empty()) {
      return License{std::string(product), std::string(sku), ""};
    }
  }
  return Errorf(
      "%w: licence %q is not a Workspace SKU; spell it productId/skuId, for example "
      "Google-Apps/Google-Apps-For-Business (the Enterprise License Manager API's own key)",
      ErrBadRequest(), raw);
}

base::Result<std::vector<Assignment>> AssignedLicenses(const base::Context* ctx, const Client& c,
                                                       std::string_view tenant_id,
                                                       std::string_view customer_id,
                                                       std::string_view product_id) {
  // The product goes into the path and the customer id into the query string, so each has its own
  // escaping. The listing covers one product, whatever the SKU; narrowing it to one SKU is left to
  // CheckLicense.
  base::Result<AssignmentList> list = Write<AssignmentList>(
      ctx, c, tenant_id, kAPILicensing, "GET",
      "/product/" + PathSegment(product_id) + "/users?customerId=" + QueryEscape(customer_id),
      nullptr, "GET /apps/licensing/v1/product/{productId}/users");
  if (!list) return list.error();
  return std::move(list->items);
}

base::Result<std::pair<Assignment, bool>> UserLicense(const base::Context* ctx, const Client& c,
                                                      std::string_view tenant_id,
                                                      const License& license,
                                                      std::string_view user_id) {
  // On a 404 the assignment is empty and the flag false, so callers test the flag before they use
  // the record. This asks about one user, where CheckLicense asks about the tenant.
  return Lookup<Assignment>(ctx, c, tenant_id, kAPILicensing,
                            SkuPath(license) + "/user/" + PathSegment(user_id),
                            "GET /apps/licensing/v1/product/{productId}/sku/{skuId}/user/{userId}");
}

base::Result<LicenseCheck> CheckLicense(const base::Context* ctx, const Client& c,
                                        std::string_view tenant_id, std::string_view customer_id,
                                        const License& license, std::string_view human_name) {
  LicenseCheck check;
  check.license = license;
  check.human_name = std::string(human_name);
  // The check can end in three ways: an unreadable inventory (readable false, with the reason in
  // why), a readable one, owned or not, or an error. A missing account id takes the first way
  // without any call, so a plan can still be produced and explain itself.
  if (TrimSpace(customer_id).empty()) {
    check.why = Sprintf(
        "no Workspace account id is available, and the licence inventory is keyed by it (--spec "
        "%s)",
        "customer_id");
    return check;
  }
  base::Result<std::vector<Assignment>> listed =
      AssignedLicenses(ctx, c, tenant_id, customer_id, license.product_id);
  if (!listed) {
    const Error& err = listed.error();
    // A refusal by Google, such as a missing scope, is something the operator can put right, so it
    // becomes the reason in the check. A 404 and every other kind of failure is returned as an
    // error, because it says nothing about the licence.
    if (base::Is(err, ErrProviderRefused()) && !IsNotFound(err)) {
      check.why = err.Message();
      return check;
    }
    return err;
  }
  // Set only once the listing has succeeded. Since owned is set further down, an owned licence
  // always implies a readable inventory.
  check.readable = true;
  check.assigned = *std::move(listed);
  for (const Assignment& a : check.assigned) {
    // Ownership is inferred from an account that holds the SKU, so an empty inventory counts as
    // not owned. One match is enough, hence the break.
    if (base::text::EqualFold(TrimSpace(a.sku_id), license.sku_id)) {
      check.owned = true;
      // Google's name fills only a gap, so that later labels read better; a name already present
      // is kept.
      if (check.license.sku_name.empty()) check.license.sku_name = a.sku_name;
      break;
    }
  }
  return check;
}

Precondition LicenseCheck::Precondition(std::string_view tenant_id) const {
  const std::string label = license.Label(human_name);
  // The type needs its namespace here, because inside this method the bare name means the method
  // itself. Satisfied is set only in the owned branch, so both an unread inventory and an unowned
  // licence leave a required precondition open.
  surface::Precondition p{.kind = "license", .name = label, .required = true};
  if (!readable) {
    p.detail = Sprintf(
        "tenant %s must be subscribed to %s, and this plan could not read the tenant's licence "
        "inventory: %s",
        tenant_id, label, why);
  } else if (owned) {
    p.satisfied = true;
    p.detail = Sprintf("tenant %s has an account holding %s", tenant_id, label);
  } else {
    p.detail = Sprintf("tenant %s must be subscribed to %s", tenant_id, label);
  }
  return p;
}

std::string LicenseCheck::Refusal(std::string_view tenant_id) const {
  const std::string label = license.Label(human_name);
  // An empty string means there is no refusal, so callers test for emptiness. The condition agrees
  // with the satisfied case of Precondition, and the two must change together.
  if (readable && owned) return "";
  if (readable) {
    return Sprintf(
        "tenant %s does not hold %s; buy the licence (or assign a seat) before planning this "
        "surface. The tenant's accounts currently hold for product %s: %s",
        tenant_id, label, license.product_id, HeldLabel());
  }
  // Reached only when the inventory was not read. The arguments fill the placeholders strictly in
  // order: tenant, label and reason, then the spec names, with the scope URL and the licence key
  // each following its own name.
  return Sprintf(
      "the plan cannot check that tenant %s owns %s, so it fails closed: %s. Supply what the check "
      "needs -- --spec %s=<the Workspace account id, for example C0123abcd>, --spec %s=%s and "
      "--spec %s=%s -- and re-plan",
      tenant_id, label, why, "customer_id", "scopes", ScopeURL("apps.licensing"), "license",
      license.String());
}

std::string LicenseCheck::HeldLabel() const {
  constexpr size_t kShown = 12;
  // The set removes duplicates and sorts, so fifty accounts on one SKU yield one name and the text
  // does not depend on the order of Google's answer.
  std::set<std::string> names;
  for (const Assignment& a : assigned) {
    std::string_view n = TrimSpace(a.sku_name);
    // The SKU id stands in for a missing name, and an assignment with neither is left out.
    if (n.empty()) n = TrimSpace(a.sku_id);
    if (!n.empty()) names.insert(std::string(n));
  }
  if (names.empty()) return "nothing";
  std::vector<std::string> shown(names.begin(), names.end());
  if (shown.size() > kShown) {
    // The remainder is taken before the resize, which would otherwise make it zero. With 15
    // distinct names, 12 are kept and "and 3 more" is added as a thirteenth entry; exactly 12
    // names are shown without it.
    const size_t rest = shown.size() - kShown;
    shown.resize(kShown);
    shown.push_back(Sprintf("and %d more", rest));
  }
  return base::text::Join(shown, ", ");
}

}  // namespace tevu::surface::google
