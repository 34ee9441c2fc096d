#include "internal/flock/flock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/temp_dir.h"

namespace tevu::flock {
namespace {

using base::fs::File;
using base::fs::OpenFlag;

class FlockTest : public ::testing::Test {
 protected:
  File OpenLock() {
    auto f = File::Open(path_, OpenFlag::kReadWrite | OpenFlag::kCreate, 0600);
    if (!f) ADD_FAILURE() << f.error().Message();
    return std::move(*f);
  }

  base::testing::TempDir tmp_;
  std::string path_ = tmp_.Join("store.lock");
};

TEST_F(FlockTest, SecondHandleInSameProcessFailsAtOnce) {
  File a = OpenLock();
  File b = OpenLock();
  ASSERT_TRUE(LockExclusive(a));
  auto r = LockExclusive(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrWouldBlock()));
  EXPECT_EQ(r.error().Message(), "resource temporarily unavailable");
  const auto* e = base::As<base::fs::ErrnoPayload>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->errnum, EWOULDBLOCK);
#ifdef _WIN32
  // Windows locks do not stack: the holder's second take is refused too.
  EXPECT_FALSE(LockExclusive(a));
#else
  // Taking the lock again on the handle that holds it succeeds.
  EXPECT_TRUE(LockExclusive(a));
#endif
}

// Shared holds never refuse each other; either kind refuses the other.
TEST_F(FlockTest, SharedHoldsStandTogetherAndApartFromTheExclusiveLock) {
  File a = OpenLock();
  File b = OpenLock();
  File c = OpenLock();
  ASSERT_TRUE(LockShared(a));
  ASSERT_TRUE(LockShared(b));
  auto r = LockExclusive(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrWouldBlock()));
  ASSERT_TRUE(a.Close());
  EXPECT_FALSE(LockExclusive(c));
  ASSERT_TRUE(Unlock(b));
  ASSERT_TRUE(LockExclusive(c));
  File d = OpenLock();
  auto shared = LockShared(d);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(base::Is(shared.error(), ErrWouldBlock()));
}

TEST_F(FlockTest, UnlockAndCloseReleaseTheLock) {
  File a = OpenLock();
  File b = OpenLock();
  ASSERT_TRUE(LockExclusive(a));
  ASSERT_TRUE(Unlock(a));
  ASSERT_TRUE(LockExclusive(b));
  EXPECT_FALSE(LockExclusive(a));
  // Closing the holder without Unlock frees the lock.
  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(LockExclusive(a));
}

TEST_F(FlockTest, WaitBlocksUntilTheHolderReleases) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "unlock");
    File holder = OpenLock();
    File waiter = OpenLock();
    ASSERT_TRUE(LockExclusive(holder));
    std::atomic<bool> acquired{false};
    base::Result<void> waited;
    std::thread t([&] {
      waited = LockExclusiveWait(waiter);
      acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Whatever the scheduling, the waiter cannot have the lock yet.
    EXPECT_FALSE(acquired.load());
    if (by_close) {
      ASSERT_TRUE(holder.Close());
    } else {
      ASSERT_TRUE(Unlock(holder));
    }
    t.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(acquired.load());
    // The waiter now holds it: a third handle is refused.
    File third = OpenLock();
    EXPECT_FALSE(LockExclusive(third));
  }
}

// Exits 0 when the lock file `args[0]` is held by another process, 1 when
// it could be taken.
TEVU_CHILD_ROLE(LockHeldElsewhere) {
  auto f = File::Open(args[0], OpenFlag::kReadWrite, 0);
  if (!f) return 2;
  auto r = LockExclusive(*f);
  return !r && base::Is(r.error(), ErrWouldBlock()) ? 0 : 1;
}

TEST_F(FlockTest, LockConflictsAcrossProcesses) {
  File a = OpenLock();
  ASSERT_TRUE(LockExclusive(a));
  EXPECT_EQ(base::testing::RunChildRole("LockHeldElsewhere", {path_}), 0);
}

TEST_F(FlockTest, ClosedHandleIsAnError) {
  File a = OpenLock();
  ASSERT_TRUE(a.Close());
  auto r = LockExclusive(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad file descriptor");
  EXPECT_FALSE(base::Is(r.error(), ErrWouldBlock()));
}

}  // namespace
}  // namespace tevu::flock
