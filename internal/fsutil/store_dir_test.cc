/*
 * These tests drive the opening of a store directory, the reading of a head and the long-lived
 * writer, on real temporary directories and on an in-memory file system. Open fixes the kind and
 * the names for the real ones, and WriterWithOneLine builds on it to give the writer tests a
 * register that already holds a line. Many checks compare whole messages, so rewording an error in
 * the code under test means changing it here too. Refusals are also checked for what they leave
 * behind, by looking for files that must not have appeared.
 */
#include "internal/fsutil/store_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::fsutil {
namespace {

using base::testing::TempDir;

// The package is "x" and the noun "x directory", so the messages expected below begin with "x: ".
base::Result<std::unique_ptr<File>> Open(const std::string& dir, StoreAccess access) {
  return OpenStoreDir(RealFileSystem(), dir, access, StoreKind::kAccess, "store.lock", "x",
                      "x directory");
}

// One path is taken through three states, missing, a plain file and a directory, and just the last
// opens.
TEST(OpenStoreDir, AReaderNeedsTheDirectoryAndCreatesNothing) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  base::Result<std::unique_ptr<File>> missing = Open(dir, StoreAccess::kRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fs::ErrNotExist()));
  EXPECT_TRUE(missing.error().Message().starts_with("x: open x directory: "))
      << missing.error().Message();
  // The refused open must not have made the directory it missed.
  EXPECT_FALSE(base::fs::Stat(dir));

  ASSERT_TRUE(base::fs::WriteFile(dir, "", 0600));
  base::Result<std::unique_ptr<File>> file = Open(dir, StoreAccess::kRead);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "x: " + dir + " is not a directory");

  ASSERT_TRUE(base::fs::Remove(dir));
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  base::Result<std::unique_ptr<File>> read = Open(dir, StoreAccess::kRead);
  ASSERT_TRUE(read) << read.error().Message();
  // A reader's success is a null file, so the Result and the pointer inside it are checked apart.
  EXPECT_EQ(*read, nullptr);
  EXPECT_FALSE(base::fs::Stat(tmp.Join("store/store.lock")));
}

TEST(OpenStoreDir, AWriterCreatesTheDirectoryAndHoldsItsLock) {
  TempDir tmp;
  // Neither "a" nor "a/store" exists yet, so this also shows that missing parents are created.
  const std::string dir = tmp.Join("a/store");
  base::Result<std::unique_ptr<File>> first = Open(dir, StoreAccess::kWrite);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  base::Result<base::fs::FileInfo> st = base::fs::Stat(dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);

  // The lock belongs to the open file: a second open in this process is
  // refused as another process's would be, and a reader is not.
  base::Result<std::unique_ptr<File>> second = Open(dir, StoreAccess::kWrite);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "x: store directory " + dir + " is already open by another writer");
  EXPECT_TRUE(Open(dir, StoreAccess::kRead));

  // Destroying the file releases the lock. The directory now carries the mark of the first claim,
  // and the next open passes because it asks for the same kind.
  first->reset();
  EXPECT_TRUE(Open(dir, StoreAccess::kWrite));
}

// The same open with every step through the store's file system: a store
// opens on the in-memory one with no real directory.
TEST(OpenStoreDir, GoesThroughTheFileSystemItIsGiven) {
  testing::MemoryFileSystem fs;
  auto open = [&fs](StoreAccess access) {
    return OpenStoreDir(fs, "/mem/store", access, StoreKind::kAccess, "store.lock", "x",
                        "x directory");
  };
  base::Result<std::unique_ptr<File>> missing = open(StoreAccess::kRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::fs::ErrNotExist()));
  EXPECT_TRUE(missing.error().Message().starts_with("x: open x directory: "))
      << missing.error().Message();
  EXPECT_FALSE(fs.Stat("/mem/store"));

  base::Result<std::unique_ptr<File>> first = open(StoreAccess::kWrite);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  base::Result<base::fs::FileInfo> st = fs.Stat("/mem/store");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_dir);
  EXPECT_TRUE(fs.Contents("/mem/store/store.lock"));

  base::Result<std::unique_ptr<File>> second = open(StoreAccess::kWrite);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "x: store directory /mem/store is already open by another writer");
  base::Result<std::unique_ptr<File>> read = open(StoreAccess::kRead);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, nullptr);

  first->reset();
  EXPECT_TRUE(open(StoreAccess::kWrite));

  // "/mem" already stands since the writer's open above; MkdirAll takes that as success.
  ASSERT_TRUE(fs.MkdirAll("/mem", 0700));
  // The returned file is a temporary and is gone at the end of the statement; what the test needs
  // is the entry it leaves.
  ASSERT_TRUE(fs.Open("/mem/file", base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600));
  base::Result<std::unique_ptr<File>> file = OpenStoreDir(
      fs, "/mem/file", StoreAccess::kRead, StoreKind::kAccess, "store.lock", "x", "x directory");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "x: /mem/file is not a directory");
}

// Three outcomes are told apart: no head is a success holding nothing, a written head comes back
// with its values, and a directory at the path is an integrity error.
TEST(ReadHeadCommitment, ReadsThroughTheFileSystemItIsGiven) {
  static const base::Error integrity = base::Error::New("x integrity");
  const HeadNames names{"x", "x", &integrity};
  testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/mem", 0700));
  // The outer Result says whether the read worked, the inner optional whether a head was there.
  base::Result<std::optional<HeadCommitment>> none = ReadHeadCommitment("/mem/head", names, fs);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // The store id is left out; the count 2 and the hash "ab" are what the read below must return.
  ASSERT_TRUE(WriteHeadCommitment(fs, "/mem", "head", {kHeadCommitmentVersion, 2, "ab"}, names));
  base::Result<std::optional<HeadCommitment>> head = ReadHeadCommitment("/mem/head", names, fs);
  ASSERT_TRUE(head) << head.error().Message();
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->record_count, 2U);
  EXPECT_EQ((*head)->record_hash, "ab");

  ASSERT_TRUE(fs.MkdirAll("/mem/dir", 0700));
  base::Result<std::optional<HeadCommitment>> dir = ReadHeadCommitment("/mem/dir", names, fs);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::Is(dir.error(), integrity));
  EXPECT_EQ(dir.error().Message(), "x integrity: /mem/dir is not a regular file");
}

// The writer of a register in `dir`, locked and holding one line
// ({"n":1}), or null when it could not be opened.
std::unique_ptr<RegisterWriter> WriterWithOneLine(const std::string& dir) {
  // Both are static because the writer keeps a reference to `names`, which in turn points at
  // `integrity`; plain locals would dangle once this function returns.
  static const base::Error integrity = base::Error::New("x integrity");
  static const HeadNames names{"x", "x", &integrity};
  base::Result<std::unique_ptr<File>> lock = Open(dir, StoreAccess::kWrite);
  EXPECT_TRUE(lock) << lock.error().Message();
  // EXPECT_TRUE records a failure and carries on, so this return is what keeps `*lock` from being
  // read on an error.
  if (!lock) return nullptr;
  // The head starts at zero records with no hash and no id, so Count is 1 after the append below.
  auto writer = std::make_unique<RegisterWriter>(
      RealFileSystem(), dir, "x.jsonl", "x.head.json", *std::move(lock),
      HeadCommitment{kHeadCommitmentVersion, 0, ""}, names);
  base::Result<void> first = writer->Append("{\"n\":1}", "h1");
  EXPECT_TRUE(first) << first.error().Message();
  return first ? std::move(writer) : nullptr;
}

// A writer that stays open writes only into the directory whose lock it
// holds: with that directory moved aside and something else put at its
// path, every write is refused and nothing lands in what stands there; with
// the directory back the writes go on where they left off.
TEST(RegisterWriter, WritesNothingIntoWhatStandsInPlaceOfItsDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  const std::string aside = tmp.Join("aside");
  std::unique_ptr<RegisterWriter> held = WriterWithOneLine(dir);
  ASSERT_NE(held, nullptr);
  RegisterWriter& writer = *held;

  const std::string moved = "x: store directory " + dir +
                            " is no longer the one this writer locked (moved or replaced since "
                            "it was opened); nothing was written";
  // `want` does double duty: it is the exact message, and its being `moved` decides whether the
  // error must also be ErrStoreDirMoved.
  struct Case {
    std::string name;
    std::function<void()> put;  // what is put at the directory's path
    std::string want;
  } cases[] = {
      {"nothing", [] {}, "x: stat store directory: stat " + dir + ": no such file or directory"},
      {"a copy of the directory",
       [&] {
         ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
         // The copy has the same names and bytes, lock file included, and is still refused because
         // its lock file is another file than the one held open.
         for (const auto& [name, data] : base::testing::ReadTree(aside)) {
           ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, name), data, 0600));
         }
       },
       moved},
      {"another store's directory, its lock held by no one",
       [&] {
         ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "store.lock"), "", 0600));
         ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, "acme.head.json"), "{}", 0600));
       },
       moved},
      {"a file", [&] { ASSERT_TRUE(base::fs::WriteFile(dir, "notes", 0600)); },
       "x: " + dir + " is not a directory"},
  };
  // Starts at the helper's one line and grows by one for each case, so the four cases append n =
  // 2, 3, 4 and 5.
  uint64_t count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock file moves along with its directory while the writer keeps it open, so the lock is
    // never given up.
    ASSERT_TRUE(base::fs::Rename(dir, aside));
    c.put();
    // Taken after the replacement is in place and over the whole temporary tree, so the comparison
    // below catches a write into the replacement as well as one into the directory moved aside.
    const std::map<std::string, std::string> there = base::testing::ReadTreeEntries(tmp.path());
    base::Result<std::string> renewed = writer.RenewStoreID();
    std::vector<base::Error> refused;
    // Both calls run, in this order, before the loop body checks the first result.
    for (const base::Result<void>& r : {writer.Ready(), writer.Append("{\"n\":0}", "h0")}) {
      ASSERT_FALSE(r);
      refused.push_back(r.error());
    }
    ASSERT_FALSE(renewed);
    refused.push_back(renewed.error());
    for (const base::Error& e : refused) {
      // The equality works both ways. With nothing or a file at the path, Ready stops at its Stat,
      // before CheckLockedDir, so those refusals must not be ErrStoreDirMoved.
      EXPECT_EQ(base::Is(e, ErrStoreDirMoved()), c.want == moved);
      EXPECT_EQ(e.Message(), c.want);
    }
    EXPECT_EQ(base::testing::ReadTreeEntries(tmp.path()), there);
    // A refused append must not advance the head in memory either, or the next one would commit to
    // a wrong count.
    EXPECT_EQ(writer.Count(), count);

    // The path has to be clear before the directory is renamed back; in the "nothing" case there
    // is nothing to remove and this still succeeds.
    ASSERT_TRUE(base::fs::RemoveAll(dir));
    ASSERT_TRUE(base::fs::Rename(aside, dir));
    // The same writer recovers without reopening: the refusal is not latched, and the directory is
    // looked at afresh on each call.
    ASSERT_TRUE(writer.Ready());
    ASSERT_TRUE(writer.Append("{\"n\":" + std::to_string(++count) + "}", "h"));
    EXPECT_EQ(writer.Count(), count);
  }
  base::Result<std::string> lines = base::fs::ReadFile(base::fs::Join(dir, "x.jsonl"));
  ASSERT_TRUE(lines);
  // The refused appends carried n = 0, so a line with that number would show that one got through.
  EXPECT_EQ(*lines, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n");
}

// Lines a head counts are in their file: a register whose file is gone is
// not begun again by its next append.
TEST(RegisterWriter, NeverBeginsAFileItsHeadCountsLinesIn) {
  TempDir tmp;
  const std::string dir = tmp.Join("store");
  std::unique_ptr<RegisterWriter> held = WriterWithOneLine(dir);
  ASSERT_NE(held, nullptr);
  RegisterWriter& writer = *held;
  const std::string lines = base::fs::Join(dir, "x.jsonl");
  // The directory, the lock file and the head stay, so Ready passes and the refusal must come from
  // the append itself, with the head still counting 1 line.
  ASSERT_TRUE(base::fs::Remove(lines));

  base::Result<void> refused = writer.Append("{\"n\":2}", "h2");
  ASSERT_FALSE(refused);
  // The failed lstat stays reachable through the wrapping, so a caller can test for the missing
  // file without reading the message.
  EXPECT_TRUE(base::Is(refused.error(), base::fs::ErrNotExist()));
  EXPECT_EQ(refused.error().Message(), "fsutil: refusing to create " + lines +
                                           " afresh: its store's head counts lines in it: lstat " +
                                           lines + ": no such file or directory");
  // No empty file may be left behind, since a later append could take it for the register's own.
  EXPECT_FALSE(base::fs::Stat(lines));
  EXPECT_EQ(writer.Count(), 1u);
}

}  // namespace
}  // namespace tevu::fsutil
