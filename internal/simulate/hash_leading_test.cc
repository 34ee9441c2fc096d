#include "internal/simulate/hash_leading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"

namespace tevu::simulate {
namespace {

using base::testing::TempDir;

// How long a read is watched before it is taken to be waiting. A read that
// should wait and comes back within it fails the test; a slow machine can
// only make a read that should go on look as if it waits longer.
constexpr std::chrono::milliseconds kWatch{50};

class HashLeadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(a_, std::string(1000, 'a'), 0600));
    ASSERT_TRUE(base::fs::WriteFile(other_, "other", 0600));
  }

  // Reads `n` bytes of `path` at `offset` through the gate, on a thread of
  // its own; the future holds how many bytes came back.
  std::future<size_t> ReadBeside(const std::string& path, size_t n, int64_t offset) {
    return std::async(std::launch::async, [this, path, n, offset] {
      base::Result<std::unique_ptr<fsutil::File>> f =
          gated_.Open(path, base::fs::OpenFlag::kRead, 0);
      if (!f) return size_t{0};
      std::string buf(n, '\0');
      base::Result<size_t> got = (*f)->ReadAt(buf.data(), n, offset);
      (void)(*f)->Close();
      return got ? *got : size_t{0};
    });
  }
  static bool Waits(std::future<size_t>& read) {
    return read.wait_for(kWatch) == std::future_status::timeout;
  }

  TempDir dir_;
  const std::string a_ = dir_.Join("a");
  const std::string other_ = dir_.Join("other");
  HashProgress progress_;
  HashLeadingFileSystem gated_{fsutil::RealFileSystem(), progress_};
};

TEST_F(HashLeadingTest, AReadWaitsUntilEveryByteItAsksForIsHashed) {
  std::future<size_t> read = ReadBeside(a_, 100, 200);
  EXPECT_TRUE(Waits(read));  // nothing listed yet
  progress_.Listed({a_});
  progress_.Hashed(a_, 299);
  EXPECT_TRUE(Waits(read));  // one byte short
  progress_.Hashed(a_, 300);
  EXPECT_EQ(read.get(), 100u);

  // Bytes already hashed are read at once; a read past the end waits for
  // the whole file.
  EXPECT_EQ(ReadBeside(a_, 300, 0).get(), 300u);
  std::future<size_t> tail = ReadBeside(a_, 4096, 900);
  progress_.Hashed(a_, 1000);
  EXPECT_TRUE(Waits(tail));
  progress_.Whole(a_);
  EXPECT_EQ(tail.get(), 100u);
}

TEST_F(HashLeadingTest, AFileTheFingerprintDoesNotListWaitsForItsEnd) {
  progress_.Listed({a_});
  progress_.Whole(a_);
  std::future<size_t> read = ReadBeside(other_, 5, 0);
  EXPECT_TRUE(Waits(read));
  EXPECT_EQ(ReadBeside(a_, 10, 0).get(), 10u);
  // A fingerprint that failed ends too: nothing waits on it any longer.
  progress_.Finish();
  EXPECT_EQ(read.get(), 5u);
}

}  // namespace
}  // namespace tevu::simulate
