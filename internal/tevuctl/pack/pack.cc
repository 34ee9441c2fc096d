// The `pack` command: its dispatcher, and list and show, which review the
// packs of a directory (install has its own file).
#include "internal/tevuctl/pack/pack.h"

#include <optional>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/catalog/import.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/help.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/pack/internal_pack.h"
#include "internal/tevuctl/resource/resource.h"

namespace tevu::tevuctl::pack {

using base::text::Sprintf;
using base::text::TrimSpace;

namespace internal_pack {

namespace {

// One text serves the family and each of its actions, so a new flag, pack key or exit code has to
// be described here as well. The default directory it states must match the one in PackFlag. As a
// raw string it keeps its line breaks and indentation exactly as typed.
constexpr std::string_view kPackUsage = R"(tevuctl pack - provider capability packs

usage:
  tevuctl pack list [--packs <dir>]
  tevuctl pack show <provider> [--packs <dir>]
  tevuctl pack install <provider> --registry <file> --tenant <id> [--owner <person>]
                       [--packs <dir>] [--dry-run]

--packs (default packs) holds one JSON file per provider, named after it (the pack
of provider ticketing is ticketing.json). A pack file is one object:

  {"schema": "tevu/capability-pack/1", "provider": "ticketing", "version": "2026.1",
   "description": "what the pack is for", "notes": "optional",
   "credential": {"secret_ref_id": "ticketing-api", "custody": "customer_vault",
                  "inject": "header", "inject_name": "Authorization"},
   "capabilities": [{"capability_id": "ticketing.read", "version": "1.0.0",
                     "kind": "tool", "risk_tier": "R1",
                     "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN", "data_class": "internal",
                     "egress_allowlist": ["tickets.example.com"],
                     "endpoint": "https://tickets.example.com/api/tickets",
                     "method": "GET", "connector": "http", "actions": ["read"],
                     "resource_id": "ticket-queue"}],
   "resources": [{"resource_id": "ticket-queue", "kind": "api",
                  "locator": "https://tickets.example.com/api/tickets",
                  "data_class": "internal", "owner": "REPLACE-WITH-ACCOUNTABLE-HUMAN"}]}

A capability entry may also carry cost_ceiling_usd, requires_review, description and
its own custody, secret_ref_id, inject and inject_name; any other key is refused. A
pack holds a credential reference, never a value. install refuses the owner
placeholder unless --owner names the accountable person, and refuses a registration
the registry already holds. docs/capability-pack.md describes every key, and
docs/packs/ticketing.json is a complete pack to start from.

exit codes: 0 success, 1 a pack, the registry or the write failed, or a conflict,
2 usage, a pack not found, or the owner placeholder.
)";

}  // namespace

// The constant is local to this source file, so other files reach the text through this function.
// The view stays valid for the life of the program.
std::string_view PackUsageText() { return kPackUsage; }

// The pack `name` names under `packs`, read and resolved for `tenant`. On a
// failure prints why after `prefix` and sets `code`: 2 for a pack that is not
// found, 1 for one that cannot be read or resolved.
std::optional<ResolvedPack> ResolveNamedPack(const std::string& packs, const std::string& name,
                                             std::string_view tenant, std::string_view owner,
                                             std::string_view prefix, Io& io, int& code) {
  // A failed look-up gets code 2, like a usage error, because the name on the command line led
  // nowhere. Failures after this point concern the pack's contents and get code 1.
  base::Result<std::string> path = FindPack(packs, name, io.fs);
  if (!path) {
    io.err << prefix << path.error().Message() << "\n";
    code = 2;
    return std::nullopt;
  }
  base::Result<PackFile> pack = LoadPack(*path, io.fs);
  // Resolving runs only on a pack that loaded. A load error is carried over into r instead, so the
  // single check below reports both kinds of failure.
  base::Result<ResolvedPack> r =
      pack ? ResolvePack(*pack, *path, tenant, owner) : base::Result<ResolvedPack>(pack.error());
  if (!r) {
    io.err << prefix << r.error().Message() << "\n";
    code = 1;
    return std::nullopt;
  }
  // On success code is left alone, so callers must look at the returned optional and not at code.
  return *std::move(r);
}

// For display only: the "invoke" shown for an empty list is not put into the entry. Actions keep
// their order, so read and write give "read,write".
std::string Verbs(const base::List<std::string>& actions) {
  if (actions.empty()) return "invoke";
  return base::text::Join(actions.vector(), ",");
}

// The flag set writes through this pointer while parsing, so the string must outlive the parse.
// Sharing the binding gives list, show and install the same default.
void PackFlag(base::flags::FlagSet& fs, std::string* packs) {
  fs.StringVar(packs, "packs", "packs", "directory holding one JSON pack per provider");
}

// Used by the actions that take a pack name. It does not check how many words were given; each
// caller does that and words its own message.
Parsed Parse(base::flags::FlagSet& fs, std::span<const std::string> args, Io& io) {
  SetFamilyUsage(fs, kPackUsage, io);
  base::Result<std::vector<std::string>> pos = ParseWithPositionals(fs, args);
  // Asking for help is reported as an error by the flag set but counts as success here, giving 0;
  // any other parse error gives 2.
  if (!pos) return {.code = base::Is(pos.error(), base::flags::ErrHelp()) ? 0 : 2};
  // The code member keeps its default of -1, which tells the caller to go on.
  return {.positionals = *std::move(pos)};
}

}  // namespace internal_pack

using internal_pack::PackFlag;
using internal_pack::PackUsageText;
using internal_pack::Parse;
using internal_pack::Parsed;
using internal_pack::ResolveNamedPack;
using internal_pack::Verbs;

namespace {

// ResolvePack needs a tenant to validate resources, but list and show register nothing. This fixed
// one fills the argument, and none of their output shows it.
constexpr std::string_view kReviewTenant = "pack-review";

// Loads and resolves every pack before printing, so one bad pack fails the command with an error
// and no partial table.
int CmdPackList(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl pack list: ";
  base::flags::FlagSet fs("pack list", base::flags::ErrorHandling::kContinueOnError);
  std::string packs;
  PackFlag(fs, &packs);
  SetFamilyUsage(fs, PackUsageText(), io);
  // Calls the flag set directly instead of Parse, since list takes no words. Parsing stops at the
  // first word that is not a flag, and the check below then refuses it.
  if (base::Result<void> r = fs.Parse(args); !r) {
    return base::Is(r.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (fs.NArg() > 0) {
    return Fail(io, 2, "tevuctl pack list: unexpected argument ", ShownValue(fs.Arg(0)),
                ": takes no arguments");
  }
  base::Result<std::vector<std::pair<std::string, PackFile>>> all = LoadPackDir(packs, io.fs);
  if (!all) {
    return Fail(io, 1, kPrefix, all.error().Message());
  }
  // Run only for its checks; the resolved packs are dropped and the table is built from the packs
  // as read. The empty owner leaves declared owners in place, so a pack still holding the
  // placeholder can be listed.
  for (const auto& [path, pack] : *all) {
    if (base::Result<ResolvedPack> r = ResolvePack(pack, path, kReviewTenant, ""); !r) {
      return Fail(io, 1, kPrefix, r.error().Message());
    }
  }
  // If no tier in any pack parses, the summary line reports this starting value.
  types::RiskTier highest = types::RiskTier::kR0;
  int64_t caps = 0, resources = 0;
  {
    // The writer holds rows back to size the columns, with two spaces of padding. It must be
    // flushed before the summary goes straight to io.out, or the lines would come out in the wrong
    // order.
    base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
    tw.Write("PROVIDER\tVERSION\tCAPABILITIES\tHIGHEST TIER\tDESCRIPTION\n");
    for (const auto& [path, pack] : *all) {
      // When found is false the tier comes from no capability, so it must not raise the overall
      // highest. Packs topping out at R1 and R3 give R3.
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
  io.out << Sprintf(
      "packs: %d in %s (%d capabilities, %d resources); highest tier across packs: %s\n",
      static_cast<int64_t>(all->size()), packs, caps, resources, types::String(highest));
  return FinishOutput(io, kPrefix);
}

// Shows the pack as written in its file, so the credential here is the pack-wide one. Where a
// capability overrides the custody, that appears in the capability table.
void PrintPackHeader(const ResolvedPack& r, Io& io) {
  const PackFile& p = r.pack;
  io.out << "provider:     " << p.provider << "\n";
  io.out << Sprintf("pack:         %s (%s, pack version %s)\n", r.path, p.schema, p.version);
  io.out << "description:  " << p.description << "\n";
  // Trimming only decides whether there is anything to show; the notes themselves are printed
  // untrimmed.
  if (!TrimSpace(p.notes).empty()) io.out << "notes:        " << p.notes << "\n";
  io.out << Sprintf("credential:   %s (%s, injected at %s %s)\n", p.credential.secret_ref_id,
                    p.credential.custody, p.credential.inject, p.credential.inject_name);
  io.out << "              reference only: the value belongs in the client's secret manager, "
            "never here\n";
  if (!TrimSpace(p.credential.note).empty())
    io.out << "              " << p.credential.note << "\n";
  io.out << "capabilities: " << p.capabilities.size() << "\n";
}

// Works from the mapped entries, not the raw capabilities, so the custody column also shows values
// inherited from the pack's credential.
void PrintPackCapabilities(const ResolvedPack& r, Io& io) {
  base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
  tw.Write(
      "CAPABILITY_ID\tVERSION\tKIND\tTIER\tACTIONS\tCUSTODY\tDATA "
      "CLASS\tCONNECTOR\tENDPOINT\tRESOURCE\tOWNER\n");
  for (const capability::CapabilityEntry& e : r.entries) {
    // The method is shown only along with an endpoint. The dash marks an empty cell, here and in
    // the resource column.
    std::string endpoint = e.endpoint.empty() ? "-" : e.method + " " + e.endpoint;
    tw.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", e.capability_id, e.version,
                     e.kind, e.risk_tier, Verbs(e.actions), e.custody, e.data_class, e.connector,
                     endpoint, e.resource_id.empty() ? "-" : e.resource_id, e.owner));
  }
  (void)tw.Flush();
}

// Returns before the heading, so a pack without resources shows no empty section, whereas the
// capability count is always printed.
void PrintPackResources(const ResolvedPack& r, Io& io) {
  if (r.resource_entries.empty()) return;
  io.out << "resources:    " << r.resource_entries.size() << "\n";
  base::tabwriter::Writer tw(io.out, 0, 8, 2, ' ', 0);
  tw.Write("RESOURCE_ID\tKIND\tDATA CLASS\tOWNER\tLOCATOR\n");
  for (const capability::ResourceEntry& e : r.resource_entries) {
    tw.Write(
        Sprintf("%s\t%s\t%s\t%s\t%s\n", e.resource_id, e.kind, e.data_class, e.owner, e.locator));
  }
  (void)tw.Flush();
}

// Reads only the named pack, so unlike list it still works when another pack in the directory is
// broken.
int CmdPackShow(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl pack show: ";
  base::flags::FlagSet fs("pack show", base::flags::ErrorHandling::kContinueOnError);
  std::string packs;
  PackFlag(fs, &packs);
  Parsed parsed = Parse(fs, args, io);
  if (parsed.code >= 0) return parsed.code;
  if (parsed.positionals.size() != 1) {
    return Fail(io, 2, "tevuctl pack show: name one pack, e.g. tevuctl pack show slack");
  }
  int code = 0;
  // No owner is passed, so the reader sees the owners the pack declares. The placeholder is shown
  // like any other owner and is not refused, as it is by install.
  std::optional<ResolvedPack> r =
      ResolveNamedPack(packs, parsed.positionals[0], kReviewTenant, "", kPrefix, io, code);
  if (!r) return code;
  // Each of these prints to the same stream and flushes its own table before returning, which
  // keeps the sections in this order.
  PrintPackHeader(*r, io);
  PrintPackCapabilities(*r, io);
  PrintPackResources(*r, io);
  io.out << "review:       a person must review this pack against the endpoints, scopes and data "
            "classes above before enabling it\n";
  return FinishOutput(io, kPrefix);
}

}  // namespace

// For the words "ticketing --tenant t1" the first parse stops at once with all three left.
// "ticketing" is taken as positional, and the second parse consumes the flag and its value,
// leaving nothing. Every round removes at least one word, so the loop ends.
base::Result<std::vector<std::string>> ParseWithPositionals(base::flags::FlagSet& fs,
                                                            std::span<const std::string> args) {
  std::vector<std::string> positionals;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    // The same flag set is used in each round, so flags read earlier keep their values. An error
    // in a later round discards the positionals collected so far.
    if (base::Result<void> r = fs.Parse(rest); !r) return std::move(r).error();
    std::span<const std::string> left = fs.Args();
    if (left.empty()) return positionals;
    positionals.push_back(left[0]);
    rest.assign(left.begin() + 1, left.end());
  }
}

// Hands the arguments to the handler whose name matches the action. A new action needs a row in
// this table, a place in the expected text below and an entry in the usage text.
int CmdPack(std::span<const std::string> args, Io& io) {
  static const FamilyAction actions[] = {
      {"list", CmdPackList},
      {"show", CmdPackShow},
      {"install", internal_pack::CmdPackInstall},
  };
  const Family pack{.name = "pack",
                    .actions = actions,
                    .usage = internal_pack::PackUsageText(),
                    .expected = "list, show or install",
                    .missing = MissingAction::kExpected,
                    .unknown = UnknownAction::kExpected};
  return RunFamily(pack, args, io);
}

}  // namespace tevu::tevuctl::pack
