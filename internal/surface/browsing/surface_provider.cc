/*
 * Plans, starts, releases and inspects browser sessions for a surface through a session client.
 * Plan only describes the work and records refusals; Apply honours those refusals, rebuilds the
 * session request from the plan and looks for a session to reuse before it starts one. Revoke and
 * InspectDetail work from the handle stored on the surface. Statuses are grouped by Live and
 * Ended, and an unknown status is in neither group, so each method has to decide what it means
 * there.
 */
#include <charconv>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/adapter.h"
#include "internal/surface/browsing/browsing.h"
#include "internal/surface/surface.h"

namespace tevu::surface::browsing {

namespace {

using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

constexpr std::string_view kDefaultAPIVersion = "browserbase v1 (the vendor's documented HTTP API)";

std::string SpecOr(const Spec& spec, std::string_view key, std::string_view fallback) {
  return SpecValue(spec, key).value_or(std::string(fallback));
}

// A decimal count of seconds, at least 0, with an optional leading "+".
std::optional<int64_t> ParseTimeoutSeconds(std::string_view v) {
  // One leading plus is dropped, so "+7" gives 7. A sign still in front is refused, which rules
  // out "++7", "+-7" and also "-0", which from_chars would otherwise read as 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '-' || v.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed, so "30s" fails although its digits parse, and a number too
  // large for int64_t fails through ec.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Uses the same step id as the start step in Plan, so a result can be matched to its plan. When
// performed is false, the step records why nothing was started.
StepResult StartStep(const std::string& id, bool performed, std::string detail) {
  return StepResult{.step_id = "browsing/start-session",
                    .verb = "create",
                    .object = id,
                    .performed = performed,
                    .detail = std::move(detail),
                    .provider_ref = id};
}

// Leaves outcome and confirmed alone, relying on Apply having already set them to kUnchanged and
// true.
void NoteAlreadyRunning(surface::Result& result, const Session& s) {
  result.provider_ref = s.id;
  result.detail = Sprintf("session %s is already %s; nothing was started", s.id, String(s.status));
  result.steps.push_back(StartStep(s.id, false, "already running"));
}

// Builds the request for Release and Get from a stored surface. Region, keep-alive and timeout
// stay at their defaults, as they matter only when a session is started.
Request SurfaceRequest(const Surface& s) {
  Request r;
  r.tenant_id = s.tenant_id;
  r.surface_id = s.surface_id;
  r.project_id = SpecOr(s.spec, "project_id", "");
  return r;
}

}  // namespace

base::Result<void> SurfaceProvider::Check() const {
  if (config_.provider == nullptr) {
    return Errorf("%w: the browser adapter has no session provider", ErrProviderUnavailable());
  }
  return {};
}

std::string SurfaceProvider::Vendor() const {
  std::string_view v = TrimSpace(config_.vendor);
  return v.empty() ? "browserbase" : std::string(v);
}

// Makes no platform call, so a plan can be produced and shown freely. A missing project does not
// fail the call: the plan is returned with a refusal that Apply will enforce.
base::Result<ProvisioningPlan> SurfaceProvider::Plan(const base::Context*,
                                                     const ProvisioningRequest& request) {
  if (base::Result<void> ok = Check(); !ok) return ok.error();
  if (base::Result<void> ok = request.Validate(); !ok) return ok.error();
  const std::string project = SpecOr(request.spec, "project_id", config_.project_id);
  const std::optional<std::string> region = SpecValue(request.spec, "region");
  const std::string vendor = Vendor();
  std::string_view api = TrimSpace(config_.api_version);

  ProvisioningPlan plan = NewPlan(request);
  plan.api_versions =
      base::List<std::string>{api.empty() ? std::string(kDefaultAPIVersion) : std::string(api)};

  std::vector<std::string> fields = config_.authority_fields;
  // These names are only listed in the note below, so changing them alters what the plan says and
  // not what is read from the platform.
  if (fields.empty()) fields = {"connectUrl", "seleniumRemoteUrl", "signingKey"};
  plan.notes.push_back(Sprintf(
      "the session handle recorded here is the platform's session id; %s are AUTHORITY and are "
      "dropped, never recorded",
      base::text::Join(fields, ", ")));
  plan.notes.push_back(
      "TEVU never holds the page: no DOM, no screenshot, no download and no cookie jar crosses "
      "this boundary");

  if (!TrimSpace(project).empty()) {
    plan.preconditions.push_back(Precondition{.kind = "api",
                                              .name = project,
                                              .detail = "the session runs in this project",
                                              .satisfied = true,
                                              .required = true});
  } else {
    plan.preconditions.push_back(
        Precondition{.kind = "api",
                     .name = "project_id",
                     .detail = "a browser session must belong to a project somebody owns",
                     .satisfied = false,
                     .required = true});
    // The precondition explains what is missing, while the refusal is the entry that says how to
    // supply it.
    plan.refusals.push_back(
        Sprintf("surface %q names no browser project; pass spec %s=<project id>",
                request.surface_id, "project_id"));
  }

  Step start;
  start.id = "browsing/start-session";
  start.verb = "create";
  start.object = request.principal;
  start.detail = Sprintf("start a browser session in project %s for %s on %s", project,
                         request.principal, vendor);
  start.method = "POST";
  // Compared with the trimmed vendor name and case-sensitively. The path is descriptive: the
  // session client is given a Request, which has no field for it.
  start.path = vendor == "browserless" ? "/session" : "/v1/sessions";
  // Built from tenant and surface alone, so planning the same surface again gives the same key,
  // for example "session:tenant-7:web-1".
  start.idempotency_key = "session:" + request.tenant_id + ":" + request.surface_id;
  Step handle;
  handle.id = "browsing/register-handle";
  handle.verb = "configure";
  handle.object = request.surface_id;
  handle.detail = "record the session id as the surface handle and drop the connect URL";
  handle.idempotency_key = "handle:" + request.tenant_id + ":" + request.surface_id;
  plan.steps.push_back(std::move(start));
  plan.steps.push_back(std::move(handle));
  if (region) plan.notes.push_back("the session runs in region " + *region);
  return plan;
}

// Reads the project again from the plan's spec and this provider's default, because the plan has
// no field of its own for it that Apply could use. Any refusal here comes before the first client
// call.
base::Result<Request> SurfaceProvider::SessionRequest(const ProvisioningPlan& plan) const {
  const std::string project = SpecOr(plan.spec, "project_id", config_.project_id);
  if (TrimSpace(project).empty()) {
    return Errorf("%w: the plan names no browser project", ErrBadRequest());
  }
  Request r;
  r.tenant_id = plan.tenant_id;
  r.surface_id = plan.surface_id;
  r.project_id = project;
  r.region = SpecOr(plan.spec, "region", "");
  if (std::optional<std::string> keep = SpecValue(plan.spec, "keep_alive")) {
    // A value in the spec replaces the configured default even when it is not recognised: with a
    // default of true, "yes" still gives false.
    r.keep_alive = *keep == "true" || *keep == "1";
  } else {
    r.keep_alive = config_.keep_alive;
  }
  // Without this entry timeout_seconds stays 0, which leaves the lifetime to the platform.
  if (std::optional<std::string> t = SpecValue(plan.spec, "timeout_seconds")) {
    std::optional<int64_t> secs = ParseTimeoutSeconds(*t);
    if (!secs) {
      return Errorf("%w: spec %s=%q is not a non-negative timeout in seconds", ErrBadRequest(),
                    "timeout_seconds", *t);
    }
    r.timeout_seconds = *secs;
  }
  return r;
}

// Starts a session only after the ways to reuse one are exhausted: first the recorded id, or else
// a list search if the client offers one. Repeating an apply therefore returns the live session
// with kUnchanged, provided the client can read or list it.
base::Result<surface::Result> SurfaceProvider::Apply(const base::Context* ctx,
                                                     const ProvisioningPlan& plan) {
  if (base::Result<void> ok = Check(); !ok) return ok.error();
  // Refused() yields an error when the plan carries refusals, so a true result means the plan may
  // go ahead.
  if (base::Result<void> refused = plan.Refused(); !refused) return refused.error();
  if (base::Result<void> ok =
          RequireKind(plan, types::ResourceKind::kBrowserProfile, "browser", "browser-profile");
      !ok) {
    return ok.error();
  }
  base::Result<Request> req = SessionRequest(plan);
  if (!req) return req.error();

  surface::Result result;
  result.plan_id = plan.plan_id;
  result.surface_id = plan.surface_id;
  result.provider = plan.provider;
  // These defaults describe reuse. The path without a read lowers confirmed, and a fresh start
  // raises the outcome to kApplied.
  result.outcome = Outcome::kUnchanged;
  result.confirmed = true;

  if (std::optional<std::string> recorded = SpecValue(plan.spec, "session_id")) {
    base::Result<std::optional<Session>> got = config_.provider->Get(ctx, *req, *recorded);
    // This has to come before the general error return below. The platform cannot say whether the
    // session lives, and starting another could leave two running, so the recorded id is kept
    // without confirmation.
    if (!got && base::Is(got.error(), ErrNoRead())) {
      result.provider_ref = *recorded;
      result.confirmed = false;
      result.detail = Sprintf(
          "the plan records session %s and %s publishes no read to confirm it, so this apply "
          "started no second session and claims no confirmation",
          *recorded, Vendor());
      result.steps.push_back(
          StartStep(*recorded, false, "no read is published; nothing was started"));
      return result;
    }
    if (!got) return got.error();
    // A session that is missing, ended or of unknown status falls through to Start. The list is
    // not searched in that case, because the search belongs to the other branch.
    if (*got && Live((*got)->status)) {
      NoteAlreadyRunning(result, **got);
      return result;
    }
  } else if (auto* finder = dynamic_cast<SessionFinder*>(config_.provider)) {
    base::Result<std::optional<Session>> found = finder->FindLive(ctx, *req);
    if (!found) {
      // A failed search cannot rule out a live session, so the apply stops and asks for the id.
      // The cause goes in as text through %s, leaving ErrBadRequest() as the error to match.
      return Errorf(
          "%w: a live %s re-apply needs spec %s of the existing session; starting a second "
          "session is refused: %s",
          ErrBadRequest(), Vendor(), "session_id", found.error().Message());
    }
    if (*found) {
      NoteAlreadyRunning(result, **found);
      return result;
    }
  }

  base::Result<Session> started = config_.provider->Start(ctx, *req);
  if (!started) return started.error();
  // Refers into started, which lives until the function returns.
  const std::string& id = started->id;
  result.outcome = Outcome::kApplied;
  result.provider_ref = id;
  result.detail = Sprintf("started browser session %s for %s", id, plan.principal);
  result.steps.push_back(StartStep(id, true, ""));
  result.steps.push_back(StepResult{.step_id = "browsing/register-handle",
                                    .verb = "configure",
                                    .object = id,
                                    .performed = true,
                                    .provider_ref = id});
  return result;
}

// Reports success only when the release is confirmed or the session has demonstrably ended.
// Otherwise it fails, so a caller does not take a running session for a revoked one.
base::Result<surface::Result> SurfaceProvider::Revoke(const base::Context* ctx, const Surface& s) {
  if (base::Result<void> ok = Check(); !ok) return ok.error();
  surface::Result result;
  result.surface_id = s.surface_id;
  result.provider = s.provider;
  result.provider_ref = s.provider_ref;
  if (TrimSpace(s.provider_ref).empty()) {
    result.outcome = Outcome::kAlreadyGone;
    result.confirmed = true;
    result.detail = "the surface records no session handle, so there is nothing to release";
    return result;
  }
  const Request req = SurfaceRequest(s);
  base::Result<bool> released = config_.provider->Release(ctx, req, s.provider_ref);
  if (!released) return released.error();
  if (*released) {
    result.outcome = Outcome::kRevoked;
    result.confirmed = true;
    result.detail = Sprintf("the platform confirmed the release of session %s", s.provider_ref);
    result.steps.push_back(StepResult{.step_id = "browsing/release-session",
                                      .verb = "revoke",
                                      .object = s.provider_ref,
                                      .performed = true});
    return result;
  }
  // An unconfirmed release may simply mean that the session was over already, so its present state
  // settles the matter. If the read fails, its error is returned and nothing is claimed.
  base::Result<std::optional<Session>> got = config_.provider->Get(ctx, req, s.provider_ref);
  if (!got) return got.error();
  // Tests for not Ended rather than for Live, so that an unknown status also counts as
  // unconfirmed.
  if (*got && !Ended((*got)->status)) {
    return Errorf("%w: the platform did not confirm the release of session %s", ErrNotApplied(),
                  s.provider_ref);
  }
  result.outcome = Outcome::kAlreadyGone;
  result.confirmed = true;
  result.detail = Sprintf("the platform no longer holds session %s, so there is nothing to release",
                          s.provider_ref);
  return result;
}

// A session that is gone and one that has ended both map to kDeprovisioned; found is set only when
// the platform still reports it.
base::Result<Inspection> SurfaceProvider::InspectDetail(const base::Context* ctx,
                                                        const Surface& s) {
  if (base::Result<void> ok = Check(); !ok) return ok.error();
  Inspection in;
  // Without a handle there is nothing to ask about, so the surface counts as still being
  // provisioned and the client is not called.
  if (TrimSpace(s.provider_ref).empty()) {
    in.state = State::kProvisioning;
    in.detail = "the surface records no session handle";
    return in;
  }
  base::Result<std::optional<Session>> got =
      config_.provider->Get(ctx, SurfaceRequest(s), s.provider_ref);
  if (!got) return got.error();
  if (!*got) {
    in.state = State::kDeprovisioned;
    in.detail = Sprintf("the platform no longer has session %s", s.provider_ref);
    return in;
  }
  const Session& session = **got;
  in.provider_ref = session.id;
  in.found = true;
  if (Live(session.status)) {
    in.state = State::kActive;
    in.detail = Sprintf("session %s is %s", session.id, String(session.status));
  } else if (Ended(session.status)) {
    in.state = State::kDeprovisioned;
    in.detail = Sprintf("session %s is %s", session.id, String(session.status));
  } else {
    // An unknown status proves neither a running nor a finished session, so it is reported as
    // suspended instead of being guessed either way.
    in.state = State::kSuspended;
    in.detail = Sprintf("session %s reported a status this build cannot name", session.id);
  }
  return in;
}

// Reduces the detailed inspection to its state, so both calls read the platform in the same way
// and cannot disagree on the mapping.
base::Result<State> SurfaceProvider::Inspect(const base::Context* ctx, const Surface& s) {
  return StateOf(InspectDetail(ctx, s));
}

}  // namespace tevu::surface::browsing
