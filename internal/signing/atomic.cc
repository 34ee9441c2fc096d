#include "internal/signing/atomic.h"

#include <string>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/fsutil/output_file.h"

namespace tevu::signing::detail {

using base::Ok;
using base::Result;

Result<void> WriteFileAtomic(std::string_view path, std::string_view data, uint32_t perm,
                             fsutil::FileSystem& fs) {
  // Only a regular file is replaced: a rename over a device or a FIFO would
  // swap the node itself for the key file.
  if (auto ok = fsutil::CheckOutputTarget(path, fs); !ok) return ok.error();
  const std::string tmp = std::string(path) + ".tmp";
  // A temporary left by an interrupted write is removed, never reused: an
  // open that truncates would write through a symbolic link planted at its
  // name, and a stale file readable by others would hold the new bytes
  // until its mode was fixed. The new one is created exclusively, without
  // following a link, with its final mode from the first byte.
  if (auto gone = fs.Remove(tmp); !gone && !base::Is(gone.error(), base::fs::ErrNotExist())) {
    return gone.error();
  }
  auto opened = fs.Open(tmp,
                        base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate |
                            base::fs::OpenFlag::kExclusive | base::fs::OpenFlag::kNoFollow,
                        perm);
  if (!opened) return opened.error();
  fsutil::File& f = **opened;

  // Errors of the clean-up steps are dropped: the first failure is the one
  // that tells the caller what went wrong.
  auto abandon = [&](base::Error err, bool close) -> Result<void> {
    if (close) (void)f.Close();
    (void)fs.Remove(tmp);
    return err;
  };
  if (auto r = f.Write(data); !r) return abandon(r.error(), true);
  if (auto r = f.Sync(); !r) return abandon(r.error(), true);
  if (auto r = f.Close(); !r) return abandon(r.error(), false);
  if (auto r = fs.Chmod(tmp, perm); !r) return abandon(r.error(), false);
  if (auto ok = fsutil::CheckOutputTarget(path, fs); !ok) return abandon(ok.error(), false);
  if (auto r = fs.Rename(tmp, path); !r) return abandon(r.error(), false);

  const std::string dir = base::fs::Dir(path);
  auto d = fs.Open(dir, base::fs::OpenFlag::kRead, 0);
  if (!d) return d.error();
  auto synced = (*d)->Sync();
  (void)(*d)->Close();
  if (!synced) return synced.error();
  return Ok();
}

}  // namespace tevu::signing::detail
