/*
 * Replays a recorded journal or export against a candidate change document and reports which
 * decisions would come out differently. CmdSimulate checks the flags, reads and parses the change,
 * loads the source once, resolves the window against the loaded records and runs the replay, then
 * prints the plan as JSON or through WriteSimulationPlan. The plan carries a fingerprint of the
 * source from before and after the run; the text report states whether the two match, and the same
 * comparison decides the exit code. RenderSimulationPlan collects the same text in a string.
 */
#include "internal/tevuctl/simulate/simulate.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"
#include "internal/simulate/scenario.h"
#include "internal/simulate/source.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::simulate {

using base::text::Sprintf;

namespace {

constexpr std::string_view kPrefix = "tevuctl simulate: ";

// The text stops at the "flags:" heading because the usage callback in CmdSimulate prints the flag
// set's defaults right after it.
constexpr std::string_view kSimulateHelp =
    R"(tevuctl simulate - replay a window against a candidate change, writing nothing

usage:
  tevuctl simulate --journal <dir|export.jsonl> --change <file>
                   [--window <d|from,to>] [--json]

The change document is one JSON object; every key not shown is refused:

  {
    "scenario_id": "tighten-payments-2026-03",   required; names the report
    "tenant_id": "acme",                         optional; replay only this tenant
    "note": "cap payments at R2",                optional; carried into the report
    "state": {                                   what held when the decisions were taken
      "scopes": {"agent-7": [{"capability": "payments.send", "max_tier": "R3"}]},
      "entitlements": [{"actor_id": "agent-7", "capability": "crm", "tier": "R1",
                        "expires_at": "2026-04-01T00:00:00Z"}],
      "capabilities": [{"capability_id": "payments.send", "version": "1.0.0",
                        "risk_tier": "R3", "custody": "inline", "owner": "ops@acme"}],
      "directory": [{"actor_id": "agent-7", "manager": "kim@acme"}]
    },
    "change": {                                  the candidate; at least one key
      "policy_bundle": {"rules": [{"rule_id": "r1", "capability": "*",
                                   "max_tier": "R2", "allow": true}]},
      "scopes": {"agent-7": []},                 replaces the actor's scope set
      "capabilities": [{"capability_id": "crm", "removed": true}],
      "entitlements": []
    }
  }

A change capability entry with a version registers or replaces that version;
one with "removed": true withdraws that version, or every version when it
names none, and decisions on it are denied.

--window takes a duration such as 168h or 7d, anchored on the newest recorded
decision in the source (never on the wall clock), or two RFC3339 instants
separated by a comma (both inclusive). Without it every decision is replayed.

The report states its limits: the replay re-evaluates the recorded request
fields under the candidate and re-executes nothing; work budgets, approval
quorum, credentials, connector bindings and rail effects are not replayed; a
gate whose input the scenario does not supply is named per decision in
not_replayed and never treated as passed.

exit codes: 0 the plan was produced and the source is unchanged, 1 the source
changed during the run (the plan is still printed), 2 usage, input or replay
error.

flags:
)";

// A basis point is a hundredth of a percent, so 8000 is shown as "8000 bps (80.00%)".
std::string Bps(int64_t v) { return Sprintf("%d bps (%.2f%%)", v, static_cast<double>(v) / 100); }

// Lengths are in bytes. Callers pass a `keep` three below `max` so that the dots still fit the
// column: with 18 and 15, an id of 18 bytes stays whole and one of 19 becomes its first 15 bytes
// and "...".
std::string Cut(const std::string& s, size_t max, size_t keep) {
  if (s.size() <= max) return s;
  return s.substr(0, keep) + "...";
}

// Hands back the memory of a plan and of the source it replayed on all
// cores: a row per recorded decision, each with texts of its own, takes
// longer to free on one core than the replay took to make.
void Release(simulate::Plan& plan, simulate::Source& source) {
  // Each index is assigned by one call alone, so the calls need no lock. Only the elements are
  // reset: the plan's inputs and the source's own fields stay readable, which CmdSimulate relies
  // on after this call.
  base::sys::ParallelFor(plan.decisions.size(),
                         [&](size_t i) { plan.decisions[i] = simulate::DecisionRow(); });
  base::sys::ParallelFor(source.records.size(),
                         [&](size_t i) { source.records[i] = simulate::Record(); });
}

}  // namespace

// Fields drops the white space around and between words, so the join puts back exactly one space
// per gap; empty text gives an empty string.
std::string OneLine(std::string_view text) {
  return base::text::Join(base::text::Fields(text), " ");
}

// The totals are printed as the plan's summary holds them and are not recomputed from the rows.
// The count of partial replays in the closing section is the exception.
void WriteSimulationPlan(std::ostream& out, const simulate::Plan& plan) {
  const simulate::Inputs& in = plan.inputs;
  const simulate::Summary& s = plan.summary;
  auto header = [&out](std::string_view label, const std::string& value) {
    // The colon is added before the padding, so values line up at the same column for labels of up
    // to 27 characters.
    out << Sprintf("%-28s %s\n", std::string(label) + ":", value);
  };
  header("scenario", plan.scenario_id);
  if (!plan.note.empty()) header("note", plan.note);
  header("window", plan.window.label);
  header("source", Sprintf("%s (%s)", in.source_path, in.source_kind));
  header("records replayed", Sprintf("%d of %d in the source", s.decisions, in.records_in_source));
  header("journal hash before", in.fingerprint_before);
  header("journal hash after", in.fingerprint_after);
  // The statement that nothing was written rests on this comparison alone. On a mismatch the rest
  // of the report still follows, and CmdSimulate turns the same mismatch into exit code 1.
  if (in.fingerprint_before == in.fingerprint_after) {
    header("dry run", "the source is byte-identical: nothing was written");
  } else {
    header("DRY RUN VIOLATED", "the source changed during the run");
  }
  header("change document", "sha256:" + in.change_hash);
  if (!in.state_hash.empty()) header("state as it was", "sha256:" + in.state_hash);
  if (!in.candidate_bundle_id.empty()) {
    header("candidate bundle", in.candidate_bundle_id + " sha256:" + in.candidate_bundle_hash);
  }

  out << "\nwhat would change\n";
  auto row = [&out](std::string_view label, int64_t count, const std::string& note) {
    out << Sprintf("  %-26s %6d   %s\n", label, count, note);
  };
  row("decisions", s.decisions,
      Sprintf("allowed %s -> %s", Bps(s.bps_allowed_before), Bps(s.bps_allowed_after)));
  row("newly denied", s.newly_denied,
      Sprintf("gated %s -> %s", Bps(s.bps_gated_before), Bps(s.bps_gated_after)));
  row("newly needs approval", s.newly_needs_approval,
      Sprintf("denied %s -> %s", Bps(s.bps_denied_before), Bps(s.bps_denied_after)));
  row("approval removed", s.approval_removed, "the candidate loosens the approval gate");
  row("newly allowed", s.newly_allowed, "the candidate loosens the decision");
  row("unchanged", s.unchanged, Sprintf("still denied %d", s.still_denied));
  row("newly enforced", s.newly_enforced, "observed -> enforced custody");
  row("partial replays", s.partial_replays, "a gate had no input; --json names it per decision");
  if (s.approval_unknown > 0) {
    row("approval state unrecorded", s.approval_unknown,
        "the source cannot date the approval requirement; not counted as new");
  }

  out << Sprintf("\n  false-denial floor: %d of %d newly denied\n", s.false_denials,
                 s.newly_denied);
  out << Sprintf("  %s\n", s.false_denial_basis);

  out << "\nby capability\n";
  out << Sprintf("  %-24s %9s %14s %13s %12s %11s %14s\n", "capability", "decisions", "allowed b/a",
                 "newly denied", "newly gated", "newly allowed", "newly enforced");
  for (const simulate::CapabilityRow& c : plan.by_capability) {
    out << Sprintf("  %-24s %9d %14s %13d %12d %11d %14d\n", c.capability, c.decisions,
                   Sprintf("%d/%d", c.allowed_before, c.allowed_after), c.newly_denied,
                   c.newly_needs_approval, c.newly_allowed, c.newly_enforced);
  }

  out << "\ndecisions\n";
  out << Sprintf("  %-6s %-18s %-20s %-9s %-9s %-26s %s\n", "seq", "intent", "capability", "before",
                 "after", "change", "reason");
  // A plan has a row per replayed decision: the rows are formatted a batch
  // at a time on all cores, and each batch is written while the next one is
  // formatted. A core formats a group of rows into one text, so that the
  // one thread that writes them makes a write a group rather than a row.
  const std::vector<simulate::DecisionRow>& rows = plan.decisions;
  constexpr size_t kGroup = 16;
  constexpr size_t kBatch = 4096;  // groups
  // Rounds up so that a short last group is counted: 9000 rows make 563 groups, the last of 8
  // rows, and an empty plan makes none.
  const size_t groups = (rows.size() + kGroup - 1) / kGroup;
  // Two sets of texts let one batch be written while the next is formatted into the other set. A
  // plan with fewer groups than kBatch gets only as many texts as it has groups.
  std::vector<std::string> slots[2];
  for (std::vector<std::string>& s : slots) s.resize(std::min(kBatch, groups));
  base::sys::WorkerPool pool;
  (void)pool.InBatches(
      groups, kBatch,
      [&](size_t slot, size_t i, size_t group) {
        // `i` is the place within the batch and `group` the place within the whole plan. The text
        // may still hold a group of an earlier batch, so it is emptied before use. Group 2 covers
        // rows 32 to 47; `end` stops the last group at the last row.
        std::string& text = slots[slot][i];
        text.clear();
        for (size_t at = group * kGroup, end = std::min(rows.size(), at + kGroup); at < end; ++at) {
          const simulate::DecisionRow& d = rows[at];
          // OneLine runs before Cut, so the limit of 58 applies to the folded reason and a line
          // break in a reason cannot split the row.
          text += Sprintf("  %-6d %-18s %-20s %-9s %-9s %-26s %s\n", d.sequence,
                          Cut(d.intent_id, 18, 15), Cut(d.capability, 20, 17), d.outcome_before,
                          d.outcome_after, d.change, Cut(OneLine(d.reason), 58, 55));
        }
      },
      [&](size_t slot, size_t n) {
        // Texts go out by index, not by which core finished first; this keeps the plan's order.
        // Only the first `n` are written, since a last batch may leave the others unused.
        for (size_t i = 0; i < n; ++i) out << slots[slot][i];
        return true;
      });
  // Counted from the rows themselves, so the closing line agrees with what `not_replayed` holds
  // per decision.
  const int64_t partial = std::ranges::count_if(
      rows, [](const simulate::DecisionRow& d) { return !d.not_replayed.empty(); });

  out << "\nlimits (stated, not implied)\n";
  for (const std::string& l : plan.limits) out << "  - " + l + "\n";
  if (partial > 0) {
    out << Sprintf(
        "  %d decision(s) did not have every gate applied; --json names them per decision.\n",
        partial);
  }
}

std::string RenderSimulationPlan(const simulate::Plan& plan) {
  std::ostringstream out;
  WriteSimulationPlan(out, plan);
  return out.str();
}

int CmdSimulate(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("tevuctl simulate", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  // The callback captures `fs` and `io` by reference; both are alive throughout the Parse call
  // below.
  fs.SetUsage([&fs, &io] {
    io.err << kSimulateHelp;
    fs.PrintDefaults();
  });
  std::string* journal =
      fs.String("journal", "", "journal directory or exported JSONL log to replay");
  std::string* change = fs.String("change", "", "candidate change document (required)");
  std::string* window = fs.String(
      "window", "", "recorded window: <duration> (e.g. 7d or 168h) or <from>,<to> as RFC3339");
  bool* json = fs.Bool("json", false, "print the plan as JSON");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // A value of white space alone counts as missing.
  if (base::text::TrimSpace(*journal).empty() || base::text::TrimSpace(*change).empty()) {
    return Fail(io, 2, kPrefix, "--journal and --change are required");
  }
  // The source is looked up before the change document is read, so when both paths are wrong the
  // source is the one reported.
  if (base::Result<base::fs::FileInfo> st = io.fs.Stat(*journal); !st) {
    return Fail(io, 2, kPrefix, st.error().Message());
  }
  // An exported log is a file; a directory must be a journal.
  const StoreFlag kinds[] = {{"journal", *journal, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, k.error().Message());
  }
  base::Result<std::string> doc = ReadNamedFile(*change, kMaxDocumentBytes, io.fs);
  if (!doc) {
    return Fail(io, 2, kPrefix, "read change document: ", doc.error().Message());
  }
  auto fail = [&io](const base::Error& err) { return Fail(io, 2, kPrefix, err.Message()); };
  base::Result<simulate::Scenario> scenario = simulate::ParseScenario(*doc);
  if (!scenario) return fail(scenario.error());
  base::Result<simulate::Source> source = simulate::LoadSource(*journal, io.fs);
  if (!source) {
    // A journal an interrupted writer left is refused as every read-only
    // command refuses it, as a failed read rather than an unreadable input.
    const int code = base::Is(source.error(), journal::ErrNeedsRecovery()) ? 1 : 2;
    return Fail(io, code, kPrefix, journal::WithRecoveryRemedy(source.error(), *journal).Message());
  }
  // This has to follow LoadSource: a duration is anchored on the newest recorded decision, so the
  // window cannot be resolved without the records.
  base::Result<simulate::Window> win = simulate::ParseWindow(*window, source->records);
  if (!win) return fail(win.error());
  base::Result<std::string> state_hash = hash::HashObject(scenario->state);
  if (!state_hash) return fail(state_hash.error());
  simulate::Options options;
  options.window = std::move(*win);
  // This hash covers the document's bytes as read, so a difference in spacing alone changes it;
  // the state hash is taken from the parsed state instead.
  options.inputs.change_hash = hash::SHA256Hex(*doc);
  options.inputs.state_hash = std::move(*state_hash);
  // The source loaded above is the one replayed: it is read and
  // fingerprinted before once, and fingerprinted again after the replay.
  base::Result<simulate::Plan> plan =
      simulate::Run(*journal, *source, *scenario, std::move(options), io.fs);
  if (!plan) return fail(plan.error());

  if (*json) {
    PrintLargeJSON(io, *plan);
  } else {
    WriteSimulationPlan(io.out, *plan);
  }
  // The result is held back until the memory is released. A failure to finish the output is then
  // returned ahead of the fingerprint check, so it decides the exit code when both go wrong.
  const int output = FinishOutput(io, kPrefix);
  Release(*plan, *source);
  if (output != 0) return output;
  const simulate::Inputs& in = plan->inputs;
  // Checked after printing, so the plan is shown even when the run ends with 1.
  if (in.fingerprint_before != in.fingerprint_after) {
    return Fail(io, 1, kPrefix,
                Sprintf("the source changed during the run (before %s, after %s); a dry run must "
                        "write nothing",
                        in.fingerprint_before, in.fingerprint_after));
  }
  // The warning goes to the error stream, which leaves the standard output parseable under --json,
  // and the exit code stays 0.
  if (source->embedded_key_only) {
    io.err << kPrefix
           << "warning: the export verified against the key embedded in the export itself; "
              "integrity is NOT proven against a trusted key. Verify the export against a key "
              "obtained out of band first: tevuctl verify --export <file> --pubkey <file>\n";
  }
  return 0;
}

}  // namespace tevu::tevuctl::simulate
