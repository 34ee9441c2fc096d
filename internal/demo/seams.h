// The adapters the in-process demos wire the system together with: custody
// as the HTTP executor's credential source, the capability registry as the
// executor reads it, the actor directory as the registry's scope source, and
// the binding a registered capability stands for.
//
//   demo::CustodyCredentials creds(*custody);
//   demo::RegistryView view(*registry);
//   auto http = connectors::NewHTTPExecutor(&creds, &view, {.transport = rail});
//
// Each adapter holds a reference to what it adapts, which must outlive it,
// and is as safe for concurrent use as that is.
#ifndef TEVU_INTERNAL_DEMO_SEAMS_H_
#define TEVU_INTERNAL_DEMO_SEAMS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/capability/registry.h"
#include "internal/connectors/connectors.h"
#include "internal/directory/directory.h"
#include "internal/gateway/gateway.h"
#include "internal/secret/secret.h"
#include "internal/types/capability.h"

namespace tevu::demo {

// The custody store as a credential source. Its not-found and expired
// refusals keep their messages and also wrap the executor's
// ErrSourceNotFound and ErrSourceExpired, so that the executor sorts them.
class CustodyCredentials final : public connectors::CredentialSource {
 public:
  explicit CustodyCredentials(secret::Store& store) : store_(store) {}
  base::Result<types::SecretRef> Describe(std::string_view tenant_id,
                                          std::string_view secret_ref_id) override;
  base::Result<std::string> Open(std::string_view tenant_id,
                                 std::string_view secret_ref_id) override;

 private:
  secret::Store& store_;
};

// The capability registry as the HTTP executor reads it.
class RegistryView final : public connectors::CapabilityRegistry {
 public:
  explicit RegistryView(const capability::Registry& registry) : registry_(registry) {}
  std::optional<types::Capability> Get(std::string_view capability_id,
                                       std::string_view version) const override {
    return registry_.Get(capability_id, version);
  }

 private:
  const capability::Registry& registry_;
};

// The actor directory as the capability registry's scope source.
class DirectoryScopes final : public capability::ScopeSource {
 public:
  explicit DirectoryScopes(std::shared_ptr<const directory::Registry> directory)
      : directory_(std::move(directory)) {}
  base::Result<std::vector<types::Scope>> Scopes(std::string_view tenant_id,
                                                 std::string_view actor_id) const override {
    return directory_->Scopes(tenant_id, actor_id);
  }

 private:
  std::shared_ptr<const directory::Registry> directory_;
};

// The binding a registered capability stands for: its custody kind, the
// http connector, its secret reference, injection point and name, endpoint
// and method, and no effect-key step.
types::CapabilityBinding BindingOf(const types::Capability& c);

// What the HTTP executor reports, as the gateway records an execution: no
// result is handed back to the caller.
gateway::Outcome OutcomeOf(const connectors::Outcome& o);

}  // namespace tevu::demo

#endif  // TEVU_INTERNAL_DEMO_SEAMS_H_
