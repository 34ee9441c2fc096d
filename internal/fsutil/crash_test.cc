// A writer killed at an arbitrary moment leaves only whole lines behind, or a
// torn tail that the next append refuses rather than extends.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::fsutil {
namespace {

// Lines of the child are "<child>-<n>-" followed by filler; the filler makes
// some lines span many pages, so that a kill can land inside one write.
std::string Line(int child, int n) {
  size_t filler = (n % 4 == 3) ? 256 * 1024 : static_cast<size_t>(16 + (n * 37) % 900);
  return std::to_string(child) + "-" + std::to_string(n) + "-" + std::string(filler, 'x');
}

bool WellFormed(std::string_view line) {
  size_t a = line.find('-');
  if (a == std::string_view::npos) return false;
  size_t b = line.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  int child = std::stoi(std::string(line.substr(0, a)));
  int n = std::stoi(std::string(line.substr(a + 1, b - a - 1)));
  return line == Line(child, n);
}

// Appends line after line of child `args[2]` to `args[1]` in directory
// `args[0]`, reporting each append.
TEVU_CHILD_ROLE(AppendForever) {
  const int child = std::stoi(args[2]);
  AppendGuard guard;
  for (int n = 0;; ++n) {
    if (!guard.AppendLineSync(args[0], args[1], Line(child, n), RealFileSystem())) return 3;
    base::testing::ReportProgress();
  }
}

TEST(CrashTest, KilledWriterLeavesWholeLinesOrARefusedTornTail) {
  base::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string path = tmp.Join("log.jsonl");
  std::mt19937 rng(20260301);
  std::uniform_int_distribution<int> delay_ms(5, 60);
  int torn_tails = 0;
  size_t lines_seen = 0;

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("AppendForever", {dir, path, std::to_string(round)});
    // The kill lands at a random moment after the child's first append.
    const bool appended = progress.Await();
    if (appended) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    // The child died by the kill, not because an append failed.
    ASSERT_TRUE(exit.killed) << "child exited with " << exit.exit_code;
    ASSERT_TRUE(appended) << "the child made no append";

    auto data = base::fs::ReadFile(path);
    ASSERT_TRUE(data) << data.error().Message();
    std::string content = *data;
    size_t whole = content.rfind('\n');
    whole = (whole == std::string::npos) ? 0 : whole + 1;
    if (whole != content.size()) {
      // A torn tail: the next append must refuse it and leave the file as it is.
      ++torn_tails;
      AppendGuard guard;
      auto r = guard.AppendLineSync(dir, path, "must-not-land", RealFileSystem());
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrAppendUncertain()));
      auto after = base::fs::ReadFile(path);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, content);
      // Repair the boundary, as an operator would, before the next round.
      content.resize(whole);
      ASSERT_TRUE(base::fs::WriteFile(path, content, 0600));
    }
    size_t start = 0;
    lines_seen = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string_view line(content.data() + start, end - start);
      ASSERT_TRUE(WellFormed(line)) << "line " << lines_seen << " is damaged";
      ++lines_seen;
      start = end + 1;
    }
  }
  // Torn tails are possible but not guaranteed; report what the run saw.
  RecordProperty("torn_tails", torn_tails);
  RecordProperty("lines", static_cast<int>(lines_seen));
}

}  // namespace
}  // namespace tevu::fsutil
