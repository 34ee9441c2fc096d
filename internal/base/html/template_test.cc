/*
 * Checks, byte for byte, what templates parsed by Set::Parse print through Set::Execute, and how
 * both report failure. Define wraps a body as template "t" and Render parses and executes that
 * name, so a successful case comes down to comparing two strings. Tables of refused templates stop
 * at Parse and look for part of the message. Tables of failing executions need Parse to succeed
 * first, so that the error can only come from Execute. SCOPED_TRACE puts the current table row
 * into a failure report.
 */
#include "internal/base/html/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time/time.h"

namespace tevu::base::html {
namespace {

using ::testing::HasSubstr;

// Renders template "t" of `text` with `data`, failing the test on an error.
std::string Render(std::string_view text, const Value& data, FuncMap funcs = {}) {
  Result<Set> set = Set::Parse("test", text, std::move(funcs));
  // These are EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which
  // does not compile in a function returning a string. The message after << is evaluated only when
  // the check fails, so error() is not called on a successful Result.
  EXPECT_TRUE(set.has_value()) << set.error().Message();
  // An expectation does not stop the function, so this return keeps the code below from
  // dereferencing a failed Result.
  if (!set) return "";
  std::string out;
  Result<void> r = set->Execute(out, "t", data);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // If Execute failed, this is the partial output, but the test has already been marked as failed.
  return out;
}

// Adds no newline of its own, so line numbers in error messages count from the first line of the
// body. The name "t" must match the one Render executes.
std::string Define(std::string_view body) {
  return "{{define \"t\"}}" + std::string(body) + "{{end}}";
}

TEST(EscapeTest, EachContextEscapesHostileValues) {
  struct Case {
    std::string where;  // the template body, the value at {{.}}
    // A std::string and not a char pointer, so that a NUL inside the value survives:
    // std::string("n\0l", 3) arrives as three bytes, where a plain literal would end after the n.
    std::string value;
    std::string want;
  };
  // The same value can have several right answers. "javascript:alert(1)" is printed unchanged as
  // element text, becomes #ZgotmplZ at the start of an href, and is only percent-encoded after
  // "/work/", where it can no longer be a scheme. Likewise a slash stays in a path, but in a query
  // "a&b=c d#e" turns into a%26b%3Dc%20d%23e, so it remains one parameter value and starts no
  // fragment.
  const Case cases[] = {
      // Element text.
      {"<p>{{.}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "a & b \"q\" 'r'", "<p>a &amp; b &#34;q&#34; &#39;r&#39;</p>"},
      {"<p>{{.}}</p>", "line\nbreak", "<p>line\nbreak</p>"},
      {"<p>{{.}}</p>", std::string("n\0l", 3), "<p>n\xEF\xBF\xBDl</p>"},
      {"<p>{{.}}</p>", "bad\xff\xfe utf8", "<p>bad\xEF\xBF\xBD\xEF\xBF\xBD utf8</p>"},
      {"<p>{{.}}</p>", "caf\xC3\xA9", "<p>caf\xC3\xA9</p>"},
      {"<p>{{.}}</p>", "javascript:alert(1)", "<p>javascript:alert(1)</p>"},
      // Quoted attribute values.
      {"<b title=\"{{.}}\">", "\" onclick=\"alert(1)", "<b title=\"&#34; onclick=&#34;alert(1)\">"},
      {"<b title='{{.}}'>", "' onmouseover='x", "<b title='&#39; onmouseover=&#39;x'>"},
      {"<b title=\"{{.}}\">", "<>&", "<b title=\"&lt;&gt;&amp;\">"},
      {"<b title=\"{{.}}\">", std::string("\0", 1), "<b title=\"\xEF\xBF\xBD\">"},
      {"<input value=\"{{.}}\">", "javascript:x", "<input value=\"javascript:x\">"},
      // The start of a URL attribute.
      {"<a href=\"{{.}}\">", "https://example.com/a?b=1&c=2",
       "<a href=\"https://example.com/a?b=1&amp;c=2\">"},
      {"<a href=\"{{.}}\">", "/work/w 1", "<a href=\"/work/w%201\">"},
      {"<a href=\"{{.}}\">", "mailto:ops@example.com", "<a href=\"mailto:ops@example.com\">"},
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<b>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "\"><b>", "<a href=\"%22%3E%3Cb%3E\">"},
      {"<a href=\"{{.}}\">", std::string("a\nb\0c\xff", 6), "<a href=\"a%0Ab%00c%FF\">"},
      {"<form action=\"{{.}}\">", "javascript:x", "<form action=\"#ZgotmplZ\">"},
      {"<img src='{{.}}'>", "x' onerror='y", "<img src='x%27%20onerror=%27y'>"},
      // Inside a URL path and inside its query.
      {"<a href=\"/work/{{.}}\">", "javascript:alert(1)",
       "<a href=\"/work/javascript:alert%281%29\">"},
      {"<a href=\"/work/{{.}}\">", "a/b c", "<a href=\"/work/a/b%20c\">"},
      {"<a href=\"/records?metric={{.}}\">", "a&b=c d#e",
       "<a href=\"/records?metric=a%26b%3Dc%20d%23e\">"},
      {"<a href=\"/x#{{.}}\">", "\"<>", "<a href=\"/x#%22%3C%3E\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " with " + c.value);
    EXPECT_EQ(Render(Define(c.where), Value(c.value)), c.want);
    // A page put together without a template escapes element text alike.
    if (c.where == "<p>{{.}}</p>") {
      // Limited to the plain element text rows because EscapeText knows nothing of URLs. Using the
      // same expected string keeps it in step with what Execute prints.
      EXPECT_EQ("<p>" + EscapeText(c.value) + "</p>", c.want);
    }
  }
}

TEST(EscapeTest, EveryActionAtAURLStartIsFilteredUntilLiteralTextFollows) {
  // An empty first value must not let the second one choose the scheme.
  Value data = Value::Map({{"A", ""}, {"B", "javascript:alert(1)"}});
  // {{.A}} prints nothing, so {{.B}} still stands at the start of the URL and its scheme is
  // checked. Were the position taken to have moved on after the first action, the second value
  // would only be percent-encoded and its scheme kept.
  EXPECT_EQ(Render(Define("<a href=\"{{.A}}{{.B}}\">"), data), "<a href=\"#ZgotmplZ\">");
}

TEST(ParseTest, RefusesWhatCouldRunOrWhatCannotBeEscaped) {
  struct Case {
    std::string text;
    std::string want;  // part of the message
  };
  // Define appends its own {{end}}, which matters in some rows. In the "{{if .}}x" row that
  // {{end}} closes the if, and the define is what stays open. In the row with the unterminated
  // string the quote swallows every later }}, so the action never closes. The "ambiguous" row
  // leaves the URL in its query on one branch and in its path on the other, so no single encoding
  // fits the action that follows.
  const Case cases[] = {
      {Define("<script>x()</script>"), "a <script> element is not allowed"},
      {Define("<SCRIPT src=\"/x.js\"></SCRIPT>"), "a <script> element is not allowed"},
      {Define("<p>ok</p></script>"), "a <script> element is not allowed"},
      {Define("<b onclick=\"x()\">"), "the event handler attribute \"onclick\" is not allowed"},
      {Define("<b OnMouseOver='x'>"), "the event handler attribute \"onmouseover\""},
      {Define("<a href=\"javascript:x()\">"), "a script URL is not allowed"},
      {Define("<a href=\"JAVASCRIPT:x()\">"), "a script URL is not allowed"},
      {Define("<p>{{.}}<a href=\"java"), "ends inside a tag"},
      {Define("<b title={{.}}>"), "an action in an unquoted attribute value is not allowed"},
      {Define("<b {{.}}>"), "an action inside a tag must stand in a quoted attribute value"},
      {Define("<b style=\"color: {{.}}\">"),
       "an action inside a style, srcset or srcdoc attribute"},
      {Define("<style>p { color: {{.}} }</style>"), "an action inside a <style> element"},
      {Define("<!-- {{.}} -->"), "an action inside an HTML comment"},
      {Define("<b title=\"{{template \"t\"}}\">"), "{{template}} may stand only in element text"},
      {Define("<b {{if .}}title=\"x\"{{end}}"), "ends inside a tag"},
      {Define("{{if .}}<b title=\"{{else}}<i>{{end}}\">"),
       "the branches of {{if}} end in different"},
      {Define("{{range .}}<b title=\"{{end}}\">"), "the body of {{range}} ends in a different"},
      {Define("<a href=\"/x{{if .}}?a=1{{end}}{{.}}\">"), "ambiguous"},
      {Define("{{nosuch .}}"), "function \"nosuch\" is not defined"},
      {Define("{{.A .B}}"), "only a function can take arguments"},
      {Define("{{template \"missing\" .}}"), "template \"missing\" is not defined"},
      {Define("{{if .}}x"), "has no {{end}}"},
      {"{{define \"t\"}}{{.A", "unclosed action"},
      {"{{define \"t\"}}a{{end}}{{define \"t\"}}b{{end}}", "template \"t\" is defined twice"},
      {"stray {{define \"t\"}}{{end}}", "text outside {{define}}"},
      {Define("{{\"unterminated}}"), "unclosed action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Set> set = Set::Parse("pages", c.text, {});
    // An ASSERT, since error() below needs a failed Result. The first template wrongly accepted
    // therefore ends the whole test, and later rows are not tried.
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error().Message(), HasSubstr(c.want));
    // "pages" is the name given to Parse. The line number that follows it is left to
    // ReportsTheLineOfTheFault.
    EXPECT_THAT(set.error().Message(), ::testing::StartsWith("html: pages:"));
  }
}

TEST(ParseTest, ReportsTheLineOfTheFault) {
  Result<Set> set = Set::Parse("pages", "{{define \"t\"}}\n<p>\n{{nosuch}}\n{{end}}", {});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "html: pages:3: function \"nosuch\" is not defined");
}

TEST(ExecuteTest, FieldsConditionsRangesAndCalls) {
  FuncMap funcs = {
      {"upper",
       [](std::span<const Value> a) -> Result<Value> {
         // Needs one string argument: string_value() is a std::get and throws for another kind.
         // Both calls in the template pass one, .Inner.Name through the pipeline and "x" directly.
         std::string s = a[0].string_value();
         // std::toupper is undefined for negative values other than EOF, and a plain char may be
         // negative, hence the cast to unsigned char first.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(s);
       }},
      {"pair",
       [](std::span<const Value> a) -> Result<Value> {
         // {{template}} hands over a single value, so two values travel as the fields L and R of
         // one map.
         return Value::Map({{"L", a[0]}, {"R", a[1]}});
       }},
  };
  // A {{- at the start of a line removes the newline before it, and the -}} after the comment
  // removes the last one, so the output is a single line with | between the parts. Inside the
  // range the dot is the element, so the separator has to be reached from the root as $.Sep, which
  // gives [a;][b;].
  const std::string text = R"({{define "t"}}
{{- .Title}}|{{.Inner.Name | upper}}|{{upper "x"}}|
{{- if .Flag}}on{{else if .Other}}other{{else}}off{{end}}|
{{- range .Items}}[{{.}}{{$.Sep}}]{{else}}none{{end}}|
{{- range .Empty}}x{{else}}none{{end}}|
{{- template "sub" (pair .Title 2)}}|
{{- if and .Flag (not .Other)}}both{{end}}|{{if eq .N 3}}three{{end}}|{{len .Items}}
{{- /* a comment */ -}}
{{end}}{{define "sub"}}{{.L}}-{{.R}}{{end}})";
  Value data = Value::Map({
      {"Title", "T<1>"},
      {"Inner", Value::Map({{"Name", "ann"}})},
      {"Flag", true},
      {"Other", false},
      {"Items", Value::ListOf({"a", "b"})},
      {"Empty", Value::ListOf({})},
      {"Sep", ";"},
      {"N", 3},
  });
  // The title passes through pair and the "sub" template and still comes out as T&lt;1&gt;,
  // escaped once, because escaping happens on printing and not when a value is handed on.
  EXPECT_EQ(Render(text, data, funcs),
            "T&lt;1&gt;|ANN|X|on|[a;][b;]|none|T&lt;1&gt;-2|both|three|2");
}

TEST(ExecuteTest, FailuresNameTheTemplateAndLeaveTheCallerToDiscard) {
  struct Case {
    std::string body;
    Value data;
    std::string want;
  };
  // Each body parses without complaint, since these faults depend on the data or show only while
  // running. The template that calls itself is such a case: Parse accepts the recursion, and
  // Execute ends it at its depth limit.
  const Case cases[] = {
      {"{{.Missing}}", Value::Map({}), "no field \"Missing\""},
      {"{{.A.B}}", Value::Map({{"A", "text"}}), "can't evaluate field B in a string"},
      {"{{.}}", Value::ListOf({1}), "a list cannot be printed"},
      {"{{range .}}x{{end}}", Value(3), "range needs a list or a map, got integer"},
      {"{{template \"t\" .}}", Value(), "templates call each other too deeply"},
      {"{{fail}}", Value(), "fail: refused"},
  };
  FuncMap funcs = {
      {"fail", [](std::span<const Value>) -> Result<Value> { return Error::New("refused"); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Set> set = Set::Parse("pages", Define(c.body), funcs);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    std::string out;
    Result<void> r = set->Execute(out, "t", c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("html: execute t: "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  Result<Set> set = Set::Parse("pages", Define("x"), {});
  ASSERT_TRUE(set.has_value());
  std::string out;
  Result<void> r = set->Execute(out, "nope", Value());
  ASSERT_FALSE(r.has_value());
  // A name passed to Execute is looked up only at that moment, so an unknown one is an execution
  // error. A {{template}} action naming an undefined template is refused by Parse instead.
  EXPECT_EQ(r.error().Message(), "html: execute nope: template \"nope\" is not defined");
  EXPECT_TRUE(set->Has("t"));
  EXPECT_FALSE(set->Has("nope"));
}

TEST(ExecuteTest, PrintsScalarsAndLetsSafeMarkupThrough) {
  Result<Time> t = Parse(kRFC3339, "2026-01-02T03:04:05Z");
  ASSERT_TRUE(t.has_value());
  Value data = Value::Map({{"I", -7}, {"F", 1.5}, {"B", false}, {"N", Value()}, {"T", *t}});
  // A null value prints as nothing, which the brackets make visible, and the time comes back in
  // the same form it was parsed from.
  EXPECT_EQ(Render(Define("{{.I}} {{.F}} {{.B}} [{{.N}}] {{.T}}"), data),
            "-7 1.5 false [] 2026-01-02T03:04:05Z");
  // Literal mark-up of the template itself is kept, style sheets included.
  EXPECT_EQ(
      Render(Define("<style>p{color:red}</style><option {{if .}}selected{{end}}>x"), Value(true)),
      "<style>p{color:red}</style><option selected>x");
}

}  // namespace
}  // namespace tevu::base::html
