// `pack install`: registers one pack into a capability registry file through
// the registry's validators, refusing the owner placeholder and any overlap
// with what is registered.
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/help.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/pack/internal_pack.h"
#include "internal/tevuctl/pack/pack.h"
#include "internal/tevuctl/resource/resource.h"

namespace tevu::tevuctl::pack::internal_pack {

using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Prints the summary of an install from the resolved entries, so an owner given with --owner is
// the one shown. The credential line shows only the pack-wide reference; custody that a capability
// declares for itself does not appear here.
void PrintPackInstall(const ResolvedPack& r, std::string_view registry, Io& io) {
  const PackFile& p = r.pack;
  io.out << "registry:     " << registry << "\n";
  io.out << Sprintf(
      "pack:         %s pack version %s (%s, %s)\n", p.provider, p.version,
      catalog::Plural(static_cast<int64_t>(r.entries.size()), "capability", "capabilities"),
      catalog::Plural(static_cast<int64_t>(r.resource_entries.size()), "resource", "resources"));
  for (const capability::CapabilityEntry& e : r.entries) {
    io.out << Sprintf("capability:   %s@%s (%s, %s, %s, %s, owner %s)\n", e.capability_id,
                      e.version, e.kind, e.risk_tier, Verbs(e.actions), e.data_class, e.owner);
  }
  for (const capability::ResourceEntry& e : r.resource_entries) {
    io.out << Sprintf("resource:     %s (%s, %s, owner %s)\n", e.resource_id, e.kind, e.data_class,
                      e.owner);
  }
  io.out << Sprintf(
      "credential:   %s (%s, injected at %s %s) -- reference only, no value written\n",
      p.credential.secret_ref_id, p.credential.custody, p.credential.inject,
      p.credential.inject_name);
}

}  // namespace

// Every refusal comes before SaveCapabilityFile near the end, so a run that is turned down leaves
// the registry file as it was. Cheap checks on the flags and the pack come first, and the registry
// is loaded only once those pass.
int CmdPackInstall(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl pack install: ";
  base::flags::FlagSet fs("pack install", base::flags::ErrorHandling::kContinueOnError);
  std::string packs, registry, tenant, owner;
  bool dry_run = false;
  PackFlag(fs, &packs);
  fs.StringVar(&registry, "registry", "",
               "registry file to register into (created if it does not exist)");
  fs.StringVar(&tenant, "tenant", "", "tenant this register belongs to");
  fs.StringVar(&owner, "owner", "",
               "accountable person for every capability and resource the pack registers");
  fs.BoolVar(&dry_run, "dry-run", false, "print exactly what would be written and write nothing");
  Parsed parsed = Parse(fs, args, io);
  // Help finishes the run with code 0, so the test is for zero or more; -1 is the only value that
  // means carry on.
  if (parsed.code >= 0) return parsed.code;
  // --owner is not required here because the pack may already name real owners; the loops below
  // catch the case where it does not.
  if (parsed.positionals.size() != 1 || registry.empty() || tenant.empty()) {
    return Fail(io, 2, "tevuctl pack install: name one pack and pass --registry and --tenant");
  }
  int code = 0;
  // Trimming makes an --owner of only spaces count as none, which leaves the pack's own owners in
  // place. The code variable is written only on failure, so its initial 0 is never returned from
  // the next line.
  std::optional<ResolvedPack> r =
      ResolveNamedPack(packs, parsed.positionals[0], tenant, TrimSpace(owner), kPrefix, io, code);
  if (!r) return code;
  // The entries already carry the --owner value if one was given, so the placeholder is found only
  // when the flag was left out or was itself the placeholder.
  for (const capability::CapabilityEntry& e : r->entries) {
    if (e.owner != kOwnerPlaceholder) continue;
    io.err << kPrefix
           << Sprintf(
                  "pack %s declares the owner placeholder %q for %s; install with --owner "
                  "<person>, because an unowned registration is not a registration\n",
                  r->pack.provider, kOwnerPlaceholder, e.capability_id);
    return 2;
  }
  // Resources carry their own owners, so a pack whose capabilities all name a person can still be
  // stopped here.
  for (const capability::ResourceEntry& e : r->resource_entries) {
    if (e.owner != kOwnerPlaceholder) continue;
    io.err << kPrefix
           << Sprintf(
                  "pack %s declares the owner placeholder %q for resource %s; install with "
                  "--owner <person>\n",
                  r->pack.provider, kOwnerPlaceholder, e.resource_id);
    return 2;
  }
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(registry, true, io.fs);
  if (!file) {
    return Fail(io, 1, kPrefix, file.error().Message());
  }
  // A pack without resources skips the tenant claim. The call is given no file system, only the
  // loaded copy, and it comes before the new contents are built from that copy.
  if (!r->resource_entries.empty()) {
    if (base::Result<void> mine = resource::ClaimResourceTenant(*file, tenant, registry); !mine) {
      return Fail(io, 1, kPrefix, mine.error().Message());
    }
  }
  // These trimmed ids serve two checks: whether a capability's resource exists, and whether the
  // pack would register a resource twice.
  std::set<std::string, std::less<>> held;
  for (const capability::ResourceEntry& e : file->resources)
    held.insert(std::string(TrimSpace(e.resource_id)));
  // A capability may point at a resource the registry already holds instead of one the pack
  // declares, so this check needs the full held set.
  if (base::Result<void> u = r->UnresolvedResourceError(held); !u) {
    return Fail(io, 1, kPrefix, u.error().Message());
  }
  // What the registry holds, by id and version, so that each entry of the
  // pack is one look-up.
  std::set<std::pair<std::string_view, std::string_view>> registered;
  // The set keeps views into the strings of file, so file must not be changed or moved while the
  // set is in use.
  for (const capability::CapabilityEntry& have : file->capabilities) {
    registered.emplace(have.capability_id, have.version);
  }
  for (const capability::CapabilityEntry& e : r->entries) {
    // Id and version form the key together: with 1.0.0 of an id registered, 1.1.0 of the same id
    // passes and a second 1.0.0 is refused. One clash stops the whole pack, so no part of it is
    // added.
    if (registered.contains({e.capability_id, e.version})) {
      io.err << kPrefix
             << Sprintf(
                    "capability %s@%s is already registered in %s; a pack install refuses to "
                    "overwrite an existing registration, and a change must be reviewed as a "
                    "change\n",
                    e.capability_id, e.version, registry);
      return 1;
    }
  }
  // Resources have no version, so the id alone decides.
  for (const capability::ResourceEntry& e : r->resource_entries) {
    if (!held.contains(e.resource_id)) continue;
    io.err << kPrefix
           << Sprintf(
                  "resource %q is already registered in %s; a pack install refuses to overwrite "
                  "an existing registration\n",
                  e.resource_id, registry);
    return 1;
  }
  // One time stamp and one sort for the whole new file, so the dry run shows
  // the bytes a real run would write at this instant.
  const base::Time now = io.clock.Now().UTC();
  // The time goes on a copy of the pack's entries, since resolving leaves it unset. Entries
  // already in the registry are not touched by this loop.
  std::vector<capability::CapabilityEntry> caps = r->entries;
  for (capability::CapabilityEntry& e : caps) e.registered_at = now;
  capability::CapabilityFile next = capability::WithEntriesAdded(*file, caps, r->resource_entries);
  // Encoding before anything is printed means that contents which cannot be encoded fail the dry
  // run and the real run alike, with no summary shown. Only the dry run prints these bytes; the
  // save is handed next itself.
  base::Result<std::string> bytes = capability::MarshalCapabilityFile(next);
  if (!bytes) {
    return Fail(io, 1, kPrefix, bytes.error().Message());
  }
  PrintPackInstall(*r, registry, io);
  if (dry_run) {
    io.out << "dry run:      nothing written to " << registry << "\n";
    io.out << "--- would write " << registry << " ---\n";
    io.out << *bytes;
    return FinishOutput(io, kPrefix);
  }
  if (base::Result<void> s = capability::SaveCapabilityFile(registry, next, io.fs); !s) {
    return Fail(io, 1, kPrefix, s.error().Message());
  }
  // The counts cover the whole registry after the install, not just the pack: 3 capabilities held
  // plus 2 added gives 5.
  io.out << Sprintf(
      "wrote:        %s (%s, %s)\n", registry,
      catalog::Plural(static_cast<int64_t>(next.capabilities.size()), "capability", "capabilities"),
      catalog::Plural(static_cast<int64_t>(next.resources.size()), "resource", "resources"));
  // The file is already written by now, yet the result of finishing the output still decides the
  // exit code.
  return FinishOutput(io, kPrefix);
}

}  // namespace tevu::tevuctl::pack::internal_pack
