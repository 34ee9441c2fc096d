// surface add, list and show: the register alone, never a provider.
#include <optional>
#include <ostream>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/entry.h"
#include "internal/surface/budget.h"
#include "internal/tevuctl/surface/surface.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// {"budget", "surface"}: the document of add and show.
struct SurfaceDocument {
  // Empty when the surface's spec holds no grant. The codec below sets no kOmitEmpty for this
  // field, unlike the optional surface of the revoke document.
  std::optional<surface::BudgetGrant> budget;
  surface::Surface surface;
};

// The pointer parameter is unnamed and never read; its type alone selects the overload for a
// document. The codec is a function-local static, so it is built on the first call and the
// returned reference stays valid for the rest of the run.
const base::json::RecordCodec<SurfaceDocument>& JsonCodec(const SurfaceDocument*) {
  static const base::json::RecordCodec<SurfaceDocument> codec(
      "tevuctl.surfaceDocument", {
                                     {"budget", &SurfaceDocument::budget},
                                     {"surface", &SurfaceDocument::surface},
                                 });
  return codec;
}

struct SurfaceListDocument {
  // CmdSurfaceList fills this from the size of the same vector it puts in surfaces, so the two
  // agree and an empty register gives 0.
  int64_t count = 0;
  std::vector<surface::Surface> surfaces;
  std::string tenant;
};

const base::json::RecordCodec<SurfaceListDocument>& JsonCodec(const SurfaceListDocument*) {
  static const base::json::RecordCodec<SurfaceListDocument> codec(
      "tevuctl.surfaceListDocument", {
                                         {"count", &SurfaceListDocument::count},
                                         {"surfaces", &SurfaceListDocument::surfaces},
                                         {"tenant", &SurfaceListDocument::tenant},
                                     });
  return codec;
}

// The grant a surface's spec holds, none, or the reason it cannot be read.
Result<std::optional<surface::BudgetGrant>> GrantOf(const surface::Surface& s) {
  // The error is tested before the present flag, so budget entries that cannot be read are
  // reported as such and not mistaken for a surface without a budget.
  surface::GrantFromSpec g = surface::BudgetGrantFromSpec(s.tenant_id, s.surface_id, s.spec);
  if (g.error) return *g.error;
  if (!g.present) return std::optional<surface::BudgetGrant>();
  return std::optional<surface::BudgetGrant>(g.grant);
}

// Builds one table row: the tab ends the label cell and the newline ends the row. The cap is
// printed with two decimals, so 12.5 becomes $12.50.
std::string BudgetLine(const surface::BudgetGrant& g) {
  std::string policy;
  // The policy id is shown only for the policy that uses it. The leading space is part of this
  // text, so the other case adds nothing after the cap policy.
  if (g.at_cap == surface::CapPolicy::kRequireApproval) {
    policy = " (approval policy " + g.approval_policy_id + ")";
  }
  return Sprintf("budget\t$%.2f per %s, at cap: %s%s\n", g.cap_usd, surface::String(g.period),
                 surface::String(g.at_cap), policy);
}

}  // namespace

// Checks the flags one after another and calls Register last, so a refused kind, provider, data
// class or budget returns before any surface is registered. What is printed afterwards comes from
// the surface that Register returned, not from the one built here.
int CmdSurfaceAdd(std::span<const std::string> args, Io& io) {
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags("add", args, true, f, io); !p.proceed) return p.code;
  Result<std::unique_ptr<surface::Registry>> reg = f.OpenStore(io);
  if (!reg) return SurfaceFail(io, reg.error());
  // An unknown kind is refused with the list of accepted ones. That error goes through SurfaceFail
  // and exits 1, while a flag that does not parse exits 2.
  std::optional<types::ResourceKind> kind = surface::ParseSurfaceKind(f.kind);
  if (!kind) {
    return SurfaceFail(io, Errorf("--kind %q is not a work surface; the kinds are %s", f.kind,
                                  surface::KindsList()));
  }
  // Trimmed first, so a provider made of spaces is refused just like a missing one.
  if (TrimSpace(f.provider).empty()) {
    return SurfaceFail(
        io, base::Error::New(
                "--provider is required: a surface is provided by a system the client runs"));
  }
  Result<types::DataClassification> dc = capability::ParseDataClass(f.data_class);
  if (!dc) return SurfaceFail(io, dc.error());
  // A working copy for ApplyBudgetFlags, which leaves the parsed flags as the user gave them. The
  // surface below copies this spec after that call, so GrantOf reads the entries as they stand
  // once the budget flags are applied.
  surface::Spec spec = surface::CopySpec(f.spec.entries());
  // Read once and used for the budget flags, created_at and updated_at, so a new surface has two
  // equal timestamps.
  const base::Time now = SurfaceNow(io);
  if (Result<void> ok = ApplyBudgetFlags(f, spec, f.principal, f.owner, now); !ok) {
    return SurfaceFail(io, ok.error());
  }
  // The state follows from the trimmed provider handle: a handle such as "box-7" makes the surface
  // active at once, while an empty or blank one leaves it provisioning. Custody is inline whatever
  // the flags say.
  surface::Surface s{
      .surface_id = std::string(TrimSpace(f.surface_id)),
      .tenant_id = std::string(TrimSpace(f.tenant)),
      .kind = *kind,
      .provider = std::string(TrimSpace(f.provider)),
      .provider_ref = std::string(TrimSpace(f.provider_ref)),
      .locator = std::string(TrimSpace(f.locator)),
      .data_class = *dc,
      .owner = std::string(TrimSpace(f.owner)),
      .residency = std::string(TrimSpace(f.residency)),
      .state = TrimSpace(f.provider_ref).empty() ? surface::State::kProvisioning
                                                 : surface::State::kActive,
      .custody = types::CustodyKind::kInline,
      .created_at = now,
      .updated_at = now,
      .spec = surface::CopySpec(spec),
  };
  // The grant is read before anything is registered: a surface whose budget
  // entries cannot be read would be registered and then refused by show.
  Result<std::optional<surface::BudgetGrant>> grant = GrantOf(s);
  if (!grant) return SurfaceFail(io, grant.error());
  Result<surface::Surface> stored = (*reg)->Register(s);
  if (!stored) return SurfaceFail(io, stored.error());
  if (f.as_json) return SurfaceEmit(io, SurfaceDocument{.budget = *grant, .surface = *stored});
  auto w = SurfaceTable(io.out);
  w->Write("registered\t" + stored->surface_id + "\n");
  w->Write("kind\t" + surface::KindString(stored->kind) + "\n");
  w->Write("provider\t" + stored->provider + "\n");
  // A surface that is still provisioning has no handle, and its row is left out here; show prints
  // the row even when it is empty.
  if (!stored->provider_ref.empty()) w->Write("provider handle\t" + stored->provider_ref + "\n");
  w->Write("state\t" + surface::String(stored->state) + "\n");
  w->Write("enforcement\t" + types::String(surface::Enforcement(*stored)) + "\n");
  // PrintSpec passes over the budget entries of the spec, so the budget appears once, in the
  // readable form of the line below.
  PrintSpec(*w, stored->spec);
  // The first star opens the Result, which was checked above, and the second opens the optional
  // inside it.
  if (*grant) w->Write(BudgetLine(**grant));
  (void)w->Flush();
  return 0;
}

// Reads the register without writing to it. Each row stands alone: a budget that cannot be read
// costs a row its budget cell, not the command its listing.
int CmdSurfaceList(std::span<const std::string> args, Io& io) {
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags("list", args, true, f, io); !p.proceed) return p.code;
  // Runs before the register is opened, so a store of another kind or a mistyped directory exits 2
  // here. An empty --store passes this check and is refused by OpenStoreReadOnly.
  if (int code = RequireRegisterFile("surface", f.store, "surface register",
                                     fsutil::StoreKind::kSurface, io);
      code != 0) {
    return code;
  }
  // A register not written yet lists nothing.
  Result<std::unique_ptr<surface::Registry>> reg = f.OpenStoreReadOnly(io);
  if (!reg) return SurfaceFail(io, reg.error());
  Result<std::vector<surface::Surface>> rows = (*reg)->List(f.tenant);
  if (!rows) return SurfaceFail(io, rows.error());
  if (f.as_json) {
    return SurfaceEmit(io, SurfaceListDocument{.count = static_cast<int64_t>(rows->size()),
                                               .surfaces = *rows,
                                               .tenant = f.tenant});
  }
  auto w = SurfaceTable(io.out);
  // Eight columns, in the same order as the cells joined for each row below; a column added here
  // needs its cell at the same place there.
  w->Write("SURFACE\tKIND\tPROVIDER\tHANDLE\tSTATE\tENFORCEMENT\tOWNER\tBUDGET\n");
  for (const surface::Surface& s : *rows) {
    // The dash stays both when the surface has no grant and when its grant cannot be read; show
    // reports the second case as an error.
    std::string budget = "-";
    // The first test asks whether the spec could be read, the second whether it holds a grant.
    if (Result<std::optional<surface::BudgetGrant>> g = GrantOf(s); g && *g) {
      budget = Sprintf("$%.2f/%s %s", (*g)->cap_usd, surface::String((*g)->period),
                       surface::String((*g)->at_cap));
    }
    w->Write(base::text::Join({s.surface_id, surface::KindString(s.kind), s.provider,
                               s.provider_ref, surface::String(s.state),
                               types::String(surface::Enforcement(s)), s.owner, budget},
                              "\t") +
             "\n");
  }
  (void)w->Flush();
  // The table writer holds its rows back until Flush, so the total is written after it to land
  // below the table. An empty register prints the header and a total of 0.
  io.out << Sprintf("%d surface(s) in tenant %s\n", rows->size(), TerminalText(f.tenant));
  return 0;
}

// Unlike list, this fails when the budget entries cannot be read, because it reports on one
// surface and has no other row to go on with.
int CmdSurfaceShow(std::span<const std::string> args, Io& io) {
  SurfaceFlags f;
  if (ParsedFlags p = ParseSurfaceFlags("show", args, true, f, io); !p.proceed) return p.code;
  if (int code = RequireRegisterFile("surface", f.store, "surface register",
                                     fsutil::StoreKind::kSurface, io);
      code != 0) {
    return code;
  }
  Result<std::unique_ptr<surface::Registry>> reg = f.OpenStoreReadOnly(io);
  if (!reg) return SurfaceFail(io, reg.error());
  Result<surface::Surface> s = (*reg)->Get(f.tenant, f.surface_id);
  if (!s) return SurfaceFail(io, s.error());
  Result<std::optional<surface::BudgetGrant>> grant = GrantOf(*s);
  if (!grant) return SurfaceFail(io, grant.error());
  if (f.as_json) return SurfaceEmit(io, SurfaceDocument{.budget = *grant, .surface = *s});
  auto w = SurfaceTable(io.out);
  // An array keeps the rows in this fixed order. The labels are views of string literals and the
  // values are owned strings, so nothing here dangles while the loop below prints them. Both times
  // are shown in UTC.
  const std::pair<std::string_view, std::string> lines[] = {
      {"surface", s->surface_id},
      {"tenant", s->tenant_id},
      {"kind", surface::KindString(s->kind)},
      {"provider", s->provider},
      {"provider handle", s->provider_ref},
      {"locator", s->locator},
      {"data class", types::String(s->data_class)},
      {"owner", s->owner},
      {"residency", s->residency},
      {"state", surface::String(s->state)},
      {"custody", types::String(s->custody)},
      {"enforcement", types::String(surface::Enforcement(*s))},
      {"created", s->created_at.UTC().Format(base::kRFC3339)},
      {"updated", s->updated_at.UTC().Format(base::kRFC3339)},
  };
  for (const auto& [label, value] : lines) w->Write(std::string(label) + "\t" + value + "\n");
  PrintSpec(*w, s->spec);
  if (*grant) w->Write(BudgetLine(**grant));
  (void)w->Flush();
  return 0;
}

}  // namespace tevu::tevuctl::surface
