// The provision family's dispatcher, usage text, flag set, grant request and
// provider choice.
#include "internal/tevuctl/provision/provision.h"

#include <ostream>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/adapters.h"
#include "internal/provision/fakes.h"
#include "internal/surface/microsoft/client.h"
#include "internal/surface/microsoft/membership.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::provision {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// The raw string opens on the heading itself, so the usage prints with no blank line before it. It
// is written by hand and not derived from Bind or kAdapters, so a flag or adapter added there has
// to be added here as well.
constexpr std::string_view kProvisionUsage =
    R"(tevuctl provision - give an agent access in the client's own systems

usage:
  tevuctl provision plan    --store <file> --tenant <id> --grant-id <id>
                            --provider microsoft_365|google_workspace|saas_share
                            --target-kind <kind> --target-id <id> --principal <agent>
                            --role <role> --owner <manager>
                            (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                            [--mode grant|revoke|replace] [--adapter <name>] [--spec key=value ...]
                            [--fake-shared-with <principal> ...] [--fake-versions-acl] [--json]
  tevuctl provision apply   <the plan flags> [--apply] [--record <file.jsonl>]
  tevuctl provision revoke  --store <file> --tenant <id> --grant-id <id>
                            (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                            [--provider <name>] [--adapter <name>] [--apply] [--record <file.jsonl>]
                            [--json]
  tevuctl provision inspect --store <file> --tenant <id> --grant-id <id>
                            (--credential-file <file> | --secret-store <dir> --master-key <file> [--secret-ref <id>])
                            [--provider <name>] [--adapter <name>] [--json]
  tevuctl provision list    --store <file> --tenant <id> [--json]
  tevuctl provision show    --store <file> --tenant <id> --grant-id <id> [--json]

target kinds: entra_group, teams_team, sharepoint_site, google_group, saas_share

adapters:
  membership         Microsoft Graph: Entra group, Teams team, SharePoint site
  google_group_fake  an in-memory Google Workspace group (plan only)
  saas_share_fake    an in-memory whole-list share (plan only)
  The adapter is defaulted from the provider, and a provider takes only its own adapter.
  The fakes hold only what --fake-shared-with seeds (repeatable: another principal who
  already has access), and --fake-versions-acl models a SaaS tool whose ACL carries a
  version.

--owner names the manager accountable for this grant.

plan reads the target's access list, names every principal on it and the calls a run would
make, and CREATES NOTHING.
apply is a DRY RUN unless --apply is given; with it, the grant is registered and --record
appends one JSON line naming the action, the grant and the provider's handle, never any
content.
revoke removes only the agent's own entry and prints what the PROVIDER CONFIRMED; a removal
the provider did not confirm is printed as UNCONFIRMED, exits non-zero and leaves the register
alone.
inspect prints whether the agent's entry is on the list now and whether the register agrees,
exiting 1 when they have drifted.
)";

// Its one %q takes the adapter name ProviderFor ended up with. That name is blank when neither
// flag led to an adapter, and the message then reads: adapter "" is not one this build knows. The
// names in the text repeat kAdapters by hand and must be kept in step with it.
constexpr std::string_view kUnknownAdapter =
    "adapter %q is not one this build knows; the adapters are membership, google_group_fake, "
    "saas_share_fake. There is no live Google Workspace or SaaS share adapter in this build: "
    "provision.GoogleDirectory and provision.ShareAPI are the interfaces a live one implements";

// The provider each adapter serves; a provider named for one system takes
// only that system's adapter, so a plan never shows one system's list as
// another's.
struct AdapterRow {
  // Compared exactly, case included, with the trimmed --adapter value.
  std::string_view adapter;
  // Serves twice: to default a blank --adapter, and to refuse an adapter that belongs to another
  // system.
  std::string_view provider;
};
// ProviderFor reads this table in both directions, so each adapter and each provider may appear
// once: its loops do not stop at a match, and a second row for one provider would silently take
// over the default. A new row also needs its own branch in ProviderFor, whose last branch builds a
// share fake for whatever name is left.
constexpr AdapterRow kAdapters[] = {
    {"membership", "microsoft_365"},
    {"google_group_fake", "google_workspace"},
    {"saas_share_fake", "saas_share"},
};

// Hands ownership of an object to the BuiltProvider and gives back a plain pointer for wiring it
// into the next layer. The pointer stays good while the BuiltProvider, or the one it is moved
// into, lives: growing or moving the vector moves the shared pointers, not the objects they own.
template <typename T>
T* Keep(BuiltProvider& out, std::shared_ptr<T> p) {
  // Read before the move, which leaves p empty.
  T* raw = p.get();
  // A shared_ptr<void> made from a shared_ptr<T> still destroys the object as a T, so one vector
  // can own clients, fakes, adapters and the broker alike.
  out.keep.push_back(std::move(p));
  return raw;
}

}  // namespace

std::string_view ProvisionUsageText() { return kProvisionUsage; }

// Turns an error into the exit code as well as the message: 2 when the store file belongs to
// another kind, in line with the flag mistakes Parse reports, and 1 for the rest.
int ProvisionFail(Io& io, const base::Error& err) {
  // A flag that names another kind's store is a usage error.
  const int code = base::Is(err, fsutil::ErrOtherStoreKind()) ? 2 : 1;
  return Fail(io, code, "tevuctl provision: ", err.Message());
}

// The action word is matched with its case, so "Plan" is an unknown subcommand and exits 2 with
// the usage on standard error.
int CmdProvision(std::span<const std::string> args, Io& io) {
  // plan and apply run the same function, and the bool is all that tells them apart. That is why
  // plan can accept --apply and still change nothing.
  static const FamilyAction kActions[] = {
      {"plan",
       [](std::span<const std::string> rest, Io& io) { return CmdProvisionPlan(rest, false, io); }},
      {"apply",
       [](std::span<const std::string> rest, Io& io) { return CmdProvisionPlan(rest, true, io); }},
      {"revoke", CmdProvisionRevoke},
      {"inspect", CmdProvisionInspect},
      {"list", CmdProvisionList},
      {"show", CmdProvisionShow},
  };
  static const Family kProvision{.name = "provision",
                                 .actions = kActions,
                                 .usage = kProvisionUsage,
                                 .unknown = UnknownAction::kSubcommandSpaced};
  return RunFamily(kProvision, args, io);
}

// The reset comes first, so a record used twice carries nothing over from the earlier parse. The
// flag set is given pointers to these fields, so the record must stay where it is until parsing is
// over.
void ProvisionFlags::Bind(base::flags::FlagSet& fs) {
  *this = ProvisionFlags();
  fs.StringVar(&store, "store", "", "the grant register file (required)");
  fs.StringVar(&tenant, "tenant", "", "the tenant the target belongs to (required)");
  fs.StringVar(&grant_id, "grant-id", "", "the id this grant is registered under (required)");
  fs.StringVar(&provider, "provider", "",
               "the client's system: microsoft_365, google_workspace, saas_share");
  fs.StringVar(&adapter, "adapter", "", "the adapter to use; defaulted from the provider");
  fs.StringVar(&target_kind, "target-kind", "",
               "entra_group, teams_team, sharepoint_site, google_group, saas_share");
  fs.StringVar(&target_id, "target-id", "",
               "the group, team, site or share, in the provider's own terms");
  fs.StringVar(&principal, "principal", "",
               "the agent identity the access is FOR, in the provider's own terms");
  fs.StringVar(&role, "role", "", "the role the agent holds, in the provider's own vocabulary");
  fs.StringVar(&owner, "owner", "", "the manager accountable for this grant");
  // The default word comes from binding alone. A ProvisionFlags filled in by hand has an empty
  // mode, which RequestFromFlags passes on as blank.
  fs.StringVar(&mode, "mode", "grant", "grant, revoke, or replace (refused by name)");
  fs.StringVar(&cred_file, "credential-file", "",
               "a file the operator controls holding the credential (0600)");
  fs.StringVar(&secret_dir, "secret-store", "", "the TEVU custody store directory");
  fs.StringVar(&master_key, "master-key", "", "the custody master key file");
  fs.StringVar(&secret_ref, "secret-ref", "", "the custody reference to resolve per call");
  fs.StringVar(&record, "record", "", "append one JSON line of evidence per call");
  // Var binds an object that collects values instead of a single string, which is what lets this
  // flag and --fake-shared-with be repeated.
  fs.Var(spec, "spec", "declared registration data, key=value (repeatable)");
  fs.Var(fake_shared_with, "fake-shared-with",
         "seed the in-memory fake with another principal who already has access (repeatable)");
  fs.BoolVar(&fake_versioned, "fake-versions-acl", false,
             "model a SaaS tool whose ACL carries a version");
  fs.BoolVar(&apply, "apply", false, "carry the plan out; without it the command is a dry run");
  fs.BoolVar(&as_json, "json", false, "print one JSON object");
}

namespace {

// The flags each action reads; every action accepts all 21, but its help
// lists only these.
constexpr std::string_view kPlanReads =
    "store tenant grant-id provider target-kind target-id principal role owner "
    "credential-file secret-store master-key secret-ref mode adapter spec "
    "fake-shared-with fake-versions-acl json";
// The plan list plus apply and record. The two must grow together, since an apply is asked for
// with the same flags as its plan.
constexpr std::string_view kApplyReads =
    "store tenant grant-id provider target-kind target-id principal role owner "
    "credential-file secret-store master-key secret-ref mode adapter spec "
    "fake-shared-with fake-versions-acl json apply record";
// Target, principal, role and owner are left out because a revoke is asked for by grant id, and
// the registered grant says whose entry goes and from where.
constexpr std::string_view kRevokeReads =
    "store tenant grant-id credential-file secret-store master-key secret-ref apply "
    "record json provider adapter fake-shared-with fake-versions-acl";
constexpr std::string_view kInspectReads =
    "store tenant grant-id credential-file secret-store master-key secret-ref json "
    "provider adapter fake-shared-with fake-versions-acl";
constexpr std::string_view kListReads = "store tenant json";
constexpr std::string_view kShowReads = "store tenant grant-id json";

// Anything not named above the last line gets the list for show, so a new action without its own
// branch would print the wrong flags in its help.
std::string_view ProvisionReads(std::string_view action) {
  if (action == "plan") return kPlanReads;
  if (action == "apply") return kApplyReads;
  if (action == "revoke") return kRevokeReads;
  if (action == "inspect") return kInspectReads;
  if (action == "list") return kListReads;
  return kShowReads;
}

}  // namespace

// Checks run from the form of the command line to its content: parsing, stray words, required
// flags, then the shape of the two identifiers. The first failure stops the command with 2, before
// a store or a provider is touched.
surface::ParsedFlags ProvisionFlags::Parse(std::string_view action,
                                           std::span<const std::string> args, bool needs_grant_id,
                                           Io& io) {
  base::flags::FlagSet fs("provision " + std::string(action),
                          base::flags::ErrorHandling::kContinueOnError);
  // Parse errors and flag help go to standard error, which keeps standard output for the command's
  // own result.
  fs.SetOutput(io.err);
  Bind(fs);
  SetReadFlagsUsage(fs, ProvisionReads(action));
  // A help request also arrives as a parse error. It must stop the action like the others but
  // exits 0, so the code is chosen by the error's identity.
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return {.proceed = false, .code = base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2};
  }
  // Without this, words left over after the flags would be dropped unseen.
  if (!NoLeftoverArgs(fs, io)) return {.proceed = false, .code = 2};
  // Holds at most one message, because the tests below form one chain. With --tenant and --store
  // both absent, the tenant alone is named.
  std::string_view missing;
  if (TrimSpace(tenant).empty()) {
    missing = "--tenant is required; every grant is tenant-scoped";
  } else if (TrimSpace(store).empty()) {
    missing =
        "--store is required: the grant register is a file, and a grant registered nowhere is "
        "not registered";
  } else if (needs_grant_id && TrimSpace(grant_id).empty()) {
    missing =
        "--grant-id is required, because the plan a manager approves and the register both name "
        "it";
  }
  if (!missing.empty()) {
    io.err << "tevuctl provision: " << missing << "\n";
    return {.proceed = false, .code = 2};
  }
  // Both values are checked as typed, before any trimming, and --grant-id is checked even for an
  // action that does not need it. A list without --grant-id therefore passes an empty value
  // through here, and CheckIdentifierFlag must go on accepting one.
  for (const auto& [flag, value] :
       {std::pair<std::string_view, std::string_view>{"--tenant", tenant},
        {"--grant-id", grant_id}}) {
    if (Result<void> ok = surface::CheckIdentifierFlag(flag, value); !ok) {
      io.err << "tevuctl provision: " << ok.error().Message() << "\n";
      return {.proceed = false, .code = 2};
    }
  }
  return {.proceed = true, .code = 0};
}

// The two fakes need no credential, so a blank pair of flags is a success with an empty result,
// not an error. A --master-key given alone changes nothing, because only the file and the store
// directory are looked at.
Result<surface::CommandCredentials> ProvisionFlags::Credentials(const Io& io) const {
  if (TrimSpace(cred_file).empty() && TrimSpace(secret_dir).empty())
    return surface::CommandCredentials{};
  // The secret reference is not copied across. It travels in the grant request instead, where
  // RequestFromFlags ties it to the tenant.
  surface::SurfaceFlags f;
  f.cred_file = cred_file;
  f.secret_dir = secret_dir;
  f.master_key = master_key;
  f.tenant = tenant;
  return f.Credentials(io);
}

// Spaces around the plain values are cut here, so the broker and the register comparison see "
// acme " as "acme". Spec keys and values are passed on as they were parsed.
provision::GrantRequest ProvisionFlags::RequestFromFlags() const {
  provision::GrantRequest req{
      .tenant_id = std::string(TrimSpace(tenant)),
      .grant_id = std::string(TrimSpace(grant_id)),
      .provider = std::string(TrimSpace(provider)),
      .target_kind = std::string(TrimSpace(target_kind)),
      .target_id = std::string(TrimSpace(target_id)),
      .principal = std::string(TrimSpace(principal)),
      .role = std::string(TrimSpace(role)),
      .owner = std::string(TrimSpace(owner)),
      .mode = std::string(TrimSpace(mode)),
  };
  // Starting from Empty keeps the spec non-nil even when no --spec was given.
  req.spec = provision::Spec::Empty();
  // A key met twice keeps its later value.
  for (const auto& [key, value] : spec.entries()) req.spec.insert_or_assign(key, value);
  if (!TrimSpace(secret_ref).empty()) {
    req.secret_ref.secret_ref_id = std::string(TrimSpace(secret_ref));
    // Takes the trimmed tenant already in the request, so the reference and the request cannot
    // disagree over stray spaces. With no --secret-ref, both parts of the reference stay at their
    // defaults.
    req.secret_ref.tenant_id = req.tenant_id;
  }
  return req;
}

// Works in three steps: settle the adapter name, check it against the provider, then build from
// the bottom up. For "saas_share" with no adapter, the name becomes saas_share_fake, and a
// FakeShare is wrapped in a SaasShare and then in a Broker. creds may be null, and building calls
// no provider.
Result<BuiltProvider> ProvisionFlags::ProviderFor(tevu::surface::CredentialSource* creds,
                                                  const Outside& outside) const {
  const std::string_view p = TrimSpace(provider);
  std::string name(TrimSpace(adapter));
  // An unknown provider such as "box" matches no row and leaves the name empty. The row lookup
  // below then fails on the empty name, so both mistakes end in one error.
  if (name.empty()) {
    for (const AdapterRow& row : kAdapters) {
      if (row.provider == p) name = std::string(row.adapter);
    }
  }
  const AdapterRow* row = nullptr;
  for (const AdapterRow& r : kAdapters) {
    if (r.adapter == name) row = &r;
  }
  if (row == nullptr) return Errorf(kUnknownAdapter, name);
  // The Graph adapter needs its provider named; a fake takes a blank one,
  // which the broker then refuses as a request that names no provider.
  if (p != row->provider && (row->adapter == "membership" || !p.empty())) {
    // For example, google_workspace with membership is refused here, naming microsoft_365 as the
    // system that adapter serves.
    return Errorf("adapter %q serves %s, not %q", name, row->provider, p);
  }
  BuiltProvider out;
  out.adapter = name;
  // The fakes are seeded under the trimmed id because the request carries the same trimmed id.
  // Under the raw text, a padded --target-id would plan against a list without its seeded entries.
  const std::string target(TrimSpace(target_id));
  // Borrowed from out.keep in each branch, so the broker built on it is good only as long as out
  // is.
  provision::RosterAPI* api = nullptr;
  if (name == "membership") {
    auto client = std::make_shared<tevu::surface::microsoft::Client>();
    // The source stays the caller's and must outlive the built provider.
    client->credentials = creds;
    client->base_url = outside.graph_base_url;
    client->http_client = outside.http_client;
    // The inner Keep runs first, because its result is the argument the Membership is made from.
    api = Keep(out, std::make_shared<tevu::surface::microsoft::Membership>(Keep(out, client)));
    out.live = true;
  } else if (name == "google_group_fake") {
    auto dir = std::make_shared<provision::FakeGoogleDirectory>();
    // One Seed call per principal, each adding to the same list. The role is fixed as MEMBER, so
    // seeding the agent itself and asking for OWNER produces a role conflict.
    for (const std::string& who : fake_shared_with.items()) {
      dir->Seed(target, {provision::GoogleMember{.email = who, .role = "MEMBER"}});
    }
    api = Keep(out, std::make_shared<provision::GoogleGroups>(Keep(out, dir)));
  } else {
    auto share = std::make_shared<provision::FakeShare>();
    share->versioned = fake_versioned;
    for (const std::string& who : fake_shared_with.items()) {
      // The fixed role is the one a plan prints beside a seeded principal, as in "p1 (owner)".
      share->Seed(target, {provision::Entry{.id = who, .role = "owner"}});
    }
    api = Keep(out, std::make_shared<provision::SaasShare>(Keep(out, share)));
  }
  out.provider = Keep(out, std::make_shared<provision::Broker>(api));
  return out;
}

// The kind check comes before the open, so a file belonging to another store is turned away while
// still untouched. The store opened here is a writer: it is refused while another writer holds the
// register, and it borrows io.clock, so io must outlive it.
Result<std::unique_ptr<provision::FileStore>> ProvisionFlags::OpenRegister(const Io& io) const {
  const StoreFlag kinds[] = {{"store", store, fsutil::StoreKind::kProvision, true}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) return k.error();
  return provision::NewFileStore(store, io.fs, {.clock = &io.clock});
}

// Takes no clock because nothing is written, and it can be used while a writer holds the same
// register. A register not written yet reads as empty if its directory exists.
Result<std::unique_ptr<provision::FileStore>> ProvisionFlags::OpenRegisterReadOnly(
    const Io& io) const {
  const StoreFlag kinds[] = {{"store", store, fsutil::StoreKind::kProvision, true}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) return k.error();
  return provision::NewFileStoreReadOnly(store, io.fs);
}

namespace {

template <typename Candidate>
Result<void> MatchesRegisteredIdentity(const provision::Grant& existing,
                                       const Candidate& candidate) {
  if (existing.provider == candidate.provider && existing.target_kind == candidate.target_kind &&
      existing.target_id == candidate.target_id && existing.principal == candidate.principal &&
      existing.role == candidate.role) {
    return {};
  }
  // The message is filled from the registered grant alone, so it reads the same whichever field
  // differed.
  return Errorf(
      "grant %q is already registered for %s %s as %s with role %q; refusing to treat a "
      "different principal, target or role as the same grant",
      existing.grant_id, existing.target_kind, existing.target_id, existing.principal,
      existing.role);
}

}  // namespace

Result<void> GrantMatchesRegistered(const provision::Grant& existing,
                                    const provision::Grant& candidate) {
  return MatchesRegisteredIdentity(existing, candidate);
}

Result<void> GrantMatchesRegistered(const provision::Grant& existing,
                                    const provision::GrantRequest& request) {
  return MatchesRegisteredIdentity(existing, request);
}

// The exit code is the caller's, which lets an inspect print a complete document and still exit 1
// for drift. On an encoding error nothing reaches standard output.
int ProvisionEmitEncoded(Io& io, const Result<std::string>& encoded, int code) {
  if (!encoded) return ProvisionFail(io, encoded.error());
  io.out << *encoded << "\n";
  return code;
}

}  // namespace tevu::tevuctl::provision
