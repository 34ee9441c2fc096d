// `import --apply`: every new, fully decided candidate becomes a registry
// entry through the registry's own validators, all of them or none, and with
// --requestable each written capability is also opted into the requestable
// catalogue in the same run.
#include <algorithm>
#include <optional>
#include <ostream>
#include <set>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/gateway/catalogue.h"
#include "internal/tevuctl/capability_entry.h"
#include "internal/tevuctl/import.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

base::Result<CapabilityEntry> EntryFromImportCandidate(base::Time at,
                                                       const catalogimport::Candidate& c) {
  if (base::Result<types::ConnectorKind> k = ParseConnector(c.connector); !k) return k.error();
  if (base::Result<types::RiskTier> t = types::ParseRiskTier(base::text::ToUpper(c.risk_tier));
      !t) {
    return t.error();
  }
  CapabilityEntry e;
  e.capability_id = std::string(TrimSpace(c.capability_id));
  e.version = std::string(TrimSpace(c.version));
  e.kind = "tool";
  e.risk_tier = base::text::ToUpper(TrimSpace(c.risk_tier));
  e.owner = std::string(TrimSpace(c.owner));
  e.source = "import:" + c.source;
  e.data_class = std::string(TrimSpace(c.data_class));
  if (!c.egress_allowlist.empty()) e.egress_allowlist = c.egress_allowlist;
  e.endpoint = std::string(TrimSpace(c.endpoint));
  e.method = std::string(TrimSpace(c.method));
  e.requires_review = true;
  e.custody = "inline";
  e.connector = std::string(TrimSpace(c.connector));
  if (!c.actions.empty()) e.actions = c.actions;
  e.resource_id = std::string(TrimSpace(c.resource_id));
  e.registered_at = at;
  return e;
}

namespace {

constexpr std::string_view kPrefix = "tevuctl import: ";

// A failure's line: one "tevuctl import: " prefix, also for an error that a
// shared store helper already prefixed with the tool's own name.
std::string FailureLine(std::string_view message) {
  if (message.starts_with("tevuctl: ")) message.remove_prefix(9);
  return std::string(kPrefix) + std::string(message) + "\n";
}

struct ImportWrites {
  std::vector<CapabilityEntry> entries;
  std::vector<gateway::CatalogueEntry> catalogue;
};

ImportWrites CollectImportWrites(const std::set<std::string>& known_resources,
                                 std::vector<std::string>& refusals, const ImportReport& report,
                                 const ImportRequest& req) {
  const base::Time at = base::SystemClockInstance().Now().UTC();
  ImportWrites w;
  for (const catalogimport::Comparison& cmp : report.candidates) {
    // An existing registration is shown, never written over.
    if (cmp.status == catalogimport::kStatusChange ||
        cmp.status == catalogimport::kStatusUnchanged) {
      continue;
    }
    const catalogimport::Candidate& c = cmp.candidate;
    base::Result<CapabilityEntry> e = EntryFromImportCandidate(at, c);
    if (!e) {
      refusals.push_back(Sprintf("%s: %v", c.capability_id, e.error()));
      continue;
    }
    if (base::Result<types::Capability> ok = CapabilityFromEntry(*e); !ok) {
      refusals.push_back(Sprintf("%s: %v", c.capability_id, ok.error()));
      continue;
    }
    std::string resource(TrimSpace(c.resource_id));
    if (!resource.empty() && !known_resources.contains(resource)) {
      refusals.push_back(
          Sprintf("%s: names resource %q, which %s does not register; register the resource first "
                  "(tevuctl resource add), because a capability that touches a resource nobody "
                  "registered cannot be reviewed",
                  c.capability_id, resource, req.registry_path));
      continue;
    }
    w.entries.push_back(*std::move(e));
    w.catalogue.push_back({.tenant_id = std::string(TrimSpace(req.tenant)),
                           .capability_id = c.capability_id,
                           .version = c.version,
                           .requestable = true,
                           .approval_policy = std::string(TrimSpace(req.approval_policy)),
                           .hops = 0});
  }
  return w;
}

// The catalogue's registrations with `added` merged in. A missing catalogue
// is an empty one; anything else that cannot be read refuses the merge.
// `previous` receives the catalogue's bytes as they were, or nullopt when
// there was no catalogue, so that the merge can be taken back.
base::Result<std::vector<gateway::CatalogueEntry>> MergeCatalogueRegistrations(
    const std::string& path, const std::vector<gateway::CatalogueEntry>& added,
    std::optional<std::string>& previous) {
  std::vector<gateway::CatalogueEntry> existing;
  previous.reset();
  base::Result<base::fs::FileInfo> info = base::fs::Lstat(path);
  if (info) {
    base::Result<std::shared_ptr<gateway::Catalogue>> cat = gateway::LoadCatalogueFile(path);
    if (!cat) return cat.error();
    existing = (*cat)->Entries();
    base::Result<std::string> bytes = fsutil::ReadFileAtMost(path, gateway::kMaxCatalogueFileBytes);
    if (!bytes) return Errorf("read catalogue %s: %w", path, bytes.error());
    previous = *std::move(bytes);
  } else if (!base::Is(info.error(), base::fs::ErrNotExist())) {
    return Errorf("read catalogue %s: %w", path, info.error());
  }
  return gateway::MergeCatalogueEntries(existing, added);
}

// The catalogue's own lock: two imports into one catalogue would otherwise
// each merge into the file as they read it, and the later rename would lose
// the earlier run's registrations.
base::Result<base::fs::File> LockCatalogue(const std::string& path) {
  const std::string lock_path = path + ".lock";
  base::Result<base::fs::File> f = fsutil::OpenLockFile(lock_path);
  if (!f) return Errorf("open catalogue lock %s: %w", lock_path, f.error());
  if (base::Result<void> locked = flock::LockExclusive(*f); !locked) {
    return Errorf("catalogue %s is already being changed by another writer", path);
  }
  return f;
}

base::Result<std::string> StagedCataloguePath(const std::string& path) {
  base::Result<std::string> random = base::crypto::RandomBytes(8);
  if (!random) return random.error();
  return base::fs::Join(base::fs::Dir(path), "." + base::fs::Base(path) + ".tevu-import-" +
                                                 base::encoding::HexEncode(*random) + ".tmp");
}

// Whether `name` is `prefix`, 16 lower-case hex digits and ".tmp": a
// temporary name the catalogue's writers draw.
bool IsDrawnTemporary(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kDigits = 16;
  if (name.size() != prefix.size() + kDigits + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(prefix.size(), kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes what a writer of the catalogue at `path` killed before its renames
// left beside it: the staged catalogue and the save's temporary file. Called
// under the catalogue's lock, so none of them belongs to a live writer.
base::Result<void> RemoveCatalogueLeftovers(const std::string& path, fsutil::FileSystem& fs) {
  const std::string dir = base::fs::Dir(path);
  const std::string staged = "." + base::fs::Base(path) + ".tevu-import-";
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return Errorf("read catalogue directory %s: %w", dir, entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    if (e.is_dir ||
        !(IsDrawnTemporary(e.name, staged) || IsDrawnTemporary(e.name, ".tevu-catalogue-"))) {
      continue;
    }
    const std::string leftover = base::fs::Join(dir, e.name);
    if (base::Result<void> r = fs.Remove(leftover);
        !r && !base::Is(r.error(), base::fs::ErrNotExist())) {
      return Errorf("remove leftover temporary catalogue %s: %w", leftover, r.error());
    }
  }
  return base::Ok();
}

// Puts the catalogue back as it was before this run: its old bytes, or no
// file at all when there was none.
base::Result<void> RestoreCatalogue(const std::string& path,
                                    const std::optional<std::string>& previous,
                                    fsutil::FileSystem& fs) {
  if (previous) return fsutil::ReplaceFile(path, *previous, {}, fs);
  if (base::Result<void> r = fs.Remove(path); !r) return r;
  return fsutil::SyncDir(base::fs::Dir(path), fs);
}

// Writes, for a requestable run, the catalogue and then the registry. The
// merged catalogue is staged beside the catalogue first, so that a refused
// merge writes nothing, and renamed over the catalogue; then the registry is
// saved. The order is what a kill between the two files relies on: a
// catalogue entry whose capability is not registered lists nothing (the
// gateway shows only registered capabilities), and the next import, finding
// the capability still new, writes the registry and meets its own identical
// catalogue entry, so the pair is completed. The other order would leave a
// registered capability that no later import marks requestable, since an
// import never writes a registered one again. A registry save that fails puts
// the catalogue back. The catalogue's lock is held from its read to the end.
// Returns the number of catalogue entries handed to the merge.
base::Result<int64_t> CommitImportWrites(const std::string& registry_path, CapabilityFile& merged,
                                         const std::string& catalogue_path,
                                         const std::vector<gateway::CatalogueEntry>& catalogue,
                                         bool requestable, fsutil::FileSystem& fs) {
  std::optional<base::fs::File> lock;
  std::string staged;
  struct RemoveStaged {
    fsutil::FileSystem& fs;
    std::string& path;
    ~RemoveStaged() {
      if (!path.empty()) (void)fs.Remove(path);
    }
  } cleanup{fs, staged};

  const bool write_catalogue = requestable && !catalogue.empty();
  std::optional<std::string> previous;
  if (write_catalogue) {
    base::Result<base::fs::File> l = LockCatalogue(catalogue_path);
    if (!l) return l.error();
    lock = *std::move(l);
    if (base::Result<void> r = RemoveCatalogueLeftovers(catalogue_path, fs); !r) return r.error();
    base::Result<std::vector<gateway::CatalogueEntry>> entries =
        MergeCatalogueRegistrations(catalogue_path, catalogue, previous);
    if (!entries) return entries.error();
    base::Result<std::string> path = StagedCataloguePath(catalogue_path);
    if (!path) return path.error();
    if (base::Result<void> saved = gateway::SaveCatalogueFile(*path, *entries, fs); !saved) {
      return saved.error();
    }
    staged = *path;
    if (base::Result<void> renamed = fs.Rename(staged, catalogue_path); !renamed) {
      return Errorf("replace catalogue %s: %w", catalogue_path, renamed.error());
    }
    staged.clear();
    std::string dir = base::fs::Dir(catalogue_path);
    if (base::Result<void> synced = fsutil::SyncDir(dir, fs); !synced) {
      return Errorf("flush catalogue directory %s: %w", dir, synced.error());
    }
  }
  if (base::Result<void> saved = SaveCapabilityFile(registry_path, merged, fs); !saved) {
    if (!write_catalogue) return saved.error();
    if (base::Result<void> restored = RestoreCatalogue(catalogue_path, previous, fs); !restored) {
      return Errorf(
          "%w; the catalogue %s could not be put back (%v): its new entries name capabilities "
          "the registry does not hold, which it lists for nobody, and the next import "
          "registers them",
          saved.error(), catalogue_path, restored.error());
    }
    return saved.error();
  }
  return write_catalogue ? static_cast<int64_t>(catalogue.size()) : 0;
}

}  // namespace

int ApplyImport(ImportReport& report, const ImportRequest& req, Io& io, const ImportSeams& seams) {
  base::Result<CapabilityFile> file = LoadCapabilityFile(req.registry_path, true);
  if (!file) {
    io.err << FailureLine(file.error().Message());
    return 1;
  }
  std::set<std::string> known;
  for (const ResourceEntry& r : file->resources) known.emplace(TrimSpace(r.resource_id));

  std::vector<std::string> refusals;
  for (const catalogimport::Duplicate& d : report.duplicates) {
    if (!d.conflict) continue;
    refusals.push_back(
        Sprintf("%s: the document declares it twice with different registrations, and the registry "
                "would refuse the second; %s",
                d.capability_id, d.reason));
  }
  for (const ImportBlocker& b : report.blockers) {
    refusals.push_back(Sprintf("%s: %s", b.capability_id, b.reason));
  }
  ImportWrites writes = CollectImportWrites(known, refusals, report, req);
  if (!refusals.empty()) {
    report.refusals = refusals;
    report.applied = false;
    PrintImportReport(report, req.json_out, io);
    io.err << Sprintf("tevuctl import: refused %s; nothing was written to %s\n",
                      Plural(RefusedCandidates(refusals), "candidate", "candidates"),
                      req.registry_path);
    return 1;
  }

  CapabilityFile merged{.schema = std::string(kCapabilityFileSchema),
                        .capabilities = file->capabilities.vector(),
                        .tenant_id = file->tenant_id,
                        .resources = file->resources,
                        .loaded_sum = file->loaded_sum};
  std::vector<CapabilityEntry>& all = merged.capabilities.vector();
  all.insert(all.end(), writes.entries.begin(), writes.entries.end());
  std::stable_sort(all.begin(), all.end(), [](const CapabilityEntry& a, const CapabilityEntry& b) {
    if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
    return a.version < b.version;
  });
  report.applied = true;
  report.written = static_cast<int64_t>(writes.entries.size());
  if (req.requestable && writes.catalogue.empty()) report.catalogue.clear();

  if (seams.before_commit) seams.before_commit();
  base::Result<int64_t> marked = CommitImportWrites(
      req.registry_path, merged, req.catalogue_path, writes.catalogue, req.requestable,
      seams.fs != nullptr ? *seams.fs : fsutil::RealFileSystem());
  if (!marked) {
    io.err << FailureLine(marked.error().Message());
    return 1;
  }
  report.catalogue_entries = *marked;
  PrintImportReport(report, req.json_out, io);
  return 0;
}

}  // namespace tevu::tevuctl
