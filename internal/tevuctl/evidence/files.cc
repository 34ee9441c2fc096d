/*
 * Copies, hashes and lists the files of an evidence pack, turns a tenant's journal into a coverage
 * document on disk, and locates the tevuverify program. Copying and hashing share one chunked read
 * loop, so a file is never held in memory whole. PackFiles yields the sorted names that
 * WriteSHA256SUMS can take, and the hash returned by CopyFileFlushed can be passed to it to save a
 * second read. The WriteCoverageJSON overloads form a chain: read the journal, reconcile it with
 * optional rail evidence, then write and decode the report. File access goes through the
 * FileSystem passed in, and failures come back as results or, in the lookups, as an empty string.
 */
#include "internal/tevuctl/evidence/files.h"

#include <algorithm>
#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/sys/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/coverage/coverage.h"
#include "internal/evidencepack/sums.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/coverage.h"
#include "internal/tevuctl/journal/journal.h"

namespace tevu::tevuctl::evidence {

namespace {

// 64 << 10 is 65536 bytes: a file of 100000 bytes arrives as 65536 and then 34464 when each read
// fills the buffer.
constexpr size_t kCopyBuffer = 64 << 10;

// Reads `in` from its start, kCopyBuffer bytes at a time, and hands each
// chunk to `take`; the first failure of a read or of `take` ends it.
template <typename Take>
base::Result<void> ReadChunks(fsutil::File& in, Take take) {
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  for (int64_t offset = 0;;) {
    base::Result<size_t> n = in.ReadAt(buf.get(), kCopyBuffer, offset);
    if (!n) return std::move(n).error();
    // Only a read of zero bytes means the end. A short read does not, so the loop advances by the
    // count it got and asks again.
    if (*n == 0) return base::Ok();
    offset += static_cast<int64_t>(*n);
    // The chunk points into the reused buffer and is overwritten by the next read, so `take` must
    // not keep the view.
    if (base::Result<void> t = take(std::string_view(buf.get(), *n)); !t) return t;
  }
}

// A failed Stat counts as "not a file", so callers move on to their next candidate instead of
// reporting an error.
bool IsFileEntry(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<base::fs::FileInfo> info = fs.Stat(path);
  return info && !info->is_dir;
}

// Appends to both vectors without clearing them. Names are relative to `root` and joined with "/",
// and an empty `rel` stands for the root itself, which is not listed. After an error the vectors
// still hold what was found so far.
base::Result<void> Walk(std::string_view root, std::string_view rel,
                        std::vector<std::string>& files, std::vector<std::string>& dirs,
                        fsutil::FileSystem& fs) {
  base::Result<std::vector<base::fs::DirEntry>> entries =
      fs.ReadDir(rel.empty() ? std::string(root) : base::fs::Join(root, rel));
  if (!entries) return std::move(entries).error();
  for (const base::fs::DirEntry& e : *entries) {
    std::string name = rel.empty() ? e.name : std::string(rel) + "/" + e.name;
    if (e.is_dir) {
      if (base::Result<void> w = Walk(root, name, files, dirs, fs); !w) return w;
      // Added after the recursion, so a directory follows everything beneath it: for a/b the order
      // is "a/b", then "a". A caller can remove directories in this order without meeting a parent
      // before its children.
      dirs.push_back(std::move(name));
    } else {
      files.push_back(std::move(name));
    }
  }
  return {};
}

}  // namespace

bool IsPackIntegrityName(std::string_view name) {
  // Only the last path element is compared, so "sub/MANIFEST.json" matches as well as
  // "MANIFEST.json".
  std::string base = base::fs::Base(name);
  return base == "MANIFEST.json" || base == "SHA256SUMS";
}

base::Result<void> WalkPack(std::string_view root, std::vector<std::string>& files,
                            std::vector<std::string>& dirs, fsutil::FileSystem& fs) {
  return Walk(root, "", files, dirs, fs);
}

base::Result<std::vector<std::string>> PackFiles(std::string_view root, fsutil::FileSystem& fs) {
  std::vector<std::string> files, dirs;
  if (base::Result<void> w = WalkPack(root, files, dirs, fs); !w) return std::move(w).error();
  std::erase_if(files, [](const std::string& f) { return IsPackIntegrityName(f); });
  // Makes the result independent of the order ReadDir gives. Whole paths are compared byte by
  // byte, so "a.txt" comes before "a/b", as "." sorts below "/".
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// Copies `src` to `dst` as CopyFile does, handing each chunk to `also` once
// it is written, and flushes `dst` before it is closed when `flush` is set.
template <typename Also>
base::Result<void> CopyChunks(std::string_view src, std::string_view dst, fsutil::FileSystem& fs,
                              bool flush, const Also& also) {
  // The source is named by a flag: a FIFO or a device is refused at once.
  base::Result<std::unique_ptr<fsutil::File>> in =
      fsutil::OpenRegular(src, fsutil::Links::kFollow, fs);
  if (!in) return std::move(in).error();
  // Opened only once the source is open, because kTruncate empties an existing `dst`; a missing or
  // refused source leaves it untouched. A failure after this point leaves a partial file behind,
  // which the caller has to deal with.
  base::Result<std::unique_ptr<fsutil::File>> out = fs.Open(
      dst,
      base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kTruncate,
      0666);
  if (!out) return std::move(out).error();
  base::Result<void> copied = ReadChunks(**in, [&](std::string_view chunk) -> base::Result<void> {
    if (base::Result<void> w = (*out)->Write(chunk); !w) return w;
    also(chunk);
    return base::Ok();
  });
  if (!copied) return copied;
  if (flush) {
    if (base::Result<void> s = fsutil::SyncFile(**out); !s) return s;
  }
  // Closed explicitly so that an error reported only at close still fails the copy.
  return (*out)->Close();
}

}  // namespace

base::Result<void> CopyFile(std::string_view src, std::string_view dst, fsutil::FileSystem& fs) {
  return CopyChunks(src, dst, fs, /*flush=*/false, [](std::string_view) {});
}

// The hash is taken from the chunks as they are written, so it describes the bytes sent to `dst`
// even if `src` changes later. It is returned only after the flush and the close have both
// succeeded.
base::Result<std::string> CopyFileFlushed(std::string_view src, std::string_view dst,
                                          fsutil::FileSystem& fs) {
  base::crypto::Sha256Hasher h;
  base::Result<void> copied =
      CopyChunks(src, dst, fs, /*flush=*/true, [&h](std::string_view chunk) { h.Update(chunk); });
  if (!copied) return copied.error();
  return base::encoding::HexEncode(h.Final());
}

base::Result<std::string> FileSHA256(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::unique_ptr<fsutil::File>> in =
      fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!in) return std::move(in).error();
  base::crypto::Sha256Hasher h;
  base::Result<void> read = ReadChunks(**in, [&h](std::string_view chunk) {
    h.Update(chunk);
    return base::Result<void>(base::Ok());
  });
  if (!read) return read.error();
  return base::encoding::HexEncode(h.Final());
}

// Writes one line per name, in the order given. A name found in `hashed` uses that hex hash as it
// stands and its file is not opened; the others are read from under `root`. The keys must
// therefore be spelled exactly like the entries of `names`. The sums file is written last, so a
// failed hash leaves any earlier one unchanged.
base::Result<void> WriteSHA256SUMS(std::string_view root, const std::vector<std::string>& names,
                                   fsutil::FileSystem& fs,
                                   const std::map<std::string, std::string>& hashed) {
  std::string out;
  for (const std::string& name : names) {
    if (auto known = hashed.find(name); known != hashed.end()) {
      out += evidencepack::SHA256SUMSLine(known->second, name);
      continue;
    }
    base::Result<std::string> sum = FileSHA256(base::fs::Join(root, name), fs);
    if (!sum) return std::move(sum).error();
    out += evidencepack::SHA256SUMSLine(*sum, name);
  }
  return fsutil::WriteFile(base::fs::Join(root, "SHA256SUMS"), out, 0644, fs);
}

// Reports failure inside the result: `open_error` when the store cannot be opened, `read_error`
// when the snapshot or the close fails. At most one is set, and `view` is filled only when neither
// is, so callers must check both before using it.
TenantJournal ReadTenantJournal(std::string_view dir, std::string_view tenant,
                                fsutil::FileSystem& fs) {
  TenantJournal out;
  base::Result<std::unique_ptr<journal::JournalStore>> store =
      journal::NewFileStoreReadOnly(dir, fs);
  if (!store) {
    out.open_error = std::move(store).error();
    return out;
  }
  base::Result<journal::TenantView> snap = (*store)->Snapshot(tenant, 0);
  // Closed before the snapshot is examined, so the store is closed on both paths. If both calls
  // fail, the snapshot's error is the one kept.
  base::Result<void> closed = (*store)->Close();
  if (!snap) {
    out.read_error = std::move(snap).error();
  } else if (!closed) {
    out.read_error = std::move(closed).error();
  } else {
    out.view = *std::move(snap);
  }
  return out;
}

base::Result<evidencereport::Attestation> WriteCoverageJSON(std::string_view journal_dir,
                                                            std::string_view tenant,
                                                            std::string_view rail_path,
                                                            std::string_view dest,
                                                            fsutil::FileSystem& fs) {
  // The journal is read before the rail file, as its errors come first.
  TenantJournal j = ReadTenantJournal(journal_dir, tenant, fs);
  if (j.open_error) return *j.open_error;
  if (j.read_error) return *j.read_error;
  return WriteCoverageJSON(j.view, rail_path, dest, fs);
}

// `dest` is written only after reconciliation succeeds, so a bad rail file does not disturb an
// existing document.
base::Result<evidencereport::Attestation> WriteCoverageJSON(const journal::TenantView& journal,
                                                            std::string_view rail_path,
                                                            std::string_view dest,
                                                            fsutil::FileSystem& fs) {
  base::Result<coverage::Reconciliation> rec = ReconcileCoverage(journal, rail_path, fs);
  if (!rec) return std::move(rec).error();
  return WriteCoverageJSON(*rec, dest, fs);
}

base::Result<coverage::Reconciliation> ReconcileCoverage(const journal::TenantView& journal,
                                                         std::string_view rail_path,
                                                         fsutil::FileSystem& fs) {
  std::vector<coverage::RailEvidence> rail;
  // An empty path means there is no rail evidence: reconciliation then runs with an empty list,
  // which is not an error.
  if (!rail_path.empty()) {
    base::Result<std::vector<coverage::RailEvidence>> loaded = LoadRailEvidence(rail_path, fs);
    if (!loaded) return std::move(loaded).error();
    rail = *std::move(loaded);
  }
  return coverage::ReconcileDetailed(journal.records, journal.receipts, rail);
}

base::Result<evidencereport::Attestation> WriteCoverageJSON(const coverage::Reconciliation& rec,
                                                            std::string_view dest,
                                                            fsutil::FileSystem& fs) {
  base::Result<std::string> doc = rec.report.Attestation();
  if (!doc) return std::move(doc).error();
  if (base::Result<void> w = fsutil::WriteFile(dest, *doc, 0644, fs); !w) return w.error();
  // The file holds exactly these bytes: they are decoded here rather than
  // read back.
  return base::json::Decode<evidencereport::Attestation>(*doc);
}

// Tries the directories in list order and returns the first match, or "" if there is none. The
// platform's executable suffix is added here, so `name` is passed without it.
std::string LookPath(std::string_view name, std::string_view path_list, fsutil::FileSystem& fs) {
  const std::string file = std::string(name) + std::string(base::sys::kExecutableSuffix);
  std::string_view rest = path_list;
  for (;;) {
    size_t colon = rest.find(base::sys::kPathListSeparator);
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory: with ":" as separator, "/a::/b" tries "/a", "."
    // and "/b". An empty list is likewise one empty entry, which is why FindTEVUVerify skips an
    // empty PATH.
    std::string candidate = base::fs::Join(dir.empty() ? std::string_view(".") : dir, file);
    base::Result<base::fs::FileInfo> info = fs.Stat(candidate);
    // Where the platform has execute bits, one of the three is enough: 0755 & 0111 is nonzero and
    // matches, while 0644 & 0111 is 0 and the search goes on. Elsewhere, being a non-directory
    // suffices.
    if (info && !info->is_dir && (!base::sys::kHasExecuteBits || (info->mode & 0111) != 0)) {
      return candidate;
    }
    // Checked after the candidate, so the last entry, which has no separator behind it, is still
    // tried.
    if (colon == std::string_view::npos) return "";
    rest = rest.substr(colon + 1);
  }
}

// Gives "" when the executable's path is unknown, which FindTEVUVerify takes as having no program
// directory to search.
std::string ProgramDir() {
  const std::string self = base::sys::ExecutablePath();
  return self.empty() ? std::string() : base::fs::Dir(self);
}

// The order is the TEVUVERIFY variable, then PATH, then `program_dir`. A variable that names no
// file does not end the search. Execute bits are checked only for PATH entries; the other two need
// only be non-directories.
std::string FindTEVUVerify(const Env& env, std::string_view program_dir, fsutil::FileSystem& fs) {
  std::string named(base::text::TrimSpace(env.Get("TEVUVERIFY")));
  if (!named.empty() && IsFileEntry(named, fs)) return named;
  if (std::optional<std::string> path = env.Lookup("PATH"); path && !path->empty()) {
    if (std::string found = LookPath("tevuverify", *path, fs); !found.empty()) return found;
  }
  if (!program_dir.empty()) {
    std::string beside =
        base::fs::Join(program_dir, "tevuverify" + std::string(base::sys::kExecutableSuffix));
    if (IsFileEntry(beside, fs)) return beside;
  }
  return "";
}

}  // namespace tevu::tevuctl::evidence
