// The HTTP executor: performs exactly one governed action per call on the
// capability's registered rail. It checks the request against the
// registration and the egress allowlist, takes the credential from custody,
// injects it at the registered point, sends one request to the registered
// endpoint (never retried, never redirected, on its own transport never through
// a proxy), reads the answer in the capability's result mode and sorts the
// status.
//
//   Result<std::unique_ptr<Executor>> ex = NewHTTPExecutor(&custody, &registry, {});
//   Execution run = (*ex)->Execute(&ctx, request);
//   if (!run.ok() && Is(*run.error, ErrNotDispatched())) { /* nothing was sent */ }
//
// Every error wraps one of the sentinels below (except the plain read and
// decode failures of a response, and an error whose text had to be cleaned of
// the credential), and no error, outcome field or log line ever holds the
// credential in any of its encodings. Execute is safe to call from many
// threads at once on one executor.
#ifndef TEVU_INTERNAL_CONNECTORS_CONNECTORS_H_
#define TEVU_INTERNAL_CONNECTORS_CONNECTORS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/duration.h"
#include "internal/signing/context.h"
#include "internal/types/capability.h"
#include "internal/types/secret_ref.h"

namespace tevu::connectors {

// Sentinels, each with its message. Callers test these, never the text.
// "connectors: invalid execution request"
const base::Error& ErrInvalidRequest();
// "connectors: capability is not registered at the requested version"
const base::Error& ErrCapabilityNotFound();
// "connectors: the request does not carry the capability it names"
const base::Error& ErrCapabilityMismatch();
// "connectors: the capability is bound to a different connector surface"
const base::Error& ErrConnectorMismatch();
// "connectors: the capability binding disagrees with the registered capability"
const base::Error& ErrBindingMismatch();
// "connectors: pass_through custody is observation, not enforcement"
const base::Error& ErrPassThroughCustody();
// "connectors: this data class may only be reached over https"
const base::Error& ErrDataClassTransport();
// "connectors: destination is not in the capability egress allowlist"
const base::Error& ErrEgressDenied();
// "connectors: no secret is available for this capability"
const base::Error& ErrNoSecret();
// "connectors: the secret reference has expired"
const base::Error& ErrSecretExpired();
// "connectors: caller already set the field the credential is injected into"
const base::Error& ErrInjectionConflict();
// "connectors: this injection point is not supported by the HTTP executor"
const base::Error& ErrUnsupportedInjection();
// "connectors: the request was not dispatched"
const base::Error& ErrNotDispatched();
// "connectors: the rail is unavailable"
const base::Error& ErrUnavailable();
// "connectors: the rail permanently refused the call"
const base::Error& ErrRefused();
// "connectors: the response body exceeded MaxResponseBytes"
const base::Error& ErrResponseTooLarge();
// "connectors: this connector cannot return a bounded result"
const base::Error& ErrResultUnsupported();
// "connectors: the result content type is not in the deployment allowlist"
const base::Error& ErrResultContentType();
// "connectors: the result content encoding is not supported"
const base::Error& ErrResultEncoding();
// "connectors: the result body exceeded the configured size cap"
const base::Error& ErrResultTooLarge();
// "connectors: the result body was not received within the bounded timeout"
const base::Error& ErrResultTimeout();
// "connectors: the rail named a result location the capability did not register"
const base::Error& ErrResultLocation();
// "connectors: the rail result echoed the injected credential"
const base::Error& ErrResultCredential();

// What a credential source reports for a reference the tenant does not hold
// ("connectors: secret not found") and for one past its expiry ("connectors:
// secret expired"). A source wraps these (alongside its own errors) so that the
// executor can sort its failures; the custody store's adapter maps the store's
// not-found and expired errors onto them.
const base::Error& ErrSourceNotFound();
const base::Error& ErrSourceExpired();

// For a source adapter over a store with sentinels of its own: `err` with its
// message kept, also wrapping ErrSourceNotFound when it is `not_found` and
// ErrSourceExpired when it is `expired`; otherwise `err` itself.
base::Error MarkSourceError(const base::Error& err, const base::Error& not_found,
                            const base::Error& expired);

inline constexpr int64_t kDefaultMaxResponseBytes = 1048576;
inline constexpr int64_t kDefaultResultMaxBytes = 262144;
inline constexpr base::Duration kDefaultResultTimeout = base::Duration::FromNanos(10'000'000'000);
// The media types an inline result may have when none are configured.
const std::vector<std::string>& DefaultResultContentTypes();

// Where the executor takes credential material from. Describe gives the
// reference without opening it; Open gives the material. Failures wrap
// ErrSourceNotFound or ErrSourceExpired where they are those. Implementations
// are safe for concurrent use.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  [[nodiscard]] virtual base::Result<types::SecretRef> Describe(std::string_view tenant_id,
                                                                std::string_view secret_ref_id) = 0;
  [[nodiscard]] virtual base::Result<std::string> Open(std::string_view tenant_id,
                                                       std::string_view secret_ref_id) = 0;
};

// A source that keeps a catalogue of the secrets it can serve.
class CatalogueAwareCredentialSource : public virtual CredentialSource {
 public:
  virtual bool Knows(std::string_view tenant_id, std::string_view secret_ref_id) = 0;
};

// A source whose opening honours the caller's cancellation.
class ContextualCredentialSource : public virtual CredentialSource {
 public:
  [[nodiscard]] virtual base::Result<std::string> OpenWithContext(
      const signing::Context* ctx, std::string_view tenant_id, std::string_view secret_ref_id) = 0;
};

// A source that serves custody kinds other than inline.
class CustodyAwareCredentialSource : public virtual CredentialSource {
 public:
  virtual bool ResolvesCustody(types::CustodyKind custody) const = 0;
};

// The capability registry as the executor reads it: the registration of an
// identifier at a version (both matched exactly; a retired version is
// absent), as a copy the caller may keep. Safe for concurrent use.
class CapabilityRegistry {
 public:
  virtual ~CapabilityRegistry() = default;
  virtual std::optional<types::Capability> Get(std::string_view capability_id,
                                               std::string_view version) const = 0;
};

// Receives one line per execution; adds its own prefix and time stamp.
// Must be safe for concurrent use.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Line(std::string_view line) = 0;
};

// Construction settings; every field may be left empty.
struct Options {
  // Used exactly as supplied (no proxy removed, no pinned dialer added). None:
  // the direct transport, which dials only the addresses the registered host
  // resolves to and uses no proxy.
  std::shared_ptr<base::http::Transport> transport;
  const base::Clock* clock = nullptr;             // the system clock when null
  int64_t max_response_bytes = 0;                 // 0: kDefaultMaxResponseBytes
  std::string effect_id_header;                   // blank: "X-Effect-Id"
  Logger* logger = nullptr;                       // null: no line is written
  int64_t result_max_bytes = 0;                   // 0: kDefaultResultMaxBytes
  base::Duration result_timeout;                  // 0: kDefaultResultTimeout
  std::vector<std::string> result_content_types;  // empty: DefaultResultContentTypes()
};

// One action to execute.
struct Request {
  std::string capability_id;                   // required
  std::string version;                         // required; a capability is always pinned
  std::string tenant_id;                       // required; the credential is this tenant's
  std::string actor_id;                        // required
  std::string task_id;                         // written to the log line only
  std::string method;                          // empty stands for GET
  std::string url;                             // required; must name the registered endpoint
  std::map<std::string, std::string> headers;  // caller headers, one value each
  std::string body;
  base::Duration timeout;        // bounds the whole rail call; must be positive
  std::string payload;           // not read by the HTTP executor
  types::Capability capability;  // read only by an executor without a registry
  types::CapabilityBinding binding;
  // Used only when the executor has no source of its own.
  CredentialSource* credentials = nullptr;
  std::string consent_ref;  // not read by the HTTP executor
};

// A bounded inline result.
struct ResultBody {
  std::string content_type;  // the accepted media type, lower case, no parameters
  std::string data;          // the decoded bytes, never more than the result cap
  friend bool operator==(const ResultBody&, const ResultBody&) = default;
};

// What one call learned; returned with an error too.
struct Outcome {
  bool executed = false;  // a response arrived, whatever its status
  int status_code = 0;
  bool rail_confirmed = false;  // 2xx, read and accepted in the result mode
  std::string rail_effect_id;   // bounded and redacted
  base::Duration latency_added;
  std::string response_digest;  // lower-case hex SHA-256
  std::optional<ResultBody> result;
  std::string result_resource_id;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// "inline_bounded" when a result is present, else "rendezvous" when a result
// resource is named, else "digest".
std::string ResultModeLabel(const Outcome& outcome);

// The answer of Execute: the outcome and, when the call failed, why.
struct Execution {
  Outcome outcome;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one action. `ctx` carries the caller's cancellation (null never ends).
  virtual Execution Execute(const signing::Context* ctx, const Request& request) const = 0;
};

// The executor for connector kind http over `secrets` (required) and `caps`
// (required); both must outlive it. Construction refusals are plain errors.
[[nodiscard]] base::Result<std::unique_ptr<Executor>> NewHTTPExecutor(
    CredentialSource* secrets, const CapabilityRegistry* caps, Options opts);

}  // namespace tevu::connectors

#endif  // TEVU_INTERNAL_CONNECTORS_CONNECTORS_H_
