// Putting a finished evidence pack in place: the pack is built in a hidden
// sibling of its directory and takes that directory's place only whole, and
// only over an earlier pack of this tool's.
//
//
// Beside a pack directory `target` a run keeps, each name starting with "."
// and the base name of `target`:
//   ".NAME.lock"             the placement lock, held for the whole run (and
//                            removed again by a refused run that made it);
//   ".NAME.tmp-RUN.CHECK/"   the run's build: "pack/" (the new pack) and,
//                            while the new pack takes its place, "earlier/"
//                            (the pack it replaces).
// RUN is the run's random identity and CHECK a hash of the tool, NAME and
// RUN, so that the build's name is its mark: tidying up removes only what a
// run of this tool made for this very `target`, and a hidden name of the
// user's own that merely looks like one is never touched.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl::evidence {

// Wrapped by LockPlacement's error when another run holds the lock.
const base::Error& ErrPlacementBusy();

// Whether the existing entry at `target` may give way to a new pack: it is
// absent, an empty directory, or a directory every entry of which is a file
// of an evidence pack as this tool wrote it: its MANIFEST.json (schema
// "tevu.evidence-pack/1") lists every other regular file in it, SHA256SUMS
// beside it, and the directories that hold them, and nothing else is there.
// With `hashes` every listed file must also match its SHA256SUMS line;
// without, only the listing is judged (a first look that reads no file
// whole). Reads only, through `fs`. Errors: ErrNotOurPack() wrapped with the
// first entry that shows it, or the platform's error as it is.
const base::Error& ErrNotOurPack();
[[nodiscard]] base::Result<void> CheckReplaceable(std::string_view target, bool hashes,
                                                  fsutil::FileSystem& fs);

// The placement lock, held, and what was made to take it.
struct PlacementLock {
  std::unique_ptr<fsutil::File> file;  // holds the lock until closed or dropped
  std::string path;                    // ".NAME.lock" beside the target
  bool created = false;                // the run made the lock file
  std::vector<std::string> made_dirs;  // the folders it made for it, deepest first
};

// Takes the placement lock beside `target` (".NAME.lock" in `target`'s
// directory, which is made, mode 0755, when missing, as the lock file is),
// without waiting. A lock file given up by a refused run (ReleasePlacement)
// while this one opened it is opened again, so that the lock is held only
// on the file that stands at its name. Errors: ErrPlacementBusy() wrapped,
// "another evidence pack run is writing TARGET", when another handle holds
// it; the mkdir's or the open's error otherwise.
[[nodiscard]] base::Result<PlacementLock> LockPlacement(std::string_view target,
                                                        fsutil::FileSystem& fs);

// Gives up the lock. With `take_back`, for a run that changed nothing, what
// LockPlacement made goes too: the lock file before the lock is given up,
// while the file at its name is still the one held, then, once it is closed,
// each folder it made, while it is empty. Best effort: a step that fails
// leaves the rest.
void ReleasePlacement(PlacementLock& lock, bool take_back, fsutil::FileSystem& fs);

// The name of the build of run `run` (32 lower-case hex digits) for `target`.
std::string BuildDirName(std::string_view target, std::string_view run);

// Makes the run's build beside `target` (flushed into its directory) and
// returns the path of the empty pack directory in it (mode 0755), where the
// pack is to be written. The placement lock must be held.
[[nodiscard]] base::Result<std::string> MakeBuild(std::string_view target, fsutil::FileSystem& fs);

// Removes the build MakeBuild made, `built` being the path it returned.
[[nodiscard]] base::Result<void> RemoveBuild(std::string_view built, fsutil::FileSystem& fs);

// Wrapped by PlacePack's error when the earlier entry at `target`, judged
// again once moved into the build, is no longer one CheckReplaceable accepts
// (a file was put in it or changed while the pack was built): it is put back
// and nothing is replaced. The text after the sentinel's names the entry
// that shows it.
const base::Error& ErrEarlierChanged();

// Flushes every file and directory of the pack built at `built` (MakeBuild's
// path), then renames it to `target`. An earlier entry at `target` makes way
// only then: it is moved into the build's "earlier/", judged there again
// (CheckReplaceable, its files hashed; ErrEarlierChanged() when it fails),
// comes back when the new pack cannot take its place, and is removed with
// the build only once the new pack's rename is durable. Each rename between
// the two directories is made durable by flushing both. A process stopped or
// a power lost at any step leaves `target` as it was, or the new pack whole
// there, or (between the two renames) the earlier entry whole in the marked
// build. The placement lock must be held. Every step goes through `fs`.
// Other errors are the platform's, as they are.
[[nodiscard]] base::Result<void> PlacePack(std::string_view built, std::string_view target,
                                           fsutil::FileSystem& fs);

// Puts right, before a new pack is built for `target`, what a run stopped
// part way left beside it; the placement lock must be held, so the run that
// made each build is gone. Only directories named as this tool names a
// build for `target` (BuildDirName) are looked at: when `target` is absent,
// the earlier entry in a build's "earlier/" (a run stopped between
// PlacePack's two renames) takes its place again, both directories flushed,
// when it is whole (CheckReplaceable, its files hashed); then each marked
// build is removed with what it holds, unless it still holds an earlier
// entry while `target` holds anything but an evidence pack. Errors:
// ErrEarlierNotWhole() wrapped, "...: EARLIER (the entry that shows it)",
// when `target` is absent and the earlier entry is not whole: it and its
// build are left as they are. Otherwise the platform's, as they are. Every
// step goes through `fs`.
const base::Error& ErrEarlierNotWhole();
[[nodiscard]] base::Result<void> TidyPlacement(std::string_view target, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_
