/*
 * Turns URL text into a Url and back, resolves references and codes query strings. Parse cuts off
 * the fragment, then ParseInternal peels the rest in a fixed order: scheme, query, authority,
 * path. Components are decoded by Unescape and encoded by Escape, both steered by a Mode that
 * picks a row of kShouldEscape. A path or fragment is held decoded, with its raw spelling beside
 * it only when escaping the decoded form would not give the same text back; EscapedPath and
 * EscapedFragment compare the two again before they use the raw one.
 */
#include "internal/base/url/url.h"

#include <array>
#include <cstddef>
#include <utility>

#include "internal/base/text/quote.h"

namespace tevu::base::url {
namespace {

// The URL components whose escaping rules differ.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  // Must stay last: kModes is computed from it, so a mode added after it would have no row in
  // kShouldEscape.
  kFragment,
};

bool IsHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Gives 0 for a byte that is not a hex digit, which looks the same as '0', so callers check with
// IsHex first.
unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if ('A' <= c && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

constexpr bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

// Whether `c` is one of the bytes of `set`.
constexpr bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether byte `c` must be percent-escaped in the component `mode`.
constexpr bool EscapeRule(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Sub-delimiters are part of a reg-name; ":" and "[ ]" because the host
  // carries its port and IPv6 brackets; "< > \"" because a host cannot
  // percent-encode ASCII, so escaping them would make the result unparseable.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In("!$&'()*+,;=:[]<>\"", c)) return false;
  if (In("-_.~", c)) return false;  // unreserved
  if (In("$&+,/:;=?@", c)) {        // reserved: each component allows a few unescaped
    switch (mode) {
      case Mode::kPath:
        return c == '?';  // the path is handled whole, so only "?" would end it
      case Mode::kPathSegment:
        // A plain "/" would split the segment in two, so "a/b" is written "a%2Fb".
        return In("/;,?", c);
      case Mode::kUserPassword:
        // "@" would end the userinfo, ":" would split the name from the password, and "/" or "?"
        // would end the authority.
        return In("@/?:", c);
      case Mode::kQueryComponent:
        // Escaping them all keeps "&", "=" and "+" inside a key or value from being read as
        // separators or as a space.
        return true;
      case Mode::kFragment:
        return false;
      // A host or zone gets here with "/", "?" or "@", which the first host test did not let
      // through, and falls to the final return as escaped.
      default:
        break;
    }
  }
  // A fragment keeps these sub-delimiters; the single quote stays escaped.
  if (mode == Mode::kFragment && In("!()*", c)) return false;
  return true;
}

// EscapeRule of every byte in every mode, worked out when compiled: the
// parsers ask it of every byte they read.
constexpr size_t kModes = static_cast<size_t>(Mode::kFragment) + 1;
constexpr std::array<std::array<bool, 256>, kModes> kShouldEscape = [] {
  std::array<std::array<bool, 256>, kModes> table{};
  for (size_t m = 0; m < kModes; ++m) {
    for (size_t c = 0; c < 256; ++c) {
      table[m][c] = EscapeRule(static_cast<unsigned char>(c), static_cast<Mode>(m));
    }
  }
  return table;
}();

bool ShouldEscape(unsigned char c, Mode mode) {
  return kShouldEscape[static_cast<size_t>(mode)][c];
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes. A space becomes "+"
// in a query component and "%20" in the other modes.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + text::Quote(s)); }

Error InvalidHostError(std::string_view s) {
  return Error::New("invalid character " + text::Quote(s) + " in host name");
}

// Runs in two passes: the first checks the escapes and the bytes allowed in a host, and counts the
// escapes; the second decodes without checking again. Any new rule belongs in the first pass,
// before output is built.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      // Both digits must lie inside the text: for "%4" at i = 0, i + 2 is 2 and the size is 2, so
      // it fails before s[i + 2] is read. The substr below is cut at the end of the text, so the
      // error quotes just "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      std::string_view escape = s.substr(i, 3);
      // In a host, percent-encoding may only stand for non-ASCII bytes, except
      // "%25", which introduces an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        // A high digit below 8 means a byte under 0x80, so "%41" is refused here while "%C3"
        // passes.
        return EscapeError(escape);
      }
      if (mode == Mode::kZone) {
        // A zone may escape only what it could have written plainly (and a
        // space, which some systems put in zone names).
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(escape);
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      auto b = static_cast<unsigned char>(c);
      if ((mode == Mode::kHost || mode == Mode::kZone) && b < 0x80 && ShouldEscape(b, mode)) {
        return InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one, so "a%20b" with n = 1 needs 5 - 2 = 3 bytes.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The decoded byte goes straight to the output and is not looked at again, so "%2B" in a
      // query stays a plus sign instead of turning into a space.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += mode == Mode::kQueryComponent ? ' ' : '+';
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `s` is an acceptable encoded form of a path or fragment: the
// sub-delimiters, ":" "@", the brackets browsers leave alone, escapes, and
// whatever the mode does not escape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // "%" passes here without a look at its digits; EscapedPath and EscapedFragment run Unescape
    // afterwards, which rejects a broken escape.
    if (In("!$&'()*+,;=:@[]%", c)) continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool ContainsCtlByte(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    // The unsigned compare lets bytes from 0x80 up pass, so raw UTF-8 is not taken for control
    // bytes.
    if (b < ' ' || b == 0x7f) return true;
  }
  return false;
}

// An empty port, or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits off a leading "scheme:". A text that does not begin with a scheme
// comes back whole as the rest.
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is returned whole, without a scheme.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    // Any other byte before a colon rules a scheme out: "/a:b" stops at the slash and comes back
    // whole.
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Error InvalidPort(std::string_view colon_port) {
  return Error::New("invalid port " + text::Quote(colon_port) + " after host");
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal ("[fe80::1]", "[fe80::1%25en0]:80").
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return InvalidPort(colon_port);
    // "%25" introduces the zone, which has escaping rules of its own.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // The text is cut in three so that only the zone gets the zone's rules. "[fe80::1%25en0]:80"
      // gives "[fe80::1", "%en0" and "]:80", joined to "[fe80::1%en0]:80".
      Result<std::string> h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      Result<std::string> h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      Result<std::string> h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return InvalidPort(colon_port);
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

Result<void> ParseAuthority(std::string_view authority, Url& u) {
  // The last "@" separates the userinfo, so in "a@b@h" the host is "h" and the user name "a@b". u
  // is written only after each part has decoded, so a failure leaves it as it was.
  size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserinfo(info)) return Error::New("net/url: invalid userinfo");
    Userinfo user;
    // The first colon splits, so "u:p:q" has the password "p:q". Without a colon, substr(0, npos)
    // takes the whole text as the name.
    size_t colon = info.find(':');
    Result<std::string> name = Unescape(info.substr(0, colon), Mode::kUserPassword);
    if (!name) return name.error();
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
      Result<std::string> password = Unescape(info.substr(colon + 1), Mode::kUserPassword);
      if (!password) return password.error();
      user.password = std::move(*password);
      // Tells "u:" with an empty password from "u" with none; Userinfo::String writes the colon
      // back only when this is set.
      user.password_set = true;
    }
    u.user = std::move(user);
  }
  u.host = std::move(*host);
  return Ok();
}

Result<void> SetPath(Url& u, std::string_view p) {
  Result<std::string> path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // Keeps the raw text only when it holds something the decoded path has lost. "/a%20b" decodes to
  // "/a b" and escapes back to itself, so raw_path stays empty; "/a%2Fb" decodes to "/a/b", which
  // escapes to "/a/b", so the original is kept.
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

Result<void> SetFragment(Url& u, std::string_view f) {
  Result<std::string> frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  if (Escape(u.fragment, Mode::kFragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return Ok();
}

size_t Count(std::string_view s, char c) {
  size_t n = 0;
  for (char ch : s) n += ch == c;
  return n;
}

Result<Url> ParseInternal(std::string_view raw, bool via_request) {
  if (ContainsCtlByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error::New("empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return scheme.error();
  u.scheme = std::move(scheme->first);
  for (char& c : u.scheme) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = scheme->second;

  if (rest.ends_with('?') && Count(rest, '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      // The query was already cut off, so "mailto:a@b?x=1" has the opaque part "a@b" and the query
      // "x=1".
      return u;
    }
    if (via_request) return Error::New("invalid URI for request");
    // A relative reference whose first segment holds a colon would read as a
    // scheme, so it is refused rather than guessed at.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    Result<void> parsed = ParseAuthority(authority, u);
    if (!parsed) return parsed.error();
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  Result<void> path = SetPath(u, rest);
  if (!path) return path.error();
  return u;
}

Error UrlFailure(std::string op, std::string_view raw, const Error& cause) {
  // The message has to be built first, because op is moved away below.
  std::string message = op + " " + text::Quote(raw) + ": " + cause.Message();
  UrlError info;
  info.op = std::move(op);
  info.url = std::string(raw);
  return Error::Typed(std::move(message), std::move(info), {cause});
}

// Splits host:port; the port is kept only when it is all digits.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The brackets go only after the port is off: "[::1]:80" gives "::1" and "80". In a bare "[::1]"
  // the last colon starts ":1]", which is not a port, so nothing is cut.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

std::string Assemble(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user.has_value()) {
      if (!(u.omit_host && u.host.empty() && !u.user.has_value())) {
        if (!u.host.empty() || !u.path.empty() || u.user.has_value()) out += "//";
        if (u.user.has_value()) {
          if (redact && u.user->password_set) {
            // Works on a copy, so redacting leaves the caller's Url unchanged.
            Userinfo hidden = *u.user;
            hidden.password = "xxxxx";
            out += hidden.String();
          } else {
            out += u.user->String();
          }
          out += '@';
        }
        if (!u.host.empty()) out += Escape(u.host, Mode::kHost);
      }
    }
    std::string path = u.EscapedPath();
    // Without the slash, a host "h" and a path "a" would run together as "ha".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty()) {
      // A first segment holding a colon would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.EscapedFragment();
  }
  return out;
}

// Merges a reference path into a base path and removes dot segments.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref.front() != '/') {
    size_t slash = base.rfind('/');
    // Drops what follows the last slash of the base: "/a/b" with "c" becomes "/a/c".
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  // dst starts with a slash of its own, and the empty element before a leading "/" adds a second,
  // which is erased at the end. "/a/b/../c" grows to "//a/b", falls back to "//a", ends as "//a/c"
  // and is returned as "/a/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t cut = remaining.find('/');
    found = cut != std::string_view::npos;
    elem = remaining.substr(0, cut);
    remaining = found ? remaining.substr(cut + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string rest = dst.substr(1);
      size_t index = rest.rfind('/');
      dst = "/";
      // Nothing is left to drop, so ".." at the root stays there: "/../a" gives "/a". Setting
      // first keeps the next element from adding another slash.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/.." gives "/a/" and not "/a".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void SetResolvedPath(Url& u, std::string_view escaped) {
  // A merged path of valid escapes always decodes; a failure leaves the path
  // empty rather than half set.
  if (!SetPath(u, escaped)) {
    // u starts as a copy of the reference, so its old path would remain if it were not cleared.
    u.path.clear();
    u.raw_path.clear();
  }
}

}  // namespace

Url ResolveReference(const Url& base, const Url& ref) {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  // A reference with its own scheme, host or user takes no path from the base; only its dot
  // segments are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user.has_value()) {
    SetResolvedPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  // A reference with no path and no query, such as "#x", points into the base document and so
  // takes the base's query. An empty fragment is inherited too, together with its raw spelling.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = base.raw_query;
    if (ref.fragment.empty()) {
      u.fragment = base.fragment;
      u.raw_fragment = base.raw_fragment;
    }
  }
  // An opaque base has no path to merge with, so "#x" against "mailto:a@b" keeps "a@b" and adds
  // only the fragment.
  if (ref.path.empty() && !base.opaque.empty()) {
    u.opaque = base.opaque;
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  u.host = base.host;
  u.user = base.user;
  SetResolvedPath(u, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return u;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  auto note = [&out](Error e) {
    // Keeps the first error only, while parsing goes on. "a=1&b;c=2&d=%zz&a=3" gives a = ["1",
    // "3"] and reports the semicolon, not the bad escape.
    if (!out.error) out.error = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error::New("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    // Splitting before decoding lets "%3D" and "%26" stand inside a key or value. "a" and "a="
    // both give an empty value.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> k = QueryUnescape(key);
    if (!k) {
      note(k.error());
      continue;
    }
    Result<std::string> v = QueryUnescape(value);
    if (!v) {
      note(v.error());
      continue;
    }
    out.values[*k].push_back(std::move(*v));
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  // Pairs follow the iteration order of Values, and a name with an empty list writes nothing.
  for (const auto& [name, list] : values) {
    std::string key = QueryEscape(name);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) {
    s += ':';
    s += Escape(password, Mode::kUserPassword);
  }
  return s;
}

std::string Url::Hostname() const { return std::string(SplitHostPort(host).first); }

std::string Url::Port() const { return std::string(SplitHostPort(host).second); }

std::string Url::EscapedPath() const {
  // raw_path counts only while it still decodes to path, so after a change to path alone the old
  // spelling is ignored and path is escaped afresh.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A", but ParseInternal stores a bare "*" as a whole path of its
  // own.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::String() const { return Assemble(*this, /*redact=*/false); }

std::string Url::Redacted() const { return Assemble(*this, /*redact=*/true); }

Result<Url> Parse(std::string_view raw) {
  // The fragment is cut first, so a "?" after "#" belongs to it: "a#b?c" has no query.
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  Result<Url> u = ParseInternal(without_fragment, /*via_request=*/false);
  if (!u) return UrlFailure("parse", without_fragment, u.error());
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  Result<void> set = SetFragment(*u, frag);
  if (!set) return UrlFailure("parse", raw, set.error());
  return u;
}

// Does not split at "#": "/a#b" has the path "/a#b", which EscapedPath writes as "/a%23b".
Result<Url> ParseRequestURI(std::string_view raw) {
  Result<Url> u = ParseInternal(raw, /*via_request=*/true);
  if (!u) return UrlFailure("parse", raw, u.error());
  return u;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// Differs from QueryUnescape in leaving "+" alone: "a+b" stays "a+b" here and becomes "a b" there.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace tevu::base::url
