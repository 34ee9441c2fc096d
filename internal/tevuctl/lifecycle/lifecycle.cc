// The lifecycle family's dispatcher and usage text.
#include "internal/tevuctl/lifecycle/lifecycle.h"

#include <ostream>
#include <string>

#include "internal/base/text/format.h"
#include "internal/tevuctl/family.h"

namespace tevu::tevuctl::lifecycle {

namespace {

// The text has two readers: LifecycleUsageText hands it out whole, and the dispatcher gets it
// through kLifecycle. The lifecycle test compares it with a golden copy and cuts the example
// document out by its brace lines, so the outer braces must stay alone on their lines behind
// exactly two spaces, and the example must go on parsing and validating.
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

}  // namespace

std::string_view LifecycleUsageText() { return kLifecycleUsage; }

// Const although it appends, because out is a reference and const on the member does not reach the
// string behind it.
void LabelRows::operator()(std::string_view label, const std::string& value) const {
  // The width is written into the format first: 22 gives "%-22s %s\n", so "agent:" is followed by
  // sixteen spaces of padding and one separator. A label longer than the width is not cut; its
  // value starts further right. The value is an argument, so a percent sign in it is not read as a
  // format.
  out += base::text::Sprintf("%-" + std::to_string(width) + "s %s\n", label, value);
}

void ReportResolved(std::span<const lifecycle::Store::Resolved> resolved, std::string_view prefix,
                    Io& io) {
  using Outcome = lifecycle::Store::Outcome;
  // One line per entry in the order given. An empty span prints nothing, which keeps standard
  // error empty for a run that found nothing staged.
  for (const lifecycle::Store::Resolved& r : resolved) {
    // There is no default label, so an outcome added without a case here would go unreported; a
    // compiler's switch warning can point it out.
    switch (r.outcome) {
      case Outcome::kInstalled:
        io.err << prefix
               << base::text::Sprintf(
                      "stored %s, sealed as %s by a writer that stopped before storing it\n",
                      r.path, r.intent_id);
        break;
      case Outcome::kDiscarded:
        io.err << prefix
               << base::text::Sprintf(
                      "discarded %s, staged for the seal %s, which was never made\n", r.path,
                      r.intent_id);
        break;
      // The staged file stays in the register here, so the line also names the journal it waits
      // for.
      case Outcome::kLeft:
        io.err << prefix
               << base::text::Sprintf(
                      "left %s staged for the seal %s: this journal does not hold the seal and "
                      "cannot be shown to be the one it waits for, %s\n",
                      r.path, r.intent_id, r.journal);
        break;
    }
  }
}

int CmdLifecycle(std::span<const std::string> args, Io& io) {
  // Statics are built on the first call in this order, and kLifecycle reads kActions, so the table
  // comes first. A new action needs an entry here, its name in expected and its flags in the usage
  // text.
  static const FamilyAction kActions[] = {{"onboard", CmdLifecycleOnboard},
                                          {"offboard", CmdLifecycleOffboard}};
  // A bare "lifecycle" answers with the expected text and "lifecycle retire" with an unknown
  // subcommand message; both exit 2 without the usage text.
  static const Family kLifecycle{.name = "lifecycle",
                                 .actions = kActions,
                                 .usage = kLifecycleUsage,
                                 .expected = "onboard or offboard",
                                 .missing = MissingAction::kExpected,
                                 .unknown = UnknownAction::kSubcommand};
  return RunFamily(kLifecycle, args, io);
}

}  // namespace tevu::tevuctl::lifecycle
