// The redirect rule of every client that talks to an identity provider or a
// directory: a redirect may not leave the origin of the first request (it
// would replay the request and its credentials elsewhere) and must itself
// pass the issuer transport rule.
#ifndef TEVU_INTERNAL_IDENTITY_REDIRECT_H_
#define TEVU_INTERNAL_IDENTITY_REDIRECT_H_

#include <functional>
#include <span>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"

namespace tevu::identity {

// Asked before a redirect is followed with the next request and the chain
// so far.
using RedirectRule = std::function<base::Result<void>(const base::http::Request& next,
                                                      std::span<const base::http::Request> via)>;

// The most requests a redirect chain may hold when no inner rule decides.
inline constexpr size_t kMaxRedirectChain = 10;

// In order: the next URL must pass CheckIssuerTransport(allow_insecure); a
// next URL whose scheme (exactly) or host (ignoring case) differs from the
// first request's is refused ("identity: refusing a cross-origin redirect
// that would replay the request body"); then `inner`, when given, decides;
// otherwise a chain of kMaxRedirectChain requests stops ("stopped after 10
// redirects").
RedirectRule PinnedRedirectRule(bool allow_insecure, RedirectRule inner = nullptr);

// The status code and its reason phrase, as "401 Unauthorized" (the code
// alone when the phrase is not known).
std::string HTTPStatusLine(int status);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_REDIRECT_H_
