// The catalogue read: what an agent could ask for, with the approval policy
// that would decide each request.
#include "internal/gateway/catalogue_views.h"

#include <algorithm>
#include <tuple>

#include "internal/base/text/format.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_internal.h"
#include "internal/types/approval.h"
#include "internal/types/vocabulary.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::text::Errorf;

std::vector<std::string> VerbNames(const types::Capability& c) {
  std::vector<std::string> out;
  for (types::Action a : c.EffectiveActions()) out.push_back(types::String(a));
  return out;
}

}  // namespace

// The pointer parameter has no name and is never read; its type alone selects the overload. The
// codec is a function-local static, built on the first call, so the returned reference stays valid
// for later callers.
const json::RecordCodec<CataloguePolicyView>& JsonCodec(const CataloguePolicyView*) {
  static const json::RecordCodec<CataloguePolicyView> codec(
      "gateway.cataloguePolicyView", {
                                         {"policy_id", &CataloguePolicyView::policy_id},
                                         {"label", &CataloguePolicyView::label},
                                         {"required", &CataloguePolicyView::required},
                                         {"min_humans", &CataloguePolicyView::min_humans},
                                         {"classes", &CataloguePolicyView::classes},
                                         {"authority", &CataloguePolicyView::authority},
                                     });
  return codec;
}

// Only resource_id may be left out, when it is empty. The other keys are not marked so, and a
// reader can count on finding them.
const json::RecordCodec<CatalogueEntryView>& JsonCodec(const CatalogueEntryView*) {
  static const json::RecordCodec<CatalogueEntryView> codec(
      "gateway.catalogueEntryView",
      {
          {"capability_id", &CatalogueEntryView::capability_id},
          {"version", &CatalogueEntryView::version},
          {"kind", &CatalogueEntryView::kind},
          {"owner", &CatalogueEntryView::owner},
          {"risk_tier", &CatalogueEntryView::risk_tier},
          {"actions", &CatalogueEntryView::actions},
          {"resource_id", &CatalogueEntryView::resource_id, json::kOmitEmpty},
          {"data_class", &CatalogueEntryView::data_class},
          {"custody", &CatalogueEntryView::custody},
          {"policy", &CatalogueEntryView::policy},
      });
  return codec;
}

const json::RecordCodec<CatalogueResponse>& JsonCodec(const CatalogueResponse*) {
  static const json::RecordCodec<CatalogueResponse> codec(
      "gateway.catalogueResponse", {
                                       {"tenant_id", &CatalogueResponse::tenant_id},
                                       {"actor_id", &CatalogueResponse::actor_id},
                                       {"requestable", &CatalogueResponse::requestable},
                                   });
  return codec;
}

// Copies the policy as given, so callers pass the result of Effective(). The classes start from an
// explicit empty list, and stay one for a policy that names no approver class.
CataloguePolicyView PolicyViewFor(const types::ApprovalPolicy& policy, std::string_view policy_id,
                                  std::string_view label) {
  CataloguePolicyView v{
      .policy_id = std::string(policy_id),
      .label = std::string(label),
      .required = policy.required,
      .min_humans = policy.min_humans,
      .classes = base::List<std::string>::Empty(),
      .authority = types::String(policy.authority),
  };
  for (types::ApproverClass c : policy.classes) v.classes.push_back(types::String(c));
  return v;
}

// The flag says whether the policy that would decide a request could be determined. When it is
// false the view is blank and must not be shown; CatalogueSlice then leaves the entry out.
std::pair<CataloguePolicyView, bool> Gateway::CataloguePolicyView(
    const CatalogueEntry& entry) const {
  if (approval_policies_ != nullptr) {
    if (!entry.approval_policy.empty()) {
      auto [policy, found] = approval_policies_->PolicyByID(entry.approval_policy);
      // An unknown identifier does not fall back to the default, which would show the agent a
      // different policy from the one registered.
      if (!found) return {{}, false};
      return {PolicyViewFor(policy.Effective(), entry.approval_policy, entry.approval_policy),
              true};
    }
    auto [policy, id] = approval_policies_->Default();
    return {PolicyViewFor(policy.Effective(), id, "deployment default"), true};
  }
  // With no policy set there is nothing to look the identifier up in, so an entry that names one
  // cannot be described.
  if (!entry.approval_policy.empty()) return {{}, false};
  // Without a policy set every request is decided by the access quorum's
  // default of one person.
  const Quorum q = AccessQuorum();
  // The gateway:: prefix is needed: inside this member function the bare name means the function,
  // not the view type.
  return {gateway::CataloguePolicyView{.policy_id = "",
                                       .label = q.policy,
                                       .required = q.required,
                                       .min_humans = q.humans,
                                       .classes = base::List<std::string>{"human"},
                                       .authority = "granted"},
          true};
}

// A configured catalogue is the whole answer, and the registry is then not listed. Without one,
// every listed capability version that Get still returns counts as requestable for the tenant, and
// each version becomes an entry of its own.
base::Result<std::vector<CatalogueEntry>> Gateway::CatalogueRegistrations(
    std::string_view tenant_id) const {
  if (catalogue_ != nullptr) return catalogue_->ListRequestable(tenant_id);
  base::Result<std::vector<types::Capability>> all = capabilities_->List({});
  if (!all) {
    // An unreadable registry is a refusal: an empty answer would tell the
    // agent there is nothing to ask for.
    return Errorf(
        "the capability registry could not be listed, so the requestable catalogue cannot be "
        "computed: %w",
        all.error());
  }
  std::vector<CatalogueEntry> out;
  for (const types::Capability& c : *all) {
    if (!capabilities_->Get(c.capability_id, c.version)) continue;  // retired
    // Policy and hops keep their defaults, so CataloguePolicyView describes such an entry by the
    // default policy or, without a policy set, by the access quorum.
    out.push_back(CatalogueEntry{.tenant_id = std::string(tenant_id),
                                 .capability_id = c.capability_id,
                                 .version = c.version,
                                 .requestable = true});
  }
  SortCatalogueEntries(out);
  return out;
}

// A registration without a version follows the latest one, so what it shows can change with no
// edit to the catalogue. An empty result means the registry has no such capability, and
// CatalogueSlice skips the entry.
std::optional<types::Capability> Gateway::CatalogueCapability(const CatalogueEntry& entry) const {
  if (!entry.version.empty()) return capabilities_->Get(entry.capability_id, entry.version);
  return capabilities_->Latest(entry.capability_id);
}

// Failed reads and unfit entries are treated differently: scopes, entitlements or registrations
// that cannot be read refuse the whole answer, while a single registration that cannot be offered
// is left out without an error.
base::Result<std::vector<CatalogueEntryView>> Gateway::CatalogueSlice(const Caller& caller,
                                                                      base::Time now) const {
  // The scopes themselves are not used here. The call is made for its failure, which must end in a
  // refusal and not in a list.
  if (base::Result<std::vector<types::Scope>> scopes =
          directory_->Scopes(caller.tenant_id, caller.actor_id);
      !scopes) {
    return Errorf(
        "the actor's registered scopes could not be read, so the requestable catalogue cannot be "
        "computed: %w",
        scopes.error());
  }
  // Read once, before the loop, so that every registration is judged against the same entitlements
  // and the same `now`.
  base::Result<std::vector<Entitlement>> ents =
      ActorEntitlements(caller.tenant_id, caller.actor_id, now);
  if (!ents) return ents.error();
  base::Result<std::vector<CatalogueEntry>> regs = CatalogueRegistrations(caller.tenant_id);
  if (!regs) return regs.error();

  std::vector<CatalogueEntryView> out;
  for (const CatalogueEntry& reg : *regs) {
    std::optional<types::Capability> c = CatalogueCapability(reg);
    if (!c) continue;
    // Listed only while the actor does not already hold it.
    if (AuthorityFrom(caller.tenant_id, caller.actor_id, *ents, *c, c->risk_tier,
                      c->cost_ceiling_usd, now)) {
      continue;
    }
    // Here `held` is the flag from CataloguePolicyView, whether the policy could be determined. It
    // does not say that the actor holds the capability; that was settled just before.
    auto [policy, held] = CataloguePolicyView(reg);
    if (!held) continue;
    // A two-hop registration needs a skip-level person beside the manager.
    if (!CatalogueHopsReachable(caller, reg)) continue;
    // The version comes from the capability found and not from the registration, so an entry
    // registered without one shows the actual latest version. Any kind other than kSkill is shown
    // as "tool".
    out.push_back(CatalogueEntryView{
        .capability_id = c->capability_id,
        .version = c->version,
        .kind = c->kind == types::CapabilityKind::kSkill ? "skill" : "tool",
        .owner = c->owner,
        .risk_tier = types::String(c->risk_tier),
        .actions = VerbNames(*c),
        .resource_id = c->resource_id,
        .data_class = types::String(c->data_class),
        .custody = types::String(c->custody),
        .policy = std::move(policy),
    });
  }
  // Sorted by what is shown, since the versions filled in above can differ from the registered
  // ones. Versions compare as text, so "10.0" comes before "9.0".
  std::sort(out.begin(), out.end(), [](const CatalogueEntryView& a, const CatalogueEntryView& b) {
    return std::tie(a.capability_id, a.version) < std::tie(b.capability_id, b.version);
  });
  return out;
}

// CatalogueSlice does not record anything, so its caller has to make this call with the number of
// entries. The result of RecordDisclosure is passed on, and a failure to record reaches the
// caller.
base::Result<void> Gateway::RecordCatalogue(const Caller& caller, size_t count,
                                            base::Time now) const {
  return RecordDisclosure(caller, count, now, kCatalogueRead);
}

}  // namespace tevu::gateway
