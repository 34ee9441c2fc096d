/*
 * Sets, removes and inspects a single Chrome Enterprise policy value on one organizational unit or
 * group through Google's Chrome Policy API. A spec is first reduced to schema, value, target and
 * customer; the API is then asked what the target effectively carries, and that answer decides
 * what happens next. Plan sends read requests and turns problems into preconditions and refusals,
 * Apply repeats those reads before it writes, and Revoke reads both before and after its removal.
 * Schema lookup, resolve and batch calls go through the shared Call helper, and equality between
 * declared and live values is decided on canonical JSON text.
 */
#include "internal/surface/google/chrome_policy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// Step ids shared between planning and execution: Plan announces the schema and set ids, and Apply
// reports its finished steps under the same ones. Change them in one place only, here, or a result
// no longer lines up with its plan.
constexpr std::string_view kStepSchema = "chrome/verify-schema";
constexpr std::string_view kStepSet = "chrome/set-policy";
constexpr std::string_view kStepRevoke = "chrome/revoke";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Chrome policy";

// Where the value is set: exactly one of the two ids.
struct ChromeTarget {
  // Used in two roles: as the target resource in request bodies and as the first part of the
  // surface handle. With the group id g1 it reads "groups/g1".
  std::string resource;  // "orgunits/{id}" or "groups/{id}"
  std::string org_unit_id;
  // Doubles as the discriminator. When it is empty the target is treated as an organizational
  // unit, and the modify, inherit and delete endpoints are chosen on that test alone.
  std::string group_id;
};

struct ChromePolicyValue {
  std::string policy_schema;
  Value value;
};
struct TargetKey {
  std::string target_resource;
};
// One effective policy as a resolve answers it; the source is the target
// itself for a local value, an ancestor for an inherited one.
struct ResolvedPolicy {
  ChromePolicyValue value;
  TargetKey target_key;
  // Compared with the queried target to tell a local value from an inherited one; see
  // SourcedFromTarget.
  TargetKey source_key;
};
struct ResolveAnswer {
  std::vector<ResolvedPolicy> resolved_policies;
};
struct SchemaAnswer {
  // Either of these two names, if non-empty, is enough for ChromeSchemaExists to accept the answer
  // as a real schema.
  std::string schema_name;
  std::string name;
};

// The unnamed pointer parameter is never read; its type alone selects the overload for the record
// being decoded. The codec is a function-local static, so it is built once on first use and the
// returned reference stays valid afterwards. The overloads below follow the same pattern, and the
// nested records need theirs for the outer ones to decode.
const base::json::RecordCodec<ChromePolicyValue>& JsonCodec(const ChromePolicyValue*) {
  static const base::json::RecordCodec<ChromePolicyValue> codec(
      "google.chromePolicyValue", {
                                      {"policySchema", &ChromePolicyValue::policy_schema},
                                      {"value", &ChromePolicyValue::value},
                                  });
  return codec;
}
const base::json::RecordCodec<TargetKey>& JsonCodec(const TargetKey*) {
  static const base::json::RecordCodec<TargetKey> codec(
      "google.chromeTargetKey", {{"targetResource", &TargetKey::target_resource}});
  return codec;
}
const base::json::RecordCodec<ResolvedPolicy>& JsonCodec(const ResolvedPolicy*) {
  static const base::json::RecordCodec<ResolvedPolicy> codec(
      "google.chromeResolvedPolicy", {
                                         {"value", &ResolvedPolicy::value},
                                         {"targetKey", &ResolvedPolicy::target_key},
                                         {"sourceKey", &ResolvedPolicy::source_key},
                                     });
  return codec;
}
const base::json::RecordCodec<ResolveAnswer>& JsonCodec(const ResolveAnswer*) {
  static const base::json::RecordCodec<ResolveAnswer> codec(
      "google.chromeResolveAnswer", {{"resolvedPolicies", &ResolveAnswer::resolved_policies}});
  return codec;
}
const base::json::RecordCodec<SchemaAnswer>& JsonCodec(const SchemaAnswer*) {
  static const base::json::RecordCodec<SchemaAnswer> codec(
      "google.chromeSchema", {
                                 {"schemaName", &SchemaAnswer::schema_name},
                                 {"name", &SchemaAnswer::name},
                             });
  return codec;
}

// Works on anything that offers SpecValue, which is how a request, a plan and a surface all share
// the same target rule. Naming both ids or neither is a bad request, so callers past this point
// hold a target with one resource string.
template <typename Src>
base::Result<ChromeTarget> ChromeTargetFrom(const Src& src) {
  const std::optional<std::string> ou = src.SpecValue("org_unit_id");
  const std::optional<std::string> group = src.SpecValue("group");
  if (ou && group) {
    return Errorf("%w: a Chrome policy is applied to one target; this spec names both %s and %s",
                  ErrBadRequest(), "org_unit_id", "group");
  }
  if (ou) return ChromeTarget{.resource = "orgunits/" + *ou, .org_unit_id = *ou};
  if (group) return ChromeTarget{.resource = "groups/" + *group, .group_id = *group};
  return Errorf(
      "%w: a Chrome policy needs a target; declare --spec %s=<the organizational unit id> or "
      "--spec %s=<the group id>",
      ErrBadRequest(), "org_unit_id", "group");
}

template <typename Src>
std::string CustomerOrDefault(const Src& src) {
  // "my_customer" is Google's alias for the customer account the caller belongs to, so a spec
  // without customer_id, or with an empty one, still yields a usable path segment.
  return FirstNonEmpty({src.SpecValue("customer_id").value_or(""), "my_customer"});
}

// Gives the templated path shown in a plan step. SetChromePolicy makes the same choice for the
// real call, so the two must change together or a plan would announce a different endpoint from
// the one used.
std::string ChromeModifyPath(const ChromeTarget& t) {
  return t.group_id.empty() ? "/v1/customers/{customer}/policies/orgunits:batchModify"
                            : "/v1/customers/{customer}/policies/groups:batchModify";
}

// The surface's handle: one target can carry many policies, each a surface.
std::string HandleOf(const ChromeTarget& t, std::string_view schema) {
  // For example, target "orgunits/o1" with schema "chrome.users.Example" gives
  // "orgunits/o1/chrome.users.Example". Without the schema part, two policies on one target would
  // share a handle.
  return t.resource + "/" + std::string(schema);
}

// Falls back to the target key when the answer carries no source key, so such a policy is judged
// by the target it was resolved for. With resource "orgunits/o1", a source of "orgunits/o1" yields
// true and a source of "orgunits/parent" yields false. Case is ignored in the comparison.
bool SourcedFromTarget(const ResolvedPolicy& p, std::string_view resource) {
  const std::string source =
      FirstNonEmpty({p.source_key.target_resource, p.target_key.target_resource});
  return base::text::EqualFold(source, TrimSpace(resource));
}

std::string CustomerPath(std::string_view customer) {
  return "/customers/" + PathSegment(customer);
}

base::Result<bool> ChromeSchemaExists(const base::Context* ctx, const Client& c,
                                      std::string_view tenant_id, std::string_view customer,
                                      std::string_view schema) {
  Answer a = Call(ctx, c, tenant_id, kAPIChromePolicy, "GET",
                  CustomerPath(customer) + "/policySchemas/" + PathSegment(schema));
  if (a.error) {
    // Not found is an answer here rather than a failure: it becomes false, which lets Plan record
    // a refusal and Apply report an unmet precondition. Other errors are passed on, since they say
    // nothing about whether the schema exists.
    if (IsNotFound(*a.error)) return false;
    return *a.error;
  }
  base::Result<SchemaAnswer> s =
      DecodeAnswer<SchemaAnswer>("GET /v1/customers/{customer}/policySchemas/{schema}", a.result);
  if (!s) return s.error();
  // A successful answer that names no schema in either field counts as not existing.
  return !FirstNonEmpty({s->schema_name, s->name}).empty();
}

Value TargetKeyBody(std::string_view resource) {
  Value key = Value::EmptyObject();
  key.Set("targetResource", Value::FromString(std::string(resource)));
  return key;
}

// The effective policy of `schema` on the target, from one answer page.
base::Result<Found<ResolvedPolicy>> ResolveChromePolicy(const base::Context* ctx, const Client& c,
                                                        std::string_view tenant_id,
                                                        std::string_view customer,
                                                        std::string_view schema,
                                                        std::string_view resource) {
  // The resolve call is a POST but serves as a read: the body says which schema and which target
  // to evaluate.
  Value body = Value::EmptyObject();
  body.Set("policySchemaFilter", Value::FromString(std::string(schema)));
  body.Set("policyTargetKey", TargetKeyBody(resource));
  Answer a = Call(ctx, c, tenant_id, kAPIChromePolicy, "POST",
                  CustomerPath(customer) + "/policies:resolve", &body);
  if (a.error) return *a.error;
  base::Result<ResolveAnswer> r =
      DecodeAnswer<ResolveAnswer>("POST /v1/customers/{customer}/policies:resolve", a.result);
  if (!r) return r.error();
  // The answer is matched against the schema again instead of relying on the filter, and the first
  // match wins. Only the name in the answer is trimmed; case is ignored.
  for (ResolvedPolicy& p : r->resolved_policies) {
    if (base::text::EqualFold(TrimSpace(p.value.policy_schema), schema)) {
      return Found<ResolvedPolicy>(std::move(p), true);
    }
  }
  // No match is a successful result with the flag false and an empty policy, so callers must test
  // `second` before they use `first`.
  return Found<ResolvedPolicy>(ResolvedPolicy{}, false);
}

// Common tail of the set and remove calls: wraps one request into the batch form and sends it.
// `what` is the endpoint part after "/policies/", such as "groups:batchDelete". Success means that
// the call returned no error; the answer body is not looked at.
base::Result<void> Post(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                        std::string_view customer, std::string_view what, const Value& request) {
  Value body = Value::EmptyObject();
  body.Set("requests", Value::FromArray({request}));
  Answer a = Call(ctx, c, tenant_id, kAPIChromePolicy, "POST",
                  CustomerPath(customer) + "/policies/" + std::string(what), &body);
  if (a.error) return *a.error;
  return {};
}

base::Result<void> SetChromePolicy(const base::Context* ctx, const Client& c,
                                   std::string_view tenant_id, std::string_view customer,
                                   const ChromeTarget& target, std::string_view schema,
                                   const Value& value) {
  // The mask is built before anything else, so a value that cannot be masked, such as an array or
  // an empty object, ends with a bad request and nothing is sent.
  base::Result<std::string> mask = ChromeUpdateMask(value);
  if (!mask) return mask.error();
  Value policy = Value::EmptyObject();
  policy.Set("policySchema", Value::FromString(std::string(schema)));
  policy.Set("value", value);
  Value request = Value::EmptyObject();
  request.Set("policyTargetKey", TargetKeyBody(target.resource));
  request.Set("policyValue", std::move(policy));
  request.Set("updateMask", Value::FromString(*std::move(mask)));
  return Post(ctx, c, tenant_id, customer,
              target.group_id.empty() ? "orgunits:batchModify" : "groups:batchModify", request);
}

// An organizational unit inherits again; a group's value is deleted.
base::Result<void> RemoveChromePolicy(const base::Context* ctx, const Client& c,
                                      std::string_view tenant_id, std::string_view customer,
                                      const ChromeTarget& target, std::string_view schema) {
  // Unlike a set, a removal names the schema directly beside the target key and carries neither a
  // value nor an update mask.
  Value request = Value::EmptyObject();
  request.Set("policyTargetKey", TargetKeyBody(target.resource));
  request.Set("policySchema", Value::FromString(std::string(schema)));
  return Post(ctx, c, tenant_id, customer,
              target.group_id.empty() ? "orgunits:batchInherit" : "groups:batchDelete", request);
}

// What Plan, Apply, Revoke and InspectDetail read from a spec.
struct Declared {
  std::string schema;
  Value value;
  ChromeTarget target;
  std::string customer;
};

// Reads in a fixed order (schema, value, target, customer) and returns the first error, so a spec
// with several problems reports the earliest one. No API call is made here, which means a
// malformed spec is rejected before any traffic.
template <typename Src>
base::Result<Declared> ReadDeclared(std::string_view surface_id, const Src& src,
                                    bool value_required) {
  Declared d;
  base::Result<std::string> schema = RequireSpec(surface_id, src, "policy_schema");
  if (!schema) return schema.error();
  d.schema = *std::move(schema);
  std::string raw;
  if (value_required) {
    base::Result<std::string> v = RequireSpec(surface_id, src, "policy_value");
    if (!v) return v.error();
    raw = *std::move(v);
  } else {
    raw = src.SpecValue("policy_value").value_or("");
  }
  base::Result<Value> value = ParsePolicyValue(raw);
  if (!value) return value.error();
  d.value = *std::move(value);
  base::Result<ChromeTarget> target = ChromeTargetFrom(src);
  if (!target) return target.error();
  d.target = *std::move(target);
  d.customer = CustomerOrDefault(src);
  return d;
}

}  // namespace

namespace internal_google {

// The first-character test comes before parsing because a bare `true` or `"text"` is valid JSON,
// yet would not be an object or array. So `true` gets the message with the example, while `{oops`
// passes the test and fails in the parser with its own error. Surrounding whitespace is ignored
// for both steps, but the first message quotes the text as given.
base::Result<Value> ParsePolicyValue(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (!t.starts_with('{') && !t.starts_with('[')) {
    return Errorf(
        "%w: the Chrome policy value %q is not a JSON document; a Chrome policy value is a typed "
        "value, so declare it as JSON, for example --spec %s='{\"sitePerProcess\": true}'",
        ErrBadRequest(), text, "policy_value");
  }
  base::Result<Value> v = base::json::ParseOne(t);
  if (!v) {
    return Errorf("%w: the Chrome policy value could not be read as JSON: %v", ErrBadRequest(),
                  v.error());
  }
  return v;
}

// If either side cannot be put in canonical form the result is false, so doubt counts as a
// difference: Apply then writes instead of skipping. The whole value is compared, so a declared
// {"a":true} does not equal a live {"a":true,"b":1}.
bool SameJSONValue(const Value& a, const Value& b) {
  base::Result<std::string> ca = hash::CanonicalJSON(a);
  base::Result<std::string> cb = hash::CanonicalJSON(b);
  return ca && cb && *ca == *cb;
}

// Lists the top-level fields of the value; nested fields are not named separately. For example,
// {"b":1,"a":{"x":2}} gives "policyValue.value.a,policyValue.value.b".
base::Result<std::string> ChromeUpdateMask(const Value& value) {
  if (!value.is_object() || value.object().empty()) {
    return Errorf(
        "%w: a Chrome policy write needs a JSON object value so the update mask can name the "
        "fields to change",
        ErrBadRequest());
  }
  std::vector<std::string> fields;
  for (const Value::Member& m : value.object()) {
    const std::string_view name = TrimSpace(m.key);
    if (name.empty()) {
      return Errorf("%w: a Chrome policy value named an empty field", ErrBadRequest());
    }
    fields.push_back("policyValue.value." + std::string(name));
  }
  // Sorting makes the mask independent of the order in which the members were declared.
  std::sort(fields.begin(), fields.end());
  return base::text::Join(fields, ",");
}

}  // namespace internal_google

// Two kinds of bad outcome are kept apart. A spec that cannot be read or an API call that fails
// returns an error and no plan, whereas a missing scope or unknown schema is recorded as a refusal
// inside a plan that is still returned, so the reader sees all the findings together.
base::Result<ProvisioningPlan> ChromePolicy::Plan(const base::Context* ctx,
                                                  const ProvisioningRequest& request) {
  // Must stay ahead of the API lookups, which dereference `client`.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<Declared> d = ReadDeclared(request.surface_id, request, true);
  if (!d) return d.error();
  const std::string& tenant = request.tenant_id;
  const std::string& resource = d->target.resource;
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"chromepolicy v1"};
  plan.notes = {
      "this sets ONE Chrome Enterprise policy value on ONE target (an organizational unit or a "
      "group). It is configuration, not a runtime control: it does not see or stop a page, a "
      "session, a download or a process",
      "TEVU does not verify that any device enrolled or applied the value; Chrome's own reporting "
      "API is where that answer lives, and this adapter does not claim it",
      "an organizational unit stops carrying a value by INHERITING from its parent (chromepolicy "
      "v1 declares orgunits:batchInherit and no orgunits:batchDelete); a group's value is "
      "deleted, because groups:batchDelete is what the API declares"};

  ScopeCheck scopes = ScopeCheckFrom(request, {ScopeURL("chrome.management.policy")});
  plan.preconditions.push_back(
      scopes.Precondition(request.SpecValue("delegated_admin").value_or("")));
  // An empty refusal text means that the scope check has nothing to object to.
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  // Both outcomes add a required precondition under the schema's name, differing in `satisfied`;
  // the unknown case also adds a refusal. Planning then continues to the resolve below instead of
  // stopping.
  base::Result<bool> known = ChromeSchemaExists(ctx, *client, tenant, d->customer, d->schema);
  if (!known) return known.error();
  if (*known) {
    plan.preconditions.push_back(Precondition{.kind = "api",
                                              .name = d->schema,
                                              .detail = "the policy schema exists for this client",
                                              .satisfied = true,
                                              .required = true});
  } else {
    plan.preconditions.push_back(Precondition{
        .kind = "api",
        .name = d->schema,
        .detail =
            Sprintf("the Chrome policy schema %s must exist for client %s", d->schema, d->customer),
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("Chrome policy schema %s is not one this client exposes; read the schemas with GET "
                "/v1/customers/%s/policySchemas and pass the exact schemaName",
                d->schema, d->customer));
  }

  // An effective value inherited from an ancestor counts exactly as a local one.
  base::Result<Found<ResolvedPolicy>> now =
      ResolveChromePolicy(ctx, *client, tenant, d->customer, d->schema, resource);
  if (!now) return now.error();
  // A match adds a satisfied precondition, a different value adds a note about the replacement,
  // and a target with no value adds neither. The steps below are the same in all three cases;
  // skipping an unneeded write is left to Apply.
  if (now->second && SameJSONValue(now->first.value.value, d->value)) {
    plan.preconditions.push_back(
        Precondition{.kind = "inventory",
                     .name = resource,
                     .detail = "the target already carries this exact value",
                     .satisfied = true,
                     .required = true});
  } else if (now->second) {
    plan.notes.push_back(Sprintf(
        "target %s currently carries a DIFFERENT value for %s; applying this plan replaces it "
        "with the declared value",
        resource, d->schema));
  }

  plan.steps.push_back(NewStep(kStepSchema, "verify", d->schema,
                               Sprintf("read the Chrome policy schema %s", d->schema), "GET",
                               "/v1/customers/{customer}/policySchemas/{schema}",
                               "chrome-schema:" + tenant + ":" + d->customer + ":" + d->schema));
  // The last argument joins tenant, customer, target and schema, so the same policy on two targets
  // gives two strings. Tenant t1, customer my_customer, target orgunits/o1 and schema S give
  // "chrome-policy:t1:my_customer:orgunits/o1:S".
  plan.steps.push_back(
      NewStep(kStepSet, "configure", resource, Sprintf("set %s on %s", d->schema, resource), "POST",
              ChromeModifyPath(d->target),
              "chrome-policy:" + tenant + ":" + d->customer + ":" + resource + ":" + d->schema));
  return plan;
}

// Reads the declaration again from the plan and repeats the schema and value lookups, because the
// live state may have changed since planning. The write happens only when the schema exists and
// the effective value differs or is absent, so applying the same plan again after the value has
// taken effect writes nothing.
base::Result<Result> ChromePolicy::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<Declared> d = ReadDeclared(plan.surface_id, plan, true);
  if (!d) return d.error();
  const std::string& tenant = plan.tenant_id;
  const std::string& resource = d->target.resource;
  Result res = ApplyResult(plan, HandleOf(d->target, d->schema));

  base::Result<bool> known = ChromeSchemaExists(ctx, *client, tenant, d->customer, d->schema);
  if (!known) return known.error();
  if (!*known) {
    return Errorf(
        "%w: Chrome policy schema %s does not exist for client %s; the plan's schema precondition "
        "is not met",
        ErrPlanRefused(), d->schema, d->customer);
  }
  // The false flag marks a step that changed nothing; the successful write below passes true.
  res.steps.push_back(
      StepDone(kStepSchema, "verify", d->schema, false, "the policy schema exists"));

  base::Result<Found<ResolvedPolicy>> now =
      ResolveChromePolicy(ctx, *client, tenant, d->customer, d->schema, resource);
  if (!now) return now.error();
  // An inherited value that matches also ends here, so no local override is created on the target.
  // The outcome is left as ApplyResult set it, and the result is confirmed because the value has
  // just been read back from the API.
  if (now->second && SameJSONValue(now->first.value.value, d->value)) {
    res.steps.push_back(StepDone(kStepSet, "configure", resource, false,
                                 "the target already carries this exact value"));
    res.detail = BoundedDetail(
        Sprintf("Chrome policy %s already satisfied this plan on %s; nothing was written",
                d->schema, resource));
    res.confirmed = true;
    return res;
  }
  if (base::Result<void> ok =
          SetChromePolicy(ctx, *client, tenant, d->customer, d->target, d->schema, d->value);
      !ok) {
    return ok.error();
  }
  // Reached only after the write returned without error. The confirmation rests on that accepted
  // call; the value is not resolved again here, unlike in Revoke.
  res.outcome = Outcome::kApplied;
  res.detail = BoundedDetail(Sprintf("set Chrome policy %s on %s", d->schema, resource));
  res.steps.push_back(StepDone(kStepSet, "configure", resource, true, ""));
  res.confirmed = true;
  return res;
}

// Removes the value and reports a revocation only if a second resolve no longer shows a local one.
// From the first resolve onwards, failures are returned together with the result built so far, so
// the handle is not lost with the error.
base::Result<Result> ChromePolicy::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  // Reads schema, target and customer directly instead of through ReadDeclared, so a surface can
  // be revoked even if its declared value is missing or unreadable.
  base::Result<std::string> schema = RequireSpec(s.surface_id, s, "policy_schema");
  if (!schema) return schema.error();
  base::Result<ChromeTarget> target = ChromeTargetFrom(s);
  if (!target) return target.error();
  const std::string customer = CustomerOrDefault(s);
  const std::string& resource = target->resource;
  Result res = RevokeResult(s, HandleOf(*target, *schema));

  base::Result<Found<ResolvedPolicy>> now =
      ResolveChromePolicy(ctx, *client, s.tenant_id, customer, *schema, resource);
  if (!now) return WithPartialResult(now.error(), res);
  // Nothing resolved means there is nothing to remove, so no removal request is sent. This makes a
  // repeated revoke harmless once the policy no longer resolves.
  if (!now->second) {
    return AlreadyGone(
        std::move(res),
        Sprintf("%s does not carry %s, so there is nothing to take away", resource, *schema));
  }
  if (base::Result<void> ok =
          RemoveChromePolicy(ctx, *client, s.tenant_id, customer, *target, *schema);
      !ok) {
    return WithPartialResult(ok.error(), res);
  }
  // An accepted removal is not taken as proof, so the target is resolved again. Finding a value is
  // not a failure in itself, because a parent may now supply it; what matters is where it comes
  // from.
  base::Result<Found<ResolvedPolicy>> after =
      ResolveChromePolicy(ctx, *client, s.tenant_id, customer, *schema, resource);
  if (!after) return WithPartialResult(after.error(), res);
  // Still sourced from the target, so the override survived: the outcome is unchanged and
  // unconfirmed, and no revoke step is added.
  if (after->second && SourcedFromTarget(after->first, resource)) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = false;
    res.detail = BoundedDetail(
        Sprintf("Google accepted the removal of %s from %s but the target still resolves to a "
                "local override, so this adapter does NOT report a revocation",
                *schema, resource));
    return res;
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  // The three branches differ only in wording. If orgunits/child now resolves to a value from
  // orgunits/parent, the message names that parent as the source; if nothing resolves, the text
  // depends on whether the target is a group or an organizational unit.
  if (after->second) {
    res.detail = BoundedDetail(
        Sprintf("Google confirmed that %s no longer carries a local override of %s and now "
                "inherits from %s",
                resource, *schema, after->first.source_key.target_resource));
  } else if (!target->group_id.empty()) {
    res.detail = BoundedDetail(
        Sprintf("Google confirmed the deletion of %s from group %s", *schema, target->group_id));
  } else {
    res.detail = BoundedDetail(
        Sprintf("Google confirmed that organizational unit %s no longer carries %s and inherits "
                "from its parent again",
                target->org_unit_id, *schema));
  }
  res.steps.push_back(StepDone(kStepRevoke, "revoke", resource, true, ""));
  return res;
}

// Maps the live answer to a state: no effective value is absent, the declared value is active, and
// a different value is suspended. An inherited value counts like a local one, since the source is
// not examined here. Read errors are returned as errors, never as absence.
base::Result<Inspection> ChromePolicy::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<Declared> d = ReadDeclared(s.surface_id, s, false);
  if (!d) return d.error();
  const std::string& resource = d->target.resource;
  base::Result<Found<ResolvedPolicy>> now =
      ResolveChromePolicy(ctx, *client, s.tenant_id, d->customer, d->schema, resource);
  if (!now) return now.error();
  if (!now->second) {
    return Absent(Sprintf("%s does not carry %s", resource, d->schema));
  }
  if (SameJSONValue(now->first.value.value, d->value)) {
    return Present(State::kActive, HandleOf(d->target, d->schema),
                   Sprintf("%s carries the registered value for %s", resource, d->schema));
  }
  return Present(
      State::kSuspended, HandleOf(d->target, d->schema),
      Sprintf("%s carries a different value for %s than the one registered", resource, d->schema));
}

base::Result<State> ChromePolicy::Inspect(const base::Context* ctx, const Surface& s) {
  // Derives the state from the detailed inspection, so the two entry points cannot disagree on how
  // an answer is judged.
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
