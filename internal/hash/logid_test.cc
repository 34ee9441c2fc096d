/*
 * Pins the derived log ids to fixed digests and checks both texts of a tree head. One helper
 * builds an unsigned head, which the tests encode for storage, sign with sample bytes and read
 * back, or write in canonical form.
 */
#include "internal/hash/logid.h"

#include <gtest/gtest.h>

#include "internal/hash/canonical.h"

namespace tevu::hash {
namespace {

TEST(LogIDTest, DerivesFromPrefixAndTenant) {
  EXPECT_EQ(DeriveLogID("acme"),
            "tevu/log-id/1/fa0fb491ae3e26717c4a1e3b6ea2bc701aa7d5dd545a568811d7144ebb4bedea");
  EXPECT_EQ(DeriveLogID(""),
            "tevu/log-id/1/f615107ef54b6607f858dc8bde580de5c76c76d614c5c3e593a057518de886b1");
  EXPECT_EQ(DeriveLogID("acme").size(), 78u);
  EXPECT_NE(DeriveLogID("acme"), DeriveLogID("acme2"));
}

TreeHead Head() {
  TreeHead h;
  h.log_id = DeriveLogID("acme");
  h.index = 41;
  h.root_hash = "ab";
  h.tree_size = 42;
  h.signed_at = *base::Parse(base::kRFC3339, "2026-01-02T03:04:05.25Z");
  return h;
}

TEST(TreeHeadTest, StoredFormOmitsAnEmptySignature) {
  TreeHead h = Head();
  EXPECT_EQ(
      *base::json::Encode(h),
      R"({"log_id":"tevu/log-id/1/fa0fb491ae3e26717c4a1e3b6ea2bc701aa7d5dd545a568811d7144ebb4bedea",)"
      R"("index":41,"root_hash":"ab","tree_size":42,"signed_at":"2026-01-02T03:04:05.25Z"})");
  // The length is given because the second byte is zero. These three bytes encode to "/wAB", whose
  // slash belongs to the standard base64 alphabet and not the URL one.
  h.signature = base::Bytes(std::string("\xff\x00\x01", 3));
  const std::string signed_form = *base::json::Encode(h);
  EXPECT_NE(signed_form.find(R"("signature":"/wAB")"), std::string::npos);
  base::Result<TreeHead> back = base::json::Decode<TreeHead>(signed_form);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(TreeHeadTest, SignedBytesAreTheCanonicalFormWithoutSignature) {
  // The keys are sorted here, while the stored form keeps the order of the codec's table. The
  // empty signature is left out of both.
  EXPECT_EQ(
      *CanonicalJSON(Head()),
      R"({"index":41,"log_id":"tevu/log-id/1/fa0fb491ae3e26717c4a1e3b6ea2bc701aa7d5dd545a568811d7144ebb4bedea",)"
      R"("root_hash":"ab","signed_at":"2026-01-02T03:04:05.25Z","tree_size":42})");
}

}  // namespace
}  // namespace tevu::hash
