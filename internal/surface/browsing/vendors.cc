/*
 * Talks to three hosted browser platforms over HTTP, with their fixed differences held in constant
 * Platform records and the rest in the request each client builds. An operation checks its input
 * first; then Call fetches the key, puts it in place, sends the request and turns a failure into a
 * refusal that carries the status and body. Start and Get decode a successful answer into a
 * Session, which Finish validates before it is returned. Reads and lists treat a 404 as nothing
 * found, while starts and releases report it as an error. The clients keep nothing between calls
 * but their settings.
 */
#include "internal/surface/browsing/vendors.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/value.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/base/url/url.h"
#include "internal/surface/surface.h"

namespace tevu::surface::browsing {

namespace {

using base::Error;
using base::json::Value;
using base::text::Errorf;
using base::text::TrimSpace;

// Where a platform takes its key.
enum class KeyPlacement { kHeader, kQuery };

// The views point at string literals and constants, so a Platform owns nothing and can be built at
// compile time.
struct Platform {
  std::string_view default_root;
  std::string_view ref_prefix;  // of the default reference id
  KeyPlacement placement;
  std::string_view key_name;  // header name or query parameter
};

// Call recognises this platform by the address of this object, so pass the constant itself by
// reference; a copy would be treated as a different platform.
constexpr Platform kBrowserbase{kBrowserbaseRoot, "browserbase/", KeyPlacement::kHeader,
                                "X-BB-API-Key"};
constexpr Platform kSteel{kSteelRoot, "steel/", KeyPlacement::kHeader, "steel-api-key"};
// The one platform whose key travels in the URL, which is why Call escapes the key and zeroes the
// URL as well.
constexpr Platform kBrowserless{kBrowserlessRoot, "browserless/", KeyPlacement::kQuery, "token"};

std::string Root(const ClientSettings& c, const Platform& p) {
  std::string_view root = TrimSpace(c.base_url);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root.empty() ? std::string(p.default_root) : std::string(root);
}

// The platform's API key for this one call; the source's bytes are zeroed at once.
base::Result<std::string> ObtainKey(const base::Context* ctx, const ClientSettings& c,
                                    const Platform& p, const Request& request) {
  // Reported as a missing credential rather than dereferenced, so a client with no source wired
  // fails with ErrNoCredential before anything is sent.
  if (c.credentials == nullptr) {
    return Errorf("%w: no credential source is wired for tenant %q", ErrNoCredential(),
                  request.tenant_id);
  }
  // The last argument is the default reference id, for example "steel/" plus "proj-1". A reference
  // that names another tenant fails here, before the source is asked.
  base::Result<types::SecretRef> ref = BindSecretRef(
      c.secret_ref, request.tenant_id, std::string(p.ref_prefix) + request.project_id);
  if (!ref) return Errorf("%w: %w", ErrNoCredential(), ref.error());
  base::Result<std::string> got = c.credentials->Resolve(ctx, *ref);
  if (!got) {
    return Errorf("%w: tenant %q: %w", ErrNoCredential(), request.tenant_id, got.error());
  }
  // An empty key would otherwise go out as a blank header or "token=", and the failure would look
  // like the platform's refusal instead of a missing credential.
  if (got->empty()) {
    return Errorf("%w: the source returned nothing for tenant %q", ErrNoCredential(),
                  request.tenant_id);
  }
  // Copies by pointer and length into a new buffer, so a key containing a NUL byte keeps its full
  // length. The copy has to come before the source's bytes are zeroed.
  std::string key(got->data(), got->size());
  base::crypto::SecureZero(*got);
  return key;
}

// What one exchange gave: the body of a success, or the refusal carrying the
// answer.
struct Exchange {
  int status = 0;
  std::string body;
};

// Makes one logical exchange; the doer may send several attempts for it. The path must start with
// "/" and carry no query of its own, because the key may be appended after a "?".
base::Result<Exchange> Call(const base::Context* ctx, const ClientSettings& c, const Platform& p,
                            const Request& request, std::string_view method, std::string_view path,
                            const std::string& body) {
  // Comes first so that a credential failure ends the call with no request sent.
  base::Result<std::string> key = ObtainKey(ctx, c, p, request);
  if (!key) return key.error();
  std::string url = Root(c, p) + std::string(path);
  base::http::Header header;
  if (p.placement == KeyPlacement::kQuery) {
    // Escaping keeps the key in one piece: "+", "/" and "=" become "%2B", "%2F" and "%3D", where a
    // bare "+" could be read as a space.
    url += "?" + std::string(p.key_name) + "=" + base::url::QueryEscape(*key);
  } else {
    header.Set(p.key_name, *key);
  }
  // Browserbase leaves the content type to the retrying client's default.
  if (!body.empty() && &p != &kBrowserbase) header.Set("Content-Type", "application/json");

  retry::Answer answer;
  if (c.doer != nullptr) {
    answer = c.doer->Do(ctx, method, url, header, body);
  } else {
    // This doer lives for the one call only; set ClientSettings::doer to share one between calls.
    retry::Doer doer = retry::New({.client = c.http_client});
    answer = doer.Do(ctx, method, url, header, body);
  }
  // Both strings are needed until the exchange ends, and clearing them ahead of the error check
  // covers the success and failure returns alike.
  base::crypto::SecureZero(*key);
  base::crypto::SecureZero(url);
  if (answer.error) {
    // The status and body travel as a typed payload, so NotFound can test the status without
    // parsing text. The listed causes let base::Is match both ErrProviderRefused and the
    // underlying error, such as a retry or header failure.
    ExchangeAnswer info;
    info.status = answer.result.status_code;
    info.body = answer.result.body;
    return Error::Typed(
        base::text::Sprintf("%s: %s", ErrProviderRefused().Message(), answer.error->Message()),
        std::move(info), {ErrProviderRefused(), *answer.error});
  }
  return Exchange{answer.result.status_code, std::move(answer.result.body)};
}

// Only a refusal that carries an answer can qualify. A missing credential has no ExchangeAnswer,
// and an exchange that got no answer has status 0.
bool NotFound(const Error& err) {
  const ExchangeAnswer* a = base::As<ExchangeAnswer>(err);
  return base::Is(err, ErrProviderRefused()) && a != nullptr && a->status == 404;
}

// Reads a text member: absent or null is empty; another type fails.
bool Text(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.Find(key);
  // The output is left untouched here, so callers pass in a string that is already empty.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->string_value();
  return true;
}

// Follows the same rule as Text for absent and null, leaving the caller's initial value in place.
// The whole number text must be a decimal integer that fits: "90000" is read, while "1.5" and
// "9e4" fail because parsing stops before the end.
bool Int(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  const std::string& t = v->number_text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

// The answer as an object; null reads as an object with nothing in it.
std::optional<Value> Object(std::string_view body) {
  // An empty body is not a JSON value, so it yields nullopt, just as "<html>" or an array does.
  base::Result<Value> v = base::json::ParseOne(body);
  if (!v) return std::nullopt;
  if (v->is_null()) return Value::EmptyObject();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Labels a new session with its surface and tenant; the start bodies of Browserbase and Steel
// carry it as "userMetadata".
Value Tags(const Request& request) {
  Value tags = Value::EmptyObject();
  tags.Set(std::string(kSurfaceTag), Value::FromString(request.surface_id));
  tags.Set(std::string(kTenantTag), Value::FromString(request.tenant_id));
  return tags;
}

// Seconds as milliseconds; nullopt when the product does not fit.
std::optional<int64_t> Millis(int64_t seconds) {
  int64_t out;
  // The largest value that fits is 9223372036854775 seconds; one more overflows and gives nullopt
  // instead of a wrapped, possibly negative timeout.
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &out)) return std::nullopt;
  return out;
}

// Last check on a session built from an answer: a platform that returns no id, or one that is not
// a valid handle such as "a b", produces an error and not an unusable session.
base::Result<Session> Finish(Session s) {
  if (base::Result<void> ok = s.Validate(); !ok) return ok.error();
  return s;
}

// Browserbase and Steel read answers alike except for the times.
base::Result<Session> ReadBrowserbase(std::string_view body, const Request& request) {
  std::optional<Value> v = Object(body);
  Session s;
  // These two go through locals because the id is trimmed and the status is mapped; the other
  // members are stored as received.
  std::string id, status;
  if (!v || !Text(*v, "id", &id) || !Text(*v, "status", &status) ||
      !Text(*v, "projectId", &s.project_id) || !Text(*v, "startedAt", &s.started_at) ||
      !Text(*v, "expiresAt", &s.expires_at)) {
    return Errorf("%w: the browser provider's answer could not be read", ErrProviderRefused());
  }
  s.id = std::string(TrimSpace(id));
  s.surface_id = request.surface_id;
  // A status word that ParseStatus does not know is kept as kUnknown and does not fail the call,
  // so a new word from the platform leaves the session readable.
  s.status = ParseStatus(status).value_or(Status::kUnknown);
  return Finish(std::move(s));
}

// Steel gives a creation time and a timeout in milliseconds instead of an end time, so expires_at
// is computed here.
base::Result<Session> ReadSteel(std::string_view body, const Request& request) {
  std::optional<Value> v = Object(body);
  Session s;
  std::string id, status;
  int64_t timeout_ms = 0;
  if (!v || !Text(*v, "id", &id) || !Text(*v, "status", &status) ||
      !Text(*v, "projectId", &s.project_id) || !Text(*v, "createdAt", &s.started_at) ||
      !Int(*v, "timeout", &timeout_ms)) {
    return Errorf("%w: Steel's answer could not be read", ErrProviderRefused());
  }
  s.id = std::string(TrimSpace(id));
  s.surface_id = request.surface_id;
  s.status = ParseStatus(status).value_or(Status::kUnknown);
  // With no timeout, or one of zero or less, there is no end to compute and expires_at stays
  // empty.
  if (timeout_ms > 0) {
    base::Result<base::Time> created = base::Parse(base::kRFC3339, s.started_at);
    // A time that does not parse, such as "yesterday", costs only expires_at; the session is still
    // returned.
    if (created) {
      // Normalised to UTC whole seconds: 03:04:05.5+02:00 is 01:04:05.5Z, and adding 90000 ms
      // gives 01:05:35.5Z, written as 01:05:35Z.
      base::Time end = created->Add(base::Duration::kMillisecond * timeout_ms).UTC();
      s.expires_at = end.Truncate(base::Duration::kSecond).Format(base::kRFC3339);
    }
  }
  return Finish(std::move(s));
}

using SessionReader = base::Result<Session> (*)(std::string_view body, const Request& request);

// Get of the platforms that publish a read: a 404 is a session gone.
base::Result<std::optional<Session>> GetSession(const base::Context* ctx, const ClientSettings& c,
                                                const Platform& p, const Request& request,
                                                std::string_view id, SessionReader read) {
  // A throwaway Session borrows the handle rules for the caller's id, so a bad id fails before the
  // key is fetched or a request is made.
  if (base::Result<void> ok = Session{.id = std::string(id)}.Validate(); !ok) return ok.error();
  base::Result<Exchange> x = Call(ctx, c, p, request, "GET", "/v1/sessions/" + PathEscape(id), "");
  if (!x) {
    // An empty optional is a successful answer, so callers must check both the Result and the
    // optional inside it.
    if (NotFound(x.error())) return std::optional<Session>();
    return x.error();
  }
  base::Result<Session> s = read(x->body, request);
  if (!s) return s.error();
  return std::optional<Session>(std::move(*s));
}

// FindLive of the platforms that list sessions: a 404 is an empty list.
base::Result<std::optional<Session>> FindLiveSession(const base::Context* ctx,
                                                     const ClientSettings& c, const Platform& p,
                                                     const Request& request) {
  base::Result<Exchange> x = Call(ctx, c, p, request, "GET", "/v1/sessions", "");
  if (!x) {
    if (NotFound(x.error())) return std::optional<Session>();
    return x.error();
  }
  return DecodeSessionList(x->body, request);
}

}  // namespace

std::string PathEscape(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that values from 128 up index kHex correctly. Each byte is
  // escaped on its own: "/" is 0x2F and becomes "%2F", and a two-byte UTF-8 letter becomes two
  // escapes.
  for (unsigned char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Browserbase.

base::Result<Session> Browserbase::Start(const base::Context* ctx, const Request& request) {
  // Spaces alone count as no project, and the refusal comes before the credential lookup.
  if (TrimSpace(request.project_id).empty()) {
    return Errorf(
        "%w: a browser session needs a project id, because the session must belong to an "
        "account somebody owns",
        ErrProviderRefused());
  }
  Value body = Value::EmptyObject();
  // Optional settings are left out when unset, so the platform's own defaults apply. The timeout
  // is sent here in seconds, unlike in the other two clients.
  if (request.keep_alive) body.Set("keepAlive", Value::FromBool(true));
  body.Set("projectId", Value::FromString(request.project_id));
  if (!request.region.empty()) body.Set("region", Value::FromString(request.region));
  if (request.timeout_seconds > 0) body.Set("timeout", Value::FromInt(request.timeout_seconds));
  body.Set("userMetadata", Tags(request));
  base::Result<Exchange> x =
      Call(ctx, *this, kBrowserbase, request, "POST", "/v1/sessions", base::json::Write(body));
  if (!x) return x.error();
  return ReadBrowserbase(x->body, request);
}

base::Result<std::optional<Session>> Browserbase::Get(const base::Context* ctx,
                                                      const Request& request, std::string_view id) {
  return GetSession(ctx, *this, kBrowserbase, request, id, ReadBrowserbase);
}

base::Result<bool> Browserbase::Release(const base::Context* ctx, const Request& request,
                                        std::string_view id) {
  if (base::Result<void> ok = Session{.id = std::string(id)}.Validate(); !ok) return ok.error();
  base::Result<Exchange> x =
      Call(ctx, *this, kBrowserbase, request, "POST", "/v1/sessions/" + PathEscape(id),
           R"({"status":"REQUEST_RELEASE"})");
  // Any success status counts as released and the body is not read, so even an answer that is not
  // JSON gives true.
  if (!x) return x.error();
  return true;
}

base::Result<std::optional<Session>> Browserbase::FindLive(const base::Context* ctx,
                                                           const Request& request) {
  return FindLiveSession(ctx, *this, kBrowserbase, request);
}

// Steel.

base::Result<Session> Steel::Start(const base::Context* ctx, const Request& request) {
  if (TrimSpace(request.project_id).empty()) {
    return Errorf(
        "%w: a Steel session needs a project id, because the session must belong to an account "
        "somebody owns",
        ErrProviderRefused());
  }
  Value body = Value::EmptyObject();
  body.Set("projectId", Value::FromString(request.project_id));
  if (!request.region.empty()) body.Set("region", Value::FromString(request.region));
  if (request.timeout_seconds > 0) {
    // Steel takes milliseconds, so 90 becomes 90000. A value too large to convert is refused
    // before any request.
    std::optional<int64_t> ms = Millis(request.timeout_seconds);
    if (!ms) return Errorf("%w: the Steel request could not be encoded", ErrProviderRefused());
    body.Set("timeout", Value::FromInt(*ms));
  }
  body.Set("userMetadata", Tags(request));
  base::Result<Exchange> x =
      Call(ctx, *this, kSteel, request, "POST", "/v1/sessions", base::json::Write(body));
  if (!x) return x.error();
  return ReadSteel(x->body, request);
}

base::Result<std::optional<Session>> Steel::Get(const base::Context* ctx, const Request& request,
                                                std::string_view id) {
  return GetSession(ctx, *this, kSteel, request, id, ReadSteel);
}

base::Result<bool> Steel::Release(const base::Context* ctx, const Request& request,
                                  std::string_view id) {
  if (base::Result<void> ok = Session{.id = std::string(id)}.Validate(); !ok) return ok.error();
  base::Result<Exchange> x =
      Call(ctx, *this, kSteel, request, "POST", "/v1/sessions/" + PathEscape(id) + "/release", "");
  if (!x) return x.error();
  std::optional<Value> v = Object(x->body);
  // This points into v, so v must stay alive until the result is computed.
  const Value* success = v ? v->Find("success") : nullptr;
  if (!v || (success != nullptr && !success->is_null() && !success->is_bool())) {
    return Errorf("%w: Steel's release answer could not be read", ErrProviderRefused());
  }
  // An absent or null "success" means not released: false is a readable answer, distinct from the
  // errors above.
  return success != nullptr && success->is_bool() && success->bool_value();
}

base::Result<std::optional<Session>> Steel::FindLive(const base::Context* ctx,
                                                     const Request& request) {
  return FindLiveSession(ctx, *this, kSteel, request);
}

// Browserless.

base::Result<Session> Browserless::Start(const base::Context* ctx, const Request& request) {
  // With no timeout this is written as "{}", which is not empty, so Call still sets the JSON
  // content type.
  Value body = Value::EmptyObject();
  if (request.timeout_seconds > 0) {
    std::optional<int64_t> ms = Millis(request.timeout_seconds);
    if (!ms) {
      return Errorf("%w: the Browserless request could not be encoded", ErrProviderRefused());
    }
    body.Set("ttl", Value::FromInt(*ms));
  }
  base::Result<Exchange> x =
      Call(ctx, *this, kBrowserless, request, "POST", "/session", base::json::Write(body));
  if (!x) return x.error();
  std::optional<Value> v = Object(x->body);
  std::string id;
  if (!v || !Text(*v, "id", &id)) {
    return Errorf("%w: Browserless's answer could not be read", ErrProviderRefused());
  }
  Session s;
  s.id = std::string(TrimSpace(id));
  s.surface_id = request.surface_id;
  // Only the id is read from the answer; the status is set to running and the project is copied
  // from the request.
  s.status = Status::kRunning;
  s.project_id = request.project_id;
  return Finish(std::move(s));
}

base::Result<std::optional<Session>> Browserless::Get(const base::Context*, const Request&,
                                                      std::string_view id) {
  // Checked first so that a malformed id reports a bad handle, and only a valid one reaches the
  // ErrNoRead answer.
  if (base::Result<void> ok = Session{.id = std::string(id)}.Validate(); !ok) return ok.error();
  return Errorf(
      "%w: Browserless's Session API documents create and stop only, so session %s cannot be "
      "read back; use the Browserless dashboard to observe it",
      ErrNoRead(), std::string(id));
}

base::Result<bool> Browserless::Release(const base::Context* ctx, const Request& request,
                                        std::string_view id) {
  if (base::Result<void> ok = Session{.id = std::string(id)}.Validate(); !ok) return ok.error();
  base::Result<Exchange> x =
      Call(ctx, *this, kBrowserless, request, "DELETE", "/session/" + PathEscape(id), "");
  if (!x) return x.error();
  return true;
}

// The config holds the pointer without owning the client, so the client must outlive the provider
// built from it. The authority_fields name answer members that the readers above do not decode.
SurfaceProvider::Config BrowserbaseConfig(Browserbase* client) {
  return {.provider = client,
          .vendor = "browserbase",
          .api_version = "browserbase v1 (the vendor's documented HTTP API)",
          .authority_fields = {"connectUrl", "seleniumRemoteUrl", "signingKey"}};
}

SurfaceProvider::Config SteelConfig(Steel* client) {
  return {.provider = client,
          .vendor = "steel",
          .api_version = "steel v1 (the vendor's documented OpenAPI)",
          .authority_fields = {"websocketUrl", "debugUrl", "sessionViewerUrl"}};
}

SurfaceProvider::Config BrowserlessConfig(Browserless* client) {
  return {.provider = client,
          .vendor = "browserless",
          .api_version = "browserless v1 (the vendor's documented Session API)",
          .authority_fields = {"connect", "stop", "browserQL"}};
}

}  // namespace tevu::surface::browsing
