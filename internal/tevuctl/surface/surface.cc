// The surface family's dispatcher, usage text, flag set and adapter choice.
#include "internal/tevuctl/surface/surface.h"

#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/browsing/browsing.h"
#include "internal/surface/browsing/vendors.h"
#include "internal/surface/fake.h"
#include "internal/surface/google/chat_space.h"
#include "internal/surface/google/chrome_policy.h"
#include "internal/surface/google/client.h"
#include "internal/surface/google/cloud.h"
#include "internal/surface/google/cloud_identity.h"
#include "internal/surface/google/gmail.h"
#include "internal/surface/google/meet.h"
#include "internal/surface/google/workspace.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/microsoft/desktop.h"
#include "internal/surface/microsoft/identity.h"
#include "internal/surface/microsoft/mailbox.h"
#include "internal/surface/microsoft/teams.h"
#include "internal/surface/microsoft/telephony.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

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

constexpr std::string_view kGoogleAdapters =
    "gmail, workspace, cloudidentity, chat, meet, chrome_policy, cloud";

SurfaceHooks& Hooks() {
  static SurfaceHooks hooks;
  return hooks;
}

// Which vendor a provider text names, and so which adapters it may use.
enum class Vendor { kUnnamed, kFake, kMicrosoft, kGoogle, kBrowserbase, kSteel, kBrowserless };

// The provider text is matched exactly, as the default table matches it.
Vendor VendorOf(std::string_view p) {
  if (p == "fake") return Vendor::kFake;
  if (p == "microsoft_365") return Vendor::kMicrosoft;
  if (p == "google_workspace" || p == "google_cloud") return Vendor::kGoogle;
  if (p == "browserbase") return Vendor::kBrowserbase;
  if (p == "steel") return Vendor::kSteel;
  if (p == "browserless") return Vendor::kBrowserless;
  return Vendor::kUnnamed;
}

Vendor VendorOfAdapter(std::string_view name) {
  if (name == "fake") return Vendor::kFake;
  if (name == "mailbox" || name == "teams" || name == "telephony" || name == "desktop" ||
      name == "identity") {
    return Vendor::kMicrosoft;
  }
  if (name == "browser") return Vendor::kBrowserbase;
  if (name == "steel") return Vendor::kSteel;
  if (name == "browserless") return Vendor::kBrowserless;
  return Vendor::kGoogle;
}

std::string_view AdaptersOf(Vendor v) {
  switch (v) {
    case Vendor::kFake:
      return "fake";
    case Vendor::kMicrosoft:
      return "mailbox, teams, telephony, desktop, identity";
    case Vendor::kGoogle:
      return kGoogleAdapters;
    case Vendor::kBrowserbase:
      return "browser";
    case Vendor::kSteel:
      return "steel";
    case Vendor::kBrowserless:
      return "browserless";
    case Vendor::kUnnamed:
      break;
  }
  return "";
}

// The default table, without refusing.
struct DefaultName {
  std::string name;
  std::optional<base::Error> refusal;
};

DefaultName DefaultAdapter(types::ResourceKind kind, std::string_view provider) {
  if (provider == "fake") return {"fake", {}};
  if (provider == "browserbase") return {"browser", {}};
  if (provider == "google_cloud") return {"cloud", {}};
  if (provider == "google_workspace") {
    if (kind == tevu::surface::kKindMailbox) return {"gmail", {}};
    if (kind == tevu::surface::kKindChatHandle) return {"chat", {}};
    if (kind == tevu::surface::kKindBrowserProfile) return {"chrome_policy", {}};
    if (kind == tevu::surface::kKindDesktop) return {"workspace", {}};
    if (kind == tevu::surface::kKindNumber) {
      return {"", Errorf("%s has no %s adapter in this build; the Google adapters are %s", provider,
                         tevu::surface::KindString(kind), kGoogleAdapters)};
    }
    return {"", {}};
  }
  if (kind == tevu::surface::kKindMailbox) return {"mailbox", {}};
  if (kind == tevu::surface::kKindChatHandle) return {"teams", {}};
  if (kind == tevu::surface::kKindNumber) return {"telephony", {}};
  if (kind == tevu::surface::kKindDesktop) return {"desktop", {}};
  if (kind == tevu::surface::kKindBrowserProfile) {
    if (provider == "steel") return {"steel", {}};
    if (provider == "browserless") return {"browserless", {}};
    return {"", Errorf("provider %q has no browser-profile adapter in this build; the browser "
                       "providers are %s, and a credential issued to one is never sent to another",
                       provider, "browserbase, steel, browserless")};
  }
  return {"", {}};
}

template <typename T>
T* Keep(BuiltAdapter& out, std::shared_ptr<T> p) {
  T* raw = p.get();
  out.keep.push_back(std::move(p));
  return raw;
}

template <typename T>
void SetAdapter(BuiltAdapter& out, std::shared_ptr<T> adapter) {
  out.provider = adapter.get();
  out.reporter = adapter.get();
  out.keep.push_back(std::move(adapter));
}

BuiltAdapter MicrosoftProviderFor(std::string_view name, tevu::surface::CredentialSource* creds) {
  BuiltAdapter out;
  auto client = std::make_shared<tevu::surface::microsoft::Client>();
  client->credentials = creds;
  client->base_url = SurfaceHooksInUse().graph_base_url;
  client->http_client = SurfaceHooksInUse().http_client;
  const tevu::surface::microsoft::Client* c = Keep(out, client);
  if (name == "mailbox") SetAdapter(out, std::make_shared<tevu::surface::microsoft::Mailbox>(c));
  if (name == "teams") SetAdapter(out, std::make_shared<tevu::surface::microsoft::Teams>(c));
  if (name == "telephony")
    SetAdapter(out, std::make_shared<tevu::surface::microsoft::Telephony>(c));
  if (name == "desktop") SetAdapter(out, std::make_shared<tevu::surface::microsoft::Desktop>(c));
  if (name == "identity") SetAdapter(out, std::make_shared<tevu::surface::microsoft::Identity>(c));
  return out;
}

BuiltAdapter GoogleProviderFor(std::string_view name, tevu::surface::CredentialSource* creds) {
  BuiltAdapter out;
  auto client =
      std::make_shared<tevu::surface::google::Client>(tevu::surface::google::NewClient(creds));
  client->base_url = SurfaceHooksInUse().google_base_url;
  client->http_client = SurfaceHooksInUse().http_client;
  const tevu::surface::google::Client* c = Keep(out, client);
  if (name == "gmail") SetAdapter(out, std::make_shared<tevu::surface::google::Mailbox>(c));
  if (name == "workspace") SetAdapter(out, std::make_shared<tevu::surface::google::Directory>(c));
  if (name == "chat") SetAdapter(out, std::make_shared<tevu::surface::google::Chat>(c));
  if (name == "meet") SetAdapter(out, std::make_shared<tevu::surface::google::Meet>(c));
  if (name == "cloud") SetAdapter(out, std::make_shared<tevu::surface::google::Cloud>(c));
  if (name == "chrome_policy") {
    SetAdapter(out, std::make_shared<tevu::surface::google::ChromePolicy>(c));
  }
  if (name == "cloudidentity") {
    SetAdapter(out, std::make_shared<tevu::surface::google::CloudIdentity>(c));
  }
  return out;
}

template <typename Vendor>
BuiltAdapter BrowsingProviderFor(
    tevu::surface::CredentialSource* creds,
    tevu::surface::browsing::SurfaceProvider::Config (*config)(Vendor*)) {
  BuiltAdapter out;
  auto vendor = std::make_shared<Vendor>();
  vendor->credentials = creds;
  vendor->base_url = SurfaceHooksInUse().browser_base_url;
  vendor->http_client = SurfaceHooksInUse().http_client;
  Vendor* v = Keep(out, vendor);
  SetAdapter(out, std::make_shared<tevu::surface::browsing::SurfaceProvider>(config(v)));
  return out;
}

Result<BuiltAdapter> FakeProviderFor(const SurfaceFlags& flags,
                                     tevu::surface::CredentialSource* creds,
                                     std::string_view provider, tevu::surface::Registry* registry) {
  if (Result<void> ok = RejectFakeForRealProvider("fake", provider); !ok) return ok.error();
  BuiltAdapter out;
  auto fake =
      std::make_shared<tevu::surface::Fake>(TrimSpace(provider).empty() ? "fake" : provider);
  fake->SetCredentials(creds);
  if (!flags.fake_license.items().empty()) fake->WithLicenses(flags.fake_license.items());
  if (!flags.fake_inventory.items().empty()) fake->WithInventory(flags.fake_inventory.items());
  if (registry != nullptr) {
    if (Result<tevu::surface::Surface> s = registry->Get(flags.tenant, flags.surface_id); s) {
      fake->WithRegistered(s->tenant_id, s->surface_id, s->provider_ref);
    }
  }
  SetAdapter(out, std::move(fake));
  return out;
}

}  // namespace

void SetSurfaceHooksForTest(SurfaceHooks hooks) { Hooks() = std::move(hooks); }
const SurfaceHooks& SurfaceHooksInUse() { return Hooks(); }
base::Time SurfaceNow() {
  const base::Clock* clock = Hooks().clock;
  return (clock != nullptr ? clock->Now() : base::SystemClockInstance().Now()).UTC();
}

int SurfaceFail(Io& io, const base::Error& err) {
  return Fail(io, 1, "tevuctl surface: ", err.Message());
}

std::string_view SurfaceUsageText() { return kSurfaceUsage; }

int CmdSurface(std::span<const std::string> args, Io& io) {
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

void SurfaceFlags::Bind(base::flags::FlagSet& fs) {
  fs.StringVar(&store, "store", "", "the surface register file (created if absent)");
  fs.StringVar(&tenant, "tenant", "", "the tenant the surface belongs to");
  fs.StringVar(&surface_id, "surface-id", "", "the surface id");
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
  fs.BoolVar(&apply, "apply", false, "carry the plan out; without it, nothing is created");
  fs.BoolVar(&as_json, "json", false, "print machine-readable JSON");
  fs.StringVar(&budget_usd, "budget-usd", "", "give the agent a budget of this many USD");
  fs.StringVar(&budget_per, "budget-period", "",
               "the budget period: work|day|week|month|quarter (the default is work, and tevud "
               "only measures period=work -- any other period is a grant the daemon will refuse "
               "to enforce)");
  fs.StringVar(&budget_cap, "budget-at-cap", "",
               "what happens at the cap: refuse|require_approval");
  fs.StringVar(&budget_ap, "budget-approval-policy", "", "the approval policy required at the cap");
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
constexpr std::string_view kListReads = "store tenant json";
constexpr std::string_view kShowReads = "store tenant json surface-id";
constexpr std::string_view kPlanReads =
    "store tenant json surface-id kind provider adapter principal owner data-class "
    "residency secret-ref credential-file secret-store master-key budget-usd "
    "budget-period budget-at-cap budget-approval-policy spec fake-license "
    "fake-inventory";
constexpr std::string_view kApplyReads =
    "store tenant json surface-id kind provider adapter principal owner data-class "
    "residency secret-ref credential-file secret-store master-key record apply "
    "budget-usd budget-period budget-at-cap budget-approval-policy spec fake-license "
    "fake-inventory";
constexpr std::string_view kRevokeReads =
    "store tenant json surface-id adapter credential-file secret-store master-key "
    "record apply fake-license fake-inventory";
constexpr std::string_view kInspectReads =
    "store tenant json surface-id adapter credential-file secret-store master-key "
    "fake-license fake-inventory";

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

ParsedFlags ParseSurfaceFlags(std::string_view action, std::span<const std::string> args,
                              bool tenant_required, SurfaceFlags& flags, Io& io) {
  base::flags::FlagSet fs("surface " + std::string(action),
                          base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  flags.Bind(fs);
  SetReadFlagsUsage(fs, SurfaceReads(action));
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return {.proceed = false, .code = base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2};
  }
  if (!NoLeftoverArgs(fs, io)) return {.proceed = false, .code = 2};
  if (tenant_required && TrimSpace(flags.tenant).empty()) {
    io.err << "tevuctl surface: --tenant is required; every surface is tenant-scoped\n";
    return {.proceed = false, .code = 2};
  }
  if (Result<void> ok = CheckIdentifierFlag("--tenant", flags.tenant); !ok) {
    io.err << "tevuctl surface: " << ok.error().Message() << "\n";
    return {.proceed = false, .code = 2};
  }
  return {.proceed = true, .code = 0};
}

Result<std::unique_ptr<tevu::surface::Registry>> SurfaceFlags::OpenStore() const {
  if (TrimSpace(store).empty()) {
    return base::Error::New(
        "--store is required: the register of record is a file, and a surface registered "
        "nowhere is not registered");
  }
  return tevu::surface::NewFileStore(store, {.clock = Hooks().clock});
}

std::string AdapterNameFor(types::ResourceKind kind, std::string_view provider) {
  return DefaultAdapter(kind, provider).name;
}

Result<std::string> ResolveAdapterName(const SurfaceFlags& flags, types::ResourceKind kind,
                                       std::string_view provider) {
  std::string name;
  if (!TrimSpace(flags.adapter).empty()) {
    name = std::string(TrimSpace(flags.adapter));
  } else {
    DefaultName d = DefaultAdapter(kind, provider);
    if (d.refusal) return *d.refusal;
    name = d.name;
  }
  // A provider named for one vendor takes only that vendor's adapters, so a
  // credential meant for it is never handed to another vendor's client.
  static constexpr std::string_view kKnown[] = {
      "fake",    "mailbox", "teams",         "telephony", "desktop",   "identity",
      "browser", "steel",   "browserless",   "gmail",     "workspace", "cloudidentity",
      "chat",    "meet",    "chrome_policy", "cloud"};
  bool known = false;
  for (std::string_view k : kKnown) known = known || k == name;
  if (!known) {
    return Errorf(
        "adapter %q is not one this build knows; the adapters are fake, mailbox, teams, "
        "telephony, desktop, identity, browser, steel, browserless, %s",
        name, kGoogleAdapters);
  }
  Vendor named = VendorOf(provider);
  if (name == "fake") {
    if (Result<void> ok = RejectFakeForRealProvider(name, provider); !ok) return ok.error();
  } else if (named != Vendor::kUnnamed && VendorOfAdapter(name) != named) {
    return Errorf(
        "provider %q takes only its own adapters (%s), not %q; a credential issued to one "
        "vendor is never sent to another",
        provider, AdaptersOf(named), name);
  }
  return name;
}

Result<BuiltAdapter> AdapterFor(const SurfaceFlags& flags, tevu::surface::CredentialSource* creds,
                                types::ResourceKind kind, std::string_view provider,
                                tevu::surface::Registry* registry) {
  Result<std::string> resolved = ResolveAdapterName(flags, kind, provider);
  if (!resolved) return resolved.error();
  const std::string& name = *resolved;
  Result<BuiltAdapter> out = base::Error::New("");
  if (name == "fake") {
    out = FakeProviderFor(flags, creds, provider, registry);
  } else if (VendorOfAdapter(name) == Vendor::kMicrosoft) {
    out = MicrosoftProviderFor(name, creds);
  } else if (name == "steel") {
    out = BrowsingProviderFor<tevu::surface::browsing::Steel>(creds,
                                                              tevu::surface::browsing::SteelConfig);
  } else if (name == "browser") {
    out = BrowsingProviderFor<tevu::surface::browsing::Browserbase>(
        creds, tevu::surface::browsing::BrowserbaseConfig);
  } else if (name == "browserless") {
    out = BrowsingProviderFor<tevu::surface::browsing::Browserless>(
        creds, tevu::surface::browsing::BrowserlessConfig);
  } else {
    out = GoogleProviderFor(name, creds);
  }
  if (!out) return out;
  out->name = name;
  out->live = name != "fake";
  return out;
}

}  // namespace tevu::tevuctl::surface
