// The check every writer makes of the path it is told to write: only a
// regular file (or nothing yet) may be replaced. A device, a FIFO, a socket
// or a directory at an output path is refused before a byte is written, so
// that a mistyped or planted name never turns a write into a replacement of
// /dev/zero, a write that blocks on a FIFO, or a success that stored nothing.
//
//   if (auto ok = fsutil::CheckOutputTarget(out, fs); !ok) return ok.error();  // exit 2
//   ... then write through ReplaceFile, which checks again at the rename.
#ifndef TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_
#define TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_

#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::fsutil {

// Succeeds when `path` names nothing, a regular file, a symbolic link to a
// regular file, or a dangling symbolic link (which a replacement by rename
// replaces, never writing through it). Refuses, wrapping ErrNotRegular():
//   - a path ending in a separator, which names a directory:
//     "refuse to write PATH: a trailing slash names a directory, not a regular file";
//   - an entry that is not a regular file, a link followed:
//     "refuse to write PATH: a character device, not a regular file" (or "a
//     FIFO", "a socket", "a block device", "a directory", "a symbolic link to
//     a FIFO", ...).
// Other failures are the platform's lstat or stat error. The looks go
// through `fs`; nothing is created, opened or written.
[[nodiscard]] base::Result<void> CheckOutputTarget(std::string_view path, FileSystem& fs);

// "refuse to write over another kind's file": the sentinel every refusal of
// an output file for what stands at its name wraps.
const base::Error& ErrOutputOtherKind();

// "the output's folder changed since it was checked": the sentinel a write
// refused because its folder is no longer the one checked wraps.
const base::Error& ErrOutputFolderMoved();

// An output file that holds one document of a kind, as CheckOutputFile
// found it: the name it is written under, in a folder known by its path
// with every link resolved and by its identity. A default value names
// nothing. Copyable; holds no open file.
class OutputFile {
 public:
  OutputFile() = default;

  // Whether this names no file (no output was asked for).
  bool empty() const { return path_.empty(); }
  // The path as the caller gave it, for messages.
  const std::string& path() const { return path_; }

  // Replaces the file with `data`: a temporary file (options.temp_name, or
  // "." + NAME + ".tmp-" + 16 hex digits) made in the checked folder, flushed,
  // renamed over the name and the folder flushed; never written in place or
  // through a link (a link or a hard link at the name is replaced, what it
  // pointed at keeps its bytes). Right before the temporary file is made and
  // again before the rename, the folder at the path is shown to be the one
  // checked (its resolved path and its identity) and what stands at the name
  // to be still nothing or a document of the kind. Errors: "refuse to write
  // PATH: its folder changed since it was checked" (wrapping
  // ErrOutputFolderMoved()), CheckOutputFile's refusals, and ReplaceFile's
  // errors (with their ReplaceFailure); whatever fails before the rename
  // leaves the name as it was and no temporary file. Every step goes
  // through `fs`.
  [[nodiscard]] base::Result<void> Write(std::string_view data, const ReplaceOptions& options,
                                         FileSystem& fs) const;

 private:
  friend base::Result<OutputFile> CheckOutputFile(std::string_view, DocumentKind, FileSystem&);
  base::Result<void> CheckFolder(FileSystem& fs) const;

  std::string path_;           // as given
  std::string dir_;            // the folder, every link resolved; empty when it did not exist
  std::string target_;         // dir_ joined with the name
  base::fs::FileInfo folder_;  // the folder's identity when checked
  DocumentKind kind_ = DocumentKind::kRailEvidence;
};

// The check of an output file that holds a document of `kind`, made before a
// run writes anything: CheckOutputTarget, and then what stands at the name
// may be replaced only when it is nothing, an empty file, or a file its own
// loader accepts, a document of `kind` (rail evidence also in its bare array
// form). Refused, wrapping ErrOutputOtherKind() and the DocumentKindError:
// "refuse to write PATH: it looks like a journal head, not a rail evidence
// file", "refuse to write PATH: it is not a daemon custody file". A folder
// that does not exist passes: the write then fails as an open there does
// ("open PATH: no such file or directory"). No more than
// kMaxOutputCheckBytes of the file are read. Every look goes through `fs`; nothing is created.
[[nodiscard]] base::Result<OutputFile> CheckOutputFile(std::string_view path, DocumentKind kind,
                                                       FileSystem& fs);

// How much of a file at an output name is read to tell its kind.
inline constexpr size_t kMaxOutputCheckBytes = size_t{64} << 20;

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_OUTPUT_FILE_H_
