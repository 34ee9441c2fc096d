// provision plan and apply: read the target's list, print the plan and, only
// with --apply, carry it out, register the grant and append its evidence.
#include <ostream>

#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/fsutil.h"
#include "internal/tevuctl/provision/provision.h"

namespace tevu::tevuctl::provision {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

constexpr std::string_view kNoCredential =
    "a live provider resolves the credential once per call and there is none: pass "
    "--credential-file, or --secret-store with --master-key. The credential is never a flag "
    "value, because a flag value is in the process table";

constexpr std::string_view kDryRun =
    "dry run: nothing was changed. Re-run with --apply to carry this plan out.\n";
// Plan never applies, --apply or not: it names the verb that does.
constexpr std::string_view kPlanOnly =
    "dry run: nothing was changed; plan never applies. Run tevuctl provision apply with the same "
    "flags and --apply to carry this plan out.\n";

// {"digest", "plan", "refusals"}: the document of plan and of apply before it acts.
struct GrantPlanDocument {
  std::string digest;
  provision::Plan plan;
  base::List<provision::Refusal> refusals;
};

const base::json::RecordCodec<GrantPlanDocument>& JsonCodec(const GrantPlanDocument*) {
  static const base::json::RecordCodec<GrantPlanDocument> codec(
      "tevuctl.grantPlanDocument", {
                                       {"digest", &GrantPlanDocument::digest},
                                       {"plan", &GrantPlanDocument::plan},
                                       {"refusals", &GrantPlanDocument::refusals},
                                   });
  return codec;
}

struct GrantAppliedDocument {
  provision::Grant grant;
  std::string plan_digest;
  provision::Result result;
};

const base::json::RecordCodec<GrantAppliedDocument>& JsonCodec(const GrantAppliedDocument*) {
  static const base::json::RecordCodec<GrantAppliedDocument> codec(
      "tevuctl.grantAppliedDocument", {
                                          {"grant", &GrantAppliedDocument::grant},
                                          {"plan_digest", &GrantAppliedDocument::plan_digest},
                                          {"result", &GrantAppliedDocument::result},
                                      });
  return codec;
}

struct RunSetup {
  provision::GrantRequest req;
  surface::CommandCredentials creds;
  BuiltProvider provider;
};

Result<RunSetup> ProvisionRunSetup(const ProvisionFlags& f, const Io& io) {
  RunSetup out;
  out.req = f.RequestFromFlags();
  Result<surface::CommandCredentials> creds = f.Credentials(io);
  if (!creds) return creds.error();
  out.creds = std::move(*creds);
  Result<BuiltProvider> provider = f.ProviderFor(out.creds.source.get(), OutsideOf(io));
  if (!provider) return provider.error();
  out.provider = std::move(*provider);
  if (out.provider.live && out.creds.source == nullptr)
    return base::Error::New(std::string(kNoCredential));
  return out;
}

// Refuses, before the provider is asked to act, a grant id that is already
// registered for another identity or already revoked: the access the
// provider would then make would be recorded nowhere, or recorded as gone.
Result<void> CheckRegisteredBeforeApply(provision::Registry& reg,
                                        const provision::GrantRequest& req) {
  Result<provision::Grant> existing = reg.Get(req.tenant_id, req.grant_id);
  if (!existing) {
    if (base::Is(existing.error(), provision::ErrNotFound())) return {};
    return existing.error();
  }
  if (Result<void> ok = GrantMatchesRegistered(*existing, req); !ok) return ok;
  if (existing->state == provision::State::kRevoked) {
    return Errorf(
        "grant %q is registered as revoked; the register would keep it revoked while the "
        "provider holds the access again, so register the renewed access under a new grant id",
        existing->grant_id);
  }
  return {};
}

Result<provision::Grant> RegisterOrMatchGrant(provision::Registry& reg, const provision::Grant& g) {
  Result<provision::Grant> stored = reg.Register(g);
  if (stored || !base::Is(stored.error(), provision::ErrAlreadyRegistered())) return stored;
  Result<provision::Grant> existing = reg.Get(g.tenant_id, g.grant_id);
  if (!existing) return existing.error();
  if (Result<void> ok = GrantMatchesRegistered(*existing, g); !ok) return ok.error();
  return existing;
}

int ApplyProvisionPlan(const ProvisionFlags& f, const std::string& digest, const RunSetup& setup,
                       const provision::Plan& plan, Io& io) {
  if (!setup.provider.live) {
    // Names what this build lacks and what it can do, rather than the code a
    // reader of the command has no part in.
    return ProvisionFail(
        io, Errorf("this build has no live adapter for that provider: no live adapter for %q is "
                   "built in, and the adapter %q is an in-memory fake, so applying it would "
                   "register a grant in a system TEVU never touched. Plan with it; apply reaches "
                   "a live provider only through the membership adapter (--provider "
                   "microsoft_365)",
                   TrimSpace(f.provider), setup.provider.adapter));
  }
  // The register is opened, and its lock held, before the provider acts, so
  // an id it cannot take is refused while nothing has been made yet.
  Result<std::unique_ptr<provision::FileStore>> reg = f.OpenRegister(io);
  if (!reg) return ProvisionFail(io, reg.error());
  if (Result<void> ok = CheckRegisteredBeforeApply(**reg, setup.req); !ok) {
    return ProvisionFail(io, ok.error());
  }
  // What a crash left torn at the end of the evidence file is set aside
  // while nothing has been made, so that the line of this apply can follow.
  if (!TrimSpace(f.record).empty()) {
    if (Result<void> ok = surface::SetAsideTornRecord(f.record, io.fs); !ok) {
      return ProvisionFail(io, ok.error());
    }
  }
  Result<provision::Result> res = setup.provider.provider->Apply(nullptr, plan);
  if (!res) {
    return Fail(io, 1, "tevuctl provision apply: the provider refused: ",
                provision::SafeError(res.error()).Message());
  }
  if (Result<void> ok = res->Validate(); !ok) return ProvisionFail(io, ok.error());
  if (!f.as_json) {
    auto w = surface::SurfaceTable(io.out);
    PrintGrantResult(*w, *res);
  }
  Result<provision::Grant> stored =
      provision::GrantFor(setup.req, plan, *res, surface::SurfaceNow(io));
  // Every result the provider gave is evidence, whether or not it formed a
  // grant the register could take; the evidence line goes first, so that a
  // crash before the register line leaves evidence a rerun registers, and a
  // grant is never registered by an apply that is then reported failed.
  Result<void> recorded = RecordProvisionCall(f.record, "apply", setup.req, plan, *res, io);
  if (!stored) {
    if (!recorded) (void)ProvisionFail(io, recorded.error());
    return ProvisionFail(io, stored.error());
  }
  if (!recorded) return ProvisionFail(io, recorded.error());
  stored = RegisterOrMatchGrant(**reg, *stored);
  if (!stored) return ProvisionFail(io, stored.error());
  if (f.as_json) {
    return ProvisionEmit(
        io, GrantAppliedDocument{.grant = *stored, .plan_digest = digest, .result = *res});
  }
  io.out << Sprintf("registered %s: %s holds role %q on %s %s, and the provider confirmed it\n",
                    stored->grant_id, stored->principal, stored->role, stored->target_kind,
                    stored->target_id);
  return 0;
}

}  // namespace

int CmdProvisionPlan(std::span<const std::string> args, bool apply_mode, Io& io) {
  const std::string_view action = apply_mode ? "apply" : "plan";
  ProvisionFlags f;
  if (surface::ParsedFlags p = f.Parse(action, args, true, io); !p.proceed) return p.code;
  if (apply_mode && f.apply && f.RequestFromFlags().ModeOrDefault() == "revoke") {
    // A removal forms no grant, so apply would act and then have nothing to
    // register; revoke removes a registered grant's entry and records it.
    return Fail(io, 1,
                "tevuctl provision apply: --mode revoke is not carried out by apply, because a "
                "removal forms no grant to register; remove a registered grant's entry with "
                "tevuctl provision revoke");
  }
  if (apply_mode && f.apply) {
    // The register and the evidence file are judged before the register is
    // opened for writing: each must be a file of its own, never a credential,
    // nor the evidence file the register.
    if (Result<void> ok = surface::CheckWrittenFlags(f.record, f.store, f.cred_file, f.secret_dir,
                                                     f.master_key, io.fs);
        !ok) {
      return Fail(io, 2, "tevuctl provision: ", ok.error().Message());
    }
  }
  Result<RunSetup> setup = ProvisionRunSetup(f, io);
  if (!setup) return ProvisionFail(io, setup.error());
  Result<provision::Plan> plan = setup->provider.provider->Plan(nullptr, setup->req);
  if (!plan) {
    io.err << Sprintf("tevuctl provision %s: planning failed: %v\n", action,
                      provision::SafeError(plan.error()));
    return 1;
  }
  Result<std::string> digest = plan->Digest();
  if (!digest) return ProvisionFail(io, digest.error());
  if (f.as_json) {
    (void)ProvisionEmit(
        io, GrantPlanDocument{.digest = *digest, .plan = *plan, .refusals = plan->refusals});
  } else {
    auto w = surface::SurfaceTable(io.out);
    PrintGrantPlan(*w, *plan);
  }
  if (Result<void> refused = plan->Refused(); !refused) {
    io.err << Sprintf("tevuctl provision %s: REFUSED: %v\n", action, refused.error());
    return 1;
  }
  if (apply_mode && f.apply) return ApplyProvisionPlan(f, *digest, *setup, *plan, io);
  io.out << (apply_mode ? kDryRun : kPlanOnly);
  return 0;
}

Result<void> RecordProvisionCall(std::string_view path, std::string_view action,
                                 const provision::GrantRequest& req, const provision::Plan& plan,
                                 const provision::Result& res, const Io& io) {
  Result<provision::Record> rec =
      provision::RecordFor(action, req, plan, res, surface::SurfaceNow(io));
  if (!rec) return rec.error();
  if (TrimSpace(path).empty()) return {};
  return WriteGrantRecord(path, *rec, io.fs);
}

Result<void> WriteGrantRecord(std::string_view path, const provision::Record& rec,
                              fsutil::FileSystem& fs) {
  if (Result<void> ok = rec.Validate(); !ok) return ok;
  Result<std::string> line = base::json::Encode(rec, base::json::WriteOptions{});
  if (!line) return line.error();
  // One write of the whole line, so that a reader never sees half a record
  // from this run, then a flush of the file and, when the append created it,
  // of its directory; a symbolic link or a FIFO at the path is refused, and a
  // last line a crash tore is set aside first.
  return surface::AppendRecordLine(path, *line, fs);
}

void PrintGrantPlan(base::tabwriter::Writer& w, const provision::Plan& plan) {
  w.Write(Sprintf("plan\t%s\n", plan.plan_id));
  w.Write(Sprintf("grant\t%s\n", plan.grant_id));
  w.Write(Sprintf("access\t%s %s\n", plan.target_kind, plan.target_id));
  w.Write(Sprintf("agent\t%s (role %s)\n", plan.principal, plan.role));
  w.Write(Sprintf("manager\t%s\n", plan.owner));
  w.Write(Sprintf("provider\t%s (%s)\n", plan.provider,
                  base::text::Join(plan.api_versions.vector(), ", ")));
  w.Write(Sprintf("provider call\t%s\n",
                  plan.scope == provision::Scope::kEntry
                      ? "names one principal and one operation; no other principal's access can "
                        "change"
                      : "writes the whole access list; applied only with a revision to make the "
                        "write conditional, and only ever with every entry that was read"));
  for (const provision::Entry& e : plan.roster) {
    std::string name;
    for (const std::string& n : e.names) {
      if (!TrimSpace(n).empty()) {
        name = std::string(TrimSpace(n));
        break;
      }
    }
    if (name.empty()) name = e.id;
    w.Write(Sprintf("already has access\t%s (%s)\n", name,
                    e.role.empty() ? "no role the provider names" : e.role));
  }
  if (plan.roster_more) w.Write("already has access\t...more than one read returns\n");
  for (const provision::Precondition& c : plan.preconditions) {
    w.Write(Sprintf("precondition\t%s: %s [%s]\n", c.kind, c.name, c.satisfied ? "ok" : "MISSING"));
  }
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const provision::Step& s = plan.steps[i];
    const std::string call = s.method.empty() ? s.path : s.method + " " + s.path;
    w.Write(Sprintf("step %d\t%s -- %s\n", i + 1, call, s.detail));
  }
  for (const std::string& n : plan.notes) w.Write(Sprintf("note\t%s\n", n));
  for (const provision::Refusal& r : plan.refusals) w.Write(Sprintf("REFUSED\t%s\n", r.reason));
  (void)w.Flush();
}

void PrintGrantResult(base::tabwriter::Writer& w, const provision::Result& res) {
  std::vector<surface::ReportedStep> steps;
  for (const provision::StepResult& s : res.steps) {
    steps.push_back({.step_id = s.step_id, .verb = s.verb, .performed = s.performed});
  }
  surface::PrintReportedResult(w, provision::String(res.outcome), res.confirmed, res.provider_ref,
                               res.detail, steps);
}

}  // namespace tevu::tevuctl::provision
