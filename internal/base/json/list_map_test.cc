/*
 * Checks that an absent container and a present, empty one stay distinct: each test builds both
 * and expects them to compare unequal, and the list and map tests also follow presence as elements
 * come and go.
 */
#include "internal/base/json/list_map.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/bytes.h"

namespace tevu::base {
namespace {

TEST(ListTest, RemembersNilApartFromEmpty) {
  List<int> nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_TRUE(nil.empty());
  List<int> empty = List<int>::Empty();
  EXPECT_FALSE(empty.is_nil());
  EXPECT_NE(nil, empty);

  List<int> grown;
  grown.push_back(1);
  EXPECT_FALSE(grown.is_nil());
  grown.clear();
  EXPECT_FALSE(grown.is_nil()) << "clear keeps a list present";
  EXPECT_EQ(grown, empty);
  grown.Reset();
  EXPECT_EQ(grown, nil);

  List<int> braces = {1, 2};
  EXPECT_EQ(braces.size(), 2u);
  List<int> from_vector = std::vector<int>{};
  EXPECT_FALSE(from_vector.is_nil());
  // Empty braces select the default constructor, not the initializer_list one, so this list is nil
  // while `{1, 2}` above is present.
  List<int> default_braces{};
  EXPECT_TRUE(default_braces.is_nil());
}

TEST(MapTest, RemembersNilApartFromEmptyAndFindsByView) {
  Map<std::string, int> nil;
  EXPECT_TRUE(nil.is_nil());
  Map<std::string, int> m;
  m["b"] = 2;
  m.emplace("a", 1);
  EXPECT_FALSE(m.is_nil());
  EXPECT_TRUE(m.contains(std::string_view("a")));
  EXPECT_EQ(m.begin()->first, "a");
  m.erase("a");
  m.erase("b");
  // Erasing the last entry leaves the map present. The extra parentheses keep the template's comma
  // from splitting the macro's arguments.
  EXPECT_EQ(m, (Map<std::string, int>::Empty()));
  EXPECT_NE(m, nil);
}

TEST(BytesTest, RemembersNilApartFromEmpty) {
  Bytes nil;
  Bytes empty{std::string()};
  EXPECT_TRUE(nil.is_nil());
  EXPECT_FALSE(empty.is_nil());
  EXPECT_NE(nil, empty);
  EXPECT_EQ(Bytes("ab").str(), "ab");
}

}  // namespace
}  // namespace tevu::base
