/*
 * Runs LineReader over real temporary files and checks how it splits lines, where it places them,
 * how it applies its bound and how it passes on a read failure. The tests share ReadAll, which
 * drains a reader and keeps whatever came before an error.
 */
#include "internal/fsutil/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;

// The views in `lines` point into a reader that is gone once ReadAll returns, so only their
// number, offset and terminated flag may be used; the text is in `texts`.
struct Read {
  std::vector<Line> lines;
  std::vector<std::string> texts;
  std::optional<base::Error> error;
};

Read ReadAll(FileSystem& fs, const std::string& path, size_t max) {
  Read out;
  auto f = fs.Open(path, base::fs::OpenFlag::kRead, 0);
  EXPECT_TRUE(f) << f.error().Message();
  LineReader reader(**f, max);
  while (true) {
    auto next = reader.Next();
    if (!next) {
      out.error = next.error();
      break;
    }
    if (!next->has_value()) break;
    out.lines.push_back(**next);
    // Copied now, since the next call of Next may move or reallocate the buffer.
    out.texts.emplace_back((*next)->text);
  }
  return out;
}

TEST(LineReader, SplitsLinesAndReportsTheirPlace) {
  TempDir dir;
  const std::string path = dir.Join("f");
  const std::string big(200000, 'x');  // crosses the first buffer several times
  ASSERT_TRUE(base::fs::WriteFile(path, "a\n\n" + big + "\r\nlast", 0600));
  Read r = ReadAll(RealFileSystem(), path, 1 << 20);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"a", "", big + "\r", "last"}));
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[2].number, 3);
  EXPECT_EQ(r.lines[2].offset, 3);
  // 3 bytes before the long line, its 200000, then the carriage return and newline: 200005.
  EXPECT_EQ(r.lines[3].offset, static_cast<int64_t>(3 + big.size() + 2));
  EXPECT_TRUE(r.lines[2].terminated);
  EXPECT_FALSE(r.lines[3].terminated);
}

TEST(LineReader, BoundsALineWithItsNewline) {
  TempDir dir;
  const size_t max = 1 << 20;
  struct Case {
    std::string name;
    std::string content;
    bool too_long;
  };
  // The bound is 1048576 bytes with the newline, so 1048575 letters pass with or without one, and
  // one letter more fails either way.
  const Case cases[] = {
      {"exactly the bound", std::string(max - 1, 'a') + "\n", false},
      {"one byte over", std::string(max, 'a') + "\n", true},
      {"unterminated at the bound", std::string(max - 1, 'a'), false},
      {"unterminated over", std::string(max, 'a'), true},
      {"over, after good lines", "ok\n" + std::string(3 * max, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("f");
    ASSERT_TRUE(base::fs::WriteFile(path, c.content, 0600));
    Read r = ReadAll(RealFileSystem(), path, max);
    EXPECT_EQ(r.error.has_value(), c.too_long);
    if (c.too_long) {
      EXPECT_TRUE(base::Is(*r.error, ErrLineTooLong()));
    }
  }
}

TEST(LineReader, EmptyFileAndReadFailure) {
  TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_TRUE(base::fs::WriteFile(path, "", 0600));
  // The bound of 64 is below the initial buffer size, so the buffer is capped at 64 bytes.
  EXPECT_TRUE(ReadAll(RealFileSystem(), path, 64).texts.empty());
  ASSERT_TRUE(base::fs::WriteFile(path, "a\nb\n", 0600));
  testing::FaultFileSystem fs;
  // Fails ReadAt because the File constructor of LineReader reads through it; opening the file
  // still succeeds.
  fs.Fail(testing::Op::kReadAt, path, EIO);
  Read r = ReadAll(fs, path, 64);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Message().find("input/output error"), std::string::npos) << r.error->Message();
}

}  // namespace
}  // namespace tevu::fsutil
