#include "internal/base/text/compact_string.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tevu::base::text {
namespace {

TEST(CompactString, HoldsEveryLengthExactly) {
  // Around the in-place limit (15 bytes) and a page, with NUL and
  // high bytes inside.
  for (size_t n : {0, 1, 6, 7, 8, 9, 15, 16, 64, 4095, 4096, 70000}) {
    SCOPED_TRACE(n);
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(i * 37 % 256));
    CompactString s = text;
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.empty(), n == 0);
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(std::string(s), text);
    CompactString copy = s;
    EXPECT_EQ(copy.view(), text);
    CompactString moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a move empties
    const CompactString& same = moved;
    moved = same;  // onto itself: kept
    EXPECT_EQ(moved.view(), text);
    moved = std::string_view(moved).substr(n / 2);  // a part of itself
    EXPECT_EQ(moved.view(), text.substr(n / 2));
  }
}

TEST(CompactString, ComparesAndOrdersAsItsBytes) {
  CompactString a = "abc", b = "abd", longer = "abcdefghijkl";
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE("abc" == a);
  EXPECT_TRUE(a == std::string("abc"));
  EXPECT_TRUE(std::string_view("abc") == a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a < longer);
  EXPECT_TRUE(std::string("abd") > a);
  EXPECT_EQ(CompactString(), "");
  std::map<CompactString, int> m{{b, 2}, {a, 1}, {longer, 3}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"abc", "abcdefghijkl", "abd"}));
}

TEST(CompactString, ReadsAndJoinsAsAString) {
  CompactString s = "tenant-seven";
  EXPECT_EQ(s.find('-'), 6u);
  EXPECT_EQ(s.rfind("e"), 10u);
  EXPECT_TRUE(s.starts_with("tenant"));
  EXPECT_TRUE(s.ends_with("seven"));
  EXPECT_EQ(s.substr(7), "seven");
  EXPECT_EQ("t/" + s, "t/tenant-seven");
  EXPECT_EQ(s + "/x", "tenant-seven/x");
  EXPECT_EQ(s + '!', "tenant-seven!");
  s += "-and-more";
  EXPECT_EQ(s, "tenant-seven-and-more");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "tenant-seven-and-more");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string_view(s.data(), 0), "");
}

// A permanent text reads as any other, and its copies share its block: the
// copy, an assignment and a destroyed copy leave it whole, and a copy that
// is changed gets a block of its own.
TEST(CompactString, APermanentTextIsSharedByItsCopies) {
  const std::string text(100, 'p');
  static const CompactString kFixed = CompactString::Permanent(text);
  EXPECT_EQ(kFixed.view(), text);
  EXPECT_EQ(kFixed.size(), text.size());
  {
    CompactString copy = kFixed;
    EXPECT_EQ(copy.data(), kFixed.data());
    CompactString assigned;
    assigned = copy;
    EXPECT_EQ(assigned.data(), kFixed.data());
    CompactString moved = std::move(copy);
    EXPECT_EQ(moved.data(), kFixed.data());
    moved += "!";
    EXPECT_NE(moved.data(), kFixed.data());
    EXPECT_EQ(moved.view(), text + "!");
  }
  EXPECT_EQ(kFixed.view(), text);  // the copies' ends freed nothing
  EXPECT_EQ(kFixed, CompactString(text));
  EXPECT_EQ(CompactString::Permanent("short").view(), "short");  // in place
  EXPECT_TRUE(CompactString::Permanent("").empty());
  // A permanent text whose every copy is gone is still held for the
  // process, and no leak check counts it.
  { EXPECT_EQ(CompactString::Permanent(text + "?").size(), text.size() + 1); }
}

}  // namespace
}  // namespace tevu::base::text
