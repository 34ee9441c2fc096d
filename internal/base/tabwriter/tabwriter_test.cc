/*
 * Checks the Writer against a table of exact outputs, then checks when text reaches the stream and
 * how a stream failure comes back. The table is run twice, once with a row's input in a single
 * Write and once with a Write per byte, against the same wanted string. The remaining tests drive
 * a Writer by hand and look at the stream between calls, because the point at which held lines are
 * let go is part of what they check.
 */
#include "internal/base/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tevu::base::tabwriter {
namespace {

// The members are filled by position in the table below, so their order must stay that of the
// braces there. A row with {} gets these defaults: cells padded with spaces to the widest cell
// plus 2.
struct Config {
  int minwidth = 0;
  int tabwidth = 8;
  int padding = 2;
  char padchar = ' ';
  unsigned flags = 0;
};

// Writes `input` in one call and flushes; returns what reached the stream.
std::string Render(const Config& c, std::string_view input) {
  std::ostringstream out;
  Writer w(out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
  w.Write(input);
  // Flush has to come before the stream is read: the last lines are still held by the Writer until
  // then, and nothing writes them when it is destroyed.
  EXPECT_TRUE(w.Flush());
  return out.str();
}

// Same, one byte per Write call, so that all the state carried between
// calls (open cells, escapes, HTML tags) is exercised.
std::string RenderBytewise(const Config& c, std::string_view input) {
  std::ostringstream out;
  Writer w(out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
  // A multi-byte rune such as ñ is split between two calls here. Its width still comes out as 1,
  // because runes are counted when the cell ends and not as bytes arrive.
  for (char ch : input) w.Write(std::string_view(&ch, 1));
  EXPECT_TRUE(w.Flush());
  return out.str();
}

struct Case {
  const char* name;
  Config config;
  std::string input;
  std::string want;
};

// Built on the first call and shared by both table tests. To derive a wanted string, take the
// widest cell of a block plus padding: in the first row column 0 is 4 + 1 = 5 wide, so "a" gets
// four dots, while "dddd" starts a new block in column 1 because "aaa" has no cell there. With
// tabs the width is rounded up first: 8 + 1 = 9 becomes 16, so "a" takes two tabs and "aaaaaaaa"
// one.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"elastic example",
       {0, 0, 1, '.', kAlignRight | kDebug},
       "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\n",
       "....a|..b|c\n"
       "...aa|.bb|cc\n"
       "..aaa|\n"
       ".aaaa|.dddd|eeee\n"},
      {"trailing tab example",
       {0, 0, 3, '-', kAlignRight | kDebug},
       "a\tb\taligned\t\naa\tbb\taligned\t\naaa\tbbb\tunaligned\naaaa\tbbbb\taligned\t\n",
       "------a|------b|---aligned|\n"
       "-----aa|-----bb|---aligned|\n"
       "----aaa|----bbb|unaligned\n"
       "---aaaa|---bbbb|---aligned|\n"},
      {"tab padding with tab stops of 8",
       {0, 8, 0, '\t', 0},
       "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n\n",
       "a\tb\tc\td\t\t.\n"
       "123\t12345\t1234567\t123456789\t.\n"
       "\n"},
      {"right aligned with minimal width",
       {5, 0, 1, ' ', kAlignRight},
       "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n\n",
       "    a     b       c         d.\n"
       "  123 12345 1234567 123456789.\n"
       "\n"},
      {"common table layout",
       {},
       "NAME\tSIZE\na.txt\t12\nlonger-name\t3\n",
       "NAME         SIZE\n"
       "a.txt        12\n"
       "longer-name  3\n"},
      {"fewer cells end a column block",
       {},
       "a\tb\tc\naa\tb\naaa\tbbbb\tc\n",
       "a    b  c\n"
       "aa   b\n"
       "aaa  bbbb  c\n"},
      {"single-cell line separates tables",
       {},
       "a\tb\nccc\ndddddd\te\n",
       "a  b\n"
       "ccc\n"
       "dddddd  e\n"},
      {"widths count runes",
       {},
       "日本\tx\nabc\ty\nñ\tz\n",
       "日本   x\n"
       "abc  y\n"
       "ñ    z\n"},
      {"text after the last tab is not aligned",
       {},
       "a\tshort\tend\nb\tmuch longer text\n",
       "a  short  end\n"
       "b  much longer text\n"},
      {"unterminated last line is written as is",
       {},
       "a\tb\nlonger\tc",
       "a       b\n"
       "longer  c"},
      {"tab padding rounds up to tab stops",
       {0, 8, 1, '\t', 0},
       "a\tb\naaaaaaaa\tc\n",
       "a\t\tb\n"
       "aaaaaaaa\tc\n"},
      {"tab padding ignores right alignment",
       {0, 8, 1, '\t', kAlignRight},
       "a\tb\nccc\td\n",
       "a\tb\n"
       "ccc\td\n"},
      {"tab padding with zero tab width pads nothing",
       {0, 0, 1, '\t', 0},
       "a\tb\nccc\td\n",
       "ab\n"
       "cccd\n"},
      {"minimal width",
       {6, 8, 1, '_', 0},
       "a\tb\nabcdefgh\tc\n",
       "a________b\n"
       "abcdefgh_c\n"},
      {"form feed ends the column block",
       {},
       "aaaaaa\tb\fc\td\n",
       "aaaaaa  b\n"
       "c  d\n"},
      {"line feed keeps the column block",
       {},
       "aaaaaa\tb\nc\td\n",
       "aaaaaa  b\n"
       "c       d\n"},
      {"debug marks form feed",
       {0, 8, 1, ' ', kDebug},
       "a\tb\fcc\td\n",
       "a |b\n"
       "---\n"
       "cc |d\n"},
      {"escaped text is one unit",
       {},
       "a\xff\tb\xff\tc\nxxxxxx\td\n",
       "a\xff\tb\xff     c\n"
       "xxxxxx  d\n"},
      {"escape characters stripped",
       {0, 8, 2, ' ', kStripEscape},
       "a\xff\tb\xff\tc\nxxxxxx\td\n",
       "a\tb     c\n"
       "xxxxxx  d\n"},
      {"unterminated escape is closed by flush",
       {0, 8, 2, ' ', kStripEscape},
       "x\ty\nab\xff\tcd",
       "x  y\n"
       "ab\tcd"},
      {"html tags have no width and entities width one",
       {0, 8, 2, ' ', kFilterHTML},
       "<b>a&amp;b</b>\tx\nabcde\ty\n",
       "<b>a&amp;b</b>    x\n"
       "abcde  y\n"},
      {"html is plain text without the filter",
       {},
       "<b>a</b>\tx\nabc\ty\n",
       "<b>a</b>  x\n"
       "abc       y\n"},
      {"empty soft columns are kept by default",
       {},
       "a\v\vb\nc\v\vd\n",
       "a    b\n"
       "c    d\n"},
      {"empty soft columns discarded",
       {0, 8, 2, ' ', kDiscardEmptyColumns},
       "a\v\vb\nc\v\vd\n",
       "a  b\n"
       "c  d\n"},
      {"empty hard columns are not discarded",
       {0, 8, 2, ' ', kDiscardEmptyColumns},
       "a\t\tb\nc\t\td\n",
       "a    b\n"
       "c    d\n"},
      {"leading empty cells indented with tabs",
       {0, 8, 1, '.', kTabIndent},
       "\t\tx\ty\n\t\tlonger\tz\n",
       "\t\tx......y\n"
       "\t\tlonger.z\n"},
      {"leading empty cells padded without tab indent",
       {0, 8, 1, '.', 0},
       "\tx\ty\n\tlonger\tz\n",
       ".x......y\n"
       ".longer.z\n"},
      {"empty input", {}, "", ""},
  };
  return cases;
}

TEST(WriterTest, GoldenOutputs) {
  for (const Case& c : Cases()) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.config, c.input), c.want);
  }
}

TEST(WriterTest, ByteAtATimeWritesGiveTheSameOutput) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderBytewise(c.config, c.input), c.want);
  }
}

TEST(WriterTest, HoldsLinesUntilTheirLayoutIsKnown) {
  std::ostringstream out;
  Writer w(out, 0, 8, 2, ' ', 0);
  w.Write("a\tb\n");
  EXPECT_EQ(out.str(), "");  // a later line could still widen column 0
  w.Write("ccc\tc\n");
  EXPECT_EQ(out.str(), "");
  // This Write alone empties the Writer, without a Flush. Column 0 is 3 + 2 = 5 wide, hence four
  // spaces after "a".
  w.Write("done\n");  // a single-cell line ends the table
  EXPECT_EQ(out.str(), "a    b\nccc  c\ndone\n");
  // The columns started afresh after "done", so "x" is padded to 1 + 2 = 3 and not to the earlier
  // 5.
  w.Write("x\ty");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), "a    b\nccc  c\ndone\nx  y");
}

TEST(WriterTest, FlushResetsColumns) {
  std::ostringstream out;
  Writer w(out, 0, 8, 2, ' ', 0);
  w.Write("longer\ta\n");
  ASSERT_TRUE(w.Flush());
  // "b" is padded to 3; had the width of "longer" survived the flush, it would be 8.
  w.Write("b\tc\n");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), "longer  a\nb  c\n");
}

TEST(WriterTest, FlushReportsStreamFailureOnce) {
  std::ostringstream out;
  // With badbit set beforehand, the first write to the stream fails.
  out.setstate(std::ios::badbit);
  Writer w(out, 0, 8, 2, ' ', 0);
  // Write returns nothing, so the failure is kept until the next Flush.
  w.Write("a\tb\nsingle\n");  // written (and failing) inside Write
  Result<void> first = w.Flush();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "short write");
  // The stream is still bad, but the error was handed over and nothing is held, so this Flush does
  // not touch the stream and succeeds.
  EXPECT_TRUE(w.Flush());
}

}  // namespace
}  // namespace tevu::base::tabwriter
