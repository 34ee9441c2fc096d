/*
 * Tests recovery codes from drawing to removal. A scripted random source stands in where a test
 * needs a failing or repeating draw, while the count test passes null and so uses the current
 * random source. The other tests check that different typings of a code hash alike, and that
 * lookup and removal work on the same positions.
 */
#include "internal/identity/recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

// Serves distinct draws; fails on read number `fail_on` (1-based) when set,
// or repeats the first draw forever when `repeat` is set.
class ScriptedRandom final : public base::crypto::RandomSource {
 public:
  ScriptedRandom(int fail_on, bool repeat) : fail_on_(fail_on), repeat_(repeat) {}
  base::Result<void> Fill(std::span<uint8_t> out) override {
    ++reads_;
    // Reads count from 1, so a `fail_on` of 0 never matches and the source never fails.
    if (reads_ == fail_on_) return base::Error::New("source broke");
    uint64_t n = repeat_ ? 1 : static_cast<uint64_t>(reads_);
    // Without `repeat`, the first byte differs between any two of the first 256 reads, because 131
    // is odd: read 1 starts with 131 and read 2 with 6 (262 mod 256).
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((n * 131 + i * 7) & 0xff);
    return {};
  }
  int reads() const { return reads_; }

 private:
  int fail_on_;
  bool repeat_;
  int reads_ = 0;
};

// Sixteen base32 characters and three hyphens make 19, with the hyphens at indexes 4, 9 and 14.
bool IsPrinted(const std::string& code) {
  if (code.size() != 19) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    bool ok = i % 5 == 4 ? c == '-' : (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    if (!ok) return false;
  }
  return true;
}

TEST(RecoveryBatchTest, Counts) {
  struct Case {
    int64_t count;
    size_t want;
  };
  for (const Case& c : {Case{0, 10}, Case{-3, 10}, Case{100, 100}, Case{7, 7}}) {
    base::Result<RecoveryBatch> b = NewRecoveryBatch(c.count, nullptr);
    ASSERT_TRUE(b) << c.count;
    ASSERT_EQ(b->codes.size(), c.want);
    ASSERT_EQ(b->hashes.size(), c.want);
    std::set<std::string> distinct(b->hashes.begin(), b->hashes.end());
    EXPECT_EQ(distinct.size(), c.want);
    for (size_t i = 0; i < c.want; ++i) {
      EXPECT_TRUE(IsPrinted(b->codes[i])) << b->codes[i];
      EXPECT_EQ(b->hashes[i], HashRecoveryCode(b->codes[i]));
      // Lookup returns the first match, so finding each code at its own index also needs the
      // hashes to be distinct.
      EXPECT_EQ(RecoveryHashIndex(b->hashes, b->codes[i]), static_cast<int64_t>(i));
    }
  }
  base::Result<RecoveryBatch> b = NewRecoveryBatch(101, nullptr);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrInvalid()));
  EXPECT_EQ(b.error().Message(), "identity: invalid: a batch of 101 exceeds the 100-code ceiling");
}

TEST(RecoveryBatchTest, FailingAndRepeatingSources) {
  ScriptedRandom third(3, false);
  // The third read fails after two codes were accepted, and the result is an error with no partial
  // batch.
  base::Result<RecoveryBatch> b = NewRecoveryBatch(10, &third);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrRecoveryExhausted()));
  EXPECT_EQ(b.error().Message(),
            "identity: recovery codes exhausted: read randomness: source broke");

  // A source stuck on one value yields one code, then is refused after a
  // bounded number of redraws instead of spinning forever.
  ScriptedRandom stuck(0, true);
  b = NewRecoveryBatch(2, &stuck);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrRecoveryExhausted()));
  EXPECT_EQ(b.error().Message(),
            "identity: recovery codes exhausted: read randomness: the source repeated a code 17 "
            "times");
  // Read 1 gives the code, reads 2 to 17 are the sixteen tolerated repeats, and read 18 is the
  // seventeenth, which refuses.
  EXPECT_EQ(stuck.reads(), 18);
}

TEST(RecoveryCodeTest, NormalFormAndHash) {
  const std::string printed = "ABCD-EFGH-IJKL-MNOP";
  const std::string hash = HashRecoveryCode(printed);
  EXPECT_EQ(hash.size(), 64u);
  // SHA-256 of "ABCDEFGHIJKLMNOP".
  EXPECT_EQ(hash, "e7e8b89c2721d290cc5f55425491ecd6831355e91063f20b39c22f9ec6a71f91");
  for (const char* typed : {"abcd-efgh-ijkl-mnop", "ABCD EFGH IJKL MNOP", "ABCDEFGHIJKLMNOP",
                            "  abcd_efgh\tijkl\nmnop \r"}) {
    EXPECT_EQ(HashRecoveryCode(typed), hash) << typed;
  }
  EXPECT_NE(HashRecoveryCode("ABCD-EFGH-IJKL-MNOP="), hash);
  EXPECT_EQ(NormalizeRecoveryCode("ab=c"), "AB=C");

  struct Case {
    const char* in;
    const char* want;
  };
  // Four characters stay one group and a fifth starts another; separators alone normalise to
  // nothing.
  for (const Case& c : {Case{"abcd", "ABCD"}, Case{"abcde", "ABCD-E"}, Case{" - - ", ""},
                        Case{"abcdefghijklmnop", "ABCD-EFGH-IJKL-MNOP"}}) {
    EXPECT_EQ(FormatRecoveryCode(c.in), c.want) << c.in;
  }
}

TEST(RecoveryCodeTest, LookupAndRemoval) {
  EXPECT_EQ(RecoveryHashIndex({}, "ABCD"), -1);
  const std::vector<std::string> one = {HashRecoveryCode("AAAA-BBBB")};
  EXPECT_EQ(RecoveryHashIndex(one, "aaaabbbb"), 0);
  EXPECT_EQ(RecoveryHashIndex(one, "AAAA-BBBC"), -1);
  EXPECT_TRUE(RemoveRecoveryHash(one, 0).empty());
  // Removal returns a new list and leaves its argument as it was.
  EXPECT_EQ(one.size(), 1u);
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(RemoveRecoveryHash(three, 1), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace tevu::identity
