// Session clients for three hosted browser platforms: Browserbase, Steel and
// Browserless. Each operation is one HTTP exchange (or none) through the
// retrying client, authenticated with the platform's API key, which is
// obtained from the credential source for that one call, placed only in the
// platform's header or query parameter, and zeroed afterwards. Of an answer
// only the session id, status, project and times are read; connect URLs,
// signing keys and other authority members are never decoded.
//
//   browsing::Browserbase bb;
//   bb.credentials = &source;
//   browsing::SurfaceProvider p(browsing::BrowserbaseConfig(&bb));
//
// The clients hold only their settings and may be used from several threads
// as far as the credential source and HTTP client allow.
#ifndef TEVU_INTERNAL_SURFACE_BROWSING_VENDORS_H_
#define TEVU_INTERNAL_SURFACE_BROWSING_VENDORS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/http/client.h"
#include "internal/surface/browsing/browsing.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::browsing {

// The built-in API roots.
inline constexpr std::string_view kBrowserbaseRoot = "https://api.browserbase.com";
inline constexpr std::string_view kSteelRoot = "https://api.steel.dev";
inline constexpr std::string_view kBrowserlessRoot = "https://production-sfo.browserless.io";

// The settings every client has.
struct ClientSettings {
  std::string base_url;                     // trimmed, trailing "/" removed; blank: the default
  CredentialSource* credentials = nullptr;  // required for every call; not owned
  const retry::Doer* doer = nullptr;        // null: a retrying client per call over http_client
  types::SecretRef secret_ref;              // empty id: "<platform>/" + the request's project
  const base::http::Client* http_client = nullptr;  // null: the retrying client's default
};

// What a refused exchange answered, found with As<ExchangeAnswer>() on the
// refusal, so that a caller can recognise a 404.
struct ExchangeAnswer : base::ErrorPayload {
  int status = 0;  // 0 when no answer came
  std::string body;
};

// Declares, inside a client class, its overrides of SessionClient's Get, Release
// and Start; a client whose platform lists sessions declares FindLive
// beside them. Defined for the classes below only.
#define TEVU_BROWSING_SESSION_CALLS()                                                        \
  base::Result<std::optional<Session>> Get(const base::Context* ctx, const Request& request, \
                                           std::string_view id) override;                    \
  base::Result<bool> Release(const base::Context* ctx, const Request& request,               \
                             std::string_view id) override;                                  \
  base::Result<Session> Start(const base::Context* ctx, const Request& request) override

class Browserbase final : public SessionClient, public SessionFinder, public ClientSettings {
 public:
  TEVU_BROWSING_SESSION_CALLS();
  base::Result<std::optional<Session>> FindLive(const base::Context* ctx,
                                                const Request& request) override;
};

class Steel final : public SessionClient, public SessionFinder, public ClientSettings {
 public:
  TEVU_BROWSING_SESSION_CALLS();
  base::Result<std::optional<Session>> FindLive(const base::Context* ctx,
                                                const Request& request) override;
};

// Browserless publishes no read and no list: Get always fails with ErrNoRead().
class Browserless final : public SessionClient, public ClientSettings {
 public:
  TEVU_BROWSING_SESSION_CALLS();
};

#undef TEVU_BROWSING_SESSION_CALLS

// The surface provider settings that go with each client.
SurfaceProvider::Config BrowserbaseConfig(Browserbase* client);
SurfaceProvider::Config SteelConfig(Steel* client);
SurfaceProvider::Config BrowserlessConfig(Browserless* client);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string PathEscape(std::string_view id);

}  // namespace tevu::surface::browsing

#endif  // TEVU_INTERNAL_SURFACE_BROWSING_VENDORS_H_
