// The executor's private pieces, shared by its source files and its tests.
#ifndef TEVU_INTERNAL_CONNECTORS_INTERNAL_GATE_H_
#define TEVU_INTERNAL_CONNECTORS_INTERNAL_GATE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/dial.h"
#include "internal/base/url/url.h"
#include "internal/connectors/connectors.h"

namespace tevu::connectors::internal {

inline constexpr size_t kMaxEffectIDBytes = 256;
inline constexpr size_t kMaxResultLocationBytes = 256;
inline constexpr size_t kMaxResultContentTypeBytes = 128;
inline constexpr size_t kMaxResultEncodingBytes = 64;
inline constexpr int64_t kResultWireSlack = 65536;
inline constexpr size_t kMinEncodedRedactionLen = 8;
inline constexpr std::string_view kResultLocationHeader = "X-Result-Resource";
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kTooLong = "[too-long]";

// The text with surrounding Unicode white space removed.
std::string Trim(std::string_view s);
using types::ASCIIEqualFold;

// Every encoding of the material that could leak into a text, in the order
// they are removed; empty material has none.
std::vector<std::string> MaterialForms(std::string_view material);
// The material's JSON string form, without the quotation marks.
std::string JSONStringForm(std::string_view material);
std::string RedactString(std::string_view text, std::string_view material);
// The error unchanged when nothing needed cleaning; otherwise a plain error
// with the cleaned text.
base::Error RedactError(const base::Error& err, std::string_view material);
bool MaterialPresent(std::string_view text, std::string_view material);

// The effect id and result location as an outcome may carry them.
std::string BoundedEffectID(std::string_view raw, std::string_view material);
std::string BoundedResultLocation(std::string_view raw, std::string_view material);

// The lookups a pinned dial is built from.
using LookupFunc = std::function<base::Result<std::vector<std::string>>(std::string_view host)>;
using DialAddressFunc = std::function<base::Result<base::http::Socket>(
    std::string_view ip, std::string_view port, std::optional<base::http::TimePoint> deadline)>;
// A dial function that resolves the host once and dials exactly the addresses
// that resolution gave, in order; the first failure is reported when all fail.
base::http::DialFunc PinnedDial(DialAddressFunc dial, LookupFunc lookup);

// The result options, resolved at construction.
struct ResultPolicy {
  int64_t max_bytes = kDefaultResultMaxBytes;
  base::Duration timeout = kDefaultResultTimeout;
  std::vector<std::string> configured;
  std::set<std::string> allowlist;
  // The allowlist sorted and joined by ", ".
  std::string Vocabulary() const;
};
[[nodiscard]] base::Result<ResultPolicy> ResolveResultPolicy(int64_t max_bytes,
                                                             base::Duration timeout,
                                                             const std::vector<std::string>& types);

// The prepared call the checks hand to the rail call.
struct Resolved {
  types::Capability capability;
  types::CapabilityBinding binding;
  std::string material;
  std::string authority;
  std::string destination;
  std::optional<std::vector<std::string>> allowed_authorities;
};

// What the rail call hands back.
struct RailResult {
  bool executed = false;
  int status = 0;
  std::string effect_id;
  bool confirmed = false;
  std::unique_ptr<base::http::Body> body;
  std::string content_type;
  std::string content_encoding;
  std::string result_location;
};

// The connector-neutral pipeline, fixed at construction.
struct Gate {
  types::ConnectorKind kind = types::ConnectorKind::kHTTP;
  const CapabilityRegistry* registry = nullptr;  // may be null
  CredentialSource* secrets = nullptr;           // may be null
  const base::Clock* clock = nullptr;
  int64_t max_response_bytes = kDefaultMaxResponseBytes;
  std::string effect_id_header = "X-Effect-Id";
  Logger* logger = nullptr;
  ResultPolicy result;
  std::string result_location_header = std::string(kResultLocationHeader);
  std::shared_ptr<base::http::Transport> transport;
  // True when `transport` is the real network transport, whose dial failures
  // mean nothing was sent.
  bool network_transport = false;

  Execution Execute(const signing::Context* ctx, const Request& request) const;

  // The steps of a call, in the order Execute runs them.
  // Fills `r`; on failure `r.material` may hold material the caller zeroes.
  base::Result<void> Prepare(const signing::Context* ctx, const Request& request,
                             Resolved& r) const;
  base::Result<types::Capability> LookupCapability(const Request& request) const;
  CredentialSource* Source(const Request& request) const;
  // Puts the material into `material`, leaving no other copy behind.
  base::Result<void> ResolveCredential(const signing::Context* ctx, const Request& request,
                                       const types::Capability& cap, std::string& material) const;
  base::Result<RailResult> Call(const signing::Context* ctx, base::http::TimePoint deadline,
                                const Request& request, const Resolved& r) const;
  std::optional<base::Error> ApplyResultMode(const types::Capability& cap, RailResult& rail,
                                             Outcome& out, std::string_view material) const;
};

// Request validation of the HTTP executor.
[[nodiscard]] base::Result<void> ValidateRequest(const Request& request);

// The checks between the lookup and the credential, each refusing with its
// sentinel.
[[nodiscard]] base::Result<void> CheckBinding(const Gate& gate, const Request& request,
                                              const types::Capability& cap);
[[nodiscard]] base::Result<void> CheckResultModeSupported(types::ConnectorKind kind,
                                                          const types::Capability& cap);
[[nodiscard]] base::Result<void> CheckDataClassTransport(const Request& request,
                                                         const types::Capability& cap);
struct Destination {
  std::string authority;
  std::string destination;
};
[[nodiscard]] base::Result<Destination> HTTPDestination(const Request& request,
                                                        const types::Capability& cap);
base::Error EgressRefusal(std::string_view authority, const types::Capability& cap);

// Builds the outbound header set from the caller's headers.
[[nodiscard]] base::Result<base::http::Header> CallerHeaders(const Request& request);
[[nodiscard]] base::Result<void> RefuseCallerQuery(const Request& request,
                                                   const types::Capability& cap);
// Puts the material at the registered point; returns the body to send.
[[nodiscard]] base::Result<std::string> Inject(std::string_view material, base::url::Url& endpoint,
                                               base::http::Header& header, const Request& request,
                                               const types::Capability& cap);

// The HTTP status class: nothing for 1xx-3xx, ErrUnavailable or ErrRefused.
std::optional<base::Error> ClassifyHTTPStatus(int status);

}  // namespace tevu::connectors::internal

#endif  // TEVU_INTERNAL_CONNECTORS_INTERNAL_GATE_H_
