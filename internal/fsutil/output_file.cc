#include "internal/fsutil/output_file.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

namespace {

// What stands at a path, in the words of a refusal.
std::string KindOf(const base::fs::FileInfo& info) {
  if (info.is_dir) return "a directory";
#ifndef _WIN32
  const auto mode = static_cast<mode_t>(info.raw_mode);
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
#endif
  return "a special file";
}

base::Result<void> Refuse(std::string_view path, std::string_view what) {
  return base::text::Errorf("refuse to write %s: %s, %w", path, what, ErrNotRegular());
}

// Ok when `text`, the bytes at an output name, may be replaced by a document
// of `kind`: nothing, or a document of that kind.
base::Result<void> CheckReplaceable(std::string_view path, std::string_view text,
                                    DocumentKind kind) {
  if (text.empty()) return base::Ok();
  if (LooksLike(text) == kind) return base::Ok();
  if (kind == DocumentKind::kRailEvidence) {
    base::Result<base::json::ParseResult> parsed = base::json::Parse(text, {});
    if (parsed && parsed->value.is_array()) return base::Ok();
  }
  base::Result<void> why = CheckDocumentKind(text, kind);
  if (why) {
    // Not JSON, or an object of no kind this build writes: still not one of
    // `kind`, whatever its loader would say of it.
    why = base::Error::Typed(base::text::Sprintf("is not %s", DocumentKindName(kind)),
                             DocumentKindError(kind, std::nullopt));
  }
  return base::Error::Wrap(
      base::text::Sprintf("refuse to write %s: it %s", path, why.error().Message()),
      {ErrOutputOtherKind(), why.error()});
}

// What stands at `target` (the name in its resolved folder) may be replaced
// by a document of `kind`; `path` is the name as given, for the refusal.
base::Result<void> CheckAtName(std::string_view path, std::string_view target, DocumentKind kind,
                               FileSystem& fs) {
  base::Result<base::fs::FileInfo> at = fs.Lstat(target);
  if (!at) {
    if (base::Is(at.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(at).error();
  }
  // A link is replaced by the rename, never followed: what it names is
  // judged, so that a link to another kind's file is not taken for a
  // replaceable one.
  base::Result<std::string> text = ReadFileAtMost(target, kMaxOutputCheckBytes, fs);
  if (!text) {
    if (at->is_symlink && base::Is(text.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(text).error();
  }
  return CheckReplaceable(path, *text, kind);
}

}  // namespace

const base::Error& ErrOutputOtherKind() {
  static const base::Error err = base::Error::New("refuse to write over another kind's file");
  return err;
}

const base::Error& ErrOutputFolderMoved() {
  static const base::Error err =
      base::Error::New("the output's folder changed since it was checked");
  return err;
}

base::Result<OutputFile> CheckOutputFile(std::string_view path, DocumentKind kind, FileSystem& fs) {
  if (base::Result<void> ok = CheckOutputTarget(path, fs); !ok) return std::move(ok).error();
  OutputFile out;
  out.path_ = std::string(path);
  out.kind_ = kind;
  const std::string dir = base::fs::Dir(path);
  base::Result<std::string> real = fs.RealPath(dir);
  if (!real) {
    // Nothing to replace: the write fails as an open in a missing folder
    // does, unless a folder appears meanwhile, which is not the one checked.
    if (base::Is(real.error(), base::fs::ErrNotExist())) return out;
    return std::move(real).error();
  }
  base::Result<base::fs::FileInfo> folder = fs.Lstat(*real);
  if (!folder) return std::move(folder).error();
  out.dir_ = *std::move(real);
  out.target_ = base::fs::Join(out.dir_, base::fs::Base(path));
  out.folder_ = *std::move(folder);
  if (base::Result<void> ok = CheckAtName(path, out.target_, kind, fs); !ok) {
    return std::move(ok).error();
  }
  return out;
}

base::Result<void> OutputFile::CheckFolder(FileSystem& fs) const {
  base::Result<std::string> real = fs.RealPath(base::fs::Dir(path_));
  base::Result<base::fs::FileInfo> folder = fs.Lstat(dir_);
  if (!real || *real != dir_ || !folder || !folder->is_dir ||
      !base::fs::SameFile(*folder, folder_)) {
    return base::Error::Wrap(
        base::text::Sprintf("refuse to write %s: its folder changed since it was checked", path_),
        {ErrOutputFolderMoved()});
  }
  return base::Ok();
}

base::Result<void> OutputFile::Write(std::string_view data, const ReplaceOptions& options,
                                     FileSystem& fs) const {
  auto refused = [](const base::Error& cause) {
    return base::Error::Typed(cause.Message(), ReplaceFailure(ReplaceStage::kCreate, ""), {cause});
  };
  if (dir_.empty()) {
    base::Result<std::string> real = fs.RealPath(base::fs::Dir(path_));
    if (!real && base::Is(real.error(), base::fs::ErrNotExist())) {
      return refused(base::fs::PathError("open", path_, ENOENT));
    }
    return refused(base::Error::Wrap(
        base::text::Sprintf("refuse to write %s: its folder changed since it was checked", path_),
        {ErrOutputFolderMoved()}));
  }
  if (base::Result<void> ok = CheckFolder(fs); !ok) return refused(ok.error());
  if (base::Result<void> ok = CheckAtName(path_, target_, kind_, fs); !ok) {
    return refused(ok.error());
  }
  base::Result<StagedReplacement> staged = StageReplacement(target_, data, options, fs);
  if (!staged) return std::move(staged).error();
  // Shown again once the content is in place beside the name: the folder
  // may have been swapped for a link meanwhile, and the rename must land in
  // the one checked. The staged file is removed with `staged` on a refusal.
  if (base::Result<void> ok = CheckFolder(fs); !ok) {
    return base::Error::Typed(ok.error().Message(),
                              ReplaceFailure(ReplaceStage::kRename, staged->temp_path()),
                              {ok.error()});
  }
  if (base::Result<void> ok = CheckAtName(path_, target_, kind_, fs); !ok) {
    return base::Error::Typed(ok.error().Message(),
                              ReplaceFailure(ReplaceStage::kRename, staged->temp_path()),
                              {ok.error()});
  }
  if (base::Result<void> r = staged->Commit(); !r) return r;
  if (base::Result<void> d = SyncDir(dir_, fs); !d) {
    return base::Error::Typed(d.error().Message(), ReplaceFailure(ReplaceStage::kSyncDir, ""),
                              {d.error()});
  }
  return base::Ok();
}

base::Result<void> CheckOutputTarget(std::string_view path, FileSystem& fs) {
  if (path.empty()) return base::Ok();
  const char last = path.back();
  if (last == '/'
#ifdef _WIN32
      || last == '\\'
#endif
  ) {
    return Refuse(path, "a trailing slash names a directory");
  }
  base::Result<base::fs::FileInfo> entry = fs.Lstat(path);
  if (!entry) {
    if (base::Is(entry.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(entry).error();
  }
  if (entry->is_regular) return base::Ok();
  if (!entry->is_symlink) return Refuse(path, KindOf(*entry));
  base::Result<base::fs::FileInfo> target = fs.Stat(path);
  if (!target) {
    // A dangling link names nothing yet; what writes there decides whether it
    // may be replaced (a rename replaces the link itself).
    if (base::Is(target.error(), base::fs::ErrNotExist())) return base::Ok();
    return std::move(target).error();
  }
  if (target->is_regular) return base::Ok();
  return Refuse(path, "a symbolic link to " + KindOf(*target));
}

}  // namespace tevu::fsutil
