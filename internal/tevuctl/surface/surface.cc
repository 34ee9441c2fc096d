// The surface family's dispatcher, usage text and flag set (the adapter
// choice has its own file).
#include "internal/tevuctl/surface/surface.h"

#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/surface/file_store.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// Printed as it stands, line breaks included. It is kept apart from the flag set, so a flag or
// action added in the code below does not show up here by itself.
constexpr std::string_view kSurfaceUsage =
    R"(tevuctl surface - give an agent its own surfaces and budget

usage:
  tevuctl surface add     --store <file> --tenant <id> --surface-id <id> --kind <kind>
                          --provider <name> --owner <person> [--provider-ref <handle>]
                          [--locator <text>] [--data-class <class>] [--residency <label>]
                          [--spec key=value ...] [--principal <agent>]
                          [--budget-usd <usd> [--budget-period work|day|week|month|quarter]
                           [--budget-at-cap refuse|require_approval]
                           [--budget-approval-policy <id>]] [--json]
  tevuctl surface list    --store <file> --tenant <id> [--json]
  tevuctl surface show    --store <file> --tenant <id> --surface-id <id> [--json]
  tevuctl surface plan    --store <file> --tenant <id> --surface-id <id>
                          --provider microsoft_365|google_workspace|google_cloud|fake|browserbase
                          --principal <agent> [--kind <kind>] [--owner <person>]
                          [--adapter <name>] [--data-class <class>] [--residency <label>]
                          [--spec key=value ...] [the budget flags of add]
                          (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                          [--json]
  tevuctl surface apply   <the plan flags> [--apply] [--record <file.jsonl>]
  tevuctl surface revoke  --store <file> --tenant <id> --surface-id <id> [--adapter <name>]
                          (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                          [--apply] [--record <file.jsonl>] [--json]
  tevuctl surface inspect --store <file> --tenant <id> --surface-id <id> [--adapter <name>]
                          (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                          [--json]
  tevuctl surface budget check --store <file> --tenant <id> --surface-id <id> --amount <usd>
                          --work-id <id> --work-budget <usd> --work-committed <usd>
                          --grant-committed <usd> [--ceiling <usd>] [--now <RFC3339>] [--json]

kinds: mailbox, number, chat_handle, browser_profile, desktop

adapters: fake, mailbox, teams, telephony, desktop, identity, browser, gmail, workspace,
  cloudidentity, chat, meet, chrome_policy, cloud.
  The adapter is defaulted from the provider and the kind, and a provider takes only its own
  vendor's adapters. "identity" registers the agent in Entra; "cloud" gives it a Google Cloud
  service account.

plan prints exactly what would be created, with the licence each step consumes and the plan's
monthly cost implication, and CREATES NOTHING.
apply is a DRY RUN unless --apply is given; with it, the resulting surface is registered, and
--record appends one JSON line naming the action, the surface and the provider handle, never
any content.
revoke removes the surface and prints what the PROVIDER CONFIRMED; a revocation the provider did
not confirm is printed as NOT CONFIRMED and the register is left alone.
inspect prints the registered state, what the provider says now and whether the two have
drifted, exiting 1 when they have.
)";

}  // namespace

// The time comes from the clock in io, so whoever builds io decides it, and it is turned to UTC so
// that stored and printed times do not depend on the local zone.
base::Time SurfaceNow(const Io& io) { return io.clock.Now().UTC(); }

// Prints the message and returns the exit code, so a command can end with a single return
// statement. The test uses Is and not a comparison of messages, so an error that wraps the store
// kind error also gives 2; everything else gives 1.
int SurfaceFail(Io& io, const base::Error& err) {
  // A flag that names another kind's store is a usage error.
  const int code = base::Is(err, fsutil::ErrOtherStoreKind()) ? 2 : 1;
  return Fail(io, code, "tevuctl surface: ", err.Message());
}

std::string_view SurfaceUsageText() { return kSurfaceUsage; }

// Maps an action name to its handler, all of which take the same arguments and return an exit
// code. A new action needs an entry here, a line in the usage text and its own list in
// SurfaceReads.
int CmdSurface(std::span<const std::string> args, Io& io) {
  // Static because the static Family below refers to this array, which must therefore live as
  // long.
  static const FamilyAction kActions[] = {
      {"add", CmdSurfaceAdd},         {"list", CmdSurfaceList},     {"show", CmdSurfaceShow},
      {"plan", CmdSurfacePlan},       {"apply", CmdSurfaceApply},   {"revoke", CmdSurfaceRevoke},
      {"inspect", CmdSurfaceInspect}, {"budget", CmdSurfaceBudget},
  };
  static const Family kSurface{.name = "surface",
                               .actions = kActions,
                               .usage = kSurfaceUsage,
                               .unknown = UnknownAction::kSubcommandSpaced};
  return RunFamily(kSurface, args, io);
}

// Ties each flag to a member of this object, so the object must outlive the flag set, and Bind
// must run before Parse. One set serves all actions; values are only stored here and are checked
// by the commands that use them.
void SurfaceFlags::Bind(base::flags::FlagSet& fs) {
  fs.StringVar(&store, "store", "", "the surface register file (created if absent)");
  fs.StringVar(&tenant, "tenant", "", "the tenant the surface belongs to");
  fs.StringVar(&surface_id, "surface-id", "", "the surface id");
  // Held as plain text. The add command turns it into a kind with ParseSurfaceKind and refuses an
  // unknown name there, not while parsing.
  fs.StringVar(&kind, "kind", "", "mailbox|number|chat_handle|browser_profile|desktop");
  fs.StringVar(&provider, "provider", "",
               "the client system that provides it (microsoft_365, google_workspace, "
               "google_cloud, fake, browserbase, steel, browserless)");
  fs.StringVar(&adapter, "adapter", "",
               "override the adapter: fake|mailbox|teams|telephony|desktop|identity|browser|"
               "steel|browserless|gmail|workspace|cloudidentity|chat|meet|chrome_policy|cloud");
  fs.StringVar(&principal, "principal", "",
               "the identity the surface belongs to, in the provider's terms");
  fs.StringVar(&owner, "owner", "", "the accountable person");
  // Also text at this stage; add hands it to ParseDataClass and reports what that refuses.
  fs.StringVar(&data_class, "data-class", "", "public|internal|pii|phi|financial");
  fs.StringVar(&residency, "residency", "", "optional residency label");
  fs.StringVar(&provider_ref, "provider-ref", "",
               "the provider's own handle for a surface that already exists");
  fs.StringVar(&locator, "locator", "", "where an operator finds it in the provider's console");
  fs.StringVar(&secret_ref, "secret-ref", "",
               "the custody reference the credential is resolved from");
  fs.StringVar(&cred_file, "credential-file", "",
               "a file holding the credential for this provider");
  fs.StringVar(&secret_dir, "secret-store", "", "the TEVU custody store directory");
  fs.StringVar(&master_key, "master-key", "", "the custody master key file");
  fs.StringVar(&record, "record", "", "append one JSON record per call to this file");
  // The default of false is what makes a revoke without this flag a dry run.
  fs.BoolVar(&apply, "apply", false, "carry the plan out; without it, nothing is created");
  fs.BoolVar(&as_json, "json", false, "print machine-readable JSON");
  // Kept as text and not as a number, so a budget that was not given stays distinct from a budget
  // of 0.
  fs.StringVar(&budget_usd, "budget-usd", "", "give the agent a budget of this many USD");
  fs.StringVar(&budget_per, "budget-period", "",
               "the budget period: work|day|week|month|quarter (the default is work, and tevud "
               "only measures period=work -- any other period is a grant the daemon will refuse "
               "to enforce)");
  fs.StringVar(&budget_cap, "budget-at-cap", "",
               "what happens at the cap: refuse|require_approval");
  fs.StringVar(&budget_ap, "budget-approval-policy", "", "the approval policy required at the cap");
  // Calls SpecFlag::Set for each time the flag is given, which is what makes it repeatable. An
  // entry without an equals sign is refused there.
  fs.Var(spec, "spec", "a declared value the provider needs, as key=value; repeatable");
  fs.Var(fake_license, "fake-license",
         "seed the built-in fake provider with a licence it owns; repeatable");
  fs.Var(fake_inventory, "fake-inventory",
         "seed the built-in fake provider with inventory it holds; repeatable");
}

namespace {

// The flags each action reads; every action accepts all of them, but its help
// lists only these.
constexpr std::string_view kAddReads =
    "store tenant json surface-id kind provider principal owner data-class residency "
    "provider-ref locator budget-usd budget-period budget-at-cap "
    "budget-approval-policy spec";
// List prints every surface it gets for the tenant, so it has no surface-id among its flags.
constexpr std::string_view kListReads = "store tenant json";
constexpr std::string_view kShowReads = "store tenant json surface-id";
// Adjacent string literals are joined without a separator, so the space at the end of each piece
// is needed: without it, data-class and residency would run together into one name that matches no
// flag.
constexpr std::string_view kPlanReads =
    "store tenant json surface-id kind provider adapter principal owner data-class "
    "residency secret-ref credential-file secret-store master-key budget-usd "
    "budget-period budget-at-cap budget-approval-policy spec fake-license "
    "fake-inventory";
// The list of plan with record and apply added. A flag that plan starts to read most likely
// belongs in both.
constexpr std::string_view kApplyReads =
    "store tenant json surface-id kind provider adapter principal owner data-class "
    "residency secret-ref credential-file secret-store master-key record apply "
    "budget-usd budget-period budget-at-cap budget-approval-policy spec fake-license "
    "fake-inventory";
// Has neither kind nor provider, because revoke takes both from the registered surface.
constexpr std::string_view kRevokeReads =
    "store tenant json surface-id adapter credential-file secret-store master-key "
    "record apply fake-license fake-inventory";
// The list of revoke without record and apply, since inspect changes nothing and writes no record.
constexpr std::string_view kInspectReads =
    "store tenant json surface-id adapter credential-file secret-store master-key "
    "fake-license fake-inventory";

// Affects the help text alone, never which flags are accepted. Any name not tested for falls
// through to the inspect list, so a new action needs its own test above the last return.
std::string_view SurfaceReads(std::string_view action) {
  if (action == "add") return kAddReads;
  if (action == "list") return kListReads;
  if (action == "show") return kShowReads;
  if (action == "plan") return kPlanReads;
  if (action == "apply") return kApplyReads;
  if (action == "revoke") return kRevokeReads;
  return kInspectReads;
}

}  // namespace

// Fills flags and says whether the command should go on. When proceed is false the message has
// been dealt with already, and the caller returns code as it is: 0 after a request for help, 2 for
// a usage error.
ParsedFlags ParseSurfaceFlags(std::string_view action, std::span<const std::string> args,
                              bool tenant_required, SurfaceFlags& flags, Io& io) {
  // With this setting a bad flag comes back from Parse as an error and does not end the process,
  // so the exit code can be chosen below.
  base::flags::FlagSet fs("surface " + std::string(action),
                          base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  flags.Bind(fs);
  // Set before Parse, because a help request is answered while parsing and would otherwise not use
  // the list for this action.
  SetReadFlagsUsage(fs, SurfaceReads(action));
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help is not a failure, so it stops the command with 0.
    return {.proceed = false, .code = base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2};
  }
  // A stray word after the flags is refused and not ignored, since it often means a value that was
  // cut off by a space.
  if (!NoLeftoverArgs(fs, io)) return {.proceed = false, .code = 2};
  // A tenant made only of white space counts as missing.
  if (tenant_required && TrimSpace(flags.tenant).empty()) {
    io.err << "tevuctl surface: --tenant is required; every surface is tenant-scoped\n";
    return {.proceed = false, .code = 2};
  }
  // Runs even when the tenant is not required. An empty value passes, so only a tenant that was
  // given can be refused for its length, a control character or broken UTF-8.
  if (Result<void> ok = CheckIdentifierFlag("--tenant", flags.tenant); !ok) {
    io.err << "tevuctl surface: " << ok.error().Message() << "\n";
    return {.proceed = false, .code = 2};
  }
  return {.proceed = true, .code = 0};
}

namespace {

// Shared by both ways of opening the store, so a missing --store reads the same for every command.
base::Error StoreRequired() {
  return base::Error::New(
      "--store is required: the register of record is a file, and a surface registered "
      "nowhere is not registered");
}

}  // namespace

// Opens the register for commands that change it, such as add and a revoke with --apply. The flag
// is checked before the file store is created.
Result<std::unique_ptr<surface::Registry>> SurfaceFlags::OpenStore(const Io& io) const {
  if (TrimSpace(store).empty()) return StoreRequired();
  const StoreFlag kinds[] = {{"store", store, fsutil::StoreKind::kSurface, true}};
  // The error is returned unchanged, so SurfaceFail can still recognise a store of another kind
  // and exit 2.
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) return k.error();
  // The store is given the address of the clock in io, so that clock has to outlive the returned
  // registry.
  return surface::NewFileStore(store, io.fs, {.clock = &io.clock});
}

// Makes the same checks as OpenStore and differs only in the store it creates, which is given no
// clock. It serves list, show, inspect and the dry run of revoke; a command that calls Register or
// Transition needs OpenStore.
Result<std::unique_ptr<surface::Registry>> SurfaceFlags::OpenStoreReadOnly(const Io& io) const {
  if (TrimSpace(store).empty()) return StoreRequired();
  const StoreFlag kinds[] = {{"store", store, fsutil::StoreKind::kSurface, true}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) return k.error();
  return surface::NewFileStoreReadOnly(store, io.fs);
}

}  // namespace tevu::tevuctl::surface
