/*
 * These table-driven tests pin three functions by their exact output: the parser's normalised
 * numbers and refusals, the printed name of a number class, and the sentence that refuses a
 * request. Messages are compared whole, so changing a word or quote in the production text means
 * changing the matching row here. The parser's two tables meet at its limits: a value just inside
 * a limit is accepted in one and its neighbour just outside is refused in the other.
 */
#include "internal/surface/telephony/telephony.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::surface::telephony {
namespace {

TEST(ParseE164Test, Normalises) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The last two rows are the shortest and longest accepted forms, with 2 and 15 digits; the
  // refusal table holds 1 and 16.
  const Case cases[] = {
      {"  +1 206 555 0100  ", "+12065550100"},
      {"+1-206-555-0100", "+12065550100"},
      {"+1.206.555.0100", "+12065550100"},
      {"+1\t206\t555\t0100", "+12065550100"},
      {"+1 (206) 555-0100", "+12065550100"},
      {"\n+442071838750\n", "+442071838750"},
      {"+12", "+12"},
      {"+123456789012345", "+123456789012345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<std::string> got = ParseE164(c.raw);
    // Must be an ASSERT, because the next line dereferences the result; a failure ends the whole
    // test, not just this row.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseE164Test, Refuses) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Ending for a value whose characters are all acceptable but whose normalised form is not, so
  // the message shows both forms.
  const std::string pattern =
      ", which is not E.164; E.164 is a leading plus, a country code that does not begin with "
      "zero, and at most 15 digits";
  // Ending for a value stopped at its first unacceptable character, which the message quotes: "ext
  // 5" is reported as "e". An inner newline is refused although an inner tab is dropped, and a
  // full-width digit is quoted as one whole character, not a byte.
  const std::string character =
      ", which is not part of a telephone number; use the E.164 spelling, for example "
      "+12065550100";
  const Case cases[] = {
      {"", "telephony: not an E.164 telephone number: the value is empty"},
      {" \t ", "telephony: not an E.164 telephone number: the value is empty"},
      {"12065550100",
       "telephony: not an E.164 telephone number: \"12065550100\" normalises to "
       "\"12065550100\"" +
           pattern},
      {"+0123",
       "telephony: not an E.164 telephone number: \"+0123\" normalises to \"+0123\"" + pattern},
      {"+1234567890123456",
       "telephony: not an E.164 telephone number: \"+1234567890123456\" "
       "normalises to \"+1234567890123456\"" +
           pattern},
      {"+1", "telephony: not an E.164 telephone number: \"+1\" normalises to \"+1\"" + pattern},
      {"+1 206 555 0100 ext 5",
       "telephony: not an E.164 telephone number: \"+1 206 555 0100 ext 5\" contains \"e\"" +
           character},
      {"+1 206+555",
       "telephony: not an E.164 telephone number: \"+1 206+555\" contains \"+\"" + character},
      {"++12065550100",
       "telephony: not an E.164 telephone number: \"++12065550100\" contains \"+\"" + character},
      {"+1 206/555",
       "telephony: not an E.164 telephone number: \"+1 206/555\" contains \"/\"" + character},
      {"+1206\n5550100",
       "telephony: not an E.164 telephone number: \"+1206\\n5550100\" contains \"\\n\"" +
           character},
      {"+１２０６",
       "telephony: not an E.164 telephone number: \"+１２０６\" contains \"１\"" + character},
      {" +1 x ", "telephony: not an E.164 telephone number: \" +1 x \" contains \"x\"" + character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<std::string> got = ParseE164(c.raw);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNotE164()));
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The two casts give values with no enumerator, which must print their number, sign included.
TEST(ClassTest, Names) {
  struct Case {
    Class c;
    std::string want;
  };
  const Case cases[] = {
      {Class::kLocal, "local"},
      {Class::kNational, "national"},
      {Class::kMobile, "mobile"},
      {Class::kTollFree, "toll_free"},
      {Class::kVoIP, "voip"},
      {static_cast<Class>(7), "unknown(7)"},
      {static_cast<Class>(-1), "unknown(-1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.c), c.want);
}

TEST(RefusalForTest, NamesClassCountryAndPlace) {
  Request r{.country = "GB", .number_class = Class::kTollFree};
  EXPECT_EQ(RefusalFor(r, ""),
            "no toll_free number in GB is available in the tenant's number inventory; obtain one "
            "there (or buy it from the carrier) before planning this surface");
  // With number_class left out, the expected "local" also pins the default of Request.
  r = Request{.country = "XX"};
  EXPECT_EQ(RefusalFor(r, "the tenant's Teams number inventory"),
            "no local number in XX is available in the tenant's Teams number inventory; obtain "
            "one there (or buy it from the carrier) before planning this surface");
}

}  // namespace
}  // namespace tevu::surface::telephony
