/*
 * Provides a Gmail mailbox by giving an existing Workspace account a licence, and takes it away by
 * removing that licence. Plan only reads: it gathers preconditions, refusals and the steps to run.
 * Apply looks up the account and licence again, writes what is not yet in place, and reads the
 * Gmail settings last, because they cannot be read until the mailbox exists. Revoke and
 * InspectDetail start from the recorded surface and use the same lookups. ReadSettings and
 * ForwardingRefusal hold the rule shared by Apply and inspection that a mailbox which forwards
 * mail is not accepted.
 */
#include "internal/surface/google/mailbox.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/google/licensing.h"
#include "internal/surface/google/scopes.h"

namespace tevu::surface::google {

using namespace internal_google;  // NOLINT: the package's own helpers

namespace {

// Plan and Apply share the licence, alias and forwarding names, so a finished step can be matched
// to its planned one. The account step appears only in plans: Apply looks the account up but
// records no step for it.
constexpr std::string_view kStepAccount = "mailbox/verify-account";
constexpr std::string_view kStepLicense = "mailbox/assign-license";
constexpr std::string_view kStepAlias = "mailbox/set-alias";
constexpr std::string_view kStepForwarding = "mailbox/verify-no-forwarding";
constexpr std::string_view kStepRevoke = "mailbox/revoke-license";
constexpr std::string_view kForwardingObject = "forwarding setting and filters";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "Gmail";

// Envelope of the Gmail filter listing. The API's key for the array is the singular "filter", so
// the field and the codec name must stay singular.
struct FilterList {
  std::vector<GmailFilter> filter;
};
struct DelegateList {
  std::vector<GmailDelegate> delegates;
};
// The pointer argument is never read; it only selects the overload by type. The static codec is
// built on the first call, and the returned reference stays valid afterwards.
const base::json::RecordCodec<FilterList>& JsonCodec(const FilterList*) {
  static const base::json::RecordCodec<FilterList> codec("google.filterList",
                                                         {{"filter", &FilterList::filter}});
  return codec;
}
const base::json::RecordCodec<DelegateList>& JsonCodec(const DelegateList*) {
  static const base::json::RecordCodec<DelegateList> codec(
      "google.delegateList", {{"delegates", &DelegateList::delegates}});
  return codec;
}

// The key licence calls name the account by.
std::string LicenseUserID(const WorkspaceUser& u, std::string_view upn) {
  // The trimmed form serves only the blank test; the address is returned as Google reported it. If
  // upn is "sales" and the account reports "ana" as its primary address, licence calls ask about
  // "ana". Apply, Revoke and InspectDetail all go through here, so they ask about the same holder.
  return TrimSpace(u.primary_email).empty() ? std::string(upn) : u.primary_email;
}

// The customer id keying the inventory: declared, else the account's.
template <typename Src>
std::string CustomerID(const Src& src, const WorkspaceUser& account, bool exists) {
  // A declared id wins over the account's own. With neither, the result is empty, and CheckLicense
  // then sends nothing and gives a check that is not owned, so the caller ends in a refusal, not a
  // call with a blank customer.
  if (std::optional<std::string> declared = src.SpecValue("customer_id")) return *declared;
  return exists ? account.customer_id : std::string();
}

// Reads one settings resource into T, which needs a JsonCodec overload. `setting` goes into the
// path unescaped, unlike the user id, so pass only fixed names such as "filters".
template <typename T>
base::Result<T> ReadSetting(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                            std::string_view user_id, std::string_view setting) {
  // Keeps the literal {userId}; only the path sent below carries the real id.
  const std::string op = "GET /gmail/v1/users/{userId}/settings/" + std::string(setting);
  Answer a = Call(ctx, c, tenant_id, kAPIGmail, "GET",
                  "/users/" + PathSegment(user_id) + "/settings/" + std::string(setting));
  if (a.error) {
    // A 404 here means the mailbox is not there yet, as can happen shortly after a licence is
    // assigned. It becomes ErrNotApplied so that callers can tell it from a real failure; other
    // errors pass through unchanged.
    if (IsNotFound(*a.error)) {
      return Errorf("%w: mailbox settings for %s are not readable yet", ErrNotApplied(), user_id);
    }
    return *a.error;
  }
  return DecodeAnswer<T>(op, a.result);
}

}  // namespace

namespace internal_google {

const base::json::RecordCodec<AutoForwarding>& JsonCodec(const AutoForwarding*) {
  static const base::json::RecordCodec<AutoForwarding> codec(
      "google.autoForwarding", {
                                   {"enabled", &AutoForwarding::enabled},
                                   {"emailAddress", &AutoForwarding::email_address},
                                   {"disposition", &AutoForwarding::disposition},
                               });
  return codec;
}
// Only the forward address is mapped, since it is the one filter action ForwardingRefusal looks
// at.
const base::json::RecordCodec<FilterAction>& JsonCodec(const FilterAction*) {
  static const base::json::RecordCodec<FilterAction> codec("google.filterAction",
                                                           {{"forward", &FilterAction::forward}});
  return codec;
}
const base::json::RecordCodec<GmailFilter>& JsonCodec(const GmailFilter*) {
  static const base::json::RecordCodec<GmailFilter> codec("google.filter",
                                                          {
                                                              {"id", &GmailFilter::id},
                                                              {"action", &GmailFilter::action},
                                                          });
  return codec;
}
const base::json::RecordCodec<GmailDelegate>& JsonCodec(const GmailDelegate*) {
  static const base::json::RecordCodec<GmailDelegate> codec(
      "google.delegate", {
                             {"delegateEmail", &GmailDelegate::delegate_email},
                             {"verificationStatus", &GmailDelegate::verification_status},
                         });
  return codec;
}

// Makes three separate GETs and stops at the first failure. Partial settings are never returned,
// because an unread filter list would look the same as a mailbox with no filters and would pass
// the forwarding check.
base::Result<MailboxSettings> ReadSettings(const base::Context* ctx, const Client& c,
                                           std::string_view tenant_id, std::string_view user_id) {
  MailboxSettings out;
  base::Result<AutoForwarding> fwd =
      ReadSetting<AutoForwarding>(ctx, c, tenant_id, user_id, "autoForwarding");
  if (!fwd) return fwd.error();
  out.auto_forwarding = *std::move(fwd);
  base::Result<FilterList> filters = ReadSetting<FilterList>(ctx, c, tenant_id, user_id, "filters");
  if (!filters) return filters.error();
  out.filters = std::move(filters->filter);
  base::Result<DelegateList> delegates =
      ReadSetting<DelegateList>(ctx, c, tenant_id, user_id, "delegates");
  if (!delegates) return delegates.error();
  out.delegates = std::move(delegates->delegates);
  return out;
}

// Returns an empty string when nothing forwards, which callers take as a pass. Delegates are not
// considered here; DelegateNote reports them without refusing.
std::string ForwardingRefusal(std::string_view upn, const MailboxSettings& settings) {
  const AutoForwarding& f = settings.auto_forwarding;
  // Only the enabled flag decides: an address left behind by a disabled setting does not refuse.
  // When the setting is on, the function returns before looking at filters, so forwarding filters
  // are named only once it has been turned off.
  if (f.enabled) {
    const std::string_view to = TrimSpace(f.email_address);
    return Sprintf(
        "account %s has Gmail auto-forwarding ENABLED, forwarding all incoming mail to %s "
        "(disposition %s). Forwarding is off by default and this adapter will not silently "
        "disable a setting somebody else configured; turn it off in the mailbox's own settings and "
        "re-apply",
        upn, to.empty() ? std::string_view("(no address reported)") : to,
        f.disposition.empty() ? std::string("leaveInInbox") : f.disposition);
  }
  std::vector<std::string> entries;
  for (const GmailFilter& filter : settings.filters) {
    const std::string_view to = TrimSpace(filter.action.forward);
    // A filter that merely labels or archives has no forward address and is not counted. With
    // three filters of which one forwards to "bob" and has a blank id, the refusal counts 1 and
    // lists "filter (no id reported) -> bob".
    if (to.empty()) continue;
    const std::string_view id = TrimSpace(filter.id);
    entries.push_back(
        Sprintf("filter %s -> %s", id.empty() ? std::string_view("(no id reported)") : id, to));
  }
  if (entries.empty()) return "";
  return Sprintf(
      "account %s has %d Gmail filter(s) that forward mail: %s. Forwarding is off by default and "
      "this adapter will not silently delete a filter somebody else created; remove the filter "
      "(or change its action) and re-apply",
      upn, entries.size(), base::text::Join(entries, "; "));
}

// The text is appended to the end of another sentence, hence the leading "; " and the empty result
// when there is nobody to name. Entries with a blank address are dropped before counting, so two
// delegates with one blank address read as 1.
std::string DelegateNote(const std::vector<GmailDelegate>& delegates) {
  std::vector<std::string> who;
  for (const GmailDelegate& d : delegates) {
    if (std::string_view e = TrimSpace(d.delegate_email); !e.empty()) who.push_back(std::string(e));
  }
  if (who.empty()) return "";
  return Sprintf("; %d delegate(s) can also read this mailbox: %s", who.size(),
                 base::text::Join(who, ", "));
}

}  // namespace internal_google

// The directory scope serves the account lookup and the alias, the licensing scope the licence
// reads and writes, and the Gmail settings scopes the forwarding check. Plan tests this same list,
// so a new kind of call needs its scope added here.
std::vector<std::string> Mailbox::RequiredScopes() {
  return {ScopeURL("admin.directory.user"), ScopeURL("apps.licensing"),
          ScopeURL("gmail.settings.basic"), ScopeURL("gmail.settings.sharing")};
}

// Problems an operator can fix are collected as refusals and planning goes on, so one plan can
// show a missing account and an undeclared licence together. An error is returned only when the
// plan cannot be worked out: no client, no upn, a malformed licence or a failed lookup.
base::Result<ProvisioningPlan> Mailbox::Plan(const base::Context* ctx,
                                             const ProvisioningRequest& request) {
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"google.gmail v1", "admin.directory v1", "licensing v1"};
  plan.notes = {
      "a Gmail mailbox belongs to a Workspace USER account; this surface enables the mailbox on "
      "the account named by upn, and a Google Cloud service account is a separate identity with "
      "no mailbox",
      "a mailbox is provisioned by assigning a Workspace licence: there is no create-mailbox call, "
      "and the licence check is what decides whether this plan can be carried out",
      "forwarding is off by default: the plan creates no forwarding setting and no filter, and "
      "apply reads both and refuses if either forwards mail",
      "the Gmail API exposes the mailbox's own forwarding setting and filters; domain-level "
      "routing (Apps > Gmail > Routing) and SMTP relay configuration are not visible through this "
      "API",
      "Gmail filters have no is-enabled flag (the live Gmail v1 discovery document declares Filter "
      "as action, criteria and id only), so a filter that forwards is always active and "
      "autoForwarding.enabled is the only enabled/disabled setting"};

  base::Result<std::string> upn = RequireSpec(request.surface_id, request, "upn");
  if (!upn) return upn.error();
  const std::string& tenant = request.tenant_id;
  const std::optional<std::string> license = request.SpecValue("license");
  const std::string license_name = request.SpecValue("license_name").value_or("");
  const std::optional<std::string> alias = request.SpecValue("alias");

  ScopeCheck scopes = ScopeCheckFrom(request, RequiredScopes());
  // The precondition is recorded whether or not it is met; the refusal is added only when the
  // check has one.
  plan.preconditions.push_back(
      scopes.Precondition(request.SpecValue("delegated_admin").value_or("")));
  if (std::string refusal = scopes.Refusal(); !refusal.empty()) plan.refusals.push_back(refusal);

  base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, tenant, *upn);
  if (!user) return user.error();
  // `account` carries data only when this is true, so later reads of it are guarded by `exists`.
  // Both references point into `user`, which must live until the end of the function.
  const bool exists = user->second;
  const WorkspaceUser& account = user->first;
  if (exists) {
    plan.preconditions.push_back(Precondition{.kind = "user",
                                              .name = *upn,
                                              .detail = "the agent's Workspace account exists",
                                              .satisfied = true,
                                              .required = true});
  } else {
    plan.preconditions.push_back(Precondition{
        .kind = "user",
        .name = *upn,
        .detail = Sprintf("tenant %s must already have the agent's Workspace account %s, because a "
                          "licence is assigned to an account and this adapter does not create "
                          "accounts",
                          tenant, *upn),
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("account %s does not exist in tenant %s; create the agent's Workspace user (or "
                "plan a workspace surface, which creates it) before planning this mailbox",
                *upn, tenant));
  }

  // Without a declared licence the plan carries a refusal and gets no licence step further down.
  if (!license) {
    plan.preconditions.push_back(Precondition{
        .kind = "license",
        .name = license_name,
        .detail = "the licence this mailbox needs was not declared, so the plan cannot check it; "
                  "TEVU does not keep a vendor SKU list that would silently go stale, so declare "
                  "the tenant's SKU as productId/skuId",
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(Sprintf(
        "the licence for this mailbox was not declared; pass --spec %s=productId/skuId and --spec "
        "%s=<the display name>, so the plan can check that the tenant holds the Workspace SKU "
        "before anything is created",
        "license", "license_name"));
  } else {
    base::Result<License> parsed = ParseLicense(*license);
    // A value that does not split into two parts, such as "1010020027" without a "/", ends
    // planning with an error instead of a refusal, since there is no SKU to ask about.
    if (!parsed) return parsed.error();
    // Asks whether some account of the tenant holds the SKU, not whether this one does; Apply asks
    // that with UserLicense. A listing that could not be read comes back as a refusal, while a 404
    // is an error.
    base::Result<LicenseCheck> check = CheckLicense(
        ctx, *client, tenant, CustomerID(request, account, exists), *parsed, license_name);
    if (!check) return check.error();
    plan.preconditions.push_back(check->Precondition(tenant));
    if (std::string refusal = check->Refusal(tenant); !refusal.empty()) {
      plan.refusals.push_back(std::move(refusal));
    } else {
      // The licence is listed only when the check raised no refusal, so plan.licenses never names
      // one the tenant was not seen to own.
      plan.licenses.push_back(check->license.Label(license_name));
    }
  }

  // Tenant and account together keep the strings that end each step distinct across tenants. For
  // tenant "acme", upn "ana" and licence "Google-Apps/1010020027" the licence step gets
  // "license:acme:ana:google-apps/1010020027"; lowering the case makes differently typed spellings
  // of one SKU give the same string.
  const std::string at = tenant + ":" + *upn;
  // Steps are added even when the plan already holds refusals, so the reader still sees what would
  // be done. Their order is the order Apply works in: licence, then alias, then the settings that
  // become readable once a mailbox exists.
  plan.steps.push_back(
      NewStep(kStepAccount, "verify", *upn,
              Sprintf("read the Workspace account %s and its current licence", *upn), "GET",
              "/admin/directory/v1/users/{userKey}", "account:" + at));
  if (license) {
    const std::string label = LicenceLabel(*license, license_name);
    Step s = NewStep(kStepLicense, "license", *license,
                     Sprintf("assign %s to %s so Google provisions the mailbox", label, *upn),
                     "POST", "/apps/licensing/v1/product/{productId}/sku/{skuId}/user",
                     "license:" + at + ":" + base::text::ToLower(*license));
    s.license = label;
    plan.steps.push_back(std::move(s));
  }
  if (alias) {
    plan.steps.push_back(NewStep(
        kStepAlias, "configure", *alias, Sprintf("add %s as an email alias of %s", *alias, *upn),
        "POST", "/admin/directory/v1/users/{userKey}/aliases", "alias:" + at + ":" + *alias));
  }
  // Added to each plan, with or without a licence or alias. The step names one endpoint, but Apply
  // reads the filters and delegates as well.
  plan.steps.push_back(NewStep(kStepForwarding, "verify", std::string(kForwardingObject),
                               "read users.settings.autoForwarding and users.settings.filters and "
                               "refuse if either forwards mail",
                               "GET", "/gmail/v1/users/{userId}/settings/autoForwarding",
                               "forwarding:" + at));
  if (exists) {
    plan.notes.push_back(
        Sprintf("account %s currently holds %d alias(es), sits in %s, has mailbox setup %v and is "
                "suspended %v",
                *upn, account.aliases.size(), OrgUnitLabel(account.org_unit_path),
                account.is_mailbox_setup, account.suspended));
  }
  return plan;
}

// Trusts nothing the plan found earlier: account, ownership and assignment are all read again,
// because they may have changed since planning. All checks that need no mailbox come before the
// first write.
base::Result<Result> Mailbox::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok =
          ReadyToApply(client != nullptr, plan, kAdapter, kClientName, kKindMailbox, "mailbox");
      !ok) {
    return ok.error();
  }
  base::Result<std::string> upn = RequireSpec(plan.surface_id, plan, "upn");
  if (!upn) return upn.error();
  const std::string& tenant = plan.tenant_id;
  const std::optional<std::string> alias = plan.SpecValue("alias");
  Result res = ApplyResult(plan, *upn);

  base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, tenant, *upn);
  if (!user) return user.error();
  // Accounts are never created here, so a missing one stops the run before anything is written.
  if (!user->second) {
    return Errorf(
        "%w: account %s does not exist in tenant %s; the plan's account precondition is not met",
        ErrPlanRefused(), *upn, tenant);
  }
  const WorkspaceUser& account = user->first;

  // What was written before a later failure stays written; the next Apply
  // of the same plan finds it done and goes on.
  bool changed = false;
  const std::optional<std::string> raw = plan.SpecValue("license");
  if (!raw) {
    return Errorf(
        "%w: the plan records no licence, so this adapter cannot say what provisions the mailbox "
        "of surface %s",
        ErrBadRequest(), plan.surface_id);
  }
  base::Result<License> license = ParseLicense(*raw);
  if (!license) return license.error();
  const std::string license_name = plan.SpecValue("license_name").value_or("");
  base::Result<LicenseCheck> check =
      CheckLicense(ctx, *client, tenant, CustomerID(plan, account, true), *license, license_name);
  if (!check) return check.error();
  // CheckLicense reports an unreadable listing as a check and not as an error, so testing `owned`
  // is what stops the run in that case too. Without it an assignment would be tried on an
  // unverified SKU.
  if (!check->owned) return Errorf("%w: %s", ErrPlanRefused(), check->Refusal(tenant));
  const std::string user_id = LicenseUserID(account, *upn);
  // Asking first is what makes a repeated Apply harmless: an account that already holds the
  // licence gets a step marked unchanged and no second assignment.
  base::Result<Found<Assignment>> held = UserLicense(ctx, *client, tenant, *license, user_id);
  if (!held) return held.error();
  if (held->second) {
    res.steps.push_back(
        StepDone(kStepLicense, "license", *raw, false, "the account already holds this licence"));
  } else {
    base::Result<Assignment> made = AssignLicense(ctx, *client, tenant, *license, user_id);
    // An error returned from here on discards the steps gathered in `res`, though not the writes
    // themselves.
    if (!made) return made.error();
    res.steps.push_back(
        StepDone(kStepLicense, "license", *raw, true, "assigned " + license->Label(license_name)));
    changed = true;
  }

  if (alias) {
    // The aliases come from the lookup at the start of Apply; nothing in between changes them, so
    // no second read is needed.
    if (HasAlias(account.aliases, *alias)) {
      res.steps.push_back(StepDone(kStepAlias, "configure", *alias, false,
                                   "the account already answers on this alias"));
    } else {
      if (base::Result<void> ok = AddAlias(ctx, *client, tenant, *upn, *alias); !ok) {
        return ok.error();
      }
      res.steps.push_back(StepDone(kStepAlias, "configure", *alias, true, "alias added"));
      changed = true;
    }
  }

  // Must follow the licence step, since an account without a mailbox answers 404 and ReadSetting
  // turns that into ErrNotApplied. A new mailbox may therefore need a second Apply, which skips
  // the licence and alias already in place and comes straight back to this read.
  base::Result<MailboxSettings> settings = ReadSettings(ctx, *client, tenant, *upn);
  if (!settings) return settings.error();
  // Refuses without touching the setting or filter, and without taking back the licence or alias
  // written above.
  if (std::string refusal = ForwardingRefusal(*upn, *settings); !refusal.empty()) {
    return Errorf("%w: %s", ErrPlanRefused(), refusal);
  }
  // The fixed words "disabled" and "none forward" hold because ForwardingRefusal has just returned
  // empty. The step is marked unchanged, as it only reads.
  res.steps.push_back(
      StepDone(kStepForwarding, "verify", std::string(kForwardingObject), false,
               Sprintf("read the forwarding setting (disabled) and %d filter(s); none "
                       "forward%s",
                       settings->filters.size(), DelegateNote(settings->delegates))));

  // `changed` is true only if this run assigned the licence or added the alias; reading the
  // settings never sets it.
  return Settled(
      std::move(res), changed,
      Sprintf("enabled the Gmail mailbox on %s and set its alias to %q", *upn, alias.value_or("")),
      Sprintf("mailbox %s already satisfied this plan; nothing was created", *upn));
}

// Takes away only the licence; the account and its aliases stay. Tenant ownership is not checked,
// so no customer id is needed.
base::Result<Result> Mailbox::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> upn = RequireSpec(s.surface_id, s, "upn");
  if (!upn) return upn.error();
  const std::optional<std::string> raw = s.SpecValue("license");
  Result res = RevokeResult(s, *upn);
  if (!raw) {
    return Errorf(
        "%w: surface %q records no licence, so this adapter cannot say what to remove; a Gmail "
        "mailbox is taken away by removing its Workspace licence",
        ErrBadRequest(), s.surface_id);
  }
  base::Result<License> license = ParseLicense(*raw);
  if (!license) return license.error();

  base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, s.tenant_id, *upn);
  if (!user) return user.error();
  // A missing account and, below, a licence not held both count as already gone, so revoking twice
  // does not fail.
  if (!user->second) {
    return AlreadyGone(
        std::move(res),
        Sprintf("account %s does not exist, so there is no mailbox to take away", *upn));
  }
  const std::string user_id = LicenseUserID(user->first, *upn);
  base::Result<Found<Assignment>> held = UserLicense(ctx, *client, s.tenant_id, *license, user_id);
  if (!held) return held.error();
  if (!held->second) {
    return AlreadyGone(std::move(res),
                       Sprintf("account %s does not hold %s, so its mailbox is already disabled",
                               *upn, license->String()));
  }
  if (base::Result<void> ok = RemoveLicense(ctx, *client, s.tenant_id, *license, user_id); !ok) {
    return ok.error();
  }
  // Accepting the removal is not taken as proof: the same assignment is read again with the same
  // user id. If this read fails, the error is returned although the licence may be gone, and a
  // later Revoke then finds it not held.
  base::Result<Found<Assignment>> again = UserLicense(ctx, *client, s.tenant_id, *license, user_id);
  if (!again) return again.error();
  // Still held is an unconfirmed, unchanged outcome and not an error, and no revoke step is
  // recorded, so the surface cannot be mistaken for a revoked one.
  if (again->second) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = false;
    res.detail = BoundedDetail(
        Sprintf("Google accepted the removal of %s from %s but the licence still reads as held, so "
                "this adapter does NOT report a revocation",
                license->String(), *upn));
    return res;
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail =
      BoundedDetail(Sprintf("Google confirmed the removal of %s from %s; Gmail disables "
                            "the mailbox",
                            license->String(), *upn));
  res.steps.push_back(StepDone(kStepRevoke, "revoke", license->String(), true, ""));
  return res;
}

// Reads only, from the cheapest question to the most specific: account, licence, then settings. A
// missing account is absent; a licence not held, or mail being forwarded, is suspended; the rest
// is active. A failed read, including settings that answer 404, is returned as an error and never
// guessed into a state.
base::Result<Inspection> Mailbox::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> upn = RequireSpec(s.surface_id, s, "upn");
  if (!upn) return upn.error();
  const std::optional<std::string> raw = s.SpecValue("license");
  base::Result<Found<WorkspaceUser>> user = LookupUser(ctx, *client, s.tenant_id, *upn);
  if (!user) return user.error();
  // Captures `upn` by reference, so it is called only after the check above and must not outlive
  // this function.
  auto seen = [&](State state, std::string detail) { return Present(state, *upn, detail); };
  if (!user->second) {
    return Absent(Sprintf("account %s does not exist", *upn));
  }
  // With no licence declared there is nothing to ask the licensing API; the state rests on the
  // account alone, and the detail says that the mailbox is unconfirmed.
  if (!raw) {
    return seen(State::kActive, Sprintf("account %s exists; no licence was declared so this "
                                        "adapter cannot confirm the mailbox",
                                        *upn));
  }
  base::Result<License> license = ParseLicense(*raw);
  if (!license) return license.error();
  base::Result<Found<Assignment>> held =
      UserLicense(ctx, *client, s.tenant_id, *license, LicenseUserID(user->first, *upn));
  if (!held) return held.error();
  if (!held->second) {
    return seen(State::kSuspended, Sprintf("account %s does not hold %s, so its mailbox is not "
                                           "enabled",
                                           *upn, license->String()));
  }
  base::Result<MailboxSettings> settings = ReadSettings(ctx, *client, s.tenant_id, *upn);
  if (!settings) return settings.error();
  // Catches forwarding switched on after Apply: the mailbox still works, but it reads as suspended
  // with the refusal text as its detail.
  if (std::string refusal = ForwardingRefusal(*upn, *settings); !refusal.empty()) {
    return seen(State::kSuspended, refusal);
  }
  return seen(State::kActive, Sprintf("account %s holds %s and forwards nothing%s", *upn,
                                      license->String(), DelegateNote(settings->delegates)));
}

// Goes through InspectDetail so that the bare state and the detailed view follow the same rules;
// it costs the same requests.
base::Result<State> Mailbox::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::google
