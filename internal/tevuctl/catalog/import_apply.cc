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
#include "internal/capability/registry_file.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/gateway/catalogue.h"
#include "internal/tevuctl/catalog/import.h"

namespace tevu::tevuctl::catalog {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// The catalogue entry of each capability the run writes.
std::vector<gateway::CatalogueEntry> CatalogueOptIns(const std::vector<CandidateWrite>& writes,
                                                     const ImportRequest& req) {
  std::vector<gateway::CatalogueEntry> out;
  for (const CandidateWrite& w : writes) {
    out.push_back({.tenant_id = std::string(TrimSpace(req.tenant)),
                   .capability_id = w.candidate->capability_id,
                   .version = w.candidate->version,
                   .requestable = true,
                   .approval_policy = std::string(TrimSpace(req.approval_policy)),
                   .hops = 0});
  }
  return out;
}

// The catalogue's registrations with `added` merged in. A missing catalogue
// is an empty one; anything else that cannot be read refuses the merge.
// `previous` receives the catalogue's bytes as they were, or nullopt when
// there was no catalogue, so that the merge can be taken back.
base::Result<std::vector<gateway::CatalogueEntry>> MergeCatalogueRegistrations(
    const std::string& path, const std::vector<gateway::CatalogueEntry>& added,
    std::optional<std::string>& previous, fsutil::FileSystem& fs) {
  std::vector<gateway::CatalogueEntry> existing;
  previous.reset();
  base::Result<base::fs::FileInfo> info = fs.Lstat(path);
  if (info) {
    base::Result<std::shared_ptr<gateway::Catalogue>> cat = gateway::LoadCatalogueFile(path, fs);
    if (!cat) return cat.error();
    existing = (*cat)->Entries();
    base::Result<std::string> bytes =
        fsutil::ReadFileAtMost(path, gateway::kMaxCatalogueFileBytes, fs);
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
base::Result<std::unique_ptr<fsutil::File>> LockCatalogue(const std::string& path,
                                                          fsutil::FileSystem& fs) {
  const std::string lock_path = path + ".lock";
  base::Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenLockFile(lock_path, fs);
  if (!f) return Errorf("open catalogue lock %s: %w", lock_path, f.error());
  if (base::Result<void> locked = (*f)->LockExclusive(); !locked) {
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
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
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
base::Result<int64_t> CommitImportWrites(const std::string& registry_path,
                                         capability::CapabilityFile& merged,
                                         const std::string& catalogue_path,
                                         const std::vector<gateway::CatalogueEntry>& catalogue,
                                         bool requestable, fsutil::FileSystem& fs) {
  std::unique_ptr<fsutil::File> lock;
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
    base::Result<std::unique_ptr<fsutil::File>> l = LockCatalogue(catalogue_path, fs);
    if (!l) return l.error();
    lock = *std::move(l);
    if (base::Result<void> r = RemoveCatalogueLeftovers(catalogue_path, fs); !r) return r.error();
    base::Result<std::vector<gateway::CatalogueEntry>> entries =
        MergeCatalogueRegistrations(catalogue_path, catalogue, previous, fs);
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
  if (base::Result<void> saved = capability::SaveCapabilityFile(registry_path, merged, fs);
      !saved) {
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
  base::Result<ApplyPlan> plan = PlanApply(kImportCommand, req.registry_path, report.candidates,
                                           report.duplicates, report.blockers, io.fs, io.clock);
  if (!plan) return Fail(kImportCommand, io, plan.error().Message(), 1);
  if (!plan->refusals.empty()) {
    report.refusals = std::move(plan->refusals);
    report.applied = false;
    PrintImportReport(report, req.json_out, io);
    return RefuseApply(kImportCommand, io, report.refusals, req.registry_path);
  }
  std::vector<gateway::CatalogueEntry> catalogue = CatalogueOptIns(plan->writes, req);
  report.applied = true;
  report.written = static_cast<int64_t>(plan->writes.size());
  if (req.requestable && catalogue.empty()) report.catalogue.clear();

  if (seams.before_commit) seams.before_commit();
  base::Result<int64_t> marked = CommitImportWrites(
      req.registry_path, plan->merged, req.catalogue_path, catalogue, req.requestable, io.fs);
  if (!marked) return Fail(kImportCommand, io, marked.error().Message(), 1);
  report.catalogue_entries = *marked;
  PrintImportReport(report, req.json_out, io);
  return 0;
}

}  // namespace tevu::tevuctl::catalog
