// `capability list`: prints the versions a registry file holds.
#include <algorithm>
#include <ostream>
#include <string_view>
#include <utility>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/capability/capability.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/result_mode.h"
#include "internal/tevuctl/vocabulary.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl::capability {
namespace {

using types::Capability;

constexpr std::string_view kListPrefix = "tevuctl capability list: ";

struct CapabilityListFlags {
  std::string* registry;
  std::string* kind;
  std::string* min_tier;
  std::string* max_tier;
  std::string* owner;
  bool* credentialed;
  bool* json;
};

base::Result<capability::Filter> CapabilityListFilter(const CapabilityListFlags& f) {
  capability::Filter filter;
  if (!f.kind->empty()) {
    base::Result<types::CapabilityKind> k = capability::ParseCapabilityKind(*f.kind);
    if (!k) return k.error();
    filter.kind = *k;
  }
  if (!f.min_tier->empty()) {
    base::Result<types::RiskTier> t = ParseTierFlag(*f.min_tier);
    if (!t) return t.error();
    filter.min_tier = *t;
  }
  if (!f.max_tier->empty()) {
    base::Result<types::RiskTier> t = ParseTierFlag(*f.max_tier);
    if (!t) return t.error();
    filter.max_tier = *t;
  }
  filter.owner = *f.owner;
  filter.credentialed_only = *f.credentialed;
  return filter;
}

// The listed versions as entries, each with its stored connector (the JSON
// form shows it).
std::vector<capability::CapabilityEntry> CapabilityListEntries(
    const std::vector<Capability>& listed, const capability::CapabilityFile& file) {
  // The stored entries in id and version order, for looking each listed
  // version's connector up; stably, so that the first entry of a pair is
  // the one that names it.
  using Key = std::pair<std::string_view, std::string_view>;
  auto key = [](const capability::CapabilityEntry* e) { return Key(e->capability_id, e->version); };
  std::vector<const capability::CapabilityEntry*> stored;
  stored.reserve(file.capabilities.size());
  for (const capability::CapabilityEntry& e : file.capabilities) stored.push_back(&e);
  auto before = [&](const auto* a, const auto* b) { return key(a) < key(b); };
  // A file a save wrote is in that order already.
  if (!std::is_sorted(stored.begin(), stored.end(), before)) {
    std::stable_sort(stored.begin(), stored.end(), before);
  }
  std::vector<capability::CapabilityEntry> out;
  out.reserve(listed.size());
  for (const Capability& c : listed) {
    capability::CapabilityEntry e = capability::EntryFromCapability(c);
    const Key want(c.capability_id, c.version);
    auto it = std::lower_bound(stored.begin(), stored.end(), want,
                               [&](const auto* a, const Key& k) { return key(a) < k; });
    if (it != stored.end() && key(*it) == want) e.connector = (*it)->connector;
    out.push_back(std::move(e));
  }
  return out;
}

std::string_view DashIfEmpty(std::string_view s) { return s.empty() ? "-" : s; }

// One row per listed version, each turned into its registry entry as it is
// printed, with one buffer for every row.
void PrintCapabilityRows(std::ostream& out, const std::vector<Capability>& listed) {
  base::tabwriter::Writer w(out, 0, 8, 2, ' ', 0);
  w.Write(
      "ID\tVERSION\tKIND\tTIER\tACTIONS\tRESOURCE\tOWNER\tEGRESS\tENDPOINT\tRESULT\tCREDENTIAL\n");
  std::string row;
  auto cell = [&row](std::string_view text) {
    row += text;
    row += '\t';
  };
  auto joined = [&row](const base::List<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) row += ',';
      row += texts[i];
    }
    row += '\t';
  };
  for (const Capability& c : listed) {
    const capability::CapabilityEntry e = capability::EntryFromCapability(c);
    row.clear();
    cell(e.capability_id);
    cell(e.version);
    cell(e.kind);
    cell(e.risk_tier);
    if (e.actions.empty()) {
      cell("invoke");
    } else {
      joined(e.actions);
    }
    cell(DashIfEmpty(e.resource_id));
    cell(e.owner);
    joined(e.egress_allowlist);
    row += DashIfEmpty(e.method);
    row += ' ';
    cell(DashIfEmpty(e.endpoint));
    cell(ResultLabel(e));
    if (e.secret_ref_id.empty()) {
      row += "no";
    } else {
      row += "yes (" + e.secret_ref_id + " -> " + e.inject + " " + e.inject_name + ")";
    }
    row += '\n';
    w.Write(row);
  }
  (void)w.Flush();  // a failed stream is reported by the caller's Finish
}

}  // namespace

int CmdCapabilityList(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("capability list", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CapabilityListFlags f{
      .registry = fs.String("registry", "", "registry file"),
      .kind = fs.String("kind", "", "filter: tool or skill"),
      .min_tier = fs.String("min-tier", "", "filter: lowest risk tier, inclusive"),
      .max_tier = fs.String("max-tier", "", "filter: highest risk tier, inclusive"),
      .owner = fs.String("owner", "", "filter: accountable owner"),
      .credentialed = fs.Bool("credentialed", false, "filter: credentialed capabilities only"),
      .json = fs.Bool("json", false, "print the registry as JSON"),
  };
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (f.registry->empty()) {
    return Fail(io, 2, kListPrefix, "--registry is required");
  }
  base::Result<capability::FileVersions> reg = capability::VersionsFromFile(*f.registry, io.fs);
  if (!reg) {
    return Fail(io, 1, kListPrefix, reg.error().Message());
  }
  base::Result<capability::Filter> filter = CapabilityListFilter(f);
  if (!filter) {
    return Fail(io, 2, kListPrefix, filter.error().Message());
  }
  if (base::Result<void> ok = filter->Validate(); !ok) {
    return Fail(io, 2, kListPrefix, ok.error().Message());
  }
  // Every version is already listed in the registry's order: the filter
  // picks from that list, as List would, without a second copy and sort.
  base::Result<std::vector<Capability>> listed = std::move(reg->capabilities);
  std::erase_if(*listed, [&](const Capability& c) { return !filter->Matches(c); });
  // The registry and the entries it lists are one reading of the file.
  const capability::CapabilityFile* file = &reg->file;
  if (*f.json) {
    std::vector<capability::CapabilityEntry> entries = CapabilityListEntries(*listed, *file);
    capability::CapabilityFile doc;
    doc.schema = std::string(capability::kCapabilityFileSchema);
    doc.capabilities = base::List<capability::CapabilityEntry>(std::move(entries));
    doc.tenant_id = file->tenant_id;
    doc.resources = file->resources;
    base::Result<std::string> bytes = capability::MarshalCapabilityFile(doc);
    if (!bytes) {
      return Fail(io, 1, kListPrefix, bytes.error().Message());
    }
    io.out << *bytes;
    return FinishOutput(io, kListPrefix);
  }
  if (listed->empty()) {
    io.out << "no capabilities registered in " << *f.registry << " match the filter\n";
  } else {
    PrintCapabilityRows(io.out, *listed);
  }
  return FinishOutput(io, kListPrefix);
}

}  // namespace tevu::tevuctl::capability
