// The head commitment of a hash-chained register file: one short JSON line,
// {"version":1,"record_count":N,"record_hash":"..."}, that commits to the
// first N lines of the register, replaced whole after every durable append
// and checked, and brought forward when it only lags, on every open.
//
//   fsutil::HeadNames names{"access", "access", &ErrIntegrity()};
//   auto stored = fsutil::ReadHeadCommitment(head_path, names, fs);
//   auto head = fsutil::AdoptHeadCommitment(fs, dir, lines_file, head_file, stored, hashes,
//                                           names);
//
// Messages begin with the owning register's package name; integrity failures
// wrap the package's own sentinel.
#ifndef TEVU_INTERNAL_FSUTIL_HEAD_FILE_H_
#define TEVU_INTERNAL_FSUTIL_HEAD_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::fsutil {

inline constexpr int64_t kHeadCommitmentVersion = 1;

struct HeadCommitment {
  int64_t version = 0;  // a head without the key reads as version 0
  uint64_t record_count = 0;
  std::string record_hash;  // left out when empty
};
const base::json::RecordCodec<HeadCommitment>& JsonCodec(const HeadCommitment*);

// How a register names itself in its head messages.
struct HeadNames {
  std::string_view package;      // "access": messages begin "access: "
  std::string_view noun;         // "access" in "2 access line(s) were removed"
  const base::Error* integrity;  // the package's integrity sentinel
};

// The head file at `path`, read through `fs`, or nullopt when there is none.
// Errors: "PKG: read
// head commitment PATH: cause"; wrapping the integrity sentinel, "PATH is not
// a regular file" (a FIFO, a device, a directory or a symbolic link, refused
// at once and never followed), "PATH is not a head commitment: cause" and
// "PATH has head format version N, want 1".
[[nodiscard]] base::Result<std::optional<HeadCommitment>> ReadHeadCommitment(
    const std::string& path, const HeadNames& names, FileSystem& fs = RealFileSystem());

// Writes `head` and a newline as `file` in `dir` through a flushed temporary
// file and a rename, then flushes the directory. Errors name the step: "PKG:
// create temporary head file in DIR", "PKG: write|flush|close head
// commitment TMP", "PKG: replace head commitment PATH", each ": cause"; a
// failed directory flush is returned as it is.
[[nodiscard]] base::Result<void> WriteHeadCommitment(FileSystem& fs, std::string_view dir,
                                                     std::string_view file,
                                                     const HeadCommitment& head,
                                                     const HeadNames& names);

// Checks the stored head (`stored`, as ReadHeadCommitment answered it)
// against the verified lines of the register, one hash per line, and writes
// nothing: the refusals of AdoptHeadCommitment, wrapping the integrity
// sentinel. A missing head, or one that lags a valid chain, passes, since a
// durable line may be ahead of the head that commits to it.
[[nodiscard]] base::Result<void> CheckHeadCommitment(
    std::string_view dir, std::string_view lines_file, std::string_view head_file,
    const base::Result<std::optional<HeadCommitment>>& stored,
    const std::vector<std::string>& hashes, const HeadNames& names);

// Checks the stored head (`stored`, as ReadHeadCommitment answered it)
// against the verified lines of the register, one hash per line, and returns
// the commitment the register continues from; a head that lags a valid chain,
// or is missing while there are lines, is rewritten ("PKG: repair head
// commitment: cause"). A head committing to more lines than there are, naming
// no hash for a count, naming a hash for no lines, or naming a hash that is
// not its line's is refused, wrapping the integrity sentinel.
[[nodiscard]] base::Result<HeadCommitment> AdoptHeadCommitment(
    FileSystem& fs, std::string_view dir, std::string_view lines_file, std::string_view head_file,
    const base::Result<std::optional<HeadCommitment>>& stored,
    const std::vector<std::string>& hashes, const HeadNames& names);

// One durable append to a register with a head commitment: appends `line`
// through `guard` to `lines_path` (see AppendGuard), then commits it in
// `head` (one more line, `hash` its last) and replaces the head file `file`
// in `dir`. The append's error is returned as it is, `head` unchanged. A head
// file that cannot be replaced does not fail the append: the line is
// durable, and the next append or the next writable open brings the head
// forward. The replacement's error is kept in `head_failure` until a later
// append replaces the head, so the caller can say the head lags.
[[nodiscard]] base::Result<void> AppendCommitted(AppendGuard& guard, FileSystem& fs,
                                                 std::string_view dir, std::string_view lines_path,
                                                 std::string_view file, HeadCommitment& head,
                                                 std::string_view line, std::string_view hash,
                                                 const HeadNames& names,
                                                 std::optional<base::Error>& head_failure);

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_HEAD_FILE_H_
