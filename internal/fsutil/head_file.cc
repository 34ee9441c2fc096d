// Reading, checking and replacing the head commitment of a register file.
#include "internal/fsutil/head_file.h"

#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::fsutil {

using base::Result;
using base::text::Errorf;

namespace {

// A head file is one short line; anything near this size is not one.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The package name becomes part of the format string itself, so it must hold no percent sign,
// which would be read as a verb and shift the arguments.
std::string Prefixed(const HeadNames& names, std::string_view format) {
  return std::string(names.package) + ": " + std::string(format);
}

}  // namespace

namespace head_internal {

// The decode result is tested first, because version and tenant_id mean something only once
// decoding worked. Each refusal wraps the integrity error with %w, while the decode error is
// merely printed with %v.
Result<void> CheckDecoded(const Result<void>& decoded, int64_t version, std::string_view tenant_id,
                          const HeadFormat& f, std::string_view path,
                          const base::Error& integrity) {
  if (!decoded) {
    return Errorf("%w: %s is not a head commitment: %v", integrity, path, decoded.error());
  }
  if (version != kHeadCommitmentVersion) {
    return Errorf("%w: %s has head format version %d, want %d", integrity, path, version,
                  kHeadCommitmentVersion);
  }
  if (f.tenant && tenant_id.empty()) return Errorf("%w: %s names no tenant", integrity, path);
  return base::Ok();
}

}  // namespace head_internal

// A missing file is not an error here: it yields an empty optional, which CheckHeadCommitment
// accepts and AdoptHeadCommitment may fill. A file of the wrong kind or size is reported under the
// integrity error, while a failed open or read keeps its own error wrapped.
Result<std::optional<HeadCommitment>> ReadHeadCommitment(const std::string& path,
                                                         const HeadNames& names, FileSystem& fs) {
  const base::Error& integrity = *names.integrity;
  // The head is only ever replaced by a rename, so a link at its name was
  // planted: it is refused like a FIFO or a device, none of them followed or
  // waited on.
  Result<std::unique_ptr<File>> f = OpenRegular(path, Links::kRefuse, fs);
  if (!f) {
    if (base::Is(f.error(), base::fs::ErrNotExist())) return std::optional<HeadCommitment>();
    if (base::Is(f.error(), ErrNotRegular())) {
      return Errorf("%w: %s is not a regular file", integrity, path);
    }
    return Errorf(Prefixed(names, "read head commitment %s: %w"), path, f.error());
  }
  // The buffer is one byte over the limit so that the read itself reveals an oversized file: 65536
  // bytes pass, and a count of 65537 means there is too much.
  std::string data(kMaxHeadBytes + 1, '\0');
  Result<size_t> n = (*f)->ReadAt(data.data(), data.size(), 0);
  if (!n) return Errorf(Prefixed(names, "read head commitment %s: %w"), path, n.error());
  if (*n > kMaxHeadBytes) {
    return Errorf("%w: %s is not a head commitment: %v", integrity, path,
                  base::text::Sprintf("longer than %d bytes", kMaxHeadBytes));
  }
  // Drops the zero bytes left from the buffer's initial fill, which the decoder would otherwise
  // take as part of the line.
  data.resize(*n);
  Result<HeadCommitment> h = DecodeHead<kRegisterHead>(data, path, integrity);
  if (!h) return h.error();
  return std::optional<HeadCommitment>(*std::move(h));
}

// Delegates the replacement to ReplaceFile and then words the failure by the stage it reached.
// Stages up to the close name the temporary file or its directory; the rename names the head
// itself. The cause stays wrapped throughout.
Result<void> WriteHeadCommitment(FileSystem& fs, std::string_view dir, std::string_view file,
                                 const HeadCommitment& head, const HeadNames& names) {
  Result<std::string> enc = EncodeHead(head);
  if (!enc) return Errorf(Prefixed(names, "encode head commitment: %w"), enc.error());
  std::string path = base::fs::Join(dir, file);
  Result<void> r = ReplaceFile(path, *enc, {}, fs);
  if (r) return r;
  const auto* failure = base::As<ReplaceFailure>(r.error());
  // An error that carries no stage goes back unchanged.
  if (failure == nullptr) return r;
  const std::string& tmp = failure->temp_path;
  switch (failure->stage) {
    case ReplaceStage::kCreate:
      return Errorf(Prefixed(names, "create temporary head file in %s: %w"), dir, r.error());
    case ReplaceStage::kWrite:
    case ReplaceStage::kChmod:
      return Errorf(Prefixed(names, "write head commitment %s: %w"), tmp, r.error());
    case ReplaceStage::kSync:
      return Errorf(Prefixed(names, "flush head commitment %s: %w"), tmp, r.error());
    case ReplaceStage::kClose:
      return Errorf(Prefixed(names, "close head commitment %s: %w"), tmp, r.error());
    case ReplaceStage::kRename:
      return Errorf(Prefixed(names, "replace head commitment %s: %w"), path, r.error());
    // Leaves the switch so that the error is returned below without an added prefix.
    case ReplaceStage::kSyncDir:
      break;
  }
  return r;
}

// Compares the stored head with hashes, where hashes[i] belongs to line i + 1. The file may hold
// more lines than the head counts, since AppendCommitted writes the line first: five lines against
// a count of three pass if hashes[2] matches.
Result<void> CheckHeadCommitment(std::string_view dir, std::string_view lines_file,
                                 std::string_view head_file,
                                 const Result<std::optional<HeadCommitment>>& stored,
                                 const std::vector<std::string>& hashes, const HeadNames& names) {
  if (!stored) return stored.error();
  const std::optional<HeadCommitment>& h = *stored;
  if (!h) return base::Ok();
  const base::Error& integrity = *names.integrity;
  std::string lines_path = base::fs::Join(dir, lines_file);
  std::string head_path = base::fs::Join(dir, head_file);
  uint64_t n = hashes.size();
  uint64_t c = h->record_count;
  const std::string& k = h->record_hash;
  // Must come before hashes[c - 1] is read, which would otherwise run past the end. It also keeps
  // c - n from wrapping: with n = 3 and c = 5, two lines are reported removed.
  if (n < c) {
    return Errorf(
        "%w: %s holds %d lines and the head commitment commits to %d; %d %s line(s) were "
        "removed from the tail",
        integrity, lines_path, n, c, c - n, names.noun);
  }
  // Tested ahead of the comparison below, which would report an empty hash as a rewritten line.
  if (c > 0 && k.empty()) {
    return Errorf(
        "%w: %s commits to %d line(s) and names no hash, so the line it commits to cannot be "
        "checked",
        integrity, head_path, c);
  }
  if (c > 0 && k != hashes[c - 1]) {
    return Errorf(
        "%w: %s line %d hashes to %s and the head commitment records %s; the committed line was "
        "rewritten",
        integrity, lines_path, c, hashes[c - 1], k);
  }
  if (c == 0 && !k.empty()) {
    return Errorf("%w: %s commits to no lines and names a hash, which cannot both be true",
                  integrity, head_path);
  }
  return base::Ok();
}

// Brings the head up to the lines actually present and returns it. With a stored count of 3 and
// five hashes, the new head counts 5 and carries hashes[4].
Result<HeadCommitment> AdoptHeadCommitment(FileSystem& fs, std::string_view dir,
                                           std::string_view lines_file, std::string_view head_file,
                                           const Result<std::optional<HeadCommitment>>& stored,
                                           const std::vector<std::string>& hashes,
                                           const HeadNames& names) {
  // Has to precede the rewrite, or a shortened or altered file would simply get a new head that
  // matches it. It also returns early when stored holds an error, so stored can be dereferenced
  // afterwards.
  if (Result<void> ok = CheckHeadCommitment(dir, lines_file, head_file, stored, hashes, names);
      !ok) {
    return ok.error();
  }
  uint64_t n = hashes.size();
  HeadCommitment want{kHeadCommitmentVersion, n, n == 0 ? "" : hashes.back()};
  // The store keeps the id it took; a repair never gives it another.
  if (stored->has_value()) want.store_id = (*stored)->store_id;
  // An empty store without a head gets no file here; PlaceHead writes it before the first append.
  // A stored head that differs only in version is not rewritten either.
  bool differs = !stored->has_value() ? n > 0
                                      : ((*stored)->record_count != want.record_count ||
                                         (*stored)->record_hash != want.record_hash);
  if (differs) {
    if (Result<void> ok = WriteHeadCommitment(fs, dir, head_file, want, names); !ok) {
      return Errorf(Prefixed(names, "repair head commitment: %w"), ok.error());
    }
  }
  return want;
}

Result<std::string> NewStoreID() {
  // Sixteen bytes become 32 hex characters.
  Result<std::string> bytes = base::crypto::RandomBytes(16);
  if (!bytes) return bytes.error();
  return base::encoding::HexEncode(*bytes);
}

// Works on a copy, so the caller's head takes on a new store id only after that id has been
// written. On failure head is unchanged.
Result<void> PlaceHead(FileSystem& fs, std::string_view dir, std::string_view file,
                       HeadCommitment& head, const HeadNames& names) {
  HeadCommitment next = head;
  if (next.store_id.empty()) {
    Result<std::string> id = NewStoreID();
    if (!id) return Errorf(Prefixed(names, "make store id: %w"), id.error());
    next.store_id = *std::move(id);
  }
  if (Result<void> ok = WriteHeadCommitment(fs, dir, file, next, names); !ok) return ok;
  head = std::move(next);
  return base::Ok();
}

// An error returned here comes from placing the zero head or appending the line. Once the line is
// appended the result is Ok, and a failed head write is reported through head_failure alone;
// treating that as a failed append and retrying would add the line twice. The hash must be the one
// later computed for this line, or CheckHeadCommitment will call it rewritten.
base::Result<void> AppendCommitted(AppendGuard& guard, FileSystem& fs, std::string_view dir,
                                   std::string_view lines_path, std::string_view file,
                                   HeadCommitment& head, std::string_view line,
                                   std::string_view hash, const HeadNames& names,
                                   std::optional<base::Error>& head_failure) {
  // A head of zero lines goes to disk before the first line, so that a
  // first line a power loss left unfinished is beyond a head, and set aside
  // by the next open rather than taken for damage.
  if (head.record_count == 0) {
    if (Result<void> ok = PlaceHead(fs, dir, file, head, names); !ok) return ok;
  }
  // Lines the head counts are in the file: a missing one is not begun again.
  const AppendTarget target =
      head.record_count == 0 ? AppendTarget::kNewOrExisting : AppendTarget::kExisting;
  if (auto ok = guard.AppendLineSync(dir, lines_path, line, fs, target); !ok) return ok;
  // The head in memory advances before it is written and stays advanced if the write fails. With 4
  // on disk and 5 in memory, the next successful append writes 6.
  head.version = kHeadCommitmentVersion;
  head.record_count += 1;
  head.record_hash = std::string(hash);
  if (Result<void> ok = WriteHeadCommitment(fs, dir, file, head, names); !ok) {
    head_failure = ok.error();
  } else {
    // The head just written counts the earlier lines too, so a previous failure no longer matters.
    head_failure.reset();
  }
  return base::Ok();
}

}  // namespace tevu::fsutil
