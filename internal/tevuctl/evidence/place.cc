#include "internal/tevuctl/evidence/place.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  if (base::Result<void> w = WalkPack(root, files, dirs); !w) return w;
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

}  // namespace

base::Result<void> PlacePack(std::string_view built, std::string_view target,
                             fsutil::FileSystem& fs) {
  if (base::Result<void> s = SyncPackTree(built, fs); !s) return s;
  const std::string parent = base::fs::Dir(target);
  std::optional<std::string> earlier;
  if (base::Result<base::fs::FileInfo> st = fs.Lstat(target); st) {
    // A fresh hidden name, drawn as a directory and given back empty, for
    // the earlier entry to be renamed to.
    base::Result<std::string> aside =
        base::fs::MkdirTemp(parent, "." + base::fs::Base(target) + ".old-*");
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
  if (earlier) return base::fs::RemoveAll(*earlier);
  return base::Ok();
}

}  // namespace tevu::tevuctl::evidence
