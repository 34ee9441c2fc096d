#include "internal/identity/redirect.h"

#include <cstdint>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/ports.h"

namespace tevu::identity {

using base::text::Errorf;

RedirectRule PinnedRedirectRule(bool allow_insecure, RedirectRule inner) {
  return [allow_insecure, inner = std::move(inner)](
             const base::http::Request& next,
             std::span<const base::http::Request> via) -> base::Result<void> {
    if (base::Result<void> ok = CheckIssuerTransport(next.url, allow_insecure); !ok) return ok;
    if (!via.empty() && !via.front().url.host.empty()) {
      const base::url::Url& first = via.front().url;
      if (next.url.scheme != first.scheme ||
          base::text::ToLower(next.url.host) != base::text::ToLower(first.host)) {
        return Errorf(
            "identity: refusing a cross-origin redirect that would replay the request "
            "body");
      }
    }
    if (inner) return inner(next, via);
    if (via.size() >= kMaxRedirectChain) {
      return Errorf("stopped after %d redirects", static_cast<int64_t>(kMaxRedirectChain));
    }
    return base::Ok();
  };
}

}  // namespace tevu::identity
