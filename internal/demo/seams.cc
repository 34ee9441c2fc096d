/*
 * Carries calls and values between the custody store, the HTTP executor and the gateway.
 * Credential lookups pass straight through to the store, and only their errors are altered on the
 * way back. The two free functions are stateless field-by-field conversions that check nothing.
 */
#include "internal/demo/seams.h"

namespace tevu::demo {

base::Result<types::SecretRef> CustodyCredentials::Describe(std::string_view tenant_id,
                                                            std::string_view secret_ref_id) {
  base::Result<types::SecretRef> ref = store_.Describe(tenant_id, secret_ref_id);
  if (!ref) {
    // The not-found sentinel goes before the expired one; swapping them would make the executor
    // sort each refusal as the other.
    return connectors::MarkSourceError(ref.error(), secret::ErrNotFound(), secret::ErrExpired());
  }
  return ref;
}

base::Result<std::string> CustodyCredentials::Open(std::string_view tenant_id,
                                                   std::string_view secret_ref_id) {
  base::Result<std::string> material = store_.Open(tenant_id, secret_ref_id);
  if (!material) {
    // Marked here as well as in Describe, since a secret may expire between the two calls.
    return connectors::MarkSourceError(material.error(), secret::ErrNotFound(),
                                       secret::ErrExpired());
  }
  return material;
}

types::CapabilityBinding BindingOf(const types::Capability& c) {
  // Designated initializers must follow the struct's declaration order, so reordering its members
  // breaks this build.
  return types::CapabilityBinding{.custody = c.custody,
                                  .connector = types::ConnectorKind::kHTTP,
                                  .secret_ref_id = c.secret_ref_id,
                                  .inject = c.inject,
                                  .inject_name = c.inject_name,
                                  .endpoint = c.endpoint,
                                  .method = c.method,
                                  .effect_key_step = ""};
}

gateway::Outcome OutcomeOf(const connectors::Outcome& o) {
  // Values are copied unjudged: a status_code of 500 with executed true arrives as exactly that.
  return gateway::Outcome{.executed = o.executed,
                          .status_code = o.status_code,
                          .rail_effect_id = o.rail_effect_id,
                          .rail_confirmed = o.rail_confirmed,
                          .latency_added = o.latency_added,
                          .response_digest = o.response_digest,
                          .result = std::nullopt,
                          .result_resource_id = ""};
}

}  // namespace tevu::demo
