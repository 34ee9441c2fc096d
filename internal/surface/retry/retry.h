// The one way the provider adapters reach an outside service. A Doer sends a
// request, reads at most MaxBodyBytes of the answer, and repeats the request
// with growing waits only where repeating it cannot perform the operation
// twice. It never follows a redirect, and no URL in its messages carries user
// information, a query or a fragment, so a key passed in a URL stays out of
// logs and errors.
//
//   retry::Doer doer = retry::New({.max_attempts = 3});
//   retry::Answer a = doer.Do(&ctx, "GET", "https://api.example.com/v1/x", header, "");
//   if (a.error && base::Is(*a.error, retry::ErrBadResponse())) parse a.result.body;
//
// A Doer holds only its options and may be shared by threads; every call
// keeps its own state, and a wait blocks only the calling thread.
#ifndef TEVU_INTERNAL_SURFACE_RETRY_RETRY_H_
#define TEVU_INTERNAL_SURFACE_RETRY_RETRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/http/header.h"
#include "internal/base/time/duration.h"

namespace tevu::surface::retry {

inline constexpr int kDefaultMaxAttempts = 3;
inline constexpr base::Duration kDefaultBaseDelay = base::Duration::kMillisecond * 200;
inline constexpr base::Duration kDefaultMaxDelay = base::Duration::kSecond * 5;
inline constexpr base::Duration kDefaultMaxRetryAfter = base::Duration::kSecond * 30;
// Time limit of one attempt when the caller gives no HTTP client.
inline constexpr base::Duration kDefaultTimeout = base::Duration::kSecond * 30;
inline constexpr int64_t kMaxBodyBytes = 1048576;

// "retry: the provider is unavailable": no final answer came (transport
// failure, server error or throttling that outlasted the attempts, a failed wait).
const base::Error& ErrUnavailable();
// "retry: the provider answered with an error status": a final answer the
// adapter may read from Result::body.
const base::Error& ErrBadResponse();

// Waits `d`, or less when `ctx` ends (then the context's error).
using SleepFunc = std::function<base::Result<void>(const base::Context* ctx, base::Duration d)>;

struct Options {
  // The HTTP client to use, copied with its own time limit and a policy that
  // follows no redirect; the client itself is not changed and its transport
  // must outlive the Doer. Null: a libcurl client with kDefaultTimeout per attempt.
  const base::http::Client* client = nullptr;
  int max_attempts = 0;            // 0 or less: kDefaultMaxAttempts
  base::Duration base_delay;       // 0 or less: kDefaultBaseDelay
  base::Duration max_delay;        // 0 or less: kDefaultMaxDelay
  base::Duration max_retry_after;  // 0 or less: kDefaultMaxRetryAfter
  SleepFunc sleep;                 // empty: a timer that ends early with the context
};

// What one call read and did.
struct Result {
  int status_code = 0;  // of the last answer read; 0 when none was
  std::string body;     // of that answer, at most kMaxBodyBytes
  base::http::Header header;
  int attempts = 0;  // the number of the last attempt made, from 1
  std::vector<base::Duration> waited;
};

// The result, with the call's failure when it did not end with a 2xx answer.
// Every failure wraps exactly one of ErrUnavailable and ErrBadResponse.
struct Answer {
  Result result;
  std::optional<base::Error> error;
};

class Doer {
 public:
  // One logical exchange of `method` at `raw_url`. The header map and body
  // are the caller's and are not kept; an empty body sends no body, and a
  // body without a Content-Type goes as "application/json". A header the HTTP
  // client refuses (a name that is not a token, a value with a control byte)
  // ends the call after one attempt with nothing sent, wrapping
  // ErrUnavailable and http::ErrInvalidHeader. `ctx` ends the exchange and
  // any wait; it may be null.
  Answer Do(const base::Context* ctx, std::string_view method, std::string_view raw_url,
            const base::http::Header& header, std::string_view body) const;

  int max_attempts() const { return max_attempts_; }
  base::Duration base_delay() const { return base_delay_; }
  base::Duration max_delay() const { return max_delay_; }
  base::Duration max_retry_after() const { return max_retry_after_; }

 private:
  friend Doer New(Options options);
  Doer() = default;

  std::shared_ptr<base::http::Transport> owned_transport_;  // when no client was given
  std::optional<base::Error> transport_error_;              // the default transport could not start
  std::shared_ptr<const base::http::Client> client_;
  int max_attempts_ = kDefaultMaxAttempts;
  base::Duration base_delay_ = kDefaultBaseDelay;
  base::Duration max_delay_ = kDefaultMaxDelay;
  base::Duration max_retry_after_ = kDefaultMaxRetryAfter;
  SleepFunc sleep_;
};

// A Doer over `options` with each unset value at its default. Cannot fail.
Doer New(Options options);

// `raw` without user information, query and fragment, for messages;
// "[unparseable url]" when it does not parse.
std::string RedactURL(std::string_view raw);

}  // namespace tevu::surface::retry

#endif  // TEVU_INTERNAL_SURFACE_RETRY_RETRY_H_
