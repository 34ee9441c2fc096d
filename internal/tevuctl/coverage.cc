/*
 * Reads, checks and writes rail evidence files, and runs the coverage command that reconciles one
 * tenant's journal records against them. CmdCoverage checks its flags, opens the journal
 * read-only, loads evidence through LoadRailEvidence, reconciles inside a store view, and prints
 * either the attestation alone or RenderCoverage's table followed by the same attestation. Loading
 * and marshalling share the two codecs, so a changed key affects both directions. Standard output
 * is written only after the steps that can fail, so a refused run leaves no partial report. Exit
 * code 2 marks bad arguments or input files, 1 a journal or attestation failure.
 */
#include "internal/tevuctl/coverage.h"

#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/document_kind.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/journal/journal.h"
#include "internal/tevuctl/main.h"

namespace tevu::tevuctl {

using base::text::Errorf;
using base::text::Sprintf;

// The argument is never read: its type alone selects this overload. The static is built once, on
// first use, and the returned reference stays valid afterwards. The codec's name shows up in
// decode errors, such as "railEvidenceWire.intent_id", so renaming it changes messages that the
// tests compare word for word.
const base::json::RecordCodec<RailEvidenceWire>& JsonCodec(const RailEvidenceWire*) {
  static const base::json::RecordCodec<RailEvidenceWire> codec(
      "tevuctl.railEvidenceWire", {
                                      {"intent_id", &RailEvidenceWire::intent_id},
                                      {"rail_effect_id", &RailEvidenceWire::rail_effect_id},
                                      {"confirmed_at", &RailEvidenceWire::confirmed_at},
                                      {"source", &RailEvidenceWire::source},
                                  });
  return codec;
}

const base::json::RecordCodec<RailEvidenceFile>& JsonCodec(const RailEvidenceFile*) {
  static const base::json::RecordCodec<RailEvidenceFile> codec(
      "tevuctl.railEvidenceFile", {
                                      {"schema", &RailEvidenceFile::schema},
                                      {"evidence", &RailEvidenceFile::evidence},
                                  });
  return codec;
}

base::Result<std::string> MarshalRailEvidenceFile(
    const std::vector<coverage::RailEvidence>& evidence) {
  RailEvidenceFile file{.schema = std::string(kRailEvidenceSchema), .evidence = {}};
  file.evidence.reserve(evidence.size());
  for (const coverage::RailEvidence& e : evidence) {
    file.evidence.push_back({.intent_id = e.intent_id,
                             .rail_effect_id = e.rail_effect_id,
                             .confirmed_at = e.confirmed_at.UTC(),
                             .source = e.source});
  }
  base::Result<std::string> doc = base::json::Encode(file, {.indent = "  "});
  if (!doc) return doc.error();
  return *doc + "\n";
}

base::Result<std::vector<coverage::RailEvidence>> LoadRailEvidence(std::string_view path,
                                                                   fsutil::FileSystem& fs) {
  base::Result<std::string> content = ReadNamedFile(path, kMaxDocumentBytes, fs);
  if (!content) return Errorf("read rail evidence: %w", content.error());
  // Trimming serves only to spot a blank file and find the first significant character; the
  // decoders are given the content as read.
  std::string_view trimmed = base::text::TrimSpace(*content);
  if (trimmed.empty()) return Errorf("rail evidence file %s is empty", path);
  std::vector<RailEvidenceWire> wire;
  // A leading bracket means the bare array form, which has no schema to check. Calling front()
  // relies on the emptiness check above.
  if (trimmed.front() == '[') {
    base::Result<std::vector<RailEvidenceWire>> list =
        base::json::Decode<std::vector<RailEvidenceWire>>(*content);
    if (!list)
      return Errorf("rail evidence %s is not a JSON array of evidence: %w", path, list.error());
    wire = *std::move(list);
  } else {
    // Any other object would decode as evidence of no entries.
    if (base::Result<void> kind =
            fsutil::CheckDocumentKind(*content, fsutil::DocumentKind::kRailEvidence);
        !kind) {
      return Errorf("rail evidence %s %w", path, kind.error());
    }
    base::Result<RailEvidenceFile> file = base::json::Decode<RailEvidenceFile>(*content);
    if (!file) {
      return Errorf("rail evidence %s is not a JSON object with an evidence array: %w", path,
                    file.error());
    }
    // An empty schema passes here because the kind check has already asked for an "evidence" key
    // in that case. So {"schema":"","evidence":[]} loads as no entries, while
    // {"schema":"tevu/rail-evidence/2"} gets past the kind check and is refused here.
    if (!file->schema.empty() && file->schema != kRailEvidenceSchema) {
      return Errorf("rail evidence %s has schema %q, want %q", path, file->schema,
                    kRailEvidenceSchema);
    }
    wire = std::move(file->evidence);
  }
  std::vector<coverage::RailEvidence> out;
  out.reserve(wire.size());
  // One bad entry discards those already gathered. The reported index counts from zero: after
  // three good entries, a bad fourth is named entry 3.
  for (size_t i = 0; i < wire.size(); ++i) {
    RailEvidenceWire& w = wire[i];
    // Only the check trims. An id of blanks counts as missing, but " i-1 " is accepted and keeps
    // its spaces.
    if (base::text::TrimSpace(w.intent_id).empty()) {
      return Errorf("rail evidence %s entry %d has no intent_id", path, i);
    }
    // A missing key, a null and an explicit 0001-01-01T00:00:00Z all end up as the zero time, so
    // one test refuses all three.
    if (w.confirmed_at.IsZero()) {
      return Errorf("rail evidence %s entry %d has no confirmed_at", path, i);
    }
    // The strings are moved out of the wire entry, so the checks on it have to come before this.
    out.push_back({
        .intent_id = std::move(w.intent_id),
        .rail_effect_id = std::move(w.rail_effect_id),
        .confirmed_at = w.confirmed_at.UTC(),
        .source = w.source.empty() ? std::string(path) : std::move(w.source),
    });
  }
  return out;
}

namespace {

// Builds the whole table as one string and leaves printing to the caller. An empty rail_path means
// that no evidence file was named, which is reported differently from a file without entries.
std::string RenderCoverage(const coverage::Reconciliation& rec, std::string_view journal_dir,
                           std::string_view rail_path) {
  const coverage::Report& r = rec.report;
  std::string out;
  // Pads the label to 26 columns and adds a space, so values start after 27 characters. An empty
  // label gives a continuation line aligned under the values above.
  auto row = [&out](std::string_view label, const std::string& value) {
    out += Sprintf("%-26s %s\n", label, value);
  };
  row("journal:", std::string(journal_dir));
  std::string tenant = r.tenant_id;
  // The report names no tenant when it had nothing to take one from or when its input mixed
  // several; the tenant list tells the two apart.
  if (tenant.empty()) {
    if (rec.tenants.size() < 2) {
      tenant = "(no records)";
    } else {
      std::string joined;
      for (const std::string& t : rec.tenants) joined += (joined.empty() ? "" : ", ") + t;
      tenant = Sprintf("(input spans %d tenants: %s)", rec.tenants.size(), joined);
    }
  }
  row("tenant:", tenant);
  row("period:", r.period_start.IsZero() ? std::string("(no decisions)")
                                         : r.period_start.Format(base::kRFC3339Nano) + " .. " +
                                               r.period_end.Format(base::kRFC3339Nano));
  // The entry total is rebuilt from the two outcomes: 1 matched and 2 unmatched print as 3
  // entries.
  const size_t unmatched = rec.unmatched_rail.size();
  if (!rail_path.empty()) {
    row("rail evidence:",
        Sprintf("%s (%d entries, %d matched, %d unmatched)", rail_path,
                static_cast<int64_t>(unmatched) + r.rail_confirmed, r.rail_confirmed, unmatched));
  } else {
    row("rail evidence:", "none supplied: nothing can be rail-confirmed, coverage is 0");
  }
  row("decisions:",
      Sprintf("%d   action intents only: TEVU's own governance events are excluded", r.decisions));
  row("  denied:", Sprintf("%d   governance working, not coverage of an effect", r.denied));
  row("  authorized:", Sprintf("%d", r.authorized));
  row("  executed:", Sprintf("%d   authorized and an effect was recorded", r.executed));
  row("  rail-confirmed:",
      Sprintf("%d   executed AND confirmed by outside rail evidence (the numerator)",
              r.rail_confirmed));
  // Relies on rail-confirmed being counted within executed: 2 executed with 1 confirmed leaves 1
  // here.
  row("  executed unconfirmed:",
      Sprintf("%d   recorded as executed, no outside confirmation", r.executed - r.rail_confirmed));
  row("  unclassified:",
      Sprintf("%d   authorized with no usable receipt: crashed or abandoned, NOT covered",
              r.unclassified));
  row("  observed:", Sprintf("%d   of the unclassified: reported by the actor under pass_through "
                             "custody, NEVER in the numerator",
                             r.observed));
  row("governance events:",
      Sprintf("%d   TEVU's own bookkeeping (discovery reads, access transitions): sealed, "
              "reported here, excluded from decisions and from every bucket",
              r.governance_events));
  // One basis point is a hundredth of a percent, so 2500 prints as 25.00%.
  row("coverage:",
      Sprintf("%d basis points (%.2f%%)", r.coverage_basis_points, r.CoveragePercent()));
  if (unmatched > 0) {
    row("unmatched rail evidence:", Sprintf("%d entries ignored, not counted", unmatched));
    for (const coverage::UnmatchedRail& u : rec.unmatched_rail) {
      row("", Sprintf("intent=%s rail_effect_id=%q source=%q reason=%s", u.evidence.intent_id,
                      u.evidence.rail_effect_id, u.evidence.source, u.reason));
    }
  }
  if (!rec.orphans.empty()) {
    row("unattributable receipts:", Sprintf("%d reported, not counted", rec.orphans.size()));
    for (const coverage::OrphanReceipt& o : rec.orphans) {
      row("", Sprintf("receipt=%s intent=%s reason=%s", o.receipt.receipt_id, o.receipt.intent_id,
                      o.reason));
    }
  }
  if (!rec.anomalies.empty()) {
    row("fail-closed anomalies:", Sprintf("%d", rec.anomalies.size()));
    for (const std::string& a : rec.anomalies) row("", a);
  }
  out += "what this does NOT prove:\n";
  for (const std::string& s : coverage::DoesNotProve()) out += "  - " + s + "\n";
  return out;
}

}  // namespace

// The order of the checks decides which message a user gets when several things are wrong: flags
// first, then the journal directory, the journal itself, and last the evidence file.
int CmdCoverage(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("coverage", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  std::string* journal_dir = fs.String("journal", "", "journal directory to reconcile (read-only)");
  std::string* tenant = fs.String("tenant", "", "tenant id");
  std::string* rail = fs.String("rail", "", "rail evidence JSON file supplied from outside TEVU");
  bool* json_only = fs.Bool("json", false, "print only the canonical attestation JSON");
  // Parse errors come back as values under kContinueOnError. Asking for help ends in one too, but
  // counts as success.
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (journal_dir->empty()) {
    return Fail(io, 2, "tevuctl coverage: --journal is required");
  }
  if (tenant->empty()) {
    return Fail(io, 2, "tevuctl coverage: --tenant is required");
  }
  const StoreFlag kinds[] = {{"journal", *journal_dir, fsutil::StoreKind::kJournal}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, "tevuctl coverage: ", k.error().Message());
  }
  base::Result<base::fs::FileInfo> info = io.fs.Stat(*journal_dir);
  if (!info) {
    return Fail(io, 2, "tevuctl coverage: journal directory: ", info.error().Message());
  }
  if (!info->is_dir) {
    return Fail(io, 2, "tevuctl coverage: ", *journal_dir, " is not a directory");
  }
  // A read-only open does not repair a journal left by an interrupted writer; it fails, and the
  // error is extended with the recover command to run.
  base::Result<std::unique_ptr<journal::JournalStore>> store =
      journal::NewFileStoreReadOnly(*journal_dir, io.fs);
  if (!store) {
    return Fail(io, 1, "tevuctl coverage: ",
                journal::WithRecoveryRemedy(store.error(), *journal_dir).Message());
  }
  // Closes the store on every return below. It is declared after the store and so destroyed before
  // it, which keeps its reference valid during Close. A failing Close does not change the exit
  // code.
  struct Closer {
    journal::JournalStore& st;
    ~Closer() { (void)st.Close(); }
  } closer{**store};
  std::vector<coverage::RailEvidence> evidence;
  if (!rail->empty()) {
    base::Result<std::vector<coverage::RailEvidence>> loaded = LoadRailEvidence(*rail, io.fs);
    if (!loaded) {
      return Fail(io, 2, "tevuctl coverage: ", loaded.error().Message());
    }
    evidence = *std::move(loaded);
  }
  // The reconciliation reads the journal's records where the open left them.
  coverage::Reconciliation rec;
  // The result is assigned to a variable outside the callback because rendering happens after the
  // view has ended.
  base::Result<void> read =
      (*store)->View(*tenant, 0, [&rec, &evidence](const journal::TenantView& v) {
        rec = coverage::ReconcileDetailed(v.records, v.receipts, evidence);
        return base::Result<void>();
      });
  if (!read) {
    return Fail(io, 1, "tevuctl coverage: read records: ", read.error().Message());
  }
  // Built before anything is printed, and in both output modes, so a failure here leaves standard
  // output empty.
  base::Result<std::string> attestation = rec.report.Attestation();
  if (!attestation) {
    return Fail(io, 1, "tevuctl coverage: attestation: ", attestation.error().Message());
  }
  if (*json_only) {
    io.out << *attestation << "\n";
    return 0;
  }
  io.out << RenderCoverage(rec, *journal_dir, *rail) << "\n--- attestation (canonical json) ---\n"
         << *attestation << "\n";
  return 0;
}

}  // namespace tevu::tevuctl
