// The operator web console: one request handler built from the stores,
// registries and sign-in services it is handed.
//
//   console::Deps deps{.work = &work, .approvals = &approvals, .journal = &journal,
//                      .directory = &directory, .auth = &auth};
//   Result<std::unique_ptr<console::Server>> s = console::New(deps);
//   if (!s) return s.error();               // Is(err, ErrMisconfigured())
//   http::Server::New((*s)->Handler(), {});  // the caller serves and owns the stores
//
// The console owns none of its dependencies: the caller opens them before New
// and closes them after it stops serving. Everything New copies stays fixed;
// one Server serves many requests at once without locks of its own, so every
// dependency must be safe to call from several threads.
#ifndef TEVU_INTERNAL_CONSOLE_CONSOLE_H_
#define TEVU_INTERNAL_CONSOLE_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/errors/errors.h"
#include "internal/base/html/template.h"
#include "internal/base/http/server.h"
#include "internal/base/json/value.h"
#include "internal/base/sync/keyed_mutex.h"
#include "internal/base/time/clock.h"
#include "internal/console/appearance.h"
#include "internal/console/request.h"
#include "internal/console/seams.h"
#include "internal/console/signin.h"
#include "internal/console/spa.h"
#include "internal/coverage/coverage.h"
#include "internal/directory/directory.h"
#include "internal/freeze/freeze.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/evidence.h"
#include "internal/identity/mfa.h"
#include "internal/identity/ports.h"
#include "internal/journal/journal.h"
#include "internal/policy/admin.h"
#include "internal/policy/bundle.h"
#include "internal/types/role.h"
#include "internal/work/work.h"

namespace tevu::operations {
class Ledger;
}  // namespace tevu::operations

namespace tevu::console {

// Every construction refusal wraps it: "console: missing required dependency".
const base::Error& ErrMisconfigured();
// The configuration administration service's answers.
const base::Error& ErrConfigurationInvalid();     // "configuration: invalid operation"
const base::Error& ErrConfigurationConflict();    // "configuration: revision conflict"
const base::Error& ErrConfigurationPermission();  // "configuration: administrator required"
// "the operator is deactivated in the register"
const base::Error& ErrOperatorDeactivated();
// "The matching evidence changed. Return to the first page to read a fresh
// snapshot." (record pages)
const base::Error& ErrRecordPageChanged();

// How many pending access requests an operator may raise for one actor when
// Deps sets no cap.
inline constexpr int64_t kDefaultMaxPendingAccessRequests = 5;
// The body limit of a form read, and of the appearance editor's.
inline constexpr size_t kMaxFormBytes = 65536;
inline constexpr size_t kMaxAppearanceBytes = 524288;
// The longest reason a decision form takes, in bytes.
inline constexpr size_t kMaxReasonBytes = 4096;
// How long a pending second factor waits, and how many attempts it allows.
inline constexpr base::Duration kMFAPendingTTL = base::Duration::kMinute * 5;
inline constexpr int kMFAPendingMaxAttempts = 5;
// The path whose state changes may carry the larger body.
inline constexpr std::string_view kAppearancePath = "/api/settings/appearance";

struct CockpitInputs;
struct ActorRowView;
struct FederationClassified;
struct WorkRows;
struct EvidenceView;
namespace dashboards {
struct CoverageResult;
struct Adoption;
struct Spend;
}  // namespace dashboards
namespace views {
struct ApprovalView;
struct ReceiptView;
struct Window;
}  // namespace views

// What the console is built from. Null pointers, zero numbers and blank texts
// are absent; work, approvals, journal, directory and auth are required.
struct Deps {
  work::Store* work = nullptr;
  approval::Store* approvals = nullptr;
  const approval::PolicySet* policies = nullptr;
  journal::Store* journal = nullptr;
  directory::Registry* directory = nullptr;
  ResourceSource* resources = nullptr;
  CapabilitySource* capabilities = nullptr;
  BindingSource* bindings = nullptr;
  EntitlementSource* entitlements = nullptr;
  AccessRequestRaiser* access_requests = nullptr;
  ReviewSource* access_reviews = nullptr;
  // 0 means kDefaultMaxPendingAccessRequests; a negative value means no cap.
  int64_t max_pending_access_requests = 0;
  BearerAuthenticator* auth = nullptr;
  ApprovalLinkSource* approval_links = nullptr;
  identity::SessionIssuer* sessions = nullptr;
  identity::CredentialAuthenticator* login = nullptr;  // required with sessions
  LoginProvider* login_provider = nullptr;   // needs sessions
  SAMLProvider* saml_provider = nullptr;     // needs sessions; excludes login_provider
  std::string login_tenant;                  // required with sessions
  identity::MFAStore* mfa = nullptr;
  // The role model. Absent: every active registered person passes every
  // role gate, nothing is sealed and the JSON write interface answers 503.
  RoleResolver* roles = nullptr;
  RolePolicy* policy = nullptr;
  bool secure_cookies = false;
  std::string policy_bundle_id;  // required with roles; kept as given
  CapabilityCatalog* catalog = nullptr;
  std::function<std::vector<coverage::RailEvidence>(std::string_view tenant_id)> rail_evidence;
  const policy::Bundle* rule_bundle = nullptr;
  policy::Admin* policy_admin = nullptr;
  ConfigurationAdmin* configuration_admin = nullptr;
  operations::Ledger* operations = nullptr;
  freeze::Store* freeze = nullptr;
  const IntegrationOpsEndpoint* integration_ops = nullptr;
  std::string data_dir;
  // The file system the theme, its assets and the setup drafts are read and
  // written through; absent: the real one.
  fsutil::FileSystem* files = nullptr;
  std::string workspace_label;
  DeploymentInfo deployment;
  const base::Clock* clock = nullptr;  // absent: the system clock
};

class Server;

// A refusal one step of a handler hands back instead of answering: the
// status and the message to answer with.
struct HTTPError {
  int status = 0;
  std::string message;
};

// One sealed agent lifecycle write about an agent, as a resume reads it.
struct LifecycleNote {
  std::string verb;
  std::string note;  // with any suspension snapshot still in it
  base::Time at;
};

// The console, or an error wrapping ErrMisconfigured (the first missing
// dependency or inconsistent sign-in wiring, in a fixed order) or the
// template parser's refusal ("console: parse templates: %w").
[[nodiscard]] base::Result<std::unique_ptr<Server>> New(const Deps& deps);

// One console. Built only by New; used by pointer, never copied.
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Everything the console serves goes through this handler; mount it at the
  // root of the listener. An answer to a request over TLS carries
  // Strict-Transport-Security. It refers to this Server, which must outlive it.
  const base::http::Handler& Handler() const { return handler_; }

 private:
  friend base::Result<std::unique_ptr<Server>> New(const Deps& deps);
  friend class ServerTestPeer;  // the package's tests
  using Route = void (Server::*)(base::http::ResponseWriter&, base::http::ServerRequest&);

  explicit Server(const Deps& deps, base::html::Set templates);

  // Routing (routes.cc).
  void Dispatch(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void Routes(base::http::Mux& mux);
  void PublicRoutes(base::http::Mux& mux);
  void BindRoutes(base::http::Mux& mux);
  void MFAPublicRoutes(base::http::Mux& mux);
  base::http::Handler Bind(Route route);
  // The JSON write interface around a form handler (workflow.cc): without a
  // role model 503, with a role outside the vocabulary 403, both as JSON;
  // otherwise `inner` runs with its refusals answered as JSON errors and a
  // 303 redirect turned into 200 {"outcome": the redirect's "outcome" query
  // value, or "saved"}.
  base::http::Handler WorkflowWrite(base::http::Handler inner);
  // The same wrapper without the role gate (the sign-out).
  base::http::Handler WorkflowWrap(base::http::Handler inner);
  void HandleNotFound(base::http::ResponseWriter& w, base::http::ServerRequest& r);

  // The operator middleware (middleware.cc).
  void Authenticated(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  std::optional<RequestState> ResolveOperator(base::http::ResponseWriter& w,
                                              base::http::ServerRequest& r);
  std::optional<RequestState> VerifyHuman(base::http::ResponseWriter& w,
                                          base::http::ServerRequest& r, const Caller& caller,
                                          std::optional<identity::Session> session);
  std::optional<identity::Session> SessionFromRequest(const base::http::ServerRequest& r) const;
  bool OperatorActive(std::string_view tenant_id, std::string_view actor_id) const;
  base::Result<std::vector<types::Role>> ResolveOperatorRoles(std::string_view tenant_id,
                                                              std::string_view actor_id) const;
  // The role gate: the first carried role `allowed` accepts (the empty role
  // without a role model), or nullopt after answering 403.
  std::optional<types::Role> RequirePermission(
      base::http::ResponseWriter& w, base::http::ServerRequest& r, std::string_view operation,
      const types::Role& named, const std::function<bool(const types::Role&)>& allowed);

  // Operator evidence (evidence.cc). Each answers the request and returns
  // false when the evidence could not be sealed; the caller then stops.
  // The act RecordOperatorEvidence seals for these values at this moment.
  identity::OperatorAction OperatorActionFor(const base::http::ServerRequest& r,
                                             const types::Role& role, std::string_view operation,
                                             std::string_view verb, std::string_view target,
                                             std::string_view reason) const;
  bool RecordOperatorEvidence(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                              const types::Role& role, std::string_view operation,
                              std::string_view verb, std::string_view target,
                              std::string_view reason, std::string_view fail_what);
  bool RecordOperatorWrite(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                           const types::Role& role, std::string_view operation,
                           std::string_view verb, std::string_view target, std::string_view reason);
  bool RecordOperatorRead(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                          std::string_view operation, std::string_view target,
                          std::string_view reason);
  std::string CorrelationID(const base::http::ServerRequest& r) const;

  // Rendering and error answers (render.cc).
  void Render(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
              std::string_view name, const base::html::Value& model);
  void Fail(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
            std::string_view message);
  void NotFound(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                std::string_view message);
  // Answers 400 and returns true when a name or value of the parsed form
  // body is not UTF-8 text: such text is refused before anything is sealed
  // or written, since neither the journal nor a store can keep it as sent.
  bool RefuseNonUTF8Form(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // Answers 400 and returns true when a decision's `reason` is longer than
  // `limit` bytes.
  bool RefuseLongReason(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                        std::string_view reason, size_t limit = kMaxReasonBytes);
  void ServerError(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                   std::string_view what, const base::Error& err);
  void FailJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
                std::string_view message);
  void NotFoundJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                    std::string_view message);
  void ServerErrorJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                       std::string_view what, const base::Error& err);
  // Runs `build`; answers its error or an encoding error through
  // ServerErrorJSON, else the document indented by two spaces with 200.
  template <typename Build>
  void WriteComputedJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                         std::string_view compute_fail, std::string_view encode_fail, Build build);
  void WriteComputedText(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                         std::string_view encode_fail, base::Result<std::string> encoded);
  Chrome ChromeFor(const base::http::ServerRequest& r, std::string_view title) const;

  // Sign-in and sign-out (login.cc).
  void HandleLogin(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleLoginPost(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleOIDCCallback(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleSAMLACS(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleLogout(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void SetSessionCookies(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                         const identity::Session& s) const;
  void ClearSessionCookies(base::http::ResponseWriter& w, const base::http::ServerRequest& r) const;
  // The session for an asserted identity, issued in the login tenant; the
  // error's text is the sentence a refusal answers.
  base::Result<identity::Session> IssueSession(const base::http::ServerRequest& r,
                                               const identity::AssertedIdentity& asserted);
  // Issues the session and sets its cookies; the caller clears the sign-in
  // cookies, once per answer.
  base::Result<void> EstablishSession(base::http::ResponseWriter& w,
                                      const base::http::ServerRequest& r,
                                      const identity::AssertedIdentity& asserted);
  base::Result<types::ActorRef> ResolveLoginActor(std::string_view tenant_id,
                                                  const identity::AssertedIdentity& asserted) const;
  base::Result<types::ActorRef> FindLoginActor(std::string_view tenant_id,
                                               const identity::AssertedIdentity& asserted) const;
  bool CredentialPasteAllowed() const;
  base::Result<std::string> LoginAuthorizationURL(const base::http::ServerRequest& r,
                                                  std::string_view state, std::string_view nonce);
  bool LoginCSRFValid(const base::http::ServerRequest& r) const;
  void SetLoginCSRFCookie(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                          std::string_view secret) const;
  void SetLoginStateCookies(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                            std::string_view state, std::string_view nonce) const;
  void ClearLoginStateCookies(base::http::ResponseWriter& w,
                              const base::http::ServerRequest& r) const;
  // Secure on every sign-in cookie: configured, or the request came over TLS.
  bool SecureCookie(const base::http::ServerRequest& r) const;

  // The second factor of a sign-in (mfa_signin.cc).
  // True when it answered the request: the asserted subject has an active
  // factor, so the sign-in waits for a code instead of getting a session.
  bool MFAChallengeIfRequired(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                              const identity::AssertedIdentity& asserted);
  // The waiting sign-in and its token, or nullopt after answering.
  std::optional<std::pair<MFAPendingLogin, std::string>> ReadMFAPending(
      base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void MFAChallengeRefusal(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                           std::string_view token, const base::Error& err,
                           const MFAPendingLogin& entry);
  void SetMFAPendingCookies(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                            std::string_view token, std::string_view csrf) const;
  void ClearMFAPendingCookies(base::http::ResponseWriter& w,
                              const base::http::ServerRequest& r) const;
  void HandleMFAChallenge(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleMFARecovery(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The trimmed form value `field` of a sign-in step, or nullopt once the
  // challenge page is rendered with 400 and the error `missing`.
  std::optional<std::string> MFAStepCode(base::http::ResponseWriter& w,
                                         base::http::ServerRequest& r, const MFAPendingLogin& entry,
                                         std::string_view field, std::string_view missing);
  // Consumes the pending step `token` and signs in with `session`, or revokes
  // `session` and refuses when the step was already used.
  void FinishMFASignIn(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                       const std::string& token, const identity::Session& session);
  base::Result<identity::MFAOperator> MFAOperatorFromActor(const base::http::ServerRequest& r,
                                                           std::string_view tenant_id,
                                                           const types::ActorRef& actor) const;
  // The role a second-factor change is sealed under: the request's roles,
  // then the role resolver's, then the actor record's (looked up when the
  // given record names no actor); none is an error reading `refusal`.
  base::Result<types::Role> MFARoleFor(const base::http::ServerRequest& r,
                                       std::string_view tenant_id, std::string_view actor_id,
                                       std::string_view refusal,
                                       const types::ActorRef& actor) const;
  void RenderMFA(base::http::ResponseWriter& w, base::http::ServerRequest& r, int status,
                 std::string_view name, const base::html::Value& model);

  // The operator's own second-factor pages (mfa_pages.cc).
  void RegisterMFARoutes(base::http::Mux& mux);
  void HandleMFAStatus(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleMFAEnroll(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleMFAEnrollConfirm(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleMFADisable(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  std::optional<std::string> MFASubject(base::http::ResponseWriter& w,
                                        base::http::ServerRequest& r);
  std::string MFASessionCSRF(const base::http::ServerRequest& r) const;
  // The operator a second-factor change is sealed under, or nullopt once the
  // 403 answer is written.
  std::optional<identity::MFAOperator> MFAOperatorForRequest(base::http::ResponseWriter& w,
                                                             base::http::ServerRequest& r);
  // The session's subject a second-factor change binds and the operator it
  // is sealed under (MFASubject, then MFAOperatorForRequest), or nullopt once
  // the 403 answer is written.
  struct MFAChange {
    std::string subject;
    identity::MFAOperator op;
  };
  std::optional<MFAChange> MFAChangeFor(base::http::ResponseWriter& w,
                                        base::http::ServerRequest& r);
  // The trimmed "code" form value, or nullopt once the 400 answer `missing`
  // is written for an empty one.
  std::optional<std::string> MFAFormCode(base::http::ResponseWriter& w,
                                         base::http::ServerRequest& r, std::string_view missing);

  // Approval links (approval_links.cc).
  void HandleBindShow(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleBindSubmit(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void BindRefusal(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                   const base::Error& err);
  // The core pages and dashboards (overview.cc, evidence_page.cc,
  // approvals.cc, records.cc, adoption_pages.cc, spend_page.cc).
  void HandleOverview(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkList(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkDetail(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleEvidence(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleApprovals(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleDecide(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIApprovals(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIDecide(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIRecords(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIRecordDetail(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAdoption(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAdoptionJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAdoptionRecords(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleSpend(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPISpend(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The tenant's coverage over [start, end]; zero bounds are open.
  [[nodiscard]] base::Result<dashboards::CoverageResult> ReconcileWithin(std::string_view tenant_id,
                                                                         base::Time start,
                                                                         base::Time end);
  [[nodiscard]] base::Result<WorkRows> WorkViews(std::string_view tenant_id);
  [[nodiscard]] base::Result<std::vector<views::ApprovalView>> PendingApprovalViews(
      std::string_view tenant_id);
  // Whether the journal holds a sealed record of the tenant under the intent
  // id, so that an outcome link to it leads somewhere.
  bool IntentSealed(std::string_view tenant_id, std::string_view intent_id);
  // The outcome, or nullopt once the refusal has been answered.
  std::optional<std::string> DecideApproval(base::http::ResponseWriter& w,
                                            base::http::ServerRequest& r,
                                            std::string_view approval_id);
  void WriteApprovalDecisionError(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                                  std::string_view approval_id, const base::Error& err,
                                  std::string_view unchanged);
  // The work store's not-found error comes back unwrapped.
  [[nodiscard]] base::Result<EvidenceView> EvidenceFor(std::string_view tenant_id,
                                                       std::string_view work_id);
  void PaginateRecordEvidence(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                              std::string_view tenant_id, std::string_view work_id,
                              const EvidenceView& ev);
  void WriteRecordEvidenceDownload(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                                   std::string_view tenant_id, std::string_view work_id,
                                   const EvidenceView& ev);
  [[nodiscard]] base::Result<dashboards::Adoption> AdoptionFor(std::string_view tenant_id,
                                                               const views::Window& window,
                                                               base::Time now);
  [[nodiscard]] base::Result<dashboards::Spend> SpendFor(std::string_view tenant_id,
                                                         base::Time start, base::Time end,
                                                         base::Time now);

  // The tenant theme and its assets (theme.cc), the appearance editor
  // (appearance.cc).
  void HandleAPITheme(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleTenantAsset(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIAppearance(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIAppearanceSave(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // Whether the operator carries "admin" under a role model.
  bool CanAdminister(const base::http::ServerRequest& r) const;
  fsutil::FileSystem& Files() const;
  // The stored theme with its revision and editor model; all empty without
  // a theme path or a file. Read, parse and validation errors unchanged.
  base::Result<StoredAppearance> ReadAppearance(std::string_view tenant_id) const;
  // Replaces the tenant's theme file whole and answers the new revision.
  base::Result<std::string> WriteTheme(std::string_view tenant_id, const TenantTheme& theme) const;

  // The single-page-app shell (spa.cc): "/app" redirects to "/app/", every
  // path below it is a file of the embedded tree or the application's
  // document with its bootstrap.
  void HandleSPA(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // Serves the file of `tree` named by the path after `prefix`.
  void ServeSPA(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                std::span<const SPAFile> tree, std::string_view prefix);
  void ServeSPADocument(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                        std::string_view document);

  // The JSON workflow interface's route group and read documents
  // (workflow_api.cc).
  void RoutesWorkflows(base::http::Mux& mux);
  // Whether one of the operator's roles, among the five, satisfies
  // `predicate`; false without a role model.
  bool WorkflowMay(const base::http::ServerRequest& r,
                   const std::function<bool(const types::Role&)>& predicate) const;
  void HandleWorkflowWork(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowWorkDetail(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowAccess(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowIdentity(base::http::ResponseWriter& w, base::http::ServerRequest& r);

  // The administration interface (admin_routes.cc): the tenant freeze
  // (freeze_api.cc), the active policy and policy administration
  // (policy_admin.cc), configuration staging (configuration_admin.cc), the
  // work writes (work_workflow.cc), integration operations and the
  // operations ledger (integration_ops.cc) and the setup guide (setup_api.cc).
  void RoutesAdministration(base::http::Mux& mux);
  void HandleFreezeStatus(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleFreezeChange(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIPolicies(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void RoutesPolicyAdmin(base::http::Mux& mux);
  // The gate of both policy administration routes; answers its refusal.
  bool PolicyAdminAllowed(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandlePolicyAdmin(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandlePolicyAdminChange(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void PolicyAdminError(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                        const base::Error& err);
  void RoutesConfigurationAdmin(base::http::Mux& mux);
  bool ConfigurationAdminAllowed(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleConfigurationAdmin(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleConfigurationAdminChange(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void ConfigurationAdminError(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                               const base::Error& err);
  // The acting role of a work write (admin first, else sponsor), or nullopt
  // after answering the refusal.
  std::optional<types::Role> WorkflowWorkRole(base::http::ResponseWriter& w,
                                              base::http::ServerRequest& r);
  void HandleWorkflowCreate(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowChange(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void WorkflowWorkError(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                         const base::Error& err);
  void HandleIntegrationOpsAction(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  bool IntegrationOpsWired() const;
  void HandleAPIOperations(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIOperationsDetail(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleSetup(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleSetupSave(base::http::ResponseWriter& w, base::http::ServerRequest& r);

  // The access register, the request inbox, raising requests and reviews
  // (access_pages.cc, access_inbox.cc, access_raise.cc, access_reviews.cc).
  void RegisterAccessRoutes(base::http::Mux& mux);
  void HandleAccess(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleRevoke(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleRequestInbox(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleInboxDecide(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleRaiseForm(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleRaise(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleReviews(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleReview(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIReviewReminders(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIReviewExport(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The outcome word of one inbox decision, or the refusal to answer.
  [[nodiscard]] base::Result<std::string> ApplyInboxDecision(
      const base::http::ServerRequest& r, std::string_view tenant_id, std::string_view operator_id,
      std::string_view decision, const types::Approval& pending, std::string_view reason);
  [[nodiscard]] base::Result<types::Approval> DecideAccessApproval(
      const base::http::ServerRequest& r, std::string_view tenant_id, std::string_view approval_id,
      std::string_view operator_id, bool grant, std::string_view reason);

  // The read-only operator views (cockpit.cc, reach.cc, outcome.cc,
  // estate.cc, federation.cc, overview_api.cc, posture_api.cc).
  void HandleCockpit(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleCockpitAgent(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void RenderCockpit(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                     std::string_view selected);
  // The tenant's agents by id, and whether the directory listed them.
  [[nodiscard]] base::Result<std::pair<std::vector<types::ActorRef>, bool>> TenantAgents(
      std::string_view tenant_id);
  bool MayDecide(const base::http::ServerRequest& r) const;
  std::string CockpitRoleNote(const base::http::ServerRequest& r) const;
  [[nodiscard]] base::Result<base::html::Value> CockpitCard(const CockpitInputs& in,
                                                            const types::ActorRef& agent);
  void HandleReachIndex(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleReachActor(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // Every actor id the tenant's records, assignments and sponsorships name.
  [[nodiscard]] base::Result<std::vector<ActorRowView>> ReachIndex(std::string_view tenant_id);
  void HandleOutcome(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleEstate(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleEstateJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleFederation(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleFederationJSON(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleFederationRecords(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The tenant's action records in the window, newest requested first, each
  // with its mode; counts the governance records left out when asked.
  [[nodiscard]] base::Result<std::vector<FederationClassified>> ClassifyActions(
      std::string_view tenant_id, const views::Window& window, int64_t* governance);
  // The dashboard's model; with `json_doc`, also the document at `now`.
  [[nodiscard]] base::Result<base::html::Value> FederationView(std::string_view tenant_id,
                                                               const views::Window& window,
                                                               int64_t days, std::string* json_doc,
                                                               base::Time now);
  // The overview and outcome review documents (overview_api.cc).
  void HandleAPIOverview(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIOutcomes(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The integrations and deployment posture documents (posture_api.cc).
  void HandleAPIIntegrations(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPIDeployment(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The outcome page's model; fails only when the work store does, other
  // than with its not-found error.
  [[nodiscard]] base::Result<base::html::Value> OutcomeView(
      const base::http::ServerRequest& r, const journal::AuditRecord& rec,
      const std::vector<views::ReceiptView>& receipts,
      const std::vector<types::Approval>& approvals);

  // The agent lifecycle writes and history (agent_lifecycle.cc,
  // agent_resume.cc).
  void RegisterAgentRoutes(base::http::Mux& mux);
  void HandleAgentRegister(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAgentSuspend(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAgentOffboard(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAgentLifecycle(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAgentResume(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAgentUpdate(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The registered agent `id` with the request's form read, or nullopt once
  // the refusal is written (an unknown actor, a person, a form that cannot be
  // read); `verb` and `done` name the change in its texts.
  std::optional<types::ActorRef> AgentForChange(base::http::ResponseWriter& w,
                                                base::http::ServerRequest& r,
                                                std::string_view tenant_id, const std::string& id,
                                                std::string_view verb, std::string_view done);
  // The step a suspension or offboarding runs once it is sealed (the caller
  // holds the agent's subject key throughout): given the
  // operator, the trimmed note, the acting role and the agent's record, the
  // answer document or a refusal.
  using AgentAction = std::function<std::variant<base::json::Value, HTTPError>(
      const Caller& op, const std::string& note, const types::Role& role,
      const types::ActorRef& agent)>;
  void AgentLifecycleWrite(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                           std::string_view verb, std::string_view note_tail,
                           const AgentAction& action);
  // The request ids of the actor's granted entitlements, in register order.
  std::variant<std::vector<std::string>, HTTPError> LiveRequestIDs(std::string_view tenant_id,
                                                                   std::string_view actor_id);
  // The marker to append to a suspension note; empty for an unknown actor.
  std::variant<std::string, HTTPError> SuspendSnapshotNote(std::string_view tenant_id,
                                                           std::string_view actor_id);
  // The agent's sealed lifecycle writes, newest first; `unread` is the
  // sentence a journal failure begins with.
  std::variant<std::vector<LifecycleNote>, HTTPError> AgentLifecycleNotes(
      std::string_view tenant_id, std::string_view actor_id, std::string_view unread);

  // Identity administration: the mapping page, role saves and the managed
  // sessions (identity_admin.cc).
  void RegisterIdentityRoutes(base::http::Mux& mux);
  void HandlePolicy(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandlePolicyUpdate(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowRoles(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowRolesSave(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleWorkflowRoleMapping(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleManagedSessions(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleManagedSessionRevoke(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  // The role policy's revisioned form; null without one.
  WorkflowRolePolicy* RevisionedRolePolicy() const;
  // The gate of the role register and its save: the revisioned policy, or
  // null after answering the refusal.
  WorkflowRolePolicy* WorkflowIdentityAdmin(base::http::ResponseWriter& w,
                                            base::http::ServerRequest& r);
  // The session issuer's administration, when it offers one and a role model
  // is wired; null otherwise.
  identity::SessionManager* SessionAdministration() const;
  // The actor whose sessions the operator may see: empty (the whole tenant)
  // for an administrator, else the operator's own id.
  std::string ManagedSessionScope(const base::http::ServerRequest& r) const;

  // The agent and capability directory documents (directory_api.cc).
  void HandleAPIAgents(base::http::ResponseWriter& w, base::http::ServerRequest& r);
  void HandleAPICapabilities(base::http::ResponseWriter& w, base::http::ServerRequest& r);

  base::Time Now() const { return clock_->Now(); }

  // The key of one written subject in subject_locks_: its kind ("agent",
  // "access-request"), the tenant and its id.
  static std::string SubjectKey(std::string_view kind, std::string_view tenant_id,
                                std::string_view id) {
    return base::sync::LockKey({kind, tenant_id, id});
  }

  const Deps deps_;  // as given, with login_tenant, data_dir and workspace_label trimmed
  const int64_t pending_access_cap_;
  const base::Clock* const clock_;
  // The directory's optional abilities, asked for once; null without them.
  const directory::ActorLister* const actor_lister_;
  const directory::ManagerReader* const manager_reader_;
  const base::html::Set tmpl_;
  base::http::Mux protected_;
  std::optional<base::http::Mux> public_;      // with sessions
  std::optional<base::http::Mux> bind_;        // with approval links
  std::optional<base::http::Mux> mfa_public_;  // with an MFA store
  // The sign-ins waiting for a second factor; with an MFA store.
  const std::unique_ptr<MFAPendingStore> mfa_pending_;
  base::http::Handler handler_;
  // Serialises every appearance save of this console.
  std::mutex appearance_mu_;
  // One lock per written subject (SubjectKey): a write that checks the
  // stores holds its subject's key from the check through the seal and the
  // store call, so a concurrent write on the same subject sees its result.
  // An agent's key may be held while an access request's key is taken (an
  // offboarding's revocations), never the other way round.
  base::sync::KeyedMutex subject_locks_;
};

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_CONSOLE_H_
