#include "internal/tevuctl/evidence/place.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/evidencepack/manifest.h"
#include "internal/evidencepack/sums.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_kind.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/evidence/files.h"

namespace tevu::tevuctl::evidence {

using base::text::Errorf;

namespace {

constexpr std::string_view kPackName = "pack";
constexpr std::string_view kEarlierName = "earlier";
// The random part of a run's name: 16 bytes, in hex.
constexpr size_t kRunHexLen = 32;

// The check a run's build name carries after its run: the start of a hash
// of the tool, the target's base name and the run, which a name of anyone
// else's does not carry by chance. The name is made at once with the
// directory, so no step of a run leaves a build it cannot tell for its own.
std::string RunCheck(std::string_view target, std::string_view run) {
  const std::string digest = base::crypto::Sha256("tevuctl evidence pack build\n" +
                                                  base::fs::Base(target) + "\n" + std::string(run));
  return base::encoding::HexEncode(digest).substr(0, 16);
}

std::string BuildPrefix(std::string_view target) { return "." + base::fs::Base(target) + ".tmp-"; }
std::string LockPath(std::string_view target) {
  return base::fs::Join(base::fs::Dir(target), "." + base::fs::Base(target) + ".lock");
}

// Flushes every file and directory under `root`, the directories after what
// they hold, so that the rename that puts the pack in place never outlives
// its content across a power loss.
base::Result<void> SyncPackTree(std::string_view root, fsutil::FileSystem& fs) {
  std::vector<std::string> files, dirs;
  if (base::Result<void> w = WalkPack(root, files, dirs, fs); !w) return w;
  for (const std::string& f : files) {
    base::Result<std::unique_ptr<fsutil::File>> open =
        fsutil::OpenRegular(base::fs::Join(root, f), fsutil::Links::kRefuse, fs);
    if (!open) return std::move(open).error();
    if (base::Result<void> s = (*open)->Sync(); !s) return s;
    if (base::Result<void> c = (*open)->Close(); !c) return c;
  }
  for (const std::string& d : dirs) {
    if (base::Result<void> s = fsutil::SyncDir(base::fs::Join(root, d), fs); !s) return s;
  }
  return fsutil::SyncDir(root, fs);
}

// Whether `name`, an entry beside `target`, is the name of a build of this
// tool's for `target`: its prefix, a run and that run's check.
bool IsBuildName(std::string_view name, std::string_view target) {
  const std::string prefix = BuildPrefix(target);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() != kRunHexLen + 1 + 16 || rest[kRunHexLen] != '.') return false;
  const std::string_view run = rest.substr(0, kRunHexLen);
  for (char c : run) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return rest.substr(kRunHexLen + 1) == RunCheck(target, run);
}

// Removes the build directory `dir`, what it holds first.
base::Result<void> RemoveBuildDir(std::string_view dir, fsutil::FileSystem& fs) {
  for (std::string_view held : {kPackName, kEarlierName}) {
    if (base::Result<void> r = fs.RemoveAll(base::fs::Join(dir, held)); !r) return r;
  }
  return fs.RemoveAll(dir);
}

// Flushes both directories of a rename between `from` and `to`: only then
// does a power loss keep it, and keep it whole.
base::Result<void> SyncRename(std::string_view from, std::string_view to, fsutil::FileSystem& fs) {
  if (base::Result<void> s = fsutil::SyncDir(base::fs::Dir(to), fs); !s) return s;
  if (base::fs::Dir(from) == base::fs::Dir(to)) return base::Ok();
  return fsutil::SyncDir(base::fs::Dir(from), fs);
}

// Renames `from` to `to` and flushes both their directories.
base::Result<void> RenameDurably(std::string_view from, std::string_view to,
                                 fsutil::FileSystem& fs) {
  if (base::Result<void> r = fs.Rename(from, to); !r) return r;
  return SyncRename(from, to, fs);
}

template <typename... A>
base::Error NotOurs(std::string_view format, const A&... args) {
  return Errorf("%w: %s", ErrNotOurPack(), base::text::Sprintf(format, args...));
}

// What follows ErrNotOurPack()'s own words in `err`, which wraps it first:
// the entry that shows it.
std::string NotOursDetail(const base::Error& err) {
  return err.Message().substr(ErrNotOurPack().Message().size() + 2);
}

}  // namespace

const base::Error& ErrPlacementBusy() {
  static const base::Error err = base::Error::New("another evidence pack run is writing");
  return err;
}

const base::Error& ErrNotOurPack() {
  static const base::Error err = base::Error::New("not an evidence pack this tool wrote");
  return err;
}

const base::Error& ErrEarlierChanged() {
  static const base::Error err = base::Error::New("changed while the new pack was built");
  return err;
}

const base::Error& ErrEarlierNotWhole() {
  static const base::Error err = base::Error::New("the earlier entry is not a whole pack");
  return err;
}

base::Result<void> CheckReplaceable(std::string_view target, bool hashes, fsutil::FileSystem& fs) {
  base::Result<base::fs::FileInfo> st = fs.Lstat(target);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(st).error();
  }
  if (!st->is_dir) return NotOurs("%s is not a directory", target);
  std::vector<std::string> files, dirs;
  if (base::Result<void> w = WalkPack(target, files, dirs, fs); !w) return w;
  if (files.empty() && dirs.empty()) return base::Ok();
  base::Result<std::string> raw =
      ReadNamedFile(base::fs::Join(target, "MANIFEST.json"), kMaxDocumentBytes, fs);
  if (!raw) return NotOurs("it holds no readable MANIFEST.json");
  base::Result<evidencepack::Manifest> m = base::json::Decode<evidencepack::Manifest>(
      *raw, base::json::DecodeMode::kLenient, base::json::RepeatedKeys::kRefuse);
  if (!m || m->schema != evidencepack::kPackSchema) {
    return NotOurs("its MANIFEST.json is not an evidence pack manifest");
  }
  const std::set<std::string> listed(m->files.begin(), m->files.end());
  std::set<std::string> present;
  for (const std::string& f : files) {
    if (f == "MANIFEST.json" || f == "SHA256SUMS") continue;
    if (!listed.contains(f)) return NotOurs("%s is not listed in its MANIFEST.json", f);
    present.insert(f);
  }
  for (const std::string& name : listed) {
    if (!present.contains(name))
      return NotOurs("%s, which its MANIFEST.json lists, is missing", name);
  }
  // A directory the pack does not need to hold its files is not the pack's.
  for (const std::string& d : dirs) {
    const std::string below = d + "/";
    bool holds = false;
    for (const std::string& name : listed) holds = holds || name.starts_with(below);
    if (!holds) return NotOurs("%s holds no file of the pack", d + "/");
  }
  base::Result<std::string> sums_text =
      ReadNamedFile(base::fs::Join(target, "SHA256SUMS"), kMaxDocumentBytes, fs);
  if (!sums_text) return NotOurs("it holds no readable SHA256SUMS");
  const std::map<std::string, std::string> sums = evidencepack::ParseSHA256SUMS(*sums_text);
  const std::vector<std::string> names(listed.begin(), listed.end());
  for (const std::string& name : names) {
    auto it = sums.find(name);
    if (it == sums.end()) return NotOurs("SHA256SUMS has no line for %s", name);
    base::Result<base::fs::FileInfo> entry = fs.Lstat(base::fs::Join(target, name));
    if (!entry) return std::move(entry).error();
    if (!entry->is_regular) return NotOurs("%s is not a regular file", name);
  }
  if (!hashes) return base::Ok();
  // The files are hashed side by side; the first mismatch in name order is named.
  std::vector<base::Result<std::string>> hashed(names.size());
  base::sys::ParallelFor(names.size(), [&](size_t i) {
    hashed[i] = FileSHA256(base::fs::Join(target, names[i]), fs);
  });
  for (size_t i = 0; i < names.size(); ++i) {
    if (!hashed[i]) return std::move(hashed[i]).error();
    if (*hashed[i] != sums.at(names[i])) {
      return NotOurs("%s does not match its SHA256SUMS line", names[i]);
    }
  }
  return base::Ok();
}

base::Result<PlacementLock> LockPlacement(std::string_view target, fsutil::FileSystem& fs) {
  // A run that takes back its lock file (and the folders made for it)
  // removes it while holding it: a handle opened on it before then locks a
  // file no longer at the name, and the name is made and opened again.
  for (int tries = 0;; ++tries) {
    PlacementLock lock{.path = LockPath(target)};
    // The folders to be made, deepest first, so that a refused run can take
    // back exactly those.
    for (std::string dir = base::fs::Dir(target);; dir = base::fs::Dir(dir)) {
      base::Result<base::fs::FileInfo> st = fs.Lstat(dir);
      if (st || !base::Is(st.error(), base::fs::ErrNotExist())) break;
      lock.made_dirs.push_back(dir);
      if (base::fs::Dir(dir) == dir) break;
    }
    if (!lock.made_dirs.empty()) {
      if (base::Result<void> m = fs.MkdirAll(base::fs::Dir(target), 0755); !m) {
        return std::move(m).error();
      }
    }
    const bool absent = !fs.Lstat(lock.path);
    base::Result<std::unique_ptr<fsutil::File>> file = fsutil::OpenLockFile(lock.path, fs);
    if (!file) return std::move(file).error();
    if (base::Result<void> l = (*file)->LockExclusive(); !l) {
      if (base::Is(l.error(), flock::ErrWouldBlock())) {
        return Errorf("%w %s", ErrPlacementBusy(), target);
      }
      return std::move(l).error();
    }
    base::Result<base::fs::FileInfo> held = (*file)->Stat();
    if (!held) return std::move(held).error();
    base::Result<base::fs::FileInfo> named = fs.Lstat(lock.path);
    if (named && base::fs::SameFile(*named, *held)) {
      lock.file = *std::move(file);
      lock.created = absent;
      return lock;
    }
    if (tries == 2) return Errorf("%w %s", ErrPlacementBusy(), target);
  }
}

void ReleasePlacement(PlacementLock& lock, bool take_back, fsutil::FileSystem& fs) {
  if (!lock.file) return;
  // The lock file goes while it is still held, so that no other run can have
  // taken it; its folders go once it is closed, since a file still open may
  // stand in its folder until then (as on Windows) and keep it from going.
  bool removed = false;
  if (take_back && lock.created) {
    base::Result<base::fs::FileInfo> held = lock.file->Stat();
    base::Result<base::fs::FileInfo> named = fs.Lstat(lock.path);
    removed = held && named && base::fs::SameFile(*named, *held) && fs.Remove(lock.path);
  }
  (void)lock.file->Close();
  lock.file.reset();
  if (!removed) return;
  for (const std::string& dir : lock.made_dirs) {
    if (!fs.Remove(dir)) break;
  }
  const std::string above =
      base::fs::Dir(lock.made_dirs.empty() ? lock.path : lock.made_dirs.back());
  (void)fsutil::SyncDir(above, fs);
}

std::string BuildDirName(std::string_view target, std::string_view run) {
  return BuildPrefix(target) + std::string(run) + "." + RunCheck(target, run);
}

base::Result<std::string> MakeBuild(std::string_view target, fsutil::FileSystem& fs) {
  base::Result<std::string> run = base::crypto::RandomBytes(kRunHexLen / 2);
  if (!run) return std::move(run).error();
  const std::string dir =
      base::fs::Join(base::fs::Dir(target), BuildDirName(target, base::encoding::HexEncode(*run)));
  // A run's name is drawn at random from 2^128: one that stands already is
  // not this run's, and is left alone.
  if (fs.Lstat(dir)) {
    return base::Error::New(base::text::Sprintf("mkdir %s: file exists", dir));
  }
  if (base::Result<void> m = fs.MkdirAll(dir, 0700); !m) return std::move(m).error();
  // Marked as a build before anything goes in, so that no store's open takes
  // it for a directory of its own kind while the run is in it or after a
  // stop left it.
  if (base::Result<void> w =
          fsutil::ReplaceFile(base::fs::Join(dir, fsutil::kStoreMarkName),
                              fsutil::StoreMarkText(fsutil::StoreKind::kBuild), {}, fs);
      !w) {
    (void)fs.RemoveAll(dir);
    return std::move(w).error();
  }
  const std::string built = base::fs::Join(dir, kPackName);
  if (base::Result<void> m = fs.MkdirAll(built, 0755); !m) {
    (void)fs.RemoveAll(dir);
    return std::move(m).error();
  }
  return built;
}

base::Result<void> RemoveBuild(std::string_view built, fsutil::FileSystem& fs) {
  return RemoveBuildDir(base::fs::Dir(built), fs);
}

base::Result<void> TidyPlacement(std::string_view target, fsutil::FileSystem& fs) {
  const std::string parent = base::fs::Dir(target);
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(parent);
  if (!entries) {
    if (base::Is(entries.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(entries).error();
  }
  bool absent = !fs.Lstat(target);
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::fs::Join(parent, e.name);
    if (!e.is_dir || !IsBuildName(e.name, target)) continue;
    const std::string earlier = base::fs::Join(path, kEarlierName);
    if (fs.Lstat(earlier)) {
      if (absent) {
        // Only a whole pack goes back: one a power loss left in part would
        // stand at `target` refused for good, and one changed meanwhile is
        // someone's to look at. Either stays where it is, untouched.
        if (base::Result<void> whole = CheckReplaceable(earlier, true, fs); !whole) {
          if (!base::Is(whole.error(), ErrNotOurPack())) return whole;
          return Errorf("%w: %s (%s)", ErrEarlierNotWhole(), earlier, NotOursDetail(whole.error()));
        }
        if (base::Result<void> r = RenameDurably(earlier, target, fs); !r) return r;
        absent = false;
      } else if (!CheckReplaceable(target, false, fs)) {
        // The earlier pack is given up only for a pack standing in its place.
        continue;
      }
    }
    if (base::Result<void> r = RemoveBuildDir(path, fs); !r) return r;
  }
  return base::Ok();
}

base::Result<void> PlacePack(std::string_view built, std::string_view target,
                             fsutil::FileSystem& fs) {
  if (base::Result<void> s = SyncPackTree(built, fs); !s) return s;
  const std::string earlier = base::fs::Join(base::fs::Dir(built), kEarlierName);
  auto put_back = [&] { (void)RenameDurably(earlier, target, fs); };
  const bool replaces = static_cast<bool>(fs.Lstat(target));
  if (replaces) {
    if (base::Result<void> moved = fs.Rename(target, earlier); !moved) return moved;
    // What stands at `target` was judged before the build; anyone may have
    // changed it since. Judged again where no one can reach it by that
    // name, it is given up only as the pack it was.
    if (base::Result<void> still = CheckReplaceable(earlier, true, fs); !still) {
      put_back();
      if (!base::Is(still.error(), ErrNotOurPack())) return still;
      return Errorf("%w: %s", ErrEarlierChanged(), NotOursDetail(still.error()));
    }
    // The earlier pack stands durably in the build before its name is given up.
    if (base::Result<void> s = SyncRename(target, earlier, fs); !s) {
      put_back();
      return s;
    }
  }
  if (base::Result<void> placed = fs.Rename(built, target); !placed) {
    if (replaces) put_back();
    return placed;
  }
  // The earlier pack is removed only once the new one's rename is durable:
  // until then a power loss may undo it.
  if (base::Result<void> synced = SyncRename(built, target, fs); !synced) return synced;
  return RemoveBuild(built, fs);
}

}  // namespace tevu::tevuctl::evidence
