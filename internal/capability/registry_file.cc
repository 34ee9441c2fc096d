/*
 * Loads, checks, saves and locks the capability registry kept as one JSON file, and builds
 * in-memory registries from it. Each load records the SHA-256 of the bytes it read in
 * `loaded_sum`; a save takes the directory lock, compares that sum with the file now on disk, and
 * then replaces the file through a temporary name. Callers therefore load, change the
 * `CapabilityFile` they got, and save the same object, so that the sum travels with the data. The
 * two While functions run a callback on a copy loaded after the lock step, and the last two
 * functions register the loaded entries to catch repeated versions.
 */
#include "internal/capability/registry_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/message_path.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/canonical.h"

namespace tevu::capability {

using base::text::Errorf;

// The pointer parameter has no name and its value is not read; its type alone picks the overload.
// `loaded_sum` is not among the fields listed, so it stays in memory and is not written into the
// document.
const base::json::RecordCodec<CapabilityFile>& JsonCodec(const CapabilityFile*) {
  using F = CapabilityFile;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const base::json::RecordCodec<F> codec(
      "tevuctl.capabilityFile", {
                                    {"schema", &F::schema},
                                    {"capabilities", &F::capabilities},
                                    {"tenant_id", &F::tenant_id, base::json::kOmitEmpty},
                                    {"resources", &F::resources, base::json::kOmitEmpty},
                                });
  return codec;
}

namespace {

// The file's bytes, read in bounded chunks up to kMaxCapabilityFileBytes, so
// that a runaway file is refused rather than read into memory whole. Errors
// are the platform's ("open PATH: ...", "read PATH: ...") or "file is larger
// than N bytes".
base::Result<std::string> ReadRegistryBytes(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxCapabilityFileBytes, fs);
  // A size above the limit means the content did not fit; exactly kMaxCapabilityFileBytes is still
  // accepted.
  if (data && data->size() > kMaxCapabilityFileBytes) {
    return Errorf("file is larger than %d bytes", static_cast<int64_t>(kMaxCapabilityFileBytes));
  }
  return data;
}

// LoadCapabilityFile, also handing back each entry's capability, when
// `caps` is given, as the check of the entry made it.
base::Result<CapabilityFile> LoadChecked(std::string_view path, bool create_if_missing,
                                         fsutil::FileSystem& fs,
                                         std::vector<types::Capability>* caps) {
  // Starts as an empty registry with an empty `loaded_sum`, which is what a missing file yields.
  // The save reads that empty sum as "there was no file when this was loaded".
  CapabilityFile file;
  file.schema = std::string(kCapabilityFileSchema);
  base::Result<std::string> data = ReadRegistryBytes(path, fs);
  if (!data) {
    // The flag forgives absence and nothing else: a permission error or an oversized file is still
    // refused, since treating it as empty would invite a save over real data.
    if (create_if_missing && base::Is(data.error(), base::fs::ErrNotExist())) return file;
    return Errorf("read registry %s: %w", base::fs::MessagePath(path), data.error());
  }
  // A file holding just whitespace, such as a single newline, is refused even with
  // `create_if_missing`; it exists, so it is not taken for a new registry.
  if (base::text::TrimSpace(*data).empty()) return Errorf("registry %s is empty", path);
  // Judged before the decoder, which would read a file of another kind as an
  // empty registry that the next save replaces.
  if (base::Result<void> kind =
          fsutil::CheckDocumentKind(*data, fsutil::DocumentKind::kCapabilityRegistry);
      !kind) {
    return Errorf("registry %s %w", path, kind.error());
  }
  base::Result<CapabilityFile> decoded = base::json::Decode<CapabilityFile>(*data);
  if (!decoded) return Errorf("registry %s is not valid JSON: %w", path, decoded.error());
  file = *std::move(decoded);
  // The assignment above replaced the schema set at the start, so a document without one gets the
  // default here and passes the next check.
  if (file.schema.empty()) file.schema = std::string(kCapabilityFileSchema);
  if (file.schema != kCapabilityFileSchema) {
    return Errorf("registry %s has schema %q, want %q", path, file.schema, kCapabilityFileSchema);
  }
  if (caps != nullptr) caps->reserve(file.capabilities.size());
  for (size_t i = 0; i < file.capabilities.size(); ++i) {
    base::Result<types::Capability> c = CapabilityFromEntry(file.capabilities[i]);
    // The index counts from zero: a bad third entry is reported as "entry 2". Entries before it
    // may already be in `caps`, so a caller must not use `caps` after an error.
    if (!c) return Errorf("registry %s entry %d: %w", path, static_cast<int64_t>(i), c.error());
    if (caps != nullptr) caps->push_back(*std::move(c));
  }
  // Taken over the raw bytes, not the decoded values, so an outside edit that changes just the
  // spacing also counts as a change. It is set after the decoded file is moved in, which would
  // otherwise overwrite it.
  file.loaded_sum = hash::SHA256Hex(*data);
  return file;
}

}  // namespace

// Every entry is still checked; with no `caps` given, the capabilities made by the check are
// dropped and the file keeps its raw entries.
base::Result<CapabilityFile> LoadCapabilityFile(std::string_view path, bool create_if_missing,
                                                fsutil::FileSystem& fs) {
  return LoadChecked(path, create_if_missing, fs, nullptr);
}

base::Result<std::string> MarshalCapabilityFile(const CapabilityFile& file) {
  base::Result<std::string> doc = base::json::Encode(file, {.indent = "  "});
  if (!doc) return doc.error();
  // The final newline is part of the document, so the sum taken after a save covers it and matches
  // what a later read hashes.
  return *doc + "\n";
}

namespace {

// The directory's writer lock, held for as long as the returned file is open.
// The lock's words are the registry's own, not those of a store directory.
base::Result<std::unique_ptr<fsutil::File>> LockRegistryDir(const std::string& dir,
                                                            fsutil::FileSystem& fs) {
  // The lock sits in a file of its own because a save renames a new file over the registry: a lock
  // on the registry itself would stay with the replaced file, and the next writer would lock a
  // different one.
  const std::string lock_path = base::fs::Join(dir, "store.lock");
  base::Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenLockFile(lock_path, fs);
  if (!f) return Errorf("tevuctl: open store lock %s: %w", lock_path, f.error());
  if (base::Result<void> locked = (*f)->LockExclusive(); !locked) {
    (void)(*f)->Close();
    return Errorf("tevuctl: registry directory %s is already open by another writer", dir);
  }
  return f;
}

// Compares the disk with what the caller loaded. It must run under the directory lock, or another
// writer could replace the file between this check and the rename.
base::Result<void> RefuseStaleCapabilityFile(std::string_view path, std::string_view loaded_sum,
                                             fsutil::FileSystem& fs) {
  base::Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) {
    if (base::Is(info.error(), base::fs::ErrNotExist())) {
      // Absent at load and still absent: the save creates the file. With a sum recorded, the same
      // absence means someone removed it, and that is refused.
      if (loaded_sum.empty()) return base::Ok();
      return Errorf(
          "registry %s was removed since it was read; refusing to recreate it from a stale "
          "snapshot",
          path);
    }
    return Errorf("stat registry %s: %w", path, info.error());
  }
  // A directory in the file's place fails at the rename, with its own error.
  if (info->is_dir) return base::Ok();
  base::Result<std::string> now = ReadRegistryBytes(path, fs);
  if (!now) return Errorf("read registry %s: %w", path, now.error());
  // An empty `loaded_sum` equals no digest, so a file that appeared after a load that found none
  // is refused here too.
  if (hash::SHA256Hex(*now) != loaded_sum) {
    return Errorf(
        "registry %s changed since it was read; refusing to overwrite a concurrent update", path);
  }
  return base::Ok();
}

base::Result<std::string> TemporaryName() {
  base::Result<std::string> raw = base::crypto::RandomBytes(4);
  if (!raw) return raw.error();
  uint32_t n = 0;
  std::memcpy(&n, raw->data(), sizeof n);
  // The random 32-bit value is printed in decimal, giving names such as ".tevu-registry-7.tmp".
  // The prefix, the suffix and the digits between must stay in step with IsRegistryTemporary, or
  // leftovers would no longer be recognised.
  return ".tevu-registry-" + std::to_string(n) + ".tmp";
}

bool IsRegistryTemporary(std::string_view name) {
  constexpr std::string_view kPrefix = ".tevu-registry-", kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view digits = name.substr(kPrefix.size());
  // Removing more characters than a string_view holds is undefined, so the length is checked
  // first. For ".tevu-registry-.tmp" what remains is ".tmp", which shrinks to nothing and is
  // refused by the next check.
  if (digits.size() < kSuffix.size()) return false;
  digits.remove_suffix(kSuffix.size());
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes the temporary registries a writer killed before its rename left in
// `dir`. Only the holder of the directory's lock writes them, so any found
// under the lock belong to no live writer.
base::Result<void> RemoveRegistryLeftovers(const std::string& dir, fsutil::FileSystem& fs) {
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("read registry directory %s: %w", dir, entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    // Directories and names of any other shape are left alone, the registry and the lock file
    // among them.
    if (e.is_dir || !IsRegistryTemporary(e.name)) continue;
    const std::string path = base::fs::Join(dir, e.name);
    // A leftover that is already gone counts as removed; any other failure stops the save before
    // the registry is touched.
    if (base::Result<void> r = fs.Remove(path);
        !r && !base::Is(r.error(), base::fs::ErrNotExist())) {
      return Errorf("remove leftover temporary registry %s: %w", path, r.error());
    }
  }
  return base::Ok();
}

base::Result<void> InstallCapabilityFile(std::string_view path, std::string_view data,
                                         fsutil::FileSystem& fs) {
  // A clash with a leftover temporary name is retried with another name.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    base::Result<std::string> name = TemporaryName();
    if (!name) return Errorf("create temporary registry: %w", name.error());
    base::Result<void> r = fsutil::ReplaceFile(path, data, {.temp_name = *name}, fs);
    if (r) return r;
    // An error that carries no stage is handled as a failure to create the temporary file.
    const fsutil::ReplaceFailure* failure = base::As<fsutil::ReplaceFailure>(r.error());
    const fsutil::ReplaceStage stage =
        failure != nullptr ? failure->stage : fsutil::ReplaceStage::kCreate;
    switch (stage) {
      case fsutil::ReplaceStage::kCreate:
        // `continue` goes on with the enclosing loop, not the switch. Clashes on attempts 1 to 3
        // draw a new random name; a clash on attempt 4 is returned as an error.
        if (attempt < kAttempts && base::Is(r.error(), base::fs::ErrExist())) continue;
        return Errorf("create temporary registry: %w", r.error());
      case fsutil::ReplaceStage::kWrite:
        return Errorf("write temporary registry: %w", r.error());
      case fsutil::ReplaceStage::kSync:
        return Errorf("flush temporary registry: %w", r.error());
      case fsutil::ReplaceStage::kClose:
        return Errorf("close temporary registry: %w", r.error());
      case fsutil::ReplaceStage::kChmod:
        return Errorf("set registry permissions: %w", r.error());
      case fsutil::ReplaceStage::kRename:
        return Errorf("replace registry %s: %w", path, r.error());
      case fsutil::ReplaceStage::kSyncDir:
        return Errorf("flush registry directory %s: %w", base::fs::Dir(path), r.error());
    }
    // Reached just for a stage value that matches none of the cases; the error is passed on
    // unwrapped.
    return r;
  }
}

}  // namespace

// The order matters: lock, staleness check, encoding, cleanup, replacement. Encoding comes before
// the cleanup and the replacement, so a file that cannot be encoded leaves both the registry and
// the leftovers as they were.
base::Result<void> SaveCapabilityFile(
    std::string_view path, CapabilityFile& file, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&)>& while_held) {
  const std::string dir = base::fs::Dir(path);
  base::Result<std::unique_ptr<fsutil::File>> lock = LockRegistryDir(dir, fs);
  if (!lock) return lock.error();
  // The lock is released when `lock` closes, on every path out of here.
  if (base::Result<void> fresh = RefuseStaleCapabilityFile(path, file.loaded_sum, fs); !fresh) {
    return fresh;
  }
  base::Result<std::string> data = MarshalCapabilityFile(file);
  if (!data) return data.error();
  if (base::Result<void> r = RemoveRegistryLeftovers(dir, fs); !r) return r;
  if (base::Result<void> r = InstallCapabilityFile(path, *data, fs); !r) return r;
  // Matches the bytes just installed, so the same `file` can be changed and saved again without a
  // reload. On an earlier error the old sum stays.
  file.loaded_sum = hash::SHA256Hex(*data);
  // Runs with the lock still held and the new registry in place. An error from it is returned to
  // the caller, but the replacement is not undone.
  if (while_held) return while_held(file);
  return base::Ok();
}

base::Result<void> WhileCapabilityFileHeld(
    std::string_view path, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&)>& fn) {
  // Loaded once before locking, so that a missing or malformed registry is reported as such before
  // the lock file is touched. The result is discarded: a writer may replace the file before the
  // lock is taken, hence the second load below.
  if (base::Result<CapabilityFile> first = LoadCapabilityFile(path, false, fs); !first) {
    return first.error();
  }
  base::Result<std::unique_ptr<fsutil::File>> lock = LockRegistryDir(base::fs::Dir(path), fs);
  if (!lock) return lock.error();
  // The lock is released when `lock` closes, on every path out of here.
  base::Result<CapabilityFile> file = LoadCapabilityFile(path, false, fs);
  if (!file) return file.error();
  return fn(*file);
}

base::Result<void> WhileCapabilityFileRead(
    std::string_view path, fsutil::FileSystem& fs,
    const std::function<base::Result<void>(const CapabilityFile&, RegistryHold)>& fn) {
  // As in WhileCapabilityFileHeld, this first load just reports a bad registry early; `fn` gets
  // the copy loaded after the lock step.
  if (base::Result<CapabilityFile> first = LoadCapabilityFile(path, false, fs); !first) {
    return first.error();
  }
  const std::string dir = base::fs::Dir(path);
  const std::string lock_path = base::fs::Join(dir, "store.lock");
  // Opened as it stands, never created: a read leaves nothing beside the
  // registry, and works where it cannot write.
  base::Result<std::unique_ptr<fsutil::File>> lock = fs.Open(
      lock_path,
      base::fs::OpenFlag::kRead | base::fs::OpenFlag::kNoFollow | base::fs::OpenFlag::kNonBlock, 0);
  // Stays kNone when the directory has no lock file. `fn` then runs without any lock, and is told
  // so through its second argument.
  RegistryHold hold = RegistryHold::kNone;
  if (lock) {
    // Opening a FIFO for reading would wait for a writer without kNonBlock; with it the open
    // returns, and this check refuses whatever is not a regular file.
    base::Result<base::fs::FileInfo> st = (*lock)->Stat();
    if (!st || !st->is_regular) {
      (void)(*lock)->Close();
      return Errorf("tevuctl: open store lock %s: %w", lock_path,
                    st ? Errorf("open %s: %w", lock_path, fsutil::ErrNotRegular()) : st.error());
    }
    // The stronger lock is tried first. If another reader holds a shared lock, the exclusive
    // attempt fails, the shared one succeeds and `fn` sees kShared; if a writer holds it
    // exclusively, both fail and the read is refused.
    if ((*lock)->LockExclusive()) {
      hold = RegistryHold::kExclusive;
    } else if ((*lock)->LockShared()) {
      hold = RegistryHold::kShared;
    } else {
      (void)(*lock)->Close();
      return Errorf("tevuctl: registry directory %s is already open by another writer", dir);
    }
  } else if (!base::Is(lock.error(), base::fs::ErrNotExist())) {
    return Errorf("tevuctl: open store lock %s: %w", lock_path, lock.error());
  }
  // The lock, when held, is released when `lock` closes, on every path out.
  base::Result<CapabilityFile> file = LoadCapabilityFile(path, false, fs);
  if (!file) return file.error();
  return fn(*file, hold);
}

// Versions are compared as text, not as semantic versions: "1.10.0" sorts before "1.9.0". This is
// the order in the file, and it differs from the best-first order of Registry::List.
void SortCapabilityEntries(std::vector<CapabilityEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CapabilityEntry& a, const CapabilityEntry& b) {
                     if (a.capability_id != b.capability_id) {
                       return a.capability_id < b.capability_id;
                     }
                     return a.version < b.version;
                   });
}

// Returns a new value and leaves `file` as it was. Repeated ids and versions are kept, not merged;
// they surface when the entries are registered. The sorts are stable, so among equal keys the
// existing entries stay ahead of the added ones.
CapabilityFile WithEntriesAdded(const CapabilityFile& file, std::span<const CapabilityEntry> caps,
                                std::span<const ResourceEntry> resources) {
  std::vector<CapabilityEntry> all_caps = file.capabilities.vector();
  all_caps.insert(all_caps.end(), caps.begin(), caps.end());
  SortCapabilityEntries(all_caps);
  std::vector<ResourceEntry> all_resources = file.resources.vector();
  all_resources.insert(all_resources.end(), resources.begin(), resources.end());
  std::stable_sort(
      all_resources.begin(), all_resources.end(),
      [](const ResourceEntry& a, const ResourceEntry& b) { return a.resource_id < b.resource_id; });
  return CapabilityFile{.schema = std::string(kCapabilityFileSchema),
                        .capabilities = base::List<CapabilityEntry>(std::move(all_caps)),
                        .tenant_id = file.tenant_id,
                        .resources = base::List<ResourceEntry>(std::move(all_resources)),
                        .loaded_sum = file.loaded_sum};
}

namespace {

// The file's registry and the file: every entry checked by the load, which
// makes its capability, then registered, so that a capability is validated
// once. `caps` is left holding the capabilities moved from.
struct Registered {
  std::unique_ptr<MemRegistry> registry;
  CapabilityFile file;
};

base::Result<Registered> RegisterFile(std::string_view path, fsutil::FileSystem& fs,
                                      std::vector<types::Capability>& caps) {
  // A missing file is an error here, whereas LoadCapabilityFile lets its caller choose.
  base::Result<CapabilityFile> file = LoadChecked(path, false, fs, &caps);
  if (!file) return file.error();
  Registered out{NewMemRegistry(), *std::move(file)};
  for (types::Capability& c : caps) {
    // The load has already validated each capability, so what can still fail is a repeat: two
    // entries with the same id and version make the whole file refused.
    if (base::Result<void> r = out.registry->RegisterValidated(std::move(c)); !r) {
      return Errorf("registry %s: %w", path, r.error());
    }
  }
  return out;
}

}  // namespace

base::Result<FileRegistry> RegistryFromFile(std::string_view path, fsutil::FileSystem& fs) {
  std::vector<types::Capability> caps;
  base::Result<Registered> reg = RegisterFile(path, fs, caps);
  if (!reg) return reg.error();
  // An empty filter matches every version. List hands out copies, so the returned list and the
  // registry are independent, at the cost of holding each capability twice.
  base::Result<std::vector<types::Capability>> all = reg->registry->List({});
  if (!all) return all.error();
  return FileRegistry{std::move(reg->registry), *std::move(all), std::move(reg->file)};
}

base::Result<FileVersions> VersionsFromFile(std::string_view path, fsutil::FileSystem& fs) {
  // The versions go back into the storage they were loaded into.
  std::vector<types::Capability> caps;
  base::Result<Registered> reg = RegisterFile(path, fs, caps);
  if (!reg) return reg.error();
  // `caps` still has its elements, but they were moved from; TakeAll clears them and refills the
  // vector in List order. The registry is empty afterwards and is dropped on return, so nothing is
  // copied, unlike in RegistryFromFile.
  reg->registry->TakeAll(caps);
  return FileVersions{std::move(caps), std::move(reg->file)};
}

}  // namespace tevu::capability
