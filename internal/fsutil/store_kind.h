// The kinds of store this tool keeps in a directory, told apart by the names
// of the entries each writes there, and the check every store's open makes
// before it creates or locks anything: a directory that holds another kind's
// entries is refused, naming what it looks like, so that two stores never
// share a directory and no store reads another's directory as its own empty
// one.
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
  kJournal,    // SLUG.records.jsonl, SLUG.receipts.jsonl, SLUG.head.json
  kCustody,    // SLUG.secrets.json, SLUG.access.jsonl, .custody.lock
  kAccess,     // access.jsonl, access.head.json
  kApprovals,  // approvals.jsonl, approvals.head.json
  kFreeze,     // SLUG.freeze.json, freeze.id
  kWork,       // SLUG.work.jsonl, SLUG.head.json
  kLifecycle,  // TENANT__AGENT.json (and its staged .pending), offboardings/
  kSessions,   // sessions.json
  kKeys,       // manifest.json, manifest.json.lock
  kEstate,     // estate.json, openapi/, kong/, mcp/
  kPack,       // MANIFEST.json, SCOPE.md, DOES_NOT_PROVE.md
  // Kept in one file whose name the operator chooses, so marked by no entry
  // of their own: judged by what the file holds (CheckStoreFile).
  kProvision,
  kSurface,
};

// The kind named with its article, as a refusal names it: "a journal", "a
// custody store", "an access register", "an approval register", "a freeze
// store", "a work register", "a lifecycle register", "a session store", "a
// key directory", "an estate directory", "an evidence pack", "a grant
// register", "a surface register".
std::string_view StoreKindNoun(StoreKind kind);

// The kinds whose entries the name `name` (a directory's when `is_dir`)
// marks, the most telling first: a whole name ("access.jsonl") before an
// ending (".head.json"), a longer ending before a shorter. A side file or a
// temporary file marks what the file it was made for marks. Empty when no
// kind writes such an entry; several when more than one does (a journal and
// a work register both keep SLUG.head.json).
std::vector<StoreKind> KindsOfEntry(std::string_view name, bool is_dir);

// "holds another kind's store": the sentinel CheckStoreDir's and
// CheckStoreFile's refusals of another kind's store wrap.
const base::Error& ErrOtherStoreKind();

// Ok when the directory `dir` may be opened as a store of `want`: nothing
// can be seen at `dir` (a writer creates it; a reader's own open refuses
// it), it is no directory (the store's own open says so), or every entry it
// holds that some kind marks is one `want` marks too. Entries no kind marks
// are passed over. Otherwise "DIR holds KIND (ENTRY), not WANT" (the nouns of
// StoreKindNoun), for the first such entry by name that only one kind
// writes, else the first such entry and its most telling kind; wrapping
// ErrOtherStoreKind(); or the platform's error listing the directory. Every
// look goes through `fs`; nothing is created or locked.
[[nodiscard]] base::Result<void> CheckStoreDir(FileSystem& fs, std::string_view dir,
                                               StoreKind want);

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
