/*
 * Parses HTML templates with {{...}} actions and runs them against a tree of Values. The source is
 * cut into text and action tokens, and a recursive-descent parser builds nodes from them while it
 * moves an HTML context over the literal text. That context chooses an action's escaper, or
 * refuses the action, at parse time, so execution does no HTML analysis. Nodes point into the
 * function table of the shared Impl, which must therefore be filled before parsing starts.
 * Execution walks the nodes with a current value and appends to the caller's string, where output
 * written before an error remains.
 */
#include "internal/base/html/template.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"

namespace tevu::base::html {

// Held through a shared_ptr to const, so copying a list Value copies a pointer, and the copies
// share one list that no longer changes. MapBox does the same for maps.
struct Value::ListBox {
  List items;
};
struct Value::MapBox {
  Members members;
};

// The argument is moved into the box, so a caller that hands over a temporary or a moved list pays
// for no copy of the elements.
Value Value::ListOf(List items) {
  Value v;
  v.data_ = std::make_shared<const ListBox>(ListBox{std::move(items)});
  return v;
}

Value Value::Map(Members members) {
  Value v;
  v.data_ = std::make_shared<const MapBox>(MapBox{std::move(members)});
  return v;
}

// The Value must be a list: std::get throws std::bad_variant_access for another kind. The
// reference points into the shared box and holds good while some Value still owns that box.
const Value::List& Value::list() const {
  return std::get<std::shared_ptr<const ListBox>>(data_)->items;
}

// Needs a map, just as list() needs a list. Field tests the kind before it calls this.
const Value::Members& Value::members() const {
  return std::get<std::shared_ptr<const MapBox>>(data_)->members;
}

// Searches the members in order, so the first of two equal names wins. Null means that this is not
// a map or that the name is missing; callers that must tell the two apart test kind() themselves,
// as EvalOperand does. The pointer lives as long as the shared box.
const Value* Value::Field(std::string_view name) const {
  if (kind() != Kind::kMap) return nullptr;
  for (const Member& m : members()) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

namespace {

// Written in place of a NUL and of a byte that does not decode as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Written in place of a whole value that SafeURLStart turns down. It begins with "#", so at the
// start of a URL it reads as a fragment of the current page.
constexpr std::string_view kUnsafeURL = "#ZgotmplZ";
// Bounds {{template}} calls, so that a template calling itself without end gives an error and does
// not exhaust the stack.
constexpr int kMaxCallDepth = 100;

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Form feed counts here because HTML lets it separate attributes; IsSpaceByte, which serves the
// template syntax, leaves it out.
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Changes ASCII letters only and keeps the length, so an offset in the result is also an offset in
// `s`. FindFold depends on this.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The needle must already be in lower case, since just the text is folded. The result is an offset
// in `s` itself, counted from its start and not from `from`.
size_t FindFold(std::string_view s, size_t from, std::string_view lower_needle) {
  std::string folded = Lower(s);
  return folded.find(lower_needle, from);
}

// ---- Escapers --------------------------------------------------------------

// How an action's value is written, fixed where the action stands.
enum class Escaper {
  kHTML,      // element text and quoted attribute values
  kURLStart,  // the start of a URL attribute: scheme filter, then as kURLPath
  kURLPath,   // inside a URL before its query: normalised
  kURLQuery,  // inside a URL's query or fragment: every reserved byte escaped
};

// Copies `s` with the bytes special to HTML as entities, and puts a replacement where the input is
// not valid UTF-8. ASCII is handled a byte at a time, and longer sequences are checked and copied
// whole.
void AppendHTML(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case 0:
          out += kReplacement;
          break;
        default:
          // An empty entity means that the byte needs no escaping and is copied as it is.
          if (std::string_view entity = text::HTMLEntity(static_cast<char>(c)); !entity.empty()) {
            out += entity;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    // An error rune of size one marks a bad byte. A replacement character that really stands in
    // the input decodes with a larger size and is copied below. Stepping one byte lets decoding
    // pick up again at the next valid sequence.
    if (r.rune == text::kRuneError && r.size <= 1) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(r.size)));
    i += static_cast<size_t>(r.size);
  }
}

// A value may begin a URL only as a relative reference or with one of the
// schemes that cannot run anything.
bool SafeURLStart(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  // A slash before the colon means the colon belongs to a path, as in "a/b:c", so the value is a
  // relative reference.
  if (s.substr(0, colon).find('/') != std::string_view::npos) return true;
  const std::string scheme = Lower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes the bytes of `s` that may not stand as they are. With `normalize` the reserved
// characters and "%" are kept, so a URL keeps its structure and existing escapes: "a b&c" becomes
// "a%20b&c". Without it they are encoded too, giving "a%20b%26c", so the value stays one piece of
// a query.
void AppendURL(std::string& out, std::string_view s, bool normalize) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]%";
  for (const char ch : s) {
    // Plain char may be signed, and shifting a negative value would give a wrong index into kHex.
    const unsigned char c = static_cast<unsigned char>(ch);
    bool keep = IsLetter(ch) || IsDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!keep && normalize && c != 0) keep = kReserved.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      // Bytes are encoded singly, so a character of several bytes becomes several escapes: the two
      // bytes C3 A9 give "%C3%A9". Quotes are not in kReserved and are encoded in both modes.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Writes one printed value in the way its place requires. URL values are first encoded into `url`
// and then escaped as HTML, because the URL stands inside an attribute.
void AppendEscaped(std::string& out, Escaper e, std::string_view s) {
  std::string url;
  switch (e) {
    case Escaper::kHTML:
      AppendHTML(out, s);
      return;
    case Escaper::kURLStart:
      if (!SafeURLStart(s)) {
        // The value is dropped as a whole; no part of it reaches the output.
        out += kUnsafeURL;
        return;
      }
      AppendURL(url, s, true);
      break;
    case Escaper::kURLPath:
      AppendURL(url, s, true);
      break;
    case Escaper::kURLQuery:
      AppendURL(url, s, false);
      break;
  }
  // Needed even after URL encoding: normalising keeps "&", which has a meaning of its own in an
  // attribute value.
  AppendHTML(out, url);
}

// ---- HTML context ----------------------------------------------------------

enum class State : uint8_t {
  kText,           // element text
  kStyleText,      // inside a <style> element
  kComment,        // inside <!-- -->
  kTag,            // inside a tag, between attributes
  kAfterAttrName,  // after an attribute name, before "=" or the next attribute
  kBeforeValue,    // after "="
  kAttrValue,      // inside an attribute value
};
enum class Delim : uint8_t { kNone, kDouble, kSingle, kUnquoted };
enum class AttrKind : uint8_t { kNormal, kURL, kRefused };
enum class URLPart : uint8_t { kNone, kPreQuery, kQuery, kUnknown };

// Where the parser stands in the HTML. Leaving an attribute value puts delim, attr and url back to
// their defaults, so that two branches that both finish their attributes compare equal. A template
// body must begin and end with the default Ctx.
struct Ctx {
  State state = State::kText;
  Delim delim = Delim::kNone;
  AttrKind attr = AttrKind::kNormal;
  URLPart url = URLPart::kNone;
  bool style_element = false;  // the tag being read opens a <style> element
  friend bool operator==(const Ctx&, const Ctx&) = default;
};

// Expects a name already in lower case, as Advance passes it. kRefused does not forbid the
// attribute itself: literal text may stand in it, and EscaperAt turns down an action there.
AttrKind AttrKindOf(std::string_view name) {
  static constexpr std::string_view kURLAttrs[] = {
      "action", "archive",    "background", "cite",   "classid",   "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc",  "manifest",
      "poster", "profile",    "src",        "usemap", "xlink:href"};
  if (name == "style" || name == "srcset" || name == "srcdoc") return AttrKind::kRefused;
  for (std::string_view u : kURLAttrs) {
    if (name == u) return AttrKind::kURL;
  }
  return AttrKind::kNormal;
}

// Moves `c` over the literal template text `s`; the refusal's reason, or
// nullopt.
std::optional<std::string> Advance(Ctx& c, std::string_view s) {
  // A turn of the loop either consumes bytes or changes the state. Where a state passes a byte on
  // unread, a later state consumes it, so the loop ends.
  size_t i = 0;
  while (i < s.size()) {
    switch (c.state) {
      case State::kText: {
        const size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          i = s.size();
          break;
        }
        // Tested before the tag name, since "!" is not a letter and the "<" would otherwise be
        // taken as plain text.
        if (s.substr(lt).starts_with("<!--")) {
          c.state = State::kComment;
          i = lt + 4;
          break;
        }
        size_t j = lt + 1;
        bool end_tag = false;
        if (j < s.size() && s[j] == '/') {
          end_tag = true;
          ++j;
        }
        // A "<" with no letter after it, as in "1 < 2", opens no tag; the scan goes on just behind
        // it.
        if (j >= s.size() || !IsLetter(s[j])) {
          i = lt + 1;
          break;
        }
        size_t k = j;
        while (k < s.size() && (IsLetter(s[k]) || IsDigit(s[k]) || s[k] == '-')) ++k;
        const std::string name = Lower(s.substr(j, k - j));
        // Tested without regard to end_tag, so a literal "</script>" is refused as well.
        if (name == "script") return "a <script> element is not allowed";
        c.state = State::kTag;
        // An end tag must not set the flag, or the ">" of a stray "</style>" would make the text
        // after it count as style content.
        c.style_element = !end_tag && name == "style";
        i = k;
        break;
      }
      case State::kStyleText: {
        // Other markup means nothing inside a style element, so the search is for its end tag
        // alone, in either letter case.
        const size_t pos = FindFold(s, i, "</style");
        if (pos == std::string_view::npos) {
          i = s.size();
          break;
        }
        c.state = State::kTag;
        c.style_element = false;
        // Skips the seven bytes of "</style" and leaves the rest of the end tag, up to its ">", to
        // kTag.
        i = pos + 7;
        break;
      }
      case State::kComment: {
        const size_t pos = s.find("-->", i);
        if (pos == std::string_view::npos) {
          i = s.size();
          break;
        }
        c.state = State::kText;
        i = pos + 3;
        break;
      }
      case State::kTag: {
        const char ch = s[i];
        if (IsHTMLSpace(ch) || ch == '/') {
          ++i;
          break;
        }
        if (ch == '>') {
          // The choice waits until ">", because the attributes of the <style> tag itself are still
          // read as those of an ordinary tag.
          c.state = c.style_element ? State::kStyleText : State::kText;
          c.style_element = false;
          ++i;
          break;
        }
        if (ch == '=') return "an attribute has no name";
        // The byte here is no space, "/", ">" or "=", so the name takes in at least one byte and
        // the scan moves on.
        size_t k = i;
        while (k < s.size() && !IsHTMLSpace(s[k]) && s[k] != '=' && s[k] != '>' && s[k] != '/') {
          ++k;
        }
        const std::string name = Lower(s.substr(i, k - i));
        // The prefix alone decides, so a made-up attribute such as "once" is refused along with
        // "onclick".
        if (name.starts_with("on")) {
          return "the event handler attribute \"" + name + "\" is not allowed";
        }
        c.attr = AttrKindOf(name);
        c.state = State::kAfterAttrName;
        i = k;
        break;
      }
      case State::kAfterAttrName: {
        const char ch = s[i];
        if (IsHTMLSpace(ch)) {
          ++i;
        } else if (ch == '=') {
          c.state = State::kBeforeValue;
          ++i;
        } else {
          // The attribute had no value. The byte is left unread for kTag, which may find a ">", a
          // "/" or the next name in it.
          c.state = State::kTag;
          c.attr = AttrKind::kNormal;
        }
        break;
      }
      case State::kBeforeValue: {
        const char ch = s[i];
        if (IsHTMLSpace(ch)) {
          ++i;
          break;
        }
        c.state = State::kAttrValue;
        // A new value starts with no part of a URL read, which is what makes an action right
        // behind the opening quote get kURLStart.
        c.url = URLPart::kNone;
        if (ch == '"') {
          c.delim = Delim::kDouble;
          ++i;
        } else if (ch == '\'') {
          c.delim = Delim::kSingle;
          ++i;
        } else {
          // The byte already belongs to the value and is not consumed. In "<a x=>" it is the ">",
          // which then ends an empty value.
          c.delim = Delim::kUnquoted;
        }
        break;
      }
      case State::kAttrValue: {
        const char ch = s[i];
        const bool quoted_end =
            (c.delim == Delim::kDouble && ch == '"') || (c.delim == Delim::kSingle && ch == '\'');
        // A space or ">" ends an unquoted value but is left for kTag, which needs to see the ">"
        // to close the tag.
        const bool bare_end = c.delim == Delim::kUnquoted && (IsHTMLSpace(ch) || ch == '>');
        if (quoted_end || bare_end) {
          c.state = State::kTag;
          c.delim = Delim::kNone;
          c.attr = AttrKind::kNormal;
          c.url = URLPart::kNone;
          if (quoted_end) ++i;
          break;
        }
        // Tracks how far a literal URL has come. For "/a?b=" the "/" sets kPreQuery and the "?"
        // sets kQuery, which then holds to the end of the value; "#" counts like "?". Once
        // branches have made the part kUnknown, later text does not settle it again.
        if (c.attr == AttrKind::kURL && c.url != URLPart::kUnknown) {
          if (ch == '?' || ch == '#') {
            c.url = URLPart::kQuery;
          } else if (c.url == URLPart::kNone) {
            c.url = URLPart::kPreQuery;
          }
        }
        ++i;
        break;
      }
    }
  }
  // A bare attribute name that ends the text is a whole attribute, so that a
  // branch adding one ("<option {{if .}}selected{{end}}>") ends where it began.
  if (c.state == State::kAfterAttrName) {
    c.state = State::kTag;
    c.attr = AttrKind::kNormal;
  }
  return std::nullopt;
}

// The escaper for a value written at `c`, or why no value may stand there.
std::variant<Escaper, std::string> EscaperAt(const Ctx& c) {
  // Choosing here, at parse time, means that a misplaced action fails when the template is loaded,
  // whatever data it would later receive.
  switch (c.state) {
    case State::kText:
      return Escaper::kHTML;
    case State::kStyleText:
      return std::string("an action inside a <style> element is not allowed");
    case State::kComment:
      return std::string("an action inside an HTML comment is not allowed");
    case State::kBeforeValue:
      return std::string("an action in an unquoted attribute value is not allowed");
    case State::kTag:
    case State::kAfterAttrName:
      return std::string("an action inside a tag must stand in a quoted attribute value");
    case State::kAttrValue:
      break;
  }
  // Without quotes a space in the value would end the attribute, and HTML escaping does not
  // prevent that.
  if (c.delim == Delim::kUnquoted) {
    return std::string("an action in an unquoted attribute value is not allowed");
  }
  switch (c.attr) {
    case AttrKind::kNormal:
      return Escaper::kHTML;
    case AttrKind::kRefused:
      return std::string("an action inside a style, srcset or srcdoc attribute is not allowed");
    case AttrKind::kURL:
      break;
  }
  switch (c.url) {
    case URLPart::kNone:
      // An action does not move the context, so with two actions in a row at the start of a URL
      // both values pass through the scheme test.
      return Escaper::kURLStart;
    case URLPart::kPreQuery:
      return Escaper::kURLPath;
    case URLPart::kQuery:
      return Escaper::kURLQuery;
    case URLPart::kUnknown:
      break;
  }
  // Reached for kUnknown. In href="{{if .Q}}?q=1{{end}}{{.X}}" the last value would stand in the
  // query or at the start depending on .Q, and those two places need different escapers.
  return std::string("an action in a URL whose part depends on an earlier branch is ambiguous");
}

// The context after two branches that began together.
std::optional<Ctx> Join(Ctx a, Ctx b) {
  // Contexts that differ just in the part of the URL may still join, with that part unknown; this
  // is harmless until an action follows in the same value. A difference in another field gives
  // nullopt, and the parser reports it.
  if (a == b) return a;
  a.url = b.url = URLPart::kUnknown;
  if (a == b) return a;
  return std::nullopt;
}

// ---- Tree ------------------------------------------------------------------

struct Pipe;

// One word of a command; kind tells which of the other fields are in use. A kSub operand is a
// pipeline in parentheses, held by pointer because Pipe is still incomplete here.
struct Operand {
  enum class Kind { kField, kRootField, kLiteral, kFunc, kSub } kind = Kind::kLiteral;
  std::vector<std::string> path;  // kField (empty: the value itself), kRootField
  Value literal;
  std::string func_name;
  // Points into Impl::funcs. The std::map keeps its elements in place, so the pointer holds as
  // long as the Impl does and the entry is not erased.
  const Func* func = nullptr;
  std::shared_ptr<const Pipe> sub;
};

// The first operand is the head. ParsePipeAt lets in no empty command, and a command with
// arguments or behind a "|" must have a function at its head; EvalCmd relies on both.
struct Cmd {
  std::vector<Operand> operands;
};

struct Pipe {
  std::vector<Cmd> cmds;
};

// One step of a template. For kIf the two lists are its branches, and an {{else if}} is a single
// nested kIf in `otherwise`. For kRange `then` is the body and `otherwise` runs when there is
// nothing to go through. `line` is kept for error messages.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kTemplate } kind = Kind::kText;
  std::string text;  // kText: the literal; kTemplate: the called name
  Pipe pipe;         // empty for a {{template}} without data
  Escaper escaper = Escaper::kHTML;
  std::vector<Node> then;
  std::vector<Node> otherwise;
  int line = 0;
};

}  // namespace

// What the parser builds and Exec then reads as const. The std::less<> comparators let the maps be
// searched with a string_view without building a std::string.
struct Set::Impl {
  std::string name;
  std::map<std::string, Func, std::less<>> funcs;
  std::map<std::string, std::vector<Node>, std::less<>> templates;
};

namespace {

// ---- Lexer -----------------------------------------------------------------

struct Token {
  bool action = false;
  std::string text;
  int line = 0;
};

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimBytes(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

int Lines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

struct LexError {
  int line;
  std::string reason;
};

// Cuts the source into literal text and actions. Empty text gives no token, and comments are
// dropped. With trim marks, "a {{- .X -}} b" gives the text "a", the action ".X" and the text "b".
std::variant<std::vector<Token>, LexError> Lex(std::string_view src) {
  std::vector<Token> out;
  size_t i = 0;
  int line = 1;
  while (i < src.size()) {
    const size_t open = src.find("{{", i);
    if (open == std::string_view::npos) {
      out.push_back({false, std::string(src.substr(i)), line});
      break;
    }
    std::string_view text = src.substr(i, open - i);
    size_t body = open + 2;
    // The dash trims only with a space behind it, so "{{-3}}" remains the number -3.
    if (body + 1 < src.size() && src[body] == '-' && IsSpaceByte(src[body + 1])) {
      ++body;
      while (!text.empty() && IsSpaceByte(text.back())) text.remove_suffix(1);
    }
    if (!text.empty()) out.push_back({false, std::string(text), line});
    // Counts over the untrimmed text, or newlines removed by the trim mark would be missing from
    // later line numbers.
    line += Lines(src.substr(i, open - i));
    const int action_line = line;
    size_t j = body;
    char quote = 0;
    for (; j < src.size(); ++j) {
      const char c = src[j];
      if (quote != 0) {
        // Skips the escaped byte, so that \" does not close the string. Backquoted strings have no
        // escapes. Inside either kind of quote a "}}" does not end the action.
        if (c == '\\' && quote == '"') {
          ++j;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '`') {
        quote = c;
        continue;
      }
      if (c == '}' && j + 1 < src.size() && src[j + 1] == '}') break;
    }
    // The skip over an escaped byte can carry j one past the end, hence >= and not ==.
    if (j >= src.size()) return LexError{action_line, "unclosed action"};
    std::string_view act = src.substr(body, j - body);
    bool trim_right = false;
    // As on the left, the dash needs a space next to it; it is taken off here so that it does not
    // reach Words.
    if (act.size() >= 2 && act.back() == '-' && IsSpaceByte(act[act.size() - 2])) {
      trim_right = true;
      act.remove_suffix(1);
    }
    act = TrimBytes(act);
    if (act.starts_with("/*")) {
      if (!act.ends_with("*/") || act.size() < 4) return LexError{action_line, "unclosed comment"};
    } else {
      out.push_back({true, std::string(act), action_line});
    }
    line += Lines(src.substr(open, j + 2 - open));
    i = j + 2;
    if (trim_right) {
      // The spaces are skipped in the source itself, so their newlines must be counted here.
      while (i < src.size() && IsSpaceByte(src[i])) {
        line += src[i] == '\n';
        ++i;
      }
    }
  }
  return out;
}

// One word of an action.
struct Item {
  enum class Kind { kIdent, kField, kDollar, kString, kNumber, kBool, kPipe, kOpen, kClose };
  Kind kind;
  std::string text;  // kField, kDollar: the path after the first "." ("" for "." or "$")
  Value value;       // kString, kNumber, kBool
};

// Splits the text of an action into items, or returns the reason why it cannot. Keywords are not
// known here; they come out as kIdent and get their meaning in the parser.
std::variant<std::vector<Item>, std::string> Words(std::string_view s) {
  std::vector<Item> out;
  size_t i = 0;
  // Reads a dotted path starting at k and leaves k behind it. Dots are taken in freely, so the
  // caller tests for stray ones.
  auto path_at = [&](size_t& k) {
    const size_t start = k;
    while (k < s.size() && (IsLetter(s[k]) || IsDigit(s[k]) || s[k] == '_' || s[k] == '.')) ++k;
    return std::string(s.substr(start, k - start));
  };
  while (i < s.size()) {
    const char c = s[i];
    if (IsSpaceByte(c)) {
      ++i;
    } else if (c == '|') {
      out.push_back({Item::Kind::kPipe, "", {}});
      ++i;
    } else if (c == '(') {
      out.push_back({Item::Kind::kOpen, "", {}});
      ++i;
    } else if (c == ')') {
      out.push_back({Item::Kind::kClose, "", {}});
      ++i;
    } else if (c == '.' || c == '$') {
      size_t k = i + 1;
      // Steps over the dot, so that "$.a" yields the path "a" just as ".a" does, and "$" alone
      // yields an empty path.
      if (c == '$' && k < s.size() && s[k] == '.') ++k;
      std::string path = path_at(k);
      if (path.find("..") != std::string::npos || path.ends_with(".") ||
          (c == '.' && path.starts_with("."))) {
        return "malformed field " + std::string(s.substr(i, k - i));
      }
      out.push_back({c == '.' ? Item::Kind::kField : Item::Kind::kDollar, path, {}});
      i = k;
    } else if (c == '"' || c == '`') {
      std::string str;
      size_t k = i + 1;
      bool closed = false;
      for (; k < s.size(); ++k) {
        if (s[k] == c) {
          closed = true;
          break;
        }
        // Escapes are read in double quotes only; between backquotes a backslash is an ordinary
        // character.
        if (c == '"' && s[k] == '\\' && k + 1 < s.size()) {
          ++k;
          switch (s[k]) {
            case 'n':
              str += '\n';
              break;
            case 't':
              str += '\t';
              break;
            case '\\':
              str += '\\';
              break;
            case '"':
              str += '"';
              break;
            default:
              return "unknown escape in a string";
          }
          continue;
        }
        str += s[k];
      }
      if (!closed) return std::string("unterminated string");
      out.push_back({Item::Kind::kString, "", Value(std::move(str))});
      // A sign starts a number just when a digit follows it.
      i = k + 1;
    } else if (IsDigit(c) || ((c == '-' || c == '+') && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      size_t k = i + 1;
      while (k < s.size() &&
             (IsDigit(s[k]) || s[k] == '.' || s[k] == 'e' || s[k] == 'E' ||
              ((s[k] == '-' || s[k] == '+') && (s[k - 1] == 'e' || s[k - 1] == 'E')))) {
        ++k;
      }
      std::string_view num = s.substr(i, k - i);
      // std::from_chars does not accept a leading "+".
      if (num.front() == '+') num.remove_prefix(1);
      const bool is_float = num.find_first_of(".eE") != std::string_view::npos;
      Value v;
      if (is_float) {
        double d = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
        // The end pointer must have reached the end of the word: for "1.2.3" from_chars stops at
        // the second dot, and the word is refused. A number out of range is refused through `ec`,
        // here and in the integer case.
        if (ec != std::errc() || p != num.data() + num.size())
          return "malformed number " + std::string(num);
        v = Value(d);
      } else {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
        if (ec != std::errc() || p != num.data() + num.size())
          return "malformed number " + std::string(num);
        v = Value(n);
      }
      out.push_back({Item::Kind::kNumber, "", std::move(v)});
      i = k;
    } else if (IsLetter(c) || c == '_') {
      size_t k = i;
      while (k < s.size() && (IsLetter(s[k]) || IsDigit(s[k]) || s[k] == '_')) ++k;
      std::string word(s.substr(i, k - i));
      // These two words become values here, so a function named "true" or "false" cannot be called
      // from a template.
      if (word == "true" || word == "false") {
        out.push_back({Item::Kind::kBool, "", Value(word == "true")});
      } else {
        out.push_back({Item::Kind::kIdent, std::move(word), {}});
      }
      i = k;
    } else {
      return "unexpected character " + text::Sprintf("%q", std::string(1, c));
    }
  }
  return out;
}

// "a.b" gives {"a", "b"}. An empty path gives an empty vector, which EvalOperand takes as the
// current value, or the root, itself.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    out.emplace_back(path.substr(0, dot));
    // Must leave the loop before the next line: npos + 1 wraps to 0, nothing would be removed and
    // the loop would not end.
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

// ---- Parser ----------------------------------------------------------------

enum class Term { kEOF, kEnd, kElse, kElseIf };

// Reads the tokens once, from front to back. ParseList, ParseIf and ParseRange call one another
// for nested blocks and share pos_, while the HTML context is handed down by reference and comes
// back as it stands after the block.
class Parser {
 public:
  Parser(Set::Impl& impl, std::vector<Token> tokens) : impl_(impl), tokens_(std::move(tokens)) {}

  // Reads the {{define}} blocks, which are all that may stand at the top level apart from white
  // space. Calls are checked after the last block, so a template may call one defined further
  // down, or itself.
  Result<void> ParseAll() {
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_++];
      line_ = t.line;
      if (!t.action) {
        if (!TrimBytes(t.text).empty()) return Fail("text outside {{define}}");
        continue;
      }
      auto words = Words(t.text);
      if (auto* e = std::get_if<std::string>(&words)) return Fail(*e);
      auto& items = std::get<std::vector<Item>>(words);
      if (items.size() != 2 || items[0].kind != Item::Kind::kIdent || items[0].text != "define" ||
          items[1].kind != Item::Kind::kString) {
        return Fail("only {{define \"name\"}} may stand outside a template");
      }
      const std::string name = items[1].value.string_value();
      if (impl_.templates.contains(name)) return Fail("template \"" + name + "\" is defined twice");
      const int define_line = line_;
      Ctx ctx;
      Result<std::pair<std::vector<Node>, Term>> body = ParseList(ctx);
      if (!body) return body.error();
      // ParseList also stops at an {{else}} or at the end of the input. The error then names the
      // line of the {{define}}, not the place where reading stopped.
      if (body->second != Term::kEnd) {
        line_ = define_line;
        return Fail("{{define \"" + name + "\"}} has no {{end}}");
      }
      // A call may stand only in element text, and a called body must end there too. This is why
      // ParseList can leave the context unchanged across a {{template}}.
      if (!(ctx == Ctx{})) {
        line_ = define_line;
        return Fail("template \"" + name + "\" ends inside a tag, an attribute or a comment");
      }
      impl_.templates.emplace(name, std::move(body->first));
    }
    // called_ keeps the line of the call, so the message leads to the caller.
    for (const auto& [name, line] : called_) {
      if (!impl_.templates.contains(name)) {
        line_ = line;
        return Fail("template \"" + name + "\" is not defined");
      }
    }
    return Ok();
  }

 private:
  // Uses line_, the line of the token read last. Code that reports a missing {{end}} sets line_
  // back to the opening action first. A message looks like "html: page:3: empty action".
  Error Fail(std::string_view reason) const {
    return Error::New(text::Sprintf("html: %s:%d: %s", impl_.name, line_, reason));
  }

  // Reads nodes until an action that closes or divides the enclosing block, and returns them with
  // the Term that tells which it was. The closing action is consumed, and the caller decides
  // whether it is allowed there.
  Result<std::pair<std::vector<Node>, Term>> ParseList(Ctx& ctx) {
    std::vector<Node> list;
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_++];
      line_ = t.line;
      if (!t.action) {
        // Looks at the whole literal token in either letter case, without regard to context, so
        // these words are refused even in visible prose.
        if (FindFold(t.text, 0, "javascript:") != std::string::npos ||
            FindFold(t.text, 0, "vbscript:") != std::string::npos) {
          return Fail("a script URL is not allowed");
        }
        if (auto e = Advance(ctx, t.text)) return Fail(*e);
        list.push_back(Node{.kind = Node::Kind::kText, .text = t.text, .line = t.line});
        continue;
      }
      auto words = Words(t.text);
      if (auto* e = std::get_if<std::string>(&words)) return Fail(*e);
      std::vector<Item> items = std::move(std::get<std::vector<Item>>(words));
      if (items.empty()) return Fail("empty action");
      // Keywords are recognised as the first word of an action, ahead of functions. A function
      // named "end" or "range" could therefore not be called by starting an action with its name.
      const std::string keyword = items[0].kind == Item::Kind::kIdent ? items[0].text : "";
      if (keyword == "end") {
        if (items.size() != 1) return Fail("unexpected words after end");
        return std::pair{std::move(list), Term::kEnd};
      }
      if (keyword == "else") {
        if (items.size() == 1) return std::pair{std::move(list), Term::kElse};
        if (items[1].kind != Item::Kind::kIdent || items[1].text != "if") {
          return Fail("unexpected words after else");
        }
        Result<Pipe> p = ParsePipe(std::span(items).subspan(2));
        if (!p) return p.error();
        // The condition is handed over in a member, because the return value has room for just the
        // list and the Term.
        pending_else_if_ = std::move(*p);
        return std::pair{std::move(list), Term::kElseIf};
      }
      if (keyword == "define") return Fail("{{define}} inside a template");
      if (keyword == "if") {
        // An {{if}} without a condition passes an empty span, which ParsePipeAt refuses as a
        // missing command.
        Result<Pipe> p = ParsePipe(std::span(items).subspan(1));
        if (!p) return p.error();
        Result<Node> n = ParseIf(std::move(*p), ctx, t.line);
        if (!n) return n.error();
        list.push_back(std::move(*n));
        continue;
      }
      if (keyword == "range") {
        Result<Pipe> p = ParsePipe(std::span(items).subspan(1));
        if (!p) return p.error();
        Result<Node> n = ParseRange(std::move(*p), ctx, t.line);
        if (!n) return n.error();
        list.push_back(std::move(*n));
        continue;
      }
      if (keyword == "template") {
        if (items.size() < 2 || items[1].kind != Item::Kind::kString) {
          return Fail("{{template}} needs a quoted name");
        }
        // The called template was parsed from the default Ctx, so its escapers fit element text
        // and no other place.
        if (ctx.state != State::kText) return Fail("{{template}} may stand only in element text");
        Node n{
            .kind = Node::Kind::kTemplate, .text = items[1].value.string_value(), .line = t.line};
        if (items.size() > 2) {
          Result<Pipe> p = ParsePipe(std::span(items).subspan(2));
          if (!p) return p.error();
          n.pipe = std::move(*p);
        }
        called_.emplace_back(n.text, t.line);
        list.push_back(std::move(n));
        continue;
      }
      Result<Pipe> p = ParsePipe(items);
      if (!p) return p.error();
      // The context is the one behind the literal text read so far; the escaper is stored in the
      // node and not worked out again.
      auto esc = EscaperAt(ctx);
      if (auto* e = std::get_if<std::string>(&esc)) return Fail(*e);
      list.push_back(Node{.kind = Node::Kind::kAction,
                          .pipe = std::move(*p),
                          .escaper = std::get<Escaper>(esc),
                          .line = t.line});
    }
    return std::pair{std::move(list), Term::kEOF};
  }

  // Called after the condition has been parsed. It reads the branches from the same starting
  // context and requires that they end in contexts that join.
  Result<Node> ParseIf(Pipe pipe, Ctx& ctx, int line) {
    Node n{.kind = Node::Kind::kIf, .pipe = std::move(pipe), .line = line};
    const Ctx start = ctx;
    auto then = ParseList(ctx);
    if (!then) return then.error();
    n.then = std::move(then->first);
    const Ctx then_end = ctx;
    // The other branch begins where the first one did. With no {{else}} the context stays like
    // this, so the first branch is compared with an empty one: {{if .X}}<b class="{{end}} is
    // refused.
    ctx = start;
    switch (then->second) {
      case Term::kEOF:
        line_ = line;
        return Fail("{{if}} has no {{end}}");
      case Term::kElseIf: {
        // The nested call reads up to the {{end}}, so one {{end}} closes the whole chain of {{else
        // if}}. The pending condition is moved into the argument before the nested branches are
        // read, and these may set the member again.
        Result<Node> nested = ParseIf(std::move(pending_else_if_), ctx, line_);
        if (!nested) return nested.error();
        n.otherwise.push_back(std::move(*nested));
        break;
      }
      case Term::kElse: {
        auto other = ParseList(ctx);
        if (!other) return other.error();
        if (other->second != Term::kEnd) {
          line_ = line;
          return Fail("{{else}} of {{if}} has no {{end}}");
        }
        n.otherwise = std::move(other->first);
        break;
      }
      case Term::kEnd:
        break;
    }
    std::optional<Ctx> joined = Join(then_end, ctx);
    if (!joined) {
      line_ = line;
      return Fail("the branches of {{if}} end in different HTML contexts");
    }
    ctx = *joined;
    return n;
  }

  // Like ParseIf, but the body may run many times or not at all, so its end must also join with
  // its own beginning.
  Result<Node> ParseRange(Pipe pipe, Ctx& ctx, int line) {
    Node n{.kind = Node::Kind::kRange, .pipe = std::move(pipe), .line = line};
    const Ctx start = ctx;
    auto body = ParseList(ctx);
    if (!body) return body.error();
    n.then = std::move(body->first);
    // Compares with the start, since the next round begins where this one ends. A body that moves
    // on within a URL leaves its part unknown to the text behind the loop.
    std::optional<Ctx> joined = Join(start, ctx);
    if (body->second == Term::kElse) {
      ctx = start;
      auto other = ParseList(ctx);
      if (!other) return other.error();
      if (other->second != Term::kEnd) {
        line_ = line;
        return Fail("{{else}} of {{range}} has no {{end}}");
      }
      n.otherwise = std::move(other->first);
      // The {{else}} branch must agree too, as the same text follows whichever of the two has run.
      if (joined) joined = Join(*joined, ctx);
    } else if (body->second != Term::kEnd) {
      line_ = line;
      return Fail("{{range}} has no {{end}}");
    }
    if (!joined) {
      line_ = line;
      return Fail("the body of {{range}} ends in a different HTML context from where it begins");
    }
    ctx = *joined;
    return n;
  }

  Result<Pipe> ParsePipe(std::span<const Item> items) {
    size_t at = 0;
    Result<Pipe> p = ParsePipeAt(items, at, false);
    if (!p) return p;
    if (at != items.size()) return Fail("unexpected )");
    return p;
  }

  // Reads commands from items[at] up to the end or, inside parentheses, to
  // the closing one (consumed).
  Result<Pipe> ParsePipeAt(std::span<const Item> items, size_t& at, bool nested) {
    Pipe pipe;
    Cmd cmd;
    // Closes the command gathered so far, at a "|", a ")" or the end. An empty one is an error,
    // which catches "{{.X |}}" and "()".
    auto finish = [&]() -> Result<void> {
      if (cmd.operands.empty()) return Fail("missing command in a pipeline");
      const bool first = pipe.cmds.empty();
      // `.Items | len` passes, since the second command is a function. `.X .Y` fails because a
      // field takes no argument, and `.X | .Y` because it cannot receive a value.
      if (cmd.operands[0].kind != Operand::Kind::kFunc && (cmd.operands.size() > 1 || !first)) {
        return Fail("only a function can take arguments or receive a pipeline");
      }
      pipe.cmds.push_back(std::move(cmd));
      // The moved-from command is in an unspecified state, so a new one takes its place before
      // more operands are added.
      cmd = Cmd{};
      return Ok();
    };
    while (at < items.size()) {
      const Item& it = items[at++];
      switch (it.kind) {
        case Item::Kind::kPipe: {
          if (Result<void> r = finish(); !r) return r.error();
          break;
        }
        case Item::Kind::kClose: {
          if (!nested) return Fail("unexpected )");
          if (Result<void> r = finish(); !r) return r.error();
          return pipe;
        }
        case Item::Kind::kOpen: {
          Result<Pipe> sub = ParsePipeAt(items, at, true);
          if (!sub) return sub.error();
          Operand op{.kind = Operand::Kind::kSub};
          // Shared and const, so copying an Operand does not copy the nested tree.
          op.sub = std::make_shared<const Pipe>(std::move(*sub));
          cmd.operands.push_back(std::move(op));
          break;
        }
        case Item::Kind::kField:
          cmd.operands.push_back(
              Operand{.kind = Operand::Kind::kField, .path = SplitPath(it.text)});
          break;
        case Item::Kind::kDollar:
          cmd.operands.push_back(
              Operand{.kind = Operand::Kind::kRootField, .path = SplitPath(it.text)});
          break;
        case Item::Kind::kString:
        case Item::Kind::kNumber:
        case Item::Kind::kBool:
          cmd.operands.push_back(Operand{.kind = Operand::Kind::kLiteral, .literal = it.value});
          break;
        case Item::Kind::kIdent: {
          // Names are looked up while parsing, so an unknown function fails the parse and
          // execution needs no lookup.
          auto f = impl_.funcs.find(it.text);
          if (f == impl_.funcs.end()) return Fail("function \"" + it.text + "\" is not defined");
          cmd.operands.push_back(
              Operand{.kind = Operand::Kind::kFunc, .func_name = it.text, .func = &f->second});
          break;
        }
      }
    }
    // The items ran out inside parentheses; in the nested case the loop is left properly through
    // kClose.
    if (nested) return Fail("unclosed (");
    if (Result<void> r = finish(); !r) return r.error();
    return pipe;
  }

  Set::Impl& impl_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int line_ = 0;
  // The condition of an {{else if}}, on its way from ParseList to ParseIf.
  Pipe pending_else_if_;
  std::vector<std::pair<std::string, int>> called_;
};

// ---- Built-in functions ----------------------------------------------------

bool Truth(const Value& v) {
  // Decides {{if}}, the {{else}} of {{range}}, and the functions not, and, or. Null, false, zero
  // and empty strings, lists and maps count as false. A time counts as true whatever its value,
  // and so does a NaN, since it differs from 0.
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.bool_value();
    case Value::Kind::kInt:
      return v.int_value() != 0;
    case Value::Kind::kFloat:
      return v.float_value() != 0;
    case Value::Kind::kString:
      return !v.string_value().empty();
    case Value::Kind::kTime:
      return true;
    case Value::Kind::kList:
      return !v.list().empty();
    case Value::Kind::kMap:
      return !v.members().empty();
  }
  return false;
}

std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "integer";
    case Value::Kind::kFloat:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
  }
  return "value";
}

// Compares for eq and ne. Integers and floats may be mixed; otherwise both kinds must agree, and
// comparing a null with a string is an error, not false. Lists and maps cannot be compared, even
// with their own kind.
Result<bool> Equal(const Value& a, const Value& b) {
  const auto num = [](const Value& v) {
    return v.kind() == Value::Kind::kInt ? static_cast<double>(v.int_value()) : v.float_value();
  };
  const bool an = a.kind() == Value::Kind::kInt || a.kind() == Value::Kind::kFloat;
  const bool bn = b.kind() == Value::Kind::kInt || b.kind() == Value::Kind::kFloat;
  if (an && bn) {
    // Two integers are compared as such, because a double cannot tell large ones apart:
    // 9007199254740993 would become equal to 9007199254740992.
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
      return a.int_value() == b.int_value();
    }
    return num(a) == num(b);
  }
  if (a.kind() != b.kind()) {
    return Error::New(
        text::Sprintf("eq: cannot compare a %s with a %s", KindName(a.kind()), KindName(b.kind())));
  }
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kString:
      return a.string_value() == b.string_value();
    case Value::Kind::kTime:
      return a.time_value().Equal(b.time_value());
    default:
      break;
  }
  return Error::New(text::Sprintf("eq: a %s cannot be compared", KindName(a.kind())));
}

// These are ordinary functions, so their arguments have been evaluated before the call. `and` and
// `or` thus do not spare a template an error in a later argument.
void AddBuiltins(std::map<std::string, Func, std::less<>>& funcs) {
  funcs.emplace("not", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Error::New("not: wants one argument");
    return Value(!Truth(a[0]));
  });
  // Returns the argument that decides, not a bool: the first false one or else the last. `and ""
  // 5` gives "" and `and 1 5` gives 5.
  funcs.emplace("and", [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return Error::New("and: wants an argument");
    for (const Value& v : a) {
      if (!Truth(v)) return v;
    }
    return a.back();
  });
  // The mirror of `and`: the first true argument or else the last, so `or .Title "none"` supplies
  // a default for an empty title.
  funcs.emplace("or", [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return Error::New("or: wants an argument");
    for (const Value& v : a) {
      if (Truth(v)) return v;
    }
    return a.back();
  });
  // True if the first argument equals one of the others. It stops at the first match, so `eq 1 1
  // "a"` is true, while `eq 1 "a" 1` fails on comparing an integer with a string.
  funcs.emplace("eq", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() < 2) return Error::New("eq: wants at least two arguments");
    for (size_t i = 1; i < a.size(); ++i) {
      Result<bool> e = Equal(a[0], a[i]);
      if (!e) return e.error();
      if (*e) return Value(true);
    }
    return Value(false);
  });
  funcs.emplace("ne", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 2) return Error::New("ne: wants two arguments");
    Result<bool> e = Equal(a[0], a[1]);
    if (!e) return e.error();
    return Value(!*e);
  });
  funcs.emplace("len", [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Error::New("len: wants one argument");
    switch (a[0].kind()) {
      case Value::Kind::kString:
        // The length of a string is counted in bytes, so a letter that takes two bytes in UTF-8
        // counts as 2.
        return Value(a[0].string_value().size());
      case Value::Kind::kList:
        return Value(a[0].list().size());
      case Value::Kind::kMap:
        return Value(a[0].members().size());
      default:
        break;
    }
    return Error::New(text::Sprintf("len: a %s has no length", KindName(a[0].kind())));
  });
}

// ---- Execution -------------------------------------------------------------

Result<std::string> Printed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      // A null prints as nothing, whereas a field that does not exist is an error in EvalOperand.
      return std::string();
    case Value::Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case Value::Kind::kInt:
      return std::to_string(v.int_value());
    case Value::Kind::kFloat:
      return text::Sprintf("%v", v.float_value());
    case Value::Kind::kString:
      return v.string_value();
    case Value::Kind::kTime:
      return v.time_value().Format(kRFC3339Nano);
    case Value::Kind::kList:
    case Value::Kind::kMap:
      break;
  }
  return Error::New(text::Sprintf("a %s cannot be printed", KindName(v.kind())));
}

// One run of a template. The members are references, so the Impl, the output and the root value
// must outlive the object; Execute keeps it on its stack for the length of one call.
class Exec {
 public:
  Exec(const Set::Impl& impl, std::string& out, const Value& root)
      : impl_(impl), out_(out), root_(root) {}

  Result<void> Run(std::string_view name, const Value& dot, int depth) {
    // Execute starts at depth 0, so calls down to depth 100 run and the next one fails. Branches
    // and loops pass the depth on unchanged, as the parsed source already bounds their nesting.
    if (depth > kMaxCallDepth) return Error::New("templates call each other too deeply");
    auto t = impl_.templates.find(name);
    if (t == impl_.templates.end()) {
      return Error::New(text::Sprintf("template %q is not defined", std::string(name)));
    }
    return Walk(t->second, dot, depth);
  }

 private:
  // Runs the nodes in order with `dot` as the current value. The first error ends the walk, and an
  // error from a nested node is passed up as it is, so that outer blocks do not add their own line
  // numbers.
  Result<void> Walk(const std::vector<Node>& nodes, const Value& dot, int depth) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::kText:
          out_ += n.text;
          break;
        case Node::Kind::kAction: {
          Result<Value> v = EvalPipe(n.pipe, dot);
          if (!v) return At(n, v.error());
          Result<std::string> s = Printed(*v);
          if (!s) return At(n, s.error());
          AppendEscaped(out_, n.escaper, *s);
          break;
        }
        case Node::Kind::kIf: {
          Result<Value> v = EvalPipe(n.pipe, dot);
          if (!v) return At(n, v.error());
          if (Result<void> r = Walk(Truth(*v) ? n.then : n.otherwise, dot, depth); !r) return r;
          break;
        }
        case Node::Kind::kRange: {
          Result<Value> v = EvalPipe(n.pipe, dot);
          if (!v) return At(n, v.error());
          if (v->kind() == Value::Kind::kList) {
            // Inside the body the element becomes the current value. It is a reference into the
            // list that `v` holds, and `v` lives until the loop is done.
            for (const Value& e : v->list()) {
              if (Result<void> r = Walk(n.then, e, depth); !r) return r;
            }
          } else if (v->kind() == Value::Kind::kMap) {
            // The body sees the values in member order; the names are not passed to it.
            for (const Value::Member& m : v->members()) {
              if (Result<void> r = Walk(n.then, m.second, depth); !r) return r;
            }
          } else if (!v->is_null()) {
            return At(n, Error::New(text::Sprintf("range needs a list or a map, got %s",
                                                  KindName(v->kind()))));
          }
          // Covers null as well as an empty list or map. The {{else}} part gets the outer `dot`,
          // since there is no element.
          if (!Truth(*v)) {
            if (Result<void> r = Walk(n.otherwise, dot, depth); !r) return r;
          }
          break;
        }
        case Node::Kind::kTemplate: {
          // A call without data runs with this default Value and does not inherit the caller's
          // `dot`.
          Value data;
          if (!n.pipe.cmds.empty()) {
            Result<Value> v = EvalPipe(n.pipe, dot);
            if (!v) return At(n, v.error());
            data = std::move(*v);
          }
          if (Result<void> r = Run(n.text, data, depth + 1); !r) return r;
          break;
        }
      }
    }
    return Ok();
  }

  // Adds the line of the node to the message and keeps the original error as the cause.
  static Error At(const Node& n, const Error& e) {
    return Error::Wrap(text::Sprintf("line %d: %s", n.line, e.Message()), {e});
  }

  // Feeds the result of one command to the next; the last result is that of the pipeline.
  Result<Value> EvalPipe(const Pipe& p, const Value& dot) {
    std::optional<Value> carried;
    for (const Cmd& c : p.cmds) {
      // A null pointer means that nothing was piped, which differs from a piped null Value: the
      // latter is passed on as an argument.
      Result<Value> v = EvalCmd(c, dot, carried ? &*carried : nullptr);
      if (!v) return v;
      carried = std::move(*v);
    }
    return carried ? std::move(*carried) : Value();
  }

  // Operand 0 exists because the parser refuses empty commands. A head that is not a function
  // stands alone and first, so ignoring its arguments and `piped` loses nothing.
  Result<Value> EvalCmd(const Cmd& c, const Value& dot, const Value* piped) {
    const Operand& head = c.operands[0];
    if (head.kind != Operand::Kind::kFunc) return EvalOperand(head, dot);
    std::vector<Value> args;
    for (size_t i = 1; i < c.operands.size(); ++i) {
      Result<Value> v = EvalOperand(c.operands[i], dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // The piped value comes last: `"x" | eq .A` calls eq with .A and then "x".
    if (piped != nullptr) args.push_back(*piped);
    Result<Value> r = (*head.func)(args);
    if (!r) return Error::Wrap(head.func_name + ": " + r.error().Message(), {r.error()});
    return r;
  }

  Result<Value> EvalOperand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kLiteral:
        return op.literal;
      case Operand::Kind::kSub:
        return EvalPipe(*op.sub, dot);
      // A function name that is not at the head of its command is called without arguments. To
      // give it some, the template must put it in parentheses.
      case Operand::Kind::kFunc: {
        Result<Value> r = (*op.func)({});
        if (!r) return Error::Wrap(op.func_name + ": " + r.error().Message(), {r.error()});
        return r;
      }
      case Operand::Kind::kField:
      case Operand::Kind::kRootField:
        break;
    }
    // Follows the path by pointer and copies just the value at its end; for a list or map that
    // copies a shared pointer. An empty path leaves `v` at its start, which is how "." and "$"
    // work.
    const Value* v = op.kind == Operand::Kind::kField ? &dot : &root_;
    for (const std::string& name : op.path) {
      if (v->kind() != Value::Kind::kMap) {
        return Error::New(
            text::Sprintf("can't evaluate field %s in a %s", name, KindName(v->kind())));
      }
      const Value* next = v->Field(name);
      // A missing name is an error and not an empty value, so a misspelt field shows up when the
      // action runs.
      if (next == nullptr) return Error::New(text::Sprintf("no field %q", name));
      v = next;
    }
    return *v;
  }

  const Set::Impl& impl_;
  std::string& out_;
  // What "$" refers to. It is the value given to Execute, and it stays the same inside loops and
  // called templates while `dot` changes.
  const Value& root_;
};

}  // namespace

// Parses the whole text or returns the first error; the Impl is handed to a Set only after parsing
// succeeds.
Result<Set> Set::Parse(std::string_view name, std::string_view text, FuncMap funcs) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::string(name);
  AddBuiltins(impl->funcs);
  // insert_or_assign lets a caller's function replace a built-in of the same name, where emplace
  // would keep the built-in. This must be finished before the parser stores pointers to the
  // functions.
  for (auto& [fname, f] : funcs) impl->funcs.insert_or_assign(fname, std::move(f));
  auto lexed = Lex(text);
  if (auto* e = std::get_if<LexError>(&lexed)) {
    return Error::New(text::Sprintf("html: %s:%d: %s", impl->name, e->line, e->reason));
  }
  Parser parser(*impl, std::move(std::get<std::vector<Token>>(lexed)));
  if (Result<void> r = parser.ParseAll(); !r) return r.error();
  return Set(std::move(impl));
}

bool Set::Has(std::string_view name) const { return impl_->templates.contains(name); }

// Starts with `data` as both root and current value. It appends to `out` without clearing it, so
// after an error a caller that wants no partial output must cut the string back itself.
Result<void> Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  Exec exec(*impl_, out, data);
  Result<void> r = exec.Run(name, data, 0);
  if (!r) {
    return Error::Wrap(
        text::Sprintf("html: execute %s: %s", std::string(name), r.error().Message()), {r.error()});
  }
  return Ok();
}

// The same escaping that an action in element text or a quoted ordinary attribute receives.
std::string EscapeText(std::string_view s) {
  std::string out;
  AppendHTML(out, s);
  return out;
}

}  // namespace tevu::base::html
