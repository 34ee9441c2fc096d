// The lifecycle family's dispatcher and usage text, and `lifecycle onboard`.
#include "internal/tevuctl/lifecycle.h"

#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/seal.h"
#include "internal/lifecycle/store.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Turns an agent's onboarding document into a validated record, shows it, and on a real run seals
// it in an optional journal before saving it in the register. CmdLifecycle only routes to an
// action; CmdLifecycleOnboard reads the flags, gets the record from ParseOnboardingRecord and
// prints it as JSON or through RenderOnboarding. One record runs through the whole command: the
// sealed copy replaces the draft, so the register is given what the journal step returned. Bad
// usage, an unusable document or a store that won't open exits 2, while a failed seal or save
// exits 1.
constexpr std::string_view kLifecycleUsage =
    R"(tevuctl lifecycle - onboard an agent like an employee, and offboard it with proof

usage:
  tevuctl lifecycle onboard --agent <file> --store <dir> [--journal <dir>] [--operator <actor>]
                            [--bundle <id>] [--now <RFC3339>] [--dry-run] [--json]
  tevuctl lifecycle offboard --agent <id> --store <dir> [--tenant <id>] [--apply] [--force]
                             [--reason <text>] [--operator <actor>] [--now <RFC3339>]
                             [--approvals <dir>] [--access <dir>]
                             [--secret-store <dir> --master-key <file>] [--surfaces <file>]
                             [--journal <dir>] [--json]

The agent document is JSON:
  {
    "agent_id": "agent:invoice-bot",
    "tenant_id": "acme",
    "display_name": "Invoice bot",
    "manager": "human:alice",
    "model": {"provider": "anthropic", "family": "claude", "model": "claude-x",
              "source": "registered"},
    "work": {"description": "reconciles supplier invoices", "work_ids": ["work-q3-close"]},
    "scopes": [
      {"capability": "billing.invoice", "max_tier": "R2", "actions": ["write"],
       "resource_ids": ["ledger-main"]}
    ],
    "human_free": {"sponsor": "human:alice", "granted_at": "2026-01-05T09:00:00Z"},
    "holdings": [
      {"kind": "credential", "locator": "sec_invoice_api", "revoker": "secret-store"},
      {"kind": "mailbox", "locator": "mbx-invoice-bot",
       "human_action": "disable the mailbox and forward it to the manager"}
    ],
    "onboarded_by": "operator:bob",
    "policy_bundle_id": "pb_0123456789abcdef"
  }

The model source is TEVU's own label and may only be "registered": the operator
registers the identity and TEVU does not call the model, so the record claims a
registration, never a verification. Every holding names either a revoker TEVU
can run (secret-store, surface-registry) or the person action that releases
it; a holding with neither is refused.

offboard is a dry run unless --apply is given. It refuses an agent that still
has a pending approval or an unexpired entitlement; --force overrides the
refusal, and the sealed record then says it was forced, by whom and why. It
reads --approvals and --access when they are given and treats a source that
cannot be read as a refusal, because "I could not look" is not "there is
nothing there".

exit codes: 0 success, 1 refused or a programmatic revocation failed or could
not be confirmed, 2 usage or I/O error.
)";

// An agent document is a few kilobytes; anything near this is not one.
constexpr size_t kMaxAgentDocumentBytes = 1 << 20;

// Ends at the colon because the missing-flag message brings its own leading space; the other
// failures use `prefix`, which adds one.
constexpr std::string_view kOnboardPrefix = "tevuctl lifecycle onboard:";

// The separator goes before each item but the first, so {"read", "write"} with "," gives
// "read,write", a single item stands alone and an empty list gives "".
std::string Join(const base::List<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string_view LifecycleUsageText() { return kLifecycleUsage; }

int CmdLifecycle(std::span<const std::string> args, Io& io) {
  // A new action needs a row here and also its own mention in the usage text and in `expected`
  // below, which are separate strings that nothing keeps in step.
  static const FamilyAction kActions[] = {{"onboard", CmdLifecycleOnboard},
                                          {"offboard", CmdLifecycleOffboard}};
  static const Family kLifecycle{.name = "lifecycle",
                                 .actions = kActions,
                                 .usage = kLifecycleUsage,
                                 .expected = "onboard or offboard",
                                 .missing = MissingAction::kExpected,
                                 .unknown = UnknownAction::kSubcommand};
  return RunFamily(kLifecycle, args, io);
}

// The document wins over the flags: `now`, `operator_id` and `bundle` only fill what it leaves
// out. Nothing is written here, so a dry run and a real run judge the same record by the same
// checks. Errors come back without the command's prefix, which the caller adds.
Result<lifecycle::Record> ParseOnboardingRecord(std::string_view agent_path, std::string_view now,
                                                std::string_view operator_id,
                                                std::string_view bundle) {
  Result<std::string> doc = fsutil::ReadFileAtMost(agent_path, kMaxAgentDocumentBytes);
  if (!doc) return Errorf("read agent document: %w", doc.error());
  // The limit itself is allowed: 1048576 bytes pass and 1048577 are refused. Checking before the
  // parse gives an oversized file this message instead of a JSON error.
  if (doc->size() > kMaxAgentDocumentBytes) {
    return Errorf(
        "read agent document: %s is larger than %d bytes; an agent document is a small "
        "JSON object",
        agent_path, kMaxAgentDocumentBytes);
  }
  Result<lifecycle::Record> rec = lifecycle::ParseRecordDraft(*doc);
  if (!rec) return rec.error();
  // `--now` is parsed only when the document gives no moment. It is turned to UTC, so
  // 2026-01-05T10:00:00+01:00 is kept as 09:00:00Z; with neither given, the system clock decides.
  if (rec->onboarded_at.IsZero()) {
    if (!now.empty()) {
      Result<base::Time> t = base::Parse(base::kRFC3339, now);
      if (!t) return Errorf("--now: %w", t.error());
      rec->onboarded_at = t->UTC();
    } else {
      rec->onboarded_at = base::SystemClockInstance().Now().UTC();
    }
  }
  // An `onboarded_by` of nothing but spaces counts as missing. If the flag is blank too, the field
  // stays empty and Validate has the say.
  if (TrimSpace(rec->onboarded_by).empty()) {
    rec->onboarded_by = std::string(TrimSpace(operator_id));
  }
  if (rec->policy_bundle_id.empty()) rec->policy_bundle_id = std::string(bundle);
  // Must follow the choice of `onboarded_at` above. It replaces any sealing time the document
  // brought, so both moments in the draft agree.
  rec->sealed_at = rec->onboarded_at;
  // Validation comes last because it has to see the filled-in record; run earlier, it would judge
  // fields that the flags and the clock had yet to supply.
  if (Result<void> v = rec->Validate(); !v) return v.error();
  return rec;
}

// Serves both the dry run's draft and the stored record, so the hash row appears only when there
// is a hash to show.
std::string RenderOnboarding(const lifecycle::Record& rec) {
  std::string out;
  auto row = [&out](std::string_view label, const std::string& value) {
    out += Sprintf("%-22s %s\n", label, value);
  };
  row("agent:", rec.agent_id);
  row("tenant:", rec.tenant_id);
  row("display name:", rec.display_name);
  row("manager:", rec.manager);
  row("model:", Sprintf("%s/%s/%s (%s; a registration claim, not verification that this model "
                        "ran)",
                        rec.model.provider, rec.model.family, rec.model.model, rec.model.source));
  row("work:", rec.work.description);
  row("scopes:", Sprintf("%d", rec.scopes.size()));
  for (const lifecycle::Scope& s : rec.scopes) {
    // The empty string padded to 20 is an indent: 2 + 20 + 1 puts the capability at column 23,
    // just where `row` starts its values (22 + 1). Changing one width means changing the other.
    out += Sprintf("  %-20s %s cap=%s actions=%s\n", "", s.capability, s.max_tier,
                   Join(s.actions, ","));
  }
  row("automated:", rec.human_free ? Sprintf("approved by %s at %s", rec.human_free->sponsor,
                                             lifecycle::FormatMoment(rec.human_free->granted_at))
                                   : std::string("none: every approval for this agent keeps a "
                                                 "person in it"));
  row("holdings:", Sprintf("%d", rec.holdings.size()));
  for (const lifecycle::Holding& h : rec.holdings) {
    // The revoker decides the wording: when a holding names one, its `human_action` is not shown
    // even if it is set.
    std::string how = h.revoker.empty() ? "person: " + h.human_action
                                        : "revoker " + h.revoker + " (" + h.kind + ")";
    out += Sprintf("  %-14s %-26s %s\n", h.kind, h.locator, how);
  }
  row("onboarded:",
      Sprintf("%s by %s", lifecycle::FormatMoment(rec.onboarded_at), rec.onboarded_by));
  row("policy bundle:", rec.policy_bundle_id);
  if (!rec.record_hash.empty()) row("record hash:", rec.record_hash);
  return out;
}

int CmdLifecycleOnboard(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("tevuctl lifecycle onboard",
                          base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, kLifecycleUsage, io);
  std::string* agent = fs.String("agent", "", "agent onboarding document (required)");
  std::string* store_dir =
      fs.String("store", "", "onboarding register directory (required; created when absent)");
  std::string* journal_dir =
      fs.String("journal", "", "journal directory for the sealed onboarding record");
  std::string* operator_id = fs.String("operator", "", "operator performing the onboarding");
  std::string* bundle =
      fs.String("bundle", grant::GrantDefaultBundle(), "policy bundle the sealed record names");
  std::string* now = fs.String("now", "", "the moment the onboarding happened (default now)");
  bool* dry_run = fs.Bool("dry-run", false, "print what would be written and write nothing");
  bool* as_json = fs.Bool("json", false, "print the record as JSON");
  // Asking for help also ends the parse with an error, so it is told apart here to exit 0; any
  // other parse error exits 2.
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::string prefix = std::string(kOnboardPrefix) + " ";
  // Values of only spaces count as absent. `--store` is required for a dry run too, although that
  // run never opens it.
  if (TrimSpace(*agent).empty() || TrimSpace(*store_dir).empty()) {
    return Fail(io, 2, kOnboardPrefix, " --agent and --store are required");
  }
  Result<lifecycle::Record> rec = ParseOnboardingRecord(*agent, *now, *operator_id, *bundle);
  if (!rec) {
    return Fail(io, 2, prefix, rec.error().Message());
  }
  // Returns before the journal and the register are opened, so neither directory is touched. The
  // closing sentence is left out of the JSON form, whose output is meant for programs.
  if (*dry_run) {
    if (*as_json) {
      PrintJSON(io, *rec);
    } else {
      io.out << RenderOnboarding(*rec) << "dry run: --dry-run was given, so nothing was written\n";
    }
    return FinishOutput(io, prefix);
  }

  // The evidence comes first: with a journal the onboarding is sealed before
  // the register is opened, and one whose evidence cannot be sealed is not
  // stored.
  std::unique_ptr<journal::JournalStore> journal;
  // Holds a reference because `journal` is still null here and is filled later. Declared after
  // `journal`, it is destroyed first, so Close runs while the store still exists, on every return
  // below.
  struct Closer {
    std::unique_ptr<journal::JournalStore>& j;
    ~Closer() {
      if (j) (void)j->Close();
    }
  } closer{journal};
  std::string sealed_line;
  if (!TrimSpace(*journal_dir).empty()) {
    Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(*journal_dir);
    if (!j) {
      return Fail(io, 2, prefix, "open journal: ", j.error().Message());
    }
    journal = *std::move(j);
    Result<lifecycle::Record> sealed =
        lifecycle::SealOnboarding(*journal, rec->policy_bundle_id, *rec);
    if (!sealed) {
      return Fail(io, 1, prefix, sealed.error().Message());
    }
    *rec = *std::move(sealed);
    // The sealing has already succeeded, so a failure to fetch the record back changes only the
    // printed line, not the exit code.
    Result<journal::AuditRecord> back = journal->Seal(rec->journal_intent_id);
    sealed_line = back ? Sprintf("sealed as governance record %s (record hash %s)\n",
                                 back->intent.intent_id, back->record_hash)
                       : Sprintf(
                             "sealed as governance record %s (its record could not be read "
                             "back for printing: %v)\n",
                             rec->journal_intent_id, back.error().Message());
  }
  // From here on a failure comes after any sealing, and nothing below takes the journal's record
  // back.
  Result<lifecycle::Store> reg = lifecycle::OpenStore(*store_dir);
  if (!reg) {
    return Fail(io, 2, prefix, reg.error().Message());
  }
  Result<lifecycle::Record> stored = reg->Save(*rec);
  if (!stored) {
    return Fail(io, 1, prefix, stored.error().Message());
  }
  // Prints what Save returned, not the record passed to it. The sealing line belongs to the text
  // form only.
  if (*as_json) {
    PrintJSON(io, *stored);
  } else {
    io.out << RenderOnboarding(*stored) << "registered in " << *store_dir << "\n";
    io.out << (journal ? sealed_line
                       : std::string("no journal was wired, so this onboarding is sealed by "
                                     "content hash only\n"));
  }
  return FinishOutput(io, prefix);
}

}  // namespace tevu::tevuctl
