/*
 * Keeps capabilities in memory by id and version, and decides which version an actor may use.
 * Registration checks a capability before Insert stores it; Retire only sets a flag, which Get,
 * Latest and Resolve then honour. Resolve combines the stored versions with the actor's scopes,
 * taken from the scope source if there is one and otherwise from BindScopes, and refuses when the
 * scopes disagree. One shared mutex guards the capability and scope maps: readers share it,
 * writers hold it alone, and results are handed out as copies, so no caller keeps a reference into
 * the maps.
 */
#include "internal/capability/registry.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "internal/base/text/format.h"
#include "internal/capability/semver.h"

namespace tevu::capability {

using base::text::Errorf;
using types::Capability;
using types::RiskTier;
using types::Scope;

// Each of these errors is a function-local static, built once on first use even with several
// threads, so it is ready whenever another static initialiser asks for it. Callers wrap it with %w
// and add detail, and base::Is still recognises the kind.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("capability: not found");
  return e;
}
const base::Error& ErrDuplicate() {
  static const base::Error e = base::Error::New("capability: duplicate capability version");
  return e;
}
const base::Error& ErrRetired() {
  static const base::Error e = base::Error::New("capability: version is retired");
  return e;
}
const base::Error& ErrNoScope() {
  static const base::Error e =
      base::Error::New("capability: actor holds no scope for this capability");
  return e;
}
const base::Error& ErrVersionPinned() {
  static const base::Error e =
      base::Error::New("capability: actor scope does not pin an eligible version");
  return e;
}
const base::Error& ErrInvalidFilter() {
  static const base::Error e = base::Error::New("capability: invalid filter");
  return e;
}

namespace {

// Tiers compare as unsigned numbers here, so a negative one is out of range.
bool TierInRange(RiskTier t) {
  // A tier of -1 converts to the largest 64-bit value and fails the single comparison, which
  // therefore covers both ends of the range.
  return static_cast<uint64_t>(t) <= static_cast<uint64_t>(types::kMaxRiskTier);
}

}  // namespace

// Range checks come first so that the last message can print both tiers by name. Equal bounds are
// allowed and select exactly one tier.
base::Result<void> Filter::Validate() const {
  if (min_tier && !TierInRange(*min_tier)) {
    return Errorf("%w: min tier %d is out of range", ErrInvalidFilter(),
                  static_cast<int64_t>(*min_tier));
  }
  if (max_tier && !TierInRange(*max_tier)) {
    return Errorf("%w: max tier %d is out of range", ErrInvalidFilter(),
                  static_cast<int64_t>(*max_tier));
  }
  if (min_tier && max_tier && *min_tier > *max_tier) {
    return Errorf("%w: min tier %s is above max tier %s", ErrInvalidFilter(), *min_tier, *max_tier);
  }
  return base::Ok();
}

// Unset criteria are skipped and the set ones must all hold. Both tier bounds are inclusive, and
// the owner is compared exactly, case included. The bounds are not checked here, so an inverted
// pair would simply match nothing; List runs Validate first to report it.
bool Filter::Matches(const Capability& c) const {
  if (kind && c.kind != *kind) return false;
  if (min_tier && c.risk_tier < *min_tier) return false;
  if (max_tier && c.risk_tier > *max_tier) return false;
  if (!owner.empty() && c.owner != owner) return false;
  if (credentialed_only && c.secret_ref_id.empty()) return false;
  return true;
}

base::Result<void> RefuseAmbiguousPin(std::string_view text) {
  auto ats = std::count(text.begin(), text.end(), '@');
  // With "a@b@c" a split at the last '@' gives "a@b" and "c", while a split at the first gives "a"
  // and "b@c". With a single '@' both give the same halves.
  if (ats >= 2) {
    return Errorf(
        "a capability id or scope may carry at most one '@' (found %d); the registry splits a "
        "pin at the last '@' and the gateway at the first, and the two agree only up to one",
        static_cast<int64_t>(ats));
  }
  return base::Ok();
}

Pin SplitPin(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

MemRegistry::MemRegistry(std::shared_ptr<const ScopeSource> source) : source_(std::move(source)) {}

// Without a source, Resolve reads the scopes stored through BindScopes, so an actor with nothing
// bound is refused.
std::unique_ptr<MemRegistry> NewScopedMemRegistry() { return std::make_unique<MemRegistry>(); }
std::unique_ptr<MemRegistry> NewMemRegistry() { return NewScopedMemRegistry(); }
std::unique_ptr<MemRegistry> NewMemRegistryWithScopes(std::shared_ptr<const ScopeSource> source) {
  return std::make_unique<MemRegistry>(std::move(source));
}

std::optional<Capability> MemRegistry::Get(std::string_view capability_id,
                                           std::string_view version) const {
  std::shared_lock lock(mu_);
  auto id = capabilities_.find(capability_id);
  if (id == capabilities_.end()) return std::nullopt;
  auto v = id->second.find(version);
  // A retired version looks the same as an unknown one to this caller; Resolve is the method that
  // tells them apart.
  if (v == id->second.end() || v->second.retired) return std::nullopt;
  return v->second.capability;
}

namespace {

// The best active version that is a semantic version, or nullptr.
template <typename Versions>
const Capability* BestActiveSemver(const Versions& versions) {
  const Capability* best = nullptr;
  for (const auto& [version, entry] : versions) {
    if (entry.retired || !ParseSemver(version)) continue;
    if (best == nullptr || VersionBetter(version, best->version)) best = &entry.capability;
  }
  return best;
}

}  // namespace

std::optional<Capability> MemRegistry::Latest(std::string_view capability_id) const {
  std::shared_lock lock(mu_);
  auto id = capabilities_.find(capability_id);
  if (id == capabilities_.end()) return std::nullopt;
  const Capability* best = BestActiveSemver(id->second);
  // An id whose versions are all retired, or none of them semantic, gives nothing here, just like
  // an unknown id.
  if (best == nullptr) return std::nullopt;
  return *best;
}

namespace {

// Every version of `capabilities` that `take` hands over (a capability
// moved or copied into `out`, or nothing) appended to `out`, by id in map
// order and, within an id, best version first: the map holds the ids in
// order already, so only each id's versions are sorted.
template <typename Capabilities, typename Take>
void InListOrder(Capabilities& capabilities, std::vector<Capability>& out, Take take) {
  size_t count = 0;
  for (const auto& [id, versions] : capabilities) count += versions.size();
  // The count is an upper bound, since a filter may take fewer, and it saves regrowing the vector
  // inside the loop.
  out.reserve(out.size() + count);
  for (auto& [id, versions] : capabilities) {
    // An index marks where this id's versions begin, so the sort touches only them and leaves the
    // earlier ids in place.
    const size_t first = out.size();
    for (auto& [version, entry] : versions) take(entry.capability, out);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const Capability& a, const Capability& b) {
                return VersionBetter(a.version, b.version);
              });
  }
}

}  // namespace

base::Result<std::vector<Capability>> MemRegistry::List(const Filter& filter) const {
  // A bad filter is reported before the lock is taken or anything is copied.
  if (base::Result<void> ok = filter.Validate(); !ok) return ok.error();
  std::vector<Capability> out;
  std::shared_lock lock(mu_);
  // Retired versions are listed as well, and nothing in the returned capabilities marks them as
  // retired.
  InListOrder(capabilities_, out, [&](const Capability& c, std::vector<Capability>& into) {
    if (filter.Matches(c)) into.push_back(c);
  });
  return out;
}

void MemRegistry::TakeAll(std::vector<Capability>& out) {
  out.clear();
  std::unique_lock lock(mu_);
  // Moving leaves emptied capabilities behind in the map, so the exclusive lock must cover both
  // the moves and the clear that follows. Bound scopes are not touched.
  InListOrder(capabilities_, out,
              [](Capability& c, std::vector<Capability>& into) { into.push_back(std::move(c)); });
  capabilities_.clear();
}

// The explicit temporary selects the rvalue overload below; passing c itself would call this
// function again without end.
base::Result<void> MemRegistry::Register(const Capability& c) { return Register(Capability(c)); }

base::Result<void> MemRegistry::Register(Capability&& c) {
  // Both checks run before the lock, so validation does not hold up readers. The '@' rule is
  // separate from Validate because it protects the way scopes are split into id and pin.
  if (base::Result<void> ok = RefuseAmbiguousPin(c.capability_id); !ok) {
    return Errorf("capability: register %q: %w", c.capability_id, ok.error());
  }
  if (base::Result<void> ok = c.Validate(); !ok) {
    return Errorf("capability: register %q: %w", c.capability_id, ok.error());
  }
  return Insert(std::move(c));
}

// For callers that have already run Validate; that step is skipped and the capability is stored as
// given. The '@' rule is still enforced, since pins depend on it.
base::Result<void> MemRegistry::RegisterValidated(Capability&& c) {
  if (base::Result<void> ok = RefuseAmbiguousPin(c.capability_id); !ok) {
    return Errorf("capability: register %q: %w", c.capability_id, ok.error());
  }
  return Insert(std::move(c));
}

base::Result<void> MemRegistry::Insert(Capability&& c) {
  std::unique_lock lock(mu_);
  // Ids registered in order (a registry file a save wrote) each go after the
  // last one, found without a search.
  auto at = capabilities_.end();
  // The emptiness test has to come first, as there is no element before end() in an empty map. The
  // strict comparison sends a repeat of the last id to the other branch, which finds the existing
  // versions.
  if (capabilities_.empty() || std::prev(at)->first < c.capability_id) {
    at = capabilities_.emplace_hint(at, c.capability_id, Versions{});
  } else {
    at = capabilities_.try_emplace(c.capability_id).first;
  }
  Versions& versions = at->second;
  // Only an id that already had versions can be refused here, so a duplicate never leaves an empty
  // version map behind. A retired version still counts as registered and cannot be registered
  // again.
  if (versions.contains(c.version)) {
    return Errorf("%w: %s@%s is already registered", ErrDuplicate(), c.capability_id, c.version);
  }
  // The key is copied out first because the next line moves from c, and the order in which
  // function arguments are evaluated is not something to rely on.
  std::string version = c.version;
  versions.emplace(std::move(version), Entry{std::move(c), false});
  return base::Ok();
}

base::Result<void> MemRegistry::Retire(std::string_view capability_id, std::string_view version) {
  std::unique_lock lock(mu_);
  auto id = capabilities_.find(capability_id);
  if (id != capabilities_.end()) {
    if (auto v = id->second.find(version); v != id->second.end()) {
      // The version is flagged and not erased, which lets Resolve answer "retired" instead of "not
      // found". Retiring it a second time succeeds and changes nothing.
      v->second.retired = true;
      return base::Ok();
    }
  }
  return Errorf("%w: %s@%s", ErrNotFound(), capability_id, version);
}

base::Result<void> MemRegistry::BindScopes(std::string_view tenant_id, std::string_view actor_id,
                                           const std::vector<Scope>& scopes) {
  if (tenant_id.empty() || actor_id.empty()) {
    return base::Error::New("capability: binding scopes requires a tenant and an actor id");
  }
  // The whole list is checked before anything is stored, so one invalid scope leaves the actor's
  // earlier binding as it was.
  for (const Scope& s : scopes) {
    base::Result<void> ok = s.Validate();
    if (ok) ok = RefuseAmbiguousPin(s.capability);
    if (!ok) return Errorf("capability: invalid scope for actor %q: %w", actor_id, ok.error());
  }
  std::unique_lock lock(mu_);
  // Replaces the earlier list and does not add to it; binding an empty list takes away the actor's
  // scopes. When a scope source is set, Resolve does not consult this map.
  scopes_[{std::string(tenant_id), std::string(actor_id)}] = scopes;
  return base::Ok();
}

namespace {

// The pins of the scopes that name the capability exactly, or else of the
// wildcard scopes; nullopt when neither kind names it.
std::optional<std::vector<std::string>> PinsFor(const std::vector<Scope>& scopes,
                                                std::string_view capability_id) {
  std::vector<std::string> exact;
  std::vector<std::string> wildcard;
  for (const Scope& s : scopes) {
    Pin p = SplitPin(s.capability);
    // An exact scope outranks a wildcard even if only the wildcard has a pin: with "*@1.0.0" and
    // "pay", the answer for "pay" is one empty pin, so the actor is not held to 1.0.0. Empty pins
    // are kept in the lists because they record that a scope was found.
    if (s.capability == capability_id || p.id == capability_id) {
      exact.emplace_back(p.pin);
    } else if (s.capability == "*" || p.id == "*") {
      wildcard.emplace_back(p.pin);
    }
  }
  if (!exact.empty()) return exact;
  if (!wildcard.empty()) return wildcard;
  return std::nullopt;
}

}  // namespace

base::Result<Capability> MemRegistry::Resolve(std::string_view tenant_id, std::string_view actor_id,
                                              std::string_view capability_id) const {
  if (capability_id.empty()) return Errorf("%w: capability id is empty", ErrNotFound());

  // Copy what the choice needs and let the lock go before the scope source
  // runs, so that a slow source never holds up Register or Retire.
  Versions versions;
  std::vector<Scope> scopes;
  {
    std::shared_lock lock(mu_);
    auto id = capabilities_.find(capability_id);
    if (id == capabilities_.end() || id->second.empty()) {
      return Errorf("%w: capability %q is not registered", ErrNotFound(), capability_id);
    }
    // The choice below works on this copy, so a Retire that arrives after the lock is released
    // does not affect the call in progress.
    versions = id->second;
    if (source_ == nullptr) {
      auto bound = scopes_.find({std::string(tenant_id), std::string(actor_id)});
      if (bound != scopes_.end()) scopes = bound->second;
    }
  }
  if (source_ != nullptr) {
    // A failing source denies access: it is reported as ErrNoScope with the cause wrapped beside
    // it, and bound scopes are not used as a fallback.
    base::Result<std::vector<Scope>> got = source_->Scopes(tenant_id, actor_id);
    if (!got) {
      return Errorf("%w: actor %q in tenant %q: %w", ErrNoScope(), actor_id, tenant_id,
                    got.error());
    }
    scopes = *std::move(got);
  }

  std::optional<std::vector<std::string>> pins = PinsFor(scopes, capability_id);
  if (!pins) {
    return Errorf("%w: actor %q in tenant %q holds no scope for %q", ErrNoScope(), actor_id,
                  tenant_id, capability_id);
  }
  std::set<std::string> distinct(pins->begin(), pins->end());
  if (distinct.size() > 1) {
    return Errorf("%w: actor %q in tenant %q holds conflicting version pins for %q; failing closed",
                  ErrVersionPinned(), actor_id, tenant_id, capability_id);
  }
  const std::string& pin = *distinct.begin();

  // A pin is looked up literally, so it can select a version that is not semantic. A missing or
  // retired pinned version is an error and does not fall back to another one.
  if (!pin.empty()) {
    auto v = versions.find(pin);
    if (v == versions.end()) {
      return Errorf("%w: capability %q has no version %q, which the scope of actor %q pins",
                    ErrNotFound(), capability_id, pin, actor_id);
    }
    if (v->second.retired) {
      return Errorf("%w: capability %q version %q is retired", ErrRetired(), capability_id, pin);
    }
    return v->second.capability;
  }

  if (const Capability* best = BestActiveSemver(versions); best != nullptr) return *best;
  // Separates two reasons for finding no candidate. The version map is not empty at this point,
  // which was checked under the lock, so all_of cannot be true merely for lack of elements.
  bool all_retired = std::all_of(versions.begin(), versions.end(),
                                 [](const auto& kv) { return kv.second.retired; });
  if (all_retired) {
    return Errorf("%w: every registered version of %q is retired", ErrRetired(), capability_id);
  }
  return Errorf(
      "%w: no version of %q is both active and orderable as semver, and the scope is "
      "not pinned",
      ErrNotFound(), capability_id);
}

}  // namespace tevu::capability
