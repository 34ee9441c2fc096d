/*
 * Each query asks the directory again and keeps no result between calls, so two calls about one
 * actor are two separate reads.
 */
#include "internal/approval/directory_lookup.h"

#include <memory>
#include <optional>
#include <utility>

namespace tevu::approval {
namespace {

class DirectoryLookup final : public ActorLookup {
 public:
  explicit DirectoryLookup(const directory::Registry& registry) : registry_(registry) {}

  bool IsHuman(std::string_view tenant_id, std::string_view actor_id) const override {
    std::optional<types::ActorRef> a = registry_.Actor(tenant_id, actor_id);
    // The presence test must come first, since reading the kind of an empty optional is undefined.
    // False therefore covers both an unknown actor and a known one of another kind; LookupActor's
    // flag tells them apart.
    return a && a->kind == types::ActorKind::kHuman;
  }

  std::pair<ActorIdentity, bool> LookupActor(std::string_view tenant_id,
                                             std::string_view actor_id) const override {
    std::optional<types::ActorRef> a = registry_.Actor(tenant_id, actor_id);
    if (!a) return {ActorIdentity{}, false};
    return {ActorIdentity{.kind = a->kind,
                          .sponsor = a->sponsor,
                          .model = a->model.AsRegistered(),
                          .managers = a->EffectiveManagers()},
            true};
  }

 private:
  const directory::Registry& registry_;
};

}  // namespace

// The caller owns the returned lookup, but not the registry behind it.
std::unique_ptr<ActorLookup> HumanLookupFromDirectory(const directory::Registry& registry) {
  return std::make_unique<DirectoryLookup>(registry);
}

}  // namespace tevu::approval
