/*
 * Checks FlagSet through its public interface with GoogleTest and GoogleMock: flags are defined,
 * an argument list is parsed, and the test then compares the stored values, the remaining
 * arguments, the returned error and the printed text. Simple parsing tests share a fixture with
 * one flag of each built-in kind. Table-driven tests build a new FlagSet for each row, because
 * Parse may be called once per set and a value left by one row would hide a failure in the next.
 * Output is captured in a string stream where its text matters. Cases that end the process run as
 * death tests, which read stderr instead.
 */
#include "internal/base/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tevu::base::flags {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Args = std::vector<std::string>;

// A command's flag set: a few flags of each kind, output captured.
class FlagSetTest : public ::testing::Test {
 protected:
  // The set returns its error instead of exiting, so a failing Parse can be examined in the same
  // process. Each pointer obtained here refers to storage owned by fs_ and shows the current value
  // without another lookup. The empty and zero defaults also keep "(default ...)" out of the usage
  // listing.
  FlagSetTest() : fs_("cmd", ErrorHandling::kContinueOnError) {
    fs_.SetOutput(out_);
    b_ = fs_.Bool("b", false, "a boolean");
    s_ = fs_.String("s", "", "a string");
    n_ = fs_.Int("n", 0, "an int");
    u_ = fs_.Uint("u", 0, "a uint");
    f_ = fs_.Float64("f", 0, "a float");
    d_ = fs_.Duration("d", Duration::FromNanos(0), "a duration");
  }

  // Parses `args`; the remaining arguments and the printed output are
  // available afterwards.
  Result<void> Parse(const Args& args) { return fs_.Parse(args); }

  // Copies the viewed arguments into a vector that the matchers can compare and print. The begin
  // and end come from two separate Args() calls, so this relies on both calls viewing the same
  // storage.
  std::vector<std::string> Rest() const { return {fs_.Args().begin(), fs_.Args().end()}; }

  // Must be declared before fs_, which keeps the address of this stream: members are destroyed in
  // reverse order, so the stream outlives the set that points at it.
  std::ostringstream out_;
  FlagSet fs_;
  bool* b_;
  std::string* s_;
  int64_t* n_;
  uint64_t* u_;
  double* f_;
  Duration* d_;
};

// "-b" takes no argument and "-s" takes "x", so "pos" is the first non-flag. Everything from there
// on is left alone, even "-n 3", which would be valid earlier. Two flags were set and three
// arguments remain.
TEST_F(FlagSetTest, StopsAtFirstNonFlag) {
  ASSERT_TRUE(Parse({"-b", "-s", "x", "pos", "-n", "3"}));
  EXPECT_TRUE(*b_);
  EXPECT_EQ(*s_, "x");
  EXPECT_EQ(*n_, 0);  // after the first positional argument
  EXPECT_THAT(Rest(), ElementsAre("pos", "-n", "3"));
  EXPECT_EQ(fs_.NArg(), 3);
  EXPECT_EQ(fs_.Arg(0), "pos");
  EXPECT_EQ(fs_.Arg(2), "3");
  // With three arguments left the valid indexes are 0 to 2. One past the end and a negative index
  // both give an empty string instead of reading out of bounds.
  EXPECT_EQ(fs_.Arg(3), "");
  EXPECT_EQ(fs_.Arg(-1), "");
  EXPECT_EQ(fs_.NFlag(), 2);
  EXPECT_TRUE(fs_.Parsed());
  EXPECT_EQ(out_.str(), "");
}

// Only the "--" that ends the flags is removed. The second one comes after parsing has stopped, so
// it is kept as an ordinary argument.
TEST_F(FlagSetTest, DoubleDashEndsFlagsAndIsConsumed) {
  ASSERT_TRUE(Parse({"-b", "--", "-n", "1", "--"}));
  EXPECT_TRUE(*b_);
  EXPECT_EQ(*n_, 0);
  EXPECT_THAT(Rest(), ElementsAre("-n", "1", "--"));
}

// "a" has already ended the flags, so the "--" after it is not examined and must not be dropped.
TEST_F(FlagSetTest, DoubleDashAfterPositionalIsKept) {
  ASSERT_TRUE(Parse({"a", "--", "-b"}));
  EXPECT_FALSE(*b_);
  EXPECT_THAT(Rest(), ElementsAre("a", "--", "-b"));
}

// Unlike "--", a lone "-" stays in the remaining arguments; it stops parsing, so the "-b" behind
// it is not applied.
TEST_F(FlagSetTest, LoneDashIsAnArgument) {
  ASSERT_TRUE(Parse({"-", "-b"}));
  EXPECT_FALSE(*b_);
  EXPECT_THAT(Rest(), ElementsAre("-", "-b"));
}

TEST_F(FlagSetTest, NoArguments) {
  ASSERT_TRUE(Parse({}));
  EXPECT_THAT(Rest(), IsEmpty());
  EXPECT_EQ(fs_.NFlag(), 0);
}

// Args() returns a view, not copies. The vector passed to Parse is destroyed at the end of the
// inner block, so the later read is valid only if the set stores its own copy of the arguments.
TEST_F(FlagSetTest, ArgumentsOutliveTheParsedVector) {
  {
    Args temporary = {"-n", "2", "tail"};
    ASSERT_TRUE(Parse(temporary));
  }
  EXPECT_THAT(Rest(), ElementsAre("tail"));
}

TEST(FlagSetValueFormsTest, StringValueForms) {
  struct Case {
    Args args;
    std::string want;
    Args rest;
  };
  // With "-s=a=b" the split is at the first '=', so the value keeps the second one. "-s=" supplies
  // an empty value, which differs from supplying none.
  const Case cases[] = {
      {{"-s", "v"}, "v", {}},
      {{"-s=v"}, "v", {}},
      {{"--s", "v", "x"}, "v", {"x"}},
      {{"--s=v", "x"}, "v", {"x"}},
      {{"-s="}, "", {}},
      {{"-s=a=b"}, "a=b", {}},
      {{"-s", "-b"}, "-b", {}},  // the next argument is the value whatever it looks like
      {{"-s", "--"}, "--", {}},
      {{"-s", "x", "-s", "y"}, "y", {}},  // the last one wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    // The default differs from every expected value, the empty one included, so a row cannot pass
    // when the flag was left unset.
    std::string* s = fs.String("s", "default", "");
    bool* b = fs.Bool("b", false, "");
    ASSERT_TRUE(fs.Parse(c.args));
    EXPECT_EQ(*s, c.want);
    // In the row {"-s", "-b"} this shows that "-b" was consumed as the text of -s and was not also
    // parsed as a flag.
    EXPECT_FALSE(*b);
    EXPECT_THAT(std::vector<std::string>(fs.Args().begin(), fs.Args().end()),
                ElementsAreArray(c.rest));
  }
}

// A separate word after a boolean flag is not its value: {"-b", "false"} sets true and leaves
// "false" as the first remaining argument. Only the '=' form can turn the flag off.
TEST(FlagSetValueFormsTest, BooleanForms) {
  struct Case {
    Args args;
    bool want;
    Args rest;
  };
  const Case cases[] = {
      {{"-b"}, true, {}},
      {{"--b"}, true, {}},
      {{"-b=false"}, false, {}},
      {{"-b=true"}, true, {}},
      {{"-b=0"}, false, {}},
      {{"-b=1"}, true, {}},
      {{"-b=t"}, true, {}},
      {{"-b=T"}, true, {}},
      {{"-b=TRUE"}, true, {}},
      {{"-b=True"}, true, {}},
      {{"-b=f"}, false, {}},
      {{"-b=F"}, false, {}},
      {{"-b=FALSE"}, false, {}},
      {{"-b=False"}, false, {}},
      {{"-b", "false"}, true, {"false"}},  // a boolean takes no separate argument
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    // Starting from the opposite of the expected value means that each row passes only if parsing
    // really wrote the flag.
    bool* b = fs.Bool("b", !c.want, "");
    ASSERT_TRUE(fs.Parse(c.args));
    EXPECT_EQ(*b, c.want);
    EXPECT_THAT(std::vector<std::string>(fs.Args().begin(), fs.Args().end()),
                ElementsAreArray(c.rest));
  }
}

// The message a refused value gives, and what the flag holds afterwards.
struct IntCase {
  // Passed as an argument of its own after "-n", so negative numbers and the empty string reach
  // the integer parser unchanged.
  std::string text;
  int64_t want;
  // Only the reason at the end of the message; the test adds the "invalid value ... for flag -n: "
  // part in front of it.
  std::string error;  // empty when accepted
};

// A leading 0 selects octal, so "010" is 8 and "0_17" is 1*8+7 = 15, while "08" fails because 8 is
// not an octal digit. An underscore may follow a base prefix or stand between digits, but not
// lead, trail or be doubled. A number that is well formed but too large or too small is a range
// error, not a parse error.
TEST(FlagSetNumberTest, IntegersWithBasePrefixes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const IntCase cases[] = {
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-12", -12, ""},
      {"0", 0, ""},
      {"010", 8, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_17", 15, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"abc", 0, "parse error"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x1f_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"9223372036854775808", kMax, "value out of range"},
      {"-9223372036854775809", kMin, "value out of range"},
      {"99999999999999999999", kMax, "value out of range"},
      {"0x1_0000_0000_0000_0000", kMax, "value out of range"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    // 99 is not an expected value in the table, so a refused text that left the default in place
    // would be noticed.
    int64_t* n = fs.Int("n", 99, "");
    Result<void> r = fs.Parse(Args{"-n", c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid value \"" + c.text + "\" for flag -n: " + c.error);
    }
    // Checked for refused texts too, because a failure still changes the flag: a parse error
    // stores 0 and a range error stores the nearest limit. For example, "-9223372036854775809"
    // leaves the minimum, and 0x1_0000_0000_0000_0000, which is 2^64, leaves the maximum.
    EXPECT_EQ(*n, c.want);
  }
}

// Unsigned flags refuse any sign, so "+1" is a parse error here although "+7" is accepted by a
// signed flag. "-1" is likewise a parse error storing 0, not a range error and not a
// wrapped-around maximum. 18446744073709551616 is 2^64, one above the maximum, and is stored as
// the maximum.
TEST(FlagSetNumberTest, UnsignedIntegers) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string error;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"18446744073709551615", kMax, ""},
      {"0xffffffffffffffff", kMax, ""},
      {"017", 15, ""},
      {"18446744073709551616", kMax, "value out of range"},
      {"-1", 0, "parse error"},
      {"+1", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    uint64_t* u = fs.Uint64("u", 5, "");
    Result<void> r = fs.Parse(Args{"-u=" + c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid value \"" + c.text + "\" for flag -u: " + c.error);
    }
    EXPECT_EQ(*u, c.want);
  }
}

// Hexadecimal floats scale by a power of two: "0x1p-2" is 1 * 2^-2 = 0.25 and "0x1.8P1" is 1.5 * 2
// = 3. The two ends of the range are treated differently: a number too small for a double is
// accepted as 0, while one too large is refused and leaves an infinity of the same sign. Infinity
// written out by name is accepted.
TEST(FlagSetNumberTest, Floats) {
  struct Case {
    std::string text;
    double want;
    std::string error;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5, ""},
      {"-2", -2, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"1E-2", 0.01, ""},
      {"0x1p-2", 0.25, ""},
      {"0x1.8P1", 3, ""},
      {"inf", kInf, ""},
      {"-Infinity", -kInf, ""},
      {"+INF", kInf, ""},
      {"1e-400", 0, ""},  // underflow rounds to zero
      {"1e400", kInf, "value out of range"},
      {"-1e400", -kInf, "value out of range"},
      {"abc", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"1e+", 0, "parse error"},
      {".", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {"0x1", 0, "parse error"},  // a hexadecimal float needs its exponent
      {"infin", 0, "parse error"},
      {"+nan", 0, "parse error"},
      {"1,5", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    double* f = fs.Float64("f", 7, "");
    Result<void> r = fs.Parse(Args{"-f", c.text});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid value \"" + c.text + "\" for flag -f: " + c.error);
    }
    // Exact equality is intended: the decimal rows must give the same double as the compiler's
    // literal, and infinities of the same sign compare equal.
    EXPECT_EQ(*f, c.want);
  }
}

// Kept out of the table because NaN compares unequal to itself, so an equality check could not
// pass. The name is accepted in mixed case, but not with a sign, as the "+nan" row above shows.
TEST(FlagSetNumberTest, NaN) {
  FlagSet fs("cmd", ErrorHandling::kContinueOnError);
  double* f = fs.Float64("f", 0, "");
  ASSERT_TRUE(fs.Parse(Args{"-f=NaN"}));
  EXPECT_TRUE(std::isnan(*f));
}

TEST_F(FlagSetTest, Durations) {
  ASSERT_TRUE(Parse({"-d", "1h30m"}));
  EXPECT_EQ(*d_, Duration::kHour + 30 * Duration::kMinute);
  // String() prints the value in normal form, not the text that was typed: "1h30m" comes back with
  // its zero seconds.
  EXPECT_EQ(fs_.Lookup("d")->value->String(), "1h30m0s");
}

// "5" has no unit. The message ends in the same plain "parse error" as for the numeric flags.
TEST_F(FlagSetTest, DurationErrorIsParseError) {
  Result<void> r = Parse({"-d=5"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"5\" for flag -d: parse error");
}

// Every parse error is printed, then the usage, and returned with the same
// message.
TEST(FlagSetErrorTest, MessagesPrintedThenUsage) {
  struct Case {
    Args args;
    // Empty when the arguments are accepted; otherwise it is both the error's message and the
    // first thing printed.
    std::string message;
  };
  // Messages name the flag with one dash however it was typed, so "--x=1" is reported as -x,
  // without its value. Bad syntax instead repeats the whole argument. A refused value is shown
  // quoted, with tabs and quotes escaped, and boolean flags have their own wording.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-b", "-x", "pos"}, "flag provided but not defined: -x"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"--s"}, "flag needs an argument: -s"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s", "\t\"q\""}, ""},  // accepted: shows the quoting below is not a fluke
      {{"-n", "\t\"q\""}, "invalid value \"\\t\\\"q\\\"\" for flag -n: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    FlagSet fs("cmd", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    // A fixed marker replaces the flag listing, so the whole output can be compared and a usage
    // printed twice or before the message would fail.
    fs.SetUsage([&out] { out << "USAGE\n"; });
    fs.Bool("b", false, "");
    fs.String("s", "", "");
    fs.Int("n", 0, "");
    Result<void> r = fs.Parse(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(out.str(), "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // A help request is also returned as an error, so callers tell the two apart with Is();
    // ordinary mistakes must not match.
    EXPECT_FALSE(Is(r.error(), ErrHelp()));
    EXPECT_EQ(out.str(), c.message + "\nUSAGE\n");
  }
}

TEST_F(FlagSetTest, UnknownFlagPrintsDefaultUsage) {
  Result<void> r = Parse({"-b", "-x", "pos"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "flag provided but not defined: -x");
  // "  -b" is exactly four bytes, so its usage follows on the same line after a tab. The other
  // entries carry a type name and are longer, so their usage moves to the next line.
  EXPECT_EQ(out_.str(),
            "flag provided but not defined: -x\n"
            "Usage of cmd:\n"
            "  -b\ta boolean\n"
            "  -d duration\n    \ta duration\n"
            "  -f float\n    \ta float\n"
            "  -n int\n    \tan int\n"
            "  -s string\n    \ta string\n"
            "  -u uint\n    \ta uint\n");
  EXPECT_TRUE(*b_);  // flags before the bad one were set
  // The undefined flag was consumed before the error was raised, so only the argument after it
  // remains.
  EXPECT_THAT(Rest(), ElementsAre("pos"));
}

TEST(FlagSetHelpTest, HelpRequestPrintsUsageAndReturnsErrHelp) {
  // The last form carries a value, which does not stop it from being a help request.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    SCOPED_TRACE(arg);
    std::ostringstream out;
    FlagSet fs("tool", ErrorHandling::kContinueOnError);
    fs.SetOutput(out);
    fs.Bool("v", false, "verbose");
    Result<void> r = fs.Parse(Args{"-v", arg, "x"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHelp()));
    EXPECT_EQ(r.error().Message(), "flag: help requested");
    // The "flag: help requested" message is returned but not printed: the output begins directly
    // with the usage. The earlier "-v" was set, but the listing does not reflect it.
    EXPECT_EQ(out.str(), "Usage of tool:\n  -v\tverbose\n");
  }
}

// Defining "h" turns off the special meaning of "-h": Parse succeeds, sets the flag and prints no
// usage.
TEST(FlagSetHelpTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  bool* h = fs.Bool("h", false, "help");
  ASSERT_TRUE(fs.Parse(Args{"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetHelpTest, EmptyNameUsage) {
  std::ostringstream out;
  FlagSet fs("", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  fs.Int("n", 3, "count");
  ASSERT_FALSE(fs.Parse(Args{"-help"}));
  EXPECT_EQ(out.str(), "Usage:\n  -n int\n    \tcount (default 3)\n");
}

// The flags are defined out of order to show that the listing sorts them. A back-quoted word
// replaces the type and loses its quotes, as in "-name label"; a single unmatched quote is printed
// as it stands and the type stays "string". Defaults equal to the zero value are left out, so
// "force" shows true while "v" shows nothing. Only the string default is quoted.
TEST(FlagSetUsageTest, PrintDefaultsListing) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  // Func and BoolFunc need a callback to be registered, but nothing is parsed in this test, so it
  // does not run.
  auto ignore = [](std::string_view) -> Result<void> { return Ok(); };
  fs.Bool("v", false, "verbose output");
  fs.Bool("force", true, "overwrite files");
  fs.String("name", "x y", "the `label` to use");
  fs.String("out", "", "output file");
  fs.String("path", "", "a `odd path");
  fs.Int("seq", 7, "first sequence number");
  fs.Int("n", 0, "count");
  fs.Duration("timeout", 30 * Duration::kSecond, "how long to wait\nbefore giving up");
  fs.Duration("wait", Duration::FromNanos(0), "wait `time`");
  fs.Uint("max", 0, "limit");
  fs.Float64("ratio", 1e6, "fraction");
  fs.Func("tag", "add a tag", ignore);
  fs.BoolFunc("q", "quiet", ignore);
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -force\n"
            "    \toverwrite files (default true)\n"
            "  -max uint\n"
            "    \tlimit\n"
            "  -n int\n"
            "    \tcount\n"
            "  -name label\n"
            "    \tthe label to use (default \"x y\")\n"
            "  -out string\n"
            "    \toutput file\n"
            "  -path string\n"
            "    \ta `odd path\n"
            "  -q\tquiet\n"
            "  -ratio float\n"
            "    \tfraction (default 1e+06)\n"
            "  -seq int\n"
            "    \tfirst sequence number (default 7)\n"
            "  -tag value\n"
            "    \tadd a tag\n"
            "  -timeout duration\n"
            "    \thow long to wait\n"
            "    \tbefore giving up (default 30s)\n"
            "  -v\tverbose output\n"
            "  -wait time\n"
            "    \twait time\n");
}

// The listing uses the text saved when the flag was defined, so "changed" does not appear in it.
// The tab inside the default is printed as an escape.
TEST(FlagSetUsageTest, DefaultsShownAfterParseAreTheDefinedOnes) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  fs.String("s", "a\tb", "text");
  ASSERT_TRUE(fs.Parse(Args{"-s", "changed"}));
  fs.PrintDefaults();
  EXPECT_EQ(out.str(), "  -s string\n    \ttext (default \"a\\tb\")\n");
}

// An unlisted flag still parses, so that its command can refuse it in its own
// words; only the listing leaves it out.
TEST(FlagSetUsageTest, AnUnlistedFlagParsesButIsNotListed) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  bool* apply = fs.Bool("apply", false, "write");
  fs.String("s", "", "text");
  fs.Unlist("apply");
  // Naming a flag that does not exist has no effect, so this call must neither abort nor disturb
  // the listing.
  fs.Unlist("undefined");
  ASSERT_TRUE(fs.Parse(Args{"-apply"}));
  EXPECT_TRUE(*apply);
  fs.PrintDefaults();
  EXPECT_EQ(out.str(), "  -s string\n    \ttext\n");
}

// A caller-defined value: a list that each occurrence of the flag extends.
class ListValue : public Value {
 public:
  // Puts a comma before each item except the first: "a" and "b" give "a", then "a,b". An empty
  // result marks the first item, which works because Set refuses empty items.
  std::string String() const override {
    std::string s;
    for (const std::string& item : items) s += (s.empty() ? "" : ",") + item;
    return s;
  }
  Result<void> Set(std::string_view text) override {
    // The text is only the reason; FlagSet puts the flag name and the refused value in front of
    // it.
    if (text.empty()) return Error::New("empty item");
    // Appends instead of replacing, which is what makes a repeated flag collect values. The string
    // is built from the view, so the item does not depend on the caller's buffer.
    items.emplace_back(text);
    return Ok();
  }
  std::vector<std::string> items;
};

// Uses the non-owning form of Var, so the test can read the list directly after parsing. Both ways
// of giving a value reach Set, in argument order.
TEST(FlagSetVarTest, CallerDefinedValue) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  ListValue list;
  fs.Var(list, "item", "an `item` to add");
  ASSERT_TRUE(fs.Parse(Args{"-item", "a", "--item=b"}));
  EXPECT_THAT(list.items, ElementsAre("a", "b"));
  // The saved default stays empty although the value itself now prints "a,b"; the two must not be
  // confused when reading a Flag.
  EXPECT_EQ(fs.Lookup("item")->def_value, "");
  EXPECT_EQ(fs.Lookup("item")->value->String(), "a,b");
}

TEST(FlagSetVarTest, CallerDefinedValueError) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  auto list = std::make_unique<ListValue>();
  // Must be filled before Var is called, because the default text is taken at that moment. It then
  // appears as "(default x)", without quotes since this is not a string flag, and with the type
  // "value" since the usage has no back-quoted word.
  list->items = {"x"};
  fs.Var(std::move(list), "item", "an item");
  // "-item=" passes an empty text to Set, so the refusal comes from ListValue itself and its
  // reason ends the message.
  Result<void> r = fs.Parse(Args{"-item="});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"\" for flag -item: empty item");
  EXPECT_EQ(out.str(),
            "invalid value \"\" for flag -item: empty item\n"
            "Usage of tool:\n"
            "  -item value\n    \tan item (default x)\n");
}

TEST(FlagSetVarTest, VarFormsStoreTheDefault) {
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  // The variables start with values other than the flag defaults, so the first group of checks
  // shows that the definitions themselves wrote the defaults, before Parse has run.
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  Duration d;
  fs.BoolVar(&b, "b", true, "");
  fs.StringVar(&s, "s", "dflt", "");
  fs.IntVar(&n, "n", -3, "");
  fs.UintVar(&u, "u", 4, "");
  fs.Float64Var(&f, "f", 2.5, "");
  fs.DurationVar(&d, "d", Duration::kMinute, "");
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(n, -3);
  EXPECT_EQ(u, 4u);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(d, Duration::kMinute);
  EXPECT_EQ(fs.Lookup("d")->def_value, "1m0s");
  EXPECT_EQ(fs.Lookup("f")->def_value, "2.5");
  // Parsing writes to the same variables the caller passed in. "0x10" goes through the same base
  // prefix rules as Int and gives 16.
  ASSERT_TRUE(
      fs.Parse(Args{"-b=false", "-s", "x", "-n", "0x10", "-u", "5", "-f", "1", "-d", "2s"}));
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 16);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(f, 1.0);
  EXPECT_EQ(d, 2 * Duration::kSecond);
}

TEST(FlagSetFuncTest, FuncCalledForEachOccurrence) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  std::vector<std::string> seen;
  fs.Func("tag", "add a tag", [&seen](std::string_view v) -> Result<void> {
    if (v == "bad") return Error::New("bad tag");
    seen.emplace_back(v);
    return Ok();
  });
  // Both callbacks append to the same list, and the "q=" prefix tells them apart. The combined
  // order shows that they run as their flags are met, not grouped by flag. Given alone, "-q"
  // passes "true"; "-q=false" passes "false" through instead of skipping the call.
  fs.BoolFunc("q", "quiet", [&seen](std::string_view v) -> Result<void> {
    seen.emplace_back("q=" + std::string(v));
    return Ok();
  });
  ASSERT_TRUE(fs.Parse(Args{"-tag", "a", "-q", "-tag=b", "-q=false"}));
  EXPECT_THAT(seen, ElementsAre("a", "q=true", "b", "q=false"));

  // The error returned by a callback is reported like that of any other refused value, with the
  // callback's message as the reason.
  FlagSet again("tool", ErrorHandling::kContinueOnError);
  again.SetOutput(out);
  again.Func("tag", "add a tag",
             [](std::string_view) -> Result<void> { return Error::New("bad tag"); });
  Result<void> r = again.Parse(Args{"-tag", "bad"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid value \"bad\" for flag -tag: bad tag");
}

// The wording depends on how the flag was given. Bare "-q" has no text to quote, so the message
// names only the flag, without a dash; "-q=1" quotes the value and writes the dash.
TEST(FlagSetFuncTest, BoolFuncErrors) {
  std::ostringstream out;
  FlagSet fs("tool", ErrorHandling::kContinueOnError);
  fs.SetOutput(out);
  fs.BoolFunc("q", "quiet", [](std::string_view) -> Result<void> { return Error::New("no"); });
  Result<void> r = fs.Parse(Args{"-q"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid boolean flag q: no");
  r = fs.Parse(Args{"-q=1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid boolean value \"1\" for -q: no");
}

TEST_F(FlagSetTest, VisitSeesSetFlagsVisitAllSeesAllInNameOrder) {
  ASSERT_TRUE(Parse({"-s", "x", "-b"}));
  // Setting a flag from code counts as setting it, so Visit and NFlag include "n" next to the two
  // parsed flags. The visit order is by name, not by the order in which they were set.
  ASSERT_TRUE(fs_.Set("n", "5"));
  std::vector<std::string> set;
  fs_.Visit([&set](const Flag& f) { set.push_back(f.name); });
  EXPECT_THAT(set, ElementsAre("b", "n", "s"));
  std::vector<std::string> all;
  fs_.VisitAll([&all](const Flag& f) { all.push_back(f.name); });
  EXPECT_THAT(all, ElementsAre("b", "d", "f", "n", "s", "u"));
  EXPECT_EQ(fs_.NFlag(), 3);
  EXPECT_EQ(*n_, 5);
}

TEST_F(FlagSetTest, SetAndLookup) {
  const Flag* n = fs_.Lookup("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->name, "n");
  EXPECT_EQ(n->usage, "an int");
  EXPECT_EQ(n->def_value, "0");
  EXPECT_EQ(fs_.Lookup("missing"), nullptr);

  Result<void> r = fs_.Set("zz", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such flag -zz");
  r = fs_.Set("n", "x");
  ASSERT_FALSE(r);
  // Set returns the bare reason. The part that names the value and the flag is added on the Parse
  // path, so a caller of Set has to supply that context itself.
  EXPECT_EQ(r.error().Message(), "parse error");
  // Neither the unknown name nor the refused value counts as a flag that was set.
  EXPECT_EQ(fs_.NFlag(), 0);
  EXPECT_EQ(out_.str(), "");  // Set prints nothing
}

TEST(FlagSetAccessorsTest, NameOutputAndErrorHandling) {
  FlagSet fs("tool", ErrorHandling::kPanicOnError);
  EXPECT_EQ(fs.Name(), "tool");
  EXPECT_EQ(fs.GetErrorHandling(), ErrorHandling::kPanicOnError);
  // Compares addresses, so it checks that the very same stream object is returned, with std::cerr
  // as the fallback until SetOutput is called.
  EXPECT_EQ(&fs.Output(), &std::cerr);
  std::ostringstream out;
  fs.SetOutput(out);
  EXPECT_EQ(&fs.Output(), &out);
  EXPECT_FALSE(fs.Parsed());
}

// Each block runs in a child process whose stderr is matched against the pattern, so the sets are
// left writing to std::cerr. A name clash aborts even when the second flag has another type. The
// set's name leads the message when there is one.
TEST(FlagSetDeathTest, RedefinitionAborts) {
  EXPECT_DEATH(
      {
        FlagSet fs("tool", ErrorHandling::kContinueOnError);
        fs.Bool("v", false, "");
        fs.Int("v", 0, "");
      },
      "tool flag redefined: v");
  EXPECT_DEATH(
      {
        FlagSet fs("", ErrorHandling::kContinueOnError);
        fs.Bool("v", false, "");
        fs.String("v", "", "");
      },
      "flag redefined: v");
  EXPECT_DEATH(
      {
        FlagSet fs("tool", ErrorHandling::kContinueOnError);
        fs.Bool("-v", false, "");
      },
      "flag \"-v\" begins with -");
  EXPECT_DEATH(
      {
        FlagSet fs("tool", ErrorHandling::kContinueOnError);
        fs.Bool("a=b", false, "");
      },
      "flag \"a=b\" contains =");
}

// Parse does not return in these modes, so the cast only discards a [[nodiscard]] result. The
// status separates a mistake (2) from a help request (0), which is not a failure.
TEST(FlagSetDeathTest, ExitOnError) {
  EXPECT_EXIT(
      {
        FlagSet fs("tool", ErrorHandling::kExitOnError);
        (void)fs.Parse(Args{"-x"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -x\nUsage of tool:");
  EXPECT_EXIT(
      {
        FlagSet fs("tool", ErrorHandling::kExitOnError);
        (void)fs.Parse(Args{"-help"});
      },
      ::testing::ExitedWithCode(0), "Usage of tool:");
  // Aborting ends the child by a signal instead of an exit status, so this uses EXPECT_DEATH. The
  // message must still be printed before the process ends.
  EXPECT_DEATH(
      {
        FlagSet fs("tool", ErrorHandling::kPanicOnError);
        (void)fs.Parse(Args{"-x"});
      },
      "flag provided but not defined: -x");
}

}  // namespace
}  // namespace tevu::base::flags
