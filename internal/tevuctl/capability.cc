// The capability commands: `capability add` registers one version in a
// registry file, `capability list` prints the registered versions.
#include <algorithm>
#include <cmath>
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/registry.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/capability_entry.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/registryfile.h"
#include "internal/tevuctl/result_mode.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using types::Capability;

// Ends in a colon and a space because the diagnostic text follows it directly.
constexpr std::string_view kAddPrefix = "tevuctl capability add: ";
constexpr std::string_view kListPrefix = "tevuctl capability list: ";

// The pointers have no initial value. BindCapabilityAddFlags must fill them before anything reads
// the struct, and they show the user's input only after FlagSet::Parse has run.
struct CapabilityAddFlags {
  std::string* registry;
  std::string* id;
  std::string* version;
  std::string* kind;
  std::string* tier;
  std::string* owner;
  std::string* egress;
  std::string* endpoint;
  std::string* method;
  std::string* secret_ref;
  std::string* connector;
  std::string* inject;
  std::string* inject_name;
  std::string* source;
  std::string* data_class;
  double* cost_ceiling;
  std::string* resource;
  std::string* custody;
  std::string* result_mode;
  std::string* result_resource;
  std::string* result_ack_owner;
  std::string* result_ack_reason;
  // Held by value, unlike the other flags, because it is a custom flag that collects repeated
  // uses. The flag set writes into this object, so the struct must stay in place until parsing is
  // over.
  VerbFlag actions;
};

// Registers every flag and stores where its value will appear. The six flags that CmdCapabilityAdd
// requires default to an empty string, which is how it detects that one is missing; giving one of
// them a real default would switch that check off.
void BindCapabilityAddFlags(base::flags::FlagSet& fs, CapabilityAddFlags& f) {
  f.registry = fs.String("registry", "", "registry file (created if it does not exist)");
  f.id = fs.String("id", "", "capability id");
  f.version = fs.String("version", "", "capability version, pinned");
  f.kind = fs.String("kind", "", "tool or skill");
  f.tier = fs.String("tier", "", "risk tier R0..R4");
  f.owner = fs.String("owner", "", "accountable owner");
  f.egress = fs.String("egress", "", "comma-separated destination hosts; empty means no egress");
  f.endpoint = fs.String("endpoint", "",
                         "registered destination URL for a tool, e.g. "
                         "https://api.example.com/v1/charges");
  // ParseCapabilitySpec trims and upper-cases this value, so " post " is stored as "POST".
  f.method = fs.String("method", "POST", "HTTP method for a tool endpoint");
  f.secret_ref = fs.String("secret-ref", "", "secret reference id for a credentialed tool");
  // ParseCapabilitySpec does not look at this flag. CmdCapabilityAdd parses it later and stores it
  // on the file entry, because the connector is not part of the Capability built from the flags.
  f.connector = fs.String("connector", "",
                          "connector binding the gateway routes through: http, mcp, cli, sql, "
                          "email, telephony or browser; optional");
  f.inject = fs.String("inject", "header", "injection point: header, query, body or mcp");
  f.inject_name = fs.String("inject-name", "", "injection point name, e.g. Authorization");
  f.source = fs.String("source", "operator", "signed or audited origin");
  f.data_class = fs.String("data-class", "internal", "public, internal, pii, phi or financial");
  f.cost_ceiling = fs.Float64("cost-ceiling-usd", 0, "per-call cost ceiling in USD");
  f.resource = fs.String("resource", "",
                         "resource id this capability acts on, from the registry file's resources");
  f.custody = fs.String(
      "custody", "inline",
      "how the credential is obtained: inline, customer_vault, identity_federation, "
      "customer_broker or pass_through. pass_through means TEVU observes the action and cannot "
      "prevent it, and such actions are excluded from coverage");
  f.result_mode = fs.String(
      "result-mode", "digest",
      "what happens to the rail's response body: digest (the default; the body is read once, "
      "digested and discarded), inline_bounded (the bounded body is returned to the caller of the "
      "brokered call, once, under the deployment's size cap, content-type allowlist and timeout) "
      "or rendezvous (the caller receives a registered location and TEVU holds no payload)");
  f.result_resource = fs.String("result-resource", "",
                                "registered resource id a rendezvous capability's output lands "
                                "at; required with --result-mode rendezvous");
  f.result_ack_owner = fs.String("result-ack-owner", "",
                                 "accountable owner accepting inline_bounded over pii, phi or "
                                 "financial data; required with --result-mode inline_bounded on "
                                 "those classes");
  f.result_ack_reason = fs.String("result-ack-reason", "",
                                  "why inline_bounded is acceptable for that class; recorded with "
                                  "the registration and never interpreted");
  // Passed as an object and not returned as a pointer; the collected words are read back through
  // f.actions.values().
  fs.Var(f.actions, "actions",
         "actions this capability may perform: read, write, create, update, delete, send, "
         "execute, pay, deploy, invoke, approve, share or transfer. Repeatable or "
         "comma-separated. Empty declares no actions, which behaves as invoke");
}

// The capability the flags describe, checked as every registration is. The
// messages are the whole diagnostic after the command's prefix.
base::Result<Capability> ParseCapabilitySpec(const CapabilityAddFlags& f) {
  // The flags are checked one after another and the first bad one ends the function, so a user
  // with two mistakes sees them one run at a time.
  base::Result<types::CapabilityKind> kind = ParseCapabilityKind(*f.kind);
  if (!kind) return kind.error();
  base::Result<types::RiskTier> tier = ParseTierFlag(*f.tier);
  if (!tier) return tier.error();
  base::Result<types::DataClassification> data_class = ParseDataClass(*f.data_class);
  if (!data_class) return data_class.error();
  base::Result<base::List<types::Action>> actions = ParseActions(f.actions.values());
  if (!actions) return actions.error();
  base::Result<types::Injection> inject = ParseInjection(*f.inject);
  if (!inject) return inject.error();
  // This parser returns an optional without an error, so the message is made here. The value is
  // trimmed before parsing but quoted as typed, which makes stray characters visible.
  std::optional<types::CustodyKind> custody =
      types::ParseCustodyKind(base::text::TrimSpace(*f.custody));
  if (!custody) return Errorf("unknown custody model %q", *f.custody);
  base::Result<types::ResultMode> mode = ParseResultMode(*f.result_mode);
  if (!mode) return mode.error();
  // A negative ceiling would read as "no ceiling" wherever it is enforced,
  // and a non-finite one has no JSON form: both are refused here, at the
  // flag, rather than stored.
  const double ceiling = *f.cost_ceiling;
  // The finite test is needed beside the sign test, because NaN < 0 is false and positive infinity
  // is not negative either. So 0 and 0.25 pass, while -1, NaN and infinity are refused.
  if (!std::isfinite(ceiling) || ceiling < 0) {
    return Errorf(
        "--cost-ceiling-usd %v is not a cost ceiling; give a finite amount of USD, 0 or more "
        "(0 declares no ceiling)",
        ceiling);
  }

  // The id, version, source, owner, endpoint, secret reference and injection name are taken
  // exactly as typed, while the resource ids and the method are trimmed. The actions are moved out
  // of their Result, which must not be read after this. Designated initializers must keep the
  // declaration order of Capability.
  Capability c{
      .capability_id = *f.id,
      .kind = *kind,
      .version = *f.version,
      .source = *f.source,
      .risk_tier = *tier,
      .data_class = *data_class,
      .actions = *std::move(actions),
      .resource_id = std::string(base::text::TrimSpace(*f.resource)),
      .cost_ceiling_usd = ceiling,
      .egress_allowlist = SplitList(*f.egress),
      .endpoint = *f.endpoint,
      .method = base::text::ToUpper(base::text::TrimSpace(*f.method)),
      .owner = *f.owner,
      .secret_ref_id = *f.secret_ref,
      .inject = *inject,
      .inject_name = *f.inject_name,
      .custody = *custody,
      .registered_at = base::SystemClockInstance().Now().UTC(),
      .result_mode = *mode,
      .result_resource_id = std::string(base::text::TrimSpace(*f.result_resource)),
  };
  // These views point into the flag strings and own nothing; the acknowledgement below makes its
  // own copies.
  std::string_view ack_owner = base::text::TrimSpace(*f.result_ack_owner);
  std::string_view ack_reason = base::text::TrimSpace(*f.result_ack_reason);
  // One non-blank half is enough to create the acknowledgement. An owner given without a reason is
  // therefore carried into Validate as typed and not silently dropped, while two blank values
  // leave result_ack unset.
  if (!ack_owner.empty() || !ack_reason.empty()) {
    c.result_ack = types::ResultAcknowledgement{std::string(ack_owner), std::string(ack_reason)};
  }
  // Has to come after result_ack is filled in, so that validation sees the complete capability,
  // including any acknowledgement.
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  // Every registry later built from the file would refuse an id with two
  // '@', so it is refused before it is written.
  if (base::Result<void> ok = capability::RefuseAmbiguousPin(c.capability_id); !ok) {
    // Wraps the cause with %w, so the message names the id and the underlying error stays
    // reachable for the caller.
    return Errorf("capability id %q: %w", c.capability_id, ok.error());
  }
  return c;
}

// Describes in one phrase what happens to the response body, for the confirmation that `add`
// prints. ResultLabel serves the list table instead.
std::string ResultSummary(const Capability& c) {
  switch (c.result_mode) {
    case types::ResultMode::kInlineBounded: {
      std::string s =
          "inline_bounded (the bounded body is returned to the caller of the brokered call, "
          "once, and stored nowhere)";
      // The acknowledgement is optional, and without one the sentence ends after the mode's
      // description.
      if (c.result_ack)
        s += "; acknowledged by " + c.result_ack->owner + ": " + c.result_ack->reason;
      return s;
    }
    case types::ResultMode::kRendezvous:
      return "rendezvous at " + c.result_resource_id +
             " (the caller receives the registered location; TEVU holds no payload)";
    // Covers the digest mode and also any mode without a case of its own, so a new mode would be
    // described as digest until it gets one.
    default:
      return "digest (the response body is read once, digested and discarded; the caller "
             "receives no content)";
  }
}

// Prints the confirmation after the file has been saved. It works from the Capability and not from
// the stored entry, so the connector does not appear. Labels are padded to 12 columns.
void PrintCapabilityAdded(Io& io, const std::string& registry, const Capability& c) {
  // Declared and effective actions are shown side by side because they can differ: a capability
  // with an empty list prints "none declared" next to the actions that EffectiveActions reports
  // for it.
  const std::vector<types::Action> effective = c.EffectiveActions();
  const std::string declared =
      c.actions.empty() ? "none declared" : JoinActions(c.actions.vector());
  // The injection point and name are shown only with a secret reference. The inject flag defaults
  // to header, so printing it without a secret would suggest a credential that does not exist.
  const std::string credential = c.secret_ref_id.empty()
                                     ? "no secret"
                                     : "credentialed via " + c.secret_ref_id + " injected at " +
                                           types::String(c.inject) + " " + c.inject_name;
  io.out << "registry:   " << registry << "\n"
         << Sprintf("registered: %s@%s (%s, %s, owner %s)\n", c.capability_id, c.version, c.kind,
                    c.risk_tier, c.owner)
         << "actions:    " << declared << " (effective: " << JoinActions(effective) << ")\n"
         << "resource:   " << (c.resource_id.empty() ? "(none declared)" : c.resource_id) << "\n"
         << "egress:     " << base::text::Join(c.egress_allowlist.vector(), ", ") << "\n"
         << "endpoint:   " << c.method << " " << c.endpoint
         << " (registered; a caller never names it)\n"
         << "result:     " << ResultSummary(c) << "\n"
         << "credential: " << credential << "\n";
}

// Runs `capability add` as load, change and save of the whole registry file. Exit code 2 stands
// for input the user has to correct on the command line, and 1 for a registry file that can't be
// loaded or saved or that already holds this version.
int CmdCapabilityAdd(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("capability add", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CapabilityAddFlags f;
  BindCapabilityAddFlags(fs, f);
  // Help is reported through the error path too, but counts as success.
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (f.registry->empty() || f.id->empty() || f.version->empty() || f.kind->empty() ||
      f.tier->empty() || f.owner->empty()) {
    return Fail(io, 2, kAddPrefix,
                "--registry, --id, --version, --kind, --tier and --owner are required");
  }
  // All of these flags are checked before the registry is opened, so a mistake in them is reported
  // without touching the file.
  base::Result<Capability> c = ParseCapabilitySpec(f);
  if (!c) {
    return Fail(io, 2, kAddPrefix, c.error().Message());
  }
  // The true argument lets a missing file count as an empty registry, which is how the first `add`
  // creates one. The list command passes false.
  base::Result<CapabilityFile> file = LoadCapabilityFile(*f.registry, true);
  if (!file) {
    return Fail(io, 1, kAddPrefix, file.error().Message());
  }
  // Identity is the exact pair of id and version. With pay@1 stored, pay@2 is accepted and a
  // second pay@1 is refused. Versions are compared as text, so "1" and "1.0" are different
  // versions.
  for (const CapabilityEntry& e : file->capabilities) {
    if (e.capability_id == c->capability_id && e.version == c->version) {
      return Fail(io, 1, kAddPrefix,
                  Sprintf("%s@%s is already registered; register a new version instead of "
                          "overwriting history",
                          c->capability_id, c->version));
    }
  }
  CapabilityEntry entry = EntryFromCapability(*c);
  // A blank value means that no connector was given. Otherwise it is parsed before the entry joins
  // the list, and a bad name returns while the file on disk is still unchanged.
  if (!base::text::TrimSpace(*f.connector).empty()) {
    base::Result<types::ConnectorKind> k = ParseConnector(*f.connector);
    if (!k) {
      return Fail(io, 2, kAddPrefix, k.error().Message());
    }
    // Stores the name of the parsed kind and not the user's text, so the file holds one spelling
    // for each connector.
    entry.connector = types::String(*k);
  }
  file->capabilities.push_back(std::move(entry));
  // Sorting after the append keeps the file's order independent of the order of registration.
  std::stable_sort(file->capabilities.begin(), file->capabilities.end(),
                   [](const CapabilityEntry& a, const CapabilityEntry& b) {
                     if (a.capability_id != b.capability_id)
                       return a.capability_id < b.capability_id;
                     // Versions sort as plain text, not as numbers: "10" comes before "9" because
                     // '1' is less than '9'.
                     return a.version < b.version;
                   });
  // Saving comes before printing, so the "registered" line appears only for a version that is
  // really in the file.
  if (base::Result<void> saved = SaveCapabilityFile(*f.registry, *file); !saved) {
    return Fail(io, 1, kAddPrefix, saved.error().Message());
  }
  PrintCapabilityAdded(io, *f.registry, *c);
  // The registration is already on disk here, so a failure to write the output does not undo it.
  return FinishOutput(io, kAddPrefix);
}

// As with the add flags, these point at values that are meaningful only after parsing. An empty
// string means that the user did not ask for that filter.
struct CapabilityListFlags {
  std::string* registry;
  std::string* kind;
  std::string* min_tier;
  std::string* max_tier;
  std::string* owner;
  bool* credentialed;
  bool* json;
};

// Turns the flags into a registry filter. Kind and tier are parsed only when given, since an empty
// string is not a valid name for them; when absent, the filter keeps its own default for that
// field.
base::Result<capability::Filter> CapabilityListFilter(const CapabilityListFlags& f) {
  capability::Filter filter;
  if (!f.kind->empty()) {
    base::Result<types::CapabilityKind> k = ParseCapabilityKind(*f.kind);
    if (!k) return k.error();
    filter.kind = *k;
  }
  // The two tier bounds are set independently: --min-tier R2 alone leaves the upper end at its
  // default, and both flags together give an inclusive range. They are not compared with each
  // other here.
  if (!f.min_tier->empty()) {
    base::Result<types::RiskTier> t = ParseTierFlag(*f.min_tier);
    if (!t) return t.error();
    filter.min_tier = *t;
  }
  if (!f.max_tier->empty()) {
    base::Result<types::RiskTier> t = ParseTierFlag(*f.max_tier);
    if (!t) return t.error();
    filter.max_tier = *t;
  }
  filter.owner = *f.owner;
  filter.credentialed_only = *f.credentialed;
  return filter;
}

// Turns the registry's answer back into file entries, keeping its order. The connector exists only
// on the stored entry and is lost in the trip through Capability, so it is looked up again by id
// and version.
std::vector<CapabilityEntry> CapabilityListEntries(const std::vector<Capability>& listed,
                                                   const CapabilityFile& file) {
  std::vector<CapabilityEntry> out;
  out.reserve(listed.size());
  for (const Capability& c : listed) {
    CapabilityEntry e = EntryFromCapability(c);
    // If no stored entry matches, the connector stays as EntryFromCapability left it. The search
    // scans the file once for each listed capability.
    for (const CapabilityEntry& stored : file.capabilities) {
      if (stored.capability_id == c.capability_id && stored.version == c.version) {
        e.connector = stored.connector;
        break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Gives an absent value a visible mark, so that an empty table cell is not mistaken for a broken
// column.
std::string DashIfEmpty(const std::string& s) { return s.empty() ? "-" : s; }

// Writes one header and one row for each entry as tab-separated cells that the writer aligns. The
// cells have to follow the header's eleven columns in order, so a new column needs a change in
// both.
void PrintCapabilityRows(std::ostream& out, const std::vector<CapabilityEntry>& entries) {
  base::tabwriter::Writer w(out, 0, 8, 2, ' ', 0);
  w.Write(
      "ID\tVERSION\tKIND\tTIER\tACTIONS\tRESOURCE\tOWNER\tEGRESS\tENDPOINT\tRESULT\tCREDENTIAL\n");
  for (const CapabilityEntry& e : entries) {
    // Shows an empty list as "invoke" because that is how a capability without declared actions
    // behaves, according to the help of the actions flag.
    const std::string actions =
        e.actions.empty() ? "invoke" : base::text::Join(e.actions.vector(), ",");
    // A secret reference "pay-key" sent in a header named Authorization prints as "yes (pay-key ->
    // header Authorization)".
    const std::string credential =
        e.secret_ref_id.empty()
            ? "no"
            : "yes (" + e.secret_ref_id + " -> " + e.inject + " " + e.inject_name + ")";
    // Method and endpoint share one cell and are dashed separately, so a capability with method
    // POST and no endpoint shows "POST -".
    std::vector<std::string> cells = {
        e.capability_id,
        e.version,
        e.kind,
        e.risk_tier,
        actions,
        DashIfEmpty(e.resource_id),
        e.owner,
        base::text::Join(e.egress_allowlist.vector(), ","),
        DashIfEmpty(e.method) + " " + DashIfEmpty(e.endpoint),
        ResultLabel(e),
        credential,
    };
    w.Write(base::text::Join(cells, "\t") + "\n");
  }
  (void)w.Flush();  // a failed stream is reported by the caller's Finish
}

// Runs `capability list`. The registry built from the file answers the filter, and the file itself
// is then loaded for what the registry's answer lacks. The exit codes split as they do for `add`:
// 2 for flags and filters, 1 for the file.
int CmdCapabilityList(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("capability list", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CapabilityListFlags f{
      .registry = fs.String("registry", "", "registry file"),
      .kind = fs.String("kind", "", "filter: tool or skill"),
      .min_tier = fs.String("min-tier", "", "filter: lowest risk tier, inclusive"),
      .max_tier = fs.String("max-tier", "", "filter: highest risk tier, inclusive"),
      .owner = fs.String("owner", "", "filter: accountable owner"),
      .credentialed = fs.Bool("credentialed", false, "filter: credentialed capabilities only"),
      .json = fs.Bool("json", false, "print the registry as JSON"),
  };
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (f.registry->empty()) {
    return Fail(io, 2, kListPrefix, "--registry is required");
  }
  // The file is opened before the filter flags are parsed, so an unreadable registry is reported
  // with code 1 even if a filter is wrong too.
  base::Result<FileRegistry> reg = RegistryFromFile(*f.registry);
  if (!reg) {
    return Fail(io, 1, kListPrefix, reg.error().Message());
  }
  base::Result<capability::Filter> filter = CapabilityListFilter(f);
  if (!filter) {
    return Fail(io, 2, kListPrefix, filter.error().Message());
  }
  // An error from List is treated as a problem with the requested filter, hence code 2.
  base::Result<std::vector<Capability>> listed = reg->registry->List(*filter);
  if (!listed) {
    return Fail(io, 2, kListPrefix, listed.error().Message());
  }
  // Supplies the connectors as well as the tenant id and resources that the JSON form needs. The
  // false argument means that a missing file is not accepted as an empty registry.
  base::Result<CapabilityFile> file = LoadCapabilityFile(*f.registry, false);
  if (!file) {
    return Fail(io, 1, kListPrefix, file.error().Message());
  }
  std::vector<CapabilityEntry> entries = CapabilityListEntries(*listed, *file);
  // The JSON form is itself a registry document with the same schema. Only the capabilities are
  // filtered; the tenant id and the resources are copied whole. When nothing matches, it is still
  // a document and not the sentence used in the text form.
  if (*f.json) {
    CapabilityFile doc;
    doc.schema = std::string(kCapabilityFileSchema);
    // The entries are moved away here, which is fine because this branch returns before the table
    // code could read them.
    doc.capabilities = base::List<CapabilityEntry>(std::move(entries));
    doc.tenant_id = file->tenant_id;
    doc.resources = file->resources;
    base::Result<std::string> bytes = MarshalCapabilityFile(doc);
    if (!bytes) {
      return Fail(io, 1, kListPrefix, bytes.error().Message());
    }
    io.out << *bytes;
    return FinishOutput(io, kListPrefix);
  }
  // A filter that matches nothing is not an error; the command says so on the normal output and
  // finishes like any other listing.
  if (entries.empty()) {
    io.out << "no capabilities registered in " << *f.registry << " match the filter\n";
  } else {
    PrintCapabilityRows(io.out, entries);
  }
  return FinishOutput(io, kListPrefix);
}

}  // namespace

// Picks the action from the arguments and hands over to its command. The tables are static, so
// they are built once, and a new action needs an entry in kActions as well as a mention in the
// expected text.
int CmdCapability(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"add", CmdCapabilityAdd}, {"list", CmdCapabilityList}};
  static const Family kCapability{.name = "capability",
                                  .actions = kActions,
                                  .expected = "add or list",
                                  .missing = MissingAction::kExpected,
                                  .unknown = UnknownAction::kExpected,
                                  .help = HelpWords::kDashed};
  return RunFamily(kCapability, args, io);
}

}  // namespace tevu::tevuctl
