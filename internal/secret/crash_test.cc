// A custody writer killed at any moment leaves a directory that opens, whose
// every reference opens to a value that was once stored for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/testing/temp_dir.h"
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

[[noreturn]] void WriteForever(const std::string& dir, int child) {
  auto store = NewFileStore(dir, std::string(32, 'k'));
  if (!store) _exit(3);
  for (int gen = 0;; ++gen) {
    const std::string id = "c" + std::to_string(child) + "-" + std::to_string(gen % 7);
    types::SecretRef ref{.secret_ref_id = id, .tenant_id = "ops", .name = id};
    if (!(*store)->Put(ref, Value(id, gen))) {
      if (gen % 2 == 0) {
        (void)(*store)->Rotate("ops", id, Value(id, gen));
      } else {
        (void)(*store)->Delete("ops", id);
      }
    }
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
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) WriteForever(tmp.path(), round);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself: " << status;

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

}  // namespace
}  // namespace tevu::secret
