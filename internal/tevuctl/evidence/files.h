// Files shared by the evidence pack and the action bundle: byte copies,
// streamed SHA-256 hash lists, the coverage attestation of a journal, and the
// search for the stand-alone verifier an evidence pack carries. A function
// given a file system reads, writes, lists and looks at files through it
// alone.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_FILES_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_FILES_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/coverage/coverage.h"
#include "internal/evidencereport/report.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::evidence {

// Copies every byte of `src` to `dst`, created or truncated (mode 0666 less
// the umask), through a bounded buffer. Returns the copy's error, else the
// error of closing `dst`. A failure leaves what was copied so far.
[[nodiscard]] base::Result<void> CopyFile(std::string_view src, std::string_view dst,
                                          fsutil::FileSystem& fs);

// CopyFile that also hashes the bytes as they are copied and flushes `dst`
// before it is closed; returns the lower-case hex SHA-256 of the copy, which
// is then durable. A failure leaves what was copied so far.
[[nodiscard]] base::Result<std::string> CopyFileFlushed(std::string_view src, std::string_view dst,
                                                        fsutil::FileSystem& fs);

// The lower-case hex SHA-256 of the file at `path`, read through a bounded
// buffer; the open or read error otherwise.
[[nodiscard]] base::Result<std::string> FileSHA256(std::string_view path, fsutil::FileSystem& fs);

// Writes `root`/SHA256SUMS (mode 0644): for each name in order, the line
// evidencepack::SHA256SUMSLine writes of the hash of `root`/name and the
// name, which sha256sum checks as it is. A name in `hashed` takes
// the hash given there, taken of the file's bytes as they were written (or
// of the file once it was finished) and not changed since, and is not read
// again. A file that cannot be read
// stops the write before anything is written.
[[nodiscard]] base::Result<void> WriteSHA256SUMS(
    std::string_view root, const std::vector<std::string>& names, fsutil::FileSystem& fs,
    const std::map<std::string, std::string>& hashed = {});

// Whether `name` (relative, "/"-separated) has the base name of one of a
// pack's integrity files, "MANIFEST.json" or "SHA256SUMS", which a pack
// never lists at any depth.
bool IsPackIntegrityName(std::string_view name);

// Every entry under `root` that is not a directory, relative to it with "/"
// separators, in walk order (children before their directory); the
// directories go to `dirs`. Symbolic links are not followed.
[[nodiscard]] base::Result<void> WalkPack(std::string_view root, std::vector<std::string>& files,
                                          std::vector<std::string>& dirs, fsutil::FileSystem& fs);

// The names WalkPack finds, without the integrity names, sorted bytewise.
[[nodiscard]] base::Result<std::vector<std::string>> PackFiles(std::string_view root,
                                                               fsutil::FileSystem& fs);

// A tenant's records and receipts read once from the journal at a
// directory: opened read-only, snapshotted and closed. `open_error` is the
// open's error as it is, `read_error` a later one; with either the view is
// empty. The view stays readable after the journal is closed.
struct TenantJournal {
  std::optional<base::Error> open_error;
  std::optional<base::Error> read_error;
  journal::TenantView view;
};
TenantJournal ReadTenantJournal(std::string_view dir, std::string_view tenant,
                                fsutil::FileSystem& fs);

// Reconciles the tenant's records and receipts of the journal at
// `journal_dir` (opened read-only, closed on every path) with the rail
// evidence at `rail_path` (none when empty), writes the attestation document
// to `dest` unchanged (mode 0644) and returns it decoded. The journal and
// `dest` go through `fs`. Every error is returned unchanged.
[[nodiscard]] base::Result<evidencereport::Attestation> WriteCoverageJSON(
    std::string_view journal_dir, std::string_view tenant, std::string_view rail_path,
    std::string_view dest, fsutil::FileSystem& fs);
// The same over a snapshot already read.
[[nodiscard]] base::Result<evidencereport::Attestation> WriteCoverageJSON(
    const journal::TenantView& journal, std::string_view rail_path, std::string_view dest,
    fsutil::FileSystem& fs);
// Its two steps: the reconciliation of the snapshot with the rail evidence
// at `rail_path` (none when empty), which writes nothing, and the writing of
// a reconciliation's attestation.
[[nodiscard]] base::Result<coverage::Reconciliation> ReconcileCoverage(
    const journal::TenantView& journal, std::string_view rail_path, fsutil::FileSystem& fs);
[[nodiscard]] base::Result<evidencereport::Attestation> WriteCoverageJSON(
    const coverage::Reconciliation& rec, std::string_view dest, fsutil::FileSystem& fs);

// The first program named `name` in a directory of `path_list` (separated
// by colons, semicolons on Windows; an empty element is the working
// directory): a file with an execute bit, or on Windows the file `name`.exe.
// "" when there is none. The directories are looked in through `fs`.
std::string LookPath(std::string_view name, std::string_view path_list, fsutil::FileSystem& fs);

// The directory holding the running program; "" when it cannot be found.
std::string ProgramDir();

// The stand-alone verifier to copy into a pack, the first found of: the
// TEVUVERIFY variable (trimmed) naming an existing entry that is not a
// directory; "tevuverify" on the variable PATH; "tevuverify" in
// `program_dir`. "" when none is found. Every entry is looked at through
// `fs`, the one the copy is read from.
std::string FindTEVUVerify(const Env& env, std::string_view program_dir, fsutil::FileSystem& fs);

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_FILES_H_
