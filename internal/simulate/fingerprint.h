// A source's fingerprint (Fingerprint, source.h) taken from the bytes its
// load reads, and taken again after a run without hashing the source whole
// a second time.
//
//   Result<std::unique_ptr<ReadFingerprint>> fp = ReadFingerprint::Start(path, is_dir, fs);
//   Result<Source> src = LoadJournalDir(path, (*fp)->Reads());  // hashed as it is read
//   Result<std::shared_ptr<const FingerprintTrace>> before = (*fp)->Finish();
//   ...
//   Result<std::string> after = FingerprintAgain(path, **before, fs);
//
// The fingerprint is one SHA-256 over every file in a fixed order; a load
// that reads the files in that order has each of its reads hashed as it is
// read, so every byte is read once. Every byte the load reads is hashed
// first (or as it is read): a change to a file after its bytes were hashed
// is seen by the fingerprint taken after the run, whether the load read the
// bytes before or after the change.
#ifndef TEVU_INTERNAL_SIMULATE_FINGERPRINT_H_
#define TEVU_INTERNAL_SIMULATE_FINGERPRINT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::simulate {

// How a fingerprint was taken: the files it hashed, in order, each cut into
// pieces with the hash's state where each piece began and the digest of the
// state where it ended, so that each piece can be hashed again on its own.
struct FingerprintTrace {
  struct Piece {
    int64_t offset = 0;
    int64_t size = 0;
    base::crypto::Hasher start{base::crypto::HashAlgorithm::kSha256};
    std::string end;  // the digest of the state after the piece
  };
  struct Item {
    std::string key;   // the relative path as hashed ("" for a lone file)
    std::string path;  // the path opened
    int64_t size = 0;  // the bytes hashed, to the file's end
    std::vector<Piece> pieces;
  };
  std::string path;
  bool is_dir = false;
  std::string fingerprint;  // lower-case hex
  std::vector<Item> items;
};

// The fingerprint of `path` taken as a load reads it through Reads(): each
// read of a listed file either finds its bytes hashed already, or is the
// next read in the fingerprint's order and is hashed as it is read, or first
// has the fingerprint read and hash, from the file system beside, every byte
// up to it. A file the fingerprint does not list is read once every listed
// file is hashed. The hashing itself is done on a thread of its own, in
// order, from copies of the bytes, so that a read waits for a copy rather
// than for the hash; at most 128 MiB wait to be hashed, beyond which a read
// waits for the hashing. Thread-safe; reads are taken one at a
// time.
class ReadFingerprint {
 public:
  // Lists the tree at `path` (a directory when `is_dir`, else one file);
  // errors are Fingerprint's ("simulate: fingerprint PATH: ...").
  [[nodiscard]] static base::Result<std::unique_ptr<ReadFingerprint>> Start(std::string_view path,
                                                                            bool is_dir,
                                                                            fsutil::FileSystem& fs);
  ~ReadFingerprint();
  ReadFingerprint(const ReadFingerprint&) = delete;
  ReadFingerprint& operator=(const ReadFingerprint&) = delete;

  // The file system the load reads through: `fs`, its reads hashed.
  fsutil::FileSystem& Reads();

  // Hashes what the load did not read and returns the trace; the first
  // failure of a read the fingerprint made, or of one of the load's it was
  // to hash, as Fingerprint reports it. Reads() then reads on unhashed.
  [[nodiscard]] base::Result<std::shared_ptr<const FingerprintTrace>> Finish();

 private:
  class Reading;  // the file system of Reads()
  class File;     // a file opened through it
  class Hashing;  // the thread that hashes, in order

  ReadFingerprint(std::string path, bool is_dir, fsutil::FileSystem& fs);

  // A read of `path` at [offset, offset + n) into `buf`, hashed as needed.
  base::Result<size_t> Read(fsutil::File& f, const std::string& path, char* buf, size_t n,
                            int64_t offset);
  // Hashes, from the file system, every byte before `offset` of item `to`
  // (all of them when `to` is past the last); mu_ held.
  void CatchUp(size_t to, int64_t offset);
  // Hashes bytes of the current item at pos_; mu_ held.
  void Feed(std::string_view bytes);
  // The current item is hashed to its end; mu_ held.
  void EndItem();

  fsutil::FileSystem& fs_;
  std::unique_ptr<Reading> reading_;
  std::mutex mu_;
  // The items' keys and paths are guarded by mu_; their pieces and sizes,
  // and hasher_, are the hashing thread's until Finish has waited for it.
  std::unique_ptr<FingerprintTrace> trace_;
  std::map<std::string, size_t, std::less<>> at_;  // item by path; guarded by mu_
  base::crypto::Sha256Hasher hasher_;
  size_t cur_ = 0;                     // the item being hashed; guarded by mu_
  int64_t pos_ = 0;                    // bytes of the current item hashed; guarded by mu_
  bool begun_ = false;                 // the current item's name is hashed; guarded by mu_
  bool open_piece_ = false;            // guarded by mu_
  int64_t piece_bytes_ = 0;            // bytes of the open piece; guarded by mu_
  bool done_ = false;                  // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
  std::unique_ptr<Hashing> hashing_;   // ended and joined before the rest goes
};

// Fingerprint(path) taken after a run whose fingerprint before is `before`:
// the tree is listed again and, when it lists the same files, every piece of
// `before` is read again and hashed from its start state on all cores; when
// each ends in its state and each file ends where it ended, the bytes are the
// ones hashed before and so is the fingerprint. Otherwise the fingerprint is
// taken whole (Fingerprint), with its errors.
[[nodiscard]] base::Result<std::string> FingerprintAgain(std::string_view path,
                                                         const FingerprintTrace& before,
                                                         fsutil::FileSystem& fs);

}  // namespace tevu::simulate

#endif  // TEVU_INTERNAL_SIMULATE_FINGERPRINT_H_
