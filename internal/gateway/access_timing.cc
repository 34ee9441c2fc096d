// The timing of an access request and the small checks the planning applies
// to the rest of its body.
#include <algorithm>
#include <cmath>

#include "internal/approval/policy_set.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;
using base::Duration;
using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

// Used only for the overflow test, so it has to match the nanosecond unit in which Duration
// counts.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// `ttl_seconds` as a duration; a count whose nanoseconds leave int64
// saturates, so it exceeds every ceiling or is not positive.
Duration SecondsToDuration(int64_t seconds) { return Duration::kSecond * seconds; }

// Whether `ttl_seconds` is too large for a duration at all.
bool SecondsOverflow(int64_t seconds) {
  // The largest count that fits is 9,223,372,036 seconds; one more leaves int64. The product
  // itself is not used. A hugely negative count overflows as well but gives false here, so that it
  // is refused later as not positive and not as over the ceiling.
  int64_t nanos = 0;
  return __builtin_mul_overflow(seconds, kNanosPerSecond, &nanos) && seconds > 0;
}

// The timing's time to live bounded by `ceiling`. A count too large for a
// duration is over every ceiling, whatever the ceiling is configured to.
Result<void> BoundShapeTTL(const AccessRequestBody& body, const AccessTiming& t, Duration ceiling,
                           std::string_view not_positive, std::string_view over_ceiling) {
  // This has to come before the comparison. A count of 9,223,372,037 saturates at the largest
  // duration, and against a ceiling configured to that same value `ttl > ceiling` would be false
  // and the request would pass.
  if (SecondsOverflow(body.ttl_seconds)) return NewAccessViolation(400, std::string(over_ceiling));
  return BoundedTTL(t.ttl, ceiling, not_positive, over_ceiling);
}

// The whole vocabulary, for the message about an unknown verb; the other messages list what the
// one capability declares.
std::string AllActionNames() { return VerbList(types::ActionVocabulary()); }

}  // namespace

// The reason is copied into the message before it is moved into the violation. Both hold the same
// text, so code that only prints the error and code that takes the typed violation for its status
// say the same thing.
base::Error NewAccessViolation(int status, std::string reason) {
  std::string message = reason;
  return base::Error::Typed(std::move(message), AccessViolation(status, std::move(reason)));
}

const AccessViolation* AsAccessViolation(const base::Error& err) {
  return base::As<AccessViolation>(err);
}

// The unnamed pointer carries no data and only selects the overload for the type. The codec is a
// function-local static, built once on the first call and shared afterwards, which is why a
// reference can be returned.
const json::RecordCodec<AccessRequestBody>& JsonCodec(const AccessRequestBody*) {
  using B = AccessRequestBody;
  // These strings are the keys of the request body. The route tests expect an unknown key to be
  // refused, so renaming or dropping one turns bodies that use it into a 400.
  static const json::RecordCodec<B> codec("gateway.accessRequestBody",
                                          {
                                              {"capability", &B::capability},
                                              {"actions", &B::actions},
                                              {"resource_id", &B::resource_id},
                                              {"surface_resource_id", &B::surface_resource_id},
                                              {"team_id", &B::team_id},
                                              {"data_class", &B::data_class},
                                              {"tier", &B::tier},
                                              {"budget_usd", &B::budget_usd},
                                              {"ttl_seconds", &B::ttl_seconds},
                                              {"work_id", &B::work_id},
                                              {"justification", &B::justification},
                                              {"duration", &B::duration},
                                              {"review_days", &B::review_days},
                                              {"window_start", &B::window_start},
                                              {"window_end", &B::window_end},
                                              {"window_timezone", &B::window_timezone},
                                          });
  return codec;
}

// The order of the entries is the order in the answer: the route tests compare "required",
// "humans" and "policy" as literal text.
const json::RecordCodec<Quorum>& JsonCodec(const Quorum*) {
  static const json::RecordCodec<Quorum> codec("gateway.Quorum",
                                               {
                                                   {"required", &Quorum::required},
                                                   {"humans", &Quorum::humans},
                                                   {"policy", &Quorum::policy},
                                               });
  return codec;
}

// The separator is written only when something is already there, so one verb comes out bare, two
// as "read, write", and an empty span as "".
std::string VerbList(std::span<const types::Action> actions) {
  std::string out;
  for (const types::Action a : actions) {
    if (!out.empty()) out += ", ";
    out += types::String(a);
  }
  return out;
}

// Accepts a ttl above zero up to and including the ceiling. With a ceiling of one hour, 3600
// seconds passes, 3601 gets the ceiling text, and 0 or -5 gets the other one. The caller supplies
// both texts because each shape explains its bound differently.
Result<void> BoundedTTL(Duration ttl, Duration ceiling, std::string_view not_positive,
                        std::string_view over_ceiling) {
  if (ttl <= Duration()) return NewAccessViolation(400, std::string(not_positive));
  if (ttl > ceiling) return NewAccessViolation(400, std::string(over_ceiling));
  return base::Ok();
}

// Refuses fields that belong to another shape instead of ignoring them, so a caller is not left
// believing in a bound that has no effect. It runs after ApplyShapeTiming and changes nothing.
Result<void> CheckShapeFields(const AccessRequestBody& body, const AccessTiming& timing) {
  const std::string shape = types::String(timing.shape);
  // Any value but 0 counts as given, so a negative review_days on a just-in-time request is
  // refused here, while on a standing one StandingReviewTTL has already refused it.
  if (body.review_days != 0 && timing.shape != types::AccessDuration::kStanding) {
    return NewAccessViolation(
        400, Sprintf("review_days %d is a standing bound and duration is %s; a review horizon on "
                     "a grant whose control is the clock is a bound nothing enforces",
                     body.review_days, shape));
  }
  if (!timing.window.Empty() && timing.shape != types::AccessDuration::kScheduledWindow) {
    return NewAccessViolation(
        400, Sprintf("a window (%s) is a scheduled_window restriction and duration is %s; a "
                     "window on a grant whose enforcement does not read one is a restriction "
                     "nobody applies",
                     timing.window.Text(), shape));
  }
  return base::Ok();
}

// Turns the names into actions in the order they were given, all or nothing: the first bad name
// ends the call with a 400 and no partial list. An empty list is refused and does not stand for
// every declared action.
Result<std::vector<types::Action>> RequestedVerbs(std::span<const std::string> names,
                                                  const types::Capability& c) {
  const std::vector<types::Action> declared = c.EffectiveActions();
  if (names.empty()) {
    return NewAccessViolation(
        400, Sprintf("an access request names its actions; an entitlement with no action "
                     "authorises nothing and no person can review it (capability %q declares %s)",
                     c.capability_id, VerbList(declared)));
  }
  std::vector<types::Action> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<types::Action> a = types::ParseAction(name);
    if (!a) {
      return NewAccessViolation(400, Sprintf("%q is not an action TEVU defines (want one of %s)",
                                             name, AllActionNames()));
    }
    // Checked after parsing, so a name outside the vocabulary and a real action this capability
    // lacks get different answers, the second one listing what could have been asked for.
    if (std::find(declared.begin(), declared.end(), *a) == declared.end()) {
      return NewAccessViolation(400,
                                Sprintf("capability %q does not declare the action %q; it "
                                        "declares %s",
                                        c.capability_id, types::String(*a), VerbList(declared)));
    }
    // The comparison is between parsed actions and not between texts, so two spellings that parse
    // to the same action would also count as a repeat.
    if (std::find(out.begin(), out.end(), *a) != out.end()) {
      return NewAccessViolation(400, Sprintf("the action %q is named twice", types::String(*a)));
    }
    out.push_back(*a);
  }
  return out;
}

// True only if this one authority covers the ask in every respect: tier, actions, resource, data
// class, spend and time. Partial cover from several authorities is not added up here. An empty
// list in the scope means no restriction, so the matching check is skipped.
bool HeldCovers(const Authority& held, std::span<const types::Action> actions, types::RiskTier tier,
                std::string_view resource_id, types::DataClassification data_class,
                double budget_usd, Duration period, base::Time now) {
  const types::Scope& s = held.scope;
  if (s.max_tier < tier) return false;
  if (!s.actions.empty()) {
    for (const types::Action a : actions) {
      if (std::find(s.actions.begin(), s.actions.end(), a) == s.actions.end()) return false;
    }
  }
  // An ask that names no resource arrives as "", which is not found in a list of particular
  // resources, so a scope limited to some resources does not cover it.
  if (!s.resource_ids.empty() && std::find(s.resource_ids.begin(), s.resource_ids.end(),
                                           resource_id) == s.resource_ids.end()) {
    return false;
  }
  if (!s.data_classes.empty() &&
      std::find(s.data_classes.begin(), s.data_classes.end(), data_class) == s.data_classes.end()) {
    return false;
  }
  // A held cap bounds every action; an uncapped ask (0) is wider than it.
  if (s.spend_cap_usd > 0 && (budget_usd == 0 || budget_usd > s.spend_cap_usd)) return false;
  // The held entitlement must last as long as the ask. At 12:00 with a period of one hour, one
  // that ends at 12:30 does not cover it and one that ends at exactly 13:00 does. Authority
  // without an entitlement has no end to compare.
  if (held.entitlement && now.Add(period).After(held.entitlement->expires_at)) return false;
  return true;
}

// Case and surrounding blanks are forgiven, so " PII " is read as pii. Blank text matches none of
// the five names and is an error, so a caller that allows the field to be left out has to handle
// that before calling. The message quotes the text as it was sent.
Result<types::DataClassification> DataClassFrom(std::string_view text) {
  const std::string name = base::text::ToLower(TrimSpace(text));
  using D = types::DataClassification;
  for (const D d : {D::kPublic, D::kInternal, D::kPII, D::kPHI, D::kFinancial}) {
    if (name == types::String(d)) return d;
  }
  return Errorf("unknown data class %q (want public, internal, pii, phi or financial)", text);
}

// Cleans one free-text field and returns its own copy, since the trimmed view points into the
// caller's text. Blanks at the ends are removed before measuring and do not count against the
// bound, which is in bytes: an accented letter in UTF-8 takes two or more.
Result<std::string> AccessText(std::string_view field, std::string_view value, size_t bound) {
  const std::string_view v = TrimSpace(value);
  if (v.size() > bound) return Errorf("%s is %d bytes, the bound is %d", field, v.size(), bound);
  for (const char ch : v) {
    // Where char is signed, the bytes of a UTF-8 character beyond ASCII are negative and would
    // look smaller than 0x20. The cast keeps such text acceptable. Tab and newline may stand
    // inside the text; other bytes below 0x20, and 0x7F, are refused.
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      return Errorf("%s contains a control character", field);
    }
  }
  return std::string(v);
}

// --- the timing members

Result<AccessTiming> Gateway::ResolveAccessTiming(const AccessRequestBody& body) const {
  // The test for finite numbers is needed because NaN is not less than 0 and would pass the second
  // half alone. A budget of 0 is allowed and means no cap, as HeldCovers also reads it.
  if (!std::isfinite(body.budget_usd) || body.budget_usd < 0) {
    return NewAccessViolation(
        400, Sprintf("budget_usd %.2f is not a bound; a negative or non-finite budget compares "
                     "false against every cap and would read as unlimited",
                     body.budget_usd));
  }
  Result<types::AccessDuration> shape = types::ParseAccessDuration(body.duration);
  if (!shape) return NewAccessViolation(400, shape.error().Message());
  // The ttl is only converted here and may still be zero, negative or saturated; ApplyShapeTiming
  // judges it. The window texts are trimmed now, so fields holding nothing but blanks are already
  // empty when CheckShapeFields asks whether a window was given.
  AccessTiming t{
      .shape = *shape,
      .ttl = SecondsToDuration(body.ttl_seconds),
      .review_ttl = Duration(),
      .window = access::Window{std::string(TrimSpace(body.window_start)),
                               std::string(TrimSpace(body.window_end)),
                               std::string(TrimSpace(body.window_timezone))},
  };
  // The order decides which refusal a caller sees when there are several: a just-in-time body with
  // ttl_seconds 0 and review_days 30 is told about the ttl first.
  if (Result<void> ok = ApplyShapeTiming(body, t); !ok) return std::move(ok).error();
  if (Result<void> ok = CheckShapeFields(body, t); !ok) return std::move(ok).error();
  return t;
}

// Applies the rules of one shape to the ttl and, for a standing request, fills in review_ttl;
// nothing else in t is changed. The shapes that run on a clock differ in their ceiling,
// break-glass having its own and the other two sharing the entitlement ceiling.
Result<void> Gateway::ApplyShapeTiming(const AccessRequestBody& body, AccessTiming& t) const {
  using D = types::AccessDuration;
  // An unset shape is treated as just-in-time for the checks below, while t.shape keeps the value
  // that was parsed.
  const D shape = types::OrJustInTime(t.shape);
  if (shape == D::kBreakGlass) {
    // The message quotes the seconds from the body and not t.ttl, so a count that was saturated is
    // still reported as the caller wrote it.
    return BoundShapeTTL(
        body, t, max_break_glass_ttl_,
        "duration break_glass requires a positive ttl_seconds; even emergency access ends, and a "
        "shorter one ends sooner",
        Sprintf("ttl_seconds %d exceeds this deployment's maximum break-glass ttl of %s; "
                "break-glass is short because its review is post-hoc, and a longer window is a "
                "standing grant wearing an emergency's name",
                body.ttl_seconds, max_break_glass_ttl_.String()));
  }
  if (shape == D::kScheduledWindow) {
    if (Result<void> ok = BoundShapeTTL(
            body, t, max_entitlement_ttl_,
            "duration scheduled_window requires a ttl_seconds; a scheduled grant still ends, and "
            "the ttl is when",
            Sprintf("ttl_seconds %d exceeds this deployment's maximum entitlement ttl of %s; a "
                    "scheduled window is a just-in-time grant restricted to its hours, not a "
                    "longer one",
                    body.ttl_seconds, max_entitlement_ttl_.String()));
        !ok) {
      return ok;
    }
    // The ttl alone does not describe a scheduled grant, so the window has to be valid as well.
    // The window's own error is wrapped so that the caller gets a 400 like the other timing
    // refusals.
    if (Result<void> ok = t.window.Validate(); !ok) {
      return NewAccessViolation(400, Sprintf("scheduled window: %v", ok.error()));
    }
    return base::Ok();
  }
  if (shape == D::kStanding) {
    // A standing request skips the ttl ceiling, because its life is counted in review days.
    // StandingReviewTTL gets the ttl only to refuse one that was set.
    Result<Duration> review = StandingReviewTTL(body, t.ttl);
    if (!review) return std::move(review).error();
    t.review_ttl = *review;
    return base::Ok();
  }
  // Just-in-time is what remains once the three shapes above have returned. A new shape without a
  // branch of its own would fall through to this rule and its message.
  return BoundShapeTTL(
      body, t, max_entitlement_ttl_,
      "ttl_seconds must be positive; an entitlement with no expiry is a scope rewrite, not an "
      "entitlement",
      Sprintf("ttl_seconds %d exceeds this deployment's maximum entitlement ttl of %s; an "
              "entitlement is time-bound, and a permanent widening is a registration change",
              body.ttl_seconds, max_entitlement_ttl_.String()));
}

Result<Duration> Gateway::StandingReviewTTL(const AccessRequestBody& body, Duration ttl) const {
  // A positive count too large for a duration has saturated to a positive value and is refused
  // here too. Zero, meaning not given, goes through, and so does a negative count, which the
  // access register refuses later.
  if (ttl > Duration()) {
    return NewAccessViolation(
        400, Sprintf("duration standing and ttl_seconds %d name two different lives; a standing "
                     "grant's life is its review window (review_days), and a ttl it did not ask "
                     "to be held to is refused rather than ignored",
                     body.ttl_seconds));
  }
  if (body.review_days < 0) return NewAccessViolation(400, "review_days cannot be negative");
  // A review_days of 0 means not given and takes the default. The ceiling below is applied to
  // either value, so the default gets no exemption.
  const int64_t days = body.review_days > 0 ? body.review_days
                                            : access::DefaultedStandingDays(0, max_standing_days_);
  if (days > max_standing_days_) {
    return NewAccessViolation(
        400, Sprintf("review_days %d exceeds this deployment's maximum standing window of %d "
                     "day(s); a standing grant must be re-attested, and the review is the control "
                     "that replaces the window",
                     days, max_standing_days_));
  }
  // The days are checked against the deployment's maximum before they are multiplied. For example,
  // 30 days gives 720 hours.
  const Duration horizon = Duration::kHour * 24 * days;
  // The product is zero only when days is zero, which can come from the default and not from the
  // body. Letting it through would produce a standing grant without a review date.
  if (horizon == Duration()) {
    return NewAccessViolation(400, "review_days must be positive for a standing grant");
  }
  return horizon;
}

// Finds the capability a request means and the approval policy its catalogue entry names, where ""
// says that the entry names none. Registration is checked before the catalogue, so an unknown id
// is a 400, a known but unpublished one a 403, and an entry whose policy is not held a 503.
Result<RequestedCapability> Gateway::RequestableCapability(std::string_view tenant_id,
                                                           std::string_view capability_id,
                                                           std::string_view pin) const {
  if (TrimSpace(capability_id).empty()) {
    return NewAccessViolation(400,
                              "a capability id is required; an access request must name what it "
                              "is asking for");
  }
  // With a pin, that exact version must be available and there is no falling back to the latest,
  // so a caller never gets a version other than the one named.
  std::optional<types::Capability> c =
      pin.empty() ? capabilities_->Latest(capability_id) : capabilities_->Get(capability_id, pin);
  if (!c) {
    if (!pin.empty()) {
      return NewAccessViolation(400, Sprintf("capability %q is not registered at version %q (or "
                                             "that version is retired), so there is nothing to "
                                             "request",
                                             capability_id, pin));
    }
    return NewAccessViolation(
        400,
        Sprintf("capability %q is not registered, so there is nothing to request", capability_id));
  }
  // Without a catalogue every registered capability may be asked for, and no special policy
  // applies.
  if (catalogue_ == nullptr) return RequestedCapability{*std::move(c), ""};
  // The catalogue is asked at the version the request pins, which may be
  // empty (a registration without a version offers the latest); an unpinned
  // request is then asked once more at the latest registered version.
  std::optional<CatalogueEntry> entry = catalogue_->Requestable(tenant_id, capability_id, pin);
  // Example: an unpinned request for a capability published at version "1.0.0" may find nothing
  // under the empty pin and is then matched by its latest version. A pinned request gets no second
  // try.
  if ((!entry || !entry->requestable) && pin.empty()) {
    entry = catalogue_->Requestable(tenant_id, capability_id, c->version);
  }
  if (!entry || !entry->requestable) {
    return NewAccessViolation(
        403, Sprintf("capability %q version %q is registered but is not on the requestable "
                     "catalogue of tenant %q, so it may not be asked for; GET /v1/catalogue lists "
                     "the capabilities and versions this deployment publishes as requestable, and "
                     "a request may pin one with capability@version",
                     capability_id, c->version, tenant_id));
  }
  if (entry->approval_policy.empty()) return RequestedCapability{*std::move(c), ""};
  // Checked before anything is recorded, so no request is left waiting on a policy that could not
  // decide it.
  if (!CataloguePolicyView(*entry).second) {
    return NewAccessViolation(
        503, Sprintf("the catalogue registration for capability %q names approval policy %q, "
                     "which this deployment does not hold, so a request for it could never be "
                     "decided",
                     capability_id, entry->approval_policy));
  }
  return RequestedCapability{*std::move(c), entry->approval_policy};
}

}  // namespace tevu::gateway
