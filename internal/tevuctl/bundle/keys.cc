/*
 * Turns the --keys and --key arguments of the bundle commands into a signing::KeyStore. BundleKeys
 * is the entry point and picks one of three routes: a directory becomes a file store, a key file
 * for signing is read as a private seed, and a key file for verifying is read as a public key. The
 * two file routes end in a store of one key, whose id is derived from the key itself. Private
 * bytes pass from the reader to the seed parser by reference, and the buffers that held them are
 * wiped on the way.
 */
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/regular_file.h"
#include "internal/signing/file_store.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/bundle/bundle.h"
#include "internal/tevuctl/verify.h"
#include "internal/verifier/export.h"

namespace tevu::tevuctl::bundle {

using base::Error;
using base::Result;
using base::text::Errorf;

namespace {

// No key file in any of the accepted text forms comes near this size.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// A key store holding exactly one key: a signer for `bundle sign --key`, or
// a verifier for `verify` and `show` with `--key`.
class BundleKeyStore final : public signing::KeyStore {
 public:
  // Each constructor sets one pointer and leaves the other null, and the lookups below tell the
  // two kinds of store apart by that.
  explicit BundleKeyStore(std::shared_ptr<const signing::Ed25519Signer> signer)
      : signer_(std::move(signer)) {}
  explicit BundleKeyStore(std::shared_ptr<const signing::Verifier> verifier)
      : verifier_(std::move(verifier)) {}

  // A store made for verifying has no private key, so asking it to sign gives an error and never a
  // null signer.
  Result<std::shared_ptr<const signing::Signer>> Active(const signing::Context*) const override {
    if (!signer_) return signing::ErrNoActiveKey();
    return std::shared_ptr<const signing::Signer>(signer_);
  }

  // An id that does not match is not an error: the default KeyLookup at the end lets the caller
  // report an unknown key. A store made from a signer answers with the verifier for the same key
  // pair.
  Result<signing::KeyLookup> ByKeyID(const signing::Context*,
                                     std::string_view key_id) const override {
    if (verifier_ && verifier_->KeyID() == key_id) return signing::KeyLookup{verifier_, true};
    if (signer_ && signer_->KeyID() == key_id) {
      return signing::KeyLookup{
          std::make_shared<const signing::Ed25519Verifier>(signer_->Verifier()), true};
    }
    return signing::KeyLookup{};
  }

  Result<std::shared_ptr<const signing::Signer>> Rotate(const signing::Context*) override {
    return Error::New("bundleKeyStore holds one key and cannot rotate; use a key directory");
  }

 private:
  std::shared_ptr<const signing::Ed25519Signer> signer_;
  std::shared_ptr<const signing::Verifier> verifier_;
};

// The whole private key file, read through a bounded buffer. A file whose
// permission bits reach group or others is refused before anything is read,
// as every other private key file is.
Result<std::string> ReadPrivateKeyFile(const std::string& path, fsutil::FileSystem& fs) {
  // A FIFO or a device is refused at the open rather than waited on.
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return std::move(f).error();
  // Taken from the open handle, not the path, so the mode checked belongs to the very file that is
  // read, even if the path is replaced meanwhile.
  Result<base::fs::FileInfo> info = (*f)->Stat();
  if (!info) return std::move(info).error();
  // The mask keeps the group and other bits. 0640 & 077 leaves 040 and is refused, while 0600 and
  // 0400 leave 0 and pass.
  if ((info->mode & 077) != 0) {
    return Errorf("%w: %s is mode %04o, want 0600", signing::ErrKeyPermissions(), path,
                  info->mode & 0777);
  }
  char buf[4096];
  std::string data;
  // Reserved once for the largest file the loop accepts plus one read, so
  // that a seed is never left behind in a buffer the string outgrew.
  data.reserve(kMaxKeyFileBytes + sizeof buf);
  // The stack buffer still holds the last chunk of the seed, so each return after the first read
  // calls this.
  auto wipe = [&] {
    base::crypto::SecureZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  };
  for (;;) {
    // The offset is the number of bytes gathered so far, so a short read simply continues from
    // there, and a read of 0 bytes is the end of the file.
    Result<size_t> n = (*f)->ReadAt(buf, sizeof buf, static_cast<int64_t>(data.size()));
    if (!n) {
      wipe();
      base::crypto::SecureZero(data);
      return std::move(n).error();
    }
    if (*n == 0) break;
    data.append(buf, *n);
    // Checked after the append: a file of exactly 65536 bytes is accepted and one of 65537 is not.
    // The string can thus reach at most 65536 + 4096 bytes, which is what was reserved.
    if (data.size() > kMaxKeyFileBytes) {
      wipe();
      base::crypto::SecureZero(data);
      return Errorf("%s is larger than %d bytes; not a key file", path, kMaxKeyFileBytes);
    }
  }
  // Only the buffer is cleared here. The returned string still holds the seed, and
  // BundleSeedKeyStore clears it after parsing.
  wipe();
  return data;
}

Result<std::unique_ptr<signing::KeyStore>> BundleDirKeyStore(const std::string& dir,
                                                             fsutil::FileSystem& fs) {
  const StoreFlag kinds[] = {{"keys", dir, fsutil::StoreKind::kKeys}};
  if (Result<void> k = CheckStoreFlags(kinds, fs); !k) return k.error();
  Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return Errorf("read key directory %s: %w", dir, entries.error());
  bool any = false;
  // Must run before the store is opened, since a file store on an empty directory would create a
  // key. A mistyped directory would then sign with a new key instead of failing. A subdirectory
  // named `x.key` does not count.
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir && base::text::HasSuffix(e.name, ".key")) any = true;
  }
  if (!any) {
    return Errorf(
        "key directory %s holds no .key files; a verify must not mint a key it did not find", dir);
  }
  Result<std::unique_ptr<signing::FileStore>> store = signing::NewFileStore({.dir = dir, .fs = fs});
  if (!store) return store.error();
  return std::unique_ptr<signing::KeyStore>(std::move(*store));
}

// Takes the file's bytes by mutable reference in order to wipe them, so the caller must not use
// them afterwards.
Result<std::unique_ptr<signing::KeyStore>> BundleSeedKeyStore(const std::string& path,
                                                              std::string& bytes) {
  Result<std::string> seed = verifier::ParseSeed(bytes);
  base::crypto::SecureZero(bytes);
  if (!seed) return Errorf("key file %s is not a private seed: %w", path, seed.error());
  // The id is derived from the public key, which is known only once a signer exists. The first
  // signer serves just to obtain it; the second is built from the same seed under the final id.
  // The seed is therefore wiped only after the second, or when the first fails.
  Result<signing::Ed25519Signer> probe = signing::NewEd25519SignerFromSeed("probe", *seed);
  if (!probe) {
    base::crypto::SecureZero(*seed);
    return probe.error();
  }
  Result<signing::Ed25519Signer> signer =
      signing::NewEd25519SignerFromSeed(signing::Ed25519KeyID(probe->PublicKey()), *seed);
  base::crypto::SecureZero(*seed);
  if (!signer) return signer.error();
  return std::unique_ptr<signing::KeyStore>(std::make_unique<BundleKeyStore>(
      std::make_shared<const signing::Ed25519Signer>(std::move(*signer))));
}

Result<std::unique_ptr<signing::KeyStore>> BundlePublicKeyStore(const std::string& path,
                                                                const std::string& bytes) {
  Result<std::string> pub = verifier::ParsePublicKey(bytes);
  if (!pub) {
    return Errorf(
        "key file %s is not a public key (verify takes the public half; sign takes the seed): %w",
        path, pub.error());
  }
  // The verifier goes by the derived id, so a bundle signed from a key directory under another id
  // is not found, even with the same key.
  Result<signing::Ed25519Verifier> v =
      signing::NewEd25519Verifier(signing::Ed25519KeyID(*pub), *pub);
  if (!v) return v.error();
  return std::unique_ptr<signing::KeyStore>(
      std::make_unique<BundleKeyStore>(std::shared_ptr<const signing::Verifier>(
          std::make_shared<const signing::Ed25519Verifier>(std::move(*v)))));
}

}  // namespace

// want_signer decides how key_file is read: as a private seed for sign, as a public key for verify
// and show. It has no effect on keys_dir.
Result<std::unique_ptr<signing::KeyStore>> BundleKeys(std::string_view keys_dir,
                                                      std::string_view key_file, bool want_signer,
                                                      fsutil::FileSystem& fs) {
  if (keys_dir.empty() && key_file.empty()) {
    return Error::New("one of --keys <dir> or --key <file> is required");
  }
  if (!keys_dir.empty() && !key_file.empty()) {
    return Error::New("--keys and --key are mutually exclusive");
  }
  if (!keys_dir.empty()) return BundleDirKeyStore(std::string(keys_dir), fs);
  const std::string path(key_file);
  if (!want_signer) {
    Result<std::string> bytes = ReadPublicKeyFile(path, fs);
    if (!bytes) {
      // Passed on without the `read key file` prefix, because this message already names the file
      // and tells the user which one to pass instead.
      if (base::Is(bytes.error(), ErrPrivateKeyFile())) return std::move(bytes).error();
      return Errorf("read key file %s: %w", path, bytes.error());
    }
    return BundlePublicKeyStore(path, *bytes);
  }
  Result<std::string> bytes = ReadPrivateKeyFile(path, fs);
  if (!bytes) return Errorf("read key file %s: %w", path, bytes.error());
  return BundleSeedKeyStore(path, *bytes);
}

}  // namespace tevu::tevuctl::bundle
