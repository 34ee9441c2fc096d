// `inventory --apply`: every new, fully decided candidate becomes a registry
// entry through the registry's own validators, all of them or none; a
// capability id the registry already holds is never written over.
#include <algorithm>
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/tevuctl/capability_entry.h"
#include "internal/tevuctl/inventory.h"

namespace tevu::tevuctl {

using base::text::Sprintf;
using base::text::TrimSpace;

// Sorts the candidates into entries to write and reasons not to. It takes the refusals gathered so
// far by value, appends to them, and returns both lists. Entries can be non-empty beside refusals,
// so a caller must check the refusals before writing anything.
std::pair<std::vector<CapabilityEntry>, std::vector<std::string>> CollectInventoryWrites(
    const InventoryReport& report, const std::set<std::string>& known_resources, base::Time now,
    std::string_view registry_path, std::vector<std::string> refusals) {
  std::vector<CapabilityEntry> entries;
  for (const catalogimport::Comparison& cmp : report.candidates) {
    // These candidates are already registered, so they are neither written nor refused; the report
    // shows their differences instead.
    if (cmp.status == catalogimport::kStatusChange ||
        cmp.status == catalogimport::kStatusUnchanged) {
      continue;
    }
    const catalogimport::Candidate& c = cmp.candidate;
    base::Result<CapabilityEntry> e = EntryFromImportCandidate(now, c);
    if (!e) {
      refusals.push_back(Sprintf("%s: %v", c.capability_id, e.error()));
      continue;
    }
    // Converted only to run the registry's validation. The converted value is dropped and the
    // entry itself is kept.
    if (base::Result<types::Capability> ok = CapabilityFromEntry(*e); !ok) {
      refusals.push_back(Sprintf("%s: %v", c.capability_id, ok.error()));
      continue;
    }
    std::string resource(TrimSpace(c.resource_id));
    // A candidate without a resource passes. Otherwise the trimmed id is looked up, so the caller
    // must supply trimmed ids in known_resources.
    if (!resource.empty() && !known_resources.contains(resource)) {
      refusals.push_back(
          Sprintf("%s: names resource %q, which %s does not register; register the resource first "
                  "(tevuctl resource add), because a capability that touches a resource nobody "
                  "registered cannot be reviewed",
                  c.capability_id, resource, registry_path));
      continue;
    }
    entries.push_back(*std::move(e));
  }
  return {std::move(entries), std::move(refusals)};
}

// Loads the registry, gathers every refusal, and only if there are none merges, sorts and saves.
// It returns 0 after a save and 1 otherwise, and records the outcome in report before printing it.
int ApplyInventory(InventoryReport& report, const InventoryRequest& req, Io& io,
                   const InventorySeams& seams) {
  // This read is the state written back: a change after it refuses the save.
  base::Result<CapabilityFile> file = LoadCapabilityFile(req.registry, true);
  if (!file) {
    io.err << "tevuctl inventory: " << file.error().Message() << "\n";
    return 1;
  }
  std::set<std::string> known;
  for (const ResourceEntry& r : file->resources) known.emplace(TrimSpace(r.resource_id));

  std::vector<std::string> refusals;
  for (const catalogimport::Duplicate& d : report.duplicates) {
    // A repeat without a conflict does not stop the run; only differing registrations do.
    if (!d.conflict) continue;
    refusals.push_back(
        Sprintf("%s: the export lists it twice with different registrations, and the registry "
                "would refuse the second; %s",
                d.capability_id, d.reason));
  }
  for (const ImportBlocker& b : report.blockers) {
    refusals.push_back(Sprintf("%s: %s", b.capability_id, b.reason));
  }
  // Read once, so all entries of one run are built with the same time.
  const base::Time now = base::SystemClockInstance().Now().UTC();
  auto [entries, all_refusals] =
      CollectInventoryWrites(report, known, now, req.registry, std::move(refusals));
  // A single refusal stops the whole run: with nine good candidates and one bad one, none is
  // written. The refusals stand in the order duplicates, blockers, candidates.
  if (!all_refusals.empty()) {
    report.refusals = all_refusals;
    report.applied = false;
    PrintInventoryReport(report, req.json_out, io);
    io.err << Sprintf("tevuctl inventory: refused %s; nothing was written to %s\n",
                      Plural(RefusedCandidates(all_refusals), "candidate", "candidates"),
                      req.registry);
    return 1;
  }

  // Starts from everything that was loaded, so existing capabilities and resources survive the
  // save. loaded_sum travels along to tie the save to the state that was read.
  CapabilityFile merged{.schema = std::string(kCapabilityFileSchema),
                        .capabilities = file->capabilities.vector(),
                        .tenant_id = file->tenant_id,
                        .resources = file->resources,
                        .loaded_sum = file->loaded_sum};
  std::vector<CapabilityEntry>& all = merged.capabilities.vector();
  all.insert(all.end(), entries.begin(), entries.end());
  // Orders by id, then version. Should both be equal, the stable sort keeps the existing entry
  // ahead of the appended one.
  std::stable_sort(all.begin(), all.end(), [](const CapabilityEntry& a, const CapabilityEntry& b) {
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.version < b.version;
  });
  report.applied = true;
  report.written = static_cast<int64_t>(entries.size());
  // Runs between the load and the save, where a caller can change the registry file to exercise
  // the refusal of a stale write. An unset hook is skipped.
  if (seams.before_save) seams.before_save();
  if (base::Result<void> saved = SaveCapabilityFile(req.registry, merged); !saved) {
    // The registry's lock refusal already carries the tool's own name; the
    // line names the command once.
    std::string_view message = saved.error().Message();
    // The prefix is 9 characters long including its space, so "tevuctl: x" is printed as "tevuctl
    // inventory: x".
    if (message.starts_with("tevuctl: ")) message.remove_prefix(9);
    io.err << "tevuctl inventory: " << message << "\n";
    return 1;
  }
  // Reached only after a successful save, so a printed "wrote" line stands for a file that was
  // written.
  PrintInventoryReport(report, req.json_out, io);
  return 0;
}

}  // namespace tevu::tevuctl
