/*
 * Provisions a Google Cloud service account, optionally with one IAM role on its project and one
 * Cloud Billing budget. Plan reads the current state and writes nothing; Apply checks the plan
 * again, reads the state afresh and makes what is missing; Revoke takes it away; InspectDetail and
 * Inspect report what is there. The steps share no stored state: the account's address and the
 * budget's name are formed anew from the same declared values, which is how a later call finds
 * what an earlier one made. IAM policy changes read the policy first and are read back afterwards.
 */
#include "internal/surface/google/cloud.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/internal_cloud.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// These names tie a plan to its execution. Plan writes the first three into its steps and Apply
// looks for them by the same constants, so changing a text cuts Apply off from plans made before
// the change. The last three appear in the results of Revoke.
constexpr std::string_view kStepAccount = "cloud/ensure-service-account";
constexpr std::string_view kStepBind = "cloud/bind-iam-role";
constexpr std::string_view kStepBudget = "cloud/ensure-budget";
constexpr std::string_view kStepUnbind = "cloud/unbind-iam-role";
constexpr std::string_view kStepDeleteAccount = "cloud/delete-service-account";
constexpr std::string_view kStepDeleteBudget = "cloud/delete-budget";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Google Cloud";

// The surface's handle: the account's resource name as IAM answers it.
std::string AccountHandle(const IAMServiceAccount& a, std::string_view project_id,
                          std::string_view email) {
  // Apply stores this handle as provider_ref and InspectDetail reports it. When the answer has no
  // name, project "p1" and address "a@x" give "projects/p1/serviceAccounts/a@x".
  return FirstNonEmpty(
      {a.name, "projects/" + std::string(project_id) + "/serviceAccounts/" + std::string(email)});
}

// The member bound: "iam_member", else the account's address as answered,
// else the formed one.
template <typename Src>
std::string MemberOf(const Src& src, std::string_view answered, std::string_view formed) {
  // A template because requests, plans and surfaces all offer SpecValue. Plan and Revoke pass an
  // empty answered address and so use the formed one; Apply and InspectDetail pass the address
  // from the account they have just read. Both paths go through IAMMember, so the spelling
  // compared against the policy is produced in one place.
  if (std::optional<std::string> m = src.SpecValue("iam_member")) return IAMMember(*m);
  return IAMMember(FirstNonEmpty({answered, formed}));
}

// The billing account when one is declared, checked before any call.
template <typename Src>
base::Result<std::optional<std::string>> BillingAccountOf(const Src& src) {
  // The result has two layers. An error means the declared name is unusable, a success holding an
  // empty optional means none was declared, and otherwise the name is inside. Callers test the
  // outer layer first, then the inner one, and reach the name with a double dereference.
  std::optional<std::string> declared = src.SpecValue("billing_account");
  if (!declared) return std::optional<std::string>();
  base::Result<std::string> name = BillingAccountName(*declared);
  if (!name) return name.error();
  return std::optional<std::string>(*std::move(name));
}

// Turns a lost race on the policy into ErrConcurrentChange. The original error goes in as text, so
// callers should test for that sentinel and not for a Google error. The flag selects the advice:
// after an apply the operator plans again, after a revoke the same call is repeated.
Error ConflictErr(const Error& err, std::string_view project_id, bool apply) {
  if (apply) {
    return Errorf(
        "%w: %s: the IAM policy on project %s changed between the read and the write, so this "
        "adapter changed NOTHING rather than overwriting a concurrent change; re-plan to merge "
        "into the current policy",
        ErrConcurrentChange(), err.Message(), project_id);
  }
  return Errorf(
      "%w: %s: the IAM policy on project %s changed between the read and the write, so this "
      "adapter changed NOTHING; re-run the revoke against the current policy",
      ErrConcurrentChange(), err.Message(), project_id);
}

// What every Google Cloud plan tells the operator.
const base::List<std::string>& CloudNotes() {
  // Built at the first call and shared by later ones. It is handed out as const because Plan goes
  // on to append notes about one project, and those belong in the plan's own list.
  static const base::List<std::string> notes = {
      "a Google Cloud service account acts as ITSELF: unlike every Workspace adapter in this "
      "package it needs no domain-wide delegation and no impersonation, and IAM decides what it "
      "may do",
      "credentials are KEYLESS by default: the service account is used through short-lived "
      "credentials (Workload Identity Federation, an attached service account, or a token the "
      "client's own broker mints), and no downloadable private key exists",
      "IAM policy writes are read-modify-write with the policy's etag: the adapter re-reads the "
      "policy at apply time, merges the one binding it is changing, and REFUSES if the etag moved "
      "rather than overwriting a concurrent change",
      "the surface's handle is the service account's own resource name "
      "(projects/{project}/serviceAccounts/{email}), which is what a reviewer finds in the Cloud "
      "console, so that every agent's account in one project is a surface of its own; the project "
      "is named in the plan's preconditions"};
  return notes;
}

// The keyless precondition: a downloadable key is refused.
void PlanKeyMode(ProvisioningPlan& plan, std::string_view key_mode) {
  // Records the decision twice when a key is asked for: as an unmet precondition and as a refusal
  // with the reason. The plan is still completed, so the operator sees the other findings too.
  // Apply tests the key mode again for itself.
  if (key_mode == "key") {
    plan.preconditions.push_back(Precondition{
        .kind = "api",
        .name = "keyless credentials",
        .detail = "TEVU refuses to create a downloadable service-account key; the keyless "
                  "alternatives are documented by Google under Workload Identity Federation",
        .satisfied = false,
        .required = true});
    // The words are passed as arguments, so the text reads "key_mode=key was requested" and later
    // "--spec key_mode=keyless".
    plan.refusals.push_back(Sprintf(
        "key_mode=%s was requested and is REFUSED by default: a downloadable service-account "
        "private key is a long-lived credential that outlives every decision made about it, and "
        "TEVU brokers credentials per use and stores none. Use the default (--spec %s=%s) with "
        "Workload Identity Federation, an attached service account, or a short-lived access token "
        "minted by the client's broker; if your policy genuinely requires a key, create it in the "
        "Cloud console and register it in custody as a credential reference",
        "key", "key_mode", "keyless"));
  } else {
    plan.preconditions.push_back(Precondition{
        .kind = "api",
        .name = "keyless credentials",
        .detail =
            "the service account is used through short-lived credentials and no downloadable key "
            "is created",
        .satisfied = true,
        .required = true});
  }
}

// The project precondition: TEVU attaches an identity to a project and does
// not create one.
void PlanProject(ProvisioningPlan& plan, const Found<CRMProject>& project,
                 const std::string& project_id, const std::string& tenant) {
  // The second member of a Found tells whether the object exists; the first holds useful data only
  // if it does.
  if (project.second) {
    // A blank state is shown as "unknown", so the sentence does not end in a gap.
    const std::string state(TrimSpace(project.first.state));
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = project_id,
        .detail = Sprintf("the project exists (%s, state %s)", ProjectLabel(project.first),
                          state.empty() ? std::string("unknown") : state),
        .satisfied = true,
        .required = true});
  } else {
    // A missing project is a finding and not an error: the plan is returned with an unmet
    // precondition, and the refusal below explains it.
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = project_id,
        .detail = Sprintf("the Google Cloud project %s must already exist in tenant %s", project_id,
                          tenant),
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("Google Cloud project %s does not exist (or is not visible to this credential); "
                "TEVU attaches an identity to a project and does not create projects, because a "
                "project's organization and billing account are operator decisions",
                project_id));
  }
}

// The binding step, with what the project's policy holds today.
base::Result<void> PlanBinding(const base::Context* ctx, const Client& c, ProvisioningPlan& plan,
                               const ProvisioningRequest& request, const std::string& role,
                               const std::string& email, const std::string& project_id,
                               const CRMProject& project) {
  const std::string& tenant = request.tenant_id;
  // This read serves the report alone. The policy is not carried in the plan, because its etag
  // could be out of date by the time of the apply; Apply reads its own.
  base::Result<CRMPolicy> policy = GetProjectPolicy(ctx, c, tenant, project_id);
  if (!policy) return policy.error();
  // Plan has no answered address to offer here, so the member comes from "iam_member" or from the
  // formed address.
  const std::string member = MemberOf(request, "", email);
  // Satisfied in both cases, since a missing binding is the very thing the step below adds. The
  // detail says which case was found.
  plan.preconditions.push_back(Precondition{
      .kind = "directory",
      .name = role + " for " + member,
      .detail =
          Sprintf("the project's IAM policy %s the binding",
                  PolicyHasBinding(*policy, role, member) ? "already carries" : "does not carry"),
      .satisfied = true,
      .required = true});
  // The step is planned even if the binding is already there; Apply then records it as not
  // performed. The last argument joins tenant, project, role and member, so steps that differ in
  // one of them get different keys, for example "iam:acme:p1:roles/viewer:" followed by the
  // member.
  plan.steps.push_back(NewStep(
      kStepBind, "assign", member,
      Sprintf("bind %s on %s, merging into the policy read at apply time and writing it with its "
              "etag",
              role, ProjectLabel(project)),
      "POST", "/v3/projects/{projectId}:setIamPolicy",
      "iam:" + tenant + ":" + project_id + ":" + role + ":" + member));
  plan.notes.push_back(
      Sprintf("the project's policy carries %d binding(s) today; every one of them, with its "
              "conditions, is preserved by the merge, and a concurrent change is detected by the "
              "etag rather than clobbered",
              policy->bindings.size()));
  return {};
}

// The budget step on the declared billing account.
base::Result<void> PlanBudget(ProvisioningPlan& plan, const ProvisioningRequest& request,
                              const std::string& billing, const std::string& project_id) {
  const std::string& tenant = request.tenant_id;
  // A budget that cannot be parsed fails the whole plan, since every text below quotes the amount.
  base::Result<double> usd = ParseBudgetUSD(request);
  if (!usd) return usd.error();
  // The name is the link to the budget at Google. Apply and Revoke form it from the same display
  // name and surface id, so a change to this formula would make them miss budgets that already
  // exist.
  const std::string name =
      BudgetDisplayName(request.SpecValue("display_name").value_or(""), request.surface_id);
  // No budgets are listed while planning; whether one with this name exists is settled in Apply.
  // The doubled percent signs print as single ones.
  plan.steps.push_back(NewStep(
      kStepBudget, "create", name,
      Sprintf("create or update a Cloud Billing budget of $%.2f per month on %s, filtered to "
              "projects/%s, with alerts at 50%%, 90%% (forecast) and 100%%",
              *usd, billing, project_id),
      "POST", "/v1/billingAccounts/{billingAccount}/budgets",
      "budget:" + tenant + ":" + billing + ":" + name));
  plan.notes.push_back(
      Sprintf("the budget amount $%.2f/month is DECLARED by the operator: TEVU does not read "
              "invoices or price lists, and the provider-side budget is Google's resource, not "
              "TEVU's spend decision (which is the surface's budget grant)",
              *usd));
  return {};
}

}  // namespace

// The steps Apply is willing to carry out. The revocation steps are left out on purpose: they come
// from Revoke and have no place in a plan.
const std::set<std::string>& Cloud::PlanSteps() {
  static const std::set<std::string> steps = {std::string(kStepAccount), std::string(kStepBind),
                                              std::string(kStepBudget)};
  return steps;
}

// Works from cheap to costly: declared values are checked first, then the project, the account
// and, if a role is given, the policy are read. Malformed values and failed reads return an error.
// Conditions the operator must settle, such as a missing project, a key request or a budget
// without a billing account, are written into the plan as refusals, so that one run shows them
// all.
base::Result<ProvisioningPlan> Cloud::Plan(const base::Context* ctx,
                                           const ProvisioningRequest& request) {
  // Must come first: the client is dereferenced further down, and this is where its presence is
  // checked.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> project_id = RequireSpec(request.surface_id, request, "project_id");
  if (!project_id) return project_id.error();
  base::Result<std::string> account_id =
      RequireSpec(request.surface_id, request, "service_account");
  if (!account_id) return account_id.error();
  const std::string key_mode = KeyModeOf(request);
  const std::optional<std::string> role = request.SpecValue("iam_role");
  // Spelling faults are refused before any call.
  if (role && !role->starts_with("roles/")) {
    // "aiplatform.user" is turned away here and "roles/aiplatform.user" passes. The test looks at
    // the prefix and not at whether the role exists.
    return Errorf(
        "%w: IAM role %q is not spelled the way the IAM API spells one; a predefined role begins "
        "with roles/ (for example roles/aiplatform.user)",
        ErrBadRequest(), *role);
  }
  base::Result<std::optional<std::string>> billing = BillingAccountOf(request);
  if (!billing) return billing.error();
  // Tells merely that an amount was declared. It is parsed in PlanBudget, after the lookups.
  const bool has_budget = request.SpecValue("budget_usd").has_value();
  const std::string& tenant = request.tenant_id;

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"cloudresourcemanager v3", "iam v1"};
  plan.notes = CloudNotes();

  PlanKeyMode(plan, key_mode);

  // Two different negatives: an error means Google could not be asked and ends the plan, while a
  // false flag means the project is absent and becomes part of it.
  base::Result<Found<CRMProject>> project = LookupProject(ctx, *client, tenant, *project_id);
  if (!project) return project.error();
  const bool project_found = project->second;
  PlanProject(plan, *project, *project_id, tenant);

  // The amount and the billing account are both needed. With the account missing, this refusal
  // takes the place of the budget step, which is skipped further down.
  if (has_budget && !*billing) {
    plan.preconditions.push_back(Precondition{
        .kind = "inventory",
        .name = "Cloud Billing account",
        .detail = "a Cloud Billing budget is created on a billing account, and none was declared",
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("a budget was declared but no billing account was, so the budget cannot be "
                "created; pass --spec %s=billingAccounts/{billing_account_id}",
                "billing_account"));
  }

  // Formed from declared values and not from an answer, so the other operations arrive at the same
  // address without being told it.
  const std::string email = ServiceAccountEmail(*account_id, *project_id);
  base::Result<Found<IAMServiceAccount>> account =
      LookupServiceAccount(ctx, *client, tenant, *project_id, email);
  if (!account) return account.error();
  // One key serves both branches below, because it stands for the account and not for the action
  // taken on it.
  const std::string account_key = "sa:" + tenant + ":" + *project_id + ":" + email;
  // Both branches use the same step name, so Apply finds its required step either way. Whether it
  // then creates or merely verifies depends on its own lookup, as the account may appear or vanish
  // after planning.
  if (account->second) {
    plan.steps.push_back(NewStep(kStepAccount, "verify", email,
                                 Sprintf("read the service account %s", email), "GET",
                                 "/v1/projects/{projectId}/serviceAccounts/{email}", account_key));
  } else {
    plan.steps.push_back(
        NewStep(kStepAccount, "create", email,
                Sprintf("create the service account %s in project %s", *account_id, *project_id),
                "POST", "/v1/projects/{projectId}/serviceAccounts", account_key));
  }

  if (role) {
    if (base::Result<void> ok =
            PlanBinding(ctx, *client, plan, request, *role, email, *project_id, project->first);
        !ok) {
      return ok.error();
    }
  }

  // The outer dereference opens the Result, the inner one the optional. The condition makes sure
  // that the optional holds a name.
  if (has_budget && *billing) {
    if (base::Result<void> ok = PlanBudget(plan, request, **billing, *project_id); !ok) {
      return ok.error();
    }
  }

  // One closing note at most: the account exists, or just the project does. If neither exists, the
  // refusal from PlanProject has said so already.
  if (account->second) {
    const std::string_view unique = TrimSpace(account->first.unique_id);
    plan.notes.push_back(
        Sprintf("service account %s already exists (%s)", account->first.email,
                unique.empty() ? std::string_view("no unique id reported") : unique));
  } else if (project_found) {
    plan.notes.push_back(Sprintf("project %s exists; the service account %s does not yet",
                                 ProjectLabel(project->first), email));
  }
  return plan;
}

// Runs in two phases. The gate checks everything that needs no call and then the project, so a
// plan that fails there has changed nothing. After it come the account, the binding and the
// budget, in that order, because the binding may need the address Google gave the account. Each
// part reads before it writes, so a repeated apply finds what exists and records it as not
// performed.
base::Result<Result> Cloud::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok = ReadyToApply(client != nullptr, plan, kAdapter, kClientName); !ok) {
    return ok.error();
  }

  // The gate: everything that can be refused without a call, then the project.
  base::Result<std::string> project_id = RequireSpec(plan.surface_id, plan, "project_id");
  if (!project_id) return project_id.error();
  base::Result<std::string> account_id = RequireSpec(plan.surface_id, plan, "service_account");
  if (!account_id) return account_id.error();
  // Tested on the declared value itself, so the outcome does not depend on the refusals listed in
  // the plan.
  if (KeyModeOf(plan) == "key") {
    return Errorf(
        "%w: this plan asks for a downloadable service-account key, which TEVU refuses by "
        "default; use keyless credentials",
        ErrPlanRefused());
  }
  // Checks the plan in both directions: it may hold no step from outside PlanSteps, and it must
  // hold the step for each thing its declared values ask for. Otherwise something would be done
  // that the plan did not show.
  if (base::Result<void> ok = RefuseForeignPlanSteps(plan, PlanSteps()); !ok) return ok.error();
  if (base::Result<void> ok = RequirePlanStep(plan, kStepAccount, "a Google Cloud service account");
      !ok) {
    return ok.error();
  }
  const std::optional<std::string> role = plan.SpecValue("iam_role");
  if (role) {
    if (base::Result<void> ok = RequirePlanStep(plan, kStepBind, "the IAM binding"); !ok) {
      return ok.error();
    }
  }
  base::Result<std::optional<std::string>> billing = BillingAccountOf(plan);
  if (!billing) return billing.error();
  // Needs both the amount and the billing account. An amount alone leaves this false, which is the
  // case Plan records as a refusal.
  const bool has_budget = plan.SpecValue("budget_usd").has_value() && billing->has_value();
  if (has_budget) {
    if (base::Result<void> ok = RequirePlanStep(plan, kStepBudget, "the Cloud Billing budget");
        !ok) {
      return ok.error();
    }
  }
  const std::string& tenant = plan.tenant_id;
  // Read again because the project may have been deleted since the plan was made.
  base::Result<Found<CRMProject>> project = LookupProject(ctx, *client, tenant, *project_id);
  if (!project) return project.error();
  if (!project->second) {
    return Errorf(
        "%w: Google Cloud project %s does not exist; the plan's project precondition is not met",
        ErrPlanRefused(), *project_id);
  }

  Result res = ApplyResult(plan);
  const std::string email = ServiceAccountEmail(*account_id, *project_id);

  // The service account.
  bool created = false;
  // Decides by what is there now, not by the action written in the plan's step.
  base::Result<Found<IAMServiceAccount>> found =
      LookupServiceAccount(ctx, *client, tenant, *project_id, email);
  if (!found) return found.error();
  IAMServiceAccount account = found->first;
  if (found->second) {
    res.steps.push_back(StepDone(kStepAccount, "verify", email, false,
                                 "the service account already exists", account.name));
  } else {
    base::Result<IAMServiceAccount> made =
        CreateServiceAccount(ctx, *client, tenant, *project_id, *account_id,
                             plan.SpecValue("display_name").value_or(""));
    if (!made) return made.error();
    // Stops before the binding. Going on would let MemberOf fall back to the formed address, and a
    // role would be bound to a name that Google has not confirmed.
    if (TrimSpace(made->email).empty()) {
      return Errorf("%w: IAM created a service account with no email, so no binding can name it",
                    ErrNotApplied());
    }
    account = *std::move(made);
    res.steps.push_back(StepDone(kStepAccount, "create", email, true, "", account.name));
    created = true;
  }
  // Set as soon as the account is known, so the early return in the binding part carries the
  // handle as well.
  res.provider_ref = AccountHandle(account, *project_id, email);

  // The binding, merged into the policy as read and read back.
  bool written = false;
  if (role) {
    const std::string member = MemberOf(plan, TrimSpace(account.email), email);
    // Read directly before the write, which keeps the span in which someone else can change the
    // policy short. Its etag lets Google detect a change within that span.
    base::Result<CRMPolicy> policy = GetProjectPolicy(ctx, *client, tenant, *project_id);
    if (!policy) return policy.error();
    // Returns the policy with the binding merged in, and whether that altered anything. If it did
    // not, the write is skipped, so a repeated apply leaves the policy alone.
    auto [merged, changed] = PolicyAddBinding(*policy, *role, member);
    if (changed) {
      base::Result<CRMPolicy> set = SetProjectPolicy(ctx, *client, tenant, *project_id, merged);
      if (!set) {
        // A conflict gets its own error because the remedy differs: the operator must plan again.
        // Other failures are passed on as they came.
        if (IsConflict(set.error())) return ConflictErr(set.error(), *project_id, true);
        return set.error();
      }
      res.steps.push_back(StepDone(kStepBind, "assign", member, true, "bound " + *role));
      written = true;
    } else {
      res.steps.push_back(StepDone(kStepBind, "assign", member, false,
                                   "the policy already binds this role to this member"));
    }
    // Read back even if nothing was written, so the same evidence backs both branches.
    base::Result<CRMPolicy> again = GetProjectPolicy(ctx, *client, tenant, *project_id);
    if (!again) return again.error();
    // An accepted write is not taken as proof. The result is then unchanged and unconfirmed
    // although the steps list the write, and the budget is not attempted.
    if (!PolicyHasBinding(*again, *role, member)) {
      res.outcome = Outcome::kUnchanged;
      res.confirmed = false;
      res.detail = BoundedDetail(
          Sprintf("Google accepted the IAM write on project %s but the binding does not read back, "
                  "so this adapter does not report it as applied",
                  *project_id));
      return res;
    }
  }

  // The budget, created when missing and never changed.
  bool budget_created = false;
  if (has_budget) {
    base::Result<double> usd = ParseBudgetUSD(plan);
    if (!usd) return usd.error();
    const std::string name =
        BudgetDisplayName(plan.SpecValue("display_name").value_or(""), plan.surface_id);
    base::Result<std::vector<CloudBudget>> budgets = ListBudgets(ctx, *client, tenant, **billing);
    if (!budgets) return budgets.error();
    // Matches on both the name and the project, since one billing account can hold budgets for
    // many projects.
    Found<CloudBudget> existing = FindBudget(*budgets, name, *project_id);
    if (existing.second) {
      const CloudBudget& b = existing.first;
      // A differing amount is an error and not an update. If 100.00 exists and the plan declares
      // 250.00, the apply ends here and the budget stays at 100.00; with equal amounts the step is
      // recorded as not performed.
      if (!SameBudgetMoney(b, *usd)) {
        return Errorf(
            "%w: Cloud Billing budget %s already exists with an amount of %.2f and the plan "
            "declares %.2f USD; silently changing a guardrail an operator set is not a re-apply -- "
            "change the budget deliberately in Cloud Billing (or plan a differently named one) "
            "rather than having an apply rewrite it",
            ErrProviderRefused(), b.name, BudgetAmountOf(b), *usd);
      }
      res.steps.push_back(StepDone(kStepBudget, "create", b.name, false,
                                   "the budget already exists with this amount", b.name));
    } else {
      base::Result<CloudBudget> made =
          CreateBudget(ctx, *client, tenant, **billing, name, *usd, *project_id);
      if (!made) return made.error();
      res.steps.push_back(StepDone(kStepBudget, "create", name, true, "", made->name));
      budget_created = true;
    }
  }

  // One real change is enough for the first text. If the account and the binding were already
  // there and just the budget was created, the result still counts as a registration; with all
  // three flags false the second text is used.
  return Settled(
      std::move(res), created || written || budget_created,
      Sprintf("registered the Google Cloud identity %s in project %s", email, *project_id),
      Sprintf("Google Cloud identity %s already satisfied this plan; nothing was created", email));
}

// Takes away the binding, then the account, then the budget. The binding goes first because IAM
// lists the member of a deleted account under a different spelling, which the lookup would no
// longer match. Things already gone are recorded as steps and do not fail, so a revoke can be
// repeated. Once steps may have been recorded, errors carry the partial result with them, so the
// caller learns what was done.
base::Result<Result> Cloud::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> project_id = RequireSpec(s.surface_id, s, "project_id");
  if (!project_id) return project_id.error();
  const std::string account_id = s.SpecValue("service_account").value_or("");
  base::Result<std::optional<std::string>> billing = BillingAccountOf(s);
  if (!billing) return billing.error();
  Result res = RevokeResult(s, s.provider_ref);

  base::Result<Found<CRMProject>> project = LookupProject(ctx, *client, s.tenant_id, *project_id);
  if (!project) return project.error();
  if (!project->second) {
    // Without the project there is no policy or account left to read, so the revoke ends with an
    // empty list of steps.
    return AlreadyGone(
        std::move(res),
        Sprintf("Google Cloud project %s does not exist, so there is nothing to take away",
                *project_id));
  }
  const std::string email = ServiceAccountEmail(account_id, *project_id);

  // The binding.
  bool binding_gone = true;
  if (std::optional<std::string> role = s.SpecValue("iam_role")) {
    // The account has not been read yet, so no answered address is available here.
    const std::string member = MemberOf(s, "", email);
    base::Result<CRMPolicy> policy = GetProjectPolicy(ctx, *client, s.tenant_id, *project_id);
    if (!policy) return WithPartialResult(policy.error(), res);
    if (!PolicyHasBinding(*policy, *role, member)) {
      res.steps.push_back(StepDone(kStepUnbind, "revoke", member, false,
                                   "the policy does not bind this role to this member"));
    } else {
      auto [reduced, changed] = PolicyRemoveBinding(*policy, *role, member);
      base::Result<CRMPolicy> set =
          SetProjectPolicy(ctx, *client, s.tenant_id, *project_id, reduced);
      if (!set) {
        if (IsConflict(set.error())) {
          // The false flag selects the advice to run the revoke again, which starts from a fresh
          // read of the policy.
          return WithPartialResult(ConflictErr(set.error(), *project_id, false), res);
        }
        return WithPartialResult(set.error(), res);
      }
      base::Result<CRMPolicy> again = GetProjectPolicy(ctx, *client, s.tenant_id, *project_id);
      if (!again) return WithPartialResult(again.error(), res);
      // The step is marked performed on the strength of this second read, not because the write
      // was accepted.
      if (PolicyHasBinding(*again, *role, member)) {
        binding_gone = false;
        res.steps.push_back(StepDone(kStepUnbind, "revoke", member, false,
                                     "Google accepted the write but the binding still reads as "
                                     "present"));
      } else {
        res.steps.push_back(StepDone(kStepUnbind, "revoke", member, true, ""));
      }
    }
  }

  // The service account.
  bool existed = false;
  // Follows the same pattern as binding_gone: true unless the account still reads as present after
  // its deletion.
  bool account_gone = true;
  base::Result<Found<IAMServiceAccount>> account =
      LookupServiceAccount(ctx, *client, s.tenant_id, *project_id, email);
  if (!account) return WithPartialResult(account.error(), res);
  if (!account->second) {
    res.steps.push_back(StepDone(kStepDeleteAccount, "revoke", email, false,
                                 "the service account is already gone"));
  } else {
    existed = true;
    // Deletes by the address Google reported, with the formed one in reserve. The check afterwards
    // uses the formed address, the same one that found the account.
    const std::string answered = FirstNonEmpty({account->first.email, email});
    if (base::Result<void> ok =
            DeleteServiceAccount(ctx, *client, s.tenant_id, *project_id, answered);
        !ok) {
      return WithPartialResult(ok.error(), res);
    }
    base::Result<Found<IAMServiceAccount>> again =
        LookupServiceAccount(ctx, *client, s.tenant_id, *project_id, email);
    if (!again) return WithPartialResult(again.error(), res);
    if (again->second) {
      account_gone = false;
      res.steps.push_back(
          StepDone(kStepDeleteAccount, "revoke", email, false,
                   "Google accepted the deletion but the service account still reads as present"));
    } else {
      res.steps.push_back(StepDone(kStepDeleteAccount, "revoke", email, true, ""));
    }
  }

  // The budget; its amount is not read.
  if (s.SpecValue("budget_usd") && *billing) {
    // Must be formed exactly as in Apply, or the budget would not be found and would remain on the
    // billing account.
    const std::string name =
        BudgetDisplayName(s.SpecValue("display_name").value_or(""), s.surface_id);
    base::Result<std::vector<CloudBudget>> budgets =
        ListBudgets(ctx, *client, s.tenant_id, **billing);
    if (!budgets) return WithPartialResult(budgets.error(), res);
    Found<CloudBudget> b = FindBudget(*budgets, name, *project_id);
    if (b.second) {
      // Deletes by the resource name from the listing, not by the display name used to find it. An
      // accepted deletion counts as done here; there is no second read as there is for the binding
      // and the account.
      if (base::Result<void> ok = DeleteBudget(ctx, *client, s.tenant_id, b.first.name); !ok) {
        return WithPartialResult(ok.error(), res);
      }
      res.steps.push_back(StepDone(kStepDeleteBudget, "revoke", b.first.name, true, ""));
    } else {
      res.steps.push_back(StepDone(kStepDeleteBudget, "revoke", name, false,
                                   "no budget with this name is registered on the billing "
                                   "account"));
    }
  }

  // Whether Google confirmed the revocation.
  bool performed = false;
  // True if at least one step really changed something.
  for (const StepResult& r : res.steps) performed = performed || r.performed;
  // Doubt outweighs progress. If the binding was removed but the account still reads as present,
  // the outcome is unchanged and unconfirmed, even though one step was performed.
  if (!binding_gone || !account_gone) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = false;
    res.detail =
        "Google did not confirm every step of the revocation, so this adapter does not report "
        "one; re-run the revoke";
  } else if (existed || performed) {
    // Also reached when the account was gone beforehand but something else was removed: with a
    // deleted budget, existed is false and performed is true.
    res.outcome = Outcome::kRevoked;
    res.confirmed = true;
    res.detail = BoundedDetail(
        Sprintf("Google confirmed the revocation of %s in project %s: the IAM binding is removed "
                "and the service account is deleted",
                email, *project_id));
  } else {
    // Confirmed as well, because the reads showed that nothing was left to remove.
    res.outcome = Outcome::kAlreadyGone;
    res.confirmed = true;
    res.detail = BoundedDetail(
        Sprintf("service account %s is already gone and there was nothing to remove", email));
  }
  return res;
}

// Goes from the outside in: project, account, disabled flag, role binding, and stops at the first
// thing that settles the state. A missing project or account is reported as absent, while a failed
// read is an error, so an outage is not mistaken for a deletion. The budget is not looked at.
base::Result<Inspection> Cloud::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> project_id = RequireSpec(s.surface_id, s, "project_id");
  if (!project_id) return project_id.error();
  const std::string account_id = s.SpecValue("service_account").value_or("");
  base::Result<Found<CRMProject>> project = LookupProject(ctx, *client, s.tenant_id, *project_id);
  if (!project) return project.error();
  if (!project->second) {
    return Absent(Sprintf("Google Cloud project %s does not exist", *project_id));
  }
  const std::string email = ServiceAccountEmail(account_id, *project_id);
  base::Result<Found<IAMServiceAccount>> account =
      LookupServiceAccount(ctx, *client, s.tenant_id, *project_id, email);
  if (!account) return account.error();
  if (!account->second) {
    return Absent(Sprintf("service account %s does not exist in project %s", email, *project_id));
  }
  const std::string handle = AccountHandle(account->first, *project_id, email);
  // Puts the same handle on each answer given once the account is known. It captures by reference,
  // which works because it is used within this call alone.
  auto seen = [&](State state, std::string detail) { return Present(state, handle, detail); };
  // Comes before the policy is read: a disabled account cannot act whatever the policy says, so
  // that call is saved.
  if (account->first.disabled) {
    return seen(State::kSuspended, Sprintf("service account %s is disabled", email));
  }
  if (std::optional<std::string> role = s.SpecValue("iam_role")) {
    // Uses the address from the account just read, as Apply does, so both look for the same
    // member.
    const std::string member = MemberOf(s, TrimSpace(account->first.email), email);
    base::Result<CRMPolicy> policy = GetProjectPolicy(ctx, *client, s.tenant_id, *project_id);
    if (!policy) return policy.error();
    if (!PolicyHasBinding(*policy, *role, member)) {
      // A lost binding means suspended and not absent, because the account still exists and can be
      // bound again.
      return seen(State::kSuspended,
                  Sprintf("the project policy no longer binds %s to %s", *role, member));
    }
  }
  return seen(State::kActive,
              Sprintf("service account %s exists in project %s and holds its declared binding",
                      email, *project_id));
}

// Reduces the detailed inspection to its state, so the two cannot disagree about the same surface.
base::Result<State> Cloud::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
