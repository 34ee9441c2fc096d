// Directory lookups, the licence inventory and the plan guards the adapters
// build their plans and checks from.
#include <algorithm>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/request.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/microsoft/internal.h"

namespace tevu::surface::microsoft {

using namespace internal_microsoft;  // NOLINT: the package's own helpers

namespace {

// How a part number is keyed.
std::string SkuKey(std::string_view part_number) {
  // Trimming and lower-casing give " EnterprisePack " and "ENTERPRISEPACK" the same key,
  // "enterprisepack". SubscribedSKUs, Has and Lookup all build their keys here, so a change to the
  // folding reaches the stored and the queried side together.
  return base::text::ToLower(TrimSpace(part_number));
}

struct PrepaidUnits {
  int64_t enabled = 0;
};
struct WireSku {
  std::string sku_id;
  std::string sku_part_number;
  int64_t consumed_units = 0;
  PrepaidUnits prepaid_units;
};
struct SkuList {
  std::vector<WireSku> value;
};

// The pointer parameter has no name and is not read; its type alone picks the overload for a
// record. The local static is built on the first call and reused afterwards, so the returned
// reference stays valid after the call.
const base::json::RecordCodec<PrepaidUnits>& JsonCodec(const PrepaidUnits*) {
  static const base::json::RecordCodec<PrepaidUnits> codec("microsoft.prepaidUnits",
                                                           {{"enabled", &PrepaidUnits::enabled}});
  return codec;
}
const base::json::RecordCodec<WireSku>& JsonCodec(const WireSku*) {
  static const base::json::RecordCodec<WireSku> codec(
      "microsoft.sku", {
                           {"skuId", &WireSku::sku_id},
                           {"skuPartNumber", &WireSku::sku_part_number},
                           {"consumedUnits", &WireSku::consumed_units},
                           {"prepaidUnits", &WireSku::prepaid_units},
                       });
  return codec;
}
const base::json::RecordCodec<SkuList>& JsonCodec(const SkuList*) {
  static const base::json::RecordCodec<SkuList> codec("microsoft.skuList",
                                                      {{"value", &SkuList::value}});
  return codec;
}

struct AssignedLicense {
  std::string sku_id;
};
// A string that the answer leaves out or sends as null ends up empty, so an absent mail and an
// empty one look alike to the code that reads this.
struct WireUser {
  std::string id;
  std::string user_principal_name;
  std::string mail;
  std::string mail_nickname;
  std::vector<AssignedLicense> assigned_licenses;
};
// One shape serves users, service principals and other objects alike, because the lookups that
// decode it ask for the id and nothing else.
struct DirectoryObject {
  std::string id;
};

const base::json::RecordCodec<AssignedLicense>& JsonCodec(const AssignedLicense*) {
  static const base::json::RecordCodec<AssignedLicense> codec(
      "microsoft.assignedLicense", {{"skuId", &AssignedLicense::sku_id}});
  return codec;
}
const base::json::RecordCodec<WireUser>& JsonCodec(const WireUser*) {
  static const base::json::RecordCodec<WireUser> codec(
      "microsoft.user", {
                            {"id", &WireUser::id},
                            {"userPrincipalName", &WireUser::user_principal_name},
                            {"mail", &WireUser::mail},
                            {"mailNickname", &WireUser::mail_nickname},
                            {"assignedLicenses", &WireUser::assigned_licenses},
                        });
  return codec;
}
const base::json::RecordCodec<DirectoryObject>& JsonCodec(const DirectoryObject*) {
  static const base::json::RecordCodec<DirectoryObject> codec("microsoft.directoryObject",
                                                              {{"id", &DirectoryObject::id}});
  return codec;
}

}  // namespace

bool Inventory::Has(std::string_view part_number) const {
  return skus.contains(SkuKey(part_number));
}

// Hands back a copy, so the Sku stays usable after the inventory is gone. An unknown part number
// gives nullopt rather than a zeroed Sku.
std::optional<Sku> Inventory::Lookup(std::string_view part_number) const {
  auto it = skus.find(SkuKey(part_number));
  if (it == skus.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Inventory::PartNumbers() const {
  std::vector<std::string> out;
  out.reserve(skus.size());
  for (const auto& [key, sku] : skus) out.push_back(sku.sku_part_number);
  // The list holds the tenant's own spellings, not the folded keys, and is sorted by plain byte
  // order. That keeps the texts built from it the same from run to run, whatever order the map
  // yields.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<Inventory> Client::SubscribedSKUs(const base::Context* ctx,
                                               std::string_view tenant_id) const {
  Answer a = Call(ctx, *this, tenant_id, kV1, "GET", "/subscribedSkus");
  // A failed call goes back unchanged, so callers can still tell a refusal by the provider from an
  // outage.
  if (a.error) return *a.error;
  base::Result<SkuList> list = DecodeAnswer<SkuList>("GET /v1.0/subscribedSkus", a.result);
  if (!list) return list.error();
  Inventory inv;
  for (WireSku& w : list->value) {
    // The key has to be taken before the next statement moves sku_part_number away. When two
    // entries fold to the same key, the assignment replaces the earlier one, so the later entry
    // wins.
    std::string key = SkuKey(w.sku_part_number);
    inv.skus[std::move(key)] = Sku{std::move(w.sku_id), std::move(w.sku_part_number),
                                   w.consumed_units, w.prepaid_units.enabled};
  }
  return inv;
}

namespace internal_microsoft {

// Makes the plan's principal the one in its spec. A null plan or a blank principal changes
// nothing, which leaves an existing spec value in place.
void RecordPrincipal(ProvisioningPlan* plan, std::string_view principal) {
  const std::string p(TrimSpace(principal));
  if (plan == nullptr || p.empty()) return;
  if (std::optional<std::string> had = SpecValue(plan->spec, "principal"); had && *had != p) {
    plan->refusals.push_back(
        Sprintf("spec principal %q disagrees with plan principal %q", *had, p));
  }
  plan->spec["principal"] = p;
}

std::string SpecPrincipalOf(const Surface& s) { return s.SpecValue("principal").value_or(""); }

std::string LicenseLabel(std::string_view human_name, std::string_view part_number) {
  const std::string_view name = TrimSpace(human_name);
  const std::string_view part = TrimSpace(part_number);
  if (!name.empty() && !part.empty()) return Sprintf("%s (%s)", name, part);
  if (!name.empty()) return std::string(name);
  if (!part.empty()) return std::string(part);
  return "an undeclared licence";
}

std::string OwnedLabel(const Inventory& inv) {
  constexpr size_t kShown = 12;
  std::vector<std::string> parts = inv.PartNumbers();
  if (parts.empty()) return "nothing";
  if (parts.size() > kShown) {
    // The remainder is computed before the resize, which would otherwise make it zero. With 15
    // part numbers the list keeps 12 and gains "and 3 more".
    const size_t rest = parts.size() - kShown;
    parts.resize(kShown);
    parts.push_back(Sprintf("and %d more", rest));
  }
  return base::text::Join(parts, ", ");
}

// Reaches one of three outcomes without any request: undeclared, owned or lacking. An empty
// refusal means owned; in the other two cases satisfied stays false while required is true.
LicenseCheck LicensePrecondition(std::string_view tenant_id, std::string_view part_number,
                                 std::string_view human_name, const Inventory& inv) {
  const std::string label = LicenseLabel(human_name, part_number);
  LicenseCheck out;
  out.precondition.kind = "license";
  out.precondition.required = true;
  // This test comes before the inventory check, since a blank part number cannot be looked up in a
  // meaningful way. The name keeps the caller's text untrimmed and may be empty, while the refusal
  // uses the label, which has a fallback wording.
  if (TrimSpace(part_number).empty()) {
    out.precondition.name = std::string(human_name);
    out.precondition.detail =
        "the licence this surface needs was not declared, so the plan cannot check it; TEVU does "
        "not keep a vendor SKU list that would silently go stale, so declare the tenant's "
        "skuPartNumber";
    out.refusal = Sprintf(
        "the licence for this surface was not declared; pass the tenant's skuPartNumber (read it "
        "from GET /v1.0/subscribedSkus) so the plan can check that %s is owned before anything is "
        "created",
        label);
    return out;
  }
  out.precondition.name = label;
  if (inv.Has(part_number)) {
    out.precondition.detail = Sprintf("tenant %s is subscribed to %s", tenant_id, label);
    out.precondition.satisfied = true;
    return out;
  }
  out.precondition.detail = Sprintf("tenant %s must be subscribed to %s", tenant_id, label);
  out.refusal = Sprintf(
      "tenant %s does not own %s; buy it before planning this surface. The tenant currently owns: "
      "%s",
      tenant_id, label, OwnedLabel(inv));
  return out;
}

// Success means the check was carried out, not that the licence is owned: a lacking licence is
// reported through plan->refusals. The plan pointer must not be null, and its tenant_id must be
// set beforehand because the inventory is read for that tenant.
base::Result<void> PlanLicense(const base::Context* ctx, const Client& c, ProvisioningPlan* plan,
                               std::string_view part_number, std::string_view human_name) {
  base::Result<Inventory> inv = c.SubscribedSKUs(ctx, plan->tenant_id);
  // Returning here leaves the plan untouched, so a failed read adds neither a precondition nor a
  // refusal.
  if (!inv) return inv.error();
  LicenseCheck check = LicensePrecondition(plan->tenant_id, part_number, human_name, *inv);
  plan->preconditions.push_back(std::move(check.precondition));
  if (!check.refusal.empty()) plan->refusals.push_back(std::move(check.refusal));
  if (!part_number.empty()) {
    if (std::optional<Sku> sku = inv->Lookup(part_number)) {
      // Records the tenant's spelling instead of the caller's: "sku_01" is stored as "SKU_01" if
      // that is how the inventory has it.
      plan->licenses.push_back(sku->sku_part_number);
    }
  }
  return {};
}

// Compares ids exactly, letter case included, and stops at the first one missing in the order of
// ids. Extra steps and a different step order pass this check.
base::Result<void> RequirePlanSteps(const ProvisioningPlan& plan,
                                    const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    const bool carried = std::any_of(plan.steps.begin(), plan.steps.end(),
                                     [&](const Step& s) { return s.id == id; });
    if (!carried) {
      return Errorf(
          "%w: plan %s does not carry the %q step, so this adapter will not act outside the plan "
          "that was approved; re-plan rather than applying a plan whose steps were edited",
          ErrPlanRefused(), plan.plan_id, id);
    }
  }
  return {};
}

// Folds just the argument and relies on assigned_sku_ids being lower case already, as LookupUser
// stores them. An id put there in upper case would not match.
bool UserRecord::HasLicenseSKU(std::string_view sku_id) const {
  const std::string want = base::text::ToLower(TrimSpace(sku_id));
  return std::find(assigned_sku_ids.begin(), assigned_sku_ids.end(), want) !=
         assigned_sku_ids.end();
}

// There are three outcomes to tell apart: an error, success with false for an account that does
// not exist, and success with true and a filled record. Callers must test the flag before they use
// the record.
base::Result<std::pair<UserRecord, bool>> LookupUser(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     std::string_view upn) {
  // A blank name is turned away before any request, because it would leave the path without a user
  // segment.
  if (TrimSpace(upn).empty()) {
    return Errorf("%w: a mailbox or Teams surface needs the agent account's user principal name",
                  ErrBadRequest());
  }
  const std::string path = "/users/" + PathSegment(upn) +
                           "?$select=id,userPrincipalName,mail,mailNickname,assignedLicenses";
  Answer a = Call(ctx, c, tenant_id, kV1, "GET", path);
  if (a.error) {
    if (IsNotFound(*a.error)) return std::pair<UserRecord, bool>(UserRecord{}, false);
    return *a.error;
  }
  // The label carries the placeholder {upn}, which keeps the account name out of the decoding
  // error.
  base::Result<WireUser> w = DecodeAnswer<WireUser>("GET /v1.0/users/{upn}", a.result);
  if (!w) return w.error();
  UserRecord u{std::move(w->id),
               std::move(w->user_principal_name),
               std::move(w->mail),
               std::move(w->mail_nickname),
               {}};
  for (const AssignedLicense& l : w->assigned_licenses) {
    u.assigned_sku_ids.push_back(base::text::ToLower(l.sku_id));
  }
  return std::pair<UserRecord, bool>(std::move(u), true);
}

// Does not treat a missing object specially: the not-found error is returned as it came, and
// LookupDirectoryObjectID depends on recognising it.
base::Result<std::string> ReadDirectoryID(const base::Context* ctx, const Client& c,
                                          std::string_view tenant_id, std::string_view path) {
  Answer a = Call(ctx, c, tenant_id, kV1, "GET", path);
  if (a.error) return *a.error;
  base::Result<DirectoryObject> obj =
      DecodeAnswer<DirectoryObject>("GET " + std::string(path), a.result);
  if (!obj) return obj.error();
  std::string id(TrimSpace(obj->id));
  // An answer that decodes but has a blank id is an error, so callers never receive an empty id as
  // success.
  if (id.empty()) {
    return Errorf("%w: Graph answered for %q with no object id",
                  provision::ErrProviderUnavailable(), path);
  }
  return id;
}

// Tries the collections in turn and returns the first id found, at a cost of one to three
// requests.
base::Result<std::string> LookupDirectoryObjectID(const base::Context* ctx, const Client& c,
                                                  const provision::GrantRequest& req) {
  const std::string principal(TrimSpace(req.principal));
  if (principal.empty()) return Errorf("%w: no principal to resolve", provision::ErrBadRequest());
  for (std::string_view collection : {"/users/", "/directoryObjects/", "/servicePrincipals/"}) {
    const std::string path = std::string(collection) + PathSegment(principal) + "?$select=id";
    base::Result<std::string> id = ReadDirectoryID(ctx, c, req.tenant_id, path);
    if (id) return id;
    // Only not-found moves on to the next collection. Any other failure ends the search, since
    // going on could end in "no directory object" for a principal that does exist.
    if (!IsNotFound(id.error())) return id.error();
  }
  return Errorf("%w: no directory object %q in tenant %q, so there is nobody to grant access to",
                provision::ErrNoTarget(), principal, req.tenant_id);
}

}  // namespace internal_microsoft

}  // namespace tevu::surface::microsoft
