// provision list and show: the grant register alone, never a provider.
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/tevuctl/provision/provision.h"

namespace tevu::tevuctl::provision {

using base::Result;
using base::text::Sprintf;

namespace {

// The JSON form of the listing. The count is taken from the same vector that fills grants, so the
// two agree, and tenant repeats the value the list was asked for.
struct GrantListDocument {
  int64_t count = 0;
  std::vector<provision::Grant> grants;
  std::string tenant;
};

const base::json::RecordCodec<GrantListDocument>& JsonCodec(const GrantListDocument*) {
  static const base::json::RecordCodec<GrantListDocument> codec(
      "tevuctl.grantListDocument", {
                                       {"count", &GrantListDocument::count},
                                       {"grants", &GrantListDocument::grants},
                                       {"tenant", &GrantListDocument::tenant},
                                   });
  return codec;
}

// Wraps the record so that its fields sit under a "grant" key and not at the top level.
struct GrantShowDocument {
  provision::Grant grant;
};

const base::json::RecordCodec<GrantShowDocument>& JsonCodec(const GrantShowDocument*) {
  static const base::json::RecordCodec<GrantShowDocument> codec(
      "tevuctl.grantShowDocument", {{"grant", &GrantShowDocument::grant}});
  return codec;
}

}  // namespace

int CmdProvisionList(std::span<const std::string> args, Io& io) {
  ProvisionFlags f;
  if (surface::ParsedFlags p = f.Parse("list", args, false, io); !p.proceed) return p.code;
  bool exists = false;
  // Two answers come back: a nonzero code ends the command, while exists decides separately
  // whether there is a register to open.
  if (int code = surface::RequireRegisterFile("provision", f.store, "grant register",
                                              fsutil::StoreKind::kProvision, io, &exists);
      code != 0) {
    return code;
  }
  // A register not written yet lists nothing, and is not opened: opening
  // would make its lock file.
  Result<std::vector<provision::Grant>> grants = std::vector<provision::Grant>();
  // The list starts as an empty success, so skipping this block gives a count of 0 in JSON, or the
  // heading row alone in the table, and exit code 0.
  if (exists) {
    Result<std::unique_ptr<provision::FileStore>> reg = f.OpenRegisterReadOnly(io);
    if (!reg) return ProvisionFail(io, reg.error());
    // Stored in the outer variable because reg is destroyed when this block ends, before anything
    // is printed.
    grants = (*reg)->List(f.tenant);
    if (!grants) return ProvisionFail(io, grants.error());
  }
  if (f.as_json) {
    // The cast is needed: size() is unsigned, and braces refuse an implicit narrowing to int64_t.
    return ProvisionEmit(io, GrantListDocument{.count = static_cast<int64_t>(grants->size()),
                                               .grants = *grants,
                                               .tenant = f.tenant});
  }
  auto w = surface::SurfaceTable(io.out);
  w->Write("GRANT\tAGENT\tROLE\tTARGET\tSTATE\tMANAGER\n");
  for (const provision::Grant& g : *grants) {
    // Tabs separate the cells, so the target's kind and id, joined by a space, share the TARGET
    // column: seven values fill six columns.
    w->Write(Sprintf("%s\t%s\t%s\t%s %s\t%s\t%s\n", g.grant_id, g.principal, g.role, g.target_kind,
                     g.target_id, provision::String(g.state), g.owner));
  }
  (void)w->Flush();
  return 0;
}

// Unlike list, this needs a grant to print: it passes no exists pointer, and a failed Get ends the
// command with an error in place of an empty result.
int CmdProvisionShow(std::span<const std::string> args, Io& io) {
  ProvisionFlags f;
  if (surface::ParsedFlags p = f.Parse("show", args, true, io); !p.proceed) return p.code;
  if (int code = surface::RequireRegisterFile("provision", f.store, "grant register",
                                              fsutil::StoreKind::kProvision, io);
      code != 0) {
    return code;
  }
  Result<std::unique_ptr<provision::FileStore>> reg = f.OpenRegisterReadOnly(io);
  if (!reg) return ProvisionFail(io, reg.error());
  Result<provision::Grant> g = (*reg)->Get(f.tenant, f.grant_id);
  if (!g) return ProvisionFail(io, g.error());
  // Returns before the table and the closing note, which would otherwise follow the JSON document
  // on stdout.
  if (f.as_json) return ProvisionEmit(io, GrantShowDocument{.grant = *g});
  auto w = surface::SurfaceTable(io.out);
  w->Write(Sprintf("grant\t%s\n", g->grant_id));
  w->Write(Sprintf("agent\t%s\n", g->principal));
  w->Write(Sprintf("role\t%s\n", g->role));
  w->Write(Sprintf("access\t%s %s\n", g->target_kind, g->target_id));
  w->Write(Sprintf("provider\t%s\n", g->provider));
  w->Write(Sprintf("state\t%s\n", provision::String(g->state)));
  w->Write(Sprintf("manager\t%s\n", g->owner));
  // The row is left out when no handle was recorded, so that no blank value is shown.
  if (!g->provider_ref.empty()) w->Write(Sprintf("provider handle\t%s\n", g->provider_ref));
  // One row for each pair: a key "a" with value "b" prints as "spec a" beside "b".
  for (const auto& [key, value] : g->spec) w->Write(Sprintf("spec %s\t%s\n", key, value));
  (void)w->Flush();
  // Written straight to the stream, past the table writer, so it has to come after the flush to
  // appear below the rows.
  io.out << "a grant record holds registration data only: the access, the role, the manager and "
            "the provider's handle. Never a credential, and never the contents of the resource.\n";
  return 0;
}

}  // namespace tevu::tevuctl::provision
