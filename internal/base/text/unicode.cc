/*
 * Decodes UTF-8 one rune at a time and builds the character tests, case mappings and string
 * helpers on that. Forward scans drop the decoded size from the front of a view, and backward
 * scans use DecodeLastRune to drop it from the back; a non-empty input yields a size of at least
 * 1, so these loops end. An invalid byte shows as U+FFFD with size 1, while a real U+FFFD has size
 * 3, and code that must tell them apart looks at the size. The only shared state is the case
 * folding table, built on first use and read-only afterwards. The trimming functions return views
 * into the caller's storage, while functions returning strings make copies.
 */
#include "internal/base/text/unicode.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace tevu::base::text {
namespace {

constexpr char32_t kSurrogateMin = 0xD800;
constexpr char32_t kSurrogateMax = 0xDFFF;

bool ValidRune(char32_t r) { return r <= kMaxRune && (r < kSurrogateMin || r > kSurrogateMax); }

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The general category mask of `r`; zero for values that are not code points.
uint32_t CategoryMask(char32_t r) {
  // A zero mask shares no bit with any category, so the property tests built on this answer false
  // beyond U+10FFFF.
  if (r > kMaxRune) return 0;
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}

// The successor of each rune in its simple case folding orbit. The orbit of a
// rune is every rune with the same simple case folding; the table holds the
// orbits with two or more members. Case folding only occurs in the first two
// planes, so only those are scanned.
const std::unordered_map<char32_t, char32_t>& FoldOrbits() {
  // The language runs a local static's initializer once even when threads race for it. The map is
  // held by a pointer that is never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static const auto* const table = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> classes;
    for (UChar32 c = 0; c <= 0x1FFFF; ++c) {
      UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      // A rune that folds to itself is skipped here and joins its class only when another rune
      // folds to it, so runes without case equivalents never enter the table.
      if (folded == c) continue;
      auto& members = classes[static_cast<char32_t>(folded)];
      // The folding target goes in once, with the first rune that folds to it. 'K' (0x4B) creates
      // the class of 'k' as {k, K}, and U+212A later makes it {k, K, U+212A}.
      if (members.empty()) members.push_back(static_cast<char32_t>(folded));
      members.push_back(static_cast<char32_t>(c));
    }
    auto* next = new std::unordered_map<char32_t, char32_t>();
    for (auto& [folded, members] : classes) {
      // Sorting gives the ascending order that EqualFold's walk depends on, and the modulo below
      // links the last member back to the first: K to k, k to U+212A, U+212A to K.
      std::sort(members.begin(), members.end());
      for (size_t i = 0; i < members.size(); ++i) {
        (*next)[members[i]] = members[(i + 1) % members.size()];
      }
    }
    return next;
  }();
  return *table;
}

// Compares decoded runes, so an invalid byte in `cutset` matches every invalid byte of the text as
// well as an encoded U+FFFD.
bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(static_cast<size_t>(d.size));
  }
  return false;
}

// Maps every rune of `s` through `map`, replacing invalid bytes by U+FFFD.
template <typename F>
std::string MapRunes(std::string_view s, F map) {
  std::string out;
  // This is a starting size, not a bound: an invalid byte grows from one byte to the three of
  // U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // The result is narrowed to one char, so `map` must send ASCII to ASCII, as ToLowerRune and
      // ToUpperRune do.
      out.push_back(static_cast<char>(map(c)));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    AppendRune(out, map(d.rune));
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The second byte's accepted range depends on the first, which rules out
  // overlong forms, surrogates and values beyond U+10FFFF.
  int size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // 0xC0 and 0xC1 are left to the error branch, since two-byte forms starting with them could only
  // spell values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    // E0 A0 80 is U+0800, the first value that needs three bytes; ED 9F BF is U+D7FF, the last one
    // before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // This check must precede the reads of p[1] and beyond, because a view need not be followed by a
  // terminator.
  if (n < static_cast<size_t>(size)) {
    // Truncated: still one error byte, whatever follows.
    return {kRuneError, 1};
  }
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  // Each further byte adds six bits. For E2 98 BA, r goes from 0x2 to 0x98 to 0x263A.
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < size; ++i) {
    if (!IsContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, size};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Look back at most four bytes for the start of the final sequence, so that
  // long runs of invalid bytes do not make backward scans quadratic.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim) {
    --start;
    if (!IsContinuation(static_cast<unsigned char>(s[start]))) break;
  }
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of `s`. In E2 98 BA 98 the scan goes back to E2
  // and decodes three bytes, which leaves the final 98 over, so that byte alone is reported as
  // invalid.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

int RuneLen(char32_t r) {
  // AppendRune writes U+FFFD for these, which takes three bytes.
  if (!ValidRune(r)) return 3;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // The replacement happens first because AppendValidRune requires a valid rune.
  if (!ValidRune(r)) r = kRuneError;
  AppendValidRune(out, r);
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // ASCII was handled above, so size 1 can only mean an invalid byte. The rune is not tested,
    // because an encoded U+FFFD is valid.
    if (d.size == 1) return false;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t size = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).size;
    s.remove_prefix(size);
    ++n;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      out.push_back(s[0]);
      s.remove_prefix(1);
      in_invalid = false;
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.size == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
      in_invalid = false;
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
           r == 0xA0;
  }
  // The range is checked before the cast, so ICU is asked only about real code points.
  return r <= kMaxRune && u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) { return (CategoryMask(r) & U_GC_L_MASK) != 0; }
bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return (CategoryMask(r) & U_GC_ND_MASK) != 0;
}
bool IsNumber(char32_t r) { return (CategoryMask(r) & U_GC_N_MASK) != 0; }
bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return (CategoryMask(r) & U_GC_LU_MASK) != 0;
}
bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return (CategoryMask(r) & U_GC_LL_MASK) != 0;
}
bool IsTitle(char32_t r) { return (CategoryMask(r) & U_GC_LT_MASK) != 0; }
bool IsPunct(char32_t r) { return (CategoryMask(r) & U_GC_P_MASK) != 0; }
bool IsControl(char32_t r) { return (CategoryMask(r) & U_GC_CC_MASK) != 0; }

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  // This ICU mapping gives one rune for one rune and ignores context, so a capital sigma at the
  // end of a word becomes the ordinary small sigma.
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

// The first call in the process pays for building the table; later calls are a single lookup.
char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const auto& orbits = FoldOrbits();
  auto it = orbits.find(r);
  return it == orbits.end() ? r : it->second;
}

std::string_view TrimSpace(std::string_view s) {
  // An ASCII byte at either end is the whole rune there, and is judged as it
  // is; only a byte above ASCII needs its rune decoded.
  auto ascii_space = [](unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
  };
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      s.remove_prefix(1);
      continue;
    }
    // An invalid byte decodes as U+FFFD, which is not white space, so trimming stops there and
    // leaves the byte in place.
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      s.remove_suffix(1);
      continue;
    }
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<size_t>(d.size));
  }
  return s;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    // `trimmed` still points into the caller's text, so it is copied into a string before
    // returning.
    if (std::string_view trimmed = TrimSpace(t); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    a.remove_prefix(static_cast<size_t>(da.size));
    b.remove_prefix(static_cast<size_t>(db.size));
    char32_t sr = da.rune, tr = db.rune;
    if (sr == tr) continue;
    // With the smaller rune in `sr`, the ASCII test needs to look for upper case only there, and
    // the orbit walk can stop as soon as it passes `tr`.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      // The letter test matters: '[' (0x5B) and '{' (0x7B) also differ by 0x20 but are not a case
      // pair.
      if (sr >= 'A' && sr <= 'Z' && tr == sr + ('a' - 'A')) continue;
      return false;
    }
    // Walk the orbit of the smaller rune upwards; it reaches the larger one
    // exactly when both fold alike.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // The loop ends when either text runs out, so the texts match only if both did.
  return a.empty() && b.empty();
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so an `s` shorter than `prefix` compares unequal instead of reading
  // past its end.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction would otherwise wrap round, and substr throws
  // on a position past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // find locates an empty `sep` at position 0 each time, so the loop further down would never
  // advance.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t size = static_cast<size_t>(DecodeRune(s).size);
      parts.emplace_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return parts;
  }
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest is added even when empty, so n separators give n + 1 parts: "a,b," becomes "a", "b",
  // "".
  parts.emplace_back(s);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return s;
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!InCutset(d.rune, cutset)) break;
    s.remove_suffix(static_cast<size_t>(d.size));
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  size_t start = 0;
  bool in_field = false;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = IsSpace(d.rune);
    // A field is cut at the white space that ends it, so a run of spaces yields no empty fields.
    if (space && in_field) {
      fields.emplace_back(s.substr(start, i - start));
      in_field = false;
    } else if (!space && !in_field) {
      start = i;
      in_field = true;
    }
    i += static_cast<size_t>(d.size);
  }
  // A field that reaches the end of `s` has no space after it to close it.
  if (in_field) fields.emplace_back(s.substr(start));
  return fields;
}

std::string Repeat(std::string_view s, size_t count) {
  std::string out;
  out.reserve(s.size() * count);
  for (size_t i = 0; i < count; ++i) out.append(s);
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  // Handled apart because find would report an empty `old_text` at position 0 without end. With
  // "-", "a☺" becomes "-a-☺-" and "" becomes "-".
  if (old_text.empty()) {
    // Between runes: before each one and once at the end.
    out.append(new_text);
    while (!s.empty()) {
      size_t size = static_cast<size_t>(DecodeRune(s).size);
      out.append(s.substr(0, size));
      out.append(new_text);
      s.remove_prefix(size);
    }
    return out;
  }
  for (;;) {
    size_t at = s.find(old_text);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out.append(new_text);
    // The search resumes after the match and never looks at inserted text, so a `new_text`
    // containing `old_text` cannot loop. "aaa" with "aa" replaced by "b" gives "ba".
    s.remove_prefix(at + old_text.size());
  }
  out.append(s);
  return out;
}

}  // namespace tevu::base::text
