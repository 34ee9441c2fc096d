// The resource commands: `resource add` registers one resource of a tenant in
// the registry file, `resource list` prints the tenant's resources.
#include "internal/tevuctl/resource/resource.h"

#include <algorithm>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::resource {

using base::text::Errorf;
using base::text::Sprintf;
using types::Resource;

// Builds the list for error messages from the types vocabulary, so a new kind shows up there by
// itself. The help text of --kind in CmdResourceAdd is written out by hand and must be extended
// separately. The types:: qualifier matters: without it the call would name this function.
std::string ResourceKindVocabulary() {
  std::vector<std::string> names;
  for (types::ResourceKind k : types::ResourceKindVocabulary()) names.push_back(types::String(k));
  return base::text::Join(names, ", ");
}

// Both commands pass through here: add with its flags packed into an entry, list with each entry
// of the file. A hand-edited file is therefore held to the same rules as typed flags. The first
// failed check is the one returned.
base::Result<Resource> ResourceFromEntry(std::string_view tenant,
                                         const capability::ResourceEntry& entry) {
  if (base::text::TrimSpace(entry.resource_id).empty()) {
    return base::Error::New(
        "a resource entry has no resource_id, so it can be neither reviewed nor referenced");
  }
  std::optional<types::ResourceKind> kind = types::ParseResourceKind(entry.kind);
  if (!kind) {
    return Errorf("resource %q: unknown resource kind %q (want one of %s)", entry.resource_id,
                  entry.kind, ResourceKindVocabulary());
  }
  base::Result<types::DataClassification> data_class = capability::ParseDataClass(entry.data_class);
  if (!data_class) return Errorf("resource %q: %w", entry.resource_id, data_class.error());
  // Tenant, locator, owner and residency are stored trimmed, so a locator made only of blanks
  // becomes empty and the check below treats it as missing.
  Resource r{
      .resource_id = entry.resource_id,
      .tenant_id = std::string(base::text::TrimSpace(tenant)),
      .kind = *kind,
      .locator = std::string(base::text::TrimSpace(entry.locator)),
      .data_class = *data_class,
      .owner = std::string(base::text::TrimSpace(entry.owner)),
      .residency = std::string(base::text::TrimSpace(entry.residency)),
  };
  // A locator is optional except for regulated classes: a pii resource without one is refused
  // here, while a public one passes on to Validate.
  if (types::Regulated(r.data_class) && r.locator.empty()) {
    return Errorf(
        "resource %q is %s data and names no locator; a resource holding PII, PHI or financial "
        "data must say where that data lives, because the owner cannot review a class with no "
        "object",
        r.resource_id, r.data_class);
  }
  if (base::Result<void> ok = r.Validate(); !ok) return ok.error();
  return r;
}

// The way back from a checked resource to a file entry. The tenant is left out because the file
// holds it once for all entries. Kind and class are written in the spelling of types::String, not
// as the user typed them.
capability::ResourceEntry EntryFromResource(const Resource& r) {
  return capability::ResourceEntry{
      .resource_id = r.resource_id,
      .kind = types::String(r.kind),
      .locator = r.locator,
      .data_class = types::String(r.data_class),
      .owner = r.owner,
      .residency = r.residency,
  };
}

// Rebuilds an in-memory registry from the file and lists the tenant's resources from it. It is all
// or nothing: one bad entry fails the whole read, so a caller never gets a partial list that looks
// complete.
base::Result<FileResources> ResourcesFromFile(const capability::CapabilityFile& file,
                                              std::string_view tenant) {
  FileResources out{resource::NewMemRegistry(), {}};
  const std::string_view t = base::text::TrimSpace(tenant);
  // A file that names no tenant passes this check, and its entries are then read as belonging to
  // the caller's tenant.
  if (!file.tenant_id.empty() && file.tenant_id != t) {
    return Errorf("the registry holds the resources of tenant %q, not %q", file.tenant_id, t);
  }
  for (size_t i = 0; i < file.resources.size(); ++i) {
    base::Result<Resource> r = ResourceFromEntry(t, file.resources[i]);
    // The index counts from zero, so a fault in the first entry is reported as entry 0.
    if (!r) return Errorf("resources entry %d: %w", static_cast<int64_t>(i), r.error());
    if (base::Result<void> ok = out.registry->Register(*r); !ok) return ok.error();
  }
  // Taken from the registry, not from file.resources, so the order is the one List gives.
  base::Result<std::vector<Resource>> listed = out.registry->List(t);
  if (!listed) return listed.error();
  out.resources = *std::move(listed);
  return out;
}

// Ties a file without a tenant to this one, or checks that the existing tenant matches. The claim
// is made in memory only and lasts only if the caller saves the file afterwards. The path serves
// the error message alone.
base::Result<void> ClaimResourceTenant(capability::CapabilityFile& file, std::string_view tenant,
                                       std::string_view path) {
  const std::string_view t = base::text::TrimSpace(tenant);
  if (!file.tenant_id.empty() && file.tenant_id != t) {
    return Errorf(
        "registry %s holds the resources of tenant %q, not %q; a registry is one tenant's "
        "register, so another tenant's resources belong in a registry of their own",
        path, file.tenant_id, t);
  }
  file.tenant_id = std::string(t);
  return base::Ok();
}

namespace {

constexpr std::string_view kAddPrefix = "tevuctl resource add: ";
constexpr std::string_view kListPrefix = "tevuctl resource list: ";

// Exit codes tell the two kinds of failure apart: 2 for flags or a resource that breaks the rules,
// 1 for trouble with the registry file or its content. The resource is checked in full before the
// file is loaded, so bad flags never reach the registry.
int CmdResourceAdd(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("resource add", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* registry = fs.String("registry", "", "registry file (created if it does not exist)");
  std::string* tenant = fs.String("tenant", "", "tenant this register belongs to");
  std::string* id = fs.String("resource-id", "", "resource id, unique within the tenant");
  std::string* kind =
      fs.String("kind", "",
                "resource kind: bucket, table, queue, repo, site, mailbox, channel, "
                "number, mcp_server, graph, api, browser_profile or desktop");
  std::string* locator =
      fs.String("locator", "",
                "where the resource lives: an ARN, a table name, a repo URL, a mailbox address");
  std::string* data_class = fs.String("data-class", "", "public, internal, pii, phi or financial");
  std::string* owner = fs.String("owner", "", "accountable owner");
  std::string* residency =
      fs.String("residency", "", "optional residency label, e.g. eu, us, on-prem");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // Locator and residency are missing from this check on purpose: residency is optional, and
  // whether a locator is needed depends on the data class, which ResourceFromEntry decides.
  if (registry->empty() || tenant->empty() || id->empty() || kind->empty() || data_class->empty() ||
      owner->empty()) {
    return Fail(io, 2, kAddPrefix,
                "--registry, --tenant, --resource-id, --kind, --data-class and --owner are "
                "required");
  }
  base::Result<Resource> r = ResourceFromEntry(*tenant, capability::ResourceEntry{
                                                            .resource_id = *id,
                                                            .kind = *kind,
                                                            .locator = *locator,
                                                            .data_class = *data_class,
                                                            .owner = *owner,
                                                            .residency = *residency,
                                                        });
  if (!r) {
    return Fail(io, 2, kAddPrefix, r.error().Message());
  }
  // The true argument lets add start from a registry that does not exist yet; list passes false.
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(*registry, true, io.fs);
  if (!file) {
    return Fail(io, 1, kAddPrefix, file.error().Message());
  }
  // Uses the tenant from the checked resource, already trimmed, so the name written to the file
  // carries no stray blanks.
  if (base::Result<void> mine = ClaimResourceTenant(*file, r->tenant_id, *registry); !mine) {
    return Fail(io, 1, kAddPrefix, mine.error().Message());
  }
  // Add never updates an entry. A match returns before the save, leaving the file as it was. Ids
  // from the file are trimmed for the comparison, so a stored id with blanks around it still
  // blocks the same id without them.
  for (const capability::ResourceEntry& e : file->resources) {
    if (base::text::TrimSpace(e.resource_id) == r->resource_id) {
      return Fail(io, 1, kAddPrefix,
                  Sprintf("resource %q is already registered in %s; a change must be reviewed as a "
                          "change, not overwritten",
                          r->resource_id, *registry));
    }
  }
  file->resources.push_back(EntryFromResource(*r));
  // Keeps the saved file ordered by id whatever the order of the adds: b appended to a, c is saved
  // as a, b, c. The sort is stable, so entries with equal ids already in the file keep their
  // relative order.
  std::stable_sort(file->resources.begin(), file->resources.end(),
                   [](const capability::ResourceEntry& a, const capability::ResourceEntry& b) {
                     return a.resource_id < b.resource_id;
                   });
  if (base::Result<void> saved = capability::SaveCapabilityFile(*registry, *file, io.fs); !saved) {
    return Fail(io, 1, kAddPrefix, saved.error().Message());
  }
  // Printed only after the save succeeded, so this text is never shown for a resource that was not
  // stored.
  io.out << "registry:   " << *registry << "\n"
         << "tenant:     " << r->tenant_id << "\n"
         << Sprintf("registered: %s (%s, %s, %s, owner %s)\n", r->resource_id, r->kind, r->locator,
                    r->data_class, r->owner);
  if (!r->residency.empty()) io.out << "residency:  " << r->residency << "\n";
  // The resource is already saved here; an error code from this point concerns the printed output,
  // not the registration.
  return FinishOutput(io, kAddPrefix);
}

// Reads only: the file is loaded and checked through ResourcesFromFile but never saved, even when
// it names no tenant.
int CmdResourceList(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("resource list", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* registry = fs.String("registry", "", "registry file");
  std::string* tenant = fs.String("tenant", "", "tenant whose register to list");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (registry->empty() || tenant->empty()) {
    return Fail(io, 2, kListPrefix, "--registry and --tenant are required");
  }
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(*registry, false, io.fs);
  if (!file) {
    return Fail(io, 1, kListPrefix, file.error().Message());
  }
  base::Result<FileResources> got = ResourcesFromFile(*file, *tenant);
  if (!got) {
    return Fail(io, 1, kListPrefix, got.error().Message());
  }
  // An empty register is a normal answer, not an error. It still prints a line starting with the
  // same resources: label as the full listing.
  if (got->resources.empty()) {
    io.out << "no resources registered in " << *registry << " for tenant " << *tenant << "\n"
           << "resources: 0\n";
    return FinishOutput(io, kListPrefix);
  }
  base::tabwriter::Writer w(io.out, 0, 8, 2, ' ', 0);
  w.Write("RESOURCE_ID\tKIND\tLOCATOR\tDATA CLASS\tOWNER\tRESIDENCY\n");
  for (const Resource& r : got->resources) {
    // An empty residency is shown as a dash, so each row has a visible value in the last column.
    w.Write(base::text::Join(
                {r.resource_id, types::String(r.kind), r.locator, types::String(r.data_class),
                 r.owner, r.residency.empty() ? "-" : r.residency},
                "\t") +
            "\n");
  }
  (void)w.Flush();  // a failed stream is reported by Finish
  // Written straight to io.out, past the table writer, so it must stay after the flush; otherwise
  // the total could appear ahead of rows still held in the writer.
  io.out << Sprintf("resources: %d registered in %s for tenant %s\n",
                    static_cast<int64_t>(got->resources.size()), *registry, *tenant);
  return FinishOutput(io, kListPrefix);
}

}  // namespace

// Both tables are static, so the family can refer to the action array without it going out of
// scope. A new action needs an entry in kActions and a mention in the expected text, which is
// written by hand.
int CmdResource(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"add", CmdResourceAdd}, {"list", CmdResourceList}};
  static const Family kResource{.name = "resource",
                                .actions = kActions,
                                .expected = "add or list",
                                .missing = MissingAction::kExpected,
                                .unknown = UnknownAction::kExpected,
                                .help = HelpWords::kDashed};
  return RunFamily(kResource, args, io);
}

}  // namespace tevu::tevuctl::resource
