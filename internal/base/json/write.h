// Writing JSON text exactly as the reference encoder writes it.
//
//   Write(v)                                  // compact: {"a":[1,"x<y"]} -> {"a":[1,"x\u003cy"]}
//   Write(v, {.escape_html = false})          // "<", ">", "&" kept as they are
//   Write(v, {.indent = "  "})                // two-space indentation, [] and {} when empty
//
// Strings: '"' and '\\' backslashed; \b \f \n \r \t for those bytes; other
// bytes below 0x20 as \u00XX; "<", ">", "&" as \u003c, \u003e, \u0026 unless
// escape_html is off; U+2028 and U+2029 always as \u2028, \u2029; every byte
// that is not part of valid UTF-8 as \ufffd. Numbers are written as their
// text; object members in their order. All functions are thread-safe.
#ifndef TEVU_INTERNAL_BASE_JSON_WRITE_H_
#define TEVU_INTERNAL_BASE_JSON_WRITE_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"

namespace tevu::base::json {

struct WriteOptions {
  bool escape_html = true;
  // With a non-empty indent or prefix the output is indented as the
  // reference's indenting encoder does: each element and member on its own
  // line, which begins with `prefix` and then `indent` once per level; the
  // first line gets no prefix; empty arrays and objects stay [] and {}.
  std::string indent;
  std::string prefix;
};

// The JSON text of `v` (no trailing newline).
std::string Write(const Value& v, const WriteOptions& options = {});

// Appends the compact text of `v` (as Write without indentation).
void AppendValue(std::string& out, const Value& v, bool escape_html = true);

// Appends the compact text of `v` with the members of every object sorted
// bytewise by key, a key given twice keeping its last value, as a generic map
// is written.
void AppendSorted(std::string& out, const Value& v, bool escape_html = true);

// Appends the decimal digits of `magnitude`, after a '-' when `negative`, as
// the writers print integers.
void AppendDecimal(std::string& out, uint64_t magnitude, bool negative);

// Appends `s` as a JSON string in the encoder's form described above.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Appends `s` as a JSON string in the canonical hashing form: as
// AppendQuoted with escape_html on, except that a byte that is not part of
// valid UTF-8 is replaced by the three bytes of U+FFFD, not by an escape.
void AppendCanonicalQuoted(std::string& out, std::string_view s);

// Appends the compact form of the JSON document `text` (one value with
// optional white space around it): white space between tokens removed and,
// with escape_html, "<", ">", "&", U+2028 and U+2029 escaped inside strings;
// everything else, escapes included, is kept byte for byte. An invalid
// document fails with the parser's message and leaves `out` unchanged.
[[nodiscard]] Result<void> AppendCompact(std::string& out, std::string_view text,
                                         bool escape_html = true);

// Appends compact JSON text `compact` (as written by this module) indented as
// WriteOptions describes.
void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent);

// The same, written to `out` a piece at a time, so that the indented text is
// never held whole.
void WriteIndented(std::ostream& out, std::string_view compact, std::string_view prefix,
                   std::string_view indent);

// Indents compact JSON text fed to it in pieces cut anywhere, each piece's
// indented text appended to the `out` it is fed with: the pieces of one
// document give, one after another, what AppendIndented gives for it whole.
class Indenter {
 public:
  Indenter(std::string_view prefix, std::string_view indent) : prefix_(prefix), indent_(indent) {}
  void Feed(std::string_view compact, std::string& out);

 private:
  std::string_view prefix_;
  std::string_view indent_;
  bool in_string_ = false;
  bool escaped_ = false;
  bool need_indent_ = false;
  int depth_ = 0;
};

}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_BASE_JSON_WRITE_H_
