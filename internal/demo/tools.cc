#include "internal/demo/tools.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/journal/journal.h"

namespace tevu::demo {

using base::Result;
using base::text::Errorf;

namespace {

// The body's first `limit` bytes; what lies beyond is left unread.
Result<std::string> ReadUpTo(base::http::Body& body, size_t limit) {
  std::string out;
  std::vector<char> buf(64 << 10);
  while (out.size() < limit) {
    const size_t want = std::min(buf.size(), limit - out.size());
    Result<size_t> n = body.Read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

HttpAnswer Exchange(std::string_view base_url, std::string_view method, std::string_view path,
                    std::string_view token, std::string_view body, std::string_view content_type,
                    bool follow, base::Duration limit) {
  HttpAnswer out;
  Result<std::unique_ptr<base::http::CurlTransport>> transport = base::http::CurlTransport::New({});
  if (!transport) {
    out.err = transport.error();
    return out;
  }
  base::http::Client client(**transport, {.follow_redirects = follow, .timeout = limit});
  Result<base::http::Request> req =
      base::http::NewRequest(method, std::string(base_url) + std::string(path), std::string(body));
  if (!req) {
    out.err = req.error();
    return out;
  }
  if (!body.empty()) req->header.Set("Content-Type", std::string(content_type));
  if (!token.empty()) req->header.Set("Authorization", "Bearer " + std::string(token));
  Result<base::http::Response> resp = client.Do(*req);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.status = resp->status;
  if (!follow) out.location = resp->header.Get("Location");
  Result<std::string> text = ReadUpTo(*resp->body, kMaxAnswerBytes);
  resp->body->Close();
  if (!text) {
    out.err = text.error();
    return out;
  }
  out.body = *std::move(text);
  return out;
}

}  // namespace

HttpAnswer ApiRequest(std::string_view base_url, std::string_view method, std::string_view path,
                      std::string_view token, std::string_view body, base::Duration limit) {
  return Exchange(base_url, method, path, token, body, "application/json", true, limit);
}

HttpAnswer ConsoleRequest(std::string_view base_url, std::string_view method, std::string_view path,
                          std::string_view token, std::string_view form, base::Duration limit) {
  return Exchange(base_url, method, path, token, form, "application/x-www-form-urlencoded", false,
                  limit);
}

std::string ConsoleMessage(std::string_view body) {
  constexpr std::string_view kOpen = R"(<div class="notice bad">)";
  const size_t at = body.find(kOpen);
  if (at != std::string_view::npos) {
    const size_t start = at + kOpen.size();
    const size_t end = body.find("</div>", start);
    if (end != std::string_view::npos) return std::string(body.substr(start, end - start));
  }
  return "(the console rendered no refusal text)";
}

namespace {

// The whole of a journal file, read through a bounded buffer; a FIFO or a
// device is refused, never waited on.
Result<std::string> ReadJournalFile(const std::string& path, fsutil::FileSystem& fs) {
  Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxJournalFileBytes, fs);
  if (!data) return data.error();
  if (data->size() > kMaxJournalFileBytes) {
    return Errorf("read %s: larger than %d bytes", path, kMaxJournalFileBytes);
  }
  return data;
}

std::string FileSum(std::string_view data) {
  return base::encoding::HexEncode(base::crypto::Sha256(data));
}

// The list of a pristine copy: file name to the hex SHA-256 it was written
// with. A line that is not "SUM  NAME" makes the list no list of ours.
std::optional<std::map<std::string, std::string>> ParsePristineList(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : base::text::Split(text, "\n")) {
    if (line.empty()) continue;
    const size_t gap = line.find("  ");
    if (gap != 64 || line.size() <= gap + 2) return std::nullopt;
    out.emplace(std::string(line.substr(gap + 2)), std::string(line.substr(0, gap)));
  }
  return out;
}

}  // namespace

namespace {

// Whether the directory `dir` may give way to a pristine copy, as
// CheckPristineTarget says, its messages naming it `shown`. With `whole` it
// must also be a copy whose every listed file is there: one that can take
// the place of the copy it was.
Result<void> JudgePristine(const std::string& dir, std::string_view shown, bool whole,
                           fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> st = fs.Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::fs::ErrNotExist())) return base::Ok();
    return st.error();
  }
  if (!st->is_dir) {
    return Errorf(
        "--pristine %s is not a directory; name a new directory or an earlier pristine copy",
        shown);
  }
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return entries.error();
  auto foreign = [&](std::string_view name) {
    return Errorf(
        "--pristine %s holds %s, which this tool did not write there; name a new directory or an "
        "earlier pristine copy",
        shown, name);
  };
  if (entries->empty() && !whole) return base::Ok();
  std::optional<std::map<std::string, std::string>> listed;
  if (Result<std::string> list = ReadJournalFile(base::fs::Join(dir, kPristineListName), fs)) {
    listed = ParsePristineList(*list);
  }
  if (whole && !listed) return foreign("no list of its files");
  size_t present = 0;
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name == kPristineListName && listed) continue;
    // A writer's lock, left by a later open of the copy, holds nothing; the
    // mark that open put names the copy a journal.
    if (e.name == fsutil::kStoreLockName && e.is_regular) {
      Result<base::fs::FileInfo> lock = fs.Lstat(base::fs::Join(dir, e.name));
      if (lock && lock->size == 0) continue;
    }
    if (e.name == fsutil::kStoreMarkName && e.is_regular) {
      Result<std::string> mark = ReadJournalFile(base::fs::Join(dir, e.name), fs);
      if (mark && *mark == fsutil::StoreMarkText(fsutil::StoreKind::kJournal)) continue;
    }
    if (!listed || !e.is_regular) return foreign(e.name);
    auto it = listed->find(e.name);
    if (it == listed->end()) return foreign(e.name);
    Result<std::string> data = ReadJournalFile(base::fs::Join(dir, e.name), fs);
    if (!data || FileSum(*data) != it->second) return foreign(e.name);
    ++present;
  }
  if (whole && present != listed->size()) return foreign("only part of the files its list names");
  return base::Ok();
}

// Removes the copy at `dir`: its list last, so that a removal cut short
// leaves a directory still judged a copy of ours (or an empty one), which
// the next copy removes in turn.
Result<void> RemoveCopy(const std::string& dir, fsutil::FileSystem& fs) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return entries.error();
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name == kPristineListName) continue;
    if (Result<void> r = fs.RemoveAll(base::fs::Join(dir, e.name)); !r) return r;
  }
  return fs.RemoveAll(dir);
}

// The prefix of the name an earlier copy of `target` is moved aside to.
std::string AsidePrefix(const std::string& target) {
  return "." + base::fs::Base(target) + ".old-";
}

// The lock beside `target` that every copy to it holds from its first step
// to its last, so that no copy takes another's staging for a stopped one.
std::string CopyLockPath(const std::string& target) {
  return base::fs::Join(base::fs::Dir(target), "." + base::fs::Base(target) + ".lock");
}

// Whether `file`, opened at `path`, is the file at `path` now: the check a
// store's writer makes of its lock before each write.
bool HeldAtName(fsutil::File& file, const std::string& path, fsutil::FileSystem& fs) {
  return fsutil::CheckLockedDir(fs, base::fs::Dir(path), file, "demo").has_value();
}

// The copy lock, held until it goes: its file is removed first, while it is
// still held, so that no lock file is left beside the target and no other
// copy can have taken it meanwhile.
class CopyLock {
 public:
  CopyLock(std::unique_ptr<fsutil::File> file, std::string path, fsutil::FileSystem& fs)
      : file_(std::move(file)), path_(std::move(path)), fs_(fs) {}
  CopyLock(const CopyLock&) = delete;
  CopyLock& operator=(const CopyLock&) = delete;
  ~CopyLock() {
    if (HeldAtName(*file_, path_, fs_)) (void)fs_.Remove(path_);
    (void)file_->Close();
  }

 private:
  std::unique_ptr<fsutil::File> file_;
  const std::string path_;
  fsutil::FileSystem& fs_;
};

// Takes the copy lock of `target` without waiting. A lock file another copy
// gave up while this one opened it is opened again, so that the lock held is
// on the file at its name.
Result<std::unique_ptr<CopyLock>> LockCopies(const std::string& target, fsutil::FileSystem& fs) {
  const std::string path = CopyLockPath(target);
  for (int tries = 0; tries < 3; ++tries) {
    Result<std::unique_ptr<fsutil::File>> file = fsutil::OpenLockFile(path, fs);
    if (!file) return Errorf("lock pristine copy %s: %w", target, file.error());
    if (Result<void> held = (*file)->LockExclusive(); !held) {
      if (base::Is(held.error(), flock::ErrWouldBlock())) break;
      return Errorf("lock pristine copy %s: %w", target, held.error());
    }
    if (HeldAtName(**file, path, fs)) {
      return std::make_unique<CopyLock>(*std::move(file), path, fs);
    }
  }
  return Errorf("another run is writing a pristine copy at %s", target);
}

// The prefix of the name a copy to `target` is built under.
std::string StagingPrefix(const std::string& target) {
  return "." + base::fs::Base(target) + ".tmp-";
}

// The hex digits of the marker of a copy's run in its staging name.
constexpr size_t kRunHexLen = 32;

// The check that follows the run's marker in its staging name, which only a
// copy to `target` gives it: a folder of someone else's that looks like a
// staging folder is never taken for one.
std::string StagingCheck(const std::string& target, std::string_view run) {
  const std::string digest = base::crypto::Sha256("tevuctl pristine copy staging\n" +
                                                  base::fs::Base(target) + "\n" + std::string(run));
  return base::encoding::HexEncode(digest).substr(0, 16);
}

bool IsStagingName(const std::string& target, std::string_view name) {
  const std::string prefix = StagingPrefix(target);
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() != kRunHexLen + 1 + 16 || rest[kRunHexLen] != '.') return false;
  const std::string_view run = rest.substr(0, kRunHexLen);
  if (run.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return rest.substr(kRunHexLen + 1) == StagingCheck(target, run);
}

// Makes the staging directory of a new run of a copy to `target` (mode 0700)
// and returns its path.
Result<std::string> MakeStaging(const std::string& target, fsutil::FileSystem& fs) {
  Result<std::string> drawn = base::crypto::RandomBytes(kRunHexLen / 2);
  if (!drawn) return drawn.error();
  const std::string run = base::encoding::HexEncode(*drawn);
  const std::string dir = base::fs::Join(
      base::fs::Dir(target), StagingPrefix(target) + run + "." + StagingCheck(target, run));
  // A marker is drawn from 2^128: a name that stands already is not this
  // run's, and is left alone.
  if (fs.Lstat(dir)) return Errorf("mkdir %s: file exists", dir);
  if (Result<void> m = fs.MkdirAll(dir, 0700); !m) return m.error();
  return dir;
}

// Removes what a copy to `target` stopped before its rename left: its
// staging directory, known by its name (IsStagingName). Only with the copy
// lock held, so that no running copy's staging is taken. Anything else
// beside `target` is left as it is.
Result<void> RemoveStoppedStaging(const std::string& target, fsutil::FileSystem& fs) {
  const std::string parent = base::fs::Dir(target);
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(parent);
  if (!entries) return entries.error();
  bool removed = false;
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir || e.is_symlink || !IsStagingName(target, e.name)) continue;
    if (Result<void> r = fs.RemoveAll(base::fs::Join(parent, e.name)); !r) return r;
    removed = true;
  }
  if (removed) return fsutil::SyncDir(parent, fs);
  return base::Ok();
}

// Puts right what a copy stopped between its two renames, or while it
// removed the earlier copy, left beside `target`: an earlier copy moved
// aside goes back, both renames flushed, when nothing stands at `target` and
// it is whole; it is removed when `target` holds a copy of ours. Anything
// else beside `target` is left as it is.
Result<void> TidyAside(const std::string& target, fsutil::FileSystem& fs) {
  const std::string parent = base::fs::Dir(target);
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(parent);
  if (!entries) return entries.error();
  bool absent = !fs.Lstat(target);
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir || !e.name.starts_with(AsidePrefix(target))) continue;
    const std::string aside = base::fs::Join(parent, e.name);
    if (absent) {
      if (!JudgePristine(aside, aside, true, fs)) continue;
      if (Result<void> r = fs.Rename(aside, target); !r) return r;
      if (Result<void> s = fsutil::SyncDir(parent, fs); !s) return s;
      absent = false;
      continue;
    }
    if (!JudgePristine(aside, aside, false, fs) || !JudgePristine(target, target, true, fs)) {
      continue;
    }
    if (Result<void> r = RemoveCopy(aside, fs); !r) return r;
  }
  return base::Ok();
}

}  // namespace

Result<void> CheckPristineTarget(std::string_view dst, fsutil::FileSystem& fs) {
  return JudgePristine(base::fs::Clean(dst), dst, false, fs);
}

CopyResult CopyJournalFiles(std::string_view src, std::string_view dst, fsutil::FileSystem& fs) {
  CopyResult out;
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(src);
  if (!entries) {
    out.err = Errorf("read journal for the pristine copy: %w", entries.error());
    return out;
  }
  const std::string target = base::fs::Clean(dst);
  const std::string parent = base::fs::Dir(target);
  if (Result<void> made = fs.MkdirAll(parent, 0700); !made) {
    out.err = Errorf("create pristine copy directory: %w", made.error());
    return out;
  }
  // Held to the end: what stopped copies left is theirs to remove only while
  // no other copy is at work beside the target.
  Result<std::unique_ptr<CopyLock>> lock = LockCopies(target, fs);
  if (!lock) {
    out.err = lock.error();
    return out;
  }
  if (Result<void> removed = RemoveStoppedStaging(target, fs); !removed) {
    out.err =
        Errorf("remove what a stopped pristine copy left beside %s: %w", target, removed.error());
    return out;
  }
  // A copy stopped between its two renames left the earlier copy aside: it
  // takes its place again before the place is judged.
  if (Result<void> tidied = TidyAside(target, fs); !tidied) {
    out.err = Errorf("put pristine copy in place at %s: %w", target, tidied.error());
    return out;
  }
  // The copy is built beside its place and renamed into it whole, so that a
  // copy cut short is never taken for the evidence: an operator's coverage
  // run over half a journal would report the missing half as removed.
  Result<std::string> staging = MakeStaging(target, fs);
  if (!staging) {
    out.err = Errorf("create pristine copy directory: %w", staging.error());
    return out;
  }
  auto fail = [&](base::Error err) {
    (void)fs.RemoveAll(*staging);
    return CopyResult{.copied = 0, .err = std::move(err)};
  };
  int copied = 0;
  std::string list;
  for (const base::fs::DirEntry& e : *entries) {
    // Only the journal's own files are its evidence: not its lock, which
    // holds no journal content, nor a writer's temporary file, which may be
    // gone by the time it would be read.
    if (e.is_dir || !journal::IsJournalFile(e.name)) continue;
    Result<std::string> data = ReadJournalFile(base::fs::Join(src, e.name), fs);
    if (!data) return fail(Errorf("read %s: %w", e.name, data.error()));
    if (Result<void> w = fsutil::ReplaceFile(base::fs::Join(*staging, e.name), *data, {}, fs); !w) {
      return fail(Errorf("write %s: %w", e.name, w.error()));
    }
    list += FileSum(*data) + "  " + e.name + "\n";
    ++copied;
  }
  if (copied == 0) return fail(Errorf("the journal directory %s holds no files to copy", src));
  if (Result<void> w =
          fsutil::ReplaceFile(base::fs::Join(*staging, kPristineListName), list, {}, fs);
      !w) {
    return fail(Errorf("write %s: %w", kPristineListName, w.error()));
  }
  if (Result<void> synced = fsutil::SyncDir(*staging, fs); !synced) {
    return fail(Errorf("flush pristine copy %s: %w", *staging, synced.error()));
  }
  // An earlier copy makes way only for a whole new one, and comes back when
  // the new one cannot take its place.
  // What stands at --pristine is replaced only while it is an earlier copy
  // of ours: a folder of the operator's own keeps its files.
  if (Result<void> ours = CheckPristineTarget(target, fs); !ours) return fail(ours.error());
  std::optional<std::string> earlier;
  auto put_back = [&] {
    if (fs.Rename(*earlier, target)) (void)fsutil::SyncDir(parent, fs);
  };
  if (Result<base::fs::FileInfo> st = fs.Lstat(target); st && st->is_dir) {
    Result<std::string> aside = fs.MkdirTemp(parent, AsidePrefix(target) + "*");
    if (!aside) return fail(Errorf("put pristine copy in place at %s: %w", target, aside.error()));
    (void)fs.Remove(*aside);
    if (Result<void> moved = fs.Rename(target, *aside); !moved) {
      return fail(Errorf("put pristine copy in place at %s: %w", target, moved.error()));
    }
    earlier = *aside;
    // What stands at --pristine was judged above; anyone may have put a
    // file in it since. Judged again where no one reaches it by that name,
    // it is given up only as the copy it was.
    if (Result<void> still = JudgePristine(*earlier, dst, false, fs); !still) {
      put_back();
      return fail(still.error());
    }
    // The earlier copy stands durably aside before its name is given up.
    if (Result<void> synced = fsutil::SyncDir(parent, fs); !synced) {
      put_back();
      return fail(Errorf("flush pristine copy %s: %w", parent, synced.error()));
    }
  }
  if (Result<void> placed = fs.Rename(*staging, target); !placed) {
    if (earlier) put_back();
    return fail(Errorf("put pristine copy in place at %s: %w", target, placed.error()));
  }
  out.copied = copied;
  // The earlier copy is removed only once the new one's rename is durable:
  // before that, a power loss may undo the rename, and must find the
  // earlier copy where it was.
  if (Result<void> synced = fsutil::SyncDir(parent, fs); !synced) {
    out.err = Errorf("flush pristine copy %s: %w", parent, synced.error());
    return out;
  }
  if (earlier) {
    if (Result<void> removed = RemoveCopy(*earlier, fs); !removed) {
      out.err = Errorf("remove the earlier pristine copy %s: %w", *earlier, removed.error());
    }
  }
  return out;
}

Result<std::string> JournalRecordFile(std::string_view dir, fsutil::FileSystem& fs) {
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("read journal directory: %w", entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".records.jsonl")) return base::fs::Join(dir, e.name);
  }
  return Errorf("journal directory %s holds no .records.jsonl file", dir);
}

Result<Tampered> TamperOneByte(std::string_view path, std::string_view work_id,
                               fsutil::FileSystem& fs) {
  Result<std::string> data = ReadJournalFile(std::string(path), fs);
  if (!data) return Errorf("read the sealed record file: %w", data.error());
  constexpr std::string_view kKey = R"("work_id":")";
  const size_t at = data->find(kKey);
  if (at == std::string::npos) return Errorf("no work_id field found in %s", path);
  const size_t o = at + kKey.size();
  if (o >= data->size()) return Errorf("the work_id field in %s has no value", path);
  if (!std::string_view(*data).substr(o).starts_with(work_id)) {
    return Errorf(
        "the work_id field in %s does not hold %q, so this is not the record the demo sealed", path,
        work_id);
  }
  const char before = (*data)[o];
  if (before < 'a' || before > 'z') {
    return Errorf("the byte at offset %d is %q, not a lowercase letter, so this is not the work id",
                  o, std::string(1, before));
  }
  const char after = before == 'z' ? 'a' : static_cast<char>(before + 1);
  (*data)[o] = after;
  if (Result<void> w = fsutil::ReplaceFile(path, *data, {}, fs); !w) {
    return Errorf("write the tampered record file: %w", w.error());
  }
  return Tampered{.offset = static_cast<int64_t>(o), .before = before, .after = after};
}

Result<std::string> JsonIndent(std::string_view raw) {
  std::string compact;
  if (Result<void> r = base::json::AppendCompact(compact, raw, false); !r) {
    return Errorf("indent the attestation: %w", r.error());
  }
  std::string out;
  base::json::AppendIndented(out, compact, "", "  ");
  return out;
}

}  // namespace tevu::demo
