#include "internal/fsutil/store_kind.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {
namespace {

using base::Error;
using base::text::Sprintf;

enum class Match {
  kWhole,   // the name is the text
  kEnding,  // the name ends with the text (and holds `also`)
  kDir,     // a directory of that name
};

struct Mark {
  StoreKind kind;
  Match how;
  std::string_view text;
  std::string_view also = {};
};

// Every entry a store writes in its directory that tells its kind, as the
// stores name them. store.lock is no kind's: several stores take it.
constexpr Mark kMarks[] = {
    {StoreKind::kJournal, Match::kEnding, ".records.jsonl"},
    {StoreKind::kJournal, Match::kEnding, ".receipts.jsonl"},
    {StoreKind::kJournal, Match::kEnding, ".head.json"},
    {StoreKind::kCustody, Match::kEnding, ".secrets.json"},
    {StoreKind::kCustody, Match::kEnding, ".access.jsonl"},
    {StoreKind::kCustody, Match::kWhole, ".custody.lock"},
    {StoreKind::kAccess, Match::kWhole, "access.jsonl"},
    {StoreKind::kAccess, Match::kWhole, "access.head.json"},
    {StoreKind::kApprovals, Match::kWhole, "approvals.jsonl"},
    {StoreKind::kApprovals, Match::kWhole, "approvals.head.json"},
    {StoreKind::kFreeze, Match::kEnding, ".freeze.json"},
    {StoreKind::kFreeze, Match::kWhole, "freeze.id"},
    {StoreKind::kWork, Match::kEnding, ".work.jsonl"},
    {StoreKind::kWork, Match::kEnding, ".head.json"},
    {StoreKind::kLifecycle, Match::kEnding, ".json", "__"},
    {StoreKind::kLifecycle, Match::kDir, "offboardings"},
    {StoreKind::kSessions, Match::kWhole, "sessions.json"},
    {StoreKind::kKeys, Match::kWhole, "manifest.json"},
    {StoreKind::kKeys, Match::kWhole, "manifest.json.lock"},
    {StoreKind::kEstate, Match::kWhole, "estate.json"},
    {StoreKind::kEstate, Match::kDir, "openapi"},
    {StoreKind::kEstate, Match::kDir, "kong"},
    {StoreKind::kEstate, Match::kDir, "mcp"},
    {StoreKind::kPack, Match::kWhole, "MANIFEST.json"},
    {StoreKind::kPack, Match::kWhole, "SCOPE.md"},
    {StoreKind::kPack, Match::kWhole, "DOES_NOT_PROVE.md"},
};

// The name of the file a side file or a temporary file was made for: a
// replacement's ".NAME.tmp-HEX" or "NAME.tmp", a torn line's
// "NAME.torn-...", a staged "NAME.pending" or "NAME.pending-...".
std::string_view MadeFor(std::string_view name) {
  if (name.starts_with(".")) {
    if (size_t at = name.find(".tmp-", 1); at != std::string_view::npos) {
      name = name.substr(1, at - 1);
    }
  }
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  for (std::string_view infix : {".torn-", ".pending-"}) {
    if (size_t at = name.find(infix); at != std::string_view::npos && at > 0) {
      name = name.substr(0, at);
    }
  }
  if (name.ends_with(".pending") && name.size() > 8) name.remove_suffix(8);
  return name;
}

bool Matches(const Mark& m, std::string_view name, bool is_dir) {
  switch (m.how) {
    case Match::kDir:
      return is_dir && name == m.text;
    case Match::kWhole:
      return !is_dir && MadeFor(name) == m.text;
    case Match::kEnding: {
      if (is_dir) return false;
      std::string_view base = MadeFor(name);
      return base.size() > m.text.size() && base.ends_with(m.text) &&
             (m.also.empty() || base.find(m.also) != std::string_view::npos);
    }
  }
  return false;
}

// The document kind of a store kept in one file, whose lines carry its marks.
std::optional<DocumentKind> DocumentOf(StoreKind kind) {
  switch (kind) {
    case StoreKind::kSurface:
      return DocumentKind::kSurfaceRegister;
    case StoreKind::kProvision:
      return DocumentKind::kGrantRegister;
    default:
      return std::nullopt;
  }
}

// How telling a mark is: a whole name or a directory before an ending, a
// longer ending before a shorter.
size_t Weight(const Mark& m) { return m.how == Match::kEnding ? m.text.size() : 1000; }

}  // namespace

std::string_view StoreKindNoun(StoreKind kind) {
  switch (kind) {
    case StoreKind::kJournal:
      return "a journal";
    case StoreKind::kCustody:
      return "a custody store";
    case StoreKind::kAccess:
      return "an access register";
    case StoreKind::kApprovals:
      return "an approval register";
    case StoreKind::kFreeze:
      return "a freeze store";
    case StoreKind::kWork:
      return "a work register";
    case StoreKind::kLifecycle:
      return "a lifecycle register";
    case StoreKind::kSessions:
      return "a session store";
    case StoreKind::kKeys:
      return "a key directory";
    case StoreKind::kEstate:
      return "an estate directory";
    case StoreKind::kPack:
      return "an evidence pack";
    case StoreKind::kProvision:
      return "a grant register";
    case StoreKind::kSurface:
      return "a surface register";
  }
  return "a store";
}

std::vector<StoreKind> KindsOfEntry(std::string_view name, bool is_dir) {
  std::vector<const Mark*> hits;
  for (const Mark& m : kMarks) {
    if (Matches(m, name, is_dir)) hits.push_back(&m);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Mark* a, const Mark* b) { return Weight(*a) > Weight(*b); });
  std::vector<StoreKind> out;
  for (const Mark* m : hits) {
    if (std::find(out.begin(), out.end(), m->kind) == out.end()) out.push_back(m->kind);
  }
  return out;
}

const Error& ErrOtherStoreKind() {
  static const Error err = Error::New("holds another kind's store");
  return err;
}

base::Result<void> CheckStoreDir(FileSystem& fs, std::string_view dir, StoreKind want) {
  // What cannot be looked at, or is no directory, is the store's own open to
  // refuse in its own words.
  base::Result<base::fs::FileInfo> st = fs.Stat(dir);
  if (!st || !st->is_dir) return base::Ok();
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return entries.error();
  std::sort(
      entries->begin(), entries->end(),
      [](const base::fs::DirEntry& a, const base::fs::DirEntry& b) { return a.name < b.name; });
  // The entry named is the first that only one other kind writes, so that a
  // work register's directory is not called a journal for the head file the
  // two share; failing that, the first another kind writes.
  std::optional<std::pair<std::string, StoreKind>> named;
  for (const base::fs::DirEntry& e : *entries) {
    bool is_dir = e.is_dir;
    if (e.is_symlink) {
      base::Result<base::fs::FileInfo> to = fs.Stat(base::fs::Join(dir, e.name));
      is_dir = to && to->is_dir;
    }
    std::vector<StoreKind> kinds = KindsOfEntry(e.name, is_dir);
    if (kinds.empty() || std::find(kinds.begin(), kinds.end(), want) != kinds.end()) continue;
    if (kinds.size() == 1) {
      named.emplace(e.name, kinds.front());
      break;
    }
    if (!named) named.emplace(e.name, kinds.front());
  }
  if (named) {
    return Error::Wrap(Sprintf("%s holds %s (%s), not %s", dir, StoreKindNoun(named->second),
                               named->first, StoreKindNoun(want)),
                       {ErrOtherStoreKind()});
  }
  return base::Ok();
}

base::Result<void> CheckStoreFile(FileSystem& fs, std::string_view path, StoreKind want) {
  base::Result<base::fs::FileInfo> st = fs.Stat(path);
  if (!st) return base::Ok();  // a new store, or the store's own open says why not
  if (st->is_dir) {
    return Error::Wrap(Sprintf("%s is a directory, not %s", path, StoreKindNoun(want)),
                       {ErrNotRegular()});
  }
  const std::optional<DocumentKind> doc = DocumentOf(want);
  if (!st->is_regular || !doc) return base::Ok();
  // The first line says what the file is; a line longer than a store writes
  // is its own open's to refuse, so no more than one is read.
  base::Result<std::string> head = ReadFileAtMost(path, kMaxStoredLineBytes + 1, fs);
  if (!head) return base::Ok();
  if (base::Result<void> kind = CheckDocumentKind(*head, *doc); !kind) {
    return Error::Wrap(Sprintf("%s %s", path, kind.error().Message()),
                       {ErrOtherStoreKind(), kind.error()});
  }
  return base::Ok();
}

}  // namespace tevu::fsutil
