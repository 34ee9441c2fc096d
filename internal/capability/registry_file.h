// The capability registry file: one JSON document of schema
// "tevu/capability-registry-file/1" holding capability versions and one
// tenant's resources.
//
//   Result<CapabilityFile> f = LoadCapabilityFile(path, /*create_if_missing=*/true, fs);
//   f->capabilities.push_back(entry);
//   if (auto r = SaveCapabilityFile(path, *f, fs); !r) refuse(r.error());  // stale, locked, I/O
//
// Every file operation of a load or a save, the lock's included, goes through
// the file system it is given. Reading takes no lock. A save holds
// "store.lock" in the file's directory for its own span (a second writer is
// refused at once, never waited for), refuses to overwrite a file whose bytes
// changed since it was loaded, and replaces the file through a temporary file
// in the same directory (mode 0600), so a reader sees the previous or the next
// version and never a part of one. Of two processes that loaded the same
// bytes, the first save wins and the second is refused: nothing is merged and
// nothing is lost silently.
//
// A CapabilityFile is owned by one command and not shared between threads.
#ifndef TEVU_INTERNAL_CAPABILITY_REGISTRY_FILE_H_
#define TEVU_INTERNAL_CAPABILITY_REGISTRY_FILE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry.h"
#include "internal/fsutil/file_system.h"
#include "internal/types/capability.h"

namespace tevu::capability {

inline constexpr std::string_view kCapabilityFileSchema = "tevu/capability-registry-file/1";

// The largest registry file that is read (some hundred thousand entries).
inline constexpr size_t kMaxCapabilityFileBytes = 64 << 20;

// The document as loaded. Written as "schema", "capabilities" (null when
// absent, [] when present and empty), "tenant_id" (the tenant whose resources
// the file holds; left out when empty) and "resources" (left out when there is
// none), indented by two spaces, HTML-safe, with a final newline.
struct CapabilityFile {
  std::string schema;
  base::List<CapabilityEntry> capabilities;
  std::string tenant_id;
  base::List<ResourceEntry> resources;
  // The SHA-256 hex of the bytes the file held when it was loaded, or empty
  // when it was missing then; never written.
  std::string loaded_sum;
};

const base::json::RecordCodec<CapabilityFile>& JsonCodec(const CapabilityFile*);

// Reads and checks the file at `path`. A missing file with
// `create_if_missing` gives an empty file (nothing is created on disk);
// otherwise "read registry %s: %w", which also refuses a file larger than
// kMaxCapabilityFileBytes. Refuses content that is blank ("registry
// %s is empty"), a document of another kind or of none ("registry %s %w",
// with fsutil::CheckDocumentKind's refusal: a registry carries its schema,
// or, written before it had one, a "capabilities" or "resources" key), not
// JSON ("registry %s is not valid JSON: %w"), of a schema no kind carries
// ("registry %s has schema %q, want %q"; a missing schema is taken as this
// one) and a capability entry that CapabilityFromEntry refuses ("registry %s
// entry %d: %w", counted from 0). Resource entries are carried unchecked.
[[nodiscard]] base::Result<CapabilityFile> LoadCapabilityFile(std::string_view path,
                                                              bool create_if_missing,
                                                              fsutil::FileSystem& fs);

// Replaces the file at `path` with `file`, as the file comment says, and on
// success sets file.loaded_sum to the bytes written, so that the same file can
// be saved again. Refusals leave the file on disk as it was and no temporary
// file behind: "tevuctl: open store lock %s: %w", "tevuctl: registry directory
// %s is already open by another writer", "registry %s was removed since it was
// read; refusing to recreate it from a stale snapshot", "registry %s changed
// since it was read; refusing to overwrite a concurrent update", "stat
// registry %s: %w", "read registry %s: %w", and the write failures "create
// temporary registry: %w", "write temporary registry: %w", "flush temporary
// registry: %w", "close temporary registry: %w", "set registry permissions:
// %w" and "replace registry %s: %w". After the rename the directory is
// flushed; a failure there ("flush registry directory %s: %w") leaves the new
// content in place, not known to be durable. Temporary registries
// (".tevu-registry-DIGITS.tmp") that a killed writer left in the directory
// are removed under the lock first: "read registry directory %s: %w",
// "remove leftover temporary registry %s: %w".
//
// `while_held`, when given, runs after the file was replaced and before the
// lock is let go, with the file as saved: a file derived from the registry
// (the daemon custody file) is then written from what this writer saved,
// never overtaken by a later writer's save. Its error is returned as it is;
// the registry stays saved.
[[nodiscard]] base::Result<void> SaveCapabilityFile(
    std::string_view path, CapabilityFile& file, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&)>& while_held = nullptr);

// Runs `fn` with the file at `path` as loaded (LoadCapabilityFile, a missing
// file refused) under the lock of its directory that a save takes, and lets
// the lock go once `fn` returns: a file derived from the registry (the daemon
// custody file) is then written from the registry as it stands, which no
// save can change meanwhile. A file the load refuses is refused before the
// lock is taken, so that the refusal creates nothing. The lock's refusals are
// a save's; the error of `fn` is returned as it is.
[[nodiscard]] base::Result<void> WhileCapabilityFileHeld(
    std::string_view path, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&)>& fn);

// How a read of the registry is held against its writers (WhileCapabilityFileRead).
enum class RegistryHold {
  kNone,       // no lock exists beside it: no writer has been at work there
  kShared,     // beside other readers, each of which holds it so
  kExclusive,  // alone: no writer and no other reader is at work
};

// Runs `fn` with the file at `path` as loaded (LoadCapabilityFile, a missing
// file refused) for a run that only reads the registry, and makes nothing
// beside it: when the lock its writers take ("store.lock" in its directory)
// exists, under a hold of that lock, exclusive when no one else holds it and
// shared beside other readers; when it does not, with no lock (no writer
// has been at work there, and where the run cannot make one none can be).
// `fn` is told the hold, so that only a run alone tidies what stopped runs
// left. Refusals: LoadCapabilityFile's, before any lock is opened; "tevuctl:
// open store lock %s: %w" for a lock that cannot be opened for reading;
// "tevuctl: registry directory %s is already open by another writer" while a
// writer holds it. The error of `fn` is returned as it is.
[[nodiscard]] base::Result<void> WhileCapabilityFileRead(
    std::string_view path, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&, RegistryHold)>& fn);

// The document's bytes, as a save writes them.
[[nodiscard]] base::Result<std::string> MarshalCapabilityFile(const CapabilityFile& file);

// Orders `entries` by capability id, then version; stably, so that entries
// that compare equal keep their order.
void SortCapabilityEntries(std::vector<CapabilityEntry>& entries);

// `file` with `caps` and `resources` added after its own entries, as a file
// of the current schema with its tenant and loaded sum: the capabilities
// ordered as SortCapabilityEntries orders them, the resources by id, stably.
CapabilityFile WithEntriesAdded(const CapabilityFile& file, std::span<const CapabilityEntry> caps,
                                std::span<const ResourceEntry> resources);

// A registry built from the registry file at `path`.
struct FileRegistry {
  std::unique_ptr<MemRegistry> registry;
  std::vector<types::Capability> capabilities;  // every version, as List orders them
  CapabilityFile file;                          // the file as it was loaded
};

// Loads the file without creating it (its error returned unchanged) and
// registers every entry in file order; a refusal of Register (an id with
// more than one '@', a repeated id and version) is "registry %s: %w".
[[nodiscard]] base::Result<FileRegistry> RegistryFromFile(std::string_view path,
                                                          fsutil::FileSystem& fs);

// The versions of a registry file, for a reader that needs them and not the
// registry.
struct FileVersions {
  std::vector<types::Capability> capabilities;  // every version, as List orders them
  CapabilityFile file;                          // the file as it was loaded
};

// RegistryFromFile's load and checks, with the same refusals, handing over
// only the versions it registered.
[[nodiscard]] base::Result<FileVersions> VersionsFromFile(std::string_view path,
                                                          fsutil::FileSystem& fs);

}  // namespace tevu::capability

#endif  // TEVU_INTERNAL_CAPABILITY_REGISTRY_FILE_H_
