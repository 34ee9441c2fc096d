// The Google Cloud operations of the Cloud adapter and the pure functions
// over what they answer.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal_cloud.h"

namespace tevu::surface::google::internal_google {

namespace {

struct BudgetList {
  std::vector<CloudBudget> budgets;
};
struct SetPolicyRequest {
  CRMPolicy policy;
};

// The unnamed pointer parameter only selects the overload by type and is never read, so its value
// does not matter. The codec is a function-local static: it is built on the first call, C++
// guarantees that concurrent first calls build it once, and the returned reference stays valid for
// later callers. The codecs below follow the same pattern.
const base::json::RecordCodec<BudgetList>& JsonCodec(const BudgetList*) {
  static const base::json::RecordCodec<BudgetList> codec("google.budgetList",
                                                         {{"budgets", &BudgetList::budgets}});
  return codec;
}
// Wraps the policy under the "policy" key, so the request body has the form {"policy":{...}} with
// the inner object written by the CRMPolicy codec.
const base::json::RecordCodec<SetPolicyRequest>& JsonCodec(const SetPolicyRequest*) {
  static const base::json::RecordCodec<SetPolicyRequest> codec(
      "google.setIamPolicyRequest", {{"policy", &SetPolicyRequest::policy}});
  return codec;
}

// Yields the path without an API version. For project p it gives /projects/p, and the request goes
// out as /v3/projects/p when the caller passes kAPIResourceManager. That is why the IAM calls can
// share this helper although their paths start with /v1.
std::string ProjectPath(std::string_view project_id) {
  return "/projects/" + PathSegment(project_id);
}

// Used for both the lookup and the deletion of an account, so the two address the same resource
// for the same project and email.
std::string AccountPath(std::string_view project_id, std::string_view email) {
  return ProjectPath(project_id) + "/serviceAccounts/" + PathSegment(email);
}

// Compares without regard to letter case or surrounding blanks, so " ROLES/viewer " equals
// "roles/viewer". Roles, members, budget names and project filters all go through this one rule.
// Replacing it with == in one place would let an add and a later check disagree about the same
// binding.
bool SameText(std::string_view a, std::string_view b) {
  return EqualFold(TrimSpace(a), TrimSpace(b));
}

// Ignores the binding's condition. Callers test BindingUnconditional first, because a member
// listed under a condition does not hold the role outright.
bool Lists(const CRMBinding& b, std::string_view member) {
  return std::any_of(b.members.begin(), b.members.end(),
                     [&](const std::string& m) { return SameText(m, member); });
}

// Shared by ParseBudgetUSDOf and SpecifiedAmount, so both report an unusable amount in the same
// words and as ErrBadRequest. %q puts the input in quotes, which keeps an empty or blank value
// visible in the message.
Error BadAmount(std::string_view raw) {
  return Errorf("%w: --spec %s=%q is not a finite monthly amount in USD", ErrBadRequest(),
                "budget_usd", raw);
}

// 2^63: the first nanos count a signed 64-bit integer cannot hold.
constexpr double kNanosLimit = 9223372036854775808.0;

}  // namespace

const base::json::RecordCodec<CRMProject>& JsonCodec(const CRMProject*) {
  static const base::json::RecordCodec<CRMProject> codec(
      "google.crmProject", {
                               {"name", &CRMProject::name},
                               {"projectId", &CRMProject::project_id},
                               {"displayName", &CRMProject::display_name},
                               {"state", &CRMProject::state},
                               {"etag", &CRMProject::etag},
                           });
  return codec;
}
// The condition is left out when empty, so a binding built by PolicyAddBinding is written with
// only role and members. Role and members are written even when they are empty.
const base::json::RecordCodec<CRMBinding>& JsonCodec(const CRMBinding*) {
  static const base::json::RecordCodec<CRMBinding> codec(
      "google.crmBinding", {
                               {"role", &CRMBinding::role},
                               {"members", &CRMBinding::members},
                               {"condition", &CRMBinding::condition, base::json::kOmitEmpty},
                           });
  return codec;
}
// Zero or empty fields are omitted, so a policy read without a version is also written without
// one. The fields are encoded in the order listed here, and the policy tests compare that text
// exactly.
const base::json::RecordCodec<CRMPolicy>& JsonCodec(const CRMPolicy*) {
  static const base::json::RecordCodec<CRMPolicy> codec(
      "google.crmPolicy", {
                              {"version", &CRMPolicy::version, base::json::kOmitEmpty},
                              {"bindings", &CRMPolicy::bindings, base::json::kOmitEmpty},
                              {"etag", &CRMPolicy::etag, base::json::kOmitEmpty},
                          });
  return codec;
}
const base::json::RecordCodec<IAMServiceAccount>& JsonCodec(const IAMServiceAccount*) {
  static const base::json::RecordCodec<IAMServiceAccount> codec(
      "google.iamServiceAccount", {
                                      {"name", &IAMServiceAccount::name},
                                      {"email", &IAMServiceAccount::email},
                                      {"uniqueId", &IAMServiceAccount::unique_id},
                                      {"displayName", &IAMServiceAccount::display_name},
                                      {"disabled", &IAMServiceAccount::disabled},
                                  });
  return codec;
}
// Units travel as a string and nanos as a number, the usual JSON form of a protobuf Money, whose
// units are a 64-bit integer. BudgetAmountOf therefore has to parse units but can use nanos
// directly.
const base::json::RecordCodec<BudgetMoney>& JsonCodec(const BudgetMoney*) {
  static const base::json::RecordCodec<BudgetMoney> codec(
      "google.budgetMoney", {
                                {"currencyCode", &BudgetMoney::currency_code},
                                {"units", &BudgetMoney::units},
                                {"nanos", &BudgetMoney::nanos},
                            });
  return codec;
}
const base::json::RecordCodec<BudgetAmount>& JsonCodec(const BudgetAmount*) {
  static const base::json::RecordCodec<BudgetAmount> codec(
      "google.budgetAmount", {{"specifiedAmount", &BudgetAmount::specified_amount}});
  return codec;
}
const base::json::RecordCodec<BudgetFilter>& JsonCodec(const BudgetFilter*) {
  static const base::json::RecordCodec<BudgetFilter> codec("google.budgetFilter",
                                                           {{"projects", &BudgetFilter::projects}});
  return codec;
}
const base::json::RecordCodec<CloudBudget>& JsonCodec(const CloudBudget*) {
  static const base::json::RecordCodec<CloudBudget> codec(
      "google.cloudBudget", {
                                {"name", &CloudBudget::name},
                                {"displayName", &CloudBudget::display_name},
                                {"amount", &CloudBudget::amount},
                                {"budgetFilter", &CloudBudget::budget_filter},
                                {"etag", &CloudBudget::etag},
                            });
  return codec;
}

// Keeps absence apart from failure: a not-found answer gives an empty record with false and no
// error, while other errors are passed on. Callers must look at the flag before they use the
// record.
base::Result<Found<CRMProject>> LookupProject(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id,
                                              std::string_view project_id) {
  Answer a = Call(ctx, c, tenant_id, kAPIResourceManager, "GET", ProjectPath(project_id));
  if (a.error) {
    if (IsNotFound(*a.error)) return Found<CRMProject>(CRMProject{}, false);
    return *a.error;
  }
  base::Result<CRMProject> p = DecodeAnswer<CRMProject>("GET /v3/projects/{projectId}", a.result);
  if (!p) return p.error();
  // An answer that decodes but carries neither a name nor a project id identifies no project, so
  // it counts as not found.
  const bool found = !FirstNonEmpty({p->name, p->project_id}).empty();
  return Found<CRMProject>(*std::move(p), found);
}

// Reads the policy for a read, change and write cycle: PolicyAddBinding or PolicyRemoveBinding
// works on the result, and SetProjectPolicy sends it back with the etag obtained here.
base::Result<CRMPolicy> GetProjectPolicy(const base::Context* ctx, const Client& c,
                                         std::string_view tenant_id, std::string_view project_id) {
  Value options = Value::EmptyObject();
  // Conditional bindings need policy version 3. IAM returns conditions in full only to a caller
  // that asks for that version, so a lower number here would hide them from the check below.
  options.Set("requestedPolicyVersion", Value::FromInt(3));
  Value body = Value::EmptyObject();
  body.Set("options", std::move(options));
  Answer a = Call(ctx, c, tenant_id, kAPIResourceManager, "POST",
                  ProjectPath(project_id) + ":getIamPolicy", &body);
  if (a.error) return *a.error;
  base::Result<CRMPolicy> p =
      DecodeAnswer<CRMPolicy>("POST /v3/projects/{projectId}:getIamPolicy", a.result);
  if (!p) return p.error();
  // Asking for version 3 does not force the answer to be version 3, since a policy without
  // conditions may come back as version 1. Only a lower version together with a real condition is
  // refused: version 1 with "condition":null passes, version 1 with {"title":"t"} does not.
  if (p->version < 3 && PolicyLooksConditional(*p)) {
    return Errorf(
        "%w: IAM policy on project %s is version %d but carries conditions; writing it back would "
        "drop them",
        ErrProviderRefused(), project_id, p->version);
  }
  return p;
}

// Replaces the project's policy with the given one, so the caller must pass the complete policy
// and not just the changed bindings. The result is the policy as the service answered it.
base::Result<CRMPolicy> SetProjectPolicy(const base::Context* ctx, const Client& c,
                                         std::string_view tenant_id, std::string_view project_id,
                                         const CRMPolicy& policy) {
  // The etag ties the write to the state that was read: the service rejects the write if the
  // policy has changed since. Without it, a concurrent change by someone else could be
  // overwritten. A blank etag stops the call before any request is sent.
  if (TrimSpace(policy.etag).empty()) {
    return Errorf("%w: IAM policy for project %s has no etag; refusing an unconditional write",
                  ErrNotApplied(), project_id);
  }
  // Encoded from the record, so that every condition goes back as it was read.
  base::Result<std::string> body = base::json::Encode(SetPolicyRequest{policy});
  if (!body) return Errorf("%w: the request body could not be encoded", ErrBadRequest());
  Answer a = CallEncoded(ctx, c, tenant_id, kAPIResourceManager, "POST",
                         ProjectPath(project_id) + ":setIamPolicy", *body);
  if (a.error) return *a.error;
  return DecodeAnswer<CRMPolicy>("POST /v3/projects/{projectId}:setIamPolicy", a.result);
}

// Follows the same convention as LookupProject: a missing account is false without an error, and
// other failures are errors. An answer with a blank email also counts as not found.
base::Result<Found<IAMServiceAccount>> LookupServiceAccount(const base::Context* ctx,
                                                            const Client& c,
                                                            std::string_view tenant_id,
                                                            std::string_view project_id,
                                                            std::string_view email) {
  Answer a = Call(ctx, c, tenant_id, kAPIIAM, "GET", AccountPath(project_id, email));
  if (a.error) {
    if (IsNotFound(*a.error)) return Found<IAMServiceAccount>(IAMServiceAccount{}, false);
    return *a.error;
  }
  base::Result<IAMServiceAccount> s = DecodeAnswer<IAMServiceAccount>(
      "GET /v1/projects/{projectId}/serviceAccounts/{email}", a.result);
  if (!s) return s.error();
  const bool found = !TrimSpace(s->email).empty();
  return Found<IAMServiceAccount>(*std::move(s), found);
}

// Creates the account from its short account_id; the service forms the email from that id and the
// project. An existing account is not looked up first, so a conflict comes back as the error of
// the call.
base::Result<IAMServiceAccount> CreateServiceAccount(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     std::string_view project_id,
                                                     std::string_view account_id,
                                                     std::string_view display_name) {
  Value account = Value::EmptyObject();
  // A blank display name is left out of the request rather than sent as an empty string.
  if (!TrimSpace(display_name).empty()) {
    account.Set("displayName", Value::FromString(std::string(display_name)));
  }
  account.Set("description", Value::FromString("TEVU agent service account"));
  Value body = Value::EmptyObject();
  body.Set("accountId", Value::FromString(std::string(account_id)));
  body.Set("serviceAccount", std::move(account));
  Answer a =
      Call(ctx, c, tenant_id, kAPIIAM, "POST", ProjectPath(project_id) + "/serviceAccounts", &body);
  if (a.error) return *a.error;
  return DecodeAnswer<IAMServiceAccount>("POST /v1/projects/{projectId}/serviceAccounts", a.result);
}

// A missing account is returned as an error here, unlike in LookupServiceAccount. A caller that
// regards absence as success has to test for IsNotFound itself.
base::Result<void> DeleteServiceAccount(const base::Context* ctx, const Client& c,
                                        std::string_view tenant_id, std::string_view project_id,
                                        std::string_view email) {
  Answer a = Call(ctx, c, tenant_id, kAPIIAM, "DELETE", AccountPath(project_id, email));
  if (a.error) return *a.error;
  return {};
}

// The billing account is a resource name such as billingAccounts/0123, the form BillingAccountName
// returns, not a bare id.
base::Result<std::vector<CloudBudget>> ListBudgets(const base::Context* ctx, const Client& c,
                                                   std::string_view tenant_id,
                                                   std::string_view billing_account) {
  Answer a = Call(ctx, c, tenant_id, kAPIBillingBudgets, "GET",
                  ResourcePath(billing_account) + "/budgets");
  if (a.error) return *a.error;
  base::Result<BudgetList> list =
      DecodeAnswer<BudgetList>("GET /v1/billingAccounts/{billingAccount}/budgets", a.result);
  if (!list) return list.error();
  return std::move(list->budgets);
}

base::Result<CloudBudget> CreateBudget(const base::Context* ctx, const Client& c,
                                       std::string_view tenant_id, std::string_view billing_account,
                                       std::string_view display_name, double usd,
                                       std::string_view project_id) {
  // The amount is converted before anything else, so a negative, non-finite or too large value
  // ends the call without a request.
  base::Result<Value> money = SpecifiedAmount(usd);
  if (!money) return money.error();
  Value amount = Value::EmptyObject();
  amount.Set("specifiedAmount", *std::move(money));
  Value filter = Value::EmptyObject();
  // Limits the budget to one project. The entry has the "projects/" prefix that FindBudget also
  // puts before the id when it searches, so the two must stay in step.
  filter.Set("projects",
             Value::FromArray({Value::FromString("projects/" + std::string(project_id))}));
  // Takes the percentage as text, so that 0.5 and 0.9 are written exactly as given and do not pass
  // through a double. An empty basis leaves spendBasis out, and the service then applies its
  // default, the current spend.
  auto rule = [](std::string_view percent, std::string_view basis) {
    Value r = Value::EmptyObject();
    r.Set("thresholdPercent", Value::FromNumberText(std::string(percent)));
    if (!basis.empty()) r.Set("spendBasis", Value::FromString(std::string(basis)));
    return r;
  };
  Value body = Value::EmptyObject();
  body.Set("displayName", Value::FromString(std::string(display_name)));
  body.Set("amount", std::move(amount));
  body.Set("budgetFilter", std::move(filter));
  // The thresholds are fractions of the amount, not percentages. For a budget of 200 USD the rules
  // fire at 100 and 200 of actual spend and at 180 of forecasted spend.
  body.Set("thresholdRules",
           Value::FromArray({rule("0.5", ""), rule("0.9", "FORECASTED_SPEND"), rule("1", "")}));
  Answer a = Call(ctx, c, tenant_id, kAPIBillingBudgets, "POST",
                  ResourcePath(billing_account) + "/budgets", &body);
  if (a.error) return *a.error;
  return DecodeAnswer<CloudBudget>("POST /v1/billingAccounts/{billingAccount}/budgets", a.result);
}

// Takes the full resource name of the budget, as found in CloudBudget::name, not its display name.
// As with service accounts, a missing budget comes back as an error.
base::Result<void> DeleteBudget(const base::Context* ctx, const Client& c,
                                std::string_view tenant_id, std::string_view budget_name) {
  Answer a = Call(ctx, c, tenant_id, kAPIBillingBudgets, "DELETE", ResourcePath(budget_name));
  if (a.error) return *a.error;
  return {};
}

// The condition is kept as raw JSON text, so there are two ways to have none: no text at all, or
// the literal null. Other text, even an empty object, makes the binding conditional.
bool BindingUnconditional(const CRMBinding& b) {
  const std::string_view c = TrimSpace(b.condition.bytes);
  return c.empty() || c == "null";
}

bool PolicyLooksConditional(const CRMPolicy& p) {
  return std::any_of(p.bindings.begin(), p.bindings.end(),
                     [](const CRMBinding& b) { return !BindingUnconditional(b); });
}

// Conditional bindings do not count, because they grant the role only while their condition holds.
// The loop does not stop at the first binding of the role, so a member in a second unconditional
// one is found as well.
bool PolicyHasBinding(const CRMPolicy& p, std::string_view role, std::string_view member) {
  return std::any_of(p.bindings.begin(), p.bindings.end(), [&](const CRMBinding& b) {
    return BindingUnconditional(b) && SameText(b.role, role) && Lists(b, member);
  });
}

// Returns a changed copy and whether anything changed; p itself stays as it was. The copy carries
// over the version and etag, which SetProjectPolicy needs. When the flag is false there is nothing
// to write.
std::pair<CRMPolicy, bool> PolicyAddBinding(const CRMPolicy& p, std::string_view role,
                                            std::string_view member) {
  CRMPolicy out = p;
  for (CRMBinding& b : out.bindings) {
    // Conditional bindings are passed over, since a member added there would get the role only
    // under that condition.
    if (!BindingUnconditional(b) || !SameText(b.role, role)) continue;
    if (Lists(b, member)) return {out, false};
    b.members.push_back(std::string(member));
    // Only the binding that gained the member is sorted: ["user:z@x","user:a@x"] plus a service
    // account ends as the service account, user:a@x, user:z@x.
    std::sort(b.members.begin(), b.members.end());
    return {out, true};
  }
  out.bindings.push_back(CRMBinding{.role = std::string(role), .members = {std::string(member)}});
  // Stable sorting keeps bindings of the same role in their former order. If roles/viewer already
  // has a conditional binding, the new unconditional one, appended last, stays behind it.
  std::stable_sort(out.bindings.begin(), out.bindings.end(),
                   [](const CRMBinding& a, const CRMBinding& b) { return a.role < b.role; });
  return {out, true};
}

// Removes the member from the role's unconditional bindings, including duplicates and entries in
// another case. Conditional bindings and other roles are copied unchanged, so the member may still
// hold the role under a condition.
std::pair<CRMPolicy, bool> PolicyRemoveBinding(const CRMPolicy& p, std::string_view role,
                                               std::string_view member) {
  CRMPolicy out = p;
  // The copy is made for the version and etag; its bindings are cleared and rebuilt in the order
  // of p.
  out.bindings.clear();
  bool changed = false;
  for (const CRMBinding& b : p.bindings) {
    if (!BindingUnconditional(b) || !SameText(b.role, role)) {
      out.bindings.push_back(b);
      continue;
    }
    CRMBinding kept = b;
    kept.members.clear();
    for (const std::string& m : b.members) {
      if (SameText(m, member)) {
        changed = true;
      } else {
        kept.members.push_back(m);
      }
    }
    // A binding of the role that ends up without members is dropped instead of being written back
    // empty.
    if (!kept.members.empty()) out.bindings.push_back(std::move(kept));
  }
  return {out, changed};
}

// Parses the budget_usd text and refuses what SpecifiedAmount could not turn into money, so bad
// input fails early. The error quotes the untrimmed text, as the user wrote it.
base::Result<double> ParseBudgetUSDOf(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  double v = 0;
  // The parser may accept words such as NaN and inf as numbers, hence the separate checks. NaN
  // also needs its own test because v < 0 is false for it. Zero is a valid amount.
  if (base::text::ParseFloat(t, &v) != base::text::ParseFloatStatus::kOk || std::isnan(v) ||
      std::isinf(v) || v < 0) {
    return BadAmount(raw);
  }
  // An amount whose nanos count does not fit 64 bits has no money form.
  if (std::round(v * 1e9) >= kNanosLimit) return BadAmount(raw);
  return v;
}

// Converts dollars to whole units and billionths. 12.5 becomes 12500000000 nanos, which splits
// into units "12" and nanos 500000000.
base::Result<Value> SpecifiedAmount(double usd) {
  if (!std::isfinite(usd)) return BadAmount(base::text::Sprintf("%g", usd));
  const double rounded = std::round(usd * 1e9);  // halves away from zero
  if (rounded < 0) {
    return Errorf("%w: budget amount %g is negative", ErrBadRequest(), usd);
  }
  // This check must come before the cast, because converting a double beyond the range of int64_t
  // is undefined behaviour. The test is >= because 2^63 is itself a double, while the largest
  // int64_t, 2^63 - 1, is not.
  if (rounded >= kNanosLimit) return BadAmount(base::text::Sprintf("%g", usd));
  const int64_t nanos = static_cast<int64_t>(rounded);
  constexpr int64_t kBillion = 1000000000;
  // Splitting with integers keeps nanos between 0 and 999999999 and avoids a second rounding step.
  const int64_t units = nanos / kBillion;
  Value out = Value::EmptyObject();
  out.Set("currencyCode", Value::FromString("USD"));
  out.Set("units", Value::FromString(std::to_string(units)));
  out.Set("nanos", Value::FromInt(nanos - units * kBillion));
  return out;
}

// The reverse of SpecifiedAmount, without the currency. Units that cannot be parsed, including
// empty ones, give -1, so callers must treat a negative result as unreadable and not as an amount.
double BudgetAmountOf(const CloudBudget& b) {
  const BudgetMoney& m = b.amount.specified_amount;
  double units = 0;
  if (base::text::ParseFloat(TrimSpace(m.units), &units) != base::text::ParseFloatStatus::kOk) {
    return -1;
  }
  return units + static_cast<double>(m.nanos) / 1e9;
}

// Tells whether a budget holds the wanted amount. A missing currency is taken as USD, any other
// currency fails whatever the number, and an unreadable amount never matches.
bool SameBudgetMoney(const CloudBudget& b, double usd) {
  const std::string_view currency = TrimSpace(b.amount.specified_amount.currency_code);
  if (!currency.empty() && !EqualFold(currency, "USD")) return false;
  const double have = BudgetAmountOf(b);
  if (have < 0) return false;
  // Both sides have been through floating point, so exact equality would be too strict. The
  // tolerance is one billionth, the smallest step of the money form: 9.999999999 does not pass for
  // 10.
  return std::fabs(have - usd) < 1e-9;
}

// Returns a copy of the first budget that matches, in list order. Display names need not be
// unique, so the project filter decides between equals; with an empty project_id the name alone is
// enough.
Found<CloudBudget> FindBudget(const std::vector<CloudBudget>& budgets,
                              std::string_view display_name, std::string_view project_id) {
  const std::string want_project = "projects/" + std::string(project_id);
  for (const CloudBudget& b : budgets) {
    if (!SameText(b.display_name, display_name)) continue;
    if (!project_id.empty()) {
      const std::vector<std::string>& ps = b.budget_filter.projects;
      // A budget that lists no projects fails this test, since none_of is true for an empty list.
      // It is therefore found only when no project is asked for.
      if (std::none_of(ps.begin(), ps.end(),
                       [&](const std::string& p) { return SameText(p, want_project); })) {
        continue;
      }
    }
    return Found<CloudBudget>(b, true);
  }
  return Found<CloudBudget>(CloudBudget{}, false);
}

std::string ProjectLabel(const CRMProject& p) {
  return FirstNonEmpty({p.name, p.project_id, "the project"});
}

// A declared name wins, trimmed; a blank one falls back to a name built from the surface id. The
// result must be the same on each run for FindBudget to recognise the budget again. The outer trim
// removes the trailing blank when surface_id is empty.
std::string BudgetDisplayName(std::string_view declared, std::string_view surface_id) {
  if (!TrimSpace(declared).empty()) return std::string(TrimSpace(declared));
  return std::string(TrimSpace("TEVU " + std::string(surface_id)));
}

// Accepts the id with or without its prefix and always returns it with the prefix: " 0123-ABCD "
// becomes billingAccounts/0123-ABCD.
base::Result<std::string> BillingAccountName(std::string_view declared) {
  const std::string_view t = TrimSpace(declared);
  const std::string_view id = base::text::TrimPrefix(t, "billingAccounts/");
  // The result becomes part of a request path, so characters such as /, ? and . are refused;
  // "0123/budgets/x" would otherwise address another resource. The explicit empty check is needed
  // because all_of is true for an empty id.
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-';
  });
  if (!ok) {
    return Errorf(
        "%w: --spec %s=%q does not name a Cloud Billing account; pass billingAccounts/ and the "
        "account id, which holds only letters, digits and -",
        ErrBadRequest(), "billing_account", declared);
  }
  return "billingAccounts/" + std::string(id);
}

std::string ServiceAccountEmail(std::string_view account_id, std::string_view project_id) {
  return std::string(account_id) + "@" + std::string(project_id) + "." +
         std::string(kServiceAccountDomain);
}

// Policy bindings list members with a type prefix, so a bare email passed to PolicyHasBinding or
// PolicyAddBinding would not match an existing service account entry.
std::string IAMMember(std::string_view email) { return "serviceAccount:" + std::string(email); }

}  // namespace tevu::surface::google::internal_google
