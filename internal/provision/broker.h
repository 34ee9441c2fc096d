// The provisioning broker: plans, applies, revokes and inspects one agent
// identity's own entry on one access list, through one RosterAPI adapter,
// and never adds, changes or removes another principal's entry.
//
//   provision::Broker broker{&adapter};
//   auto plan = broker.Plan(ctx, req);          // one read, nothing written
//   if (plan && plan->Refused()) {
//     auto res = broker.Apply(ctx, *plan);      // fresh read, guarded write, read-back
//   }
//
// Every write is computed from a read made immediately before it, and every
// write is confirmed by a read after it: "applied" and "revoked" mean that a
// complete read-back shows it; whatever cannot be established is
// "unconfirmed". The broker keeps no state and takes no locks; it is as safe
// to share as its adapter.
//
// This is one of two adapter frameworks, because they adapt two different
// things. Its adapters, each a RosterAPI (plan.h), read and write memberships
// in a client's systems: one entry, the agent's own, on a group, a team or a
// shared document that others belong to, so that the broker can guard every
// other entry. They live in adapters.h (Google groups, a SaaS share) and
// surface/microsoft/membership.h (Entra groups and Teams; SharePoint sites,
// read only). The other framework, surface::Provider (surface/provider.h) on
// the skeleton of surface/adapter.h, makes and removes an agent's own
// surfaces, whole resources given to the agent such as an account or a
// mailbox; its adapters live in surface/google/, surface/microsoft/ and
// surface/browsing/.
#ifndef TEVU_INTERNAL_PROVISION_BROKER_H_
#define TEVU_INTERNAL_PROVISION_BROKER_H_

#include "internal/base/errors/errors.h"
#include "internal/provision/plan.h"
#include "internal/provision/register.h"
#include "internal/provision/request.h"

namespace tevu::provision {

// The four provisioning operations; the Broker implements them.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  [[nodiscard]] virtual base::Result<provision::Plan> Plan(const Context* ctx,
                                                           const GrantRequest& req) const = 0;
  [[nodiscard]] virtual base::Result<provision::Result> Apply(
      const Context* ctx, const provision::Plan& plan) const = 0;
  [[nodiscard]] virtual base::Result<provision::Result> Revoke(const Context* ctx,
                                                               const Grant& g) const = 0;
  [[nodiscard]] virtual base::Result<provision::Inspection> Inspect(const Context* ctx,
                                                                    const Grant& g) const = 0;
};

// A plain record around one adapter, which it does not own. A broker
// without an adapter answers every operation with "no adapter is wired"
// (ErrProviderUnavailable()).
struct Broker final : Provisioner {
  Broker() = default;
  explicit Broker(RosterAPI* adapter) : api(adapter) {}

  RosterAPI* api = nullptr;

  RosterAPI* API() const { return api; }

  // Validates the request and the target kind, refuses every mode but grant
  // and revoke, reads the list once and builds the plan. A missing target,
  // conflicting roles, a partial list under revoke and a write the guard
  // refuses are refusals in the returned plan, not errors.
  [[nodiscard]] base::Result<provision::Plan> Plan(const Context* ctx,
                                                   const GrantRequest& req) const override;
  // Carries out a plan that Plan produced and Refused did not refuse, from a
  // fresh read. Outcomes: unchanged (nothing sent), applied (Add confirmed
  // and a read-back shows the principal with its role), unconfirmed; in mode
  // revoke those of Revoke. An error means nothing was confirmed.
  [[nodiscard]] base::Result<provision::Result> Apply(const Context* ctx,
                                                      const provision::Plan& plan) const override;
  // Removes the registered grant's entry: already_gone (nothing sent),
  // revoked (a complete read-back no longer shows the principal) or
  // unconfirmed.
  [[nodiscard]] base::Result<provision::Result> Revoke(const Context* ctx,
                                                       const Grant& g) const override;
  // Whether the grant's principal is on the list now; never writes.
  [[nodiscard]] base::Result<provision::Inspection> Inspect(const Context* ctx,
                                                            const Grant& g) const override;
};

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_BROKER_H_
