/*
 * Sends requests to the Google APIs and turns error answers into errors that callers can test.
 * Call encodes a JSON body and hands it to CallEncoded, which gets a token, builds the URL and a
 * label, and passes both to SendBearer with ParseGoogleError as the reader of error answers. The
 * GoogleError made there travels inside the returned error, where IsNotFound and IsConflict look
 * it up. Nothing is kept between calls except constant tables and one fixed error.
 */
#include "internal/surface/google/client.h"

#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/surface/google/internal.h"
#include "internal/surface/surface.h"

namespace tevu::surface::google {

using base::Error;
using base::text::Errorf;
using base::text::TrimSpace;

// For op "GET /v1/x", status 403 and reason "forbidden", an empty canonical and message give
// "google: GET /v1/x answered 403 HTTP_403/forbidden: no message".
std::string GoogleError::Message() const {
  std::string status_text =
      canonical.empty() ? base::text::Sprintf("HTTP_%d", status) : std::string(canonical);
  if (!reason.empty()) status_text += "/" + reason;
  return base::text::Sprintf("google: %s answered %d %s: %s", op, status, status_text,
                             message.empty() ? std::string("no message") : message);
}

Error NewGoogleError(GoogleError g) {
  // The text has to be made first, because the next line moves `g` away.
  std::string msg = g.Message();
  return Error::Typed(std::move(msg), std::move(g), {ErrProviderRefused()});
}

const Error& ErrConcurrentChange() {
  static const Error err =
      Error::New("google: the resource changed between the read and the write");
  return err;
}

bool IsNotFound(const Error& err) {
  const GoogleError* g = base::As<GoogleError>(err);
  // The lookup gives null for an error that holds no GoogleError, such as a missing token, so such
  // a failure is not taken for an absent resource.
  return g != nullptr && g->status == 404;
}

bool IsConflict(const Error& err) {
  const GoogleError* g = base::As<GoogleError>(err);
  // Both signs are checked because the status in the body can say ABORTED under an HTTP status
  // other than 409.
  return g != nullptr && (g->status == 409 || base::text::EqualFold(g->canonical, "ABORTED"));
}

std::string Client::Root(const API& api) const { return RootOr(base_url, api.root); }

Client NewClient(CredentialSource* creds) { return Client{.credentials = creds}; }

namespace internal_google {

namespace {

// The error body of a Google error answer; other keys are ignored.
struct ErrorItem {
  std::string reason;
  std::string domain;
  std::string message;
};
struct ErrorDetail {
  int64_t code = 0;
  std::string message;
  std::string status;
  std::vector<ErrorItem> errors;
};
struct ErrorBody {
  ErrorDetail error;
};

// The pointer is never read; its type alone selects the overload. Each codec is built on first use
// and then shared.
const base::json::RecordCodec<ErrorItem>& JsonCodec(const ErrorItem*) {
  static const base::json::RecordCodec<ErrorItem> codec("google.errorItem",
                                                        {
                                                            {"reason", &ErrorItem::reason},
                                                            {"domain", &ErrorItem::domain},
                                                            {"message", &ErrorItem::message},
                                                        });
  return codec;
}
const base::json::RecordCodec<ErrorDetail>& JsonCodec(const ErrorDetail*) {
  static const base::json::RecordCodec<ErrorDetail> codec("google.errorDetail",
                                                          {
                                                              {"code", &ErrorDetail::code},
                                                              {"message", &ErrorDetail::message},
                                                              {"status", &ErrorDetail::status},
                                                              {"errors", &ErrorDetail::errors},
                                                          });
  return codec;
}
const base::json::RecordCodec<ErrorBody>& JsonCodec(const ErrorBody*) {
  static const base::json::RecordCodec<ErrorBody> codec("google.errorBody",
                                                        {{"error", &ErrorBody::error}});
  return codec;
}

}  // namespace

base::Result<std::string> Token(const base::Context* ctx, const Client& c,
                                std::string_view tenant_id) {
  // For tenant "acme" the last argument is "google/acme", the reference id used when secret_ref is
  // empty.
  return BearerToken(ctx, c.credentials, c.secret_ref, tenant_id,
                     "google/" + std::string(tenant_id));
}

// The label ends up in error texts, so the path goes through RedactURL first. For prefix "v1" and
// path "/customers/x" a GET reads "GET /v1/customers/x".
std::string Label(std::string_view method, const API& api, std::string_view path) {
  return std::string(method) + " /" + std::string(api.prefix) + retry::RedactURL(path);
}

Answer Call(const base::Context* ctx, const Client& c, std::string_view tenant_id, const API& api,
            std::string_view method, std::string_view path, const base::json::Value* body) {
  base::Result<std::string> encoded = EncodeBody(body);
  // A body that cannot be encoded ends the call before a token is fetched.
  if (!encoded) return Answer{{}, encoded.error()};
  return CallEncoded(ctx, c, tenant_id, api, method, path, *encoded);
}

// Takes a body that is already text and fetches a token on each call, so a changed credential is
// picked up by the next request.
Answer CallEncoded(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                   const API& api, std::string_view method, std::string_view path,
                   std::string_view encoded) {
  base::Result<std::string> token = Token(ctx, c, tenant_id);
  if (!token) return Answer{{}, token.error()};
  // `path` must begin with "/", since no separator is added before it; the root must not end in
  // one.
  const std::string url = c.Root(api) + "/" + std::string(api.prefix) + std::string(path);
  const std::string op = Label(method, api, path);

  return SendBearer(ctx, {c.doer, c.http_client}, *token, method, url, encoded, op,
                    &ParseGoogleError);
}

Error ParseGoogleError(std::string_view op, const retry::Result& result) {
  GoogleError g;
  g.op = std::string(op);
  g.status = result.status_code;
  // Op and status are set before this, so an answer whose body is not the expected JSON still
  // gives a usable error, with code 0 and the status printed as HTTP_<status>.
  if (base::Result<ErrorBody> b =
          base::json::Decode<ErrorBody>(result.body, base::json::DecodeMode::kLenient)) {
    g.code = b->error.code;
    g.canonical = b->error.status;
    g.message = BoundedDetail(b->error.message);
    // The list may be absent or empty, and front() on an empty vector is undefined, hence the
    // check.
    if (!b->error.errors.empty()) g.reason = b->error.errors.front().reason;
  }
  return NewGoogleError(std::move(g));
}

std::string PathSegment(std::string_view text) { return base::url::PathEscape(text); }

std::string QueryEscape(std::string_view text) { return base::url::QueryEscape(text); }

// Escapes a resource name piece by piece so that its slashes stay separators: " /spaces/a b/ "
// becomes "/spaces/a%20b". An empty name gives "/".
std::string ResourcePath(std::string_view name) {
  std::string_view n = TrimSpace(name);
  while (n.starts_with('/')) n.remove_prefix(1);
  while (n.ends_with('/')) n.remove_suffix(1);
  std::string out;
  for (std::string_view rest = n;;) {
    const size_t slash = rest.find('/');
    // On the last piece `slash` is npos, and substr then takes all that remains.
    out += "/" + PathSegment(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace internal_google

}  // namespace tevu::surface::google
