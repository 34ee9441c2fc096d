// The `provision` command family: an agent identity's own entry on an access
// list the client owns (an Entra group, a Teams team, a SharePoint site, a
// Google group, a SaaS tool's whole-list share), planned, applied, revoked
// and inspected through the provisioning broker, and kept in the grant
// register.
//
//   ProvisionFlags f;                          // one fresh record per action
//   Result<surface::CommandCredentials> c = f.Credentials(io);
//   Result<BuiltProvider> p = f.ProviderFor(c->source.get(), OutsideOf(io));
//   Result<provision::Plan> plan = p->provider->Plan(nullptr, f.RequestFromFlags());
//
// Nothing here keeps state between commands: the register, the adapter and
// its in-memory fakes are built for one action and dropped when it ends.
// Every file goes through the command's file system and every time is its
// clock's (Io).
#ifndef TEVU_INTERNAL_TEVUCTL_PROVISION_PROVISION_H_
#define TEVU_INTERNAL_TEVUCTL_PROVISION_PROVISION_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/file_system.h"
#include "internal/provision/broker.h"
#include "internal/provision/record.h"
#include "internal/provision/register.h"
#include "internal/surface/provider.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/outside.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl::provision {

// Inside the family, provision:: names the package it drives.
namespace provision = ::tevu::provision;

// The family entry: the action word first, then that action's flags.
int CmdProvision(std::span<const std::string> args, Io& io);
int CmdProvisionPlan(std::span<const std::string> args, bool apply_mode, Io& io);
int CmdProvisionRevoke(std::span<const std::string> args, Io& io);
int CmdProvisionInspect(std::span<const std::string> args, Io& io);
int CmdProvisionList(std::span<const std::string> args, Io& io);
int CmdProvisionShow(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole.
std::string_view ProvisionUsageText();

// The provider an action talks to, with the adapter and fakes it holds.
struct BuiltProvider {
  std::string adapter;
  bool live = false;  // true only for the Graph membership adapter
  provision::Provisioner* provider = nullptr;
  std::vector<std::shared_ptr<void>> keep;
};

// Every flag of the provision family; each action parses into a fresh record.
struct ProvisionFlags {
  std::string store, tenant, grant_id, provider, adapter, target_kind, target_id, principal, role,
      owner, mode, cred_file, secret_dir, master_key, secret_ref, record;
  surface::SpecFlag spec;
  surface::StringListFlag fake_shared_with;
  bool fake_versioned = false;
  bool apply = false;
  bool as_json = false;

  // Resets the fields to their defaults and binds the 21 flags to `fs`.
  void Bind(base::flags::FlagSet& fs);
  // Parses `args` under the flag set "provision ACTION" and checks the
  // required flags; a parse error stops with 2 (0 for a help request).
  surface::ParsedFlags Parse(std::string_view action, std::span<const std::string> args,
                             bool needs_grant_id, Io& io);
  // No source (and no error) when neither --credential-file nor
  // --secret-store is given; otherwise the surface family's credential source
  // over the same four flags, read through io.fs.
  [[nodiscard]] base::Result<surface::CommandCredentials> Credentials(const Io& io) const;
  // The grant request the flags describe, unchecked: the broker checks it.
  provision::GrantRequest RequestFromFlags() const;
  // The broker over the adapter the flags and the provider name; the live
  // adapter's client points at `outside`'s Graph and sends through its HTTP
  // client, which must outlive the broker.
  [[nodiscard]] base::Result<BuiltProvider> ProviderFor(tevu::surface::CredentialSource* creds,
                                                        const Outside& outside) const;
  // The grant register --store names, on io.fs and dated by io.clock.
  [[nodiscard]] base::Result<std::unique_ptr<provision::FileStore>> OpenRegister(
      const Io& io) const;
  // The same register opened to be read: nothing is made or repaired.
  [[nodiscard]] base::Result<std::unique_ptr<provision::FileStore>> OpenRegisterReadOnly(
      const Io& io) const;
};

// A registered grant and a candidate, or the request a candidate would be
// formed from, must agree on provider, target kind, target id, principal and
// role.
[[nodiscard]] base::Result<void> GrantMatchesRegistered(const provision::Grant& existing,
                                                        const provision::Grant& candidate);
[[nodiscard]] base::Result<void> GrantMatchesRegistered(const provision::Grant& existing,
                                                        const provision::GrantRequest& request);

// Writes one --json document of the provision family and returns `code`, or 1
// after writing "tevuctl provision: %v" when the value cannot be encoded.
int ProvisionEmitEncoded(Io& io, const base::Result<std::string>& encoded, int code);
template <base::json::Codable T>
int EmitWithCode(Io& io, const T& value, int code) {
  return ProvisionEmitEncoded(io, base::json::Encode(value, IndentedJSON()), code);
}
template <base::json::Codable T>
int ProvisionEmit(Io& io, const T& value) {
  return EmitWithCode(io, value, 0);
}

// One audit record of a provider call, dated by io.clock and appended to
// `path` through io.fs as one compact JSON line; a blank path writes nothing,
// but the record is still built and checked.
[[nodiscard]] base::Result<void> RecordProvisionCall(std::string_view path, std::string_view action,
                                                     const provision::GrantRequest& req,
                                                     const provision::Plan& plan,
                                                     const provision::Result& res, const Io& io);
[[nodiscard]] base::Result<void> WriteGrantRecord(std::string_view path,
                                                  const provision::Record& rec,
                                                  fsutil::FileSystem& fs);

// The text forms of a plan and of a result, on an aligned-column writer.
void PrintGrantPlan(base::tabwriter::Writer& w, const provision::Plan& plan);
void PrintGrantResult(base::tabwriter::Writer& w, const provision::Result& res);

// "tevuctl provision: MESSAGE" on standard error; returns 1.
int ProvisionFail(Io& io, const base::Error& err);

}  // namespace tevu::tevuctl::provision

#endif  // TEVU_INTERNAL_TEVUCTL_PROVISION_PROVISION_H_
