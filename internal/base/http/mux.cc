/*
 * Routes requests to handlers by method and path pattern. Handle parses a pattern into segments
 * and aborts the process when it is malformed or repeats an earlier one. Serve works on the path
 * as sent: it redirects to the clean form, decodes the segments, has Find pick the most specific
 * route and calls its handler, or answers with a plain-text error. Copies of a Mux share one route
 * table. That table has no lock and Find returns pointers into it, so Handle must not run while a
 * request is being served.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/http/header.h"
#include "internal/base/http/server.h"
#include "internal/base/url/url.h"

namespace tevu::base::http {
namespace {

// A pattern's path, one entry per segment. A kRest segment is last; it
// matches one or more remaining segments (the last possibly empty), so "/a/"
// matches "/a/" and "/a/b/c" but not "/a".
enum class SegKind { kLiteral, kWild, kRest };

struct Segment {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name (empty for a bare "/")
};

struct Route {
  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Segment> segments;
  Handler handler;
};

// The views need not end in NUL, so both are printed with an explicit length. The abort spares
// callers an error path: code after a call runs only when the check before it passed.
[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http: pattern %.*s: %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    // Setting bit 0x20 folds ASCII upper case onto lower; bytes from 0x80 up stay above 'z' and
    // are refused. A digit passes only after the first byte, so "x1" is a name and "1x" is not.
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!(letter || c == '_' || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The segments after the leading "/", so "/" is {""} and "/a/" is {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // A piece is pushed before the test for the end, so the result has at least one entry, even for
  // an empty path. The views point into the caller's text, which must outlive them.
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Route ParsePattern(std::string_view pattern) {
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, sp));
    if (!IsToken(route.method)) BadPattern(pattern, "bad method");
    path = pattern.substr(sp);
    // find_first_not_of gives npos when only blanks follow the method; the clamp then empties the
    // path, and the next check rejects it.
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
  }
  if (path.empty() || path[0] != '/') BadPattern(pattern, "path must begin with \"/\"");
  std::vector<std::string_view> parts = SplitPath(path);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    // A last empty part comes from a trailing slash: "/static/" becomes the literal "static" and
    // an unnamed kRest, which matches but records no value.
    if (part.empty() && last) {
      route.segments.push_back({SegKind::kRest, ""});
      break;
    }
    if (part.find('{') == std::string_view::npos && part.find('}') == std::string_view::npos) {
      route.segments.push_back({SegKind::kLiteral, std::string(part)});
      continue;
    }
    if (part.size() < 2 || part.front() != '{' || part.back() != '}') {
      BadPattern(pattern, "a wildcard must be a whole segment");
    }
    std::string_view name = part.substr(1, part.size() - 2);
    if (name == "$") {
      // "{$}" only ends a trailing-slash pattern: it stands for the empty
      // final segment, matched exactly.
      if (!last) BadPattern(pattern, "{$} must end the pattern");
      route.segments.push_back({SegKind::kLiteral, ""});
      break;
    }
    SegKind kind = SegKind::kWild;
    // The size test leaves at least one character of name: "{rest...}" becomes "rest", while
    // "{...}" is not cut and then fails IsIdentifier.
    if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
      if (!last) BadPattern(pattern, "{...} wildcard must be last");
      name.remove_suffix(3);
      kind = SegKind::kRest;
    }
    if (!IsIdentifier(name)) BadPattern(pattern, "bad wildcard name");
    // PathValue returns the first value stored under a name, so a second wildcard with the same
    // name could not be read through it.
    if (!names.insert(std::string(name)).second) BadPattern(pattern, "duplicate wildcard name");
    route.segments.push_back({kind, std::string(name)});
  }
  return route;
}

// Whether `route` matches the request segments, collecting wildcard values.
bool MatchPath(const Route& route, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  // Cleared here so that one vector can serve many attempts. A failed match may leave values
  // behind, so they count only when the result is true.
  values->clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.kind == SegKind::kRest) {
      // One segment must be left, though it may be empty: for "/files/{rest...}", the path
      // "/files/" gives an empty rest, while "/files" has run out of segments here.
      if (i >= segs.size()) return false;
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest += '/';
        rest += segs[j];
      }
      if (!s.text.empty()) values->emplace_back(s.text, std::move(rest));
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == SegKind::kLiteral) {
      if (segs[i] != s.text) return false;
    } else {
      // "/v1/items/" ends in an empty segment, so it does not match "/v1/items/{id}".
      if (segs[i].empty()) return false;
      values->emplace_back(s.text, std::string(segs[i]));
    }
  }
  // Without a kRest, segments left over in the request mean no match: "/healthz/" has two and the
  // pattern "/healthz" has one.
  return route.segments.size() == segs.size();
}

// How well a route's method fits the request's: 2 the same, 1 a GET route
// serving HEAD, 0 a route for every method, -1 no fit.
int MethodFit(const Route& route, std::string_view method) {
  if (route.method.empty()) return 0;
  if (route.method == method) return 2;
  if (route.method == "GET" && method == "HEAD") return 1;
  return -1;
}

// Whether route `a` is more specific than `b` for a path both match: at the
// first segment where they differ in kind, a literal beats a wildcard and a
// wildcard beats the rest of the path.
int ComparePaths(const Route& a, const Route& b) {
  const size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    const SegKind ka = a.segments[i].kind;
    const SegKind kb = b.segments[i].kind;
    // This relies on SegKind being declared from most to least specific. For "/v1/items/special",
    // the literal route and the "{id}" route first differ at the third segment, where kLiteral <
    // kWild gives 1.
    if (ka != kb) return ka < kb ? 1 : -1;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size() ? 1 : -1;
  return 0;
}

// The clean form of a request path: "." and ".." resolved, repeated slashes
// folded, a trailing slash kept.
std::string CleanPath(std::string_view raw) {
  if (raw.empty()) return "/";
  // The views collected below point into this string, so it must live until the clean path is
  // built.
  const std::string rooted = raw[0] == '/' ? std::string(raw) : "/" + std::string(raw);
  const std::string_view p = rooted;
  std::vector<std::string_view> out;
  for (std::string_view seg : SplitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/a/../../b" gives "/b".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (std::string_view seg : out) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) return "/";
  // Only a slash that ends the input is kept: "/static//b/" gives "/static/b/", while
  // "/static/b/.." gives "/static".
  if (p.back() == '/') clean += '/';
  return clean;
}

// The segments of an escaped path, each decoded.
std::optional<std::vector<std::string>> DecodedSegments(std::string_view raw) {
  // Splitting comes before decoding, so an escaped slash (%2F) stays inside its segment. One bad
  // escape fails the whole path.
  std::vector<std::string> out;
  for (std::string_view seg : SplitPath(raw)) {
    Result<std::string> d = url::PathUnescape(seg);
    if (!d) return std::nullopt;
    out.push_back(*std::move(d));
  }
  return out;
}

void Redirect(ResponseWriter& w, const ServerRequest& r, std::string path) {
  // The client requests the Location as given, so the query would be lost if it were not repeated
  // there.
  if (!r.raw_query.empty()) path += "?" + r.raw_query;
  w.header().Set("Location", path);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
}

}  // namespace

struct Mux::Routes {
  std::vector<Route> routes;

  // The best route for `method` on `segs`, or null.
  const Route* Find(std::string_view method, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values) const {
    const Route* best = nullptr;
    int best_fit = -1;
    // Matches are collected here and copied out only when a route wins, so a losing or
    // half-matched route cannot overwrite the winner's values.
    std::vector<std::pair<std::string, std::string>> v;
    for (const Route& route : routes) {
      const int fit = MethodFit(route, method);
      if (fit < 0 || !MatchPath(route, segs, &v)) continue;
      int cmp = best == nullptr ? 1 : ComparePaths(route, *best);
      // The method decides only between equally specific paths. HEAD on "/m" fits "GET /m" with 1,
      // "/m" with 0 and "HEAD /m" with 2, so the last wins. Handle's conflict check rules out a
      // tie in both path and fit, so the order of registration does not matter.
      if (cmp == 0) cmp = fit > best_fit ? 1 : -1;
      if (cmp > 0) {
        best = &route;
        best_fit = fit;
        *values = v;
      }
    }
    return best;
  }
};

Mux::Mux() : routes_(std::make_shared<Routes>()) {}

void Mux::Handle(std::string_view pattern, Handler handler) {
  Route route = ParsePattern(pattern);
  if (!handler) BadPattern(pattern, "nil handler");
  for (const Route& r : routes_->routes) {
    // Patterns conflict when method, segment kinds and literals all agree. Wildcard names are
    // ignored, since "/v1/{id}" and "/v1/{other}" match the same paths.
    bool same = r.method == route.method && r.segments.size() == route.segments.size();
    for (size_t i = 0; same && i < r.segments.size(); ++i) {
      same =
          r.segments[i].kind == route.segments[i].kind &&
          (r.segments[i].kind != SegKind::kLiteral || r.segments[i].text == route.segments[i].text);
    }
    if (same) BadPattern(pattern, "conflicts with " + r.pattern);
  }
  route.handler = std::move(handler);
  routes_->routes.push_back(std::move(route));
}

void Mux::Serve(ResponseWriter& w, ServerRequest& r) const {
  // The server sets raw_path only when the escaped path differs from the decoded one, so this is
  // the escaped form either way and is decoded just once, below.
  const std::string& sent = r.raw_path.empty() ? r.path : r.raw_path;
  // A CONNECT target names a host and port, so the clean form of a path does not apply to it.
  if (r.method != "CONNECT") {
    std::string clean = CleanPath(sent);
    if (clean != sent) {
      Redirect(w, r, std::move(clean));
      return;
    }
  }
  std::optional<std::vector<std::string>> segs = DecodedSegments(sent);
  if (!segs) {
    WriteError(w, "400 Bad Request", 400);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  const Route* route = routes_->Find(r.method, *segs, &values);
  // A route without a kRest has matched exactly and is served as it is. back() is valid because
  // ParsePattern stores at least one segment.
  if ((route == nullptr || route->segments.back().kind == SegKind::kRest) && !sent.ends_with('/')) {
    // "/a" when "/a/" would be served exactly by a subtree pattern.
    std::vector<std::string> more = *segs;
    more.emplace_back();
    std::vector<std::pair<std::string, std::string>> unused;
    const Route* sub = routes_->Find(r.method, more, &unused);
    // The size test asks for a subtree rooted right here: "/static" plus the empty segment has
    // two, as "/static/" does, so it redirects; a catch-all "/" has one and does not.
    if (sub != nullptr && sub != route && sub->segments.size() == more.size() &&
        sub->segments.back().kind == SegKind::kRest) {
      Redirect(w, r, sent + "/");
      return;
    }
  }
  if (route != nullptr) {
    r.path_values = std::move(values);
    route->handler(w, r);
    return;
  }
  // No route fitted, so a path that matches here failed on its method. The ordered set drops
  // repeats and sorts: PUT on "/v1/items/a" yields "DELETE, GET, HEAD", with HEAD added because
  // GET routes serve it.
  std::set<std::string> allowed;
  std::vector<std::pair<std::string, std::string>> unused;
  for (const Route& other : routes_->routes) {
    if (other.method.empty() || !MatchPath(other, *segs, &unused)) continue;
    allowed.insert(other.method);
    if (other.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().Set("Allow", std::move(allow));
  WriteError(w, "Method Not Allowed", 405);
}

Handler Mux::AsHandler() const {
  // The capture copies the Mux but shares its table, so the handler keeps working after this Mux
  // is gone.
  return [mux = *this](ResponseWriter& w, ServerRequest& r) { mux.Serve(w, r); };
}

}  // namespace tevu::base::http
