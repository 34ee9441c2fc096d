// A custody writer killed at any moment leaves a directory that opens, whose
// every reference opens to a value that was once stored for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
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
  auto store = NewFileStore(args[0], std::string(32, 'k'), fsutil::RealFileSystem());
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
    if (changed) base::testing::ReportProgress();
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
  base::testing::TempDir tmp;
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(5, 80);
  size_t seen = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("WriteForever", {tmp.path(), std::to_string(round)});
    // The kill lands at a random moment after the writer's first change.
    const bool changed = progress.Await();
    if (changed) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "writer stopped by itself: " << exit.exit_code;
    ASSERT_TRUE(changed) << "the writer made no change";

    auto store = NewFileStore(tmp.path(), std::string(32, 'k'), fsutil::RealFileSystem());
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
    auto repaired = NewFileStore(tmp.path(), std::string(32, 'k'), fsutil::RealFileSystem());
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
// the store's open; a status read by path is not a step), the write that is
// the step cut in half first when `tear` says so.
constexpr int kKilledExit = 42;

fsutil::testing::KillOptions KillAtStep(int step, bool tear) {
  std::set<fsutil::testing::Op> counted = fsutil::testing::EveryOp();
  counted.erase(fsutil::testing::Op::kLstat);
  return {.at = step,
          .exit_code = kKilledExit,
          .counted = std::move(counted),
          .tear = tear ? fsutil::testing::Tear::kHalf : fsutil::testing::Tear::kNone};
}

// Reference ids long enough that every access line spans more than a page.
const std::string& OldId() {
  static const std::string id = "old-" + std::string(5000, 'o');
  return id;
}
const std::string& NewId() {
  static const std::string id = "new-" + std::string(5000, 'n');
  return id;
}

// A write the test below stops: what it does to which reference, and the
// value that reference holds once the write stands.
struct WriteCase {
  std::string operation;  // "put", "rotate", "delete": the word of its access line
  std::string id;
  std::function<bool(Custody&)> write;
  std::optional<std::string> before;  // the value before the write; nullopt: none
  std::optional<std::string> after;
};

const std::string& Big() {
  static const std::string big(300 * 1024, 'n');  // spans many pages
  return big;
}

const std::vector<WriteCase>& WriteCases() {
  static const std::vector<WriteCase> cases = {
      {"put", NewId(),
       [](Custody& s) {
         return s.Put({.secret_ref_id = NewId(), .tenant_id = "ops", .name = "new"}, Big())
             .has_value();
       },
       std::nullopt, Big()},
      {"rotate", OldId(), [](Custody& s) { return s.Rotate("ops", OldId(), Big()).has_value(); },
       "old-value", Big()},
      {"delete", OldId(), [](Custody& s) { return s.Delete("ops", OldId()).has_value(); },
       "old-value", std::nullopt},
  };
  return cases;
}

// Makes the write named `args[1]` on the custody in `args[0]`, the process
// ended just before its `args[2]`-th file-system step, torn when `args[3]`
// is "tear": exits kKilledExit when the stop came, 0 when the write finished
// first.
TEVU_CHILD_ROLE(WriteKilledAtStep) {
  for (const WriteCase& c : WriteCases()) {
    if (c.operation != args[1]) continue;
    fsutil::testing::KillFileSystem fs(KillAtStep(std::stoi(args[2]), args[3] == "tear"));
    auto store = NewFileStore(args[0], std::string(32, 'k'), fs);
    if (!store) return 3;
    return c.write(**store) ? 0 : 4;
  }
  return 5;
}

// Whether the custody's log holds the access line of the write `c`: the
// last change its reference had is `c`'s, and succeeded.
bool Logged(Custody& s, const WriteCase& c) {
  const std::vector<AccessEntry> log = s.AccessLog("ops");
  for (auto e = log.rbegin(); e != log.rend(); ++e) {
    if (e->secret_ref_id != c.id || e->outcome != "ok" || e->operation == "open") continue;
    return e->operation == c.operation;
  }
  return false;
}

// The change of `c` stands exactly when its access line is written, as a
// store built now sees it; `done` says the write reported success.
void ExpectStandsWithItsLine(const WriteCase& c, const std::string& dir, bool done) {
  auto s = NewFileStore(dir, std::string(32, 'k'), fsutil::RealFileSystem());
  ASSERT_TRUE(s) << s.error().Message();
  const bool logged = Logged(**s, c);
  EXPECT_TRUE(logged || !done) << "a write reported done has no access line";
  const std::optional<std::string>& want = logged ? c.after : c.before;
  base::Result<std::string> v = (*s)->Open("ops", c.id);
  if (want) {
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(*v == *want) << "logged " << logged << ", value of " << v->size() << " bytes";
  } else {
    ASSERT_FALSE(v) << "logged " << logged << ", yet a value stands";
    EXPECT_TRUE(base::Is(v.error(), ErrNotFound())) << v.error().Message();
  }
  // The seeding put's entry survives every kill.
  const std::vector<AccessEntry> log = (*s)->AccessLog("ops");
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log.front().operation, "put");
}

// Every write is killed between each two of its steps in turn, and inside
// each of its writes: the custody that opens afterwards holds the old state
// or the new one, never a mix, every value in it opens, and the new one
// stands exactly when the write's access line is in the log, before the next
// write and after it.
TEST(CrashTest, KillBetweenEveryTwoStepsOfEachWrite) {
  for (const WriteCase& c : WriteCases()) {
    for (bool tear : {false, true}) {
      SCOPED_TRACE(c.operation + (tear ? " torn" : ""));
      bool completed = false;
      for (int step = 1; !completed && step < 100; ++step) {
        SCOPED_TRACE(step);
        base::testing::TempDir tmp;
        {
          auto seed = NewFileStore(tmp.path(), std::string(32, 'k'), fsutil::RealFileSystem());
          ASSERT_TRUE(seed);
          ASSERT_TRUE((*seed)->Put({.secret_ref_id = OldId(), .tenant_id = "ops", .name = "old"},
                                   "old-value"));
        }
        const int code = base::testing::RunChildRole(
            "WriteKilledAtStep",
            {tmp.path(), c.operation, std::to_string(step), tear ? "tear" : "whole"});
        ASSERT_TRUE(code == 0 || code == kKilledExit) << code;
        completed = code == 0;
        ExpectStandsWithItsLine(c, tmp.path(), completed);
        {
          auto next = NewFileStore(tmp.path(), std::string(32, 'k'), fsutil::RealFileSystem());
          ASSERT_TRUE(next) << next.error().Message();
          base::Result<types::SecretRef> put =
              (*next)->Put({.secret_ref_id = "next", .tenant_id = "ops", .name = "next"}, "v");
          ASSERT_TRUE(put) << put.error().Message();
        }
        ExpectStandsWithItsLine(c, tmp.path(), completed);
      }
      EXPECT_TRUE(completed) << "the write never ran to its end";
    }
  }
}

// Puts a reference "next" on the custody in `args[0]`, the process ended just
// before its `args[1]`-th file-system step; exits as WriteKilledAtStep does.
TEVU_CHILD_ROLE(PutNextKilledAtStep) {
  fsutil::testing::KillFileSystem fs(KillAtStep(std::stoi(args[1]), false));
  auto store = NewFileStore(args[0], std::string(32, 'k'), fs);
  if (!store) return 3;
  return (*store)->Put({.secret_ref_id = "next", .tenant_id = "ops", .name = "next"}, "v") ? 0 : 4;
}

// A rotation left pending by a writer that stopped: with its access line
// written, or without it. The next write, killed between each two of its
// steps, settles it: the rotation stands exactly when its line was written,
// at every step and after the write.
TEST(CrashTest, KillBetweenEveryTwoStepsOfSettlingAPendingChange) {
  struct Case {
    std::string label;
    bool line_written;
  } cases[] = {{"line written", true}, {"line not written", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool completed = false;
    for (int step = 1; !completed && step < 100; ++step) {
      SCOPED_TRACE(step);
      base::testing::TempDir tmp;
      {
        fsutil::testing::FaultFileSystem fs;
        auto seed = NewFileStore(tmp.path(), std::string(32, 'k'), fs);
        ASSERT_TRUE(seed);
        ASSERT_TRUE((*seed)->Put({.secret_ref_id = OldId(), .tenant_id = "ops", .name = "old"},
                                 "old-value"));
        if (c.line_written) {
          fs.Fail(fsutil::testing::Op::kRename, "", EIO, 1, 1);  // the change's own rename
        } else {
          // Another writer's append cut short: this one's line is refused.
          const std::string log = tmp.Join("ops.access.jsonl");
          ASSERT_TRUE(base::fs::WriteFile(log, *base::fs::ReadFile(log) + "{\"secret", 0600));
        }
        EXPECT_EQ((*seed)->Rotate("ops", OldId(), Big()).has_value(), c.line_written);
      }
      const WriteCase& rotate = WriteCases()[1];
      ExpectStandsWithItsLine(rotate, tmp.path(), c.line_written);
      const int code = base::testing::RunChildRole("PutNextKilledAtStep",
                                                       {tmp.path(), std::to_string(step)});
      ASSERT_TRUE(code == 0 || code == kKilledExit) << code;
      completed = code == 0;
      ExpectStandsWithItsLine(rotate, tmp.path(), c.line_written);
      EXPECT_EQ(
          Logged(*NewFileStore(tmp.path(), std::string(32, 'k'), fsutil::RealFileSystem()).value(),
                 rotate),
          c.line_written);
    }
    EXPECT_TRUE(completed) << "the write never ran to its end";
  }
}

}  // namespace
}  // namespace tevu::secret
