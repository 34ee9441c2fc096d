/*
 * Pins the wording and cut points of tevuctl's argument checks, named-file checks and two
 * diagnostic stream filters. The file checks run against a temporary directory on disk and then
 * against an in-memory file system, which shows that they consult the one they are passed. The
 * filter tests put a std::ostream on the filter and the filter on a string sink, then flush before
 * reading the sink, since a filter may still hold an unfinished line or word.
 */
#include "internal/tevuctl/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/short_words.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The limit counts the value's own bytes, not the quotes or escapes' surroundings: exactly
// kShownValueBytes passes whole, while a longer value is cut there and followed by its full size,
// here 128 << 10 = 131072.
TEST(ShownValueTest, QuotesAndCutsLongValues) {
  EXPECT_EQ(ShownValue("a\tb"), "\"a\\tb\"");
  const std::string at_limit(kShownValueBytes, 'x');
  EXPECT_EQ(ShownValue(at_limit), "\"" + at_limit + "\"");
  const std::string long_value(128 << 10, 'y');
  EXPECT_EQ(ShownValue(long_value),
            "\"" + std::string(kShownValueBytes, 'y') + "\"... (131072 bytes)");
  EXPECT_EQ(ShownMessage("short"), "short");
  // ShownMessage keeps four times as much as ShownValue. The other 18 bytes are the suffix "...
  // (131072 bytes)": 5 for "... (", 6 digits and 7 for " bytes)".
  EXPECT_EQ(ShownMessage(long_value).size(), 4 * kShownValueBytes + 18);
}

TEST(NoLeftoverArgsTest, NamesTheFirstLeftoverWord) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool ok;
    std::string err;
  };
  // The flag set's name becomes the message prefix, with "tevuctl " put before it unless it is
  // already there. In the second case parsing stops at "extra", so the undefined "--other" is no
  // parse error.
  const Case cases[] = {
      {"freeze status", {"--json"}, true, ""},
      {"freeze status",
       {"--json", "extra", "--other"},
       false,
       "tevuctl freeze status: unexpected argument \"extra\"\n"},
      {"tevuctl simulate",
       {"one", "two"},
       false,
       "tevuctl simulate: unexpected argument \"one\"\n"},
      // After "--" every word is left over, a flag's look-alike too.
      {"coverage", {"--", "--json"}, false, "tevuctl coverage: unexpected argument \"--json\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::istringstream in;
    std::ostringstream out, err;
    Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
    base::flags::FlagSet fs(c.name, base::flags::ErrorHandling::kContinueOnError);
    fs.SetOutput(err);
    (void)fs.Bool("json", false, "json");
    ASSERT_TRUE(fs.Parse(c.args));
    EXPECT_EQ(NoLeftoverArgs(fs, io), c.ok);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ReadNamedFileTest, ReadsUpToTheLimitAndRefusesMore) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("doc.json");
  ASSERT_TRUE(base::fs::WriteFile(path, "0123456789", 0644));
  // The limit is inclusive: ten bytes pass at 10, and at 9 they are refused with an error rather
  // than returned shortened.
  EXPECT_EQ(*ReadNamedFile(path, 10, fsutil::RealFileSystem()), "0123456789");
  base::Result<std::string> big = ReadNamedFile(path, 9, fsutil::RealFileSystem());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + path + ": larger than 9 bytes");

  base::Result<std::string> in_dir = ReadNamedFile(dir.path(), 10, fsutil::RealFileSystem());
  ASSERT_FALSE(in_dir);
  EXPECT_TRUE(base::Is(in_dir.error(), fsutil::ErrNotRegular()));
  EXPECT_EQ(in_dir.error().Message(), "open " + dir.path() + ": not a regular file");
}

TEST(ReadNamedFileTest, ALongNameIsCutInTheErrorButKeepsItsCause) {
  base::testing::TempDir dir;
  // One name of 131072 bytes is far beyond what common file systems accept, so the open fails. The
  // cause has to follow the cut path, after "...: ".
  const std::string path = dir.Join(std::string(128 << 10, 'n'));
  base::Result<std::string> r = ReadNamedFile(path, 10, fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().Message().size(), 2 * kShownValueBytes);
  EXPECT_THAT(r.error().Message(), StartsWith("open " + dir.path()));
  EXPECT_THAT(r.error().Message(), HasSubstr("...: "));

  base::Result<void> d = RequireStoreDir(path, "freeze store directory", fsutil::RealFileSystem());
  ASSERT_FALSE(d);
  EXPECT_LT(d.error().Message().size(), 2 * kShownValueBytes);
}

TEST(RequireStoreDirTest, AMissingOrPlainPathIsNamed) {
  base::testing::TempDir dir;
  EXPECT_TRUE(RequireStoreDir(dir.path(), "journal directory", fsutil::RealFileSystem()));
  const std::string missing = dir.Join("typo");
  base::Result<void> r = RequireStoreDir(missing, "journal directory", fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  // The message is worded for the user, yet the cause stays reachable through base::Is.
  EXPECT_TRUE(base::Is(r.error(), base::fs::ErrNotExist()));
  EXPECT_EQ(r.error().Message(), "journal directory " + missing + " does not exist");
  const std::string file = dir.Join("file");
  ASSERT_TRUE(base::fs::WriteFile(file, "x", 0644));
  r = RequireStoreDir(file, "journal directory", fsutil::RealFileSystem());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "journal directory " + file + " is not a directory");
  // The check only looks: a mistyped directory must not come into being through it.
  EXPECT_FALSE(base::fs::Stat(missing));
}

// The readers and checks look only at the file system they are given: none of
// these names is on the disk.
TEST(NamedFileChecksTest, LookOnlyAtTheFileSystemTheyAreGiven) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/flags/store", 0755));
  ASSERT_TRUE(fsutil::WriteFile("/flags/doc.json", "{}", 0644, mem));

  base::Result<std::string> read = ReadNamedFile("/flags/doc.json", 10, mem);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "{}");
  read = ReadNamedFile("/flags/store", 10, mem);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), fsutil::ErrNotRegular())) << read.error().Message();
  read = ReadNamedFile("/flags/typo", 10, mem);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), base::fs::ErrNotExist())) << read.error().Message();

  // Each result is computed while the array is built, before the loop runs, so the loop only
  // compares.
  struct Case {
    std::string name;
    base::Result<void> got;
    std::string err;  // "" for success
  } cases[] = {
      {"store directory", RequireStoreDir("/flags/store", "work store", mem), ""},
      {"store directory that is a file", RequireStoreDir("/flags/doc.json", "work store", mem),
       "work store /flags/doc.json is not a directory"},
      {"missing store directory", RequireStoreDir("/flags/typo", "work store", mem),
       "work store /flags/typo does not exist"},
      {"store file", RequireStoreFile("/flags/doc.json", "register", mem), ""},
      {"store file that is a directory", RequireStoreFile("/flags/store", "register", mem),
       "register /flags/store is not a regular file"},
      {"output over a file", CheckOutputFlag("out", "/flags/doc.json", mem), ""},
      {"output at a new name", CheckOutputFlag("out", "/flags/new.json", mem), ""},
      {"output over a directory", CheckOutputFlag("out", "/flags/store", mem),
       "--out: refuse to write /flags/store: a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.err.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is, when there is
      // an error to read.
      EXPECT_TRUE(c.got) << c.got.error().Message();
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().Message(), c.err);
    }
  }
  EXPECT_FALSE(mem.Contents("/flags/new.json"));
}

// A command judges its output flags on its own file system, before it
// writes anything there.
TEST(NamedFileChecksTest, ACommandJudgesItsOutputFlagsOnItsFileSystem) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/keys/taken", 0755));
  // Inside this namespace testing:: means tevu::tevuctl::testing, so GoogleTest's names need a
  // leading "::". Here --out is acceptable and only --pub names a directory, so the absence of
  // /keys/log.key shows that both flags are judged before the first write.
  testing::Ran r =
      testing::RunArgs({"keygen", "--out", "/keys/log.key", "--pub", "/keys/taken"}, "", mem);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "tevuctl keygen: --pub: refuse to write /keys/taken: a directory, not a regular "
            "file\n");
  EXPECT_FALSE(mem.Contents("/keys/log.key"));
}

TEST(CappedLinesTest, CutsOnlyTheLinesThatAreTooLong) {
  std::ostringstream sink;
  CappedLines capped(sink.rdbuf());
  std::ostream err(&capped);
  const std::string full(kMaxDiagnosticLineBytes, 'f');
  const std::string huge(300000, 'h');
  // Written in pieces, as a command streams its message.
  err << "tevuctl x: open " << huge << ": no such file\n"
      << full << "\n"
      << "short\n";
  err << "no newline yet";
  err.flush();
  // The bound counts from the start of the line: "tevuctl x: open " takes 16 bytes of it, and the
  // name gets the rest. The size shown is the whole line without its newline, 16 + 300000 + 14 =
  // 300030. A line of exactly the bound passes.
  EXPECT_EQ(sink.str(), "tevuctl x: open " + huge.substr(0, kMaxDiagnosticLineBytes - 16) +
                            "... (300030 bytes)\n" + full + "\nshort\nno newline yet");
}

TEST(ShortWordsTest, CutsLongWordsAndQuotesThoseThatCouldSteerATerminal) {
  constexpr size_t kMax = kMaxDiagnosticWordBytes;
  const std::string huge(4000, 'v');
  // Two-byte characters after one byte, so that the cut falls inside one.
  std::string accents = "x";
  for (size_t i = 0; i < kMax; ++i) accents += "\xc3\xa9";
  std::string accents_kept = "x";
  // The cut backs up to a whole character. Were the bound 64, "x" and 31 two-byte characters would
  // stay, 63 bytes, because the 64th byte is half a character.
  for (size_t i = 0; i < (kMax - 1) / 2; ++i) accents_kept += "\xc3\xa9";
  struct Case {
    std::string name, in, want;
  };
  // A word runs to the next blank or newline, so a trailing colon belongs to it: it is quoted in
  // the escape case and counted in 4000 + 1 = 4001. A carriage return is escaped within its word.
  // The override's literal is split because "\xae" directly before "f" would read as one longer
  // hex escape.
  const Case cases[] = {
      {"short words pass", "tevuctl x: open a/b: no such file\n\tnext line\n",
       "tevuctl x: open a/b: no such file\n\tnext line\n"},
      {"a word at the bound passes", std::string(kMax, 'w') + " end\n",
       std::string(kMax, 'w') + " end\n"},
      {"a long word is cut", "open " + huge + ": no such file\n",
       "open " + huge.substr(0, kMax) + "... (4001 bytes) no such file\n"},
      {"the cut keeps whole characters", accents + "\n",
       accents_kept + "... (" + std::to_string(accents.size()) + " bytes)\n"},
      {"escape", "tenant acme\x1b[2J: refused\n", "tenant \"acme\\x1b[2J:\" refused\n"},
      {"right-to-left override",
       "file \xe2\x80\xae"
       "fdp.exe\n",
       "file \"\\u202efdp.exe\"\n"},
      {"carriage return", "a\rFORGED\n", "\"a\\rFORGED\"\n"},
      {"a word not ended is written at the flush", "no newline yet", "no newline yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In pieces of 7 bytes, "file " and two bytes of the override fill the first piece and its
    // third byte opens the next, so the filter has to carry a partial character from write to
    // write.
    std::ostringstream sink;
    ShortWords words(sink.rdbuf());
    std::ostream err(&words);
    // Written in pieces, as a command streams its message.
    for (size_t at = 0; at < c.in.size(); at += 7) err << c.in.substr(at, 7);
    err.flush();
    EXPECT_EQ(sink.str(), c.want);
  }
}

}  // namespace
}  // namespace tevu::tevuctl
