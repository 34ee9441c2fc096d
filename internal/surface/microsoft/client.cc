/*
 * Carries authenticated requests to Microsoft Graph. Call gets a token for the tenant, encodes the
 * body, joins root, version and path, and hands over to Send, which passes ParseGraphError along
 * to shape error answers into a GraphError. Two helpers lead from one answer to the next request:
 * GraphNextPath cuts a next link down to a path in the form Call takes, and GetLocation follows a
 * Location header by its full URL. Both check the target's root or host first, because the bearer
 * travels with the request.
 */
#include "internal/surface/microsoft/client.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/surface/microsoft/internal.h"
#include "internal/surface/surface.h"

namespace tevu::surface::microsoft {

using base::Error;
using base::text::Errorf;
using base::text::TrimSpace;

std::string GraphError::Message() const {
  return base::text::Sprintf("microsoft: %s answered %d %s: %s", op, status, code,
                             message.empty() ? std::string("no message") : message);
}

// The message is built before `g` is moved. Doing both inside the call would leave the order of
// evaluation open, and the text could come from an emptied struct. The error wraps
// ErrProviderRefused whatever the status, while the typed GraphError stays available to
// IsNotFound.
Error NewGraphError(GraphError g) {
  std::string msg = g.Message();
  return Error::Typed(std::move(msg), std::move(g), {ErrProviderRefused()});
}

// Any other kind of error, such as a failure to get a token, holds no GraphError and gives false,
// so it is never mistaken for an absent object.
bool IsNotFound(const Error& err) {
  const GraphError* g = base::As<GraphError>(err);
  return g != nullptr && g->status == 404;
}

std::string Client::Root() const { return RootOr(base_url, kPublicRoot); }

namespace internal_microsoft {

namespace {

// The error body of a Graph error answer; other keys are ignored.
struct ErrorDetail {
  std::string code;
  std::string message;
};
struct ErrorBody {
  ErrorDetail error;
};

// The parameter only picks the overload for the type and is not read.
const base::json::RecordCodec<ErrorDetail>& JsonCodec(const ErrorDetail*) {
  static const base::json::RecordCodec<ErrorDetail> codec("microsoft.errorDetail",
                                                          {
                                                              {"code", &ErrorDetail::code},
                                                              {"message", &ErrorDetail::message},
                                                          });
  return codec;
}

const base::json::RecordCodec<ErrorBody>& JsonCodec(const ErrorBody*) {
  static const base::json::RecordCodec<ErrorBody> codec("microsoft.errorBody",
                                                        {{"error", &ErrorBody::error}});
  return codec;
}

}  // namespace

base::Result<std::string> Token(const base::Context* ctx, const Client& c,
                                std::string_view tenant_id) {
  return BearerToken(ctx, c.credentials, c.secret_ref, tenant_id,
                     "microsoft_graph/" + std::string(tenant_id));
}

Answer Send(const base::Context* ctx, const Client& c, std::string& token, std::string_view method,
            const std::string& url, std::string_view body, const std::string& op) {
  return SendBearer(ctx, {c.doer, c.http_client}, token, method, url, body, op, &ParseGraphError);
}

// The path goes through RedactURL because this label becomes GraphError::op and is printed in
// error messages. `path` brings its own leading slash: "GET", "v1.0" and "/users" give "GET
// /v1.0/users".
std::string Label(std::string_view method, std::string_view version, std::string_view path) {
  return std::string(method) + " /" + std::string(version) + retry::RedactURL(path);
}

// Failures before sending come back as an Answer with an empty result and the error, so callers
// have one place to look. `path` must start with "/" and be escaped already, since it is appended
// to the URL unchanged.
Answer Call(const base::Context* ctx, const Client& c, std::string_view tenant_id,
            std::string_view version, std::string_view method, std::string_view path,
            const base::json::Value* body) {
  base::Result<std::string> token = Token(ctx, c, tenant_id);
  if (!token) return Answer{{}, token.error()};
  base::Result<std::string> encoded = EncodeBody(body);
  if (!encoded) {
    // This exit never reaches Send, so the token is wiped here before its string is released.
    base::crypto::SecureZero(*token);
    return Answer{{}, encoded.error()};
  }
  const std::string url = c.Root() + "/" + std::string(version) + std::string(path);
  return Send(ctx, c, *token, method, url, *encoded, Label(method, version, path));
}

// The status comes from the HTTP result, not from the body. A body that does not decode, such as
// an HTML page from a proxy, is not an error in itself: code and message stay empty, and a 502
// then gets the code "HTTP_502".
Error ParseGraphError(std::string_view op, const retry::Result& result) {
  GraphError g;
  g.op = std::string(op);
  g.status = result.status_code;
  if (base::Result<ErrorBody> b =
          base::json::Decode<ErrorBody>(result.body, base::json::DecodeMode::kLenient)) {
    g.code = b->error.code;
    g.message = BoundedDetail(b->error.message);
  }
  if (g.code.empty()) g.code = base::text::Sprintf("HTTP_%d", result.status_code);
  return NewGraphError(std::move(g));
}

// An empty result without an error means there is no further page. Otherwise the root and version
// are cut off: with version "v1.0", a link of root plus "/v1.0/users?$skip=5" gives
// "/users?$skip=5". The prefix match is exact, letter case included, and a link to another root or
// version is an error.
base::Result<std::string> GraphNextPath(std::string_view root, std::string_view version,
                                        std::string_view next_link) {
  std::string_view link = TrimSpace(next_link);
  if (link.empty()) return std::string();
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const std::string prefix = std::string(root) + "/" + std::string(version);
  // The rest must be a path of its own: "/v1.0evil/x" shares the prefix too.
  if (link.starts_with(prefix) && link.substr(prefix.size()).starts_with('/')) {
    return std::string(link.substr(prefix.size()));
  }
  return Errorf("%w: Graph nextLink is not this client's %s root", ErrProviderUnavailable(),
                version);
}

Error RepeatedPage(std::string_view op) {
  return Errorf("%w: %s: Graph's next link returns to a page already read",
                ErrProviderUnavailable(), op);
}

// Decides whether the bearer may go to a resolved Location. The two known Graph hosts pass over
// https whatever the client's root is. Any other host must equal the root's and use the root's
// scheme or https, so a root on http may move up to https, but one on https never drops to http.
bool LocationAllowed(const base::url::Url& resolved, const base::url::Url& root) {
  const std::string scheme = base::text::ToLower(resolved.scheme);
  const std::string host = base::text::ToLower(resolved.Hostname());
  if ((host == kGlobalHost || host == kUSGovHost) && scheme == "https") return true;
  return base::text::EqualFold(resolved.host, root.host) &&
         (base::text::EqualFold(scheme, root.scheme) || scheme == "https");
}

// An empty header gives an empty string, which GetLocation turns into an error. The checks run on
// the resolved URL, not the raw header, because a relative reference takes its scheme and host
// from the root, and one starting with "//" brings a host of its own.
base::Result<std::string> ResolveLocation(const Client& c, std::string_view location) {
  std::string_view raw = TrimSpace(location);
  if (raw.empty()) return std::string();
  // The trailing slash makes the root count as a directory; without it, resolving a relative
  // reference would replace the last segment of a root that has a path.
  base::Result<base::url::Url> base_url = base::url::Parse(c.Root() + "/");
  if (!base_url) return Errorf("%w: the Graph root is not a URL", ErrProviderUnavailable());
  base::Result<base::url::Url> ref = base::url::Parse(raw);
  if (!ref) return Errorf("%w: Graph's Location header is not a URL", ErrProviderRefused());
  base::url::Url resolved = base::url::ResolveReference(*base_url, *ref);
  if (resolved.user) {
    return Errorf(
        "%w: Graph's Location header carries userinfo, which this adapter will not follow",
        ErrProviderRefused());
  }
  if (!LocationAllowed(resolved, *base_url)) {
    return Errorf(
        "%w: Graph's Location %s is not this client's Graph host, so the bearer is not "
        "sent there",
        ErrProviderRefused(), retry::RedactURL(resolved.String()));
  }
  return resolved.String();
}

// The Location is resolved and checked before a token is requested, so a refused or empty one ends
// here with no credential fetched.
Answer GetLocation(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                   std::string_view location) {
  base::Result<std::string> url = ResolveLocation(c, location);
  if (!url) return Answer{{}, url.error()};
  if (url->empty()) {
    return Answer{{},
                  Errorf("%w: Graph sent an empty Location, so the operation cannot be followed",
                         ErrNotApplied())};
  }
  base::Result<std::string> token = Token(ctx, c, tenant_id);
  if (!token) return Answer{{}, token.error()};
  return Send(ctx, c, *token, "GET", *url, "", "GET " + retry::RedactURL(*url));
}

// Keeps only the unreserved characters of RFC 3986, so "a/b@c" becomes "a%2Fb%40c" and stays one
// segment. "%" is escaped too, so pass raw text: "%2F" would turn into "%252F".
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; the cast keeps b >> 4 within 0 to 15 for bytes above 127. The byte
    // 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string UserBind(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Inside the literal a "'" is doubled; the sub-delimiters, ":" and "@" may
  // stand in a path as they are, so an address reads as itself.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out = std::string(kPublicRoot) + "/v1.0/users('";
  for (char ch : key) {
    const auto b = static_cast<unsigned char>(ch);
    // This test must come before the kKept lookup, which also contains the quote and would let it
    // through single, ending the literal early. "o'neil@x" becomes users('o''neil@x').
    if (ch == '\'') {
      out += "''";
    } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
               kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      // Reached by "/", "#", "%" and non-ASCII bytes, among others: "a#b" becomes "a%23b", which
      // keeps the "#" from starting a fragment.
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  out += "')";
  return out;
}

const std::set<std::string>& TeamsPlanSteps() {
  static const std::set<std::string> steps = {"teams/verify-license", "teams/verify-team",
                                              "teams/add-member", "teams/verify-member"};
  return steps;
}

const std::set<std::string>& DesktopPlanSteps() {
  static const std::set<std::string> steps = {"desktop/verify-licenses", "desktop/verify-policy",
                                              "desktop/add-group-member", "desktop/assign-policy",
                                              "desktop/verify-cloudpc"};
  return steps;
}

// Lookups in the set are case-sensitive, so "callingplan" is not a member.
const std::set<std::string>& NumberTypes() {
  static const std::set<std::string> types = {"directRouting", "callingPlan", "operatorConnect"};
  return types;
}

}  // namespace internal_microsoft

}  // namespace tevu::surface::microsoft
