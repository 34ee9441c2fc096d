/*
 * Feeds a table of strings to TerminalText and compares each result exactly, so both the decision
 * to quote and the escapes written are pinned.
 */
#include "internal/base/text/terminal.h"

#include <gtest/gtest.h>

namespace tevu::base::text {
namespace {

TEST(TerminalText, QuotesOnlyValuesThatCouldSteerATerminal) {
  struct Case {
    std::string in, want;
  };
  // The C1 literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 2 of 2J.
  const Case cases[] = {
      {"", ""},
      {"tevu.export/v1", "tevu.export/v1"},
      {"caf\xc3\xa9 \xe2\x98\xba", "caf\xc3\xa9 \xe2\x98\xba"},  // printable Unicode stays
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\x1b[8mhidden", "\"\\x1b[8mhidden\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1\xc2\x9b"
       "2J",
       "\"c1\\u009b2J\""},
      {"raw\x9b", "\"raw\\x9b\""},  // not UTF-8: a C1 byte to an 8-bit terminal
      {"rtl\xe2\x80\xae"
       "gnp.exe",
       "\"rtl\\u202egnp.exe\""},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "\"iso\\u2066x\\u2069\""},
      {"mark\xe2\x80\x8f", "\"mark\\u200f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TerminalText(c.in), c.want);
  }
}

}  // namespace
}  // namespace tevu::base::text
