// The capability registry: every registered version of every tool and skill,
// which of them are retired, and which version an actor of a tenant reaches
// when it names a capability id.
//
//   std::unique_ptr<MemRegistry> reg = NewMemRegistry();
//   if (auto r = reg->Register(pay_1_2_0); !r) refuse(r.error());
//   (void)reg->BindScopes("t1", "agent-1", {{.capability = "pay"}});
//   Result<types::Capability> c = reg->Resolve("t1", "agent-1", "pay");
//   if (!c && base::Is(c.error(), ErrNoScope())) { /* look for an entitlement */ }
//
// Versions are keyed by capability id and version text for every tenant at
// once; only the scopes are kept per tenant and actor. Nothing is ever
// removed: a retired version stays stored, is still listed and still counts
// as taken. The registry holds its own copies and hands out copies, so no
// caller can change what is stored. Everything is in memory; nothing is
// written.
#ifndef TEVU_INTERNAL_CAPABILITY_REGISTRY_H_
#define TEVU_INTERNAL_CAPABILITY_REGISTRY_H_

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::capability {

// "capability: not found"
const base::Error& ErrNotFound();
// "capability: duplicate capability version"
const base::Error& ErrDuplicate();
// "capability: version is retired"
const base::Error& ErrRetired();
// "capability: actor holds no scope for this capability"
const base::Error& ErrNoScope();
// "capability: actor scope does not pin an eligible version"
const base::Error& ErrVersionPinned();
// "capability: invalid filter"
const base::Error& ErrInvalidFilter();

// Which versions List returns; a condition that is not set matches every
// capability.
struct Filter {
  std::optional<types::CapabilityKind> kind;
  std::optional<types::RiskTier> min_tier;  // inclusive
  std::optional<types::RiskTier> max_tier;  // inclusive
  std::string owner;                        // exact, case-sensitive; empty means any
  bool credentialed_only = false;           // only versions with a secret reference

  // Refuses a tier outside R0..R4 and a minimum above the maximum, each
  // wrapping ErrInvalidFilter().
  [[nodiscard]] base::Result<void> Validate() const;
  bool Matches(const types::Capability& c) const;
};

// Where resolution takes an actor's scopes from (the actor directory offers
// one). Called outside the registry's lock; must be safe from any thread.
class ScopeSource {
 public:
  virtual ~ScopeSource() = default;
  [[nodiscard]] virtual base::Result<std::vector<types::Scope>> Scopes(
      std::string_view tenant_id, std::string_view actor_id) const = 0;
};

// What other subsystems hold. Every operation is safe for concurrent callers.
class Registry {
 public:
  virtual ~Registry() = default;

  // The version stored under exactly this id and version text; nullopt when
  // it is missing or retired.
  virtual std::optional<types::Capability> Get(std::string_view capability_id,
                                               std::string_view version) const = 0;
  // The best active version whose text is a semantic version (VersionBetter);
  // nullopt when there is none.
  virtual std::optional<types::Capability> Latest(std::string_view capability_id) const = 0;
  // Every stored version the filter matches, retired ones included, by
  // capability id in byte order and, within an id, best version first. An
  // invalid filter is refused before anything is read.
  [[nodiscard]] virtual base::Result<std::vector<types::Capability>> List(
      const Filter& filter) const = 0;
  // Stores a copy of `c` as a new active version. Refuses an id with more
  // than one '@' and a capability that fails Validate ("capability: register
  // %q: %w", no sentinel), and an id and version already stored, retired or
  // not ("%w: %s@%s is already registered", ErrDuplicate()).
  [[nodiscard]] virtual base::Result<void> Register(const types::Capability& c) = 0;
  // The version the actor reaches when it names `capability_id`: its scopes
  // pin one exactly ("pay@1.2.0"), or leave it open ("pay") and the best
  // active semantic version is chosen. Every refusal wraps one sentinel;
  // ErrNoScope() alone means the actor holds no standing scope for it.
  [[nodiscard]] virtual base::Result<types::Capability> Resolve(
      std::string_view tenant_id, std::string_view actor_id,
      std::string_view capability_id) const = 0;
  // Marks that exact version retired, for good; retiring it again succeeds.
  // An unknown id or version: "%w: %s@%s" (ErrNotFound()).
  [[nodiscard]] virtual base::Result<void> Retire(std::string_view capability_id,
                                                  std::string_view version) = 0;
};

// The in-memory registry.
class MemRegistry final : public Registry {
 public:
  // `source`, when given, supplies every actor's scopes at resolution and the
  // scopes bound here are never read.
  explicit MemRegistry(std::shared_ptr<const ScopeSource> source = nullptr);
  MemRegistry(const MemRegistry&) = delete;
  MemRegistry& operator=(const MemRegistry&) = delete;

  std::optional<types::Capability> Get(std::string_view capability_id,
                                       std::string_view version) const override;
  std::optional<types::Capability> Latest(std::string_view capability_id) const override;
  [[nodiscard]] base::Result<std::vector<types::Capability>> List(
      const Filter& filter) const override;
  [[nodiscard]] base::Result<void> Register(const types::Capability& c) override;
  // Register, taking `c` over rather than copying it.
  [[nodiscard]] base::Result<void> Register(types::Capability&& c);
  // Register of a capability that passed Validate already (a loader's check
  // made it): the same refusals but that one, which it meets.
  [[nodiscard]] base::Result<void> RegisterValidated(types::Capability&& c);
  // Every stored version, retired ones included, as List orders them, moved
  // out into `out` (cleared first; its storage is reused): the registry is
  // left empty. For an owner that is done with the registry once it is
  // built and needs only its versions.
  void TakeAll(std::vector<types::Capability>& out);
  [[nodiscard]] base::Result<types::Capability> Resolve(
      std::string_view tenant_id, std::string_view actor_id,
      std::string_view capability_id) const override;
  [[nodiscard]] base::Result<void> Retire(std::string_view capability_id,
                                          std::string_view version) override;

  // Replaces the scopes bound to (tenant, actor) with a copy of `scopes`; an
  // empty list leaves the actor with no scope. Refuses an empty tenant or
  // actor id, and a scope that fails Validate or whose capability text holds
  // more than one '@' ("capability: invalid scope for actor %q: %w"); a
  // refusal stores nothing.
  [[nodiscard]] base::Result<void> BindScopes(std::string_view tenant_id, std::string_view actor_id,
                                              const std::vector<types::Scope>& scopes);

 private:
  struct Entry {
    types::Capability capability;
    bool retired = false;
  };
  using Versions = std::map<std::string, Entry, std::less<>>;
  using ScopeKey = std::pair<std::string, std::string>;  // tenant id, actor id

  // Stores `c`, checked but for a repeat, as a new active version; refuses an
  // id and version already stored.
  [[nodiscard]] base::Result<void> Insert(types::Capability&& c);

  mutable std::shared_mutex mu_;
  std::map<std::string, Versions, std::less<>> capabilities_;  // guarded by mu_
  std::map<ScopeKey, std::vector<types::Scope>> scopes_;       // guarded by mu_
  const std::shared_ptr<const ScopeSource> source_;
};

// An empty registry whose scopes are bound with BindScopes.
std::unique_ptr<MemRegistry> NewScopedMemRegistry();
// The same as NewScopedMemRegistry.
std::unique_ptr<MemRegistry> NewMemRegistry();
// An empty registry that asks `source` for scopes.
std::unique_ptr<MemRegistry> NewMemRegistryWithScopes(std::shared_ptr<const ScopeSource> source);

// Refuses a capability id or scope text with two or more '@': the registry
// splits a pin at the last '@' and the gateway at the first, and the two agree
// only up to one.
[[nodiscard]] base::Result<void> RefuseAmbiguousPin(std::string_view text);

// A scope's capability text split at its last '@': the id part and the pin
// (empty for a text without '@', and for "pay@", which is unpinned).
struct Pin {
  std::string_view id;
  std::string_view pin;
};
Pin SplitPin(std::string_view text);

}  // namespace tevu::capability

#endif  // TEVU_INTERNAL_CAPABILITY_REGISTRY_H_
