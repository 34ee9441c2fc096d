// provision revoke and inspect: start from a registered grant, ask the
// provider, and believe only what it confirmed.
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/ids/ids.h"
#include "internal/tevuctl/provision/provision.h"

namespace tevu::tevuctl::provision {

using base::Result;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// ReadGrantTarget returns this text when the built provider is live but no credential source came
// with the call.
constexpr std::string_view kNoCredential =
    "a live provider resolves the credential once per call and there is none: pass "
    "--credential-file, or --secret-store with --master-key";

// The JSON answer for a confirmed removal. Both flags default to true and the caller sets only
// grant and result, so build it solely on the branch of ReportRevokeOutcome where the result is
// confirmed. Its grant is the record Transition returned, not the one read before the provider was
// asked.
struct RevokedDocument {
  bool confirmed = true;
  provision::Grant grant;
  provision::Result result;
  bool revoked = true;
};

// The unnamed pointer only selects the overload by document type and is never read. The codec is a
// function-local static, built on the first call, so the returned reference stays valid for later
// callers.
const base::json::RecordCodec<RevokedDocument>& JsonCodec(const RevokedDocument*) {
  static const base::json::RecordCodec<RevokedDocument> codec(
      "tevuctl.grantRevokedDocument", {
                                          {"confirmed", &RevokedDocument::confirmed},
                                          {"grant", &RevokedDocument::grant},
                                          {"result", &RevokedDocument::result},
                                          {"revoked", &RevokedDocument::revoked},
                                      });
  return codec;
}

// The counterpart for a removal the provider did not confirm: both flags default to false, and it
// carries no grant because the register was not changed.
struct UnconfirmedDocument {
  bool confirmed = false;
  provision::Result result;
  bool revoked = false;
};

const base::json::RecordCodec<UnconfirmedDocument>& JsonCodec(const UnconfirmedDocument*) {
  static const base::json::RecordCodec<UnconfirmedDocument> codec(
      "tevuctl.grantUnconfirmedDocument", {
                                              {"confirmed", &UnconfirmedDocument::confirmed},
                                              {"result", &UnconfirmedDocument::result},
                                              {"revoked", &UnconfirmedDocument::revoked},
                                          });
  return codec;
}

// The drift value here also decides the exit code in CmdProvisionInspect, so the document and the
// code cannot disagree.
struct InspectDocument {
  bool drift = false;
  provision::Grant grant;
  provision::Inspection inspection;
};

const base::json::RecordCodec<InspectDocument>& JsonCodec(const InspectDocument*) {
  static const base::json::RecordCodec<InspectDocument> codec(
      "tevuctl.grantInspectDocument", {
                                          {"drift", &InspectDocument::drift},
                                          {"grant", &InspectDocument::grant},
                                          {"inspection", &InspectDocument::inspection},
                                      });
  return codec;
}

// A registered grant and the provider chosen for it; the register stays
// open, and locked, until the command ends.
struct GrantTarget {
  // The revoke writes its state change through this same open store, so the grant is read and
  // updated under one opening of the register.
  std::unique_ptr<provision::FileStore> reg;
  BuiltProvider provider;
  provision::Grant grant;
  // Filled only when ReadGrantTarget is called with rebuild_request; for inspect it stays
  // default-constructed and must not be relied on.
  provision::GrantRequest req;
};

// The order is fixed by what each step needs: the register yields the grant, the grant may name
// the provider, and the built provider tells whether a credential is required.
Result<GrantTarget> ReadGrantTarget(const ProvisionFlags& flags,
                                    tevu::surface::CredentialSource* creds, std::string_view verb,
                                    bool rebuild_request, const Io& io) {
  GrantTarget out;
  Result<std::unique_ptr<provision::FileStore>> reg = flags.OpenRegister(io);
  if (!reg) return reg.error();
  out.reg = std::move(*reg);
  // Early returns after the register is open go through here, so it is closed first. The result of
  // Close is dropped, which keeps the error that stopped the work as the one reported.
  auto fail = [&](const base::Error& err) -> Result<GrantTarget> {
    (void)out.reg->Close();
    return err;
  };
  Result<provision::Grant> g = out.reg->Get(flags.tenant, flags.grant_id);
  if (!g) return fail(g.error());
  out.grant = *g;
  // The request is rebuilt before a provider exists, so a grant that cannot produce one stops the
  // revoke before any provider call. The evidence line needs it later.
  if (rebuild_request) {
    Result<provision::GrantRequest> req = out.grant.Request();
    if (!req) return fail(req.error());
    out.req = *req;
  }
  // A copy, because flags is const and the fallback belongs to this lookup alone. A provider flag
  // of two spaces trims to empty and takes the grant's provider; a non-blank value is used as
  // given.
  ProvisionFlags chosen = flags;
  if (TrimSpace(chosen.provider).empty()) chosen.provider = out.grant.provider;
  Result<BuiltProvider> provider = chosen.ProviderFor(creds, OutsideOf(io));
  if (!provider) return fail(provider.error());
  out.provider = std::move(*provider);
  if (Result<void> ok = surface::LiveAdapterRequired(out.provider.live, out.grant.provider, verb);
      !ok) {
    return fail(ok.error());
  }
  // Only a live provider needs a credential source; one that is not live goes on with creds null.
  if (out.provider.live && creds == nullptr)
    return fail(base::Error::New(std::string(kNoCredential)));
  return out;
}

// The plan a revoke's evidence line names: the id every plan of this grant
// carries, and the grant's own identity.
provision::Plan RevokePlanOf(const provision::Grant& g) {
  // The id is derived from tenant, grant and provider, in that order. Changing the inputs or their
  // order would give an id that no longer matches the other plans of the same grant.
  provision::Plan p;
  p.plan_id = ids::Deterministic("grantplan", {g.tenant_id, g.grant_id, g.provider});
  p.tenant_id = g.tenant_id;
  p.grant_id = g.grant_id;
  p.provider = g.provider;
  p.target_kind = g.target_kind;
  p.target_id = g.target_id;
  p.principal = g.principal;
  p.role = g.role;
  p.owner = g.owner;
  return p;
}

// Turns the provider's answer into register state, output and exit code. Only the confirmed branch
// changes the register, and only that branch can return success.
int ReportRevokeOutcome(const ProvisionFlags& f, provision::Registry& reg,
                        const provision::Grant& g, const provision::Result& res, Io& io) {
  if (res.RevocationConfirmed()) {
    // The transition comes before any output because the text below says the register records the
    // grant revoked. If it fails, that claim is never printed.
    Result<provision::Grant> updated =
        reg.Transition(g.tenant_id, g.grant_id, provision::State::kRevoked);
    if (!updated) return ProvisionFail(io, updated.error());
    if (f.as_json) return ProvisionEmit(io, RevokedDocument{.grant = *updated, .result = res});
    auto w = surface::SurfaceTable(io.out);
    PrintGrantResult(*w, res);
    io.out << Sprintf(
        "the provider confirmed %s no longer holds access to %s %s; the register records the "
        "grant revoked\n",
        updated->principal, updated->target_kind, updated->target_id);
    return 0;
  }
  // The result of ProvisionEmit is ignored here: the exit code is 1 even when the document was
  // written well, so a script cannot take an unconfirmed removal for success.
  if (f.as_json) {
    (void)ProvisionEmit(io, UnconfirmedDocument{.result = res});
    return 1;
  }
  auto w = surface::SurfaceTable(io.out);
  PrintGrantResult(*w, res);
  io.out << "UNCONFIRMED: the provider did not confirm the removal, so the register still "
            "records this access as granted. Check the target by hand before saying it is "
            "gone.\n";
  return 1;
}

// Only kGranted expects the principal on the provider's list. Granted but absent compares true
// with false and is drift; revoked but still present compares false with true and is drift;
// revoked and absent agrees. Other states count as expecting no access.
bool Drifted(provision::State state, bool present) {
  return (state == provision::State::kGranted) != present;
}

int PrintInspection(const provision::Inspection& in, bool drift, const provision::Grant& g,
                    Io& io) {
  auto w = surface::SurfaceTable(io.out);
  w->Write(Sprintf("grant\t%s\n", g.grant_id));
  w->Write(Sprintf("register\t%s\n", provision::String(g.state)));
  w->Write(Sprintf("on the list now\t%s\n", in.present ? "yes" : "no"));
  w->Write(Sprintf("others on the list\t%d\n", in.others));
  if (!in.detail.empty()) w->Write(Sprintf("provider\t%s\n", in.detail));
  (void)w->Flush();
  // The table is flushed by now, so the drift message follows the full figures. The codes, 0 for
  // agreement and 1 for drift, match those of the JSON path.
  if (!drift) return 0;
  return Fail(io, 1,
              "DRIFT: the register and the provider disagree, which is the thing to look at "
              "before anything else");
}

}  // namespace

// A dry run still opens the register, reads the grant and builds the provider, so it reports a
// missing grant or credential as a real run would. It returns just before the Revoke call.
int CmdProvisionRevoke(std::span<const std::string> args, Io& io) {
  ProvisionFlags f;
  if (surface::ParsedFlags p = f.Parse("revoke", args, true, io); !p.proceed) return p.code;
  if (f.apply) {
    if (Result<void> ok = surface::CheckWrittenFlags(f.record, f.store, f.cred_file, f.secret_dir,
                                                     f.master_key, io.fs);
        !ok) {
      return Fail(io, 2, "tevuctl provision: ", ok.error().Message());
    }
  }
  // creds owns the source that t's provider is built from through a raw pointer. Declared first,
  // it is destroyed after t; keep that order.
  Result<surface::CommandCredentials> creds = f.Credentials(io);
  if (!creds) return ProvisionFail(io, creds.error());
  Result<GrantTarget> t = ReadGrantTarget(f, creds->source.get(), "revoke", true, io);
  if (!t) return ProvisionFail(io, t.error());
  const provision::Grant& g = t->grant;
  const provision::Plan plan = RevokePlanOf(g);
  if (!f.apply) {
    io.out << Sprintf("dry run: %s would ask %s to remove %s from %s %s. Re-run with --apply.\n",
                      g.grant_id, g.provider, g.principal, g.target_kind, g.target_id);
    return 0;
  }
  Result<provision::Result> res = t->provider.provider->Revoke(nullptr, g);
  // A provider error passes through SafeError before it is shown, and the grant's recorded state
  // stays as it was.
  if (!res) {
    return Fail(io, 1, "tevuctl provision revoke: ", provision::SafeError(res.error()).Message());
  }
  // The result is validated before it is recorded or acted on, so a malformed answer can never
  // move the grant to revoked.
  if (Result<void> ok = res->Validate(); !ok) return ProvisionFail(io, ok.error());
  // The evidence line comes before the register changes, for an unconfirmed
  // removal too: the call was made whatever it achieved.
  if (Result<void> ok = RecordProvisionCall(f.record, "revoke", t->req, plan, *res, io); !ok) {
    // If the evidence line cannot be written, the register is left alone even when the provider
    // confirmed the removal.
    return ProvisionFail(io, ok.error());
  }
  return ReportRevokeOutcome(f, *t->reg, g, *res, io);
}

int CmdProvisionInspect(std::span<const std::string> args, Io& io) {
  ProvisionFlags f;
  if (surface::ParsedFlags p = f.Parse("inspect", args, true, io); !p.proceed) return p.code;
  // A nonzero code ends the command here, before credentials are set up or the register is opened.
  if (int code = surface::RequireRegisterFile("provision", f.store, "grant register",
                                              fsutil::StoreKind::kProvision, io);
      code != 0) {
    return code;
  }
  Result<surface::CommandCredentials> creds = f.Credentials(io);
  if (!creds) return ProvisionFail(io, creds.error());
  // Inspect records no evidence line, so it does not ask for the grant's request to be rebuilt.
  Result<GrantTarget> t = ReadGrantTarget(f, creds->source.get(), "inspect", false, io);
  if (!t) return ProvisionFail(io, t.error());
  Result<provision::Inspection> in = t->provider.provider->Inspect(nullptr, t->grant);
  if (!in) {
    return Fail(io, 1, "tevuctl provision inspect: ", provision::SafeError(in.error()).Message());
  }
  // Drift is only reported; neither the register nor the provider is changed to make them agree.
  const bool drift = Drifted(t->grant.state, in->present);
  if (f.as_json) {
    return EmitWithCode(io, InspectDocument{.drift = drift, .grant = t->grant, .inspection = *in},
                        drift ? 1 : 0);
  }
  return PrintInspection(*in, drift, t->grant, io);
}

}  // namespace tevu::tevuctl::provision
