// The one HTTP client of every call to the WorkOS API: it adds the API key,
// retries only what is safe to repeat with a capped, doubling backoff that
// honours a short Retry-After, refuses redirects that leave the API's
// origin, bounds the answer it reads, turns a non-2xx answer into a typed
// status error and removes the request's secrets from that error's text.
//
//   WorkOSClient api("https://api.workos.com", key, WorkOSClientOptions{
//       .transport = &curl, .attempts = 3});
//   Result<std::string> body = api.Get(ctx, "/directory_users", query, ErrCredential());
//
// Holds no state that changes after it is built; one client may serve
// several calls at once when its transport can.
#ifndef TEVU_INTERNAL_IDENTITY_WORKOS_CLIENT_H_
#define TEVU_INTERNAL_IDENTITY_WORKOS_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/value.h"
#include "internal/base/time/duration.h"
#include "internal/base/url/url.h"
#include "internal/identity/redirect.h"

namespace tevu::identity {

inline constexpr int64_t kWorkOSMaxBodyBytes = 1 << 20;

// Secrets shorter than this are not looked for in error texts: too short to
// find reliably, they would blank out ordinary words.
inline constexpr size_t kWorkOSMinSecretBytes = 8;

// The waits between attempts and the longest Retry-After honoured.
inline constexpr base::Duration kWorkOSDefaultBackoff = base::Duration::kMillisecond * 250;
inline constexpr base::Duration kWorkOSMaxWait = base::Duration::kSecond * 5;

// A non-2xx answer: "WorkOS answered %s for %s %s%s" (status line, method,
// path, detail).
struct WorkOSStatusError : base::ErrorPayload {
  int status = 0;
  std::string status_text;  // "503 Service Unavailable"
  std::string method;
  std::string path;
  std::string detail;  // ": " and the service's detail in one line, or empty
  std::string Message() const;
};

// ": " and the detail of a WorkOS error answer (message; else error as text
// or as code and message; then error_description), made one line, or empty.
// Keys match in any letter case; a body that does not decode as that object
// (not JSON, a member of another type) gives no detail.
std::string WorkOSErrorDetail(std::string_view body);

// Waits `d` or until the context ends (its error).
base::Result<void> SleepContext(const base::Context* ctx, base::Duration d);

// The wait a Retry-After value asks for: whole seconds above 0, at most 5
// seconds; anything else none.
base::Duration RetryAfterFromHeader(std::string_view value);

struct WorkOSRequest {
  std::string method = "GET";
  std::string path;
  base::url::Values query;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;  // replace headers of the same name
  bool idempotent = false;
  bool omit_auth = false;
  std::optional<base::Error> wrap;  // ErrInvalid when absent
};

struct WorkOSClientOptions {
  base::http::Transport* transport = nullptr;  // none: every call is refused
  base::Duration timeout;                      // per call; <= 0 means 15 seconds
  RedirectRule check_redirect;                 // the caller's own rule, asked last
  int attempts = 0;                            // <= 0 means 1
  base::Duration backoff;                      // <= 0 means 250 ms
  bool allow_insecure_http = false;
  // The wait between attempts; SleepContext when empty.
  std::function<base::Result<void>(const base::Context*, base::Duration)> sleep;
};

class WorkOSClient {
 public:
  WorkOSClient(std::string_view base_url, std::string api_key, WorkOSClientOptions options);

  // Up to `attempts` attempts of `req`. A retry-safe request (declared
  // idempotent, GET/PUT/DELETE/HEAD, or a non-empty "Idempotency-Key") is
  // retried after a transport, read or 5xx failure; any request after a
  // 429. The last retried failure reads "%w (after %d attempts)"; a wait
  // ended by the context "%w: %w" (the context's error first).
  [[nodiscard]] base::Result<std::string> Do(const base::Context* ctx,
                                             const WorkOSRequest& req) const;
  [[nodiscard]] base::Result<std::string> Get(const base::Context* ctx, std::string_view path,
                                              base::url::Values query,
                                              const base::Error& wrap) const;
  // The payload as JSON, posted without the API key (retried only after 429).
  [[nodiscard]] base::Result<std::string> PostJSONAnonymous(const base::Context* ctx,
                                                            std::string_view path,
                                                            const base::json::Value& payload,
                                                            const base::Error& wrap) const;

  // The values a failed answer's text must never show: the API key and the
  // secret fields of a form or JSON body, each only when 8 bytes or longer.
  std::vector<std::string> RequestSecrets(const WorkOSRequest& req) const;

 private:
  struct Attempt {
    std::optional<std::string> body;
    bool retryable = false;
    base::Duration retry_after;
    std::optional<base::Error> error;
  };
  Attempt Send(const base::Context* ctx, const WorkOSRequest& req, const std::string& endpoint,
               bool retry_safe, const base::Error& wrap) const;

  std::string base_url_;
  std::string api_key_;
  std::optional<base::http::Client> client_;
  base::Duration timeout_;
  int attempts_;
  base::Duration backoff_;
  std::function<base::Result<void>(const base::Context*, base::Duration)> sleep_;
};

// `err` with every occurrence of each non-empty secret in its text shown as
// "<redacted>"; it still unwraps to `err`.
base::Error RedactError(const base::Error& err, const std::vector<std::string>& secrets);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_WORKOS_CLIENT_H_
