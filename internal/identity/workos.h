// The system's client of the WorkOS API. One value plays three roles: a
// Directory Sync source for the plan-first operator import, the single
// sign-on provider of the console (authorization-code flow), and a session
// issuer that hands console sessions to its session store.
//
//   Result<std::unique_ptr<WorkOS>> w = NewWorkOS(WorkOSConfig{
//       .client_id = "client_01", .api_key = key, .directory_id = "directory_01"});
//   Result<std::vector<Human>> people = (*w)->Users(ctx);
//
// Construction refuses a half-configured client, and a client for the live
// service unless allow_unverified_live says so. Every call goes through the
// WorkOS API client (retries, bounded answers, redirects pinned to the API's
// origin); no error text carries the API key or an authorization code of 8
// bytes or more.
//
// A client is immutable after construction, keeps no cache and no tokens and
// may be used from several threads; the session issuer does its own locking.
#ifndef TEVU_INTERNAL_IDENTITY_WORKOS_H_
#define TEVU_INTERNAL_IDENTITY_WORKOS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/time/duration.h"
#include "internal/identity/ports.h"
#include "internal/identity/sessions.h"
#include "internal/identity/workos_client.h"

namespace tevu::identity {

// The root of the live WorkOS API, the base a blank base URL means; its host
// is the one the live-service check compares against.
inline constexpr std::string_view kWorkOSLiveBaseURL = "https://api.workos.com";

// Directory Sync: the default and largest page, and the most pages one
// listing reads.
inline constexpr int64_t kWorkOSMaxPageSize = 100;
inline constexpr int kWorkOSMaxPages = 100;

// Single sign-on: the most groups one profile may carry, and the longest
// connection id a caller may name.
inline constexpr size_t kWorkOSMaxGroups = 256;
inline constexpr size_t kWorkOSMaxConnectionIDBytes = 128;

struct WorkOSConfig {
  std::string client_id;     // required; sent unchanged
  std::string api_key;       // required; bearer of directory calls, secret of the code exchange
  std::string base_url;      // trimmed, trailing "/" removed; blank: kWorkOSLiveBaseURL
  std::string directory_id;  // the `directory` query key when not empty
  std::string redirect_uri;  // the console's sign-on callback; blank: no interactive sign-on
  // Sign-on selectors; interactive sign-on needs exactly one.
  std::string connection_id;
  std::string organization_id;
  std::string provider;
  // The HTTP client of every call; not changed, and its transport must
  // outlive the WorkOS value. Its timeout (15 seconds when it has none) and
  // its redirect rule (asked after the origin rule) are kept. Null: a libcurl
  // client with a 15-second timeout.
  const base::http::Client* http_client = nullptr;
  int64_t page_size = 0;         // 0 or less: 100; above 100 refused
  int max_attempts = 0;          // 0 or less: 1
  base::Duration retry_backoff;  // 0 or less: 250 ms
  // Where console sessions are issued; it must outlive the WorkOS value.
  // Null: a memory-only Sessions store with default settings.
  SessionIssuer* sessions = nullptr;
  bool allow_insecure_http = false;    // plain http base and redirects on any host
  bool allow_unverified_live = false;  // permits the live WorkOS service
};

class WorkOS final : public DirectoryImport, public CredentialAuthenticator, public SessionIssuer {
 public:
  ~WorkOS() override;
  WorkOS(const WorkOS&) = delete;
  WorkOS& operator=(const WorkOS&) = delete;

  // Directory Sync. A listing reads page after page (`after` cursors) until
  // a page is empty or carries no cursor, at most kWorkOSMaxPages pages, and
  // returns every record or fails as a whole. Every failure wraps
  // ErrInvalid.
  [[nodiscard]] base::Result<std::vector<Human>> Users(const base::Context* ctx) override;
  [[nodiscard]] base::Result<std::vector<Group>> Groups(const base::Context* ctx) override;
  // The names of the groups of one directory user, in answer order; a blank
  // id is refused before any request.
  [[nodiscard]] base::Result<std::vector<std::string>> MembershipsFor(
      const base::Context* ctx, std::string_view directory_user_id);

  // Single sign-on. The browser's redirect target for the configured
  // selector; `state` goes unchanged into the query, `nonce` is not used.
  // Refusals: a blank state (ErrInvalid), interactive sign-on not configured
  // (ErrNotConfigured), a base that yields no URL (ErrInvalid).
  [[nodiscard]] base::Result<std::string> AuthorizationURL(std::string_view state,
                                                           std::string_view nonce) const;
  // As AuthorizationURL, for a connection the caller names (sign-in started
  // at the identity provider). The trimmed id must be at most
  // kWorkOSMaxConnectionIDBytes bytes and hold no blank, tab, CR, LF, "&",
  // "?", "/" or "#".
  [[nodiscard]] base::Result<std::string> AuthorizationURLForConnection(
      std::string_view state, std::string_view connection_id) const;
  // Exchanges an authorization code at POST /sso/token (without the API key
  // header; retried only after 429) for the profile it names. Every failure
  // wraps ErrCredential; a blank code sends nothing.
  [[nodiscard]] base::Result<AssertedIdentity> Authenticate(const base::Context* ctx,
                                                            std::string_view code) override;
  // Authenticate; the nonce is not used.
  [[nodiscard]] base::Result<AssertedIdentity> Exchange(const base::Context* ctx,
                                                        std::string_view code,
                                                        std::string_view nonce);

  // Forwarded unchanged to the session issuer.
  [[nodiscard]] base::Result<Session> Issue(const base::Context* ctx, std::string_view tenant_id,
                                            std::string_view subject, std::string_view actor_id,
                                            base::Duration ttl) override;
  [[nodiscard]] base::Result<Session> Verify(std::string_view token) override;
  [[nodiscard]] base::Result<void> Revoke(std::string_view token) override;

  // The effective base URL and page size.
  const std::string& base_url() const { return base_url_; }
  int64_t page_size() const { return page_size_; }

 private:
  friend base::Result<std::unique_ptr<WorkOS>> NewWorkOS(WorkOSConfig config);
  WorkOS(WorkOSConfig config, std::string base_url, int64_t page_size,
         std::unique_ptr<base::http::Transport> owned_transport,
         std::unique_ptr<Sessions> owned_sessions);

  // A non-blank redirect URI and exactly one selector.
  bool InteractiveReady() const;
  // The base query of every Directory Sync page: `limit`, `directory`.
  base::url::Values DirectoryQuery() const;
  base::Result<std::vector<Group>> ListGroups(const base::Context* ctx,
                                              base::url::Values query) const;
  // The authorize URL with `selector_key` = `selector`.
  base::Result<std::string> AuthorizeURL(std::string_view state, std::string_view selector_key,
                                         std::string_view selector) const;

  const WorkOSConfig config_;
  const std::string base_url_;
  const int64_t page_size_;
  std::unique_ptr<base::http::Transport> owned_transport_;  // when no client was given
  std::unique_ptr<Sessions> owned_sessions_;                // when no issuer was given
  SessionIssuer* sessions_;
  WorkOSClient api_;
};

// A client as `config` describes it. The first failure wins: a blank client
// id or API key (ErrNotConfigured); a base that is not a URL with a host, a
// transport the issuer rule refuses, a page size above 100, the live service
// without allow_unverified_live (ErrInvalid); a selector without a redirect
// URI (ErrNotConfigured), a redirect URI that is not an http(s) URL
// (ErrInvalid), a redirect URI without exactly one selector
// (ErrNotConfigured).
[[nodiscard]] base::Result<std::unique_ptr<WorkOS>> NewWorkOS(WorkOSConfig config);

// Refuses (ErrInvalid, naming kWorkOSLiveBaseURL) a base on the live WorkOS
// API host, or a blank base, unless `allow`. A base on the live host counts
// in any letter case, with a port and with trailing slashes; a base that
// does not parse does not count.
[[nodiscard]] base::Result<void> RefuseUnverifiedWorkOSLive(std::string_view base_url, bool allow);

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_WORKOS_H_
