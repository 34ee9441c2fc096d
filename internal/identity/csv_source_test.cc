// The CSV directory export source.
#include "internal/identity/csv_source.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

using Strings = std::vector<std::string>;

// The stream is local to this helper. The returned source still works after it is gone, because
// NewCSV has read the whole text by then. A max_rows of 0 selects the default ceiling.
base::Result<std::unique_ptr<CSV>> Read(const std::string& text, int64_t max_rows = 0) {
  std::istringstream in(text);
  return NewCSV(&in, CSVConfig{.source = "people.csv", .max_rows = max_rows});
}

// Gives an accepted text a marker string instead of calling error() on a success, so a table case
// that is wrongly accepted shows up as a plain text mismatch. The sentinel is checked here too, so
// table cases need to list only the message.
std::string Refusal(const std::string& text, int64_t max_rows = 0) {
  auto src = Read(text, max_rows);
  if (src) return "<accepted>";
  EXPECT_TRUE(base::Is(src.error(), ErrInvalid())) << src.error().Message();
  return src.error().Message();
}

constexpr char kAccepted[] = "subject, actor_id, email, name, groups, active, manager";

TEST(CSVSourceTest, ReadsPeopleAndDerivesGroups) {
  // The header is out of order, in mixed case and has no actor_id. The groups cell " ops ; eng |
  // ops ;" splits into ops, eng, ops and a blank, which leaves eng and ops. The row "u3" stops
  // after its subject, so its empty active cell counts as active.
  auto src = Read(
      " Subject ,EMAIL,groups,active,manager,name\n"
      "u2,b@x.io, ops ; eng | ops ;,Inactive,u1,Bea\n"
      "u1,a@x.io,eng,TRUE,,Ann,extra cell\n"
      "u3\n");
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ((*src)->Source(), "people.csv");
  auto people = (*src)->Users(nullptr);
  ASSERT_TRUE(people);
  const std::vector<Human> want = {
      {.subject = "u2",
       .email = "b@x.io",
       .name = "Bea",
       .groups = {"eng", "ops"},
       .active = false,
       .reports_to = "u1"},
      {.subject = "u1", .email = "a@x.io", .name = "Ann", .groups = {"eng"}, .active = true},
      {.subject = "u3", .active = true},
  };
  EXPECT_EQ(*people, want);
  auto groups = (*src)->Groups(nullptr);
  ASSERT_TRUE(groups);
  // Members are expected in sorted order, not file order: u2's row comes first, yet eng lists u1
  // before u2.
  const std::vector<Group> want_groups = {
      {.id = "eng", .name = "eng", .members = {"u1", "u2"}},
      {.id = "ops", .name = "ops", .members = {"u2"}},
  };
  EXPECT_EQ(*groups, want_groups);

  // Callers get copies.
  (*people)[0].groups.push_back("changed");
  EXPECT_EQ((*(*src)->Users(nullptr))[0].groups, (Strings{"eng", "ops"}));
}

TEST(CSVSourceTest, TruthValues) {
  struct Case {
    std::string cell;
    bool want;
  };
  const Case cases[] = {{"1", true},      {"Y", true},      {"yes", true},      {"TRUE", true},
                        {"Active", true}, {"", true},       {"0", false},       {"n", false},
                        {"No", false},    {"false", false}, {"Inactive", false}};
  for (const Case& c : cases) {
    auto src = Read("subject,active\nu1," + c.cell + "\n");
    ASSERT_TRUE(src) << c.cell;
    EXPECT_EQ((*(*src)->Users(nullptr))[0].active, c.want) << c.cell;
  }
}

TEST(CSVSourceTest, HeaderOnlyGivesNothingAndCeilingIsInclusive) {
  auto src = Read("subject\n");
  ASSERT_TRUE(src);
  EXPECT_TRUE((*src)->Users(nullptr)->empty());
  EXPECT_TRUE((*src)->Groups(nullptr)->empty());

  // Two rows under a ceiling of 2 pass; the table in Refusals has three rows under the same
  // ceiling, which do not.
  auto two = Read("subject\na\nb\n", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->Users(nullptr)->size(), 2u);
}

TEST(CSVSourceTest, Refusals) {
  struct Case {
    std::string text;
    int64_t max_rows;
    std::string want;
  };
  // Row numbers count the header as row 1, so the first data row is row 2. The byte order mark
  // case expects the missing "subject" message, not the unknown column one, so the order of those
  // two checks is fixed here. Parse error columns count from 1: the quote in sub"ject is at column
  // 4.
  const Case cases[] = {
      {"", 0, "identity: invalid: the CSV has no header row: EOF"},
      {"subject,Subject \n", 0, "identity: invalid: the CSV header names column \"subject\" twice"},
      {"subject,,email\n", 0, "identity: invalid: the CSV header has an empty column at index 1"},
      {"\xEF\xBB\xBFsubject,email\n", 0,
       std::string("identity: invalid: the CSV header has no \"subject\" column; the accepted "
                   "columns are ") +
           kAccepted},
      {"subject,department\n", 0,
       std::string("identity: invalid: the CSV header names column \"department\", which is not "
                   "one of ") +
           kAccepted},
      {"subject,active\nu1,maybe\n", 0,
       "identity: invalid: the CSV row 2: \"maybe\" is not a boolean; accepted spellings are "
       "true/false, yes/no, 1/0"},
      {"subject,email\nu1,a\n ,b\n", 0, "identity: invalid: the CSV row 3 has an empty subject"},
      {"subject\nu1\n u1 \n", 0, "identity: invalid: the CSV names subject \"u1\" twice"},
      {"subject\na\nb\nc\n", 2, "identity: invalid: the CSV has more than 2 rows"},
      {"subject\nu\"1\n", 0,
       "identity: invalid: the CSV row 2 could not be read: parse error on line 2, column 2: bare "
       "\" in non-quoted field"},
      {"sub\"ject\n", 0,
       "identity: invalid: the CSV has no header row: parse error on line 1, column 4: bare \" in "
       "non-quoted field"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.text, c.max_rows), c.want) << c.text;
}

TEST(CSVSourceTest, NoReader) {
  auto src = NewCSV(nullptr, CSVConfig{});
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(), "identity: invalid: no CSV reader");
}

}  // namespace
}  // namespace tevu::identity
