// Browser-profile surfaces: an agent's own session at a hosted browser
// platform. SurfaceProvider gives that surface kind the provider contract and
// reaches the platform only through a session client (SessionClient below). The
// only thing kept of a session is the platform's session id, which becomes the
// surface handle; connect URLs, signing keys and page content are never read
// into the system. A re-apply reuses a live session instead of starting a
// second one.
//
//   browsing::SurfaceProvider p{.provider = &client, .project_id = "proj-1"};
//   auto plan = p.Plan(&ctx, request);     // no platform call
//   auto result = p.Apply(&ctx, *plan);    // starts or reuses a session
//
// Nothing here holds mutable state or takes a lock; calls may run concurrently
// as far as the session client allows.
#ifndef TEVU_INTERNAL_SURFACE_BROWSING_BROWSING_H_
#define TEVU_INTERNAL_SURFACE_BROWSING_BROWSING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/surface/provider.h"

namespace tevu::surface::browsing {

const base::Error& ErrProviderRefused();  // "browsing: the browser provider refused"
const base::Error& ErrNoCredential();     // "browsing: no credential is available for this call"
// "browsing: the provider returned a session id that is not a usable handle"
const base::Error& ErrBadHandle();
// "browsing: the browser platform publishes no read for this session"
const base::Error& ErrNoRead();

// A session's lifecycle at the platform.
enum class Status : int64_t {
  kPending = 0,
  kRunning = 1,
  kCompleted = 2,
  kReleased = 3,
  kUnknown = 4,
};
// "pending", "running", "completed", "released", "unknown", "unknown(N)" otherwise.
std::string String(Status status);
// The platform's word (trimmed, any case) as a status, or nullopt.
std::optional<Status> ParseStatus(std::string_view raw);
inline bool Live(Status s) { return s == Status::kPending || s == Status::kRunning; }
inline bool Ended(Status s) { return s == Status::kCompleted || s == Status::kReleased; }

// One session as a platform reports it.
struct Session {
  std::string id;          // trimmed; the surface's handle
  std::string surface_id;  // from the request, never from the platform
  Status status = Status::kPending;
  std::string project_id;
  std::string started_at;
  std::string expires_at;  // RFC 3339 where known

  // The id as a session handle; ErrBadHandle() otherwise.
  [[nodiscard]] base::Result<void> Validate() const;
  // Until expires_at from `now`: zero when unknown, negative once past.
  base::Duration Lifetime(base::Time now) const;
};

// What the surface provider asks of a session client.
struct Request {
  std::string tenant_id;
  std::string surface_id;
  std::string project_id;
  std::string region;  // empty: the platform's default
  bool keep_alive = false;
  int64_t timeout_seconds = 0;  // 0 leaves the lifetime to the platform
};

// A hosted platform's sessions.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // Nullopt when the platform no longer has the session; ErrNoRead() where the
  // platform publishes no read.
  [[nodiscard]] virtual base::Result<std::optional<Session>> Get(const base::Context* ctx,
                                                                 const Request& request,
                                                                 std::string_view id) = 0;
  // True when the platform confirmed the release.
  [[nodiscard]] virtual base::Result<bool> Release(const base::Context* ctx, const Request& request,
                                                   std::string_view id) = 0;
  // Starts a session tagged with the tenant and surface where the platform
  // keeps tags.
  [[nodiscard]] virtual base::Result<Session> Start(const base::Context* ctx,
                                                    const Request& request) = 0;
};

// Offered too by a client whose platform lists sessions.
class SessionFinder {
 public:
  virtual ~SessionFinder() = default;
  // A live session tagged with the request's tenant and surface, if any.
  [[nodiscard]] virtual base::Result<std::optional<Session>> FindLive(const base::Context* ctx,
                                                                      const Request& request) = 0;
};

// The first live session of a platform's list (`{"sessions": [...]}` or a
// bare list) tagged with the request's tenant and surface; ErrProviderRefused()
// for a body that is neither, ErrBadHandle() for a matching id that is not a
// usable handle.
[[nodiscard]] base::Result<std::optional<Session>> DecodeSessionList(std::string_view body,
                                                                     const Request& request);

// The tag keys the clients put on new sessions and the list search reads.
inline constexpr std::string_view kTenantTag = "tevu_tenant";
inline constexpr std::string_view kSurfaceTag = "tevu_surface";

// The provider contract for browser-profile surfaces over one session client.
class SurfaceProvider final : public surface::Provider, public surface::Reporter {
 public:
  struct Config {
    browsing::SessionClient* provider = nullptr;  // required; not owned
    std::string project_id;                       // default when Spec names none
    bool keep_alive = false;                      // default for keep_alive
    std::string vendor;                           // blank: "browserbase"
    std::string api_version;                      // blank: the Browserbase API label
    std::vector<std::string> authority_fields;  // empty: connectUrl, seleniumRemoteUrl, signingKey
  };
  explicit SurfaceProvider(Config config) : config_(std::move(config)) {}

  base::Result<ProvisioningPlan> Plan(const base::Context* ctx,
                                      const ProvisioningRequest& request) override;
  base::Result<surface::Result> Apply(const base::Context* ctx,
                                      const ProvisioningPlan& plan) override;
  base::Result<surface::Result> Revoke(const base::Context* ctx, const Surface& s) override;
  base::Result<State> Inspect(const base::Context* ctx, const Surface& s) override;
  base::Result<Inspection> InspectDetail(const base::Context* ctx, const Surface& s) override;

 private:
  [[nodiscard]] base::Result<void> Check() const;
  std::string Vendor() const;
  [[nodiscard]] base::Result<Request> SessionRequest(const ProvisioningPlan& plan) const;

  Config config_;
};

}  // namespace tevu::surface::browsing

#endif  // TEVU_INTERNAL_SURFACE_BROWSING_BROWSING_H_
