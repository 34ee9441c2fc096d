// The stack a started thread gets. On Windows, winpthreads starts a
// std::thread with stack size 0, so the thread takes the reserve written in
// the executable's header, which the build sets to 8 MiB for every program.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevu::base::sys {
namespace {

#ifdef _WIN32
size_t StackReserve() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<size_t>(high - low);
}

TEST(StackTest, StartedThreadsGetTheExecutablesEightMiBReserve) {
  constexpr size_t kReserve = 8u << 20;
  EXPECT_GE(StackReserve(), kReserve);
  size_t on_thread = 0;
  std::thread t([&] { on_thread = StackReserve(); });
  t.join();
  EXPECT_GE(on_thread, kReserve);
}
#endif

}  // namespace
}  // namespace tevu::base::sys
