#include "internal/fsutil/store_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"

namespace tevu::fsutil {
namespace {

using base::fs::testing::TempDir;

base::Result<std::optional<base::fs::File>> Open(const std::string& dir, StoreAccess access) {
  return OpenStoreDir(dir, access, "store.lock", "x", "x directory");
}

TEST(OpenStoreDir, AReaderNeedsTheDirectoryAndCreatesNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  base::Result<std::optional<base::fs::File>> missing = Open(dir, StoreAccess::kRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fs::ErrNotExist()));
  EXPECT_TRUE(missing.error().Message().starts_with("x: open x directory: "))
      << missing.error().Message();
  EXPECT_FALSE(base::fs::Stat(dir));

  ASSERT_TRUE(base::fs::WriteFile(dir, "", 0600));
  base::Result<std::optional<base::fs::File>> file = Open(dir, StoreAccess::kRead);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "x: " + dir + " is not a directory");

  ASSERT_TRUE(base::fs::Remove(dir));
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  base::Result<std::optional<base::fs::File>> read = Open(dir, StoreAccess::kRead);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(base::fs::Stat(tmp.Join("store/store.lock")));
}

TEST(OpenStoreDir, AWriterCreatesTheDirectoryAndHoldsItsLock) {
  TempDir tmp;
  const std::string dir = tmp.Join("a/store");
  base::Result<std::optional<base::fs::File>> first = Open(dir, StoreAccess::kWrite);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  base::Result<base::fs::FileInfo> st = base::fs::Stat(dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);

  // The lock belongs to the open file: a second open in this process is
  // refused as another process's would be, and a reader is not.
  base::Result<std::optional<base::fs::File>> second = Open(dir, StoreAccess::kWrite);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "x: store directory " + dir + " is already open by another writer");
  EXPECT_TRUE(Open(dir, StoreAccess::kRead));

  first->reset();
  EXPECT_TRUE(Open(dir, StoreAccess::kWrite));
}

}  // namespace
}  // namespace tevu::fsutil
