// The Google Cloud operations of the Cloud adapter: the project and its IAM
// policy (Resource Manager v3), service accounts (IAM v1) and budgets
// (Billing Budgets v1), and the pure functions that read, merge and compare
// what they answer. A policy is changed only by read-modify-write with its
// etag, one member of one unconditional binding at a time; every conditional
// binding passes through with its condition exactly as read.
#ifndef TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_CLOUD_H_
#define TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_CLOUD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/client.h"
#include "internal/surface/google/internal.h"

namespace tevu::surface::google::internal_google {

struct CRMProject {
  std::string name;  // "projects/" and the project number
  std::string project_id;
  std::string display_name;
  std::string state;
  std::string etag;
};
struct CRMBinding {
  std::string role;
  std::vector<std::string> members;
  base::json::Raw condition;  // as read; written back unchanged
};
struct CRMPolicy {
  int64_t version = 0;
  std::vector<CRMBinding> bindings;
  std::string etag;
};
struct IAMServiceAccount {
  std::string name;
  std::string email;
  std::string unique_id;
  std::string display_name;
  bool disabled = false;
};
struct BudgetMoney {
  std::string currency_code;
  std::string units;
  int64_t nanos = 0;
};
struct BudgetAmount {
  BudgetMoney specified_amount;
};
struct BudgetFilter {
  std::vector<std::string> projects;
};
struct CloudBudget {
  std::string name;
  std::string display_name;
  BudgetAmount amount;
  BudgetFilter budget_filter;
  std::string etag;
};
const base::json::RecordCodec<CRMProject>& JsonCodec(const CRMProject*);
const base::json::RecordCodec<CRMBinding>& JsonCodec(const CRMBinding*);
const base::json::RecordCodec<CRMPolicy>& JsonCodec(const CRMPolicy*);
const base::json::RecordCodec<IAMServiceAccount>& JsonCodec(const IAMServiceAccount*);
const base::json::RecordCodec<BudgetMoney>& JsonCodec(const BudgetMoney*);
const base::json::RecordCodec<BudgetAmount>& JsonCodec(const BudgetAmount*);
const base::json::RecordCodec<BudgetFilter>& JsonCodec(const BudgetFilter*);
const base::json::RecordCodec<CloudBudget>& JsonCodec(const CloudBudget*);

// Calls. Lookups read a 404 as not found; every other failure, a 404 of a
// policy, delete or budget call included, is returned as it is.
[[nodiscard]] base::Result<Found<CRMProject>> LookupProject(const base::Context* ctx,
                                                            const Client& c,
                                                            std::string_view tenant_id,
                                                            std::string_view project_id);
// The policy at version 3; ErrProviderRefused() for a policy answered below
// version 3 that carries a condition, which a write would drop.
[[nodiscard]] base::Result<CRMPolicy> GetProjectPolicy(const base::Context* ctx, const Client& c,
                                                       std::string_view tenant_id,
                                                       std::string_view project_id);
// ErrNotApplied() for a blank etag, before any call: an unconditional
// overwrite is never sent. A moved etag is a conflict (IsConflict).
[[nodiscard]] base::Result<CRMPolicy> SetProjectPolicy(const base::Context* ctx, const Client& c,
                                                       std::string_view tenant_id,
                                                       std::string_view project_id,
                                                       const CRMPolicy& policy);
[[nodiscard]] base::Result<Found<IAMServiceAccount>> LookupServiceAccount(
    const base::Context* ctx, const Client& c, std::string_view tenant_id,
    std::string_view project_id, std::string_view email);
[[nodiscard]] base::Result<IAMServiceAccount> CreateServiceAccount(
    const base::Context* ctx, const Client& c, std::string_view tenant_id,
    std::string_view project_id, std::string_view account_id, std::string_view display_name);
[[nodiscard]] base::Result<void> DeleteServiceAccount(const base::Context* ctx, const Client& c,
                                                      std::string_view tenant_id,
                                                      std::string_view project_id,
                                                      std::string_view email);
// The first page of the account's budgets. `billing_account` is a name
// BillingAccountName accepted.
[[nodiscard]] base::Result<std::vector<CloudBudget>> ListBudgets(const base::Context* ctx,
                                                                 const Client& c,
                                                                 std::string_view tenant_id,
                                                                 std::string_view billing_account);
[[nodiscard]] base::Result<CloudBudget> CreateBudget(const base::Context* ctx, const Client& c,
                                                     std::string_view tenant_id,
                                                     std::string_view billing_account,
                                                     std::string_view display_name, double usd,
                                                     std::string_view project_id);
[[nodiscard]] base::Result<void> DeleteBudget(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id,
                                              std::string_view budget_name);

// Policy merges. Roles and members compare trimmed, in any letter case.
bool BindingUnconditional(const CRMBinding& b);
bool PolicyLooksConditional(const CRMPolicy& p);
bool PolicyHasBinding(const CRMPolicy& p, std::string_view role, std::string_view member);
// The merged policy and whether it changed: the member added to the first
// unconditional binding of the role (its members then sorted), else a new
// binding appended and the bindings sorted by role.
std::pair<CRMPolicy, bool> PolicyAddBinding(const CRMPolicy& p, std::string_view role,
                                            std::string_view member);
// The member dropped from every unconditional binding of the role; a binding
// left empty is dropped.
std::pair<CRMPolicy, bool> PolicyRemoveBinding(const CRMPolicy& p, std::string_view role,
                                               std::string_view member);

// Budgets and money.
// Spec "budget_usd": a finite amount of zero or more whose nanos fit a
// signed 64-bit count; ErrBadRequest() otherwise.
template <typename Src>
[[nodiscard]] base::Result<double> ParseBudgetUSD(const Src& src);
[[nodiscard]] base::Result<double> ParseBudgetUSDOf(std::string_view raw);
// The amount object of the budget API: {"currencyCode","units","nanos"}.
[[nodiscard]] base::Result<base::json::Value> SpecifiedAmount(double usd);
// The amount a budget holds; -1 when its units do not read.
double BudgetAmountOf(const CloudBudget& b);
bool SameBudgetMoney(const CloudBudget& b, double usd);
Found<CloudBudget> FindBudget(const std::vector<CloudBudget>& budgets,
                              std::string_view display_name, std::string_view project_id);

// Names.
std::string ProjectLabel(const CRMProject& p);
template <typename Src>
std::string KeyModeOf(const Src& src) {
  const std::optional<std::string> v = src.SpecValue("key_mode");
  return v && base::text::ToLower(*v) == "key" ? "key" : "keyless";
}
std::string BudgetDisplayName(std::string_view declared, std::string_view surface_id);
// "billingAccounts/" and the id; ErrBadRequest() naming spec
// "billing_account" for anything but letters, digits and "-" after the
// optional prefix, so that the declared text can only name an account.
[[nodiscard]] base::Result<std::string> BillingAccountName(std::string_view declared);
std::string ServiceAccountEmail(std::string_view account_id, std::string_view project_id);
std::string IAMMember(std::string_view email);

template <typename Src>
base::Result<double> ParseBudgetUSD(const Src& src) {
  return ParseBudgetUSDOf(src.SpecValue("budget_usd").value_or(""));
}

}  // namespace tevu::surface::google::internal_google

#endif  // TEVU_INTERNAL_SURFACE_GOOGLE_INTERNAL_CLOUD_H_
