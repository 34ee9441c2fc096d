// `capability add`: registers one version of a capability in a registry file.
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/capability/entry.h"
#include "internal/capability/registry.h"
#include "internal/capability/registry_file.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/capability/capability.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/result_mode.h"
#include "internal/tevuctl/vocabulary.h"
#include "internal/types/tier.h"

namespace tevu::tevuctl::capability {
namespace {

using base::text::Errorf;
using base::text::Sprintf;
using types::Capability;

constexpr std::string_view kAddPrefix = "tevuctl capability add: ";

// Nothing here is usable until BindCapabilityAddFlags has run, since the pointers start out
// uninitialized. After binding they show defaults, and after Parse the user's values.
struct CapabilityAddFlags {
  std::string* registry;
  std::string* id;
  std::string* version;
  std::string* kind;
  std::string* tier;
  std::string* owner;
  std::string* egress;
  // Kept as typed; unlike the method, it is neither trimmed nor changed in case.
  std::string* endpoint;
  std::string* method;
  std::string* secret_ref;
  // Read by CmdCapabilityAdd and not by ParseCapabilitySpec, because it ends up on the file entry
  // and not on the Capability.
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
  // Collects the words of every --actions use. It lives in the struct itself, so the struct must
  // not be moved or copied between binding and parsing.
  VerbFlag actions;
};

// Ties each flag to its field. Optional choices such as inject, custody and result-mode have a
// default that their parser must accept, because ParseCapabilitySpec parses them even if the user
// never gave them. The required flags default to empty, which marks them as missing.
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
  f.method = fs.String("method", "POST", "HTTP method for a tool endpoint");
  f.secret_ref = fs.String("secret-ref", "", "secret reference id for a credentialed tool");
  f.connector = fs.String("connector", "",
                          "connector binding the gateway routes through: http, mcp, cli, sql, "
                          "email, telephony or browser; optional");
  f.inject = fs.String("inject", "header", "injection point: header, query, body or mcp");
  f.inject_name = fs.String("inject-name", "", "injection point name, e.g. Authorization");
  f.source = fs.String("source", "operator", "signed or audited origin");
  f.data_class = fs.String("data-class", "internal", "public, internal, pii, phi or financial");
  // The default of 0 declares no ceiling, so leaving the flag out and passing 0 have the same
  // effect.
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
  fs.Var(f.actions, "actions",
         "actions this capability may perform: read, write, create, update, delete, send, "
         "execute, pay, deploy, invoke, approve, share or transfer. Repeatable or "
         "comma-separated. Empty declares no actions, which behaves as invoke");
}

// The capability the flags describe, checked as every registration is. The
// messages are the whole diagnostic after the command's prefix.
base::Result<Capability> ParseCapabilitySpec(const CapabilityAddFlags& f,
                                             const base::Clock& clock) {
  // From here on, the first value that fails ends the function with its own message. Nothing is
  // stored along the way, so an early return leaves nothing to undo.
  base::Result<types::CapabilityKind> kind = capability::ParseCapabilityKind(*f.kind);
  if (!kind) return kind.error();
  base::Result<types::RiskTier> tier = ParseTierFlag(*f.tier);
  if (!tier) return tier.error();
  base::Result<types::DataClassification> data_class = capability::ParseDataClass(*f.data_class);
  if (!data_class) return data_class.error();
  base::Result<base::List<types::Action>> actions = capability::ParseActions(f.actions.values());
  if (!actions) return actions.error();
  base::Result<types::Injection> inject = capability::ParseInjection(*f.inject);
  if (!inject) return inject.error();
  // Trimmed before parsing, so " inline " is accepted as inline. There is no error to pass on from
  // an empty optional, so the message is built here from the text as typed.
  std::optional<types::CustodyKind> custody =
      types::ParseCustodyKind(base::text::TrimSpace(*f.custody));
  if (!custody) return Errorf("unknown custody model %q", *f.custody);
  base::Result<types::ResultMode> mode = capability::ParseResultMode(*f.result_mode);
  if (!mode) return mode.error();
  // A non-finite ceiling has no JSON form, and a negative one is refused
  // at load: both are refused here, at the flag, rather than stored.
  const double ceiling = *f.cost_ceiling;
  // The flag's name is passed along so that the shared check can tell the user which input to
  // correct.
  if (base::Result<void> ok = capability::CheckCostCeiling("--cost-ceiling-usd", ceiling); !ok) {
    return ok.error();
  }

  // Free text such as the id, version and owner goes in unchanged, whereas the resource ids are
  // trimmed and the method is also upper-cased: " get " becomes "GET". The initializers must
  // follow the declaration order of Capability, and the moved-from actions Result must not be used
  // again.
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
      .registered_at = clock.Now().UTC(),
      .result_mode = *mode,
      .result_resource_id = std::string(base::text::TrimSpace(*f.result_resource)),
  };
  // Trimming first means that a value made only of spaces counts as not given. The views borrow
  // from the flag strings, and the acknowledgement copies them.
  std::string_view ack_owner = base::text::TrimSpace(*f.result_ack_owner);
  std::string_view ack_reason = base::text::TrimSpace(*f.result_ack_reason);
  // Uses "or" on purpose: if only --result-ack-reason is given, the acknowledgement is created
  // with an empty owner, so Validate is shown what the user typed and not a capability without
  // one.
  if (!ack_owner.empty() || !ack_reason.empty()) {
    c.result_ack = types::ResultAcknowledgement{std::string(ack_owner), std::string(ack_reason)};
  }
  // Judges the finished capability, so every field, including the acknowledgement set above, has
  // to be in place first.
  if (base::Result<void> ok = c.Validate(); !ok) return ok.error();
  // Every registry later built from the file would refuse an id with two
  // '@', so it is refused before it is written.
  if (base::Result<void> ok = capability::RefuseAmbiguousPin(c.capability_id); !ok) {
    // Puts the refused id in front of the cause, and %w keeps that cause available to callers that
    // test for it.
    return Errorf("capability id %q: %w", c.capability_id, ok.error());
  }
  return c;
}

// Supplies the "result:" line of the confirmation. The text restates the chosen mode's effect, so
// that the user can compare it with what was intended.
std::string ResultSummary(const Capability& c) {
  switch (c.result_mode) {
    case types::ResultMode::kInlineBounded: {
      std::string s =
          "inline_bounded (the bounded body is returned to the caller of the brokered call, "
          "once, and stored nowhere)";
      // Names the accepting owner and the reason only when an acknowledgement was stored;
      // inline_bounded can also reach this point without one.
      if (c.result_ack)
        s += "; acknowledged by " + c.result_ack->owner + ": " + c.result_ack->reason;
      return s;
    }
    case types::ResultMode::kRendezvous:
      return "rendezvous at " + c.result_resource_id +
             " (the caller receives the registered location; TEVU holds no payload)";
    // Digest has no case of its own, so any mode added later would also print this text unless it
    // gets a case above.
    default:
      return "digest (the response body is read once, digested and discarded; the caller "
             "receives no content)";
  }
}

// Must be called only after a successful save, since it states that the version is registered. It
// reads the Capability, so a connector set on the entry is not shown. The padding puts all values
// in column 13.
void PrintCapabilityAdded(Io& io, const std::string& registry, const Capability& c) {
  const std::vector<types::Action> effective = c.EffectiveActions();
  // The list as the user declared it is kept apart from the effective one, so an empty declaration
  // stays visible even though it still permits something.
  const std::string declared =
      c.actions.empty() ? "none declared" : JoinActions(c.actions.vector());
  // Without a secret reference the injection settings are left out, because inject has a default
  // and would otherwise look like a choice.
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

}  // namespace

// Runs the command from flags to saved file: parse, check the capability, load the registry,
// refuse a duplicate, append, sort, save and confirm. Each failing step returns at once, and the
// file is written only by the save near the end. Time and file access come from io, so a caller
// controls both.
int CmdCapabilityAdd(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("capability add", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CapabilityAddFlags f;
  BindCapabilityAddFlags(fs, f);
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help is not a mistake, so it returns 0, while any other parse error returns 2.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // One message names all six flags, so the user need not discover them one at a time. The check
  // also spares the parsers below an empty kind or tier.
  if (f.registry->empty() || f.id->empty() || f.version->empty() || f.kind->empty() ||
      f.tier->empty() || f.owner->empty()) {
    return Fail(io, 2, kAddPrefix,
                "--registry, --id, --version, --kind, --tier and --owner are required");
  }
  // The clock from io sets registered_at, so a caller with a fixed clock gets a repeatable entry.
  base::Result<Capability> c = ParseCapabilitySpec(f, io.clock);
  if (!c) {
    return Fail(io, 2, kAddPrefix, c.error().Message());
  }
  // With true, a registry file that does not exist yet is treated as empty, and the save below
  // then creates it.
  base::Result<capability::CapabilityFile> file =
      capability::LoadCapabilityFile(*f.registry, true, io.fs);
  if (!file) {
    return Fail(io, 1, kAddPrefix, file.error().Message());
  }
  // Stored versions are never replaced. If pay@1 is in the file, another pay@1 ends with code 1
  // before anything is written, but pay@2 goes through.
  for (const capability::CapabilityEntry& e : file->capabilities) {
    if (e.capability_id == c->capability_id && e.version == c->version) {
      return Fail(io, 1, kAddPrefix,
                  Sprintf("%s@%s is already registered; register a new version instead of "
                          "overwriting history",
                          c->capability_id, c->version));
    }
  }
  capability::CapabilityEntry entry = capability::EntryFromCapability(*c);
  // Leaving the flag out, or giving only spaces, keeps the connector that EntryFromCapability set.
  // An unknown name returns code 2, and because the entry has not been appended or saved, the
  // registry stays as it was.
  if (!base::text::TrimSpace(*f.connector).empty()) {
    base::Result<types::ConnectorKind> k = capability::ParseConnector(*f.connector);
    if (!k) {
      return Fail(io, 2, kAddPrefix, k.error().Message());
    }
    entry.connector = types::String(*k);
  }
  file->capabilities.push_back(std::move(entry));
  // Sorts the whole list in memory after the append, so the new entry is saved in its sorted place
  // and not at the end.
  capability::SortCapabilityEntries(file->capabilities.vector());
  // Writes the complete file, both the old entries and the new one, through the same file system
  // that it was loaded from.
  if (base::Result<void> saved = capability::SaveCapabilityFile(*f.registry, *file, io.fs);
      !saved) {
    return Fail(io, 1, kAddPrefix, saved.error().Message());
  }
  PrintCapabilityAdded(io, *f.registry, *c);
  // The entry is saved by now, so a non-zero result from here concerns the printed output and not
  // the registration.
  return FinishOutput(io, kAddPrefix);
}

}  // namespace tevu::tevuctl::capability
