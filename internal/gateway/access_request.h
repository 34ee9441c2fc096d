// An agent's access request as the gateway reads it: the body of
// "POST /v1/access-requests", the timing its duration shape gives it, the
// permission it resolves to, the plan that is raised, the refusal that
// answers every failed check, and the answer document of the three
// access-request routes.
//
//   AccessRequestBody body;
//   Result<void> read = DecodeRequestBody(r, body, kMaxAccessBodyBytes);  // unknown keys refused
//   Result<AccessPlan> plan = gw.BuildAccessRequest(caller, body, now);
//   if (const AccessViolation* v = AsAccessViolation(plan.error())) status = v->status;
//
// Everything declared here is pure and safe from any thread.
#ifndef TEVU_INTERNAL_GATEWAY_ACCESS_REQUEST_H_
#define TEVU_INTERNAL_GATEWAY_ACCESS_REQUEST_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/base/json/value.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/types/action.h"
#include "internal/types/capability.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::base::http {
class ResponseWriter;
struct ServerRequest;
}  // namespace tevu::base::http

namespace tevu::gateway {

struct Authority;

// The refusal of an access-request check: the HTTP status it is answered
// with and the reason, which is the error's whole text.
struct AccessViolation : base::ErrorPayload {
  int status = 400;
  std::string reason;
  AccessViolation(int s, std::string r) : status(s), reason(std::move(r)) {}
};

// An error whose text is `reason` and which carries the violation.
base::Error NewAccessViolation(int status, std::string reason);
// The violation `err` carries, or nullptr for any other error.
const AccessViolation* AsAccessViolation(const base::Error& err);

// The body of an access request, one field per JSON key; every key may be
// absent.
struct AccessRequestBody {
  std::string capability;  // an id, optionally "@" and a version
  base::List<std::string> actions;
  std::string resource_id;
  std::string surface_resource_id;
  std::string team_id;
  std::string data_class;
  base::json::Raw tier;  // a tier name or a number 0..4; absent reads R0
  double budget_usd = 0;
  int64_t ttl_seconds = 0;
  std::string work_id;
  std::string justification;
  std::string duration;
  int64_t review_days = 0;
  std::string window_start;
  std::string window_end;
  std::string window_timezone;
};
const base::json::RecordCodec<AccessRequestBody>& JsonCodec(const AccessRequestBody*);

// The timing of a request: its shape, its time to live as asked, the review
// horizon of a standing grant (0 for every other shape) and the daily window
// (each part trimmed).
struct AccessTiming {
  types::AccessDuration shape;
  base::Duration ttl;
  base::Duration review_ttl;
  access::Window window;

  friend bool operator==(const AccessTiming&, const AccessTiming&) = default;
};

// What a request asks for once resolved against the registry and the
// catalogue.
struct AccessTarget {
  std::string capability;  // as asked, trimmed, with its "@" version when given
  types::Capability record;
  std::string approval_policy_id;  // of the catalogue registration; empty when none
  std::vector<types::Action> actions;
  types::RiskTier tier = types::RiskTier::kR0;
  std::string resource_id;
  types::DataClassification data_class = types::DataClassification::kPublic;
};

// A registered capability an access request may ask for, and the approval
// policy its catalogue registration names (empty when none).
struct RequestedCapability {
  types::Capability capability;
  std::string approval_policy_id;
};

// A planned request: the record to create and the approval policy it is
// raised under.
struct AccessPlan {
  access::Request record;
  std::string approval_policy_id;
};

// The quorum shown with an access request.
struct Quorum {
  int64_t required = 0;
  int64_t humans = 0;
  std::string policy;

  friend bool operator==(const Quorum&, const Quorum&) = default;
};
const base::json::RecordCodec<Quorum>& JsonCodec(const Quorum*);

// One approval of a request as the answer shows it.
struct ApprovalStateView {
  std::string approval_id;
  std::string state;       // the approval state's name
  std::string decided_by;  // left out when empty
  std::string decided_at;  // RFC 3339 in UTC; left out when unset
};
const base::json::RecordCodec<ApprovalStateView>& JsonCodec(const ApprovalStateView*);

// The answer of the access-request routes: the request as it was asked, its
// state at the instant of the answer, the quorum it needs and its approvals.
// Keys are written in field order; every key but request_id, state, needed,
// duration and reviewed is left out at its empty value. Times are RFC 3339
// in UTC with trailing fraction zeros dropped, empty when unset.
struct AccessRequestResponse {
  std::string request_id;
  std::string state;
  Quorum needed;
  std::string tenant_id;
  std::string actor_id;
  std::string capability;
  base::List<std::string> actions;
  std::string resource_id;
  std::string surface_resource_id;
  std::string team_id;
  std::string data_class;
  std::string tier;
  double budget_usd = 0;
  int64_t ttl_seconds = 0;
  std::string work_id;
  std::string justification;
  std::string duration;
  int64_t review_ttl_seconds = 0;
  std::string window_start;
  std::string window_end;
  std::string window_timezone;
  bool review_required = false;
  std::string reviewed_by;
  std::string reviewed_at;
  bool reviewed = false;
  std::string approval_id;
  base::List<ApprovalStateView> approvals;
  base::List<std::string> decided_by;
  std::string decided_at;
  std::string expires_at;
  std::string created_at;
  std::string reason;
};
const base::json::RecordCodec<AccessRequestResponse>& JsonCodec(const AccessRequestResponse*);

// The failure answer of an access-request route.
struct AccessReason {
  std::string reason;
};
const base::json::RecordCodec<AccessReason>& JsonCodec(const AccessReason*);

// The body of "POST /v1/access-requests/{id}/revoke".
struct RevokeRequestBody {
  std::string reason;
};
const base::json::RecordCodec<RevokeRequestBody>& JsonCodec(const RevokeRequestBody*);

// The policy name a quorum shows when no policy id governs.
inline constexpr std::string_view kSingleHumanPolicy = "single-human";

// The bound of an access request's JSON body, in bytes.
inline constexpr size_t kMaxAccessBodyBytes = 65536;
// The bound of an access request's justification, in bytes.
inline constexpr size_t kMaxJustificationBytes = 2048;

// Refuses a time to live of 0 or less with `not_positive` and one above
// `ceiling` with `over_ceiling`, each a 400 violation; equal to the ceiling
// passes.
[[nodiscard]] base::Result<void> BoundedTTL(base::Duration ttl, base::Duration ceiling,
                                            std::string_view not_positive,
                                            std::string_view over_ceiling);

// Refuses review days on any shape but standing and a window on any shape
// but scheduled_window (400 violations).
[[nodiscard]] base::Result<void> CheckShapeFields(const AccessRequestBody& body,
                                                  const AccessTiming& timing);

// The asked actions in the order asked, each an action name (trimmed, any
// case) that the capability declares, none twice; 400 violations otherwise.
[[nodiscard]] base::Result<std::vector<types::Action>> RequestedVerbs(
    std::span<const std::string> names, const types::Capability& c);

// Whether held authority already covers a request for `actions` at `tier`
// on `resource_id` and `data_class` with `budget_usd`, for `period` from
// `now`.
bool HeldCovers(const Authority& held, std::span<const types::Action> actions, types::RiskTier tier,
                std::string_view resource_id, types::DataClassification data_class,
                double budget_usd, base::Duration period, base::Time now);

// The class a text names, trimmed and in any case; a plain error otherwise.
[[nodiscard]] base::Result<types::DataClassification> DataClassFrom(std::string_view text);

// `value` trimmed, at most `bound` bytes, with no control character other
// than tab and line feed; plain errors naming `field` otherwise.
[[nodiscard]] base::Result<std::string> AccessText(std::string_view field, std::string_view value,
                                                   size_t bound);

// The action names joined by ", ".
std::string VerbList(std::span<const types::Action> actions);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_ACCESS_REQUEST_H_
