/*
 * Checks both directions of the hash list against fixed lines. The first test writes a line for
 * each name and parses it back to the same name, so writer and parser have to agree on escapes.
 * The second gives the parser lists that the writer would not produce, where an empty map means
 * that each line was passed over.
 */
#include "internal/evidencepack/sums.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tevu::evidencepack {
namespace {

// Two different hashes of 64 digits, so a test can tell which line a map entry came from.
const std::string kA = "3f79bb7b435b05321651daefd374cdc681dc06faa65e374e38337b88ca046dea";
const std::string kB = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";

// The lines are the ones sha256sum 9.1 writes for the same names.
TEST(SHA256SUMSLine, WritesWhatSha256sumWrites) {
  struct Case {
    std::string name;
    std::string line;
  };
  const Case cases[] = {
      {"report.md", kA + "  report.md\n"}, {"a b\tc", kA + "  a b\tc\n"},
      {" lead", kA + "   lead\n"},         {"trail ", kA + "  trail \n"},
      {"n\nl", "\\" + kA + "  n\\nl\n"},   {"back\\slash", "\\" + kA + "  back\\\\slash\n"},
      {"cr\rx", "\\" + kA + "  cr\\rx\n"}, {"all\\\n\r", "\\" + kA + "  all\\\\\\n\\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SHA256SUMSLine(kA, c.name), c.line);
    EXPECT_EQ(ParseSHA256SUMS(c.line), (std::map<std::string, std::string>{{c.name, kA}}));
  }
}

TEST(ParseSHA256SUMS, ReadsAsSha256sumChecks) {
  struct Case {
    std::string label;
    std::string text;
    std::map<std::string, std::string> want;
  };
  // The refused rows fail at different checks. Sixty-three zeros and a "g" have the right length
  // and fail only as hex, the tab row has the full 67 bytes but a wrong separator, and the short
  // hash gives a line of 66 bytes.
  const Case cases[] = {
      {"the earlier writer's list",
       kA + "  SCOPE.md\n" + kB + "  verifier/VERIFY.md\n",
       {{"SCOPE.md", kA}, {"verifier/VERIFY.md", kB}}},
      {"no final newline", kA + "  SCOPE.md", {{"SCOPE.md", kA}}},
      {"carriage return ends", kA + "  SCOPE.md\r\n", {{"SCOPE.md", kA}}},
      {"binary marker", kA + " *SCOPE.md\n", {{"SCOPE.md", kA}}},
      {"blanks before the hash", " \t" + kA + "  SCOPE.md\n", {{"SCOPE.md", kA}}},
      {"blanks kept in the name", kA + "  my notes  v2.md \n", {{"my notes  v2.md ", kA}}},
      {"later line wins", kA + "  x\n" + kB + "  x\n", {{"x", kB}}},
      {"upper-case hash kept as written",
       "CA978112" + kB.substr(8) + "  x\n",
       {{"x", "CA978112" + kB.substr(8)}}},
      {"escapes read only on an escaped line", kA + "  a\\nb\n", {{"a\\nb", kA}}},
      {"unknown escape", "\\" + kA + "  a\\tb\n", {}},
      {"lone backslash at the end", "\\" + kA + "  a\\\n", {}},
      {"one blank only", kA + " x\n", {}},
      {"tab for the blanks", kA + "\t x\n", {}},
      {"short hash", kA.substr(1) + "  x\n", {}},
      {"not hex", std::string(63, '0') + "g  x\n", {}},
      {"empty name", kA + "  \n", {}},
      {"blank lines and a comment", "\n\n# " + kA + "  x\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ParseSHA256SUMS(c.text), c.want);
  }
}

}  // namespace
}  // namespace tevu::evidencepack
