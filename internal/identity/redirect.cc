/*
 * Builds status lines and the check that is run before a redirect is followed. The returned rule
 * owns its copy of the flag and the inner rule, so it can outlive the call that made it. It keeps
 * no count of its own and judges each hop from the request chain it is handed.
 */
#include "internal/identity/redirect.h"

#include <cstdint>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/ports.h"

namespace tevu::identity {

using base::text::Errorf;

std::string HTTPStatusLine(int status) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + std::string(p.text);
  }
  return std::to_string(status);
}

RedirectRule PinnedRedirectRule(bool allow_insecure, RedirectRule inner) {
  return [allow_insecure, inner = std::move(inner)](
             const base::http::Request& next,
             std::span<const base::http::Request> via) -> base::Result<void> {
    if (base::Result<void> ok = CheckIssuerTransport(next.url, allow_insecure); !ok) return ok;
    // The comparison is with the first request of the chain, not the previous one, so a series of
    // hops cannot drift step by step to another origin.
    if (!via.empty() && !via.front().url.host.empty()) {
      const base::url::Url& first = via.front().url;
      if (next.url.scheme != first.scheme ||
          base::text::ToLower(next.url.host) != base::text::ToLower(first.host)) {
        return Errorf(
            "identity: refusing a cross-origin redirect that would replay the request "
            "body");
      }
    }
    // An inner rule has the last word, so the chain limit below applies only without one.
    if (inner) return inner(next, via);
    // Nine requests in `via` let the next hop through; ten stop it.
    if (via.size() >= kMaxRedirectChain) {
      return Errorf("stopped after %d redirects", static_cast<int64_t>(kMaxRedirectChain));
    }
    return base::Ok();
  };
}

}  // namespace tevu::identity
