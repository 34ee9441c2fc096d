// The surface family's adapter choice: the adapter a provider and a kind
// default to, the vendor each adapter belongs to, and the adapter built
// over a credential source.
#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/browsing/browsing.h"
#include "internal/surface/browsing/vendors.h"
#include "internal/surface/fake.h"
#include "internal/surface/google/chat.h"
#include "internal/surface/google/chrome_policy.h"
#include "internal/surface/google/client.h"
#include "internal/surface/google/cloud.h"
#include "internal/surface/google/cloud_identity.h"
#include "internal/surface/google/directory.h"
#include "internal/surface/google/mailbox.h"
#include "internal/surface/google/meet.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/microsoft/desktop.h"
#include "internal/surface/microsoft/identity.h"
#include "internal/surface/microsoft/mailbox.h"
#include "internal/surface/microsoft/teams.h"
#include "internal/surface/microsoft/telephony.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/surface/surface.h"

namespace tevu::tevuctl::surface {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// Chooses an adapter name for a surface and builds the provider client behind it. AdapterFor first
// has ResolveAdapterName settle the name, from the flag or the default table, and check it against
// the provider's vendor; only then does it hand the credential source to a builder. A builder
// returns a BuiltAdapter whose raw pointers refer to objects held in its keep list, so the keep
// list has to outlive their use. Adapter names appear in several tables here (defaults, known
// names, vendor mapping, error texts) that have to change together.
constexpr std::string_view kGoogleAdapters =
    "gmail, workspace, cloudidentity, chat, meet, chrome_policy, cloud";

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
  // Any other text, including a listed name with extra spaces or another case, ends here, and
  // ResolveAdapterName then makes no vendor comparison.
  return Vendor::kUnnamed;
}

// Names not listed fall through to Google, so this is meaningful only for a name already checked
// against kKnown. A new adapter of another vendor needs its own line here, or AdapterFor would
// build it with the Google client.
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

// Used only for the text of a refusal; the lists have to agree with VendorOfAdapter, which makes
// the decision.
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
  // Set when the table has a specific explanation. An empty name without a refusal is also
  // possible and is turned away later as an unknown adapter.
  std::optional<base::Error> refusal;
};

// The provider is tested before the kind, so fake, browserbase and google_cloud get one adapter
// whatever the kind. The result is only a proposal: steel with a mailbox yields "mailbox", which
// ResolveAdapterName then refuses because that adapter belongs to Microsoft and the provider to
// Steel.
DefaultName DefaultAdapter(types::ResourceKind kind, std::string_view provider) {
  if (provider == "fake") return {"fake", {}};
  if (provider == "browserbase") return {"browser", {}};
  if (provider == "google_cloud") return {"cloud", {}};
  if (provider == "google_workspace") {
    if (kind == surface::kKindMailbox) return {"gmail", {}};
    if (kind == surface::kKindChatHandle) return {"chat", {}};
    if (kind == surface::kKindBrowserProfile) return {"chrome_policy", {}};
    if (kind == surface::kKindDesktop) return {"workspace", {}};
    if (kind == surface::kKindNumber) {
      return {"", Errorf("%s has no %s adapter in this build; the Google adapters are %s", provider,
                         surface::KindString(kind), kGoogleAdapters)};
    }
    return {"", {}};
  }
  // From here on the provider is microsoft_365, steel, browserless or a text outside the table,
  // and only the browser-profile kind looks at it again.
  if (kind == surface::kKindMailbox) return {"mailbox", {}};
  if (kind == surface::kKindChatHandle) return {"teams", {}};
  if (kind == surface::kKindNumber) return {"telephony", {}};
  if (kind == surface::kKindDesktop) return {"desktop", {}};
  if (kind == surface::kKindBrowserProfile) {
    if (provider == "steel") return {"steel", {}};
    if (provider == "browserless") return {"browserless", {}};
    return {"", Errorf("provider %q has no browser-profile adapter in this build; the browser "
                       "providers are %s, and a credential issued to one is never sent to another",
                       provider, "browserbase, steel, browserless")};
  }
  return {"", {}};
}

// Shares ownership with the built adapter and returns the raw pointer, which is read before the
// move empties p. The pointer stays valid after the builder's own shared_ptr goes away.
template <typename T>
T* Keep(BuiltAdapter& out, std::shared_ptr<T> p) {
  T* raw = p.get();
  out.keep.push_back(std::move(p));
  return raw;
}

// Both interface pointers refer to the same object, so T has to convert to each of them. They are
// taken before the move for the same reason as in Keep.
template <typename T>
void SetAdapter(BuiltAdapter& out, std::shared_ptr<T> adapter) {
  out.provider = adapter.get();
  out.reporter = adapter.get();
  out.keep.push_back(std::move(adapter));
}

// Expects one of the five Microsoft names; with any other, no adapter is set and out holds just
// the client. The credential source is passed as a raw pointer and is not added to the keep list,
// so the caller keeps it alive.
BuiltAdapter MicrosoftProviderFor(std::string_view name, surface::CredentialSource* creds,
                                  const Outside& outside) {
  BuiltAdapter out;
  auto client = std::make_shared<surface::microsoft::Client>();
  client->credentials = creds;
  client->base_url = outside.graph_base_url;
  client->http_client = outside.http_client;
  // The client is kept first because the adapter below is given only this raw pointer to it.
  const surface::microsoft::Client* c = Keep(out, client);
  if (name == "mailbox") SetAdapter(out, std::make_shared<surface::microsoft::Mailbox>(c));
  if (name == "teams") SetAdapter(out, std::make_shared<surface::microsoft::Teams>(c));
  if (name == "telephony") SetAdapter(out, std::make_shared<surface::microsoft::Telephony>(c));
  if (name == "desktop") SetAdapter(out, std::make_shared<surface::microsoft::Desktop>(c));
  if (name == "identity") SetAdapter(out, std::make_shared<surface::microsoft::Identity>(c));
  return out;
}

// Follows the same pattern as the Microsoft builder, with the same need for a name from its own
// list, except that NewClient makes the client and the address and HTTP client are then set on it.
BuiltAdapter GoogleProviderFor(std::string_view name, surface::CredentialSource* creds,
                               const Outside& outside) {
  BuiltAdapter out;
  auto client = std::make_shared<surface::google::Client>(surface::google::NewClient(creds));
  client->base_url = outside.google_base_url;
  client->http_client = outside.http_client;
  const surface::google::Client* c = Keep(out, client);
  if (name == "gmail") SetAdapter(out, std::make_shared<surface::google::Mailbox>(c));
  if (name == "workspace") SetAdapter(out, std::make_shared<surface::google::Directory>(c));
  if (name == "chat") SetAdapter(out, std::make_shared<surface::google::Chat>(c));
  if (name == "meet") SetAdapter(out, std::make_shared<surface::google::Meet>(c));
  if (name == "cloud") SetAdapter(out, std::make_shared<surface::google::Cloud>(c));
  if (name == "chrome_policy") {
    SetAdapter(out, std::make_shared<surface::google::ChromePolicy>(c));
  }
  if (name == "cloudidentity") {
    SetAdapter(out, std::make_shared<surface::google::CloudIdentity>(c));
  }
  return out;
}

// Inside this template, Vendor is the type parameter and hides the enum of the same name. The
// three browser vendors differ only in that type and in the function that turns it into a Config;
// they share browser_base_url.
template <typename Vendor>
BuiltAdapter BrowsingProviderFor(surface::CredentialSource* creds,
                                 surface::browsing::SurfaceProvider::Config (*config)(Vendor*),
                                 const Outside& outside) {
  BuiltAdapter out;
  auto vendor = std::make_shared<Vendor>();
  vendor->credentials = creds;
  vendor->base_url = outside.browser_base_url;
  vendor->http_client = outside.http_client;
  // The vendor object is kept before config sees its pointer, so a Config that holds on to v stays
  // valid after this function returns.
  Vendor* v = Keep(out, vendor);
  SetAdapter(out, std::make_shared<surface::browsing::SurfaceProvider>(config(v)));
  return out;
}

// Repeats the check on the provider that ResolveAdapterName makes, so the fake is refused here too
// if this is called by another path.
Result<BuiltAdapter> FakeProviderFor(const SurfaceFlags& flags, surface::CredentialSource* creds,
                                     std::string_view provider, surface::Registry* registry) {
  if (Result<void> ok = RejectFakeForRealProvider("fake", provider); !ok) return ok.error();
  BuiltAdapter out;
  auto fake = std::make_shared<surface::Fake>(TrimSpace(provider).empty() ? "fake" : provider);
  fake->SetCredentials(creds);
  // Absent flags leave the fake as it was constructed.
  if (!flags.fake_license.items().empty()) fake->WithLicenses(flags.fake_license.items());
  if (!flags.fake_inventory.items().empty()) fake->WithInventory(flags.fake_inventory.items());
  if (registry != nullptr) {
    // Gives a new fake the object the register already lists, which is how a later run can find,
    // match or revoke what an earlier one made. A failed lookup is ignored: an unregistered
    // surface just starts without one.
    if (Result<surface::Surface> s = registry->Get(flags.tenant, flags.surface_id); s) {
      fake->WithRegistered(s->tenant_id, s->surface_id, s->provider_ref);
    }
  }
  SetAdapter(out, std::move(fake));
  return out;
}

}  // namespace

// Drops the refusal, so an empty string is the only sign that there is no default.
std::string AdapterNameFor(types::ResourceKind kind, std::string_view provider) {
  return DefaultAdapter(kind, provider).name;
}

Result<std::string> ResolveAdapterName(const SurfaceFlags& flags, types::ResourceKind kind,
                                       std::string_view provider) {
  std::string name;
  if (!TrimSpace(flags.adapter).empty()) {
    // An explicit --adapter bypasses the default table but not the two checks below.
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
  // For example, microsoft_365 with --adapter gmail gives kMicrosoft against kGoogle and is
  // refused, with the Microsoft list in the message.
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

Result<BuiltAdapter> AdapterFor(const SurfaceFlags& flags, surface::CredentialSource* creds,
                                types::ResourceKind kind, std::string_view provider,
                                surface::Registry* registry, const Outside& outside) {
  Result<std::string> resolved = ResolveAdapterName(flags, kind, provider);
  if (!resolved) return resolved.error();
  const std::string& name = *resolved;
  // A placeholder error, replaced in whichever branch runs.
  Result<BuiltAdapter> out = base::Error::New("");
  if (name == "fake") {
    out = FakeProviderFor(flags, creds, provider, registry);
  } else if (VendorOfAdapter(name) == Vendor::kMicrosoft) {
    out = MicrosoftProviderFor(name, creds, outside);
  } else if (name == "steel") {
    out = BrowsingProviderFor<surface::browsing::Steel>(creds, surface::browsing::SteelConfig,
                                                        outside);
  } else if (name == "browser") {
    out = BrowsingProviderFor<surface::browsing::Browserbase>(
        creds, surface::browsing::BrowserbaseConfig, outside);
  } else if (name == "browserless") {
    out = BrowsingProviderFor<surface::browsing::Browserless>(
        creds, surface::browsing::BrowserlessConfig, outside);
  } else {
    out = GoogleProviderFor(name, creds, outside);
  }
  // Only the fake's builder can fail; the others return a BuiltAdapter directly.
  if (!out) return out;
  out->name = name;
  out->live = name != "fake";
  return out;
}

}  // namespace tevu::tevuctl::surface
