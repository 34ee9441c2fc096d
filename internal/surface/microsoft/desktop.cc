/*
 * Plans, applies, revokes and inspects Windows 365 desktops through Microsoft Graph. There is no
 * per-user create call, so a desktop is given by adding the principal to an Entra group and
 * assigning a provisioning policy to that group. Plan reads the tenant and collects preconditions
 * and refusals without writing. Apply checks the live tenant again, writes membership and then
 * assignment, and looks for the resulting Cloud PC. Revoke removes the membership and ends the
 * grace period, while inspection turns a Cloud PC's status into a surface state. Plan and Apply
 * share step ids and spec parsing, so the two must change together.
 */
#include "internal/surface/microsoft/desktop.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/microsoft/internal.h"

namespace tevu::surface::microsoft {

using namespace internal_microsoft;  // NOLINT: the package's own helpers

namespace internal_microsoft {

// The unnamed pointer parameter carries no data; its type selects the overload for the record
// wanted. The codec is a function-local static, built on the first call and then returned by
// reference, as in the other overloads here.
const base::json::RecordCodec<PolicyAssignmentTarget>& JsonCodec(const PolicyAssignmentTarget*) {
  static const base::json::RecordCodec<PolicyAssignmentTarget> codec(
      "microsoft.cloudPcManagementAssignmentTarget",
      {
          {"@odata.type", &PolicyAssignmentTarget::odata_type},
          {"groupId", &PolicyAssignmentTarget::group_id},
      });
  return codec;
}
// Maps just the nested target, which is the part of an assignment that the classification below
// reads.
const base::json::RecordCodec<PolicyAssignment>& JsonCodec(const PolicyAssignment*) {
  static const base::json::RecordCodec<PolicyAssignment> codec(
      "microsoft.cloudPcProvisioningPolicyAssignment", {{"target", &PolicyAssignment::target}});
  return codec;
}

// Sorts an assignment into "exclusion", "global", "group" or "unsupported" by looking for words
// inside the lower-cased type, so prefixes and letter case do not matter. The order of the tests
// decides the answer when a target fits several of them.
std::string AssignmentTargetKind(const PolicyAssignment& a) {
  const std::string type = base::text::ToLower(TrimSpace(a.target.odata_type));
  const std::string_view group = TrimSpace(a.target.group_id);
  // Tested first because an exclusion target can carry a group id too; further down it would pass
  // for an ordinary "group" assignment.
  if (base::text::Contains(type, "exclusion")) return "exclusion";
  // These two names mean the whole tenant even if a group id is present, so the id is not
  // consulted.
  if (base::text::Contains(type, "alllicensedusers") || base::text::Contains(type, "alldevices")) {
    return "global";
  }
  // The bare word "all" is a loose match, so it counts only without a group id. A type that merely
  // contains those letters but names group g1 falls through and becomes "group".
  if (base::text::Contains(type, "all") && group.empty()) return "global";
  // From here the id alone decides: a target with a group id is a "group" whatever its type says,
  // even when the type is blank.
  if (!group.empty()) return "group";
  return "unsupported";
}

// Lists what replacing the policy's assignments with `group_id` alone would destroy. Other groups
// appear by id and non-group targets by their kind. For group a1, a list of a1, b2 and an
// all-devices target gives {"b2", "global"}; an empty result means nothing foreign is assigned.
std::vector<std::string> ForeignAssignments(const std::vector<PolicyAssignment>& list,
                                            std::string_view group_id) {
  std::vector<std::string> out;
  for (const PolicyAssignment& a : list) {
    const std::string kind = AssignmentTargetKind(a);
    if (kind != "group") {
      out.push_back(kind);
      continue;
    }
    // The id cannot be blank here, since AssignmentTargetKind answers "group" only for a non-empty
    // trimmed id.
    const std::string_view group = TrimSpace(a.target.group_id);
    if (!EqualFold(group, group_id)) out.emplace_back(group);
  }
  // Sorting keeps the refusal texts the same whatever order Graph returns the assignments in.
  // Duplicates are kept.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace internal_microsoft

namespace {

// The first five ids are the steps of a plan: Plan writes them and Apply insists on them. Changing
// the text of one means that plans made earlier no longer match.
constexpr std::string_view kStepLicenses = "desktop/verify-licenses";
constexpr std::string_view kStepPolicy = "desktop/verify-policy";
constexpr std::string_view kStepMember = "desktop/add-group-member";
constexpr std::string_view kStepAssign = "desktop/assign-policy";
constexpr std::string_view kStepCloudPC = "desktop/verify-cloudpc";
// This id and the next label rows in Revoke's result; Plan does not emit them.
constexpr std::string_view kStepRemove = "desktop/remove-group-member";
constexpr std::string_view kStepGrace = "desktop/end-grace-period";

// Ends in a slash because an escaped id is appended directly. kCloudPCs below has none, since it
// is also requested as a collection and Revoke adds the slash itself.
constexpr std::string_view kPolicies = "/deviceManagement/virtualEndpoint/provisioningPolicies/";
constexpr std::string_view kCloudPCs = "/deviceManagement/virtualEndpoint/cloudPCs";
// The *Op strings keep a literal {id}. They are handed to decoding and paging as operation labels,
// while the real request paths are built separately.
constexpr std::string_view kPolicyOp =
    "GET /v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/{id}";
constexpr std::string_view kAssignmentsOp =
    "GET /v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/{id}/assignments";
constexpr std::string_view kCloudPCsOp = "GET /v1.0/deviceManagement/virtualEndpoint/cloudPCs";
// Written into the assign body. Lower-cased, it contains neither "exclusion" nor "all", so
// together with its group id it classifies as "group" when the list is read back.
constexpr std::string_view kGroupAssignmentType =
    "microsoft.graph.cloudPcManagementGroupAssignmentTarget";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "desktop";

// Holds just the two fields that LookupPolicy asks for in its $select; a field added here must be
// added to that query as well.
struct ProvisioningPolicy {
  std::string id;
  std::string display_name;
};
struct PolicyAssignmentPage {
  std::vector<PolicyAssignment> value;
  std::string next_link;
};
// Values are kept as received. CloudPCState normalises the status for comparison only, so messages
// show Graph's own spelling, and the grace period end is printed without being parsed as a date.
struct CloudPC {
  std::string id;
  std::string display_name;
  std::string user_principal;
  std::string user_id;
  std::string status;
  std::string service_plan_name;
  std::string provisioned_at;
  std::string grace_period_end;
};
struct CloudPCPage {
  std::vector<CloudPC> value;
  std::string next_link;
};

const base::json::RecordCodec<ProvisioningPolicy>& JsonCodec(const ProvisioningPolicy*) {
  static const base::json::RecordCodec<ProvisioningPolicy> codec(
      "microsoft.cloudPcProvisioningPolicy", {
                                                 {"id", &ProvisioningPolicy::id},
                                                 {"displayName", &ProvisioningPolicy::display_name},
                                             });
  return codec;
}
const base::json::RecordCodec<PolicyAssignmentPage>& JsonCodec(const PolicyAssignmentPage*) {
  static const base::json::RecordCodec<PolicyAssignmentPage> codec(
      "microsoft.cloudPcProvisioningPolicyAssignmentPage",
      {
          {"value", &PolicyAssignmentPage::value},
          {"@odata.nextLink", &PolicyAssignmentPage::next_link},
      });
  return codec;
}
// Both userPrincipalName and userId are decoded because CloudPCMatches accepts a principal given
// in either form.
const base::json::RecordCodec<CloudPC>& JsonCodec(const CloudPC*) {
  static const base::json::RecordCodec<CloudPC> codec(
      "microsoft.cloudPC", {
                               {"id", &CloudPC::id},
                               {"displayName", &CloudPC::display_name},
                               {"userPrincipalName", &CloudPC::user_principal},
                               {"userId", &CloudPC::user_id},
                               {"status", &CloudPC::status},
                               {"servicePlanName", &CloudPC::service_plan_name},
                               {"provisionedDateTime", &CloudPC::provisioned_at},
                               {"gracePeriodEndDateTime", &CloudPC::grace_period_end},
                           });
  return codec;
}
const base::json::RecordCodec<CloudPCPage>& JsonCodec(const CloudPCPage*) {
  static const base::json::RecordCodec<CloudPCPage> codec(
      "microsoft.cloudPCPage", {
                                   {"value", &CloudPCPage::value},
                                   {"@odata.nextLink", &CloudPCPage::next_link},
                               });
  return codec;
}

// The settings that must be present both in a request when planning and in the plan when applying.
struct DesktopSpec {
  std::string policy_id;
  std::string group_id;
  std::string sku_name;
};

// A template so that Plan can pass a request and Apply a plan, with both held to the same rules.
// The first key that RequireSpec rejects ends the parse, so the caller gets one error and no
// half-filled spec.
template <typename Src>
base::Result<DesktopSpec> ParseDesktopSpec(std::string_view surface_id, const Src& src) {
  DesktopSpec out;
  // Each pair joins a key to the address of its field in `out`, which lets one loop fill the whole
  // struct. The keys are checked in the order written.
  for (auto [key, field] :
       {std::pair{"policy_id", &out.policy_id}, std::pair{"group_id", &out.group_id},
        std::pair{"sku", &out.sku_name}}) {
    base::Result<std::string> v = RequireSpec(surface_id, src, key);
    if (!v) return v.error();
    *field = *std::move(v);
  }
  return out;
}

// The part numbers the SKU needs in this tenant: the request's "license_skus"
// when declared, else the catalogue's; nothing when neither names any.
template <typename Src>
std::vector<std::string> RequiredPartNumbers(const Src& src, const desktops::SKU& sku) {
  // A declared value wins even if nothing is left after trimming. "A, ,B" gives {"A", "B"}, while
  // "," gives an empty list and does not fall back to the catalogue; both callers turn an empty
  // list into a refusal.
  if (std::optional<std::string> declared = src.SpecValue("license_skus")) {
    std::vector<std::string> out;
    for (const std::string& part : base::text::Split(*declared, ",")) {
      const std::string_view p = TrimSpace(part);
      if (!p.empty()) out.emplace_back(p);
    }
    return out;
  }
  return sku.sku_part_numbers;
}

// A SKU named like `sku` whose licences are the part numbers, so that the
// inventory's part numbers can be checked against it.
desktops::SKU ByPartNumbers(const desktops::SKU& sku, const std::vector<std::string>& parts) {
  // The remaining fields stay at their defaults, so the result suits the licence comparison and
  // its message but does not replace the catalogue entry.
  desktops::SKU out;
  out.name = sku.name;
  out.licenses = parts;
  return out;
}

// Returns by value, either a copy of the configured catalogue or a new default one when the
// pointer is null. Callers can therefore look up a SKU in the temporary, provided they keep the
// result by value.
desktops::Catalogue CatalogueOf(const Desktop& d) {
  return d.catalogue != nullptr ? *d.catalogue : desktops::NewCatalogue();
}

// The id comes from the spec, so it goes through PathSegment before it becomes part of a URL path.
std::string PolicyPath(std::string_view policy_id) {
  return std::string(kPolicies) + PathSegment(policy_id);
}

// Has three outcomes: an error when the read failed, an empty optional when the policy does not
// exist, and the policy itself. Callers must test the Result first and the optional second.
base::Result<std::optional<ProvisioningPolicy>> LookupPolicy(const base::Context* ctx,
                                                             const Client& c,
                                                             std::string_view tenant_id,
                                                             std::string_view policy_id) {
  Answer a = Call(ctx, c, tenant_id, kV1, "GET", PolicyPath(policy_id) + "?$select=id,displayName");
  if (a.error) {
    // Not-found is the one failure that means absence. Others stay errors, so a policy that could
    // not be read is not reported as missing.
    if (IsNotFound(*a.error)) return std::optional<ProvisioningPolicy>();
    return *a.error;
  }
  base::Result<ProvisioningPolicy> p = DecodeAnswer<ProvisioningPolicy>(kPolicyOp, a.result);
  if (!p) return p.error();
  return std::optional<ProvisioningPolicy>(*std::move(p));
}

// The policy's whole assignment list, every page of it: the assign action
// replaces the list, so an assignment left unread would be an assignment
// overwritten. A policy Graph does not know (404 on the first page) has
// none.
base::Result<std::vector<PolicyAssignment>> PolicyAssignments(const base::Context* ctx,
                                                              const Client& c,
                                                              std::string_view tenant_id,
                                                              std::string_view policy_id) {
  std::vector<PolicyAssignment> out;
  // Tells a 404 on the first page from one on a later page. After a page has arrived, a 404 must
  // remain an error; otherwise a partial list would be dropped and the policy would look
  // unassigned.
  bool read_any = false;
  base::Result<void> read = ReadPages<PolicyAssignmentPage>(
      ctx, c, tenant_id, kV1, PolicyPath(policy_id) + "/assignments", std::string(kAssignmentsOp),
      [&](PolicyAssignmentPage& page) {
        read_any = true;
        // The page is passed by mutable reference, so its entries are moved out and it should not
        // be read afterwards.
        for (PolicyAssignment& a : page.value) out.push_back(std::move(a));
      });
  if (!read) {
    if (!read_any && IsNotFound(read.error())) return std::vector<PolicyAssignment>();
    return read.error();
  }
  return out;
}

// The kind is tested as well as the id, because an exclusion target that names this same group
// does not assign the policy to it.
bool PolicyAssignedTo(const std::vector<PolicyAssignment>& list, std::string_view group_id) {
  return std::any_of(list.begin(), list.end(), [&](const PolicyAssignment& a) {
    return AssignmentTargetKind(a) == "group" && EqualFold(TrimSpace(a.target.group_id), group_id);
  });
}

bool CloudPCMatches(const CloudPC& pc, std::string_view principal) {
  const std::string_view p = TrimSpace(principal);
  // Without this test a blank principal would match any Cloud PC whose user fields are blank, and
  // Revoke could then act on somebody else's desktop.
  if (p.empty()) return false;
  // Either the user principal name or the user id may match, ignoring case and surrounding spaces.
  return EqualFold(TrimSpace(pc.user_principal), p) || EqualFold(TrimSpace(pc.user_id), p);
}

// The principal's Cloud PC, looked for over every page of the tenant's
// Cloud PCs: one on a later page is as alive as one on the first.
base::Result<std::optional<CloudPC>> CloudPCsFor(const base::Context* ctx, const Client& c,
                                                 std::string_view tenant_id,
                                                 std::string_view principal) {
  std::optional<CloudPC> found;
  base::Result<void> read =
      ReadPages<CloudPCPage>(ctx, c, tenant_id, kV1, std::string(kCloudPCs),
                             std::string(kCloudPCsOp), [&](CloudPCPage& page) {
                               for (CloudPC& pc : page.value) {
                                 // The first match wins, and testing `found` first skips the
                                 // comparison for later entries. The callback returns nothing, so
                                 // it cannot end the paging early.
                                 if (!found && CloudPCMatches(pc, principal)) found = std::move(pc);
                               }
                             });
  if (!read) return read.error();
  return found;
}

// Addresses one membership. GroupMember reads this path as it stands, and Revoke appends "/$ref"
// to delete it.
std::string MemberPath(std::string_view group_id, std::string_view principal) {
  return "/groups/" + PathSegment(group_id) + "/members/" + PathSegment(principal);
}

// Whether the principal is a member of the group; 404 means it is not.
base::Result<bool> GroupMember(const base::Context* ctx, const Client& c,
                               std::string_view tenant_id, std::string_view group_id,
                               std::string_view principal) {
  // A successful answer is itself the proof of membership; its body is not decoded.
  Answer a = Call(ctx, c, tenant_id, kV1, "GET", MemberPath(group_id, principal));
  if (a.error) {
    if (IsNotFound(*a.error)) return false;
    return *a.error;
  }
  return true;
}

// `performed` is true for a row that records a write and false for one that records a check or
// something already in place. Apply derives its outcome from this flag, so a wrong value would
// misreport a no-op as a change.
StepResult Row(std::string_view id, std::string verb, std::string object, bool performed,
               std::string detail = "", std::string provider_ref = "") {
  return StepResult{.step_id = std::string(id),
                    .verb = std::move(verb),
                    .object = std::move(object),
                    .performed = performed,
                    .detail = std::move(detail),
                    .provider_ref = std::move(provider_ref)};
}

// Records problems in the plan and returns no error, so the caller still gets a plan showing every
// refusal. `parts` are the part numbers compared with the inventory; sku.licenses supplies the
// names used in messages.
void PlanLicencePreconditions(ProvisioningPlan* plan, const std::vector<std::string>& parts,
                              const desktops::SKU& sku, const Inventory& inv) {
  const std::string& tenant = plan->tenant_id;
  const std::string names = Join(sku.licenses, ", ");
  Precondition p{.kind = "license", .required = true};
  // Handled apart because an empty requirement has nothing that could be missing, and the
  // comparison below would then present an unchecked licence as satisfied.
  if (parts.empty()) {
    p.name = names;
    p.detail =
        "the skuPartNumbers this SKU requires were not declared, so the plan cannot check them; "
        "TEVU does not keep a vendor SKU list that would silently go stale";
    plan->refusals.push_back(
        Sprintf("declare the tenant's skuPartNumbers for SKU %s (spec %s, read them from GET "
                "/v1.0/subscribedSkus) so the plan can check %s",
                sku.name, "license_skus", names));
    plan->preconditions.push_back(std::move(p));
    return;
  }
  const std::vector<std::string> missing =
      desktops::MissingLicenses(ByPartNumbers(sku, parts), inv.PartNumbers());
  if (!missing.empty()) {
    const std::string list = Join(missing, ", ");
    p.name = list;
    p.detail = Sprintf("tenant %s must be subscribed to %s before a Cloud PC will provision",
                       tenant, list);
    plan->refusals.push_back(Sprintf(
        "SKU %s requires %s; tenant %s is missing the subscription(s) %s. The tenant currently "
        "owns: %s",
        sku.name, names, tenant, list, OwnedLabel(inv)));
  } else {
    p.name = Join(parts, ", ");
    p.detail = Sprintf("tenant %s is subscribed to every skuPartNumber this SKU requires", tenant);
    p.satisfied = true;
    // Plan has already put the SKU's licence names in this list; the part numbers follow them once
    // the tenant is known to own them all.
    for (const std::string& part : parts) plan->licenses.push_back(part);
  }
  plan->preconditions.push_back(std::move(p));
}

// Returns an error only when Graph could not be read. A missing policy or foreign assignments
// become unmet preconditions with refusals, so both can be reported in one plan.
base::Result<void> PlanPolicyPreconditions(const base::Context* ctx, const Client& c,
                                           ProvisioningPlan* plan, const DesktopSpec& spec) {
  const std::string& tenant = plan->tenant_id;
  const std::string& y = spec.policy_id;
  base::Result<std::optional<ProvisioningPolicy>> policy = LookupPolicy(ctx, c, tenant, y);
  if (!policy) return policy.error();
  Precondition exists{.kind = "directory", .name = y, .required = true};
  // This tests the inner optional, meaning whether the policy exists; the Result around it was
  // checked above.
  if (*policy) {
    exists.detail = Sprintf("provisioning policy %q exists", (*policy)->display_name);
    exists.satisfied = true;
  } else {
    exists.detail = Sprintf("provisioning policy %s must exist in tenant %s", y, tenant);
    plan->refusals.push_back(Sprintf(
        "provisioning policy %s does not exist in tenant %s; create it (with the image and the "
        "join type you want) before planning this desktop",
        y, tenant));
  }
  plan->preconditions.push_back(std::move(exists));

  // Also runs when the policy is missing. PolicyAssignments then gives an empty list for the 404,
  // so no second refusal is added.
  base::Result<std::vector<PolicyAssignment>> list = PolicyAssignments(ctx, c, tenant, y);
  if (!list) return list.error();
  // Tenant-wide and exclusion targets count as foreign too, because replacing the list would drop
  // them just as it would drop another group.
  const std::vector<std::string> foreign = ForeignAssignments(*list, spec.group_id);
  if (!foreign.empty()) {
    const std::string joined = Join(foreign, ", ");
    plan->preconditions.push_back(Precondition{
        .kind = "directory",
        .name = y,
        .detail =
            Sprintf("policy %s already assigns %d other group(s): %s", y, foreign.size(), joined),
        .satisfied = false,
        .required = true});
    plan->refusals.push_back(Sprintf(
        "policy %s already assigns other groups (%s) and the assign action replaces the whole "
        "list; this adapter will not silently remove another team's desktops. Use a policy "
        "dedicated to agents, or assign group %s to it yourself",
        y, joined, spec.group_id));
  }
  return {};
}

// The Cloud PC state an inspection reports for a status, trimmed and
// lower-cased.
std::pair<State, std::string> CloudPCState(const CloudPC& pc) {
  // Entries must be written in lower case, since the status is lower-cased before the lookup and a
  // mixed-case entry would not match.
  static const std::set<std::string> kProducing = {"resizing",
                                                   "preparing",
                                                   "restoring",
                                                   "movingregion",
                                                   "provisioning",
                                                   "notprovisioned",
                                                   "pendingprovision",
                                                   "preparingprovsion",
                                                   "resizependinglicense",
                                                   "updatingsinglesignon",
                                                   "modifyingsinglesignon",
                                                   "refreshpolicyconfiguration"};
  const std::string status = base::text::ToLower(TrimSpace(pc.status));
  // A missing status counts as still provisioning, so that it does not reach the suspended
  // fallback below.
  if (status.empty()) {
    return {State::kProvisioning, Sprintf("Cloud PC %s reported no status", pc.display_name)};
  }
  if (status == "provisioned" || status == "provisionedwithwarnings") {
    return {State::kActive,
            Sprintf("Cloud PC %s is %s (%s)", pc.display_name, pc.status, pc.service_plan_name)};
  }
  if (kProducing.contains(status)) {
    return {State::kProvisioning, Sprintf("Cloud PC %s is %s; the platform is still producing it",
                                          pc.display_name, pc.status)};
  }
  // The fallback for every status not named above. For example, "inGracePeriod" becomes
  // "ingraceperiod", is not in the set and is reported as suspended. A new status that means work
  // in progress has to be added to the set or it ends here.
  return {State::kSuspended, Sprintf("Cloud PC %s is %s (grace period ends %s)", pc.display_name,
                                     pc.status, pc.grace_period_end)};
}

}  // namespace

// Answers from the catalogue alone, so it works without a Graph client.
std::vector<desktops::SKU> Desktop::ListSKUs() const { return CatalogueOf(*this).SKUs(); }

base::Result<ProvisioningPlan> Desktop::Plan(const base::Context* ctx,
                                             const ProvisioningRequest& request) {
  // Must stay ahead of the reads below, which dereference `client` without testing it again.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<DesktopSpec> spec = ParseDesktopSpec(request.surface_id, request);
  if (!spec) return spec.error();
  const desktops::Catalogue cat = CatalogueOf(*this);
  std::optional<desktops::SKU> sku = cat.Lookup(spec->sku_name);
  // An unknown SKU is an error and not a refusal, because without the entry there are no licence
  // requirements to plan with. It is found before any call to Graph.
  if (!sku) {
    return Errorf(
        "%w: SKU %q is not in this deployment's catalogue (known: %s); register it with its "
        "licence requirements rather than guessing",
        desktops::ErrUnknownSKU(), spec->sku_name, Join(cat.Names(), ", "));
  }

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"microsoft.graph v1.0"};
  for (const std::string& l : sku->licenses) plan.licenses.push_back(l);
  plan.monthly_cost_usd = sku->declared_monthly_cost_usd;
  // Zero is taken as "not declared", and the note keeps the figure from being read as a free
  // desktop.
  if (sku->declared_monthly_cost_usd == 0) {
    plan.notes.push_back(
        "no monthly cost is declared for this SKU; set it from your agreement, because TEVU does "
        "not read vendor price lists");
  }
  if (!sku->verified.empty())
    plan.notes.push_back("licence requirement read from " + sku->verified);
  RecordPrincipal(&plan, request.principal);
  plan.notes.push_back(
      "Windows 365 provisions from a provisioning policy assigned to an Entra group; there is no "
      "per-user create call, so this plan adds the principal to the group and ensures the policy "
      "is assigned to it");
  plan.notes.push_back(
      "the policy assign action REPLACES the policy's assignment list; this adapter refuses to "
      "touch a policy that already assigns another group rather than silently removing it");

  // Taken from the request here and from the plan in VerifyLicenses, through the same function, so
  // both stages demand the same part numbers from the same declaration.
  const std::vector<std::string> parts = RequiredPartNumbers(request, *sku);
  base::Result<Inventory> inv = client->SubscribedSKUs(ctx, request.tenant_id);
  if (!inv) return inv.error();
  PlanLicencePreconditions(&plan, parts, *sku, *inv);
  // Refusals found by the licence check do not stop this one; only a failed read ends planning
  // without a plan.
  if (base::Result<void> ok = PlanPolicyPreconditions(ctx, *client, &plan, *spec); !ok) {
    return ok.error();
  }

  const std::string& t = request.tenant_id;
  const std::string& r = request.principal;
  const std::string& y = spec->policy_id;
  const std::string& g = spec->group_id;
  // The steps are listed in the order of Apply's work and are added even when the plan carries
  // refusals. The last argument of each is a key built from the tenant and the objects concerned:
  // tenant t1, group g1 and principal u1 give "member:t1:g1:u1" for the membership step.
  plan.steps.push_back(NewStep(kStepLicenses, "verify", "licenses",
                               "read the tenant's subscription inventory", "GET",
                               "/v1.0/subscribedSkus", "licenses:" + t));
  plan.steps.push_back(NewStep(
      kStepPolicy, "verify", y, "read the provisioning policy and its assignments", "GET",
      "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/{id}", "policy:" + t + ":" + y));
  plan.steps.push_back(NewStep(kStepMember, "assign", g, Sprintf("add %s to Entra group %s", r, g),
                               "POST", "/v1.0/groups/{group-id}/members/$ref",
                               "member:" + t + ":" + g + ":" + r));
  plan.steps.push_back(
      NewStep(kStepAssign, "assign", y, Sprintf("assign provisioning policy %s to group %s", y, g),
              "POST", "/v1.0/deviceManagement/virtualEndpoint/provisioningPolicies/{id}/assign",
              "assign:" + t + ":" + y + ":" + g));
  plan.steps.push_back(
      NewStep(kStepCloudPC, "verify", r, "read the Cloud PC back so a re-apply is a no-op", "GET",
              "/v1.0/deviceManagement/virtualEndpoint/cloudPCs", "cloudpc:" + t + ":" + r));
  return plan;
}

namespace {

// The principal the desktop is given to, and later taken from: the plan's,
// which its spec records.
base::Result<std::string> PlanPrincipal(const ProvisioningPlan& plan) {
  std::string principal(TrimSpace(plan.principal));
  if (principal.empty()) {
    return Errorf("%w: plan %s names no principal, so there is nobody to give the desktop to",
                  ErrBadRequest(), plan.plan_id);
  }
  // A plan with no recorded principal is accepted. If one is recorded it must match exactly,
  // including letter case: a plan recording u1 but naming u2 is refused, so access cannot move to
  // someone else between planning and applying.
  if (std::optional<std::string> recorded = plan.SpecValue("principal");
      recorded && *recorded != principal) {
    return Errorf("%w: plan %s records principal %q but names %q; re-plan", ErrPlanRefused(),
                  plan.plan_id, *recorded, principal);
  }
  return principal;
}

// The tenant owns every subscription the SKU needs.
base::Result<void> VerifyLicenses(const base::Context* ctx, const Client& c,
                                  const ProvisioningPlan& plan, const desktops::SKU& sku,
                                  Result& res) {
  const std::vector<std::string> parts = RequiredPartNumbers(plan, sku);
  if (parts.empty()) {
    return Errorf(
        "%w: the plan declares no skuPartNumbers for SKU %s, so the licence cannot be checked",
        ErrPlanRefused(), sku.name);
  }
  base::Result<Inventory> inv = c.SubscribedSKUs(ctx, plan.tenant_id);
  if (!inv) return inv.error();
  const desktops::SKU needed = ByPartNumbers(sku, parts);
  if (std::vector<std::string> missing = desktops::MissingLicenses(needed, inv->PartNumbers());
      !missing.empty()) {
    return Errorf("%w: %s", desktops::ErrNoLicense(), desktops::RefusalFor(needed, missing));
  }
  res.steps.push_back(Row(kStepLicenses, "verify", "licenses", false,
                          "the tenant owns every required subscription"));
  return {};
}

// The policy: it must exist and assign nothing but this group. Gives its
// assignments as read.
base::Result<std::vector<PolicyAssignment>> VerifyPolicy(const base::Context* ctx, const Client& c,
                                                         const std::string& tenant,
                                                         const std::string& y,
                                                         const std::string& g) {
  base::Result<std::optional<ProvisioningPolicy>> policy = LookupPolicy(ctx, c, tenant, y);
  if (!policy) return policy.error();
  if (!*policy) {
    return Errorf("%w: provisioning policy %s does not exist", ErrPlanRefused(), y);
  }
  base::Result<std::vector<PolicyAssignment>> first = PolicyAssignments(ctx, c, tenant, y);
  if (!first) return first.error();
  if (std::vector<std::string> foreign = ForeignAssignments(*first, g); !foreign.empty()) {
    return Errorf(
        "%w: policy %s already assigns other groups (%s), and the assign action replaces the "
        "whole list; refusing to remove another team's desktops",
        ErrPlanRefused(), y, Join(foreign, ", "));
  }
  return first;
}

// The principal's membership of the group.
base::Result<void> ApplyMember(const base::Context* ctx, const Client& c, const std::string& tenant,
                               const std::string& g, const std::string& principal, Result& res) {
  base::Result<bool> member = GroupMember(ctx, c, tenant, g, principal);
  if (!member) return member.error();
  if (*member) {
    res.steps.push_back(Row(kStepMember, "assign", g, false, "the principal is already a member"));
  } else {
    // Graph adds a member by reference: the body holds the full URL of the directory object, not
    // the bare id.
    Value body = Value::EmptyObject();
    body.Set("@odata.id", Value::FromString(std::string(kPublicRoot) + "/v1.0/directoryObjects/" +
                                            PathSegment(principal)));
    Answer a =
        Call(ctx, c, tenant, kV1, "POST", "/groups/" + PathSegment(g) + "/members/$ref", &body);
    if (a.error) return *a.error;
    res.steps.push_back(Row(kStepMember, "assign", g, true));
  }
  return {};
}

// The policy's assignment to the group, written only over an empty list
// (`first` is the list as first read) and read back.
base::Result<void> ApplyAssignment(const base::Context* ctx, const Client& c,
                                   const std::string& tenant, const std::string& y,
                                   const std::string& g, const std::vector<PolicyAssignment>& first,
                                   Result& res) {
  // The cheap case: the list VerifyPolicy read already names the group, so there is nothing to
  // write and no need to read again.
  if (PolicyAssignedTo(first, g)) {
    res.steps.push_back(
        Row(kStepAssign, "assign", y, false, "the policy already assigns this group"));
  } else {
    // Read again right before the write, because the membership step has run since the first read
    // and the assign action would overwrite anything added meanwhile.
    base::Result<std::vector<PolicyAssignment>> second = PolicyAssignments(ctx, c, tenant, y);
    if (!second) return second.error();
    if (std::vector<std::string> foreign = ForeignAssignments(*second, g); !foreign.empty()) {
      return Errorf(
          "%w: policy %s was concurrently assigned to other groups (%s) between this adapter's "
          "read and its write, and the assign action replaces the whole list; refusing to remove "
          "another team's desktops -- re-plan against the policy as it stands now",
          ErrPlanRefused(), y, Join(foreign, ", "));
    }
    // Somebody else made the same assignment in the meantime. The goal is met, so the row is
    // marked as not performed.
    if (PolicyAssignedTo(*second, g)) {
      res.steps.push_back(Row(kStepAssign, "assign", y, false,
                              "the policy was concurrently assigned to this group; nothing was "
                              "written"));
    } else {
      // The second read must have been empty to get here: an entry for another target was refused
      // above, and one for this group took the previous branch. A body with a single assignment
      // therefore replaces nothing that was read.
      Value target = Value::EmptyObject();
      target.Set("@odata.type", Value::FromString(std::string(kGroupAssignmentType)));
      target.Set("groupId", Value::FromString(g));
      Value one = Value::EmptyObject();
      one.Set("target", std::move(target));
      Value body = Value::EmptyObject();
      body.Set("assignments", Value::FromArray({std::move(one)}));
      Answer a = Call(ctx, c, tenant, kV1, "POST", PolicyPath(y) + "/assign", &body);
      if (a.error) return *a.error;
      // An accepted request is not taken as proof. The row is marked performed only after a third
      // read shows the group on the policy.
      base::Result<std::vector<PolicyAssignment>> third = PolicyAssignments(ctx, c, tenant, y);
      if (!third) return third.error();
      if (!PolicyAssignedTo(*third, g)) {
        return Errorf(
            "%w: Graph accepted the assign for policy %s but group %s does not read back on it, "
            "so this adapter does not report the assignment as applied; re-run the apply",
            ErrNotApplied(), y, g);
      }
      res.steps.push_back(Row(kStepAssign, "assign", y, true));
    }
  }
  return {};
}

}  // namespace

// Runs the gates on the plan first, then the licence and policy checks, and only then the writes.
// A plan that fails a check leaves both the group and the policy untouched.
base::Result<Result> Desktop::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok =
          ReadyToApply(client != nullptr, plan, kAdapter, kClientName, kKindDesktop, "desktop");
      !ok) {
    return ok.error();
  }
  // This and the next check work as a pair: one rejects steps that do not belong to a desktop
  // plan, the other rejects a plan that lacks one of the five. Together they keep Apply from doing
  // work the plan does not show.
  if (base::Result<void> ok = RefuseForeignPlanSteps(plan, DesktopPlanSteps()); !ok) {
    return ok.error();
  }
  if (base::Result<void> ok = RequirePlanSteps(
          plan, {std::string(kStepLicenses), std::string(kStepPolicy), std::string(kStepMember),
                 std::string(kStepAssign), std::string(kStepCloudPC)});
      !ok) {
    return ok.error();
  }
  base::Result<DesktopSpec> spec = ParseDesktopSpec(plan.surface_id, plan);
  if (!spec) return spec.error();
  // Looked up again because the plan carries only the SKU's name; an entry removed from the
  // catalogue since planning stops the apply here.
  std::optional<desktops::SKU> sku = CatalogueOf(*this).Lookup(spec->sku_name);
  if (!sku) {
    return Errorf("%w: SKU %q is not in this deployment's catalogue", desktops::ErrUnknownSKU(),
                  spec->sku_name);
  }
  base::Result<std::string> principal = PlanPrincipal(plan);
  if (!principal) return principal.error();
  const std::string& tenant = plan.tenant_id;
  const std::string& y = spec->policy_id;
  const std::string& g = spec->group_id;

  Result res = ApplyResult(plan);
  // Can be set this early because each failure below returns an error in place of `res`.
  res.confirmed = true;

  if (base::Result<void> ok = VerifyLicenses(ctx, *client, plan, *sku, res); !ok) {
    return ok.error();
  }

  base::Result<std::vector<PolicyAssignment>> first = VerifyPolicy(ctx, *client, tenant, y, g);
  if (!first) return first.error();
  // Comes after VerifyPolicy so that the principal does not join a group whose policy is about to
  // be refused.
  if (base::Result<void> ok = ApplyMember(ctx, *client, tenant, g, *principal, res); !ok) {
    return ok.error();
  }
  if (base::Result<void> ok = ApplyAssignment(ctx, *client, tenant, y, g, *first, res); !ok) {
    return ok.error();
  }

  // The Cloud PC, if the platform has made it yet.
  base::Result<std::optional<CloudPC>> pc = CloudPCsFor(ctx, *client, tenant, *principal);
  if (!pc) return pc.error();
  // A missing Cloud PC is not a failure, because the platform creates it some time after the
  // assignment. The provider reference is then left as ApplyResult set it.
  if (*pc) {
    res.provider_ref = (*pc)->id;
    res.steps.push_back(Row(kStepCloudPC, "verify", *principal, false,
                            Sprintf("Cloud PC %s is %s", (*pc)->display_name, (*pc)->status),
                            (*pc)->id));
  } else {
    res.steps.push_back(Row(kStepCloudPC, "verify", *principal, false,
                            "no Cloud PC yet; the platform provisions from the assigned policy and "
                            "Inspect will report when it appears"));
  }

  // The Cloud PC and licence rows are not performed, so this is true only if the membership or the
  // assignment was written. Otherwise the outcome stays as ApplyResult set it and only the detail
  // text is chosen here.
  const bool performed = AnyPerformed(res);
  std::string detail;
  if (performed) {
    res.outcome = Outcome::kApplied;
    detail = Sprintf("assigned policy %s to group %s for %s", y, g, *principal);
    if (!*pc) {
      detail += "; the Cloud PC has not appeared yet, so the surface is recorded as provisioning";
    }
  } else if (*pc) {
    detail = Sprintf("Cloud PC %s already satisfied this plan; nothing was created", (*pc)->id);
  } else {
    detail = Sprintf(
        "policy %s already assigns group %s and %s is already a member; the Cloud PC has not "
        "appeared yet",
        y, g, *principal);
  }
  res.detail = BoundedDetail(detail);
  return res;
}

// Takes the desktop from one principal: it removes the group membership and then ends the grace
// period of the Cloud PC, if one was found. The policy's assignment to the group is left alone, so
// other members are not affected.
base::Result<Result> Desktop::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> group = RequireSpec(s.surface_id, s, "group_id");
  if (!group) return group.error();
  const std::string principal = SpecPrincipalOf(s);
  if (principal.empty()) {
    return Errorf(
        "%w: surface %q records no principal, so this adapter cannot say whose desktop to take "
        "away",
        ErrBadRequest(), s.surface_id);
  }
  const std::string& g = *group;
  Result res = RevokeResult(s, std::string(TrimSpace(s.provider_ref)));

  // Both reads come before the first write, so a failed read changes nothing. From here on errors
  // are returned along with `res`, which tells the caller which steps had already run.
  base::Result<std::optional<CloudPC>> pc = CloudPCsFor(ctx, *client, s.tenant_id, principal);
  if (!pc) return WithPartialResult(pc.error(), res);
  base::Result<bool> member = GroupMember(ctx, *client, s.tenant_id, g, principal);
  if (!member) return WithPartialResult(member.error(), res);
  // Skipping the delete for a non-member lets a revoke that stopped halfway be run again without
  // failing here.
  if (*member) {
    // The "/$ref" suffix makes this delete the membership link and not the member object itself.
    Answer a = Call(ctx, *client, s.tenant_id, kV1, "DELETE", MemberPath(g, principal) + "/$ref");
    if (a.error) return WithPartialResult(*a.error, res);
    res.steps.push_back(Row(kStepRemove, "revoke", g, true));
  }
  // Reached whether or not the principal was still a member, since a Cloud PC can outlast the
  // membership that produced it.
  if (*pc) {
    const std::string& id = (*pc)->id;
    res.provider_ref = id;
    Answer a = Call(ctx, *client, s.tenant_id, kV1, "POST",
                    std::string(kCloudPCs) + "/" + PathSegment(id) + "/endGracePeriod");
    if (a.error) {
      // The partial result keeps the removal row when a membership was deleted. A second revoke
      // then finds no membership and goes straight to the grace period.
      return WithPartialResult(
          Errorf("%w: membership cleanup ran, but ending the grace period for %s failed: %v",
                 ErrNotApplied(), id, a.error->Message()),
          res);
    }
    res.steps.push_back(Row(kStepGrace, "revoke", id, true, "", id));
    res.outcome = Outcome::kRevoked;
    res.confirmed = true;
    res.detail = BoundedDetail(
        Sprintf("Graph confirmed removal of %s from group %s and ended the grace period for %s",
                principal, g, id));
    return res;
  }
  res.confirmed = true;
  // With no Cloud PC found, the earlier membership read decides the outcome: a membership removed
  // just now counts as revoked, and finding neither counts as already gone.
  if (*member) {
    res.outcome = Outcome::kRevoked;
    res.detail = BoundedDetail(
        Sprintf("Graph confirmed removal of %s from group %s; no Cloud PC remained", principal, g));
  } else {
    res.outcome = Outcome::kAlreadyGone;
    res.detail =
        BoundedDetail(Sprintf("%s is not in group %s and no Cloud PC remains", principal, g));
  }
  return res;
}

// Needs only the principal from the surface. It reads the tenant's Cloud PCs and does not consult
// the group or the policy.
base::Result<Inspection> Desktop::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  const std::string principal = SpecPrincipalOf(s);
  if (principal.empty()) {
    return Errorf(
        "%w: surface %q records no principal, so this adapter cannot say whose desktop to read",
        ErrBadRequest(), s.surface_id);
  }
  base::Result<std::optional<CloudPC>> pc = CloudPCsFor(ctx, *client, s.tenant_id, principal);
  if (!pc) return pc.error();
  // Absence is reported as provisioning, with the provider reference stored on the surface,
  // because a newly applied surface looks exactly like this until the platform catches up.
  if (!*pc) {
    return Present(
        State::kProvisioning, std::string(TrimSpace(s.provider_ref)),
        Sprintf("no Cloud PC for %s yet; the platform provisions from the assigned policy",
                principal));
  }
  // The first dereference opens the Result and the second the optional, both of which were tested
  // above.
  auto [state, detail] = CloudPCState(**pc);
  return Present(state, (*pc)->id, detail);
}

// Goes through InspectDetail so that the short and the detailed answer come from the same reading
// of the status.
base::Result<State> Desktop::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::microsoft
