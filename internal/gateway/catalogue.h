// The requestable catalogue: per tenant, which capabilities an agent may ask
// for through an access request, at which version, under which approval
// policy and with how many levels of management approving; and its file.
//
//   Result<std::shared_ptr<Catalogue>> c = LoadCatalogueFile(path);
//   deps.catalogue = *c;                        // the gateway's CatalogueSource
//   std::optional<CatalogueEntry> e = (*c)->Requestable("t1", "crm.update", "2");
//
//   // The catalogue import: existing registrations, the new ones, one save.
//   Result<std::vector<CatalogueEntry>> merged = MergeCatalogueEntries(old, added);
//   Result<void> saved = SaveCatalogueFile(path, *merged);
//
// The file changes only by whole-file replacement: a reader sees the previous
// or the new document, never a mixture. An import may add registrations but
// never alter or remove one. A built Catalogue is never changed, so it may be
// read from any number of threads.
#ifndef TEVU_INTERNAL_GATEWAY_CATALOGUE_H_
#define TEVU_INTERNAL_GATEWAY_CATALOGUE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/fsutil/file_system.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {

// The schema text of the catalogue file.
inline constexpr std::string_view kCatalogueSchema = "tevu/requestable-catalogue/1";
// The largest catalogue file that is read.
inline constexpr size_t kMaxCatalogueFileBytes = 64 << 20;

// One registration. One tenant has at most one per capability.
struct CatalogueEntry {
  std::string tenant_id;      // required
  std::string capability_id;  // required
  std::string version;        // empty: the latest registered version
  bool requestable = false;
  std::string approval_policy;  // "ap_" and 16 lower-case hex digits; empty: the default
  int hops = 0;                 // 0 or 1: one level of management; 2: and a skip-level person

  friend bool operator==(const CatalogueEntry&, const CatalogueEntry&) = default;
};

// The document stored in the catalogue file.
struct CatalogueFile {
  std::string schema;
  base::List<CatalogueEntry> entries;  // null, [] or absent: no registrations
};

const base::json::RecordCodec<CatalogueEntry>& JsonCodec(const CatalogueEntry*);
const base::json::RecordCodec<CatalogueFile>& JsonCodec(const CatalogueFile*);

// A built, read-only set of registrations, each stored with its tenant,
// capability, version and policy trimmed of white space.
class Catalogue final : public CatalogueSource {
 public:
  // Every registration, sorted by tenant id, capability id and version.
  std::vector<CatalogueEntry> Entries() const;
  // The tenant's registrations that may be requested, in Entries' order.
  std::vector<CatalogueEntry> ListRequestable(std::string_view tenant) const override;
  // The tenant's registration of the capability when it may be requested at
  // exactly `version` (trimmed; empty asks for a registration that names no
  // version, which means the latest one).
  std::optional<CatalogueEntry> Requestable(std::string_view tenant, std::string_view capability_id,
                                            std::string_view version) const override;

 private:
  friend base::Result<std::shared_ptr<Catalogue>> NewCatalogue(
      const std::vector<CatalogueEntry>& entries);
  Catalogue() = default;

  using Key = std::pair<std::string, std::string>;  // (tenant id, capability id)
  mutable std::shared_mutex mu_;
  std::map<Key, CatalogueEntry> entries_;  // guarded by mu_
};

// The catalogue of `entries`, or the first entry's refusal: no tenant, no
// capability, a malformed policy id, hops outside 0..2, or a (tenant,
// capability) pair declared twice (all compared trimmed).
[[nodiscard]] base::Result<std::shared_ptr<Catalogue>> NewCatalogue(
    const std::vector<CatalogueEntry>& entries);

// Sorts in place by tenant id, then capability id, then version, bytewise.
void SortCatalogueEntries(std::vector<CatalogueEntry>& entries);

// The adds of an import over the existing registrations: a new pair is
// appended, the same registration again is skipped, and any change to a
// registered pair is refused for a person to review. The result is sorted
// and validated; nothing is written.
[[nodiscard]] base::Result<std::vector<CatalogueEntry>> MergeCatalogueEntries(
    const std::vector<CatalogueEntry>& existing, const std::vector<CatalogueEntry>& added);

// The document at `path`, as decoded (untrimmed), after checking its schema
// and validating its entries, read through `fs`. Unknown keys at any level are
// refused. A missing file's error wraps base::fs::ErrNotExist().
[[nodiscard]] base::Result<CatalogueFile> ReadCatalogueFile(std::string_view path,
                                                            fsutil::FileSystem& fs);

// ReadCatalogueFile, then NewCatalogue of its entries.
[[nodiscard]] base::Result<std::shared_ptr<Catalogue>> LoadCatalogueFile(std::string_view path,
                                                                         fsutil::FileSystem& fs);

// The file's bytes for `entries` in the stored order: two-space indentation,
// HTML-safe escapes, values as given, `entries` null when there are none, and
// a final newline. Validates first.
[[nodiscard]] base::Result<std::string> EncodeCatalogueFile(
    const std::vector<CatalogueEntry>& entries);

// Validates and writes `entries` over the file at `path` through a temporary
// file ".tevu-catalogue-<random>.tmp" in its directory (mode 0600), flushed
// before the rename; the directory is flushed after it, so a save reported
// done survives a crash. A failure up to the rename leaves the previous file
// and no temporary file behind. `fs` is the seam tests fail calls through.
[[nodiscard]] base::Result<void> SaveCatalogueFile(std::string_view path,
                                                   const std::vector<CatalogueEntry>& entries,
                                                   fsutil::FileSystem& fs);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_CATALOGUE_H_
