/*
 * Runs one logical HTTP exchange as a bounded series of attempts. New settles the options and
 * picks a client, and Do then builds, sends and reads one request per attempt. After each attempt
 * the status or error, together with ReplaySafe's verdict on the method, decides between returning
 * and waiting. Transport and build errors pass through the redacting helpers before they are
 * wrapped. The wait doubles up to a cap, except that a throttling answer may name its own. The
 * running state sits in a local Call, so a const Doer is not changed by use.
 */
#include "internal/surface/retry/retry.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "internal/base/http/curl_transport.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"

namespace tevu::surface::retry {

namespace http = base::http;
using base::Duration;
using base::Error;

// Built on first use and the same object on each call, so callers may compare its address as well
// as match it with base::Is.
const Error& ErrUnavailable() {
  static const Error e = Error::New("retry: the provider is unavailable");
  return e;
}

const Error& ErrBadResponse() {
  static const Error e = Error::New("retry: the provider answered with an error status");
  return e;
}

std::string RedactURL(std::string_view raw) {
  base::Result<base::url::Url> u = base::url::Parse(raw);
  // Text that does not parse is replaced whole, since there is no telling which part of it holds a
  // key.
  if (!u) return "[unparseable url]";
  u->user.reset();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

namespace {

// Polls the context while the timer runs, since a context offers no wake-up.
constexpr auto kSleepSlice = std::chrono::milliseconds(10);

base::Result<void> SleepTimer(const base::Context* ctx, Duration d) {
  auto end = http::Deadline(d);
  while (true) {
    // The context is checked before the clock, so one that has already ended fails even a zero
    // wait.
    if (std::optional<Error> err = base::ContextErr(ctx)) return *err;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return {};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, kSleepSlice));
  }
}

// Decides whether sending the request twice is acceptable. The method is trimmed and compared in
// upper case, so "get" counts as GET. POST qualifies only with a non-blank Idempotency-Key;
// DELETE, PATCH and unknown methods do not.
bool ReplaySafe(std::string_view method, const http::Header& header) {
  std::string m = base::text::ToUpper(base::text::TrimSpace(method));
  if (m == "GET" || m == "PUT" || m == "HEAD" || m == "TRACE" || m == "OPTIONS") return true;
  return m == "POST" && !base::text::TrimSpace(header.Get("Idempotency-Key")).empty();
}

// Whether the failure shows the request never left this machine.
bool RequestNotWritten(const Error& err) {
  // Name lookup and connecting both come before the first request byte, which is why Do repeats
  // even a keyless POST after these two.
  return base::Is(err, http::ErrResolve()) || base::Is(err, http::ErrDial());
}

// Whether the request itself was refused before sending; a repeat would be
// refused again.
bool RequestRefused(const Error& err) { return base::Is(err, http::ErrInvalidHeader()); }

// The error in `err`'s tree (itself first) that carries a T.
template <typename T>
const Error* FindTyped(const Error& err) {
  // Depth-first search. The returned pointer points into `err`'s own tree, so it must not outlive
  // `err`.
  if (dynamic_cast<const T*>(err.Payload()) != nullptr) return &err;
  for (const Error& e : err.Unwrapped()) {
    if (const Error* found = FindTyped<T>(e)) return found;
  }
  return nullptr;
}

// The client's URL failure written again with the redacted URL; any other
// failure as it is.
Error RedactTransportErr(const Error& err) {
  const Error* found = FindTyped<http::UrlFailure>(err);
  if (found == nullptr) return err;
  const auto* info = dynamic_cast<const http::UrlFailure*>(found->Payload());
  std::string msg = base::text::Sprintf("%s %q: %s", http::MethodWord(info->method),
                                        RedactURL(info->url.String()), info->reason);
  std::span<const Error> inner = found->Unwrapped();
  // The inner errors are carried over, so base::Is still finds causes such as ErrDial, while the
  // node holding the full URL is left out of the new tree.
  return Error::Wrap(std::move(msg), std::vector<Error>(inner.begin(), inner.end()));
}

// A request that could not be built names the URL it could not parse; that
// text may hold a key, so it is replaced.
Error RedactBuildErr(const Error& err) {
  const Error* found = FindTyped<base::url::UrlError>(err);
  if (found == nullptr) return err;
  const auto* info = dynamic_cast<const base::url::UrlError*>(found->Payload());
  std::string cause = found->Unwrapped().empty() ? "" : found->Unwrapped().front().Message();
  std::string msg = base::text::Sprintf("%s %q: %s", info->op, RedactURL(info->url), cause);
  std::span<const Error> inner = found->Unwrapped();
  return Error::Wrap(std::move(msg), std::vector<Error>(inner.begin(), inner.end()));
}

// The wait a 408 or 429 asks for: whole non-negative seconds up to the cap;
// anything else (blank, negative, a fraction, a date) is the fallback.
Duration RetryAfter(const http::Header& header, Duration fallback, Duration cap) {
  // Holds the header text for as long as the views below point into it.
  const std::string raw = header.Get("Retry-After");
  std::string_view v = base::text::TrimSpace(raw);
  if (v.empty()) return fallback;
  std::string_view digits = v;
  // One sign is skipped for the digit check only; the parse below still sees a minus.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
  }
  int64_t secs = 0;
  // std::from_chars accepts a leading minus but no plus, so the plus is cut off here.
  std::string_view parse = v.front() == '+' ? v.substr(1) : v;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), secs);
  // A number past int64, such as 9223372036854775808, gives an error code and so the fallback, not
  // the cap.
  if (ec != std::errc() || end != parse.data() + parse.size()) return fallback;
  if (secs < 0) return fallback;
  // Tested before multiplying so that a huge count cannot overflow. With a cap of 30s the limit is
  // 31: 120 returns the cap at once, while 30 goes on to the multiplication.
  if (secs >= cap / Duration::kSecond + 1) return cap;
  return std::min(Duration::kSecond * secs, cap);
}

// Quotes the header as received, without judging it: " 10 " under a 30s cap gives "Retry-After: 10
// (policy cap 30s)".
std::string RetryAfterLabel(const http::Header& header, Duration cap) {
  const std::string raw = header.Get("Retry-After");
  std::string_view v = base::text::TrimSpace(raw);
  if (v.empty()) {
    return base::text::Sprintf("no Retry-After header, and the policy cap is %s", cap.String());
  }
  return base::text::Sprintf("Retry-After: %s (policy cap %s)", v, cap.String());
}

// Reads at most kMaxBodyBytes; the rest of a longer body is never read.
base::Result<std::string> ReadBody(http::Body& body) {
  std::string out;
  char buf[16384];
  while (static_cast<int64_t>(out.size()) < kMaxBodyBytes) {
    size_t room = static_cast<size_t>(kMaxBodyBytes - static_cast<int64_t>(out.size()));
    // The last read is shortened to the room left, so `out` cannot grow past the cap.
    base::Result<size_t> n = body.Read(std::span<char>(buf, std::min(sizeof buf, room)));
    if (!n) {
      body.Close();
      return base::text::Errorf("reading the response: %w", n.error());
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

// One call's running state.
struct Call {
  const base::Context* ctx;
  std::string_view method;
  std::string_view raw_url;
  std::string shown_url;  // redacted
  Result result;
  std::optional<Error> last;
};

}  // namespace

Doer New(Options options) {
  Doer d;
  http::ClientOptions client_options;
  if (options.client != nullptr) {
    client_options = options.client->options();
    client_options.follow_redirects = false;
    client_options.check_redirect = nullptr;
    // The new client shares the caller's transport and differs only in its options.
    d.client_ = std::make_shared<const http::Client>(options.client->transport(), client_options);
  } else {
    base::Result<std::unique_ptr<http::CurlTransport>> t = http::CurlTransport::New({});
    if (t) {
      // The Doer keeps the transport because the client built next works on it.
      d.owned_transport_ = std::move(*t);
      client_options.timeout = kDefaultTimeout;
      d.client_ = std::make_shared<const http::Client>(*d.owned_transport_, client_options);
    } else {
      // Kept instead of reported, as New has no error result. `client_` stays null, so Do must
      // check this before using it.
      d.transport_error_ = t.error();
    }
  }
  if (options.max_attempts > 0) d.max_attempts_ = options.max_attempts;
  if (options.base_delay > Duration()) d.base_delay_ = options.base_delay;
  if (options.max_delay > Duration()) d.max_delay_ = options.max_delay;
  if (options.max_retry_after > Duration()) d.max_retry_after_ = options.max_retry_after;
  d.sleep_ = options.sleep ? std::move(options.sleep) : SleepFunc(SleepTimer);
  return d;
}

Answer Doer::Do(const base::Context* ctx, std::string_view method, std::string_view raw_url,
                const http::Header& header, std::string_view body) const {
  Call call{ctx, method, raw_url, RedactURL(raw_url), {}, std::nullopt};
  // Both %w verbs wrap, so base::Is matches ErrUnavailable and the cause alike.
  auto unavailable = [&](const Error& cause) {
    return base::text::Errorf("%w: %s %s: %w", ErrUnavailable(), std::string(method),
                              call.shown_url, cause);
  };
  // Moves the state out of `call`, so it has to be the last step before returning.
  auto finish = [&]() { return Answer{std::move(call.result), std::move(call.last)}; };
  // Waits `d`; false (with the failure recorded) when the wait failed.
  auto wait = [&](Duration d) {
    base::Result<void> slept = sleep_(ctx, d);
    if (!slept) {
      call.last = base::text::Errorf("%w: waiting %s before the next attempt: %w", ErrUnavailable(),
                                     d.String(), slept.error());
      return false;
    }
    // Only completed waits are listed; one cut short is reported through the error.
    call.result.waited.push_back(d);
    return true;
  };

  const bool replay_ok = ReplaySafe(method, header);
  Duration delay = base_delay_;
  for (int n = 1; n <= max_attempts_; ++n) {
    // Set before anything can fail, so a request that cannot be built still reports attempt 1.
    call.result.attempts = n;
    const bool final = n == max_attempts_;

    // Each attempt gets a fresh request with its own copy of the body.
    base::Result<http::Request> req = http::NewRequest(method, raw_url, std::string(body));
    if (!req) {
      call.last = unavailable(RedactBuildErr(req.error()));
      return finish();
    }
    if (transport_error_) {
      call.last = unavailable(*transport_error_);
      return finish();
    }
    req->method = std::string(method);
    for (const auto& [name, values] : header) {
      // Add, not Set, keeps every value of a repeated header.
      for (const std::string& v : values) req->header.Add(name, v);
    }
    // Checked after the copy, so a caller's own Content-Type wins, and the default lands in the
    // request and not in the caller's map.
    if (!body.empty() && !req->header.Has("Content-Type")) {
      req->header.Set("Content-Type", "application/json");
    }
    req->canceled = [ctx]() { return base::ContextErr(ctx); };

    base::Result<http::Response> resp = client_->Do(*req);
    if (!resp) {
      call.last = unavailable(RedactTransportErr(resp.error()));
      // A connection reset shows why both tests are needed: a GET goes on because it may be
      // repeated, a keyless POST stops because the request may have arrived. A refused connection
      // lets both go on.
      if (final || RequestRefused(resp.error()) ||
          !(replay_ok || RequestNotWritten(resp.error()))) {
        return finish();
      }
      if (!wait(delay)) return finish();
      delay = std::min(max_delay_, delay * 2);
      continue;
    }

    base::Result<std::string> read = ReadBody(*resp->body);
    if (!read) {
      call.last = unavailable(read.error());
      return finish();
    }
    // Stored only once the body is read, so if a later attempt fails in transport the result still
    // holds the previous answer.
    call.result.status_code = resp->status;
    call.result.body = std::move(*read);
    call.result.header = std::move(resp->header);
    const int status = resp->status;
    if (status >= 200 && status <= 299) {
      // Drops the error an earlier transport failure left behind.
      call.last.reset();
      return finish();
    }
    // Kept apart from `delay` so that Retry-After replaces one wait without changing the doubling:
    // 429 with "2", then a bare 429, waits 2s and then 400ms.
    Duration next_wait = delay;
    if (status == 429 || status == 408) {
      if (final || !replay_ok) {
        call.last = base::text::Errorf(
            "%w: %s %s: still throttled (%d) after %d attempts; the provider asked to be retried "
            "after %s",
            ErrUnavailable(), std::string(method), call.shown_url, status, n,
            RetryAfterLabel(call.result.header, max_retry_after_));
        return finish();
      }
      next_wait = RetryAfter(call.result.header, delay, max_retry_after_);
    } else if (status < 500) {
      // Takes in redirects as well as the remaining 4xx codes, and is final whatever the method.
      call.last = base::text::Errorf("%w: %s %s answered %d", ErrBadResponse(), std::string(method),
                                     call.shown_url, status);
      return finish();
    } else if (final || !replay_ok) {
      call.last =
          base::text::Errorf("%w: %s %s: the provider answered %d after %d attempts",
                             ErrUnavailable(), std::string(method), call.shown_url, status, n);
      return finish();
    }
    if (!wait(next_wait)) return finish();
    // From 200ms under a 5s cap the waits run 200ms, 400ms, 800ms, 1.6s, 3.2s, 5s. The first wait
    // is not capped, as the minimum is taken only here.
    delay = std::min(max_delay_, delay * 2);
  }
  return finish();
}

}  // namespace tevu::surface::retry
