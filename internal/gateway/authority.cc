// Effective authority: registered scopes first, then entitlements, failing
// closed when the entitlements cannot be read.
#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/zone.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

using base::Error;
using base::Result;
using base::text::Errorf;

// Converts to UTC before formatting, so the expiry and revocation times in a verdict end in Z
// whatever offset the stored value carries. A zero time prints as 0001-01-01T00:00:00Z.
std::string Stamp(base::Time t) { return t.UTC().Format(base::kRFC3339); }

// `now` on the wall clock of the named zone; a blank or unknown zone reads as UTC.
base::Time InZone(base::Time now, std::string_view zone_name) {
  const std::string name(base::text::TrimSpace(zone_name));
  if (name.empty()) return now.UTC();
  Result<const date::time_zone*> zone = base::LocateZone(name);
  if (!zone) return now.UTC();
  try {
    // The offset is looked up for this very instant, so daylight saving counts: Europe/Berlin
    // gives 3600 seconds in January and 7200 in July. The result feeds the window refusal's text;
    // whether the window is open is decided by Contains, not here.
    const date::sys_seconds at{std::chrono::seconds(now.Unix())};
    return now.In(static_cast<int>((*zone)->get_info(at).offset.count()));
  } catch (const std::exception&) {
    return now.UTC();
  }
}

// A trailing '@' with nothing after it yields an empty pin, so "pay@" counts as unpinned.
bool Pinned(const Entitlement& e) { return !SplitScopePin(e.capability).second.empty(); }

}  // namespace

// Splits at the last '@', so "a@b@c" gives "a@b" and "c", while "pay" and "pay@" both give "pay"
// with an empty pin. Both halves are views into `ref`, so the caller must keep that string alive
// while using them.
std::pair<std::string_view, std::string_view> SplitScopePin(std::string_view ref) {
  const size_t at = ref.rfind('@');
  if (at == std::string_view::npos) return {ref, {}};
  return {ref.substr(0, at), ref.substr(at + 1)};
}

std::string CapabilityScopeKey(const types::Capability& c) {
  std::string key(SplitScopePin(c.capability_id).first);
  if (!c.version.empty()) key += "@" + c.version;
  return key;
}

// Returns the first reason, in the order of the checks below, why this entitlement cannot carry
// the action. It does not check that `e` is about `c`; EntitlementScan matches id and pin before
// calling. Revoked and expired blocks carry no text, because EntitlementVerdict words those from
// the entitlement itself.
EntitlementBlock EntitlementBlocker(const Entitlement& e, const types::Capability& c,
                                    types::RiskTier tier, double amount_usd, base::Time now) {
  using K = EntitlementBlockKind;
  const std::string_view cap_id = SplitScopePin(c.capability_id).first;
  if (!e.revoked_at.IsZero()) return {true, K::kBlockRevoked, std::nullopt};
  if (!e.lapsed_reason.empty()) {
    return {true, K::kBlockLapsed,
            Errorf("the entitlement issued by access request %s for capability %q authorises "
                   "nothing: %s",
                   e.request_id, cap_id, e.lapsed_reason)};
  }
  // Hours are checked for scheduled grants alone. This comes before the expiry check, so a
  // scheduled grant that is both outside its hours and expired is reported as outside its window.
  if (types::OrJustInTime(e.duration) == types::AccessDuration::kScheduledWindow &&
      !e.window.Contains(now)) {
    return {true, K::kBlockWindow,
            Errorf("the entitlement issued by access request %s for capability %q is a scheduled "
                   "grant, and %s is outside its window %s; it authorises nothing outside those "
                   "hours",
                   e.request_id, cap_id, InZone(now, e.window.timezone).Format(base::kRFC3339),
                   e.window.Text())};
  }
  // The expiry instant itself is already too late. An unset expiry is the zero time, which lies
  // before any present-day `now`, so a grant without an expiry is refused rather than treated as
  // endless.
  if (!now.Before(e.expires_at)) return {true, K::kBlockExpired, std::nullopt};
  if (e.tier < tier) {
    return {true, K::kBlockBound,
            Errorf("the entitlement issued by access request %s for capability %q allows up to "
                   "%s, and this action is %s",
                   e.request_id, cap_id, types::String(e.tier), types::String(tier))};
  }
  // Must come before the comparison below. With a NaN cap `budget_usd > 0` is false, and no finite
  // amount exceeds an infinite one, so either value would slip through as if there were no cap.
  if (!std::isfinite(e.budget_usd)) {
    return {true, K::kBlockBound,
            Errorf("the entitlement issued by access request %s for capability %q records a "
                   "per-action cap of %v, which is not a bound and cannot be read as unlimited",
                   e.request_id, cap_id, e.budget_usd)};
  }
  // A cap of 0 means no cap. The bound is inclusive: with a cap of 50, an amount of 50 passes and
  // 50.5 is refused.
  if (e.budget_usd > 0 && amount_usd > e.budget_usd) {
    return {true, K::kBlockBound,
            Errorf("the entitlement issued by access request %s for capability %q caps one "
                   "action at %.2f and this action is %.2f",
                   e.request_id, cap_id, e.budget_usd, amount_usd)};
  }
  return {};
}

// Finds the first usable entitlement for the capability, trying those pinned to a version before
// the unpinned ones and keeping list order within each pass. When none is usable, `authority`
// stays empty and `refusals` holds the first block of each kind for EntitlementVerdict to choose
// from.
EntitlementScanResult EntitlementScan(const std::vector<Entitlement>& entitlements,
                                      const types::Capability& c, types::RiskTier tier,
                                      double amount_usd, base::Time now) {
  EntitlementScanResult out;
  const std::string_view cap_id = SplitScopePin(c.capability_id).first;
  for (const bool pinned_pass : {true, false}) {
    for (const Entitlement& e : entitlements) {
      if (Pinned(e) != pinned_pass) continue;
      const auto [id, pin] = SplitScopePin(e.capability);
      if (id != cap_id || (pinned_pass && pin != c.version)) continue;
      EntitlementBlock b = EntitlementBlocker(e, c, tier, amount_usd, now);
      if (!b.blocked) {
        out.authority = Authority{e.scope, e};
        return out;
      }
      EntitlementRefusals& r = out.refusals;
      switch (b.kind) {
        case EntitlementBlockKind::kBlockRevoked:
          if (!r.revoked) r.revoked = e;
          break;
        case EntitlementBlockKind::kBlockLapsed:
          if (!r.lapsed_err) r.lapsed_err = b.reason;
          break;
        case EntitlementBlockKind::kBlockWindow:
          if (!r.window_err) r.window_err = b.reason;
          break;
        case EntitlementBlockKind::kBlockExpired:
          if (!r.expired) r.expired = e;
          break;
        case EntitlementBlockKind::kBlockBound:
          if (!r.bound_err) r.bound_err = b.reason;
          break;
      }
    }
  }
  return out;
}

// Picks one reason across all the blocked entitlements, and its order differs from the order of
// checks in EntitlementBlocker. A list with one revoked and one expired entitlement is reported as
// expired, though revocation is tested first on each single entitlement.
Error EntitlementVerdict(const EntitlementRefusals& r, const Error& directory_refusal) {
  if (r.bound_err) return *r.bound_err;
  if (r.lapsed_err) return *r.lapsed_err;
  if (r.window_err) return *r.window_err;
  if (r.expired) {
    return Errorf(
        "the entitlement for capability %q expired at %s; an expired entitlement authorises "
        "nothing and a new access request is required",
        r.expired->capability, Stamp(r.expired->expires_at));
  }
  if (r.revoked) {
    return Errorf(
        "the entitlement for capability %q was revoked at %s by %s, so it authorises "
        "nothing",
        r.revoked->capability, Stamp(r.revoked->revoked_at), r.revoked->revoked_by);
  }
  // Reached when no entitlement matched the capability, so the directory's own answer is the one
  // to give.
  return directory_refusal;
}

// No register at all means an empty list and is not an error; a register that fails to answer is
// one. Callers must stop on that error before they consult the directory, or the fail-closed rule
// is lost.
Result<std::vector<Entitlement>> Gateway::ActorEntitlements(std::string_view tenant_id,
                                                            std::string_view actor_id,
                                                            base::Time now) const {
  if (entitlements_ == nullptr) return std::vector<Entitlement>{};
  Result<std::vector<Entitlement>> list = entitlements_->Entitlements(tenant_id, actor_id, now);
  if (!list) {
    return Errorf(
        "the actor's entitlements could not be read (%v), so the effective authority cannot be "
        "computed; failing closed rather than authorizing on the registered scopes alone",
        list.error());
  }
  return list;
}

// A registered scope that allows the action wins outright: the entitlements are not scanned, even
// when one is broader, and `entitlement` stays empty in the result. That empty field tells callers
// which source granted the authority.
Result<Authority> Gateway::AuthorityFrom(std::string_view tenant_id, std::string_view actor_id,
                                         const std::vector<Entitlement>& entitlements,
                                         const types::Capability& c, types::RiskTier tier,
                                         double amount_usd, base::Time now) const {
  Result<types::Scope> scope =
      directory_->Authorize(tenant_id, actor_id, CapabilityScopeKey(c), tier, amount_usd);
  if (scope) return Authority{*scope, std::nullopt};
  // A shortcut with the same outcome as scanning an empty list, which would also end in the
  // directory's refusal.
  if (entitlements.empty()) return scope.error();
  EntitlementScanResult scan = EntitlementScan(entitlements, c, tier, amount_usd, now);
  if (scan.authority) return *std::move(scan.authority);
  return EntitlementVerdict(scan.refusals, scope.error());
}

Result<types::Scope> Gateway::AuthorizeCapability(std::string_view tenant_id,
                                                  std::string_view actor_id,
                                                  const types::Capability& c, types::RiskTier tier,
                                                  double amount_usd, base::Time now) const {
  // Read before the directory is asked, so an unreadable register refuses even an action the
  // registered scopes would allow.
  Result<std::vector<Entitlement>> ents = ActorEntitlements(tenant_id, actor_id, now);
  if (!ents) return std::move(ents).error();
  Result<Authority> a = AuthorityFrom(tenant_id, actor_id, *ents, c, tier, amount_usd, now);
  if (!a) return std::move(a).error();
  return std::move(a->scope);
}

Result<types::Capability> Gateway::ResolveCapability(std::string_view tenant_id,
                                                     std::string_view actor_id,
                                                     std::string_view capability_id,
                                                     base::Time now) const {
  Result<std::vector<Entitlement>> ents = ActorEntitlements(tenant_id, actor_id, now);
  if (!ents) return std::move(ents).error();
  return ResolveCapabilityWith(tenant_id, actor_id, capability_id, *ents, now);
}

// Tries the registry under the actor's registered scopes first and turns to entitlements when it
// answers that the actor has no scope. Entitlements passed in should come from ActorEntitlements,
// so that a failed read has already stopped the caller.
Result<types::Capability> Gateway::ResolveCapabilityWith(
    std::string_view tenant_id, std::string_view actor_id, std::string_view capability_id,
    const std::vector<Entitlement>& entitlements, base::Time /*now*/) const {
  Result<types::Capability> c = capabilities_->Resolve(tenant_id, actor_id, capability_id);
  if (c) return c;
  // Other registry errors go back unchanged, so an entitlement cannot mask them.
  if (!base::Is(c.error(), capability::ErrNoScope()) || entitlements_ == nullptr) return c;
  // Whether the entitlement is usable is the authority gate's question, which
  // names the reason; here it only says which version the action means.
  for (const bool pinned_pass : {true, false}) {
    for (const Entitlement& e : entitlements) {
      if (Pinned(e) != pinned_pass) continue;
      const auto [id, pin] = SplitScopePin(e.capability);
      if (id != capability_id) continue;
      std::optional<types::Capability> found =
          pinned_pass ? capabilities_->Get(id, pin) : capabilities_->Latest(id);
      // A version that cannot be found does not end the search: a retired pin falls through to
      // later entitlements, and then to an unpinned one, which takes the latest version.
      if (found) return *std::move(found);
    }
  }
  // Still the registry's no-scope refusal, so callers can go on testing for that error.
  return c;
}

base::Result<std::vector<Entitlement>> AccessEntitlements::Entitlements(std::string_view tenant_id,
                                                                        std::string_view actor_id,
                                                                        base::Time now) const {
  auto all = store_.Entitlements(tenant_id, actor_id, now);
  if (!all) return all.error();
  std::vector<Entitlement> out;
  out.reserve(all->size());
  for (const access::Entitlement& e : *all) {
    // These values are positional and must follow the order Entitlement expects. Swapping two of
    // the same type, such as the capability and the request id, would still compile.
    out.push_back(Entitlement{e.capability, e.tier, e.budget_usd, e.expires_at, e.request_id,
                              e.duration, e.window, e.lapsed_reason, e.revoked_at, e.revoked_by,
                              e.Scope()});
  }
  return out;
}

}  // namespace tevu::gateway
