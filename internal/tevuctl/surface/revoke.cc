// surface revoke and inspect: both start from the registered surface and
// choose the adapter from its registered kind and provider.
#include <optional>
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Sprintf;

namespace {

// {"confirmed", "result", "revoked", "surface"}: "surface" only after a
// confirmed revocation the register recorded.
struct RevokeDocument {
  // Both flags start out false, so the unconfirmed path needs to fill in only the result. They are
  // set to true together, once the register has recorded the change.
  bool confirmed = false;
  surface::Result result;
  bool revoked = false;
  // Left empty on the unconfirmed path; with kOmitEmpty in the codec the key is then absent from
  // the output.
  std::optional<surface::Surface> surface;
};

const base::json::RecordCodec<RevokeDocument>& JsonCodec(const RevokeDocument*) {
  static const base::json::RecordCodec<RevokeDocument> codec(
      "tevuctl.surfaceRevokeDocument",
      {
          {"confirmed", &RevokeDocument::confirmed},
          {"result", &RevokeDocument::result},
          {"revoked", &RevokeDocument::revoked},
          {"surface", &RevokeDocument::surface, base::json::kOmitEmpty},
      });
  return codec;
}

// States are kept as the text that surface::String gives, so the provider's answer and the
// register's entry can be compared by eye in the JSON.
struct InspectDocument {
  std::string detail;
  // Decides the exit code as well: true means 1, in JSON mode too.
  bool drift = false;
  bool found = false;
  std::string provider_handle;
  std::string provider_state;
  std::string registered_state;
  std::string surface;
};

const base::json::RecordCodec<InspectDocument>& JsonCodec(const InspectDocument*) {
  using D = InspectDocument;
  static const base::json::RecordCodec<D> codec("tevuctl.surfaceInspectDocument",
                                                {
                                                    {"detail", &D::detail},
                                                    {"drift", &D::drift},
                                                    {"found", &D::found},
                                                    {"provider_handle", &D::provider_handle},
                                                    {"provider_state", &D::provider_state},
                                                    {"registered_state", &D::registered_state},
                                                    {"surface", &D::surface},
                                                });
  return codec;
}

// What revoke and inspect share up to the adapter: the credential source,
// the register (opened read-only unless `writing`), the registered surface and
// the adapter built for it.
struct Opened {
  // The order of these members matters. The adapter is built with plain pointers to the credential
  // source and the registry, and members are destroyed in reverse order, so the adapter goes first
  // and its pointers never outlive what they point to.
  CommandCredentials creds;
  std::unique_ptr<surface::Registry> registry;
  surface::Surface registered;
  BuiltAdapter adapter;
};

// Works in the order credentials, register, surface, adapter, and returns the first error. A
// missing credential is therefore reported before the register is opened, for a dry run and for
// inspect as well.
Result<Opened> OpenRegistered(const SurfaceFlags& f, const Io& io, bool writing) {
  Opened out;
  Result<CommandCredentials> creds = f.Credentials(io);
  if (!creds) return creds.error();
  out.creds = std::move(*creds);
  // Only a revoke with --apply asks for the writing store, since it is the one caller that goes on
  // to change a state.
  Result<std::unique_ptr<surface::Registry>> reg =
      writing ? f.OpenStore(io) : f.OpenStoreReadOnly(io);
  if (!reg) return reg.error();
  out.registry = std::move(*reg);
  Result<surface::Surface> s = out.registry->Get(f.tenant, f.surface_id);
  if (!s) return s.error();
  out.registered = std::move(*s);
  // The source and the registry were moved into out before their addresses are taken. Both live on
  // the heap, so moving out to the caller leaves the pointers held by the adapter valid.
  Result<BuiltAdapter> adapter =
      AdapterFor(f, out.creds.source.get(), out.registered.kind, out.registered.provider,
                 out.registry.get(), OutsideOf(io));
  if (!adapter) return adapter.error();
  out.adapter = std::move(*adapter);
  return out;
}

}  // namespace

// Asks the provider first, then writes the record, and changes the register last and only on a
// confirmed removal. It returns 0 for a dry run or a confirmed removal, 1 when the provider fails
// or does not confirm, and 2 when the flags are refused.
int CmdSurfaceRevoke(std::span<const std::string> args, Io& io) {
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags("revoke", args, true, f, io); !p.proceed) return p.code;
  // Needed only with --apply, because a dry run writes neither the record nor the store. It comes
  // before the provider is asked, so a bad output path is refused while nothing has been done.
  if (f.apply) {
    if (Result<void> ok =
            CheckWrittenFlags(f.record, f.store, f.cred_file, f.secret_dir, f.master_key, io.fs);
        !ok) {
      return Fail(io, 2, "tevuctl surface: ", ok.error().Message());
    }
  }
  // A dry run reads the register and changes nothing, its lock file included.
  Result<Opened> opened = OpenRegistered(f, io, f.apply);
  if (!opened) return SurfaceFail(io, opened.error());
  const surface::Surface& s = opened->registered;
  // By now the credentials, the surface and the adapter have been resolved, so a dry run reports
  // errors in any of them. It stops short of calling Revoke.
  if (!f.apply) {
    // An adapter named by the user wins; otherwise this shows the default for the registered kind
    // and provider.
    std::string name = f.adapter.empty() ? AdapterNameFor(s.kind, s.provider) : f.adapter;
    io.out << Sprintf("dry run: %s would ask %s (%s) to take %s away. Re-run with --apply.\n",
                      s.surface_id, s.provider, name, s.provider_ref);
    return 0;
  }
  // An error from this call returns with neither a record line nor a change to the register.
  Result<surface::Result> result = opened->adapter.provider->Revoke(nullptr, s);
  if (!result) {
    return Fail(io, 1, "tevuctl surface revoke: ", result.error().Message());
  }
  // A malformed answer is turned away before it can be recorded or read as a confirmation.
  if (Result<void> ok = result->Validate(); !ok) return SurfaceFail(io, ok.error());
  // Written for every valid answer, confirmed or not: the provider was asked.
  Result<void> recorded =
      WriteRecord(f.record,
                  surface::Record{
                      .action = "revoke",
                      .surface_id = s.surface_id,
                      .tenant_id = s.tenant_id,
                      .kind = s.kind,
                      .provider = s.provider,
                      .kind_name = surface::KindString(s.kind),
                      .plan_id = surface::PlanID(s.tenant_id, s.surface_id, s.provider),
                      .outcome = result->outcome,
                      .provider_ref = result->provider_ref,
                      .detail = result->detail,
                  },
                  io);
  // A record that could not be written ends the run before the register changes, so the transition
  // below is reached only after WriteRecord has succeeded.
  if (!recorded) return SurfaceFail(io, recorded.error());
  if (!result->RevocationConfirmed()) {
    if (f.as_json) {
      (void)SurfaceEmit(io, RevokeDocument{.result = *result});
    } else {
      auto w = SurfaceTable(io.out);
      PrintResult(*w, *result);
      io.out << "NOT CONFIRMED: the provider did not confirm the removal, so the register is "
                "unchanged.\n";
    }
    // The same code with and without --json, so a script can notice an unconfirmed removal without
    // reading the output.
    return 1;
  }
  // Reached only when RevocationConfirmed held, which keeps the register from calling a surface
  // deprovisioned that the provider may still hold. The surface it returns is the one shown in the
  // JSON.
  Result<surface::Surface> moved =
      opened->registry->Transition(s.tenant_id, s.surface_id, surface::State::kDeprovisioned);
  if (!moved) return SurfaceFail(io, moved.error());
  if (f.as_json) {
    (void)SurfaceEmit(
        io,
        RevokeDocument{.confirmed = true, .result = *result, .revoked = true, .surface = *moved});
    return 0;
  }
  auto w = SurfaceTable(io.out);
  PrintResult(*w, *result);
  io.out << Sprintf("the provider confirmed %s is gone; the register records it deprovisioned\n",
                    s.surface_id);
  return 0;
}

// Compares the register with the provider and changes neither the register nor its file, which is
// opened read-only. It takes no --apply step and writes no record.
int CmdSurfaceInspect(std::span<const std::string> args, Io& io) {
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags("inspect", args, true, f, io); !p.proceed) return p.code;
  if (int code = RequireRegisterFile("surface", f.store, "surface register",
                                     fsutil::StoreKind::kSurface, io);
      code != 0) {
    return code;
  }
  Result<Opened> opened = OpenRegistered(f, io, false);
  if (!opened) return SurfaceFail(io, opened.error());
  const surface::Surface& s = opened->registered;
  surface::InspectAnswer answer = surface::InspectSurface(nullptr, opened->adapter.provider, s);
  // The inspection is read only once the answer is known to carry no error.
  if (answer.error) {
    return Fail(io, 1, "tevuctl surface inspect: ", answer.error->Message());
  }
  const surface::Inspection& in = answer.inspection;
  // Worked out once, so the JSON, the table and the exit code cannot disagree.
  const bool drift = in.Drift(s);
  // Drift gives 1, and so does a failed inspection above; the exit code alone does not tell them
  // apart, but only drift comes with a printed comparison.
  const int code = drift ? 1 : 0;
  if (f.as_json) {
    (void)SurfaceEmit(io, InspectDocument{.detail = in.detail,
                                          .drift = drift,
                                          .found = in.found,
                                          .provider_handle = in.provider_ref,
                                          .provider_state = surface::String(in.state),
                                          .registered_state = surface::String(s.state),
                                          .surface = s.surface_id});
    return code;
  }
  auto w = SurfaceTable(io.out);
  w->Write("surface\t" + s.surface_id + "\n");
  w->Write(Sprintf("registered\t%s (handle %s)\n", surface::String(s.state), s.provider_ref));
  w->Write(Sprintf("provider\t%s (handle %s, found %v)\n", surface::String(in.state),
                   in.provider_ref, in.found));
  w->Write("detail\t" + in.detail + "\n");
  // The first literal is wrapped in std::string because the language cannot add two plain
  // character pointers.
  w->Write(std::string("drift\t") +
           (drift ? "YES -- the register and the provider disagree" : "no") + "\n");
  (void)w->Flush();
  return code;
}

}  // namespace tevu::tevuctl::surface
