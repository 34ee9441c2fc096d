// Reading JSON text into a Value.
//
//   Result<ParseResult> r = Parse(line);   // the first value; r->consumed says where it ended
//   Result<Value> v = ParseOne(document);  // one value and nothing but white space after it
//
// Strings are decoded as the reference decoder does: escapes resolved, a valid
// surrogate pair joined, and every lone surrogate escape and every byte that is
// not part of valid UTF-8 replaced by U+FFFD. Numbers keep their text. A
// repeated object key keeps the first key's position and the last key's value,
// unless the reader refuses repeats (RepeatedKeys::kRefuse). Nesting deeper
// than 10000 arrays and objects is refused.
//
// Failures carry a SyntaxError payload and read as the reference decoder's
// messages, save that a byte that cannot continue the value is named by its
// offset (from 0) and never shown, since the text may be a key read from a
// file: "invalid character at offset 4 looking for beginning of value",
// "invalid character at offset 9 after object key", "invalid character at
// offset 2 in literal null (expecting 'u')", "unexpected end of JSON input".
// Parsing is a single pass over the text and is thread-safe.
#ifndef TEVU_INTERNAL_BASE_JSON_PARSE_H_
#define TEVU_INTERNAL_BASE_JSON_PARSE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"

namespace tevu::base::json {

// The deepest nesting of arrays and objects that is read.
inline constexpr size_t kMaxNestingDepth = 10000;

// What a reader makes of an object that names one key twice.
enum class RepeatedKeys : uint8_t {
  // The last value wins, as the reference decoder has it.
  kLastWins,
  // The document is refused. For every document whose hash or signature is
  // checked: a reader that kept the first value would otherwise see another
  // document under the same hash. Every object of the text is built and
  // checked, whatever a pruner would leave out, so that no part of the
  // document escapes the rule.
  kRefuse,
};

// Is the refusal of a repeated key, by the parser or by a record's decoder
// (two keys that differ in letter case and fill one field). The messages
// name the key, cut to its first 256 bytes and "... (N bytes)" when longer
// (a key can be as long as the document):
//   json: key "allowed" appears twice; each key may appear only once
//   json: keys "allowed" and "Allowed" fill one field; each key may appear only once
const Error& ErrRepeatedKey();

struct SyntaxError : ErrorPayload {
  enum class Kind {
    kInvalid,    // a byte that cannot continue the value
    kEmpty,      // the text holds only white space
    kTruncated,  // the text ends inside the value
  };
  SyntaxError(Kind k, size_t o) : kind(k), offset(o) {}
  Kind kind;
  size_t offset;  // bytes read when the failure was found (the reference's offset)
};

// Chooses, while a value is parsed, the parts of it a reader will look at,
// so that the rest is checked as strictly as ever but never built. A plan is
// an opaque pointer the pruner hands out for one value; nullptr stands for
// the whole value, built as it is. The pruner is consulted for objects and
// arrays read under a plan that is not nullptr, and must not fail.
class Pruner {
 public:
  enum class Keep : uint8_t {
    kValue,    // the member is built, its value under the plan given
    kKeyOnly,  // the member keeps its key and its place; its value reads as null
    kNothing,  // the member is left out, as if the object never held it
  };
  // The choice for the member `key` of an object read under `plan`; sets
  // `*child` to the plan of the member's value when the choice is kValue.
  virtual Keep Member(const void* plan, std::string_view key, const void** child) const = 0;
  // The plan of every item of an array read under `plan`.
  virtual const void* Item(const void* plan) const = 0;

 protected:
  ~Pruner() = default;
};

// Parsing under a pruner: the plan of the top value and the pruner of its
// parts. A value left out still has every syntax rule and the depth limit
// applied, with the same messages, so a pruned parse fails exactly where a
// full one does.
struct Pruning {
  const Pruner* pruner = nullptr;
  const void* plan = nullptr;
};

struct ParseResult {
  Value value;
  size_t consumed = 0;  // bytes up to the end of the value (leading white space included)
};

// Reads the first JSON value of `text`, after optional white space, and says
// how far it read; what follows is the caller's to judge. A number or literal
// ends at the first byte that cannot continue it ("1x" reads 1). An input with
// no value fails with "unexpected end of JSON input"; one that ends inside a
// value fails as the reference's whole-document reader does (e.g.
// "unexpected end of JSON input", or "invalid character ' ' in numeric
// literal" for a lone "-").
[[nodiscard]] Result<ParseResult> Parse(std::string_view text, Pruning pruning = {},
                                        RepeatedKeys repeats = RepeatedKeys::kLastWins);

// As Parse, with the streaming decoder's messages for an early end: "EOF"
// when there is no value at all, "unexpected EOF" when the text ends inside
// the value. Other failures read as with Parse.
[[nodiscard]] Result<ParseResult> ParseNext(std::string_view text, Pruning pruning = {},
                                            RepeatedKeys repeats = RepeatedKeys::kLastWins);

// Reads `text` as one JSON document: the first value, then only white space,
// refusing anything else with "invalid character at offset N after top-level
// value".
[[nodiscard]] Result<Value> ParseOne(std::string_view text, Pruning pruning = {},
                                     RepeatedKeys repeats = RepeatedKeys::kLastWins);

// True for the four white-space bytes of JSON.
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace tevu::base::json

#endif  // TEVU_INTERNAL_BASE_JSON_PARSE_H_
