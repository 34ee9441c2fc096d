// URL parsing in the RFC 3986 manner, with the reference platform's rules and
// error texts, and the query and path escaping that goes with it.
//
//   Result<Url> u = url::Parse("https://Api.Example.com:8443/v1?q=1#top");
//   u->scheme == "https", u->host == "Api.Example.com:8443", u->Port() == "8443"
//   url::Parse("http://[::1") fails with: parse "http://[::1": missing ']' in host
//
// Everything here is a pure function of its arguments, safe from any thread.
#ifndef TEVU_INTERNAL_BASE_URL_URL_H_
#define TEVU_INTERNAL_BASE_URL_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace tevu::base::url {

// The user information of an authority: a user name and an optional password.
// `password_set` tells "user:" (an empty password) from "user" (none).
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped form written before the "@": "user" or "user:password".
  std::string String() const;
};

// A parsed URL. The general form is scheme:[//[userinfo@]host][/]path[?query][#fragment];
// a URL whose text after the scheme does not begin with "/" is opaque
// (`opaque` holds it, as in "mailto:a@example.com").
struct Url {
  std::string scheme;            // lower-cased
  std::string opaque;            // the encoded opaque data
  std::optional<Userinfo> user;  // present whenever the authority holds an "@"
  std::string host;              // host or host:port, as written (percent escapes decoded)
  std::string path;              // decoded path
  std::string raw_path;          // the encoded path when it differs from the default escaping
  bool omit_host = false;        // the text had a scheme and an empty authority-less path
  bool force_query = false;      // a "?" with nothing after it was written
  std::string raw_query;         // the encoded query, without the "?"
  std::string fragment;          // decoded fragment, without the "#"
  std::string raw_fragment;      // the encoded fragment when it differs from the default

  // The host without its port, and without the square brackets of an IPv6
  // literal.
  std::string Hostname() const;
  // The port digits written after the host, or the empty text.
  std::string Port() const;
  // The path in its escaped form (raw_path when that is a valid encoding of path).
  std::string EscapedPath() const;
  // The fragment in its escaped form.
  std::string EscapedFragment() const;
  // True when the URL has a scheme.
  bool IsAbs() const { return !scheme.empty(); }
  // The URL reassembled into its text form.
  std::string String() const;
  // As String, with a password replaced by "xxxxx".
  std::string Redacted() const;
};

// What a failed Parse carries (found with As<UrlError>): the operation
// ("parse"), the URL text it concerns; the reason is the wrapped cause.
struct UrlError : ErrorPayload {
  std::string op;
  std::string url;
};

// Parses `raw` as an absolute or relative URL. A failure reads
// `parse "RAW": reason` (the text without its fragment, unless the fragment
// itself is at fault), with reasons such as "missing ']' in host",
// `invalid port ":x" after host`, "missing protocol scheme",
// "first path segment in URL cannot contain colon",
// `invalid URL escape "%zz"`, `invalid character " " in host name`,
// "net/url: invalid userinfo" and "net/url: invalid control character in URL".
// The failure wraps the reason as its cause.
[[nodiscard]] Result<Url> Parse(std::string_view raw);

// Parses `raw` as the request target of an HTTP request: an absolute URL or an
// absolute path, with no fragment. A failure reads `parse "RAW": reason`.
[[nodiscard]] Result<Url> ParseRequestURI(std::string_view raw);

// Escapes `s` for a query component: space as "+", every byte other than
// letters, digits and "-_.~" as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Escapes `s` for one path segment (so "/" becomes "%2F", space "%20").
std::string PathEscape(std::string_view s);
// Reverses QueryEscape: "+" becomes a space. A malformed escape fails with
// `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Reverses PathEscape; "+" stays "+".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

// Resolves the reference `ref` against the absolute base `base` as a browser
// does (RFC 3986 section 5.2): a reference with a scheme, host or user keeps
// its own authority; otherwise the base's authority is kept and the paths are
// merged with "." and ".." segments removed. An empty reference keeps the
// base's query (and its fragment, unless the reference names one).
Url ResolveReference(const Url& base, const Url& ref);

// Query parameters: each name with its values in the order they were written.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses a form-encoded query ("a=1&b=x+y"). Every pair that parses is kept;
// the first malformed pair ("invalid semicolon separator in query", or an
// escape that does not decode) is reported after all are read, so a caller
// that tolerates bad pairs can use `values` anyway.
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};
ParsedQuery ParseQuery(std::string_view raw);

// The form encoding of `values`: "name=value" pairs joined by "&", names
// sorted bytewise, each value in its written order, both sides QueryEscaped.
std::string EncodeQuery(const Values& values);

}  // namespace tevu::base::url

#endif  // TEVU_INTERNAL_BASE_URL_URL_H_
