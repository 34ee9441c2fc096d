// Putting a finished evidence pack in place: the pack is built in a hidden
// sibling of its directory and takes that directory's place only whole.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_

#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl::evidence {

// Flushes every file and directory of the pack built at `built`, then renames
// it to `target`, a name in the same directory. An earlier entry at `target`
// makes way only then: it is renamed to a hidden name beside it ("." + the
// base name of `target` + ".old-" + a random part), comes back when the new
// pack cannot take its place, and is removed once the new one stands and
// their directory is flushed. A process stopped at any step leaves `target`
// as it was, or the new pack whole there, or (stopped between the two
// renames) the earlier entry whole under its hidden name. Every step goes
// through `fs`. Errors are the platform's, as they are.
[[nodiscard]] base::Result<void> PlacePack(std::string_view built, std::string_view target,
                                           fsutil::FileSystem& fs);

// Puts right, before a new pack is built for `target`, what a run stopped
// part way left beside it: when `target` is absent, the earlier entry whole
// under its hidden name (a run stopped between PlacePack's two renames)
// takes its place again and their directory is flushed; every other hidden
// name a run for `target` draws is removed: an earlier entry a whole new
// pack has replaced, a name drawn and left empty, and a build directory
// ("." + the base name of `target` + ".tmp-" + a random part), which a run
// stopped while it built leaves with its copies. A pack built for the same
// `target` at the same time therefore loses its build directory and fails;
// `target` is never touched but to be put back. Every step goes through
// `fs`. Errors are the platform's, as they are.
[[nodiscard]] base::Result<void> TidyPlacement(std::string_view target, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_PLACE_H_
