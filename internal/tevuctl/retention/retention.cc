/*
 * Plans which records and receipts of a journal a retention policy lets go, and removes them when
 * told to. Both actions run through CmdRetentionRun, which checks the flags, loads the policy,
 * opens the journal and computes a plan. The plan is then printed as a dry run, reported as having
 * nothing to remove, or applied, which yields a tombstone. The removal works on the plan just
 * computed, from the same open store. Each outcome prints either text or one JSON document.
 */
#include "internal/tevuctl/retention/retention.h"

#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::retention {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

// Shown by the family and returned by RetentionUsage. The flags are declared separately in
// CmdRetentionRun, so a change to them must be made here by hand as well.
constexpr std::string_view kUsage =
    R"(tevuctl retention - plan and apply a tenant's retention policy

usage:
  tevuctl retention plan  --journal <dir> --policy <file> [--tenant <id>] [--now <RFC3339>] [--json]
  tevuctl retention apply --journal <dir> --policy <file> [--tenant <id>] [--now <RFC3339>] [--apply] [--json]

policy file:
  {
    "policy_id": "acme-30d",
    "tenant_id": "acme",
    "max_age": "720h",
    "max_records": 100000,
    "reason": "contractual 30-day retention",
    "authorised_by": "dpo@acme.example"
  }

A record is retained only while it is younger than max_age and within the
newest max_records records; it is removable when either rule says so. A policy
that names neither rule, or names no author or no reason, is refused.

plan is a dry run and writes nothing. apply is a dry run too unless --apply is
given; it then removes the planned records and receipts, after writing one
sealed tombstone record that names the range, the reason, the time and the
authorising operator or policy, so that a removal is sealed evidence and never
a silent hole.

tevud applies the same policy on a timer when started with its retention
interval (off by default). The journal has one writer: do not run apply against
a journal that tevud is writing; the journal's lock refuses the second writer.

exit codes: 0 success, 1 operation failed, 2 usage or I/O error.
)";

// A policy document is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxPolicyFileBytes = 1 << 20;

// The within-policy answer: nothing is applied.
struct WithinPolicyDoc {
  bool applied = false;
  journal::RetentionPlan plan;
  std::string reason;
};

// The pointer only selects the overload by type and its value is not read. The codec is built on
// the first call and then shared, so the returned reference stays valid.
const base::json::RecordCodec<WithinPolicyDoc>& JsonCodec(const WithinPolicyDoc*) {
  static const base::json::RecordCodec<WithinPolicyDoc> codec(
      "tevuctl.retentionWithinPolicy", {
                                           {"applied", &WithinPolicyDoc::applied},
                                           {"plan", &WithinPolicyDoc::plan},
                                           {"reason", &WithinPolicyDoc::reason},
                                       });
  return codec;
}

// The answer after a removal. Its `applied` is true where WithinPolicyDoc has false, so a reader
// of the JSON can tell the two apart by that field.
struct AppliedDoc {
  bool applied = true;
  journal::RetentionPlan plan;
  journal::Tombstone tombstone;
};

const base::json::RecordCodec<AppliedDoc>& JsonCodec(const AppliedDoc*) {
  static const base::json::RecordCodec<AppliedDoc> codec("tevuctl.retentionApplied",
                                                         {
                                                             {"applied", &AppliedDoc::applied},
                                                             {"plan", &AppliedDoc::plan},
                                                             {"tombstone", &AppliedDoc::tombstone},
                                                         });
  return codec;
}

// Used for both the JSON reason and the text line. RenderRetentionPlan spells out the same words
// itself, so a change here needs one there.
constexpr std::string_view kWithinPolicy = "the store is already within the policy";

// Reads, decodes and validates the policy, with --tenant filling in a tenant the file leaves out.
// If both name one they must be equal exactly: a file for "acme" with --tenant acme passes, with
// --tenant other it is refused, so a policy is never turned on a tenant it was not written for.
base::Result<journal::RetentionPolicy> LoadRetentionPolicy(const std::string& path,
                                                           const std::string& tenant,
                                                           fsutil::FileSystem& fs) {
  base::Result<std::string> doc = fsutil::ReadFileAtMost(path, kMaxPolicyFileBytes, fs);
  if (!doc) return Errorf("read policy %s: %w", ShownPath(path), doc.error());
  // A document of exactly 1048576 bytes passes this check; one byte more is refused before any
  // decoding.
  if (doc->size() > kMaxPolicyFileBytes) {
    return Errorf(
        "read policy %s: the file is larger than %d bytes; a policy is a small JSON "
        "object",
        path, kMaxPolicyFileBytes);
  }
  base::Result<journal::RetentionPolicy> policy = journal::DecodeRetentionPolicy(*doc);
  if (!policy) return Errorf("policy %s: %w", path, policy.error());
  if (!tenant.empty()) {
    if (!policy->tenant_id.empty() && policy->tenant_id != tenant) {
      return Errorf("policy %s names tenant %q and --tenant names %q", path, policy->tenant_id,
                    tenant);
    }
    policy->tenant_id = tenant;
  }
  // Validation comes after the tenant is filled in, so a policy without a tenant of its own is
  // judged with the one from the flag.
  if (base::Result<void> v = policy->Validate(); !v) {
    return Errorf("policy %s: %w", path, v.error());
  }
  return policy;
}

// The evaluation instant in UTC; false after the error has been printed.
std::pair<base::Time, bool> RetentionNow(std::string_view name, const std::string& now_text,
                                         Io& io) {
  // The time comes from the clock in `io`, not from the system directly, so a caller can fix it.
  if (now_text.empty()) return {io.clock.Now().UTC(), true};
  base::Result<base::Time> t = base::Parse(base::kRFC3339, now_text);
  if (!t) {
    io.err << "tevuctl " << name << ": --now: " << t.error().Message() << "\n";
    return {base::Time(), false};
  }
  // The offset is folded into UTC: 02:00 at +02:00 becomes 00:00.
  return {t->UTC(), true};
}

// `apply` is the action here, not the flag: it only chooses the closing line. The JSON form is the
// bare plan, without an `applied` field.
int PrintRetentionDryRun(const journal::RetentionPlan& plan, bool apply, bool json, Io& io) {
  if (json) {
    PrintJSON(io, plan);
    return 0;
  }
  io.out << RenderRetentionPlan(plan);
  io.out << (apply ? "dry run: --apply was not given, so nothing was removed\n"
                   : "dry run: plan writes nothing\n");
  return 0;
}

// Reached only when --apply was given and the plan is empty, which is why `applied` is false even
// though a removal was asked for.
int PrintRetentionWithinPolicy(const journal::RetentionPlan& plan, bool json, Io& io) {
  if (json) {
    PrintJSON(
        io, WithinPolicyDoc{.applied = false, .plan = plan, .reason = std::string(kWithinPolicy)});
    return 0;
  }
  io.out << "nothing to remove: " << kWithinPolicy << "\n";
  return 0;
}

int PrintRetentionApplied(const journal::RetentionPlan& plan, const journal::Tombstone& tombstone,
                          bool json, Io& io) {
  if (json) {
    PrintJSON(io, AppliedDoc{.applied = true, .plan = plan, .tombstone = tombstone});
    return 0;
  }
  io.out << RenderRetentionPlan(plan);
  // The counts are taken from the tombstone, the record of the removal, and not from the plan.
  io.out << Sprintf("removed %d record(s) and %d receipt(s) under tombstone %s\n",
                    tombstone.record_count, tombstone.receipt_count, tombstone.tombstone_id);
  return 0;
}

// Runs either action; `apply_action` says which. Wrong flags, a bad policy or a journal that does
// not open give 2, while a failure to plan or to remove gives 1. A removal needs both the apply
// action and the --apply flag.
int CmdRetentionRun(std::span<const std::string> args, bool apply_action, Io& io) {
  const std::string name = apply_action ? "retention apply" : "retention plan";
  // In this function `fs` is the flag set; the file system is `io.fs`. Parse errors are returned,
  // not fatal, so the exit code can be chosen below.
  base::flags::FlagSet fs(name, base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* journal_dir = fs.String("journal", "", "journal directory to plan against");
  std::string* policy_path = fs.String("policy", "", "retention policy JSON file (required)");
  std::string* tenant = fs.String("tenant", "", "tenant id (default: the policy's tenant_id)");
  std::string* now_text =
      fs.String("now", "", "evaluate the policy as of this RFC3339 time (default now)");
  bool* apply =
      fs.Bool("apply", false, "remove the planned lines (without it, nothing is written)");
  bool* json = fs.Bool("json", false, "print the plan or the tombstone as JSON");
  // plan takes --apply only to say why it refuses it, so its help offers none.
  if (!apply_action) fs.Unlist("apply");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    // Asking for help counts as success; any other parse error is a usage error.
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::string prefix = "tevuctl " + name + ": ";
  // Tested ahead of the required flags, so this explanation comes first even when --journal is
  // missing too.
  if (!apply_action && *apply) {
    return Fail(io, 2, prefix,
                "--apply is refused: plan is a dry run and writes nothing; to remove the planned "
                "lines run tevuctl retention apply --apply");
  }
  if (journal_dir->empty()) {
    return Fail(io, 2, prefix, "--journal is required");
  }
  if (policy_path->empty()) {
    return Fail(io, 2, prefix,
                "--policy is required; a removal without a policy is not retention, it is "
                "deletion");
  }
  const StoreFlag kinds[] = {{"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, k.error().Message());
  }
  auto [now, now_ok] = RetentionNow(name, *now_text, io);
  // RetentionNow has already printed its error, so calling Fail here would report it twice.
  if (!now_ok) return 2;
  // Loaded before the journal is opened, so a bad policy never makes this command the journal's
  // writer.
  base::Result<journal::RetentionPolicy> policy = LoadRetentionPolicy(*policy_path, *tenant, io.fs);
  if (!policy) {
    return Fail(io, 2, prefix, policy.error().Message());
  }
  base::Result<base::fs::FileInfo> info = io.fs.Stat(*journal_dir);
  if (!info) {
    return Fail(io, 2, prefix, "journal directory ", *journal_dir, ": ", info.error().Message());
  }
  if (!info->is_dir) {
    return Fail(io, 2, prefix, *journal_dir, " is not a directory");
  }
  // A dry run opens the journal read-only: it writes nothing, not even a
  // repair, and refuses a journal that needs one. Only an apply opens it for
  // writing, which makes the command the journal's one writer while it runs,
  // so no other writer moves the store between the plan and the removal.
  const bool removes = apply_action && *apply;
  base::Result<std::unique_ptr<journal::JournalStore>> store =
      removes ? journal::NewFileStore(*journal_dir, io.fs)
              : journal::NewFileStoreReadOnly(*journal_dir, io.fs);
  if (!store) {
    return Fail(io, 2, prefix, "open journal: ",
                journal::WithRecoveryRemedy(store.error(), *journal_dir).Message());
  }
  // Declared after `store` and so destroyed before it: the journal is closed on every return below
  // while the store still exists. This happens after the return value is computed, so FinishOutput
  // runs with the journal still open.
  struct Closer {
    journal::JournalStore* st;
    ~Closer() { (void)st->Close(); }
  } closer{store->get()};

  auto [plan, planned] = journal::PlanRetention(store->get(), *policy, now);
  if (!planned) {
    return Fail(io, 1, prefix, planned.error().Message());
  }
  int code = 0;
  // The dry run is tested first, so it prints its plan even when there is nothing to remove; the
  // plan then has a "none" row.
  if (!removes) {
    code = PrintRetentionDryRun(plan, apply_action, *json, io);
  } else if (!plan.removes_anything) {
    code = PrintRetentionWithinPolicy(plan, *json, io);
  } else {
    base::Result<journal::Tombstone> tombstone = journal::ApplyRetention(store->get(), plan);
    // Returning here keeps a failed removal from printing the "removed" line.
    if (!tombstone) {
      return Fail(io, 1, prefix, tombstone.error().Message());
    }
    code = PrintRetentionApplied(plan, *tombstone, *json, io);
  }
  if (code != 0) return code;
  return FinishOutput(io, prefix);
}

// The false keeps plan a dry run whatever flags it is given.
int CmdRetentionPlan(std::span<const std::string> args, Io& io) {
  return CmdRetentionRun(args, false, io);
}

int CmdRetentionApply(std::span<const std::string> args, Io& io) {
  return CmdRetentionRun(args, true, io);
}

}  // namespace

std::string_view RetentionUsage() { return kUsage; }

// Builds the text form of a plan. With nothing to remove it stops early, since the rows after that
// describe a removal and its tombstone.
std::string RenderRetentionPlan(const journal::RetentionPlan& plan) {
  std::string out;
  // Labels are padded to 22 characters, exactly the length of "max age / max records:" with its
  // colon. A longer label would push its value out of line.
  auto row = [&out](std::string_view label, const std::string& value) {
    out += Sprintf("%-22s %s\n", std::string(label) + ":", value);
  };
  row("tenant", plan.tenant_id);
  row("policy", plan.policy_id);
  row("authorised by", plan.authorised_by);
  // A rule the policy does not set shows as "-": an age of "720h" with max_records 0 gives "720h /
  // -".
  row("max age / max records",
      (plan.max_age.empty() ? std::string("-") : plan.max_age) + " / " +
          (plan.max_records > 0 ? Sprintf("%d", plan.max_records) : std::string("-")));
  if (!plan.removes_anything) {
    row("removal", "none: the store is already within the policy");
    return out;
  }
  // The count comes from the list of records, the range from the tombstone prepared in the plan.
  row("records to remove", Sprintf("%d (sequences %d..%d)", plan.remove_records.size(),
                                   plan.tombstone.from_sequence, plan.tombstone.to_sequence));
  row("receipts to remove", Sprintf("%d", plan.remove_receipts.size()));
  row("records kept", Sprintf("%d", plan.keep_records));
  row("receipts kept", Sprintf("%d", plan.keep_receipts));
  row("leaves behind",
      Sprintf("a tombstone sealed at %s naming the range, its reason and its author",
              plan.tombstone.removed_at.UTC().Format(base::kRFC3339)));
  row("reason", plan.tombstone.reason);
  return out;
}

// Both tables are static, so they are built on the first call and outlive each run of the family.
int CmdRetention(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {{"plan", CmdRetentionPlan}, {"apply", CmdRetentionApply}};
  static const Family kRetention{.name = "retention",
                                 .actions = kActions,
                                 .usage = kUsage,
                                 .expected = "plan or apply",
                                 .missing = MissingAction::kExpected,
                                 .unknown = UnknownAction::kSubcommand};
  return RunFamily(kRetention, args, io);
}

}  // namespace tevu::tevuctl::retention
