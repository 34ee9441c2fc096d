/*
 * Checks the sealing format against fixed byte vectors and the master key loader against files of
 * chosen content and permission bits. One constant master key and one constant reference feed the
 * sealing tests, and the hard-coded hex depends on both, so changing either breaks the vectors.
 * Seal takes the master key and derives the tenant key itself, while OpenSealed takes a key that
 * is already derived, which is why the tests call DeriveTenantKey before opening. The loader tests
 * write key files to a temporary directory or to an in-memory file system and compare the returned
 * key or the refusal's sentinel and text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/secret/internal_seal.h"
#include "internal/secret/secret.h"

namespace tevu::secret {
namespace {

using ::testing::HasSubstr;
using types::SecretRef;

std::string Hex(std::string_view s) { return base::encoding::HexEncode(s); }
// The decode result is dereferenced unchecked, so pass well-formed hex only.
std::string Unhex(std::string_view s) { return *base::encoding::HexDecode(s); }

// The 32 bytes 0x00 to 0x1f in order. The zero byte at the front means the key has to travel with
// its length, never as a C string.
std::string TestMaster() {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339Nano, text); }

// Handle, expires_at and rotated_at stay unset and location keeps its default, which the binding
// test shows to be "inline". The pinned ciphertext authenticates all of these, so a new value here
// stops it from opening.
SecretRef OpsRef() {
  return SecretRef{.secret_ref_id = "sec_1",
                   .tenant_id = "ops",
                   .name = "api",
                   .created_at = At("2026-01-02T03:04:05Z")};
}

// Tenant keys and seals made by one build must open in every other, so the
// derivation and the binding are pinned to vectors computed independently.
TEST(TenantKey, MatchesPinnedVectors) {
  // The tenant id goes into HKDF byte for byte: capitals and the space in "Ops Team" are kept, and
  // an empty id still yields a key of its own.
  struct Case {
    std::string tenant;
    std::string key_hex;
  } cases[] = {
      {"ops", "e57e41f5e11c599bc914449958d9060d6d089fdfb0fc6be06186d014bc741fd2"},
      {"Ops Team", "a4bbc0add42a6776914b479a48003fcef244685d224e3a2b94ebbacb238b4bee"},
      {"", "464883b68fce7781d2731b88bb135c04638bf216a3e6b8065782c7b08a77647a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    base::Result<std::string> key = internal::DeriveTenantKey(TestMaster(), c.tenant);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(Hex(*key), c.key_hex);
  }
  // Compared with a literal so that an edit to the constant shows up as such, besides the changed
  // key vectors.
  EXPECT_EQ(internal::kTenantKeySalt, "tevu/custody/tenant-key/1");
}

TEST(Binding, LaysOutEveryFieldLengthPrefixed) {
  // After the unprefixed tag, each piece is an 8-byte big-endian length and then its bytes:
  // "sec_1" gives 5, and a 20-character time gives 0x14. The empty handle still writes its eight
  // zero bytes, so a value cannot move from one field to its neighbour and leave the binding
  // unchanged.
  EXPECT_EQ(Hex(internal::Binding(OpsRef())),
            "746576752f7365637265742f7631"  // tevu/secret/v1
            "0000000000000005"
            "7365635f31"  // sec_1
            "0000000000000003"
            "6f7073"  // ops
            "0000000000000003"
            "617069"  // api
            "0000000000000006"
            "696e6c696e65"      // inline
            "0000000000000000"  // no handle
            "0000000000000014"
            "303030312d30312d30315430303a30303a30305a"  // zero expiry
            "0000000000000014"
            "323032362d30312d30325430333a30343a30355a"  // created
            "0000000000000014"
            "303030312d30312d30315430303a30303a30305a");  // never rotated

  // Every field takes part, down to a nanosecond and a time's zone.
  SecretRef base_ref = OpsRef();
  // Midnight at +02:00 is 22:00 UTC on the day before, so the binding must show January 31, with
  // the fraction written as .5 and no trailing zeros.
  base_ref.expires_at = At("2026-02-01T00:00:00.5+02:00");
  const std::string bound = internal::Binding(base_ref);
  EXPECT_THAT(bound, HasSubstr("2026-01-31T22:00:00.5Z"));
  // One copy for each of the eight bound fields, each altered in that field alone. A field left
  // out of Binding would make its copy equal to the original and fail at that index.
  std::vector<SecretRef> changed(8, base_ref);
  changed[0].secret_ref_id = "sec_2";
  changed[1].tenant_id = "opz";
  changed[2].name = "apj";
  changed[3].location = types::Location::kIdP;
  changed[4].handle = "h";
  // Turns .5 into .500000001, which a formatter rounding to microseconds would lose.
  changed[5].expires_at = base_ref.expires_at.Add(base::Duration::kNanosecond);
  changed[6].created_at = base_ref.created_at.Add(base::Duration::kNanosecond);
  changed[7].rotated_at = base_ref.created_at;
  for (size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(internal::Binding(changed[i]), bound);
  }
  SecretRef unknown = OpsRef();
  // A location outside the named values is bound as "unknown" and does not fail. No other field of
  // this reference contains that word, so the match can come from the location alone.
  unknown.location = static_cast<types::Location>(9);
  EXPECT_THAT(internal::Binding(unknown), HasSubstr("unknown"));
}

// Seal draws a random nonce, so its output cannot be pinned; a stored nonce and ciphertext are
// opened instead. The 22 bytes are 6 of material, "s3cr3t", plus the 16-byte tag.
TEST(Seal, OpensAPinnedCiphertext) {
  base::Result<std::string> key = internal::DeriveTenantKey(TestMaster(), "ops");
  ASSERT_TRUE(key);
  base::Result<std::string> material =
      internal::OpenSealed(*key, OpsRef(), Unhex("a0a1a2a3a4a5a6a7a8a9aaab"),
                           Unhex("1d421d35084927df1335ce026c9d3d07196d15c800e8"));
  ASSERT_TRUE(material) << material.error().Message();
  EXPECT_EQ(*material, "s3cr3t");
}

TEST(Seal, FreshNonceEachTimeAndBoundToItsReference) {
  const SecretRef ref = OpsRef();
  base::Result<internal::Sealed> a = internal::Seal(TestMaster(), ref, "value");
  base::Result<internal::Sealed> b = internal::Seal(TestMaster(), ref, "value");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 12u);
  EXPECT_EQ(a->ciphertext.size(), 5u + 16u);
  // Key, reference and material are the same in both calls, so the nonce alone makes the
  // ciphertexts differ. GCM loses its guarantees when a nonce repeats under one key.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  base::Result<std::string> key = internal::DeriveTenantKey(TestMaster(), "ops");
  EXPECT_EQ(*internal::OpenSealed(*key, ref, a->nonce, a->ciphertext), "value");
  EXPECT_EQ(*internal::OpenSealed(*key, ref, b->nonce, b->ciphertext), "value");

  // Another tenant's key, a changed reference, a changed byte or a wrong
  // master key all fail the same way.
  SecretRef other_tenant = ref;
  // This case changes the tenant in the reference and also uses the key derived for "dev", so key
  // and associated data agree with each other but not with the seal.
  other_tenant.tenant_id = "dev";
  SecretRef renamed = ref;
  renamed.name = "API";
  std::string flipped = a->ciphertext;
  // Flips one bit in the encrypted material, not in the tag, which is the last 16 bytes.
  flipped[0] ^= 1;
  std::string wrong_master = TestMaster();
  // The master key stays 32 bytes long, so derivation succeeds and the mismatch surfaces only when
  // the value is opened.
  wrong_master[31] ^= 1;
  struct Case {
    std::string label;
    std::string key;
    SecretRef ref;
    std::string ciphertext;
  } cases[] = {
      {"other tenant", *internal::DeriveTenantKey(TestMaster(), "dev"), other_tenant,
       a->ciphertext},
      {"renamed", *key, renamed, a->ciphertext},
      {"flipped", *key, ref, flipped},
      {"wrong master", *internal::DeriveTenantKey(wrong_master, "ops"), ref, a->ciphertext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> opened = internal::OpenSealed(c.key, c.ref, a->nonce, c.ciphertext);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(base::Is(opened.error(), ErrBadKey()));
    // The text is identical for all four cases, so it does not tell the caller which input was
    // wrong.
    EXPECT_EQ(opened.error().Message(),
              "secret: master key is not 32 bytes or does not authenticate this material: "
              "ciphertext does not authenticate (wrong master key, altered reference, or "
              "tampered store)");
  }
  // Dropping one byte leaves 11. The length is checked before decryption, so this refusal names
  // the sizes instead of reporting a failed authentication.
  base::Result<std::string> short_nonce =
      internal::OpenSealed(*key, ref, a->nonce.substr(1), a->ciphertext);
  ASSERT_FALSE(short_nonce);
  EXPECT_TRUE(base::Is(short_nonce.error(), ErrBadKey()));
  EXPECT_THAT(short_nonce.error().Message(), HasSubstr("stored nonce is 11 bytes, want 12"));
}

// Seal has no parameter for randomness, so a failure can only be provoked by replacing the source
// that RandomBytes draws from.
class FailingRandom : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t>) override {
    return base::Error::New("entropy unavailable");
  }
};

TEST(Seal, RandomFailureStopsTheSeal) {
  // Declared before the scope that refers to it, so it is destroyed after that scope ends.
  FailingRandom failing;
  base::crypto::ScopedRandomSource scope(failing);
  base::Result<internal::Sealed> sealed = internal::Seal(TestMaster(), OpsRef(), "v");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "secret: draw nonce: entropy unavailable");
}

std::string WriteKeyFile(const base::testing::TempDir& dir, std::string_view content,
                         uint32_t mode) {
  // Cases in one test share this path. The earlier file is removed first because it may have been
  // left at 0440, which would stop an ordinary account from opening it for writing.
  const std::string path = dir.Join("master.key");
  (void)base::fs::Remove(path);
  EXPECT_TRUE(base::fs::WriteFile(path, content, 0600));
  // The mode is set separately because the umask can clear bits at creation: under 022, a
  // requested 0660 would become 0640 and a case meant to be refused would pass. Chmod ignores the
  // umask.
  EXPECT_TRUE(base::fs::Chmod(path, mode));
  return path;
}

TEST(LoadMasterKey, ReadsEveryAcceptedForm) {
  base::testing::TempDir dir;
  const std::string key = TestMaster();
  const std::string padded = base::encoding::Base64Encode(key);
  const std::string raw_b64 = base::encoding::Base64Encode(key, base::encoding::Base64::kRawStd);
  // 31 key bytes and a newline make exactly 32, so the untrimmed content is the key. Trimming
  // first would leave 31 bytes and refuse it.
  std::string raw_newline = key.substr(0, 31) + "\n";
  // These 32 characters plus the newline make 33 bytes, so the whole content does not fit and the
  // trimmed text is taken. They also decode as base64, but to 24 bytes, which the loader passes
  // over.
  const std::string printable = "0123456789abcdefghijklmnopqrstuv";
  // 32 characters that are also padded base64 of 24 bytes: taken raw.
  const std::string b64_of_24 = base::encoding::Base64Encode(std::string(24, 'x'));
  ASSERT_EQ(b64_of_24.size(), 32u);
  struct Case {
    std::string label;
    std::string content;
    uint32_t mode;
    std::string want;
  } cases[] = {
      {"padded base64 and newline", padded + "\n", 0600, key},
      {"unpadded base64", raw_b64, 0600, key},
      {"surrounding white space", "  \t" + padded + "\r\n\n", 0600, key},
      {"32 raw bytes ending in newline", raw_newline, 0600, raw_newline},
      {"32 printable and newline", printable + "\n", 0600, printable},
      {"base64 of 24 bytes taken raw", b64_of_24, 0600, b64_of_24},
      {"group readable", padded, 0640, key},
      {"read-only shared mount", padded, 0440, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got =
        LoadMasterKey(WriteKeyFile(dir, c.content, c.mode), fsutil::RealFileSystem());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Hex(*got), Hex(c.want));
  }
}

TEST(LoadMasterKey, RefusesWithPathAndReason) {
  base::testing::TempDir dir;
  // Must name the same file as WriteKeyFile, since the expected messages contain this path.
  const std::string path = dir.Join("master.key");
  const std::string padded = base::encoding::Base64Encode(TestMaster());
  struct Case {
    std::string label;
    std::string content;
    uint32_t mode;
    const base::Error* sentinel;
    // Left empty where checking the sentinel is enough.
    std::string message;
  } cases[] = {
      {"group writable", padded, 0660, &ErrSharedWritable(),
       "secret: shared-writable secret file: the file " + path +
           " is writable by group or other (0660); a secret file must not be writable beyond "
           "its owner (0600, or a read-only shared mount like Helm's 0440, passes)"},
      {"other writable", padded, 0602, &ErrSharedWritable(), ""},
      {"group write only", padded, 0620, &ErrSharedWritable(), ""},
      {"world writable", padded, 0666, &ErrSharedWritable(), ""},
      {"world readable", padded, 0644, &ErrSharedWritable(),
       "secret: shared-writable secret file: the file " + path +
           " is readable by others (0644); a secret file must not be readable beyond its owner "
           "and group (0600, 0640, or a read-only shared mount like Helm's 0440, passes)"},
      {"read-only for all", padded, 0444, &ErrSharedWritable(), ""},
      {"white space only", " \n\t\n", 0600, &ErrBadKey(),
       "secret: master key is not 32 bytes or does not authenticate this material: master key "
       "at " +
           path + " is empty"},
      {"short base64", base::encoding::Base64Encode(std::string(31, 'k')), 0600, &ErrBadKey(),
       "secret: master key is not 32 bytes or does not authenticate this material: master key "
       "at " +
           path + " is neither base64 of exactly 32 bytes nor 32 raw bytes"},
      {"33 raw bytes", std::string(33, 'k'), 0600, &ErrBadKey(), ""},
  };
  // Write bits are tested before the read bit for others, so 0666 is reported as writable, while
  // 0444 passes the first test and falls to the second. The 31-byte key encodes to 44 characters,
  // which fit neither the decoded nor the raw length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got =
        LoadMasterKey(WriteKeyFile(dir, c.content, c.mode), fsutil::RealFileSystem());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << got.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
  base::Result<std::string> missing =
      LoadMasterKey(dir.Join("absent.key"), fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "secret: read master key: stat " + dir.Join("absent.key") +
                                           ": no such file or directory");
  // ReadGuardedFile returns the file system's error as it is; the "secret: read master key" prefix
  // seen above is added by LoadMasterKey.
  base::Result<std::string> guarded_missing =
      ReadGuardedFile(dir.Join("absent.key"), fsutil::RealFileSystem());
  ASSERT_FALSE(guarded_missing);
  EXPECT_TRUE(base::Is(guarded_missing.error(), base::fs::ErrNotExist()));
  EXPECT_EQ(guarded_missing.error().Message(),
            "stat " + dir.Join("absent.key") + ": no such file or directory");
}

// The key file is judged and read through the given file system alone: a
// key held only there loads, and its permission bits are judged there.
TEST(LoadMasterKey, ReadsThroughTheGivenFileSystem) {
  fsutil::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/mem-keys", 0700));
  const std::string padded = base::encoding::Base64Encode(TestMaster());
  ASSERT_TRUE(fsutil::WriteFile("/mem-keys/master.key", padded + "\n", 0600, fs));
  ASSERT_TRUE(fsutil::WriteFile("/mem-keys/shared.key", padded, 0644, fs));
  // Confirms that the directory is absent from the real disk, so a loader that bypassed the given
  // file system would find no key and fail below.
  ASSERT_FALSE(base::fs::Lstat("/mem-keys"));

  base::Result<std::string> got = LoadMasterKey("/mem-keys/master.key", fs);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Hex(*got), Hex(TestMaster()));
  base::Result<std::string> shared = LoadMasterKey("/mem-keys/shared.key", fs);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::Is(shared.error(), ErrSharedWritable())) << shared.error().Message();
}

TEST(WipeOnExit, ZeroesTheBufferOnEveryExit) {
  std::string material = "hunter2";
  { WipeOnExit wipe(material); }
  // The guard holds a reference and overwrites the bytes in place, so the string keeps its length
  // of 7 and must outlive the guard.
  EXPECT_EQ(material, std::string(7, '\0'));
}

}  // namespace
}  // namespace tevu::secret
