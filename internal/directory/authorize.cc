// Authorisation of an actor for one capability: the actor's scopes that match
// the request are folded into one effective scope, which must allow the
// requested tier and amount.

#include <algorithm>
#include <cmath>

#include "internal/base/text/format.h"
#include "internal/directory/mem_registry.h"

namespace tevu::directory {
namespace {

using base::text::Errorf;
using types::RiskTier;
using types::Scope;

// A capability text read as an id and an optional version, split at the last
// "@". An empty version ("crm@") counts as no version.
struct Pin {
  std::string_view id;
  std::string_view version;  // empty: unpinned
};

Pin SplitScopePin(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// The scopes that match a request, by class, each in stored order.
struct Classes {
  std::vector<Scope> pinned;
  std::vector<Scope> unpinned;
  std::vector<Scope> wildcard;
};

Classes ClassifyScopes(const std::vector<Scope>& scopes, const Pin& want) {
  Classes c;
  for (const Scope& s : scopes) {
    Pin have = SplitScopePin(s.capability);
    if (have.id == "*") {
      if (have.version.empty() || (!want.version.empty() && have.version == want.version)) {
        c.wildcard.push_back(s);
      }
      continue;
    }
    if (want.id.empty() || have.id != want.id) continue;
    if (have.version.empty()) {
      c.unpinned.push_back(s);
    } else if (!want.version.empty() && have.version == want.version) {
      c.pinned.push_back(s);
    }
  }
  return c;
}

const std::vector<Scope>& WinningClass(const Classes& c) {
  if (!c.pinned.empty()) return c.pinned;
  if (!c.unpinned.empty()) return c.unpinned;
  return c.wildcard;
}

// The class folded into one scope: the lowest tier, on the capability text
// that sorts first among the scopes at that tier (the earliest of identical
// texts), with dual control when any scope of the class asks for it.
Scope FoldWinningScope(const std::vector<Scope>& winning) {
  const Scope* base = &winning.front();
  bool dual = false;
  for (const Scope& s : winning) {
    dual = dual || s.requires_dual;
    if (s.max_tier < base->max_tier ||
        (s.max_tier == base->max_tier && s.capability < base->capability)) {
      base = &s;
    }
  }
  Scope folded;
  folded.capability = base->capability;
  folded.max_tier = base->max_tier;
  folded.requires_dual = dual;
  return folded;
}

base::Result<void> IntersectRestrictions(const std::vector<Scope>& winning,
                                         std::string_view capability, Scope& folded) {
  const char* kDisjoint =
      "%w: the scopes matching capability %q restrict %s that do not intersect; failing closed";
  std::optional<base::List<types::Action>> actions = IntersectActions(winning);
  if (!actions.has_value()) return Errorf(kDisjoint, ErrTierExceedsScope(), capability, "actions");
  std::optional<base::List<std::string>> resources = IntersectResourceIDs(winning);
  if (!resources.has_value()) {
    return Errorf(kDisjoint, ErrTierExceedsScope(), capability, "resources");
  }
  std::optional<base::List<types::DataClassification>> classes = IntersectDataClasses(winning);
  if (!classes.has_value()) {
    return Errorf(kDisjoint, ErrTierExceedsScope(), capability, "data classes");
  }
  folded.actions = std::move(*actions);
  folded.resource_ids = std::move(*resources);
  folded.data_classes = std::move(*classes);
  return base::Ok();
}

// The smallest positive cap among every matching scope, whatever its class; 0
// when none is positive. A spend cap bounds the action even when a broader
// scope than the winning one carries it.
base::Result<double> EffectiveSpendCap(const Classes& c) {
  double cap = 0;
  for (const std::vector<Scope>* cls : {&c.pinned, &c.unpinned, &c.wildcard}) {
    for (const Scope& s : *cls) {
      if (s.spend_cap_usd < 0) {
        return Errorf(
            "%w: a scope matching capability %q records a negative spend cap %.2f, which is not a "
            "bound; failing closed",
            ErrTierExceedsScope(), s.capability, s.spend_cap_usd);
      }
      if (s.spend_cap_usd > 0 && (cap == 0 || s.spend_cap_usd < cap)) cap = s.spend_cap_usd;
    }
  }
  return cap;
}

}  // namespace

base::Result<Scope> MemRegistry::Authorize(std::string_view tenant_id, std::string_view actor_id,
                                           std::string_view capability, RiskTier tier,
                                           double amount_usd) const {
  base::Result<std::vector<Scope>> scopes = Scopes(tenant_id, actor_id);
  if (!scopes) return std::move(scopes).error();

  Pin want = SplitScopePin(capability);
  Classes classes = ClassifyScopes(*scopes, want);
  const std::vector<Scope>& winning = WinningClass(classes);
  if (winning.empty()) {
    return Errorf("%w: actor %q has no scope for capability %q", ErrTierExceedsScope(), actor_id,
                  capability);
  }
  Scope folded = FoldWinningScope(winning);
  if (base::Result<void> ok = IntersectRestrictions(winning, capability, folded); !ok) {
    return ok.error();
  }
  base::Result<double> cap = EffectiveSpendCap(classes);
  if (!cap) return std::move(cap).error();
  folded.spend_cap_usd = *cap;

  if (folded.max_tier < tier) {
    return Errorf("%w: capability %q allows up to %s, requested %s", ErrTierExceedsScope(), want.id,
                  folded.max_tier, tier);
  }
  if (!std::isfinite(amount_usd)) {
    return Errorf(
        "%w: amount %v is not a finite dollar amount; a value that compares false against every "
        "cap cannot be bounds-checked, failing closed",
        ErrTierExceedsScope(), amount_usd);
  }
  if (*cap > 0 && amount_usd > *cap) {
    return Errorf(
        "%w: amount %.2f exceeds per-task cap %.2f, the tightest cap among the scopes that match "
        "%q",
        ErrTierExceedsScope(), amount_usd, *cap, want.id);
  }
  return folded;
}

}  // namespace tevu::directory
