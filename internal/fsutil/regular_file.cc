/*
 * Opens an entry with flags that neither wait nor, where links are refused, follow a last link,
 * then runs stat on the open handle and gives the handle out when that reports a regular file.
 * OpenRegular works through the FileSystem it is given, OpenOsLockFile on the platform's file
 * directly, and OpenLockFile just forwards to the FileSystem. The two that open send a failed open
 * through OpenFailure, so a refused link and a refused FIFO end in the same error.
 */
#include "internal/fsutil/regular_file.h"

#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/fsutil/internal_regular_file.h"

namespace tevu::fsutil {

using base::Result;
using base::fs::OpenFlag;

const base::Error& ErrNotRegular() {
  static const base::Error e = base::Error::New("not a regular file");
  return e;
}

namespace {

base::Error NotRegular(std::string_view path) {
  return base::fs::PathError("open", path, ErrNotRegular());
}

bool IsErrno(const base::Error& err, int errnum) {
  const auto* e = base::As<base::fs::ErrnoPayload>(err);
  return e != nullptr && e->errnum == errnum;
}

// kNoFollow answers ELOOP for a link at the last element, which is the
// refusal of a non-regular entry; a loop further up the path stays the
// platform's error.
template <typename LstatFn>
base::Error OpenFailure(std::string_view path, const base::Error& err, bool nofollow,
                        LstatFn lstat) {
  // This look at the path comes after the open has failed, so it picks the error and cannot let a
  // file through. If the entry is gone or is no longer a link by then, ELOOP is returned
  // unchanged.
  if (nofollow && IsErrno(err, ELOOP)) {
    Result<base::fs::FileInfo> entry = lstat(path);
    if (entry && entry->is_symlink) return NotRegular(path);
  }
  return err;
}

}  // namespace

Result<std::unique_ptr<File>> OpenRegular(std::string_view path, Links links, FileSystem& fs) {
  const bool nofollow = links == Links::kRefuse;
  // kNonBlock: opening a FIFO for reading would otherwise wait for a writer.
  OpenFlag flags = OpenFlag::kRead | OpenFlag::kNonBlock;
  if (nofollow) flags |= OpenFlag::kNoFollow;
  Result<std::unique_ptr<File>> f = fs.Open(path, flags, 0);
  if (!f) {
    return OpenFailure(path, f.error(), nofollow,
                       [&fs](std::string_view p) { return fs.Lstat(p); });
  }
  Result<base::fs::FileInfo> info = (*f)->Stat();
  if (!info) {
    (void)(*f)->Close();
    return info.error();
  }
  // A directory can be opened for reading on POSIX systems, so it is refused here and not by the
  // open.
  if (!info->is_regular) {
    (void)(*f)->Close();
    return NotRegular(path);
  }
  return f;
}

Result<base::fs::File> internal_regular_file::OpenOsLockFile(std::string_view path) {
  Result<base::fs::File> f = base::fs::File::Open(
      path, OpenFlag::kReadWrite | OpenFlag::kCreate | OpenFlag::kNoFollow | OpenFlag::kNonBlock,
      0600);
  if (!f) {
    return OpenFailure(path, f.error(), true,
                       [](std::string_view p) { return base::fs::Lstat(p); });
  }
  Result<base::fs::FileInfo> info = f->Stat();
  if (!info) return info.error();
  if (!info->is_regular) return NotRegular(path);
  return f;
}

Result<std::unique_ptr<File>> OpenLockFile(std::string_view path, FileSystem& fs) {
  return fs.OpenLockFile(path);
}

}  // namespace tevu::fsutil
