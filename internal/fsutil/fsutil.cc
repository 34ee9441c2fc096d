#include "internal/fsutil/fsutil.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#ifdef __linux__
#include <fstream>
#endif
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/output_file.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::Error;
using base::Ok;
using base::Result;
using base::fs::OpenFlag;
using base::text::Errorf;

const Error& ErrAppendUncertain() {
  static const Error e =
      Error::New("fsutil: append outcome is uncertain; reopen and verify the store");
  return e;
}

namespace {

// OpenAppend, also telling whether this call created the file: only a new
// entry needs its directory flushed.
Result<std::unique_ptr<File>> OpenForAppend(std::string_view path, FileSystem& fs, bool& created,
                                            AppendTarget target) {
  created = false;
  if (target == AppendTarget::kNewOrExisting) {
    auto made = fs.Open(
        path, OpenFlag::kReadWrite | OpenFlag::kAppend | OpenFlag::kCreate | OpenFlag::kExclusive,
        0600);
    if (made) {
      created = true;
      return made;
    }
    if (!base::Is(made.error(), base::fs::ErrExist())) return made.error();
  }

  // The file exists (or the path is a link of some kind: an exclusive create
  // never follows one). Inspect the entry itself so an append never lands on a file that a
  // symbolic link points at.
  auto info = fs.Lstat(path);
  if (!info && target == AppendTarget::kExisting &&
      base::Is(info.error(), base::fs::ErrNotExist())) {
    return Errorf("fsutil: refusing to create %s afresh: its store's head counts lines in it: %w",
                  path, info.error());
  }
  if (!info) return info.error();
  if (info->is_symlink) {
    return Errorf("fsutil: refusing to append through %s: the append target is a symlink", path);
  }
  // A FIFO or a device would take the line without keeping it (or block the
  // writer); only a regular file holds a log.
  if (!info->is_regular) return base::fs::PathError("open", path, ErrNotRegular());
  // kNoFollow keeps the refusal good even if the entry is swapped for a link
  // after the inspection.
  return fs.Open(path, OpenFlag::kReadWrite | OpenFlag::kAppend | OpenFlag::kNoFollow, 0600);
}

}  // namespace

Result<std::unique_ptr<File>> OpenAppend(std::string_view path, FileSystem& fs) {
  bool created = false;
  return OpenForAppend(path, fs, created, AppendTarget::kNewOrExisting);
}

namespace {

// The boundary check, answering the file's length: the length an append that
// fails is cut back to.
Result<int64_t> Boundary(File& f, std::string_view path) {
  auto info = f.Stat();
  if (!info) return info.error();
  if (info->size == 0) return int64_t{0};
  char last = 0;
  auto n = f.ReadAt(&last, 1, info->size - 1);
  if (!n) return n.error();
  if (*n != 1) return ErrEOF();  // the file shrank under us
  if (last != '\n') {
    return Errorf(
        "%w: %s has an unterminated final record; repair the log boundary before reopening",
        ErrAppendUncertain(), path);
  }
  return info->size;
}

}  // namespace

// Through a handle of its own: on Windows an append handle cannot change the
// length.
Result<void> CutBack(std::string_view path, int64_t size, FileSystem& fs) {
  auto f = fs.Open(path, OpenFlag::kWrite | OpenFlag::kNoFollow, 0);
  if (!f) return f.error();
  if (auto r = (*f)->Truncate(size); !r) {
    (void)(*f)->Close();
    return r;
  }
  if (auto r = (*f)->Sync(); !r) {
    (void)(*f)->Close();
    return r;
  }
  return (*f)->Close();
}

// Appending to a file whose last record lacks its newline would glue the
// new line onto the torn one.
Result<void> CheckLineBoundary(File& f, std::string_view path) {
  auto size = Boundary(f, path);
  if (!size) return size.error();
  return Ok();
}

namespace {

// Cuts `path` back to `size` bytes after the step `op` failed with `cause`,
// and says what became of the append: undone, or uncertain when the cut
// failed too.
Error Undo(std::string_view path, int64_t size, std::string_view op, const Error& cause,
           FileSystem& fs) {
  if (auto cut = CutBack(path, size, fs); !cut) {
    return Errorf("%w: %s %s: %w; cutting it back failed: %w", ErrAppendUncertain(), op, path,
                  cause, cut.error());
  }
  return Errorf("fsutil: %s %s: %w; the append was undone", op, path, cause);
}

// Writes `buf` at the end of the open file `f` (`size` bytes long before
// it) and flushes it. After a failed write or flush the file may hold all
// of the lines, some of them or none, durably or not; a later open would
// take whatever whole lines it finds for lines this append reported
// failed. So the failure is settled before it is reported: `f` is closed
// and the file cut back to `size` and flushed, and only when that fails
// too is the outcome uncertain. Close errors after the failure add nothing
// the caller can act on.
Result<void> WriteSynced(std::unique_ptr<File>& f, std::string_view path, int64_t size,
                         std::string_view buf, FileSystem& fs) {
  std::string_view op;
  Result<void> r = f->Write(buf);
  if (r) {
    r = SyncFile(*f);
    if (!r) op = "flush";
  } else {
    op = "write";
  }
  if (r) return r;
  (void)f->Close();
  f.reset();
  return Undo(path, size, op, r.error(), fs);
}

// The durable append of a buffer of whole lines through a file of its own.
// The directory is flushed when this call created the file, or always when
// `sync_dir` is set; an append to an existing entry changes no directory.
// With `keep` the file is handed over open after the flush instead of
// closed, and `end` is its length.
Result<void> AppendSync(std::string_view dir, std::string_view path, std::string_view buf,
                        bool sync_dir, FileSystem& fs, AppendTarget target,
                        std::unique_ptr<File>* keep = nullptr, int64_t* end = nullptr) {
  bool created = false;
  auto opened = OpenForAppend(path, fs, created, target);
  if (!opened) return opened.error();
  std::unique_ptr<File>& f = *opened;

  auto size = Boundary(*f, path);
  if (!size) {
    (void)f->Close();
    return size.error();
  }
  if (auto r = WriteSynced(f, path, *size, buf, fs); !r) return r;
  if (keep == nullptr) {
    if (auto r = f->Close(); !r) return Undo(path, *size, "close", r.error(), fs);
  }
  if (created || sync_dir) {
    if (auto r = SyncDir(dir, fs); !r) {
      if (keep != nullptr) (void)f->Close();
      return base::Join(ErrAppendUncertain(), r.error());
    }
  }
  if (keep != nullptr) {
    *keep = std::move(f);
    *end = *size + static_cast<int64_t>(buf.size());
  }
  return Ok();
}

std::string Lines(std::span<const std::string_view> lines) {
  size_t n = 0;
  for (std::string_view l : lines) n += l.size() + 1;
  std::string buf;
  buf.reserve(n);
  for (std::string_view l : lines) {
    buf.append(l);
    buf.push_back('\n');
  }
  return buf;
}

}  // namespace

Result<void> AppendLineSync(std::string_view dir, std::string_view path, std::string_view line,
                            FileSystem& fs) {
  return AppendLinesSync(dir, path, std::span<const std::string_view>(&line, 1), fs);
}

Result<void> AppendLinesSync(std::string_view dir, std::string_view path,
                             std::span<const std::string_view> lines, FileSystem& fs) {
  if (lines.empty()) return Ok();
  return AppendSync(dir, path, Lines(lines), false, fs, AppendTarget::kNewOrExisting);
}

AppendGuard::AppendGuard(size_t keep_open) : keep_open_(keep_open) {}

Result<void> AppendGuard::AppendLineSync(std::string_view dir, std::string_view path,
                                         std::string_view line, FileSystem& fs) {
  return AppendLineSync(dir, path, line, fs, AppendTarget::kNewOrExisting);
}

Result<void> AppendGuard::AppendLinesSync(std::string_view dir, std::string_view path,
                                          std::span<const std::string_view> lines, FileSystem& fs) {
  return AppendLinesSync(dir, path, lines, fs, AppendTarget::kNewOrExisting);
}

Result<void> AppendGuard::AppendLineSync(std::string_view dir, std::string_view path,
                                         std::string_view line, FileSystem& fs,
                                         AppendTarget target) {
  return AppendLinesSync(dir, path, std::span<const std::string_view>(&line, 1), fs, target);
}

Result<void> AppendGuard::AppendLinesSync(std::string_view dir, std::string_view path,
                                          std::span<const std::string_view> lines, FileSystem& fs,
                                          AppendTarget target) {
  if (err_) return *err_;
  if (lines.empty()) return Ok();
  const std::string buf = Lines(lines);
  Result<void> r;
  if (auto k = kept_.find(path); k != kept_.end()) {
    // Held open since this guard's last append to it, whose line ended the
    // file: its length is known and its boundary whole.
    k->second.used = ++uses_;
    r = WriteSynced(k->second.file, path, k->second.size, buf, fs);
    if (r) {
      k->second.size += static_cast<int64_t>(buf.size());
    } else {
      kept_.erase(k);  // closed by the failure
    }
  } else {
    // A file this guard has not appended to yet may have been created by a
    // run that stopped before flushing its directory; its first append here
    // flushes the directory so that the entry is as durable as the lines.
    const bool first = !dir_synced_.contains(path);
    std::unique_ptr<File> keep;
    int64_t end = 0;
    r = AppendSync(dir, path, buf, first, fs, target, keep_open_ > 0 ? &keep : nullptr, &end);
    if (r) {
      if (first) dir_synced_.emplace(path);
      if (keep != nullptr) Keep(std::string(path), std::move(keep), end);
    }
  }
  if (!r && base::Is(r.error(), ErrAppendUncertain())) err_ = r.error();
  return r;
}

void AppendGuard::Keep(std::string path, std::unique_ptr<File> f, int64_t size) {
  if (kept_.size() >= keep_open_) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    // Every line in it is flushed: a close error loses nothing.
    (void)oldest->second.file->Close();
    kept_.erase(oldest);
  }
  kept_.emplace(std::move(path), KeptFile{std::move(f), size, ++uses_});
}

void AppendGuard::Release(std::string_view path) {
  if (auto k = kept_.find(path); k != kept_.end()) {
    (void)k->second.file->Close();
    kept_.erase(k);
  }
}

void AppendGuard::ReleaseAll() {
  for (auto& [path, k] : kept_) (void)k.file->Close();
  kept_.clear();
}

AppendGuard::~AppendGuard() { ReleaseAll(); }

bool CreatedModeExact(uint32_t mode) {
#ifdef __linux__
  // The kernel shows the umask in the process's status; umask(2) itself
  // cannot read it without setting it, which would race with other threads'
  // file creations.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    const size_t at = line.find_first_of("01234567", 6);
    if (at == std::string::npos) return false;
    uint32_t umask = 0;
    const std::from_chars_result r =
        std::from_chars(line.data() + at, line.data() + line.size(), umask, 8);
    if (r.ec != std::errc()) return false;
    return (umask & mode & 0777) == 0;
  }
  return false;
#else
  (void)mode;
  return false;
#endif
}

Result<void> SyncFile(File& f) { return f.Sync(); }

Result<void> SyncDir(std::string_view dir, FileSystem& fs) {
  auto d = fs.Open(dir, OpenFlag::kRead, 0);
  if (!d) return Errorf("fsutil: open directory %s: %w", dir, d.error());
  auto synced = (*d)->Sync();
  (void)(*d)->Close();
  if (!synced) return Errorf("fsutil: flush directory %s: %w", dir, synced.error());
  return Ok();
}

StagedReplacement::StagedReplacement(FileSystem& fs, std::string path, std::string tmp,
                                     std::unique_ptr<File> f, const ReplaceOptions& options)
    : fs_(&fs),
      path_(std::move(path)),
      tmp_(std::move(tmp)),
      file_(std::move(f)),
      target_known_(options.target_known),
      mode_set_(options.created_mode_exact) {}

StagedReplacement::StagedReplacement(StagedReplacement&& o) noexcept
    : fs_(o.fs_),
      path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      file_(std::move(o.file_)),
      target_known_(o.target_known_),
      mode_set_(o.mode_set_) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& o) noexcept {
  if (this != &o) {
    Abandon();
    fs_ = o.fs_;
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, std::string());
    file_ = std::move(o.file_);
    target_known_ = o.target_known_;
    mode_set_ = o.mode_set_;
  }
  return *this;
}

StagedReplacement::~StagedReplacement() { Abandon(); }

void StagedReplacement::Abandon() {
  // Closed before the removal: on Windows an open file cannot be removed.
  if (file_ != nullptr) (void)file_->Close();
  file_.reset();
  if (!tmp_.empty()) (void)fs_->Remove(tmp_);
  tmp_.clear();
}

base::Result<void> StagedReplacement::Failed(ReplaceStage stage, const Error& cause) {
  const std::string tmp = tmp_;
  Abandon();
  return base::Error::Typed(cause.Message(), ReplaceFailure(stage, tmp), {cause});
}

base::Result<void> StagedReplacement::Flush() {
  if (tmp_.empty()) {
    static const Error done = Error::New("fsutil: replacement already committed or abandoned");
    return base::Error::Typed(done.Message(), ReplaceFailure(ReplaceStage::kSync, ""), {done});
  }
  if (file_ == nullptr) return {};
  if (base::Result<void> s = SyncFile(*file_); !s) return Failed(ReplaceStage::kSync, s.error());
  base::Result<void> c = file_->Close();
  file_.reset();
  if (!c) return Failed(ReplaceStage::kClose, c.error());
  if (mode_set_) return {};
  if (base::Result<void> m = fs_->Chmod(tmp_, 0600); !m) {
    return Failed(ReplaceStage::kChmod, m.error());
  }
  return {};
}

base::Result<void> StagedReplacement::Commit() {
  if (tmp_.empty()) {
    static const Error done = Error::New("fsutil: replacement already committed or abandoned");
    return base::Error::Typed(done.Message(), ReplaceFailure(ReplaceStage::kRename, ""), {done});
  }
  if (base::Result<void> f = Flush(); !f) return f;
  // Judged again at the rename, since the entry may have been swapped while
  // the new content was written, unless no one else writes there.
  if (!target_known_) {
    if (base::Result<void> ok = CheckOutputTarget(path_, *fs_); !ok) {
      return Failed(ReplaceStage::kRename, ok.error());
    }
  }
  base::Result<void> r = target_known_ ? fs_->RenameFile(tmp_, path_) : fs_->Rename(tmp_, path_);
  if (!r) return Failed(ReplaceStage::kRename, r.error());
  tmp_.clear();
  return {};
}

base::Result<StagedReplacement> BeginReplacement(std::string_view path, std::string_view data,
                                                 const ReplaceOptions& options, FileSystem& fs) {
  const std::string dir = base::fs::Dir(path);
  std::string tmp;
  auto failed = [&](ReplaceStage stage,
                    const base::Error& cause) -> base::Result<StagedReplacement> {
    return base::Unexpected(
        base::Error::Typed(cause.Message(), ReplaceFailure(stage, tmp), {cause}));
  };
  // Only a regular file is ever replaced: a rename over a device, a FIFO or
  // a socket would swap the node itself for this file. A target that is not
  // one is the rename's failure, found before anything is written.
  if (!options.target_known) {
    if (base::Result<void> ok = CheckOutputTarget(path, fs); !ok) {
      return failed(ReplaceStage::kRename, ok.error());
    }
  }
  std::string name = options.temp_name;
  if (name.empty()) {
    base::Result<std::string> suffix = base::crypto::RandomBytes(8);
    if (!suffix) return failed(ReplaceStage::kCreate, suffix.error());
    name = "." + base::fs::Base(path) + ".tmp-" + base::encoding::HexEncode(*suffix);
  }
  tmp = base::fs::Join(dir, name);
  base::Result<std::unique_ptr<File>> f =
      fs.Open(tmp, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kExclusive, 0600);
  if (!f) return failed(ReplaceStage::kCreate, f.error());
  if (base::Result<void> w = (*f)->Write(data); !w) {
    (void)(*f)->Close();
    (void)fs.Remove(tmp);
    return failed(ReplaceStage::kWrite, w.error());
  }
  (*f)->StartFlush();
  return StagedReplacement(fs, std::string(path), tmp, *std::move(f), options);
}

base::Result<StagedReplacement> StageReplacement(std::string_view path, std::string_view data,
                                                 const ReplaceOptions& options, FileSystem& fs) {
  base::Result<StagedReplacement> staged = BeginReplacement(path, data, options, fs);
  if (!staged) return staged;
  if (base::Result<void> f = staged->Flush(); !f) return base::Unexpected(f.error());
  return staged;
}

base::Result<void> ReplaceFile(std::string_view path, std::string_view data,
                               const ReplaceOptions& options, FileSystem& fs) {
  base::Result<StagedReplacement> staged = StageReplacement(path, data, options, fs);
  if (!staged) return base::Unexpected(staged.error());
  const std::string tmp = staged->temp_path();
  if (base::Result<void> r = staged->Commit(); !r) return r;
  if (base::Result<void> d = SyncDir(base::fs::Dir(path), fs); !d) {
    return base::Error::Typed(d.error().Message(), ReplaceFailure(ReplaceStage::kSyncDir, tmp),
                              {d.error()});
  }
  return {};
}

base::Result<std::string> MoveTornTail(std::string_view path, int64_t offset, std::string_view tail,
                                       FileSystem& fs) {
  const std::string side =
      base::text::Sprintf("%s.torn-%d-%s", path, offset,
                          base::encoding::HexEncode(base::crypto::Sha256(tail)).substr(0, 16));
  if (auto r = ReplaceFile(side, tail, {}, fs); !r) {
    return base::text::Errorf("fsutil: keep torn final line of %s in %s: %w", path, side,
                              r.error());
  }
  if (auto r = CutBack(path, offset, fs); !r) {
    return base::text::Errorf("fsutil: cut torn final line of %s: %w", path, r.error());
  }
  if (auto r = SyncDir(base::fs::Dir(path), fs); !r) return r.error();
  return side;
}

Result<void> WriteFile(std::string_view path, std::string_view data, uint32_t mode,
                       FileSystem& fs) {
  Result<std::unique_ptr<File>> f =
      fs.Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kTruncate, mode);
  if (!f) return f.error();
  Result<void> w = (*f)->Write(data);
  Result<void> c = (*f)->Close();
  if (!w) return w;
  return c;
}

Result<std::string> ReadFileAtMost(std::string_view path, size_t limit, FileSystem& fs) {
  return ReadFileAtMost(path, limit, Links::kFollow, fs);
}

Result<std::string> ReadFileAtMost(std::string_view path, size_t limit, Links links,
                                   FileSystem& fs) {
  Result<std::unique_ptr<File>> f = OpenRegular(path, links, fs);
  if (!f) return f.error();
  std::string data;
  // Sized once from the file's length, so that a large document is not
  // copied while the buffer doubles (which would hold up to three times its
  // size at once); a file that grows meanwhile is still read to the bound.
  if (Result<base::fs::FileInfo> info = (*f)->Stat(); info && info->size > 0) {
    data.reserve(std::min(static_cast<uint64_t>(info->size), static_cast<uint64_t>(limit)) + 1);
  }
  std::string chunk(size_t{64} << 10, '\0');
  while (data.size() <= limit) {
    const size_t want = std::min(chunk.size(), limit + 1 - data.size());
    Result<size_t> n = (*f)->ReadAt(chunk.data(), want, static_cast<int64_t>(data.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(chunk.data(), *n);
  }
  (void)(*f)->Close();  // read-only: nothing is lost with a close error
  return data;
}

}  // namespace tevu::fsutil
