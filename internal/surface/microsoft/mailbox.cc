/*
 * Provisions an Exchange Online mailbox on an existing account through Microsoft Graph, and later
 * inspects it or takes it away. Plan reads the tenant's subscriptions and the account and lists
 * steps, preconditions and refusals; Apply takes that plan, reads both again, writes the licence
 * and alias where they are missing, and finishes by reading the inbox rules. Apply and
 * InspectDetail share InboxRules and ForwardingRefusal, so the text that stops an Apply also
 * explains a suspended mailbox. Revoke uses the same licence body builder with its arguments
 * reversed. Specs declare a licence by name, so the name must be looked up in the inventory before
 * the account can be compared or changed.
 */
#include "internal/surface/microsoft/mailbox.h"

#include <optional>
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

namespace {

// These ids tie a step in a plan to its entry in a result, so Plan and Apply have to use the same
// constants. The account step appears in plans but gets no result entry: Apply reads the account
// and either goes on or returns an error.
constexpr std::string_view kStepAccount = "mailbox/verify-account";
constexpr std::string_view kStepLicense = "mailbox/assign-license";
constexpr std::string_view kStepAlias = "mailbox/set-alias";
constexpr std::string_view kStepForwarding = "mailbox/verify-no-forwarding";
constexpr std::string_view kStepRevoke = "mailbox/revoke-license";

// Names the operation with a literal {id}. InboxRules builds the path that carries the real object
// id separately and passes both to ReadPages.
constexpr std::string_view kRulesOp = "GET /v1.0/users/{id}/mailFolders/inbox/messageRules";

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "mailbox";

// Inbox rules as Graph's messageRule resource gives them; only what tells
// where a rule sends mail is read.
struct EmailAddress {
  std::string address;
};
struct Recipient {
  EmailAddress email_address;
};
// A rule that does something else, such as moving mail to a folder, leaves all three lists empty
// and so counts as not forwarding.
struct RuleActions {
  std::vector<Recipient> forward_to;
  std::vector<Recipient> redirect_to;
  std::vector<Recipient> forward_as_attachment_to;
};
// The display name may be blank, in which case a refusal falls back on the id to point at the
// rule.
struct MessageRule {
  std::string id;
  std::string display_name;
  // Absent counts as enabled: only a rule Graph says is off is left out.
  std::optional<bool> is_enabled;
  RuleActions actions;
};
// One page of the collection. Graph leaves the link out on the last page, which leaves next_link
// empty.
struct MessageRulePage {
  std::vector<MessageRule> value;
  std::string next_link;
};

// The pointer serves to select the overload by record type; it has no name and is never read. The
// codec is a function-local static, so it is built on the first call and the returned reference
// stays valid afterwards. The overloads below work the same way.
const base::json::RecordCodec<EmailAddress>& JsonCodec(const EmailAddress*) {
  static const base::json::RecordCodec<EmailAddress> codec("microsoft.emailAddress",
                                                           {{"address", &EmailAddress::address}});
  return codec;
}
const base::json::RecordCodec<Recipient>& JsonCodec(const Recipient*) {
  static const base::json::RecordCodec<Recipient> codec(
      "microsoft.recipient", {{"emailAddress", &Recipient::email_address}});
  return codec;
}
const base::json::RecordCodec<RuleActions>& JsonCodec(const RuleActions*) {
  static const base::json::RecordCodec<RuleActions> codec(
      "microsoft.messageRuleActions",
      {
          {"forwardTo", &RuleActions::forward_to},
          {"redirectTo", &RuleActions::redirect_to},
          {"forwardAsAttachmentTo", &RuleActions::forward_as_attachment_to},
      });
  return codec;
}
// The optional member keeps an absent "isEnabled" apart from an explicit false, a difference
// ForwardTargets depends on.
const base::json::RecordCodec<MessageRule>& JsonCodec(const MessageRule*) {
  static const base::json::RecordCodec<MessageRule> codec(
      "microsoft.messageRule", {
                                   {"id", &MessageRule::id},
                                   {"displayName", &MessageRule::display_name},
                                   {"isEnabled", &MessageRule::is_enabled},
                                   {"actions", &MessageRule::actions},
                               });
  return codec;
}
const base::json::RecordCodec<MessageRulePage>& JsonCodec(const MessageRulePage*) {
  static const base::json::RecordCodec<MessageRulePage> codec(
      "microsoft.messageRulePage", {
                                       {"value", &MessageRulePage::value},
                                       {"@odata.nextLink", &MessageRulePage::next_link},
                                   });
  return codec;
}

// The addresses a rule sends mail to: its forward, redirect and
// forward-as-attachment lists in that order, trimmed, blanks left out;
// nothing for a disabled rule.
std::vector<std::string> ForwardTargets(const MessageRule& rule) {
  std::vector<std::string> out;
  // Three cases: absent and true both fall through to the lists, and an explicit false ends here.
  // Testing the plain value alone would read an optional that may be empty.
  if (rule.is_enabled.has_value() && !*rule.is_enabled) return out;
  for (const std::vector<Recipient>* list : {&rule.actions.forward_to, &rule.actions.redirect_to,
                                             &rule.actions.forward_as_attachment_to}) {
    for (const Recipient& r : *list) {
      std::string_view address = TrimSpace(r.email_address.address);
      if (!address.empty()) out.push_back(std::string(address));
    }
  }
  return out;
}

// Why the mailbox may not be reported as provisioned; empty when no rule
// forwards.
std::string ForwardingRefusal(std::string_view upn, const std::vector<MessageRule>& rules) {
  // Builds one entry per forwarding rule, not per address. A rule with three targets and another
  // with one give two entries and the count 2 in the message.
  std::vector<std::string> entries;
  for (const MessageRule& rule : rules) {
    const std::vector<std::string> targets = ForwardTargets(rule);
    if (targets.empty()) continue;
    // Trimming decides whether the name is blank, but a usable name is shown as it stands. Both
    // branches are members of the rule, so the reference binds to one of them without a copy.
    const std::string& name = TrimSpace(rule.display_name).empty() ? rule.id : rule.display_name;
    entries.push_back(Sprintf("%q -> %s", name, base::text::Join(targets, ", ")));
  }
  // Callers use the empty string as the sign that mail stays in the mailbox, so a refusal must
  // never be empty.
  if (entries.empty()) return "";
  return Sprintf(
      "account %s has %d enabled inbox rule(s) that forward or redirect mail: %s. Forwarding is "
      "off by default and this adapter will not silently delete a rule somebody else put there; "
      "remove the rule (or disable it) and re-apply",
      upn, entries.size(), base::text::Join(entries, "; "));
}

// Every inbox rule of the account. Rules are listed in pages like any
// collection, and a forwarding rule on a later page forwards all the same,
// so every page is read. A 404 is the usual answer while Exchange is still
// provisioning a mailbox whose licence was just assigned.
base::Result<std::vector<MessageRule>> InboxRules(const base::Context* ctx, const Client& c,
                                                  std::string_view tenant_id,
                                                  std::string_view object_id) {
  // The version is left out of the path because ReadPages receives it separately as kV1.
  const std::string first =
      "/users/" + PathSegment(TrimSpace(object_id)) + "/mailFolders/inbox/messageRules";
  std::vector<MessageRule> out;
  // The callback runs for each page and moves its rules into one list, so the rules keep the order
  // of the pages. The page is of no further use to this function once its rules are moved out.
  base::Result<void> read = ReadPages<MessageRulePage>(
      ctx, c, tenant_id, kV1, first, std::string(kRulesOp), [&](MessageRulePage& page) {
        for (MessageRule& r : page.value) out.push_back(std::move(r));
      });
  if (!read) {
    // Callers have looked the account up just before, so a 404 here is taken as a mailbox that is
    // not ready, not as a missing account. It becomes ErrNotApplied so that a caller can tell it
    // from a refusal and apply again; other errors pass through unchanged.
    if (IsNotFound(read.error())) {
      return Errorf("%w: inbox rules for %s are not readable yet", ErrNotApplied(),
                    TrimSpace(object_id));
    }
    return read.error();
  }
  return out;
}

// The account, which must exist and carry an object id for the writes'
// paths.
base::Result<UserRecord> ExistingAccount(const base::Context* ctx, const Client& c,
                                         std::string_view tenant_id, std::string_view upn) {
  // The lookup has three outcomes: an error, a success whose flag is false for no such account,
  // and a record. The flag must be tested before the record is used.
  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, c, tenant_id, upn);
  if (!user) return user.error();
  if (!user->second) {
    return Errorf(
        "%w: account %s does not exist in tenant %s; the plan's account precondition is "
        "not met",
        ErrPlanRefused(), upn, tenant_id);
  }
  // A blank id would produce paths such as "/users//assignLicense", so it stops here, ahead of the
  // writes in Apply.
  if (TrimSpace(user->first.id).empty()) {
    return Errorf("%w: Graph answered for account %s with no object id", ErrProviderUnavailable(),
                  upn);
  }
  // The explicit move is needed because the record is a part of the local result, and a return
  // statement does not move from a member by itself.
  return std::move(user->first);
}

// Callers must have ruled out a blank id first: Apply does so through ExistingAccount, Revoke with
// its own check.
std::string AccountPath(const UserRecord& u) { return "/users/" + PathSegment(TrimSpace(u.id)); }

// Builds the body of Graph's assignLicense call, where an empty argument means no change on that
// side. Both arrays are present even when empty, because the call requires both. Adding
// "SKU-EXO-1" gives one entry under addLicenses and an empty removeLicenses; swapping the
// arguments gives the reverse, with the bare id in removeLicenses.
Value LicenseChange(std::string_view add_sku, std::string_view remove_sku) {
  Value::Array add;
  if (!add_sku.empty()) {
    Value one = Value::EmptyObject();
    one.Set("skuId", Value::FromString(std::string(add_sku)));
    // An empty list leaves every service plan of the licence turned on, Exchange Online among them
    // where the licence has it.
    one.Set("disabledPlans", Value::EmptyArray());
    add.push_back(std::move(one));
  }
  Value::Array remove;
  if (!remove_sku.empty()) remove.push_back(Value::FromString(std::string(remove_sku)));
  Value body = Value::EmptyObject();
  body.Set("addLicenses", Value::FromArray(std::move(add)));
  body.Set("removeLicenses", Value::FromArray(std::move(remove)));
  return body;
}

}  // namespace

// Separates two kinds of failure: a call that fails ends planning with an error, while a missing
// account or licence is written into the plan as a refusal and planning goes on. Such a plan still
// lists its steps, but Apply will not accept it.
base::Result<ProvisioningPlan> Mailbox::Plan(const base::Context* ctx,
                                             const ProvisioningRequest& request) {
  // Runs first because it covers the null client, which is dereferenced further down.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"microsoft.graph v1.0"};
  plan.notes.push_back(
      "a Microsoft 365 mailbox belongs to a user account; this surface enables the mailbox on the "
      "account named by upn, and the agent identity is a separate surface");
  plan.notes.push_back(
      "forwarding is off by default: the plan creates no rule and apply refuses if an enabled "
      "inbox rule forwards or redirects mail");
  plan.notes.push_back(
      "Graph exposes inbox RULES only; SMTP-level forwarding configured outside Graph is not "
      "visible through this API");

  base::Result<std::string> upn = RequireSpec(request.surface_id, request, "upn");
  if (!upn) return upn.error();
  const std::string& tenant = request.tenant_id;
  // An undeclared licence becomes an empty string so that PlanLicense still runs and can record
  // the refusal. The alias stays optional, because having none is allowed and just leaves its step
  // out.
  const std::string license = request.SpecValue("license").value_or("");
  const std::string license_name = request.SpecValue("license_name").value_or("");
  const std::optional<std::string> alias = request.SpecValue("alias");

  // Writes into the plan through the pointer. Its precondition comes before the account's because
  // it is called first, and that order is visible in the finished plan.
  if (base::Result<void> ok = PlanLicense(ctx, *client, &plan, license, license_name); !ok) {
    return ok.error();
  }

  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, *client, tenant, *upn);
  if (!user) return user.error();
  const bool exists = user->second;
  if (exists) {
    plan.preconditions.push_back(Precondition{.kind = "user",
                                              .name = *upn,
                                              .detail = "the agent account exists",
                                              .satisfied = true,
                                              .required = true});
  } else {
    // The unmet precondition records the state, and the refusal below tells the operator what to
    // do about it. It is the refusal that makes the plan unusable.
    plan.preconditions.push_back(Precondition{
        .kind = "directory",
        .name = *upn,
        .detail = Sprintf("tenant %s must already have the agent account %s, because a mailbox is "
                          "enabled on an account and this adapter does not create accounts",
                          tenant, *upn),
        .satisfied = false,
        .required = true});
    plan.refusals.push_back(
        Sprintf("account %s does not exist in tenant %s; create the agent's user account (and give "
                "it a usage location) before planning this mailbox",
                *upn, tenant));
  }

  const std::string at = tenant + ":" + *upn;
  // The path is a template. "{upn}" and "{id}" stay literal in the plan, and Apply works out the
  // real paths from the account it reads.
  plan.steps.push_back(NewStep(kStepAccount, "verify", *upn,
                               Sprintf("read account %s and its current licences", *upn), "GET",
                               "/v1.0/users/{upn}", "account:" + at));
  if (!license.empty()) {
    const std::string label = LicenseLabel(license_name, license);
    // Licence names match without regard to case, so the key uses the lower-case form:
    // "EXCHANGESTANDARD" and "exchangestandard" give one key. The step's object keeps the declared
    // spelling.
    Step s = NewStep(
        kStepLicense, "license", license,
        Sprintf("assign %s to %s so Exchange Online provisions the mailbox", label, *upn), "POST",
        "/v1.0/users/{id}/assignLicense", "license:" + at + ":" + base::text::ToLower(license));
    s.license = label;
    plan.steps.push_back(std::move(s));
  }
  // The key keeps the alias's case, in line with Apply, which treats a difference in case as a
  // change to make.
  if (alias) {
    plan.steps.push_back(NewStep(kStepAlias, "configure", "mailNickname",
                                 Sprintf("set the mail alias to %s", *alias), "PATCH",
                                 "/v1.0/users/{id}", "alias:" + at + ":" + *alias));
  }
  // Added to every plan, with or without a licence or alias, and placed last because the rules can
  // be read once the mailbox exists.
  plan.steps.push_back(
      NewStep(kStepForwarding, "verify", "inbox rules",
              "read the inbox rules and refuse if any enabled rule forwards or redirects mail",
              "GET", "/v1.0/users/{id}/mailFolders/inbox/messageRules", "rules:" + at));
  if (exists) {
    plan.notes.push_back(Sprintf("account %s currently carries %d licence(s) and alias %q", *upn,
                                 user->first.assigned_sku_ids.size(), user->first.mail_nickname));
  }
  return plan;
}

// Works in a fixed order: checks, reads, licence, alias, inbox rules. Each write is skipped when
// the account already has the value, which is what lets the same plan be applied again after a
// failure part of the way through.
base::Result<Result> Mailbox::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok =
          ReadyToApply(client != nullptr, plan, kAdapter, kClientName, kKindMailbox, "mailbox");
      !ok) {
    return ok.error();
  }
  base::Result<std::string> upn = RequireSpec(plan.surface_id, plan, "upn");
  if (!upn) return upn.error();
  const std::string& tenant = plan.tenant_id;
  const std::optional<std::string> license = plan.SpecValue("license");
  const std::optional<std::string> alias = plan.SpecValue("alias");

  // Inventory and account are both read before the first write, so a failure or a missing account
  // here changes nothing. They are read afresh because the tenant may have changed since the plan
  // was made.
  base::Result<Inventory> inv = client->SubscribedSKUs(ctx, tenant);
  if (!inv) return inv.error();
  base::Result<UserRecord> account = ExistingAccount(ctx, *client, tenant, *upn);
  if (!account) return account.error();
  const std::string path = AccountPath(*account);

  // What was written before a later failure stays written; the next Apply
  // of the same plan finds it done and goes on.
  Result res = ApplyResult(plan, *upn);

  if (license) {
    // The plan holds the licence's name, but the account and the write need its id, so
    // "exchangestandard" is first resolved to "SKU-EXO-1". Failing here comes ahead of both
    // writes.
    std::optional<Sku> sku = inv->Lookup(*license);
    if (!sku) {
      return Errorf("%w: tenant %s does not own %s; the plan's licence precondition is not met",
                    ErrPlanRefused(), tenant, *license);
    }
    // A step that needs no write is still recorded, with performed set to false, so the result
    // accounts for each declared item.
    if (account->HasLicenseSKU(sku->sku_id)) {
      res.steps.push_back(StepDone(kStepLicense, "license", *license, false,
                                   "the account already carries this licence"));
    } else {
      const Value body = LicenseChange(sku->sku_id, "");
      Answer a = Call(ctx, *client, tenant, kV1, "POST", path + "/assignLicense", &body);
      if (a.error) return *a.error;
      res.steps.push_back(
          StepDone(kStepLicense, "license", *license, true, "assigned " + sku->sku_part_number));
    }
  }

  if (alias) {
    // The comparison is exact: an account with "Agent-Ops" is patched to "agent-ops".
    if (account->mail_nickname == *alias) {
      res.steps.push_back(StepDone(kStepAlias, "configure", *alias, false,
                                   "the account already answers on this alias"));
    } else {
      Value body = Value::EmptyObject();
      body.Set("mailNickname", Value::FromString(*alias));
      Answer a = Call(ctx, *client, tenant, kV1, "PATCH", path, &body);
      if (a.error) return *a.error;
      res.steps.push_back(StepDone(kStepAlias, "configure", *alias, true, "alias set"));
    }
  }

  // Has to follow the licence write, since an account without the licence may have no inbox to
  // read. An error or refusal from here on leaves the licence and alias in place.
  base::Result<std::vector<MessageRule>> rules = InboxRules(ctx, *client, tenant, account->id);
  if (!rules) return rules.error();
  if (std::string refusal = ForwardingRefusal(*upn, *rules); !refusal.empty()) {
    return Errorf("%w: %s", ErrPlanRefused(), refusal);
  }
  // The number counts the rules read, disabled ones included, not the ones that were found to
  // forward.
  res.steps.push_back(
      StepDone(kStepForwarding, "verify", "inbox rules", false,
               Sprintf("read %d inbox rule(s); none forward or redirect", rules->size())));

  // The rules answered, which Exchange does only for a provisioned mailbox.
  const bool performed = AnyPerformed(res);
  // The flag is worked out in its own statement because arguments are evaluated in no fixed order;
  // computed inside this call, it could look at a result already moved from. It selects between
  // the two texts: the first when something was written, the second when nothing was.
  return Settled(
      std::move(res), performed,
      Sprintf("enabled the mailbox on %s and set its alias to %q", *upn, alias.value_or("")),
      Sprintf("mailbox %s already satisfied this plan; nothing was created", *upn));
}

// Walks from the broadest reason for having nothing to remove to the narrowest: no account, no
// subscription, licence not on the account. Each of these ends as a confirmed success without a
// write, so revoking twice does no harm.
base::Result<Result> Mailbox::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> upn = RequireSpec(s.surface_id, s, "upn");
  if (!upn) return upn.error();
  const std::optional<std::string> license = s.SpecValue("license");
  Result res = RevokeResult(s, *upn);

  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, *client, s.tenant_id, *upn);
  if (!user) return user.error();
  // Comes before the licence check on purpose: with the account gone there is nothing to remove,
  // even if the surface never recorded a licence.
  if (!user->second) {
    return AlreadyGone(
        std::move(res),
        Sprintf("account %s does not exist, so there is no mailbox to take away", *upn));
  }
  if (!license) {
    return Errorf(
        "%w: surface %q records no licence, so this adapter cannot say what to remove; a mailbox "
        "is taken away by removing its Exchange Online licence",
        ErrBadRequest(), s.surface_id);
  }
  base::Result<Inventory> inv = client->SubscribedSKUs(ctx, s.tenant_id);
  if (!inv) return inv.error();
  std::optional<Sku> sku = inv->Lookup(*license);
  if (!sku) {
    return AlreadyGone(
        std::move(res),
        Sprintf("tenant %s no longer subscribes to %s, so the mailbox is already gone", s.tenant_id,
                *license));
  }
  const UserRecord& account = user->first;
  if (!account.HasLicenseSKU(sku->sku_id)) {
    return AlreadyGone(std::move(res),
                       Sprintf("account %s does not carry %s, so its mailbox is already disabled",
                               *upn, sku->sku_part_number));
  }
  // Needed just for the path of the write, so it comes after the outcomes that can do without an
  // id.
  if (TrimSpace(account.id).empty()) {
    return Errorf("%w: Graph answered for account %s with no object id", ErrProviderUnavailable(),
                  *upn);
  }
  // Sends the id as the inventory spells it and names no other, so the account's other licences
  // stay.
  const Value body = LicenseChange("", sku->sku_id);
  Answer a =
      Call(ctx, *client, s.tenant_id, kV1, "POST", AccountPath(account) + "/assignLicense", &body);
  if (a.error) return *a.error;
  // Graph answers the removal with success only once it is made.
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail =
      BoundedDetail(Sprintf("Graph confirmed the removal of %s from %s; Exchange removes "
                            "the mailbox",
                            sku->sku_part_number, *upn));
  // The object is the inventory's part number, "EXCHANGESTANDARD", not the spelling the surface
  // declared, which is what Apply's steps carry.
  res.steps.push_back(StepDone(kStepRevoke, "revoke", sku->sku_part_number, true, ""));
  return res;
}

// Stops at the first finding that settles the state, so later calls are made just when earlier
// answers leave the question open. The inbox rules are read only for an account that carries the
// licence.
base::Result<Inspection> Mailbox::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> upn = RequireSpec(s.surface_id, s, "upn");
  if (!upn) return upn.error();
  const std::optional<std::string> license = s.SpecValue("license");

  base::Result<std::pair<UserRecord, bool>> user = LookupUser(ctx, *client, s.tenant_id, *upn);
  if (!user) return user.error();
  // Used for each outcome where the account exists; a suspended mailbox therefore still counts as
  // found and keeps the upn as its reference.
  auto seen = [&](State state, std::string detail) { return Present(state, *upn, detail); };
  if (!user->second) {
    return Absent(Sprintf("account %s does not exist", *upn));
  }
  // Returns before the inventory and the rules are read, so the state rests on the account alone
  // and the detail says so.
  if (!license) {
    return seen(State::kActive,
                Sprintf("account %s exists; no licence was declared so this adapter cannot "
                        "confirm the mailbox",
                        *upn));
  }
  base::Result<Inventory> inv = client->SubscribedSKUs(ctx, s.tenant_id);
  if (!inv) return inv.error();
  std::optional<Sku> sku = inv->Lookup(*license);
  // Checked before the account's own licences, because without the inventory entry there is no id
  // to look for on the account.
  if (!sku) {
    return seen(
        State::kSuspended,
        Sprintf("tenant no longer subscribes to %s; the mailbox is being removed", *license));
  }
  const UserRecord& account = user->first;
  if (!account.HasLicenseSKU(sku->sku_id)) {
    return seen(State::kSuspended, Sprintf("account %s does not carry %s, so its mailbox is not "
                                           "enabled",
                                           *upn, sku->sku_part_number));
  }
  if (TrimSpace(account.id).empty()) {
    return Errorf("%w: Graph answered for account %s with no object id", ErrProviderUnavailable(),
                  *upn);
  }
  base::Result<std::vector<MessageRule>> rules = InboxRules(ctx, *client, s.tenant_id, account.id);
  // A mailbox whose rules answer 404 comes back as ErrNotApplied, an error and not a state.
  if (!rules) return rules.error();
  if (std::string refusal = ForwardingRefusal(*upn, *rules); !refusal.empty()) {
    return seen(State::kSuspended, refusal);
  }
  return seen(State::kActive, Sprintf("account %s carries %s", *upn, sku->sku_part_number));
}

// Makes the same reads as InspectDetail and drops the detail, so the two cannot disagree about the
// rules for a state.
base::Result<State> Mailbox::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::microsoft
