// The Google group and SaaS share adapters: thin translations of the
// RosterAPI call set onto two narrow seams, GoogleDirectory (members
// inserted and deleted one at a time) and ShareAPI (a permission list read
// and written whole, optionally under a version).
//
//   provision::FakeShare share;
//   provision::SaasShare adapter(&share);
//   provision::Broker broker(&adapter);
//
// Everything that protects other principals is the broker's; an adapter
// checks only that the request names its target kind. A live client for
// either provider is built by implementing the seam alone. The adapters keep
// no state beyond the seam they were given (not owned) and take no locks.
#ifndef TEVU_INTERNAL_PROVISION_ADAPTERS_H_
#define TEVU_INTERNAL_PROVISION_ADAPTERS_H_

#include <string>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/provision/plan.h"
#include "internal/provision/request.h"

namespace tevu::provision {

// One group member as the directory lists, inserts and returns it.
struct GoogleMember {
  std::string email;  // the key members are named by
  std::string role;   // "MEMBER", "MANAGER", ...
  std::string id;     // the directory's own id; may be empty

  friend bool operator==(const GoogleMember&, const GoogleMember&) = default;
};

// One read of a share's permission list.
struct ShareACL {
  std::vector<Entry> entries;
  std::string version;  // empty when the tool hands out none
};

class GoogleDirectory {
 public:
  virtual ~GoogleDirectory() = default;
  // Removes the one member named by `member_key`; no error means removed.
  [[nodiscard]] virtual base::Result<void> DeleteMember(const Context* ctx,
                                                        const std::string& group_key,
                                                        const std::string& member_key) = 0;
  // Adds exactly this member with its role; returns it as stored.
  [[nodiscard]] virtual base::Result<GoogleMember> InsertMember(const Context* ctx,
                                                                const std::string& group_key,
                                                                const GoogleMember& member) = 0;
  // Every current member of the group.
  [[nodiscard]] virtual base::Result<std::vector<GoogleMember>> ListMembers(
      const Context* ctx, const std::string& group_key) = 0;
};

class ShareAPI {
 public:
  virtual ~ShareAPI() = default;
  [[nodiscard]] virtual base::Result<ShareACL> ACL(const Context* ctx,
                                                   const std::string& share_id) = 0;
  // Whether SetACL honours the version it is given.
  virtual bool Conditional() const = 0;
  // Replaces the whole list; when conditional, only while the share still
  // holds `version` (else an error wrapping ErrRosterChanged()).
  [[nodiscard]] virtual base::Result<void> SetACL(const Context* ctx, const std::string& share_id,
                                                  const std::vector<Entry>& entries,
                                                  const std::string& version) = 0;
};

// "google_workspace" / "google_group": one member per call (entry scope).
class GoogleGroups final : public RosterAPI {
 public:
  explicit GoogleGroups(GoogleDirectory* dir = nullptr) : dir_(dir) {}

  std::vector<std::string> APIVersions() const override;
  [[nodiscard]] base::Result<Receipt> Add(const Context* ctx, const GrantRequest& req,
                                          const std::vector<Entry>& write,
                                          const std::string& revision) override;
  [[nodiscard]] base::Result<std::pair<Endpoint, Endpoint>> Endpoints(
      const GrantRequest& req) const override;
  std::vector<std::string> Notes(const GrantRequest& req) const override;
  std::string ProviderName() const override;
  [[nodiscard]] base::Result<Roster> Read(const Context* ctx, const GrantRequest& req) override;
  [[nodiscard]] base::Result<Receipt> Remove(const Context* ctx, const GrantRequest& req,
                                             const Entry& existing, const std::vector<Entry>& write,
                                             const std::string& revision) override;
  bool RevisionToken(const GrantRequest& req) const override;
  [[nodiscard]] base::Result<Scope> ScopeFor(const GrantRequest& req) const override;
  std::vector<std::string> TargetKinds() const override;

 private:
  GoogleDirectory* dir_;
};

// "saas_share" / "saas_share": the whole list per call (list scope).
class SaasShare final : public RosterAPI {
 public:
  explicit SaasShare(ShareAPI* api = nullptr) : api_(api) {}

  std::vector<std::string> APIVersions() const override;
  [[nodiscard]] base::Result<Receipt> Add(const Context* ctx, const GrantRequest& req,
                                          const std::vector<Entry>& write,
                                          const std::string& revision) override;
  [[nodiscard]] base::Result<std::pair<Endpoint, Endpoint>> Endpoints(
      const GrantRequest& req) const override;
  std::vector<std::string> Notes(const GrantRequest& req) const override;
  std::string ProviderName() const override;
  [[nodiscard]] base::Result<Roster> Read(const Context* ctx, const GrantRequest& req) override;
  [[nodiscard]] base::Result<Receipt> Remove(const Context* ctx, const GrantRequest& req,
                                             const Entry& existing, const std::vector<Entry>& write,
                                             const std::string& revision) override;
  bool RevisionToken(const GrantRequest& req) const override;
  [[nodiscard]] base::Result<Scope> ScopeFor(const GrantRequest& req) const override;
  std::vector<std::string> TargetKinds() const override;

 private:
  ShareAPI* api_;
};

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_ADAPTERS_H_
