// The `surface` command family: an agent's own work surfaces (a mailbox, a
// chat handle, a number, a browser profile, a desktop) planned, applied,
// registered, revoked and inspected at the client's providers, and what it
// shares with the `provision` family: the repeatable flags, the credential
// source, the guards that keep a fake or a foreign adapter away from a real
// registration, and the printing of a provider-reported result.
//
//   SurfaceFlags f;                       // one fresh record per action
//   Result<CommandCredentials> c = f.Credentials(io);
//   Result<BuiltAdapter> a =
//       AdapterFor(f, c->source.get(), kind, provider, registry, OutsideOf(io));
//
// Nothing here keeps state between commands; every store and adapter is
// built for one action and dropped when it ends. Every file goes through the
// command's file system and every time is its clock's (Io).
#ifndef TEVU_INTERNAL_TEVUCTL_SURFACE_SURFACE_H_
#define TEVU_INTERNAL_TEVUCTL_SURFACE_SURFACE_H_

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/time/time.h"
#include "internal/custody/custody.h"
#include "internal/fsutil/store_kind.h"
#include "internal/secret/secret.h"
#include "internal/surface/file_store.h"
#include "internal/surface/provider.h"
#include "internal/surface/surface.h"
#include "internal/tevuctl/io.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/outside.h"
#include "internal/types/resource.h"

namespace tevu::tevuctl::surface {

// Inside the family, surface:: names the package it drives.
namespace surface = ::tevu::surface;

// The family entry: the action word first, then that action's flags.
int CmdSurface(std::span<const std::string> args, Io& io);
int CmdSurfaceAdd(std::span<const std::string> args, Io& io);
int CmdSurfaceList(std::span<const std::string> args, Io& io);
int CmdSurfaceShow(std::span<const std::string> args, Io& io);
int CmdSurfacePlan(std::span<const std::string> args, Io& io);
int CmdSurfaceApply(std::span<const std::string> args, Io& io);
int CmdSurfaceRevoke(std::span<const std::string> args, Io& io);
int CmdSurfaceInspect(std::span<const std::string> args, Io& io);
int CmdSurfaceBudget(std::span<const std::string> args, Io& io);

// The family's usage text, printed whole.
std::string_view SurfaceUsageText();

// A repeatable key=value flag. The last entry for a key wins.
class SpecFlag final : public base::flags::Value {
 public:
  // Refuses an entry with no "=" or a blank key: "a spec entry is
  // key=value, got %q". Key and value are trimmed; the value may hold "=".
  base::Result<void> Set(std::string_view text) override;
  // "a=1,b=2": every entry, keys in byte order; "" when there are none.
  std::string String() const override;

  const surface::Spec& entries() const { return entries_; }

 private:
  surface::Spec entries_;
};

// A repeatable list flag: every value trimmed and kept, empty ones and
// duplicates included, in the order given.
class StringListFlag final : public base::flags::Value {
 public:
  base::Result<void> Set(std::string_view text) override;
  std::string String() const override;  // the items joined by ","

  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// A credential source and what it reads from, owned for one command.
struct CommandCredentials {
  std::unique_ptr<tevu::secret::Custody> store;
  std::unique_ptr<custody::InlineResolver> resolver;
  std::unique_ptr<surface::CredentialSource> source;
};

// Every flag of the surface family; each action parses into a fresh record.
struct SurfaceFlags {
  std::string store, tenant, surface_id, kind, provider, adapter, principal, owner, data_class,
      residency, provider_ref, locator, secret_ref, cred_file, secret_dir, master_key, record;
  bool apply = false;
  bool as_json = false;
  std::string budget_usd, budget_per, budget_cap, budget_ap;
  StringListFlag fake_license, fake_inventory;
  SpecFlag spec;

  // Binds the 26 flags of the family to `fs`.
  void Bind(base::flags::FlagSet& fs);
  // The credential source the flags name: a credential file that only its
  // owner can read, or the custody store under its master key, both read
  // through io.fs (the store dated by io.clock). The bytes of the file are
  // the credential exactly, bound to --tenant.
  [[nodiscard]] base::Result<CommandCredentials> Credentials(const Io& io) const;
  // The register --store names, on io.fs and dated by io.clock; a blank
  // --store is refused.
  [[nodiscard]] base::Result<std::unique_ptr<surface::Registry>> OpenStore(const Io& io) const;
  // The same register for a verb that only reads it, or a dry run: opened
  // read-only on io.fs, it takes no lock, creates nothing and refuses every
  // change; a register not written yet reads as an empty one.
  [[nodiscard]] base::Result<std::unique_ptr<surface::Registry>> OpenStoreReadOnly(
      const Io& io) const;
};

// What parsing an action's flags decided: go on, or stop with `code`.
struct ParsedFlags {
  bool proceed = false;
  int code = 0;
};
// Parses `args` into `flags` under the flag set "surface ACTION"; a parse error
// stops with 2 (0 for a help request), a blank --tenant with 2 when required.
ParsedFlags ParseSurfaceFlags(std::string_view action, std::span<const std::string> args,
                              bool tenant_required, SurfaceFlags& flags, Io& io);

// The guards of both families.
//
// A non-live provisioning adapter cannot revoke or inspect a registration of
// any provider: a fake's "confirmation" comes from its own empty list.
[[nodiscard]] base::Result<void> LiveAdapterRequired(bool live, std::string_view provider,
                                                     std::string_view verb);
// The fake adapter is refused for a provider that is neither blank nor "fake".
[[nodiscard]] base::Result<void> RejectFakeForRealProvider(std::string_view adapter,
                                                           std::string_view provider);
// A registered surface and a candidate must agree on provider, kind, owner and
// provider handle.
[[nodiscard]] base::Result<void> SurfaceMatchesRegistered(const surface::Surface& existing,
                                                          const surface::Surface& candidate);

// One step of a provider-reported result, as both families print it.
struct ReportedStep {
  std::string step_id;
  std::string verb;
  bool performed = false;
};
// The result lines: outcome, confirmed, provider handle (when not empty),
// detail, then one "step" line per step; flushes the writer.
void PrintReportedResult(base::tabwriter::Writer& w, std::string_view outcome, bool confirmed,
                         std::string_view handle, std::string_view detail,
                         std::span<const ReportedStep> steps);
// One "spec KEY\tVALUE" line per declared entry, budget entries left out;
// the writer is not flushed.
void PrintSpec(base::tabwriter::Writer& w, const surface::Spec& spec);
// A new aligned-column writer on `out`, as every table of both families uses.
std::unique_ptr<base::tabwriter::Writer> SurfaceTable(std::ostream& out);

// For a verb that only reads a register file: 0 when `store` is blank (the
// opener refuses that in its own words), names an existing regular file, or
// names no file yet in an existing directory (an empty register). Otherwise
// writes "tevuctl FAMILY: WHAT directory DIR does not exist" (or "WHAT PATH
// is not a regular file") and returns 2, so that a mistyped --store is an
// error, not an empty register, and no directory or lock file is made for it.
// Every look goes through io.fs. With `exists` given, it is set to whether the register file is
// there, so that a read of a register not written yet opens nothing (opening makes the lock file).
// A register named inside another kind's store, or by one of that kind's
// own file names, is refused first (CheckStoreFlags for `kind`).
int RequireRegisterFile(std::string_view family, std::string_view store, std::string_view what,
                        fsutil::StoreKind kind, Io& io, bool* exists = nullptr);

// Ok when the value of an identifier flag (--tenant, --grant-id) may name
// something, as the freeze store judges a tenant: at most
// freeze::kMaxIdentifierBytes bytes once trimmed, no control character,
// valid UTF-8. Errors: "FLAG is N bytes, the bound is 160", "FLAG contains a
// control character", "FLAG is not valid UTF-8".
[[nodiscard]] base::Result<void> CheckIdentifierFlag(std::string_view flag, std::string_view value);

// Writes one --json document of the surface family; 0, or 1 after writing
// "tevuctl surface: %v" when the value cannot be encoded.
int SurfaceEmitEncoded(Io& io, const base::Result<std::string>& encoded);
template <base::json::Codable T>
int SurfaceEmit(Io& io, const T& value) {
  return SurfaceEmitEncoded(io, base::json::Encode(value, IndentedJSON()));
}

// The adapter an action talks to, with everything it holds.
struct BuiltAdapter {
  std::string name;
  bool live = false;  // false only for the built-in fake
  surface::Provider* provider = nullptr;
  surface::Reporter* reporter = nullptr;
  std::vector<std::shared_ptr<void>> keep;  // the clients and the adapter itself
};

// The default adapter for a provider and kind ("" where there is none);
// ResolveAdapterName adds --adapter and refuses a provider with no adapter
// for the kind or an adapter of another vendor than the provider names.
std::string AdapterNameFor(types::ResourceKind kind, std::string_view provider);
[[nodiscard]] base::Result<std::string> ResolveAdapterName(const SurfaceFlags& flags,
                                                           types::ResourceKind kind,
                                                           std::string_view provider);
// The live adapters' clients point at `outside`'s base URLs and send through
// its HTTP client, which must outlive the adapter.
[[nodiscard]] base::Result<BuiltAdapter> AdapterFor(
    const SurfaceFlags& flags, surface::CredentialSource* creds, types::ResourceKind kind,
    std::string_view provider, surface::Registry* registry, const Outside& outside);

// Now on the command's clock, in UTC.
base::Time SurfaceNow(const Io& io);

// A failed step of a surface action: "tevuctl surface: " and the error on
// standard error, exit code 1.
int SurfaceFail(Io& io, const base::Error& err);

// The plan rows (id, surface, provider, principal, owner, api, licences,
// cost, preconditions, numbered steps, notes, refusals); flushes the writer.
void PrintPlan(base::tabwriter::Writer& w, const surface::ProvisioningPlan& plan);
// A provider's result through PrintReportedResult; flushes the writer.
void PrintResult(base::tabwriter::Writer& w, const surface::Result& result);
// Appends `record`, stamped now (io.clock) and validated, as one compact JSON
// line to `path` (created 0600 when missing) through io.fs and flushes it to
// disk, as AppendRecordLine does. A blank path writes nothing; the record's
// validation error or the file's error is returned.
[[nodiscard]] base::Result<void> WriteRecord(std::string_view path, surface::Record record,
                                             const Io& io);

// Sets aside an unterminated last line of the evidence file at `path`: the
// bytes an append cut short by a crash left after the last newline, which no
// run ever reported written. They are kept in PATH + ".torn-OFFSET-HASH"
// (fsutil::MoveTornTail) and the file is cut back to the end of its last
// whole line, under the lock file PATH + ".lock" (taken only then, waited
// for), so that two runs never cut one file at once and a line appended
// meanwhile is never cut. A missing or empty file, one that ends with a
// newline, an entry that is not a regular file (left for the append to
// refuse) and a tail longer than kMaxTornRecordBytes (no line of ours) are
// left as they are. Errors: the platform's, and MoveTornTail's.
inline constexpr int64_t kMaxTornRecordBytes = int64_t{1} << 20;
[[nodiscard]] base::Result<void> SetAsideTornRecord(std::string_view path, fsutil::FileSystem& fs);

// The files a writing verb writes, judged before the register is opened:
// the register (--store) is none of the run's credential flags
// (--credential-file, --secret-store, --master-key), lies inside none and
// holds none (CheckOutputApart), and the evidence file (--record, when
// given) may be written and is none of them nor the register
// (CheckOutputFlag). The caller exits 2 on a refusal.
[[nodiscard]] base::Result<void> CheckWrittenFlags(std::string_view record, std::string_view store,
                                                   std::string_view cred_file,
                                                   std::string_view secret_dir,
                                                   std::string_view master_key,
                                                   fsutil::FileSystem& fs);

// SetAsideTornRecord, then fsutil::AppendLineSync of `line` to `path` (its
// directory flushed when the append created the file): an evidence line is
// never merged into what a crashed append left.
[[nodiscard]] base::Result<void> AppendRecordLine(std::string_view path, std::string_view line,
                                                  fsutil::FileSystem& fs);

// The budget flags as spec entries of a grant issued at `now`; the grant
// itself is checked when it is read back.
[[nodiscard]] base::Result<void> ApplyBudgetFlags(const SurfaceFlags& flags, surface::Spec& spec,
                                                  std::string_view principal,
                                                  std::string_view owner, base::Time now);

}  // namespace tevu::tevuctl::surface

#endif  // TEVU_INTERNAL_TEVUCTL_SURFACE_SURFACE_H_
