/*
 * Checks minted identifiers by slicing them at fixed offsets, and derived ones by recomputing the
 * digest with the crypto helpers. The counter behind New is shared by the whole process, so the
 * tests compare counter values with each other and never expect an absolute one, which lets them
 * run in any order.
 */
#include "internal/ids/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"

namespace tevu::ids {
namespace {

bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(NewTest, FormatIsPrefixUnderscoreAndTwentyNineHexDigits) {
  std::string id = New("int");
  ASSERT_EQ(id.size(), 3u + 30u);
  EXPECT_EQ(id.substr(0, 4), "int_");
  EXPECT_TRUE(IsLowerHex(id.substr(4))) << id;
}

TEST(NewTest, ConsecutiveCallsHaveConsecutiveCounters) {
  std::string a = New("rcpt");
  std::string b = New("rcpt");
  EXPECT_NE(a, b);
  // "rcpt_" takes 5 characters and the time 13 digits, so the counter's 4 digits start at 18.
  unsigned ca = std::stoul(a.substr(5 + 13, 4), nullptr, 16);
  unsigned cb = std::stoul(b.substr(5 + 13, 4), nullptr, 16);
  // The mask covers the wrap: after ffff comes 0000. Another thread minting between the two calls
  // would break this.
  EXPECT_EQ(cb, (ca + 1) & 0xffff);
}

TEST(NewTest, TimePartIsCurrentMilliseconds) {
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string id = New("ts");
  int64_t ms = std::stoll(id.substr(3, 13), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LT(ms - before, 60'000);
}

TEST(NewTest, ConcurrentCallsNeverRepeat) {
  // Sized before any thread starts, since growing it later would invalidate the references the
  // threads hold; each thread fills its own vector, so no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(New("acc"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 8000u);
}

// Its error drives New into the fallback that hashes process id, clock and counter.
class FailingRandom : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t>) override { return base::Error::New("no entropy"); }
};

TEST(NewTest, StaysUniqueWhenRandomSourceFails) {
  FailingRandom failing;
  base::crypto::ScopedRandomSource scoped(failing);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = New("sec");
    ASSERT_EQ(id.size(), 33u);
    EXPECT_TRUE(IsLowerHex(id.substr(4)));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(DeterministicTest, DigestOverPrefixAndSeparatedParts) {
  // The literal is split because \x1fa would be read as one longer hex escape; 4 + 1 + 1 + 1 + 1
  // gives the length 8.
  std::string expected =
      "plan_" + base::encoding::HexEncode(base::crypto::Sha256(std::string_view("plan\x1f"
                                                                                "a\x1f"
                                                                                "b",
                                                                                8)))
                    .substr(0, 16);
  EXPECT_EQ(Deterministic("plan", {"a", "b"}), expected);
}

TEST(DeterministicTest, SeparatorsKeepPartsApart) {
  EXPECT_NE(Deterministic("plan", {"a", "b"}), Deterministic("plan", {"b", "a"}));
  // Without separators both sides would hash "planabc".
  EXPECT_NE(Deterministic("plan", {"ab", "c"}), Deterministic("plan", {"a", "bc"}));
  EXPECT_NE(Deterministic("plan", {}), Deterministic("plan", {""}));
  EXPECT_EQ(Deterministic("grantplan", {"x"}), Deterministic("grantplan", {"x"}));
}

TEST(DeterministicTest, KnownVector) {
  // SHA-256("plan") begins with these digits; no parts means no separator.
  EXPECT_EQ(Deterministic("plan", {}),
            "plan_" + base::encoding::HexEncode(base::crypto::Sha256("plan")).substr(0, 16));
  // A literal digest, so it also catches an error in the hash helper that the expectation above
  // shares.
  EXPECT_EQ(Deterministic("", {}), "_e3b0c44298fc1c14");
}

}  // namespace
}  // namespace tevu::ids
