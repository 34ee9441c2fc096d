// Golden plans for the surface adapters' tests: a plan's canonical JSON is
// compared with a file of testdata/ (the directory TEVU_TESTDATA names, else
// "testdata"). With TEVU_UPDATE_GOLDEN set the file is written instead, so
// that a deliberate change of a plan is one run and a reviewable diff.
#ifndef TEVU_INTERNAL_SURFACE_TESTING_GOLDEN_H_
#define TEVU_INTERNAL_SURFACE_TESTING_GOLDEN_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/surface/provider.h"

namespace tevu::surface::testing {

inline std::string TestdataPath(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return std::string(dir != nullptr ? dir : "testdata") + "/" + std::string(name);
}

inline std::string ReadTestdata(std::string_view name) {
  std::ifstream in(TestdataPath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects the plan's canonical form to be the file's bytes.
inline void ExpectGoldenPlan(const ProvisioningPlan& plan, std::string_view name) {
  base::Result<std::string> canonical = plan.Canonical();
  ASSERT_TRUE(canonical) << canonical.error().Message();
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(TestdataPath(name), std::ios::binary | std::ios::trunc);
    out << *canonical;
    return;
  }
  const std::string golden = ReadTestdata(name);
  ASSERT_FALSE(golden.empty()) << "no golden file " << TestdataPath(name);
  EXPECT_EQ(*canonical, golden) << name;
}

}  // namespace tevu::surface::testing

#endif  // TEVU_INTERNAL_SURFACE_TESTING_GOLDEN_H_
