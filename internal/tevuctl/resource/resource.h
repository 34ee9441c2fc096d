// The `resource` command family (`resource add` registers one resource of a
// tenant in the registry file, `resource list` prints the tenant's
// resources), and the resource entries of the capability registry file and
// the resources they register, shared by every command that reads or writes
// them.
//
//   Result<types::Resource> r = ResourceFromEntry("t1", entry);  // validated
//   Result<FileResources> all = ResourcesFromFile(*file, "t1");  // sorted by id
#ifndef TEVU_INTERNAL_TEVUCTL_RESOURCE_RESOURCE_H_
#define TEVU_INTERNAL_TEVUCTL_RESOURCE_RESOURCE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry_file.h"
#include "internal/resource/resource.h"
#include "internal/tevuctl/io.h"
#include "internal/types/resource.h"

namespace tevu::tevuctl::resource {

// Inside the family, resource:: and capability:: name the packages it drives.
namespace resource = ::tevu::resource;
namespace capability = ::tevu::capability;

// The family entry: the action word ("add" or "list") first, then that
// action's flags.
int CmdResource(std::span<const std::string> args, Io& io);

// The resource an entry registers under `tenant`, checked in this order: a
// resource id that is not blank; a kind name (ParseResourceKind); a data
// class (ParseDataClass, blank is public); for pii, phi and financial data a
// locator; then Validate of the resource, whose error is returned unchanged.
// The tenant, locator, owner and residency are trimmed; the creation time is
// left zero.
[[nodiscard]] base::Result<types::Resource> ResourceFromEntry(
    std::string_view tenant, const capability::ResourceEntry& entry);

// The entry of `r`: the kind and data class by name ("unknown(N)" and
// "unknown" outside their ranges).
capability::ResourceEntry EntryFromResource(const types::Resource& r);

struct FileResources {
  std::unique_ptr<resource::Registry> registry;
  std::vector<types::Resource> resources;  // the tenant's, by resource id
};

// A new resource registry holding every resource entry of `file` under the
// trimmed `tenant`, and the tenant's list from it. A file whose resources are
// recorded as another tenant's is refused ("the registry holds the resources
// of tenant %q, not %q"). An entry that does not convert is "resources entry
// %d: %w" (counted from 0); a refusal of Register (two entries with one id) is
// returned unchanged.
[[nodiscard]] base::Result<FileResources> ResourcesFromFile(const capability::CapabilityFile& file,
                                                            std::string_view tenant);

// Records the trimmed `tenant` as the one whose resources `file` holds, before
// resources of that tenant are added to it. A registry is one tenant's
// register: a file recorded as another tenant's is refused, naming `path`
// ("registry %s holds the resources of tenant %q, not %q; ..."). A file with
// no tenant recorded takes this one.
[[nodiscard]] base::Result<void> ClaimResourceTenant(capability::CapabilityFile& file,
                                                     std::string_view tenant,
                                                     std::string_view path);

// The thirteen kind names in kind order, joined by ", ".
std::string ResourceKindVocabulary();

}  // namespace tevu::tevuctl::resource

#endif  // TEVU_INTERNAL_TEVUCTL_RESOURCE_RESOURCE_H_
