// The action bundle's archive: a gzip-compressed POSIX ustar stream whose
// bytes depend on the members' names and contents only (no times, owners or
// file-system order), and its reader.
//
//   Result<void> w = WriteTarGz("bundle.tar.gz", staging_dir, io.fs);
//   Result<std::map<std::string, ArchiveMember>> m =
//       ReadTarGzMembers("bundle.tar.gz", {"SHA256SUMS"}, io.fs);
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_ARCHIVE_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_ARCHIVE_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::tevuctl::evidence {

struct TarMember {
  std::string name;  // the bare name, at most 100 bytes
  std::string content;
};

// The tar stream of `members` in the given order: for each, one ustar header
// (mode 0644, owner and group 0 and unnamed, modification time 0, type "0")
// and the content padded with zeros to 512 bytes; then two zero blocks.
// A name longer than 100 bytes or empty is refused.
[[nodiscard]] base::Result<std::string> TarStream(const std::vector<TarMember>& members);

// One gzip member of `data` at compression level 6 with a header carrying no
// name, comment or extra field, time 0 and operating system 255.
[[nodiscard]] base::Result<std::string> Gzip(std::string_view data);

// Writes the archive of every entry of `staging_dir` that is not a
// directory, in bytewise order of the name, to `out_path` (created or
// truncated, mode 0600 less the umask, written in place). Anything but a
// regular file at the name (a FIFO, a device, a socket) is refused as "open
// PATH: not a regular file" before a byte is written, and never waited on.
// Any error is returned unchanged; a failure after the truncation leaves
// what was written. The staged files are listed and read, and the archive
// written, through `fs`.
[[nodiscard]] base::Result<void> WriteTarGz(std::string_view out_path, std::string_view staging_dir,
                                            fsutil::FileSystem& fs);

// What the reader keeps of one member: the SHA-256 of its content and, for
// the names asked for, the content itself.
struct ArchiveMember {
  std::string sha256;   // lower-case hex
  std::string content;  // only for kept names
};

// The most bytes of a kept member's content the reader holds.
inline constexpr size_t kMaxKeptMember = 16 << 20;

// Reads every entry of the gzip-compressed tar at `path`, whatever its type
// (a directory has empty content), under its name exactly as stored; a later
// entry replaces an earlier one of the same name. Contents are hashed as
// they stream; only members named in `keep` are held. Errors: the open
// error unchanged, "open gzip: %w" for a stream that is not gzip, "read tar:
// %w", "read %s: %w" (entry name), and for a kept member over kMaxKeptMember
// "read %s: member is larger than %d bytes". The archive is read through
// `fs`.
[[nodiscard]] base::Result<std::map<std::string, ArchiveMember>> ReadTarGzMembers(
    std::string_view path, const std::set<std::string, std::less<>>& keep, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_ARCHIVE_H_
