/*
 * Writes small files into a temporary directory, reads them back through ReadStoredLines on the
 * real file system, and compares the lines handed over, the tail and the exact error texts.
 * ReadAll flattens each line into one string, so a table row can check the line number, the kept
 * count and the text together. The tests go from plain reading to an unfinished last line, then to
 * refusals; the FIFO and link cases are left out on Windows.
 */
#include "internal/fsutil/stored_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/line_reader.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;

const base::Error& ErrTest() {
  static const base::Error e = base::Error::New("test: integrity");
  return e;
}

struct Read {
  std::vector<std::string> lines;  // "NUMBER:KEPT:TEXT"
  StoredTail tail;
};

// Gathers the lines in the callback and adds the tail once the read has succeeded; on an error the
// lines gathered so far are dropped and only the error comes back.
base::Result<Read> ReadAll(const std::string& path, const StoredLineRules& rules) {
  Read out;
  base::Result<StoredTail> tail =
      ReadStoredLines(RealFileSystem(), path, rules, [&out](const StoredLine& l) {
        // The text is copied into a string because the view is valid only during this call.
        out.lines.push_back(std::to_string(l.number) + ":" + std::to_string(l.kept) + ":" +
                            std::string(l.text));
        return base::Ok();
      });
  if (!tail) return tail.error();
  out.tail = *tail;
  return out;
}

TEST(ReadStoredLines, HandsOverEveryLineThatIsNotBlank) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> lines;
    bool whole;
    std::string_view ending;
    int64_t offset;
  };
  // Offsets count stored bytes, endings and blank lines included: in the second row "a\n" takes 2,
  // " \t\n" 3 and "\n" 1, so "b" begins at 6. In the third row "a\r\n" takes 3, so "b" begins at
  // 3.
  const Case cases[] = {
      {"empty", "", {}, false, "\n", 0},
      {"blank lines counted, not kept", "a\n \t\n\nb\n", {"1:1:a", "4:2:b"}, true, "\n", 6},
      {"carriage return before a line feed", "a\r\nb\r\n", {"1:1:a", "2:2:b"}, true, "\r\n", 3},
      {"unterminated last line kept as it is", "a\nb\r", {"1:1:a", "2:2:b\r"}, false, "\n", 0},
      {"blank last line", "a\n  \n", {"1:1:a"}, false, "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("lines");
    ASSERT_TRUE(base::fs::WriteFile(path, c.data, 0600));
    base::Result<Read> r = ReadAll(path, {"test", &ErrTest()});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->lines, c.lines);
    EXPECT_EQ(r->tail.whole, c.whole);
    // Without a whole last line, ending and offset say nothing about the end of the file, so those
    // rows leave them unchecked.
    if (c.whole) {
      EXPECT_EQ(r->tail.ending, c.ending);
      EXPECT_EQ(r->tail.offset, c.offset);
    }
  }
  TempDir tmp;
  // The default rules take a missing file as one without lines, so this read succeeds.
  base::Result<Read> missing = ReadAll(tmp.Join("none"), {"test", &ErrTest()});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->lines.empty());
}

TEST(ReadStoredLines, AnUnfinishedAppendIsSetAsideOrOnlyLeftOut) {
  // A page-sized torn line, as a real interrupted append leaves one.
  const std::string torn(5000, 'x');
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept in place" : "moved aside");
    TempDir tmp;
    const std::string path = tmp.Join("lines");
    ASSERT_TRUE(base::fs::WriteFile(path, "a\n\n" + torn, 0600));
    StoredLineRules rules{"test", &ErrTest()};
    // A start value the rule cannot be asked with here, so that finding 1 afterwards shows it was
    // called.
    uint64_t asked = 99;
    rules.torn = [&asked](uint64_t kept) -> base::Result<bool> {
      asked = kept;
      return true;
    };
    rules.keep_torn = keep;
    base::Result<Read> r = ReadAll(path, rules);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->lines, std::vector<std::string>{"1:1:a"});
    EXPECT_EQ(asked, 1u);
    // Moving the tail aside cuts the file back to where the torn line began and keeps the blank
    // line before it; keep_torn leaves the bytes as they were.
    EXPECT_EQ(*base::fs::ReadFile(path), keep ? "a\n\n" + torn : "a\n\n");
    // The second entry is the file that holds the moved tail.
    EXPECT_EQ(base::fs::ReadDir(tmp.path())->size(), keep ? 1u : 2u);
  }
  // A torn line the rule keeps is read as any other; the rule's error ends
  // the read.
  TempDir tmp;
  const std::string path = tmp.Join("lines");
  ASSERT_TRUE(base::fs::WriteFile(path, "a\nb", 0600));
  StoredLineRules rules{"test", &ErrTest()};
  // With false the unterminated "b" is handed over as the second line, and nothing is moved.
  rules.torn = [](uint64_t) -> base::Result<bool> { return false; };
  base::Result<Read> r = ReadAll(path, rules);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->lines, (std::vector<std::string>{"1:1:a", "2:2:b"}));
  rules.torn = [](uint64_t) -> base::Result<bool> { return base::Error::New("no head"); };
  base::Result<Read> failed = ReadAll(path, rules);
  ASSERT_FALSE(failed);
  // The rule's error arrives as it is, without the "test: read PATH" prefix that a failed read
  // gets.
  EXPECT_EQ(failed.error().Message(), "no head");
}

TEST(ReadStoredLines, RefusalsNameThePackageAndThePath) {
  TempDir tmp;
  const std::string path = tmp.Join("lines");
  // The text alone fills the bound, so its line feed makes the line one byte too long.
  ASSERT_TRUE(
      base::fs::WriteFile(path, "a\n" + std::string(kMaxStoredLineBytes, 'x') + "\n", 0600));
  base::Result<Read> plain = ReadAll(path, {"test", &ErrTest()});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "test: read " + path + ": bufio.Scanner: token too long");
  const base::Error cause = base::Error::New("a line is too long");
  StoredLineRules rules{"test", &ErrTest()};
  rules.too_long = &cause;
  // The same file is read again: only the cause after the path changes, the prefix stays.
  base::Result<Read> own = ReadAll(path, rules);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "test: read " + path + ": a line is too long");

  ASSERT_TRUE(base::fs::MkdirAll(tmp.Join("dir"), 0700));
  base::Result<Read> dir = ReadAll(tmp.Join("dir"), {"test", &ErrTest()});
  ASSERT_FALSE(dir);
  // The sentinel is wrapped, so callers can test for it with Is as well as read it at the front of
  // the message.
  EXPECT_TRUE(base::Is(dir.error(), ErrTest()));
  EXPECT_EQ(dir.error().Message(),
            "test: integrity: " + tmp.Join("dir") + " is not a regular file");

  rules.missing_is_empty = false;
  base::Result<Read> missing = ReadAll(tmp.Join("none"), rules);
  ASSERT_FALSE(missing);
  // Only the beginning is compared, since the cause after it is the system's own text.
  EXPECT_TRUE(missing.error().Message().starts_with("test: open " + tmp.Join("none") + ": "))
      << missing.error().Message();
#ifndef _WIN32
  // A FIFO is refused at once, never waited on; a link is refused unless
  // the rules follow it, and then what it names is judged.
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<Read> pipe = ReadAll(fifo, {"test", &ErrTest()});
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().Message(), "test: integrity: " + fifo + " is not a regular file");
  ASSERT_TRUE(base::fs::Symlink(path, tmp.Join("link")));
  EXPECT_FALSE(ReadAll(tmp.Join("link"), {"test", &ErrTest()}));
  // The link's target gets a short line in place of the over-long one, so that the read which
  // follows the link can succeed.
  ASSERT_TRUE(base::fs::WriteFile(path, "a\n", 0600));
  StoredLineRules follow{"test", &ErrTest()};
  follow.links = Links::kFollow;
  base::Result<Read> linked = ReadAll(tmp.Join("link"), follow);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(linked->lines, std::vector<std::string>{"1:1:a"});
#endif
}

}  // namespace
}  // namespace tevu::fsutil
