#include "internal/base/json/write.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "internal/base/json/internal_utf8.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/quote.h"

namespace tevu::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: whether it is written as itself. Bytes of 0x80 and
// above are judged as UTF-8 sequences instead.
struct SafeTables {
  std::array<bool, 128> plain{};  // escape_html off
  std::array<bool, 128> html{};   // escape_html on
  constexpr SafeTables() {
    for (int c = 0x20; c < 0x80; ++c) {
      const bool special = c == '"' || c == '\\';
      plain[c] = !special;
      html[c] = !special && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTables kSafe;

void AppendEscapedAscii(std::string& out, unsigned char b) {
  switch (b) {
    case '\\':
    case '"':
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      return;
    default: {
      if (std::string_view letter = text::LetterEscape(b); !letter.empty()) {
        out += letter;
        return;
      }
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Eight bytes at a time: whether any of them may need more than copying (a
// byte below 0x20 or of 0x80 and above, '"', '\\', and with escape_html
// '<', '>', '&'). A true answer may be wrong for bytes after a real one,
// which the byte-by-byte path then takes as they are; a false one is exact.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

uint64_t HasByte(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

bool MayNeedEscape(const unsigned char* p, bool escape_html) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  uint64_t found = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) | HasByte(word, '"') |
                   HasByte(word, '\\');
  if (escape_html) found |= HasByte(word, '<') | HasByte(word, '>') | HasByte(word, '&');
  return found != 0;
}

template <bool kRawReplacement>
void AppendQuotedImpl(std::string& out, std::string_view str, bool escape_html) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  const std::array<bool, 128>& safe = escape_html ? kSafe.html : kSafe.plain;
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && !MayNeedEscape(s + i, escape_html)) i += 8;
    if (i == n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(str.data() + start, i - start);
      AppendEscapedAscii(out, b);
      start = ++i;
      continue;
    }
    const size_t len = internal_utf8::SequenceLength(s + i, n - i);
    if (len == 0) {
      out.append(str.data() + start, i - start);
      out += kRawReplacement ? internal_utf8::kReplacement : "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(str.data() + start, i - start);
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(str.data() + start, n - start);
  out.push_back('"');
}

// Appends the compact text of `v`; with kSorted, the members of each object
// sorted bytewise by key, a key given twice keeping its last value, as in a
// map.
template <bool kSorted>
void AppendValueImpl(std::string& out, const Value& v, bool escape_html) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += v.number_text();
      return;
    case Value::Kind::kString:
      AppendQuotedImpl<false>(out, v.string_value(), escape_html);
      return;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValueImpl<kSorted>(out, item, escape_html);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      if constexpr (kSorted) {
        std::vector<const Value::Member*> members;
        members.reserve(v.object().size());
        for (const Value::Member& m : v.object()) members.push_back(&m);
        std::stable_sort(
            members.begin(), members.end(),
            [](const Value::Member* a, const Value::Member* b) { return a->key < b->key; });
        out.push_back('{');
        for (size_t k = 0; k < members.size(); ++k) {
          if (k + 1 < members.size() && members[k + 1]->key == members[k]->key) continue;
          if (out.back() != '{') out.push_back(',');
          AppendQuotedImpl<false>(out, members[k]->key, escape_html);
          out.push_back(':');
          AppendValueImpl<kSorted>(out, members[k]->value, escape_html);
        }
        out.push_back('}');
      } else {
        out.push_back('{');
        bool first = true;
        for (const Value::Member& m : v.object()) {
          if (!first) out.push_back(',');
          first = false;
          AppendQuotedImpl<false>(out, m.key, escape_html);
          out.push_back(':');
          AppendValueImpl<kSorted>(out, m.value, escape_html);
        }
        out.push_back('}');
      }
      return;
    }
  }
}

}  // namespace

void AppendValue(std::string& out, const Value& v, bool escape_html) {
  AppendValueImpl<false>(out, v, escape_html);
}

void AppendSorted(std::string& out, const Value& v, bool escape_html) {
  AppendValueImpl<true>(out, v, escape_html);
}

void AppendDecimal(std::string& out, uint64_t magnitude, bool negative) {
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  AppendQuotedImpl<false>(out, s, escape_html);
}

void AppendCanonicalQuoted(std::string& out, std::string_view s) {
  AppendQuotedImpl<true>(out, s, true);
}

std::string Write(const Value& v, const WriteOptions& options) {
  std::string out;
  AppendValueImpl<false>(out, v, options.escape_html);
  if (options.indent.empty() && options.prefix.empty()) return out;
  std::string indented;
  indented.reserve(out.size() * 2);
  AppendIndented(indented, out, options.prefix, options.indent);
  return indented;
}

Result<void> AppendCompact(std::string& out, std::string_view text, bool escape_html) {
  Result<Value> valid = ParseOne(text);
  if (!valid) return std::move(valid).error();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n);
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {
      // An escape is kept as written; its second byte cannot end the string.
      out.push_back('\\');
      out.push_back(static_cast<char>(s[++i]));
      continue;
    }
    if (c == '"') in_string = false;
    if (escape_html) {
      if (c == '<' || c == '>' || c == '&') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
        continue;
      }
      if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return Ok();
}

namespace {

// Whether any of the eight bytes at `p` is '"' or '\\' (HasByte: a false
// answer is exact).
bool HasQuoteOrBackslash(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return (HasByte(word, '"') | HasByte(word, '\\')) != 0;
}

// Whether `c` goes on a run of bytes outside strings that is copied as it
// stands: a number's or a literal's, not structure and not white space.
bool IsScalarByte(char c) {
  switch (c) {
    case '"':
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
      return false;
    default:
      return !IsSpace(static_cast<unsigned char>(c));
  }
}

}  // namespace

// A string's bytes, and a number's or literal's, are copied a run at a time:
// only structure is looked at byte by byte.
void Indenter::Feed(std::string_view compact, std::string& out) {
  // The text that starts a line at the current depth, kept as the depth
  // changes, so that each line break is one append.
  std::string line = "\n" + std::string(prefix_);
  for (int k = 0; k < depth_; ++k) line += indent_;
  const char* p = compact.data();
  const char* const end = p + compact.size();
  while (p < end) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        out.push_back(*p++);
        continue;
      }
      const char* q = p;
      while (end - q >= 8 && !HasQuoteOrBackslash(q)) q += 8;
      while (q < end && *q != '"' && *q != '\\') ++q;
      out.append(p, q);
      if (q == end) return;
      if (*q == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
      }
      out.push_back(*q);
      p = q + 1;
      continue;
    }
    const char ch = *p++;
    if (IsSpace(static_cast<unsigned char>(ch))) continue;
    if (need_indent_ && ch != '}' && ch != ']') {
      need_indent_ = false;
      if (++depth_ > 0) line += indent_;
      out += line;
    }
    switch (ch) {
      case '"':
        in_string_ = true;
        out.push_back(ch);
        break;
      case '{':
      case '[':
        // The newline waits for the first element, so that empty
        // containers stay {} and [].
        need_indent_ = true;
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        out += line;
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent_) {
          need_indent_ = false;
        } else {
          if (depth_-- > 0) line.resize(line.size() - indent_.size());
          out += line;
        }
        out.push_back(ch);
        break;
      default: {
        const char* q = p;
        while (q < end && IsScalarByte(*q)) ++q;
        out.push_back(ch);
        out.append(p, q);
        p = q;
      }
    }
  }
}

void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent) {
  Indenter(prefix, indent).Feed(compact, out);
}

void WriteIndented(std::ostream& out, std::string_view compact, std::string_view prefix,
                   std::string_view indent) {
  constexpr size_t kPiece = 64 << 10;
  Indenter indenter(prefix, indent);
  std::string piece;
  for (size_t at = 0; at < compact.size(); at += kPiece) {
    piece.clear();
    indenter.Feed(compact.substr(at, kPiece), piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

}  // namespace tevu::base::json
