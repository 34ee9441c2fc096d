// The main of every test program: a program started in a child role runs
// that role and nothing else (see child_role.h); otherwise the tests run.
#include <gtest/gtest.h>

#include <optional>

#include "internal/base/testing/child_role.h"

int main(int argc, char** argv) {
  if (std::optional<int> code = tevu::base::testing::RunChildRoleIfAsked(argc, argv)) {
    return *code;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
