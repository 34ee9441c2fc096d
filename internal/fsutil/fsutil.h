// Durable line appends and file and directory flushes: the primitives every
// JSON-lines register writes through.
//
//   fsutil::AppendGuard guard;  // one per open store
//   if (auto r = guard.AppendLineSync(dir, path, line); !r) {
//     if (base::Is(r.error(), fsutil::ErrAppendUncertain())) { /* reopen and verify */ }
//   }
//
// An append either completes durably (the line and its newline are in the
// file and the file is flushed; the directory too when the append created
// the file) or reports an error. A write, flush or close that fails is
// settled before it is reported: the file is cut back to the length it had
// before the append and flushed, so that no later open finds a line whose
// append was reported failed. Every failure after which the file may or may
// not hold the new line (that cut failed too, or the directory flush failed)
// wraps ErrAppendUncertain(), and so does a file whose last line is torn (it
// is never extended). A guard latches the first such error and refuses every
// later append with it, until the store is reopened with a fresh guard.
//
// Every operation goes through the file system the caller names: the one its
// store or command was given (RealFileSystem() for the disk), so that a test
// can make any step fail or run the whole job in memory.
#ifndef TEVU_INTERNAL_FSUTIL_FSUTIL_H_
#define TEVU_INTERNAL_FSUTIL_FSUTIL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

// "fsutil: append outcome is uncertain; reopen and verify the store"
const base::Error& ErrAppendUncertain();

// Opens `path` for reading and appending. A missing file is created
// exclusively with mode 0600; an existing one is opened unless the path itself
// is a symbolic link, which is refused with "fsutil: refusing to append
// through PATH: the append target is a symlink", and an existing entry that
// is not a regular file (a FIFO, a device, a directory) is refused with
// "open PATH: not a regular file" (Is ErrNotRegular()) before it is opened.
// Other failures are the platform's open or lstat errors. Nothing here wraps ErrAppendUncertain().
[[nodiscard]] base::Result<std::unique_ptr<File>> OpenAppend(std::string_view path, FileSystem& fs);

// Refuses to extend the open file `f` (named `path`) when it is not empty
// and its last byte is not a newline: "ErrAppendUncertain: PATH has an
// unterminated final record; repair the log boundary before reopening".
// A failure to read the size or the last byte is returned unchanged.
[[nodiscard]] base::Result<void> CheckLineBoundary(File& f, std::string_view path);

// Appends `line` and one newline to `path` and makes the result durable:
// open (OpenAppend), refuse a non-empty file whose last byte is not a newline,
// write the whole buffer, flush the file, close it, and flush `dir` when the
// open created the file (an append to an existing entry changes no
// directory). The line is not inspected; it must not hold a newline. Errors:
//   - OpenAppend's errors, and a failure to read the size or last byte,
//     unchanged (nothing was written);
//   - "ErrAppendUncertain: PATH has an unterminated final record; repair the
//     log boundary before reopening" for a torn tail (nothing was written);
//   - "fsutil: write|flush|close PATH: cause; the append was undone" when
//     the step failed and the file was then cut back to its length before
//     the append and flushed (the file is as it was; not uncertain);
//   - "ErrAppendUncertain: write|flush|close PATH: cause; cutting it back
//     failed: cause" when that cut failed too;
//   - ErrAppendUncertain() joined with SyncDir's error when the directory
//     flush fails after a complete write (the line is in the file).
[[nodiscard]] base::Result<void> AppendLineSync(std::string_view dir, std::string_view path,
                                                std::string_view line, FileSystem& fs);

// AppendLineSync of several lines at once: each line and its newline, in
// order, in one write and under one file flush, so that a batch costs what
// one line costs. No lines: nothing is opened or written. The errors are
// AppendLineSync's, and they concern every line of the batch alike.
[[nodiscard]] base::Result<void> AppendLinesSync(std::string_view dir, std::string_view path,
                                                 std::span<const std::string_view> lines,
                                                 FileSystem& fs);

// What an append may find at its path: a file that may not be there yet
// (the first line of a file), or one that its store's head counts lines in,
// which an append never creates afresh, since a missing file there is a
// loss to report rather than a store to start again.
enum class AppendTarget { kNewOrExisting, kExisting };

// The uncertainty latch of one open store. The default value is clear and
// closes every file after its append. Not synchronised: the owning store
// calls it under its own write mutex. Move-only.
class AppendGuard {
 public:
  AppendGuard() = default;
  // A guard that keeps the files it appends to open between appends, up to
  // `keep_open` of them (beyond that the one used longest ago is closed),
  // for a store that is their only writer while it holds its lock: a later
  // append to a kept file is one write and one flush, with no open, no
  // status read and no boundary check, since the guard's own last append
  // ended the file. A caller that replaces or cuts such a file itself
  // releases it first (Release).
  explicit AppendGuard(size_t keep_open);
  AppendGuard(AppendGuard&&) = default;
  AppendGuard& operator=(AppendGuard&&) = default;
  ~AppendGuard();

  // Returns the latched error at once, touching nothing, when one is latched;
  // otherwise appends as the free AppendLineSync does and latches its error
  // when that error wraps ErrAppendUncertain(). Other errors (an append
  // undone after a failed write or flush among them) leave the guard clear.
  // The first successful append to each path through this guard also
  // flushes `dir`: the file may have been created by an earlier run that
  // stopped before its directory flush. A kept file whose write or flush
  // fails is closed before it is cut back, and the next append opens and
  // checks it again.
  [[nodiscard]] base::Result<void> AppendLineSync(std::string_view dir, std::string_view path,
                                                  std::string_view line, FileSystem& fs);

  // The same for several lines in one write and one flush (AppendLinesSync).
  [[nodiscard]] base::Result<void> AppendLinesSync(std::string_view dir, std::string_view path,
                                                   std::span<const std::string_view> lines,
                                                   FileSystem& fs);

  // The same with what the path must hold: with AppendTarget::kExisting a
  // missing file is refused, nothing created, with "fsutil: refusing to
  // create PATH afresh: its store's head counts lines in it: lstat PATH: no
  // such file or directory" (Is base::fs::ErrNotExist()); the guard stays
  // clear. The calls above are kNewOrExisting.
  [[nodiscard]] base::Result<void> AppendLineSync(std::string_view dir, std::string_view path,
                                                  std::string_view line, FileSystem& fs,
                                                  AppendTarget target);
  [[nodiscard]] base::Result<void> AppendLinesSync(std::string_view dir, std::string_view path,
                                                   std::span<const std::string_view> lines,
                                                   FileSystem& fs, AppendTarget target);

  // Closes the file kept open for `path`, if any, so that the next append
  // opens it again; ReleaseAll closes every kept file. Every line written
  // through them is already flushed, so a close error loses nothing and is
  // dropped.
  void Release(std::string_view path);
  void ReleaseAll();

  // The latched error, or nullopt while clear.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  struct KeptFile {
    std::unique_ptr<File> file;
    int64_t size = 0;   // the file's length: where a failed append is cut back to
    uint64_t used = 0;  // when it was last appended to, in appends through this guard
  };
  void Keep(std::string path, std::unique_ptr<File> f, int64_t size);

  std::optional<base::Error> err_;
  std::set<std::string, std::less<>> dir_synced_;  // paths whose directory this guard has flushed
  size_t keep_open_ = 0;
  std::map<std::string, KeptFile, std::less<>> kept_;
  uint64_t uses_ = 0;
};

// Cuts the file at `path` (never followed through a symbolic link) back to
// `size` bytes and flushes it: the undo of an append that failed after its
// write began, for a store that appends through its own steps. Errors are
// the platform's open, truncate, sync and close errors.
[[nodiscard]] base::Result<void> CutBack(std::string_view path, int64_t size, FileSystem& fs);

// Flushes the open file's data and metadata to stable storage; the platform's
// error ("sync PATH: reason") on failure.
[[nodiscard]] base::Result<void> SyncFile(File& f);

// Flushes directory `dir` itself, so that an entry created or renamed into
// place in it is durable. Errors: "fsutil: open directory DIR:
// cause", "fsutil: flush directory DIR: cause". The directory is closed in
// every case.
[[nodiscard]] base::Result<void> SyncDir(std::string_view dir, FileSystem& fs);

// The steps of a whole-file replacement, named by a failure.
enum class ReplaceStage { kCreate, kWrite, kSync, kClose, kChmod, kRename, kSyncDir };

// Carried by every error of ReplaceFile: the step that failed and the
// temporary file's path. The error's message is the cause's message, so a
// caller wraps it with its own words.
struct ReplaceFailure : base::ErrorPayload {
  ReplaceFailure(ReplaceStage s, std::string tmp) : stage(s), temp_path(std::move(tmp)) {}
  ReplaceStage stage;
  std::string temp_path;
};

struct ReplaceOptions {
  // The temporary file's name in the target's directory; empty means "." +
  // the target's base name + ".tmp-" + 16 random hex digits.
  std::string temp_name;
  // Set by the directory's only writer (it holds the directory's lock) for a
  // target that it has itself put in place or opened as a regular file since
  // taking that lock: the target is then not looked at again, before the
  // write or at the rename.
  bool target_known = false;
  // Set when a file created with mode 0600 is known to get exactly that mode
  // (CreatedModeExact): the temporary file's mode is then not set again
  // after its flush, since its creation set it.
  bool created_mode_exact = false;
};

// Whether a file created now with permission bits `mode` gets exactly those
// bits: true when the process's umask clears none of them. False when the
// umask cannot be read (and always on Windows), so that a caller goes on
// setting the mode itself. The umask is read afresh at each call; a caller
// that asks once keeps the answer only while it knows the umask unchanged.
bool CreatedModeExact(uint32_t mode);

// Replaces the file at `path` with `data` as one step: writes a new temporary
// file in the target's directory (created exclusively, mode 0600), flushes it
// to stable storage, closes it, sets mode 0600, renames it over the target
// and flushes the directory. A failure up to and including the rename removes
// the temporary file and leaves the target as it was; a failed directory flush
// leaves the new content in place but not known to be durable. Every error
// carries a ReplaceFailure payload.
[[nodiscard]] base::Result<void> ReplaceFile(std::string_view path, std::string_view data,
                                             const ReplaceOptions& options, FileSystem& fs);

// A whole-file replacement stopped short of its rename: the temporary file
// holds the new content and the target is as it was. Once flushed (Flush,
// or StageReplacement) the temporary file is flushed to stable storage,
// closed and set to mode 0600; Commit flushes it first when that was not
// done, then renames it over the target (a failure removes it and carries
// ReplaceFailure with kRename). Flushing the directory is the caller's, so
// that the renames of several files in one directory can share one
// SyncDir. Destroying a replacement that was not committed removes its
// temporary file. Move-only; not thread-safe.
class StagedReplacement {
 public:
  StagedReplacement(StagedReplacement&& o) noexcept;
  StagedReplacement& operator=(StagedReplacement&& o) noexcept;
  StagedReplacement(const StagedReplacement&) = delete;
  StagedReplacement& operator=(const StagedReplacement&) = delete;
  ~StagedReplacement();

  // The steps of ReplaceFile from the flush to the mode (kSync, kClose,
  // kChmod); a failure removes the temporary file, and so does every later
  // call. Nothing to do once flushed.
  [[nodiscard]] base::Result<void> Flush();
  [[nodiscard]] base::Result<void> Commit();
  // The temporary file's path; empty once committed.
  const std::string& temp_path() const { return tmp_; }

 private:
  friend base::Result<StagedReplacement> BeginReplacement(std::string_view, std::string_view,
                                                          const ReplaceOptions&, FileSystem&);
  StagedReplacement(FileSystem& fs, std::string path, std::string tmp, std::unique_ptr<File> f,
                    const ReplaceOptions& options);
  base::Result<void> Failed(ReplaceStage stage, const base::Error& cause);
  void Abandon();

  FileSystem* fs_;
  std::string path_;
  std::string tmp_;
  std::unique_ptr<File> file_;  // the temporary file until it is flushed and closed
  bool target_known_ = false;   // ReplaceOptions::target_known
  bool mode_set_ = false;       // created with its final mode (ReplaceOptions::created_mode_exact)
};

// The first steps of ReplaceFile: the new content of `path` written into
// its temporary file, whose flush to storage is started but not waited for
// (File::StartFlush), so that it can proceed while the caller flushes
// another file. Nothing is visible at `path` until Commit. Errors as
// ReplaceFile's, for the steps up to kWrite; the temporary file is then
// removed.
[[nodiscard]] base::Result<StagedReplacement> BeginReplacement(std::string_view path,
                                                               std::string_view data,
                                                               const ReplaceOptions& options,
                                                               FileSystem& fs);

// BeginReplacement followed by Flush: the steps of ReplaceFile up to the
// rename. Errors as ReplaceFile's, for the steps up to kChmod.
[[nodiscard]] base::Result<StagedReplacement> StageReplacement(std::string_view path,
                                                               std::string_view data,
                                                               const ReplaceOptions& options,
                                                               FileSystem& fs);

// Sets aside the torn final line of a line file: an unterminated last line
// that an interrupted append left behind (no append reported it written).
// Its bytes `tail`, which begin at byte `offset`, are kept durably in a side
// file named PATH + ".torn-" + the offset + "-" + the first 16 hex digits of
// the bytes' SHA-256, then the file is cut back to `offset` and flushed, and
// so is its directory, all through `fs`. Named after what it holds, a later cut at the same
// offset never replaces it, and a run repeated after a crash writes the same
// side file. Errors: "fsutil: keep torn final line of PATH in SIDE: cause",
// "fsutil: cut torn final line of PATH: cause", and SyncDir's errors.
// Returns the side file's path.
[[nodiscard]] base::Result<std::string> MoveTornTail(std::string_view path, int64_t offset,
                                                     std::string_view tail, FileSystem& fs);

// The bytes of the regular file at `path` (a symbolic link followed), read
// through a 64 KiB buffer and never more than `limit` + 1 of them: a result
// longer than `limit` says the file is larger than the caller accepts, and
// the caller refuses it in its own words. The file is opened as OpenRegular
// opens it, so a FIFO or a device is refused at once, never waited on or read
// without end. Errors: OpenRegular's ("open PATH: not a regular file" wrapping
// ErrNotRegular(), "open PATH: ..."), "read PATH: ...".
[[nodiscard]] base::Result<std::string> ReadFileAtMost(std::string_view path, size_t limit,
                                                       FileSystem& fs);

// ReadFileAtMost with the last element's links judged as `links` says: with
// Links::kRefuse a symbolic link (on Windows, a link or junction reparse
// point) at `path` is refused as "open PATH: not a regular file" wrapping
// ErrNotRegular(), neither followed nor read.
[[nodiscard]] base::Result<std::string> ReadFileAtMost(std::string_view path, size_t limit,
                                                       Links links, FileSystem& fs);

// Writes `data` to `path` through `fs`: created with `mode` when absent, cut
// to nothing first when present, then closed. Not flushed: for output that is
// not a store (a pack file, a report), whose writer flushes or hashes it
// later if it must. Errors: the platform's open, write and close errors.
[[nodiscard]] base::Result<void> WriteFile(std::string_view path, std::string_view data,
                                           uint32_t mode, FileSystem& fs);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_FSUTIL_H_
