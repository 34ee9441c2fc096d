/*
 * Pins what EncodeBody gives for a null body, a small object and number text that JSON does not
 * allow, down to the exact output and error message.
 */
#include "internal/surface/bearer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/value.h"
#include "internal/surface/surface.h"

namespace tevu::surface {
namespace {

using base::json::Value;

TEST(EncodeBodyTest, WritesCompactJSONAndNothingForNoBody) {
  base::Result<std::string> none = EncodeBody(nullptr);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");

  // The trailing zero of 1.50 shows that number text is written through as given; a round trip
  // through a double would print 1.5.
  const Value body = Value::FromObject(
      {{"name", Value::FromString("ab")}, {"size", Value::FromNumberText("1.50")}});
  base::Result<std::string> text = EncodeBody(&body);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"name":"ab","size":1.50})");
}

TEST(EncodeBodyTest, RefusesNumberTextThatIsNotANumber) {
  // An exponent without digits, a hex prefix, a bare word and a doubled sign.
  for (const char* bad : {"1e", "0x10", "NaN", "--1"}) {
    SCOPED_TRACE(bad);
    const Value body = Value::FromObject({{"size", Value::FromNumberText(bad)}});
    base::Result<std::string> text = EncodeBody(&body);
    ASSERT_FALSE(text);
    EXPECT_TRUE(base::Is(text.error(), ErrBadRequest()));
    EXPECT_EQ(text.error().Message(),
              "surface: the provisioning request is not usable: the request body could not be "
              "encoded");
  }
}

}  // namespace
}  // namespace tevu::surface
