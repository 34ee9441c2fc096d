// GoogleTest matchers that read the same on every system. GoogleTest's own
// regular-expression matchers use POSIX regular expressions on Linux but only
// a small syntax of their own on Windows, where "[0-9a-f]{8}" is refused;
// these use std::regex (ECMAScript syntax) everywhere.
//
//   EXPECT_THAT(id, base::testing::FullyMatches("token-[0-9a-f]{24}"));
#ifndef TEVU_INTERNAL_BASE_TESTING_MATCHERS_H_
#define TEVU_INTERNAL_BASE_TESTING_MATCHERS_H_

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace tevu::base::testing {

// Matches a string that `pattern` matches whole.
MATCHER_P(FullyMatches, pattern,
          std::string(negation ? "doesn't match" : "matches") + " the pattern " +
              ::testing::PrintToString(std::string(pattern))) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Matches a string holding a part that `pattern` matches.
MATCHER_P(ContainsMatch, pattern,
          std::string(negation ? "holds no match of" : "holds a match of") + " the pattern " +
              ::testing::PrintToString(std::string(pattern))) {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace tevu::base::testing

#endif  // TEVU_INTERNAL_BASE_TESTING_MATCHERS_H_
