// The master key file, the guarded key-file reader, tenant keys and sealing.
#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/regular_file.h"
#include "internal/secret/internal_seal.h"
#include "internal/secret/secret.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::secret {

using base::Error;
using base::Result;
using base::text::Errorf;

namespace {

Error Sentinel(std::string_view text) { return Error::New(std::string(text)); }

// No key file is anywhere near this size; the bound keeps a mistaken path
// (a device, a log) from being read without end.
constexpr int64_t kMaxGuardedFileBytes = 1 << 20;

}  // namespace

// clang-format off
const Error& ErrSharedWritable() { static const Error e = Sentinel("secret: shared-writable secret file"); return e; }
const Error& ErrBadKey() { static const Error e = Sentinel("secret: master key is not 32 bytes or does not authenticate this material"); return e; }
const Error& ErrInvalid() { static const Error e = Sentinel("secret: invalid secret reference or material"); return e; }
const Error& ErrNotInline() { static const Error e = Sentinel("secret: custody holds inline references only"); return e; }
const Error& ErrDuplicate() { static const Error e = Sentinel("secret: secret reference already exists"); return e; }
const Error& ErrNotFound() { static const Error e = Sentinel("secret: secret reference not found"); return e; }
const Error& ErrExpired() { static const Error e = Sentinel("secret: reference is expired"); return e; }
const Error& ErrCorrupt() { static const Error e = Sentinel("secret: custody file is malformed"); return e; }
const Error& ErrAccessLog() { static const Error e = Sentinel("secret: access log could not be written"); return e; }
// clang-format on

WipeOnExit::~WipeOnExit() { base::crypto::SecureZero(material_); }

namespace {

// Refuses a key file whose permission bits give the key away.
Result<void> CheckGuardedMode(std::string_view path, const base::fs::FileInfo& info) {
  if ((info.mode & 022) != 0) {
    return Errorf(
        "%w: the file %s is writable by group or other (%04o); a secret file must not be "
        "writable beyond its owner (0600, or a read-only shared mount like Helm's 0440, passes)",
        ErrSharedWritable(), path, info.mode & 0777);
  }
  // A key that every account on the machine can read is no longer a secret.
  if ((info.mode & 004) != 0) {
    return Errorf(
        "%w: the file %s is readable by others (%04o); a secret file must not be readable "
        "beyond its owner and group (0600, 0640, or a read-only shared mount like Helm's 0440, "
        "passes)",
        ErrSharedWritable(), path, info.mode & 0777);
  }
  return base::Ok();
}

Error NotRegular(std::string_view path) {
  return Errorf("%s is %w", path, fsutil::ErrNotRegular());
}

Error TooLarge(std::string_view path) {
  return Errorf("read %s: larger than %d bytes; not a key file", path, kMaxGuardedFileBytes);
}

}  // namespace

Result<std::string> ReadGuardedFile(std::string_view path, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) return std::move(info).error();
  // A FIFO would block the read for ever and a device would never end; a
  // symbolic link is followed (a mounted secret is usually one), so this is
  // what it names.
  if (!info->is_regular) return NotRegular(path);
  if (Result<void> ok = CheckGuardedMode(path, *info); !ok) return std::move(ok).error();
  // The name may have been swapped since the look above, so the open neither
  // blocks nor trusts it: what was opened is checked again.
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) {
    if (base::Is(f.error(), fsutil::ErrNotRegular())) return NotRegular(path);
    return std::move(f).error();
  }
  Result<base::fs::FileInfo> opened = (*f)->Stat();
  if (!opened) return std::move(opened).error();
  if (Result<void> ok = CheckGuardedMode(path, *opened); !ok) return std::move(ok).error();
  if (opened->size > kMaxGuardedFileBytes) return TooLarge(path);
  // The buffer is sized to the bound before the first byte arrives, so it is
  // never regrown (which would leave a copy of the key in freed memory), and
  // it is wiped whole on every way out that does not hand it to the caller.
  std::string data(static_cast<size_t>(kMaxGuardedFileBytes) + 1, '\0');
  Result<size_t> n = (*f)->ReadAt(data.data(), data.size(), 0);
  if (!n) {
    base::crypto::SecureZero(data);
    return std::move(n).error();
  }
  if (*n > static_cast<size_t>(kMaxGuardedFileBytes)) {  // the file grew after the stat
    base::crypto::SecureZero(data);
    return TooLarge(path);
  }
  data.resize(*n);  // shrinking keeps the same storage
  return data;
}

Result<std::string> LoadMasterKey(std::string_view path, fsutil::FileSystem& fs) {
  Result<std::string> content = ReadGuardedFile(path, fs);
  if (!content) {
    if (base::Is(content.error(), ErrSharedWritable())) return std::move(content).error();
    return Errorf("secret: read master key: %w", content.error());
  }
  WipeOnExit wipe_content(*content);
  const std::string_view trimmed = base::text::TrimSpace(*content);
  if (trimmed.empty()) return Errorf("%w: master key at %s is empty", ErrBadKey(), path);
  for (base::encoding::Base64 form :
       {base::encoding::Base64::kStd, base::encoding::Base64::kRawStd}) {
    Result<std::string> decoded = base::encoding::Base64Decode(trimmed, form);
    if (!decoded) continue;
    if (decoded->size() == kMasterKeyLen) return *std::move(decoded);
    base::crypto::SecureZero(*decoded);
  }
  if (content->size() == kMasterKeyLen) return std::string(*content);
  if (trimmed.size() == kMasterKeyLen) return std::string(trimmed);
  return Errorf("%w: master key at %s is neither base64 of exactly %d bytes nor %d raw bytes",
                ErrBadKey(), path, kMasterKeyLen, kMasterKeyLen);
}

namespace internal {
namespace {

void AppendPiece(std::string& out, std::string_view piece) {
  const uint64_t n = piece.size();
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(piece);
}

std::string BindingTime(const base::Time& t) {
  return t.IsZero() ? std::string("0001-01-01T00:00:00Z") : timeutil::FormatTime(t);
}

// AES-256 needs exactly 32 key bytes; anything else is a key that cannot
// authenticate this material.
Result<void> CheckGcmKey(std::string_view key) {
  if (key.size() != base::crypto::kAes256KeySize) {
    return Errorf("%w: %v", ErrBadKey(),
                  base::text::Sprintf("crypto/aes: invalid key size %d", key.size()));
  }
  return base::Ok();
}

}  // namespace

std::string Binding(const types::SecretRef& ref) {
  std::string out(kBindingTag);
  AppendPiece(out, ref.secret_ref_id);
  AppendPiece(out, ref.tenant_id);
  AppendPiece(out, ref.name);
  AppendPiece(out, types::String(ref.location));
  AppendPiece(out, ref.handle);
  AppendPiece(out, BindingTime(ref.expires_at));
  AppendPiece(out, BindingTime(ref.created_at));
  AppendPiece(out, BindingTime(ref.rotated_at));
  return out;
}

Result<std::string> DeriveTenantKey(std::string_view master, std::string_view tenant_id) {
  Result<std::string> key =
      base::crypto::HkdfSha256(master, kTenantKeySalt, tenant_id, kMasterKeyLen);
  if (!key) return Errorf("secret: derive tenant key: %w", key.error());
  return key;
}

Result<Sealed> Seal(std::string_view master, const types::SecretRef& ref,
                    std::string_view material) {
  Result<std::string> key = DeriveTenantKey(master, ref.tenant_id);
  if (!key) return std::move(key).error();
  WipeOnExit wipe_key(*key);
  if (Result<void> ok = CheckGcmKey(*key); !ok) return std::move(ok).error();
  Result<std::string> nonce = base::crypto::RandomBytes(kNonceLen);
  if (!nonce) return Errorf("secret: draw nonce: %w", nonce.error());
  Result<std::string> ciphertext = base::crypto::AesGcmSeal(*key, *nonce, material, Binding(ref));
  if (!ciphertext) return Errorf("%w: %v", ErrBadKey(), ciphertext.error());
  return Sealed{*std::move(nonce), *std::move(ciphertext)};
}

Result<std::string> OpenSealed(std::string_view key, const types::SecretRef& ref,
                               std::string_view nonce, std::string_view ciphertext) {
  if (Result<void> ok = CheckGcmKey(key); !ok) return std::move(ok).error();
  if (nonce.size() != kNonceLen) {
    return Errorf("%w: stored nonce is %d bytes, want %d", ErrBadKey(), nonce.size(), kNonceLen);
  }
  Result<std::string> material = base::crypto::AesGcmOpen(key, nonce, ciphertext, Binding(ref));
  if (!material) {
    return Errorf(
        "%w: ciphertext does not authenticate (wrong master key, altered reference, or tampered "
        "store)",
        ErrBadKey());
  }
  return material;
}

}  // namespace internal
}  // namespace tevu::secret
