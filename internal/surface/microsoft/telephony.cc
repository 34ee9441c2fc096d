/*
 * Assigns a phone number the tenant already owns to one principal through Microsoft Graph, takes
 * it back, and reports who holds it. Plan, Apply, Revoke and InspectDetail each read the tenant's
 * whole number inventory afresh and decide from the one entry that matches, so no inventory is
 * kept between calls. Plan records refusals and steps without sending the assignment; Apply and
 * Revoke post one write and then poll the long-running operation it started. Success is reported
 * once that operation reads succeeded, or at once when the inventory shows there is nothing to do.
 */
#include "internal/surface/microsoft/telephony.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/telephony/telephony.h"

namespace tevu::surface::microsoft {

using namespace internal_microsoft;  // NOLINT: the package's own helpers

namespace {

// Step identifiers. The assign and await ones appear both in the steps Plan lists and in those
// Apply reports, so a change to either constant shows up on both sides; the unassign one is
// reported by Revoke alone.
constexpr std::string_view kStepLicense = "telephony/verify-license";
constexpr std::string_view kStepInventory = "telephony/verify-inventory";
constexpr std::string_view kStepAssign = "telephony/assign-number";
constexpr std::string_view kStepAwait = "telephony/await-operation";
constexpr std::string_view kStepUnassign = "telephony/unassign-number";

// Carries no version: calls pass kV1 beside it, while the steps in a plan spell out "/v1.0" in
// front of it. A move to another version has to touch both.
constexpr std::string_view kNumbersPath =
    "/admin/teams/telephoneNumberManagement/numberAssignments";
constexpr std::string_view kNumbersOp =
    "GET /v1.0/admin/teams/telephoneNumberManagement/numberAssignments";
// A fixed label, since the real address is known only at run time, from the Location header of the
// write.
constexpr std::string_view kOperationOp = "GET {operation-location}";
// Used by Revoke when a surface has no number_type in its spec; Plan and Apply demand the field
// instead.
constexpr std::string_view kDefaultNumberType = "directRouting";

// Counts polls, not waits. With the default interval of one second, eight polls have seven waits
// between them, so an operation that never finishes is given up after about seven seconds plus the
// time of the requests.
constexpr int kDefaultPollAttempts = 8;
// The default wait checks the context this often, since a context offers no
// wake-up of its own.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

// How the missing-client refusal names this adapter.
constexpr std::string_view kAdapter = "telephony";

// One entry of the tenant's number inventory.
struct NumberAssignment {
  // Matched after trimming, so padding around the number in Graph's answer does not hide an entry.
  std::string telephone_number;
  std::string number_type;
  // Decides by itself whether the number is free; see Unassigned.
  std::string assignment_status;
  // Compared with the principal without regard to letter case. It can be empty, which is why
  // messages in a plan go through TargetLabel.
  std::string assignment_target;
  std::string activation_state;
  std::string number_source;
};
struct NumberAssignmentPage {
  std::vector<NumberAssignment> value;
  // OData puts the address of the following page here and leaves the field out on the last one.
  std::string next_link;
};
// A long-running operation; only its status is consulted, so nothing else
// of the answer is decoded (a field of an unexpected type would fail it).
struct Operation {
  std::string status;
};

// The pointer parameter is never read; its type alone selects the overload, so a null pointer of
// the right type will do. The codec is a function-local static, built on first use and shared by
// later calls, which keeps the returned reference valid.
const base::json::RecordCodec<NumberAssignment>& JsonCodec(const NumberAssignment*) {
  static const base::json::RecordCodec<NumberAssignment> codec(
      "microsoft.numberAssignment",
      {
          {"telephoneNumber", &NumberAssignment::telephone_number},
          {"numberType", &NumberAssignment::number_type},
          {"assignmentStatus", &NumberAssignment::assignment_status},
          {"assignmentTargetId", &NumberAssignment::assignment_target},
          {"activationState", &NumberAssignment::activation_state},
          {"numberSource", &NumberAssignment::number_source},
      });
  return codec;
}
const base::json::RecordCodec<NumberAssignmentPage>& JsonCodec(const NumberAssignmentPage*) {
  static const base::json::RecordCodec<NumberAssignmentPage> codec(
      "microsoft.numberAssignmentPage", {
                                            {"value", &NumberAssignmentPage::value},
                                            {"@odata.nextLink", &NumberAssignmentPage::next_link},
                                        });
  return codec;
}
const base::json::RecordCodec<Operation>& JsonCodec(const Operation*) {
  static const base::json::RecordCodec<Operation> codec("microsoft.telephoneNumberOperation",
                                                        {{"status", &Operation::status}});
  return codec;
}

// Every entry of the tenant's inventory, page after page.
base::Result<std::vector<NumberAssignment>> ReadInventory(const base::Context* ctx, const Client& c,
                                                          std::string_view tenant_id) {
  // Entries from earlier pages are dropped if a later page fails. A caller gets the full inventory
  // or an error, because with a partial list a number on an unread page would look like one the
  // tenant does not own.
  std::vector<NumberAssignment> out;
  base::Result<void> read =
      ReadPages<NumberAssignmentPage>(ctx, c, tenant_id, kV1, std::string(kNumbersPath),
                                      std::string(kNumbersOp), [&](NumberAssignmentPage& page) {
                                        // Each entry is moved out, so the page's own list must not
                                        // be used after this callback.
                                        for (NumberAssignment& n : page.value)
                                          out.push_back(std::move(n));
                                      });
  if (!read) return read.error();
  return out;
}

// The first entry whose trimmed number is `number`, byte for byte.
std::optional<NumberAssignment> FindNumber(const std::vector<NumberAssignment>& inventory,
                                           std::string_view number) {
  // Returns a copy, so the result stays valid after the inventory vector is gone. An empty
  // inventory gives nullopt, which callers read as "not owned by this tenant".
  for (const NumberAssignment& n : inventory) {
    if (TrimSpace(n.telephone_number) == number) return n;
  }
  return std::nullopt;
}

// Just this one word, in any letter case, means free. A blank or unfamiliar status counts as
// assigned, so Plan refuses such a number and Apply goes on to compare its target.
bool Unassigned(const NumberAssignment& n) {
  return EqualFold(TrimSpace(n.assignment_status), "unassigned");
}

// The target an entry names, or "another target" when it names none.
std::string TargetLabel(const NumberAssignment& n) {
  if (n.assignment_target.empty()) return "another target";
  return n.assignment_target;
}

// Turns the lookup into one precondition and, unless the number is free, a refusal. Nothing here
// fails: the caller still gets a plan, and the refusal text tells the reader what to change first.
void PlanNumberPreconditions(ProvisioningPlan* plan, std::string_view tenant_id,
                             std::string_view number,
                             const std::optional<NumberAssignment>& entry) {
  Precondition p{.kind = "inventory", .name = std::string(number), .required = true};
  if (entry && Unassigned(*entry)) {
    p.detail = Sprintf("%s is in the tenant's inventory and unassigned (%s)", number,
                       entry->number_source);
    // Set in this branch alone; in the other two the precondition stays unsatisfied and a refusal
    // goes with it.
    p.satisfied = true;
  } else if (entry) {
    const std::string target = TargetLabel(*entry);
    p.detail = Sprintf("%s is already assigned to %s", number, target);
    plan->refusals.push_back(
        Sprintf("%s is already assigned to %s; unassign it there before planning this surface",
                number, target));
  } else {
    p.detail = Sprintf("tenant %s must already hold %s in its number inventory", tenant_id, number);
    // The refusal is worded for a country and a number class, so the country is derived from the
    // number's prefix. A number starting with +44, for example, asks for a local number in GB.
    const telephony::Request want{.country = CountryOf(number),
                                  .number_class = telephony::Class::kLocal};
    plan->refusals.push_back(telephony::RefusalFor(want, "the tenant's Teams number inventory") +
                             Sprintf(" (asked for %s)", number));
  }
  plan->preconditions.push_back(std::move(p));
}

// Whether the number is already assigned to the principal; an error when
// it must not be assigned to it.
base::Result<bool> AssignmentDisposition(const std::optional<NumberAssignment>& entry,
                                         std::string_view number, std::string_view principal) {
  if (!entry) {
    return Errorf(
        "%w: %s is not in the tenant's number inventory any more; the plan's inventory "
        "precondition is not met",
        ErrPlanRefused(), number);
  }
  // Status is looked at before target, so an entry marked unassigned is free to assign even if it
  // still names an old target.
  if (Unassigned(*entry)) return false;
  if (EqualFold(TrimSpace(entry->assignment_target), principal)) return true;
  return Errorf("%w: %s is assigned to %s and not to %s", ErrPlanRefused(), number,
                entry->assignment_target, principal);
}

// Sleeps in slices so that a cancelled context is noticed within roughly one slice rather than
// after the whole wait. A wait of 25 ms sleeps about 10, 10 and 5 ms. The context is checked
// before the deadline, so a cancelled context yields its error even when the duration is zero. The
// steady clock keeps wall-clock changes from stretching or cutting the wait.
base::Result<void> WaitTimer(const base::Context* ctx, base::Duration d) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
  while (true) {
    if (std::optional<Error> err = base::ContextErr(ctx)) return *err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return {};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kWaitSlice));
  }
}

// Follows the operation a write's "Location" names until it reads
// succeeded, failed or skipped, or the attempts run out.
base::Result<void> AwaitOperation(const base::Context* ctx, const Telephony& t,
                                  std::string_view tenant_id, std::string_view location,
                                  std::string_view number) {
  // Without an address there is nothing to poll, and an accepted request is no proof of a finished
  // one, so this is an error and not a success.
  if (TrimSpace(location).empty()) {
    return Errorf(
        "%w: graph accepted the assignment of %s with no Location header, so the operation "
        "cannot be followed and the assignment cannot be confirmed",
        ErrNotApplied(), number);
  }
  // Zero or negative settings fall back to the defaults, so a Telephony with its polling fields
  // left unset still polls a bounded number of times.
  const int attempts = t.poll_attempts > 0 ? t.poll_attempts : kDefaultPollAttempts;
  const base::Duration interval =
      t.poll_interval > base::Duration() ? t.poll_interval : base::Duration::kSecond;
  // A sleep function set on the Telephony replaces the real timer. The conditional yields a
  // temporary, and binding it to a const reference keeps it alive until the function returns.
  const retry::SleepFunc& wait = t.sleep ? t.sleep : retry::SleepFunc(WaitTimer);
  for (int attempt = 1;; ++attempt) {
    // The first poll goes out without a wait, so an operation that is already finished costs one
    // request. A failed request or an answer that cannot be decoded ends the loop at once.
    Answer a = GetLocation(ctx, *t.client, tenant_id, location);
    if (a.error) return *a.error;
    base::Result<Operation> op = DecodeAnswer<Operation>(kOperationOp, a.result);
    if (!op) return op.error();
    // Lowercased for the comparisons only; the messages below quote the status as Graph sent it.
    const std::string status = base::text::ToLower(TrimSpace(op->status));
    if (status == "succeeded") return {};
    // Skipped ends in an error like failed, since the requested change did not take place.
    if (status == "failed" || status == "skipped") {
      return Errorf("%w: graph reported the assignment of %s as %s", ErrProviderRefused(), number,
                    op->status);
    }
    // Tested before the wait, so the last poll is not followed by a pointless sleep. With attempts
    // at 1 there is one poll and no wait.
    if (attempt >= attempts) {
      return Errorf("%w: graph was still reporting the assignment of %s as %q after %d polls",
                    ErrProviderUnavailable(), number, op->status, attempts);
    }
    if (base::Result<void> waited = wait(ctx, interval); !waited) {
      return Errorf("%w: waiting to poll the assignment of %s: %w", ErrProviderUnavailable(),
                    number, waited.error());
    }
  }
}

// Checks the number type against what Graph accepts, letter case counting.
base::Result<void> CheckNumberType(std::string_view type, bool list) {
  // The flag changes the wording alone: Plan passes true to have the accepted types spelled out,
  // Apply and Revoke pass false. The spelled-out list is separate text, so it must be kept in step
  // with NumberTypes().
  if (NumberTypes().contains(std::string(type))) return {};
  if (!list) {
    return Errorf("%w: number type %q is not one Microsoft Graph accepts", ErrBadRequest(), type);
  }
  return Errorf("%w: number type %q is not one Microsoft Graph accepts; the types are %s",
                ErrBadRequest(), type, "callingPlan, directRouting, operatorConnect");
}

}  // namespace

namespace internal_microsoft {

// Takes the first listed prefix that matches. No listed code is the beginning of another, so the
// order does not matter today; adding one such as "+35" would require placing it after "+353". A
// number outside the table, say one starting with +39, gives "XX".
std::string CountryOf(std::string_view number) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"+1", "US"},   {"+44", "GB"}, {"+49", "DE"}, {"+33", "FR"}, {"+31", "NL"},
      {"+353", "IE"}, {"+61", "AU"}, {"+64", "NZ"}, {"+81", "JP"}, {"+65", "SG"},
  };
  for (const auto& [prefix, country] : kCodes) {
    if (base::text::HasPrefix(number, prefix)) return std::string(country);
  }
  return "XX";
}

}  // namespace internal_microsoft

// Faulty input and failed reads come back as errors, while a number that is missing or taken
// becomes a refusal inside a plan that is still returned. The input checks run first, so a bad
// request is turned away before the inventory is read.
base::Result<ProvisioningPlan> Telephony::Plan(const base::Context* ctx,
                                               const ProvisioningRequest& request) {
  // Must stay ahead of the rest, because the client is dereferenced further down without another
  // null check.
  if (base::Result<void> ok = ReadyToPlan(client != nullptr, request, kAdapter, kClientName); !ok) {
    return ok.error();
  }
  base::Result<std::string> raw = RequireSpec(request.surface_id, request, "phone_number");
  if (!raw) return raw.error();
  base::Result<std::string> number = telephony::ParseE164(*raw);
  if (!number) {
    return Errorf("%w: surface %q: %w", ErrBadRequest(), request.surface_id, number.error());
  }
  base::Result<std::string> type = RequireSpec(request.surface_id, request, "number_type");
  if (!type) return type.error();
  if (base::Result<void> ok = CheckNumberType(*type, true); !ok) return ok.error();
  // Both license fields are optional, and an absent one is passed on as an empty string.
  const std::string license = request.SpecValue("license").value_or("");
  const std::string license_name = request.SpecValue("license_name").value_or("");

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions = {"microsoft.graph v1.0"};
  plan.notes.push_back(
      "a telephone number is bought, not created: this plan assigns a number the tenant already "
      "owns, and the refusal names what to obtain when it owns none");
  plan.notes.push_back(
      "the assign action answers 202 Accepted with a Location header; apply polls the "
      "long-running operation to a terminal status, because a queued assignment is not an "
      "assignment");
  RecordPrincipal(&plan, request.principal);

  const std::string& tenant = request.tenant_id;
  if (base::Result<void> ok = PlanLicense(ctx, *client, &plan, license, license_name); !ok) {
    return ok.error();
  }

  base::Result<std::vector<NumberAssignment>> numbers = ReadInventory(ctx, *client, tenant);
  if (!numbers) return numbers.error();
  PlanNumberPreconditions(&plan, tenant, *number, FindNumber(*numbers, *number));

  const std::string& n = *number;
  const std::string& principal = request.principal;
  plan.steps.push_back(NewStep(kStepLicense, "verify", "licenses",
                               "read the tenant's subscription inventory", "GET",
                               "/v1.0/subscribedSkus", "licenses:" + tenant));
  plan.steps.push_back(NewStep(kStepInventory, "verify", n, "read the tenant's number inventory",
                               "GET", "/v1.0" + std::string(kNumbersPath),
                               "inventory:" + tenant + ":" + n));
  // The last string is built from tenant, number and principal, so equal requests give equal
  // strings: tenant t1, number +14255550100 and principal u1 make "assign:t1:+14255550100:u1".
  Step assign =
      NewStep(kStepAssign, "assign", n, Sprintf("assign %s (%s) to %s", n, *type, principal),
              "POST", "/v1.0" + std::string(kNumbersPath) + "/assignNumber",
              "assign:" + tenant + ":" + n + ":" + principal);
  assign.license = LicenseLabel(license_name, license);
  plan.steps.push_back(std::move(assign));
  plan.steps.push_back(NewStep(kStepAwait, "verify", n,
                               "poll the long-running operation to a terminal status", "GET",
                               "{operation-location}", "operation:" + tenant + ":" + n));
  return plan;
}

// Validates the plan again instead of relying on Plan having done so, then re-reads the inventory,
// posts the assignment if it is still needed and waits for the operation. Applying the same plan
// again after a success finds the number already assigned and sends no second write.
base::Result<Result> Telephony::Apply(const base::Context* ctx, const ProvisioningPlan& plan) {
  if (base::Result<void> ok =
          ReadyToApply(client != nullptr, plan, kAdapter, kClientName, kKindNumber, "number");
      !ok) {
    return ok.error();
  }
  base::Result<std::string> raw = RequireSpec(plan.surface_id, plan, "phone_number");
  if (!raw) return raw.error();
  base::Result<std::string> number = telephony::ParseE164(*raw);
  if (!number) return Errorf("%w: %w", ErrBadRequest(), number.error());
  base::Result<std::string> type = RequireSpec(plan.surface_id, plan, "number_type");
  if (!type) return type.error();
  if (base::Result<void> ok = CheckNumberType(*type, false); !ok) return ok.error();
  const std::optional<std::string> location_id = plan.SpecValue("location_id");
  // The number is assigned to, and later taken back from, one principal:
  // the plan's, which its spec records.
  const std::string principal(TrimSpace(plan.principal));
  if (principal.empty()) {
    return Errorf("%w: plan %s names no principal, so there is nobody to assign the number to",
                  ErrBadRequest(), plan.plan_id);
  }
  // An exact comparison, letter case included. A plan whose spec and principal field disagree was
  // changed after it was made, and neither value can be preferred, so it has to be planned anew. A
  // plan that records no principal passes.
  if (std::optional<std::string> recorded = plan.SpecValue("principal");
      recorded && *recorded != principal) {
    return Errorf("%w: plan %s records principal %q but names %q; re-plan", ErrPlanRefused(),
                  plan.plan_id, *recorded, principal);
  }
  const std::string& n = *number;

  Result res = ApplyResult(plan, n);
  // Set early, yet it reaches the caller only on the two success paths, because every failure
  // below returns an error without this result.
  res.confirmed = true;

  // The number may have been assigned or removed since the plan was made, so the decision rests on
  // a fresh read taken just before the write.
  base::Result<std::vector<NumberAssignment>> numbers = ReadInventory(ctx, *client, plan.tenant_id);
  if (!numbers) return numbers.error();
  base::Result<bool> already = AssignmentDisposition(FindNumber(*numbers, n), n, principal);
  if (!already) return already.error();
  if (*already) {
    res.detail =
        BoundedDetail(Sprintf("%s is already assigned to %s; nothing was ordered", n, principal));
    res.steps.push_back(
        StepDone(kStepAssign, "assign", n, false, "already assigned to this principal", n));
    return res;
  }

  Value body = Value::EmptyObject();
  body.Set("telephoneNumber", Value::FromString(n));
  body.Set("assignmentTargetId", Value::FromString(principal));
  body.Set("numberType", Value::FromString(*type));
  body.Set("assignmentCategory", Value::FromString("primary"));
  // Without a location the key is left out of the body altogether rather than sent as null.
  if (location_id) body.Set("locationId", Value::FromString(*location_id));
  Answer a = Call(ctx, *client, plan.tenant_id, kV1, "POST",
                  std::string(kNumbersPath) + "/assignNumber", &body);
  if (a.error) return *a.error;
  // The flag is true for steps that sent a write, here and in Revoke, and false for those that
  // merely checked something.
  res.steps.push_back(StepDone(kStepAssign, "assign", n, true, "", n));
  // The outcome is set to applied after this returns, so an operation that failed, was skipped or
  // ran out of polls is never reported as applied.
  if (base::Result<void> done =
          AwaitOperation(ctx, *this, plan.tenant_id, a.result.header.Get("Location"), n);
      !done) {
    return done.error();
  }
  res.outcome = Outcome::kApplied;
  res.detail = BoundedDetail(Sprintf(
      "Graph accepted the assignment of %s to %s and the operation reached a terminal status", n,
      principal));
  res.steps.push_back(StepDone(kStepAwait, "verify", n, false, "operation finished"));
  return res;
}

// Gives the number back to the tenant's inventory. Once the input checks have passed, every error
// carries the partial result, so the caller can still tell which surface and number it concerns.
base::Result<Result> Telephony::Revoke(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> raw = RequireSpec(s.surface_id, s, "phone_number");
  if (!raw) return raw.error();
  base::Result<std::string> number = telephony::ParseE164(*raw);
  if (!number) return Errorf("%w: %w", ErrBadRequest(), number.error());
  const std::string type = s.SpecValue("number_type").value_or(std::string(kDefaultNumberType));
  if (base::Result<void> ok = CheckNumberType(type, false); !ok) return ok.error();
  const std::string& n = *number;

  Result res = RevokeResult(s, n);

  base::Result<std::vector<NumberAssignment>> numbers = ReadInventory(ctx, *client, s.tenant_id);
  if (!numbers) return WithPartialResult(numbers.error(), res);
  const std::optional<NumberAssignment> entry = FindNumber(*numbers, n);
  // A number that is gone or already free is treated as done and not as an error, which lets a
  // revoke be repeated.
  if (!entry || Unassigned(*entry)) {
    return AlreadyGone(std::move(res),
                       Sprintf("%s is not assigned in tenant %s, so there is nothing to unassign",
                               n, s.tenant_id));
  }
  // Only the recorded principal's number is taken away: without one there
  // is no telling whether the holder is the agent this surface served.
  const std::string principal = SpecPrincipalOf(s);
  const std::string_view target = TrimSpace(entry->assignment_target);
  if (principal.empty() && !target.empty()) {
    return WithPartialResult(
        Errorf("%w: surface %q records no principal, so this adapter cannot say whose number to "
               "take away",
               ErrBadRequest(), s.surface_id),
        res);
  }
  // Someone may have reassigned the number since this surface was set up; taking it away then
  // would cut off its new holder.
  if (!principal.empty() && !target.empty() && !EqualFold(target, principal)) {
    return WithPartialResult(
        Errorf("%w: number %s is assigned to %s, not this surface's principal %s; leaving the "
               "assignment in place",
               ErrPlanRefused(), n, entry->assignment_target, principal),
        res);
  }

  // The request names the number and its type but no principal, so the comparison above is what
  // ties the unassignment to this surface's holder. It has to stay ahead of the call.
  Value body = Value::EmptyObject();
  body.Set("telephoneNumber", Value::FromString(n));
  body.Set("numberType", Value::FromString(type));
  Answer a = Call(ctx, *client, s.tenant_id, kV1, "POST",
                  std::string(kNumbersPath) + "/unassignNumber", &body);
  if (a.error) return WithPartialResult(*a.error, res);
  // Polls under the same limits as an assignment. The result is marked revoked and confirmed after
  // this succeeds, not when Graph accepts the request.
  if (base::Result<void> done =
          AwaitOperation(ctx, *this, s.tenant_id, a.result.header.Get("Location"), n);
      !done) {
    return WithPartialResult(done.error(), res);
  }
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.detail = BoundedDetail(Sprintf(
      "Graph confirmed the unassignment of %s; the number stays in the tenant's inventory", n));
  res.steps.push_back(StepDone(kStepUnassign, "revoke", n, true, ""));
  return res;
}

// Sends no write. A number outside the inventory is absent; one that is free or held by someone
// else is present but suspended; one held by the recorded principal is active.
base::Result<Inspection> Telephony::InspectDetail(const base::Context* ctx, const Surface& s) {
  if (client == nullptr) return NoClient(kAdapter, kClientName);
  base::Result<std::string> raw = RequireSpec(s.surface_id, s, "phone_number");
  if (!raw) return raw.error();
  base::Result<std::string> number = telephony::ParseE164(*raw);
  if (!number) return Errorf("%w: %w", ErrBadRequest(), number.error());
  const std::string& n = *number;
  base::Result<std::vector<NumberAssignment>> numbers = ReadInventory(ctx, *client, s.tenant_id);
  if (!numbers) return numbers.error();
  const std::optional<NumberAssignment> entry = FindNumber(*numbers, n);
  if (!entry) {
    return Absent(Sprintf("%s is not in tenant %s's inventory", n, s.tenant_id));
  }
  if (Unassigned(*entry)) {
    return Present(State::kSuspended, n, Sprintf("%s is in the inventory and unassigned", n));
  }
  const std::string principal = SpecPrincipalOf(s);
  // With no recorded principal the holder cannot be recognised, so an assigned number is reported
  // as suspended and never as active.
  if (!principal.empty() && EqualFold(TrimSpace(entry->assignment_target), principal)) {
    return Present(
        State::kActive, n,
        Sprintf("%s is assigned to %s (%s)", n, entry->assignment_target, entry->activation_state));
  }
  return Present(State::kSuspended, n,
                 Sprintf("%s is assigned to %s, which is not this surface's principal %s", n,
                         entry->assignment_target, principal));
}

// Runs the full inspection, inventory read included, and reduces its answer to the state, so
// asking for both this and the detail reads the inventory twice.
base::Result<State> Telephony::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::microsoft
