// Helpers shared by the identity tests.
#ifndef TEVU_INTERNAL_IDENTITY_TEST_UTIL_H_
#define TEVU_INTERNAL_IDENTITY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/base/sys/env.h"
#include "internal/base/sys/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/time.h"
#include "internal/identity/register.h"
#include "internal/journal/journal.h"

namespace tevu::identity::testing {

// A bad timestamp fails the test through EXPECT_TRUE without ending it, so the function still has
// to return something: the default Time stands in and the parse error is never dereferenced.
inline base::Time T(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Parse(base::kRFC3339Nano, rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

// When the variable is unset the test is marked failed and the path falls back to the working
// directory, as in "./name", so later file errors follow from that first failure.
inline std::string TestData(std::string_view name) {
  const std::optional<std::string> dir = base::sys::LookupEnv("TEVU_TESTDATA");
  EXPECT_TRUE(dir) << "TEVU_TESTDATA is not set";
  return base::fs::Join(dir.value_or("."), name);
}

// realpath(3) of an existing path, as the register names its file.
inline std::string Real(const std::string& path) {
  std::string real;
  EXPECT_EQ(base::sys::RealPath(path, real), 0) << path;
  return real;
}

inline RegisterActor Person(std::string id, std::vector<std::string> groups = {},
                            std::vector<types::Role> roles = {}, bool active = true) {
  return RegisterActor{.actor_id = std::move(id),
                       .kind = "human",
                       .groups = std::move(groups),
                       .roles = std::move(roles),
                       .active = active};
}

// Takes no groups, roles or active flag: an agent built here is active and differs from a Person
// by its kind, its sponsor and its scopes.
inline RegisterActor Agent(std::string id, std::string sponsor,
                           std::vector<RegisterScope> scopes = {}) {
  return RegisterActor{.actor_id = std::move(id),
                       .kind = "agent",
                       .sponsor = std::move(sponsor),
                       .scopes = std::move(scopes),
                       .active = true};
}

// A test with a real journal in a temporary directory.
class JournalTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from SetUp on failure, and gtest then skips the test body, so a body may
  // use store_ unchecked. A derived fixture that overrides SetUp must call this one first.
  void SetUp() override {
    auto st = journal::NewFileStore(dir_.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = *std::move(st);
  }
  // Declared before store_ because members are destroyed in reverse order: the store goes away
  // while its directory object still exists.
  base::testing::TempDir dir_;
  std::unique_ptr<journal::JournalStore> store_;
};

}  // namespace tevu::identity::testing

#endif  // TEVU_INTERNAL_IDENTITY_TEST_UTIL_H_
