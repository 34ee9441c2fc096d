/*
 * Pins the stored bytes of the key directory's files by decoding sample text, checking members and
 * encoding it again. The samples serve as both input and expected output, so a change in key
 * order, indentation, time format or the final newline fails here. Further cases cover key name
 * matching, left-out fields and the compact rotation form.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/signing/internal_key_files.h"

namespace tevu::signing::detail {
namespace {

const char kKeyFile[] =
    "{\n"
    "  \"version\": 1,\n"
    "  \"key_id\": \"k20260301T140502Z-09af33c1\",\n"
    "  \"algorithm\": \"ed25519\",\n"
    "  \"created_at\": \"2026-03-01T14:05:02.123456789Z\",\n"
    "  \"seed\": \"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb\"\n"
    "}\n";

// The first rotation has no old_key_id and the second has a time with an offset, so one sample
// covers both the left-out field and a time that is not in UTC.
const char kManifest[] =
    "{\n"
    "  \"version\": 1,\n"
    "  \"active_key_id\": \"k20260302T000000Z-00000002\",\n"
    "  \"rotations\": [\n"
    "    {\n"
    "      \"new_key_id\": \"k20260301T000000Z-00000001\",\n"
    "      \"at\": \"2026-03-01T00:00:00Z\",\n"
    "      \"reason\": \"first\"\n"
    "    },\n"
    "    {\n"
    "      \"new_key_id\": \"k20260302T000000Z-00000002\",\n"
    "      \"old_key_id\": \"k20260301T000000Z-00000001\",\n"
    "      \"at\": \"2026-03-02T00:00:00+02:00\",\n"
    "      \"reason\": \"rotation requested\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

TEST(KeyFilesTest, KeyFileRoundTripsByteForByte) {
  auto key = DecodeFileKey(kKeyFile);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->version, 1);
  EXPECT_EQ(key->key_id, "k20260301T140502Z-09af33c1");
  EXPECT_EQ(key->algorithm, "ed25519");
  // The nine-digit fraction must survive as 123456789 nanoseconds; a coarser time type would also
  // fail the byte comparison below.
  EXPECT_EQ(key->created_at, base::Time::Unix(1772373902, 123456789));
  auto encoded = EncodeFileKey(*key);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kKeyFile);
}

TEST(KeyFilesTest, KeyFilesKeepMatchingKeysIgnoringCase) {
  // The key directory's own files keep the folding reader; only exported
  // formats match keys exactly.
  auto key = DecodeFileKey(R"({"VERSION":1,"Key_ID":"k1","ALGORITHM":"ed25519"})");
  // The input has no created_at or seed, so success here also shows that absent keys are not an
  // error.
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->version, 1);
  EXPECT_EQ(key->key_id, "k1");
  EXPECT_EQ(key->algorithm, "ed25519");
  auto manifest = DecodeFileManifest(R"({"Active_Key_Id":"k1"})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->active_key_id, "k1");
}

TEST(KeyFilesTest, ManifestRoundTripsByteForByteAndOmitsEmptyFields) {
  auto manifest = DecodeFileManifest(kManifest);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  ASSERT_EQ(manifest->rotations.size(), 2u);
  EXPECT_EQ(manifest->rotations.vector()[0].old_key_id, "");
  // +02:00 is 2 * 3600 = 7200 seconds. The offset has to be kept, since normalizing to UTC would
  // write 2026-03-01T22:00:00Z instead of the sample's text.
  EXPECT_EQ(manifest->rotations.vector()[1].at.Offset(), 7200);
  auto encoded = EncodeFileManifest(*manifest);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kManifest);

  FileManifest bare{1, "ka", {}};
  auto plain = EncodeFileManifest(bare);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\n  \"version\": 1,\n  \"active_key_id\": \"ka\"\n}\n");
  // A default list and one made by Empty() must be written alike: neither may produce a
  // "rotations" key.
  bare.rotations = base::List<Rotation>::Empty();
  plain = EncodeFileManifest(bare);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\n  \"version\": 1,\n  \"active_key_id\": \"ka\"\n}\n");
}

TEST(KeyFilesTest, RotationCompactForm) {
  Rotation r{"kb", "", base::Time::Unix(0, 0), "why <now>"};
  auto text = EncodeRotation(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"new_key_id":"kb","at":"1970-01-01T00:00:00Z","reason":"why \u003cnow\u003e"})");
}

}  // namespace
}  // namespace tevu::signing::detail
