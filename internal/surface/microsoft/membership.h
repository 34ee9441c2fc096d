// Membership: the provisioning broker's live adapter for Microsoft 365. It
// reads the access list of an Entra group, a Teams team or a SharePoint site
// through Graph and adds or removes one entry, the agent's own, on a group
// or a team. A site's permission list is read and never written: Graph
// offers no conditional write of it and no call that grants a user site
// permission.
//
//   microsoft::Client graph{.credentials = &source};
//   microsoft::Membership m{&graph};
//   provision::Broker broker = m.Provider();
//   auto plan = broker.Plan(&ctx, req);   // req.provider "microsoft_365"
//
// Every add names one principal and every removal one membership, so no
// call made here can change another member's access; the broker guards the
// rest. A Membership holds only its client (not owned) and takes no lock.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_MEMBERSHIP_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_MEMBERSHIP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/provision/broker.h"
#include "internal/provision/plan.h"
#include "internal/provision/request.h"
#include "internal/surface/microsoft/client.h"

namespace tevu::surface::microsoft {

inline constexpr std::string_view kEntraGroup = "entra_group";
inline constexpr std::string_view kTeamsTeam = "teams_team";
inline constexpr std::string_view kSharePointSite = "sharepoint_site";

struct Membership final : provision::RosterAPI {
  Membership() = default;
  explicit Membership(const Client* c) : client(c) {}

  const Client* client = nullptr;  // not owned; every call fails without one

  // A broker over this adapter.
  provision::Broker Provider() { return provision::Broker(this); }

  // "microsoft_365".
  std::string ProviderName() const override;
  // "entra_group", "teams_team", "sharepoint_site".
  std::vector<std::string> TargetKinds() const override;
  // "microsoft.graph v1.0".
  std::vector<std::string> APIVersions() const override;
  // Entry for a group or a team, list for a site.
  [[nodiscard]] base::Result<provision::Scope> ScopeFor(
      const provision::GrantRequest& req) const override;
  // Never: none of these lists carries a revision.
  bool RevisionToken(const provision::GrantRequest& req) const override;
  [[nodiscard]] base::Result<std::pair<provision::Endpoint, provision::Endpoint>> Endpoints(
      const provision::GrantRequest& req) const override;
  std::vector<std::string> Notes(const provision::GrantRequest& req) const override;

  // Every page of the list, following "@odata.nextLink" until an answer
  // carries none: the entries in Graph's order, `more` never set. A next
  // link back to a page already read or outside the client's root fails
  // the read; a 404 wraps provision::ErrNoTarget().
  [[nodiscard]] base::Result<provision::Roster> Read(const provision::Context* ctx,
                                                     const provision::GrantRequest& req) override;
  // Adds the request's principal, resolved to its directory object id; a
  // site is refused with provision::ErrNoConflictCheck() and no Graph call.
  [[nodiscard]] base::Result<provision::Receipt> Add(const provision::Context* ctx,
                                                     const provision::GrantRequest& req,
                                                     const std::vector<provision::Entry>& write,
                                                     const std::string& revision) override;
  // Removes `existing`: a group's member reference (always with "/$ref") or a
  // team's membership; a site is refused as for Add.
  [[nodiscard]] base::Result<provision::Receipt> Remove(const provision::Context* ctx,
                                                        const provision::GrantRequest& req,
                                                        const provision::Entry& existing,
                                                        const std::vector<provision::Entry>& write,
                                                        const std::string& revision) override;
};

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_MEMBERSHIP_H_
