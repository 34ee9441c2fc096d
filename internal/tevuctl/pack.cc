// The `pack` command: list and show review the packs of a directory; install
// registers one pack into a capability registry file through the registry's
// validators, refusing the owner placeholder and any overlap with what is
// registered.
#include "internal/tevuctl/pack.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/help.h"
#include "internal/tevuctl/import.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/registryfile.h"
#include "internal/tevuctl/resource.h"

namespace tevu::tevuctl {
namespace {

// The pack `name` names under `packs`, read and resolved for `tenant`. On a
// failure prints why after `prefix` and sets `code`: 2 for a pack that is not
// found, 1 for one that cannot be read or resolved.
std::optional<ResolvedPack> ResolveNamedPack(const std::string& packs, const std::string& name,
                                             std::string_view tenant, std::string_view owner,
                                             std::string_view prefix, Io& io, int& code) {
  // A name FindPack cannot place counts as a usage mistake, hence exit code 2; once a path is
  // known, every later failure lies in the pack's content and gives 1.
  base::Result<std::string> path = FindPack(packs, name);
  if (!path) {
    io.err << prefix << path.error().Message() << "\n";
    code = 2;
    return std::nullopt;
  }
  // A load failure is carried over into `r`, so the one branch below reports both an unreadable
  // pack and one that loads but does not resolve.
  base::Result<PackFile> pack = LoadPack(*path);
  base::Result<ResolvedPack> r =
      pack ? ResolvePack(*pack, *path, tenant, owner) : base::Result<ResolvedPack>(pack.error());
  if (!r) {
    io.err << prefix << r.error().Message() << "\n";
    code = 1;
    return std::nullopt;
  }
  return *std::move(r);
}

using base::text::Sprintf;
using base::text::TrimSpace;

// ResolvePack needs a tenant to build resources. List and show write nothing, so they pass this
// fixed one; install passes the --tenant value instead.
constexpr std::string_view kReviewTenant = "pack-review";

// For display only: an entry with no actions shows as "invoke", and the actions read and write
// show as "read,write". The entry itself keeps its empty list.
std::string Verbs(const base::List<std::string>& actions) {
  if (actions.empty()) return "invoke";
  return base::text::Join(actions.vector(), ",");
}

void PackFlag(base::flags::FlagSet& fs, std::string* packs) {
  fs.StringVar(packs, "packs", "packs", "directory holding one JSON pack per provider");
}

// Parses the flags of one action; nullopt-like -1 when parsing finished the
// run with `code`.
struct Parsed {
  // Filled only when parsing succeeded, so callers test `code` before they look at the names.
  std::vector<std::string> positionals;
  // Zero is a real outcome (help was asked for), so "carry on" has to be a negative value and
  // callers test `code >= 0`.
  int code = -1;  // the exit code when the run ends here
};

// Used by show and install, which take a pack name among their flags; list parses directly because
// it accepts no names. A request for help ends the run with 0, any other parse error with 2.
Parsed Parse(base::flags::FlagSet& fs, std::span<const std::string> args, Io& io) {
  fs.SetOutput(io.err);
  base::Result<std::vector<std::string>> pos = ParseWithPositionals(fs, args);
  if (!pos) return {.code = base::Is(pos.error(), base::flags::ErrHelp()) ? 0 : 2};
  return {.positionals = *std::move(pos)};
}

// Every pack is loaded and resolved before the first row is printed, so one bad pack ends the
// listing with code 1 and no partial table.
int CmdPackList(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl pack list: ";
  base::flags::FlagSet fs("pack list", base::flags::ErrorHandling::kContinueOnError);
  std::string packs;
  PackFlag(fs, &packs);
  fs.SetOutput(io.err);
  if (base::Result<void> r = fs.Parse(args); !r) {
    return base::Is(r.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (fs.NArg() > 0) {
    return Fail(io, 2, "tevuctl pack list: unexpected argument ", ShownValue(fs.Arg(0)),
                ": takes no arguments");
  }
  // The packs arrive sorted by provider, which is the order of the rows. A directory with no packs
  // is an error here, so the table has at least one row.
  base::Result<std::vector<std::pair<std::string, PackFile>>> all = LoadPackDir(packs);
  if (!all) {
    return Fail(io, 1, kPrefix, all.error().Message());
  }
  // Resolution runs only for its checks and the result is dropped. The empty owner keeps the
  // owners written in the pack, so a pack that still carries the owner placeholder can be listed
  // although install would refuse it.
  for (const auto& [path, pack] : *all) {
    if (base::Result<ResolvedPack> r = ResolvePack(pack, path, kReviewTenant, ""); !r) {
      return Fail(io, 1, kPrefix, r.error().Message());
    }
  }
  types::RiskTier highest = types::RiskTier::kR0;
  int64_t caps = 0, resources = 0;
  {
    // The inner scope holds the table alone. Its rows go through `tw` and the summary goes
    // straight to io.out, so the flush has to come before the summary for the lines to keep their
    // order.
    base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
    tw.Write("PROVIDER\tVERSION\tCAPABILITIES\tHIGHEST TIER\tDESCRIPTION\n");
    for (const auto& [path, pack] : *all) {
      // `found` is false when no capability had a tier that parses; such a pack shows the starting
      // tier kR0 in its row but has no say in the overall highest.
      auto [tier, found] = PackHighestTier(pack);
      if (found && tier > highest) highest = tier;
      caps += static_cast<int64_t>(pack.capabilities.size());
      resources += static_cast<int64_t>(pack.resources.size());
      tw.Write(Sprintf("%s\t%s\t%d\t%s\t%s\n", pack.provider, pack.version,
                       static_cast<int64_t>(pack.capabilities.size()), types::String(tier),
                       pack.description));
    }
    (void)tw.Flush();
  }
  // The totals are plain sums over the packs: one with 3 capabilities and one with 4 give 7, and
  // an id that occurs in both packs counts twice.
  io.out << Sprintf(
      "packs: %d in %s (%d capabilities, %d resources); highest tier across packs: %s\n",
      static_cast<int64_t>(all->size()), packs, caps, resources, types::String(highest));
  return FinishOutput(io, kPrefix);
}

// The credential lines show the pack-wide defaults. A capability that declares its own custody
// shows that value in the table PrintPackCapabilities prints.
void PrintPackHeader(const ResolvedPack& r, Io& io) {
  const PackFile& p = r.pack;
  io.out << "provider:     " << p.provider << "\n";
  io.out << Sprintf("pack:         %s (%s, pack version %s)\n", r.path, p.schema, p.version);
  io.out << "description:  " << p.description << "\n";
  // Notes made only of white space are treated as absent; otherwise they are printed as written,
  // untrimmed.
  if (!TrimSpace(p.notes).empty()) io.out << "notes:        " << p.notes << "\n";
  io.out << Sprintf("credential:   %s (%s, injected at %s %s)\n", p.credential.secret_ref_id,
                    p.credential.custody, p.credential.inject, p.credential.inject_name);
  io.out << "              reference only: the value belongs in the client's secret manager, "
            "never here\n";
  if (!TrimSpace(p.credential.note).empty())
    io.out << "              " << p.credential.note << "\n";
  // This equals the number of table rows that follow, since ResolvePack either adds one entry per
  // declared capability or fails.
  io.out << "capabilities: " << p.capabilities.size() << "\n";
}

// Works from the resolved entries, not the raw pack, so defaults taken from the pack's credential
// and any owner override are already in the rows.
void PrintPackCapabilities(const ResolvedPack& r, Io& io) {
  base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
  // The eleven headings, the eleven format verbs and the arguments below share one order; a new
  // column has to be added to all three at the same place.
  tw.Write(
      "CAPABILITY_ID\tVERSION\tKIND\tTIER\tACTIONS\tCUSTODY\tDATA "
      "CLASS\tCONNECTOR\tENDPOINT\tRESOURCE\tOWNER\n");
  for (const CapabilityEntry& e : r.entries) {
    // Method and endpoint share a column, for example "GET /v1/items". Without an endpoint the
    // cell is "-" and a declared method is not shown.
    std::string endpoint = e.endpoint.empty() ? "-" : e.method + " " + e.endpoint;
    tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", e.capability_id, e.version,
                     e.kind, e.risk_tier, Verbs(e.actions), e.custody, e.data_class, e.connector,
                     endpoint, e.resource_id.empty() ? "-" : e.resource_id, e.owner));
  }
  (void)tw.Flush();
}

void PrintPackResources(const ResolvedPack& r, Io& io) {
  // Resources are optional in a pack, so the whole section is left out when there are none.
  // Capabilities need no such test because ValidatePackFile refuses a pack without any.
  if (r.resource_entries.empty()) return;
  io.out << "resources:    " << r.resource_entries.size() << "\n";
  base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
  tw.Write("RESOURCE_ID\tKIND\tDATA CLASS\tOWNER\tLOCATOR\n");
  for (const ResourceEntry& e : r.resource_entries) {
    tw.Write(
        Sprintf("%s\t%s\t%s\t%s\t%s\n", e.resource_id, e.kind, e.data_class, e.owner, e.locator));
  }
  (void)tw.Flush();
}

// Shows a single pack as it would resolve, without touching a registry. Usage errors and unknown
// names exit with 2, a pack that fails to load or resolve with 1.
int CmdPackShow(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl pack show: ";
  base::flags::FlagSet fs("pack show", base::flags::ErrorHandling::kContinueOnError);
  std::string packs;
  PackFlag(fs, &packs);
  Parsed parsed = Parse(fs, args, io);
  if (parsed.code >= 0) return parsed.code;
  // Both no name and more than one name are refused, so the index 0 used below is valid.
  if (parsed.positionals.size() != 1) {
    return Fail(io, 2, "tevuctl pack show: name one pack, e.g. tevuctl pack show slack");
  }
  int code = 0;
  // The empty owner leaves the pack's own owners in place, so the reader sees a placeholder that
  // install will want replaced. `code` is set whenever the result is empty.
  std::optional<ResolvedPack> r =
      ResolveNamedPack(packs, parsed.positionals[0], kReviewTenant, "", kPrefix, io, code);
  if (!r) return code;
  PrintPackHeader(*r, io);
  PrintPackCapabilities(*r, io);
  PrintPackResources(*r, io);
  io.out << "review:       a person must review this pack against the endpoints, scopes and data "
            "classes above before enabling it\n";
  return FinishOutput(io, kPrefix);
}

// Lists only what the pack adds, not what the registry already holds. It runs for dry runs and
// real ones alike, and before the save, so this text has already gone out if the save then fails.
void PrintPackInstall(const ResolvedPack& r, std::string_view registry, Io& io) {
  const PackFile& p = r.pack;
  io.out << "registry:     " << registry << "\n";
  io.out << Sprintf(
      "pack:         %s pack version %s (%s, %s)\n", p.provider, p.version,
      Plural(static_cast<int64_t>(r.entries.size()), "capability", "capabilities"),
      Plural(static_cast<int64_t>(r.resource_entries.size()), "resource", "resources"));
  for (const CapabilityEntry& e : r.entries) {
    io.out << Sprintf("capability:   %s@%s (%s, %s, %s, %s, owner %s)\n", e.capability_id,
                      e.version, e.kind, e.risk_tier, Verbs(e.actions), e.data_class, e.owner);
  }
  for (const ResourceEntry& e : r.resource_entries) {
    io.out << Sprintf("resource:     %s (%s, %s, owner %s)\n", e.resource_id, e.kind, e.data_class,
                      e.owner);
  }
  io.out << Sprintf(
      "credential:   %s (%s, injected at %s %s) -- reference only, no value written\n",
      p.credential.secret_ref_id, p.credential.custody, p.credential.inject,
      p.credential.inject_name);
}

}  // namespace

// Lets flags and names mix in any order, although one Parse stops at the first argument that is
// not a flag. For "slack --packs dir" the first pass stops at "slack", which is stored; the second
// pass reads "--packs dir" and leaves nothing, so the result is the single name "slack".
base::Result<std::vector<std::string>> ParseWithPositionals(base::flags::FlagSet& fs,
                                                            std::span<const std::string> args) {
  std::vector<std::string> positionals;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    // The same flag set is parsed again on every pass, so values set in an earlier pass stay and a
    // repeated flag takes the later value.
    if (base::Result<void> r = fs.Parse(rest); !r) return std::move(r).error();
    std::span<const std::string> left = fs.Args();
    if (left.empty()) return positionals;
    positionals.push_back(left[0]);
    // Each pass drops at least the one positional just stored, so the loop ends.
    rest.assign(left.begin() + 1, left.end());
  }
}

// Runs every refusal before the single write near the end, so a refused install leaves the
// registry file as it was. Missing arguments, an unknown pack and a missing owner give 2; a bad
// pack, a registry problem or a clash gives 1. The clock is a parameter so that a caller can fix
// the registration time.
int CmdPackInstallAt(std::span<const std::string> args, Io& io, const base::Clock& clock) {
  constexpr std::string_view kPrefix = "tevuctl pack install: ";
  base::flags::FlagSet fs("pack install", base::flags::ErrorHandling::kContinueOnError);
  std::string packs, registry, tenant, owner;
  bool dry_run = false;
  PackFlag(fs, &packs);
  // The empty default doubles as "not given", so an explicitly empty --registry or --tenant is
  // refused as well. --owner may stay empty, in which case the pack's own owners are used.
  fs.StringVar(&registry, "registry", "",
               "registry file to register into (created if it does not exist)");
  fs.StringVar(&tenant, "tenant", "", "tenant this register belongs to");
  fs.StringVar(&owner, "owner", "",
               "accountable person for every capability and resource the pack registers");
  fs.BoolVar(&dry_run, "dry-run", false, "print exactly what would be written and write nothing");
  Parsed parsed = Parse(fs, args, io);
  if (parsed.code >= 0) return parsed.code;
  if (parsed.positionals.size() != 1 || registry.empty() || tenant.empty()) {
    return Fail(io, 2, "tevuctl pack install: name one pack and pass --registry and --tenant");
  }
  int code = 0;
  // The owner is trimmed because ResolvePack only tests it for emptiness: an --owner of blanks
  // then counts as none and cannot overwrite the pack's owners.
  std::optional<ResolvedPack> r =
      ResolveNamedPack(packs, parsed.positionals[0], tenant, TrimSpace(owner), kPrefix, io, code);
  if (!r) return code;
  // A given --owner has already replaced the owner of every entry, so this stops packs installed
  // without one, or with the placeholder itself as the value. The first such entry is named and
  // the exit code is 2, since the remedy is a flag.
  for (const CapabilityEntry& e : r->entries) {
    if (e.owner != kOwnerPlaceholder) continue;
    io.err << kPrefix
           << Sprintf(
                  "pack %s declares the owner placeholder %q for %s; install with --owner "
                  "<person>, because an unowned registration is not a registration\n",
                  r->pack.provider, kOwnerPlaceholder, e.capability_id);
    return 2;
  }
  // Resource owners are declared apart from capability owners, so a pack can pass the loop above
  // and still be stopped here.
  for (const ResourceEntry& e : r->resource_entries) {
    if (e.owner != kOwnerPlaceholder) continue;
    io.err << kPrefix
           << Sprintf(
                  "pack %s declares the owner placeholder %q for resource %s; install with "
                  "--owner <person>\n",
                  r->pack.provider, kOwnerPlaceholder, e.resource_id);
    return 2;
  }
  // The checks and the merge below all work on this one copy in memory.
  base::Result<CapabilityFile> file = LoadCapabilityFile(registry, true);
  if (!file) {
    return Fail(io, 1, kPrefix, file.error().Message());
  }
  // The tenant matters only for resources, so a pack with capabilities alone skips this. It has to
  // run before `next` is built, because `next` takes its tenant_id from `file`.
  if (!r->resource_entries.empty()) {
    if (base::Result<void> mine = ClaimResourceTenant(*file, tenant, registry); !mine) {
      return Fail(io, 1, kPrefix, mine.error().Message());
    }
  }
  // Holds the ids registered before this install. It serves two checks: a capability may point to
  // a resource in it, while a pack resource may not share an id with it.
  std::set<std::string, std::less<>> held;
  for (const ResourceEntry& e : file->resources) held.insert(std::string(TrimSpace(e.resource_id)));
  if (base::Result<void> u = r->UnresolvedResourceError(held); !u) {
    return Fail(io, 1, kPrefix, u.error().Message());
  }
  // A clash needs both id and version to match, so version 2 can be registered beside version 1 of
  // the same capability. Installing an unchanged pack a second time is refused here.
  for (const CapabilityEntry& e : r->entries) {
    for (const CapabilityEntry& have : file->capabilities) {
      if (have.capability_id != e.capability_id || have.version != e.version) continue;
      io.err << kPrefix
             << Sprintf(
                    "capability %s@%s is already registered in %s; a pack install refuses to "
                    "overwrite an existing registration, and a change must be reviewed as a "
                    "change\n",
                    e.capability_id, e.version, registry);
      return 1;
    }
  }
  // Resources have no version, so the id alone decides. Repeats within the pack were already
  // refused by ResolvePack.
  for (const ResourceEntry& e : r->resource_entries) {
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
  const base::Time now = clock.Now().UTC();
  std::vector<CapabilityEntry> caps = file->capabilities.vector();
  // Each entry is taken by value because the time stamp goes on the copy. Capabilities registered
  // earlier keep their own time.
  for (CapabilityEntry e : r->entries) {
    e.registered_at = now;
    caps.push_back(std::move(e));
  }
  // Resource entries are appended as they were resolved; unlike capabilities they get no time
  // stamp here.
  std::vector<ResourceEntry> resources = file->resources.vector();
  resources.insert(resources.end(), r->resource_entries.begin(), r->resource_entries.end());
  // Both keys compare as text, not as numbers, so version "1.10" comes before "1.9". The stable
  // sort keeps entries with equal keys in their earlier order.
  std::stable_sort(caps.begin(), caps.end(),
                   [](const CapabilityEntry& a, const CapabilityEntry& b) {
                     return a.capability_id != b.capability_id ? a.capability_id < b.capability_id
                                                               : a.version < b.version;
                   });
  std::stable_sort(
      resources.begin(), resources.end(),
      [](const ResourceEntry& a, const ResourceEntry& b) { return a.resource_id < b.resource_id; });
  // `next` is built field by field, so whatever has to survive from the loaded file must be named
  // here. `loaded_sum` goes unchanged from the load to the save.
  CapabilityFile next{
      .schema = std::string(kCapabilityFileSchema),
      .capabilities = base::List<CapabilityEntry>(std::move(caps)),
      .tenant_id = file->tenant_id,
      .resources = base::List<ResourceEntry>(std::move(resources)),
      .loaded_sum = file->loaded_sum,
  };
  // Encoding happens before anything is printed, so a failure here leaves no install report on the
  // output. The bytes themselves are used only by the dry run; the save is given `next`.
  base::Result<std::string> bytes = MarshalCapabilityFile(next);
  if (!bytes) {
    return Fail(io, 1, kPrefix, bytes.error().Message());
  }
  PrintPackInstall(*r, registry, io);
  // Placed after all the checks, so a dry run is refused for the same reasons as a real install up
  // to this point.
  if (dry_run) {
    io.out << "dry run:      nothing written to " << registry << "\n";
    io.out << "--- would write " << registry << " ---\n";
    io.out << *bytes;
    return FinishOutput(io, kPrefix);
  }
  if (base::Result<void> s = SaveCapabilityFile(registry, next); !s) {
    return Fail(io, 1, kPrefix, s.error().Message());
  }
  // These counts cover the whole file, while the report above counts the pack: adding 3
  // capabilities to a registry of 5 reports 3 there and 8 here.
  io.out << Sprintf(
      "wrote:        %s (%s, %s)\n", registry,
      Plural(static_cast<int64_t>(next.capabilities.size()), "capability", "capabilities"),
      Plural(static_cast<int64_t>(next.resources.size()), "resource", "resources"));
  return FinishOutput(io, kPrefix);
}

int CmdPackAt(std::span<const std::string> args, Io& io, const base::Clock& clock) {
  // Only install needs the clock, so it is bound in a lambda that holds a reference. This is sound
  // because the table is used only while this call, and so the caller's clock, is alive.
  const FamilyAction actions[] = {
      {"list", CmdPackList},
      {"show", CmdPackShow},
      {"install", [&clock](std::span<const std::string> rest,
                           Io& io) { return CmdPackInstallAt(rest, io, clock); }},
  };
  // The `expected` text is written by hand and has to follow the table above when an action is
  // added or renamed.
  const Family pack{.name = "pack",
                    .actions = actions,
                    .expected = "list, show or install",
                    .missing = MissingAction::kExpected,
                    .unknown = UnknownAction::kExpected};
  return RunFamily(pack, args, io);
}

// Binds the system clock; CmdPackAt is the way in for a caller that needs a chosen time.
int CmdPack(std::span<const std::string> args, Io& io) {
  return CmdPackAt(args, io, base::SystemClockInstance());
}

}  // namespace tevu::tevuctl
