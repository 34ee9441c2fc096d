/*
 * Puts OpenSSL's digests, HMAC, HKDF, AES-256-GCM, Ed25519 and random bytes behind string views
 * and Result values. Digest and HMAC failures abort the process, while key derivation, encryption,
 * signing and random filling return an error instead. An Ed25519 operation borrows an initialised
 * context from its key's pool and gives it back only after success. Random bytes come through one
 * process-wide source pointer, which ScopedRandomSource replaces for its lifetime.
 */
#include "internal/base/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/sys/per_thread.h"

namespace tevu::base::crypto {
namespace {

// Reinterprets without copying, so the pointer is good only as long as the view's storage, and its
// length must be passed separately.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL writes straight into the string, so the caller must give it its full size first and trim
// it afterwards.
unsigned char* MutableBytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// An error naming the OpenSSL call that failed, with OpenSSL's own reason
// when it left one; the OpenSSL error queue is drained so that later calls
// start clean.
Error OpenSslError(std::string_view call) {
  std::string message = "crypto: ";
  message += call;
  message += " failed";
  // Takes the oldest queued entry, the one closest to the root cause; the rest are dropped by the
  // clear below.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(message));
}

// A digest implementation fetched from the default provider. The built-in
// EVP_sha256() and its kin make every init look the implementation up again
// under the provider store's lock, which costs more than hashing a short
// line; a fetched one is found once. A built-in digest is missing only when
// the library is broken, where continuing would be meaningless.
const EVP_MD* Fetched(const char* name) {
  // The reference returned here is not released, because Md() keeps it in a static.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  return md;
}

// Fetched once each, on first use, and kept for the process's lifetime.
const EVP_MD* Md(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1: {
      static const EVP_MD* const md = Fetched("SHA1");
      return md;
    }
    // SHA-256 shares the return after the switch, which also catches a value outside the
    // enumeration; DigestSize() falls back to the same algorithm, so the two agree.
    case HashAlgorithm::kSha256:
      break;
    case HashAlgorithm::kSha512: {
      static const EVP_MD* const md = Fetched("SHA512");
      return md;
    }
  }
  static const EVP_MD* const md = Fetched("SHA256");
  return md;
}

// These deleters let each early error return below release its OpenSSL object without clean-up
// code of its own.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The OpenSSL interfaces take int lengths; longer inputs are fed in chunks
// where the interface streams, and refused where it does not.
constexpr size_t kMaxChunk = static_cast<size_t>(INT_MAX) & ~static_cast<size_t>(0xFFFF);

// Fills large spans in several calls. If a later call fails, the earlier part of the span has
// already been written, so the caller must discard the buffer on error.
class SystemRandomSource final : public RandomSource {
 public:
  Result<void> Fill(std::span<uint8_t> out) override {
    while (!out.empty()) {
      // kMaxChunk is 0x7FFF0000, or 2147418112, so the cast to int cannot overflow. A request for
      // 5000000000 bytes takes two full chunks and a last one of 705163776.
      size_t n = std::min(out.size(), kMaxChunk);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return OpenSslError("RAND_bytes");
      out = out.subspan(n);
    }
    return Ok();
  }
};

std::atomic<RandomSource*>& CurrentSource() {
  // A function-local static is set up on first use, so code running during static initialisation
  // already finds a valid source.
  static std::atomic<RandomSource*> current{&SystemRandom()};
  return current;
}

}  // namespace

// ---------------------------------------------------------------------------
// Digests

size_t DigestSize(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha1:
      return kSha1Size;
    case HashAlgorithm::kSha256:
      return kSha256Size;
    case HashAlgorithm::kSha512:
      return kSha512Size;
  }
  return kSha256Size;
}

std::string Digest(HashAlgorithm algorithm, std::string_view data) {
  // Sized for the largest digest OpenSSL offers and then cut to the reported length, for SHA-256
  // from 64 bytes to 32.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), MutableBytes(out), &len, Md(algorithm), nullptr) != 1) {
    std::abort();
  }
  out.resize(len);
  return out;
}

// Hashes the parts as one continuous message without copying them together. Part boundaries leave
// no trace: {"ab", "c"} and {"a", "bc"} give the same digest, so a caller that needs them told
// apart must encode the lengths or separators itself.
void Sha256Of(std::initializer_list<std::string_view> parts, std::span<uint8_t, kSha256Size> out) {
  // A context that is initialised again for the same digest keeps its
  // implementation's state and takes no new reference to it: one per thread.
  static sys::PerThread<MdCtxPtr> contexts;
  // Must be a reference to the thread's slot; the context created on the first call then remains
  // there for later ones.
  MdCtxPtr& ctx = contexts.Get();
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  // Initialising on each call discards whatever state the previous use left in the context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Md(HashAlgorithm::kSha256), nullptr) != 1) std::abort();
  for (std::string_view data : parts) {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kMaxChunk);
      if (EVP_DigestUpdate(ctx.get(), data.data(), n) != 1) std::abort();
      data.remove_prefix(n);
    }
  }
  unsigned int len = 0;
  // The digest goes directly into the caller's fixed 32-byte span, so a different length would
  // mean the output cannot be trusted.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != kSha256Size) std::abort();
}

std::string Sha1(std::string_view data) { return Digest(HashAlgorithm::kSha1, data); }
std::string Sha256(std::string_view data) { return Digest(HashAlgorithm::kSha256, data); }
std::string Sha512(std::string_view data) { return Digest(HashAlgorithm::kSha512, data); }

// The algorithm is kept beside the context because Final() and Clone() both need it to initialise
// a context again.
struct Hasher::Impl {
  HashAlgorithm algorithm;
  MdCtxPtr ctx;
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->algorithm = algorithm;
  impl_->ctx.reset(EVP_MD_CTX_new());
  // Allocation or initialisation of a built-in digest fails only when memory
  // is exhausted, where continuing would be meaningless.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), Md(algorithm), nullptr) != 1) {
    std::abort();
  }
}

Hasher::~Hasher() = default;
// A moved-from Hasher has no Impl left, so it may only be assigned to or destroyed.
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;

// May be called any number of times, and the split does not matter: "ab" followed by "c" hashes
// like "abc". Empty data changes nothing.
void Hasher::Update(std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunk);
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), n) != 1) std::abort();
    data.remove_prefix(n);
  }
}

std::string Hasher::Final() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // Finishing leaves a context unusable until it is initialised again, so both happen here. The
  // hasher then starts from an empty message, and calling Final() twice in a row gives the digest
  // of no data the second time.
  if (EVP_DigestFinal_ex(impl_->ctx.get(), MutableBytes(out), &len) != 1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), Md(impl_->algorithm), nullptr) != 1) {
    std::abort();
  }
  out.resize(len);
  return out;
}

Hasher Hasher::Clone() const {
  // The constructor supplies an allocated context, and the copy then replaces its state with the
  // running one. Afterwards both hashers advance independently, so a common prefix needs hashing
  // only once.
  Hasher copy(impl_->algorithm);
  if (EVP_MD_CTX_copy_ex(copy.impl_->ctx.get(), impl_->ctx.get()) != 1) std::abort();
  return copy;
}

// ---------------------------------------------------------------------------
// HMAC and HKDF

std::string Hmac(HashAlgorithm algorithm, std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // A zero-length key still needs a valid pointer.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* key_bytes = key.empty() ? kEmpty : Bytes(key);
  // HMAC takes the key length as an int, so the size test must come before the cast. There is no
  // error return: an oversized key or message ends the process like a library failure.
  if (key.size() > kMaxChunk || data.size() > kMaxChunk ||
      HMAC(Md(algorithm), key_bytes, static_cast<int>(key.size()), Bytes(data), data.size(),
           MutableBytes(out), &len) == nullptr) {
    std::abort();
  }
  out.resize(len);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(HashAlgorithm::kSha256, key, data);
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  // HKDF numbers its output blocks with one byte, which allows 255 blocks of 32 bytes: 8160 bytes
  // are accepted and 8161 refused.
  if (length > 255 * kSha256Size) return Error::New("hkdf: entropy limit reached");
  std::string out(length, '\0');
  // Nothing needs deriving, so OpenSSL is not asked for a zero-length output.
  if (length == 0) return out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return OpenSslError("EVP_KDF_fetch");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go before the null check
  // and is released on both paths.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return OpenSslError("EVP_KDF_CTX_new");

  // An empty salt is the RFC's zero-filled salt of the digest's length.
  std::string zero_salt(kSha256Size, '\0');
  // The view now points into zero_salt, which therefore has to live until the derivation is done.
  if (salt.empty()) salt = zero_salt;
  char digest_name[] = "SHA256";
  // Room for four parameters and the end marker. The entries hold pointers rather than copies, so
  // digest_name, the salt and the caller's views must stay valid until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  size_t i = 0;
  // A size of 0 tells OpenSSL to measure the name as a C string.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.empty() ? "" : secret.data()), secret.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                  const_cast<char*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.empty() ? "" : info.data()), info.size());
  params[i++] = OSSL_PARAM_construct_end();
  // No mode parameter is set, so OpenSSL runs its default, extract followed by expand.
  int rc = EVP_KDF_derive(kctx, MutableBytes(out), out.size(), params);
  // Freed before the result is tested, so success and failure both release it.
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return OpenSslError("EVP_KDF_derive");
  return out;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

const Error& ErrMessageAuthentication() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

namespace {

// The cipher init calls receive bare pointers and read a fixed number of bytes from them, so both
// sizes must be verified first or a short view would be read past its end.
Result<void> CheckGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAes256KeySize) {
    return Error::New("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Error::New("crypto/cipher: incorrect nonce length given to GCM");
  }
  return Ok();
}

}  // namespace

// Returns the ciphertext followed by the tag, so n bytes of plaintext give n + kGcmTagSize. The
// nonce is not part of the result: the caller must keep it for opening, and must not use it twice
// with the same key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additional_data) {
  if (auto r = CheckGcmInputs(key, nonce); !r) return r.error();
  if (plaintext.size() > kMaxChunk || additional_data.size() > kMaxChunk) {
    return Error::New("crypto/cipher: message too large for GCM");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSslError("EVP_EncryptInit_ex");
  }
  int len = 0;
  // A null output pointer marks the input as authenticated but not encrypted. GCM requires this
  // step before any plaintext.
  if (!additional_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(additional_data),
                        static_cast<int>(additional_data.size())) != 1) {
    return OpenSslError("EVP_EncryptUpdate");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), MutableBytes(out), &len, Bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return OpenSslError("EVP_EncryptUpdate");
    }
    // len was also set by the additional data, so written takes it only after real ciphertext; for
    // an empty plaintext it stays 0 and the tag lands at the start.
    written = len;
  }
  // GCM has no padding, so this adds no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), MutableBytes(out) + written, &len) != 1) {
    return OpenSslError("EVP_EncryptFinal_ex");
  }
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          MutableBytes(out) + written) != 1) {
    return OpenSslError("EVP_CTRL_GCM_GET_TAG");
  }
  out.resize(static_cast<size_t>(written) + kGcmTagSize);
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additional_data) {
  if (auto r = CheckGcmInputs(key, nonce); !r) return r.error();
  // Also protects the subtraction below, which would wrap around for input shorter than a tag. The
  // error is the same as for a wrong tag, so callers see one kind of failure.
  if (sealed.size() < kGcmTagSize) return ErrMessageAuthentication();
  if (sealed.size() > kMaxChunk || additional_data.size() > kMaxChunk) {
    return ErrMessageAuthentication();
  }
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("EVP_CIPHER_CTX_new");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSslError("EVP_DecryptInit_ex");
  }
  int len = 0;
  if (!additional_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(additional_data),
                        static_cast<int>(additional_data.size())) != 1) {
    return OpenSslError("EVP_DecryptUpdate");
  }
  // The extra tag-sized room keeps the buffer non-empty even when there is no ciphertext; the
  // final resize removes it.
  std::string out(ciphertext.size() + kGcmTagSize, '\0');
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), MutableBytes(out), &len, Bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
      return OpenSslError("EVP_DecryptUpdate");
    }
    written = len;
  }
  // The expected tag has to be in place before the final call, since that is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          MutableBytes(tag)) != 1) {
    return OpenSslError("EVP_CTRL_GCM_SET_TAG");
  }
  // By now the plaintext is already in out but not yet authenticated. A tag mismatch therefore
  // wipes it before returning, and no caller sees unverified data.
  if (EVP_DecryptFinal_ex(ctx.get(), MutableBytes(out) + written, &len) != 1) {
    ERR_clear_error();
    SecureZero(out);
    return ErrMessageAuthentication();
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

// ---------------------------------------------------------------------------
// Ed25519

const Error& ErrEd25519KeyMismatch() {
  static const Error e = Error::New("ed25519: private key's public half does not match its seed");
  return e;
}

namespace {

// Initialised signing or verifying contexts of one key, kept for reuse: a
// context's set-up (fetching the algorithm, attaching the key) costs a
// noticeable share of one Ed25519 operation. A context serves one call at a
// time; the pool hands each caller its own, so a shared key stays safe to use
// from several threads.
class ContextPool {
 public:
  // The key is borrowed. Both Impl structs declare the pool after the key, so the pool is
  // destroyed first.
  ContextPool(EVP_PKEY* pkey, bool sign) : pkey_(pkey), sign_(sign) {}
  // Frees idle contexts only; a context that has been taken belongs to the caller's MdCtxPtr.
  ~ContextPool() {
    for (EVP_MD_CTX* ctx : free_) EVP_MD_CTX_free(ctx);
  }
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  // An initialised context, or null (with the OpenSSL error queue set).
  MdCtxPtr Take() {
    {
      // The lock covers just the list. Creating a context is slow, so it happens after the lock is
      // released and does not hold up other threads.
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        MdCtxPtr ctx(free_.back());
        free_.pop_back();
        return ctx;
      }
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return nullptr;
    // The digest type is null because Ed25519 does its own hashing of the whole message.
    int rc = sign_ ? EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_)
                   : EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey_);
    if (rc != 1) return nullptr;
    return ctx;
  }

  // Returns a context after a successful call; one after a failure is
  // dropped instead, as its state is then unknown.
  void Give(MdCtxPtr ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    // Ownership is released only if there is room; otherwise the parameter's destructor frees the
    // context. With 16 idle contexts, a 17th returned one is freed.
    if (free_.size() < kMaxFree) free_.push_back(ctx.release());
  }

 private:
  // Limits idle contexts, not concurrent calls: Take() creates as many as are needed.
  static constexpr size_t kMaxFree = 16;
  EVP_PKEY* pkey_;
  const bool sign_;
  std::mutex mu_;
  std::vector<EVP_MD_CTX*> free_;  // guarded by mu_
};

}  // namespace

struct Ed25519PublicKey::Impl {
  // Kept apart from pkey so that Bytes() returns the input even when OpenSSL refused it.
  std::array<uint8_t, kEd25519PublicKeySize> bytes{};
  PkeyPtr pkey;  // null when OpenSSL refused the bytes; then nothing verifies
  std::unique_ptr<ContextPool> contexts;
};

struct Ed25519PrivateKey::Impl {
  // Clears this struct's own copy of the seed when the last owner goes away.
  ~Impl() { OPENSSL_cleanse(seed.data(), seed.size()); }
  std::array<uint8_t, kEd25519SeedSize> seed{};
  PkeyPtr pkey;
  std::unique_ptr<ContextPool> contexts;
  // Shared ownership lets a key returned by Public() outlive the private key it came from.
  std::shared_ptr<const Ed25519PublicKey::Impl> pub;
};

namespace {

// Reads exactly kEd25519PublicKeySize bytes, so the caller must have checked the length. Refused
// bytes still give an object, one with neither pkey nor pool.
std::shared_ptr<Ed25519PublicKey::Impl> MakePublic(const uint8_t* bytes) {
  auto impl = std::make_shared<Ed25519PublicKey::Impl>();
  std::memcpy(impl->bytes.data(), bytes, kEd25519PublicKeySize);
  impl->pkey.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, kEd25519PublicKeySize));
  if (impl->pkey) {
    impl->contexts = std::make_unique<ContextPool>(impl->pkey.get(), false);
  } else {
    // The refusal is not reported here, so its queue entry must go, or a later error message would
    // name it as the reason.
    ERR_clear_error();
  }
  return impl;
}

}  // namespace

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Error::New("ed25519: bad seed length: " + std::to_string(seed.size()));
  }
  auto impl = std::make_shared<Impl>();
  std::memcpy(impl->seed.data(), seed.data(), kEd25519SeedSize);
  impl->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, impl->seed.data(),
                                                impl->seed.size()));
  if (!impl->pkey) return OpenSslError("EVP_PKEY_new_raw_private_key");
  impl->contexts = std::make_unique<ContextPool>(impl->pkey.get(), true);
  std::array<uint8_t, kEd25519PublicKeySize> pub{};
  size_t pub_len = pub.size();
  // The public half is computed from the seed and not taken from the caller, which gives
  // FromPrivateKey() something to compare against.
  if (EVP_PKEY_get_raw_public_key(impl->pkey.get(), pub.data(), &pub_len) != 1 ||
      pub_len != pub.size()) {
    return OpenSslError("EVP_PKEY_get_raw_public_key");
  }
  impl->pub = MakePublic(pub.data());
  return Ed25519PrivateKey(std::move(impl));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromPrivateKey(std::string_view key) {
  if (key.size() != kEd25519PrivateKeySize) {
    return Error::New("ed25519: bad private key length: " + std::to_string(key.size()));
  }
  // Rebuilds the whole key from the first 32 bytes; the last 32 serve only for the comparison.
  auto made = FromSeed(key.substr(0, kEd25519SeedSize));
  if (!made) return made;
  // Signing mixes the public key into every signature, so a key whose halves
  // disagree would sign with a key nobody can verify against: refuse it.
  if (!ConstantTimeEqual(made->PublicKey(), key.substr(kEd25519SeedSize))) {
    return ErrEd25519KeyMismatch();
  }
  return made;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<uint8_t, kEd25519SeedSize> seed{};
  auto filled = FillRandom(seed);
  if (!filled) return filled.error();
  auto key = FromSeed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  // FromSeed() has made its own copy, so this one is wiped whether or not building the key
  // succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// The returned copy belongs to the caller, who must wipe it; ~Impl clears only the stored array.
std::string Ed25519PrivateKey::Seed() const {
  return std::string(reinterpret_cast<const char*>(impl_->seed.data()), impl_->seed.size());
}

std::string Ed25519PrivateKey::PublicKey() const {
  return std::string(reinterpret_cast<const char*>(impl_->pub->bytes.data()),
                     impl_->pub->bytes.size());
}

// The seed followed by the public key, 64 bytes, is the layout that FromPrivateKey() takes back.
std::string Ed25519PrivateKey::PrivateKey() const { return Seed() + PublicKey(); }

Ed25519PublicKey Ed25519PrivateKey::Public() const { return Ed25519PublicKey(impl_->pub); }

Result<std::string> Ed25519PrivateKey::Sign(std::string_view message) const {
  MdCtxPtr ctx = impl_->contexts->Take();
  if (!ctx) return OpenSslError("EVP_DigestSignInit");
  std::string sig(kEd25519SignatureSize, '\0');
  size_t sig_len = sig.size();
  if (EVP_DigestSign(ctx.get(), MutableBytes(sig), &sig_len, Bytes(message), message.size()) != 1) {
    return OpenSslError("EVP_DigestSign");
  }
  // Reached only after success; the error return above frees the context instead.
  impl_->contexts->Give(std::move(ctx));
  sig.resize(sig_len);
  return sig;
}

// Only the length is an error here. Bytes of the right size that OpenSSL refuses still give a key,
// and Verify() then answers false for every signature.
Result<Ed25519PublicKey> Ed25519PublicKey::FromBytes(std::string_view key) {
  if (key.size() != kEd25519PublicKeySize) {
    return Error::New("ed25519: bad public key length: " + std::to_string(key.size()));
  }
  return Ed25519PublicKey(MakePublic(reinterpret_cast<const uint8_t*>(key.data())));
}

std::string Ed25519PublicKey::Bytes() const {
  return std::string(reinterpret_cast<const char*>(impl_->bytes.data()), impl_->bytes.size());
}

bool Ed25519PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // The pkey test also guards the pool, which is null whenever pkey is.
  if (signature.size() != kEd25519SignatureSize || !impl_->pkey) return false;
  MdCtxPtr ctx = impl_->contexts->Take();
  if (!ctx) {
    ERR_clear_error();
    return false;
  }
  // The namespace prefix is needed because the member Bytes() hides the helper of that name. Only
  // a result of 1 means valid; 0 and negative values both count as a failed check.
  int rc = EVP_DigestVerify(ctx.get(), crypto::Bytes(signature), signature.size(),
                            crypto::Bytes(message), message.size());
  if (rc != 1) {
    // A bad signature is an ordinary answer; the context is dropped all the
    // same, since OpenSSL documents no state after a failed call.
    ERR_clear_error();
    return false;
  }
  impl_->contexts->Give(std::move(ctx));
  return true;
}

// The string-based functions from here on build a key object for one call and drop it, along with
// its context pool. Code that signs or verifies repeatedly with one key should hold the object
// instead.
Result<std::string> Ed25519PrivateKeyFromSeed(std::string_view seed) {
  auto key = Ed25519PrivateKey::FromSeed(seed);
  if (!key) return key.error();
  return key->PrivateKey();
}

Result<std::string> Ed25519PublicKeyFromSeed(std::string_view seed) {
  auto key = Ed25519PrivateKey::FromSeed(seed);
  if (!key) return key.error();
  return key->PublicKey();
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  auto key = Ed25519PrivateKey::FromPrivateKey(private_key);
  if (!key) return key.error();
  return key->Sign(message);
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  auto key = Ed25519PublicKey::FromBytes(public_key);
  // A key of the wrong length answers false, just like a bad signature.
  return key && key->Verify(message, signature);
}

// ---------------------------------------------------------------------------
// Secure random

RandomSource& SystemRandom() {
  static SystemRandomSource source;
  return source;
}

Result<void> FillRandom(std::span<uint8_t> out) {
  // The acquire load pairs with the release in ScopedRandomSource, so a thread that sees a new
  // source also sees it fully built.
  return CurrentSource().load(std::memory_order_acquire)->Fill(out);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto filled = FillRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!filled) return filled.error();
  return out;
}

// Replaces the source for all threads and remembers the one before. Scopes must end in reverse
// order of creation: if A is followed by B, B restores A's source and then A restores the
// original. The given source must outlive the scope.
ScopedRandomSource::ScopedRandomSource(RandomSource& source)
    : previous_(CurrentSource().exchange(&source, std::memory_order_acq_rel)) {}

ScopedRandomSource::~ScopedRandomSource() {
  CurrentSource().store(previous_, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Comparison and zeroing

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths are answered at once; only the contents are compared in a time that does not
  // depend on where they differ.
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, which is kept away from the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(std::span<uint8_t> bytes) {
  // Unlike a plain memset before a buffer's end of life, this call is not removed by the
  // optimiser.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tevu::base::crypto
