// A custody writer killed at any moment leaves a directory that opens, whose
// every reference opens to a value that was once stored for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/progress_pipe.h"
#include "internal/base/fs/testing/temp_dir.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/secret/secret.h"

namespace tevu::secret {
namespace {

// Values name their reference and generation; some span many pages so that a
// kill can land inside one write.
std::string Value(const std::string& id, int gen) {
  size_t filler = (gen % 3 == 2) ? 300 * 1024 : static_cast<size_t>(10 + (gen * 53) % 5000);
  return id + "#" + std::to_string(gen) + "#" + std::string(filler, 'v');
}

bool WellFormed(const std::string& id, const std::string& value) {
  size_t a = value.find('#');
  size_t b = value.find('#', a + 1);
  if (a == std::string::npos || b == std::string::npos || value.substr(0, a) != id) return false;
  return value == Value(id, std::stoi(value.substr(a + 1, b - a - 1)));
}

// Changes the custody in `args[0]` until killed, as writer `args[1]`,
// reporting each change that succeeded.
TEVU_CHILD_ROLE(WriteForever) {
  const int child = std::stoi(args[1]);
  auto store = NewFileStore(args[0], std::string(32, 'k'));
  if (!store) return 3;
  for (int gen = 0;; ++gen) {
    const std::string id = "c" + std::to_string(child) + "-" + std::to_string(gen % 7);
    types::SecretRef ref{.secret_ref_id = id, .tenant_id = "ops", .name = id};
    bool changed = (*store)->Put(ref, Value(id, gen)).has_value();
    if (!changed) {
      if (gen % 2 == 0) {
        changed = (*store)->Rotate("ops", id, Value(id, gen)).has_value();
      } else {
        changed = (*store)->Delete("ops", id).has_value();
      }
    }
    if (changed) base::fs::testing::ReportProgress();
  }
}

// Cuts a torn final access line, as an operator repairs one.
void TruncateTornTail(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  if (!data || data->empty() || data->back() == '\n') return;
  const size_t keep = data->rfind('\n') == std::string::npos ? 0 : data->rfind('\n') + 1;
  ASSERT_TRUE(base::fs::WriteFile(path, data->substr(0, keep), 0600));
}

TEST(CrashTest, KilledWriterLeavesAnOpenableCustody) {
  base::fs::testing::TempDir tmp;
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(5, 80);
  size_t seen = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    base::fs::testing::ProgressPipe progress("WriteForever", {tmp.path(), std::to_string(round)});
    // The kill lands at a random moment after the writer's first change.
    const bool changed = progress.Await();
    if (changed) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "writer stopped by itself: " << exit.exit_code;
    ASSERT_TRUE(changed) << "the writer made no change";

    auto store = NewFileStore(tmp.path(), std::string(32, 'k'));
    ASSERT_TRUE(store) << store.error().Message();
    base::Result<std::vector<types::SecretRef>> refs = (*store)->List("ops");
    ASSERT_TRUE(refs);
    for (const types::SecretRef& r : *refs) {
      base::Result<std::string> value = (*store)->Open("ops", r.secret_ref_id);
      // A torn log refuses the open's entry; the material itself is checked
      // by a store built after the repair below.
      if (!value) {
        ASSERT_TRUE(base::Is(value.error(), ErrAccessLog())) << value.error().Message();
        continue;
      }
      EXPECT_TRUE(WellFormed(r.secret_ref_id, *value)) << r.secret_ref_id;
    }
    seen += refs->size();
    TruncateTornTail(tmp.Join("ops.access.jsonl"));
    auto repaired = NewFileStore(tmp.path(), std::string(32, 'k'));
    ASSERT_TRUE(repaired) << repaired.error().Message();
    for (const types::SecretRef& r : *refs) {
      base::Result<std::string> value = (*repaired)->Open("ops", r.secret_ref_id);
      ASSERT_TRUE(value) << value.error().Message();
      EXPECT_TRUE(WellFormed(r.secret_ref_id, *value));
    }
  }
  EXPECT_GT(seen, 0u);
}

// A file system that ends the process, as a kill would, just before its
// N-th file-system step (open, write, flush, close, chmod, rename, remove,
// truncation, and the reads, stats, listings, directory creation and lock of
// the store's open; a status read by path is not a step).
constexpr int kKilledExit = 42;

fsutil::testing::KillOptions KillAtStep(int step) {
  std::set<fsutil::testing::Op> counted = fsutil::testing::EveryOp();
  counted.erase(fsutil::testing::Op::kLstat);
  return {.at = step, .exit_code = kKilledExit, .counted = std::move(counted)};
}

// A write the test below stops, and the check of what a stop may leave.
struct WriteCase {
  std::string label;
  std::function<bool(Custody&)> write;
  std::function<void(Custody&, bool done)> check;
};

const std::vector<WriteCase>& WriteCases() {
  static const std::string big(300 * 1024, 'n');  // spans many pages
  static const std::vector<WriteCase> cases = {
      {"put",
       [](Custody& s) {
         return s.Put({.secret_ref_id = "new", .tenant_id = "ops", .name = "new"}, big).has_value();
       },
       [](Custody& s, bool done) {
         base::Result<std::string> v = s.Open("ops", "new");
         EXPECT_TRUE(v ? *v == big : !done);
       }},
      {"rotate", [](Custody& s) { return s.Rotate("ops", "old", big).has_value(); },
       [](Custody& s, bool done) {
         base::Result<std::string> v = s.Open("ops", "old");
         ASSERT_TRUE(v) << v.error().Message();
         EXPECT_TRUE(done ? *v == big : (*v == big || *v == "old-value"));
       }},
      {"delete", [](Custody& s) { return s.Delete("ops", "old").has_value(); },
       [](Custody& s, bool done) {
         base::Result<std::string> v = s.Open("ops", "old");
         EXPECT_TRUE(done ? !v : (!v || *v == "old-value"));
       }},
  };
  return cases;
}

// Makes the write named `args[1]` on the custody in `args[0]`, the process
// ended just before its `args[2]`-th file-system step: exits kKilledExit
// when the stop came, 0 when the write finished first.
TEVU_CHILD_ROLE(WriteKilledAtStep) {
  for (const WriteCase& c : WriteCases()) {
    if (c.label != args[1]) continue;
    fsutil::testing::KillFileSystem fs(KillAtStep(std::stoi(args[2])));
    auto store = NewFileStore(args[0], std::string(32, 'k'), {.fs = &fs});
    if (!store) return 3;
    return c.write(**store) ? 0 : 4;
  }
  return 5;
}

// Every write is killed between each two of its steps in turn: the custody
// that opens afterwards holds either the old state or the new one, never a
// mix, and every value in it opens.
TEST(CrashTest, KillBetweenEveryTwoStepsOfEachWrite) {
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.label);
    bool completed = false;
    for (int step = 1; !completed && step < 100; ++step) {
      SCOPED_TRACE(step);
      base::fs::testing::TempDir tmp;
      {
        auto seed = NewFileStore(tmp.path(), std::string(32, 'k'));
        ASSERT_TRUE(seed);
        ASSERT_TRUE(
            (*seed)->Put({.secret_ref_id = "old", .tenant_id = "ops", .name = "old"}, "old-value"));
      }
      const int code = base::fs::testing::RunChildRole("WriteKilledAtStep",
                                                       {tmp.path(), c.label, std::to_string(step)});
      ASSERT_TRUE(code == 0 || code == kKilledExit) << code;
      completed = code == 0;
      auto after = NewFileStore(tmp.path(), std::string(32, 'k'));
      ASSERT_TRUE(after) << after.error().Message();
      c.check(**after, completed);
      // The seeding put's entry survives every kill.
      const std::vector<AccessEntry> log = (*after)->AccessLog("ops");
      ASSERT_GE(log.size(), 1u);
      EXPECT_EQ(log.front().operation, "put");
    }
    EXPECT_TRUE(completed) << "the write never ran to its end";
  }
}

}  // namespace
}  // namespace tevu::secret
