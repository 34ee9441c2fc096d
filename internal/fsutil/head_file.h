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

// The head format version this build writes and reads.
inline constexpr int64_t kHeadCommitmentVersion = 1;

// The stored form of one store's head commitment: the record's name in
// decode errors ("journal.fileHead") and the keys it has besides "version",
// "record_count" and "record_hash", all in this order:
//   "version", ["store_id",] ["tenant_id",] "record_count", "record_hash",
//   ["receipt_count", "receipt_hash"]
// "store_id", "record_hash" and "receipt_hash" are left out when empty. A
// format's object must have static storage: it names the record type below.
struct HeadFormat {
  std::string_view name;
  bool tenant = false;    // "tenant_id": the tenant the head commits; never empty
  bool receipts = false;  // "receipt_count" and "receipt_hash": a second chained file
  // "store_id": the id the store took when its first line was written, which
  // what is sealed elsewhere about the store names; empty in a head written
  // before stores took one.
  bool store = false;
};

// A head commitment in the stored form `F`. Members a format has no key for
// are never written and never read.
template <const HeadFormat& F>
struct StoredHead {
  int64_t version = kHeadCommitmentVersion;
  uint64_t record_count = 0;
  std::string record_hash;
  std::string tenant_id;
  uint64_t receipt_count = 0;
  std::string receipt_hash;
  std::string store_id;
  friend bool operator==(const StoredHead&, const StoredHead&) = default;
};

// The head of a register of one chained file: "version", "store_id",
// "record_count" and "record_hash".
inline constexpr HeadFormat kRegisterHead{"fsutil.HeadCommitment", false, false, true};
using HeadCommitment = StoredHead<kRegisterHead>;

namespace head_internal {

template <typename T>
base::json::Fields<T> HeadFields(const HeadFormat& f) {
  // T is StoredHead or the decoding record derived from it, whose members
  // are StoredHead's.
  base::json::Fields<T> out;
  out.emplace_back("version", static_cast<int64_t T::*>(&T::version));
  if (f.store) {
    out.emplace_back("store_id", static_cast<std::string T::*>(&T::store_id),
                     base::json::kOmitEmpty);
  }
  if (f.tenant) out.emplace_back("tenant_id", static_cast<std::string T::*>(&T::tenant_id));
  out.emplace_back("record_count", static_cast<uint64_t T::*>(&T::record_count));
  out.emplace_back("record_hash", static_cast<std::string T::*>(&T::record_hash),
                   base::json::kOmitEmpty);
  if (f.receipts) {
    out.emplace_back("receipt_count", static_cast<uint64_t T::*>(&T::receipt_count));
    out.emplace_back("receipt_hash", static_cast<std::string T::*>(&T::receipt_hash),
                     base::json::kOmitEmpty);
  }
  return out;
}

// What a head file decodes into: a head without the "version" key reads as
// version 0, and is refused.
template <const HeadFormat& F>
struct Decoded : StoredHead<F> {
  Decoded() { this->version = 0; }
};

template <const HeadFormat& F>
const base::json::RecordCodec<Decoded<F>>& JsonCodec(const Decoded<F>*) {
  static const base::json::RecordCodec<Decoded<F>> codec(std::string(F.name),
                                                         HeadFields<Decoded<F>>(F));
  return codec;
}

// The refusal of a decoded head (`decoded`, the decoder's failure or
// nothing), or nothing; see DecodeHead.
[[nodiscard]] base::Result<void> CheckDecoded(const base::Result<void>& decoded, int64_t version,
                                              std::string_view tenant_id, const HeadFormat& f,
                                              std::string_view path, const base::Error& integrity);

}  // namespace head_internal

template <const HeadFormat& F>
const base::json::RecordCodec<StoredHead<F>>& JsonCodec(const StoredHead<F>*) {
  static const base::json::RecordCodec<StoredHead<F>> codec(
      std::string(F.name), head_internal::HeadFields<StoredHead<F>>(F));
  return codec;
}

// The bytes of a head file holding `head`: its compact JSON and a line feed.
template <const HeadFormat& F>
[[nodiscard]] base::Result<std::string> EncodeHead(const StoredHead<F>& head) {
  base::Result<std::string> enc = base::json::Encode(head);
  if (enc) *enc += "\n";
  return enc;
}

// Decodes `data`, the bytes of the head file at `path`, leniently and
// refusing a repeated key. Refusals, each wrapping `integrity`: "PATH is not
// a head commitment: cause", "PATH has head format version N, want 1" and,
// for a format with a tenant, "PATH names no tenant".
template <const HeadFormat& F>
[[nodiscard]] base::Result<StoredHead<F>> DecodeHead(std::string_view data, std::string_view path,
                                                     const base::Error& integrity) {
  base::Result<head_internal::Decoded<F>> h = base::json::Decode<head_internal::Decoded<F>>(
      data, base::json::DecodeMode::kLenient, base::json::RepeatedKeys::kRefuse);
  base::Result<void> decoded = h ? base::Ok() : base::Result<void>(h.error());
  const int64_t version = h ? h->version : 0;
  const std::string_view tenant = h ? std::string_view(h->tenant_id) : std::string_view();
  if (base::Result<void> ok =
          head_internal::CheckDecoded(decoded, version, tenant, F, path, integrity);
      !ok) {
    return ok.error();
  }
  return StoredHead<F>(*std::move(h));
}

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
    const std::string& path, const HeadNames& names, FileSystem& fs);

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

// A fresh store id: 16 random bytes in lower-case hex.
[[nodiscard]] base::Result<std::string> NewStoreID();

// Places the head of a register that may have none on disk yet: writes
// `head` as the head file `file` in `dir`, given a fresh store id first when
// it has none (NewStoreID). On success `head` holds the id; on failure it is
// unchanged and the error is WriteHeadCommitment's (or "PKG: make store id:
// cause").
[[nodiscard]] base::Result<void> PlaceHead(FileSystem& fs, std::string_view dir,
                                           std::string_view file, HeadCommitment& head,
                                           const HeadNames& names);

// One durable append to a register with a head commitment: appends `line`
// through `guard` to `lines_path` (see AppendGuard), then commits it in
// `head` (one more line, `hash` its last) and replaces the head file `file`
// in `dir`. The first line of a register goes in only after a head of zero
// lines is on disk (PlaceHead), so that an open after a power loss knows a
// first line beyond it as an unfinished append; when that head cannot be
// written nothing is appended and its error is returned. The append's error
// is returned as it is, `head` unchanged. A head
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
