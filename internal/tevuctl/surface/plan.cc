// surface plan and apply: what an adapter would do for one surface, and,
// with --apply, doing it, registering what the provider confirmed and
// appending one evidence line.
#include <optional>
#include <ostream>
#include <vector>

#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/fsutil/fsutil.h"
#include "internal/surface/budget.h"
#include "internal/surface/fake.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// {"digest", "plan", "refusals"}: the document of plan and of apply's plan.
struct PlanDocument {
  std::string digest;
  surface::ProvisioningPlan plan;
  base::List<std::string> refusals;
};

const base::json::RecordCodec<PlanDocument>& JsonCodec(const PlanDocument*) {
  static const base::json::RecordCodec<PlanDocument> codec(
      "tevuctl.surfacePlanDocument", {
                                         {"digest", &PlanDocument::digest},
                                         {"plan", &PlanDocument::plan},
                                         {"refusals", &PlanDocument::refusals},
                                     });
  return codec;
}

// {"plan_digest", "result", "surface"}: the document of a completed apply.
struct ApplyDocument {
  std::string plan_digest;
  surface::Result result;
  surface::Surface surface;
};

const base::json::RecordCodec<ApplyDocument>& JsonCodec(const ApplyDocument*) {
  static const base::json::RecordCodec<ApplyDocument> codec(
      "tevuctl.surfaceApplyDocument", {
                                          {"plan_digest", &ApplyDocument::plan_digest},
                                          {"result", &ApplyDocument::result},
                                          {"surface", &ApplyDocument::surface},
                                      });
  return codec;
}

// Fills `request` from the registered surface, where the flags leave a field
// open, and gives back the kind text to parse. An unregistered or unreadable
// surface changes nothing.
std::string MergeRegisteredDefaults(const SurfaceFlags& flags,
                                    surface::ProvisioningRequest& request,
                                    surface::Registry& registry, std::string kind_raw) {
  Result<surface::Surface> s = registry.Get(flags.tenant, flags.surface_id);
  if (!s) return kind_raw;
  if (kind_raw.empty()) kind_raw = surface::KindString(s->kind);
  if (request.owner.empty()) request.owner = s->owner;
  if (flags.data_class.empty()) request.data_class = s->data_class;
  if (flags.residency.empty()) request.residency = s->residency;
  for (const std::string& key : surface::SpecKeys(s->spec)) {
    if (request.spec.is_nil()) request.spec = surface::Spec::Empty();
    request.spec.insert_or_assign(key, s->spec.at(key));
  }
  return kind_raw;
}

Result<surface::ProvisioningRequest> RequestFromFlags(const SurfaceFlags& flags,
                                                      surface::Registry& registry,
                                                      std::string_view provider, base::Time now) {
  if (TrimSpace(flags.surface_id).empty()) return base::Error::New("--surface-id is required");
  surface::ProvisioningRequest req{
      .tenant_id = flags.tenant,
      .surface_id = flags.surface_id,
      .provider = std::string(provider),
      .owner = flags.owner,
      .principal = flags.principal,
  };
  if (!TrimSpace(flags.secret_ref).empty()) {
    req.secret_ref.secret_ref_id = std::string(TrimSpace(flags.secret_ref));
    req.secret_ref.tenant_id = flags.tenant;
  }
  std::string kind_raw = MergeRegisteredDefaults(flags, req, registry, flags.kind);
  if (TrimSpace(req.owner).empty()) {
    return base::Error::New(
        "--owner is required: a surface nobody is accountable for is not a registration");
  }
  if (TrimSpace(req.principal).empty()) {
    return base::Error::New(
        "--principal is required: the register holds the provider's handle for the surface, not "
        "the agent's directory identity, so a re-plan cannot infer it and it must be named every "
        "time");
  }
  std::optional<types::ResourceKind> kind = surface::ParseSurfaceKind(kind_raw);
  if (!kind) {
    return Errorf("--kind %q is not a work surface; the kinds are %s", kind_raw,
                  surface::KindsList());
  }
  req.kind = *kind;
  if (!flags.data_class.empty()) {
    Result<types::DataClassification> dc = capability::ParseDataClass(flags.data_class);
    if (!dc) return dc.error();
    req.data_class = *dc;
  }
  if (!flags.residency.empty()) req.residency = flags.residency;
  for (const auto& [key, value] : flags.spec.entries()) {
    if (req.spec.is_nil()) req.spec = surface::Spec::Empty();
    req.spec.insert_or_assign(key, value);
  }
  if (Result<void> ok = ApplyBudgetFlags(flags, req.spec, req.principal, req.owner, now); !ok) {
    return ok.error();
  }
  // A budget that cannot be read back is refused now, before anything is
  // planned or registered, rather than left in a registration that every
  // later show refuses.
  surface::GrantFromSpec g = surface::BudgetGrantFromSpec(req.tenant_id, req.surface_id, req.spec);
  if (g.error) return *g.error;
  return req;
}

// Lets the in-memory fake hold what the register holds, so that a second
// apply finds every step done and answers the registered handle.
void MarkFakeSatisfied(surface::Provider* provider, surface::Registry& registry,
                       const SurfaceFlags& flags, const surface::ProvisioningPlan& plan) {
  auto* fake = dynamic_cast<surface::Fake*>(provider);
  if (fake == nullptr) return;
  Result<surface::Surface> s = registry.Get(flags.tenant, flags.surface_id);
  if (!s || s->provider_ref.empty()) return;
  fake->MarkSatisfied(plan, s->provider_ref);
}

// The identity a registration is held to, without the handle: checked
// before the provider is asked to act, so that an id registered to another
// provider, kind or owner is refused while nothing has been made.
Result<void> RegisteredIdentityAgrees(surface::Registry& registry, const SurfaceFlags& flags,
                                      const surface::ProvisioningRequest& req) {
  Result<surface::Surface> existing = registry.Get(flags.tenant, flags.surface_id);
  if (!existing) return {};
  surface::Surface candidate{
      .kind = req.kind,
      .provider = req.provider,
      .provider_ref = existing->provider_ref,
      .owner = req.owner,
  };
  return SurfaceMatchesRegistered(*existing, candidate);
}

// Registers what the provider confirmed, or finds the same surface already
// registered. A registration still waiting for its handle (a desktop the
// provider had not made yet) takes the handle and state now confirmed.
Result<surface::Surface> RegisterResult(surface::Registry& registry, const SurfaceFlags& flags,
                                        const surface::Surface& candidate) {
  Result<surface::Surface> stored = registry.Register(candidate);
  if (stored) return stored;
  if (!base::Is(stored.error(), surface::ErrDuplicate())) return stored.error();
  Result<surface::Surface> existing = registry.Get(flags.tenant, flags.surface_id);
  if (!existing) return stored.error();
  if (existing->provider_ref.empty() && !candidate.provider_ref.empty()) {
    surface::Surface waiting = *existing;
    waiting.provider_ref = candidate.provider_ref;
    if (Result<void> same = SurfaceMatchesRegistered(waiting, candidate); !same) {
      return same.error();
    }
    waiting.state = candidate.state;
    return registry.Finalize(waiting);
  }
  if (Result<void> same = SurfaceMatchesRegistered(*existing, candidate); !same) {
    return same.error();
  }
  return existing;
}

int ApplySurfacePlan(const SurfaceFlags& flags, surface::Registry& registry,
                     const surface::ProvisioningRequest& req, surface::Provider* provider,
                     const surface::ProvisioningPlan& plan, const std::string& digest, Io& io) {
  if (Result<void> ok = RegisteredIdentityAgrees(registry, flags, req); !ok) {
    return SurfaceFail(io, ok.error());
  }
  // What a crash left torn at the end of the evidence file is set aside
  // while nothing has been made, so that the line of this apply can follow.
  if (!TrimSpace(flags.record).empty()) {
    if (Result<void> ok = SetAsideTornRecord(flags.record, io.fs); !ok) {
      return SurfaceFail(io, ok.error());
    }
  }
  Result<surface::Result> result = provider->Apply(nullptr, plan);
  if (!result) {
    return Fail(io, 1, "tevuctl surface apply: the provider refused: ", result.error().Message());
  }
  if (Result<void> ok = result->Validate(); !ok) return SurfaceFail(io, ok.error());
  if (!flags.as_json) {
    auto w = SurfaceTable(io.out);
    PrintResult(*w, *result);
  }
  Result<surface::Surface> candidate = surface::SurfaceFor(plan.Request(), *result, SurfaceNow(io));
  // The provider acted and its answer was checked: the evidence line is
  // written whether or not a registration can follow, so that what the
  // provider made is never without a record, and before the register line,
  // so that a crash between the two leaves evidence that a rerun registers
  // rather than a surface without its evidence. A registration never stands
  // for an apply that is then reported failed.
  Result<void> recorded = WriteRecord(flags.record,
                                      surface::Record{
                                          .action = "apply",
                                          .surface_id = req.surface_id,
                                          .tenant_id = req.tenant_id,
                                          .kind = req.kind,
                                          .provider = req.provider,
                                          .kind_name = surface::KindString(req.kind),
                                          .plan_id = plan.plan_id,
                                          .plan_digest = digest,
                                          .outcome = result->outcome,
                                          .provider_ref = result->provider_ref,
                                          .detail = result->detail,
                                      },
                                      io);
  if (!candidate) {
    SurfaceFail(io, candidate.error());
    if (!recorded) SurfaceFail(io, recorded.error());
    return 1;
  }
  if (!recorded) return SurfaceFail(io, recorded.error());
  Result<surface::Surface> registered = RegisterResult(registry, flags, *candidate);
  if (!registered) return SurfaceFail(io, registered.error());
  if (flags.as_json) {
    (void)SurfaceEmit(
        io, ApplyDocument{.plan_digest = digest, .result = *result, .surface = *registered});
    return 0;
  }
  io.out << Sprintf("registered %s as %s with provider handle %s\n", registered->surface_id,
                    surface::String(registered->state), registered->provider_ref);
  return 0;
}

int CmdSurfacePlanOrApply(std::span<const std::string> args, Io& io, bool apply) {
  const std::string action = apply ? "apply" : "plan";
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags(action, args, true, f, io); !p.proceed) return p.code;
  // Plan and a dry run only read the register: nothing is made for them, not
  // its directory nor its lock file.
  const bool writing = apply && f.apply;
  if (writing) {
    // The register and the evidence file are judged before the register is
    // opened for writing: each must be a file of its own, never a credential,
    // nor the evidence file the register.
    if (Result<void> ok =
            CheckWrittenFlags(f.record, f.store, f.cred_file, f.secret_dir, f.master_key, io.fs);
        !ok) {
      return Fail(io, 2, "tevuctl surface: ", ok.error().Message());
    }
  }
  Result<std::unique_ptr<surface::Registry>> reg =
      writing ? f.OpenStore(io) : f.OpenStoreReadOnly(io);
  if (!reg) return SurfaceFail(io, reg.error());
  if (TrimSpace(f.provider).empty()) {
    return SurfaceFail(
        io,
        base::Error::New("--provider is required: the adapter is chosen from the provider and the "
                         "kind"));
  }
  Result<surface::ProvisioningRequest> req = RequestFromFlags(f, **reg, f.provider, SurfaceNow(io));
  if (!req) return SurfaceFail(io, req.error());
  Result<CommandCredentials> creds = f.Credentials(io);
  if (!creds) return SurfaceFail(io, creds.error());
  Result<BuiltAdapter> adapter =
      AdapterFor(f, creds->source.get(), req->kind, f.provider, reg->get(), OutsideOf(io));
  if (!adapter) return SurfaceFail(io, adapter.error());
  Result<surface::ProvisioningPlan> plan = adapter->provider->Plan(nullptr, *req);
  if (!plan) {
    return Fail(io, 1, "tevuctl surface ", action, ": planning failed: ", plan.error().Message());
  }
  MarkFakeSatisfied(adapter->provider, **reg, f, *plan);
  Result<std::string> digest = plan->Digest();
  if (!digest) return SurfaceFail(io, digest.error());
  if (f.as_json) {
    (void)SurfaceEmit(io,
                      PlanDocument{.digest = *digest, .plan = *plan, .refusals = plan->refusals});
  } else {
    auto w = SurfaceTable(io.out);
    PrintPlan(*w, *plan);
  }
  if (Result<void> refused = plan->Refused(); !refused) {
    return Fail(io, 1, "tevuctl surface ", action, ": REFUSED: ", refused.error().Message());
  }
  if (writing) return ApplySurfacePlan(f, **reg, *req, adapter->provider, *plan, *digest, io);
  // Plan never applies, --apply or not: it names the verb that does.
  io.out << (apply ? "dry run: nothing was created. Re-run with --apply to carry this plan out.\n"
                   : "dry run: nothing was created; plan never applies. Run tevuctl surface "
                     "apply with the same flags and --apply to carry this plan out.\n");
  return 0;
}

}  // namespace

int CmdSurfacePlan(std::span<const std::string> args, Io& io) {
  return CmdSurfacePlanOrApply(args, io, false);
}

int CmdSurfaceApply(std::span<const std::string> args, Io& io) {
  return CmdSurfacePlanOrApply(args, io, true);
}

void PrintPlan(base::tabwriter::Writer& w, const surface::ProvisioningPlan& plan) {
  w.Write("plan\t" + plan.plan_id + "\n");
  w.Write(Sprintf("surface\t%s (%s)\n", plan.surface_id, surface::KindString(plan.kind)));
  w.Write("provider\t" + plan.provider + "\n");
  w.Write("principal\t" + plan.principal + "\n");
  w.Write("owner\t" + plan.owner + "\n");
  w.Write("api\t" + base::text::Join(plan.api_versions.vector(), ", ") + "\n");
  if (!plan.licenses.empty())
    w.Write("licences\t" + base::text::Join(plan.licenses.vector(), ", ") + "\n");
  if (plan.monthly_cost_usd > 0) {
    w.Write(Sprintf("cost\t$%.2f per month (declared by the operator, not measured by TEVU)\n",
                    plan.monthly_cost_usd));
  } else {
    w.Write("cost\tnot declared (TEVU does not read vendor price lists)\n");
  }
  for (const surface::Precondition& p : plan.preconditions) {
    w.Write(Sprintf("precondition\t%s: %s [%s]%s\n", p.kind, p.name, p.satisfied ? "ok" : "MISSING",
                    p.required ? "" : " (informational)"));
  }
  int n = 0;
  for (const surface::Step& s : plan.steps) {
    std::string where = s.method.empty() ? s.path : s.method + " " + s.path;
    std::string licence = s.license.empty() ? "" : " licence=" + s.license;
    w.Write(Sprintf("step %d\t%s %s -- %s%s\n", ++n, s.verb, where, s.detail, licence));
  }
  for (const std::string& note : plan.notes) w.Write("note\t" + note + "\n");
  for (const std::string& r : plan.refusals) w.Write("REFUSED\t" + r + "\n");
  (void)w.Flush();
}

void PrintResult(base::tabwriter::Writer& w, const surface::Result& result) {
  std::vector<ReportedStep> steps;
  for (const surface::StepResult& s : result.steps) {
    steps.push_back({.step_id = s.step_id, .verb = s.verb, .performed = s.performed});
  }
  PrintReportedResult(w, surface::String(result.outcome), result.confirmed, result.provider_ref,
                      result.detail, steps);
}

Result<void> WriteRecord(std::string_view path, surface::Record record, const Io& io) {
  if (TrimSpace(path).empty()) return {};
  record.at = SurfaceNow(io);
  if (Result<void> ok = record.Validate(); !ok) return ok;
  Result<std::string> line = base::json::Encode(record);
  if (!line) return line.error();
  // One write of the line, then a flush of the file and, when the append
  // created it, of its directory. A missing file is created 0600 (an existing
  // one keeps its mode); a FIFO, device or symlink in its place is refused,
  // and a last line a crash tore is set aside first.
  return AppendRecordLine(path, *line, io.fs);
}

}  // namespace tevu::tevuctl::surface
