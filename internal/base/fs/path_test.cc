/*
 * Checks the lexical path functions against literal inputs and results, and Abs against the
 * working directory the test happens to run in. Clean, Base, Dir and Ext are driven by tables
 * whose loops put the input in the failure trace and use EXPECT, so one wrong row does not hide
 * the others. Join and Dir build on Clean, so a mistake in Clean can show up in their tests too.
 */
#include "internal/base/fs/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"

namespace tevu::base::fs {
namespace {

// The functions under test return std::string, so comparing with `want` compares characters, not
// pointers.
struct PathCase {
  const char* in;
  const char* want;
};

TEST(PathTest, Clean) {
  // The longest row, "abc/def/../../../ghi/jkl/../../../mno", shows the protected ".." prefix: two
  // ".." empty the output, the third is kept as "..", ghi and jkl are added and removed again, and
  // the last ".." finds only the protected part and gives "../..", then "../../mno".
  const PathCase cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current directory.
      {"", "."},
      // Trailing slashes go.
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // Doubled slashes become one.
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      // "." elements go.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." removes the element before it, and stops at the root.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only start with dots are ordinary.
      {"a/.b/..c/...", "a/.b/..c/..."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), c.want);
  }
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  // No arguments, or only empty ones, give "" and not the "." that Clean gives for an empty path.
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("a", "b/../c", "d/"), "a/c/d");
  // A later element with a leading slash does not restart the path: "a//b" is cleaned to "a/b".
  EXPECT_EQ(Join("a", "/b"), "a/b");
  EXPECT_EQ(Join("a", "../../x"), "../x");
  const std::string owned = "dir";
  EXPECT_EQ(Join(owned, std::string_view("f.txt")), "dir/f.txt");
  EXPECT_EQ(JoinElements(std::vector<std::string>{"x", "", "y"}), "x/y");
}

TEST(PathTest, BaseDirSplitExt) {
  // Base drops trailing slashes but does not clean, so "/." gives "." and not "/".
  const PathCase base_cases[] = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const PathCase& c : base_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.want);
  }

  // Dir cuts after the last slash and then cleans: "x/" keeps "x", and "/a/../b" becomes "/a/../"
  // and then "/".
  const PathCase dir_cases[] = {
      {"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
      {"/a/../b", "/"},   {"x//y", "x"},
  };
  for (const PathCase& c : dir_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.want);
  }

  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Split("a/b/c"), (std::pair<std::string, std::string>{"a/b/", "c"}));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>{"", "c"}));
  EXPECT_EQ(Split("/"), (std::pair<std::string, std::string>{"/", ""}));
  EXPECT_EQ(Split("a/"), (std::pair<std::string, std::string>{"a/", ""}));

  // The search for a dot stops at a slash, so the dot in "a.dir/b" does not count.
  const PathCase ext_cases[] = {
      {"notes.txt", ".txt"}, {"archive.tar.gz", ".gz"},
      {"a.dir/b", ""},       {"a.dir/b.json", ".json"},
      {"a.dir/", ""},        {"", ""},
      {"x.", "."},           {".bashrc", ".bashrc"},
  };
  for (const PathCase& c : ext_cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Ext(c.in), c.want);
  }
}

TEST(PathTest, IsAbsAndAbs) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));

  Result<std::string> abs = Abs("/a/./b/../c/");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/a/c");

  // The expected value is built from Getwd because the directory differs from run to run.
  Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.has_value()) << wd.error().Message();
  Result<std::string> rel = Abs("x/../y");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, Join(*wd, "y"));
  // Join skips the empty element, which leaves the cleaned working directory.
  Result<std::string> dot = Abs("");
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, Clean(*wd));
}

}  // namespace
}  // namespace tevu::base::fs
