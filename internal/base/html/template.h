// HTML templates that escape every value for the place it is written, and
// whose own text cannot carry script.
//
//   Result<Set> set = Set::Parse("pages", R"({{define "hello"}}<p title="{{.Name}}">)"
//                                         R"(Hi {{.Name}}, {{money .Due}}</p>{{end}})",
//                                {{"money", MoneyFunc}});
//   std::string page;
//   Result<void> ok = set->Execute(page, "hello",
//                                  Value::Map({{"Name", "<Ann>"}, {"Due", 12.5}}));
//   // <p title="&lt;Ann&gt;">Hi &lt;Ann&gt;, 12.50</p>
//
// Syntax, a small subset of the reference template language:
//   {{define "name"}}...{{end}}      a named template; text outside defines
//                                    must be blank
//   {{.}} {{.A.B}} {{$}} {{$.A}}     the value, a field path of it, the root
//   {{f .A "x" 1}} {{.A | f}}        function calls, a pipeline passing its
//                                    value as the last argument; (...) groups
//   {{if P}}..{{else if P}}..{{else}}..{{end}}
//   {{range P}}..{{else}}..{{end}}   over a list (or a map's values); the
//                                    value inside is the element
//   {{template "name" P}}            another template of the set, with P
//   {{/* comment */}}, and "{{- " / " -}}" trim the white space beside them
// Built-in functions: not, and, or, eq, ne, len.
//
// Escaping is chosen when the text is parsed, from where each action stands:
//   element text and quoted attribute values   & < > " ' become entities
//   a URL attribute (href, src, action, ...)   at the start of the value the
//       value must be a relative reference or use http, https or mailto,
//       otherwise the whole value is replaced by "#ZgotmplZ"; bytes that may
//       not stand in a URL are percent-encoded (in the query or fragment
//       every byte but letters, digits and "-._~"), then entities as above
// NUL and invalid UTF-8 become U+FFFD, except inside a URL, where every such
// byte is percent-encoded. Parsing refuses a <script> element, an on* event attribute, the text
// "javascript:" anywhere in the template, actions inside a tag name or an
// attribute name, inside an unquoted attribute value, a style attribute or
// element, a srcset attribute or an HTML comment, {{template}} outside
// element text, and branches that end in different contexts.
//
// A parsed Set is immutable; Execute may run on many threads at once. A
// failed Execute leaves a partial output that the caller must discard.
#ifndef TEVU_INTERNAL_BASE_HTML_TEMPLATE_H_
#define TEVU_INTERNAL_BASE_HTML_TEMPLATE_H_

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/text/compact_string.h"
#include "internal/base/time/time.h"

namespace tevu::base::html {

// One value of the data a template is executed with.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kTime, kList, kMap };
  using List = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;

  Value() = default;  // null
  template <typename B>
  requires std::same_as<B, bool> Value(B b) : data_(b) {}  // NOLINT: implicit
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : data_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : data_(d) {}                                                    // NOLINT
  Value(std::string s) : data_(std::move(s)) {}                                    // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}                             // NOLINT
  Value(const char* s) : data_(std::string(s)) {}                                  // NOLINT
  Value(const text::CompactString& s) : data_(s.str()) {}                          // NOLINT
  Value(Time t) : data_(t) {}                                                      // NOLINT

  static Value ListOf(List items);
  // Members keep their order; a repeated name finds the first.
  static Value Map(Members members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  // Accessors; each requires its kind.
  bool bool_value() const { return std::get<bool>(data_); }
  int64_t int_value() const { return std::get<int64_t>(data_); }
  double float_value() const { return std::get<double>(data_); }
  const std::string& string_value() const { return std::get<std::string>(data_); }
  const Time& time_value() const { return std::get<Time>(data_); }
  const List& list() const;
  const Members& members() const;

  // The member called `name` of a map, or nullptr.
  const Value* Field(std::string_view name) const;

 private:
  struct ListBox;
  struct MapBox;
  std::variant<std::monostate, bool, int64_t, double, std::string, Time,
               std::shared_ptr<const ListBox>, std::shared_ptr<const MapBox>>
      data_;
};

// A function a template may call: the evaluated arguments in, one value out.
// A failure ends the execution with it.
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::vector<std::pair<std::string, Func>>;

// A parsed set of named templates.
class Set {
 public:
  // Parses `text` (named `name` in error messages) with the functions
  // `funcs`. Failures read "html: NAME:LINE: reason", for a malformed action,
  // an unknown function, a template named twice or not defined, or any of
  // the refusals listed at the top of this file.
  [[nodiscard]] static Result<Set> Parse(std::string_view name, std::string_view text,
                                         FuncMap funcs);

  // Whether a template of that name is defined.
  bool Has(std::string_view name) const;

  // Appends the output of template `name` executed with `data` to `out`.
  // Failures read "html: execute NAME: reason": an undefined template, a
  // missing field, a value that cannot be printed (a list or a map), a
  // function's error, calls nested more than 100 deep.
  [[nodiscard]] Result<void> Execute(std::string& out, std::string_view name,
                                     const Value& data) const;

  // The parsed form; defined where it is built.
  struct Impl;

 private:
  explicit Set(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// `s` as element text or a quoted attribute value, escaped as Execute
// escapes a value there: & < > " ' as entities, NUL and invalid UTF-8 as
// U+FFFD. For a page put together without a template.
std::string EscapeText(std::string_view s);

}  // namespace tevu::base::html

#endif  // TEVU_INTERNAL_BASE_HTML_TEMPLATE_H_
