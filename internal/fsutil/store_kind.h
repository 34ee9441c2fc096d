// The kinds of store this tool keeps in a directory, and the check every
// store's open makes before it creates or locks anything: a directory that
// holds another kind's store is refused, naming what it looks like, so that
// two stores never share a directory and no store reads another's directory
// as its own empty one.
//
// A store directory names its kind in its mark, the small file
// ".tevu-store.json" that its writer puts there under the directory's lock
// before its first entry (ClaimStoreDir), as a database file names its
// format in its header: a directory with a mark is known by it alone. One
// without (a store an earlier release wrote, an evidence pack, an estate) is
// known by its entries: by a name only this tool writes ("acme.records.jsonl",
// "access.jsonl"), and by content wherever the name could be anyone's (a
// "manifest.json" is a key directory's only when it is a signing key
// manifest). Entries that mark no kind, a user's README, notes or backups,
// are passed over.
//
//   if (Result<void> ok = fsutil::CheckStoreDir(fs, dir, fsutil::StoreKind::kAccess); !ok) {
//     return Errorf("access: %w", ok.error());
//     // "access: custody holds a custody store (acme.secrets.json), not an access register"
//   }
#ifndef TEVU_INTERNAL_FSUTIL_STORE_KIND_H_
#define TEVU_INTERNAL_FSUTIL_STORE_KIND_H_

#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::fsutil {

enum class StoreKind {
  kJournal,    // SLUG.records.jsonl, SLUG.receipts.jsonl, SLUG.head.json, .tevu-pristine-copy
  kCustody,    // SLUG.secrets.json, SLUG.access.jsonl, .custody.lock
  kAccess,     // access.jsonl, access.head.json
  kApprovals,  // approvals.jsonl, approvals.head.json
  kFreeze,     // SLUG.freeze.json, freeze.id
  kWork,       // SLUG.work.jsonl, SLUG.head.json
  kLifecycle,  // TENANT__AGENT.json (and its staged .pending), offboardings/
  kSessions,   // sessions.json
  kKeys,       // manifest.json (a signing key manifest), manifest.json.lock
  kEstate,     // estate.json (an estate manifest), resources.json, openapi/, kong/, mcp/
  kPack,       // MANIFEST.json, SCOPE.md, DOES_NOT_PROVE.md
  // A folder a writer builds a store or a pack in before it is renamed into
  // place: marked by its builder.
  kBuild,
  // Kept in one file whose name the operator chooses, so marked by no entry
  // of their own: judged by what the file holds (CheckStoreFile).
  kProvision,
  kSurface,
};

// The kind named with its article, as a refusal names it: "a journal", "a
// custody store", "an access register", "an approval register", "a freeze
// store", "a work register", "a lifecycle register", "a session store", "a
// key directory", "an estate directory", "an evidence pack", "a grant
// register", "a surface register", "a build folder".
std::string_view StoreKindNoun(StoreKind kind);

// The store mark's file name, the lock every store kept in a directory takes
// there, and the "schema" of the mark: {"schema": "tevu/store-mark/1",
// "kind": KIND}, KIND being StoreKindName's word.
inline constexpr std::string_view kStoreMarkName = ".tevu-store.json";
inline constexpr std::string_view kStoreLockName = "store.lock";
inline constexpr std::string_view kStoreMarkSchema = "tevu/store-mark/1";

// The word a store mark names the kind with: "journal", "custody", "access",
// "approvals", "freeze", "work", "lifecycle", "sessions", "keys", "estate",
// "pack", "provision", "surface", "build".
std::string_view StoreKindName(StoreKind kind);

// The mark's bytes for `kind`: one line of JSON.
std::string StoreMarkText(StoreKind kind);

// The kinds whose entries the name `name` (a directory's when `is_dir`) may
// mark, judged by the name alone (CheckStoreDir also asks what a file holds
// where the name could be anyone's), the most telling first: a whole name ("access.jsonl") before
// an ending (".head.json"), a longer ending before a shorter. A side file or a temporary file marks
// what the file it was made for marks. Empty when no kind writes such an entry; several when more
// than one does (a journal and a work register both keep SLUG.head.json).
std::vector<StoreKind> KindsOfEntry(std::string_view name, bool is_dir);

// "holds another kind's store": the sentinel CheckStoreDir's and
// CheckStoreFile's refusals of another kind's store wrap.
const base::Error& ErrOtherStoreKind();

// Ok when the directory `dir` may be opened as a store of `want`: nothing
// can be seen at `dir` (a writer creates it; a reader's own open refuses
// it), it is no directory (the store's own open says so), its mark names
// `want`, or it has no mark and every entry it holds that marks a kind is
// one `want` marks too. A "manifest.json", "estate.json", "resources.json",
// "sessions.json", "MANIFEST.json" or "TENANT__AGENT.json" marks its kind
// only when it holds a document of that kind (read bounded); "openapi/",
// "kong/", "mcp/" and "SCOPE.md" mark nothing alone, only beside what marks
// their kind. Entries that mark no kind are passed over. Otherwise "DIR
// holds KIND (ENTRY), not WANT" (the nouns of StoreKindNoun; ENTRY is the
// mark when there is one), for the first such entry by name that only one
// kind writes, else the first such entry and its most telling kind; "DIR
// holds .tevu-store.json, which is not a store mark" for a mark this tool
// did not write; both wrapping ErrOtherStoreKind(); or the platform's error
// listing the directory or reading an entry. Every look goes through `fs`;
// nothing is created or locked.
[[nodiscard]] base::Result<void> CheckStoreDir(FileSystem& fs, std::string_view dir,
                                               StoreKind want);

// What a writer holding the lock of the store directory `dir` (it exists)
// does before it writes its first entry: judges the directory again
// (CheckStoreDir), now that no other writer can be putting a store of
// another kind there, and when it holds no mark yet puts one naming `kind`
// (a temporary file, its flush, a rename, the directory's flush). A store an
// earlier release wrote takes its mark at its first writer's open. Errors:
// CheckStoreDir's, "write store mark PATH: %w".
[[nodiscard]] base::Result<void> ClaimStoreDir(FileSystem& fs, std::string_view dir,
                                               StoreKind kind);

// The check of a store kept in the one file `path` (a surface or grant
// register), judged by that file alone: its folder's other entries and its
// own name say nothing of it, and its side files (its lock, its temporaries)
// are its own. Ok when nothing stands at `path` (a new store; the store's own
// open refuses a missing folder), when it is no regular file or cannot be
// read (the open says why in its own words), and when its first line is a
// line of `want` or is no whole JSON object (an append cut short, which the
// open sets aside). Refused: a directory ("PATH is a directory, not WANT",
// wrapping ErrNotRegular()), and a document of another kind or of none, in
// the words of CheckDocumentKind: "PATH looks like an operator register, not
// a surface register", "PATH is not a grant register: it lacks one of
// ...", wrapping ErrOtherStoreKind() and the DocumentKindError. No more than
// the first kMaxStoredLineBytes + 1 bytes are read; every look goes through
// `fs`, and nothing is created or locked.
[[nodiscard]] base::Result<void> CheckStoreFile(FileSystem& fs, std::string_view path,
                                                StoreKind want);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_STORE_KIND_H_
