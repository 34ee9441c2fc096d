// The package's own operations, shared by its adapters: one Graph request,
// answer decoding, paging, following an operation's "Location", path
// escaping, the directory lookups and the plan guards.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_INTERNAL_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_INTERNAL_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/url/url.h"
#include "internal/provision/request.h"
#include "internal/surface/adapter.h"
#include "internal/surface/bearer.h"
#include "internal/surface/internal_adapter.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"

namespace tevu::surface::microsoft::internal_microsoft {

// The base names every file of the package speaks unqualified, through
// its `using namespace internal_microsoft`, and Answer (ProviderAnswer).
using namespace internal_adapter;  // NOLINT: the adapters' shared names

// How an adapter's refusals name the client it was not given.
inline constexpr std::string_view kClientName = "Graph";

// The bearer token for `tenant_id` (BearerToken, the reference id
// "microsoft_graph/" + the tenant id by default).
[[nodiscard]] base::Result<std::string> Token(const base::Context* ctx, const Client& c,
                                              std::string_view tenant_id);

// SendBearer through the client's retrying client, an error answer read as
// a GraphError: `method` at the absolute `url` with the JSON text `body`
// (none when empty), `token` overwritten with zeros. `op` names the request
// in messages.
Answer Send(const base::Context* ctx, const Client& c, std::string& token, std::string_view method,
            const std::string& url, std::string_view body, const std::string& op);

// One request of `method` at Root() + "/" + `version` + `path` (which begins
// with "/" and may carry a query), `body` (when not null) sent as JSON,
// with "Authorization: Bearer <token>" as the only header of its own. No
// "Idempotency-Key" is sent, so only GET and PUT are repeated. An error
// answer below 500 (not 408 or 429) is a GraphError; any other failure of
// the exchange wraps surface::ErrProviderUnavailable().
Answer Call(const base::Context* ctx, const Client& c, std::string_view tenant_id,
            std::string_view version, std::string_view method, std::string_view path,
            const base::json::Value* body = nullptr);

// "METHOD /version" + the path without its query: how messages name a request.
std::string Label(std::string_view method, std::string_view version, std::string_view path);

// The GraphError an error answer becomes.
base::Error ParseGraphError(std::string_view op, const retry::Result& result);

// The path (after the version) of the page an "@odata.nextLink" names:
// empty for a blank link; an error wrapping surface::ErrProviderUnavailable()
// for a link that is not Root() + "/" + version + a path beginning with "/".
[[nodiscard]] base::Result<std::string> GraphNextPath(std::string_view root,
                                                      std::string_view version,
                                                      std::string_view next_link);

// Every page of a listing: GETs `first` at `version`, decodes each answer
// as a Page (a record with "value" and "@odata.nextLink") under the label
// `op`, hands it to `take`, and follows the next link (GraphNextPath) until
// an answer carries none; there is no page limit. A request's or decoder's
// error is returned as it is; a next link back to a page already read fails
// with RepeatedPage, since it would page for ever.
base::Error RepeatedPage(std::string_view op);
template <typename Page, typename Take>
[[nodiscard]] base::Result<void> ReadPages(const base::Context* ctx, const Client& c,
                                           std::string_view tenant_id, std::string_view version,
                                           const std::string& first, const std::string& op,
                                           Take take) {
  std::set<std::string> read;
  for (std::string path = first; !path.empty();) {
    if (!read.insert(path).second) return RepeatedPage(op);
    Answer a = Call(ctx, c, tenant_id, version, "GET", path);
    if (a.error) return *a.error;
    base::Result<Page> page = DecodeAnswer<Page>(op, a.result);
    if (!page) return page.error();
    take(*page);
    base::Result<std::string> next = GraphNextPath(c.Root(), version, page->next_link);
    if (!next) return next.error();
    path = *std::move(next);
  }
  return {};
}

// The absolute URL a "Location" header names, resolved against Root() + "/";
// empty text for a blank header. Refused (surface::ErrProviderRefused()): a
// header that is not a URL, one carrying user information, one that may not
// receive the bearer token.
[[nodiscard]] base::Result<std::string> ResolveLocation(const Client& c, std::string_view location);

// Whether `resolved` may receive the bearer token: HTTPS to a Graph host, or
// the root's own host and port over the root's scheme or HTTPS.
bool LocationAllowed(const base::url::Url& resolved, const base::url::Url& root);

// A GET, with the bearer token and no body, of the URL `location` names; a
// blank header fails wrapping surface::ErrNotApplied().
Answer GetLocation(const base::Context* ctx, const Client& c, std::string_view tenant_id,
                   std::string_view location);

// One path segment escaped: ASCII letters, digits and "-._~" as they are,
// every other byte as "%XX" (upper-case hex). Not trimmed.
std::string PathSegment(std::string_view text);

// The public Graph reference to one user, as an "@odata.bind" value names
// it: kPublicRoot + "/v1.0/users('" + the key + "')". The key is written as
// an OData string literal, every "'" doubled, so that no key can close the
// literal and name another object; bytes that would end or reshape the URL
// ("#", "?", "/", "%", blanks, controls, non-ASCII) are written as "%XX".
std::string UserBind(std::string_view key);

// A Teams conversation member as Graph lists it, and one page of them.
struct ConversationMember {
  std::string id;  // the membership id
  std::vector<std::string> roles;
  std::string user_id;
  std::string email;
  std::string display_name;
};
struct ConversationMemberPage {
  std::vector<ConversationMember> value;
  std::string next_link;
};
// The body that adds `key` (a user principal name or object id) to a team
// or channel: roles ["owner"] when `role` is exactly "owner", [] otherwise,
// and the user named by UserBind.
base::json::Value ConversationMemberBody(std::string_view key, std::string_view role);
const base::json::RecordCodec<ConversationMember>& JsonCodec(const ConversationMember*);
const base::json::RecordCodec<ConversationMemberPage>& JsonCodec(const ConversationMemberPage*);

// The step ids of the Teams chat-handle adapter's plans.
const std::set<std::string>& TeamsPlanSteps();
// The step ids of the Cloud PC desktop adapter's plans.
const std::set<std::string>& DesktopPlanSteps();
// The telephone number types Graph accepts (letter case counts).
const std::set<std::string>& NumberTypes();

// The country a number's calling code names, for the telephony adapter's
// refusal: "US" for "+1", "GB" for "+44", and so on for the codes it knows;
// "XX" for any other.
std::string CountryOf(std::string_view number);

// A Windows 365 provisioning policy's assignment, as Graph lists it.
struct PolicyAssignmentTarget {
  std::string odata_type;  // "@odata.type"
  std::string group_id;
};
struct PolicyAssignment {
  PolicyAssignmentTarget target;
};
const base::json::RecordCodec<PolicyAssignmentTarget>& JsonCodec(const PolicyAssignmentTarget*);
const base::json::RecordCodec<PolicyAssignment>& JsonCodec(const PolicyAssignment*);
// What an assignment targets: "exclusion", "global" (all users or all
// devices), "group" or "unsupported", decided by its type and group id.
std::string AssignmentTargetKind(const PolicyAssignment& a);
// Every assignment that is not of `group_id` itself (compared ignoring
// case): the other group's id, or the target's kind word; sorted by byte.
std::vector<std::string> ForeignAssignments(const std::vector<PolicyAssignment>& list,
                                            std::string_view group_id);

// Spec values and the principal a plan is made for.
template <typename Src>
[[nodiscard]] base::Result<std::string> RequireSpec(std::string_view surface_id, const Src& src,
                                                    std::string_view key) {
  return RequireSpecOf("Microsoft", surface_id, src, key);
}
// Records the trimmed principal under the plan's "principal" spec key; a
// non-blank spec value that differs (exactly) becomes a refusal first.
// Nothing for a null plan or a blank principal.
void RecordPrincipal(ProvisioningPlan* plan, std::string_view principal);
// The surface's "principal" spec value, trimmed; empty when absent.
std::string SpecPrincipalOf(const Surface& s);

// Licences.
struct LicenseCheck {
  Precondition precondition;
  std::string refusal;  // empty when there is nothing to refuse
};
LicenseCheck LicensePrecondition(std::string_view tenant_id, std::string_view part_number,
                                 std::string_view human_name, const Inventory& inv);
std::string LicenseLabel(std::string_view human_name, std::string_view part_number);
std::string OwnedLabel(const Inventory& inv);
// Reads the plan's tenant's subscriptions and adds the licence check of
// `part_number` to `plan`: LicensePrecondition's precondition, its refusal
// when it has one, and the SKU's part number among the plan's licences when
// the tenant owns it. Fails only when the subscriptions cannot be read.
[[nodiscard]] base::Result<void> PlanLicense(const base::Context* ctx, const Client& c,
                                             ProvisioningPlan* plan, std::string_view part_number,
                                             std::string_view human_name);

// Plan guard for Apply, beside RefuseForeignPlanSteps: a required step
// missing (ErrPlanRefused()).
[[nodiscard]] base::Result<void> RequirePlanSteps(const ProvisioningPlan& plan,
                                                  const std::vector<std::string>& ids);

// A user account as read.
struct UserRecord {
  std::string id;
  std::string user_principal_name;
  std::string mail;
  std::string mail_nickname;
  std::vector<std::string> assigned_sku_ids;  // lower-cased, in Graph's order

  // Whether the SKU id, trimmed and lower-cased, is assigned.
  bool HasLicenseSKU(std::string_view sku_id) const;
};

// The user `upn` names: the record and true; an empty record and false when
// Graph answers 404; the request's or decoder's error otherwise.
[[nodiscard]] base::Result<std::pair<UserRecord, bool>> LookupUser(const base::Context* ctx,
                                                                   const Client& c,
                                                                   std::string_view tenant_id,
                                                                   std::string_view upn);

// The directory object id of the request's principal, tried as a user, as
// any directory object and as a service principal; provision::ErrNoTarget()
// when none is found, a Graph error other than 404 unchanged.
[[nodiscard]] base::Result<std::string> LookupDirectoryObjectID(const base::Context* ctx,
                                                                const Client& c,
                                                                const provision::GrantRequest& req);
// The trimmed "id" of one GET of `path`.
[[nodiscard]] base::Result<std::string> ReadDirectoryID(const base::Context* ctx, const Client& c,
                                                        std::string_view tenant_id,
                                                        std::string_view path);

}  // namespace tevu::surface::microsoft::internal_microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_INTERNAL_H_
