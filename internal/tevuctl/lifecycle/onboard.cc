// `lifecycle onboard`: the onboarding record read from an agent document,
// checked, sealed into the journal and stored.
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/canonical_path.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ids/ids.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/seal.h"
#include "internal/lifecycle/store.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/journal/close.h"
#include "internal/tevuctl/lifecycle/lifecycle.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/person_act.h"

namespace tevu::tevuctl::lifecycle {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// An agent document is a few kilobytes; anything near this is not one.
constexpr size_t kMaxAgentDocumentBytes = 1 << 20;

constexpr std::string_view kOnboardPrefix = "tevuctl lifecycle onboard:";

std::string Join(const base::List<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Result<lifecycle::Record> ParseOnboardingRecord(std::string_view agent_path, std::string_view now,
                                                std::string_view operator_id,
                                                std::string_view bundle, fsutil::FileSystem& fs,
                                                const base::Clock& clock, bool* from_clock) {
  if (from_clock != nullptr) *from_clock = false;
  Result<std::string> doc = fsutil::ReadFileAtMost(agent_path, kMaxAgentDocumentBytes, fs);
  if (!doc) return Errorf("read agent document: %w", doc.error());
  if (doc->size() > kMaxAgentDocumentBytes) {
    return Errorf(
        "read agent document: %s is larger than %d bytes; an agent document is a small "
        "JSON object",
        agent_path, kMaxAgentDocumentBytes);
  }
  Result<lifecycle::Record> rec = lifecycle::ParseRecordDraft(*doc);
  if (!rec) return rec.error();
  if (rec->onboarded_at.IsZero()) {
    if (!now.empty()) {
      Result<base::Time> t = base::Parse(base::kRFC3339, now);
      if (!t) return Errorf("--now: %w", t.error());
      rec->onboarded_at = t->UTC();
    } else {
      rec->onboarded_at = clock.Now().UTC();
      if (from_clock != nullptr) *from_clock = true;
    }
  }
  if (TrimSpace(rec->onboarded_by).empty()) {
    rec->onboarded_by = std::string(TrimSpace(operator_id));
  }
  if (rec->policy_bundle_id.empty()) rec->policy_bundle_id = std::string(bundle);
  rec->sealed_at = rec->onboarded_at;
  if (Result<void> v = rec->Validate(); !v) return v.error();
  return rec;
}

std::string RenderOnboarding(const lifecycle::Record& rec) {
  std::string out;
  LabelRows row{out, 22};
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
    out += Sprintf("  %-20s %s cap=%s actions=%s\n", "", s.capability, s.max_tier,
                   Join(s.actions, ","));
  }
  row("automated:", rec.human_free ? Sprintf("approved by %s at %s", rec.human_free->sponsor,
                                             lifecycle::FormatMoment(rec.human_free->granted_at))
                                   : std::string("none: every approval for this agent keeps a "
                                                 "person in it"));
  row("holdings:", Sprintf("%d", rec.holdings.size()));
  for (const lifecycle::Holding& h : rec.holdings) {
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

namespace {

// The onboarding sealed in `journal` (held open for writing) and stored:
// first what an earlier writer left staged for this journal is put right;
// then, when the register already holds this very onboarding sealed in this
// journal (the rerun of one that an earlier run sealed, stored by whichever
// writer, or the same document onboarded again), that record is the answer
// and nothing is sealed again; otherwise the record is staged, sealed and
// installed, so that a stop between any two steps leaves it for the next
// writer to put right.
Result<lifecycle::Record> SealAndStoreOnboarding(lifecycle::Store& reg,
                                                 journal::JournalStore& journal,
                                                 const std::string& journal_dir,
                                                 lifecycle::Record rec, bool moment_from_clock,
                                                 std::string_view prefix, Io& io) {
  Result<std::string> canonical =
      fsutil::CanonicalPath(journal_dir, io.fs, fsutil::DanglingLink::kRefuse);
  if (!canonical) return canonical.error();
  Result<std::vector<lifecycle::Store::Resolved>> resolved =
      reg.ResolvePending(journal, *canonical);
  if (!resolved) return resolved.error();
  ReportResolved(*resolved, prefix, io);

  // A file that does not verify holds no onboarding to answer, and is
  // replaced like any other.
  Result<lifecycle::Record> there = reg.Get(rec.tenant_id, rec.agent_id);
  if (there && !there->journal_intent_id.empty()) {
    auto [seal, found] = journal.ByIntent(there->journal_intent_id);
    bool sealed_here = found && seal.intent.capability.view() == "lifecycle.onboard";
    if (!found) {
      // A seal that retention removed since still sealed the stored act.
      Result<bool> removed =
          lifecycle::RemovedByRetention(journal, there->tenant_id, there->journal_intent_id);
      if (!removed) return removed.error();
      sealed_here = *removed;
    }
    lifecycle::Record mine = rec;
    if (moment_from_clock) {
      // A moment this run took from the clock says nothing of the act: the
      // run that sealed the stored record took its own.
      mine.onboarded_at = there->onboarded_at;
      mine.sealed_at = there->sealed_at;
    }
    Result<std::string> mine_hash = lifecycle::Hash(mine);
    if (sealed_here && mine_hash && *mine_hash == there->record_hash) {
      return there;
    }
  }

  Result<lifecycle::JournalMark> mark = lifecycle::MarkJournal(journal, *canonical, rec.tenant_id);
  if (!mark) return mark.error();
  rec.journal_intent_id = ids::New("onb");
  Result<lifecycle::Record> staged = reg.StageOnboarding(rec, *mark);
  if (!staged) return staged.error();
  Result<lifecycle::Record> sealed =
      lifecycle::SealOnboardingAs(journal, rec.policy_bundle_id, *staged, rec.journal_intent_id);
  if (!sealed) {
    // What the journal holds decides: a seal that was written is stored, one
    // that was not leaves nothing staged.
    if (Result<std::vector<lifecycle::Store::Resolved>> now =
            reg.ResolvePending(journal, *canonical);
        now) {
      ReportResolved(*now, prefix, io);
    }
    return sealed.error();
  }
  const std::string path = reg.RecordPath(rec.tenant_id, rec.agent_id);
  if (Result<void> ok = reg.Install(path); !ok) return ok.error();
  return staged;
}

}  // namespace

int CmdLifecycleOnboard(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("tevuctl lifecycle onboard",
                          base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, LifecycleUsageText(), io);
  std::string* agent = fs.String("agent", "", "agent onboarding document (required)");
  std::string* store_dir =
      fs.String("store", "", "onboarding register directory (required; created when absent)");
  std::string* journal_dir =
      fs.String("journal", "", "journal directory for the sealed onboarding record");
  std::string* operator_id = fs.String("operator", "", "operator performing the onboarding");
  std::string* bundle =
      fs.String("bundle", DefaultBundleID(), "policy bundle the sealed record names");
  std::string* now = fs.String("now", "", "the moment the onboarding happened (default now)");
  bool* dry_run = fs.Bool("dry-run", false, "print what would be written and write nothing");
  bool* as_json = fs.Bool("json", false, "print the record as JSON");
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::string prefix = std::string(kOnboardPrefix) + " ";
  if (TrimSpace(*agent).empty() || TrimSpace(*store_dir).empty()) {
    return Fail(io, 2, kOnboardPrefix, " --agent and --store are required");
  }
  const StoreFlag kinds[] = {{"store", *store_dir, fsutil::StoreKind::kLifecycle},
                             {"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, k.error().Message());
  }
  bool moment_from_clock = false;
  Result<lifecycle::Record> rec = ParseOnboardingRecord(*agent, *now, *operator_id, *bundle, io.fs,
                                                        io.clock, &moment_from_clock);
  if (!rec) {
    return Fail(io, 2, prefix, rec.error().Message());
  }
  if (*dry_run) {
    if (*as_json) {
      PrintJSON(io, *rec);
    } else {
      io.out << RenderOnboarding(*rec) << "dry run: --dry-run was given, so nothing was written\n";
    }
    return FinishOutput(io, prefix);
  }

  // Everything that can refuse the onboarding is asked before anything is
  // sealed: the register (created when absent; a regular file is refused
  // here) and its file for the agent.
  Result<lifecycle::Store> reg = lifecycle::OpenStore(*store_dir, io.fs);
  if (!reg) {
    return Fail(io, 2, prefix, reg.error().Message());
  }
  if (Result<void> ok = reg->CheckOnboardingTarget(*rec); !ok) {
    return Fail(io, 1, prefix, ok.error().Message());
  }
  Result<lifecycle::Record> stored = base::Error::New("not stored");
  std::unique_ptr<journal::JournalStore> journal;
  journal::JournalCloser closer(journal);
  std::string sealed_line;
  if (TrimSpace(*journal_dir).empty()) {
    stored = reg->Save(*rec);
    if (!stored) {
      return Fail(io, 1, prefix, stored.error().Message());
    }
  } else {
    Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(*journal_dir, io.fs);
    if (!j) {
      return Fail(io, 2, prefix, "open journal: ", j.error().Message());
    }
    journal = *std::move(j);
    Result<lifecycle::Record> done =
        SealAndStoreOnboarding(*reg, *journal, *journal_dir, *rec, moment_from_clock, prefix, io);
    if (!done) {
      return Fail(io, 1, prefix, done.error().Message());
    }
    stored = *std::move(done);
    Result<journal::AuditRecord> back = journal->Seal(stored->journal_intent_id);
    sealed_line = back ? Sprintf("sealed as governance record %s (record hash %s)\n",
                                 back->intent.intent_id, back->record_hash)
                       : Sprintf(
                             "sealed as governance record %s (its record could not be read "
                             "back for printing: %v)\n",
                             stored->journal_intent_id, back.error().Message());
  }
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

}  // namespace tevu::tevuctl::lifecycle
