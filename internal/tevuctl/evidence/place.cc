#include "internal/tevuctl/evidence/place.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/tevuctl/evidence/files.h"

namespace tevu::tevuctl::evidence {

namespace {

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

// The hidden names a run for the pack at `target` draws beside it: the
// earlier entry's and the build directory's, each followed by a random part.
std::string EarlierPrefix(std::string_view target) {
  return "." + base::fs::Base(target) + ".old-";
}
std::string BuildPrefix(std::string_view target) { return "." + base::fs::Base(target) + ".tmp-"; }

}  // namespace

base::Result<void> TidyPlacement(std::string_view target, fsutil::FileSystem& fs) {
  const std::string parent = base::fs::Dir(target);
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(parent);
  if (!entries) {
    if (base::Is(entries.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(entries).error();
  }
  const std::string earlier_prefix = EarlierPrefix(target);
  const std::string build_prefix = BuildPrefix(target);
  std::vector<std::string> stale;
  std::optional<std::string> earlier;  // the earlier entry to put back
  const bool absent = !fs.Lstat(target);
  for (const base::fs::DirEntry& e : *entries) {
    const std::string path = base::fs::Join(parent, e.name);
    if (e.name.starts_with(build_prefix)) {
      stale.push_back(path);
    } else if (e.name.starts_with(earlier_prefix)) {
      // A name drawn and left empty holds nothing to put back; with `target`
      // in place, an earlier entry under its hidden name was replaced whole.
      base::Result<std::vector<base::fs::DirEntry>> held = fs.ReadDir(path);
      const bool empty = e.is_dir && held && held->empty();
      if (absent && !empty && !earlier) {
        earlier = path;
      } else {
        stale.push_back(path);
      }
    }
  }
  if (earlier) {
    if (base::Result<void> r = fs.Rename(*earlier, target); !r) return r;
    if (base::Result<void> s = fsutil::SyncDir(parent, fs); !s) return s;
  }
  for (const std::string& path : stale) {
    if (base::Result<void> r = fs.RemoveAll(path); !r) return r;
  }
  return base::Ok();
}

base::Result<void> PlacePack(std::string_view built, std::string_view target,
                             fsutil::FileSystem& fs) {
  if (base::Result<void> s = SyncPackTree(built, fs); !s) return s;
  const std::string parent = base::fs::Dir(target);
  std::optional<std::string> earlier;
  if (base::Result<base::fs::FileInfo> st = fs.Lstat(target); st) {
    // A fresh hidden name, drawn as a directory and given back empty, for
    // the earlier entry to be renamed to.
    base::Result<std::string> aside = fs.MkdirTemp(parent, EarlierPrefix(target) + "*");
    if (!aside) return std::move(aside).error();
    if (base::Result<void> r = fs.Remove(*aside); !r) return r;
    if (base::Result<void> moved = fs.Rename(target, *aside); !moved) return moved;
    earlier = *aside;
  }
  if (base::Result<void> placed = fs.Rename(built, target); !placed) {
    if (earlier) (void)fs.Rename(*earlier, target);
    return placed;
  }
  if (base::Result<void> synced = fsutil::SyncDir(parent, fs); !synced) return synced;
  if (earlier) return fs.RemoveAll(*earlier);
  return base::Ok();
}

}  // namespace tevu::tevuctl::evidence
