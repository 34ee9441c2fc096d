#include "internal/fsutil/store_kind.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/document_kind.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {
namespace {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;

enum class Match {
  kWhole,   // the name is the text
  kEnding,  // the name ends with the text (and holds `also`)
  kDir,     // a directory of that name
};

// What an entry of the name must be to mark its kind in a directory with no
// store mark.
enum class Judged {
  kByName,     // the name tells: no one else writes it
  kByContent,  // a file holding a document of one of `content`'s kinds
  kBeside,     // nothing alone: only beside what marks its kind
};

using DK = DocumentKind;

struct Mark {
  StoreKind kind;
  Match how;
  std::string_view text;
  std::string_view also = {};
  Judged judged = Judged::kByName;
  std::array<std::optional<DocumentKind>, 3> content = {};
};

// Every entry a store writes in its directory that tells its kind, as the
// stores name them. store.lock is no kind's: every store takes it.
constexpr Mark kMarks[] = {
    {StoreKind::kJournal, Match::kEnding, ".records.jsonl"},
    {StoreKind::kJournal, Match::kEnding, ".receipts.jsonl"},
    {StoreKind::kJournal, Match::kEnding, ".head.json"},
    {StoreKind::kJournal, Match::kWhole, ".tevu-pristine-copy"},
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
    {StoreKind::kLifecycle,
     Match::kEnding,
     ".json",
     "__",
     Judged::kByContent,
     {DK::kOnboardingRecord, DK::kOffboardingRecord, DK::kStagedLifecycleRecord}},
    {StoreKind::kLifecycle, Match::kDir, "offboardings"},
    {StoreKind::kSessions, Match::kWhole, "sessions.json", {}, Judged::kByContent, {DK::kSessions}},
    {StoreKind::kKeys,
     Match::kWhole,
     "manifest.json",
     {},
     Judged::kByContent,
     {DK::kSigningKeyManifest}},
    // The lock a key directory's writers took before every store took
    // store.lock: an empty file, whose name anyone's tool may write beside
    // its own manifest.json.
    {StoreKind::kKeys, Match::kWhole, "manifest.json.lock", {}, Judged::kBeside},
    {StoreKind::kEstate,
     Match::kWhole,
     "estate.json",
     {},
     Judged::kByContent,
     {DK::kEstateManifest}},
    {StoreKind::kEstate,
     Match::kWhole,
     "resources.json",
     {},
     Judged::kByContent,
     {DK::kEstateResources}},
    {StoreKind::kEstate, Match::kDir, "openapi", {}, Judged::kBeside},
    {StoreKind::kEstate, Match::kDir, "kong", {}, Judged::kBeside},
    {StoreKind::kEstate, Match::kDir, "mcp", {}, Judged::kBeside},
    {StoreKind::kPack,
     Match::kWhole,
     "MANIFEST.json",
     {},
     Judged::kByContent,
     {DK::kEvidencePackManifest}},
    {StoreKind::kPack, Match::kWhole, "SCOPE.md", {}, Judged::kBeside},
    {StoreKind::kPack, Match::kWhole, "DOES_NOT_PROVE.md"},
};

// The most of a file read to tell what it holds: a document of every kind
// judged by content is far smaller, and a larger one is no such document.
constexpr size_t kMaxJudgedBytes = 4 << 20;
// The most of a store mark read: it is one short line.
constexpr size_t kMaxMarkBytes = 4096;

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
    case StoreKind::kBuild:
      return "a build folder";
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

namespace {

// The kind the mark at `path` names. Errors: the read's, and "DIR holds
// .tevu-store.json, which is not a store mark" for anything else there.
base::Result<StoreKind> ReadMark(FileSystem& fs, std::string_view dir, std::string_view path) {
  base::Result<std::string> data = ReadFileAtMost(path, kMaxMarkBytes, fs);
  if (!data) return data.error();
  const Error not_mark =
      Error::Wrap(Sprintf("%s holds %s, which is not a store mark", dir, kStoreMarkName),
                  {ErrOtherStoreKind()});
  if (data->size() > kMaxMarkBytes || LooksLike(*data) != DocumentKind::kStoreMark) return not_mark;
  base::Result<base::json::ParseResult> doc = base::json::Parse(*data);
  if (!doc || !doc->value.is_object()) return not_mark;
  for (const base::json::Value::Member& m : doc->value.object()) {
    if (m.key != "kind" || !m.value.is_string()) continue;
    for (int k = 0; k <= static_cast<int>(StoreKind::kBuild); ++k) {
      if (StoreKindName(static_cast<StoreKind>(k)) == m.value.string_value()) {
        return static_cast<StoreKind>(k);
      }
    }
  }
  return not_mark;
}

// Whether the entry `name` of `dir` holds what `m` needs of it to mark its
// kind. Errors: the read's, but for a file that is not there any more or is
// no regular file (it then holds no document).
base::Result<bool> Confirms(FileSystem& fs, std::string_view dir, std::string_view name,
                            const Mark& m) {
  switch (m.judged) {
    case Judged::kByName:
      return true;
    case Judged::kBeside:
      return false;
    case Judged::kByContent:
      break;
  }
  base::Result<std::string> data = ReadFileAtMost(base::fs::Join(dir, name), kMaxJudgedBytes, fs);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrNotExist()) ||
        base::Is(data.error(), ErrNotRegular())) {
      return false;
    }
    return data.error();
  }
  const std::optional<DocumentKind> is = LooksLike(*data);
  return is && std::find(m.content.begin(), m.content.end(), is) != m.content.end();
}

}  // namespace

std::string_view StoreKindName(StoreKind kind) {
  switch (kind) {
    case StoreKind::kJournal:
      return "journal";
    case StoreKind::kCustody:
      return "custody";
    case StoreKind::kAccess:
      return "access";
    case StoreKind::kApprovals:
      return "approvals";
    case StoreKind::kFreeze:
      return "freeze";
    case StoreKind::kWork:
      return "work";
    case StoreKind::kLifecycle:
      return "lifecycle";
    case StoreKind::kSessions:
      return "sessions";
    case StoreKind::kKeys:
      return "keys";
    case StoreKind::kEstate:
      return "estate";
    case StoreKind::kPack:
      return "pack";
    case StoreKind::kProvision:
      return "provision";
    case StoreKind::kSurface:
      return "surface";
    case StoreKind::kBuild:
      return "build";
  }
  return "store";
}

std::string StoreMarkText(StoreKind kind) {
  return Sprintf("{\"schema\":%q,\"kind\":%q}\n", kStoreMarkSchema, StoreKindName(kind));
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
  auto refuse = [&](std::string_view entry, StoreKind is) -> base::Result<void> {
    return Error::Wrap(
        Sprintf("%s holds %s (%s), not %s", dir, StoreKindNoun(is), entry, StoreKindNoun(want)),
        {ErrOtherStoreKind()});
  };
  for (const base::fs::DirEntry& e : *entries) {
    if (e.name != kStoreMarkName) continue;
    base::Result<StoreKind> marked = ReadMark(fs, dir, base::fs::Join(dir, e.name));
    if (!marked) return marked.error();
    if (*marked != want) return refuse(e.name, *marked);
    return base::Ok();
  }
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
    std::vector<StoreKind> kinds;
    bool wanted = false;
    for (const Mark& m : kMarks) {
      if (!Matches(m, e.name, is_dir)) continue;
      if (m.kind == want) {
        // Its own kind's entry, or a user's file of that name: either way
        // no other kind's.
        wanted = true;
        break;
      }
      if (std::find(kinds.begin(), kinds.end(), m.kind) != kinds.end()) continue;
      base::Result<bool> confirms = Confirms(fs, dir, e.name, m);
      if (!confirms) return confirms.error();
      if (*confirms) kinds.push_back(m.kind);
    }
    if (wanted || kinds.empty()) continue;
    if (kinds.size() == 1) {
      named.emplace(e.name, kinds.front());
      break;
    }
    if (!named) named.emplace(e.name, kinds.front());
  }
  if (named) return refuse(named->first, named->second);
  return base::Ok();
}

base::Result<void> ClaimStoreDir(FileSystem& fs, std::string_view dir, StoreKind kind) {
  if (base::Result<void> ok = CheckStoreDir(fs, dir, kind); !ok) return ok;
  const std::string path = base::fs::Join(dir, kStoreMarkName);
  if (base::Result<base::fs::FileInfo> st = fs.Lstat(path); st) return base::Ok();
  // Only the lock's holder writes the mark, so its temporary file needs no
  // name of its own: one a stopped claim left is that claim's, and goes.
  const std::string temp_name = std::string(kStoreMarkName) + ".tmp";
  if (base::Result<void> rm = fs.Remove(base::fs::Join(dir, temp_name));
      !rm && !base::Is(rm.error(), base::fs::ErrNotExist())) {
    return Errorf("write store mark %s: %w", path, rm.error());
  }
  if (base::Result<void> w = ReplaceFile(path, StoreMarkText(kind), {.temp_name = temp_name}, fs);
      !w) {
    return Errorf("write store mark %s: %w", path, w.error());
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
