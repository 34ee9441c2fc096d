/*
 * Turns a request description into one or more HTTP exchanges and hands back either the body of a
 * 2xx answer or a wrapped error. Do settles the endpoint, the wrapping error and whether a repeat
 * is safe, then loops over Send, which makes one exchange and reports in an Attempt whether a
 * failure may be repeated and how long the service asked to wait. On a non-2xx answer Send builds
 * the error text from the service's own detail and redacts it before storing it. The settings are
 * fixed in the constructor and the request methods are const, so calls share only the transport
 * and the sleeper.
 */
#include "internal/identity/workos_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"
#include "internal/identity/evidence.h"

namespace tevu::identity {

using base::Duration;
using base::json::Value;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// A WorkOS error answer, read leniently (unknown keys ignored, keys matched
// ignoring letter case); `error` is a text or an object of its own.
struct ErrorBody {
  std::string message;
  // Kept as an undecoded Value because the service sends either a text or an object here; a fixed
  // string type would make the object form fail the whole decode.
  Value error;
  std::string error_description;
};

// The object form of `error`, decoded in a second step from the Value held in ErrorBody.
struct ErrorObject {
  std::string code;
  std::string message;
};

// The unnamed pointer is never read; its type only selects the overload. The static codec is built
// once, on the first call.
const base::json::RecordCodec<ErrorBody>& JsonCodec(const ErrorBody*) {
  static const base::json::RecordCodec<ErrorBody> codec(
      "identity.workosErrorBody", {{"message", &ErrorBody::message},
                                   {"error", &ErrorBody::error},
                                   {"error_description", &ErrorBody::error_description}});
  return codec;
}

const base::json::RecordCodec<ErrorObject>& JsonCodec(const ErrorObject*) {
  static const base::json::RecordCodec<ErrorObject> codec(
      "identity.workosErrorObject",
      {{"code", &ErrorObject::code}, {"message", &ErrorObject::message}});
  return codec;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Replaces every occurrence of `from` in `s`.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again. `from` must not be empty, since an empty text is found at every position and
  // the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

std::string WorkOSStatusError::Message() const {
  return "WorkOS answered " + status_text + " for " + method + " " + path + detail;
}

// For example, an `error` of "invalid_grant" with an `error_description` of "code\nexpired" gives
// ": invalid_grant: code expired".
std::string WorkOSErrorDetail(std::string_view body) {
  base::Result<ErrorBody> b = base::json::Decode<ErrorBody>(body);
  if (!b) return "";
  std::string text(TrimSpace(b->message));
  if (text.empty()) {
    // `error` counts only when `message` is blank; the description is added in either case.
    if (b->error.is_string()) {
      text = std::string(TrimSpace(b->error.string_value()));
    } else if (b->error.is_object()) {
      ErrorObject e;
      if (base::json::DecodeInto(b->error, e)) {
        const std::string_view code = TrimSpace(e.code);
        const std::string_view message = TrimSpace(e.message);
        // The separator appears only when both parts are there, so a lone code or a lone message
        // stands without a stray colon.
        text = code.empty() || message.empty() ? std::string(code) + std::string(message)
                                               : std::string(code) + ": " + std::string(message);
      }
    }
  }
  if (const std::string_view desc = TrimSpace(b->error_description); !desc.empty()) {
    text = text.empty() ? std::string(desc) : text + ": " + std::string(desc);
  }
  const std::string line = OneLine(text);
  // The leading ": " belongs to the detail, so WorkOSStatusError::Message can append it after the
  // path without testing for empty.
  return line.empty() ? "" : ": " + line;
}

base::Result<void> SleepContext(const base::Context* ctx, Duration d) {
  if (d <= Duration()) {
    // Even with nothing to wait for, an ended context is reported, so a retry loop stops on it.
    if (auto err = base::ContextErr(ctx)) return *err;
    return base::Ok();
  }
  // The steady clock keeps the wait's length independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
  for (;;) {
    // Checked before the time, so a context that ended during the last slice wins over a finished
    // wait.
    if (auto err = base::ContextErr(ctx)) return *err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return base::Ok();
    // The context is polled rather than waited on, so sleeping in slices of at most 5 ms bounds
    // how late a cancellation is noticed; the last slice shrinks to the time left.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)));
  }
}

Duration RetryAfterFromHeader(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  // Nine digits keep the arithmetic in range: 999999999 seconds is about 1e18 nanoseconds, which
  // fits in 64 signed bits. A longer value counts as no wait.
  if (v.empty() || v.size() > 9) return Duration();
  int64_t seconds = 0;
  for (char c : v) {
    // Signs, fractions and HTTP dates all end here; the zero result lets the backoff in Do decide
    // the pause.
    if (c < '0' || c > '9') return Duration();
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds <= 0) return Duration();
  return std::min(Duration::kSecond * seconds, kWorkOSMaxWait);
}

base::Error RedactError(const base::Error& err, const std::vector<std::string>& secrets) {
  base::Error out = err;
  for (const std::string& s : secrets) {
    // Skipping the empty secret keeps ReplaceAll from looping forever, and skipping a secret that
    // does not occur avoids a needless wrapping layer.
    if (s.empty() || out.Message().find(s) == std::string::npos) continue;
    // Each hit wraps the error so far, so base::Is and base::As still reach the first one. Only
    // the outer text is rewritten; the wrapped errors keep theirs.
    out = base::Error::Wrap(ReplaceAll(out.Message(), s, "<redacted>"), {out});
  }
  return out;
}

// Values of zero or below become usable defaults here, so the other methods need no checks;
// attempts_ is at least 1, for instance.
WorkOSClient::WorkOSClient(std::string_view base_url, std::string api_key,
                           WorkOSClientOptions options)
    : api_key_(std::move(api_key)),
      timeout_(options.timeout > Duration() ? options.timeout : Duration::kSecond * 15),
      attempts_(options.attempts > 0 ? options.attempts : 1),
      backoff_(options.backoff > Duration() ? options.backoff : kWorkOSDefaultBackoff),
      sleep_(options.sleep ? std::move(options.sleep) : SleepContext) {
  base_url_ = std::string(base_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Without a transport client_ stays empty, which Do takes as not configured.
  if (options.transport != nullptr) {
    client_.emplace(*options.transport,
                    base::http::ClientOptions{
                        .follow_redirects = true,
                        .max_redirects = 1000,  // the pinned rule bounds the chain
                        .check_redirect = PinnedRedirectRule(options.allow_insecure_http,
                                                             std::move(options.check_redirect))});
  }
}

std::vector<std::string> WorkOSClient::RequestSecrets(const WorkOSRequest& req) const {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    // With the limit at 8 bytes, "s3cr3t-8" is listed and "sev3n-7" is not.
    if (v.size() >= kWorkOSMinSecretBytes) out.emplace_back(v);
  };
  add(api_key_);
  if (req.body.empty()) return out;
  if (req.content_type == "application/x-www-form-urlencoded") {
    base::url::ParsedQuery form = base::url::ParseQuery(req.body);
    if (form.error) return out;
    for (std::string_view key : {"client_secret", "client_assertion", "assertion", "refresh_token",
                                 "code", "identity_assertion"}) {
      auto it = form.values.find(std::string(key));
      if (it != form.values.end() && !it->second.empty()) add(it->second.front());
    }
    return out;
  }
  // Any content type other than the form one is tried as JSON; if the body is not a JSON object,
  // the list ends with what was added before.
  base::Result<Value> v = base::json::ParseOne(req.body);
  if (!v || !v->is_object()) return out;
  for (std::string_view key : {"client_secret", "client_assertion", "assertion", "refresh_token",
                               "code", "value", "identity_assertion"}) {
    if (const Value* m = v->Find(key); m != nullptr && m->is_string()) add(m->string_value());
  }
  return out;
}

// Makes one exchange. The result holds either a body or an error, and `retryable` stays false
// unless a branch sets it.
WorkOSClient::Attempt WorkOSClient::Send(const base::Context* ctx, const WorkOSRequest& req,
                                         const std::string& endpoint, bool retry_safe,
                                         const base::Error& wrap) const {
  base::Result<base::http::Request> hr = base::http::NewRequest(req.method, endpoint, req.body);
  // Not retryable, because the same input would fail to build again.
  if (!hr) return {.error = Errorf("%w: build the WorkOS request: %v", wrap, hr.error())};
  if (!req.omit_auth && !api_key_.empty()) hr->header.Set("Authorization", "Bearer " + api_key_);
  hr->header.Set("Accept", "application/json");
  if (!req.content_type.empty()) hr->header.Set("Content-Type", req.content_type);
  // Set last, so a caller's header replaces the ones chosen above, Authorization included.
  for (const auto& [name, value] : req.headers) hr->header.Set(name, value);
  // Computed anew in each Send, so the timeout covers one attempt and not the whole retry loop.
  hr->deadline = base::http::Deadline(timeout_);
  hr->canceled = [ctx] { return base::ContextErr(ctx); };

  base::Result<base::http::Response> resp = client_->Do(*hr);
  if (!resp) {
    // A caller who has given up gets the context's error and no retry, even when the request was
    // safe to repeat.
    if (auto ended = base::ContextErr(ctx)) {
      return {.error = Errorf("%w: WorkOS %s %s: %v", wrap, req.method, req.path, *ended)};
    }
    return {.retryable = retry_safe,
            .error = Errorf("%w: WorkOS could not be reached: %v", wrap, resp.error())};
  }
  base::Result<std::string> body = base::http::ReadAll(*resp->body, kWorkOSMaxBodyBytes);
  // Closed before the result is examined, so the failure path releases the body too.
  resp->body->Close();
  // An oversized body is let through so that the status still decides: a 503 stays a retryable
  // 503, only without detail.
  if (!body && !base::Is(body.error(), base::http::ErrBodyTooLarge())) {
    return {.retryable = retry_safe,
            .error = Errorf("%w: read the WorkOS response: %v", wrap, body.error())};
  }
  // An answer cut at the bound is handed on and fails to decode.
  const std::string text = body ? *body : std::string();
  if (resp->status >= 200 && resp->status <= 299) return {.body = text};

  WorkOSStatusError status;
  status.status = resp->status;
  status.status_text = HTTPStatusLine(resp->status);
  status.method = req.method;
  status.path = req.path;
  // The service may echo what it was sent; the detail is redacted before it
  // is kept, so that no error of the chain, and not the typed status either,
  // holds a secret, and the whole is redacted again in case another part did.
  const std::vector<std::string> secrets = RequestSecrets(req);
  status.detail = RedactError(base::Error::New(WorkOSErrorDetail(text)), secrets).Message();
  // Taken before `status` is moved into the typed error, since its strings can't be relied on
  // afterwards.
  const std::string message = status.Message();
  const base::Error status_err = base::Error::Typed(message, std::move(status));
  const base::Error err = RedactError(Errorf("%w: %w", wrap, status_err), secrets);
  // A 429 says the request was turned away for its rate, so even a plain POST may be sent again.
  // After a 5xx the service may already have acted, hence the retry_safe test below.
  if (resp->status == 429) {
    return {.retryable = true,
            .retry_after = RetryAfterFromHeader(resp->header.Get("Retry-After")),
            .error = err};
  }
  return {.retryable = resp->status >= 500 && retry_safe, .error = err};
}

base::Result<std::string> WorkOSClient::Do(const base::Context* ctx,
                                           const WorkOSRequest& req) const {
  if (!client_) return Errorf("%w: no WorkOS client", ErrNotConfigured());
  const base::Error wrap = req.wrap ? *req.wrap : ErrInvalid();
  // Upper case serves the comparisons below only; Send uses the method as the caller wrote it.
  const std::string method = Upper(req.method);
  auto key = req.headers.find("Idempotency-Key");
  const bool retry_safe = req.idempotent || method == "GET" || method == "PUT" ||
                          method == "DELETE" || method == "HEAD" ||
                          (key != req.headers.end() && !key->second.empty());
  std::string endpoint = base_url_ + req.path;
  if (const std::string q = base::url::EncodeQuery(req.query); !q.empty()) endpoint += "?" + q;

  Duration wait = backoff_;
  for (int attempt = 1;; ++attempt) {
    Attempt a = Send(ctx, req, endpoint, retry_safe, wrap);
    if (a.body) return *std::move(a.body);
    if (!a.retryable) return *a.error;
    // Only a retryable failure gets this far, so a 400 on the first attempt carries no attempts
    // suffix.
    if (attempt >= attempts_) {
      return Errorf("%w (after %d attempts)", *a.error, static_cast<int64_t>(attempts_));
    }
    // The service's wish can lengthen the pause but not shorten it: with a 250 ms backoff, a
    // Retry-After of 2 gives 2 s.
    const Duration pause = std::max(std::min(wait, kWorkOSMaxWait), a.retry_after);
    if (base::Result<void> slept = sleep_(ctx, pause); !slept) {
      return Errorf("%w: %w", slept.error(), *a.error);
    }
    // Doubles the backoff, not the pause just taken, so a Retry-After leaves the series alone: 250
    // ms, 500 ms, 1 s, 2 s, 4 s, then 5 s from there on.
    wait = std::min(wait * 2, kWorkOSMaxWait);
  }
}

base::Result<std::string> WorkOSClient::Get(const base::Context* ctx, std::string_view path,
                                            base::url::Values query,
                                            const base::Error& wrap) const {
  return Do(
      ctx,
      WorkOSRequest{
          .method = "GET", .path = std::string(path), .query = std::move(query), .wrap = wrap});
}

base::Result<std::string> WorkOSClient::PostJSONAnonymous(const base::Context* ctx,
                                                          std::string_view path,
                                                          const Value& payload,
                                                          const base::Error& wrap) const {
  return Do(ctx, WorkOSRequest{.method = "POST",
                               .path = std::string(path),
                               .body = base::json::Write(payload),
                               .content_type = "application/json",
                               .omit_auth = true,
                               .wrap = wrap});
}

}  // namespace tevu::identity
