#include "internal/resource/filestore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/resource/resource.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tevu::resource {
namespace {

using ::testing::HasSubstr;

std::string Line(const std::string& tenant, const std::string& id, const std::string& extra = "") {
  return R"({"version":1,"tenant_id":")" + tenant + R"(","resource_id":")" + id +
         R"(","resource":{"resource_id":")" + id + R"(","tenant_id":")" + tenant +
         R"(","kind":0,"locator":"s3://b\u0026c","data_class":2,"owner":"ops")" + extra + "}}";
}

class ReadStoredTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::string path = dir_.Join("resources.jsonl");
    EXPECT_TRUE(base::fs::WriteFile(path, content).has_value());
    return path;
  }
  base::Result<std::vector<StoredResource>> Read(const std::string& content,
                                                 const std::string& filter = "") {
    return ReadStored(Write(content), filter);
  }
  base::testing::TempDir dir_;
};

TEST_F(ReadStoredTest, MissingEmptyAndBlankFiles) {
  base::Result<std::vector<StoredResource>> missing = ReadStored(dir_.Join("none.jsonl"), "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  for (const char* content : {"", "\n\n  \r\n"}) {
    base::Result<std::vector<StoredResource>> r = Read(content);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  base::Result<std::vector<StoredResource>> blank = ReadStored("  ", "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "resource: reading stored registrations requires a path");
}

TEST_F(ReadStoredTest, ReturnsVerifiedLinesByteForByte) {
  const std::string a =
      Line("t1", "r1", R"(,"residency":"eu","created_at":"2026-01-02T03:04:05.5+02:00")");
  const std::string b = Line("t2", "r1");
  const std::string c = Line("t1", "r2");
  // CRLF endings, a blank line and no final line feed are all accepted.
  base::Result<std::vector<StoredResource>> all = Read(a + "\r\n\n" + b + "\r\n" + c);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<StoredResource>{{"t1", "r1", a}, {"t2", "r1", b}, {"t1", "r2", c}}));

  base::Result<std::vector<StoredResource>> t1 = Read(a + "\n" + b + "\n" + c + "\n", "t1");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(*t1, (std::vector<StoredResource>{{"t1", "r1", a}, {"t1", "r2", c}}));
  base::Result<std::vector<StoredResource>> other = Read(a + "\n", "t9");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(ReadStoredTest, IntegrityRefusals) {
  const std::string good = Line("t1", "r1");
  struct Case {
    std::string name;
    std::string content;
    std::string filter;
    std::string message;  // after "resource: stored file failed integrity verification: PATH "
  };
  const Case cases[] = {
      {"not JSON", good + "\n\n{nope\n", "",
       "line 2 is not a resource record: invalid character at offset 1 looking for beginning of "
       "object "
       "key string"},
      {"version", R"({"version":2,"tenant_id":"t1","resource_id":"r1","resource":{}})", "",
       "line 1 has format version 2, want 1"},
      {"null line", "null", "", "line 1 has format version 0, want 1"},
      {"invalid resource",
       R"({"version":1,"tenant_id":"t1","resource_id":"r1","resource":{"resource_id":"r1","tenant_id":"t1","kind":13,"locator":"x","data_class":0,"owner":"o"}})",
       "",
       "line 1: resource \"r1\" names an unknown kind 13; TEVU refuses to govern a thing it "
       "cannot name"},
      {"bad time", Line("t1", "r1", R"(,"created_at":"yesterday")"), "", "line 1: created_at: "},
      {"filed elsewhere",
       R"({"version":1,"tenant_id":"t1","resource_id":"r1","resource":{"resource_id":"r2","tenant_id":"t1","kind":0,"locator":"x","data_class":0,"owner":"o"}})",
       "",
       "line 1 is filed under \"t1\"/\"r1\" but its contents are \"t1\"/\"r2\"; the key and the "
       "record must agree"},
      {"twice under another tenant than the filter",
       Line("t2", "r1") + "\n" + Line("t2", "r1") + "\n", "t1",
       "line 2 registers resource \"r1\" in tenant \"t2\" twice"},
      {"space after a colon",
       std::string(R"({"version": 1)") + good.substr(std::string(R"({"version":1)").size()), "",
       "line 1 is not stored in its canonical encoding, so a copy of it would not be the bytes "
       "that were verified"},
      {"key case", std::string(R"({"Version":1)") + good.substr(12), "",
       "line 1 is not stored in its canonical encoding"},
      {"empty residency", Line("t1", "r1", R"(,"residency":"")"), "",
       "line 1 is not stored in its canonical encoding"},
      {"other escape", Line("t1", "r1").replace(Line("t1", "r1").find("\\u0026"), 6, "&"), "",
       "line 1 is not stored in its canonical encoding"},
      {"leading space", " " + good, "", "line 1 is not stored in its canonical encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.content);
    base::Result<std::vector<StoredResource>> r = ReadStored(path, c.filter);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrIntegrity()));
    EXPECT_THAT(r.error().Message(),
                HasSubstr("resource: stored file failed integrity verification: " + path + " " +
                          c.message));
  }
}

TEST_F(ReadStoredTest, LineLengthBound) {
  // A line that fits with its line feed is read (it then fails as a record).
  std::string fits(kMaxStoredLineBytes - 1, 'x');
  base::Result<std::vector<StoredResource>> r = Read(fits + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrIntegrity()));

  std::string path = Write(Line("t1", "r1") + "\n" + std::string(kMaxStoredLineBytes, 'x') + "\n");
  base::Result<std::vector<StoredResource>> too_long = ReadStored(path, "");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_FALSE(base::Is(too_long.error(), ErrIntegrity()));
  EXPECT_EQ(too_long.error().Message(),
            "resource: read " + path + ": a line is longer than 1048576 bytes");
}

TEST_F(ReadStoredTest, OpenFailureOtherThanMissing) {
  base::Result<std::vector<StoredResource>> r = ReadStored(dir_.path(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("resource: "));
  EXPECT_THAT(r.error().Message(), HasSubstr(dir_.path()));
}

TEST_F(ReadStoredTest, OnlyARegularFileIsReadAndOnlyALineFeedEndsALine) {
  // A carriage return is a line ending only before a line feed: at the end
  // of an unterminated last line it is part of the stored bytes.
  const std::string a = Line("t1", "r1");
  const std::string path = Write(a + "\r");
  base::Result<std::vector<StoredResource>> cr = ReadStored(path, "");
  ASSERT_FALSE(cr.has_value());
  EXPECT_TRUE(base::Is(cr.error(), ErrIntegrity()));
  EXPECT_THAT(cr.error().Message(), HasSubstr(path + " line 1 is not stored in its canonical"));
#ifndef _WIN32
  // A FIFO is refused at once rather than waited on.
  const std::string fifo = dir_.Join("fifo.jsonl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  base::Result<std::vector<StoredResource>> pipe = ReadStored(fifo, "");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_TRUE(base::Is(pipe.error(), ErrIntegrity()));
  EXPECT_THAT(pipe.error().Message(), HasSubstr(fifo + " is not a regular file"));
  // The operator's file may be a link: it is followed.
  ASSERT_TRUE(base::fs::WriteFile(path, a + "\n").has_value());
  ASSERT_TRUE(base::fs::Symlink(path, dir_.Join("link.jsonl")));
  base::Result<std::vector<StoredResource>> linked = ReadStored(dir_.Join("link.jsonl"), "");
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->size(), 1u);
#endif
}

}  // namespace
}  // namespace tevu::resource
